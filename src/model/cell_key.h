// CellKey: a cell's position within one sheet, the key of its cell map.
#pragma once

#include <compare>
#include <cstdint>

namespace cmx::model {

// A cell's position in a sheet's cell map; orders row by row, then by column.
struct CellKey {
  uint32_t row = 0;
  uint32_t col = 0;
  friend auto operator<=>(const CellKey&, const CellKey&) = default;
};

}  // namespace cmx::model
