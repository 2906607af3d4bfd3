// Arguments read as ranges or arrays alike.
#include "functions/value_grid.h"

#include <utility>

#include "formula/eval/array_eval.h"

namespace cmx::formula {

using model::CellErrorCode;
using model::CellValue;

// Holds an argument as a range over the workbook or as an array of its own, and lets the presence
// of range_ decide in the accessors which one is read. arg_grid chooses the form. Range reads then
// go through a context, with or without a charge depending on the accessor, while array elements
// come straight from array_.values.
ValueGrid ValueGrid::of_range(const SheetRange& range, const EvalContext& ctx) {
  ValueGrid grid;
  grid.range_ = range;
  grid.ctx_ = &ctx;
  return grid;
}

ValueGrid ValueGrid::of_array(ArrayValue array) {
  ValueGrid grid;
  grid.array_ = std::move(array);
  return grid;
}

ValueGrid ValueGrid::clipped() const {
  if (!range_) return *this;
  return of_range(clip_to_used(*range_, *ctx_), *ctx_);
}

const CellValue& ValueGrid::at(uint64_t r, uint64_t c) const {
  if (range_) return peek_checked(*range_, r, c, *ctx_);
  // Row-major: with 3 columns, element (1, 2) is values[5]. The index is not checked here, so r
  // and c must lie inside the array.
  return array_.values[r * array_.cols + c];
}

Result<void, CellErrorCode> ValueGrid::charge_all(EvalContext& ctx) const {
  if (!range_) return {};
  return charge_range(*range_, ctx);
}

Result<const CellValue*, CellErrorCode> ValueGrid::probe(uint64_t r, uint64_t c,
                                                       EvalContext& ctx) const {
  if (range_) return peek_range_cell(*range_, r, c, ctx);
  return &at(r, c);
}

Result<CellValue, CellErrorCode> ValueGrid::copy(uint64_t r, uint64_t c, EvalContext& ctx) const {
  if (range_) return read_range_cell(*range_, r, c, ctx);
  CellValue v = charged_copy(at(r, c), ctx);
  // An error that the element itself does not hold came from the copying, so it is returned as a
  // failure. An element that is an error goes back as a value.
  if (v.is_error() && !at(r, c).is_error()) return unexpected(v.as_error());
  return v;
}

Result<ValueGrid, CellErrorCode> arg_grid(Args args, size_t i, EvalContext& ctx) {
  if (std::optional<SheetRange> range = eval_reference(*args[i], ctx)) {
    return ValueGrid::of_range(*range, ctx);
  }
  EvalResult result = eval_array(*args[i], ctx);
  if (result.is_lambda()) return unexpected(CellErrorCode::Value);
  if (result.is_array()) return ValueGrid::of_array(std::get<ArrayValue>(std::move(result.value)));
  // Refers into result, which must stay alive until the move below.
  CellValue& v = std::get<CellValue>(result.value);
  if (v.is_error()) return unexpected(v.as_error());
  ArrayValue one;
  one.values.push_back(std::move(v));
  one.rows = one.cols = 1;
  return ValueGrid::of_array(std::move(one));
}

}  // namespace cmx::formula
