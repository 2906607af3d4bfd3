// eval_array, array constants, range reads as arrays, the lazy XLOOKUP
// fallback and splitting at delimiters.
#include "formula/eval/array_eval.h"

#include <algorithm>
#include <utility>

#include "arrayfns/frame.h"
#include "arrayfns/handlers.h"
#include "arrayfns/let_lambda.h"
#include "formula/eval/lifted.h"
#include "formula/eval/names.h"
#include "functions/dispatch.h"
#include "model/workbook.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

// Evaluates a syntax tree in array context. eval_array switches on the node kind and the helpers
// call back into it for operands and elements, so its depth guard covers the recursion. Operators
// go through element_wise, which settles and charges the shape before computing; ranges go through
// range_result, which picks one intersected value or the cells. How a range is read depends on
// settings in EvalContext that scopes change on the way down and that must be back in place for
// the next sibling. Refused charges come back as "#NUM!" results.
EvalResult error_result(CellErrorCode code) { return EvalResult::error(code); }

// The array functions that choose among values (their conditions and
// values are value places, a reference they hand on stays one), so that a
// list argument of a plain cell intersects its ranges inside them too. The
// others read their arguments whole: arrays, or lists whose references are
// read whole anyway.
bool chooses_values(std::string_view upper) {
  return upper == "IF" || upper == "IFERROR" || upper == "IFNA";
}

// Settles the shape of an element-by-element result before any element is
// computed: too large gives "#NUM!" without marking the evaluation limited,
// a refused element charge "#NUM!" with it.
std::optional<CellErrorCode> reserve_shape(uint64_t rows, uint64_t cols, EvalContext& ctx,
                                           uint64_t& cells) {
  // The overflow test comes first, since a wrapped product could look small enough to pass the
  // limit.
  if (__builtin_mul_overflow(rows, cols, &cells) || cells > kMaxArrayCells) {
    return CellErrorCode::Num;
  }
  if (!charge_elements(ctx, cells)) return CellErrorCode::Num;
  return std::nullopt;
}

// Calls op row by row, left to right, the order in which the builder's values are laid out. The
// first value the builder refuses ends the work, and its error becomes the whole result.
template <typename Op>
EvalResult element_wise(uint64_t rows, uint64_t cols, EvalContext& ctx, Op op) {
  uint64_t cells = 0;
  if (auto failed = reserve_shape(rows, cols, ctx, cells)) return error_result(*failed);
  ArrayBuilder builder(ctx, cells);
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t c = 0; c < cols; ++c) {
      auto pushed = push_array_value(builder, op(r, c));
      if (!pushed.has_value()) return error_result(pushed.error());
    }
  }
  return make_array(rows, cols, std::move(builder));
}

// The scope has to last until eval_array returns, because ranges met anywhere below are read under
// this setting.
EvalResult eval_value_operand(const Expr& expr, EvalContext& ctx) {
  ValueOperandScope scope(ctx, /*operand=*/true);
  return eval_array(expr, ctx);
}

[[gnu::noinline]] EvalResult eval_unary_array(const node::Unary& unary, EvalContext& ctx) {
  EvalResult operand = eval_value_operand(*unary.operand, ctx);
  // An operand that is no array is computed once, with no shape reserved and no elements charged
  // here.
  if (!operand.is_array()) {
    return EvalResult::scalar(unary_operation(unary.plus, top_left_value(std::move(operand))));
  }
  return element_wise(operand.rows(), operand.cols(), ctx, [&](uint64_t r, uint64_t c) {
    return unary_operation(unary.plus, array_element_at(operand, r, c));
  });
}

[[gnu::noinline]] EvalResult eval_percent_array(const node::Percent& percent, EvalContext& ctx) {
  EvalResult operand = eval_value_operand(*percent.operand, ctx);
  if (!operand.is_array()) {
    return EvalResult::scalar(percent_operation(top_left_value(std::move(operand))));
  }
  return element_wise(operand.rows(), operand.cols(), ctx, [&](uint64_t r, uint64_t c) {
    return percent_operation(array_element_at(operand, r, c));
  });
}

EvalResult combine_binary_array(BinaryOp op, EvalResult left, EvalResult right, EvalContext& ctx) {
  if (left.is_scalar() && right.is_scalar()) {
    return EvalResult::scalar(binary_operation(op, left.as_scalar(), right.as_scalar(), ctx));
  }
  // A 3×1 column with a 1×4 row gives 3×4. array_element_at is then asked for places past an
  // operand's own edge, such as (2, 3) on both sides, and that is where broadcasting happens.
  const uint64_t rows = std::max(left.rows(), right.rows());
  const uint64_t cols = std::max(left.cols(), right.cols());
  return element_wise(rows, cols, ctx, [&](uint64_t r, uint64_t c) {
    return binary_operation(op, array_element_at(left, r, c), array_element_at(right, r, c), ctx);
  });
}

