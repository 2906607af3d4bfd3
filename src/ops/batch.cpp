// All-or-nothing batches of steps, and the undo and redo stacks of a workbook that is not collaborative.
#include "ops/batch.h"

#include <algorithm>
#include <new>
#include <utility>
#include <variant>

#include "model/row_write_log.h"
#include "ops/apply.h"

namespace cmx::ops {

namespace {

Result<bool, OpsError> move_entry(std::vector<Batch>& from, std::vector<Batch>& to, model::WorkbookModel& model) {
  if (from.empty()) return false;
  CMX_ASSIGN_OR_RETURN(Batch reverse, apply_batch(model, from.back()));
  from.pop_back();
  to.push_back(std::move(reverse));
  return true;
}

// Cell writes to sheets that exist cannot fail, so a batch of them needs no
// copy of the whole model to stay all-or-nothing.
bool cannot_fail_part_way(const model::WorkbookModel& model, const Batch& batch) {
  return std::all_of(batch.begin(), batch.end(), [&](const WorkbookOp& step) {
    const auto* set = std::get_if<SetCell>(&step);
    return set != nullptr && set->address.sheet < model.sheets.size();
  });
}

// Applies the inverses of the writes made, last first; memory that stays
// short leaves the rest as they are.
void put_back(model::WorkbookModel& model, std::vector<InverseList>& inverses) noexcept {
  try {
    for (auto list = inverses.rbegin(); list != inverses.rend(); ++list) {
      for (const WorkbookOp& step : *list) (void)apply_op(model, step);
    }
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

namespace {

// The inverse lists from the last step's to the first's, each in its order.
Batch joined(std::vector<InverseList>& inverses) {
  if (inverses.size() == 1) return std::move(inverses[0]);
  size_t total = 0;
  for (const InverseList& inverse : inverses) total += inverse.size();
  Batch out;
  out.reserve(total);
  for (auto it = inverses.rbegin(); it != inverses.rend(); ++it) {
    for (WorkbookOp& step : *it) out.push_back(std::move(step));
  }
  return out;
}

// A step that stored what was there already: a cell write of the record
// its cell held, or a swap of a value or list for an equal one. Its inverse
// would store the same again, when it is there again.
bool left_as_it_was(const WorkbookOp& step, const InverseList& inverse) {
  if (inverse.size() != 1) return false;
  if (const auto* set = std::get_if<SetCell>(&step)) {
    const auto* back = std::get_if<SetCell>(&inverse.front());
    if (back == nullptr) return false;
    if (set->style_only) return back->cell.style == set->cell.style;
    // The typed mark is kept by undo, though no part of equality.
    return back->cell == set->cell && back->cell.typed_formula == set->cell.typed_formula;
  }
  const bool swap = std::holds_alternative<SetColumnWidth>(step) || std::holds_alternative<SetRowHeight>(step) ||
                    std::holds_alternative<SetFreezePane>(step) || std::holds_alternative<SetHyperlinks>(step) ||
                    std::holds_alternative<SetColumnStyles>(step) || std::holds_alternative<SetCharts>(step) ||
                    std::holds_alternative<SetDefinedNames>(step);
  return swap && inverse.front() == step;
}

// A cell write of the very record its cell holds, as the formula restores
// of a row edit's undo mostly are once the edit's inverse has moved the
// cells back: applying it would store the same record and hand back an
// inverse that left_as_it_was drops. Only the write's row is noted.
bool stores_record_held(model::WorkbookModel& model, const WorkbookOp& step) {
  const auto* set = std::get_if<SetCell>(&step);
  if (set == nullptr || set->style_only || set->address.sheet >= model.sheets.size()) return false;
  model::SheetModel& sheet = model.sheets[set->address.sheet];
  const auto found = sheet.cells.find(model::CellKey{set->address.cell.row, set->address.cell.col});
  if (found == sheet.cells.end() || !(found->second == set->cell) ||
      found->second.typed_formula != set->cell.typed_formula) {
    return false;
  }
  model::RowWriteLog::note(sheet, set->address.cell.row);
  return true;
}

}  // namespace

Result<Batch, OpsError> apply_batch(model::WorkbookModel& model, const Batch& batch) {
  std::vector<InverseList> inverses;
  inverses.reserve(batch.size());
  if (cannot_fail_part_way(model, batch)) {
    // Only memory can run short part way: the writes made go back.
    try {
      for (const WorkbookOp& step : batch) {
        CMX_ASSIGN_OR_RETURN(InverseList inverse, apply_op(model, step));
        inverses.push_back(std::move(inverse));
      }
    } catch (const std::bad_alloc&) {
      put_back(model, inverses);
      throw;
    }
  } else {
    // The copy starts with empty style caches; they refill on use.
    model::WorkbookModel copy = model;
    for (const WorkbookOp& step : batch) {
      CMX_ASSIGN_OR_RETURN(InverseList inverse, apply_op(copy, step));
      inverses.push_back(std::move(inverse));
    }
    model = std::move(copy);
  }
  try {
    return joined(inverses);
  } catch (const std::bad_alloc&) {
    put_back(model, inverses);
    throw;
  }
}

Result<Batch, OpsError> apply_batch_on_copy(model::WorkbookModel& copy, const Batch& batch) {
  std::vector<InverseList> inverses;
  inverses.reserve(batch.size());
  for (const WorkbookOp& step : batch) {
    if (stores_record_held(copy, step)) continue;
    CMX_ASSIGN_OR_RETURN(InverseList inverse, apply_op(copy, step));
    if (!left_as_it_was(step, inverse)) inverses.push_back(std::move(inverse));
  }
  return joined(inverses);
}

Result<void, OpsError> apply_batch_with_undo(LocalHistory& history, model::WorkbookModel& model,
                                             const Batch& batch) {
  CMX_ASSIGN_OR_RETURN(Batch inverse, apply_batch(model, batch));
  history.undo_stack.push_back(std::move(inverse));
  history.redo_stack.clear();
  return {};
}

Result<bool, OpsError> undo(LocalHistory& history, model::WorkbookModel& model) {
  return move_entry(history.undo_stack, history.redo_stack, model);
}

Result<bool, OpsError> redo(LocalHistory& history, model::WorkbookModel& model) {
  return move_entry(history.redo_stack, history.undo_stack, model);
}

void clear_undo_redo(LocalHistory& history) {
  history.undo_stack.clear();
  history.redo_stack.clear();
}

}  // namespace cmx::ops
