// ReadStores: how many of a wave's spill stores had landed when each formula
// last read its cells, kept by the formula's place in the formula table.
// Every turn after a wave's first store notes one, and the readers of the
// stored cells are looked up once the wave ends: a flat array by place costs
// no hashing and a quarter of the memory of a hash map of every formula (the
// dynamic-array mix at 10^6 cells notes 293,000 turns).
#pragma once

#include <cstdint>
#include <vector>

#include "base/hash_tables.h"
#include "formula/graph/engine_state.h"

namespace cmx::formula {

class ReadStores {
 public:
  // The table must not change while this lives.
  explicit ReadStores(const FormulaTable& table) : table_(&table) {}

  bool empty() const { return count_ == 0; }
  // Notes that the formula read its cells once `stores` (at least 1) had
  // landed.
  void note(const CellKey& k, uint32_t stores) {
    uint32_t& at = slot(k);
    if (at == 0) ++count_;
    at = stores;
  }
  void forget(const CellKey& k) {
    if (count_ == 0) return;
    if (const std::optional<size_t> place = place_of(k)) {
      if (*place < by_place_.size() && by_place_[*place] != 0) {
        by_place_[*place] = 0;
        --count_;
      }
    } else if (apart_.erase(k) > 0) {
      --count_;
    }
  }
  // The stores noted for the formula; 0 when none are.
  uint32_t find(const CellKey& k) {
    prepare();
    return find(k, cursor_);
  }
  // Readies the record for find(k, cursor), which threads may then ask side
  // by side as long as nothing is noted or forgotten.
  void prepare() {
    if (bases_.empty()) bases_ = table_->place_bases();
  }
  uint32_t find(const CellKey& k, FormulaTable::Cursor& cursor) const {
    if (count_ == 0) return 0;
    if (const std::optional<size_t> place = table_->place_of(k, cursor, bases_)) {
      return *place < by_place_.size() ? by_place_[*place] : 0;
    }
    const auto found = apart_.find(k);
    return found == apart_.end() ? 0 : found->second;
  }
  // Forgets every formula and gives back the room.
  void clear() {
    by_place_ = {};
    apart_ = {};
    count_ = 0;
  }

 private:
  std::optional<size_t> place_of(const CellKey& k) {
    prepare();
    return table_->place_of(k, cursor_, bases_);
  }
  uint32_t& slot(const CellKey& k) {
    if (const std::optional<size_t> place = place_of(k)) {
      if (by_place_.empty()) by_place_.assign(bases_.back(), 0);
      return by_place_[*place];
    }
    return apart_[k];
  }

  const FormulaTable* table_;
  std::vector<size_t> bases_;
  FormulaTable::Cursor cursor_;
  std::vector<uint32_t> by_place_;
  cmx::FlatHashMap<CellKey, uint32_t> apart_;
  size_t count_ = 0;
};

}  // namespace cmx::formula
