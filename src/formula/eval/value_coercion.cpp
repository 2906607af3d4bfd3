// Reading texts as numbers, times and dates; converting and ordering values.
#include "formula/eval/value_coercion.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/ascii.h"
#include "base/number_text.h"
#include "base/saturate.h"
#include "base/unicode.h"
#include "formula/eval/eval_context.h"
#include "functions/serial_dates.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

// Empty text counts as no digits, so callers need no check of their own. Signs, points and spaces
// are refused as well.
bool all_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!ascii::is_digit(c)) return false;
  }
  return true;
}

bool eq_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii::lower(a[i]) != ascii::lower(b[i])) return false;
  }
  return true;
}

// The decoder moves its position argument past the character it reads, so a copy is advanced and
// taken over only when that character was white space.
std::string_view trim_start(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    if (!unicode::is_white_space(unicode::decode_utf8(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Step back to the lead byte of the last character.
    size_t start = end - 1;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. A character has at most four bytes,
    // so the step back stops there even in ill-formed text.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t pos = start;
    char32_t cp = unicode::decode_utf8(text, pos);
    if (pos != end) break;  // an ill-formed tail is no white space
    if (!unicode::is_white_space(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view strip_spaces(std::string_view text) { return trim_end(trim_start(text)); }

// The plain decimal grammar: sign, digits with an optional point, exponent.
std::optional<double> read_decimal(std::string_view text) {
  // The syntax lets infinity and NaN spellings through, and the finite test below turns them away
  // together with any other result that is not finite.
  static constexpr FloatSyntax kSyntax{.allow_plus = true, .allow_inf_nan = true,
                                       .allow_bare_point = true, .allow_exponent = true};
  std::optional<ParsedFloat> parsed = parse_float(text, kSyntax);
  if (!parsed || !std::isfinite(parsed->value)) return std::nullopt;
  return parsed->value;
}

std::optional<double> read_digits(std::string_view text) {
  if (!all_ascii_digits(text)) return std::nullopt;
  std::optional<ParsedFloat> parsed = parse_float(text);
  if (!parsed) return std::nullopt;
  return parsed->value;
}

// "W N/D" with the text already trimmed.
std::optional<double> read_mixed_fraction(std::string_view text) {
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view whole = text.substr(0, space);
  double sign = 1;
  if (!whole.empty() && (whole.front() == '+' || whole.front() == '-')) {
    sign = whole.front() == '-' ? -1 : 1;
    whole.remove_prefix(1);
  }
  std::string_view fraction = trim_start(text.substr(space + 1));
  size_t slash = fraction.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // All three parts must be bare digits: a second sign, a decimal point or a space next to the
  // slash makes the text unreadable.
  std::optional<double> w = read_digits(whole);
  std::optional<double> n = read_digits(fraction.substr(0, slash));
  std::optional<double> d = read_digits(fraction.substr(slash + 1));
  if (!w || !n || !d || *d == 0) return std::nullopt;
  // The sign covers the whole sum: -1 1/2 is -(1 + 0.5) = -1.5, where negating only the whole part
  // would give -0.5.
  double result = sign * (*w + *n / *d);
  if (!std::isfinite(result)) return std::nullopt;
  return result;
}

// The items are views into the text that was split, so that text must outlive them; only the first
// count entries are filled.
struct DateTokens {
  std::array<std::string_view, 3> items;
  size_t count = 0;
};

// An empty token is accepted but not stored, so neighbouring separators, as in the comma and space
// of "Jan 5, 2024", add nothing. False means a fourth token turned up.
bool push_token(DateTokens& tokens, std::string_view token) {
  if (token.empty()) return true;
  if (tokens.count == tokens.items.size()) return false;  // too many for any date
  tokens.items[tokens.count++] = token;
  return true;
}

// Splits a date text into its tokens; absent when a character may not stand
// in a date or there are more than three tokens.
std::optional<DateTokens> date_tokens(std::string_view text) {
  DateTokens tokens;
  size_t pos = 0;
  while (pos < text.size()) {
    // One word.
    size_t word_start = pos;
    while (pos < text.size()) {
      size_t next = pos;
      if (unicode::is_white_space(unicode::decode_utf8(text, next))) break;
      pos = next;
    }
    std::string_view word = text.substr(word_start, pos - word_start);
    while (pos < text.size()) {
      size_t next = pos;
      if (!unicode::is_white_space(unicode::decode_utf8(text, next))) break;
      pos = next;
    }
    // Happens when the text starts with white space: the word loop stops at once and the second
    // loop skips the gap.
    if (word.empty()) continue;
    if (word.find(':') != std::string_view::npos) break;  // a time ends the date
    // A half-day marker standing alone as a word is dropped, so it does not use up one of the
    // three places.
    if (eq_ascii_ci(word, "am") || eq_ascii_ci(word, "pm") || eq_ascii_ci(word, "a.m.") ||
        eq_ascii_ci(word, "p.m.")) {
      continue;
    }
    size_t token_start = 0;
    int token_class = -1;  // -1 none, 0 non-digit, 1 digit
    size_t i = 0;
    while (i < word.size()) {
      size_t at = i;
      char32_t cp = unicode::decode_utf8(word, i);
      // By now i is already past the separator while at still points to it, so the token ends
      // before it and the next one starts after it.
      if (cp == ',' || cp == '-' || cp == '.' || cp == '/') {
        if (!push_token(tokens, word.substr(token_start, at - token_start))) return std::nullopt;
        token_class = -1;
        token_start = i;
        continue;
      }
      // Only ASCII digits form the digit class. Other numeric characters are let in as non-digits,
      // and read_integer later refuses them.
      int cls = 0;
      if (cp >= '0' && cp <= '9') {
        cls = 1;
      } else if (!ascii::is_letter(cp) && !unicode::is_alphabetic(cp) && !unicode::is_numeric(cp)) {
        return std::nullopt;
      }
      if (token_class != -1 && cls != token_class) {
        if (!push_token(tokens, word.substr(token_start, at - token_start))) return std::nullopt;
        token_start = at;
      }
      token_class = cls;
    }
    if (!push_token(tokens, word.substr(token_start))) return std::nullopt;
  }
  return tokens;
}

std::optional<int64_t> read_integer(std::string_view token) {
  if (!all_ascii_digits(token)) return std::nullopt;
  return parse_i64(token);
}

// The year lends itself to dates written without one. Flooring drops the time of day, and negative
// serials are turned away before the conversion.
std::optional<int64_t> current_year(std::optional<double> now_serial) {
  if (!now_serial || !std::isfinite(*now_serial)) return std::nullopt;
  double day = std::floor(*now_serial);
  if (day < 0) return std::nullopt;
  std::optional<SerialCivil> civil = civil_from_serial(saturate_cast<int64_t>(day));
  if (!civil) return std::nullopt;
  return civil->year;
}

// Sort classes: 0 for punctuation and other signs, 1 for digits, 2 for letters. The comparisons
// look at the class before the code point, so "_" sorts before "1" although its code is higher.
// ASCII is settled without the Unicode lookups.
int char_class(char32_t cp) {
  if (cp < 0x80) {
    if (ascii::is_letter(cp)) return 2;
    if (cp >= '0' && cp <= '9') return 1;
    return 0;
  }
  if (unicode::is_alphabetic(cp)) return 2;
  if (unicode::is_numeric(cp)) return 1;
  return 0;
}

}  // namespace

// Tries a plain decimal, then one with its percent signs removed, then a mixed fraction, then a
// time. Dates are not tried, so a text such as "3/4/2024" gives nothing here.
std::optional<double> parse_number_text(std::string_view text) {
  // Trailing percent signs nest: each divides what the rest reads by 100. A
  // text ending in "%" never reads as a plain number, so they are all
  // stripped first.
  text = strip_spaces(text);
  int percents = 0;
  std::optional<double> value = read_decimal(text);
  if (!value) {
    while (!text.empty() && text.back() == '%') {
      ++percents;
      text = trim_end(text.substr(0, text.size() - 1));
    }
    if (percents > 0) value = read_decimal(text);
  }
  // By now the percent signs are gone from the text, so they apply to these forms too: "1 1/2%"
  // reads as 1.5 and ends as 0.015.
  if (!value) value = read_mixed_fraction(text);
  if (!value) value = parse_time_text(text);
  if (!value) return std::nullopt;
  double result = *value;
  // "50%%" goes from 50 to 0.5 to 0.005.
  for (int i = 0; i < percents; ++i) result /= 100;
  return result;
}

// Returns the fraction of a day: "1:30 PM" becomes 13 hours and 30 minutes, 48600 of 86400
// seconds, or 0.5625.
std::optional<double> parse_time_text(std::string_view text) {
  enum class Half { None, Am, Pm } half = Half::None;
  if (text.size() >= 2) {
    std::string_view tail = text.substr(text.size() - 2);
    if (eq_ascii_ci(tail, "am")) half = Half::Am;
    if (eq_ascii_ci(tail, "pm")) half = Half::Pm;
    if (half != Half::None) text = trim_end(text.substr(0, text.size() - 2));
  }
  std::array<double, 3> parts{0, 0, 0};
  size_t count = 0;
  size_t start = 0;
  while (true) {
    size_t colon = text.find(':', start);
    std::string_view piece = text.substr(start, colon == std::string_view::npos
                                                    ? std::string_view::npos
                                                    : colon - start);
    // Checked before storing, so a fourth piece is refused rather than written past the array.
    if (count == parts.size()) return std::nullopt;
    std::optional<double> v = read_decimal(strip_spaces(piece));
    if (!v) return std::nullopt;
    parts[count++] = *v;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // At least one colon is required. This keeps plain numbers from reading as hours, and "5 PM" is
  // refused too.
  if (count < 2) return std::nullopt;
  double h = parts[0], m = parts[1], s = parts[2];
  // Without a half-day marker the hours have no upper limit: "36:00" gives 1.5 days. Hours and
  // minutes must be whole; only seconds may carry a fraction.
  if (!(h >= 0) || std::trunc(h) != h) return std::nullopt;
  if (!(m >= 0 && m < 60) || std::trunc(m) != m) return std::nullopt;
  if (!(s >= 0 && s < 60)) return std::nullopt;
  if (half != Half::None) {
    if (h < 1 || h > 12) return std::nullopt;
    // On the twelve-hour clock 12 PM is noon and stays 12, while 12 AM is midnight and becomes 0.
    if (half == Half::Pm && h < 12) h += 12;
    if (half == Half::Am && h == 12) h = 0;
  }
  double result = (h * 3600 + m * 60 + s) / 86400;
  // Since the hours are unbounded, a huge count can overflow the multiplication to infinity.
  if (!std::isfinite(result)) return std::nullopt;
  return result;
}

// Gives the byte offset just after the last white space before the first colon. In "1/2/2024
// 13:30" that is 9; for a time alone in trimmed text it is 0, which callers use to tell the two
// apart.
std::optional<size_t> time_part_start(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  size_t start = 0;
  for (size_t at = 0; at < colon;) {
    if (unicode::is_white_space(unicode::decode_utf8(text, at))) start = at;
  }
  return start;
}

// Without a colon the text is read as a date, with the time at offset 0 as a time alone, otherwise
// as the sum of both: "1/2/2024 13:30" gives 45293 + 0.5625. If either half is unreadable, the
// whole text is. Trimming comes first so that leading spaces cannot shift the offset.
std::optional<double> parse_date_time_text(std::string_view text, std::optional<double> now_serial) {
  text = strip_spaces(text);
  const std::optional<size_t> time_start = time_part_start(text);
  if (!time_start) return parse_date_text(text, now_serial);
  std::optional<double> time = parse_time_text(strip_spaces(text.substr(*time_start)));
  if (!time) return std::nullopt;
  if (*time_start == 0) return time;
  std::optional<double> day = parse_date_text(text.substr(0, *time_start), now_serial);
  if (!day) return std::nullopt;
  return *day + *time;
}

// Accepts any beginning of a month name from three letters up, so "sept" is 9. Three letters
// already tell all twelve apart, which makes the first match the only one.
std::optional<int> month_from_name(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "january", "february", "march",     "april",   "may",      "june",
      "july",    "august",   "september", "october", "november", "december"};
  if (text.size() < 3) return std::nullopt;
  for (size_t m = 0; m < kMonths.size(); ++m) {
    std::string_view name = kMonths[m];
    // Besides ruling out a mismatch, this keeps the loop below from reading past the end of the
    // name.
    if (text.size() > name.size()) continue;
    bool match = true;
    for (size_t i = 0; i < text.size() && match; ++i) match = ascii::lower(text[i]) == name[i];
    if (match) return static_cast<int>(m + 1);
  }
  return std::nullopt;
}

// Works out which token is which from month names and token shapes, then checks the result against
// the calendar. Parts that could not be read stay absent until the joint test further down.
std::optional<double> parse_date_text(std::string_view text, std::optional<double> now_serial) {
  std::optional<DateTokens> tokens = date_tokens(text);
  if (!tokens || tokens->count < 2) return std::nullopt;
  const auto& t = tokens->items;
  std::optional<int64_t> year, month, day;
  if (tokens->count == 2) {
    std::string_view other;
    if (auto m = month_from_name(t[0])) {
      month = *m;
      other = t[1];
    } else if (auto m1 = month_from_name(t[1])) {
      month = *m1;
      other = t[0];
    } else {
      // With no month name the first number is the month, so "3/5" is March 5.
      month = read_integer(t[0]);
      other = t[1];
    }
    // The remaining token is tried as a year first, and the date is then the first of that month.
    // Otherwise it is a day of the current year, which makes the result depend on now_serial and
    // fail without it.
    if (auto y = parse_year_token(other)) {
      year = *y;
      day = 1;
    } else {
      day = read_integer(other);
      year = current_year(now_serial);
    }
  } else {
    // Three tokens read as month day year or day month year according to where the month name
    // stands. All-digit dates are year first when they open with four digits, as in 2024-03-05,
    // else month first, so "3/4/2024" is March 4.
    if (auto m = month_from_name(t[0])) {
      month = *m;
      day = read_integer(t[1]);
      year = expand_year_token(t[2]);
    } else if (auto m1 = month_from_name(t[1])) {
      day = read_integer(t[0]);
      month = *m1;
      year = expand_year_token(t[2]);
    } else if (t[0].size() == 4 && all_ascii_digits(t[0])) {
      year = read_integer(t[0]);
      month = read_integer(t[1]);
      day = read_integer(t[2]);
    } else {
      month = read_integer(t[0]);
      day = read_integer(t[1]);
      year = expand_year_token(t[2]);
    }
  }
  if (!year || !month || !day) return std::nullopt;
  if (*year < 1900 || *year > 9999 || *month < 1 || *month > 12) return std::nullopt;
  // The 1900 date system counts a February 29, 1900 that the calendar never had, as serial 60. It
  // must be answered before the day check below, which goes by the length of the month.
  if (*year == 1900 && *month == 2 && *day == 29) return 60.0;
  // The month is known to lie in 1 to 12 here, so narrowing it to int loses nothing.
  if (*day < 1 || *day > days_in_month(*year, static_cast<int>(*month))) return std::nullopt;
  std::optional<int64_t> serial = serial_from_civil(*year, *month, *day);
  if (!serial) return std::nullopt;
  return static_cast<double>(*serial);
}

// Serials in the 1904 system run 1462 days lower than in the 1900 system for the same date.
// Callers subtract the shift: 45292 becomes 43830.
int64_t date_system_shift(model::DateSystem system) { return system == model::DateSystem::V1904 ? 1462 : 0; }

int64_t date_system_shift(const EvalContext& ctx) { return date_system_shift(ctx.date_system); }

// parse_date_text counts in the 1900 system whatever the workbook uses, so the shift is applied
// here, once. Code that calls the parser directly has to do this itself.
std::optional<double> workbook_date_text(std::string_view text, const EvalContext& ctx) {
  std::optional<double> serial = parse_date_text(text, ctx.now_serial);
  if (serial) *serial -= static_cast<double>(date_system_shift(ctx));
  return serial;
}

std::optional<double> workbook_date_time_text(std::string_view text, const EvalContext& ctx) {
  std::optional<double> serial = parse_date_time_text(text, ctx.now_serial);
  // A time alone is a fraction of a day in either system.
  const std::optional<size_t> time_start = time_part_start(strip_spaces(text));
  // Shifts a date alone (no time part) and a date with a time (offset above 0), but leaves "13:30"
  // at 0.5625. The offset is taken from the trimmed text, as the parser does; with a leading space
  // left in, a bare time would be taken for a date.
  if (serial && (!time_start || *time_start != 0)) *serial -= static_cast<double>(date_system_shift(ctx));
  return serial;
}

// Texts convert by content, so "50%" gives 0.5 and "1:30" gives 0.0625. Errors pass through with
// their own code, and a stored number that is not finite becomes Num.
Result<double, CellErrorCode> value_to_number(const CellValue& value) {
  switch (value.kind()) {
    case CellValue::Kind::Empty:
      return 0.0;
    case CellValue::Kind::Number:
      if (!std::isfinite(value.as_number())) return unexpected(CellErrorCode::Num);
      return value.as_number();
    case CellValue::Kind::Text:
      if (auto n = parse_number_text(value.as_text())) return *n;
      return unexpected(CellErrorCode::Value);
    case CellValue::Kind::Bool:
      return value.as_bool() ? 1.0 : 0.0;
    case CellValue::Kind::Error:
      return unexpected(value.as_error());
  }
  return unexpected(CellErrorCode::Value);
}

Result<bool, CellErrorCode> value_to_bool(const CellValue& value) {
  switch (value.kind()) {
    case CellValue::Kind::Empty:
      return false;
    case CellValue::Kind::Number:
      return value.as_number() != 0;
    case CellValue::Kind::Text:
      // The text is compared whole, in either case but without trimming, and numbers in text form
      // are not converted: " true" and "1" both give Value.
      if (eq_ascii_ci(value.as_text(), "TRUE")) return true;
      if (eq_ascii_ci(value.as_text(), "FALSE")) return false;
      return unexpected(CellErrorCode::Value);
    case CellValue::Kind::Bool:
      return value.as_bool();
    case CellValue::Kind::Error:
      return unexpected(value.as_error());
  }
  return unexpected(CellErrorCode::Value);
}

Result<std::string, CellErrorCode> value_to_text(const CellValue& value) {
  switch (value.kind()) {
    case CellValue::Kind::Empty:
      return std::string();
    case CellValue::Kind::Number:
      return number_to_text(value.as_number());
    case CellValue::Kind::Text:
      return std::string(value.as_text());
    case CellValue::Kind::Bool:
      return std::string(value.as_bool() ? "TRUE" : "FALSE");
    case CellValue::Kind::Error:
      return unexpected(value.as_error());
  }
  return unexpected(CellErrorCode::Value);
}

// Avoids copying the text of a value. The result may point into the value or into digits, so both
// must outlive it and digits must not be reused meanwhile; it is written only for numbers.
Result<std::string_view, CellErrorCode> value_text_view(const CellValue& value, std::string& digits) {
  switch (value.kind()) {
    case CellValue::Kind::Empty:
      return std::string_view();
    case CellValue::Kind::Number:
      digits = number_to_text(value.as_number());
      return std::string_view(digits);
    case CellValue::Kind::Text:
      return value.as_text();
    case CellValue::Kind::Bool:
      return std::string_view(value.as_bool() ? "TRUE" : "FALSE");
    case CellValue::Kind::Error:
      return unexpected(value.as_error());
  }
  return unexpected(CellErrorCode::Value);
}

std::string number_to_text(double x) {
  // Negative zero compares equal to zero as well, so it is also written "0".
  if (x == 0) return "0";
  // Whole numbers below 1e15 are held exactly by a double and fit a 64-bit integer, so the cast
  // neither overflows nor rounds. The rest, 1e15 itself included, go to the positional format.
  if (std::fabs(x) < 1e15 && std::trunc(x) == x) return format_i64(static_cast<int64_t>(x));
  return format_positional(x);
}

int compare_text_ci(std::string_view a, std::string_view b) {
  // Lookups compare mostly ASCII texts: up to the first other byte, each
  // byte lower-cases to itself alone, so the order is decided in place.
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    // Starts over on the full lower-cased texts instead of continuing from i. The part already
    // passed was equal and compares equal again, so the answer is the same as if the slow path had
    // been taken from the start.
    if (((x | y) & 0x80) != 0) return compare_lowered_text(unicode::to_lower(a), unicode::to_lower(b));
    const char32_t lx = (x >= 'A' && x <= 'Z') ? x + ('a' - 'A') : x;
    const char32_t ly = (y >= 'A' && y <= 'Z') ? y + ('a' - 'A') : y;
    if (lx == ly) continue;
    // Classes decide before code points, by the same rule as in compare_lowered_text; the two must
    // agree, or the order would depend on whether a text holds a non-ASCII character.
    const int class_x = char_class(lx), class_y = char_class(ly);
    if (class_x != class_y) return class_x < class_y ? -1 : 1;
    return lx < ly ? -1 : 1;
  }
  // Whatever follows lower-cases to at least one code point.
  if (a.size() == b.size()) return 0;
  return a.size() > b.size() ? 1 : -1;
}

// Expects both texts already lower-cased and folds nothing itself. When one text runs out first,
// the shorter sorts first.
int compare_lowered_text(std::string_view la, std::string_view lb) {
  size_t ia = 0, ib = 0;
  while (ia < la.size() && ib < lb.size()) {
    char32_t ca = unicode::decode_utf8(la, ia);
    char32_t cb = unicode::decode_utf8(lb, ib);
    if (ca == cb) continue;
    int class_a = char_class(ca), class_b = char_class(cb);
    if (class_a != class_b) return class_a < class_b ? -1 : 1;
    return ca < cb ? -1 : 1;
  }
  if (ia < la.size()) return 1;
  if (ib < lb.size()) return -1;
  return 0;
}

// Orders by kind first, numbers before texts before booleans before errors, and by content only
// within a kind: 5 sorts before "5", and "5" before FALSE.
int compare_values(const CellValue& a, const CellValue& b) {
  using Kind = CellValue::Kind;
  auto rank = [](Kind k) {
    switch (k) {
      case Kind::Empty:
      case Kind::Number:
        return 0;
      case Kind::Text:
        return 1;
      case Kind::Bool:
        return 2;
      case Kind::Error:
        return 3;
    }
    return 3;
  };
  if (a.is_empty() && b.is_empty()) return 0;
  // Empty stands for the zero value of the other side's kind.
  static const CellValue kEmptyText = CellValue::text("");
  static const CellValue kZero = CellValue::number(0);
  static const CellValue kFalse = CellValue::boolean(false);
  auto stand_in = [&](const CellValue& other) -> const CellValue& {
    switch (other.kind()) {
      case Kind::Text:
        return kEmptyText;
      case Kind::Bool:
        return kFalse;
      default:
        return kZero;
    }
  };
  // Both sides being empty was answered above, so the other side has a kind to imitate: an empty
  // cell equals 0, "" and FALSE alike. Beside an error it becomes 0 and sorts first.
  const CellValue& x = a.is_empty() ? stand_in(b) : a;
  const CellValue& y = b.is_empty() ? stand_in(a) : b;
  int rx = rank(x.kind()), ry = rank(y.kind());
  if (rx != ry) return rx < ry ? -1 : 1;
  switch (x.kind()) {
    case Kind::Empty:
      return 0;
    case Kind::Number:
      if (x.as_number() < y.as_number()) return -1;
      return x.as_number() > y.as_number() ? 1 : 0;
    case Kind::Text:
      return compare_text_ci(x.as_text(), y.as_text());
    case Kind::Bool:
      return x.as_bool() == y.as_bool() ? 0 : (x.as_bool() ? 1 : -1);
    // Errors tie whatever their codes.
    case Kind::Error:
      return 0;
  }
  return 0;
}

std::string_view trim_white_space(std::string_view text) { return strip_spaces(text); }

// A text of exactly kMaxTextChars characters already counts as too long. The byte size is tested
// first because it needs no pass over the text.
bool text_too_long(std::string_view text) {
  // A text of fewer bytes cannot hold that many characters.
  return text.size() >= kMaxTextChars && unicode::count_scalars(text) >= kMaxTextChars;
}

// The length is checked before the budget is charged, so a text refused for its length costs
// nothing.
CellValue text_result(std::string_view text, EvalContext& ctx) {
  if (text_too_long(text)) return CellValue::error(CellErrorCode::Value);
  if (!charge_bytes(ctx, text.size())) return CellValue::error(CellErrorCode::Num);
  return CellValue::text(text);
}

// The same limit as text_result without charging any budget, for callers that have no context at
// hand.
CellValue text_within_limit(std::string_view text) {
  if (text_too_long(text)) return CellValue::error(CellErrorCode::Value);
  return CellValue::text(text);
}

// Hands out one element per call. The position moves on before the element is judged, so a caller
// may continue after an error or a NoNumber; texts, booleans and empties give NoNumber, which
// keeps them distinct from the end of the walk.
ArrayNumberStep next_array_number(ArrayNumberWalk& walk) {
  if (walk.next >= walk.values.size()) return WalkEnd{};
  const CellValue& v = walk.values[walk.next++];
  if (v.is_number()) return v.as_number();
  if (v.is_error()) return v.as_error();
  return NoNumber{};
}

}  // namespace cmx::formula
