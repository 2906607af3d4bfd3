// MAKEARRAY, MAP, REDUCE, SCAN, BYROW and BYCOL: the functions that run a
// lambda once per cell, element, row or column.
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "arrayfns/handlers.h"
#include "arrayfns/let_lambda.h"
#include "arrayfns/shape.h"
#include "formula/eval/array_eval.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;
using Closure = std::shared_ptr<const LambdaClosure>;

// The function value of argument i: its error when it is an error value,
// "#VALUE!" when it is any other non-function.
Result<Closure, CellErrorCode> lambda_arg(Args args, size_t i, EvalContext& ctx) {
  // Indexes args directly, so callers check the argument count first. An array is no function
  // value even when it holds errors: it gives "#VALUE!", not its first error.
  EvalResult v = eval_array(*args[i], ctx);
  if (v.is_lambda()) return v.as_lambda();
  if (v.is_scalar() && v.as_scalar().is_error()) return fail(v.as_scalar().as_error());
  return fail(CellErrorCode::Value);
}

// A nested evaluation ran out of budget: the loop ends with no partial result.
Result<void, CellErrorCode> stop_when_limited(EvalContext& ctx) {
  // The flag tells a spent budget from a "#NUM!" that the lambda's body computed itself, so the
  // loops test it and not the result's code.
  if (!ctx.shared->limited) return {};
  bump(ctx.shared->limit_hits);
  return fail(CellErrorCode::Num);
}

// The cells an argument stands for, when it is a range on the formula's own
// sheet; whole columns and rows count only their used part.
std::optional<SheetRange> own_sheet_range(const Expr& expr, EvalContext& ctx) {
  std::optional<SheetRange> range = eval_reference(expr, ctx);
  // Other sheets are refused because the references built from this range carry no sheet of their
  // own.
  if (!range || range->sheet != ctx.sheet) return std::nullopt;
  return clip_to_used(*range, ctx);
}

// r and c are zero-based offsets from the range's top-left cell: in B2:C4, r = 2 and c = 1 give
// C4. The caller keeps them inside the range.
ExprPtr cell_reference(const SheetRange& range, uint64_t r, uint64_t c) {
  model::CellRef cell{static_cast<uint32_t>(range.start.row + r),
                      static_cast<uint32_t>(range.start.col + c), false, false};
  return make_expr(node::Ref{std::nullopt, cell});
}

ExprPtr block_reference(const SheetRange& range, uint64_t r, uint64_t c, uint64_t rows,
                        uint64_t cols) {
  model::CellRange block;
  block.start = model::CellRef{static_cast<uint32_t>(range.start.row + r),
                               static_cast<uint32_t>(range.start.col + c), false, false};
  // The end corner is inclusive, hence the - 1, and rows and cols must be at least 1. In B2:D5, r
  // = 1, c = 0, rows = 1 and cols = 3 give B3:D3.
  block.end = model::CellRef{static_cast<uint32_t>(range.start.row + r + rows - 1),
                             static_cast<uint32_t>(range.start.col + c + cols - 1), false, false};
  return make_expr(node::Range{std::nullopt, block});
}

LambdaArgument value_arg(CellValue v, ExprPtr reference = nullptr) {
  return LambdaArgument{EvalResult::scalar(std::move(v)), std::move(reference)};
}

// One invocation's top-left value appended, then the budget looked at.
Result<void, CellErrorCode> append_result(ArrayBuilder& builder, EvalResult result,
                                          EvalContext& ctx) {
  CMX_TRY(push_array_value(builder, top_left_value(std::move(result))));
  return stop_when_limited(ctx);
}

ArrayOutcome makearray(Args args, EvalContext& ctx) {
  if (args.size() != 3) return fail(CellErrorCode::Value);
  // Both sizes are settled before the lambda is looked at, so a bad size is reported ahead of a
  // bad lambda. A missing size counts as 1.
  CMX_ASSIGN_OR_RETURN(double rows_arg, arg_number_or_default(args, 0, ctx, 1));
  CMX_ASSIGN_OR_RETURN(uint64_t rows, size_from_number(rows_arg));
  CMX_ASSIGN_OR_RETURN(double cols_arg, arg_number_or_default(args, 1, ctx, 1));
  CMX_ASSIGN_OR_RETURN(uint64_t cols, size_from_number(cols_arg));
  CMX_ASSIGN_OR_RETURN(Closure fn, lambda_arg(args, 2, ctx));
  CMX_ASSIGN_OR_RETURN(ArrayBuilder builder, reserve_array_cells(ctx, rows, cols));
  // The counters start at 1 because the lambda receives them as row and column numbers. A 2 × 3
  // array calls it with (1,1), (1,2), (1,3), (2,1) and so on, so the builder fills row by row.
  for (uint64_t r = 1; r <= rows; ++r) {
    for (uint64_t c = 1; c <= cols; ++c) {
      std::vector<LambdaArgument> call;
      call.push_back(value_arg(CellValue::number(static_cast<double>(r))));
      call.push_back(value_arg(CellValue::number(static_cast<double>(c))));
      CMX_TRY(append_result(builder, invoke_lambda(*fn, std::move(call), ctx), ctx));
    }
  }
  return make_array(rows, cols, std::move(builder));
}

