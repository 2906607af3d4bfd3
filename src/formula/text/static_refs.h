// Which cells a parsed formula reads, found without evaluating it: the
// ranges it names, the arguments read only for their shape, and the static
// value of INDEX, OFFSET and ":" over constant arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formula/text/answer_nodes.h"
#include "formula/text/expr.h"
#include "model/address.h"

namespace cmx::formula {

// A range as written: the sheet qualifier (none when unqualified) and cells.
struct QualifiedRange {
  std::optional<std::string> sheet;
  model::CellRange range;
  // Read only where a lookup answers (answer_nodes.h).
  bool answer = false;
  friend bool operator==(const QualifiedRange&, const QualifiedRange&) = default;
};

// Every range the formula reads, normalised (flags false), each (sheet, range,
// answer) once, in depth-first left-to-right order. An argument among
// `answers` is split as split_answer_range() splits it.
std::vector<QualifiedRange> collect_reference_ranges(const Expr& expr, std::span<const AnswerNode> answers = {});

// ROW, ROWS, COLUMN, COLUMNS (any position) and OFFSET's first argument read
// only the shape of a plain reference, table reference or name.
bool is_shape_only_argument(std::string_view call_name, size_t position, const Expr& argument);

std::optional<QualifiedRange> static_reference_of(const Expr& expr);
std::optional<QualifiedRange> static_range_op(const Expr& left, const Expr& right);
// The plain reference a static reference is found from: the expression
// itself, or INDEX's first argument however deep; null for any other
// (OFFSET, a range between references).
const Expr* static_reference_node(const Expr& expr);

enum class StaticOffsetKind : uint8_t { Range, NotApplicable, Dynamic };
struct StaticOffset {
  StaticOffsetKind kind = StaticOffsetKind::NotApplicable;
  QualifiedRange range;  // meaningful for Range only
};
StaticOffset static_offset(std::span<const ExprPtr> args);

std::optional<QualifiedRange> plain_reference_range(const Expr& expr);
std::optional<int64_t> constant_integer(const Expr& expr);
// OFFSET's range arithmetic; none when the result leaves the grid, has a
// zero size, or any step overflows.
std::optional<model::CellRange> offset_range(const model::CellRange& base, int64_t rows,
                                             int64_t cols, std::optional<int64_t> height,
                                             std::optional<int64_t> width);

// SUMIF and AVERAGEIF read their sum range in the criteria range's shape,
// from its top-left cell: that range, clipped to the grid, when both
// arguments are static and it differs from the sum range as written.
std::optional<QualifiedRange> widened_sum_range(std::string_view call_name, std::span<const ExprPtr> args);
// The same over the two ranges however found: none when the sum range as
// written is already the criteria range's shape.
std::optional<model::CellRange> widened_sum_cells(const model::CellRange& criteria, const model::CellRange& sum);

// Calls fn(node) for every node whose cells the formula reads: shape-only
// arguments are skipped.
template <typename Fn>
void walk_read_nodes(const Expr& expr, const Fn& fn) {
  fn(expr);
  switch (expr.kind()) {
    case Expr::Kind::Array:
      for (const auto& e : expr.as<node::Array>().elements) walk_read_nodes(*e, fn);
      return;
    case Expr::Kind::Unary:
      walk_read_nodes(*expr.as<node::Unary>().operand, fn);
      return;
    case Expr::Kind::Percent:
      walk_read_nodes(*expr.as<node::Percent>().operand, fn);
      return;
    case Expr::Kind::Binary: {
      // Down the chain without recursing, then its right operands.
      std::vector<const node::Binary*> links;
      const Expr* operand = &expr;
      while (const auto* link = operand->get<node::Binary>()) {
        links.push_back(link);
        operand = link->left.get();
        if (operand->kind() == Expr::Kind::Binary) fn(*operand);
      }
      walk_read_nodes(*operand, fn);
      for (auto it = links.rbegin(); it != links.rend(); ++it) walk_read_nodes(*(*it)->right, fn);
      return;
    }
    case Expr::Kind::RangeOp:
      walk_read_nodes(*expr.as<node::RangeOp>().left, fn);
      walk_read_nodes(*expr.as<node::RangeOp>().right, fn);
      return;
    case Expr::Kind::Call: {
      const auto& call = expr.as<node::Call>();
      for (size_t i = 0; i < call.args.size(); ++i) {
        if (!is_shape_only_argument(call.name, i, *call.args[i])) walk_read_nodes(*call.args[i], fn);
      }
      return;
    }
    default:
      return;
  }
}

// A range with each axis ordered and every flag cleared.
model::CellRange normalized_range(const model::CellRange& range);

}  // namespace cmx::formula
