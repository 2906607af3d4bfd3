// The 15 significant decimal digits a spreadsheet keeps of a number, found
// with a few floating-point operations instead of printing the number: a
// number rounded in every ROUND call or formatted in every TEXT call pays
// that, not a conversion to text and back.
#pragma once

#include <cstdint>
#include <optional>

namespace cmx {

// |value| scaled by 10^scale into [10^14, 10^15): `whole` is the integer part
// and `fraction` what the exact product holds beyond it (so value × 10^scale
// = whole + fraction exactly, up to a rounding of the fraction by 2^-53).
struct ScaledFifteen {
  double whole = 0;
  double fraction = 0;
  int scale = 0;
};
// Absent for zero, non-finite values and magnitudes whose power of ten is not
// exact in a double (below about 10^-8 or from 10^15 up): callers then take
// the road through text.
std::optional<ScaledFifteen> scale_to_fifteen(double value);

// 10^scale as the scale_to_fifteen that gave it used it (0 to 22, exact).
double exact_power_of_ten(int scale);

// The digits of |value| correctly rounded to 15 significant digits, as the
// integer they spell (10^14 to 10^15 - 1), and the power of ten of the first
// digit: what std::to_chars writes in scientific form with precision 14.
struct FifteenDigits {
  uint64_t digits = 0;
  int exponent = 0;
};
// Absent where scale_to_fifteen is, and where the exact value stands so near
// a halfway point that only the text can say how it breaks.
std::optional<FifteenDigits> fifteen_digits_of(double value);

// round_significant's road through the shortest digits, taken whenever the
// quick one cannot answer; kept apart so that the two can be compared.
double round_significant_from_text(double value, int digits);

}  // namespace cmx
