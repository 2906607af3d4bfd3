// The pattern fills of cells: each type's 8 × 8 tile of the pattern's pixels.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cmx::render {

// Row by row from the top, bit 7 the leftmost pixel; a set bit takes the
// pattern's colour, a clear one the colour under it. None for a type that is
// not a pattern.
std::optional<std::array<uint8_t, 8>> fill_pattern_tile(std::string_view type);

}  // namespace cmx::render
