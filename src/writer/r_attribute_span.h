// Where a start tag's `r` attribute value lies, so that a moved row or cell
// is renumbered by splicing rather than by writing its tag again.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace cmx::writer {

// Where the value of the start tag's `r` attribute lies, quotes excluded;
// none when the tag has none, or another attribute whose local name is `r`
// (the full parse decides those). Lets a moved cell or row be renumbered by
// splicing its bytes rather than parsing and writing its tag again.
std::optional<std::pair<size_t, size_t>> r_value_span(std::string_view tag);

}  // namespace cmx::writer
