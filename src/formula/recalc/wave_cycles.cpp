// What a wave leaves on cycles: the cells its passes cannot resolve, the
// arrays that feed their own spills, and the cycle's cells that form references.
#include "formula/recalc/wave_runner.h"

#include <algorithm>

#include "formula/recalc/cycle_areas.h"
#include "formula/recalc/dependents_closure.h"
#include "formula/recalc/pending_resolution.h"
#include "formula/recalc/spill_feedback.h"

namespace cmx::formula {

void WaveRun::settle_cycles(const Ordering& placed_first, const FormedEdges* edges) {
  if (!stuck_elsewhere_ && reads_earlier_stuck(placed_first)) stuck_elsewhere_ = true;
  // The wave decides its own cells again; what it reads of the others that
  // earlier waves left unresolved stays unresolved to its first round.
  std::vector<CellKey> held;
  if (!held_.empty()) {
    for (const std::vector<CellKey>* cells : {&placed_first.order, &placed_first.pending}) {
      for (const CellKey& k : *cells) held_.erase(k);
    }
    if (!placed_first.pending.empty()) held = sorted_keys(std::vector<CellKey>(held_.begin(), held_.end()));
  }
  const Ordering* placed = &placed_first;
  Ordering after;
  for (size_t last_readers = SIZE_MAX;;) {
    std::vector<CellKey> readers;
    CellKeySet on_cycle;
    const std::vector<CellKey> unresolved =
        resolve_pending(model_, state_, *placed, request_.now, budget_, ranges_ ? &*ranges_ : nullptr, lists_,
                        stopped_, request_.stale,
                        [&](const CellKey& k, const EvalOutcome& outcome) {
                          noted(k, outcome, lists_.spill_changed.size());
                        },
                        &on_cycle, placed == &placed_first ? held : std::vector<CellKey>{});
    // A round that leaves as many readers as the one before settles
    // nothing more: they read each other, so they are on the cycle.
    const size_t left = static_cast<size_t>(
        std::count_if(unresolved.begin(), unresolved.end(), [&](const CellKey& k) { return !on_cycle.contains(k); }));
    const size_t cycled_before = cycled_.size();
    stuck_.insert(stuck_.end(), unresolved.begin(), unresolved.end());
    held_.insert(unresolved.begin(), unresolved.end());
    for (const CellKey& k : unresolved) {
      if (!stopped_.empty()) stopped_.remove(k);
      if (!on_cycle.contains(k) && left < last_readers) {
        readers.push_back(k);
        continue;
      }
      put_on_cycle(k, reads_own_area(state_, k));
    }
    if (cycled_.size() > cycled_before) {
      const uint32_t from = reads_.position();
      for (size_t i = cycled_before; i < cycled_.size(); ++i) cycled_[i].second = from;
    }
    if (readers.empty()) break;
    last_readers = readers.size();
    after = order_sorted(state_, std::move(readers), {}, edges);
    evaluate_in_order(after);
    placed = &after;
  }
}

bool WaveRun::reads_earlier_stuck(const Ordering& placed) const {
  if (wave_ < 2 || placed.pending.empty() || stuck_.empty()) return false;
  CellKeySet here(placed.order.begin(), placed.order.end());
  here.insert(placed.pending.begin(), placed.pending.end());
  for (const CellKey& k : stuck_) {
    if (here.contains(k)) continue;
    bool read = false;
    dependents_of(state_, k, [&](const CellKey& d) { read = read || here.contains(d); });
    if (read) return true;
  }
  return false;
}

void WaveRun::put_on_cycle(const CellKey& k, bool own_area) {
  if (own_area && (request_.from_start == nullptr || !request_.from_start->contains(k))) {
    const auto found = started_.find(k);
    if (!(found != started_.end() ? found->second : at_cycle_start(model_, k))) restart_.push_back(k);
  }
  if (state_.volatile_cells.contains(k) || reads_.formed().contains(k)) cycled_.emplace_back(k, 0);
  if (state_.any_answers) state_.answers->widen(state_, k);
  settle_cycle_staleness(request_.stale, k);
  // The cycle's value may empty cells of its area that another array
  // spills into again later in the run: such a cell, back where it
  // began, changed nothing.
  begin_first_values(lists_);
  give_cycle_value(model_, k, lists_, own_area);
  reads_.stored(address_of(k));
  cycles_.push_back(address_of(k));
}

void WaveRun::settle_fed_arrays() {
  std::vector<CellKey> settled;
  std::vector<CellKey> met;
  for (size_t i = 0; i < keys_.size() && !resized_.empty(); ++i) {
    const CellKey& k = keys_[i];
    if (resized_.contains(k) && feeds_itself(model_, state_, k, spilled_, resized_, &met)) {
      settled.push_back(k);
      // The other arrays of its cycle, evaluated or not in this wave, go
      // with it: one left spilling would hide the cycle from the next run.
      for (const CellKey& other : met) {
        if (!fed_.contains(other) && std::find(settled.begin(), settled.end(), other) == settled.end() &&
            feeds_itself(model_, state_, other, spilled_, resized_)) {
          settled.push_back(other);
        }
      }
    }
  }
  lists_.spill_changed.clear();
  lists_.spill_cleared.clear();
  if (settled.empty()) return;
  std::sort(settled.begin(), settled.end());
  settled.erase(std::unique(settled.begin(), settled.end()), settled.end());
  spill_feedback_ = true;
  const size_t cycled_before = cycled_.size();
  for (const CellKey& k : settled) {
    if (!stopped_.empty()) stopped_.remove(k);
    fed_.insert(k);
    stuck_.push_back(k);
    held_.insert(k);
    // Spilled in this run from where its cycle starts, its area is the one
    // that start gives it: the run after this one orders the cycle with
    // it rather than going back to the start, as one from a file that
    // holds this area would.
    const auto found = started_.find(k);
    const bool from_start = (request_.from_start != nullptr && request_.from_start->contains(k)) ||
                            (found != started_.end() && found->second);
    put_on_cycle(k, /*own_area=*/true);
    if (from_start) fed_from_start_.push_back(k);
  }
  if (cycled_.size() > cycled_before) {
    const uint32_t from = reads_.position();
    for (size_t i = cycled_before; i < cycled_.size(); ++i) cycled_[i].second = from;
  }
  std::vector<CellKey> stack = settled;
  for (const model::CellAddress& a : lists_.spill_changed) stack.push_back(CellKey{a.sheet, a.cell.row, a.cell.col});
  lists_.spill_changed.clear();
  lists_.spill_cleared.clear();
  FormulaMarks marks(state_.formulas);
  for (const CellKey& k : keys_) marks.insert(k);
  std::vector<CellKey> added = std::move(keys_);
  close_over_dependents(state_, std::move(stack), marks, added);
  std::erase_if(added, [&](const CellKey& k) { return fed_.contains(k); });
  keys_ = sorted_keys(std::move(added));
}

void WaveRun::evaluate_cycled() {
  finger_.forget();
  for (const auto& [k, from] : cycled_) {
    if (std::optional<FormulaEntry> entry = find_formula(state_, k)) {
      reads_.cycle_valued(k, from, evaluate_formula_cell(source_, model_, k, *entry, request_.now, budget_, state_,
                                                         ranges_ ? &*ranges_ : nullptr, &stopped_, &finger_));
    }
  }
  cycled_.clear();
}

}  // namespace cmx::formula
