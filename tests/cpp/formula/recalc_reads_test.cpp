// The recalculation's reads and stores over random workbooks of several sheets,
// dense and sparse, with array anchors whose spills insert cells mid-run and
// edits between runs: every formula cell it stored holds what the formula
// gives when evaluated afresh against the finished workbook, read the plain
// way.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "formula/eval/evaluator.h"
#include "formula/graph/engine_state.h"
#include "formula/recalc/cell_eval.h"
#include "formula/recalc/recalc.h"
#include "model/address.h"
#include "model/cell_source.h"
#include "model/sheet_cells.h"

namespace cmx::formula {
namespace recalc_reads_test {

using model::CellValue;

constexpr uint32_t kSheets = 3;
constexpr uint32_t kRows = 40;
constexpr uint32_t kValueCols = 6;     // A:F hold values
constexpr uint32_t kFormulaCols = 5;   // G:K hold formulas
constexpr uint32_t kAnchorCol = 12;    // M holds array anchors, four rows each

std::string col_name(uint32_t col) { return std::string(1, static_cast<char>('A' + col)); }
std::string cell_name(uint32_t row, uint32_t col) { return col_name(col) + std::to_string(row + 1); }

struct Gen {
  std::mt19937 rng;
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng() % n); }
  std::string sheet_prefix() {
    const uint32_t s = below(kSheets + 2);
    return s < kSheets ? "S" + std::to_string(s + 1) + "!" : "";
  }
  std::string cell(uint32_t cols) { return cell_name(below(kRows), below(cols)); }
  std::string range(uint32_t cols) {
    uint32_t r0 = below(kRows), r1 = below(kRows), c0 = below(cols), c1 = below(cols);
    if (r1 < r0) std::swap(r0, r1);
    if (c1 < c0) std::swap(c0, c1);
    return cell_name(r0, c0) + ":" + cell_name(r1, c1);
  }
  // Reads of values, of other formulas (chains, and now and then a cycle)
  // and of the spilled areas, on this sheet or another.
  std::string formula(uint32_t row) {
    const std::string r = std::to_string(row + 1);
    switch (below(8)) {
      case 0:
        return "A" + r + "*2+B" + r + "*0.5-1";
      case 1:
        return "SUM(" + sheet_prefix() + range(kValueCols) + ")";
      case 2:
        return sheet_prefix() + cell(kValueCols + kFormulaCols) + "+" + cell(kValueCols);
      case 3:
        return "IF(C" + r + ">" + cell(kValueCols + kFormulaCols) + ",C" + r + "," + cell(kValueCols) + ")";
      case 4:
        return "VLOOKUP(A" + r + "+" + std::to_string(below(3)) + "," + sheet_prefix() + "$A$1:$C$" +
               std::to_string(kRows) + ",3,FALSE)";
      case 5:
        return "SUM(" + sheet_prefix() + "M1:M" + std::to_string(kRows) + ")+COUNT(" + range(kValueCols) + ")";
      case 6:
        return "SUM(" + col_name(below(kValueCols)) + "1:" + col_name(below(kValueCols)) + r + ")";
      default:
        return sheet_prefix() + cell_name(below(kRows), kAnchorCol) + "*3";
    }
  }
  CellValue value() {
    switch (below(6)) {
      case 0:
        return CellValue::text(std::to_string(below(50)));
      case 1:
        return CellValue::boolean(below(2) == 1);
      default:
        return CellValue::number(static_cast<double>(below(200)) / 4);
    }
  }
};

model::WorkbookModel random_book(Gen& g, bool dense) {
  model::WorkbookModel book;
  for (uint32_t s = 0; s < kSheets; ++s) {
    book.sheets.emplace_back();
    model::SheetModel& sheet = book.sheets.back();
    sheet.name = "S" + std::to_string(s + 1);
    for (uint32_t r = 0; r < kRows; ++r) {
      for (uint32_t c = 0; c < kValueCols; ++c) {
        if (dense || g.below(6) == 0) model::set_sheet_cell(sheet, r, c, model::SheetCell{g.value(), {}, {}});
      }
      for (uint32_t c = kValueCols; c < kValueCols + kFormulaCols; ++c) {
        if (dense ? g.below(3) != 0 : g.below(5) == 0) {
          model::set_sheet_cell(sheet, r, c, model::SheetCell{CellValue{}, SharedString(g.formula(r)), {}});
        }
      }
      // An anchor filling four rows below itself, where no cell was stored.
      if (r % 8 == 0 && g.below(2) == 0) {
        const std::string text = "A" + std::to_string(r + 1) + ":A" + std::to_string(r + 4) + "*2";
        model::set_sheet_cell(sheet, r, kAnchorCol, model::SheetCell{CellValue{}, SharedString(text), {}});
        sheet.array_ranges.insert_or_assign(model::CellKey{r, kAnchorCol},
                                            model::CellRange{model::CellRef{r, kAnchorCol, false, false},
                                                             model::CellRef{r + 3, kAnchorCol, false, false}});
      }
    }
  }
  return book;
}

