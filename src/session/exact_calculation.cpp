// The flag telling whether formula values are a full recalculation's, so an edit may recalculate dependents only.
#include "session/exact_calculation.h"

#include "formula/eval/eval_context.h"
#include "formula/recalc/edit_scope.h"

namespace cmx::session {

// Keeps a record, stamped with the session's generation, that the formula values equal a full
// recalculation's. A record from another generation counts for nothing, so callers ask before an
// edit and pass the answer in. A local edit runs the engine, then hands the result to one of the
// two noting functions, which renew or drop the record.
bool exact_calculation_holds(const WorkbookSession& session) {
  return session.exact_calculation && session.exact_calculation->generation == session.generation && session.engine;
}

bool cut_calculation_holds(const WorkbookSession& session) {
  const formula::EngineState* engine = session.engine.get();
  return engine != nullptr && engine->budget_ran_out && engine->stale.empty() && engine->cycle_cells.empty() &&
         !session.results_uncalculated && !session.results_owed;
}

void note_full_calculation(WorkbookSession& session, const formula::RecalcResult& result) {
  session.exact_calculation.reset();
  session.results_uncalculated = false;
  session.results_calculated = true;
  // A cycle or a limited cell leaves the results calculated but without a record.
  if (!result.cycles.empty() || !result.limited.empty()) return;
  session.exact_calculation = ExactCalculation{session.generation, result.budget_cells, result.budget_bytes};
}

bool note_partial_calculation(WorkbookSession& session, bool held, const formula::RecalcResult& result) {
  if (result.every_formula) {
    note_full_calculation(session, result);
    return session.exact_calculation.has_value();
  }
  // Moving from an optional leaves it engaged, so the reset is what clears the old record.
  std::optional<ExactCalculation> before = std::move(session.exact_calculation);
  session.exact_calculation.reset();
  if (!held || !before || !result.cycles.empty() || !result.limited.empty()) return false;
  // The sums grow from edit to edit: 900 cells from the full run plus 50 now make 950, the base
  // for the next edit.
  const uint64_t cells = before->cells + result.budget_cells;
  const uint64_t bytes = before->bytes + result.budget_bytes;
  const formula::EvalBudget whole =
      formula::workbook_budget(session.engine ? session.engine->formulas.size() : 0);
  // Reaching the budget exactly still counts as exact; only going over drops the record.
  if (cells > whole.cells || bytes > whole.bytes) return false;
  session.exact_calculation = ExactCalculation{session.generation, cells, bytes};
  return true;
}

formula::RecalcResult recalculate_local_edit(WorkbookSession& session, const std::vector<model::CellAddress>& edited,
                                             bool exact, std::optional<double> now_serial) {
  // A workbook without formulas (a plain sheet of values) sets up no run:
  // its results stay exact where they were.
  if (!session.results_uncalculated && session.engine->holds_nothing()) {
    // Noting this empty result carries a held record over to the current generation.
    formula::RecalcResult result;
    note_partial_calculation(session, exact, result);
    return result;
  }
  const formula::EditScope scope =
      formula::choose_edit_scope(formula::EditFacts{.results_uncalculated = session.results_uncalculated});
  formula::RecalcResult result = formula::recalculate_edit(scope, session.model, session.engine, edited, now_serial);
  if (scope == formula::EditScope::kEveryFormula) {
    note_full_calculation(session, result);
  } else {
    note_partial_calculation(session, exact, result);
  }
  return result;
}

}  // namespace cmx::session
