// A small workbook and the contexts to evaluate formulas against it, shared
// by the evaluator tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/number_text.h"
#include "formula/eval/array_eval.h"
#include "formula/eval/eval_context.h"
#include "formula/eval/evaluator.h"
#include "formula/eval/value_coercion.h"
#include "formula/text/parse_cache.h"
#include "formula/text/parser.h"
#include "model/cell_source.h"
#include "model/sheet_cells.h"

namespace cmx::formula::testing {

using model::CellErrorCode;
using model::CellValue;

inline CellValue num(double x) { return CellValue::number(x); }
inline CellValue txt(std::string_view s) { return CellValue::text(s); }
inline CellValue boolean(bool b) { return CellValue::boolean(b); }
inline CellValue err(CellErrorCode c) { return CellValue::error(c); }

// Readable values for failure messages.
inline std::string show(const CellValue& v) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a new kind is added. The return after the switch covers a kind none of the cases match.
  switch (v.kind()) {
    case CellValue::Kind::Empty:
      return "Empty";
    case CellValue::Kind::Number:
      return "Number " + format_shortest(v.as_number());
    case CellValue::Kind::Text:
      return "Text \"" + std::string(v.as_text()) + "\"";
    case CellValue::Kind::Bool:
      return v.as_bool() ? "TRUE" : "FALSE";
    case CellValue::Kind::Error:
      return std::string(model::error_code_text(v.as_error()));
  }
  return "?";
}

// Declaration order matters: source is built from model, so model has to come first. Tests go on
// changing cells after construction and source must see those changes in this very model, which is
// why copying is deleted.
struct Workbook {
  model::WorkbookModel model;
  model::ModelCellSource source{model};
  ParseCache cache;
  std::shared_ptr<EvalBudget> budget = std::make_shared<EvalBudget>();
  std::optional<double> now;

  // Names count from 1 while indexes count from 0: Workbook(2) gives Sheet1 at index 0 and Sheet2
  // at index 1.
  explicit Workbook(int sheets = 1) {
    for (int i = 0; i < sheets; ++i) {
      model.sheets.push_back(model::SheetModel{});
      model.sheets.back().name = "Sheet" + std::to_string(i + 1);
    }
  }
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  // Stores a plain value with no formula. The sheet index must exist and a1 must be a valid
  // reference, as neither is checked first.
  void set(uint32_t sheet, std::string_view a1, CellValue value) {
    model::CellRef ref = model::parse_cell_ref(a1).value();
    model::set_sheet_cell(model.sheets[sheet], ref.row, ref.col,
                          model::SheetCell{std::move(value), std::nullopt, std::nullopt});
  }
  // Appends without looking for an existing entry, so defining the same name twice leaves two
  // entries in the model.
  void define(std::string name, std::string formula, std::optional<uint32_t> local = {}) {
    model.defined_names.push_back(model::DefinedName{std::move(name), std::move(formula), local});
  }
  // A context for a formula in `cell` of `sheet`, sharing this workbook's budget.
  EvalContext context(uint32_t sheet = 0, std::string_view cell = "Z100") {
    return new_context(source, sheet, model::parse_cell_ref(cell).value(), now, budget, &cache,
                       model.date_system);
  }
  // The caller owns ctx, so a test can lower cells_left beforehand and read the counters
  // afterwards.
  CellValue eval(std::string_view formula, EvalContext& ctx) {
    auto tree = parse_formula(formula);
    if (!tree.has_value()) {
      // A formula that does not parse fails the test without ending it. The Empty returned then
      // still reaches the caller's comparison, but even a case that wants Empty cannot pass this
      // way.
      ADD_FAILURE() << "does not parse: " << formula;
      return CellValue();
    }
    return eval_scalar(**tree, ctx);
  }
  CellValue eval(std::string_view formula, uint32_t sheet = 0) {
    // A new context for each call keeps one formula's counters from reaching the next. Use the
    // overload taking ctx when the counters matter.
    EvalContext ctx = context(sheet);
    return eval(formula, ctx);
  }
};

// Exact equality, -0 and 0 apart.
inline ::testing::AssertionResult same_value(const CellValue& got, const CellValue& want) {
  bool same = got == want;
  // Doubles 0.0 and -0.0 compare equal, so the sign bit is compared as well: got 0.0 with want
  // -0.0 passes the first test and is turned down here.
  if (same && got.is_number() && std::signbit(got.as_number()) != std::signbit(want.as_number())) {
    same = false;
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << show(got) << ", want " << show(want);
}

// A formula and the value it must give in an ordinary cell.
struct FormulaCase {
  std::string_view formula;
  CellValue want;
};

inline void run_cases(Workbook& wb, std::span<const FormulaCase> cases) {
  for (const FormulaCase& c : cases) {
    SCOPED_TRACE(std::string(c.formula));
    EXPECT_TRUE(same_value(wb.eval(c.formula), c.want));
  }
}

// A formula evaluated in array context and its values in row-major order;
// a single value stands for a scalar result.
struct ArrayFormulaCase {
  std::string_view formula;
  std::vector<CellValue> want;
};

inline void run_array_cases(Workbook& wb, std::span<const ArrayFormulaCase> cases) {
  for (const ArrayFormulaCase& c : cases) {
    SCOPED_TRACE(std::string(c.formula));
    EvalContext ctx = wb.context();
    auto tree = parse_formula(c.formula);
    // A failed ASSERT returns from this helper, so the remaining cases are skipped, but the
    // calling test carries on. Stopping is needed because the tree is dereferenced next.
    ASSERT_TRUE(tree.has_value());
    EvalResult got = eval_array(**tree, ctx);
    // One wanted value demands a scalar result, so a one-element array would fail here rather than
    // match.
    if (c.want.size() == 1) {
      ASSERT_TRUE(got.is_scalar());
      EXPECT_TRUE(same_value(got.as_scalar(), c.want[0]));
      continue;
    }
    ASSERT_TRUE(got.is_array());
    // The sizes must agree before the loop indexes both lists. Only the count and the row-major
    // values are compared, not the numbers of rows and columns.
    ASSERT_EQ(got.as_array().values.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_TRUE(same_value(got.as_array().values[i], c.want[i])) << i;
    }
  }
}

}  // namespace cmx::formula::testing
