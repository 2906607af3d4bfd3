// Exact lookup matching, with the wildcards the criteria use.
#include "functions/lookup_match.h"

#include "base/unicode.h"
#include "formula/eval/value_coercion.h"
#include "functions/criteria.h"

namespace cmx::formula {

bool has_wildcards(std::string_view text) { return text.find_first_of("*?~") != std::string_view::npos; }

ExactMatch::ExactMatch(const model::CellValue& wanted, bool wildcards) : wanted_(&wanted) {
  // A number, or a text without wildcards, leaves pattern_ unset, and operator() then goes by
  // compare_values.
  if (wildcards && wanted.is_text() && has_wildcards(wanted.as_text())) {
    pattern_ = unicode::to_lower(wanted.as_text());
  }
}

bool ExactMatch::operator()(const model::CellValue& candidate) const {
  if (candidate.is_empty()) return false;
  if (!pattern_) return compare_values(candidate, *wanted_) == 0;
  // The pattern was lower-cased once in the constructor, so only the candidate is folded here.
  // With a pattern set, a number never matches, not even "*".
  return candidate.is_text() && wildcard_match(*pattern_, unicode::to_lower(candidate.as_text()));
}

}  // namespace cmx::formula
