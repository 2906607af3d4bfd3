// How the date, time and working-day functions read their serials.
// Read date_functions.cpp next.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "base/saturate.h"
#include "formula/eval/evaluator.h"

namespace cmx::formula {

// A serial's day number: floored, saturated to 64 bits.
inline int64_t day_of_serial(double serial) { return saturate_cast<int64_t>(std::floor(serial)); }

// A day number moved by `shift` days, saturated: a saturated day stays
// saturated, and its dates fail alike in either date system.
inline int64_t shift_day(int64_t day, int64_t shift) {
  int64_t out = 0;
  if (__builtin_add_overflow(day, shift, &out)) return shift > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

// The first argument as a serial of the 1900 calendar: numbers, numeric
// texts, date texts (their whole day), TRUE/FALSE as 1/0, Empty as 0, read
// in the workbook's date system and moved into the calendar. A negative
// serial of the 1904 system has no date: "#NUM!".
Result<double, model::CellErrorCode> arg_date(Args args, EvalContext& ctx);

// A workbook serial's day as a day of the 1900 calendar; "#NUM!" for a
// negative day.
Result<int64_t, model::CellErrorCode> calendar_day(double serial, const EvalContext& ctx);

// A day of the 1900 calendar as a serial of the workbook's date system;
// "#NUM!" for none, or for a day before the workbook's first.
model::CellValue workbook_day(std::optional<int64_t> calendar_day, const EvalContext& ctx);

// Argument i as a whole day number: a Text must read as a date ("#VALUE!"
// otherwise), a Number is truncated; non-finite or negative gives "#NUM!".
Result<int64_t, model::CellErrorCode> day_number_arg(Args args, size_t i, EvalContext& ctx);

}  // namespace cmx::formula