[[gnu::noinline]] EvalResult eval_binary_array(const node::Binary& bin, EvalContext& ctx) {
  // Both sides always: an unknown call on the right is counted even when the
  // left side is already an error.
  ShortChain chain;
  // Starts from the leftmost operand and folds the links onto it in order: 1+2+3 starts at 1, adds
  // 2, then adds 3. The loop keeps a long chain from using one level of evaluation depth per
  // operator.
  EvalResult value = eval_value_operand(binary_chain(bin, chain), ctx);
  for (const node::Binary* link : chain) {
    EvalResult right = eval_value_operand(*link->right, ctx);
    value = combine_binary_array(link->op, std::move(value), std::move(right), ctx);
  }
  return value;
}

[[gnu::noinline]] EvalResult eval_constant_array(const node::Array& array, EvalContext& ctx) {
  const uint64_t count = array.elements.size();
  // The zero test must precede the remainder, which would divide by zero. Six elements in 2
  // columns make 3 rows; five in 2 columns give "#VALUE!".
  if (array.columns == 0 || count % array.columns != 0) return error_result(CellErrorCode::Value);
  return eval_array_constant(array.elements, count / array.columns, array.columns, ctx);
}

// A reference read whole, or the expression's single value when it is none.
EvalResult reference_or_value(const Expr& expr, EvalContext& ctx) {
  // Tried first, because a scalar read would lose the shape. When it yields no range, the
  // expression is evaluated as a scalar instead.
  if (std::optional<SheetRange> range = eval_reference(expr, ctx)) return range_result(*range, ctx);
  return EvalResult::scalar(eval_scalar(expr, ctx));
}

[[gnu::noinline]] EvalResult eval_name_array(const Expr& expr, EvalContext& ctx) {
  const auto& name = expr.as<node::Name>();
  std::optional<ScopeBinding> binding =
      find_scope_binding(name.scope.has_value(), name.name, ctx.shared->scopes);
  // A binding in scope hides a defined name of the same spelling, which is looked up only when no
  // binding is found.
  if (!binding) return eval_defined_name_array(name, ctx);
  const EvalResult& bound = *binding->value;
  if (bound.is_array()) {
    // A bound array is copied, and paid for, at every use.
    const ArrayValue& array = bound.as_array();
    // This charge and the one for text bytes both precede the copy made by the return below, so a
    // refusal copies nothing.
    if (!charge_elements(ctx, array.values.size())) return error_result(CellErrorCode::Num);
    uint64_t bytes = 0;
    for (const CellValue& v : array.values) {
      if (v.is_text()) bytes = saturating_add(bytes, v.as_text().size());
    }
    if (!charge_bytes(ctx, bytes)) return error_result(CellErrorCode::Num);
  }
  return bound;
}

[[gnu::noinline]] EvalResult eval_range_array(const Expr& expr, EvalContext& ctx) {
  std::optional<SheetRange> range = eval_reference(expr, ctx);
  // No fallback to a scalar here, unlike reference_or_value: a range node without a reference is
  // "#REF!".
  if (!range) return error_result(CellErrorCode::Ref);
  return range_result(*range, ctx);
}

[[gnu::noinline]] EvalResult eval_table_array(const node::TableRef& ref, EvalContext& ctx) {
  auto range = table_reference(ref, ctx);
  if (!range.has_value()) return error_result(range.error());
  return range_result(*range, ctx);
}

