// StoreJournal: each cell record and array range as it stood before a store, so that all of it can be taken back.
#include "model/store_journal.h"

#include <algorithm>

namespace cmx::model {

// Construction makes a journal the thread's active one and destruction restores the one before it,
// so nested journals must end in reverse order of their creation. While one is active, the store
// hooks append what a key held, with nullopt for a key that held nothing. take_back writes those
// entries back into the maps directly, so undoing journals nothing itself.
CMX_THREAD_LOCAL StoreJournal* StoreJournal::active_ = nullptr;

StoreJournal::StoreJournal(std::vector<SheetModel>& sheets) noexcept : sheets_(sheets), outer_(active_) {
  active_ = this;
}

StoreJournal::~StoreJournal() { active_ = outer_; }

void StoreJournal::keep_cell(uint32_t sheet, CellKey key) {
  const CellMap& cells = sheets_[sheet].cells;
  const auto found = cells.find(key);
  cells_.emplace_back(CellAddress{sheet, CellRef{key.row, key.col}},
                      found == cells.end() ? std::nullopt : std::optional<SheetCell>(found->second));
}

void StoreJournal::keep_range(uint32_t sheet, CellKey anchor) {
  const auto& ranges = sheets_[sheet].array_ranges;
  const auto found = ranges.find(anchor);
  ranges_.emplace_back(CellAddress{sheet, CellRef{anchor.row, anchor.col}},
                       found == ranges.end() ? std::nullopt : std::optional<CellRange>(found->second));
}

void StoreJournal::take_back() {
  // Newest first, because a key stored twice has two entries: after A, then B, then C, they hold A
  // and B, and undoing backwards ends on A, where going forwards would end on B.
  for (auto it = cells_.rbegin(); it != cells_.rend(); ++it) {
    CellMap& cells = sheets_[it->first.sheet].cells;
    const CellKey key{it->first.cell.row, it->first.cell.col};
    if (it->second) {
      cells.insert_or_assign(key, std::move(*it->second));
    } else {
      cells.erase(key);
    }
  }
  for (auto it = ranges_.rbegin(); it != ranges_.rend(); ++it) {
    auto& ranges = sheets_[it->first.sheet].array_ranges;
    const CellKey anchor{it->first.cell.row, it->first.cell.col};
    if (it->second) {
      ranges.insert_or_assign(anchor, *it->second);
    } else {
      ranges.erase(anchor);
    }
  }
  cells_.clear();
  ranges_.clear();
}

std::vector<CellAddress> StoreJournal::cells() const {
  std::vector<CellAddress> out;
  out.reserve(cells_.size());
  for (const auto& [at, record] : cells_) out.push_back(at);
  // A run stores mostly in key order.
  if (!std::is_sorted(out.begin(), out.end(), address_less)) std::sort(out.begin(), out.end(), address_less);
  // unique drops equal neighbours only, so it depends on the order established above.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace cmx::model
