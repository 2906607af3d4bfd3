// What a run of waves reports: the cells it changed and left on cycles,
// noted in the engine's state, and two runs' results taken as one.
#include "formula/recalc/wave_runner.h"

#include <algorithm>
#include <iterator>

#include "formula/recalc/loops_through_lookups.h"

namespace cmx::formula {
namespace {

bool same_address(const model::CellAddress& a, const model::CellAddress& b) {
  return a.sheet == b.sheet && a.cell.row == b.cell.row && a.cell.col == b.cell.col;
}

}  // namespace

WaveOutcome WaveRun::finish() {
  if (!calculated_at_.empty()) {
    // A cell calculated after a wave put it on a cycle is no longer on it.
    size_t at = 0;
    std::erase_if(cycles_, [&](const model::CellAddress& a) {
      const size_t here = at++;
      const auto found = calculated_at_.find(CellKey{a.sheet, a.cell.row, a.cell.col});
      return found != calculated_at_.end() && found->second > here;
    });
  }
  if (ranges_) {
    ranges_->shelve();
  } else {
    state_.kept_indexes.forget(lists_.changed);
  }
  // A cell stored more than once may hold what it began with again.
  if (lists_.noting) {
    lists_.first_values.before_noting.insert(lists_.first_values.before_noting.end(), lists_.changed.begin(),
                                             lists_.changed.begin() + static_cast<ptrdiff_t>(lists_.first_noted));
  }
  sort_changed(lists_.changed);
  std::vector<CellKey> stored_again;
  if (lists_.noting) {
    for (size_t i = 1; i < lists_.changed.size(); ++i) {
      const model::CellAddress& a = lists_.changed[i];
      if (same_address(lists_.changed[i - 1], a) && (i < 2 || !same_address(lists_.changed[i - 2], a))) {
        stored_again.push_back(CellKey{a.sheet, a.cell.row, a.cell.col});
      }
    }
  }
  lists_.changed.erase(std::unique(lists_.changed.begin(), lists_.changed.end(), same_address),
                       lists_.changed.end());
  drop_returned(model_, lists_.changed, stored_again, lists_.first_values);
  WaveOutcome out;
  out.blocked = std::move(lists_.blocked_spills);
  out.evaluated = std::move(evaluated_);
  out.formed = reads_.formed();
  out.formed_many = reads_.formed_many();
  out.result = RecalcResult{std::move(lists_.changed), std::move(cycles_), std::move(lists_.limited),
                            initial_.cells - budget_->cells, initial_.bytes - budget_->bytes, budget_->ran_out};
  out.result.spill_feedback = spill_feedback_;
  out.result.stuck_elsewhere = stuck_elsewhere_;
  out.result.began_with = std::move(lists_.first_values);
  std::sort(restart_.begin(), restart_.end());
  restart_.erase(std::unique(restart_.begin(), restart_.end()), restart_.end());
  out.result.restart_areas = std::move(restart_);
  out.result.fed_from_start = std::move(fed_from_start_);
  return out;
}

RecalcResult run_and_note(model::WorkbookModel& model, EngineState& state, WaveRequest request,
                          std::vector<CellKey>* evaluated) {
  request.stopped = &state.limited;
  // The cells evaluated matter to take them off the cycles listed, and to
  // the caller that asks for them.
  request.note_evaluated = evaluated != nullptr || !state.cycle_cells.empty();
  WaveOutcome run = run_waves(model, state, std::move(request));
  RecalcResult& result = run.result;
  state.budget_ran_out = result.budget_ran_out;
  for (const auto& [anchor, area] : run.blocked) {
    if (state.formulas.contains(anchor)) set_spill_area(state, anchor, area);
  }
  rebuild_array_range_index(state, model.sheets);
  state.areas_dropped = false;
  note_formed_reads(state, run.formed, run.formed_many);
  // The cells on cycles are the workbook's, whichever cells this run
  // evaluated: a cycle that an edit did not reach is listed as well, as a
  // whole recalculation lists it.
  for (const CellKey& k : run.evaluated) state.cycle_cells.erase(k);
  for (auto it = state.cycle_cells.begin(); it != state.cycle_cells.end();) {
    auto here = it++;
    if (!state.formulas.contains(*here)) state.cycle_cells.erase(here);
  }
  for (const model::CellAddress& a : result.cycles) state.cycle_cells.insert(CellKey{a.sheet, a.cell.row, a.cell.col});
  if (evaluated != nullptr) *evaluated = std::move(run.evaluated);
  std::vector<CellKey> all(state.cycle_cells.begin(), state.cycle_cells.end());
  std::sort(all.begin(), all.end());
  result.cycles.clear();
  for (const CellKey& k : all) result.cycles.push_back(address_of(k));
  return std::move(result);
}

RecalcResult after_first(const model::WorkbookModel& model, const RecalcResult& first, RecalcResult second) {
  std::vector<model::CellAddress> changed;
  std::set_union(first.changed.begin(), first.changed.end(), second.changed.begin(), second.changed.end(),
                 std::back_inserter(changed), [](const model::CellAddress& a, const model::CellAddress& b) {
                   return model::address_less(a, b);
                 });
  // A cell the first run moved, as a spill it then gave up, and the second
  // put back is no change.
  if (!first.began_with.noted.empty()) {
    std::vector<model::CellAddress> both;
    std::set_intersection(first.changed.begin(), first.changed.end(), second.changed.begin(), second.changed.end(),
                          std::back_inserter(both), [](const model::CellAddress& a, const model::CellAddress& b) {
                            return model::address_less(a, b);
                          });
    std::vector<CellKey> stored_again;
    stored_again.reserve(both.size());
    for (const model::CellAddress& a : both) stored_again.push_back(CellKey{a.sheet, a.cell.row, a.cell.col});
    drop_returned(model, changed, stored_again, first.began_with);
  }
  second.changed = std::move(changed);
  second.began_with = {};
  second.budget_cells += first.budget_cells;
  second.budget_bytes += first.budget_bytes;
  return second;
}

}  // namespace cmx::formula
