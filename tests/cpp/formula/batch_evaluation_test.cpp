// Formulas that read none of each other, evaluated side by side on several
// threads, a batch at a time or batch after batch while the ones before are
// taken in order: the values, the changed, cycle and limited lists and the
// budget taken are those of one thread, for a whole recalculation and for
// edits, and an outcome stands only where the budget in order would have
// paid for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "formula/recalc/batch_evaluation.h"
#include "formula/recalc/recalc.h"
#include "formula/recalc/spilled_since.h"
#include "model/sheet_cells.h"
#include "recalc_book.h"

namespace cmx::formula {
namespace {

using model::CellValue;

std::string cell_name(uint32_t col, uint32_t row) {
  return std::string(1, static_cast<char>('A' + col)) + std::to_string(row + 1);
}

model::WorkbookModel one_sheet() {
  model::WorkbookModel model;
  model.sheets.emplace_back();
  model.sheets.back().name = "Sheet1";
  return model;
}

void put_formula(model::SheetModel& sheet, uint32_t row, uint32_t col, const std::string& text) {
  model::set_sheet_cell(sheet, row, col, model::SheetCell{{}, SharedString(text), {}});
}

// Rows of inputs and of formulas over them in levels (each column reads the
// ones before it), most of them small enough to go beside others or ahead of
// their turns, with formulas that may not among them: a reference formed
// while evaluated, a whole column, an array formula, a name, texts and
// errors, and now and then a cycle.
model::WorkbookModel level_book(std::mt19937& rng, uint32_t rows, bool cycle) {
  model::WorkbookModel model = one_sheet();
  model::SheetModel& sheet = model.sheets[0];
  auto put = [&](uint32_t row, uint32_t col, const std::string& text) { put_formula(sheet, row, col, text); };
  auto pick = [&](uint32_t below) { return static_cast<uint32_t>(rng() % below); };
  for (uint32_t r = 0; r < rows; ++r) {
    model::set_sheet_cell(sheet, r, 0, model::SheetCell{CellValue::number(pick(50)), {}, {}});
    for (uint32_t c = 1; c < 8; ++c) {
      const std::string left = cell_name(c - 1, r);
      std::string text;
      switch (pick(12)) {
        case 0:
          text = "INDIRECT(\"A" + std::to_string(pick(rows) + 1) + "\")+" + left;
          break;
        case 1:
          text = "SUM(A:A)-" + left;
          break;
        case 2:
          text = "IF(" + left + ">20," + left + "/0," + left + "&\"x\")";
          break;
        case 3: {
          const uint32_t from = r > 3 ? r - 3 : 0;
          text = "SUM(" + cell_name(c - 1, from) + ":" + cell_name(c - 1, r) + ")";
          break;
        }
        case 4:
          text = "Rate*" + left;
          break;
        case 5:
          text = "ROUND(" + left + "*1.07+" + cell_name(0, r) + "/3,2)";
          break;
        case 6: {
          // A window of the column to the left, written with INDEX at both ends.
          const std::string letter(1, static_cast<char>('A' + c - 1));
          const std::string column = "$" + letter + "$1:$" + letter + "$" + std::to_string(rows);
          text = "SUM(INDEX(" + column + ",MAX(1,ROW()-3)):INDEX(" + column + ",ROW()))";
          break;
        }
        default:
          text = left + "*2+" + cell_name(0, r);
      }
      put(r, c, text);
    }
  }
  // A one-cell array formula and a cycle among them.
  put(rows / 2, 8, "SUM(A1:A3*2)");
  sheet.array_ranges.insert_or_assign(model::CellKey{rows / 2, 8}, model::CellRange{{rows / 2, 8}, {rows / 2, 8}});
  if (cycle) {
    put(1, 9, "J3+1");
    put(2, 9, "J2+1");
  }
  model.defined_names.push_back(model::DefinedName{"Rate", "0.5", std::nullopt});
  return model;
}

std::vector<std::pair<model::CellKey, CellValue>> all_values(const model::WorkbookModel& model) {
  std::vector<std::pair<model::CellKey, CellValue>> out;
  for (const auto& [key, cell] : model.sheets[0].cells) out.emplace_back(key, cell.value);
  return out;
}

struct Outcome {
  model::WorkbookModel model;
  std::vector<RecalcResult> results;
};

using recalc_book::same_recalc_result;

Outcome run_on(const model::WorkbookModel& book, const char* threads, uint32_t seed) {
  ::setenv("CINDERMANTLE_THREADS", threads, 1);
  Outcome out{book, {}};
  auto [state, first] = recalculate_all(out.model, 45000.0);
  out.results.push_back(first);
  std::mt19937 rng(seed);
  const uint32_t rows = 120;
  for (int edit = 0; edit < 6; ++edit) {
    const uint32_t row = static_cast<uint32_t>(rng() % rows);
    model::set_sheet_cell(out.model.sheets[0], row, 0,
                          model::SheetCell{CellValue::number(static_cast<double>(rng() % 60)), {}, {}});
    out.results.push_back(recalculate_after_edit(out.model, *state, {model::CellAddress{0, model::CellRef{row, 0}}},
                                                 45000.0));
  }
  // An edit that reaches every formula runs them all.
  for (uint32_t r = 0; r < rows; ++r) {
    model::set_sheet_cell(out.model.sheets[0], r, 0, model::SheetCell{CellValue::number(r), {}, {}});
  }
  std::vector<model::CellAddress> all;
  for (uint32_t r = 0; r < rows; ++r) all.push_back(model::CellAddress{0, model::CellRef{r, 0}});
  out.results.push_back(recalculate_after_edit(out.model, *state, all, 45000.0));
  ::unsetenv("CINDERMANTLE_THREADS");
  return out;
}

// Lowers the sizes from which formulas go beside others, so that small books
// take those roads, and puts them back however the test leaves.
struct SmallSideBySide {
  uint32_t batch = batch_cells_from;
  size_t runs = side_by_side_from;
  size_t share = batch_thread_formulas;
  size_t piped = piped_cells;
  SmallSideBySide() {
    batch_cells_from = 2;
    side_by_side_from = 2;
    batch_thread_formulas = 1;
  }
  ~SmallSideBySide() {
    batch_cells_from = batch;
    side_by_side_from = runs;
    batch_thread_formulas = share;
    piped_cells = piped;
  }
};

void expect_same_runs(const Outcome& one, const Outcome& four) {
  ASSERT_EQ(one.results.size(), four.results.size());
  for (size_t i = 0; i < one.results.size(); ++i) EXPECT_TRUE(same_recalc_result(one.results[i], four.results[i])) << i;
  for (const auto& [key, cell] : one.model.sheets[0].cells) {
    const auto other = four.model.sheets[0].cells.find(key);
    ASSERT_NE(other, four.model.sheets[0].cells.end());
    EXPECT_EQ(cell.value, other->second.value) << key.row << "," << key.col;
  }
  EXPECT_EQ(one.model.sheets[0].array_ranges, four.model.sheets[0].array_ranges);
}

// One thread takes stretches ahead in the order of their keys, four take
// batches side by side: both give what the order gives.
TEST(BatchEvaluation, AnyNumberOfThreadsGivesWhatOneGives) {
  const SmallSideBySide small;
  for (uint32_t seed : {3u, 8u, 21u, 34u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const bool cycle = seed % 2 == 1;
    const model::WorkbookModel book = level_book(rng, 120, cycle);
    const Outcome one = run_on(book, "1", seed);
    const Outcome four = run_on(book, "4", seed);
    expect_same_runs(one, four);
    EXPECT_FALSE(one.results.back().changed.empty());
    EXPECT_EQ(one.results.front().cycles.empty(), !cycle);
  }
}

void put_one_cell_array(model::SheetModel& sheet, uint32_t row, uint32_t col, const std::string& text) {
  put_formula(sheet, row, col, text);
  const model::CellKey at{row, col};
  sheet.array_ranges.insert_or_assign(at, model::one_cell_range(at));
  sheet.stored_array_ranges.insert_or_assign(at, model::one_cell_range(at));
}

// Array formulas the file gave their own cell alone, in the same level as
// formulas that read the cell to their right: most give one value, which
// fills their own cell; a value past 40 makes some give two, which spill
// into the cell the formula after them reads (and an edit back takes the
// spill away). Other array formulas read them in the next level.
model::WorkbookModel one_cell_array_book(std::mt19937& rng, uint32_t rows) {
  model::WorkbookModel model = one_sheet();
  model::SheetModel& sheet = model.sheets[0];
  for (uint32_t r = 0; r < rows; ++r) {
    const std::string row = std::to_string(r + 1);
    const std::string next = std::to_string(r + 2);
    model::set_sheet_cell(sheet, r, 0, model::SheetCell{CellValue::number(rng() % 40), {}, {}});
    put_one_cell_array(sheet, r, 1,
                       r % 5 == 0 ? "IF(A" + row + ">40,TRANSPOSE(A" + row + ":A" + next + "),SUM(A" + row + ":A" +
                                        next + "*2))"
                                  : "SUM(A" + row + ":A" + next + "*2)+MAX(A" + row + ":A" + next + ")");
    put_formula(sheet, r, 3, "C" + row + "*3+A" + row);
    put_one_cell_array(sheet, r, 4, "SUM(B" + row + ":B" + row + "*D" + row + ":D" + row + ")");
  }
  return model;
}

// One-cell array formulas go beside others as plain ones do, and one that
// turns out to spill is taken in order with every formula after it: the
// values, the array areas, the lists and the budget are those of one thread.
TEST(BatchEvaluation, OneCellArrayFormulasGiveWhatOneThreadGives) {
  const SmallSideBySide small;
  // Batch after batch while the ones before are taken, and (no piping
  // holding two formulas) a slice at a time.
  for (const auto& [seed, piped] : {std::pair{2u, piped_cells}, {7u, piped_cells}, {19u, size_t{1}}, {23u, size_t{1}}}) {
    SCOPED_TRACE(seed);
    piped_cells = piped;
    std::mt19937 rng(seed);
    const model::WorkbookModel book = one_cell_array_book(rng, 120);
    const Outcome one = run_on(book, "1", seed);
    const Outcome four = run_on(book, "4", seed);
    expect_same_runs(one, four);
    model::WorkbookModel fresh = four.model;
    recalculate_all(fresh, 45000.0);
    EXPECT_EQ(all_values(fresh), all_values(four.model));
    // The edits leave some spilling and some not.
    size_t spilling = 0;
    for (const auto& [anchor, range] : four.model.sheets[0].array_ranges) spilling += range.end.col > range.start.col;
    EXPECT_GT(spilling, 0u);
  }
}

// One batch of formulas, plain and one-cell arrays, each giving a value of
// its own, evaluated side by side on four threads batch after batch and a
// slice at a time: each value lands in its own cell, after a whole
// calculation and after an edit of every input.
TEST(BatchEvaluation, EachValueLandsInItsOwnCell) {
  const SmallSideBySide small;
  constexpr uint32_t kRows = 64;
  for (const size_t piped : {piped_cells, size_t{1}}) {
    SCOPED_TRACE(piped);
    piped_cells = piped;
    model::WorkbookModel model = one_sheet();
    for (uint32_t r = 0; r < kRows; ++r) {
      const std::string row = std::to_string(r + 1);
      model::set_sheet_cell(model.sheets[0], r, 0, model::SheetCell{CellValue::number(r), {}, {}});
      put_formula(model.sheets[0], r, 1, "A" + row + "*1000+" + row);
      put_one_cell_array(model.sheets[0], r, 2, "SUM(A" + row + ":A" + row + "*7)-" + row);
    }
    auto expect_own_values = [&](double shift) {
      const model::CellMap& cells = model.sheets[0].cells;
      for (uint32_t r = 0; r < kRows; ++r) {
        const double a = r + shift;
        const double row = r + 1;
        EXPECT_EQ(cells.find(model::CellKey{r, 1})->second.value, CellValue::number(a * 1000 + row)) << r;
        EXPECT_EQ(cells.find(model::CellKey{r, 2})->second.value, CellValue::number(a * 7 - row)) << r;
      }
    };
    ::setenv("CINDERMANTLE_THREADS", "4", 1);
    auto [state, first] = recalculate_all(model, 45000.0);
    expect_own_values(0);
    std::vector<model::CellAddress> all;
    for (uint32_t r = 0; r < kRows; ++r) {
      model::set_sheet_cell(model.sheets[0], r, 0, model::SheetCell{CellValue::number(r + 500), {}, {}});
      all.push_back(model::CellAddress{0, model::CellRef{r, 0}});
    }
    recalculate_after_edit(model, *state, all, 45000.0);
    ::unsetenv("CINDERMANTLE_THREADS");
    expect_own_values(500);
  }
}

// Columns of formulas each reading the cell to its left and a rate every row
// reads (K1), so that every batch may go beside others and batch after batch
// is evaluated while the ones before are taken in order; texts, errors and
// sums over two rows to the left among them, which a small budget makes
// spend beyond their share.
model::WorkbookModel chain_book(std::mt19937& rng, uint32_t rows) {
  model::WorkbookModel model = one_sheet();
  model::SheetModel& sheet = model.sheets[0];
  auto put = [&](uint32_t row, uint32_t col, const std::string& text) { put_formula(sheet, row, col, text); };
  model::set_sheet_cell(sheet, 0, 10, model::SheetCell{CellValue::number(0.04), {}, {}});
  for (uint32_t r = 0; r < rows; ++r) {
    const std::string row = std::to_string(r + 1);
    model::set_sheet_cell(sheet, r, 0, model::SheetCell{CellValue::number(1000 + rng() % 9000), {}, {}});
    put(r, 1, "$K$1+A" + row + "/100000");
    for (uint32_t c = 2; c < 8; ++c) {
      const std::string left = cell_name(c - 1, r);
      std::string text;
      switch (rng() % 8) {
        case 0:
        case 3:
        case 4:
          text = "SUM(A" + row + ":" + cell_name(c - 1, r + 1) + ")/" + std::to_string(c);
          break;
        case 1:
          text = "IF(MOD(INT(" + left + "),7)=0," + left + "&\"\"," + left + "+1)";
          break;
        case 2:
          text = "IF(" + left + ">1E9,1/0," + left + "*0.99)";
          break;
        default:
          text = "ROUND(" + left + "*(1+$B" + row + "/12)-A" + row + "/1000,4)";
      }
      put(r, c, text);
    }
  }
  return model;
}

// Edits one at a time (an amount a row reads, the rate every formula reads,
// a formula rewritten), each run as an edit's recalculation on `threads`,
// then the values a fresh calculation of the edited workbook gives.
std::vector<RecalcResult> chain_edits(model::WorkbookModel& model, const char* threads, uint32_t seed,
                                      const RecalcOptions& options) {
  ::setenv("CINDERMANTLE_THREADS", threads, 1);
  auto [state, first] = recalculate_all(model, 45000.0, options);
  std::vector<RecalcResult> results{first};
  std::mt19937 rng(seed);
  const uint32_t rows = static_cast<uint32_t>(model.sheets[0].cells.size() / 8);
  for (int edit = 0; edit < 6; ++edit) {
    model::CellAddress at{0, model::CellRef{static_cast<uint32_t>(rng() % rows), 0}};
    CellValue value = CellValue::number(1000 + rng() % 9000);
    if (edit % 2 == 1) {
      at = model::CellAddress{0, model::CellRef{0, 10}};
      value = CellValue::number(0.01 * (1 + rng() % 9));
    }
    model::set_sheet_cell(model.sheets[0], at.cell.row, at.cell.col, model::SheetCell{value, {}, {}});
    results.push_back(recalculate_after_edit(model, *state, {at}, 45000.0, options));
    model::WorkbookModel fresh = model;
    recalculate_all(fresh, 45000.0, options);
    EXPECT_EQ(all_values(model), all_values(fresh)) << "edit " << edit;
  }
  ::unsetenv("CINDERMANTLE_THREADS");
  return results;
}

TEST(BatchEvaluation, BatchesEvaluatedWhileEarlierOnesAreTakenGiveWhatOneThreadGives) {
  struct Case {
    const char* name;
    size_t piped;           // the most formulas one piping holds
    uint64_t recalc_cells;  // the shared budget beyond the formulas' shares
    uint64_t per_formula;
  };
  const Case cases[] = {
      {"every batch at once", 100'000, kRecalcCellBudget, kRecalcCellsPerFormula},
      {"pipings cut inside batches", 37, kRecalcCellBudget, kRecalcCellsPerFormula},
      // Sums over the row take beyond their share: the piping stops at each,
      // and where the budget runs out the later batches are evaluated again.
      {"a budget that runs out", 100'000, 200, 4},
      {"a budget that runs out, short pipings", 23, 200, 4},
  };
  const SmallSideBySide small;
  for (const Case& c : cases) {
    for (uint32_t seed : {5u, 13u}) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      piped_cells = c.piped;
      RecalcOptions options;
      options.recalc_cells = c.recalc_cells;
      options.cells_per_formula = c.per_formula;
      std::mt19937 rng(seed);
      const model::WorkbookModel book = chain_book(rng, 90);
      model::WorkbookModel one = book;
      model::WorkbookModel four = book;
      const std::vector<RecalcResult> by_one = chain_edits(one, "1", seed, options);
      const std::vector<RecalcResult> by_four = chain_edits(four, "4", seed, options);
      ASSERT_EQ(by_one.size(), by_four.size());
      for (size_t i = 0; i < by_one.size(); ++i) EXPECT_TRUE(same_recalc_result(by_one[i], by_four[i])) << i;
      EXPECT_EQ(all_values(one), all_values(four));
      EXPECT_EQ(by_one.front().budget_ran_out, c.recalc_cells < kRecalcCellBudget);
    }
  }
}

// Array formulas spilling over two cells (B:C) in the level of formulas that
// read the cell past their areas (E reads D) and of plain ones: an input past
// 40 makes an array spill a third cell, into the cell the formula after it
// reads, which the order did not know was the array's.
model::WorkbookModel spilling_array_book(uint32_t rows) {
  model::WorkbookModel model = one_sheet();
  model::SheetModel& sheet = model.sheets[0];
  for (uint32_t r = 0; r < rows; ++r) {
    const std::string row = std::to_string(r + 1);
    model::set_sheet_cell(sheet, r, 0, model::SheetCell{CellValue::number(r % 37), {}, {}});
    put_formula(sheet, r, 1,
                "IF(A" + row + ">40,TRANSPOSE(A" + row + ":A" + std::to_string(r + 3) + "),TRANSPOSE(A" + row +
                    ":A" + std::to_string(r + 2) + "))");
    const model::CellRange area{{r, 1}, {r, 2}};
    sheet.array_ranges.insert_or_assign(model::CellKey{r, 1}, area);
    sheet.stored_array_ranges.insert_or_assign(model::CellKey{r, 1}, area);
    put_formula(sheet, r, 4, "D" + row + "*3+A" + row);
    put_formula(sheet, r, 5, "A" + row + "*2-1");
  }
  return model;
}

// Inputs of column A set, each step some rows (none: every row) to one
// value, each run as an edit's recalculation on `threads`.
struct InputStep {
  std::vector<uint32_t> rows;
  double value = 0;
};

std::vector<RecalcResult> input_edits(model::WorkbookModel& model, const char* threads, uint32_t rows,
                                      const RecalcOptions& options, const std::vector<InputStep>& steps) {
  ::setenv("CINDERMANTLE_THREADS", threads, 1);
  auto recalculated = recalculate_all(model, 45000.0, options);
  auto& state = recalculated.first;
  std::vector<RecalcResult> results{recalculated.second};
  for (const InputStep& step : steps) {
    std::vector<model::CellAddress> at;
    for (uint32_t r = 0; r < rows; ++r) {
      if (!step.rows.empty() && std::find(step.rows.begin(), step.rows.end(), r) == step.rows.end()) continue;
      model::set_sheet_cell(model.sheets[0], r, 0, model::SheetCell{CellValue::number(step.value), {}, {}});
      at.push_back(model::CellAddress{0, model::CellRef{r, 0}});
    }
    results.push_back(recalculate_after_edit(model, *state, at, 45000.0, options));
  }
  ::unsetenv("CINDERMANTLE_THREADS");
  return results;
}

// A budget: the shared cells beyond the formulas' shares, and each share.
struct BudgetCase {
  const char* name;
  uint64_t recalc_cells;
  uint64_t per_formula;
  RecalcOptions options() const {
    RecalcOptions out;
    out.recalc_cells = recalc_cells;
    out.cells_per_formula = per_formula;
    return out;
  }
};

// The steps run over `book` on one thread and on each of `threads`, which
// give its lists, budgets, values and array areas; the one thread's model
// and results.
std::pair<model::WorkbookModel, std::vector<RecalcResult>> runs_alike(const model::WorkbookModel& book, uint32_t rows,
                                                                      const RecalcOptions& options,
                                                                      const std::vector<InputStep>& steps,
                                                                      std::initializer_list<const char*> threads) {
  model::WorkbookModel one = book;
  std::vector<RecalcResult> by_one = input_edits(one, "1", rows, options, steps);
  for (const char* count : threads) {
    SCOPED_TRACE(count);
    model::WorkbookModel many = book;
    const std::vector<RecalcResult> by_many = input_edits(many, count, rows, options, steps);
    EXPECT_EQ(by_one.size(), by_many.size());
    for (size_t i = 0; i < std::min(by_one.size(), by_many.size()); ++i) {
      EXPECT_TRUE(same_recalc_result(by_one[i], by_many[i]))
          << i << ": budget " << by_one[i].budget_cells << " against " << by_many[i].budget_cells << ", limited "
          << by_one[i].limited.size() << " against " << by_many[i].limited.size();
    }
    EXPECT_EQ(all_values(one), all_values(many));
    EXPECT_EQ(one.sheets[0].array_ranges, many.sheets[0].array_ranges);
  }
  return {std::move(one), std::move(by_one)};
}

// An array that spills into a cell a formula of its slice read is evaluated
// before that formula reads it, as in order: the values, the lists, what the
// budget charged and what it cut are those of one thread.
TEST(BatchEvaluation, ArraysSpillingIntoTheirSlicesGiveWhatOneThreadGives) {
  const BudgetCase cases[] = {
      {"plenty", kRecalcCellBudget, kRecalcCellsPerFormula},
      // A few cells more than one thread charges the edit that makes every
      // array spill into what its level reads: that edit cuts nothing.
      {"just enough", 60, 3},
      {"cut short", 0, 3},
  };
  // Arrays spilling into what their level reads, and the spills taken back.
  const std::vector<InputStep> steps{{{7}, 50}, {{7}, 3}, {{4, 20, 33}, 60}, {{}, 45}, {{}, 5}};
  constexpr uint32_t kRows = 48;
  const SmallSideBySide small;
  // A slice at a time: no piping takes a batch that holds such an array.
  for (const size_t piped : {piped_cells, size_t{1}}) {
    piped_cells = piped;
    for (const BudgetCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", piped " + std::to_string(piped));
      auto [one, by_one] = runs_alike(spilling_array_book(kRows), kRows, c.options(), steps, {"4"});
      EXPECT_EQ(by_one[4].limited.empty(), c.recalc_cells >= 60) << by_one[4].limited.size();
      EXPECT_EQ(by_one.back().budget_ran_out, c.recalc_cells < kRecalcCellBudget);
      if (c.recalc_cells == kRecalcCellBudget) {
        model::WorkbookModel fresh = one;
        recalculate_all(fresh, 45000.0);
        EXPECT_EQ(all_values(fresh), all_values(one));
      }
    }
  }
}

// Rows whose conditional sums read a table of categories and ceilings on
// a sheet of its own through the range cache, and a formula over each sum;
// every edit changes a ceiling, which reaches every sum.
model::WorkbookModel criteria_book(uint32_t rows) {
  model::WorkbookModel model = one_sheet();
  model.sheets.emplace_back();
  model.sheets.back().name = "Cats";
  model::SheetModel& cats = model.sheets[1];
  constexpr uint32_t kCats = 40;
  for (uint32_t k = 0; k < kCats; ++k) {
    model::set_sheet_cell(cats, k + 1, 0, model::SheetCell{CellValue::text("c" + std::to_string(k % 7)), {}, {}});
    model::set_sheet_cell(cats, k + 1, 1, model::SheetCell{CellValue::number(k * 3 + 1), {}, {}});
    model::set_sheet_cell(cats, k + 1, 2, model::SheetCell{CellValue::number((k * 41) % 250), {}, {}});
  }
  model::SheetModel& sheet = model.sheets[0];
  for (uint32_t r = 0; r < rows; ++r) {
    const std::string row = std::to_string(r + 1);
    model::set_sheet_cell(sheet, r, 1, model::SheetCell{CellValue::number((r * 37) % 250), {}, {}});
    model::set_sheet_cell(sheet, r, 2, model::SheetCell{CellValue::text("c" + std::to_string(r % 9)), {}, {}});
    put_formula(sheet, r, 4,
                "SUMIFS(Cats!$B$2:$B$41,Cats!$A$2:$A$41,C" + row + ",Cats!$C$2:$C$41,\"<=\"&B" + row + ")");
    put_formula(sheet, r, 5, "E" + row + "*2+B" + row);
  }
  return model;
}

// Slices of several lengths over formulas that look into the range cache,
// whose answers an edit of the table they read makes anew: the warming
// turns, the short slices in order while the looks are held off, the last
// slice of a batch joining the one before, and outcomes left from a longer
// slice beyond a shorter one give what one thread gives, and what a whole
// calculation gives.
TEST(BatchEvaluation, CriteriaEditsInSlicesOfEveryLengthGiveWhatOneThreadGives) {
  const SmallSideBySide small;
  const size_t slice = batch_slice_cells;
  struct Case {
    uint32_t rows;
    size_t slice;
    size_t share;  // batch_thread_formulas
  };
  // 301 rows in slices of 64: a last slice of 45, shorter than two shares
  // of 32 (joined) and longer than two of 8 (alone); 90 in slices of 200:
  // one slice, short.
  const Case cases[] = {{301, 64, 32}, {301, 64, 8}, {301, 16, 4}, {90, 200, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, slices of " + std::to_string(c.slice) + ", shares of " +
                 std::to_string(c.share));
    batch_slice_cells = c.slice;
    batch_thread_formulas = c.share;
    piped_cells = 1;  // a slice at a time
    const model::WorkbookModel book = criteria_book(c.rows);
    auto run = [&](const char* threads) {
      ::setenv("CINDERMANTLE_THREADS", threads, 1);
      Outcome out{book, {}};
      auto [state, first] = recalculate_all(out.model, 45000.0);
      out.results.push_back(first);
      for (uint32_t edit = 0; edit < 6; ++edit) {
        // A ceiling past every amount, or below all of them, where it stood
        // among them: its value leaves its category's sums or joins them.
        const uint32_t k = (edit * 13) % 40;
        const double ceiling = (k * 41) % 250 < 125 ? 1000.0 : -1.0;
        model::set_sheet_cell(out.model.sheets[1], k + 1, 2, model::SheetCell{CellValue::number(ceiling), {}, {}});
        out.results.push_back(
            recalculate_after_edit(out.model, *state, {model::CellAddress{1, model::CellRef{k + 1, 2}}}, 45000.0));
      }
      ::unsetenv("CINDERMANTLE_THREADS");
      return out;
    };
    const Outcome one = run("1");
    const Outcome four = run("4");
    expect_same_runs(one, four);
    model::WorkbookModel fresh = four.model;
    recalculate_all(fresh, 45000.0);
    EXPECT_EQ(all_values(fresh), all_values(four.model));
    for (size_t i = 1; i < four.results.size(); ++i) EXPECT_FALSE(four.results[i].changed.empty()) << i;
  }
  batch_slice_cells = slice;
}

// Dynamic arrays as a file declares them, each at its anchor alone, in the
// level of formulas reading the cells their spills reach (which the order
// does not know are theirs): schedules across that grow with the input,
// filters and sorts down a column whose lengths follow the inputs, a
// sequence blocked by a value (#SPILL!), LETs over sorts giving one value,
// and an array whose spill feeds what it reads (a cycle through its area).
model::WorkbookModel dynamic_array_book(uint32_t rows) {
  model::WorkbookModel model = one_sheet();
  model::SheetModel& sheet = model.sheets[0];
  for (uint32_t r = 0; r < rows; ++r) {
    const std::string row = std::to_string(r + 1);
    const std::string last = std::to_string(r + 4);
    model::set_sheet_cell(sheet, r, 0, model::SheetCell{CellValue::number((r * 7) % 37), {}, {}});
    put_one_cell_array(sheet, r, 1, "SEQUENCE(1,IF(A" + row + ">30,3,2),A" + row + ",2)");
    put_formula(sheet, r, 4, "D" + row + "*2+A" + row);
    put_formula(sheet, r, 5, "LET(s,SORT(A" + row + ":A" + last + ",1,-1),INDEX(s,1,1)*2-SUM(s))");
    if (r % 4 == 0) {
      put_one_cell_array(sheet, r, 6, "FILTER(A" + row + ":A" + last + ",A" + row + ":A" + last + ">12,\"-\")");
      put_one_cell_array(sheet, r, 8, "SORT(UNIQUE(MOD(A" + row + ":A" + last + ",3)))");
    }
    put_formula(sheet, r, 7, "IF(ISNUMBER(G" + row + "),G" + row + "+1,\"x\")");
    put_formula(sheet, r, 9, "I" + row + "&\"|\"&A" + row);
    if (r % 6 == 0) put_one_cell_array(sheet, r, 10, "SEQUENCE(2,1,A" + row + ")");
    if (r % 12 == 1) model::set_sheet_cell(sheet, r, 10, model::SheetCell{CellValue::number(-1), {}, {}});
  }
  // L1 spills into M1, which N1 reads, which L1 reads.
  put_one_cell_array(sheet, 0, 11, "SEQUENCE(1,2,N1,1)");
  put_formula(sheet, 0, 13, "M1*2");
  return model;
}

// Dynamic arrays go beside the formulas of their level, their spills placed
// in their turns; a formula of the slice that read a cell such a spill
// changed before its turn is evaluated again in it. On any number of
// threads: the values, the areas (blocked, grown, shrunk, on a cycle), the
// lists, what the budget charged and what it cut are those of one thread.
TEST(BatchEvaluation, DynamicArraysBesideOthersGiveWhatOneThreadGives) {
  const BudgetCase cases[] = {
      {"plenty", kRecalcCellBudget, kRecalcCellsPerFormula},
      {"runs out partway", 100, 3},
      {"cut short", 0, 4},
  };
  // Inputs that grow and shrink the spills, one row, several and every row.
  const std::vector<InputStep> steps{{{5}, 33}, {{5}, 2}, {{1, 8, 17, 30}, 35}, {{}, 31}, {{}, 4}};
  constexpr uint32_t kRows = 60;
  const SmallSideBySide small;
  for (const size_t piped : {piped_cells, size_t{1}}) {
    piped_cells = piped;
    for (const BudgetCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", piped " + std::to_string(piped));
      auto [one, by_one] = runs_alike(dynamic_array_book(kRows), kRows, c.options(), steps, {"4", "7"});
      EXPECT_EQ(by_one.front().budget_ran_out, c.recalc_cells < kRecalcCellBudget);
      // Partway: some formulas cut, most calculated.
      if (c.recalc_cells > 0 && c.recalc_cells < kRecalcCellBudget) {
        EXPECT_GT(by_one.front().limited.size(), 0u);
        EXPECT_LT(by_one.front().limited.size(), by_one.front().changed.size());
      }
      if (c.recalc_cells == kRecalcCellBudget) {
        EXPECT_FALSE(by_one.front().cycles.empty());
        // Blocked, grown and shrunk areas all stand after the edits.
        const model::CellMap& cells = one.sheets[0].cells;
        EXPECT_EQ(cells.find(model::CellKey{12, 10})->second.value, CellValue::error(model::CellErrorCode::Spill));
        EXPECT_EQ(cells.find(model::CellKey{0, 2})->second.value, CellValue::number(6));
        model::WorkbookModel fresh = one;
        recalculate_all(fresh, 45000.0);
        EXPECT_EQ(all_values(fresh), all_values(one));
      }
    }
  }
}

// The stores from the restart on, and only those, meet a range: rows stored
// out of order, other sheets, and ranges wider than the columns stored into
// as well as narrower.
TEST(SpilledSince, MeetsTheRangesHoldingAStoreSinceItsStart) {
  auto at = [](uint32_t sheet, uint32_t row, uint32_t col) {
    return model::CellAddress{sheet, model::CellRef{row, col, false, false}};
  };
  auto range = [](uint32_t r0, uint32_t c0, uint32_t r1, uint32_t c1) {
    return model::CellRange{model::CellRef{r0, c0, false, false}, model::CellRef{r1, c1, false, false}};
  };
  // Before the start: (0, 2, 2). From it: rows 9 and 4 of column 3, row 7
  // of column 5, and row 1 of column 3 on sheet 1.
  std::vector<model::CellAddress> stores{at(0, 2, 2), at(0, 9, 3), at(0, 4, 3), at(0, 7, 5), at(1, 1, 3)};
  SpilledSince since;
  since.restart(1);
  EXPECT_TRUE(since.empty());
  since.catch_up(stores);
  struct Case {
    const char* name;
    uint32_t sheet;
    model::CellRange range;
    bool meets;
  };
  const Case cases[] = {
      {"the store before the start", 0, range(2, 2, 2, 2), false},
      {"a store's own cell", 0, range(4, 3, 4, 3), true},
      {"rows between two stores of a column", 0, range(5, 3, 8, 3), false},
      {"a column's last store at the range's end", 0, range(5, 3, 9, 3), true},
      {"a column no store went to", 0, range(0, 4, 20, 4), false},
      {"wider than the columns stored into", 0, range(6, 0, 8, 200), true},
      {"wide, above every store", 0, range(0, 0, 1, 200), false},
      {"the same cell on another sheet", 1, range(4, 3, 4, 3), false},
      {"another sheet's store", 1, range(0, 0, 3, 3), true},
  };
  for (const Case& c : cases) EXPECT_EQ(since.meets(c.sheet, c.range), c.meets) << c.name;
  // A store filed later meets too; a restart forgets them all.
  stores.push_back(at(0, 0, 4));
  since.catch_up(stores);
  EXPECT_TRUE(since.meets(0, range(0, 4, 20, 4)));
  since.restart(stores.size());
  since.catch_up(stores);
  EXPECT_FALSE(since.meets(0, range(0, 0, 100, 100)));
}

TEST(BatchEvaluation, AnOutcomeStandsOnlyWhereTheBudgetInOrderPaysForIt) {
  struct Case {
    const char* name;
    uint64_t cells;   // taken beside others
    uint64_t bytes;
    bool limited;
    bool ran_out;
    uint64_t budget_cells;  // left in order before it
    uint64_t budget_bytes;
    bool stands;
  };
  const Case cases[] = {
      {"within its share and the budget", 12, 40, false, false, 1'000'000, 1'000, true},
      {"nothing taken, the budget not empty", 0, 0, false, false, 1, 0, true},
      // Boundaries of its own share and of what is left.
      {"one cell short of its share", kRecalcCellsPerFormula - 1, 0, false, false, 1'000'000, 0, true},
      {"its whole share", kRecalcCellsPerFormula, 0, false, false, 1'000'000, 0, false},
      {"all that is left", 12, 0, false, false, 12, 0, false},
      {"one more than it took", 12, 0, false, false, 13, 0, true},
      {"more text bytes than are left", 1, 41, false, false, 100, 40, false},
      {"the text bytes left exactly", 1, 40, false, false, 100, 40, true},
      // A limit it hit beside others may not be hit in order.
      {"limited", 3, 0, true, false, 1'000'000, 0, false},
      {"ran the copy out", 3, 0, false, true, 1'000'000, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchOutcome beside;
    beside.evaluated = true;
    beside.cells = c.cells;
    beside.bytes = c.bytes;
    beside.ran_out = c.ran_out;
    beside.outcome.limited = c.limited;
    EXPECT_EQ(BatchEvaluator::stands(beside, EvalBudget{c.budget_cells, c.budget_bytes, false, 0}), c.stands);
  }
  BatchOutcome never;
  EXPECT_FALSE(BatchEvaluator::stands(never, EvalBudget{}));
}

// A piping runs ahead of the turns by a window of outcomes shorter than
// itself, batch after batch, each place taking the outcome a window on once
// the turn before it is taken; each piping that runs to its end lets the
// next one be twice as many windows long. On four and on seven threads,
// every outcome awaited in order is its own formula's, over the inputs as
// edited and the values the batch before stored; a piping stopped partway
// puts back the values its window holds from the stop on, and evaluated
// none past it.
TEST(BatchEvaluation, APipingRunsAheadThroughAWindowOfOutcomes) {
  const SmallSideBySide small;
  batch_thread_formulas = 4;
  constexpr uint32_t kWindow = 40;
  piped_cells = kWindow;
  constexpr uint32_t kRows = 400;
  model::WorkbookModel book = one_sheet();
  for (uint32_t r = 0; r < kRows; ++r) {
    model::set_sheet_cell(book.sheets[0], r, 0, model::SheetCell{CellValue::number(r), {}, {}});
    put_formula(book.sheets[0], r, 1, "A" + std::to_string(r + 1) + "*2+1");
    put_formula(book.sheets[0], r, 2, "B" + std::to_string(r + 1) + "-A" + std::to_string(r + 1));
  }
  ::setenv("CINDERMANTLE_THREADS", "1", 1);
  auto [state, first] = recalculate_all(book, 45000.0);
  ::unsetenv("CINDERMANTLE_THREADS");
  ASSERT_FALSE(first.budget_ran_out);
  // New inputs, not calculated yet: B is 2A+1 and C is A+1 of them, and
  // still 2r+1 and r+1 of the old ones.
  for (uint32_t r = 0; r < kRows; ++r) {
    model::set_sheet_cell(book.sheets[0], r, 0, model::SheetCell{CellValue::number(r * 3.0 + 7), {}, {}});
  }
  auto value_of = [](const CellKey& k, bool edited) {
    const double a = edited ? k.row * 3.0 + 7 : k.row;
    return CellValue::number(k.col == 1 ? a * 2 + 1 : a + 1);
  };
  cmx::FlatHashSet<CellKey> dirty;
  for (uint32_t r = 0; r < kRows; ++r) {
    dirty.insert(CellKey{0, r, 1});
    dirty.insert(CellKey{0, r, 2});
  }
  const Ordering placed = order_dirty(*state, dirty);
  ASSERT_EQ(placed.order.size(), 2 * kRows);
  ASSERT_EQ(placed.batches.size(), 2u);
  // Pipings of 1, 2, 4 and 8 windows, the last across both batches and
  // stopped inside the second.
  const uint32_t ends[] = {kWindow, 3 * kWindow, 7 * kWindow, 15 * kWindow};
  const uint32_t stop_at = 12 * kWindow + 7;
  for (const char* threads : {"4", "7"}) {
    SCOPED_TRACE(threads);
    ::setenv("CINDERMANTLE_THREADS", threads, 1);
    model::WorkbookModel model = book;
    BatchEvaluator beside(model, *state, 45000.0, kMinCachedRangeCells);
    ::unsetenv("CINDERMANTLE_THREADS");
    ASSERT_TRUE(beside.active());
    std::vector<BatchOutcome> out;
    uint32_t i = 0;
    for (const uint32_t end : ends) {
      const size_t batch = i < placed.batches[0].second ? 0 : 1;
      ASSERT_EQ(beside.pipe(placed, i, batch, EvalBudget{}, out), end);
      EXPECT_LE(out.size(), kWindow);
      for (; i < std::min(end, stop_at); ++i) {
        beside.await(i);
        const BatchOutcome& o = out[beside.slot(i)];
        ASSERT_TRUE(o.evaluated && o.stored) << i;
        const CellKey& k = placed.order[i];
        ASSERT_NE(o.cell, nullptr);
        EXPECT_EQ(o.cell, &model.sheets[0].cells.find(model::CellKey{k.row, k.col})->second) << i;
        EXPECT_EQ(o.cell->value, value_of(k, true)) << i;
      }
      if (i == stop_at) break;
      EXPECT_EQ(beside.stop_pipe(i), end);
    }
    const uint32_t reach = beside.stop_pipe(stop_at);
    EXPECT_GE(reach, stop_at);
    EXPECT_LE(reach, stop_at + kWindow);
    for (uint32_t x = 0; x < placed.order.size(); ++x) {
      const CellKey& k = placed.order[x];
      EXPECT_EQ(model.sheets[0].cells.find(model::CellKey{k.row, k.col})->second.value, value_of(k, x < stop_at))
          << x;
      if (x >= stop_at && x < reach) EXPECT_FALSE(out[beside.slot(x)].evaluated) << x;
    }
    EXPECT_FALSE(beside.piping());
    // Stopped partway, the next piping is one window long again.
    const size_t batch = 1;
    EXPECT_EQ(beside.pipe(placed, reach, batch, EvalBudget{}, out), reach + kWindow);
    beside.stop_pipe(reach);
  }
}
}  // namespace
}  // namespace cmx::formula
