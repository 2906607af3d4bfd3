// Which cells hold formulas, and their shapes: sorted slots per block of
// rows, with a map for the cells that arrive out of order.
#include <algorithm>
#include <utility>

#include "formula/graph/engine_state.h"

namespace cmx::formula {

// Keeps each sheet's formula cells in an array of slots sorted by row and column, with block_first
// giving the index where each block of rows, counted from base_block, begins. set() first tries to
// put a cell at the array's end through append(); what append() refuses goes to the map extra_. A
// cleared cell keeps its slot with kNoShape, so size_ is counted apart from the slots. make_room()
// and take_slots() add a whole stretch at the end at once, and place_bases() numbers the slots
// across sheets for FormulaMarks.
const FormulaTable::Slot* FormulaTable::slot_of(const CellKey& key) const {
  if (key.sheet >= sheets_.size()) return nullptr;
  const Sheet& sheet = sheets_[key.sheet];
  // For a row above the base block this unsigned subtraction wraps, so the next line compares the
  // blocks themselves as well.
  uint32_t block = key.row / kBlockRows - sheet.base_block;
  if (key.row / kBlockRows < sheet.base_block || block >= sheet.block_first.size()) return nullptr;
  auto first = sheet.slots.begin() + sheet.block_first[block];
  // The last block has no entry after it and runs to the end of the slots. Two equal neighbouring
  // entries mean a block without slots.
  auto last = block + 1 < sheet.block_first.size() ? sheet.slots.begin() + sheet.block_first[block + 1]
                                                   : sheet.slots.end();
  auto it = std::lower_bound(first, last, key, [](const Slot& s, const CellKey& k) {
    return s.row < k.row || (s.row == k.row && s.col < k.col);
  });
  if (it == last || it->row != key.row || it->col != key.col) return nullptr;
  return &*it;
}

bool FormulaTable::append(const CellKey& key, uint32_t shape) {
  if (key.sheet >= kMaxSheets) return false;
  if (key.sheet >= sheets_.size()) sheets_.resize(key.sheet + 1);
  Sheet& sheet = sheets_[key.sheet];
  // A cell past the sheet's last slot extends the array, unless the gap
  // would make the block index outgrow the slots.
  const uint32_t base_block = sheet.slots.empty() ? key.row / kBlockRows : sheet.base_block;
  // For a row above the base block this wraps, but the order check below returns before the count
  // is used.
  const uint64_t blocks = key.row / kBlockRows - base_block + 1;
  if (!sheet.slots.empty() && (sheet.slots.back().row > key.row ||
                               (sheet.slots.back().row == key.row && sheet.slots.back().col >= key.col)))
    return false;
  if (blocks > 2 * sheet.slots.size() + 64) return false;
  // Every block up to the new cell's must start at the slot about to be pushed, so the index grows
  // first. With 3 slots in block 0 and a cell in block 2, block_first goes from [0] to [0, 3, 3],
  // leaving block 1 empty.
  sheet.base_block = base_block;
  while (sheet.block_first.size() < blocks) sheet.block_first.push_back(static_cast<uint32_t>(sheet.slots.size()));
  sheet.slots.push_back(Slot{key.row, key.col, shape});
  ++size_;
  return true;
}

void FormulaTable::set(const CellKey& key, uint32_t shape) {
  // Cells registered in order land past their sheet's last slot: with no
  // cell kept apart, no lookup could find them.
  if (shape != kNoShape && extra_.empty() && append(key, shape)) return;
  if (const Slot* found = slot_of(key)) {
    Slot& slot = const_cast<Slot&>(*found);
    // Adds 1 when a cleared slot gets a shape, takes 1 when a shape is cleared, and changes
    // nothing when one shape replaces another.
    size_ += (shape != kNoShape) - (slot.shape != kNoShape);
    slot.shape = shape;
    return;
  }
  // The map has to be searched before append() is tried again: a cell once refused for its gap may
  // fit by now, and would then stand in both places.
  auto it = extra_.find(key);
  if (it != extra_.end()) {
    if (shape == kNoShape) {
      extra_.erase(it);
      --size_;
    } else {
      it->second = shape;
    }
    return;
  }
  if (shape == kNoShape || append(key, shape)) return;
  ++size_;
  extra_.emplace(key, shape);
}

// Shrinking may move the slots, so pointers into them do not outlast this call.
void FormulaTable::trim() {
  for (Sheet& sheet : sheets_) {
    sheet.slots.shrink_to_fit();
    sheet.block_first.shrink_to_fit();
  }
}

// Gives the spare room after the last slot and its size in bytes, without changing the slot count.
// The pointer holds only until the array next reallocates.
std::pair<void*, size_t> FormulaTable::make_room(uint32_t sheet, size_t more) {
  if (sheet >= kMaxSheets) return {nullptr, 0};
  if (sheet >= sheets_.size()) sheets_.resize(sheet + 1);
  auto& slots = sheets_[sheet].slots;
  slots.reserve(slots.size() + more);
  return {slots.data() + slots.size(), (slots.capacity() - slots.size()) * sizeof(Slot)};
}

// Here `at` stands for the number of slots that would precede the cell: with 100, it may lie at
// most 264 blocks from the base, counting both ends. Only the gap is judged, not the order.
bool FormulaTable::goes_to_slot(uint32_t sheet, size_t at, uint32_t row) const {
  if (sheet >= sheets_.size() || sheets_[sheet].slots.empty()) return false;
  // As append() judges it.
  const uint64_t blocks = row / kBlockRows - sheets_[sheet].base_block + 1;
  return blocks <= 2 * at + 64;
}

bool FormulaTable::take_slots(const CellKey& first, const CellKey& last, size_t at, size_t count) {
  if (first.sheet >= sheets_.size() || !extra_.empty()) return false;
  Sheet& sheet = sheets_[first.sheet];
  // The sheet needs a slot already, since that one set base_block, and enough capacity that the
  // resize below does not move the array.
  if (sheet.slots.empty() || sheet.slots.size() != at || sheet.slots.capacity() - at < count) return false;
  const Slot& before = sheet.slots.back();
  if (before.row > first.row || (before.row == first.row && before.col >= first.col)) return false;
  if (count == 0) return true;
  const size_t blocks = last.row / kBlockRows - sheet.base_block + 1;
  if (sheet.block_first.size() < blocks) sheet.block_first.resize(blocks);
  sheet.slots.resize(at + count);
  // The last slot's place stands at once: the next stretch taken is
  // compared with it before put_slot() writes it.
  sheet.slots.back().row = last.row;
  sheet.slots.back().col = last.col;
  size_ += count;
  return true;
}

// Compares how the cells are stored, not just which there are: a slot cleared to kNoShape differs
// from one never added. The base block of a sheet without slots is ignored, as append() sets it
// anew.
bool operator==(const FormulaTable& a, const FormulaTable& b) {
  if (a.size_ != b.size_ || a.sheets_.size() != b.sheets_.size() || a.extra_ != b.extra_) return false;
  for (size_t s = 0; s < a.sheets_.size(); ++s) {
    const FormulaTable::Sheet& x = a.sheets_[s];
    const FormulaTable::Sheet& y = b.sheets_[s];
    if (x.slots != y.slots || x.block_first != y.block_first || (!x.slots.empty() && x.base_block != y.base_block)) {
      return false;
    }
  }
  return true;
}

std::vector<std::pair<CellKey, uint32_t>> FormulaTable::sorted() const {
  std::vector<std::pair<CellKey, uint32_t>> out;
  out.reserve(size_);
  for_each_sorted([&](const CellKey& key, uint32_t shape) { out.emplace_back(key, shape); });
  return out;
}

// Sheets with 3, 0 and 5 slots give 0, 3, 3, 8: a slot's number is its sheet's base plus its
// index, and the last entry is the total.
std::vector<size_t> FormulaTable::place_bases() const {
  std::vector<size_t> bases;
  bases.reserve(sheets_.size() + 1);
  size_t total = 0;
  for (const Sheet& sheet : sheets_) {
    bases.push_back(total);
    total += sheet.slots.size();
  }
  bases.push_back(total);
  return bases;
}

FormulaMarks::FormulaMarks(const FormulaTable& table) : table_(&table), bases_(table.place_bases()) {
  slots_ = bases_.back();
  few_limit_ = std::min(kFewMarks, slots_ / kSlotsPerHashedMark);
}

}  // namespace cmx::formula