// The order of the tests matters. An array function may have no built-in id, so array_function_of
// must be asked before kNotBuiltin is taken to mean a lambda or an unknown name. What remains are
// scalar built-ins, lifted where their arguments allow it.
[[gnu::noinline]] EvalResult eval_call_array(const Expr& expr, EvalContext& ctx) {
  const auto& call = expr.as<node::Call>();
  if (model::eq_ignore_ascii_case(call.name, "OFFSET") ||
      model::eq_ignore_ascii_case(call.name, "INDIRECT")) {
    return reference_or_value(expr, ctx);
  }
  if (model::eq_ignore_ascii_case(call.name, "CHOOSE")) {
    EvalResult out;
    array_choose(out, call.args, ctx);
    return out;
  }
  if (std::optional<ArrayFunctionOf> function = array_function_of(call)) {
    // Inside a list argument, IF, IFERROR and IFNA keep the intersecting setting for their own
    // arguments; other array functions switch it off for theirs.
    ListArgumentScope scope(ctx, ctx.intersect_in_lists && chooses_values(function->name));
    // Arguments no longer count as operands of an operator outside the call. An operator within an
    // argument switches the setting on again for its own operands.
    ValueOperandScope arguments(ctx, /*operand=*/false);
    // A function that exists only as an array function is read by every
    // reader that knows it with its arguments as arrays.
    const bool forced =
        std::exchange(ctx.arrays_forced, ctx.arrays_forced || forces_arrays(call.id) || call.id == kNotBuiltin);
    EvalResult out;
    function->handler(out, call.args, ctx);
    // Puts back the value that held before the call, so forcing reaches everything nested in these
    // arguments but not the siblings evaluated next.
    ctx.arrays_forced = forced;
    return out;
  }
  if (call.id == kNotBuiltin) {
    // A lambda of that name wins; only without one is the call counted as unknown and answered
    // with "#NAME?".
    if (auto result = call_named_lambda(call, ctx)) return std::move(*result);
    count_unknown_call(ctx);
    return error_result(CellErrorCode::Name);
  }
  const std::optional<FunctionName> upper = normalise_function_name(call.name);
  if (upper && lifted_over_every_argument(upper->view())) {
    EvalResult out;
    // Passing std::nullopt means every argument may be lifted, while the branch below names the
    // positions.
    call_lifted(out, call.id, call.args, ctx, std::nullopt);
    return out;
  }
  if (auto positions = upper ? liftable_args(upper->view()) : std::nullopt) {
    EvalResult out;
    call_lifted(out, call.id, call.args, ctx, positions);
    return out;
  }
  CellValue out;
  call_builtin(out, call.id, call.args, ctx);
  return EvalResult::scalar(std::move(out));
}

bool matches_at(std::string_view text, size_t at, std::string_view delimiter, bool ignore_case) {
  // Needs at <= text.size(), or the unsigned subtraction wraps and the length test passes wrongly.
  // The loop in split_by_delimiters keeps at below the size.
  if (text.size() - at < delimiter.size()) return false;
  if (!ignore_case) return text.compare(at, delimiter.size(), delimiter) == 0;
  return model::eq_ignore_ascii_case(text.substr(at, delimiter.size()), delimiter);
}

