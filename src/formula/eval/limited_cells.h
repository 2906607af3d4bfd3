// LimitedCells: the formula cells whose shown value comes from a budget stop.
// Their "#NUM!" says "not calculated", not a value: a formula that reads one
// is not calculated either, so that no guard (an error test, a fallback)
// turns the missing value into a plausible one. The engine keeps the set
// between recalculations: an edit that runs only a guard of a cell stopped
// earlier must not let the guard's fallback through.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "absl/container/btree_set.h"
#include "base/hash_tables.h"
#include "formula/eval/cell_key.h"
#include "model/address.h"
#include "model/cell_address.h"

namespace cmx::formula {

class LimitedCells {
 public:
  bool empty() const { return chunks_.empty(); }
  void clear() {
    if (!empty()) ++changes_;
    chunks_.clear();
    order_.clear();
    ordinary_ = 0;
  }
  // How many cells add() and add_unchecked() have added so far.
  uint64_t added() const { return added_; }
  // How many times a cell came in, went out or changed kind so far.
  uint64_t changes() const { return changes_; }
  void add(const CellKey& key) { put(key, false); }
  // A cell whose value nothing shows to be wrong, only not to be checked:
  // the stored result of a formula nothing says the reads of, and formulas
  // calculated from such results alone. add() makes it an ordinary one.
  void add_unchecked(const CellKey& key) { put(key, true); }
  void remove(const CellKey& key);
  bool contains(const CellKey& key) const {
    const Bits* bits = bits_of(key);
    return bits != nullptr && ((bits->ordinary | bits->unchecked) & bit_of(key.row)) != 0;
  }
  bool unchecked(const CellKey& key) const {
    const Bits* bits = bits_of(key);
    return bits != nullptr && (bits->unchecked & bit_of(key.row)) != 0;
  }
  // The ordinary cells, then the unchecked ones.
  void for_each(const std::function<void(const CellKey&)>& fn) const;
  // Every cell, ordinary or unchecked, ascending by (sheet, row, column):
  // made again only after a change, so that an edit reaching none of them
  // lists them all at the cost of a copy. Not to be called while another
  // thread reads the set.
  const std::vector<model::CellAddress>& sorted_addresses();
  // Whether the range of the sheet holds a limited cell.
  bool holds_any(uint32_t sheet, const model::CellRange& range) const;
  // The same, with `ordinary_only` counting only cells that are not unchecked.
  bool holds(bool ordinary_only, uint32_t sheet, const model::CellRange& range) const;
  // Whether some cell is ordinary, not only unchecked.
  bool any_ordinary() const { return ordinary_ != 0; }

 private:
  // The cells of one column in a run of kChunkRows rows, one bit a row:
  // cells met in columns and rows near each other (an edit's reach, a
  // run's order) share a few entries, each a flat look-up.
  static constexpr uint32_t kChunkShift = 6;
  struct Chunk {
    uint32_t sheet;
    uint32_t col;
    uint32_t chunk;  // row >> kChunkShift
    friend auto operator<=>(const Chunk&, const Chunk&) = default;
    template <typename H>
    friend H AbslHashValue(H h, const Chunk& c) {
      return H::combine(std::move(h), c.sheet, c.col, c.chunk);
    }
  };
  struct Bits {
    uint64_t ordinary = 0;
    uint64_t unchecked = 0;
  };
  static Chunk chunk_of(const CellKey& key) { return Chunk{key.sheet, key.col, key.row >> kChunkShift}; }
  static uint64_t bit_of(uint32_t row) { return uint64_t{1} << (row & ((1u << kChunkShift) - 1)); }
  const Bits* bits_of(const CellKey& key) const {
    if (chunks_.empty()) return nullptr;
    const auto it = chunks_.find(chunk_of(key));
    return it == chunks_.end() ? nullptr : &it->second;
  }
  void put(const CellKey& key, bool unchecked);
  // Every chunk holding a cell, for the questions about one cell; the same
  // in (sheet, column, rows) order, for those about ranges and the walks.
  cmx::FlatHashMap<Chunk, Bits> chunks_;
  absl::btree_set<Chunk> order_;
  uint64_t ordinary_ = 0;  // how many cells are ordinary
  uint64_t added_ = 0;
  uint64_t changes_ = 0;
  std::vector<model::CellAddress> sorted_;
  // changes_ when sorted_ was made; never a count before the first.
  uint64_t sorted_at_ = UINT64_MAX;
};

// Sorts `cells` in address order and drops repeats.
void sort_unique_addresses(std::vector<model::CellAddress>& cells);

}  // namespace cmx::formula
