// KeptIndexes: the value indexes one recalculation held on to (see
// RangeCache::index), kept with the dependency graph for the next one, so
// that an edit beside a lookup's keys, or of a few of them, does not index
// them again; and the same for the marks of running folds, so that an edit
// inside a column of running windows folds the rows from its own alone. The cells an edit names change the indexes that hold them in
// place; every store a recalculation makes drops the indexes whose
// rectangle holds it. Anything else that may have changed cells (a full
// recalculation, a different model) drops them all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <utility>
#include <vector>

#include "base/hash_tables.h"
#include "formula/indexes/range_fold.h"
#include "formula/indexes/value_index.h"
#include "model/cell_address.h"
#include "model/workbook.h"

namespace cmx::formula {

// The cells the kept indexes may hold, in all.
inline constexpr uint64_t kMaxKeptIndexCells = 2'000'000;
// The marks of running folds kept, in all, and the rows between two marks
// kept of one fold: the first window asked after an edit reads at most that
// many rows more than its own.
inline constexpr uint64_t kMaxKeptMarks = 1 << 18;
inline constexpr uint32_t kKeptMarkRows = 16;

// The folds of the rows [r0, end) of a span of columns, by ascending end.
using FoldMarks = std::vector<std::pair<uint32_t, RangeFold>>;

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

struct OrderedPositions;

// What an order of positions (OrderedPositions) was made from: the range
// whose numbers order it, where one criterion picked the positions that
// criterion's range and test, and the range whose totals it runs. An edit of
// the picking range moves the one position in or out of the order where the
// cell passes the test before or after it but not both, and an edit of a
// label no criterion picks sorts nothing again.
struct OrderSource {
  IndexedRect keys;
  std::optional<IndexedRect> picked;
  std::function<bool(const model::CellValue&)> picks;
  std::optional<IndexedRect> values;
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
  // What an edited cell held before the change that begin() or follow()
  // followed last, where an index held it: an edit of a lookup's key meets only the lookups
  // seeking the old or the new value (sought_keys.h).
  std::optional<model::CellValue> before_edit(const model::CellAddress& cell) const;
  // The kept index of the rectangle, handed over, if none of `stores`
  // falls inside it.
  std::unique_ptr<ValueIndex> take(const IndexedRect& r, std::span<const model::CellAddress> stores);
  // An index true to the model once the recalculation ends.
  void keep(const IndexedRect& r, std::unique_ptr<ValueIndex> index);
  // Drops the indexes whose rectangle holds one of the cells, and the
  // marks of the folds that hold one.
  void forget(std::span<const model::CellAddress> cells);
  // The marks kept for the first row and columns of `key` (r1 unused),
  // handed over: those that hold none of `stores` and end no lower than
  // `end`.
  FoldMarks take_marks(const IndexedRect& key, std::span<const model::CellAddress> stores, uint32_t end);
  // Marks true to the model once the recalculation ends, a few of which
  // are kept.
  void keep_marks(const IndexedRect& key, const FoldMarks& marks);
  // The order kept under `key`, handed over with its ranges and source, if
  // none of `stores` falls inside its ranges.
  struct Order {
    std::shared_ptr<const OrderedPositions> order;
    std::vector<IndexedRect> rects;
    OrderSource source;
  };
  std::optional<Order> take_order(const std::string& key, std::span<const model::CellAddress> stores);
  // An order true to the model once the recalculation ends.
  void keep_order(const std::string& key, Order order);
  void drop_orders() {
    orders_.clear();
    order_positions_ = 0;
  }
  void clear();
  size_t size() const { return kept_.size(); }
  // No index, order or fold kept.
  bool empty() const { return kept_.empty() && marks_.empty() && orders_.empty(); }
  // How many indexes take() has handed over, in all.
  uint64_t served() const { return served_; }
  // How many of them were orders (take_order()).
  uint64_t orders_served() const { return orders_served_; }

 private:
  const model::WorkbookModel* model_ = nullptr;
  size_t sheets_ = 0;
  uint64_t cells_ = 0;
  uint64_t served_ = 0;
  uint64_t orders_served_ = 0;
  cmx::FlatHashMap<IndexedRect, std::unique_ptr<ValueIndex>> kept_;
  // The cells the last follow() took in place, with what each held.
  std::vector<std::pair<model::CellAddress, model::CellValue>> before_;
  // Drops the marks that hold one of the cells.
  void cut_marks(std::span<const model::CellAddress> cells);
  cmx::FlatHashMap<IndexedRect, FoldMarks> marks_;
  uint64_t mark_count_ = 0;
  // Changes the indexes holding the cells in place, noting what they held.
  void follow_indexes(const model::WorkbookModel& model, std::span<const model::CellAddress> cells);
  // Brings the orders up to the cells, moving the positions the picking
  // criterion now meets or no longer meets, and dropping the orders the
  // cells change otherwise.
  void follow_orders(const model::WorkbookModel& model, std::span<const model::CellAddress> cells);
  void drop_order(cmx::FlatHashMap<std::string, Order>::iterator it);
  cmx::FlatHashMap<std::string, Order> orders_;
  uint64_t order_positions_ = 0;
};

}  // namespace cmx::formula
