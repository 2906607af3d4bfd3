// Scaling a double to 15 significant digits with an exact product.
#include "base/fifteen_digits.h"

#include <cmath>

namespace cmx {
namespace {

constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                              1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kLastExactPower = 22;

}  // namespace

double exact_power_of_ten(int scale) { return kPowers[scale]; }

std::optional<ScaledFifteen> scale_to_fifteen(double value) {
  const double magnitude = std::fabs(value);
  if (!std::isfinite(magnitude) || magnitude == 0) return std::nullopt;
  // log10 may be a unit off beside a power of ten; the range check below
  // then sends the value to the text road.
  const int scale = 14 - static_cast<int>(std::floor(std::log10(magnitude)));
  if (scale < 0 || scale > kLastExactPower) return std::nullopt;
  const double power = kPowers[scale];
  const double product = magnitude * power;
  // The product's rounding error, exactly: both factors are exact and the
  // product is far from the subnormals.
  const double error = std::fma(magnitude, power, -product);
  const double whole = std::floor(product);
  if (whole < 1e14 || whole >= 1e15) return std::nullopt;
  // product - whole is exact (a multiple of the product's ulp below 1).
  return ScaledFifteen{whole, (product - whole) + error, scale};
}

std::optional<FifteenDigits> fifteen_digits_of(double value) {
  const std::optional<ScaledFifteen> scaled = scale_to_fifteen(value);
  if (!scaled) return std::nullopt;
  // A fraction within reach of one half may be a tie, which the text road
  // breaks as it does. (Just below 10^14 the 15th digit is a place lower,
  // but the product's error, under 2^-7 there, cannot reach its half.)
  if (std::fabs(scaled->fraction - 0.5) < 0x1p-20) return std::nullopt;
  auto digits = static_cast<uint64_t>(scaled->whole) + (scaled->fraction > 0.5 ? 1 : 0);
  int exponent = 14 - scaled->scale;
  if (digits == 1'000'000'000'000'000) {
    digits /= 10;
    ++exponent;
  }
  return FifteenDigits{digits, exponent};
}

}  // namespace cmx
