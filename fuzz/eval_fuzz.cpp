// Fuzzes evaluation: any text that parses is evaluated in scalar context
// (with and without implicit intersection) and in array context on a small
// workbook (cells of every kind, defined names,
// a name that refers to itself, a table); the number, time and date text
// readers run on the raw input too. No crash, no hang, and the budgets hold.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formula/eval/array_eval.h"
#include "formula/eval/eval_context.h"
#include "formula/eval/evaluator.h"
#include "formula/eval/value_coercion.h"
#include "formula/text/parse_cache.h"
#include "formula/text/parser.h"
#include "model/cell_source.h"
#include "model/sheet_cells.h"

using namespace cmx;
using namespace cmx::formula;

namespace {

// Members are initialised in the order they are declared and source takes model, so model has to
// stay first.
struct Book {
  model::WorkbookModel model;
  model::ModelCellSource source{model};
  ParseCache cache;

  void set(uint32_t sheet, uint32_t row, uint32_t col, model::CellValue v) {
    model::set_sheet_cell(model.sheets[sheet], row, col, model::SheetCell{std::move(v), {}, {}});
  }

  Book() {
    for (const char* name : {"Sheet1", "Data Sheet"}) {
      model.sheets.emplace_back();
      model.sheets.back().name = name;
    }
    // Column A climbs from -4 in steps of 1.5, so row index 4 holds 2 and the last row 24.5.
    // Column B alternates "12" and "x", giving text that reads as a number beside text that does
    // not.
    for (uint32_t r = 0; r < 20; ++r) {
      set(0, r, 0, model::CellValue::number(r * 1.5 - 4));
      set(0, r, 1, model::CellValue::text(r % 2 ? "x" : "12"));
    }
    set(0, 0, 2, model::CellValue::boolean(true));
    set(0, 1, 2, model::CellValue::error(model::CellErrorCode::Div0));
    set(0, 2, 2, model::CellValue::text("2024-01-15"));
    set(0, 3, 2, model::CellValue::text("10:30 PM"));
    set(1, 0, 0, model::CellValue::text("Region"));
    set(1, 0, 1, model::CellValue::text("Amount"));
    // Five data rows below the headers, with amounts 10 to 50, which the Sales table further down
    // covers.
    for (uint32_t r = 1; r < 6; ++r) {
      set(1, r, 0, model::CellValue::text(r % 2 ? "North" : "South"));
      set(1, r, 1, model::CellValue::number(r * 10));
    }
    set(1, 99, 3, model::CellValue::number(1));
    // Totals of their own, which SUBTOTAL and AGGREGATE leave out.
    model::set_sheet_cell(model.sheets[0], 4, 2,
                          model::SheetCell{model::CellValue::number(7), SharedString("SUBTOTAL(9,A1:A20)"), {}});
    model::set_sheet_cell(model.sheets[0], 5, 2,
                          model::SheetCell{model::CellValue::number(8), SharedString("aggregate(9,6,A1:C5"), {}});
    model.defined_names.push_back({"Rate", "=0.07", std::nullopt});
    model.defined_names.push_back({"Rng", "=Sheet1!$A$1:$B$5", std::nullopt});
    // Loop names itself, while Ping and Pong name each other. Following the names alone never
    // ends, so the evaluator has to notice the cycle.
    model.defined_names.push_back({"Loop", "=Loop+1", std::nullopt});
    model.defined_names.push_back({"Ping", "=Pong*2", std::nullopt});
    model.defined_names.push_back({"Pong", "=SUM(Ping,Rng)", std::nullopt});
    // The only name here that carries a sheet index; the main loop evaluates from that sheet and
    // from the other one.
    model.defined_names.push_back({"Local", "={1,2;3,4}", uint32_t{1}});
    model.defined_names.push_back({"Twice", "=LAMBDA(x,x*2)", std::nullopt});
    // Recursion through a name: Again(3) counts down to 0 and adds 1 three times, giving 3. A
    // large argument in the input drives the depth of lambda calls up.
    model.defined_names.push_back({"Again", "=LAMBDA(n,IF(n<=0,0,Again(n-1)+1))", std::nullopt});
    model.tables.push_back(model::WorkbookTable{
        "Sales", {"Region", "Amount"},
        model::CellRange{{0, 0, false, false}, {5, 1, false, false}}, 1, 1, 0});
  }
};

EvalContext context(const Book& book, uint32_t sheet) {
  return new_context(book.source, sheet, model::CellRef{7, 1, false, false}, 45'000.5, nullptr,
                     &book.cache, model::DateSystem::V1900);
}

// The counters hold what is left, so a value above the starting budget means the accounting went
// wrong, for example by wrapping below zero.
void check_budgets(const EvalContext& ctx) {
  if (ctx.shared->cells_left > kFormulaCellBudget || ctx.shared->bytes_left > kFormulaByteBudget) {
    std::abort();
  }
  // Everything pushed or counted during evaluation must be undone on every way out, including
  // those that end in an error or a stopped recursion.
  if (!ctx.shared->scopes.empty() || !ctx.shared->name_stack.empty()) std::abort();
  if (ctx.shared->eval_depth != 0) std::abort();
  if (ctx.shared->lambda_depth != 0) std::abort();
}

// The value count must match the shape, so 2 rows by 3 columns need 6 values. A single value has
// to come back as a scalar, never as a 1 by 1 array.
void check_result(const EvalResult& result) {
  if (!result.is_array()) return;
  const ArrayValue& a = result.as_array();
  if (a.rows == 0 || a.cols == 0 || a.rows * a.cols != a.values.size() ||
      a.values.size() > kMaxArrayCells || a.values.size() == 1) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and const, so every input is evaluated against the same workbook.
  static const Book book;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)parse_number_text(text);
  (void)parse_time_text(text);
  (void)parse_date_text(text, 45'000.5);
  (void)parse_date_text(text, std::nullopt);
  (void)parse_date_time_text(text, 45'000.5);

  auto parsed = parse_formula(text);
  if (!parsed) return 0;
  const Expr& tree = **parsed;
  // A reference without a sheet name reads other cells on each pass: A1 is -4 on the first sheet
  // and "Region" on the second.
  for (uint32_t sheet : {0u, 1u}) {
    // Each mode gets a context of its own, so a budget check judges one evaluation and not the sum
    // of several.
    EvalContext scalar_ctx = context(book, sheet);
    (void)eval_scalar(tree, scalar_ctx);
    check_budgets(scalar_ctx);

    // As a plain cell of a stored workbook: ranges intersect with B8.
    EvalContext stored_ctx = context(book, sheet);
    stored_ctx.implicit_intersection = true;
    stored_ctx.formula_book = &book.model;
    (void)eval_scalar(tree, stored_ctx);
    check_budgets(stored_ctx);

    EvalContext array_ctx = context(book, sheet);
    EvalResult result = eval_array(tree, array_ctx);
    check_result(result);
    check_budgets(array_ctx);
  }
  return 0;
}
