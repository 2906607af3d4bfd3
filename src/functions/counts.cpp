// Counts and plain averages and extremes: COUNT, COUNTA, COUNTBLANK, AVERAGE,
// AVERAGEA, MAX, MIN, MAXA and MINA.
#include <algorithm>
#include <cmath>
#include <limits>

#include "formula/eval/array_eval.h"
#include "formula/eval/value_coercion.h"
#include "functions/arg_coercion.h"
#include "functions/handlers.h"
#include "functions/stats_common.h"

namespace cmx::formula {

using model::CellErrorCode;
using model::CellValue;

namespace {

// AVERAGE and AVERAGEA, MIN, MAX, MINA and MAXA over the numbers `gather`
// folds: the sum in order from -0 and the first of the extremes.
using NumberGather = Result<NumberFold, CellErrorCode> (*)(Args, EvalContext&);

// Collects the numbers into a vector first and then folds them in that order; a collection error
// is returned before any folding.
Result<NumberFold, CellErrorCode> fold_numbers_a(Args args, EvalContext& ctx) {
  CMX_ASSIGN_OR_RETURN(std::vector<double> numbers, collect_numbers_a(args, ctx));
  NumberFold fold;
  for (double x : numbers) fold.push_back(x);
  return fold;
}

// The gather function decides which arguments count as numbers, so AVERAGE and AVERAGEA share the
// rest. An error from it comes before the test for no numbers; 2, 4 and 9 give 15 / 3 = 5.
void average_of(CellValue& out, Args args, EvalContext& ctx, NumberGather gather) {
  auto fold = gather(args, ctx);
  if (!fold.has_value()) {
    out = CellValue::error(fold.error());
  } else if (fold->count == 0) {
    out = CellValue::error(CellErrorCode::Div0);
  } else {
    out = finite_number(fold->sum / static_cast<double>(fold->count));
  }
}

// Unlike average_of, no numbers at all give 0 and not an error. Only the count and the extremes of
// the fold are read, which lets callers pass a gather that skips the sum.
void extreme_of(CellValue& out, Args args, EvalContext& ctx, NumberGather gather, bool largest) {
  auto fold = gather(args, ctx);
  if (!fold.has_value()) {
    out = CellValue::error(fold.error());
  } else if (fold->count == 0) {
    out = CellValue::number(0);
  } else {
    out = finite_number(largest ? fold->max : fold->min);
  }
}

// The range's values, whole columns and rows clipped first.
Result<std::vector<const CellValue*>, CellErrorCode> clipped_values(const SheetRange& range,
                                                                    EvalContext& ctx) {
  // The result can hold fewer cells than the range given, so a caller that cares about the cut
  // cells must compare the sizes itself.
  return read_range_values(clip_to_used(range, ctx), ctx);
}

// COUNT and COUNTA: each reference adds its cells that `counts` (for a
// cached range, what `counted` takes from its fold), anything else what
// `count_other` makes of it. Only a refused read fails.
template <typename Counts, typename Counted, typename CountOther>
void count_args(CellValue& out, Args args, EvalContext& ctx, Counts counts, Counted counted,
                CountOther count_other) {
  double count = 0;
  for (const ExprPtr& arg : args) {
    std::optional<SheetRange> range = eval_reference(*arg, ctx);
    if (!range) {
      // The callback returns a plain number and has no way to fail, so an argument that is no
      // reference can never end the count with an error.
      count += count_other(*arg);
      continue;
    }
    // Clipping comes first because both the cache test and the read work on the clipped range.
    const SheetRange clipped = clip_to_used(*range, ctx);
    if (range_cached(clipped, ctx)) {
      // The cached path must count what the cell loop below counts, so the two callbacks passed in
      // have to agree with each other.
      auto fold = cached_range_fold(clipped, ctx, std::nullopt, /*summed=*/false, /*counts_only=*/true);
      if (!fold.has_value()) {
        out = CellValue::error(fold.error());
        return;
      }
      count += static_cast<double>(counted(*fold));
      continue;
    }
    auto cells = read_range_values(clipped, ctx);
    if (!cells.has_value()) {
      out = CellValue::error(cells.error());
      return;
    }
    for (const CellValue* cell : *cells) count += counts(*cell) ? 1 : 0;
  }
  out = CellValue::number(count);
}

}  // namespace

// A direct argument is judged more loosely than a cell or an array element: TRUE written as an
// argument adds 1, while TRUE in a referenced cell or an array adds 0. Errors add nothing.
void fn_count(CellValue& out, Args args, EvalContext& ctx) {
  auto is_number = [](const CellValue& v) { return v.is_number(); };
  auto numbers = [](const RangeFold& fold) { return fold.numbers; };
  count_args(out, args, ctx, is_number, numbers, [&](const Expr& arg) -> double {
    EvalResult result = eval_list_argument(arg, ctx);
    if (result.is_array()) {
      const auto& values = result.as_array().values;
      return static_cast<double>(std::count_if(values.begin(), values.end(), is_number));
    }
    // The result is moved from only here, after the array case has returned.
    CellValue v = top_left_value(std::move(result));
    return v.is_number() || v.is_bool() || (v.is_text() && parse_number_text(v.as_text())) ? 1
                                                                                           : 0;
  });
}

// Everything but Empty counts, including errors and empty text. A cell with empty text is
// therefore counted both here and by COUNTBLANK.
void fn_counta(CellValue& out, Args args, EvalContext& ctx) {
  count_args(
      out, args, ctx, [](const CellValue& v) { return !v.is_empty(); },
      [](const RangeFold& fold) { return fold.filled; },
      [&](const Expr& arg) -> double {
        EvalResult result = eval_list_argument(arg, ctx);
        if (!result.is_array()) return top_left_value(std::move(result)).is_empty() ? 0 : 1;
        const auto& values = result.as_array().values;
        return static_cast<double>(
            std::count_if(values.begin(), values.end(), [](const CellValue& v) { return !v.is_empty(); }));
      });
}

// Needs exactly one argument and it must be a reference; anything else leaves the range absent and
// gives Value.
void fn_countblank(CellValue& out, Args args, EvalContext& ctx) {
  std::optional<SheetRange> range;
  if (args.size() == 1) range = eval_reference(*args[0], ctx);
  if (!range) {
    out = CellValue::error(CellErrorCode::Value);
    return;
  }
  auto cells = clipped_values(*range, ctx);
  if (!cells.has_value()) {
    out = CellValue::error(cells.error());
    return;
  }
  uint64_t blank = 0;
  for (const CellValue* cell : *cells) {
    if (cell->is_empty() || (cell->is_text() && cell->as_text().empty())) ++blank;
  }
  // The cells the clipping cut off are all empty.
  const uint64_t all = range->height * range->width;
  // Uses the size of the range before clipping: 1000 cells clipped to 100, of which 30 are blank,
  // give 30 + 900 = 930. The comparison guards the unsigned subtraction.
  if (all > cells->size()) blank += all - cells->size();
  out = CellValue::number(static_cast<double>(blank));
}

// With no numbers among the arguments the answer is Div0.
void fn_average(CellValue& out, Args args, EvalContext& ctx) {
  average_of(out, args, ctx, fold_numbers);
}
void fn_averagea(CellValue& out, Args args, EvalContext& ctx) {
  average_of(out, args, ctx, fold_numbers_a);
}
// The unsummed gather is enough, since extreme_of never reads the sum.
void fn_max(CellValue& out, Args args, EvalContext& ctx) {
  extreme_of(out, args, ctx, fold_numbers_unsummed, /*largest=*/true);
}
void fn_min(CellValue& out, Args args, EvalContext& ctx) {
  extreme_of(out, args, ctx, fold_numbers_unsummed, /*largest=*/false);
}
// Shares its gather with AVERAGEA and MINA, so a change to which values that gather accepts alters
// all three.
void fn_maxa(CellValue& out, Args args, EvalContext& ctx) {
  extreme_of(out, args, ctx, fold_numbers_a, /*largest=*/true);
}
void fn_mina(CellValue& out, Args args, EvalContext& ctx) {
  extreme_of(out, args, ctx, fold_numbers_a, /*largest=*/false);
}

}  // namespace cmx::formula
