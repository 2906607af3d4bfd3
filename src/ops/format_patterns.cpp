// Custom number-format patterns checked before an edit brings them in.
#include "ops/format_patterns.h"

#include <string>

#include "base/echoed_text.h"
#include "base/number_text.h"

namespace cmx::ops {

namespace {

OpsError pattern_error(std::string_view pattern, std::string_view problem) {
  return OpsError::invalid_style("number format pattern \"" + echoed_text(pattern) + "\" " + std::string(problem));
}

bool is_letter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

bool starts_with_folded(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// How many characters from `at` (a letter) make one format code: a word
// (General, AM/PM, A/P), a run of a date or time letter, an exponent with
// its sign; 0 for a letter that would show as itself.
size_t code_letters(std::string_view pattern, size_t at) {
  if (starts_with_folded(pattern, at, "general")) return 7;
  if (starts_with_folded(pattern, at, "am/pm")) return 5;
  if (starts_with_folded(pattern, at, "a/p")) return 3;
  const char ch = lower(pattern[at]);
  if (ch == 'y' || ch == 'm' || ch == 'd' || ch == 'h' || ch == 's') {
    size_t end = at + 1;
    while (end < pattern.size() && lower(pattern[end]) == ch) ++end;
    return end - at;
  }
  if (ch == 'e' && at + 1 < pattern.size() && (pattern[at + 1] == '+' || pattern[at + 1] == '-')) return 2;
  return 0;
}

}  // namespace

Result<void, OpsError> check_format_pattern(std::string_view pattern) {
  // An empty pattern is a slip, not a format: General has its own word.
  if (pattern.empty()) {
    return unexpected(OpsError::invalid_style(
        "number format pattern is empty; pass a pattern such as \"0.00\", or \"automatic\" for General"));
  }
  size_t sections = 1;
  for (size_t at = 0; at < pattern.size(); ++at) {
    switch (pattern[at]) {
      case '"':
      case '[': {
        // A quoted text, or a colour, condition or locale in brackets.
        const bool quote = pattern[at] == '"';
        const size_t close = pattern.find(quote ? '"' : ']', at + 1);
        if (close == std::string_view::npos) {
          return unexpected(pattern_error(pattern, quote ? "has a quote that is never closed"
                                                         : "has a '[' that is never closed"));
        }
        at = close;
        break;
      }
      case '\\':
      case '_':
      case '*':
        // The next character is the escaped one, or the one whose width is
        // left or that fills the cell.
        if (at + 1 == pattern.size()) {
          return unexpected(pattern_error(pattern, "ends in '" + std::string(1, pattern[at]) +
                                                       "', which needs a character after it"));
        }
        ++at;
        break;
      case ';':
        if (++sections > kMaxFormatSections) {
          return unexpected(pattern_error(
              pattern, "has more than " + format_u64(kMaxFormatSections) + " sections (positive;negative;zero;text)"));
        }
        break;
      default: {
        if (!is_letter(pattern[at])) break;
        if (const size_t code = code_letters(pattern, at); code != 0) {
          at += code - 1;
          break;
        }
        // A letter beside another outside quotes is a word, which a
        // spreadsheet refuses rather than show: a kind of format typed as
        // a pattern ("percentage"), or text left unquoted.
        const bool after_letter = at > 0 && is_letter(pattern[at - 1]);
        const bool before_letter = at + 1 < pattern.size() && is_letter(pattern[at + 1]);
        if (!after_letter && !before_letter) break;
        size_t first = at;
        while (first > 0 && is_letter(pattern[first - 1])) --first;
        size_t end = at;
        while (end < pattern.size() && is_letter(pattern[end])) ++end;
        return unexpected(pattern_error(
            pattern, "holds the word \"" + echoed_text(pattern.substr(first, end - first)) +
                         "\" outside quotes; put text in double quotes, or pass a kind of format (automatic, "
                         "text, number, percent, scientific, currency, date, time) instead of a pattern"));
      }
    }
  }
  return {};
}

}  // namespace cmx::ops
