// KeptIndexes: the value indexes one recalculation held on to (see
// RangeCache::index), kept with the dependency graph for the next one, so
// that an edit beside a lookup's keys, or of a few of them, does not index
// them again. The cells an edit names change the indexes that hold them in
// place; every store a recalculation makes drops the indexes whose
// rectangle holds it. Anything else that may have changed cells (a full
// recalculation, a different model) drops them all.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/hash_tables.h"
#include "formula/value_index.h"
#include "model/cell_address.h"
#include "model/workbook.h"

namespace cmx::formula {

// The cells the kept indexes may hold, in all.
inline constexpr uint64_t kMaxKeptIndexCells = 2'000'000;

struct IndexedRect {
  uint32_t sheet = 0, r0 = 0, r1 = 0, c0 = 0, c1 = 0;
  bool holds(const model::CellAddress& a) const {
    return a.sheet == sheet && r0 <= a.cell.row && a.cell.row <= r1 && c0 <= a.cell.col && a.cell.col <= c1;
  }
  friend bool operator==(const IndexedRect&, const IndexedRect&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const IndexedRect& r) {
    return H::combine(std::move(h), r.sheet, r.r0, r.r1, r.c0, r.c1);
  }
};

class KeptIndexes {
 public:
  // Before a recalculation of `model` after the cells `edited` changed;
  // without `edited`, after changes not known.
  void begin(const model::WorkbookModel& model, std::span<const model::CellAddress> edited, bool known);
  // Brings the indexes that hold some of the cells up to the values the
  // model holds there now, changing them in place (or, for many cells,
  // dropping them).
  void follow(const model::WorkbookModel& model, std::span<const model::CellAddress> cells);
  // The kept index of the rectangle, handed over, if none of `stores`
  // falls inside it.
  std::unique_ptr<ValueIndex> take(const IndexedRect& r, std::span<const model::CellAddress> stores);
  // An index true to the model once the recalculation ends.
  void keep(const IndexedRect& r, std::unique_ptr<ValueIndex> index);
  // Drops the indexes whose rectangle holds one of the cells.
  void forget(std::span<const model::CellAddress> cells);
  void clear();
  size_t size() const { return kept_.size(); }
  // How many indexes take() has handed over, in all.
  uint64_t served() const { return served_; }

 private:
  const model::WorkbookModel* model_ = nullptr;
  size_t sheets_ = 0;
  uint64_t cells_ = 0;
  uint64_t served_ = 0;
  cmx::FlatHashMap<IndexedRect, std::unique_ptr<ValueIndex>> kept_;
};

}  // namespace cmx::formula