ArrayOutcome map(Args args, EvalContext& ctx) {
  if (args.size() < 2) return fail(CellErrorCode::Value);
  // The lambda comes last in the call but is evaluated first, so its error wins over an error in
  // the data arguments.
  CMX_ASSIGN_OR_RETURN(Closure fn, lambda_arg(args, args.size() - 1, ctx));
  const Args data = args.first(args.size() - 1);
  std::vector<EvalResult> arrays;
  arrays.reserve(data.size());
  uint64_t rows = 1;
  uint64_t cols = 1;
  for (const ExprPtr& arg : data) {
    EvalResult v = eval_array(*arg, ctx);
    // A single error value ends MAP with that error. Errors inside an array are not looked at
    // here; they reach the lambda as elements.
    if (v.is_scalar() && v.as_scalar().is_error()) return fail(v.as_scalar().as_error());
    // Height and width grow separately: a 3 × 1 and a 1 × 4 argument give a 3 × 4 result.
    rows = std::max(rows, v.rows());
    cols = std::max(cols, v.cols());
    arrays.push_back(std::move(v));
  }
  std::vector<std::optional<SheetRange>> ranges;
  ranges.reserve(data.size());
  // This needs a second pass, because a range is compared with the final size, known once every
  // argument has been evaluated.
  for (const ExprPtr& arg : data) {
    std::optional<SheetRange> range = own_sheet_range(*arg, ctx);
    // A range of another size than the result is dropped, so (r, c) stays inside the ranges that
    // remain. Elements of a smaller argument are passed as values without a reference.
    if (range && (range->height != rows || range->width != cols)) range.reset();
    ranges.push_back(range);
  }
  CMX_ASSIGN_OR_RETURN(ArrayBuilder builder, reserve_array_cells(ctx, rows, cols));
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t c = 0; c < cols; ++c) {
      std::vector<LambdaArgument> call;
      call.reserve(arrays.size());
      for (size_t i = 0; i < arrays.size(); ++i) {
        call.push_back(value_arg(array_element_at(arrays[i], r, c),
                                 ranges[i] ? cell_reference(*ranges[i], r, c) : nullptr));
      }
      CMX_TRY(append_result(builder, invoke_lambda(*fn, std::move(call), ctx), ctx));
    }
  }
  return make_array(rows, cols, std::move(builder));
}

// What a fold starts from. The loops move the accumulator and the elements out, so one Fold serves
// a single run.
struct Fold {
  EvalResult accumulator;
  ArrayValue array;
  Closure fn;
};

// REDUCE's and SCAN's arguments: the start value whole, the array, the lambda.
Result<Fold, CellErrorCode> fold_args(Args args, EvalContext& ctx) {
  if (args.size() != 3) return fail(CellErrorCode::Value);
  // The start value is not tested for an error: it goes to the lambda like any accumulator, and
  // may be an array.
  EvalResult start = eval_array(*args[0], ctx);
  CMX_ASSIGN_OR_RETURN(ArrayValue array, arg_as_array(args, 1, ctx));
  CMX_ASSIGN_OR_RETURN(Closure fn, lambda_arg(args, 2, ctx));
  return Fold{std::move(start), std::move(array), std::move(fn)};
}

ArrayOutcome reduce(Args args, EvalContext& ctx) {
  CMX_ASSIGN_OR_RETURN(Fold fold, fold_args(args, ctx));
  std::optional<SheetRange> range = own_sheet_range(*args[1], ctx);
  // Positions in the array are turned into cells of the range, so both must have the same shape;
  // otherwise the lambda gets values alone.
  if (range && (range->height != fold.array.rows || range->width != fold.array.cols)) {
    range.reset();
  }
  const uint64_t cols = fold.array.cols;
  for (uint64_t k = 0; k < fold.array.values.size(); ++k) {
    std::vector<LambdaArgument> call;
    // The accumulator is moved into the call and is empty of meaning until the result below
    // replaces it.
    call.push_back(LambdaArgument{std::move(fold.accumulator), nullptr});
    // k counts row by row: with 3 columns, k = 4 is row 1, column 1, both zero-based.
    call.push_back(value_arg(std::move(fold.array.values[k]),
                             range ? cell_reference(*range, k / cols, k % cols) : nullptr));
    fold.accumulator = invoke_lambda(*fold.fn, std::move(call), ctx);
    // An error ends the fold at once; the lambda does not see the remaining elements.
    if (fold.accumulator.is_scalar() && fold.accumulator.as_scalar().is_error()) {
      return std::move(fold.accumulator);
    }
    CMX_TRY(stop_when_limited(ctx));
  }
  return std::move(fold.accumulator);
}

