// How handlers turn their unevaluated arguments into numbers, whole numbers
// and lists of numbers. A value given directly is converted; the values of a
// reference or an array are filtered (text and logical values skipped, or
// counted as 0 and 1 by the "A" collector).
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/result.h"
#include "formula/eval/evaluator.h"
#include "formula/indexes/range_cache.h"

namespace cmx::formula {

// Argument i as one finite number: Empty 0, Bool 1 or 0, Text as a number
// or else a date's whole day; a range of several cells "#VALUE!".
Result<double, model::CellErrorCode> arg_number(Args args, size_t i, EvalContext& ctx);
// arg_number truncated toward zero and saturated; a failed scalar read that
// is no reference retries with the top-left value of the array reading.
Result<int64_t, model::CellErrorCode> arg_integer(Args args, size_t i, EvalContext& ctx);

// An argument that takes a list of values and is no reference, evaluated in
// array context; in a plain formula cell a range inside it where one value
// is wanted intersects (intersect_in_lists).
EvalResult eval_list_argument(const Expr& arg, EvalContext& ctx);

// The numbers of all arguments in order (the first error ends it).
// References give their Number cells, clipped to the used area; arrays their
// Number elements; a single value is converted.
Result<std::vector<double>, model::CellErrorCode> collect_numbers(Args args, EvalContext& ctx);

// The numbers of collect_numbers folded as they come: summed in order from
// -0, counted, and the first of the smallest and of the largest kept.
struct NumberFold {
  double sum = -0.0;
  uint64_t count = 0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  void push_back(double x) {
    sum += x;
    ++count;
    min = std::min(min, x);
    max = std::max(max, x);
  }
};
// The same numbers and the same first error as collect_numbers, but a
// reference the recalculation's range cache holds is folded from the cache.
Result<NumberFold, model::CellErrorCode> fold_numbers(Args args, EvalContext& ctx);
// The same but for the sum, which it leaves NaN: windows down to one last
// row then share their folds (RangeCache::tail_fold).
Result<NumberFold, model::CellErrorCode> fold_numbers_unsummed(Args args, EvalContext& ctx);

// Whether the recalculation's range cache answers reads of the range.
bool range_cached(const SheetRange& range, const EvalContext& ctx);
// The fold of a range the cache holds, paid as a read of all its cells.
// `sum_from` is a running sum the range's numbers are added to one by one;
// without `summed` the fold's sum is left NaN; with `counts_only` (and
// without `summed`) only its counts are true.
Result<RangeFold, model::CellErrorCode> cached_range_fold(const SheetRange& range, EvalContext& ctx,
                                                          std::optional<double> sum_from = {},
                                                          bool summed = true, bool counts_only = false);

struct ArgValues {
  std::vector<model::CellValue> values;  // row-major
  bool many_values = false;              // a reference or an array
};
// One argument's values: a reference's cells (texts charged), an array's
// elements, or the one top-left value.
Result<ArgValues, model::CellErrorCode> arg_values(Args args, size_t i, EvalContext& ctx);

// collect_numbers through arg_values: the same numbers, but the texts of
// references are paid for.
Result<std::vector<double>, model::CellErrorCode> collect_arg_numbers(Args args,
                                                                      EvalContext& ctx);
// Like collect_arg_numbers, but Bool counts 1 or 0 everywhere and the text
// of a reference or an array counts 0.
Result<std::vector<double>, model::CellErrorCode> collect_numbers_a(Args args, EvalContext& ctx);

// --- Text, date and financial families ---
// arg_number truncated toward zero and saturated to 64 bits (no array retry).
Result<int64_t, model::CellErrorCode> arg_truncated(Args args, size_t i, EvalContext& ctx);
// Whether argument i exists and is not an omitted slot, as in F(a,,c).
bool arg_given(Args args, size_t i);

}  // namespace cmx::formula
