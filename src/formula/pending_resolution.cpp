// Evaluating the cells a recalculation's ordering cannot place, each on demand in the order values need.
#include "formula/pending_resolution.h"

#include <algorithm>

#include "base/hash_tables.h"
#include "formula/cell_columns.h"
#include "formula/recalc_view.h"

namespace cmx::formula {

bool has_array_entry(const model::WorkbookModel& model, const CellKey& k) {
  return k.sheet < model.sheets.size() &&
         model.sheets[k.sheet].array_ranges.contains(model::CellKey{k.row, k.col});
}

EvalOutcome not_calculated(const model::WorkbookModel& model, const CellKey& k) {
  EvalOutcome out;
  out.limited = true;
  if (has_array_entry(model, k)) {
    out.kind = EvalOutcome::Kind::LimitedArray;
  } else {
    out.kind = EvalOutcome::Kind::Scalar;
    out.value = model::CellValue::error(model::CellErrorCode::Num);
  }
  return out;
}

// Component by component, precedents first, each cell in key order is
// evaluated on demand: an evaluation that reads a pending cell not yet
// resolved is thrown away, and that cell is evaluated first (a stack of
// them, as deep as the chain of values). A cell that needs one below it on
// the stack, or reads a cell that never resolves, never resolves either:
// its value depends on itself. So a lookup over a whole column that feeds
// the column it reads costs one evaluation per cell when each reads cells
// above it, and at most three when the order of the values runs otherwise.
std::vector<CellKey> resolve_pending(model::WorkbookModel& model, const EngineState& state,
                                     const Ordering& ordering, std::optional<double> now,
                                     const std::shared_ptr<EvalBudget>& budget, RangeCache* ranges,
                                     RecalcLists& lists, LimitedCells& stopped, const StaleRun& stale,
                                     absl::FunctionRef<void(const CellKey&, const EvalOutcome&)> settled,
                                     CellKeySet* on_cycle) {
  const std::vector<CellKey>& pending = ordering.pending;
  if (pending.empty()) return {};
  CellKeySet open(pending.begin(), pending.end());
  CellKeySet stuck;
  // Stuck cells known only to read stuck ones: their own reads may settle
  // once the cycles they read hold their values.
  CellKeySet reads_stuck;
  // Their stops from before do not hold: each is run again here.
  if (!stopped.empty()) {
    for (const CellKey& k : pending) stopped.remove(k);
  }
  // Reads of big ranges that hold no pending cell may still go through the
  // cache; the others go cell by cell through the view.
  const CellColumns pending_columns(pending);
  if (ranges != nullptr) ranges->pass_over(&pending_columns);
  // Pending positions by component in evaluation order, ascending within.
  std::vector<uint32_t> at(pending.size());
  for (uint32_t i = 0; i < at.size(); ++i) at[i] = i;
  std::stable_sort(at.begin(), at.end(), [&](uint32_t a, uint32_t b) {
    return ordering.pending_component[a] > ordering.pending_component[b];
  });
  const uint64_t max_waste = std::min<uint64_t>(kMaxWastedPendingCells, budget->cells / 4);
  uint64_t wasted = 0;
  std::vector<CellKey> stack;
  CellKeySet on_stack;
  // Cells come mostly in key order, each found past the one before.
  FormulaTable::Cursor near;
  model::CellFinger finger(model.sheets);
  for (const uint32_t start : at) {
    if (wasted > max_waste) break;
    const CellKey& first = pending[start];
    if (!open.contains(first) || stuck.contains(first)) continue;
    stack.push_back(first);
    on_stack.insert(first);
    while (!stack.empty() && wasted <= max_waste) {
      const CellKey k = stack.back();
      RecalcView view(model, open, &stuck, &finger, k);
      std::optional<FormulaEntry> entry = find_formula(state, k, near);
      const uint64_t cells_before = budget->cells;
      EvalOutcome outcome;
      if (entry && !stopped.empty() && stopped.read_by(state, k, *entry)) {
        outcome = not_calculated(model, k);
      } else if (entry) {
        outcome = evaluate_formula_cell(view, model, k, *entry, now, budget, state, ranges, &stopped);
      }
      const bool settles = outcome.kind == EvalOutcome::Kind::Keep || outcome.kind == EvalOutcome::Kind::Scalar;
      if (view.read_pending() || !settles) {
        wasted += cells_before - budget->cells;
        const std::optional<CellKey>& needed = view.first_pending();
        if (settles && !view.read_stuck() && needed && !on_stack.contains(*needed)) {
          stack.push_back(*needed);
          on_stack.insert(*needed);
        } else {
          if (settles && !view.read_stuck() && needed && on_stack.contains(*needed)) {
            // It needs a cell that waits on it: that cell, it and every cell
            // between them on the stack depend on themselves. (After a read
            // of a stuck cell, whose value is not its own yet, what it reads
            // proves nothing: it waits for that value.)
            for (size_t i = stack.size(); i-- > 0;) {
              on_cycle->insert(stack[i]);
              if (stack[i] == *needed) break;
            }
          } else if (settles) {
            reads_stuck.insert(k);
          }
          // An array anchor resolves here only when it keeps its value.
          stuck.insert(k);
          on_stack.erase(k);
          stack.pop_back();
        }
        continue;
      }
      on_stack.erase(k);
      stack.pop_back();
      open.erase(k);
      if (outcome.limited) {
        stopped.add(k);
      } else if (!stopped.empty()) {
        stopped.remove(k);
      }
      settled(k, outcome);
      const bool stale_listed = settle_staleness(state, k, entry ? &*entry : nullptr, outcome, stale);
      if (outcome.limited || stale_listed) lists.limited.push_back(address_of(k));
      if (outcome.kind == EvalOutcome::Kind::Scalar) {
        note_first_value(model.sheets, k, outcome.value, lists);
        if (store_cell_value(model.sheets, k, std::move(outcome.value), finger)) lists.changed.push_back(address_of(k));
      }
    }
    stack.clear();
    on_stack.clear();
  }
  if (ranges != nullptr) ranges->pass_over(nullptr);
  // A cell stuck on reading stuck cells is on a cycle when a cell of its own
  // loop of references is: it stands in that loop, which its value cannot
  // leave. Otherwise it only reads a cycle, and is calculated from its values.
  std::vector<CellKey> unresolved;
  cmx::FlatHashSet<uint32_t> looped;
  for (size_t i = 0; i < pending.size(); ++i) {
    const CellKey& k = pending[i];
    if (!open.contains(k)) continue;
    unresolved.push_back(k);
    // Cells left unread, or stuck for a reason of their own (an array that
    // does not keep its value), go by the references they name.
    if (!reads_stuck.contains(k) && std::binary_search(ordering.cyclic.begin(), ordering.cyclic.end(), k)) {
      on_cycle->insert(k);
    }
    if (on_cycle->contains(k)) looped.insert(ordering.pending_component[i]);
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    if (open.contains(pending[i]) && looped.contains(ordering.pending_component[i])) on_cycle->insert(pending[i]);
  }
  return unresolved;
}

}  // namespace cmx::formula
