// One run of recalculation waves: each wave orders its dirty cells,
// evaluates them (side by side where it can), settles what cycles leave, and
// hands the cells its spills and formed references changed to the next.
// recalc.h holds the entries that start runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "formula/eval/limited_cells.h"
#include "formula/graph/engine_state.h"
#include "formula/recalc/cell_eval.h"
#include "formula/recalc/recalc.h"
#include "formula/recalc/stale_results.h"
#include "model/workbook.h"

namespace cmx::formula {

struct BudgetTrace;

// What a run of waves is given.
struct WaveRequest {
  // The first wave's cells, ascending, with their entries when the caller
  // has them (empty: looked up).
  std::vector<CellKey> keys;
  std::vector<FormulaEntry> entries;
  std::optional<double> now;
  RecalcOptions options;
  // The cells budgets stopped. A run after an edit starts from those
  // stopped before and leaves the set as its own stops and calculations
  // make it; any other run empties it first. None: the run keeps its own.
  LimitedCells* stopped = nullptr;
  bool after_edit = false;
  StaleRun stale;
  // Records each formula's budget, or replays marks (budget_marks.h).
  BudgetTrace* trace = nullptr;
  // The first wave's order when known; else the one made is kept in the
  // state when `keep_order` asks for it.
  std::shared_ptr<const Ordering> ordered;
  bool keep_order = false;
  // Called once the first wave is ordered.
  std::function<void()> on_ordered;
  // Called once the waves are evaluated, to append the caller's work then
  // ready, independent of the run's own end (sorting its lists) and of each
  // other: each part runs once, on the idle helpers of the run's crew beside
  // that end, and all are done when the run returns. They touch nothing the
  // run's end does.
  std::function<void(std::vector<std::function<void()>>&)> beside_end;
  // Collect the cells each wave ordered or left pending.
  bool note_evaluated = false;
  // The arrays put back where a cycle's area starts before this run: a
  // cycle meeting them decides from where they stand. `put_back`: the
  // stores that put them back, with the values before them, which the run
  // lists as its own.
  const CellKeySet* from_start = nullptr;
  RecalcLists put_back;
  // The run's result says what the cells it changed once a spill area moved
  // held before it (RecalcResult::began_with).
  bool note_area_moves = false;
};

// What a run did besides its result.
struct WaveOutcome {
  RecalcResult result;
  // Each spill's anchor and, when the spill was blocked, the area it meant
  // to fill.
  std::vector<std::pair<CellKey, std::optional<model::CellRange>>> blocked;
  // The cells each wave ordered or left pending, when asked for.
  std::vector<CellKey> evaluated;
  // What the formulas that formed references formed when last evaluated,
  // and those that formed more than are kept.
  FormedEdges formed;
  CellKeySet formed_many;
};

WaveOutcome run_waves(model::WorkbookModel& model, const EngineState& state, WaveRequest request);

// A run whose outcome the engine keeps: the areas its blocked spills meant
// to fill, the array-area index, the cells budgets stopped (the state's
// set, in place of the request's) and the workbook's cycles, which it lists
// whichever cells it evaluated. `evaluated`, when given, takes the cells
// every wave ordered or left pending.
RecalcResult run_and_note(model::WorkbookModel& model, EngineState& state, WaveRequest request,
                          std::vector<CellKey>* evaluated = nullptr);

// A second run after a first whose stores came before it: the changes of
// both, less the cells `model` holds as they were before the first, the
// second's lists and budget.
RecalcResult after_first(const model::WorkbookModel& model, const RecalcResult& first, RecalcResult second);

}  // namespace cmx::formula
