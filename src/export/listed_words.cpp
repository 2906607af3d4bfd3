// Items of a message joined as prose.
#include "export/listed_words.h"

#include <algorithm>

namespace cmx::exports {

// Joins items as prose in one pass, with "and" before the last item unless the list is cut: four
// items with `most` 2 give "a, b and 2 more".
std::string join_listed(std::span<const std::string> items, size_t most) {
  std::string out;
  const size_t shown = std::min(items.size(), most);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += i + 1 == shown && items.size() <= most ? " and " : ", ";
    out += items[i];
  }
  if (items.size() > shown) out += " and " + std::to_string(items.size() - shown) + " more";
  return out;
}

}  // namespace cmx::exports
