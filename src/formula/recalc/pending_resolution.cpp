// Evaluating the cells a recalculation's ordering cannot place, each on demand in the order values need.
#include "formula/recalc/pending_resolution.h"

#include <algorithm>
#include <optional>

#include "base/hash_tables.h"
#include "formula/graph/limited_reads.h"
#include "formula/indexes/cell_columns.h"
#include "formula/indexes/pending_scans.h"
#include "formula/recalc/recalc_view.h"

namespace cmx::formula {

bool has_array_entry(const model::WorkbookModel& model, const CellKey& k) {
  return k.sheet < model.sheets.size() &&
         model.sheets[k.sheet].array_ranges.contains(model::CellKey{k.row, k.col});
}

EvalOutcome not_calculated(const model::WorkbookModel& model, const CellKey& k, const FormulaEntry& entry) {
  EvalOutcome out;
  out.limited = true;
  // Not calculated, it answered from nothing known.
  out.answers_known = entry.shape != nullptr && !entry.shape->answer_nodes.empty();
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
                                     RecalcLists& lists, LimitedCells& stopped, const StaleRun& stale_run,
                                     absl::FunctionRef<void(const CellKey&, const EvalOutcome&)> settled,
                                     CellKeySet* on_cycle, const std::vector<CellKey>& held) {
  const std::vector<CellKey>& pending = ordering.pending;
  if (pending.empty()) return {};
  // The cells the view watches: the pending ones, then those held stuck,
  // numbered after them.
  std::vector<CellKey> with_held;
  if (!held.empty()) {
    with_held.reserve(pending.size() + held.size());
    with_held.insert(with_held.end(), pending.begin(), pending.end());
    with_held.insert(with_held.end(), held.begin(), held.end());
  }
  const std::vector<CellKey>& watched = held.empty() ? pending : with_held;
  // Their staleness is decided again here, as a run of every formula decides
  // it from an empty set: a reader settled before the cycle it reads must not
  // take a mark that the cycle's own cells are about to lose.
  std::optional<LimitedCells> marked_before;
  StaleRun stale = stale_run;
  if (stale.cells != nullptr && !stale.cells->empty()) {
    for (const CellKey& k : pending) {
      if (!stale.cells->contains(k)) continue;
      if (!marked_before && stale.before == nullptr) {
        marked_before.emplace(*stale.cells);
        stale.before = &*marked_before;
      }
      stale.cells->remove(k);
    }
  }
  PendingCells open(watched);
  // By position: on the stack, and (of stuck cells) known only to read stuck
  // ones, whose own reads may settle once the cycles they read hold their
  // values; of those, the ones that read only arrays off every loop whose
  // own reads all settled; and (on the stack) the ones that read the cell
  // above them only after a stuck one.
  enum : uint8_t { kOnStack = 1, kReadsStuck = 2, kReadsSettledArrays = 4, kWaitsAfterStuck = 8 };
  std::vector<uint8_t> marks(pending.size(), 0);
  // By position: an array anchor off every loop, stuck only because it
  // cannot spill here, whose reads all settled. It waits on nothing: its
  // readers read what it comes to, as they would had it been a cell that
  // settles.
  std::vector<uint8_t> settled_array(watched.size(), 0);
  // Their stops from before do not hold: each is run again here.
  if (!stopped.empty()) {
    for (const CellKey& k : pending) stopped.remove(k);
  }
  // Reads of big ranges that hold no pending cell may still go through the
  // cache, and so may searches down a column that then show the view the
  // pending cells their scans read; the others go cell by cell through it.
  const CellColumns pending_columns(watched);
  PendingScans scans(watched);
  for (auto i = static_cast<uint32_t>(pending.size()); i < watched.size(); ++i) {
    open.mark_stuck(i);
    scans.mark_stuck(i);
  }
  if (ranges != nullptr) {
    ranges->pass_over(&pending_columns);
    ranges->scan_through(&scans);
  }
  // Pending positions by component in evaluation order, ascending within.
  std::vector<uint32_t> at(pending.size());
  for (uint32_t i = 0; i < at.size(); ++i) at[i] = i;
  std::stable_sort(at.begin(), at.end(), [&](uint32_t a, uint32_t b) {
    return ordering.pending_component[a] > ordering.pending_component[b];
  });
  const uint64_t max_waste = std::min<uint64_t>(kMaxWastedPendingCells, budget->cells / 4);
  uint64_t wasted = 0;
  std::vector<uint32_t> stack;
  // Cells come mostly in key order, each found past the one before.
  FormulaTable::Cursor near;
  model::CellFinger finger(model.sheets);
  for (const uint32_t start : at) {
    if (wasted > max_waste) break;
    if (!open.open(start) || open.stuck(start)) continue;
    stack.push_back(start);
    marks[start] |= kOnStack;
    while (!stack.empty() && wasted <= max_waste) {
      const uint32_t i = stack.back();
      const CellKey k = pending[i];
      RecalcView view(model, open, &finger, k);
      view.waiting(&settled_array);
      std::optional<FormulaEntry> entry = find_formula(state, k, near);
      const uint64_t cells_before = budget->cells;
      EvalOutcome outcome;
      if (entry && !stopped.empty() && reads_limited(stopped, state, k, *entry)) {
        outcome = not_calculated(model, k, *entry);
      } else if (entry) {
        outcome = evaluate_formula_cell(view, model, k, *entry, now, budget, state, ranges, &stopped);
      }
      const bool settles = outcome.kind == EvalOutcome::Kind::Keep || outcome.kind == EvalOutcome::Kind::Scalar;
      if (view.read_pending() || !settles) {
        wasted += cells_before - budget->cells;
        // A cell it read that may still settle is settled first, beside a
        // stuck read too: what it then waits on must not hang on the order
        // the cells were met in.
        const bool waits = settles && view.first_pending().has_value();
        const bool needs = waits && !view.stuck_before_first_pending();
        const uint32_t needed = view.first_pending_at();
        if (waits && (marks[needed] & kOnStack) == 0) {
          marks[i] = static_cast<uint8_t>(needs ? marks[i] & ~kWaitsAfterStuck : marks[i] | kWaitsAfterStuck);
          stack.push_back(needed);
          marks[needed] |= kOnStack;
        } else {
          // Every cell from the one needed up holds the next by a read that
          // proves it.
          bool proven = needs;
          for (size_t s = stack.size() - 1; proven && s-- > 0 && stack[s + 1] != needed;) {
            if ((marks[stack[s]] & kWaitsAfterStuck) != 0) proven = false;
          }
          if (proven) {
            // It needs a cell that waits on it: that cell, it and every cell
            // between them on the stack depend on themselves. (What it reads
            // after a read of a stuck cell, whose value is not its own yet,
            // proves nothing: it waits for that value. What it read before
            // does.)
            for (size_t s = stack.size(); s-- > 0;) {
              on_cycle->insert(pending[stack[s]]);
              if (stack[s] == needed) break;
            }
          } else if (settles) {
            marks[i] |= kReadsStuck;
            if (!waits && !view.read_stuck_waiting()) marks[i] |= kReadsSettledArrays;
          } else if (!view.read_pending() &&
                     !std::binary_search(ordering.cyclic.begin(), ordering.cyclic.end(), k)) {
            settled_array[i] = 1;
          }
          // An array anchor resolves here only when it keeps its value.
          open.mark_stuck(i);
          scans.mark_stuck(i);
          marks[i] &= static_cast<uint8_t>(~(kOnStack | kWaitsAfterStuck));
          stack.pop_back();
        }
        continue;
      }
      marks[i] &= static_cast<uint8_t>(~(kOnStack | kWaitsAfterStuck));
      stack.pop_back();
      open.settle(i);
      scans.settle(i);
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
    for (const uint32_t s : stack) marks[s] &= static_cast<uint8_t>(~(kOnStack | kWaitsAfterStuck));
    stack.clear();
  }
  if (ranges != nullptr) {
    ranges->pass_over(nullptr);
    ranges->scan_through(nullptr);
  }
  // A cell stuck on reading stuck cells is on a cycle when a cell of its own
  // loop of references is: it stands in that loop, which its value cannot
  // leave. Otherwise it only reads a cycle, and is calculated from its values.
  std::vector<CellKey> unresolved;
  cmx::FlatHashSet<uint32_t> looped;
  for (size_t i = 0; i < pending.size(); ++i) {
    const CellKey& k = pending[i];
    if (!open.open(static_cast<uint32_t>(i))) continue;
    unresolved.push_back(k);
    // Cells left unread, or stuck for a reason of their own (an array that
    // does not keep its value), go by the references they name.
    if ((marks[i] & kReadsStuck) == 0 && std::binary_search(ordering.cyclic.begin(), ordering.cyclic.end(), k)) {
      on_cycle->insert(k);
    }
    if (on_cycle->contains(k)) looped.insert(ordering.pending_component[i]);
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    if (open.open(static_cast<uint32_t>(i)) && looped.contains(ordering.pending_component[i]) &&
        (marks[i] & kReadsSettledArrays) == 0) {
      on_cycle->insert(pending[i]);
    }
  }
  return unresolved;
}

}  // namespace cmx::formula
