// Aggregates whose arguments may be computed arrays. Each evaluates its
// arguments once; when none is an array the built-in answers instead, given
// the values already computed, so an ordinary call behaves exactly as the
// built-in.
#include "arrayfns/array_aggregate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "formula/eval/array_eval.h"
#include "formula/eval/value_coercion.h"
#include "functions/keyed_folds.h"
#include "functions/stats_common.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

// Computes spreadsheet aggregates in stages, each tried only when the one before gives no answer.
// SUM, COUNT, AVERAGE, MIN, MAX and SUMPRODUCT first ask for a keyed fold, which can answer
// without evaluating the arguments here. Otherwise eval_all computes the arguments, and any_array
// decides between the built-in and the array path. On the array path most functions gather their
// numbers into one vector that reduce_numbers folds, while COUNTA counts values directly and
// SUMPRODUCT walks its arguments position by position. The results stay parallel to the arguments
// throughout, since later steps look back at the expression behind a result.
enum class Reducer : uint8_t { Sum, Product, Min, Max, Average, Count };

// An error is an ordinary result here and does not stop the loop, so result i always belongs to
// argument i.
std::vector<EvalResult> eval_all(Args args, EvalContext& ctx) {
  std::vector<EvalResult> results;
  results.reserve(args.size());
  for (const ExprPtr& arg : args) results.push_back(eval_array(*arg, ctx));
  return results;
}

bool any_array(const std::vector<EvalResult>& results) {
  return std::ranges::any_of(results, [](const EvalResult& r) { return r.is_array(); });
}

// The built-in's answer from arguments already evaluated, none an array: a
// computed value that is no reference stands in for its expression. Taking
// the expression again would evaluate it a second time, and nested
// aggregates would then cost twice as much with every level.
EvalResult builtin_with_values(std::string_view name, Args args, const std::vector<EvalResult>& results,
                               EvalContext& ctx) {
  std::vector<ExprPtr> given(args.begin(), args.end());
  for (size_t i = 0; i < given.size(); ++i) {
    // A lambda has no scalar to put into a literal, so its expression is kept.
    if (results[i].is_array() || results[i].is_lambda()) continue;
    // Only calls and operators are replaced. Other kinds, such as plain references, pass through
    // as written.
    switch (args[i]->kind()) {
      case Expr::Kind::Call:
      case Expr::Kind::Unary:
      case Expr::Kind::Binary:
      case Expr::Kind::Percent:
        break;
      default:
        continue;
    }
    // A call can itself yield a reference, as OFFSET does; it stays an expression so that the
    // built-in still sees cells and not an operand.
    if (eval_reference(*args[i], ctx)) continue;
    given[i] = make_expr(node::Literal{results[i].as_scalar()});
  }
  return call_builtin_fallback(name, given, ctx);
}

// A value read from a cell or an array element: numbers only; errors end
// the call unless skipped.
Result<void, CellErrorCode> collect_stored(const CellValue& v, bool skip_errors,
                                           std::vector<double>& numbers) {
  // Text, booleans and empties meet neither test and add nothing: the array {1,"2",TRUE}
  // contributes just the 1.
  if (v.is_number()) numbers.push_back(v.as_number());
  if (v.is_error() && !skip_errors) return unexpected(v.as_error());
  return {};
}

// Arguments are read from left to right, so where errors are not skipped the leftmost one becomes
// the answer.
Result<std::vector<double>, CellErrorCode> numbers_of_results(
    Args args, const std::vector<EvalResult>& results, EvalContext& ctx, bool skip_errors) {
  std::vector<double> numbers;
  for (size_t i = 0; i < results.size(); ++i) {
    const EvalResult& r = results[i];
    if (r.is_lambda()) return unexpected(CellErrorCode::Value);
    if (r.is_array()) {
      for (const CellValue& v : r.as_array().values) CMX_TRY(collect_stored(v, skip_errors, numbers));
      continue;
    }
    // A reference to one cell gives a scalar, yet its value follows the rules for stored values:
    // the text "5" in a cell adds nothing, while "5" computed by an expression goes through
    // operand_number and adds 5.
    if (eval_reference(*args[i], ctx)) {
      CMX_TRY(collect_stored(r.as_scalar(), skip_errors, numbers));
      continue;
    }
    CMX_ASSIGN_OR_RETURN(double x, operand_number(r.as_scalar()));
    numbers.push_back(x);
  }
  return numbers;
}

