// Dynamic arrays in a recalculation: spills blocked, cleared and spilled again, their areas and their budgets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formula/eval/evaluator.h"
#include "formula/graph/engine_state.h"
#include "formula/recalc/cell_eval.h"
#include "formula/recalc/recalc.h"
#include "model/sheet_cells.h"
#include "recalc_book.h"
#include "test_util.h"

namespace cmx::formula {
namespace spill_recalc_test {

using namespace recalc_book;

TEST(Spill, BlockedClearedAndRespilled) {
  Book book;
  book.formula(0, "A1", "{1;2;3}");
  book.model.sheets[0].array_ranges.insert_or_assign({0, 0}, range("A1"));
  book.value(0, "A3", CellValue::number(7));
  auto [state, r1] = recalculate_all(book.model, std::nullopt);
  EXPECT_EQ(book.at(0, "A1"), CellValue::error(CellErrorCode::Spill));
  EXPECT_EQ(book.at(0, "A2"), CellValue());
  EXPECT_EQ(book.at(0, "A3"), CellValue::number(7));
  EXPECT_EQ(book.model.sheets[0].array_ranges.at({0, 0}), range("A1"));

  // The blocker goes: the array spills.
  model::set_sheet_cell(book.model.sheets[0], 2, 0, model::SheetCell{});
  // A1's range is its own cell, so it does not read A3: it is entered again.
  auto r2 = recalculate_after_edit(book.model, *state, {CellAddress{0, ref("A1")}}, std::nullopt);
  EXPECT_EQ(book.at(0, "A3"), CellValue::number(3));
  EXPECT_EQ(book.model.sheets[0].array_ranges.at({0, 0}), range("A1:A3"));
  EXPECT_EQ(names(r2.changed), (std::vector<std::string>{"0!A1", "0!A2", "0!A3"}));

  // A shorter result clears what it no longer covers; an own formula stays.
  book.value(0, "A2", CellValue::number(50));  // a constant typed inside the area
  model::set_sheet_cell(book.model.sheets[0], 0, 0, model::SheetCell{CellValue::number(1), SharedString("{4;5}"), {}});
  update_graph_cell(*state, 0, 0, 0, "{4;5}");
  book.model.sheets[0].array_ranges.insert_or_assign({0, 0}, range("A1:A5"));
  book.value(0, "A5", CellValue::number(8));
  book.formula(0, "A4", "1+1", CellValue::number(2));
  update_graph_cell(*state, 0, 3, 0, "1+1");
  auto r3 = recalculate_after_edit(book.model, *state, {CellAddress{0, ref("A1")}}, std::nullopt);
  EXPECT_EQ(book.at(0, "A1"), CellValue::number(4));
  EXPECT_EQ(book.at(0, "A2"), CellValue::number(5));
  EXPECT_EQ(book.at(0, "A3"), CellValue());
  EXPECT_EQ(book.at(0, "A4"), CellValue::number(2));
  EXPECT_EQ(book.at(0, "A5"), CellValue());
  EXPECT_EQ(book.model.sheets[0].array_ranges.at({0, 0}), range("A1:A2"));
  EXPECT_EQ(names(r3.changed), (std::vector<std::string>{"0!A1", "0!A2", "0!A3", "0!A5"}));
}

TEST(Spill, DeclaredAreaAndShapes) {
  Book book;
  book.formula(0, "A1", "5");
  book.model.sheets[0].array_ranges.insert_or_assign({0, 0}, range("A1:C3"));
  book.formula(0, "E1", "{1,2,3;4,5,6}");
  book.model.sheets[0].array_ranges.insert_or_assign({0, 4}, range("E1"));
  recalculate_all(book.model, std::nullopt);
  EXPECT_EQ(book.at(0, "C3"), CellValue::number(5));
  EXPECT_EQ(book.at(0, "G2"), CellValue::number(6));
  EXPECT_EQ(book.model.sheets[0].array_ranges.at({0, 4}), range("E1:G2"));
}

// A reader of a spilled cell evaluated before the spill runs again in the
// next wave; after the fourth wave what a further wave would calculate shows
// "#NUM!" and is listed as limited.
TEST(Spill, WavesStopAfterFour) {
  Book book;
  book.formula(0, "C1", "D3*10");
  book.formula(0, "D1", "{1;2;3}");
  book.model.sheets[0].array_ranges.insert_or_assign({0, 3}, range("D1"));
  auto [state, r] = recalculate_all(book.model, std::nullopt);
  EXPECT_EQ(book.at(0, "C1"), CellValue::number(30));

  Book chain;
  const char* cols = "ABCDEF";
  for (int i = 0; i < 5; ++i) {
    std::string a1 = std::string(1, cols[i]) + "1";
    chain.formula(0, a1, std::string("{1;1}*(") + cols[i + 1] + "2+1)");
    chain.model.sheets[0].array_ranges.insert_or_assign({0, static_cast<uint32_t>(i)}, range(a1));
  }
  chain.formula(0, "F1", "{1;1}*7");
  chain.model.sheets[0].array_ranges.insert_or_assign({0, 5}, range("F1"));
  auto [s2, r2] = recalculate_all(chain.model, std::nullopt);
  // Converged, A2 would be 12; four waves bring the chain to C, and A and B,
  // which a fifth wave would calculate, are not left at stale numbers.
  std::vector<std::pair<const char*, double>> expect = {
      {"C2", 10}, {"D2", 9}, {"E2", 8}, {"F2", 7}};
  for (auto [a1, v] : expect) EXPECT_EQ(chain.at(0, a1), CellValue::number(v)) << a1;
  for (const char* a1 : {"A1", "A2", "B1", "B2"}) {
    EXPECT_EQ(chain.at(0, a1), CellValue::error(CellErrorCode::Num)) << a1;
  }
  EXPECT_EQ(names(r2.limited), (std::vector<std::string>{"0!A1", "0!B1"}));
  EXPECT_TRUE(std::is_sorted(r2.changed.begin(), r2.changed.end(), model::address_less));
  EXPECT_EQ(std::adjacent_find(r2.changed.begin(), r2.changed.end()), r2.changed.end());
  EXPECT_EQ(names(r2.changed).size(), 12u);  // rows 1 and 2 of six columns, each once
}

TEST(Spill, FitArrayResultShapesAndCharges) {
  Book book;
  model::ModelCellSource source(book.model);
  struct Case {
    const char* label;
    uint64_t rows, cols;
    const char* anchor;
    const char* target;
  };
  const Case cases[] = {
      {"tall", 300'000, 1, "A1", "A1:A262144"},
      {"square", 1000, 1000, "A1", "A1:JB1000"},
      {"wide", 1, 300'000, "A1", "A1:XFD1"},
      {"clipped right", 2, 20, "XFA1", "XFA1:XFD2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<CellValue> values;
    values.reserve(c.rows * c.cols);
    for (uint64_t i = 0; i < c.rows * c.cols; ++i) values.push_back(CellValue::number(double(i)));
    auto budget = std::make_shared<EvalBudget>();
    EvalContext ctx = new_context(source, 0, ref(c.anchor), std::nullopt, budget, nullptr,
                                  model::DateSystem::V1900);
    auto a = ref(c.anchor);
    auto spill = fit_array_result(ctx, a.row, a.col, std::nullopt,
                                  EvalResult{ArrayValue{std::move(values), c.rows, c.cols}});
    ASSERT_TRUE(spill.has_value());
    EXPECT_EQ(model::format_range(spill->target), c.target);
    if (std::string_view(c.label) == "clipped right") {
      // The second row holds the result's second row: elements 20 to 23.
      EXPECT_EQ(spill->values[4], CellValue::number(20));
      EXPECT_EQ(spill->values[7], CellValue::number(23));
    }
  }
  // A 30-byte text over a 10 by 10 area: 99 extra cells, 3,000 bytes.
  auto budget = std::make_shared<EvalBudget>();
  EvalContext ctx = new_context(source, 0, ref("A1"), std::nullopt, budget, nullptr,
                                model::DateSystem::V1900);
  auto spill = fit_array_result(ctx, 0, 0, range("A1:J10"),
                                EvalResult::scalar(CellValue::text(std::string(30, 'x'))));
  ASSERT_TRUE(spill.has_value());
  EXPECT_EQ(budget->cells, kRecalcCellBudget - 99);
  EXPECT_EQ(budget->bytes, kRecalcByteBudget - 3000);
  EXPECT_EQ(ctx.shared->cells_left, kFormulaCellBudget - 99);
  // Too few cells left for the extra ones: limited, nothing built.
  ctx.shared->cells_left = 98;
  EXPECT_FALSE(fit_array_result(ctx, 0, 0, range("A1:J10"), EvalResult::scalar(CellValue::number(1))));
  EXPECT_TRUE(ctx.shared->limited);
  EXPECT_EQ(ctx.shared->limit_hits, 1u);
}

TEST(Spill, ClearingChargesTheSharedBudget) {
  Book book;
  book.formula(0, "A1", "{1;2;3}");
  book.model.sheets[0].array_ranges.insert_or_assign({0, 0}, range("A1:A5"));
  book.value(0, "A4", CellValue::number(4));
  book.value(0, "A5", CellValue::number(5));
  auto state = rebuild_graph(book.model);
  model::ModelCellSource source(book.model);
  auto budget = std::make_shared<EvalBudget>();
  EvalOutcome out = evaluate_formula_cell(source, book.model, key(0, "A1"), std::nullopt, budget, *state);
  ASSERT_EQ(out.kind, EvalOutcome::Kind::Spill);
  uint64_t before = budget->cells;
  RecalcLists lists;
  apply_spill(book.model, key(0, "A1"), std::move(out.spill), out.limited, budget.get(), lists);
  // 2 x 4 + 3 for the rows, and one per stored cell of A1:A5 (A1, A4, A5).
  EXPECT_EQ(before - budget->cells, 11u + 3u);
  EXPECT_EQ(names(lists.spill_changed), (std::vector<std::string>{"0!A4", "0!A5", "0!A2", "0!A3"}));

  // A budget too small for the clearing: limited, and the anchor and its old
  // area show "#NUM!" rather than the old values.
  Book small;
  small.formula(0, "A1", "{1;2;3}", CellValue::number(9));
  small.model.sheets[0].array_ranges.insert_or_assign({0, 0}, range("A1:A5"));
  small.value(0, "A5", CellValue::number(5));
  auto st = rebuild_graph(small.model);
  EvalBudget tiny{10, kRecalcByteBudget};
  RecalcLists l2;
  SpillPayload p{{CellValue::number(1), CellValue::number(2), CellValue::number(3)}, range("A1:A3")};
  apply_spill(small.model, key(0, "A1"), std::move(p), false, &tiny, l2);
  for (const char* a1 : {"A1", "A2", "A5"}) {
    EXPECT_EQ(small.at(0, a1), CellValue::error(CellErrorCode::Num)) << a1;
  }
  EXPECT_EQ(names(l2.limited), (std::vector<std::string>{"0!A1"}));
  EXPECT_EQ(names(l2.spill_changed), (std::vector<std::string>{"0!A2", "0!A3", "0!A4", "0!A5"}));
  EXPECT_EQ(small.model.sheets[0].array_ranges.at({0, 0}), range("A1:A5"));
}

// A result of one value fills the range the file gave the array, not the
// one its results filled last, so that it reads the same whatever was
// calculated before; where content blocks that range it shows in the anchor
// alone. An array result keeps its own shape.
TEST(Spill, ResultOfOneValueFillsTheStoredRange) {
  struct Case {
    const char* name;
    const char* formula;
    const char* filled;  // as the results left it
    const char* stored;  // the file's, or none
    bool typed_array;
    bool content_in_a3;
    std::vector<CellValue> column;  // A1:A3 after
    const char* filled_after;
  };
  const CellValue four = CellValue::number(4);
  const CellValue nine = CellValue::number(9);
  const Case cases[] = {
      {"no stored range: the current one", "SUM(B1:B2)", "A1:A2", nullptr, false, false, {four, four, {}}, "A1:A2"},
      {"the stored range, past the current", "SUM(B1:B2)", "A1:A2", "A1:A3", false, false, {four, four, four},
       "A1:A3"},
      {"the stored range, narrower than the current", "SUM(B1:B2)", "A1:A3", "A1:A2", false, false, {four, four, {}},
       "A1:A2"},
      {"blocked: the anchor alone, no #SPILL!", "SUM(B1:B2)", "A1:A1", "A1:A3", false, true, {four, {}, nine},
       "A1:A1"},
      {"a typed one-cell array formula over a stored anchor", "SUM(B1:B2)", "A1:A1", "A1:A3", true, false,
       {four, {}, {}}, "A1:A1"},
      {"an array result keeps its shape", "B1:B2*2", "A1:A3", "A1:A3", false, false,
       {CellValue::number(2), CellValue::number(6), {}}, "A1:A2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Book book;
    book.formula(0, "A1", c.formula);
    model::SheetModel& sheet = book.model.sheets[0];
    sheet.cells.find({0, 0})->second.typed_array = c.typed_array;
    sheet.array_ranges.insert_or_assign({0, 0}, range(c.filled));
    if (c.stored != nullptr) sheet.stored_array_ranges.insert_or_assign({0, 0}, range(c.stored));
    book.value(0, "B1", CellValue::number(1));
    book.value(0, "B2", CellValue::number(3));
    if (c.content_in_a3) book.value(0, "A3", nine);
    auto [state, result] = recalculate_all(book.model, std::nullopt);
    EXPECT_EQ(book.at(0, "A1"), c.column[0]);
    EXPECT_EQ(book.at(0, "A2"), c.column[1]);
    EXPECT_EQ(book.at(0, "A3"), c.column[2]);
    EXPECT_EQ(book.model.sheets[0].array_ranges.at({0, 0}), range(c.filled_after));
  }
}

TEST(Spill, AnchorOnCycleGetsEmptyTextUnlessItFillsItsCellAlone) {
  struct Case {
    const char* formula;
    const char* filled;
    const char* stored;  // the range the file gave the array, or none
    CellValue anchor;
    CellValue a2;  // A2 held 6 before
    const char* filled_after;
  };
  const Case cases[] = {
      // The area gives its earlier results up, whatever they were.
      {"{1;2}+B1", "A1:A2", nullptr, CellValue::text(""), CellValue(), "A1:A2"},
      // A one-cell array formula takes a cycle's 0 as a plain cell does.
      {"SUM({1;2}+B1)", "A1:A1", nullptr, CellValue::number(0), CellValue::number(6), "A1:A1"},
      // The file's area, not the one the results filled last.
      {"{1;2}+B1", "A1:A1", "A1:A3", CellValue::number(0), CellValue::number(6), "A1:A1"},
      {"{1;2}+B1", "A1:A2", "A1:A3", CellValue::text(""), CellValue(), "A1:A3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filled) + (c.stored != nullptr ? c.stored : ""));
    Book book;
    book.formula(0, "A1", c.formula, CellValue::number(1));
    book.model.sheets[0].array_ranges.insert_or_assign({0, 0}, range(c.filled));
    if (c.stored != nullptr) book.model.sheets[0].stored_array_ranges.insert_or_assign({0, 0}, range(c.stored));
    book.formula(0, "B1", "A1");
    book.value(0, "A2", CellValue::number(6));
    auto [state, result] = recalculate_all(book.model, std::nullopt);
    EXPECT_EQ(book.at(0, "A1"), c.anchor);
    EXPECT_EQ(book.at(0, "A2"), c.a2);
    EXPECT_EQ(book.model.sheets[0].array_ranges.at({0, 0}), range(c.filled_after));
    EXPECT_EQ(book.at(0, "B1"), CellValue::number(0));
    EXPECT_EQ(names(result.cycles), (std::vector<std::string>{"0!A1", "0!B1"}));
  }
}

// An array that reads, through other formulas, the area it spills into is
// on a cycle however its area stood before the run, and an edit's run gives
// what a whole recalculation of the edited workbook gives: an area the edit
// settles (an anchor retyped, a blocking cell cleared) orders the run, and
// the cells of a cycle it ends are calculated again.
TEST(Spill, ArraysFeedingTheirOwnAreaReadAlikeOnEveryRun) {
  struct Step {
    const char* a1;
    const char* formula;  // null: a number
    double number;
  };
  struct Case {
    const char* name;
    std::vector<Step> edits;
    CellValue e1;
    std::vector<std::string> cycles;
  };
  const Case cases[] = {
      {"fed through A4", {}, CellValue::text(""), {"0!E1"}},
      {"the feeding cell given a number", {{"A4", nullptr, 9}}, CellValue::number(1), {}},
      {"the anchor retyped", {{"E1", "SUM(A1:A3)", 0}}, CellValue::number(6), {}},
      {"a blocking cell cleared", {{"E3", nullptr, 5}, {"E3", "", 0}}, CellValue::text(""), {"0!E1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Book book;
    for (const char* a1 : {"A1", "A2", "A3"}) book.value(0, a1, CellValue::number(a1[1] - '0'));
    book.formula(0, "E1", "SORT(A1:A4)");
    // As a run that found the area blocked left it.
    book.model.sheets[0].array_ranges.insert_or_assign({0, 4}, range("E1"));
    book.model.sheets[0].stored_array_ranges.insert_or_assign({0, 4}, range("E1:E4"));
    book.formula(0, "A4", "E2");
    auto [state, result] = recalculate_all(book.model, std::nullopt);
    for (const Step& step : c.edits) {
      const model::CellRef at = ref(step.a1);
      if (step.formula == nullptr) {
        book.value(0, step.a1, CellValue::number(step.number));
      } else if (*step.formula == '\0') {
        model::set_sheet_cell(book.model.sheets[0], at.row, at.col, model::SheetCell{});
      } else {
        book.formula(0, step.a1, step.formula);
        book.model.sheets[0].array_ranges.erase({at.row, at.col});
      }
      if (step.formula == nullptr || *step.formula != '\0') {
        update_graph_cell(*state, 0, at.row, at.col,
                          step.formula != nullptr ? std::optional<std::string_view>(step.formula) : std::nullopt);
      } else {
        update_graph_cell(*state, 0, at.row, at.col, std::nullopt);
      }
      std::vector<CellAddress> edited{CellAddress{0, at}};
      // A value in the area blocks the spill, which keeps its anchor alone.
      if (std::string_view(step.a1) == "E3" && step.formula == nullptr) {
        book.model.sheets[0].array_ranges.insert_or_assign({0, 4}, range("E1"));
        edited.push_back(CellAddress{0, ref("E1")});
      }
      result = recalculate_after_edit(book.model, *state, edited, std::nullopt);
    }
    EXPECT_EQ(book.at(0, "E1"), c.e1);
    EXPECT_EQ(names(result.cycles), c.cycles);
    // A reader of the cycle's area is calculated from its values.
    if (!c.cycles.empty()) EXPECT_EQ(book.at(0, "A4"), CellValue::number(0));
    // A whole recalculation, and a second one, find nothing to change.
    model::WorkbookModel copy = book.model;
    auto [whole_state, whole] = recalculate_all(copy, std::nullopt);
    EXPECT_TRUE(whole.changed.empty()) << names(whole.changed).size();
    EXPECT_EQ(names(whole.cycles), c.cycles);
  }
}

// Clearing the cell that blocked a spill runs the anchor again; a value
// typed into a spilled area is kept until something else runs the anchor.
TEST(Spill, ClearingTheBlockerRespills) {
  Book book;
  book.formula(0, "A1", "{1;2;3}");
  book.model.sheets[0].array_ranges.insert_or_assign({0, 0}, range("A1"));
  book.value(0, "A3", CellValue::number(7));
  book.formula(0, "C1", "A1");
  auto [state, r1] = recalculate_all(book.model, std::nullopt);
  EXPECT_EQ(book.at(0, "A1"), CellValue::error(CellErrorCode::Spill));

  book.value(0, "A3", CellValue::number(8));  // still blocked
  auto r2 = recalculate_after_edit(book.model, *state, {CellAddress{0, ref("A3")}}, std::nullopt);
  EXPECT_TRUE(r2.changed.empty());
  EXPECT_EQ(book.at(0, "A1"), CellValue::error(CellErrorCode::Spill));

  model::set_sheet_cell(book.model.sheets[0], 2, 0, model::SheetCell{});
  auto r3 = recalculate_after_edit(book.model, *state, {CellAddress{0, ref("A3")}}, std::nullopt);
  EXPECT_EQ(names(r3.changed), (std::vector<std::string>{"0!A1", "0!C1", "0!A2", "0!A3"}));
  EXPECT_EQ(book.at(0, "A3"), CellValue::number(3));
  EXPECT_EQ(book.model.sheets[0].array_ranges.at({0, 0}), range("A1:A3"));
  EXPECT_TRUE(state->spill_areas.empty());

  book.value(0, "A2", CellValue::number(50));
  auto r4 = recalculate_after_edit(book.model, *state, {CellAddress{0, ref("A2")}}, std::nullopt);
  EXPECT_TRUE(r4.changed.empty());
  EXPECT_EQ(book.at(0, "A2"), CellValue::number(50));
}

}  // namespace spill_recalc_test
}  // namespace cmx::formula
