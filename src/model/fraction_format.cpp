// Number-format sections with a fraction slash: the whole part and the nearest fraction the placeholders allow.
#include "model/fraction_format.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/number_text.h"

namespace cmx::model {

namespace {

// Whole numbers below this are exact in a double.
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

// Where the parts of a fraction section lie in its tokens.
struct FractionLayout {
  size_t integer_begin = 0;  // integer placeholders [integer_begin, integer_end)
  size_t integer_end = 0;    // equal to integer_begin when there are none
  size_t numerator_begin = 0;
  size_t slash = 0;
  size_t denominator_end = 0;  // tokens after the slash up to here
  std::vector<char> integer;
  std::vector<char> numerator;
  std::vector<char> denominator;       // placeholders, when not fixed
  std::optional<uint64_t> fixed;       // "?/8", "#/100"
};

bool is_kind(const FormatToken& token, FormatTokenKind kind) { return token_kind(token) == kind; }

char placeholder(const FormatToken& token) { return std::get<format_token::Digit>(token).placeholder; }

// A digit written in the code: a literal 1 to 9, or the placeholder 0,
// which a fixed denominator such as 100 is made of.
std::optional<int> written_digit(const FormatToken& token, bool first) {
  if (const auto* literal = std::get_if<format_token::Literal>(&token)) {
    const std::string& text = literal->text;
    if (text.size() == 1 && text[0] >= (first ? '1' : '0') && text[0] <= '9') return text[0] - '0';
    return std::nullopt;
  }
  if (!first && is_kind(token, FormatTokenKind::Digit) && placeholder(token) == '0') return 0;
  return std::nullopt;
}

bool is_decoration(const FormatToken& token) {
  const FormatTokenKind kind = token_kind(token);
  return kind == FormatTokenKind::Literal || kind == FormatTokenKind::Padding ||
         kind == FormatTokenKind::Repeat;
}

std::optional<FractionLayout> fraction_layout(const std::vector<FormatToken>& tokens) {
  FractionLayout out;
  size_t slash = tokens.size();
  for (size_t i = 0; i < tokens.size(); ++i) {
    const FormatToken& token = tokens[i];
    if (is_kind(token, FormatTokenKind::FractionSlash)) {
      if (slash != tokens.size()) return std::nullopt;  // a second slash
      slash = i;
    } else if (!is_kind(token, FormatTokenKind::Digit) && !is_decoration(token)) {
      return std::nullopt;
    }
  }
  if (slash == 0 || slash == tokens.size() || !is_kind(tokens[slash - 1], FormatTokenKind::Digit)) {
    return std::nullopt;
  }
  out.slash = slash;
  out.numerator_begin = slash;
  while (out.numerator_begin > 0 && is_kind(tokens[out.numerator_begin - 1], FormatTokenKind::Digit)) {
    --out.numerator_begin;
  }
  for (size_t i = out.numerator_begin; i < slash; ++i) out.numerator.push_back(placeholder(tokens[i]));
  // The integer placeholders: one run of digits before the separator.
  size_t i = 0;
  while (i < out.numerator_begin && !is_kind(tokens[i], FormatTokenKind::Digit)) ++i;
  out.integer_begin = out.integer_end = i;
  while (out.integer_end < out.numerator_begin && is_kind(tokens[out.integer_end], FormatTokenKind::Digit)) {
    out.integer.push_back(placeholder(tokens[out.integer_end++]));
  }
  for (size_t j = out.integer_end; j < out.numerator_begin; ++j) {
    if (is_kind(tokens[j], FormatTokenKind::Digit)) return std::nullopt;
  }
  // The denominator: placeholders, or a number written out.
  size_t end = slash + 1;
  if (end < tokens.size() && written_digit(tokens[end], /*first=*/true)) {
    uint64_t fixed = 0;
    while (end < tokens.size() && fixed < 1'000'000'000) {
      std::optional<int> digit = written_digit(tokens[end], end == slash + 1);
      if (!digit) break;
      fixed = fixed * 10 + static_cast<uint64_t>(*digit);
      ++end;
    }
    out.fixed = fixed;
  } else {
    while (end < tokens.size() && is_kind(tokens[end], FormatTokenKind::Digit)) {
      out.denominator.push_back(placeholder(tokens[end++]));
    }
    if (out.denominator.empty()) return std::nullopt;
  }
  out.denominator_end = end;
  for (size_t j = end; j < tokens.size(); ++j) {
    if (!is_decoration(tokens[j])) return std::nullopt;
  }
  return out;
}

struct Fraction {
  double numerator = 0;
  double denominator = 1;
};

// The fraction nearest to x ≥ 0 whose denominator is at most `limit`, from
// the convergents of its continued fraction and the last semiconvergent; a
// tie keeps the convergent.
Fraction nearest_fraction(double x, double limit) {
  double p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  double rest = x;
  for (int step = 0; step < 64; ++step) {
    const double a = std::floor(rest);
    const double q2 = q0 + a * q1;
    if (q2 > limit) break;
    const double p2 = p0 + a * p1;
    p0 = p1;
    q0 = q1;
    p1 = p2;
    q1 = q2;
    const double remainder = rest - a;
    if (remainder == 0) break;
    rest = 1 / remainder;
    if (!std::isfinite(rest)) break;
  }
  const double k = std::floor((limit - q0) / q1);
  const Fraction convergent{p1, q1};
  const Fraction semi{p0 + k * p1, q0 + k * q1};
  if (semi.denominator < 1) return convergent;
  return std::fabs(semi.numerator / semi.denominator - x) <
                 std::fabs(convergent.numerator / convergent.denominator - x)
             ? semi
             : convergent;
}

std::string whole_digits(double value) {
  return value == 0 ? std::string() : format_u64(static_cast<uint64_t>(value));
}

// Digits right-aligned in the placeholders; a missing digit is a space
// under "?", a zero under "0", nothing under "#". Surplus digits all show.
std::string right_aligned(const std::string& digits, const std::vector<char>& placeholders) {
  std::string out;
  for (size_t j = digits.size(); j < placeholders.size(); ++j) {
    const char p = placeholders[j - digits.size()];
    if (p == '?') out += ' ';
    if (p == '0') out += '0';
  }
  return out + digits;
}

// Digits left-aligned; the placeholders left over pad with spaces, except
// "#", which gives nothing.
std::string left_aligned(const std::string& digits, const std::vector<char>& placeholders) {
  std::string out = digits;
  for (size_t j = digits.size(); j < placeholders.size(); ++j) {
    if (placeholders[j] != '#') out += ' ';
  }
  return out;
}

// A blanked part: a space for each placeholder that pads.
std::string blanks(const std::vector<char>& placeholders) {
  std::string out;
  for (char p : placeholders) {
    if (p != '#') out += ' ';
  }
  return out;
}

void append_decoration(std::string& out, const FormatToken& token) {
  if (const auto* literal = std::get_if<format_token::Literal>(&token)) {
    out += literal->text;
  } else if (is_kind(token, FormatTokenKind::Padding)) {
    out += ' ';
  }
}

size_t character_count(std::string_view text) {
  size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

std::optional<std::string> render_fraction_section(const FormatSection& section, double a) {
  const std::vector<FormatToken>& tokens = section.tokens;
  std::optional<FractionLayout> layout = fraction_layout(tokens);
  if (!layout || !std::isfinite(a) || a < 0) return std::nullopt;
  const bool has_integer = !layout->integer.empty();
  const int digits =
      std::min<int>(static_cast<int>(layout->denominator.size()), kMaxFractionDenominatorDigits);
  const double limit = layout->fixed ? static_cast<double>(*layout->fixed) : std::pow(10.0, digits) - 1;
  if (limit < 1) return std::nullopt;
  double whole = has_integer ? std::floor(a) : 0;
  const double part = a - whole;
  if (whole >= kExactIntegers || part * limit >= kExactIntegers) return std::nullopt;
  Fraction f;
  if (layout->fixed) {
    f = Fraction{std::floor(part * limit + 0.5), limit};
  } else {
    f = nearest_fraction(part, limit);
  }
  if (has_integer && f.numerator >= f.denominator) {
    whole += 1;
    f.numerator = 0;
  }
  // With a whole part, a fraction that rounds away leaves the whole number
  // and blanks where the fraction would stand.
  const bool blank = has_integer && f.numerator == 0;
  bool pads = false;
  for (char p : layout->numerator) pads = pads || p != '#';

  std::string out;
  for (size_t i = 0; i < layout->integer_begin; ++i) append_decoration(out, tokens[i]);
  std::string integer_text;
  if (has_integer) {
    integer_text = blank && whole == 0 ? "0" : right_aligned(whole_digits(whole), layout->integer);
  }
  out += integer_text;
  const size_t separator_begin = has_integer ? layout->integer_end : layout->integer_begin;
  for (size_t i = separator_begin; i < layout->numerator_begin; ++i) {
    if (!blank && !integer_text.empty()) {
      append_decoration(out, tokens[i]);
    } else if (pads) {
      std::string piece;
      append_decoration(piece, tokens[i]);
      out.append(character_count(piece), ' ');
    }
  }
  if (blank) {
    out += blanks(layout->numerator);
    if (pads) out += ' ';
    out += blanks(layout->denominator);
  } else {
    const std::string numerator = format_u64(static_cast<uint64_t>(f.numerator));
    out += right_aligned(numerator, layout->numerator);
    out += '/';
    const std::string denominator = format_u64(static_cast<uint64_t>(f.denominator));
    out += layout->fixed ? denominator : left_aligned(denominator, layout->denominator);
  }
  for (size_t i = layout->denominator_end; i < tokens.size(); ++i) append_decoration(out, tokens[i]);
  return out;
}

}  // namespace cmx::model
