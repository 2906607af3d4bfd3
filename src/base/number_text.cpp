// Locale-free number text: shortest round-trip digits, their layouts, rounding, and strict integer and float reading.
#include "base/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/fifteen_digits.h"

namespace cmx {

// Reads the value as 0.digits × 10^point. 1234.5 prints as "1.2345e+03" and gives digits "12345"
// and point 4; 0.00012 gives "12" and point -3. The value must be finite, for the text of an
// infinity or NaN has no exponent to read.
ShortestDigits shortest_digits(double value) {
  ShortestDigits out;
  out.negative = std::signbit(value);
  // The sign bit was taken already, so -0.0 keeps negative set and format_positional writes it as
  // "-0".
  if (value == 0.0) {
    out.digits.assign(1, '0');
    out.point = 1;
    return out;
  }
  // Scientific shortest form: d[.ddd]e±xx. The fixed form of libstdc++ is not
  // shortest for large values (1e23 prints 99999999999999991611392).
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                              std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  bool exp_negative = exp_text.front() == '-';
  // to_chars writes a sign on every exponent, and from_chars refuses a plus, so the sign is taken
  // off by hand.
  exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (exp_negative) exponent = -exponent;
  for (char c : mantissa) {
    if (c != '.') out.digits.push_back(c);
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  out.point = exponent + 1;
  return out;
}

// Never writes an exponent. By the place of the point, "12" with point -3 becomes "0.00012", "12"
// with point 4 becomes "1200", and "125" with point 2 becomes "12.5". Whole numbers get no point
// at all.
std::string format_positional(double value) {
  ShortestDigits d = shortest_digits(value);
  std::string out;
  if (d.negative) out.push_back('-');
  int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(d.point));
  }
  return out;
}

// Without a format, to_chars picks the shorter of the fixed and scientific forms, so 100000 comes
// out as "1e+05". Use format_positional where an exponent is not wanted.
std::string format_shortest(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

double round_significant(double value, int digits) {
  if (digits == 15) {
    if (const std::optional<ScaledFifteen> scaled = scale_to_fifteen(value)) {
      // The shortest digits lie within half an ulp of the value, less than
      // 0.12 of a unit of the 15th digit: away from one half they round as
      // the value itself does, and the quotient below is the double nearest
      // the digits kept, as reading them back gives. (Just below 10^14,
      // where the 15th digit is a place lower, the digits stand within 0.02
      // of 10^14 and round to it.)
      const double fraction = scaled->fraction;
      // Nearer to one half, the shortest digits and the exact value may round differently, so
      // those cases fall through to the text road.
      if (fraction < 0.375 || fraction > 0.625) {
        const double kept = scaled->whole + (fraction > 0.625 ? 1.0 : 0.0);
        // kept is at most 10^15 and the power at most 10^22, both exact in a double, so the
        // division is the only rounding. Scaling worked on the magnitude, hence copysign.
        return std::copysign(kept / exact_power_of_ten(scaled->scale), value);
      }
    }
  }
  return round_significant_from_text(value, digits);
}

// Rounds the shortest decimal digits, halves away from zero, not the binary value. 2.675 to 3
// digits gives 2.68, although the double itself lies slightly below 2.675.
double round_significant_from_text(double value, int digits) {
  if (!std::isfinite(value) || value == 0.0) return value;
  // The shortest digits, in place: a rounding in every ROUND call makes no
  // string on the way.
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<size_t>(written.ptr - buffer));
  const size_t e = text.find('e');
  char kept[40];
  size_t count = 0;
  for (char c : text.substr(0, e)) {
    if (c != '.') kept[count++] = c;
  }
  while (count > 1 && kept[count - 1] == '0') --count;
  const auto keep = static_cast<size_t>(digits);
  // With no more digits than asked for, the value itself goes back, bit for bit.
  if (count <= keep) return value;
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  const bool exp_negative = exp_text.front() == '-';
  exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  int point = (exp_negative ? -exponent : exponent) + 1;
  const bool up = kept[keep] >= '5';
  count = keep;
  if (up) {
    // The carry runs left through the nines. For 9.996 to 3 digits, "999" becomes "000" and i
    // reaches 0; a 1 is put in front and point goes from 1 to 2, so "0.1000e2" reads back as 10.
    size_t i = keep;
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0) {
      std::memmove(kept + 1, kept, count);
      kept[0] = '1';
      ++count;
      ++point;
    } else {
      ++kept[i - 1];
    }
  }
  // "-0.<digits>e<point>", read back.
  char out[96];
  size_t at = 0;
  if (std::signbit(value)) out[at++] = '-';
  out[at++] = '0';
  out[at++] = '.';
  std::memcpy(out + at, kept, count);
  at += count;
  out[at++] = 'e';
  const auto end_of = std::to_chars(out + at, out + sizeof out, point);
  // from_chars leaves its target alone when the result is out of range, so the largest double
  // rounded to 2 digits (1.8e308) comes back unchanged.
  double rounded = value;
  std::from_chars(out, end_of.ptr, rounded);
  return rounded;
}

