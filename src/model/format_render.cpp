// Values rendered under a number-format code: General, text sections, digit placeholders, scientific notation.
#include "model/format_render.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/fifteen_digits.h"
#include "base/saturate.h"
#include "model/date_time.h"
#include "model/fraction_format.h"
#include "model/number_format.h"

namespace cmx::model {

namespace {

// Exact decimal expansion of `value` with `precision` decimals, rounded
// correctly; locale-free. The largest double has 309 integer digits.
std::string fixed_text(double value, int precision) {
  std::array<char, 512> buffer;
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                              std::chars_format::fixed, precision);
  if (result.ec == std::errc()) return std::string(buffer.data(), result.ptr);
  std::string big(static_cast<size_t>(precision) + 400, '\0');
  result = std::to_chars(big.data(), big.data() + big.size(), value, std::chars_format::fixed, precision);
  big.resize(static_cast<size_t>(result.ptr - big.data()));
  return big;
}

void trim_fraction_zeros(std::string& text) {
  if (text.find('.') == std::string::npos) return;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
}

// value / 10^exponent, in steps where 10^exponent alone would underflow, so
// that subnormal values keep their digits.
double div_pow10(double value, int64_t exponent) {
  while (exponent < -300 && std::isfinite(value)) {
    value *= 1e300;
    exponent += 300;
  }
  return value / std::pow(10.0, static_cast<double>(exponent));
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct RoundedDigits {
  std::string integer;   // no leading zeros: zero has no integer digits
  std::string fraction;  // exactly nf digits
};

// The 15 significant digits of |w| (not 0) in `digits`, the first one at
// 10^exponent; their count.
size_t fifteen_digits(double w, std::array<char, 16>& digits, int& exponent) {
  if (const std::optional<FifteenDigits> quick = fifteen_digits_of(w)) {
    uint64_t rest = quick->digits;
    for (size_t at = 15; at-- > 0; rest /= 10) digits[at] = static_cast<char>('0' + rest % 10);
    exponent = quick->exponent;
    return 15;
  }
  // d.dddddddddddddde±x
  std::array<char, 32> buffer;
  const auto written =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(w), std::chars_format::scientific, 14);
  const std::string_view text(buffer.data(), static_cast<size_t>(written.ptr - buffer.data()));
  const size_t e_at = text.find('e');
  size_t count = 0;
  for (char ch : text.substr(0, e_at)) {
    if (ch != '.' && count < digits.size()) digits[count++] = ch;
  }
  std::from_chars(text.data() + e_at + (text[e_at + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  return count;
}

// A spreadsheet keeps 15 significant digits of a number: w is taken to
// those (the digits after them are zeros, not the double's binary tail),
// then rounded half away from zero to nf decimals, and split into integer
// and fraction digits. Absent when w is not finite.
std::optional<RoundedDigits> split_rounded_digits(double w, size_t nf) {
  if (!std::isfinite(w)) return std::nullopt;
  std::string digits = "0";
  if (w != 0) {
    std::array<char, 16> digits15;
    int exponent = 0;
    const std::string significant(digits15.data(), fifteen_digits(w, digits15, exponent));
    // The digits that stand before the point and the nf after it.
    const int64_t kept = int64_t{exponent} + 1 + static_cast<int64_t>(nf);
    if (kept < 0) {
      digits = "0";
    } else {
      const size_t count = static_cast<size_t>(kept);
      const bool round_up = count < significant.size() && significant[count] >= '5';
      digits = significant.substr(0, std::min(count, significant.size()));
      if (digits.size() < count) digits.append(count - digits.size(), '0');
      if (round_up) {
        size_t at = digits.size();
        while (at > 0 && digits[at - 1] == '9') digits[--at] = '0';
        if (at == 0) {
          digits.insert(digits.begin(), '1');
        } else {
          ++digits[at - 1];
        }
      }
      if (digits.empty()) digits = "0";
    }
  }
  if (digits.size() <= nf) digits.insert(0, nf + 1 - digits.size(), '0');
  RoundedDigits out;
  out.fraction = digits.substr(digits.size() - nf);
  std::string_view integer(digits.data(), digits.size() - nf);
  size_t first = integer.find_first_not_of('0');
  if (first != std::string_view::npos) out.integer = integer.substr(first);
  return out;
}

std::string group_thousands(const std::string& text) {
  size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos) return text;
  std::string out = text.substr(0, start);
  const size_t length = text.size() - start;
  for (size_t i = 0; i < length; ++i) {
    if (i != 0 && (length - i) % 3 == 0) out += ',';
    out += text[start + i];
  }
  return out;
}

// What each integer placeholder shows: the digits fill them from the right,
// the first one taking every digit more than there are placeholders, and a
// placeholder left over shows its fill ("0" for 0, a space for ?, nothing
// for #). With grouping, the thousands separators go among the digits
// wherever literals stand between them.
std::vector<std::string> integer_pieces(const std::string& digits, const std::vector<char>& placeholders,
                                        bool grouping) {
  const size_t count = placeholders.size();
  std::vector<std::string> pieces(count);
  const size_t surplus = digits.size() > count ? digits.size() - count : 0;
  for (size_t j = 0; j < count; ++j) {
    if (j + digits.size() >= count) {
      if (j == 0) {
        pieces[j].assign(digits, 0, surplus + 1);
      } else {
        pieces[j] = digits[j + digits.size() - count];
      }
    } else if (placeholders[j] == '0') {
      pieces[j] = "0";
    } else if (placeholders[j] == '?') {
      pieces[j] = " ";
    }
  }
  if (!grouping) return pieces;
  std::string joined;
  for (const std::string& piece : pieces) joined += piece;
  const std::string grouped = group_thousands(joined);
  // Each separator goes with the digit it stands before.
  size_t at = 0;
  for (std::string& piece : pieces) {
    std::string with;
    for (char ch : piece) {
      while (grouped[at] != ch) with += grouped[at++];
      with += grouped[at++];
    }
    piece = std::move(with);
  }
  return pieces;
}

std::string fill_integer_placeholders(const std::string& digits, const std::vector<char>& placeholders,
                                      bool grouping) {
  if (placeholders.empty()) return grouping ? group_thousands(digits) : digits;
  std::string out;
  for (const std::string& piece : integer_pieces(digits, placeholders, grouping)) out += piece;
  return out;
}

// What each fraction placeholder shows: a digit shows while anything to its
// right still shows, so trailing zeros vanish under '#', turn into spaces
// under '?', and stay under '0'.
std::vector<std::string> fraction_pieces(const std::string& digits, const std::vector<char>& placeholders) {
  const size_t count = placeholders.size();
  std::vector<std::string> pieces(count);
  bool significant = false;
  for (size_t j = count; j-- > 0;) {
    significant = significant || digits[j] != '0' || placeholders[j] == '0';
    if (significant) {
      pieces[j] = digits[j];
    } else if (placeholders[j] == '?') {
      pieces[j] = " ";
    }
  }
  return pieces;
}

std::string fill_fraction_placeholders(const std::string& digits, const std::vector<char>& placeholders) {
  std::string out;
  for (const std::string& piece : fraction_pieces(digits, placeholders)) out += piece;
  return out;
}

std::vector<char> digit_placeholders(const std::vector<FormatToken>& tokens, size_t begin, size_t end) {
  std::vector<char> out;
  for (size_t i = begin; i < end; ++i) {
    if (auto* digit = std::get_if<format_token::Digit>(&tokens[i])) out.push_back(digit->placeholder);
  }
  return out;
}

size_t find_kind(const std::vector<FormatToken>& tokens, FormatTokenKind kind, size_t end) {
  for (size_t i = 0; i < end; ++i) {
    if (token_kind(tokens[i]) == kind) return i;
  }
  return std::string::npos;
}

size_t count_kind(const std::vector<FormatToken>& tokens, FormatTokenKind kind) {
  return static_cast<size_t>(std::count_if(tokens.begin(), tokens.end(),
                                           [kind](const FormatToken& t) { return token_kind(t) == kind; }));
}

double apply_percent(double w, size_t percents) {
  for (size_t i = 0; i < percents && std::isfinite(w); ++i) w *= 100;
  return w;
}

// The digits of w as split_rounded_digits gives them, written into
// `digits` (integer digits without leading zeros, then the nf fraction
// digits) without a string made on the way; the integer's length, or absent
// when w is not finite or the digits would not fit.
std::optional<size_t> rounded_digits_into(double w, size_t nf, std::array<char, 384>& digits, size_t& count) {
  if (!std::isfinite(w) || nf > 32) return std::nullopt;
  size_t n = 0;
  if (w != 0) {
    std::array<char, 16> significant;
    int exponent = 0;
    const size_t kept_digits = fifteen_digits(w, significant, exponent);
    const int64_t kept = int64_t{exponent} + 1 + static_cast<int64_t>(nf);
    if (kept >= 0) {
      const size_t wanted = static_cast<size_t>(kept);
      if (wanted + 1 >= digits.size()) return std::nullopt;
      const bool round_up = wanted < kept_digits && significant[wanted] >= '5';
      n = std::min(wanted, kept_digits);
      std::copy_n(significant.begin(), n, digits.begin());
      while (n < wanted) digits[n++] = '0';
      if (round_up) {
        size_t at = n;
        while (at > 0 && digits[at - 1] == '9') digits[--at] = '0';
        if (at == 0) {
          std::copy_backward(digits.begin(), digits.begin() + static_cast<ptrdiff_t>(n),
                             digits.begin() + static_cast<ptrdiff_t>(n) + 1);
          digits[0] = '1';
          ++n;
        } else {
          ++digits[at - 1];
        }
      }
    }
  }
  if (n == 0) digits[n++] = '0';
  if (n <= nf) {
    const size_t pad = nf + 1 - n;
    std::copy_backward(digits.begin(), digits.begin() + static_cast<ptrdiff_t>(n),
                       digits.begin() + static_cast<ptrdiff_t>(n + pad));
    std::fill_n(digits.begin(), pad, '0');
    n += pad;
  }
  // Leading zeros of the integer go: zero has no integer digits.
  size_t first = 0;
  while (first < n - nf && digits[first] == '0') ++first;
  std::copy(digits.begin() + static_cast<ptrdiff_t>(first), digits.begin() + static_cast<ptrdiff_t>(n),
            digits.begin());
  count = n - first;
  return n - nf - first;
}

// A section of plain layout (PlainDigits): the literals before, the
// integer's digits after the fills of the placeholders they leave, grouped
// as a whole, then the point and the fraction when any of it shows, and the
// literals after. Absent when the digits take the general road.
std::optional<std::string> render_plain_digits(const PlainDigits& plain, double a) {
  std::array<char, 384> digits;
  size_t count = 0;
  const std::optional<size_t> integer_digits =
      rounded_digits_into(a, plain.frac_placeholders.size(), digits, count);
  if (!integer_digits) return std::nullopt;
  const std::string_view integer(digits.data(), *integer_digits);
  const std::string_view fraction(digits.data() + *integer_digits, count - *integer_digits);
  std::string out;
  out.reserve(plain.before.size() + plain.int_placeholders.size() + count + count / 3 + plain.after.size() + 2);
  out += plain.before;
  std::array<char, 512> filled;
  size_t length = 0;
  const std::string_view placeholders = plain.int_placeholders;
  if (placeholders.size() + integer.size() > filled.size()) return std::nullopt;
  for (size_t j = 0; j + integer.size() < placeholders.size(); ++j) {
    if (placeholders[j] == '0') {
      filled[length++] = '0';
    } else if (placeholders[j] == '?') {
      filled[length++] = ' ';
    }
  }
  std::copy(integer.begin(), integer.end(), filled.begin() + static_cast<ptrdiff_t>(length));
  length += integer.size();
  if (!plain.grouping) {
    out.append(filled.data(), length);
  } else {
    // Spaces in front stay apart; a comma before every third place from the right of the rest.
    size_t start = 0;
    while (start < length && filled[start] == ' ') ++start;
    out.append(filled.data(), start);
    const size_t grouped = length - start;
    for (size_t i = 0; i < grouped; ++i) {
      if (i != 0 && (grouped - i) % 3 == 0) out += ',';
      out += filled[start + i];
    }
  }
  // A fraction digit shows while anything to its right still shows, so
  // trailing zeros vanish under '#', turn into spaces under '?', and stay
  // under '0'.
  const std::string_view fills = plain.frac_placeholders;
  size_t shown = fraction.size();
  while (shown > 0 && fraction[shown - 1] == '0' && fills[shown - 1] != '0') --shown;
  size_t spaces = 0;
  for (size_t j = shown; j < fraction.size(); ++j) spaces += fills[j] == '?' ? 1 : 0;
  if (shown > 0 || spaces > 0) {
    out += '.';
    out.append(fraction.substr(0, shown));
    out.append(spaces, ' ');
  }
  out += plain.after;
  return out;
}

std::string render_placeholders(const FormatSection& section, double a) {
  const auto& tokens = section.tokens;
  const size_t point = find_kind(tokens, FormatTokenKind::DecimalPoint, tokens.size());
  const size_t int_end = point == std::string::npos ? tokens.size() : point;
  const std::vector<char> int_placeholders = digit_placeholders(tokens, 0, int_end);
  const std::vector<char> frac_placeholders =
      point == std::string::npos ? std::vector<char>{} : digit_placeholders(tokens, point + 1, tokens.size());

  // A comma between integer digits groups thousands; one after the last
  // digit of the integer part, or after the last digit of all ("0.0,,"),
  // divides by a thousand.
  size_t first_digit = std::string::npos;
  size_t last_int_digit = std::string::npos;
  size_t last_digit = std::string::npos;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (token_kind(tokens[i]) != FormatTokenKind::Digit) continue;
    if (first_digit == std::string::npos) first_digit = i;
    if (i < int_end) last_int_digit = i;
    last_digit = i;
  }
  bool grouping = false;
  size_t scaling = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (token_kind(tokens[i]) != FormatTokenKind::Comma) continue;
    if (first_digit == std::string::npos || first_digit > i) continue;
    if (i < int_end) {
      if (last_int_digit > i) {
        grouping = true;
      } else {
        ++scaling;
      }
    } else if (last_digit < i) {
      ++scaling;
    }
  }
  double w = apply_percent(a, count_kind(tokens, FormatTokenKind::Percent));
  for (size_t i = 0; i < scaling && w != 0; ++i) w /= 1000;

  // Each placeholder shows its own digits where it stands, so literals
  // between placeholders stand between the digits ("000-00-0000"). A value
  // whose digits are not finite ("NaN", "INF") shows its General text in
  // place of the digits, at the first placeholder.
  std::vector<std::string> int_pieces(std::max<size_t>(int_placeholders.size(), 1));
  std::vector<std::string> frac_pieces(frac_placeholders.size());
  if (std::optional<RoundedDigits> digits = split_rounded_digits(w, frac_placeholders.size())) {
    if (int_placeholders.empty()) {
      int_pieces[0] = grouping ? group_thousands(digits->integer) : digits->integer;
    } else {
      int_pieces = integer_pieces(digits->integer, int_placeholders, grouping);
    }
    frac_pieces = fraction_pieces(digits->fraction, frac_placeholders);
  } else {
    int_pieces[0] = format_general(a);
  }
  const bool fraction_shown =
      std::any_of(frac_pieces.begin(), frac_pieces.end(), [](const std::string& piece) { return !piece.empty(); });

  std::string out;
  size_t int_at = 0;
  size_t frac_at = 0;
  bool point_given = false;
  // Integer pieces not given yet go out at once: at the point when a
  // section has no integer placeholder ("#.00", ".00").
  const auto give_integer = [&](size_t upto) {
    while (int_at < upto) out += int_pieces[int_at++];
  };
  for (const FormatToken& token : tokens) {
    switch (token_kind(token)) {
      case FormatTokenKind::Digit:
        if (!point_given) {
          give_integer(int_at + 1);
        } else if (frac_at < frac_pieces.size()) {
          out += frac_pieces[frac_at++];
        }
        break;
      case FormatTokenKind::DecimalPoint:
        // Only the first point: the digits after a second one are the
        // fraction's too.
        if (point_given) break;
        point_given = true;
        give_integer(int_pieces.size());
        if (fraction_shown) out += '.';
        break;
      case FormatTokenKind::Percent: out += '%'; break;
      case FormatTokenKind::TextPlaceholder: out += format_general(a); break;
      case FormatTokenKind::Literal: out += std::get<format_token::Literal>(token).text; break;
      case FormatTokenKind::Padding: out += ' '; break;
      default: break;
    }
  }
  return out;
}

std::string render_scientific(const FormatSection& section, double a) {
  const auto& tokens = section.tokens;
  const size_t p = find_kind(tokens, FormatTokenKind::Exponent, tokens.size());
  const size_t point = find_kind(tokens, FormatTokenKind::DecimalPoint, p);
  const std::vector<char> int_placeholders =
      digit_placeholders(tokens, 0, point == std::string::npos ? p : point);
  const std::vector<char> frac_placeholders =
      point == std::string::npos ? std::vector<char>{} : digit_placeholders(tokens, point + 1, p);
  const int64_t k = std::max<int64_t>(1, static_cast<int64_t>(int_placeholders.size()));

  const double w = apply_percent(a, count_kind(tokens, FormatTokenKind::Percent));
  int64_t e = 0;
  double m = 0;
  if (w != 0) {
    e = saturate_cast<int32_t>(std::floor(std::log10(w)));
    e = k * floor_div(e, k);
    m = div_pow10(w, e);
  }
  std::optional<RoundedDigits> digits = split_rounded_digits(m, frac_placeholders.size());
  if (!digits) return format_general(a);
  // 9.996 under two decimals rounds to 10.00: carry into the exponent.
  if (w != 0 && static_cast<int64_t>(digits->integer.size()) > k) {
    e += k;
    m = div_pow10(w, e);
    digits = split_rounded_digits(m, frac_placeholders.size());
    if (!digits) return format_general(a);
  }
  std::string mantissa = fill_integer_placeholders(digits->integer, int_placeholders, /*grouping=*/false);
  const std::string frac_text = fill_fraction_placeholders(digits->fraction, frac_placeholders);
  if (!frac_text.empty()) {
    mantissa += '.';
    mantissa += frac_text;
  }

  std::string out;
  for (const FormatToken& token : tokens) {
    const FormatTokenKind kind = token_kind(token);
    if (kind == FormatTokenKind::Digit || kind == FormatTokenKind::DecimalPoint) break;
    if (kind == FormatTokenKind::Literal) out += std::get<format_token::Literal>(token).text;
  }
  out += mantissa;
  out += 'E';
  if (e < 0) {
    out += '-';
  } else if (std::get<format_token::Exponent>(tokens[p]).plus) {
    out += '+';
  }
  size_t width = 0;
  for (size_t i = p + 1; i < tokens.size(); ++i) {
    auto* digit = std::get_if<format_token::Digit>(&tokens[i]);
    if (digit != nullptr && digit->placeholder == '0') ++width;
  }
  const std::string exponent_digits = fixed_text(static_cast<double>(e < 0 ? -e : e), 0);
  if (exponent_digits.size() < width) out.append(width - exponent_digits.size(), '0');
  out += exponent_digits;
  for (size_t i = p + 1; i < tokens.size(); ++i) {
    if (auto* literal = std::get_if<format_token::Literal>(&tokens[i])) out += literal->text;
  }
  return out;
}

std::string render_number_section(const FormatSection& section, double a) {
  if (section.plain) {
    if (std::optional<std::string> text = render_plain_digits(*section.plain, a)) return std::move(*text);
  }
  const auto& tokens = section.tokens;
  if (section.has(FormatTokenKind::GeneralNumber)) {
    std::string out;
    for (const FormatToken& token : tokens) {
      switch (token_kind(token)) {
        case FormatTokenKind::GeneralNumber: out += format_general(a); break;
        case FormatTokenKind::Literal: out += std::get<format_token::Literal>(token).text; break;
        case FormatTokenKind::Padding: out += ' '; break;
        default: break;
      }
    }
    return out;
  }
  // A fraction laid out in a way not drawn as one shows its General text.
  if (section.has(FormatTokenKind::FractionSlash)) {
    return render_fraction_section(section, a).value_or(format_general(a));
  }
  if (section.has(FormatTokenKind::Exponent)) return render_scientific(section, a);
  if (!section.has(FormatTokenKind::Digit) && !section.has(FormatTokenKind::TextPlaceholder)) {
    std::string out;
    for (const FormatToken& token : tokens) {
      if (auto* literal = std::get_if<format_token::Literal>(&token)) {
        out += literal->text;
      } else if (token_kind(token) == FormatTokenKind::Padding) {
        out += ' ';
      }
    }
    return out;
  }
  return render_placeholders(section, a);
}

FormattedText format_text_value(std::string_view text, std::string_view code) {
  const ParsedNumberFormat format = parse_format_cached(code);
  const size_t count = format.section_count();
  std::optional<size_t> chosen;
  if (count == 4) {
    chosen = 3;
  } else {
    for (size_t i = 0; i < std::min<size_t>(count, 3) && !chosen; ++i) {
      if (format.section(i).has(FormatTokenKind::TextPlaceholder)) chosen = i;
    }
  }
  if (!chosen) return {std::string(text), std::nullopt};
  const FormatSection& section = format.section(*chosen);
  FormattedText out{std::string(), section.color};
  for (const FormatToken& token : section.tokens) {
    switch (token_kind(token)) {
      case FormatTokenKind::TextPlaceholder: out.text += text; break;
      case FormatTokenKind::Literal: out.text += std::get<format_token::Literal>(token).text; break;
      case FormatTokenKind::Padding: out.text += ' '; break;
      default: break;
    }
  }
  return out;
}

}  // namespace

