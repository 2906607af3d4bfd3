// LookupOrder: the values of a range's value index in compare_values order,
// equal values grouped with the first and last position where the group
// stands, so that the approximate lookups find in a few binary searches what
// their scans of the range find, whatever order the range is in: the first
// position holding a value above (or below) the wanted one is the least
// first position over the groups above (below) it, and the closest value
// above (below) it is the next group.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "model/cell_value.h"

namespace cmx::formula {

class ValueIndex;

struct LookupOrder {
  struct Group {
    uint32_t id = 0;     // a value of the group, in the index
    uint32_t first = 0;  // its least and greatest positions
    uint32_t last = 0;
  };
  std::vector<Group> groups;  // ascending, no two equal
  // The least first position of the groups from each one on, and of those
  // up to it; and the greatest last position of the groups of its kind up
  // to it.
  std::vector<uint32_t> first_from;
  std::vector<uint32_t> first_upto;
  std::vector<uint32_t> last_of_kind_upto;
  std::optional<uint32_t> first_empty;  // the first position holding no value
  uint64_t size = 0;                    // positions in all

  // The first group whose value compares above `wanted` (`above`), or at
  // least equal to it; groups.size() when none.
  size_t bound(const ValueIndex& index, const model::CellValue& wanted, bool above) const;

  // The first position whose cell compares to `wanted` as `side` (+1 above,
  // -1 below), an Empty cell standing in as compare_values takes it.
  std::optional<uint64_t> first_beyond(const ValueIndex& index, const model::CellValue& wanted,
                                       int side) const;
  // The position the exact-then-closest search finds: a value equal to
  // `wanted`, else the closest on `side`, the first (or, `last`, the last)
  // position of it. Empty cells are found by neither. `wanted` not Empty.
  std::optional<uint64_t> closest(const ValueIndex& index, const model::CellValue& wanted, int side,
                                  bool last) const;
  // The last position of a value of `wanted`'s kind (Number, Text or Bool)
  // not above it.
  std::optional<uint64_t> last_not_above(const ValueIndex& index,
                                         const model::CellValue& wanted) const;
};

// Builds the order of the index's values; adds its work to `work`.
LookupOrder build_lookup_order(const ValueIndex& index, uint64_t& work);

}  // namespace cmx::formula
