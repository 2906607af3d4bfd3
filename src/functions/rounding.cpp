// Rounding and integer functions: ROUND and its directed forms scale by a
// power of ten, round and scale back. The value, the scaled value and the
// result are first taken to 15 significant digits, as spreadsheets hold
// them, so a binary representation error never decides a digit
// (ROUND(1.005, 2) is 1.01, ROUNDUP(0.1 + 0.2, 1) is 0.3).
#include <cmath>
#include <cstdint>

#include "base/number_text.h"
#include "base/saturate.h"
#include "functions/handlers.h"
#include "functions/numeric_args.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

// The largest double below 0.5: adding it instead of 0.5 keeps
// 0.49999999999999994 itself from rounding up.
constexpr double kJustBelowHalf = 0.49999999999999994;
constexpr int kSignificantDigits = 15;

double to_significant(double x) { return round_significant(x, kSignificantDigits); }

double half_away(double q) { return std::trunc(q + std::copysign(kJustBelowHalf, q)); }

// 10^n by repeated squaring over the bits of |n|, reciprocal for negative n.
// Not the library pow: its last bit is part of the results.
double power_of_ten(int32_t n) {
  uint64_t exponent = n < 0 ? -static_cast<int64_t>(n) : n;
  double base = 10.0;
  double result = (exponent & 1) ? base : 1.0;
  while (exponent > 1) {
    exponent >>= 1;
    base *= base;
    if (exponent & 1) result *= base;
  }
  return n < 0 ? 1.0 / result : result;
}

// A digits count: truncated, saturated to 64 bits, then its low 32 bits.
int32_t digits_count(double digits) {
  auto wide = static_cast<uint64_t>(saturate_cast<int64_t>(digits));
  return static_cast<int32_t>(static_cast<uint32_t>(wide));
}

enum class Direction { HalfAway, Up, Down };

double round_scaled(double y, Direction direction) {
  switch (direction) {
    case Direction::HalfAway:
      return half_away(y);
    case Direction::Up:
      return y < 0 ? std::floor(y) : std::ceil(y);
    case Direction::Down:
      return std::trunc(y);
  }
  return y;
}

// ROUND and its directed forms. The digits are not evaluated when the number
// fails; a scale that overflows or underflows ends in a non-finite "#NUM!".
void round_to_digits(CellValue& out, Args args, EvalContext& ctx, Direction direction,
                     size_t min_args) {
  if (args.size() < min_args || args.size() > 2) {
    out = CellValue::error(CellErrorCode::Value);
    return;
  }
  auto x = arg_number(args, 0, ctx);
  if (!x.has_value()) {
    out = CellValue::error(x.error());
    return;
  }
  double scale = 1.0;
  if (args.size() == 2) {
    auto digits = arg_number(args, 1, ctx);
    if (!digits.has_value()) {
      out = CellValue::error(digits.error());
      return;
    }
    scale = power_of_ten(digits_count(*digits));
  }
  const double scaled = to_significant(to_significant(*x) * scale);
  out = number_result(to_significant(round_scaled(scaled, direction) / scale));
}

// CEILING and FLOOR: a zero significance gives `at_zero`; a negative one
// with a positive number has no answer. The number and the quotient are
// taken to 15 significant digits first, as ROUND takes them, so that a
// multiple written as a sum of tenths stays that multiple.
template <typename Round>
CellValue to_significance(double number, double significance, Round round, CellValue at_zero) {
  if (significance == 0) return at_zero;
  if (significance < 0 && number > 0) return CellValue::error(CellErrorCode::Num);
  const double quotient = to_significant(to_significant(number) / significance);
  return number_result(to_significant(round(quotient) * significance));
}

enum class Toward { Up, Down };

