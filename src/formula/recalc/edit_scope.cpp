// What an edit recalculates: the choice from the facts its road knows, and the run of it.
#include "formula/recalc/edit_scope.h"

#include <cstdint>
#include <utility>

namespace cmx::formula {

// Turns what a caller knows about a workbook into a scope, then runs that scope against the model
// and the engine state. Three helpers serve the dependents' run: whether kept budget marks still
// apply, how many formulas hand over to a whole run, and whether its outcome stands. The last
// function empties the state's bookkeeping in place, then runs every formula over the same graph.
EditScope choose_edit_scope(const EditFacts& facts) {
  if (facts.copy) return EditScope::kEveryFormulaAfresh;
  if (facts.wants_whole_values && !facts.values_exact && !facts.values_cut_by_budget) {
    return EditScope::kEveryFormulaAfresh;
  }
  if (facts.results_uncalculated) return EditScope::kEveryFormula;
  return EditScope::kDependents;
}

RecalcResult recalculate_edit(EditScope scope, model::WorkbookModel& model, std::unique_ptr<EngineState>& state,
                              const std::vector<model::CellAddress>& edited, std::optional<double> now,
                              const std::vector<model::CellAddress>* reached) {
  switch (scope) {
    case EditScope::kDependents:
      return recalculate_after_edit(model, *state, reached ? *reached : edited, now);
    case EditScope::kEveryFormula:
      return recalculate_every_formula(model, *state, now, {}, edited);
    case EditScope::kEveryFormulaAfresh: {
      // The old state must outlive this call, which is handed its stale set. Only this scope
      // accepts a null `state`; the other two dereference it.
      auto [fresh, result] = recalculate_all(model, now, {}, edited, state ? &state->stale : nullptr);
      state = std::move(fresh);
      // `result` is a structured binding, so a plain return would copy it.
      return std::move(result);
    }
  }
  return {};
}

std::shared_ptr<const BudgetMarks> budget_marks_for_edit(const EngineState& state,
                                                         const std::vector<model::CellAddress>& edited) {
  std::shared_ptr<const BudgetMarks> marks = state.budget_ran_out ? state.budget_marks : nullptr;
  // Differing counts mean a formula came or went. Equal counts can still hide a rewritten or
  // swapped one, so the loop looks up each edited cell on both sides.
  if (marks && marks->marks.size() != state.formulas.size()) return nullptr;
  for (size_t i = 0; marks && i < edited.size(); ++i) {
    const CellKey k{edited[i].sheet, edited[i].cell.row, edited[i].cell.col};
    if (marks->marks.contains(k) || state.formulas.contains(k)) return nullptr;
  }
  return marks;
}

size_t whole_run_from(size_t formulas) {
  // Dividing first rounds down: 142,004 formulas count as 142,000.
  return formulas < kWholeRunMinFormulas ? SIZE_MAX : formulas / 5 * kWholeRunFifths;
}

bool dependents_run_stands(const RecalcResult& result, bool reads_moved) {
  return !result.budget_ran_out && !reads_moved && !result.spill_feedback && !result.stuck_elsewhere &&
         result.restart_areas.empty();
}

RecalcResult recalculate_as_afresh(model::WorkbookModel& model, EngineState& state, std::optional<double> now) {
  state.stale.clear();
  state.limited.clear();
  state.cycle_cells.clear();
  state.budget_ran_out = false;
  state.budget_marks = nullptr;
  return recalculate_every_formula(model, state, now);
}

}  // namespace cmx::formula
