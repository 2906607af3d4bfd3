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
      default:
        break;
    }
  }
  return {};
}

}  // namespace cmx::ops
