// Stale results: stored values the engine cannot compute, kept until an edit reaches them, and their readers.
#include "formula/recalc/stale_results.h"

#include <utility>

#include "formula/graph/answered_cells.h"
#include "formula/graph/limited_reads.h"
#include "formula/recalc/dependents_closure.h"
#include "formula/text/unreadable_reads.h"

namespace cmx::formula {

bool settle_staleness(const EngineState& state, const CellKey& key, const FormulaEntry* entry,
                      const EvalOutcome& outcome, const StaleRun& run) {
  if (run.cells == nullptr) return false;
  LimitedCells& cells = *run.cells;
  bool stale = false;
  // Stale without anything showing the value wrong: see add_unchecked().
  bool unchecked = false;
  if (outcome.uncalculated) {
    stale = true;
  } else if (outcome.kept_stored) {
    const LimitedCells& earlier = run.before != nullptr ? *run.before : cells;
    const bool was = earlier.contains(key);
    const bool reached = run.every_reached || (run.reached && run.reached(key));
    const bool reads = entry != nullptr && reads_limited(cells, state, key, *entry);
    stale = was || reached || reads;
    // Where nothing says what an unreadable formula reads, or no clock says
    // what NOW or TODAY would give now, whatever reached such a cell the
    // file's result stays the best there is. One whose text names what it
    // reads is stale once an edit reaches it, as any kept result.
    // A clockless result something it reads changed is owed, and one owed
    // before stays owed.
    const bool clock_keeps = outcome.clockless && !(was && !earlier.unchecked(key)) &&
                             !(reached && run.read_reached && run.read_reached(key));
    unchecked = clock_keeps || (entry != nullptr && reads_unknown(*entry->shape->tree));
    if (!unchecked && stale && !reached) {
      unchecked = (!was || earlier.unchecked(key)) &&
                  !(entry != nullptr && reads_limited(cells, state, key, *entry, /*ordinary_only=*/true));
    }
  } else if (!outcome.limited && !cells.empty() && entry != nullptr) {
    stale = reads_limited(cells, state, key, *entry);
    unchecked = stale && !reads_limited(cells, state, key, *entry, /*ordinary_only=*/true);
  }
  if (!stale) {
    if (!cells.empty()) cells.remove(key);
  } else if (unchecked) {
    cells.add_unchecked(key);
  } else {
    cells.add(key);
  }
  return stale && !outcome.limited;
}

void settle_cycle_staleness(const StaleRun& run, const CellKey& key) {
  if (run.cells != nullptr && !run.cells->empty()) run.cells->remove(key);
}

bool ReadReach::contains(const CellKey& key) {
  if (!marks_) {
    marks_.emplace(state_.formulas);
    std::vector<CellKey> stack;
    std::vector<CellKey> added;
    for (const model::CellAddress& a : edited_) {
      const CellKey k{a.sheet, a.cell.row, a.cell.col};
      stack.push_back(k);
      if (state_.formulas.contains(k) && marks_->insert(k)) added.push_back(k);
    }
    close_over_dependents(state_, std::move(stack), *marks_, added);
  }
  return marks_->contains(key);
}

std::function<bool(const CellKey&)> ReadReach::predicate() {
  if (edited_.empty()) return {};
  return [this](const CellKey& key) { return contains(key); };
}

LimitedCells take_stale_cells(LimitedCells& cells) { return std::exchange(cells, LimitedCells{}); }

LimitedCells carried_stale_cells(const LimitedCells& previous, const EngineState& state) {
  LimitedCells carried;
  previous.for_each([&](const CellKey& key) {
    if (!state.formulas.contains(key)) return;
    if (previous.unchecked(key)) {
      carried.add_unchecked(key);
    } else {
      carried.add(key);
    }
  });
  return carried;
}

void seed_owed_cells(EngineState& state, const std::vector<CellKey>& left, const std::vector<CellKey>& kept) {
  const auto closure = [&](const std::vector<CellKey>& seeds) {
    std::vector<CellKey> formulas;
    for (const CellKey& key : seeds) {
      if (state.formulas.contains(key)) formulas.push_back(key);
    }
    FormulaMarks marks(state.formulas);
    for (const CellKey& key : formulas) marks.insert(key);
    std::vector<CellKey> added;
    close_over_dependents(state, formulas, marks, added);
    formulas.insert(formulas.end(), added.begin(), added.end());
    return formulas;
  };
  // The ordinary ones last: a cell reading both kinds is owed as one.
  for (const CellKey& key : closure(kept)) state.stale.add_unchecked(key);
  for (const CellKey& key : closure(left)) state.stale.add(key);
}

LimitedCells stale_cells_listed(const EngineState& state, const std::vector<CellKey>& reached) {
  LimitedCells listed;
  std::vector<CellKey> queue;
  auto take = [&](const CellKey& k) {
    if (!state.stale.contains(k) || listed.contains(k)) return;
    listed.add(k);
    queue.push_back(k);
  };
  for (const CellKey& k : reached) take(k);
  // The stale lookups the edit's reach meets only where they did not
  // answer: each reads what it listed by the ranges it names or not.
  std::vector<std::pair<CellKey, FormulaEntry>> lookups;
  bool lookups_found = false;
  while (!queue.empty()) {
    for (size_t next = 0; next < queue.size(); ++next) {
      const CellKey t = queue[next];
      dependents_of(state, t, [&](const CellKey& d) { take(d); });
    }
    queue.clear();
    if (state.answers->narrowed_count() == 0) break;
    if (!lookups_found) {
      lookups_found = true;
      state.stale.for_each([&](const CellKey& k) {
        if (!state.answers->narrowed(k)) return;
        if (std::optional<FormulaEntry> entry = find_formula(state, k)) lookups.emplace_back(k, *entry);
      });
    }
    for (const auto& [k, entry] : lookups) {
      if (!listed.contains(k) && reads_limited(listed, state, k, entry)) take(k);
    }
  }
  return listed;
}

}  // namespace cmx::formula
