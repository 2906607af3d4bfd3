// The array-function table, the name tests and the argument readers.
#include "arrayfns/frame.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "arrayfns/array_aggregate.h"
#include "arrayfns/array_lookup.h"
#include "arrayfns/filter_sort.h"
#include "arrayfns/handlers.h"
#include "arrayfns/matrix.h"
#include "arrayfns/stacking.h"
#include "arrayfns/text_arrays.h"
#include "formula/eval/array_eval.h"
#include "formula/eval/lifted.h"
#include "formula/eval/value_coercion.h"
#include "functions/dispatch.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

// The names have to stay sorted, because the lookups below use a binary search. A name's place
// here is also its place in kArrayFnHandlers.
constexpr const auto& kArrayFnNames = kArrayFunctionNames;

// A name that is not listed gives the size of the list, a place past its end.
constexpr size_t index_of(std::string_view name) {
  for (size_t i = 0; i < kArrayFnNames.size(); ++i) {
    if (kArrayFnNames[i] == name) return i;
  }
  return kArrayFnNames.size();
}

// Handlers are placed by name, so the order of the lines does not matter and the table follows the
// name list. A listed name without a line here keeps a null handler.
constexpr std::array<ArrayFnHandler, kArrayFunctionNameCount> make_handlers() {
  std::array<ArrayFnHandler, kArrayFunctionNameCount> table{};
  // Shapes; names and lambdas; element-wise choice and INDEX.
  table[index_of("SEQUENCE")] = array_fn_sequence;
  table[index_of("TAKE")] = array_fn_take;
  table[index_of("DROP")] = array_fn_drop;
  table[index_of("EXPAND")] = array_fn_expand;
  table[index_of("CHOOSEROWS")] = array_fn_chooserows;
  table[index_of("CHOOSECOLS")] = array_fn_choosecols;
  table[index_of("TOCOL")] = array_fn_tocol;
  table[index_of("TOROW")] = array_fn_torow;
  table[index_of("WRAPROWS")] = array_fn_wraprows;
  table[index_of("WRAPCOLS")] = array_fn_wrapcols;
  table[index_of("TRANSPOSE")] = array_fn_transpose;
  table[index_of("LET")] = array_fn_let;
  table[index_of("LAMBDA")] = array_fn_lambda;
  table[index_of("MAKEARRAY")] = array_fn_makearray;
  table[index_of("MAP")] = array_fn_map;
  table[index_of("REDUCE")] = array_fn_reduce;
  table[index_of("SCAN")] = array_fn_scan;
  table[index_of("BYROW")] = array_fn_byrow;
  table[index_of("BYCOL")] = array_fn_bycol;
  table[index_of("IF")] = array_fn_if;
  table[index_of("IFERROR")] = array_fn_iferror;
  table[index_of("IFNA")] = array_fn_ifna;
  table[index_of("INDEX")] = array_fn_index;
  table[index_of("ANCHORARRAY")] = array_fn_anchorarray;
  // Filtering, sorting and distinct values.
  table[index_of("FILTER")] = array_fn_filter;
  table[index_of("SORT")] = array_fn_sort;
  table[index_of("SORTBY")] = array_fn_sortby;
  table[index_of("UNIQUE")] = array_fn_unique;
  // Stacking and the shapes of arrays and references.
  table[index_of("HSTACK")] = array_fn_hstack;
  table[index_of("VSTACK")] = array_fn_vstack;
  table[index_of("ROW")] = array_fn_row;
  table[index_of("COLUMN")] = array_fn_column;
  table[index_of("ROWS")] = array_fn_rows;
  table[index_of("COLUMNS")] = array_fn_columns;
  // Aggregates over computed arrays.
  table[index_of("SUM")] = array_fn_sum;
  table[index_of("PRODUCT")] = array_fn_product;
  table[index_of("MIN")] = array_fn_min;
  table[index_of("MAX")] = array_fn_max;
  table[index_of("AVERAGE")] = array_fn_average;
  table[index_of("COUNT")] = array_fn_count;
  table[index_of("COUNTA")] = array_fn_counta;
  table[index_of("SUMPRODUCT")] = array_fn_sumproduct;
  // Lookups over arrays.
  table[index_of("MATCH")] = array_fn_match;
  table[index_of("XMATCH")] = array_fn_xmatch;
  table[index_of("XLOOKUP")] = array_fn_xlookup;
  // Joining and splitting texts.
  table[index_of("CONCAT")] = array_fn_concat;
  table[index_of("CONCATENATE")] = array_fn_concatenate;
  table[index_of("TEXTJOIN")] = array_fn_textjoin;
  table[index_of("TEXTSPLIT")] = array_fn_textsplit;
  // Regression, matrix product and bin counts.
  table[index_of("LINEST")] = array_fn_linest;
  table[index_of("TREND")] = array_fn_trend;
  table[index_of("MMULT")] = array_fn_mmult;
  table[index_of("FREQUENCY")] = array_fn_frequency;
  return table;
}

