// The quick roads to 15 significant digits against the roads through text:
// rounding (ROUND's) and the correctly rounded digits (TEXT's).
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/fifteen_digits.h"
#include "base/number_text.h"

namespace cmx {
namespace fifteen_digits_test {

// The 15 digits and exponent std::to_chars writes with precision 14.
std::pair<uint64_t, int> printed_fifteen(double value) {
  std::array<char, 40> buffer;
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value),
                                 std::chars_format::scientific, 14);
  const std::string text(buffer.data(), end.ptr);
  uint64_t digits = 0;
  for (char c : text.substr(0, text.find('e'))) {
    if (c != '.') digits = digits * 10 + static_cast<uint64_t>(c - '0');
  }
  const size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  return {digits, exponent};
}

bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

void expect_both_roads_agree(double value) {
  SCOPED_TRACE(testing::Message() << std::hexfloat << value);
  EXPECT_TRUE(same_bits(round_significant(value, 15), round_significant_from_text(value, 15)));
  if (const auto quick = fifteen_digits_of(value)) {
    const auto [digits, exponent] = printed_fifteen(value);
    EXPECT_EQ(quick->digits, digits);
    EXPECT_EQ(quick->exponent, exponent);
  }
}

// The values at the edges: powers of ten and their neighbours (where log10
// may be a unit off and the 15th digit moves a place), ties and near-ties of
// the 16th digit, carries through nines, the ends of the exact powers, sums
// that leave a binary tail, negatives and the values never scaled.
std::vector<double> edge_values() {
  std::vector<double> values = {0.1 + 0.2, 0.7 + 0.1, 1.005 * 100, 0.49999999999999994, 0.285,
                                999999999999999.9, 99999999999999.99, 100000000000000.5, 1e14, 1e15,
                                9.9999999999999995e-5, 1e-8, 9.99999999999e-9, 1.2345678901234567e-8,
                                123.456 * 1.01 + 7.25, 2.675, 1.0000000000000002, 0.9999999999999999,
                                5e-324, std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::infinity(), std::nan(""), 0.0, -0.0,
                                123456789012345.5, 12345678901234.55, 1.234567890123455, 0.1234567890123455};
  for (int p = -12; p <= 17; ++p) {
    const double power = std::pow(10.0, p);
    values.push_back(power);
    values.push_back(std::nextafter(power, 0.0));
    values.push_back(std::nextafter(power, 1e300));
    values.push_back(power * 1.2345678901234549);
    values.push_back(power * 9.9999999999999949);
  }
  const size_t count = values.size();
  for (size_t i = 0; i < count; ++i) values.push_back(-values[i]);
  return values;
}

TEST(FifteenDigits, EdgeValuesAgreeWithTheTextRoad) {
  for (double value : edge_values()) expect_both_roads_agree(value);
}

TEST(FifteenDigits, RandomValuesAgreeWithTheTextRoad) {
  std::mt19937_64 random(20261215);
  std::uniform_real_distribution<double> unit(1.0, 10.0);
  std::uniform_int_distribution<int> power(-10, 16);
  std::uniform_int_distribution<int64_t> fifteen(100'000'000'000'000, 999'999'999'999'999);
  for (int i = 0; i < 20'000; ++i) {
    const double scale = std::pow(10.0, power(random));
    // Any double of the range; one of 15 or 16 digits and its neighbours,
    // whose 16th digit sits at or beside one half; a sum or product with a
    // binary tail, as formulas make them.
    expect_both_roads_agree(unit(random) * scale);
    const double digits15 = static_cast<double>(fifteen(random)) / 1e14 * scale;
    const double half = (static_cast<double>(fifteen(random)) + 0.5) / 1e14 * scale;
    for (double v : {digits15, half}) {
      expect_both_roads_agree(v);
      expect_both_roads_agree(std::nextafter(v, 0.0));
      expect_both_roads_agree(std::nextafter(v, 1e300));
    }
    expect_both_roads_agree(digits15 * 1.01 + unit(random));
  }
}

TEST(FifteenDigits, QuickRoadAnswersCommonValues) {
  // The quick road must actually carry ordinary numbers, or the text road
  // pays for every ROUND and TEXT call.
  for (double value : {1.0, 0.25, 123.45, 1234.5678 * 1.01, 0.1 + 0.2, 42.0, 1e-3}) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(fifteen_digits_of(value).has_value());
  }
  EXPECT_FALSE(fifteen_digits_of(0.0).has_value());
  EXPECT_FALSE(fifteen_digits_of(1e300).has_value());
  EXPECT_FALSE(fifteen_digits_of(std::numeric_limits<double>::infinity()).has_value());
}

}  // namespace fifteen_digits_test
}  // namespace cmx
