// What an edit recalculates: the one choice every road that edits cells asks for, its reasons, and the run of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "formula/graph/engine_state.h"
#include "formula/recalc/budget_marks.h"
#include "formula/recalc/recalc.h"
#include "model/cell_address.h"
#include "model/workbook.h"

namespace cmx::formula {

// What an edit's recalculation covers.
enum class EditScope : uint8_t {
  // The edited and volatile cells and what reads them (recalculate_after_edit),
  // which gives way to every formula where that cannot stand (below).
  kDependents,
  // Every formula over the graph kept (recalculate_every_formula).
  kEveryFormula,
  // Every formula over a graph built afresh (recalculate_all).
  kEveryFormulaAfresh,
};

// What the road asking knows of the workbook as the edit finds it.
struct EditFacts {
  // The workbook is a copy made for the edit, its graph built for it.
  bool copy = false;
  // The road shows or keeps its values as a full recalculation's (a
  // proposal's preview, a peer's update): the dependents are enough only
  // over values that are one's.
  bool wants_whole_values = false;
  // The values are exactly a full recalculation's, nothing stale.
  bool values_exact = false;
  // The values are a full recalculation's whose shared budget ran out,
  // with no cycle and nothing stale: the dependents' run stands at the
  // budget the whole run gave each formula, so the cut cells stay cut.
  bool values_cut_by_budget = false;
  // No result was ever calculated (the file's cached values stand): none
  // may be read, so the edit calculates every formula.
  bool results_uncalculated = false;
};

// The scope the facts call for. A copy's graph is built afresh; values a
// road wants whole but cannot trust are calculated as over a fresh graph.
EditScope choose_edit_scope(const EditFacts& facts);

// Runs `scope` for an edit that wrote `edited`: over `state`, or over a graph
// built afresh from `model` that then replaces `state`, carrying the stale
// set of the one it replaces. `reached`: where the dependents' run starts,
// when more than `edited` (the outputs of arrays the edit settled).
RecalcResult recalculate_edit(EditScope scope, model::WorkbookModel& model, std::unique_ptr<EngineState>& state,
                              const std::vector<model::CellAddress>& edited, std::optional<double> now,
                              const std::vector<model::CellAddress>* reached = nullptr);

// Inside the dependents' run, what sends it to every formula instead.

// The marks a run of an edit's dependents replays where the shared budget
// ran out. Which cells it stops then depends on what a run covers: only a
// run of every formula gives the workbook's one answer, and the reached
// formulas give it too when each stands at the budget that run gave it
// (the marks) and takes what it took.
// None where it did not run out, or where a formula the edit wrote, removed
// or added moves that run's order and with it every mark; with none, where
// it ran out, the edit runs every formula.
std::shared_ptr<const BudgetMarks> budget_marks_for_edit(const EngineState& state,
                                                         const std::vector<model::CellAddress>& edited);

// How many formulas reached make the dependents' run give way to every
// formula (SIZE_MAX: none): past four fifths of them (the edit of a rate
// every row reads) that run costs less than finding them, and gives the
// same values and report; below, the formulas left out pay for the
// finding: a criterion edit reaching three of mixB's four formulas a row,
// 142,000 rows, takes 390 ms so, 550 ms through a run of every formula.
size_t whole_run_from(size_t formulas);

// Whether a dependents' run that replayed no marks stands as it ran: not
// when it ran out of budget, when an array it spilled into a new area fed
// itself through it (its order did not know the area), when it met a cycle
// through an array's area away from where that area starts (the whole run
// puts the array back at its start), when a later wave decided cycles
// beside cells an earlier one left unresolved, or when it moved a stale or
// stopped cell under a lookup it passed by. Else every formula runs after it.
bool dependents_run_stands(const RecalcResult& result, bool reads_moved);

// Every formula over `state` as over a graph built afresh, without building
// it: nothing stale, stopped or on a cycle yet, no budget run out. For a
// preview that puts the state's bookkeeping back after reading the outcome.
RecalcResult recalculate_as_afresh(model::WorkbookModel& model, EngineState& state, std::optional<double> now);

}  // namespace cmx::formula