// Every plain formula cell the run neither left on a cycle nor stopped
// holds its formula's value against the finished workbook.
void expect_settled(const model::WorkbookModel& book, const EngineState& state, const RecalcResult& result) {
  CellKeySet skipped;
  for (const auto& list : {result.cycles, result.limited}) {
    for (const model::CellAddress& a : list) skipped.insert(CellKey{a.sheet, a.cell.row, a.cell.col});
  }
  const model::ModelCellSource plain(book);
  size_t checked = 0;
  for (uint32_t s = 0; s < book.sheets.size(); ++s) {
    for (const auto& [at, cell] : book.sheets[s].cells) {
      const CellKey k{s, at.row, at.col};
      if (!cell.formula || skipped.contains(k) || book.sheets[s].array_ranges.contains(at)) continue;
      EvalOutcome again = evaluate_formula_cell(plain, book, k, 45000.0, std::make_shared<EvalBudget>(), state);
      ASSERT_EQ(again.kind, EvalOutcome::Kind::Scalar);
      EXPECT_EQ(again.value, cell.value) << "S" << s + 1 << "!" << cell_name(at.row, at.col) << " ="
                                         << cell.formula->view();
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

TEST(RecalcReads, StoredValuesAreWhatPlainReadsGive) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    for (const bool dense : {true, false}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (dense ? " dense" : " sparse"));
      Gen g{std::mt19937(seed)};
      model::WorkbookModel book = random_book(g, dense);
      auto [state, result] = recalculate_all(book, 45000.0);
      expect_settled(book, *state, result);
      // Edits: values changed, added where none was stored, removed, and
      // formulas typed over them.
      for (int edit = 0; edit < 6; ++edit) {
        const uint32_t s = g.below(kSheets);
        const uint32_t row = g.below(kRows);
        const uint32_t col = g.below(kValueCols + kFormulaCols);
        std::optional<std::string> text;
        CellValue value;
        switch (g.below(3)) {
          case 0:
            text = g.formula(row);
            break;
          case 1:
            value = g.value();
            break;
          default:
            break;  // emptied
        }
        model::SheetCell cell{std::move(value), {}, {}};
        if (text) cell.formula = SharedString(*text);
        model::set_sheet_cell(book.sheets[s], row, col, std::move(cell));
        update_graph_cell(*state, s, row, col, text ? std::optional<std::string_view>(*text) : std::nullopt);
        const RecalcResult after =
            recalculate_after_edit(book, *state, {model::CellAddress{s, model::CellRef{row, col}}}, 45000.0);
        expect_settled(book, *state, after);
      }
    }
  }
}

