// LimitedCells: the formula cells whose value comes from a budget stop, and the formulas that read them.
#include "formula/eval/limited_cells.h"

#include <algorithm>


namespace cmx::formula {

// A cell's bit is set in at most one of the two words, and the latest call decides which:
// add_unchecked() also turns an ordinary cell unchecked. Adding a cell again under the same kind
// moves no counter.
void LimitedCells::put(const CellKey& key, bool unchecked) {
  const Chunk at = chunk_of(key);
  auto [it, fresh] = chunks_.try_emplace(at);
  if (fresh) order_.insert(at);
  Bits& bits = it->second;
  const uint64_t bit = bit_of(key.row);
  uint64_t& into = unchecked ? bits.unchecked : bits.ordinary;
  uint64_t& other = unchecked ? bits.ordinary : bits.unchecked;
  // A chunk just created has no bits and cannot return here, so no empty chunk is left behind.
  if ((into & bit) != 0) return;
  // A cell changing kind counts as added to its new kind.
  if ((other & bit) != 0) {
    other &= ~bit;
    if (unchecked) --ordinary_;
    ++changes_;
  }
  into |= bit;
  if (!unchecked) ++ordinary_;
  ++added_;
  ++changes_;
}

void LimitedCells::remove(const CellKey& key) {
  if (chunks_.empty()) return;
  const Chunk at = chunk_of(key);
  const auto it = chunks_.find(at);
  if (it == chunks_.end()) return;
  Bits& bits = it->second;
  const uint64_t bit = bit_of(key.row);
  if ((bits.ordinary & bit) != 0) {
    bits.ordinary &= ~bit;
    --ordinary_;
    ++changes_;
  }
  if ((bits.unchecked & bit) != 0) {
    bits.unchecked &= ~bit;
    ++changes_;
  }
  // An emptied chunk leaves both containers: empty() looks at chunks_ alone, and the walks over
  // order_ dereference its look-up in chunks_ without a test.
  if ((bits.ordinary | bits.unchecked) == 0) {
    chunks_.erase(it);
    order_.erase(at);
  }
}

// Both ends of the range are included. The walk jumps through order_ by column, so its cost
// follows the chunks held, not the size of the range.
bool LimitedCells::holds(bool ordinary_only, uint32_t sheet, const model::CellRange& r) const {
  if (ordinary_only ? ordinary_ == 0 : empty()) return false;
  const auto held = [&](const Bits& bits) { return ordinary_only ? bits.ordinary : bits.ordinary | bits.unchecked; };
  // One cell, the most usual read, asks its chunk alone.
  if (r.start.row == r.end.row && r.start.col == r.end.col) {
    const Bits* bits = bits_of(CellKey{sheet, r.start.row, r.start.col});
    return bits != nullptr && (held(*bits) & bit_of(r.start.row)) != 0;
  }
  const uint32_t first = r.start.row >> kChunkShift;
  const uint32_t last = r.end.row >> kChunkShift;
  auto it = order_.lower_bound(Chunk{sheet, r.start.col, first});
  while (it != order_.end() && it->sheet == sheet && it->col <= r.end.col) {
    if (it->chunk < first) {
      // A column met from the one before starts above the range's rows.
      it = order_.lower_bound(Chunk{sheet, it->col, first});
      continue;
    }
    if (it->chunk > last) {
      // Past the range's rows in this column: on to the next one.
      if (it->col == UINT32_MAX) break;
      // Without the break above, the column after UINT32_MAX would wrap to 0 and send the walk
      // back to the start.
      it = order_.lower_bound(Chunk{sheet, it->col + 1, first});
      continue;
    }
    uint64_t mask = ~uint64_t{0};
    // For rows 70 to 130, chunk 1 loses its bits 0 to 5 (70 is its bit 6) and chunk 2 keeps bits 0
    // to 2 (130 is its bit 2).
    if (it->chunk == first) mask &= ~uint64_t{0} << (r.start.row & ((1u << kChunkShift) - 1));
    if (it->chunk == last) mask &= ~uint64_t{0} >> (63 - (r.end.row & ((1u << kChunkShift) - 1)));
    if ((held(chunks_.find(*it)->second) & mask) != 0) return true;
    ++it;
  }
  return false;
}

// `fn` must not change the set, whose containers are being walked.
void LimitedCells::for_each(const std::function<void(const CellKey&)>& fn) const {
  for (const bool unchecked : {false, true}) {
    for (const Chunk& at : order_) {
      const Bits& bits = chunks_.find(at)->second;
      // Each step clears the lowest set bit. Bit 5 of chunk 2 is row 2 * 64 + 5 = 133.
      for (uint64_t held = unchecked ? bits.unchecked : bits.ordinary; held != 0; held &= held - 1) {
        fn(CellKey{at.sheet, (at.chunk << kChunkShift) + static_cast<uint32_t>(__builtin_ctzll(held)), at.col});
      }
    }
  }
}

const std::vector<model::CellAddress>& LimitedCells::sorted_addresses() {
  // Holds because put, remove and clear all raise changes_ when they alter the set. The returned
  // reference shows the new contents only after another call.
  if (sorted_at_ == changes_) return sorted_;
  sorted_.clear();
  for_each([&](const CellKey& k) { sorted_.push_back(address_of(k)); });
  sort_unique_addresses(sorted_);
  sorted_at_ = changes_;
  return sorted_;
}

bool LimitedCells::holds_any(uint32_t sheet, const model::CellRange& r) const { return holds(false, sheet, r); }

void sort_unique_addresses(std::vector<model::CellAddress>& cells) {
  std::sort(cells.begin(), cells.end(), model::address_less);
  // std::unique drops only neighbouring repeats, so the sort must come first.
  cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
}

}  // namespace cmx::formula