CellValue reduce_numbers(Reducer reducer, const std::vector<double>& xs) {
  switch (reducer) {
    case Reducer::Sum: {
      if (xs.empty()) return CellValue::number(0);
      // Negative zero is the true neutral element of floating-point addition: starting from +0.0
      // would turn a sum of nothing but -0.0 into +0.0. The empty case has returned already, so
      // the start value itself never escapes.
      double sum = -0.0;
      for (double x : xs) sum += x;
      return finite_number(sum);
    }
    case Reducer::Product: {
      double product = 1;
      for (double x : xs) product *= x;
      return finite_number(product);
    }
    case Reducer::Min:
      // min_element returns the end iterator for an empty vector, which must not be dereferenced.
      if (xs.empty()) return CellValue::number(0);
      return finite_number(*std::ranges::min_element(xs));
    case Reducer::Max:
      if (xs.empty()) return CellValue::number(0);
      return finite_number(*std::ranges::max_element(xs));
    case Reducer::Average: {
      // Answers before the division, which would otherwise be zero by zero.
      if (xs.empty()) return CellValue::error(CellErrorCode::Div0);
      double sum = -0.0;
      for (double x : xs) sum += x;
      return finite_number(sum / static_cast<double>(xs.size()));
    }
    // Count needs just the size of the vector, taken by the return after the switch.
    case Reducer::Count:
      break;
  }
  return CellValue::number(static_cast<double>(xs.size()));
}

// The fold of one expression over ranges, where what the cache keeps for it
// answers (a pivot of SUM(IF(...)) cells reads one group each).
std::optional<CellValue> keyed_answer(Args args, Reducer reducer, EvalContext& ctx) {
  // A keyed fold covers one expression; the folds of several arguments are not combined here.
  if (args.size() != 1) return std::nullopt;
  switch (reducer) {
    case Reducer::Sum:
      return keyed_numbers(*args[0], NumbersFold::Sum, ctx);
    case Reducer::Count:
      return keyed_numbers(*args[0], NumbersFold::Count, ctx);
    case Reducer::Average:
      return keyed_numbers(*args[0], NumbersFold::Average, ctx);
    case Reducer::Max:
      return keyed_numbers(*args[0], NumbersFold::Max, ctx);
    case Reducer::Min:
      return keyed_numbers(*args[0], NumbersFold::Min, ctx);
    // No keyed fold is requested for products, so PRODUCT goes on to evaluate its arguments.
    case Reducer::Product:
      break;
  }
  return std::nullopt;
}

// The name selects the built-in and the reducer selects the array fold, so the two must denote the
// same function; otherwise the answer would change with whether an argument is an array.
EvalResult aggregate_array(Args args, EvalContext& ctx, std::string_view name, Reducer reducer) {
  // Has to come before eval_all, because the saving lies in not computing the whole array.
  if (std::optional<CellValue> keyed = keyed_answer(args, reducer, ctx)) return EvalResult::scalar(*std::move(keyed));
  std::vector<EvalResult> results = eval_all(args, ctx);
  if (!any_array(results)) return builtin_with_values(name, args, results, ctx);
  // COUNT alone passes over errors stored in arrays and cells: over {1,#N/A,3} it collects 1 and 3
  // and answers 2, where SUM answers #N/A.
  auto numbers = numbers_of_results(args, results, ctx, reducer == Reducer::Count);
  if (!numbers.has_value()) return EvalResult::error(numbers.error());
  return EvalResult::scalar(reduce_numbers(reducer, *numbers));
}

// Works on the results directly and not through numbers_of_results, because errors and text count
// too: {1,#N/A} together with a text operand gives 3.
EvalResult counta(Args args, EvalContext& ctx) {
  std::vector<EvalResult> results = eval_all(args, ctx);
  if (!any_array(results)) return builtin_with_values("COUNTA", args, results, ctx);
  uint64_t count = 0;
  for (const EvalResult& r : results) {
    if (r.is_lambda()) return EvalResult::error(CellErrorCode::Value);
    if (r.is_array()) {
      count += static_cast<uint64_t>(
          std::ranges::count_if(r.as_array().values, [](const CellValue& v) { return !v.is_empty(); }));
    } else if (!r.as_scalar().is_empty()) {
      ++count;
    }
  }
  return EvalResult::scalar(CellValue::number(static_cast<double>(count)));
}

// Text and empties become 0 and not an error, so a heading inside a column cancels its own row and
// leaves the other rows in the sum.
Result<double, CellErrorCode> product_factor(const CellValue& v) {
  if (v.is_error()) return unexpected(v.as_error());
  if (v.is_number()) return v.as_number();
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  return 0.0;
}

