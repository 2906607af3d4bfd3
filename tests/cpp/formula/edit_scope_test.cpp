// The choice of what an edit recalculates, from the facts each road knows, case by case.
#include "formula/recalc/edit_scope.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cmx::formula {
namespace {

struct Case {
  std::string_view name;
  EditFacts facts;
  EditScope scope;
};

constexpr EditScope kDependents = EditScope::kDependents;
constexpr EditScope kEvery = EditScope::kEveryFormula;
constexpr EditScope kAfresh = EditScope::kEveryFormulaAfresh;

const Case kCases[] = {
    // An edit of calculated results: what it reaches.
    {"plain edit", {}, kDependents},
    {"plain edit over exact values", {.values_exact = true}, kDependents},
    {"plain edit over values a budget cut", {.values_cut_by_budget = true}, kDependents},
    // Results never calculated are calculated whole, with the edit.
    {"results never calculated", {.results_uncalculated = true}, kEvery},
    {"results never calculated, values said exact", {.values_exact = true, .results_uncalculated = true}, kEvery},
    // A road that wants whole values trusts only values that are a whole run's.
    {"whole values over exact ones", {.wants_whole_values = true, .values_exact = true}, kDependents},
    {"whole values over cut ones", {.wants_whole_values = true, .values_cut_by_budget = true}, kDependents},
    {"whole values over inexact ones", {.wants_whole_values = true}, kAfresh},
    {"whole values over inexact, never calculated ones",
     {.wants_whole_values = true, .results_uncalculated = true},
     kAfresh},
    // A copy's graph is built for it.
    {"copy", {.copy = true}, kAfresh},
    {"copy over exact values", {.copy = true, .wants_whole_values = true, .values_exact = true}, kAfresh},
    {"copy of results never calculated", {.copy = true, .results_uncalculated = true}, kAfresh},
};

TEST(EditScope, ChoiceFollowsTheFacts) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_edit_scope(c.facts), c.scope);
  }
}

// The reach past which the dependents' run gives way, both sides of the size it starts at.
TEST(EditScope, WholeRunFromAShareOfTheFormulas) {
  struct Share {
    std::string_view name;
    size_t formulas;
    size_t from;
  };
  const Share cases[] = {
      {"none", 0, SIZE_MAX},
      {"below the size", kWholeRunMinFormulas - 1, SIZE_MAX},
      {"at the size", kWholeRunMinFormulas, kWholeRunMinFormulas / 5 * kWholeRunFifths},
      {"a million", 1'000'000, 1'000'000 / 5 * kWholeRunFifths},
  };
  for (const Share& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(whole_run_from(c.formulas), c.from);
  }
}

TEST(EditScope, DependentsRunStandsUnlessItCannot) {
  struct Run {
    std::string_view name;
    bool budget_ran_out;
    bool spill_feedback;
    bool reads_moved;
    bool area_restarted;
    bool stands;
  };
  const Run cases[] = {
      {"clean run", false, false, false, false, true},
      {"budget ran out", true, false, false, false, false},
      {"array fed its own area", false, true, false, false, false},
      {"a stale or stopped cell moved under a lookup", false, false, true, false, false},
      {"a cycle met an array's area away from its start", false, false, false, true, false},
      {"all four", true, true, true, true, false},
  };
  for (const Run& c : cases) {
    SCOPED_TRACE(c.name);
    RecalcResult result;
    result.budget_ran_out = c.budget_ran_out;
    result.spill_feedback = c.spill_feedback;
    if (c.area_restarted) result.restart_areas.push_back(CellKey{0, 0, 0});
    EXPECT_EQ(dependents_run_stands(result, c.reads_moved), c.stands);
  }
}

// No marks where the budget never ran out: the edit's run needs none.
TEST(EditScope, NoBudgetMarksWhereTheBudgetHeld) {
  EngineState state;
  EXPECT_EQ(budget_marks_for_edit(state, {model::CellAddress{0, model::CellRef{0, 0}}}), nullptr);
}

}  // namespace
}  // namespace cmx::formula