// Being constexpr, the table is built during compilation. A misspelt name in make_handlers would
// write past the array, which a constant expression does not allow, so the build stops.
constexpr std::array<ArrayFnHandler, kArrayFunctionNameCount> kArrayFnHandlers = make_handlers();

}  // namespace

// The index is not checked: i must be below args.size(). The optional readers below test that
// before they call it.
CellValue arg_top_left(Args args, size_t i, EvalContext& ctx) {
  return top_left_value(eval_array(*args[i], ctx));
}

// Expects a name already in upper case, as the comparison is exact. An unknown name gives null.
ArrayFnHandler array_function(std::string_view upper_name) {
  auto it = std::ranges::lower_bound(kArrayFnNames, upper_name);
  if (it == kArrayFnNames.end() || *it != upper_name) return nullptr;
  return kArrayFnHandlers[static_cast<size_t>(it - kArrayFnNames.begin())];
}

// Finds the handler for a call and remembers the answer in the call node, so the name is
// normalised and searched only the first time. A call that is no array function is remembered as
// well.
std::optional<ArrayFunctionOf> array_function_of(const node::Call& call) {
  // 0: not found out yet; 1: no array function; else 2 + its place.
  static_assert(kArrayFunctionNameCount + 2 <= UINT8_MAX);
  uint8_t slot = call.array_slot.get();
  if (slot == 0) {
    // Assume no array function; a name that cannot be normalised or is not listed keeps this
    // value.
    slot = 1;
    if (std::optional<FunctionName> upper = normalise_function_name(call.name)) {
      auto it = std::ranges::lower_bound(kArrayFnNames, upper->view());
      // The offset of 2 leaves 0 and 1 free as markers: the first name in the list is stored as 2
      // and read back below as place 0.
      if (it != kArrayFnNames.end() && *it == upper->view()) slot = static_cast<uint8_t>(2 + (it - kArrayFnNames.begin()));
    }
    // The slot can be set through a const call because it only caches what the name already
    // determines.
    call.array_slot.set(slot);
  }
  if (slot == 1) return std::nullopt;
  return ArrayFunctionOf{kArrayFnHandlers[slot - 2], kArrayFnNames[slot - 2]};
}

// Walks the expression until it meets an array function. depth bounds the recursion: at 0 the
// answer is false, whatever lies deeper, so false means that none was found within the limit.
bool uses_array_function(const Expr& expr, uint32_t depth) {
  if (depth == 0) return false;
  switch (expr.kind()) {
    case Expr::Kind::Unary:
      return uses_array_function(*expr.as<node::Unary>().operand, depth - 1);
    case Expr::Kind::Percent:
      return uses_array_function(*expr.as<node::Percent>().operand, depth - 1);
    case Expr::Kind::Binary: {
      // A chain of operators is one level, however long.
      std::vector<const node::Binary*> chain;
      // For a + b + c + d the returned operand is a, and chain holds the three operators, whose
      // right sides b, c and d are tested next. A long sum thus uses up neither stack nor depth.
      if (uses_array_function(binary_chain(expr.as<node::Binary>(), chain), depth - 1)) return true;
      return std::ranges::any_of(chain, [&](const node::Binary* link) {
        return uses_array_function(*link->right, depth - 1);
      });
    }
    case Expr::Kind::RangeOp: {
      const auto& op = expr.as<node::RangeOp>();
      return uses_array_function(*op.left, depth - 1) ||
             uses_array_function(*op.right, depth - 1);
    }
    case Expr::Kind::Call: {
      const auto& call = expr.as<node::Call>();
      // A call that has a built-in id does not count by its own name, even if that name is also in
      // the array list; only its arguments can make the answer true.
      if (call.id == kNotBuiltin && is_array_function_name(call.name)) return true;
      return std::ranges::any_of(
          call.args, [&](const ExprPtr& arg) { return uses_array_function(*arg, depth - 1); });
    }
    default:
      // Every other kind of node ends the walk.
      return false;
  }
}

