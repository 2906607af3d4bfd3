// IF, IFERROR, IFNA and CHOOSE element by element, INDEX over arrays
// (handing plain cell reads to the built-in), and ANCHORARRAY.
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "arrayfns/handlers.h"
#include "arrayfns/shape.h"
#include "formula/eval/array_eval.h"
#include "formula/eval/names.h"
#include "formula/eval/sheet_slots.h"
#include "formula/eval/value_coercion.h"
#include "functions/value_grid.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

// A result of the given shape whose element (r, c) is element(r, c).
template <typename Element>
ArrayOutcome each_element(EvalContext& ctx, uint64_t rows, uint64_t cols, Element element) {
  // A refused reservation returns here, before element has been called for any position.
  CMX_ASSIGN_OR_RETURN(ArrayBuilder builder, reserve_array_cells(ctx, rows, cols));
  for (uint64_t r = 0; r < rows; ++r) {
    // Elements are pushed row by row, the order the array is stored in: element (r, c) lands at r
    // * cols + c. A push that fails ends the whole result.
    for (uint64_t c = 0; c < cols; ++c) CMX_TRY(push_array_value(builder, element(r, c)));
  }
  return make_array(rows, cols, std::move(builder));
}

// A scalar condition evaluates only the branch it chooses. An array condition evaluates each given
// branch once, up front, and then picks position by position, since different elements may need
// different branches.
ArrayOutcome if_choice(Args args, EvalContext& ctx) {
  if (args.size() < 2 || args.size() > 3) return fail(CellErrorCode::Value);
  EvalResult condition = eval_array(*args[0], ctx);
  if (condition.is_scalar()) {
    const CellValue& v = condition.as_scalar();
    if (v.is_error()) return fail(v.as_error());
    CMX_ASSIGN_OR_RETURN(bool chosen, value_to_bool(v));
    if (chosen) return eval_passed_on(*args[1], ctx);
    if (args.size() == 2) return EvalResult::scalar(CellValue::boolean(false));
    return eval_passed_on(*args[2], ctx);
  }
  const EvalResult if_true = eval_passed_on(*args[1], ctx);
  const EvalResult if_false = args.size() == 3 ? eval_passed_on(*args[2], ctx)
                                               : EvalResult::scalar(CellValue::boolean(false));
  // The shape comes from the condition alone. A 3x1 condition with a 3x5 branch gives a 3x1
  // result, and the other four columns of the branch are not read.
  return each_element(ctx, condition.rows(), condition.cols(), [&](uint64_t r, uint64_t c) {
    auto chosen = value_to_bool(array_element_at(condition, r, c));
    // A condition element that is no truth value becomes an error at its own position only; the
    // other positions are still worked out. In the scalar case above the same failure is the whole
    // result.
    if (!chosen.has_value()) return CellValue::error(chosen.error());
    CellValue v = array_element_at(*chosen ? if_true : if_false, r, c);
    // An empty element of the chosen branch is stored as the number 0.
    return v.is_empty() ? CellValue::number(0) : v;
  });
}

using ErrorTest = bool (*)(const CellValue&);
bool is_any_error(const CellValue& v) { return v.is_error(); }
// The kind is tested first because as_error is meant for error values only.
bool is_na_error(const CellValue& v) { return v.is_error() && v.as_error() == CellErrorCode::NA; }

// Forgets the unknown calls counted since `before`: the error the first
// argument stood for has been replaced. Budget exhaustions still count.
struct CountsMark {
  // The counter as it stood when the mark was made.
  uint64_t unknown_calls;
  explicit CountsMark(const EvalShared& shared) : unknown_calls(shared.unknown_calls) {}
  void restore(EvalShared& shared) const {
    // The smaller value wins, so a restore can lower the counter but not raise it: a mark of 3
    // turns 5 back into 3 and leaves 2 alone.
    shared.unknown_calls = std::min(shared.unknown_calls, unknown_calls);
  }
};

