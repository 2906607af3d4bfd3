// Keeping an order of positions by a range's numbers (OrderedPositions) true
// when one position joins or leaves the positions it was made from, as when
// an edited label starts or stops meeting the criterion that picked them:
// the order takes the position in place instead of being sorted again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "model/cell_value.h"

namespace cmx::formula {

struct OrderedPositions;

// Makes the order's running totals (and the earliest of its errors) from
// the value range's cell at each place: its number, 0 where it holds none,
// and whether it holds one. The sums run over every place when every
// partial sum of the numbers, in any order, is exact (they are multiples of
// one power of two whose magnitudes add up to less than 2^53 of it: whole
// numbers of a ledger are, cents are not), else over the ascending places
// alone. The work done.
uint64_t total_order(OrderedPositions& order, std::span<const double> values, std::span<const char> is_number);

// What the order's ranges hold at the position: the number ordering it
// (absent where that cell holds no Number) and the value range's cell
// (ignored without a value range).
struct OrderedCell {
  uint32_t position = 0;
  std::optional<double> key;
  model::CellValue value;
};

// The place of the position among the equal keys, or absent when it is not
// ordered.
std::optional<size_t> ordered_place(const OrderedPositions& order, double key, uint32_t position);

// Adds the position to (`joins`) or takes it from the order, bringing the
// running totals along. False where that cannot be done in place (running
// folds that are not exact and that the move reaches, or a position not
// where the order says): the caller then drops the order.
bool move_ordered_position(OrderedPositions& order, const OrderedCell& cell, bool joins);

}  // namespace cmx::formula
