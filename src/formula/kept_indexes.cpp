// KeptIndexes: lookup value indexes kept between recalculations and patched for the cells an edit names.
#include "formula/kept_indexes.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "formula/evaluator.h"
#include "model/cell_source.h"

namespace cmx::formula {
namespace {

// Bounds the product of cells and entries tested pairwise: 2,000 cells against 2,000 indexes are
// still checked one by one, while one cell more drops everything at once.
constexpr uint64_t kMaxForgetChecks = 4'000'000;
// An index takes this many changed cells in place, and one more per 1024
// values it holds; past that, indexing the range again costs less.
constexpr size_t kMaxChangesInPlace = 16;

}  // namespace

// The running total served_ stays, and so do model_ and sheets_, which begin() sets itself.
void KeptIndexes::clear() {
  kept_.clear();
  cells_ = 0;
  marks_.clear();
  mark_count_ = 0;
}

namespace {

// The lowest row of the cells inside the columns of `key` at or below its
// first row, if any: marks ending past it hold it.
std::optional<uint32_t> lowest_inside(const IndexedRect& key, std::span<const model::CellAddress> cells) {
  std::optional<uint32_t> low;
  for (const model::CellAddress& a : cells) {
    // The key's last row is not tested, so a cell below r1 counts as well.
    if (a.sheet == key.sheet && a.cell.row >= key.r0 && key.c0 <= a.cell.col && a.cell.col <= key.c1 &&
        (!low || a.cell.row < *low)) {
      low = a.cell.row;
    }
  }
  return low;
}

// Drops the marks ending past `row`.
void cut_after(FoldMarks& marks, uint32_t row) {
  // Needs the marks ascending by their first member. A mark equal to the row stays: of marks at
  // 64, 128 and 192, cutting at 128 removes only 192.
  auto keep = std::upper_bound(marks.begin(), marks.end(), row,
                               [](uint32_t x, const auto& mark) { return x < mark.first; });
  marks.erase(keep, marks.end());
}

}  // namespace

void KeptIndexes::cut_marks(std::span<const model::CellAddress> cells) {
  if (marks_.empty() || cells.empty()) return;
  // Only the marks go here; the indexes are left to the caller's own check.
  if (cells.size() * marks_.size() > kMaxForgetChecks) {
    marks_.clear();
    mark_count_ = 0;
    return;
  }
  for (auto it = marks_.begin(); it != marks_.end();) {
    FoldMarks& marks = it->second;
    if (std::optional<uint32_t> low = lowest_inside(it->first, cells)) {
      // The count gives up the old size before the cut and takes the new one after it, so that it
      // stays the sum over all entries.
      mark_count_ -= marks.size();
      cut_after(marks, *low);
      mark_count_ += marks.size();
    }
    if (marks.empty()) {
      // The iterator moves on before its entry is erased, since erasing invalidates it.
      marks_.erase(it++);
    } else {
      ++it;
    }
  }
}

// The entry leaves the map whatever the cuts leave of it, so a caller that wants the marks kept
// has to pass them to keep_marks() again.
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
    // Keeps only the marks a multiple of kKeptMarkRows rows past the key's first row, which thins
    // what is held between recalculations.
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
  // The keys name sheets by number, so entries are not carried over once the number of sheets
  // differs. After clear(), follow() finds nothing to patch.
  if (!known || model_ != &model || sheets_ != model.sheets.size()) clear();
  model_ = &model;
  sheets_ = model.sheets.size();
  follow(model, edited);
}

void KeptIndexes::follow(const model::WorkbookModel& model, std::span<const model::CellAddress> cells) {
  // Comes before the early return, because marks can be held while no index is.
  cut_marks(cells);
  if (kept_.empty() || cells.empty()) return;
  if (cells.size() * kept_.size() > kMaxForgetChecks) {
    clear();
    return;
  }
  // Erasing inside the loop would invalidate its iterator, so the rectangles to drop are gathered
  // first.
  std::vector<IndexedRect> stale;
  std::vector<const model::CellAddress*> inside;
  for (auto& [r, index] : kept_) {
    inside.clear();
    for (const model::CellAddress& a : cells) {
      if (r.holds(a)) inside.push_back(&a);
    }
    if (inside.empty()) continue;
    // An index of 10,240 filled positions takes 16 + 10 = 26 changes in place; a 27th sends it to
    // the stale list.
    if (inside.size() > kMaxChangesInPlace + index->filled() / 1024) {
      stale.push_back(r);
      continue;
    }
    const uint64_t width = uint64_t{r.c1} - r.c0 + 1;
    // set() can fill or clear positions, so the index's share is taken off before the changes and
    // added again after them.
    cells_ -= index->filled();
    for (const model::CellAddress* a : inside) {
      model::CellValue storage;
      const model::CellValue& value = read_check(model::model_peek_cell_value(model, a->sheet, a->cell), storage);
      // Positions run row by row: in a rectangle from row 10 and columns 2 to 4, the cell at row
      // 12, column 3 is 2 * 3 + 1 = 7.
      index->set(static_cast<uint32_t>((a->cell.row - r.r0) * width + (a->cell.col - r.c0)), value);
    }
    cells_ += index->filled();
  }
  for (const IndexedRect& r : stale) {
    auto it = kept_.find(r);
    cells_ -= it->second->filled();
    kept_.erase(it);
  }
}

// Gets no model to read new values from, so unlike follow() it drops an index for a single cell
// inside it.
void KeptIndexes::forget(std::span<const model::CellAddress> cells) {
  cut_marks(cells);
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

// The index leaves the map either way: with a store inside the rectangle it is destroyed on
// return, and served_ does not count it.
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
  // An index that would pass the limit is destroyed on return, as the parameter owns it.
  if (cells_ + index->filled() > kMaxKeptIndexCells) return;
  auto [it, inserted] = kept_.try_emplace(r);
  if (!inserted) cells_ -= it->second->filled();
  cells_ += index->filled();
  it->second = std::move(index);
}

}  // namespace cmx::formula