// Shared by IFERROR and IFNA, which differ only in the test they pass as holds. A scalar that
// passes the test is replaced by the fallback, one that does not is returned without evaluating
// the fallback. An array needs the fallback in both cases, because its shape can enlarge the
// result.
ArrayOutcome if_error_elementwise(Args args, EvalContext& ctx, ErrorTest holds) {
  if (args.size() != 2) return fail(CellErrorCode::Value);
  EvalShared& shared = *ctx.shared;
  // Taken before the first argument is evaluated, so that restoring it drops what that argument
  // added.
  const CountsMark at_start(shared);
  EvalResult value = eval_array(*args[0], ctx);
  // A lambda is neither a scalar nor an array, so it has to leave before the tests below read it
  // as one.
  if (value.is_lambda()) return value;
  bool replace = false;
  if (value.is_scalar()) {
    if (!holds(value.as_scalar())) return value;
    replace = true;
  } else {
    // One matching element is enough to bring the fallback in; which positions it fills is decided
    // at the end.
    replace = std::ranges::any_of(value.as_array().values, holds);
  }
  EvalResult fallback;
  if (replace) {
    // The restore comes before the fallback is evaluated. The other way round, unknown calls made
    // by the fallback itself would be forgotten too, although its values reach the result.
    at_start.restore(shared);
    fallback = eval_array(*args[1], ctx);
  } else {
    // An error-free array still meets the fallback's shape: where the
    // fallback is larger, the array's missing positions read as #N/A.
    const CountsMark before_fallback(shared);
    fallback = eval_array(*args[1], ctx);
    // The fallback adds no position and no element is to be replaced, so the array is returned
    // unchanged. Nothing of the fallback is used, hence its unknown calls are dropped. A 3x2 array
    // with a 1x1 fallback ends here; with a 4x1 fallback it goes on.
    if (fallback.rows() <= value.rows() && fallback.cols() <= value.cols()) {
      before_fallback.restore(shared);
      return value;
    }
  }
  // Each axis takes the larger extent: a 2x1 value with a 1x3 fallback gives 2x3.
  const uint64_t rows = std::max(value.rows(), fallback.rows());
  const uint64_t cols = std::max(value.cols(), fallback.cols());
  return each_element(ctx, rows, cols, [&](uint64_t r, uint64_t c) {
    CellValue e = array_element_at(value, r, c);
    // Positions beyond the value's own shape read as #N/A, which both tests accept, so they are
    // filled from the fallback like a replaced error.
    return holds(e) ? array_element_at(fallback, r, c) : e;
  });
}

// An element of an INDEX position list as a whole number.
Result<double, CellErrorCode> position_number(const CellValue& v) {
  CMX_ASSIGN_OR_RETURN(double x, value_to_number(v));
  // Truncation goes towards zero: 2.9 picks position 2, and 0.9 becomes 0, which the range check
  // of the caller then refuses.
  return std::trunc(x);
}

// INDEX with arrays of positions: one picked element per position. A
// reference is read only at the picked cells.
ArrayOutcome index_element_wise(Args args, EvalContext& ctx, const EvalResult& rows_at,
                                const std::optional<EvalResult>& cols_at) {
  CMX_ASSIGN_OR_RETURN(const ValueGrid source, arg_grid(args, 0, ctx));
  // The position lists are laid over each other: rows {1;2} (2x1) with columns {1,3} (1x2) give a
  // 2x2 result holding (1,1), (1,3), (2,1) and (2,3).
  uint64_t rows = rows_at.rows();
  uint64_t cols = rows_at.cols();
  if (cols_at) {
    rows = std::max(rows, cols_at->rows());
    cols = std::max(cols, cols_at->cols());
  }
  // In a source of one row and several columns a lone position counts columns.
  const bool one_row = source.rows() == 1 && source.cols() >= 2;
  // The element callback can only return a value, so a failed cell copy is carried out of it
  // through this variable.
  std::optional<CellErrorCode> refused;
  ArrayOutcome result = each_element(ctx, rows, cols, [&](uint64_t r, uint64_t c) {
    auto first = position_number(array_element_at(rows_at, r, c));
    if (!first.has_value()) return CellValue::error(first.error());
    double row = *first;
    double col = 1;
    if (cols_at) {
      auto second = position_number(array_element_at(*cols_at, r, c));
      if (!second.has_value()) return CellValue::error(second.error());
      col = *second;
    } else if (one_row) {
      // Position 3 in a 1x5 source therefore reads row 1, column 3.
      col = row;
      row = 1;
    }
    // The bounds are checked on the doubles, before the casts below, because casting a negative or
    // too large double to an unsigned integer is undefined. Position 0 is refused here, while
    // index_scalar_positions reads it as the whole axis.
    if (row < 1 || row > static_cast<double>(source.rows()) || col < 1 ||
        col > static_cast<double>(source.cols())) {
      return CellValue::error(CellErrorCode::Ref);
    }
    auto picked = source.copy(static_cast<uint64_t>(row) - 1, static_cast<uint64_t>(col) - 1, ctx);
    if (!picked.has_value()) {
      refused = picked.error();
      return CellValue::error(picked.error());
    }
    return std::move(picked).value();
  });
  // A failed copy replaces the whole result, unlike a bad position, which is an error in its own
  // element only. It is looked at before result, so it also wins over a failure of the array
  // itself.
  if (refused) return fail(*refused);
  return result;
}

