// The cells of a run's next wave: readers of what the wave's spills
// changed, spills the wave unblocked, and formulas that read too early.
#include "formula/recalc/wave_runner.h"

#include <algorithm>

#include "formula/recalc/dependents_closure.h"
#include "formula/recalc/loops_through_lookups.h"
#include "formula/recalc/spill_readers.h"
#include "formula/text/static_refs.h"
#include "model/array_ranges.h"

namespace cmx::formula {

// Gathers the seeds of the next wave in `again`, `next`, `added` and `stack`, closes them over
// their readers, and leaves the result sorted in keys_. True means keys_ is to be run; false means
// the run is finished, either because nothing is left to do or because the wave limit is reached.
bool WaveRun::next_wave(int wave) {
  std::vector<CellKey> again = reads_.read_too_early();
  // A cell goes again if stopped_ has grown since its count was taken: noted at 2 with 3 now, it
  // goes again; with 2 still, it doesn't.
  for (const auto& [k, stops_before] : formed_) {
    if (stopped_.added() > stops_before) again.push_back(k);
  }
  formed_.clear();
  resized_.insert(lists_.resized.begin(), lists_.resized.end());
  lists_.resized.clear();
  if (!lists_.spill_changed.empty()) {
    for (const model::CellAddress& a : lists_.spill_changed) {
      spilled_.push_back(CellKey{a.sheet, a.cell.row, a.cell.col});
    }
    // By radix, in runs side by side for a long list.
    spilled_ = sorted_keys(std::move(spilled_));
    // unique() drops only neighbours, so the sort must come first. It covers what spilled_ held
    // already, so a cell stored in two waves stays once.
    spilled_.erase(std::unique(spilled_.begin(), spilled_.end()), spilled_.end());
  }
  if (lists_.spill_changed.empty() && again.empty() && lists_.released.empty()) {
    read_after_.clear();
    return false;
  }
  std::vector<CellKey> stack;
  // `next` marks membership, `added` lists what was marked, and `stack` holds the cells whose
  // dependents are still to be followed.
  FormulaMarks next(state_.formulas);
  std::vector<CellKey> added;
  readers_before_stores(next, added, stack);
  blocked_by_emptied(next, added, stack);
  for (const CellKey& k : again) {
    if (next.insert(k)) added.push_back(k);
    // Pushed even when already marked, so that its dependents are followed whichever step marked
    // it.
    stack.push_back(k);
  }
  close_over_dependents(state_, std::move(stack), next, added);
  close_over_formed(state_, reads_.formed(), next, added);
  // Taken out only after both closures, so that cells found through a fed one stay in the wave.
  if (!fed_.empty()) std::erase_if(added, [&](const CellKey& k) { return fed_.contains(k); });
  keys_ = sorted_keys(std::move(added));
  entries_ = {};
  // keys_ is filled before this test because the cells still due at the limit are the ones marked
  // as not calculated.
  if (wave >= kMaxRecalcWaves) {
    mark_not_calculated(model_, state_, keys_, lists_, stopped_);
    return false;
  }
  return true;
}

void WaveRun::readers_before_stores(FormulaMarks& next, std::vector<CellKey>& added, std::vector<CellKey>& stack) {
  const std::vector<model::CellAddress>& stores = lists_.spill_changed;
  // Without a usable record of reads, every store goes on the stack and the closure takes all its
  // dependents.
  if (read_after_.empty() || budget_->ran_out || !stopped_.empty()) {
    read_after_.clear();
    stack.reserve(stores.size());
    for (const auto& a : stores) stack.push_back(CellKey{a.sheet, a.cell.row, a.cell.col});
    return;
  }
  // Qualified because the member of the same name hides the namespace's function here.
  formula::readers_before_stores(state_, stores, read_after_, &beside_.crew(), next, added, stack);
  read_after_.clear();
}

void WaveRun::blocked_by_emptied(FormulaMarks& next, std::vector<CellKey>& added, std::vector<CellKey>& stack) {
  // blocked_seen_ persists between calls, so each entry is taken in once, and a later entry for an
  // anchor replaces its earlier one.
  for (; blocked_seen_ < lists_.blocked_spills.size(); ++blocked_seen_) {
    const auto& [anchor, area] = lists_.blocked_spills[blocked_seen_];
    const auto known = blocked_now_.find(anchor);
    if (known != blocked_now_.end()) {
      if (known->second) blocked_index_[anchor.sheet].remove(*known->second, anchor);
    } else if (!area && !state_.spill_areas.contains(anchor)) {
      continue;
    }
    blocked_now_.insert_or_assign(anchor, area);
    if (area) blocked_index_[anchor.sheet].add(normalized_range(*area), anchor);
  }
  const std::vector<CellKey> cleared = std::exchange(lists_.spill_cleared, {});
  // Runs before `meet` is used, which passes over the anchors marked here.
  given_up_by_spills(cleared, next, added, stack);
  std::vector<CellKey> over;
  auto meet = [&](const CellKey& anchor) {
    if (!next.contains(anchor)) over.push_back(anchor);
  };
  // An area held for an array put back at its cycle's start, given way to
  // the one the array took again, may free a spill it blocked.
  for (const auto& [held, area] : std::exchange(lists_.released, {})) {
    if (const auto index = blocked_index_.find(held.sheet); index != blocked_index_.end()) {
      index->second.for_each_intersecting(area, [&](const RangeDependent& e) { meet(e.dependent); });
    }
  }
  if (over.empty() && state_.spill_areas.empty() && blocked_index_.empty()) return;
  for (const model::CellAddress& a : lists_.spill_changed) {
    const CellKey k{a.sheet, a.cell.row, a.cell.col};
    // A cell that still holds something goes on blocking, so only emptied ones can free a spill.
    if (holds_content(k)) continue;
    spill_anchors_over(state_, k, [&](const CellKey& anchor) {
      // Anchors with an entry from this run are judged by blocked_index_ below, not by the area
      // the state kept.
      if (!blocked_now_.contains(anchor)) meet(anchor);
    });
    if (const auto index = blocked_index_.find(k.sheet); index != blocked_index_.end()) {
      index->second.for_each_containing(k.row, k.col, [&](const RangeDependent& e) {
        // An anchor lies within its own area, and a change to its own cell doesn't free it.
        if (!(e.dependent == k)) meet(e.dependent);
      });
    }
  }
  // Three emptied cells under one blocked area list its anchor three times; the area is then
  // checked once.
  std::sort(over.begin(), over.end());
  over.erase(std::unique(over.begin(), over.end()), over.end());
  for (const CellKey& anchor : over) {
    if (fed_.contains(anchor) || !state_.formulas.contains(anchor) || !spills_now(anchor)) continue;
    if (next.insert(anchor)) added.push_back(anchor);
    stack.push_back(anchor);
  }
}

void WaveRun::given_up_by_spills(const std::vector<CellKey>& cleared, FormulaMarks& next, std::vector<CellKey>& added,
                                 std::vector<CellKey>& stack) {
  for (const CellKey& k : cleared) {
    if (holds_content(k)) continue;
    model_.sheets[k.sheet].array_ranges.each_covering(k.row, k.col, [&](const model::ArrayRanges::Anchored& a) {
      const CellKey anchor{k.sheet, a.first.row, a.first.col};
      // Several cleared cells may lie under one array, whose anchor is queued at the first.
      if (next.contains(anchor) || !spills_into_emptied(anchor)) return;
      next.insert(anchor);
      added.push_back(anchor);
      stack.push_back(anchor);
    });
  }
}

bool WaveRun::holds_content(const CellKey& k) const {
  const model::CellMap& cells = model_.sheets[k.sheet].cells;
  const auto cell = cells.find(model::CellKey{k.row, k.col});
  // A formula counts as content even when its value is empty.
  return cell != cells.end() && (cell->second.formula || !cell->second.value.is_empty());
}

bool WaveRun::spills_into_emptied(const CellKey& anchor) const {
  if (fed_.contains(anchor) || held_.contains(anchor) || !state_.formulas.contains(anchor)) return false;
  if (!state_.cycle_cells.contains(anchor)) return true;
  // On a cycle before the run: only once the run evaluated it again.
  return std::any_of(lists_.blocked_spills.begin(), lists_.blocked_spills.end(),
                     [&](const auto& spill) { return spill.first == anchor; });
}

bool WaveRun::spills_now(const CellKey& anchor) const {
  const auto known = blocked_now_.find(anchor);
  std::optional<model::CellRange> area;
  // This run's entry wins even when it has no area: the anchor then spills nowhere, whatever the
  // state kept.
  if (known != blocked_now_.end()) {
    area = known->second;
  } else if (const auto kept = state_.spill_areas.find(anchor); kept != state_.spill_areas.end()) {
    area = kept->second;
  }
  if (!area) return false;
  const std::optional<model::CellRange> filled =
      model_.sheets[anchor.sheet].array_ranges.range_of(model::CellKey{anchor.row, anchor.col});
  return !spill_area_blocked(anchor, normalized_range(*area), filled, model_, &lists_.held);
}

}  // namespace cmx::formula
