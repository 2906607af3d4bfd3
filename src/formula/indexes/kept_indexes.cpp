// KeptIndexes: lookup value indexes kept between recalculations and patched for the cells an edit names.
#include "formula/indexes/kept_indexes.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "formula/eval/evaluator.h"
#include "formula/indexes/order_moves.h"
#include "formula/indexes/range_cache.h"
#include "model/cell_source.h"

namespace cmx::formula {
namespace {

constexpr uint64_t kMaxForgetChecks = 4'000'000;
// An index takes this many changed cells in place, and one more per 1024
// values it holds; past that, indexing the range again costs less.
constexpr size_t kMaxChangesInPlace = 16;
// The edited cells whose old values an edit keeps.
constexpr size_t kMaxBeforeEdit = 64;

}  // namespace

void KeptIndexes::clear() {
  kept_.clear();
  cells_ = 0;
  drop_orders();
  marks_.clear();
  mark_count_ = 0;
}

namespace {

// The lowest row of the cells inside the columns of `key` at or below its
// first row, if any: marks ending past it hold it.
std::optional<uint32_t> lowest_inside(const IndexedRect& key, std::span<const model::CellAddress> cells) {
  std::optional<uint32_t> low;
  for (const model::CellAddress& a : cells) {
    if (a.sheet == key.sheet && a.cell.row >= key.r0 && key.c0 <= a.cell.col && a.cell.col <= key.c1 &&
        (!low || a.cell.row < *low)) {
      low = a.cell.row;
    }
  }
  return low;
}

// Drops the marks ending past `row`.
void cut_after(FoldMarks& marks, uint32_t row) {
  auto keep = std::upper_bound(marks.begin(), marks.end(), row,
                               [](uint32_t x, const auto& mark) { return x < mark.first; });
  marks.erase(keep, marks.end());
}

}  // namespace

void KeptIndexes::cut_marks(std::span<const model::CellAddress> cells) {
  if (marks_.empty() || cells.empty()) return;
  if (cells.size() * marks_.size() > kMaxForgetChecks) {
    marks_.clear();
    mark_count_ = 0;
    return;
  }
  for (auto it = marks_.begin(); it != marks_.end();) {
    FoldMarks& marks = it->second;
    if (std::optional<uint32_t> low = lowest_inside(it->first, cells)) {
      mark_count_ -= marks.size();
      cut_after(marks, *low);
      mark_count_ += marks.size();
    }
    if (marks.empty()) {
      marks_.erase(it++);
    } else {
      ++it;
    }
  }
}

FoldMarks KeptIndexes::take_marks(const IndexedRect& key, std::span<const model::CellAddress> stores,
                                  uint32_t end) {
  auto it = marks_.find(key);
  if (it == marks_.end()) return {};
  FoldMarks marks = std::move(it->second);
  marks_.erase(it);
  mark_count_ -= marks.size();
  cut_after(marks, end);
  if (std::optional<uint32_t> low = lowest_inside(key, stores)) cut_after(marks, *low);
  return marks;
}

void KeptIndexes::keep_marks(const IndexedRect& key, const FoldMarks& marks) {
  FoldMarks kept;
  for (const auto& mark : marks) {
    if ((mark.first - key.r0) % kKeptMarkRows == 0) kept.push_back(mark);
  }
  if (kept.empty() || mark_count_ + kept.size() > kMaxKeptMarks) return;
  auto [it, inserted] = marks_.try_emplace(key);
  if (!inserted) mark_count_ -= it->second.size();
  mark_count_ += kept.size();
  it->second = std::move(kept);
}

void KeptIndexes::begin(const model::WorkbookModel& model, std::span<const model::CellAddress> edited,
                        bool known) {
  if (!known || model_ != &model || sheets_ != model.sheets.size()) clear();
  model_ = &model;
  sheets_ = model.sheets.size();
  follow(model, edited);
}

std::optional<model::CellValue> KeptIndexes::before_edit(const model::CellAddress& cell) const {
  for (const auto& [at, value] : before_) {
    if (at.sheet == cell.sheet && at.cell.row == cell.cell.row && at.cell.col == cell.cell.col) return value;
  }
  return std::nullopt;
}

void KeptIndexes::drop_order(cmx::FlatHashMap<std::string, Order>::iterator it) {
  order_positions_ -= it->second.order->keys.size();
  orders_.erase(it);
}

namespace {

const model::CellValue& peek_at(const model::WorkbookModel& model, const IndexedRect& r, uint32_t position,
                                model::CellValue& storage) {
  const uint32_t width = r.c1 - r.c0 + 1;
  return read_check(model::model_peek_cell_value(model, r.sheet, model::CellRef{r.r0 + position / width,
                                                                                r.c0 + position % width}),
                    storage);
}

// Kept orders are the shelf's own once shelved; one still shared is copied
// before it moves.
std::shared_ptr<OrderedPositions> own_order(KeptIndexes::Order& kept) {
  std::shared_ptr<OrderedPositions> moved = kept.order.use_count() == 1
                                                ? std::const_pointer_cast<OrderedPositions>(kept.order)
                                                : std::make_shared<OrderedPositions>(*kept.order);
  kept.order.reset();
  return moved;
}

// Brings the order up to the picking range's cell `a` as the model now
// holds it: a cell that passes the test now but did not before, or the
// reverse, moves its position in or out. What the cell held before the edit
// tells where an index kept it; else whether the order lists its position
// among the numbers equal to the one beside it. False when the order
// cannot be kept.
bool follow_pick(const model::WorkbookModel& model, KeptIndexes::Order& kept, const model::CellAddress& a,
                 const std::optional<model::CellValue>& before) {
  const IndexedRect& picked = *kept.source.picked;
  const uint32_t width = picked.c1 - picked.c0 + 1;
  const auto position = static_cast<uint32_t>(uint64_t{a.cell.row - picked.r0} * width + (a.cell.col - picked.c0));
  model::CellValue key_storage;
  const model::CellValue& key = peek_at(model, kept.source.keys, position, key_storage);
  model::CellValue now_storage;
  const bool picks_now = kept.source.picks(read_check(model::model_peek_cell_value(model, a.sheet, a.cell), now_storage));
  // The order was true to the cell before the edit: what it held then
  // tells without a search of the order, which most orders never need.
  bool picked_before = false;
  if (before) {
    picked_before = kept.source.picks(*before);
  } else if (key.is_number()) {
    picked_before = ordered_place(*kept.order, key.as_number(), position).has_value();
  } else {
    return false;
  }
  if (picked_before == picks_now) return true;
  OrderedCell cell{position, key.is_number() ? std::optional<double>(key.as_number()) : std::nullopt, {}};
  if (kept.source.values) {
    model::CellValue value_storage;
    cell.value = peek_at(model, *kept.source.values, position, value_storage);
  }
  std::shared_ptr<OrderedPositions> moved = own_order(kept);
  const bool moves = move_ordered_position(*moved, cell, picks_now);
  kept.order = std::move(moved);
  return moves;
}

// Brings the order up to the keys range's cell `a` as the model now holds
// it, where the order lists its position (its picking cell passes the test):
// the position leaves its place and takes the one its new number gives, as
// a sort of the range again would place it. False when the order cannot be
// kept: the cell is read otherwise too (the picking range, or a value
// range other than the keys), or its picking cell changed with it.
bool follow_key(const model::WorkbookModel& model, KeptIndexes::Order& kept, const model::CellAddress& a,
                std::span<const model::CellAddress> cells) {
  const OrderSource& source = kept.source;
  if (source.picked && source.picked->holds(a)) return false;
  if (source.values && *source.values != source.keys && source.values->holds(a)) return false;
  const uint32_t width = source.keys.c1 - source.keys.c0 + 1;
  const auto position =
      static_cast<uint32_t>(uint64_t{a.cell.row - source.keys.r0} * width + (a.cell.col - source.keys.c0));
  if (source.picked) {
    const IndexedRect& picked = *source.picked;
    const uint32_t picked_width = picked.c1 - picked.c0 + 1;
    const model::CellAddress pick{picked.sheet,
                                  model::CellRef{picked.r0 + position / picked_width, picked.c0 + position % picked_width}};
    if (std::any_of(cells.begin(), cells.end(), [&](const model::CellAddress& c) {
          return c.sheet == pick.sheet && c.cell.row == pick.cell.row && c.cell.col == pick.cell.col;
        })) {
      return false;
    }
    model::CellValue pick_storage;
    if (!source.picks(peek_at(model, picked, position, pick_storage))) return true;
  }
  model::CellValue key_storage;
  const model::CellValue& key = read_check(model::model_peek_cell_value(model, a.sheet, a.cell), key_storage);
  OrderedCell cell{position, key.is_number() ? std::optional<double>(key.as_number()) : std::nullopt, {}};
  if (source.values) {
    model::CellValue value_storage;
    cell.value = peek_at(model, *source.values, position, value_storage);
  }
  std::shared_ptr<OrderedPositions> moved = own_order(kept);
  // Where the position stood, if its cell held a number: leaving, it takes
  // its own number back out of the running totals.
  const auto at = std::find(moved->positions.begin(), moved->positions.end(), position);
  OrderedCell left{position, std::nullopt, {}};
  if (at != moved->positions.end()) left.key = moved->keys[static_cast<size_t>(at - moved->positions.begin())];
  const bool moves = move_ordered_position(*moved, left, false) && move_ordered_position(*moved, cell, true);
  kept.order = std::move(moved);
  return moves;
}

}  // namespace

void KeptIndexes::follow_orders(const model::WorkbookModel& model, std::span<const model::CellAddress> cells) {
  if (orders_.empty() || cells.empty()) return;
  if (cells.size() * orders_.size() > kMaxForgetChecks) {
    drop_orders();
    return;
  }
  for (auto it = orders_.begin(); it != orders_.end();) {
    Order& kept = it->second;
    const OrderSource& source = kept.source;
    // A picking range that is also the keys' or the totals' moves more
    // than the one position.
    const bool picked_alone = source.picked && *source.picked != source.keys && source.picked != source.values;
    // Moves positions of the kept order in place, its size counted again.
    auto follow = [&](auto&& move) {
      order_positions_ -= kept.order->keys.size();
      bool moved = false;
      try {
        moved = move();
      } catch (...) {
        // An order left half moved (or taken out) must not be read again.
        drop_orders();
        throw;
      }
      order_positions_ += kept.order->keys.size();
      return moved;
    };
    bool stays = true;
    for (const model::CellAddress& a : cells) {
      const bool read_else = std::any_of(kept.rects.begin(), kept.rects.end(), [&](const IndexedRect& r) {
        return r.holds(a) && !(picked_alone && r == *source.picked);
      });
      if (read_else && source.keys.holds(a)) {
        stays = follow([&] { return follow_key(model, kept, a, cells); });
      } else if (read_else) {
        stays = false;
      } else if (picked_alone && source.picked->holds(a)) {
        stays = follow([&] { return follow_pick(model, kept, a, before_edit(a)); });
      }
      if (!stays) break;
    }
    if (stays) {
      ++it;
    } else {
      drop_order(it++);
    }
  }
}

std::optional<KeptIndexes::Order> KeptIndexes::take_order(const std::string& key,
                                                          std::span<const model::CellAddress> stores) {
  auto it = orders_.find(key);
  if (it == orders_.end()) return std::nullopt;
  Order kept = std::move(it->second);
  orders_.erase(it);
  order_positions_ -= kept.order->keys.size();
  for (const IndexedRect& r : kept.rects) {
    if (std::any_of(stores.begin(), stores.end(), [&](const model::CellAddress& a) { return r.holds(a); })) {
      return std::nullopt;
    }
  }
  ++served_;
  ++orders_served_;
  return kept;
}

void KeptIndexes::keep_order(const std::string& key, Order order) {
  if (order_positions_ + order.order->keys.size() > kMaxKeptIndexCells) return;
  auto [it, inserted] = orders_.try_emplace(key);
  if (!inserted) order_positions_ -= it->second.order->keys.size();
  order_positions_ += order.order->keys.size();
  it->second = std::move(order);
}

void KeptIndexes::follow(const model::WorkbookModel& model, std::span<const model::CellAddress> cells) {
  // What the cells held before is this change's alone.
  before_.clear();
  cut_marks(cells);
  follow_indexes(model, cells);
  // After the indexes: what they held before tells an order whether a
  // label without a number beside it was picked.
  follow_orders(model, cells);
}

void KeptIndexes::follow_indexes(const model::WorkbookModel& model, std::span<const model::CellAddress> cells) {
  if (kept_.empty() || cells.empty()) return;
  if (cells.size() * kept_.size() > kMaxForgetChecks) {
    clear();
    return;
  }
  std::vector<IndexedRect> stale;
  std::vector<const model::CellAddress*> inside;
  for (auto& [r, index] : kept_) {
    inside.clear();
    for (const model::CellAddress& a : cells) {
      if (r.holds(a)) inside.push_back(&a);
    }
    if (inside.empty()) continue;
    if (inside.size() > kMaxChangesInPlace + index->filled() / 1024) {
      stale.push_back(r);
      continue;
    }
    const uint64_t width = uint64_t{r.c1} - r.c0 + 1;
    cells_ -= index->filled();
    for (const model::CellAddress* a : inside) {
      model::CellValue storage;
      const model::CellValue& value = read_check(model::model_peek_cell_value(model, a->sheet, a->cell), storage);
      const auto position = static_cast<uint32_t>((a->cell.row - r.r0) * width + (a->cell.col - r.c0));
      if (before_.size() < kMaxBeforeEdit) before_.emplace_back(*a, index->value_at(position));
      index->set(position, value);
    }
    cells_ += index->filled();
  }
  for (const IndexedRect& r : stale) {
    auto it = kept_.find(r);
    cells_ -= it->second->filled();
    kept_.erase(it);
  }
}

void KeptIndexes::forget(std::span<const model::CellAddress> cells) {
  cut_marks(cells);
  if (!orders_.empty() && !cells.empty()) {
    if (cells.size() * orders_.size() > kMaxForgetChecks) drop_orders();
    for (auto it = orders_.begin(); it != orders_.end();) {
      const std::vector<IndexedRect>& rects = it->second.rects;
      const bool held = std::any_of(rects.begin(), rects.end(), [&](const IndexedRect& r) {
        return std::any_of(cells.begin(), cells.end(), [&](const model::CellAddress& a) { return r.holds(a); });
      });
      if (held) {
        drop_order(it++);
      } else {
        ++it;
      }
    }
  }
  if (kept_.empty() || cells.empty()) return;
  // Many cells against many indexes: dropping them all costs less.
  if (cells.size() * kept_.size() > kMaxForgetChecks) {
    clear();
    return;
  }
  std::vector<IndexedRect> stale;
  for (const auto& entry : kept_) {
    const IndexedRect& r = entry.first;
    if (std::any_of(cells.begin(), cells.end(), [&](const model::CellAddress& a) { return r.holds(a); })) {
      stale.push_back(r);
    }
  }
  for (const IndexedRect& r : stale) {
    auto it = kept_.find(r);
    cells_ -= it->second->filled();
    kept_.erase(it);
  }
}

std::unique_ptr<ValueIndex> KeptIndexes::take(const IndexedRect& r, std::span<const model::CellAddress> stores) {
  auto it = kept_.find(r);
  if (it == kept_.end()) return nullptr;
  std::unique_ptr<ValueIndex> index = std::move(it->second);
  kept_.erase(it);
  cells_ -= index->filled();
  if (std::any_of(stores.begin(), stores.end(), [&](const model::CellAddress& a) { return r.holds(a); })) {
    return nullptr;
  }
  ++served_;
  return index;
}

void KeptIndexes::keep(const IndexedRect& r, std::unique_ptr<ValueIndex> index) {
  if (cells_ + index->filled() > kMaxKeptIndexCells) return;
  auto [it, inserted] = kept_.try_emplace(r);
  if (!inserted) cells_ -= it->second->filled();
  cells_ += index->filled();
  it->second = std::move(index);
}

}  // namespace cmx::formula