// Gives the argument as an array, a single value becoming 1x1. A lone error fails the read, while
// errors inside an array stay as elements for the caller to judge.
Result<ArrayValue, CellErrorCode> arg_as_array(Args args, size_t i, EvalContext& ctx) {
  if (i >= args.size()) return unexpected(CellErrorCode::Value);
  EvalResult result = eval_array(*args[i], ctx);
  if (result.is_lambda()) return unexpected(CellErrorCode::Value);
  if (result.is_array()) return std::get<ArrayValue>(std::move(result.value));
  // Lambdas and arrays have left above, so the result holds a single value here.
  CellValue& v = std::get<CellValue>(result.value);
  if (v.is_error()) return unexpected(v.as_error());
  ArrayValue one;
  one.values.push_back(std::move(v));
  one.rows = 1;
  one.cols = 1;
  return one;
}

Result<double, CellErrorCode> arg_number_or_default(Args args, size_t i, EvalContext& ctx,
                                                    double fallback) {
  if (i >= args.size()) return fallback;
  CellValue v = arg_top_left(args, i, ctx);
  // An argument left empty counts as absent, so SORT(A1:B3,,-1) still sorts by column 1.
  if (v.is_empty()) return fallback;
  return value_to_number(v);
}

// Absent and empty arguments both give an empty optional; an error value fails the read instead of
// being handed over as a value.
Result<std::optional<CellValue>, CellErrorCode> arg_optional_value(Args args, size_t i,
                                                                   EvalContext& ctx) {
  if (i >= args.size()) return std::optional<CellValue>();
  CellValue v = arg_top_left(args, i, ctx);
  if (v.is_empty()) return std::optional<CellValue>();
  if (v.is_error()) return unexpected(v.as_error());
  return std::optional<CellValue>(std::move(v));
}

// Follows arg_number_or_default: absent or empty gives the fallback, and a value that cannot be
// converted fails.
Result<bool, CellErrorCode> arg_bool_or_default(Args args, size_t i, EvalContext& ctx,
                                                bool fallback) {
  if (i >= args.size()) return fallback;
  CellValue v = arg_top_left(args, i, ctx);
  if (v.is_empty()) return fallback;
  return value_to_bool(v);
}

Result<std::vector<ArrayValue>, CellErrorCode> collect_stack_arrays(Args args, size_t first,
                                                                    size_t end,
                                                                    EvalContext& ctx) {
  std::vector<ArrayValue> arrays;
  // Reads the arguments from first up to, but not including, end. The first one that fails ends
  // the read, so later ones are not evaluated.
  for (size_t i = first; i < end; ++i) {
    CMX_ASSIGN_OR_RETURN(ArrayValue array, arg_as_array(args, i, ctx));
    arrays.push_back(std::move(array));
  }
  return arrays;
}

// Runs a built-in with unevaluated arguments and wraps its one value as a scalar, so it cannot
// deliver an array.
EvalResult call_builtin_fallback(std::string_view name, Args args, EvalContext& ctx) {
  const BuiltinId id = builtin_id_from_name(name);
  if (id == kNotBuiltin) return EvalResult::error(CellErrorCode::Name);
  // Once the evaluation is limited the call is refused with #NUM! and counted as a limit hit,
  // before any argument is looked at.
  if (ctx.shared->limited) {
    bump(ctx.shared->limit_hits);
    return EvalResult::error(CellErrorCode::Num);
  }
  uint64_t nodes = 0;
  for (const ExprPtr& arg : args) {
    // The charge is the size of all argument expressions: arguments of 3 and 5 nodes cost 8. The
    // saturating sum keeps a huge total from wrapping round to a small charge.
    nodes = saturating_add(nodes, expr_node_count(*arg));
  }
  // Charged before the call, so an exhausted budget stops the built-in from running.
  if (!charge_elements(ctx, nodes)) return EvalResult::error(CellErrorCode::Num);
  CellValue out;
  call_builtin(out, id, args, ctx);
  return EvalResult::scalar(std::move(out));
}

}  // namespace cmx::formula
