// CellBits: a set of cells kept as a word of 64 rows' bits per column and
// row block. A column of 10^5 one-cell array formulas takes about 1,600
// words rather than a node each, and formulas asked for in row order meet
// the word the row before loaded.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "base/hash_tables.h"
#include "model/cell_key.h"

namespace cmx::model {

class CellBits {
 public:
  bool empty() const { return words_.empty(); }
  bool contains(const CellKey& key) const {
    if (words_.empty()) return false;
    const auto it = words_.find(word_of(key));
    return it != words_.end() && (it->second & bit_of(key)) != 0;
  }
  // Room for one more word, so that the insert after it cannot fail.
  void reserve_one() { words_.reserve(words_.size() + 1); }
  void insert(const CellKey& key) { words_[word_of(key)] |= bit_of(key); }
  void erase(const CellKey& key) {
    const auto it = words_.find(word_of(key));
    if (it == words_.end()) return;
    it->second &= ~bit_of(key);
    if (it->second == 0) words_.erase(it);
  }
  void clear() { words_.clear(); }
  // Calls `visit` with every cell, in no particular order.
  template <typename Visit>
  void each(Visit&& visit) const {
    for (const auto& [word, bits] : words_) {
      for (uint64_t left = bits; left != 0; left &= left - 1) {
        const auto row = static_cast<uint32_t>((word & UINT32_MAX) << 6 | static_cast<uint64_t>(std::countr_zero(left)));
        visit(CellKey{row, static_cast<uint32_t>(word >> 32)});
      }
    }
  }
  // No word is ever left empty, so equal sets hold equal words.
  friend bool operator==(const CellBits& a, const CellBits& b) { return a.words_ == b.words_; }

 private:
  static uint64_t word_of(const CellKey& key) { return uint64_t{key.col} << 32 | key.row >> 6; }
  static uint64_t bit_of(const CellKey& key) { return uint64_t{1} << (key.row & 63); }

  cmx::FlatHashMap<uint64_t, uint64_t> words_;
};

}  // namespace cmx::model
