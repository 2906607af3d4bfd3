// What windows of one span of columns share: a column of formulas each
// counting over its own window (to a fixed last row, sliding a row apart)
// reads one index, and one of counts or extremes down to a fixed last row
// reads the folds of every such window, made once, instead of reading its
// window anew, which costs the square of the rows.
#include <algorithm>
#include <cmath>
#include <limits>

#include "formula/indexes/range_cache.h"
#include "formula/indexes/range_cache_reads.h"

namespace cmx::formula {

using model::CellValue;

const ValueIndex* RangeCache::window_index(const SheetRange& range, uint64_t& work, uint32_t& offset) {
  CacheLooks::refuse();
  sync(work);
  const Rect r = rect_of(range);
  const uint64_t width = r.c1 - r.c0 + 1;
  auto sheet_range = [&](const Rect& x) {
    return SheetRange{x.sheet, model::CellRef{x.r0, x.c0, false, false}, uint64_t{x.r1 - x.r0 + 1}, width};
  };
  WindowIndex& w = windows_[Rect{r.sheet, 0, 0, r.c0, r.c1}];
  auto drop = [&] {
    if (w.index) indexed_cells_ -= w.index->filled();
    w.index.reset();
  };
  if (w.index && changed_since(w.hull, w.seq, work)) drop();
  if (!w.index) {
    const bool second = w.asked && !(w.last == r);
    w.asked = true;
    w.last = r;
    if (!second) return nullptr;
  }
  if (w.index && r.r0 >= w.hull.r0 && r.r1 > w.hull.r1) {
    // A window further down: the rows it adds are appended.
    Rect grown = w.hull;
    grown.r1 = r.r1;
    if (holds(sheet_range(grown)) && indexed_cells_ + (r.r1 - w.hull.r1) * width < kMaxIndexedCells) {
      cover(grown, /*copy=*/false, work);
      ValueIndex& index = *w.index;
      const uint64_t filled = index.filled();
      index.grow(uint64_t{grown.r1 - grown.r0 + 1} * width);
      scan(grown, w.hull.r1 + 1, grown.r1 + 1, work,
           [&](uint32_t position, const CellValue& v) { index.append(position, v); });
      indexed_cells_ = indexed_cells_ + index.filled() - filled;
      w.hull = grown;
      w.seq = seq_;
    } else {
      drop();
    }
  }
  if (!w.index || r.r0 < w.hull.r0 || r.r1 > w.hull.r1) {
    Rect hull = r;
    if (w.index && r.r1 >= w.hull.r0 && r.r0 <= w.hull.r1) {
      // A window above the one indexed: made anew reaching up as far again
      // as the old one reached, so that windows met from the bottom up index
      // their rows a few times over rather than once per window.
      const uint32_t reach = w.hull.r1 - w.hull.r0 + 1;
      hull.r0 = std::min(r.r0, w.hull.r0 > reach ? w.hull.r0 - reach : 0);
      hull.r1 = std::max(r.r1, w.hull.r1);
      if (!holds(sheet_range(hull))) hull = r;
    }
    drop();
    if (indexed_cells_ >= kMaxIndexedCells) return nullptr;
    cover(hull, /*copy=*/false, work);
    auto index = std::make_unique<ValueIndex>(uint64_t{hull.r1 - hull.r0 + 1} * width);
    scan(hull, hull.r0, hull.r1 + 1, work, [&](uint32_t position, const CellValue& v) { index->add(position, v); });
    index->finish();
    indexed_cells_ += index->filled();
    w.hull = hull;
    w.seq = seq_;
    w.index = std::move(index);
  }
  offset = static_cast<uint32_t>((r.r0 - w.hull.r0) * width);
  return w.index.get();
}

std::optional<RangeFold> RangeCache::tail_fold(const SheetRange& range, bool summed, uint64_t& work) {
  CacheLooks::refuse();
  sync(work);
  const Rect r = rect_of(range);
  const uint64_t width = r.c1 - r.c0 + 1;
  TailFolds& t = tails_[Rect{r.sheet, 0, 0, r.c0, r.c1}];
  auto drop = [&] {
    tail_rows_ -= t.from.size();
    t.from.clear();
    t.from.shrink_to_fit();
  };
  if (!t.from.empty() && changed_since(t.hull, t.seq, work)) drop();
  if (!t.from.empty() && r.r1 == t.hull.r1 && r.r0 >= t.hull.r0) {
    ++work;
    if (summed && !t.exact) return std::nullopt;
    return t.from[r.r0 - t.hull.r0];
  }
  // One window, or one asked again, is what fold() keeps its marks for.
  bool two_firsts = false;
  for (const Rect& before : t.asked) {
    two_firsts = two_firsts || (before.r1 == r.r1 && before.r0 != r.r0 && before.c1 == r.c1);
  }
  t.asked[1] = t.asked[0];
  t.asked[0] = r;
  if (!two_firsts) return std::nullopt;
  Rect hull = r;
  if (!t.from.empty() && t.hull.r1 == r.r1) {
    // A window above the rows folded: reaching up as far again, so that
    // windows met from the bottom up fold their rows a few times over.
    const uint32_t reach = t.hull.r1 - t.hull.r0 + 1;
    hull.r0 = std::min(r.r0, t.hull.r0 > reach ? t.hull.r0 - reach : 0);
    if (!holds(SheetRange{hull.sheet, model::CellRef{hull.r0, hull.c0, false, false},
                          uint64_t{hull.r1 - hull.r0 + 1}, width})) {
      hull = r;
    }
  }
  drop();
  const uint64_t rows = uint64_t{hull.r1 - hull.r0} + 1;
  if (tail_rows_ + rows > kMaxIndexedCells) return std::nullopt;
  cover(hull, /*copy=*/false, work);
  std::vector<RangeFold> from(rows);
  // Whether every Number cell is a whole number and their magnitudes add up
  // to less than 2^53 (a total rounded to 2^53 may be past it): then every
  // partial sum is exact in any order, and the sum from each row down equals
  // the fold's in row-major order.
  bool exact = true;
  double magnitude = 0;
  std::vector<uint32_t> plain(rows + 1, 0);  // Number cells other than -0 from each row down
  scan(hull, hull.r0, hull.r1 + 1, work, [&](uint32_t position, const CellValue& v) {
    RangeFold& f = from[position / width];
    f.add(v);
    if (!v.is_number()) return;
    const double x = v.as_number();
    exact = exact && x == std::trunc(x);
    magnitude += std::fabs(x);
    if (!(x == 0 && std::signbit(x))) ++plain[position / width];
  });
  exact = exact && magnitude < 0x1p53;
  // Each row's fold joined with those below it, as one fold in row-major
  // order joins them: counts add, the first error and the first of equal
  // extremes are the upper one's.
  for (uint64_t i = rows - 1; i-- > 0;) {
    RangeFold& up = from[i];
    const RangeFold& below = from[i + 1];
    up.numbers += below.numbers;
    up.filled += below.filled;
    up.min = std::min(up.min, below.min);
    up.max = std::max(up.max, below.max);
    if (!up.error) up.error = below.error;
    up.sum += below.sum;
    plain[i] += plain[i + 1];
  }
  for (uint64_t i = 0; i < rows; ++i) {
    RangeFold& f = from[i];
    // From -0 a fold stays -0 only while every number it adds is -0.
    if (!exact) {
      f.sum = std::numeric_limits<double>::quiet_NaN();
    } else if (f.sum == 0) {
      f.sum = plain[i] == 0 ? -0.0 : 0.0;
    }
  }
  t.exact = exact;
  work += rows;
  tail_rows_ += rows;
  t.hull = hull;
  t.seq = seq_;
  t.from = std::move(from);
  if (summed && !t.exact) return std::nullopt;
  return t.from[r.r0 - hull.r0];
}

std::optional<RangeFold> RangeCache::slid_fold(const SheetRange& range, uint64_t& work) {
  CacheLooks::refuse();
  sync(work);
  const Rect r = rect_of(range);
  const uint64_t width = r.c1 - r.c0 + 1;
  SlidFold& s = slid_[Rect{r.sheet, 0, 0, r.c0, r.c1}];
  const uint64_t cells = uint64_t{r.r1 - r.r0 + 1} * width;
  // The same window asked again (another column of formulas over it) is
  // answered as it stands.
  const bool moves = s.held && (r.r0 > s.rect.r0 || r == s.rect) && r.r1 >= s.rect.r1 && r.r0 <= s.rect.r1 &&
                     uint64_t{r.r0 - s.rect.r0} + (r.r1 - s.rect.r1) < r.r1 - r.r0 + 1 &&
                     !changed_since(Rect{r.sheet, s.rect.r0, r.r1, r.c0, r.c1}, s.seq, work);
  auto add = [&](uint64_t at, const CellValue& v) {
    switch (v.kind()) {
      case CellValue::Kind::Empty:
        return;
      case CellValue::Kind::Number: {
        const double x = v.as_number();
        ++s.numbers;
        while (!s.high.empty() && s.high.back().second < x) s.high.pop_back();
        s.high.emplace_back(at, x);
        while (!s.low.empty() && s.low.back().second > x) s.low.pop_back();
        s.low.emplace_back(at, x);
        break;
      }
      case CellValue::Kind::Error:
        s.errors.emplace_back(at, v.as_error());
        break;
      default:
        break;
    }
    s.filled_at.emplace_back(at, v.is_number());
  };
  // The rows of the window's columns in order, from the copy where the
  // columns are copied, else from the sheet: a window read once more is no
  // reason to copy them.
  auto read = [&](uint32_t from, uint32_t to) {
    bool copied = true;
    for (uint32_t col = r.c0; col <= r.c1 && copied; ++col) copied = find_column(r.sheet, col)->copied;
    if (from >= to) return;
    if (copied) {
      const uint64_t base = uint64_t{r.r0} * width;
      scan(r, from, to, work, [&](uint32_t p, const CellValue& v) { add(base + p, v); });
    } else {
      walk(r.sheet, from, to - 1, r.c0, r.c1, work,
           [&](uint32_t row, uint32_t col, const CellValue& v) { add(uint64_t{row} * width + (col - r.c0), v); });
    }
  };
  if (moves) {
    // The cells that left are known by their positions: none is read again.
    const uint64_t gone = uint64_t{r.r0} * width;
    while (!s.filled_at.empty() && s.filled_at.front().first < gone) {
      const auto [at, number] = s.filled_at.front();
      s.filled_at.pop_front();
      if (number) {
        --s.numbers;
        if (!s.high.empty() && s.high.front().first == at) s.high.pop_front();
        if (!s.low.empty() && s.low.front().first == at) s.low.pop_front();
      } else if (!s.errors.empty() && s.errors.front().first == at) {
        s.errors.pop_front();
      }
    }
    cover(r, /*copy=*/false, work);
    read(s.rect.r1 + 1, r.r1 + 1);
    s.answered += cells;
    s.last = r;
  } else {
    // Running windows (one first row) keep fold()'s marks; a first row
    // further down than the one asked before starts sliding.
    const bool moved_down = s.asked && r.r0 > s.last.r0 && r.r1 >= s.last.r1;
    s.last = r;
    s.asked = true;
    if (!moved_down || s.built > 4 * s.answered + kMinCachedRangeCells * 64) return std::nullopt;
    s = SlidFold{.last = r, .asked = true, .built = s.built + cells, .answered = s.answered};
    cover(r, /*copy=*/false, work);
    read(r.r0, r.r1 + 1);
    s.held = true;
  }
  s.rect = r;
  s.seq = seq_;
  // A window of millions of cells would hold an entry a cell: such
  // windows go back to fold().
  if (s.high.size() + s.low.size() + s.errors.size() + s.filled_at.size() > kMaxSlidCandidates) {
    s = SlidFold{.last = r, .asked = true, .built = s.built, .answered = s.answered};
    return std::nullopt;
  }
  RangeFold f;
  f.sum = std::numeric_limits<double>::quiet_NaN();
  f.numbers = s.numbers;
  f.filled = s.filled_at.size();
  if (!s.low.empty()) f.min = s.low.front().second;
  if (!s.high.empty()) f.max = s.high.front().second;
  if (!s.errors.empty()) f.error = s.errors.front().second;
  return f;
}

std::optional<RangeFold> RangeCache::slid_counts(const SheetRange& range, uint64_t& work) {
  CacheLooks::refuse();
  sync(work);
  const Rect r = rect_of(range);
  auto found = counts_.find(Rect{r.sheet, 0, 0, r.c0, r.c1});
  if (found == counts_.end()) return std::nullopt;
  std::array<Counts, 2>& slots = found->second;
  const uint64_t width = r.c1 - r.c0 + 1;
  const uint64_t rows = uint64_t{r.r1} - r.r0 + 1;
  auto distance = [](uint32_t a, uint32_t b) { return uint64_t{a > b ? a - b : b - a}; };
  // The nearer of the two that overlaps the window and moves fewer rows
  // than it holds.
  int best = -1;
  uint64_t best_moved = rows;
  for (int i = 0; i < 2; ++i) {
    const Counts& c = slots[i];
    // Windows from one first row are fold()'s, whose marks outlive the
    // recalculation.
    if (!c.held || c.rect.r0 > r.r1 || r.r0 > c.rect.r1 || r.r0 == c.rect.r0) continue;
    const uint64_t moved = distance(r.r0, c.rect.r0) + distance(r.r1, c.rect.r1);
    if (moved < best_moved) {
      best = i;
      best_moved = moved;
    }
  }
  if (best < 0) return std::nullopt;
  Counts c = slots[best];
  if (changed_since(c.rect, c.seq, work)) {
    slots[best].held = false;
    return std::nullopt;
  }
  cover(r, /*copy=*/false, work);
  bool copied = true;
  for (uint32_t col = r.c0; col <= r.c1 && copied; ++col) copied = find_column(r.sheet, col)->copied;
  // Rows [from, to] counted in (sign 1) or out: from the copy where the
  // columns are copied, else from the sheet; a row read once more is no
  // reason to copy them.
  auto count = [&](uint32_t from, uint32_t to, bool in) {
    auto add = [&](const CellValue& v) {
      if (v.is_empty()) return;
      const uint64_t number = v.is_number() ? 1 : 0;
      if (in) {
        c.numbers += number;
        ++c.filled;
      } else {
        c.numbers -= number;
        --c.filled;
      }
    };
    if (copied) {
      const Rect over{r.sheet, from, to, r.c0, r.c1};
      scan(over, from, to + 1, work, [&](uint32_t, const CellValue& v) { add(v); });
    } else {
      walk(r.sheet, from, to, r.c0, r.c1, work, [&](uint32_t, uint32_t, const CellValue& v) { add(v); });
    }
  };
  if (r.r0 < c.rect.r0) count(r.r0, c.rect.r0 - 1, true);
  if (r.r0 > c.rect.r0) count(c.rect.r0, r.r0 - 1, false);
  if (r.r1 > c.rect.r1) count(c.rect.r1 + 1, r.r1, true);
  if (r.r1 < c.rect.r1) count(r.r1 + 1, c.rect.r1, false);
  work += width;
  c.rect = r;
  c.seq = seq_;
  if (best == 1) slots[1] = slots[0];
  slots[0] = c;
  RangeFold f;
  f.sum = std::numeric_limits<double>::quiet_NaN();
  f.numbers = c.numbers;
  f.filled = c.filled;
  return f;
}

void RangeCache::note_counts(const SheetRange& range, const RangeFold& fold) {
  CacheLooks::refuse();
  const Rect r = rect_of(range);
  std::array<Counts, 2>& slots = counts_[Rect{r.sheet, 0, 0, r.c0, r.c1}];
  if (slots[0].held && slots[0].rect == r && slots[0].seq == seq_) return;
  slots[1] = slots[0];
  slots[0] = Counts{r, seq_, fold.numbers, fold.filled, true};
}

}  // namespace cmx::formula
