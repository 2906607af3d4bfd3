// ValueGrid: an argument where a function takes a range or a list of
// values. A reference stays a range whose cells are read as the function
// walks it; anything else is evaluated in array context and kept whole, so
// that an array stands wherever a range of its shape would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/result.h"
#include "formula/eval/eval_result.h"
#include "formula/eval/evaluator.h"

namespace cmx::formula {

class ValueGrid {
 public:
  static ValueGrid of_range(const SheetRange& range, const EvalContext& ctx);
  static ValueGrid of_array(ArrayValue array);

  uint64_t rows() const { return range_ ? range_->height : array_.rows; }
  uint64_t cols() const { return range_ ? range_->width : array_.cols; }
  uint64_t size() const { return rows() * cols(); }
  // The range a reference argument gave; null for an array.
  const SheetRange* range() const { return range_ ? &*range_ : nullptr; }

  // The same grid with a whole-column or whole-row range cut to the used
  // part of its sheet; arrays are kept.
  ValueGrid clipped() const;

  // Element (r, c), read-checked as every workbook read is, borrowed from
  // the workbook view or the array; nothing is charged. References stay
  // valid while the grid and the workbook view do.
  const model::CellValue& at(uint64_t r, uint64_t c) const;
  // Element i in row-major order.
  const model::CellValue& operator[](uint64_t i) const { return at(i / cols(), i % cols()); }

  // Pays for reading every cell of a range (arrays were paid for when they
  // were made): "#NUM!" when the budget refuses.
  Result<void, model::CellErrorCode> charge_all(EvalContext& ctx) const;
  // Element (r, c) for a search: a range's cell is charged as one read.
  Result<const model::CellValue*, model::CellErrorCode> probe(uint64_t r, uint64_t c,
                                                              EvalContext& ctx) const;
  // Element (r, c) as a value of its own, its text charged; a range's cell
  // is charged as one read.
  Result<model::CellValue, model::CellErrorCode> copy(uint64_t r, uint64_t c,
                                                      EvalContext& ctx) const;

 private:
  std::optional<SheetRange> range_;
  const EvalContext* ctx_ = nullptr;  // borrowed for a range's reads
  ArrayValue array_;
};

// Argument i as a grid: a reference keeps its range (not clipped); any
// other argument is evaluated in array context, an Error value giving its
// code, a lambda "#VALUE!", any other single value a 1 × 1 grid.
Result<ValueGrid, model::CellErrorCode> arg_grid(Args args, size_t i, EvalContext& ctx);

}  // namespace cmx::formula
