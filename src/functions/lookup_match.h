// The test an exact lookup (MATCH type 0, VLOOKUP and HLOOKUP without
// approximation, XMATCH and XLOOKUP in their exact and wildcard modes)
// puts to each candidate.
#pragma once

#include <optional>
#include <string>

#include "model/cell_value.h"

namespace cmx::formula {

// Whether the text holds "*", "?" or "~", which make it a pattern.
bool has_wildcards(std::string_view text);

class ExactMatch {
 public:
  // With `wildcards`, a wanted text holding "*", "?" or "~" is a pattern
  // that texts match without regard to case ("*" any run, "?" one
  // character, "~" the next character itself); otherwise candidates equal
  // by compare_values match. `wanted` must outlive the test.
  ExactMatch(const model::CellValue& wanted, bool wildcards);
  // An empty cell is never found, not even by the empty text.
  bool operator()(const model::CellValue& candidate) const;

 private:
  const model::CellValue* wanted_;
  std::optional<std::string> pattern_;  // lower-cased
};

}  // namespace cmx::formula