// Loads the source in full and picks from it. A position of 0 stands for the whole axis, so the
// outcome is the whole source, one row, one column or a single value.
ArrayOutcome index_scalar_positions(Args args, EvalContext& ctx) {
  CMX_ASSIGN_OR_RETURN(ArrayValue source, arg_as_array(args, 0, ctx));
  CMX_ASSIGN_OR_RETURN(double row_arg, arg_number_or_default(args, 1, ctx, 0));
  double row = std::trunc(row_arg);
  double col = 0;
  if (args.size() == 3) {
    CMX_ASSIGN_OR_RETURN(double col_arg, arg_number_or_default(args, 2, ctx, 0));
    col = std::trunc(col_arg);
  } else if (source.rows == 1 && source.cols >= 2) {
    // With two arguments and a one-row source the position moves to the columns. Position 3 in a
    // 1x5 source becomes row 0, column 3 and is served by the column pick below.
    col = row;
    row = 0;
  }
  // Zero passes here, unlike in index_element_wise. The check precedes the casts, which need
  // values in range.
  if (row < 0 || row > static_cast<double>(source.rows) || col < 0 ||
      col > static_cast<double>(source.cols)) {
    return fail(CellErrorCode::Ref);
  }
  const auto r = static_cast<uint64_t>(row);
  const auto c = static_cast<uint64_t>(col);
  if (r == 0 && c == 0) {
    const uint64_t rows = source.rows;
    const uint64_t cols = source.cols;
    return make_array(rows, cols, std::move(source.values));
  }
  if (r == 0) {
    // The case where both are 0 has already returned, so c is at least 1 and c - 1 cannot wrap
    // around.
    const uint64_t pick[] = {c - 1};
    return pick_rows_cols(ctx, source, pick, PickAxis::Cols);
  }
  if (c == 0) {
    const uint64_t pick[] = {r - 1};
    return pick_rows_cols(ctx, source, pick, PickAxis::Rows);
  }
  return EvalResult::scalar(array_value_at(source.values, source.rows, source.cols, r - 1, c - 1));
}

// An empty position counts as 0, in line with the default that index_scalar_positions gives to an
// empty argument.
bool whole_axis(const CellValue& v) {
  return v.is_empty() || (v.is_number() && v.as_number() == 0);
}

// Evaluates the positions first and then picks one of three routes: arrays of positions go to
// index_element_wise, a single cell of a reference goes to the built-in, and everything else goes
// to index_scalar_positions.
ArrayOutcome index_array(Args args, EvalContext& ctx) {
  if (args.size() < 2 || args.size() > 3) return fail(CellErrorCode::Value);
  EvalResult rows_at = eval_array(*args[1], ctx);
  std::optional<EvalResult> cols_at;
  if (args.size() == 3) {
    EvalResult v = eval_array(*args[2], ctx);
    // An empty column argument leaves cols_at unset, so index_element_wise treats it as not given
    // and uses column 1, or counts columns in a one-row source.
    if (!(v.is_scalar() && v.as_scalar().is_empty())) cols_at = std::move(v);
  }
  bool reference_mode = false;
  const auto* name = args[0]->get<node::Name>();
  // A name bound in the current scopes is not tried as a reference below; reference_mode stays
  // false for it and the built-in is not used.
  const bool bound = name != nullptr &&
                     find_scope_binding(name->scope.has_value(), name->name, ctx.shared->scopes);
  // Only whether the argument is a reference matters here; the range itself is discarded.
  if (!bound) reference_mode = eval_reference(*args[0], ctx).has_value();
  if (rows_at.is_array() || (cols_at && cols_at->is_array())) {
    return index_element_wise(args, ctx, rows_at, cols_at);
  }
  // One position each: the arguments again, with the positions as literals.
  const CellValue row = top_left_value(std::move(rows_at));
  const CellValue col = cols_at ? top_left_value(std::move(*cols_at)) : CellValue();
  // The positions have been evaluated above. As literals in a copy of the argument list they are
  // not evaluated a second time by the function called next.
  std::vector<ExprPtr> fixed(args.begin(), args.end());
  fixed[1] = make_expr(node::Literal{row});
  if (args.size() == 3) fixed[2] = make_expr(node::Literal{col});
  const bool whole = whole_axis(row) || (args.size() == 3 && whole_axis(col));
  // The built-in route returns one value, so it fits a single cell but not a whole row or column.
  // It also spares loading the entire range for one cell.
  if (reference_mode && !whole) return call_builtin_fallback("INDEX", fixed, ctx);
  return index_scalar_positions(fixed, ctx);
}

