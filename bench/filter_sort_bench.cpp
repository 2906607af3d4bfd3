// SORT, SORTBY, UNIQUE and FILTER over a million rows in array context, with
// the per-formula budgets lifted.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>

#include "formula/eval/array_eval.h"
#include "formula/eval/eval_context.h"
#include "formula/eval/evaluator.h"
#include "formula/text/parser.h"
#include "model/cell_source.h"
#include "model/sheet_cells.h"

using namespace cmx;
using namespace cmx::formula;

namespace {

// The formula texts spell this number out, so their ranges have to change with it.
constexpr uint32_t kRows = 1'000'000;

// A: pseudo-random numbers in [0, 1); B: one of 1,000 whole numbers;
// C: one of 50,000 texts.
struct Book {
  model::WorkbookModel model;
  model::ModelCellSource source{model};
  Book() {
    model.sheets.emplace_back();
    model.sheets.back().name = "Sheet1";
    // A fixed seed gives the same cells on every run, which keeps timings and the reported
    // counters comparable.
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    // A linear congruential generator that relies on unsigned wraparound at 2^64. The shift drops
    // the 11 lowest bits, which are the least random in such a generator, and leaves 53.
    auto next = [&] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return state >> 11;
    };
    for (uint32_t row = 0; row < kRows; ++row) {
      auto& sheet = model.sheets[0];
      // A double represents 53-bit integers exactly, and the largest, 2^53 - 1, divided by 2^53 is
      // still below 1. Each row draws three times in column order, so adding or moving a draw
      // changes the data in all columns.
      const double x = static_cast<double>(next()) / static_cast<double>(uint64_t{1} << 53);
      model::set_sheet_cell(sheet, row, 0, model::SheetCell{model::CellValue::number(x), {}, {}});
      model::set_sheet_cell(sheet, row, 1,
                            model::SheetCell{model::CellValue::number(next() % 1000), {}, {}});
      model::set_sheet_cell(
          sheet, row, 2,
          model::SheetCell{model::CellValue::text("key" + std::to_string(next() % 50000)), {}, {}});
    }
  }
};

// Parses once, evaluates in array context per iteration, and keeps the last result so its shape
// can be reported after timing.
void run(benchmark::State& state, const char* text) {
  static Book book;
  ExprPtr tree = parse_formula(text).value();
  EvalResult last;
  for (auto _ : state) {
    EvalContext ctx = new_context(book.source, 0, model::CellRef{0, 10, false, false}, 45000.0,
                                  nullptr, nullptr, model::DateSystem::V1900);
    // The budgets belong to the context, so they are raised again for each new one.
    ctx.shared->cells_left = UINT64_MAX;
    ctx.shared->bytes_left = UINT64_MAX;
    EvalResult result = eval_array(*tree, ctx);
    if (!result.is_array()) state.SkipWithError("no array");
    benchmark::DoNotOptimize(result);
    // Moved, not copied, since the result can hold a million values.
    last = std::move(result);
  }
  // For the peer script: the result's row count and its first value.
  if (last.is_array()) {
    state.counters["rows"] = static_cast<double>(last.as_array().rows);
    const model::CellValue& first = last.as_array().values.front();
    // A text result reports 0 here, as in the benchmarks over column C.
    state.counters["first"] = first.is_number() ? first.as_number() : 0;
  }
  // Items are input rows, not result rows: UNIQUE over column B returns at most 1,000 rows but
  // still counts a million.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}

void BM_SortNumbers(benchmark::State& state) { run(state, "SORT(A1:A1000000)"); }
BENCHMARK(BM_SortNumbers)->Unit(benchmark::kMillisecond);

void BM_SortTextsDescending(benchmark::State& state) {
  // The 1 picks the first column of the range as key and the -1 asks for descending order.
  run(state, "SORT(C1:C1000000,1,-1)");
}
BENCHMARK(BM_SortTextsDescending)->Unit(benchmark::kMillisecond);

void BM_SortByTwoKeys(benchmark::State& state) {
  // B ascending, then A descending. B has only 1,000 distinct values, so about 1,000 rows tie on
  // each and the second key decides much of the order.
  run(state, "SORTBY(A1:A1000000,B1:B1000000,1,A1:A1000000,-1)");
}
BENCHMARK(BM_SortByTwoKeys)->Unit(benchmark::kMillisecond);

void BM_UniqueNumbers(benchmark::State& state) { run(state, "UNIQUE(B1:B1000000)"); }
BENCHMARK(BM_UniqueNumbers)->Unit(benchmark::kMillisecond);

void BM_UniqueTexts(benchmark::State& state) { run(state, "UNIQUE(C1:C1000000)"); }
BENCHMARK(BM_UniqueTexts)->Unit(benchmark::kMillisecond);

void BM_FilterHalf(benchmark::State& state) {
  // The condition is itself a million-entry array, built before filtering. A is spread evenly over
  // [0, 1), so about half the rows pass.
  run(state, "FILTER(A1:A1000000,A1:A1000000>0.5)");
}
BENCHMARK(BM_FilterHalf)->Unit(benchmark::kMillisecond);

}  // namespace