// One outcome evaluated into formula after formula, reset between them, as a
// run over many formulas does: each comes out as a fresh outcome would, with
// nothing left of the formula before (a formed reference, a lookup's answers,
// a spill, a kept result, a limit).
TEST(RecalcReads, ResetOutcomeEvaluatesAsAFreshOne) {
  model::WorkbookModel book;
  book.sheets.emplace_back();
  model::SheetModel& sheet = book.sheets.back();
  sheet.name = "S1";
  for (uint32_t r = 0; r < 4; ++r) {
    model::set_sheet_cell(sheet, r, 0, model::SheetCell{CellValue::number(r + 1.0), {}, {}});
    model::set_sheet_cell(sheet, r, 1, model::SheetCell{CellValue::text("k" + std::to_string(r)), {}, {}});
  }
  const std::vector<std::pair<std::string, CellValue>> formulas = {
      {"INDIRECT(\"A2\")*3", CellValue{}},
      {"A1*2", CellValue{}},
      {"VLOOKUP(\"k2\",B1:C4,1,FALSE)", CellValue{}},
      {"A2+1", CellValue{}},
      {"NOSUCHFUNCTION(A1)", CellValue::number(7)},
      {"A3&\"x\"", CellValue{}},
      {"SUM(A1:A4,A1:A4,A1:A4)", CellValue{}},
      {"A4-1", CellValue{}},
      {"A1:A3*2", CellValue{}},
  };
  for (uint32_t i = 0; i < formulas.size(); ++i) {
    model::set_sheet_cell(sheet, i, 4, model::SheetCell{formulas[i].second, SharedString(formulas[i].first), {}});
  }
  // The last formula is an array's, filling its own row and the two below.
  sheet.array_ranges.insert_or_assign(model::CellKey{8, 4}, model::CellRange{model::CellRef{8, 4, false, false},
                                                                              model::CellRef{10, 4, false, false}});
  auto built = rebuild_graph(book);
  const EngineState& state = *built;
  const model::ModelCellSource source(book);
  EvalOutcome reused;
  // Twice over, so that every formula follows one of every other kind.
  for (int round = 0; round < 2; ++round) {
    for (uint32_t n = 0; n < 2 * formulas.size(); ++n) {
      const uint32_t i = round == 0 ? n % formulas.size() : (n * 5) % formulas.size();
      const CellKey k{0, i, 4};
      SCOPED_TRACE(formulas[i].first);
      const std::optional<FormulaEntry> entry = find_formula(state, k);
      ASSERT_TRUE(entry.has_value());
      // A shared budget of ten cells: the three sums run out of it.
      auto budget = std::make_shared<EvalBudget>(EvalBudget{10, kRecalcByteBudget, false, 0, 1});
      auto again = std::make_shared<EvalBudget>(*budget);
      reused.reset();
      evaluate_formula_cell_into(reused, source, book, k, *entry, 45000.0, budget, state);
      const EvalOutcome fresh = evaluate_formula_cell(source, book, k, *entry, 45000.0, again, state);
      EXPECT_EQ(reused.kind, fresh.kind);
      EXPECT_EQ(reused.value, fresh.value);
      EXPECT_EQ(reused.spill.values, fresh.spill.values);
      EXPECT_EQ(reused.spill.target, fresh.spill.target);
      EXPECT_EQ(reused.spill.one_value, fresh.spill.one_value);
      EXPECT_EQ(reused.spill.own_cell, fresh.spill.own_cell);
      EXPECT_EQ(reused.spill.own_value, fresh.spill.own_value);
      EXPECT_EQ(reused.limited, fresh.limited);
      EXPECT_EQ(reused.kept_stored, fresh.kept_stored);
      EXPECT_EQ(reused.uncalculated, fresh.uncalculated);
      EXPECT_EQ(reused.clockless, fresh.clockless);
      EXPECT_EQ(reused.formed_reference, fresh.formed_reference);
      EXPECT_EQ(reused.formed_ranges, fresh.formed_ranges);
      EXPECT_EQ(reused.formed_many, fresh.formed_many);
      EXPECT_EQ(reused.answers_known, fresh.answers_known);
      EXPECT_EQ(reused.answers_whole, fresh.answers_whole);
      EXPECT_TRUE(std::equal(reused.answered.begin(), reused.answered.end(), fresh.answered.begin(),
                             fresh.answered.end()));
      EXPECT_EQ(budget->cells, again->cells);
    }
  }
  // The kinds the formulas above give, so that the table keeps meaning what
  // it says.
  std::vector<EvalOutcome::Kind> kinds;
  bool formed = false, kept = false, limited = false;
  for (uint32_t i = 0; i < formulas.size(); ++i) {
    const CellKey k{0, i, 4};
    auto budget = std::make_shared<EvalBudget>(EvalBudget{10, kRecalcByteBudget, false, 0, 1});
    const EvalOutcome o = evaluate_formula_cell(source, book, k, *find_formula(state, k), 45000.0, budget, state);
    kinds.push_back(o.kind);
    formed = formed || o.formed_reference;
    kept = kept || o.kept_stored;
    limited = limited || o.limited;
  }
  EXPECT_TRUE(formed);
  EXPECT_TRUE(kept);
  EXPECT_TRUE(limited);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), EvalOutcome::Kind::Spill), kinds.end());
}

// Ranges and cells read through the finger, against the same reads asked of
// the source, with stores through the finger and insertions between them.
TEST(RecalcReads, FingerReadsAsTheSource) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    for (const bool dense : {true, false}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (dense ? " dense" : " sparse"));
      Gen g{std::mt19937(seed)};
      model::WorkbookModel book = random_book(g, dense);
      model::CellFinger finger(book.sheets);
      const model::ModelCellSource plain(book);
      EvalContext asked = new_context(plain, 0, std::nullopt, std::nullopt, nullptr, nullptr, book.date_system);
      EvalContext walked = new_context(plain, 0, std::nullopt, std::nullopt, nullptr, nullptr, book.date_system);
      walked.finger = &finger;
      walked.finger_source = &plain;
      auto values = [](const SheetRange& range, EvalContext& ctx) {
        std::vector<CellValue> out;
        auto read = visit_range_values(range, ctx, [&](const CellValue& v) { out.push_back(v); });
        EXPECT_TRUE(read.has_value());
        return out;
      };
      for (int i = 0; i < 3000; ++i) {
        const uint32_t sheet = g.below(kSheets);
        SheetRange range{sheet, model::CellRef{g.below(kRows + 2), g.below(kAnchorCol + 3), false, false}, 1, 1};
        switch (g.below(4)) {
          case 0:
            break;  // one cell
          case 1:
            range.height = 1 + g.below(kRows);  // a column
            break;
          case 2:
            range.width = 1 + g.below(kAnchorCol);  // a row
            break;
          default:
            range.height = 1 + g.below(12);
            range.width = 1 + g.below(8);
            break;
        }
        ASSERT_EQ(values(range, walked), values(range, asked))
            << "S" << sheet + 1 << "!" << cell_name(range.start.row, range.start.col) << " " << range.height << "x"
            << range.width;
        ASSERT_EQ(peek_checked(range, range.height - 1, 0, walked), peek_checked(range, range.height - 1, 0, asked));
        // A store: into a stored cell in place, or where none was (an insertion).
        const CellKey at{sheet, range.start.row + g.below(3), range.start.col + g.below(3)};
        if (g.below(3) == 0) store_cell_value(book.sheets, at, g.below(4) == 0 ? CellValue{} : g.value(), finger);
      }
    }
  }
}

}  // namespace recalc_reads_test
}  // namespace cmx::formula
