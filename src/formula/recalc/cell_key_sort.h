// Sorting a recalculation's cell lists in key order.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "formula/graph/engine_state.h"
#include "model/cell_address.h"

namespace cmx::formula {

// A merge of two ascending runs goes in parts of at least this many items,
// side by side (tests lower it).
inline size_t merge_part_items = size_t{1} << 15;

// `keys` ascending.
std::vector<CellKey> sorted_keys(std::vector<CellKey> keys);

// Each cell of the list key_at(0) … key_at(count - 1) once, with the place
// of its last occurrence there: latest first. Sorted in runs on several
// threads for a long list.
std::vector<std::pair<CellKey, uint32_t>> last_places(size_t count, const std::function<CellKey(size_t)>& key_at);

// The changed cells ascending by (sheet, row, column); the flags, all
// false, never decide.
void sort_changed(std::vector<model::CellAddress>& changed);

}  // namespace cmx::formula
