// A step's copies, moves, swaps and comparison, compiled here once.
#include "ops/workbook_op.h"

namespace cmx::ops {

static_assert(std::is_nothrow_move_constructible_v<WorkbookOpVariant> &&
              std::is_nothrow_move_assignable_v<WorkbookOpVariant>);
// A bulk write keeps a step per cell (the write, its undo entry, the copy
// kept for the document): large payloads go behind a Boxed pointer.
static_assert(sizeof(WorkbookOpVariant) <= 72);

WorkbookOp::WorkbookOp(const WorkbookOp& other) = default;
WorkbookOp::WorkbookOp(WorkbookOp&& other) noexcept = default;
WorkbookOp& WorkbookOp::operator=(const WorkbookOp& other) = default;
WorkbookOp& WorkbookOp::operator=(WorkbookOp&& other) noexcept = default;
WorkbookOp::~WorkbookOp() = default;

bool operator==(const WorkbookOp& a, const WorkbookOp& b) {
  return static_cast<const WorkbookOpVariant&>(a) == static_cast<const WorkbookOpVariant&>(b);
}

void swap(WorkbookOp& a, WorkbookOp& b) noexcept { a.WorkbookOpVariant::swap(b); }

std::optional<uint32_t> op_sheet(const WorkbookOp& op) {
  return std::visit(
      [](const auto& step) -> std::optional<uint32_t> {
        using Step = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<Step, SetCell>) {
          return step.address.sheet;
        } else if constexpr (requires { step.sheet; }) {
          return step.sheet;
        } else {
          return std::nullopt;
        }
      },
      op);
}

bool changes_sheet_list(const WorkbookOp& op) {
  return std::holds_alternative<InsertSheet>(op) || std::holds_alternative<RemoveSheet>(op) ||
         std::holds_alternative<RenameSheet>(op) || std::holds_alternative<RenameSheetWithCells>(op);
}

}  // namespace cmx::ops