// Bytes of the UTF-8 character starting with `lead` (1 for a stray byte).
size_t char_length(unsigned char lead) {
  // Tested from the highest lead down: 0xE2 fails the first test and gives 3, while a continuation
  // byte such as 0x82 falls through to 1.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

EvalResult eval_array(const Expr& expr, EvalContext& ctx) {
  // Holds one level of depth until this call returns, nested evaluations included.
  EvalDepthGuard depth(ctx);
  if (depth.refused()) return error_result(CellErrorCode::Num);
  switch (expr.kind()) {
    case Expr::Kind::Number:
    case Expr::Kind::Literal:
    case Expr::Kind::Text:
    case Expr::Kind::Bool:
    case Expr::Kind::Error:
    // A single-cell reference takes the scalar path, so no array is built for it.
    case Expr::Kind::Ref:
      return EvalResult::scalar(eval_scalar(expr, ctx));
    case Expr::Kind::Array:
      return eval_constant_array(expr.as<node::Array>(), ctx);
    case Expr::Kind::Range:
    case Expr::Kind::ColumnRange:
    case Expr::Kind::RowRange:
      return eval_range_array(expr, ctx);
    case Expr::Kind::TableRef:
      return eval_table_array(expr.as<node::TableRef>(), ctx);
    case Expr::Kind::Name:
      return eval_name_array(expr, ctx);
    case Expr::Kind::Unary:
      return eval_unary_array(expr.as<node::Unary>(), ctx);
    case Expr::Kind::Binary:
      return eval_binary_array(expr.as<node::Binary>(), ctx);
    case Expr::Kind::Percent:
      return eval_percent_array(expr.as<node::Percent>(), ctx);
    case Expr::Kind::RangeOp:
      return reference_or_value(expr, ctx);
    case Expr::Kind::Call:
      return eval_call_array(expr, ctx);
  }
  return error_result(CellErrorCode::Value);
}

EvalResult eval_array_constant(std::span<const ExprPtr> elements, uint64_t rows, uint64_t cols,
                               EvalContext& ctx) {
  uint64_t cells = 0;
  if (auto failed = reserve_shape(rows, cols, ctx, cells)) return error_result(*failed);
  // Sized by the smaller of shape and element count; the shapes from eval_constant_array make the
  // two equal.
  ArrayBuilder builder(ctx, std::min<uint64_t>(cells, elements.size()));
  for (const ExprPtr& element : elements) {
    auto pushed = push_array_value(builder, top_left_value(eval_array(*element, ctx)));
    if (!pushed.has_value()) return error_result(pushed.error());
  }
  return make_array(rows, cols, std::move(builder));
}

EvalResult eval_passed_on(const Expr& expr, EvalContext& ctx) {
  if (ctx.intersect_in_lists) {
    // Goes straight to the cells, because eval_array would lead to range_result, which can reduce
    // the reference to one intersected value under this setting.
    if (std::optional<SheetRange> range = eval_reference(expr, ctx)) {
      return eval_range_to_array(*range, ctx);
    }
  }
  return eval_array(expr, ctx);
}

EvalResult range_result(const SheetRange& range, EvalContext& ctx) {
  if (intersects_ranges(ctx)) {
    if (ctx.intersect_in_lists) return EvalResult::scalar(single_value_of(range, ctx));
    // Records that an operator took a range of several cells whole where ranges would otherwise
    // intersect, with no enclosing function forcing arrays. A 3×1 range is recorded; a 1×1 range
    // is not, as it reads the same either way.
    if (ctx.value_operands != 0 && !ctx.arrays_forced && (range.height != 1 || range.width != 1)) {
      ctx.shared->read_whole = true;
    }
  }
  return eval_range_to_array(range, ctx);
}

EvalResult eval_range_to_array(const SheetRange& range, EvalContext& ctx) {
  // Clipping first means that a whole column is read and paid for only over its used part; the
  // result takes the clipped height and width.
  const SheetRange clipped = clip_to_used(range, ctx);
  auto cells = read_range_values(clipped, ctx);
  if (!cells.has_value()) return error_result(cells.error());
  uint64_t bytes = 0;
  for (const CellValue* v : *cells) {
    // Saturating, so a huge total stays huge and cannot wrap into a small charge.
    if (v->is_text()) bytes = saturating_add(bytes, v->as_text().size());
  }
  if (!charge_bytes(ctx, bytes)) return error_result(CellErrorCode::Num);
  std::vector<CellValue> values;
  values.reserve(cells->size());
  // The values are copied only now, after their text has been paid for; until here only pointers
  // were held.
  for (const CellValue* v : *cells) values.push_back(*v);
  return make_array(clipped.height, clipped.width, std::move(values));
}

// Once filled, args is no longer looked at, so one object must serve a single XLOOKUP call. The
// returned reference lives as long as the object.
const CellValue& LazyFormulaValue::get(Args args, EvalContext& ctx) {
  if (!value_) init(args, ctx);
  return *value_;
}

void LazyFormulaValue::init(Args args, EvalContext& ctx) {
  // get tests the slot before calling; another caller has to test filled() first.
  if (value_) fail_invariant("lazy formula value filled twice");
  if (args.size() < 4) {
    value_ = CellValue::error(CellErrorCode::NA);
    return;
  }
  const auto* literal = args[3]->get<node::Literal>();
  // An omitted argument is an empty literal in the tree. An expression that merely evaluates to
  // empty is not caught here and is evaluated below.
  if (literal != nullptr && literal->value.is_empty()) {
    value_ = CellValue::error(CellErrorCode::NA);
    return;
  }
  value_ = top_left_value(eval_array(*args[3], ctx));
}

std::vector<std::string> split_by_delimiters(std::string_view text,
                                             std::span<const std::string> delimiters,
                                             bool ignore_case) {
  std::vector<std::string> pieces;
  if (delimiters.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  size_t piece_start = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t best = 0;
    for (const std::string& delimiter : delimiters) {
      // The strict comparison keeps the first listed of equally long matches and skips an empty
      // delimiter, which would never move the position. In "a--b" with "-" and "--", best goes
      // from 1 to 2 and the pieces are "a" and "b".
      if (delimiter.size() > best && matches_at(text, at, delimiter, ignore_case)) {
        best = delimiter.size();
      }
    }
    if (best == 0) {
      // Steps over a whole character, so no match starts in the middle of one. The minimum stops a
      // cut-off character at the end from stepping past the text.
      at += std::min(char_length(static_cast<unsigned char>(text[at])), text.size() - at);
      continue;
    }
    pieces.emplace_back(text.substr(piece_start, at - piece_start));
    at += best;
    piece_start = at;
  }
  // The rest after the last delimiter is always added: "a," gives "a" and an empty piece, and an
  // empty text gives one empty piece.
  pieces.emplace_back(text.substr(piece_start));
  return pieces;
}

}  // namespace cmx::formula
