// Serial arguments of the date and time functions.
#include "functions/date_args.h"

#include "formula/eval/value_coercion.h"
#include "functions/arg_coercion.h"

namespace cmx::formula {

using model::CellErrorCode;
using model::CellValue;

// Reads date arguments and moves them between the workbook's date system and the 1900 calendar.
// arg_date and calendar_day add the shift on the way in, and workbook_day subtracts it on the way
// out. An unshifted arg_date can return a negative serial, so its callers test the day themselves.
Result<double, CellErrorCode> arg_date(Args args, EvalContext& ctx) {
  CMX_ASSIGN_OR_RETURN(double serial, arg_number(args, 0, ctx));
  const int64_t shift = date_system_shift(ctx);
  if (shift == 0) return serial;
  // Tested before shifting, because adding 1462 to -1 would give the plausible serial 1461.
  if (serial < 0) return unexpected(CellErrorCode::Num);
  return serial + static_cast<double>(shift);
}

Result<int64_t, CellErrorCode> calendar_day(double serial, const EvalContext& ctx) {
  const int64_t day = day_of_serial(serial);
  if (day < 0) return unexpected(CellErrorCode::Num);
  return shift_day(day, date_system_shift(ctx));
}

CellValue workbook_day(std::optional<int64_t> calendar_day, const EvalContext& ctx) {
  if (!calendar_day) return CellValue::error(CellErrorCode::Num);
  // With a shift of 1462, calendar day 1461 gives -1 and so "#NUM!".
  const int64_t day = *calendar_day - date_system_shift(ctx);
  if (day < 0) return CellValue::error(CellErrorCode::Num);
  return CellValue::number(static_cast<double>(day));
}

Result<int64_t, CellErrorCode> day_number_arg(Args args, size_t i, EvalContext& ctx) {
  const CellValue v = eval_scalar(*args[i], ctx);
  double number = 0;
  switch (v.kind()) {
    case CellValue::Kind::Text: {
      std::optional<double> day = workbook_date_text(v.as_text(), ctx);
      if (!day) return unexpected(CellErrorCode::Value);
      number = std::floor(*day);
      break;
    }
    case CellValue::Kind::Error:
      return unexpected(v.as_error());
    default: {
      CMX_ASSIGN_OR_RETURN(number, value_to_number(v));
      break;
    }
  }
  if (!std::isfinite(number)) return unexpected(CellErrorCode::Num);
  // Truncation comes before the sign test, so -0.5 becomes day 0 and passes.
  const int64_t day = saturate_cast<int64_t>(number);
  if (day < 0) return unexpected(CellErrorCode::Num);
  return day;
}

}  // namespace cmx::formula
