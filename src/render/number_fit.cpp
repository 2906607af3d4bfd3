// Fitting a number's text into a narrow cell: General numbers shortened or scientific, others as "#"s.
#include "render/number_fit.h"

#include <algorithm>
#include <cmath>

#include "base/number_text.h"

namespace cmx::render {

namespace {

// The shortest decimal digits of a magnitude: 0.digits × 10^point.
struct Decimal {
  std::string digits;
  // Counts the digits before the decimal point; zero or less means zeros follow it. 123.4 is
  // "1234" with point 3, and 0.05 is "5" with point -1.
  int point = 1;
  bool zero() const { return digits == "0"; }
};

// Rounds half away from zero on the decimal digits, keeping `keep`
// significant digits; trailing zeros are dropped.
Decimal round_decimal(Decimal d, int keep) {
  if (keep >= static_cast<int>(d.digits.size())) return d;
  // Zero kept digits can still round up: 0.07 to one decimal keeps 0 of "7" and becomes 0.1. Below
  // zero the first digit lies too far down to matter.
  if (keep < 0) return Decimal{"0", 1};
  const bool up = d.digits[static_cast<size_t>(keep)] >= '5';
  d.digits.resize(static_cast<size_t>(keep));
  if (up) {
    int i = keep - 1;
    while (i >= 0 && d.digits[static_cast<size_t>(i)] == '9') d.digits[static_cast<size_t>(i--)] = '0';
    if (i < 0) {
      // The carry ran through every kept digit. 9.96 kept to two digits goes from "99" to "00",
      // then "100" with point 2, which trims to "1" and reads as 10.
      d.digits.insert(d.digits.begin(), '1');
      ++d.point;
    } else {
      ++d.digits[static_cast<size_t>(i)];
    }
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits.empty() || d.digits == "0") return Decimal{"0", 1};
  return d;
}

std::string positional(const Decimal& d) {
  if (d.zero()) return "0";
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) return "0." + std::string(static_cast<size_t>(-d.point), '0') + d.digits;
  if (d.point >= n) return d.digits + std::string(static_cast<size_t>(d.point - n), '0');
  return d.digits.substr(0, static_cast<size_t>(d.point)) + "." + d.digits.substr(static_cast<size_t>(d.point));
}

std::string scientific(const Decimal& d) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  // The stored form puts the point before the first digit and this one after it, hence one less:
  // 0.05 has point -1 and gives "5E-02".
  const int e = d.zero() ? 0 : d.point - 1;
  const std::string exponent = format_u64(static_cast<uint64_t>(std::abs(e)));
  out += e < 0 ? "E-" : "E+";
  if (exponent.size() < 2) out += '0';
  return out + exponent;
}

// General writes positions for exponents -4 to 10 and at most 11 significant
// digits; the shortenings start below that.
constexpr int kLowestPositionalExponent = -4;
constexpr int kHighestPositionalExponent = 10;
constexpr int kScientificDecimals = 5;
// Wider cells than this are clipped anyway.
constexpr double kMaxFillMarks = 1024;

}  // namespace

std::vector<std::string> general_shortenings(double value) {
  std::vector<std::string> out;
  if (!std::isfinite(value)) return out;
  const ShortestDigits shortest = shortest_digits(std::fabs(value));
  const Decimal exact{shortest.digits, shortest.point};
  const std::string sign = value < 0 ? "-" : "";
  auto add = [&](std::string text) {
    text = sign + text;
    // Rounding a short number to many decimals leaves it unchanged, so repeats come in a row: 1.5
    // yields "1.5" ten times, then "2".
    if (out.empty() || out.back() != text) out.push_back(std::move(text));
  };
  if (exact.zero()) return out;
  const int e = exact.point - 1;
  if (e >= kLowestPositionalExponent && e <= kHighestPositionalExponent) {
    // With this start the first rounding keeps 11 significant digits whatever the exponent, since
    // exact.point is e + 1.
    for (int decimals = kHighestPositionalExponent - e; decimals >= 0; --decimals) {
      const Decimal rounded = round_decimal(exact, exact.point + decimals);
      if (!rounded.zero()) add(positional(rounded));
    }
  }
  for (int decimals = kScientificDecimals; decimals >= 0; --decimals) {
    add(scientific(round_decimal(exact, decimals + 1)));
  }
  return out;
}

std::string fit_number_text(double value, std::string_view text, bool general, double width,
                            const MeasureText& measure) {
  if (measure(text) <= width) return std::string(text);
  if (general) {
    for (std::string& candidate : general_shortenings(value)) {
      if (measure(candidate) <= width) return std::move(candidate);
    }
  }
  const double hash = measure("#");
  // A width of 30 with an 8 pixel mark gives 3 marks. A mark measuring nothing would divide by
  // zero, so it counts as one.
  const double count = hash > 0 ? std::floor(width / hash) : 1;
  return std::string(static_cast<size_t>(std::clamp(count, 1.0, kMaxFillMarks)), '#');
}

}  // namespace cmx::render