// CHOOSE in array context: one index picks a whole argument; an array of
// indexes picks element by element, each chosen argument evaluated once.
ArrayOutcome choose_array(Args args, EvalContext& ctx) {
  if (args.size() < 2) return fail(CellErrorCode::Value);
  EvalResult index = eval_array(*args[0], ctx);
  // Turns an index into a place in args. Since args[0] is the index itself, choice n is args[n].
  // With three choices args.size() is 4, so 1 to 3 are accepted; 2.9 picks choice 2, and 0.5
  // truncates to 0 and gives #VALUE!.
  auto chosen_at = [&](const CellValue& v) -> Result<size_t, CellErrorCode> {
    CMX_ASSIGN_OR_RETURN(double n, value_to_number(v));
    n = std::trunc(n);
    if (n < 1 || n > static_cast<double>(args.size() - 1)) return fail(CellErrorCode::Value);
    return static_cast<size_t>(n);
  };
  if (!index.is_array()) {
    // Only the chosen argument is evaluated; the others cost nothing and their errors do not show.
    CMX_ASSIGN_OR_RETURN(const size_t k, chosen_at(top_left_value(std::move(index))));
    return eval_passed_on(*args[k], ctx);
  }
  // Indexed like args. Slot 0 stays empty because chosen_at yields nothing below 1.
  std::vector<std::optional<EvalResult>> choices(args.size());
  uint64_t rows = index.rows();
  uint64_t cols = index.cols();
  for (const CellValue& v : index.as_array().values) {
    auto k = chosen_at(v);
    // A bad index is passed over here and shows as an error at its own position in the second
    // pass. A choice already evaluated is not evaluated again.
    if (!k.has_value() || choices[*k]) continue;
    choices[*k] = eval_passed_on(*args[*k], ctx);
    // Only chosen arguments can enlarge the result: a 1x2 index that picks a 3x1 argument gives
    // 3x2.
    rows = std::max(rows, choices[*k]->rows());
    cols = std::max(cols, choices[*k]->cols());
  }
  return each_element(ctx, rows, cols, [&](uint64_t r, uint64_t c) {
    auto k = chosen_at(array_element_at(index, r, c));
    if (!k.has_value()) return CellValue::error(k.error());
    // The loop above has filled the choice for each valid index in the array, so this dereference
    // depends on that loop having run first.
    return array_element_at(*choices[*k], r, c);
  });
}

// Accepts only a direct cell reference; any other expression gives #REF!. A cell that belongs to
// an array range yields that whole range as an array, any other cell yields its own value.
ArrayOutcome anchorarray(Args args, EvalContext& ctx) {
  if (args.size() != 1) return fail(CellErrorCode::Ref);
  const auto* ref = args[0]->get<node::Ref>();
  if (ref == nullptr) return fail(CellErrorCode::Ref);
  const std::optional<uint32_t> found = qualified_sheet_of(ref->sheet, ref->found, ctx);
  if (!found) return fail(CellErrorCode::Ref);
  const uint32_t sheet = *found;
  if (std::optional<model::CellRange> spilled = ctx.source->array_range(sheet, ref->cell)) {
    // Both ends belong to the range, hence the + 1: rows 2 to 5 are 5 - 2 + 1 = 4 rows. Widening
    // the end first keeps the sum in 64 bits.
    const SheetRange range{sheet, spilled->start,
                           uint64_t{spilled->end.row} - spilled->start.row + 1,
                           uint64_t{spilled->end.col} - spilled->start.col + 1};
    return eval_range_to_array(range, ctx);
  }
  // Declared before v, which may refer to it, so that it lives as long as v is used.
  CellValue storage;
  const CellValue& v = read_check(ctx.source->peek_cell_value(sheet, ref->cell), storage);
  return EvalResult::scalar(charged_copy(v, ctx));
}

}  // namespace

void array_fn_if(EvalResult& out, Args args, EvalContext& ctx) {
  out = settle(if_choice(args, ctx));
}
void array_fn_iferror(EvalResult& out, Args args, EvalContext& ctx) {
  out = settle(if_error_elementwise(args, ctx, is_any_error));
}
void array_fn_ifna(EvalResult& out, Args args, EvalContext& ctx) {
  out = settle(if_error_elementwise(args, ctx, is_na_error));
}
void array_fn_index(EvalResult& out, Args args, EvalContext& ctx) {
  out = settle(index_array(args, ctx));
}
void array_choose(EvalResult& out, Args args, EvalContext& ctx) {
  out = settle(choose_array(args, ctx));
}
void array_fn_anchorarray(EvalResult& out, Args args, EvalContext& ctx) {
  out = settle(anchorarray(args, ctx));
}

}  // namespace cmx::formula