ArrayOutcome scan_array(Args args, EvalContext& ctx) {
  CMX_ASSIGN_OR_RETURN(Fold fold, fold_args(args, ctx));
  const uint64_t rows = fold.array.rows;
  const uint64_t cols = fold.array.cols;
  CMX_ASSIGN_OR_RETURN(ArrayBuilder builder, reserve_array_cells(ctx, rows, cols));
  for (CellValue& element : fold.array.values) {
    std::vector<LambdaArgument> call;
    call.push_back(LambdaArgument{std::move(fold.accumulator), nullptr});
    call.push_back(value_arg(std::move(element)));
    fold.accumulator = invoke_lambda(*fold.fn, std::move(call), ctx);
    // One cell records the accumulator's top-left value, while the whole accumulator goes on to
    // the next invocation. Adding up 1, 2, 3 from 0 gives 1, 3, 6. Unlike REDUCE, an error does
    // not end the loop: it is handed to the next invocation.
    CMX_TRY(push_array_value(builder, array_element_at(fold.accumulator, 0, 0)));
    CMX_TRY(stop_when_limited(ctx));
  }
  return make_array(rows, cols, std::move(builder));
}

ArrayOutcome by_row_col(Args args, EvalContext& ctx, PickAxis axis) {
  if (args.size() != 2) return fail(CellErrorCode::Value);
  CMX_ASSIGN_OR_RETURN(ArrayValue array, arg_as_array(args, 0, ctx));
  CMX_ASSIGN_OR_RETURN(Closure fn, lambda_arg(args, 1, ctx));
  const std::optional<SheetRange> range = own_sheet_range(*args[0], ctx);
  const bool by_row = axis == PickAxis::Rows;
  const uint64_t count = by_row ? array.rows : array.cols;
  // One result per slice: a 4 × 3 array gives 4 × 1 by rows and 1 × 3 by columns.
  const uint64_t rows = by_row ? count : 1;
  const uint64_t cols = by_row ? 1 : count;
  CMX_ASSIGN_OR_RETURN(ArrayBuilder builder, reserve_array_cells(ctx, rows, cols));
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t index[] = {k};
    EvalResult slice = pick_rows_cols(ctx, array, index, axis);
    // Cutting the slice can itself exhaust the budget, so this is tested before the lambda runs on
    // the slice.
    CMX_TRY(stop_when_limited(ctx));
    ExprPtr reference;
    // The slice is also offered as a block of cells: by rows, k = 2 in B2:D5 gives B4:D4.
    if (range) {
      reference = by_row ? block_reference(*range, k, 0, 1, range->width)
                         : block_reference(*range, 0, k, range->height, 1);
    }
    std::vector<LambdaArgument> call;
    call.push_back(LambdaArgument{std::move(slice), std::move(reference)});
    CMX_TRY(append_result(builder, invoke_lambda(*fn, std::move(call), ctx), ctx));
  }
  return make_array(rows, cols, std::move(builder));
}

}  // namespace

// The functions above end in a result or an error code; settle turns either into the one result
// written to out.
void array_fn_makearray(EvalResult& out, Args args, EvalContext& ctx) {
  out = settle(makearray(args, ctx));
}
void array_fn_map(EvalResult& out, Args args, EvalContext& ctx) { out = settle(map(args, ctx)); }
void array_fn_reduce(EvalResult& out, Args args, EvalContext& ctx) {
  out = settle(reduce(args, ctx));
}
void array_fn_scan(EvalResult& out, Args args, EvalContext& ctx) {
  out = settle(scan_array(args, ctx));
}
void array_fn_byrow(EvalResult& out, Args args, EvalContext& ctx) {
  out = settle(by_row_col(args, ctx, PickAxis::Rows));
}
void array_fn_bycol(EvalResult& out, Args args, EvalContext& ctx) {
  out = settle(by_row_col(args, ctx, PickAxis::Cols));
}

}  // namespace cmx::formula
