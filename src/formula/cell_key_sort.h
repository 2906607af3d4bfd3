// Sorting a recalculation's cell lists in key order.
#pragma once

#include <vector>

#include "formula/engine_state.h"
#include "model/cell_address.h"

namespace cmx::formula {

// `keys` ascending.
std::vector<CellKey> sorted_keys(std::vector<CellKey> keys);

// The changed cells ascending by (sheet, row, column); the flags, all
// false, never decide.
void sort_changed(std::vector<model::CellAddress>& changed);

}  // namespace cmx::formula