// Walks a grid as high as the highest argument and as wide as the widest, and adds up the product
// of the arguments at each position: {1,2} with {3,4} gives 1*3 + 2*4 = 11.
Result<CellValue, CellErrorCode> sumproduct(Args args, EvalContext& ctx,
                                            const std::vector<EvalResult>& results) {
  uint64_t rows = 1;
  uint64_t cols = 1;
  uint64_t paid = 0;
  for (const EvalResult& r : results) {
    rows = std::max(rows, r.rows());
    cols = std::max(cols, r.cols());
    if (r.is_array()) paid += r.rows() * r.cols();
  }
  uint64_t cells = 0;
  uint64_t work = std::numeric_limits<uint64_t>::max();
  if (!__builtin_mul_overflow(rows, cols, &cells) &&
      !__builtin_mul_overflow(cells, uint64_t{args.size()}, &work)) {
    // The arrays' own elements are deducted from the charge. Two 100 by 1 arrays need 200 reads
    // and leave nothing to pay; a 100 by 1 with a 1 by 50 array spans 5,000 positions, so 10,000
    // reads less 150 leave 9,850.
    work = work > paid ? work - paid : 0;
  }
  // Charged before the loops, so a call over its allowance ends without walking the grid.
  if (!charge_elements(ctx, work)) return unexpected(CellErrorCode::Num);
  double sum = 0;
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t c = 0; c < cols; ++c) {
      double product = 1;
      for (const EvalResult& arg : results) {
        // Every factor is read even once the product is 0, so an error is never hidden by a zero
        // beside it. The first error met row by row is the answer.
        CMX_ASSIGN_OR_RETURN(double x, product_factor(array_element_at(arg, r, c)));
        product *= x;
      }
      sum += product;
    }
  }
  return finite_number(sum);
}

EvalResult sumproduct_handler(Args args, EvalContext& ctx) {
  if (std::optional<CellValue> keyed = keyed_sumproduct(args, ProductForm::Array, ctx)) {
    return EvalResult::scalar(*std::move(keyed));
  }
  std::vector<EvalResult> results = eval_all(args, ctx);
  // Past this point at least one result is an array, which is the case sumproduct is meant for.
  if (!any_array(results)) return builtin_with_values("SUMPRODUCT", args, results, ctx);
  auto value = sumproduct(args, ctx, results);
  if (!value.has_value()) return EvalResult::error(value.error());
  return EvalResult::scalar(std::move(*value));
}

}  // namespace

// Stricter than collect_stored: text that is no number is an error here, where stored text is
// passed over.
Result<double, CellErrorCode> operand_number(const CellValue& v) {
  switch (v.kind()) {
    case CellValue::Kind::Number:
      if (!std::isfinite(v.as_number())) return unexpected(CellErrorCode::Num);
      return v.as_number();
    case CellValue::Kind::Text: {
      std::optional<double> x = parse_number_text(v.as_text());
      if (!x) return unexpected(CellErrorCode::Value);
      return *x;
    }
    case CellValue::Kind::Bool:
      return v.as_bool() ? 1.0 : 0.0;
    case CellValue::Kind::Empty:
      return 0.0;
    // Leaves the switch for the final return, the one place where as_error is valid because the
    // other kinds have returned.
    case CellValue::Kind::Error:
      break;
  }
  return unexpected(v.as_error());
}

void array_fn_sum(EvalResult& out, Args args, EvalContext& ctx) {
  out = aggregate_array(args, ctx, "SUM", Reducer::Sum);
}
void array_fn_product(EvalResult& out, Args args, EvalContext& ctx) {
  out = aggregate_array(args, ctx, "PRODUCT", Reducer::Product);
}
void array_fn_min(EvalResult& out, Args args, EvalContext& ctx) {
  out = aggregate_array(args, ctx, "MIN", Reducer::Min);
}
void array_fn_max(EvalResult& out, Args args, EvalContext& ctx) {
  out = aggregate_array(args, ctx, "MAX", Reducer::Max);
}
void array_fn_average(EvalResult& out, Args args, EvalContext& ctx) {
  out = aggregate_array(args, ctx, "AVERAGE", Reducer::Average);
}
void array_fn_count(EvalResult& out, Args args, EvalContext& ctx) {
  out = aggregate_array(args, ctx, "COUNT", Reducer::Count);
}
// Takes no Reducer, since COUNTA looks at whether values are empty and not at numbers.
void array_fn_counta(EvalResult& out, Args args, EvalContext& ctx) { out = counta(args, ctx); }
void array_fn_sumproduct(EvalResult& out, Args args, EvalContext& ctx) {
  out = sumproduct_handler(args, ctx);
}

}  // namespace cmx::formula