// CEILING.MATH, FLOOR.MATH and the .PRECISE forms: the significance counts
// without its sign (1 when left out, 0 gives 0), and the number goes up or
// down the number line; a nonzero `mode` (the .MATH forms' third argument)
// turns the direction round for a negative number. Arguments after one that
// fails are not evaluated.
void to_multiple(CellValue& out, Args args, EvalContext& ctx, Toward toward, size_t max_args) {
  if (args.empty() || args.size() > max_args) {
    out = CellValue::error(CellErrorCode::Value);
    return;
  }
  double read[3] = {0, 1, 0};
  for (size_t i = 0; i < args.size(); ++i) {
    auto x = arg_number(args, i, ctx);
    if (!x.has_value()) {
      out = CellValue::error(x.error());
      return;
    }
    read[i] = *x;
  }
  const double number = read[0];
  const double significance = std::fabs(read[1]);
  if (significance == 0) {
    out = CellValue::number(0);
    return;
  }
  bool up = toward == Toward::Up;
  if (read[2] != 0 && number < 0) up = !up;
  const double quotient = to_significant(to_significant(number) / significance);
  out = number_result(to_significant((up ? std::ceil(quotient) : std::floor(quotient)) * significance));
}

}  // namespace

void fn_round(CellValue& out, Args args, EvalContext& ctx) {
  round_to_digits(out, args, ctx, Direction::HalfAway, 2);
}

void fn_roundup(CellValue& out, Args args, EvalContext& ctx) {
  round_to_digits(out, args, ctx, Direction::Up, 1);
}

void fn_rounddown(CellValue& out, Args args, EvalContext& ctx) {
  round_to_digits(out, args, ctx, Direction::Down, 1);
}

void fn_mround(CellValue& out, Args args, EvalContext& ctx) {
  binary_number(out, args, ctx, [](double number, double multiple) {
    if (multiple == 0) return CellValue::number(0);
    if (number != 0 && (number < 0) != (multiple < 0)) return CellValue::error(CellErrorCode::Num);
    return number_result(to_significant(half_away(to_significant(number / multiple)) * multiple));
  });
}

void fn_int(CellValue& out, Args args, EvalContext& ctx) {
  unary_number(out, args, ctx, [](double x) { return std::floor(x); });
}

void fn_ceiling(CellValue& out, Args args, EvalContext& ctx) {
  binary_number(out, args, ctx, [](double number, double significance) {
    return to_significance(number, significance, [](double q) { return std::ceil(q); }, CellValue::number(0));
  });
}

void fn_floor(CellValue& out, Args args, EvalContext& ctx) {
  binary_number(out, args, ctx, [](double number, double significance) {
    return to_significance(number, significance, [](double q) { return std::floor(q); },
                           CellValue::error(CellErrorCode::Div0));
  });
}

void fn_ceiling_math(CellValue& out, Args args, EvalContext& ctx) { to_multiple(out, args, ctx, Toward::Up, 3); }

void fn_floor_math(CellValue& out, Args args, EvalContext& ctx) { to_multiple(out, args, ctx, Toward::Down, 3); }

void fn_ceiling_precise(CellValue& out, Args args, EvalContext& ctx) { to_multiple(out, args, ctx, Toward::Up, 2); }

void fn_floor_precise(CellValue& out, Args args, EvalContext& ctx) { to_multiple(out, args, ctx, Toward::Down, 2); }

void fn_mod(CellValue& out, Args args, EvalContext& ctx) {
  binary_number(out, args, ctx, [](double number, double divisor) {
    if (divisor == 0) return CellValue::error(CellErrorCode::Div0);
    return number_result(number - std::floor(number / divisor) * divisor);
  });
}

void fn_quotient(CellValue& out, Args args, EvalContext& ctx) {
  binary_number(out, args, ctx, [](double numerator, double denominator) {
    if (denominator == 0) return CellValue::error(CellErrorCode::Div0);
    return number_result(std::trunc(numerator / denominator));
  });
}

void fn_sign(CellValue& out, Args args, EvalContext& ctx) {
  unary_number(out, args, ctx, [](double x) { return x > 0 ? 1.0 : x < 0 ? -1.0 : 0.0; });
}

void fn_abs(CellValue& out, Args args, EvalContext& ctx) {
  unary_number(out, args, ctx, [](double x) { return std::fabs(x); });
}

}  // namespace cmx::formula
