// The summing and multiplying built-ins: SUM, SUMSQ, PRODUCT, SUMPRODUCT,
// MMULT, SERIESSUM, SUMIF and SUMIFS.
#include <cmath>

#include "formula/eval/array_eval.h"
#include "formula/eval/value_coercion.h"
#include "functions/arg_coercion.h"
#include "functions/clip_ranges.h"
#include "functions/criteria.h"
#include "functions/handlers.h"
#include "functions/keyed_folds.h"
#include "functions/stats_common.h"
#include "functions/value_grid.h"

namespace cmx::formula {

using model::CellErrorCode;
using model::CellValue;

namespace {

// A row-major matrix of numbers.
struct Matrix {
  // Element (r, c) sits at r * width + c, so values holds height * width entries in the order the
  // cells are read.
  std::vector<double> values;
  uint64_t height = 0;
  uint64_t width = 0;
};

// One SUMPRODUCT operand: Numbers as they are, an Error as the result,
// everything else 0.
Result<Matrix, CellErrorCode> sumproduct_operand(const Expr& arg,
                                                 const std::optional<SheetRange>& range,
                                                 EvalContext& ctx) {
  Matrix m;
  auto take = [&](const CellValue& v) -> Result<void, CellErrorCode> {
    if (v.is_error()) return unexpected(v.as_error());
    // A text or Bool is stored as 0 rather than dropped, because every element must keep its
    // position for the element-by-element multiplication.
    m.values.push_back(v.is_number() ? v.as_number() : 0.0);
    return {};
  };
  // The height and width come from the range as the caller clipped it, and the shape check in
  // fn_sumproduct compares these clipped sizes.
  if (range) {
    CMX_ASSIGN_OR_RETURN(auto cells, read_range_values(*range, ctx));
    m.height = range->height;
    m.width = range->width;
    m.values.reserve(cells.size());
    for (const CellValue* cell : cells) CMX_TRY(take(*cell));
    return m;
  }
  EvalResult result = eval_array(arg, ctx);
  if (result.is_array()) {
    const ArrayValue& array = result.as_array();
    m.height = array.rows;
    m.width = array.cols;
    m.values.reserve(array.values.size());
    for (const CellValue& v : array.values) CMX_TRY(take(v));
    return m;
  }
  // A single value goes through value_to_number and not through take, so one that cannot be
  // converted is an error here, where the same value inside an array would count as 0.
  CMX_ASSIGN_OR_RETURN(double x, value_to_number(top_left_value(std::move(result))));
  m.values.push_back(x);
  m.height = m.width = 1;
  return m;
}

// A reference (whole rows and columns clipped) or an array, every element a
// Number; an Error element is the result, any other "#VALUE!".
Result<Matrix, CellErrorCode> mmult_operand(Args args, size_t i, EvalContext& ctx) {
  CMX_ASSIGN_OR_RETURN(const ValueGrid arg, arg_grid(args, i, ctx));
  const ValueGrid grid = arg.clipped();
  // The cells are charged before the first one is read and before room is reserved, so a grid the
  // budget refuses costs no further work.
  CMX_TRY(grid.charge_all(ctx));
  Matrix m;
  m.height = grid.rows();
  m.width = grid.cols();
  m.values.reserve(grid.size());
  for (uint64_t k = 0; k < grid.size(); ++k) {
    const CellValue& v = grid[k];
    if (v.is_error()) return unexpected(v.as_error());
    if (!v.is_number()) return unexpected(CellErrorCode::Value);
    m.values.push_back(v.as_number());
  }
  return m;
}

// The Number cells of the sum range at the positions where every pair
// holds; Text, Bool and Empty cells add nothing, and the first Error cell
// there is the answer.
CellValue sum_matched_numbers(const std::vector<CriteriaPair>& pairs, const SheetRange& sum_range,
                              EvalContext& ctx) {
  // An error from the matching is passed on as it is; a good sum still goes through finite_number
  // like the other sums here.
  auto answer = match_values(pairs, sum_range, /*extremes=*/false, ctx);
  return answer.has_value() ? finite_number(answer->sum) : CellValue::error(answer.error());
}

}  // namespace

void fn_sum(CellValue& out, Args args, EvalContext& ctx) {
  // The fold starts from -0, which keeps the sign of a sum of negative zeros;
  // a sum of no numbers is plain 0.
  auto fold = fold_numbers(args, ctx);
  if (!fold.has_value()) {
    out = CellValue::error(fold.error());
    return;
  }
  // The count, not the sum, tells whether there were numbers: without it an empty fold would
  // answer with its starting -0.
  out = fold->count == 0 ? CellValue::number(0) : finite_number(fold->sum);
}

void fn_sumsq(CellValue& out, Args args, EvalContext& ctx) {
  auto numbers = collect_arg_numbers(args, ctx);
  if (!numbers.has_value()) {
    out = CellValue::error(numbers.error());
    return;
  }
  // A square is never -0, so the first number already lifts the sum to plain 0 or more. Only an
  // empty list would leave -0, and the next step answers that case itself.
  double sum = -0.0;
  for (double x : *numbers) sum += x * x;
  out = numbers->empty() ? CellValue::number(0) : finite_number(sum);
}

void fn_product(CellValue& out, Args args, EvalContext& ctx) {
  auto numbers = collect_numbers(args, ctx);
  if (!numbers.has_value()) {
    out = CellValue::error(numbers.error());
    return;
  }
  // Without this case the starting 1.0 below would become the answer for arguments that hold no
  // numbers.
  if (numbers->empty()) {
    out = CellValue::number(0);
    return;
  }
  double product = 1.0;
  for (double x : *numbers) product *= x;
  out = finite_number(product);
}

void fn_sumproduct(CellValue& out, Args args, EvalContext& ctx) {
  if (args.empty()) {
    out = CellValue::error(CellErrorCode::Value);
    return;
  }
  // The keyed form is tried first; when it gives no value, nothing has been written to out and the
  // general path below takes over.
  if (std::optional<CellValue> keyed = keyed_sumproduct(args, ProductForm::Plain, ctx)) {
    out = *std::move(keyed);
    return;
  }
  std::vector<std::optional<SheetRange>> ranges;
  ranges.reserve(args.size());
  // One entry per argument, in the same order, so that ranges[i] belongs to args[i]. An argument
  // that is no reference has an empty entry, and sumproduct_operand evaluates it as an array.
  for (const ExprPtr& arg : args) ranges.push_back(eval_reference(*arg, ctx));
  clip_reference_args(ranges, ctx);
  // The products are kept running, one per element, instead of holding every
  // operand; a shape mismatch is reported only after every operand has had
  // its chance to fail with an error of its own.
  std::vector<double> products;
  uint64_t height = 0, width = 0;
  bool mismatch = false;
  for (size_t i = 0; i < args.size(); ++i) {
    auto m = sumproduct_operand(*args[i], ranges[i], ctx);
    if (!m.has_value()) {
      out = CellValue::error(m.error());
      return;
    }
    // The first operand sets the shape the others must have, and its values become the running
    // products without a copy.
    if (i == 0) {
      height = m->height;
      width = m->width;
      products = std::move(m->values);
      continue;
    }
    // A single value is not spread over a larger operand: three cells against a lone 5 are 3 by 1
    // against 1 by 1, a mismatch. The size comparison also keeps the index k below inside both
    // lists.
    if (m->height != height || m->width != width || m->values.size() != products.size()) {
      mismatch = true;
    }
    if (mismatch) continue;
    for (size_t k = 0; k < products.size(); ++k) products[k] *= m->values[k];
  }
  if (mismatch) {
    out = CellValue::error(CellErrorCode::Value);
    return;
  }
  // For {1,2,3} and {4,5,6} the products are 4, 10 and 18, and the sum is 32.
  double sum = 0.0;
  for (double p : products) sum += p;
  out = finite_number(sum);
}

void fn_mmult(CellValue& out, Args args, EvalContext& ctx) {
  if (args.size() != 2) {
    out = CellValue::error(CellErrorCode::Value);
    return;
  }
  auto a = mmult_operand(args, 0, ctx);
  if (!a.has_value()) {
    out = CellValue::error(a.error());
    return;
  }
  auto b = mmult_operand(args, 1, ctx);
  if (!b.has_value()) {
    out = CellValue::error(b.error());
    return;
  }
  // Each number in a row of the left matrix needs a partner in a column of the right one. The loop
  // below relies on this to stay inside b's values.
  if (a->width != b->height) {
    out = CellValue::error(CellErrorCode::Value);
    return;
  }
  double sum = 0.0;
  // Only the top left element of the product is worked out: row 0 of a against column 0 of b,
  // stepping b by its width to go down one row. {1,2;3,4} by {5,6;7,8} gives 1*5 + 2*7 = 19.
  for (uint64_t k = 0; k < a->width; ++k) sum += a->values[k] * b->values[k * b->width];
  out = finite_number(sum);
}

void fn_seriessum(CellValue& out, Args args, EvalContext& ctx) {
  if (args.size() != 4) {
    out = CellValue::error(CellErrorCode::Value);
    return;
  }
  auto x = arg_number(args, 0, ctx);
  auto n = arg_number(args, 1, ctx);
  auto m = arg_number(args, 2, ctx);
  // All three numbers have been evaluated by now; of several errors the one of x wins, then n,
  // then m.
  for (const auto* r : {&x, &n, &m}) {
    if (!r->has_value()) {
      out = CellValue::error(r->error());
      return;
    }
  }
  auto coefficient_arg = arg_grid(args, 3, ctx);
  if (!coefficient_arg.has_value()) {
    out = CellValue::error(coefficient_arg.error());
    return;
  }
  const ValueGrid grid = coefficient_arg->clipped();
  if (auto paid = grid.charge_all(ctx); !paid.has_value()) {
    out = CellValue::error(paid.error());
    return;
  }
  std::vector<double> coefficients;
  for (uint64_t k = 0; k < grid.size(); ++k) {
    const CellValue& v = grid[k];
    // An empty cell takes no power of its own: the coefficients after it move up, so {2, empty, 3}
    // uses the exponents n and n + m.
    if (v.is_empty()) continue;
    if (!v.is_number()) {
      out = v.is_error() ? v : CellValue::error(CellErrorCode::Value);
      return;
    }
    coefficients.push_back(v.as_number());
  }
  double sum = 0.0;
  for (size_t i = 0; i < coefficients.size(); ++i) {
    // With x = 2, n = 1, m = 2 and the coefficients {3,5} the exponents are 1 and 3, and the sum
    // is 3*2 + 5*8 = 46.
    double exponent = static_cast<double>(i) * *m + *n;
    sum += std::pow(*x, exponent) * coefficients[i];
  }
  out = finite_number(sum);
}

void fn_sumif(CellValue& out, Args args, EvalContext& ctx) {
  auto set = build_single_criterion_set(args, /*pass_range_error=*/true, ctx);
  out = set.has_value() ? sum_matched_numbers(set->pairs, *set->value_range, ctx)
                        : CellValue::error(set.error());
}

void fn_sumifs(CellValue& out, Args args, EvalContext& ctx) {
  // The least is the sum range and one pair of a range and its criterion.
  if (args.size() < 3) {
    out = CellValue::error(CellErrorCode::Value);
    return;
  }
  // The sum range comes first in SUMIFS, so the pairs start at the second argument and args[0] is
  // handed over separately as the value range.
  std::optional<CriteriaSet> set = build_criteria_set(args.subspan(1), args[0].get(), ctx);
  if (!set) {
    out = CellValue::error(CellErrorCode::Value);
    return;
  }
  out = sum_matched_numbers(set->pairs, *set->value_range, ctx);
}

}  // namespace cmx::formula