// Accepts digits only, without a sign, and leading zeros pass. max must be at least 9, since max -
// digit is unsigned.
std::optional<uint64_t> parse_digits(std::string_view text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value cannot overflow. With max 255, "256" reaches value 25 and
    // digit 6, and 249 / 10 = 24 refuses it; "255" gives 250 / 10 = 25 and passes.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string format_u64(uint64_t value) {
  // The largest uint64_t has 20 digits, so to_chars cannot run out of room.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string format_i64(int64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds only text; lower_word must already be in lower case.
bool equals_ascii_ci(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower_word[i]) return false;
  }
  return true;
}

}  // namespace

// Checks the whole text against the grammar first and leaves only the conversion to from_chars.
// Bad syntax, blanks included, gives nullopt; a well-formed number too large or too small still
// gives a value, with range telling which.
std::optional<ParsedFloat> parse_float(std::string_view text, const FloatSyntax& syntax) {
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || (syntax.allow_plus && text[pos] == '+'))) {
    negative = text[pos] == '-';
    ++pos;
  }
  std::string_view body = text.substr(pos);
  // A written infinity is InRange, which keeps it apart from a number that overflowed to the same
  // value.
  if (syntax.allow_inf_nan) {
    if (equals_ascii_ci(body, "inf") || equals_ascii_ci(body, "infinity")) {
      return ParsedFloat{negative ? -HUGE_VAL : HUGE_VAL, FloatRange::InRange};
    }
    if (equals_ascii_ci(body, "nan")) {
      return ParsedFloat{negative ? -std::nan("") : std::nan(""), FloatRange::InRange};
    }
  }
  // Validate the grammar ourselves: from_chars also takes "inf" and "nan(…)".
  size_t int_start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  size_t int_digits = pos - int_start;
  size_t frac_digits = 0;
  bool has_point = false;
  if (pos < text.size() && text[pos] == '.') {
    has_point = true;
    ++pos;
    size_t frac_start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    frac_digits = pos - frac_start;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  // Unless bare points are allowed, "5." and ".5" are refused; a point with no digit on either
  // side was refused just above.
  if (has_point && !syntax.allow_bare_point && (int_digits == 0 || frac_digits == 0)) {
    return std::nullopt;
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    if (!syntax.allow_exponent) return std::nullopt;
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    size_t exp_start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    // "1e" and "1e+" are refused here; from_chars alone would read the 1 and stop.
    if (pos == exp_start) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // Starts after the sign, because from_chars takes no plus; a minus is put back at the end.
  std::string_view number = text.substr(int_start);
  double magnitude = 0.0;
  auto result = std::from_chars(number.data(), number.data() + number.size(), magnitude,
                                std::chars_format::general);
  ParsedFloat out;
  // The same error code stands for too large and too small. In "0.001e400" the first non-zero
  // digit has exponent -3, and -3 + 400 is positive: overflow. "1e-400" gives -400: underflow.
  if (result.ec == std::errc::result_out_of_range) {
    // Out of range either way: decide by the decimal exponent of the first
    // non-zero digit.
    long long first_nonzero = 0;
    bool seen = false;
    long long position = 0;  // exponent of the digit just before the point
    size_t i = 0;
    long long digits_before_point = static_cast<long long>(int_digits);
    for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
      if (number[i] == '.') continue;
      if (number[i] != '0' && !seen) {
        seen = true;
        first_nonzero = digits_before_point - 1 - position;
      }
      ++position;
    }
    long long exponent = 0;
    if (i < number.size()) {
      std::string_view exp_text = number.substr(i + 1);
      bool exp_negative = !exp_text.empty() && exp_text.front() == '-';
      if (!exp_text.empty() && (exp_text.front() == '-' || exp_text.front() == '+')) {
        exp_text.remove_prefix(1);
      }
      for (char c : exp_text) {
        // Stops taking digits once past 10^9, so a very long exponent cannot overflow the sum and
        // still decides the sign.
        if (exponent < 1000000000) exponent = exponent * 10 + (c - '0');
      }
      if (exp_negative) exponent = -exponent;
    }
    if (!seen || first_nonzero + exponent < 0) {
      out.value = 0.0;
      out.range = FloatRange::Underflow;
    } else {
      out.value = HUGE_VAL;
      out.range = FloatRange::Overflow;
    }
  } else if (result.ec != std::errc() || result.ptr != number.data() + number.size()) {
    return std::nullopt;
  } else {
    out.value = magnitude;
  }
  // Negating last also gives "-0" and a negative underflow the value -0.0.
  if (negative) out.value = -out.value;
  return out;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
  }
  uint64_t value = 0;
  // A number above the uint64_t range makes from_chars report an error, and the answer is nullopt,
  // not a clamped value.
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> parse_i64(std::string_view text, bool allow_plus) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || (allow_plus && digits.front() == '+'))) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Checked after one sign is removed, so "--5" fails here.
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  uint64_t magnitude = 0;
  auto result = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) return std::nullopt;
  if (negative) {
    // The magnitude is read unsigned because that of INT64_MIN, 2^63, does not fit int64_t.
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // Subtracting while unsigned wraps by definition and yields INT64_MIN for 2^63, where negating
    // a signed value would overflow.
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

}  // namespace cmx
