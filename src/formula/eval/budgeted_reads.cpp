// The budgeted reads of cells, through which the evaluator and the built-ins
// read: each cell checked as read_check does and paid for, one by one or a
// range at once.
#include "formula/eval/evaluator.h"

#include <cmath>

#include "formula/eval/value_coercion.h"

namespace cmx::formula {

using model::CellErrorCode;
using model::CellValue;

namespace {

// A stored value after the read check, lent: the value itself or a static
// error. Every cell a formula reads passes here, so it decides as read_check
// does without building the replacement.
const CellValue& lent_checked(const CellValue& v) {
  static const CellValue kValueError = CellValue::error(CellErrorCode::Value);
  static const CellValue kNumError = CellValue::error(CellErrorCode::Num);
  if (v.is_number()) return std::isfinite(v.as_number()) ? v : kNumError;
  if (v.is_text() && text_too_long(v.as_text())) return kValueError;
  return v;
}

}  // namespace

const CellValue& peek_checked(const SheetRange& range, uint64_t row_offset, uint64_t col_offset,
                              const EvalContext& ctx) {
  const uint32_t row = static_cast<uint32_t>(range.start.row + row_offset);
  const uint32_t col = static_cast<uint32_t>(range.start.col + col_offset);
  if (model::CellFinger* finger = reads_finger(ctx)) {
    // A cell picked out of a larger range (a lookup's answer) walks apart
    // from the formulas' own cells, which the next formula reads again.
    const bool pick = range.height != 1 || range.width != 1;
    return lent_checked(finger->value(range.sheet, model::CellKey{row, col},
                                      pick ? model::CellFinger::kPicks : model::CellFinger::kCells));
  }
  return lent_checked(ctx.source->peek_cell_value(range.sheet, model::CellRef{row, col, false, false}));
}

Result<void, CellErrorCode> charge_range(const SheetRange& range, EvalContext& ctx) {
  uint64_t count = 0;
  if (__builtin_mul_overflow(range.height, range.width, &count)) {
    mark_limited(ctx);
    return unexpected(CellErrorCode::Num);
  }
  if (!charge_cells(ctx, count)) return unexpected(CellErrorCode::Num);
  return {};
}

Result<void, CellErrorCode> visit_range_values(const SheetRange& range, EvalContext& ctx,
                                               absl::FunctionRef<void(const CellValue&)> fn) {
  CMX_TRY(charge_range(range, ctx));
  model::CellFinger* finger = reads_finger(ctx);
  if (finger == nullptr || range.sheet >= finger->sheet_count() || (range.height == 1 && range.width == 1)) {
    for (uint64_t r = 0; r < range.height; ++r) {
      for (uint64_t c = 0; c < range.width; ++c) fn(peek_checked(range, r, c, ctx));
    }
    return {};
  }
  // Each row from its first cell on, found where the range walked before
  // started the same row, else on a walk of range starts (the next
  // formula's range starts near this one's) or from where the row before
  // ended.
  static const CellValue kEmpty;
  const model::CellMap::iterator end = finger->end(range.sheet);
  model::CellMap::iterator it = end;
  for (uint64_t r = 0; r < range.height; ++r) {
    const model::CellKey first{static_cast<uint32_t>(range.start.row + r), range.start.col};
    const uint32_t row = first.row;
    it = finger->seek_range_row(range.sheet, first, r, it);
    for (uint64_t c = 0; c < range.width; ++c) {
      const model::CellKey key{row, static_cast<uint32_t>(range.start.col + c)};
      while (it != end && it->first < key) ++it;
      fn(lent_checked(it != end && it->first == key ? it->second.value : kEmpty));
    }
  }
  return {};
}

Result<std::vector<const CellValue*>, CellErrorCode> read_range_values(const SheetRange& range,
                                                                       EvalContext& ctx) {
  std::vector<const CellValue*> values;
  CMX_TRY(visit_range_values(range, ctx, [&](const CellValue& v) {
    if (values.empty()) values.reserve(range.height * range.width);
    values.push_back(&v);
  }));
  return values;
}

Result<const CellValue*, CellErrorCode> peek_range_cell(const SheetRange& range,
                                                        uint64_t row_offset, uint64_t col_offset,
                                                        EvalContext& ctx) {
  if (!charge_cells(ctx, 1)) return unexpected(CellErrorCode::Num);
  return &peek_checked(range, row_offset, col_offset, ctx);
}

Result<CellValue, CellErrorCode> read_range_cell(const SheetRange& range, uint64_t row_offset,
                                                 uint64_t col_offset, EvalContext& ctx) {
  CMX_ASSIGN_OR_RETURN(const CellValue* v, peek_range_cell(range, row_offset, col_offset, ctx));
  if (v->is_text() && !charge_bytes(ctx, v->as_text().size())) {
    return unexpected(CellErrorCode::Num);
  }
  return *v;
}

}  // namespace cmx::formula
