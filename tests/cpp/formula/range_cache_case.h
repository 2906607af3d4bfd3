// Workbooks made from bytes for comparing recalculations with and without
// the range cache: a block of values (numbers, signed zeros, texts that read
// as numbers, wildcard characters, Bools, errors, a text past the length
// limit) with some formula cells among them and now and then a column that
// ascends, formulas reading the block through aggregates, criteria and
// lookups over ranges of every kind, some filled down a few rows, and edits
// to recalculate after. Shared by the tests and the fuzzer.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/number_text.h"
#include "base/shared_string.h"
#include "formula/recalc/recalc.h"
#include "model/address.h"
#include "model/cell_value.h"
#include "model/sheet_cells.h"
#include "model/workbook.h"

namespace cmx::formula::testing {

// Reads small numbers from the bytes; zero once they run out.
class ByteSource {
 public:
  explicit ByteSource(std::string_view bytes) : bytes_(bytes) {}
  uint32_t next(uint32_t below) {
    if (below <= 1) return 0;
    uint32_t v = at_ < bytes_.size() ? static_cast<unsigned char>(bytes_[at_]) : 0;
    ++at_;
    return v % below;
  }
  bool done() const { return at_ >= bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

struct CacheCase {
  model::WorkbookModel model;
  // Cells set after the first recalculation, one recalculation each.
  struct Edit {
    uint32_t row = 0;
    uint32_t col = 0;
    model::CellValue value;
    std::optional<std::string> formula;
  };
  std::vector<Edit> edits;
};

// A case of one empty sheet, "Sheet1".
inline CacheCase one_sheet_case() {
  CacheCase c;
  c.model.sheets.emplace_back();
  c.model.sheets.back().name = "Sheet1";
  return c;
}

inline constexpr uint32_t kCaseRows = 24;
inline constexpr uint32_t kCaseCols = 4;  // A:D hold the block; formulas go to F:H
// Ranges of formulas taller than this wait on the order's prefix nodes.
inline constexpr uint32_t kTallRangeRows = 32;

inline std::string col_name(uint32_t col) { return std::string(1, static_cast<char>('A' + col)); }

inline model::CellValue case_value(ByteSource& in) {
  static const char* const kTexts[] = {"north", "North", "south", "5", " 5 ", "", "a*", "ab",
                                       "AB", "x?z", "TRUE", "1/2/2024", "#N/A", "ß", "ẞ", "~*"};
  switch (in.next(9)) {
    case 0:
      return model::CellValue();
    case 1:
    case 2:
      return model::CellValue::number(static_cast<double>(in.next(12)) - 3);
    case 3: {
      static const double kOdd[] = {-0.0, 0.0, 0.1, 0.2, 1e300, -1e300, 0.5, 45293};
      return model::CellValue::number(kOdd[in.next(8)]);
    }
    case 4:
    case 5:
      return model::CellValue::text(kTexts[in.next(16)]);
    case 6:
      return model::CellValue::boolean(in.next(2) == 1);
    case 7:
      return model::CellValue::error(static_cast<model::CellErrorCode>(in.next(model::kCellErrorCodeCount)));
    default:
      // Past the text limit, or not finite: the read check turns them into errors.
      if (in.next(2) == 0) return model::CellValue::text(std::string(32'768, 'q'));
      return model::CellValue::number(in.next(2) == 0 ? INFINITY : NAN);
  }
}

// A range over the block: part of a column, a whole column, several columns,
// a running range from row 1 to the formula's row, or a tall one from a
// few rows down.
inline std::string case_range(ByteSource& in, uint32_t row, uint32_t width = 0) {
  const uint32_t c0 = in.next(kCaseCols);
  const uint32_t w = width ? width : 1 + in.next(2);
  const std::string a = col_name(c0);
  const std::string b = col_name(std::min(c0 + w - 1, kCaseCols + 1));
  switch (in.next(5)) {
    case 0:
      return a + ":" + b;
    case 1:
      return a + "$1:" + b + std::to_string(row + 1);
    case 2: {
      const uint32_t r0 = 2 + in.next(6);
      return a + std::to_string(r0) + ":" + b + std::to_string(r0 + 40);
    }
    default: {
      const uint32_t r0 = 1 + in.next(kCaseRows);
      const uint32_t r1 = r0 + in.next(kCaseRows);
      return a + std::to_string(r0) + ":" + b + std::to_string(r1);
    }
  }
}

inline std::string case_criterion(ByteSource& in, uint32_t row) {
  static const char* const kCriteria[] = {"\"north\"", "\">2\"", "\"<>north\"", "\"\"", "\"=\"",
                                          "\"<>\"", "\"a*\"", "5", "\"5\"", "TRUE", "\"<=0\"",
                                          "\">=ab\"", "\"1/2/2024\"", "\"#N/A\"", "\"ẞ\"", "0"};
  if (in.next(4) == 0) {
    // A cell, or a comparison with the cell of the formula's own row, which
    // over a column that ascends matches a run from the first row.
    const uint32_t compare = in.next(4);
    const std::string col = col_name(in.next(kCaseCols));
    if (compare == 0) return col + std::to_string(1 + in.next(kCaseRows));
    static const char* const kCompare[] = {"\"<=\"&", "\"<\"&", "\">=\"&"};
    return kCompare[compare - 1] + col + std::to_string(row + 1);
  }
  return kCriteria[in.next(16)];
}

inline std::string case_wanted(ByteSource& in) {
  static const char* const kWanted[] = {"\"north\"", "5", "0", "\"\"", "TRUE", "FALSE", "\"AB\"", "-0.0"};
  if (in.next(3) == 0) return col_name(in.next(kCaseCols)) + std::to_string(1 + in.next(kCaseRows + 2));
  return kWanted[in.next(8)];
}

inline std::string case_formula(ByteSource& in, uint32_t row) {
  auto r = [&](uint32_t width = 0) { return case_range(in, row, width); };
  const std::string c = case_criterion(in, row);
  switch (in.next(26)) {
    case 0:
      return "SUM(" + r() + ")";
    case 1:
      return "SUM(" + r() + "," + r() + ")";
    case 2:
      return "SUM(0.1," + r() + ",-0.0)";
    case 3:
      return "COUNT(" + r() + ")+COUNTA(" + r() + ")";
    case 4:
      return "AVERAGE(" + r() + "," + r() + ")";
    case 5:
      return "MIN(" + r() + ")";
    case 6:
      return "MAX(-0.0," + r() + ")";
    case 7:
      return "SUMIFS(" + r(1) + "," + r(1) + "," + c + ")";
    case 8:
      return "COUNTIFS(" + r(1) + "," + c + "," + r(1) + "," + case_criterion(in, row) + ")";
    case 9:
      return "AVERAGEIFS(" + r(1) + "," + r(1) + "," + c + ")";
    case 10:
      return "MAXIFS(" + r(1) + "," + r(1) + "," + c + ")+MINIFS(" + r(1) + "," + r(1) + "," + c + ")";
    case 11:
      return "SUMIF(" + r() + "," + c + ")";
    case 12:
      return "COUNTIF(" + r() + "," + c + ")";
    case 13:
      return "AVERAGEIF(" + r(1) + "," + c + "," + r(1) + ")";
    case 14:
      return "VLOOKUP(" + case_wanted(in) + "," + r(2) + ",2,FALSE)";
    case 15:
      return "MATCH(" + case_wanted(in) + "," + r(1) + ",0)";
    case 16:
      return "XMATCH(" + case_wanted(in) + "," + r(1) + "," + (in.next(2) ? "2" : "0") + "," +
             (in.next(2) ? "-1" : "1") + ")";
    case 17:
      return "XLOOKUP(" + case_wanted(in) + "," + r(1) + "," + r(1) + ",\"none\")";
    case 18:
      return "IFERROR(SUM(" + r() + "),-1)&\"|\"&COUNTBLANK(" + r(1) + ")";
    case 19:
      return "MATCH(" + case_wanted(in) + "," + r(1) + "," + (in.next(2) ? "1" : "-1") + ")";
    case 20: {
      static const char* const kSearch[] = {"1", "-1", "2", "-2"};
      return "XMATCH(" + case_wanted(in) + "," + r(1) + "," + (in.next(2) ? "1" : "-1") + "," +
             kSearch[in.next(4)] + ")&\"|\"&XLOOKUP(" + case_wanted(in) + "," + r(1) + "," + r(1) +
             ",\"none\"," + (in.next(2) ? "1" : "-1") + "," + kSearch[in.next(4)] + ")";
    }
    case 21:
      return "LOOKUP(" + case_wanted(in) + "," + r(1) + (in.next(2) ? "," + r(1) : std::string()) + ")";
    case 22: {
      // Comparisons of one shape of range with single values, times a value column.
      const uint32_t r0 = 1 + in.next(kCaseRows);
      const std::string rows = std::to_string(r0) + ":";
      const std::string end = std::to_string(r0 + 1 + in.next(kCaseRows));
      auto col = [&] { const std::string c = col_name(in.next(kCaseCols)); return c + rows + c + end; };
      return "SUMPRODUCT((" + col() + "=" + case_wanted(in) + ")*(" + col() + "=" + case_wanted(in) + ")*" +
             col() + ")";
    }
    case 23:
    case 24: {
      // The same with calls made element by element on a key's side, and IF
      // choosing what the product adds.
      const uint32_t r0 = 1 + in.next(kCaseRows);
      const std::string rows = std::to_string(r0) + ":";
      const std::string end = std::to_string(r0 + 1 + in.next(kCaseRows));
      auto col = [&] { const std::string c = col_name(in.next(kCaseCols)); return c + rows + c + end; };
      static const char* const kCalls[] = {"MONTH(", "LEFT(", "ABS(", "ROUND("};
      const uint32_t call = in.next(4);
      const std::string side = std::string(kCalls[call]) + col() + (call == 1 ? ",1)" : call == 3 ? ",0)" : ")");
      const std::string keys = "(" + side + "=" + case_wanted(in) + ")*(" + col() + "=" + case_wanted(in) + ")";
      if (in.next(2) == 0) return "SUMPRODUCT(" + keys + "," + col() + ")";
      return "SUMPRODUCT(IF(" + keys + "," + col() + (in.next(2) ? ",\"\"" : "") + "))";
    }
    default:
      return "SUMIFS(" + r(1) + "," + r(1) + "," + c + "," + r(1) + "," + case_criterion(in, row) + ")";
  }
}

inline void put_cell(model::WorkbookModel& model, uint32_t row, uint32_t col, model::CellValue value,
                     std::optional<std::string> formula) {
  model::SheetCell cell{std::move(value), std::nullopt, std::nullopt};
  if (formula) cell.formula = SharedString(*formula);
  model::set_sheet_cell(model.sheets[0], row, col, std::move(cell));
}

// A case of one sheet holding the values and formulas given by A1 reference.
inline model::CellRef case_cell(std::string_view a1) { return model::parse_cell_ref(a1).value(); }

inline CacheCase sheet_case(std::vector<std::pair<std::string, model::CellValue>> values,
                            std::vector<std::pair<std::string, std::string>> formulas) {
  CacheCase c = one_sheet_case();
  for (auto& [a1, v] : values) put_cell(c.model, case_cell(a1).row, case_cell(a1).col, std::move(v), std::nullopt);
  for (auto& [a1, f] : formulas) put_cell(c.model, case_cell(a1).row, case_cell(a1).col, model::CellValue(), f);
  return c;
}

// A block of 40 rows. Column A: numbers with signed zeros and fractions,
// texts, numeric texts, Bools, an error late in the column; B: regions; C:
// keys.
inline CacheCase mixed_block() {
  std::vector<std::pair<std::string, model::CellValue>> values;
  const model::CellValue a[] = {model::CellValue::number(-0.0), model::CellValue::number(0.1), model::CellValue::number(0.2),
                         model::CellValue::text("5"),    model::CellValue::boolean(true), model::CellValue::number(-0.0),
                         model::CellValue::text(""),     model::CellValue::number(1e300), model::CellValue::number(-1e300),
                         model::CellValue::number(0.0),  model::CellValue::text("north"), model::CellValue::number(7)};
  for (int i = 0; i < 40; ++i) {
    const std::string row = std::to_string(i + 1);
    if (i % 13 != 12) values.emplace_back("A" + row, a[i % 12]);
    values.emplace_back("B" + row, model::CellValue::text(i % 3 == 0 ? "north" : (i % 3 == 1 ? "South" : "east")));
    values.emplace_back("C" + row, model::CellValue::number(static_cast<double>((i * 7) % 40)));
  }
  values.emplace_back("A35", model::CellValue::error(model::CellErrorCode::Div0));
  return sheet_case(std::move(values), {});
}


// Some block cells hold formulas (a running total of the column to the
// left, or a copy of a cell below), so the block changes while formulas
// read it; some formula cells keep a stale cached value. One column may
// hold nothing else.
inline std::optional<std::string> block_formula(ByteSource& in, uint32_t row, uint32_t col, bool always) {
  if (col == 0 || (!always && in.next(6) != 0)) return std::nullopt;
  const std::string left = col_name(col - 1);
  switch (in.next(3)) {
    case 0:
      return "SUM(" + left + "$1:" + left + std::to_string(row + 1) + ")";
    case 1:
      return left + std::to_string(row + 2);
    default:
      return "IF(" + left + std::to_string(row + 1) + "=\"north\",\"south\"," + left +
             std::to_string(row + 1) + ")";
  }
}

inline CacheCase make_cache_case(std::string_view bytes) {
  ByteSource in(bytes);
  CacheCase out = one_sheet_case();
  uint32_t rows = 4 + in.next(kCaseRows - 4);
  uint32_t formula_column = in.next(2 * kCaseCols);
  // Now and then a tall block whose formula column holds running totals of
  // the next column, a column of formulas over the total of the row above:
  // running ranges of formulas past kTallRangeRows rows, which wait on the
  // order's prefix nodes, and each total ready only once the formula beside
  // it is. Its rows below kCaseRows take numbers from their row, or those
  // formulas with stale values, and read no bytes.
  if (in.next(4) == 0) {
    rows = kTallRangeRows + 1 + in.next(kCaseRows * 3);
    formula_column = 1 + in.next(kCaseCols - 2);
  }
  // Now and then a column of days ascending down the rows with ties, as in
  // a ledger, with a cell of another kind here and there.
  const uint32_t ascending_column = in.next(3) == 0 ? in.next(kCaseCols) : kCaseCols;
  for (uint32_t row = 0; row < rows; ++row) {
    for (uint32_t col = 0; col < kCaseCols; ++col) {
      if (col == ascending_column && col != formula_column && row < kCaseRows) {
        const double day = static_cast<double>(row / 2) - 3;
        put_cell(out.model, row, col, in.next(6) == 0 ? case_value(in) : model::CellValue::number(day),
                 std::nullopt);
        continue;
      }
      if (row >= kCaseRows) {
        const std::string next = col_name(formula_column + 1);
        if (col == formula_column) {
          put_cell(out.model, row, col, model::CellValue::number(row % 3),
                   "SUM(" + next + "$1:" + next + std::to_string(row + 1) + ")");
        } else if (col == formula_column + 1) {
          put_cell(out.model, row, col, model::CellValue::number(row % 3),
                   col_name(formula_column) + std::to_string(row) + "/4+1");
        } else {
          put_cell(out.model, row, col, model::CellValue::number(static_cast<double>((row * 7 + col) % 11) - 3),
                   std::nullopt);
        }
        continue;
      }
      std::optional<std::string> formula = block_formula(in, row, col, col == formula_column);
      put_cell(out.model, row, col, formula ? model::CellValue::number(in.next(3)) : case_value(in),
               formula);
    }
  }
  const uint32_t formulas = 1 + in.next(24);
  for (uint32_t i = 0; i < formulas; ++i) {
    const uint32_t row = in.next(std::max(rows, kCaseRows) + 4);
    const uint32_t col = 5 + in.next(3);
    // Now and then filled down a few rows, as a running column is: the same
    // bytes make each copy, at its own row.
    const uint32_t copies = in.next(4) == 0 ? 2 + in.next(6) : 1;
    const ByteSource start = in;
    for (uint32_t k = 0; k < copies; ++k) {
      in = start;
      put_cell(out.model, row + k, col, model::CellValue(), case_formula(in, row + k));
    }
  }
  // An array formula spilling into the block now and then.
  if (in.next(4) == 0) {
    const uint32_t row = in.next(rows);
    put_cell(out.model, row, 4, model::CellValue(), "A1:A4*1");
    out.model.sheets[0].array_ranges.insert_or_assign(model::CellKey{row, 4}, model::one_cell_range({row, 4}));
  }
  const uint32_t edits = in.next(6);
  for (uint32_t i = 0; i < edits && !in.done(); ++i) {
    CacheCase::Edit edit;
    edit.row = in.next(rows + 2);
    edit.col = in.next(kCaseCols);
    if (in.next(4) == 0) {
      edit.formula = case_formula(in, edit.row);
    } else {
      edit.value = case_value(in);
    }
    out.edits.push_back(std::move(edit));
  }
  return out;
}

}  // namespace cmx::formula::testing

namespace cmx::formula::testing {

struct CacheRun {
  model::WorkbookModel model;
  std::vector<RecalcResult> results;
  // The sheet after each recalculation but the last, which `model` holds:
  // a copy of a sheet of a million cells costs as much as a run over it.
  std::vector<model::SheetModel> sheets;
  const model::SheetModel& sheet_after(size_t run) const {
    return run < sheets.size() ? sheets[run] : model.sheets[0];
  }
};

// Options whose recalculation budgets are the product's divided by
// `divisor`: a case scaled down as much runs them out as its full size runs
// out the real ones, for a tenth of the reads.
inline RecalcOptions with_budget_divided(RecalcOptions options, uint64_t divisor) {
  options.recalc_cells = kRecalcCellBudget / divisor;
  options.cells_per_formula = kRecalcCellsPerFormula / divisor;
  return options;
}

// The first recalculation and one after each edit, with every range read
// through the cache (`cached`, however small) or none; with the cache,
// calls over the same cells `shared` or not. A case passed as an rvalue
// lends its workbook to the run rather than having it copied.
inline CacheRun run_cache_case(CacheCase&& c, bool cached, bool shared = true) {
  CacheRun run{std::move(c.model), {}, {}};
  const RecalcOptions options{cached, 1, shared};
  auto [state, first] = recalculate_all(run.model, 45000.0, options);
  run.results.push_back(std::move(first));
  for (const CacheCase::Edit& e : c.edits) {
    run.sheets.push_back(run.model.sheets[0]);
    put_cell(run.model, e.row, e.col, e.value, e.formula);
    std::optional<std::string_view> text;
    if (e.formula) text = *e.formula;
    update_graph_cell(*state, 0, e.row, e.col, text);
    run.results.push_back(recalculate_after_edit(
        run.model, *state, {model::CellAddress{0, model::CellRef{e.row, e.col}}}, 45000.0, options));
  }
  return run;
}

inline CacheRun run_cache_case(const CacheCase& c, bool cached, bool shared = true) {
  return run_cache_case(CacheCase{c.model, c.edits}, cached, shared);
}

inline std::string describe(const model::CellValue& v) {
  switch (v.kind()) {
    case model::CellValue::Kind::Empty:
      return "Empty";
    case model::CellValue::Kind::Number:
      return "Number " + format_shortest(v.as_number()) + (std::signbit(v.as_number()) ? " (-)" : "");
    case model::CellValue::Kind::Text:
      return "Text \"" + std::string(v.as_text().substr(0, 40)) + "\"";
    case model::CellValue::Kind::Bool:
      return v.as_bool() ? "TRUE" : "FALSE";
    case model::CellValue::Kind::Error:
      return std::string(model::error_code_text(v.as_error()));
  }
  return "?";
}

inline bool same_bits(const model::CellValue& a, const model::CellValue& b) {
  if (a.is_number() && b.is_number()) {
    return std::bit_cast<uint64_t>(a.as_number()) == std::bit_cast<uint64_t>(b.as_number());
  }
  return a == b;
}

// Empty when both sheets hold the same cells with the same values (to the
// bit) and the same array areas; otherwise the first difference.
inline std::string sheet_difference(const model::SheetModel& a, const model::SheetModel& b) {
  const model::CellMap& ca = a.cells;
  const model::CellMap& cb = b.cells;
  if (ca.size() != cb.size()) return "cell counts";
  for (auto i = ca.begin(), j = cb.begin(); i != ca.end(); ++i, ++j) {
    // Named only once they differ: a name for each of millions of cells
    // costs more than comparing them.
    auto at = [&] { return model::format_cell_ref(model::CellRef{i->first.row, i->first.col}); };
    if (!(i->first == j->first)) return "cells at " + at();
    if (!same_bits(i->second.value, j->second.value)) {
      return at() + ": " + describe(i->second.value) + " / " + describe(j->second.value);
    }
  }
  if (a.array_ranges != b.array_ranges) return "array ranges";
  return {};
}

// Empty when both runs stored the same values (to the bit) and reported the
// same lists; otherwise the first difference.
inline std::string first_difference(const CacheRun& a, const CacheRun& b) {
  auto names = [](const std::vector<model::CellAddress>& list) {
    std::string out;
    for (const auto& x : list) out += model::format_cell_ref(x.cell) + " ";
    return out;
  };
  for (size_t i = 0; i < a.results.size(); ++i) {
    const RecalcResult& x = a.results[i];
    const RecalcResult& y = b.results[i];
    if (x.changed != y.changed) return "changed of run " + std::to_string(i) + ": " + names(x.changed) + "/ " + names(y.changed);
    if (x.cycles != y.cycles) return "cycles of run " + std::to_string(i);
    if (x.limited != y.limited) return "limited of run " + std::to_string(i) + ": " + names(x.limited) + "/ " + names(y.limited);
  }
  for (size_t run = 0; run < a.results.size(); ++run) {
    std::string difference = sheet_difference(a.sheet_after(run), b.sheet_after(run));
    if (!difference.empty()) return difference + " after run " + std::to_string(run);
  }
  return {};
}

// Empty when recalculating the run's last workbook whole, without the
// cache, changes no cell: a formula placed before a cell it reads took that
// cell's stale value and now takes another. Runs with cycles or cut short
// by the budget have no such fixed point and pass.
inline std::string unsettled(const CacheRun& run) {
  for (const RecalcResult& r : run.results) {
    if (!r.cycles.empty() || !r.limited.empty()) return {};
  }
  model::WorkbookModel again = run.model;
  recalculate_all(again, 45000.0, RecalcOptions{false});
  const std::string difference = sheet_difference(run.model.sheets[0], again.sheets[0]);
  return difference.empty() ? "" : "recalculating again: " + difference;
}

}  // namespace cmx::formula::testing