std::string format_general(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  if (value == 0) return "0";
  const double a = std::fabs(value);
  int64_t e = saturate_cast<int32_t>(std::floor(std::log10(a)));
  std::string out = value < 0 ? "-" : "";
  if (e >= -4 && e <= 10) {
    const int p = static_cast<int>(10 - e);
    const double power = std::pow(10.0, p);
    std::string text = fixed_text(std::round(a * power) / power, p);
    trim_fraction_zeros(text);
    return out + text;
  }
  double m = std::round(div_pow10(a, e) * 100000) / 100000;
  if (m >= 10) {
    m = 1;
    ++e;
  }
  std::string text = fixed_text(m, 5);
  trim_fraction_zeros(text);
  out += text;
  out += e < 0 ? "E-" : "E+";
  const int64_t magnitude = e < 0 ? -e : e;
  if (magnitude < 10) out += '0';
  out += fixed_text(static_cast<double>(magnitude), 0);
  return out;
}

FormattedText format_value(std::string_view code, DateSystem system, double value) {
  std::string_view trimmed = trim_unicode_white_space(code);
  if (trimmed.empty() || eq_ignore_ascii_case(trimmed, "general")) {
    return {format_general(value), std::nullopt};
  }
  const ParsedNumberFormat format = parse_format_cached(code);
  const SectionChoice choice = select_format_section(format, value);
  const FormatSection& section = format.section(choice.index);
  FormattedText out{std::string(), section.color};
  if (section.has_date_token()) {
    out.text = render_date_section(section, value, system);
    return out;
  }
  out.text = render_number_section(section, std::fabs(value));
  if (choice.minus) out.text.insert(out.text.begin(), '-');
  return out;
}

bool format_is_approximated(std::string_view code, double value) {
  std::string_view trimmed = trim_unicode_white_space(code);
  if (trimmed.empty() || eq_ignore_ascii_case(trimmed, "general")) return false;
  const ParsedNumberFormat format = parse_format_cached(code);
  const FormatSection& section = format.section(select_format_section(format, value).index);
  if (section.has_date_token() || section.has(FormatTokenKind::GeneralNumber)) return false;
  return section.has(FormatTokenKind::FractionSlash) &&
         !render_fraction_section(section, std::fabs(value)).has_value();
}

std::string format_number_section(const FormatSection& section, double magnitude) {
  return render_number_section(section, magnitude);
}

FormattedText format_cell_value(const CellValue& value, std::string_view code, DateSystem system) {
  switch (value.kind()) {
    case CellValue::Kind::Empty: return {};
    case CellValue::Kind::Number: return format_value(code, system, value.as_number());
    case CellValue::Kind::Text: return format_text_value(value.as_text(), code);
    case CellValue::Kind::Bool: return {value.as_bool() ? "TRUE" : "FALSE", std::nullopt};
    case CellValue::Kind::Error: return {std::string(error_code_text(value.as_error())), std::nullopt};
  }
  return {};
}

}  // namespace cmx::model
