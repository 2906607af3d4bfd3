// An edit's recalculation: the edited and volatile cells and what reads them, or every formula where that cannot stand.
#include "formula/recalc/recalc.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/hash_tables.h"
#include "formula/eval/limited_cells.h"
#include "formula/graph/answered_cells.h"
#include "formula/graph/sought_keys.h"
#include "formula/recalc/budget_marks.h"
#include "formula/recalc/cell_eval.h"
#include "formula/recalc/cell_key_sort.h"
#include "formula/recalc/dependents_closure.h"
#include "formula/recalc/edit_scope.h"
#include "formula/recalc/kept_order.h"
#include "formula/recalc/loops_through_lookups.h"
#include "formula/recalc/stale_results.h"
#include "formula/recalc/wave_run.h"

namespace cmx::formula {
namespace {

// The stale formulas an edit lists beyond those it evaluated: those that
// read a stale cell it reached by the ranges they name, where they answered
// from elsewhere in the range (lookups the run passed by, which a run of
// every formula lists).
void list_stale_readers(const EngineState& state, RecalcResult& result) {
  if (state.answers->narrowed_count() == 0 || state.stale.empty()) return;
  std::vector<CellKey> reached;
  for (const model::CellAddress& a : result.limited) {
    const CellKey k{a.sheet, a.cell.row, a.cell.col};
    if (state.stale.contains(k)) reached.push_back(k);
  }
  if (reached.empty()) return;
  const LimitedCells listed = stale_cells_listed(state, reached);
  LimitedCells already;
  for (const model::CellAddress& a : result.limited) already.add(CellKey{a.sheet, a.cell.row, a.cell.col});
  std::vector<CellKey> more;
  listed.for_each([&](const CellKey& k) {
    if (!already.contains(k)) more.push_back(k);
  });
  std::sort(more.begin(), more.end());
  for (const CellKey& k : more) result.limited.push_back(address_of(k));
}

// Whether the order of every formula the wide reach noted is the one kept.
bool whole_order_kept(const EngineState& state) {
  const std::shared_ptr<const KeptOrder> noted = state.wide_reach->order.lock();
  return noted != nullptr && noted == state.whole_order;
}

// Whether the run left a cell it reached on a cycle beside a cycle it did
// not reach that its cells read through readers it did not reach either:
// which cells of a loop stand on a cycle depends on those readers, which a
// run of every formula holds unsettled.
bool cycles_met_beside_unreached(const EngineState& state, const EditStart& start, FormulaMarks& reached,
                                 const RecalcResult& result) {
  const bool met = std::any_of(result.cycles.begin(), result.cycles.end(), [&](const model::CellAddress& a) {
    return reached.contains(CellKey{a.sheet, a.cell.row, a.cell.col});
  });
  return met && reads_cycles_beyond(state, start.cycles, reached);
}

// Whether the run took an array it reached off the cycle it stood on. Its
// loop may close through a lookup that last answered elsewhere in its range,
// which the run orders by that answer; whether the loop still closes is asked
// of the lookups' whole ranges, from the array's start, as a run of every
// formula asks it.
bool array_left_a_cycle(const model::WorkbookModel& model, const EngineState& state, const EditStart& start,
                        FormulaMarks& reached) {
  for (const CellKey& k : start.cycles) {
    if (state.cycle_cells.contains(k) || !reached.contains(k) || k.sheet >= model.sheets.size()) continue;
    if (model.sheets[k.sheet].array_ranges.range_of(model::CellKey{k.row, k.col})) return true;
  }
  return false;
}

// Whether the run stored a value into a cell of the area that an array on a
// cycle keeps emptied, where the run left that array as it was: a run of
// every formula settles the cycle after such a spill, which empties the cell
// again.
bool spilled_into_a_kept_area(const model::WorkbookModel& model, const EngineState& state, const EditStart& start,
                              const RecalcResult& result) {
  if (start.cycles.empty() || state.array_anchor_ranges.empty()) return false;
  for (const model::CellAddress& a : result.changed) {
    if (a.sheet >= model.sheets.size()) continue;
    const model::SheetModel& sheet = model.sheets[a.sheet];
    const auto cell = sheet.cells.find(model::CellKey{a.cell.row, a.cell.col});
    if (cell == sheet.cells.end() || cell->second.formula || cell->second.value.is_empty()) continue;
    bool kept = false;
    sheet.array_ranges.each_covering(a.cell.row, a.cell.col, [&](const model::ArrayRanges::Anchored& area) {
      const CellKey anchor{a.sheet, area.first.row, area.first.col};
      if (!(area.first.row == a.cell.row && area.first.col == a.cell.col) && start.cycles.contains(anchor) &&
          state.cycle_cells.contains(anchor)) {
        kept = true;
      }
    });
    if (kept) return true;
  }
  return false;
}

}  // namespace

void list_every_limited(EngineState& state, RecalcResult& result) {
  // Those the run reached are among them as a rule: the list kept of them
  // stands, and the edit costs what it reached.
  if (std::all_of(result.limited.begin(), result.limited.end(), [&](const model::CellAddress& a) {
        return state.limited.contains(CellKey{a.sheet, a.cell.row, a.cell.col});
      })) {
    result.limited = state.limited.sorted_addresses();
    return;
  }
  cmx::FlatHashSet<CellKey> listed;
  for (const model::CellAddress& a : result.limited) listed.insert(CellKey{a.sheet, a.cell.row, a.cell.col});
  state.limited.for_each([&](const CellKey& k) {
    if (listed.insert(k).second) result.limited.push_back(address_of(k));
  });
  sort_unique_addresses(result.limited);
}

RecalcResult recalculate_after_edit(model::WorkbookModel& model, EngineState& state,
                                    const std::vector<model::CellAddress>& edited,
                                    std::optional<double> now, const RecalcOptions& options) {
  std::shared_ptr<const BudgetMarks> marks = budget_marks_for_edit(state, edited);
  if (state.budget_ran_out && !marks) {
    count_lookups_whole(model, state, state.cycle_cells);
    return recalculate_every_formula_for_edit(model, state, now, options, edited);
  }
  // Read before the edit's run works out its reach anew.
  const bool ends_loops = edit_meets_unsettled_lookups(state, edited);
  BudgetTrace replay;
  replay.replay = true;
  replay.marks = marks.get();
  // Kept until the run, so that a run of every formula in its place knows
  // the edit changed an area.
  if (sync_array_range_index(state, model.sheets, edited)) state.areas_dropped = true;
  // The run clears the one and settles the other: a whole run after it
  // starts the edit's reach where this one did.
  const EditStart start = EditStart::of(state);
  state.kept_indexes.begin(model, edited, true);
  // A replay of the budget must cost what the run of every formula did,
  // which made its orders: a kept one costs less and fails the replay.
  if (marks) state.kept_indexes.drop_orders();
  FormulaMarks dirty(state.formulas);
  std::vector<CellKey> added = std::move(state.room.keys);  // dirty, each once
  added.clear();
  std::vector<CellKey> stack;
  for (const auto& a : edited) {
    const CellKey k{a.sheet, a.cell.row, a.cell.col};
    if (state.formulas.contains(k)) continue;
    if (!state.limited.empty()) state.limited.remove(k);  // no formula there now: nothing stopped
    if (!state.stale.empty()) state.stale.remove(k);
  }
  seed_edit_reach(state, edited, start, dirty, stack, added);
  // An edited key reaches the lookups over it that seek its old or new
  // value, not every lookup over its column; a replay of the budget reaches
  // what the run of every formula evaluated. A run of every formula in this
  // one's place reaches as far.
  std::vector<EditedKey> keys;
  if (!marks) {
    keys = edited_keys(state, edited);
    reach_past_unsought(state, model, keys, edited.size(), now, stack, dirty, added);
  }
  // The formulas the edit reaches alone are evaluated, in the order of every
  // formula where one is kept and they are many.
  // Lookups' filing follows their answers, which any run may move.
  const bool reach_kept = edited.size() == 1 && !state.any_answers;
  const CellKey first = edited.empty() ? CellKey{} : CellKey{edited[0].sheet, edited[0].cell.row, edited[0].cell.col};
  const bool wide_again = reach_kept && state.wide_reach && state.wide_reach->cell == first && whole_order_kept(state);
  if (wide_again || !close_over_dependents(state, std::move(stack), dirty, added, whole_run_from(state.formulas.size()))) {
    added.clear();
    if (added.capacity() <= EngineState::RecalcRoom::kMaxCells) state.room.keys = std::move(added);
    count_lookups_whole(model, state, start.cycles);
    // The kept indexes follow the edit (above); where the budget ran out
    // before, the run starts from none, as it did then.
    RecalcResult result = recalculate_every_formula_for_edit(model, state, now, options, edited, nullptr,
                                                             /*indexes_followed=*/!state.budget_ran_out, &keys);
    if (reach_kept && state.whole_order) {
      state.wide_reach = EngineState::WideReach{first, state.whole_order};
    } else {
      state.wide_reach.reset();
    }
    return result;
  }
  close_over_cycles_read(state, start.cycles, dirty, added);
  // What it evaluates, for the loops a lookup it passes by may close: the
  // further waves too, whose cells read what its spills moved.
  std::vector<CellKey> reached_cells;
  const uint64_t limited_at = state.limited.changes();
  const uint64_t stale_at = state.stale.changes();
  WaveRequest request;
  const std::shared_ptr<const KeptOrder>& whole = state.whole_order;
  if (whole && whole->pending.empty() && added.size() * kWithinWholeShare >= whole->size()) {
    request.ordered = std::make_shared<const Ordering>(order_within(state, *whole, dirty, added.size()));
    added.clear();
    if (added.capacity() <= EngineState::RecalcRoom::kMaxCells) state.room.keys = std::move(added);
  } else {
    request.keys = sorted_keys(std::move(added));
    request.entries = std::move(state.room.entries);  // empty: looked up
    request.entries.clear();
  }
  request.now = now;
  request.options = options;
  request.after_edit = true;
  request.note_area_moves = true;
  ReadReach read_reach(state, edited);
  request.stale = StaleRun{&state.stale, true, nullptr, nullptr, read_reach.predicate()};
  request.trace = marks ? &replay : nullptr;
  RecalcResult result = run_and_note(model, state, std::move(request), state.any_answers ? &reached_cells : nullptr);
  // A formula that reads a stopped or stale cell is not calculated either,
  // by the ranges it names: a lookup the edit did not reach, since it
  // answered from elsewhere in its range, may read one that came or went.
  const bool reads_moved = state.answers->narrowed_count() != 0 &&
                           (state.limited.changes() != limited_at || state.stale.changes() != stale_at);
  if (!reads_moved) list_stale_readers(state, result);
  if (marks && !replay.failed && !reads_moved) {
    // Still the workbook over its budget: what it stops is listed as a run
    // of every formula lists it, reached or not.
    state.budget_ran_out = true;
    result.budget_ran_out = true;
    list_every_limited(state, result);
    return result;
  }
  const bool stands = dependents_run_stands(result, reads_moved);
  if (!marks && stands && !ends_loops && !cycles_met_beside_unreached(state, start, dirty, result) &&
      !array_left_a_cycle(model, state, start, dirty) && !spilled_into_a_kept_area(model, state, start, result) &&
      !loops_through_narrowed_lookups(model, state, start.cycles, reached_cells)) {
    return result;
  }
  count_lookups_whole(model, state, start.cycles);
  // What changed since the edit: the first run's stores, then the whole one's.
  return after_first(model, result,
                     recalculate_every_formula_for_edit(model, state, now, options, edited, &start, false, &keys));
}

}  // namespace cmx::formula
