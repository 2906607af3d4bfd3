// Sorting cell keys and addresses: by radix over packed integers when every
// one packs, which is the common case of a recalculation's lists.
#include "formula/recalc/cell_key_sort.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "base/parallel_sort.h"
#include "formula/recalc/cell_eval.h"

namespace cmx::formula {
namespace {

// Cells on the grid pack into one integer in key order, which sorts by
// radix over the bits where the integers differ.
constexpr uint32_t kMaxSheetBits = 30;
std::optional<uint64_t> packed_key(uint32_t sheet, uint32_t row, uint32_t col) {
  if (row >= model::MAX_ROWS || col >= model::MAX_COLS || (sheet >> kMaxSheetBits) != 0) return std::nullopt;
  return (uint64_t{sheet} << 34) | (uint64_t{row} << 14) | col;
}
CellKey unpacked_key(uint64_t v) {
  return CellKey{static_cast<uint32_t>(v >> 34), static_cast<uint32_t>((v >> 14) & 0xFFFFF),
                 static_cast<uint32_t>(v & 0x3FFF)};
}

// The widest run of bits no value changes between bits some do, as (its
// lowest bit, its length); length 0 when there is none.
std::pair<int, int> widest_still_run(uint64_t varying) {
  std::pair<int, int> widest{0, 0};
  if (varying == 0) return widest;
  const int top = 63 - std::countl_zero(varying);
  for (int b = std::countr_zero(varying); b < top;) {
    b += std::countr_one(varying >> b);
    if (b >= top) break;
    const int still = std::countr_zero(varying >> b);
    if (still > widest.second) widest = {b, still};
    b += still;
  }
  return widest;
}

void radix_sort(std::span<uint64_t> packed) {
  if (packed.empty()) return;
  uint64_t varying = 0;
  for (uint64_t v : packed) varying |= v ^ packed.front();
  constexpr int kDigitBits = 11;
  auto passes = [&](uint64_t bits) {
    return bits == 0 ? 0 : (64 - std::countl_zero(bits) - std::countr_zero(bits) + kDigitBits - 1) / kDigitBits;
  };
  // Bits every value holds alike order nothing: the widest run of them
  // (the unused column bits between a few columns and the rows) is taken
  // out while sorting when that saves a pass over the values.
  const auto [still_at, still_bits] = widest_still_run(varying);
  const uint64_t below = still_bits == 0 ? 0 : (uint64_t{1} << still_at) - 1;
  const uint64_t squeezed = (varying & below) | ((varying >> still_bits) & ~below);
  const bool squeeze = still_bits != 0 && passes(squeezed) < passes(varying);
  uint64_t still_value = 0;
  if (squeeze) {
    still_value = packed.front() & (((uint64_t{1} << still_bits) - 1) << still_at);
    for (uint64_t& v : packed) v = (v & below) | ((v >> still_bits) & ~below);
    varying = squeezed;
  }
  std::vector<uint64_t> other(packed.size());
  std::span<uint64_t> from = packed;
  std::span<uint64_t> to = other;
  for (int shift = varying == 0 ? 64 : std::countr_zero(varying); shift < 64 && (varying >> shift) != 0;
       shift += kDigitBits) {
    std::array<uint32_t, (1u << kDigitBits) + 1> first{};
    for (uint64_t v : from) ++first[((v >> shift) & ((1u << kDigitBits) - 1)) + 1];
    for (size_t i = 1; i < first.size(); ++i) first[i] += first[i - 1];
    for (uint64_t v : from) to[first[(v >> shift) & ((1u << kDigitBits) - 1)]++] = v;
    std::swap(from, to);
  }
  if (from.data() != packed.data()) std::copy(from.begin(), from.end(), packed.begin());
  if (squeeze) {
    for (uint64_t& v : packed) v = (v & below) | ((v & ~below) << still_bits) | still_value;
  }
}

// A list of this many ascending runs at most is merged rather than sorted.
constexpr size_t kMostRunsMerged = 8;

// Merges `items` in place when it holds few ascending runs, as the cells
// of an order's levels do, each listed by key: a pass over the list for
// each halving of the runs. False, with the list as it was, for more runs.
template <typename T, typename Less>
bool merge_few_runs(std::vector<T>& items, Less less) {
  std::vector<size_t> ends;
  for (size_t i = 1; i < items.size(); ++i) {
    if (!less(items[i], items[i - 1])) continue;
    if (ends.size() + 1 >= kMostRunsMerged) return false;
    ends.push_back(i);
  }
  ends.push_back(items.size());
  std::vector<T> other(items.size());
  std::vector<T>* from = &items;
  std::vector<T>* to = &other;
  const unsigned threads = items.size() >= 2 * merge_part_items ? base::worker_threads() : 1;
  // One round's merges, each cut into parts that go side by side: a part
  // merges [a_lo, a_hi) of a pair's first run and [b_lo, b_hi) of its
  // second into the output from `out`.
  struct Part {
    size_t a_lo, a_hi, b_lo, b_hi, out;
  };
  std::vector<Part> parts;
  while (ends.size() > 1) {
    parts.clear();
    size_t start = 0;
    size_t merged = 0;
    for (size_t r = 0; r < ends.size(); r += 2) {
      const size_t m = ends[r];
      const size_t b = r + 1 < ends.size() ? ends[r + 1] : m;
      // Cut at items of the longer run: the other's items below a cut
      // (not above, when cut on the second run) go before it, so that of
      // equal items the first run's stay first.
      const size_t cuts = std::clamp<size_t>((b - start) / merge_part_items, 1, threads);
      const bool on_first = m - start >= b - m;
      size_t a_lo = start;
      size_t b_lo = m;
      for (size_t c = 1; c <= cuts; ++c) {
        size_t a_hi = m;
        size_t b_hi = b;
        if (c < cuts && on_first) {
          a_hi = start + (m - start) * c / cuts;
          b_hi = static_cast<size_t>(std::lower_bound(from->begin() + static_cast<ptrdiff_t>(b_lo),
                                                      from->begin() + static_cast<ptrdiff_t>(b), (*from)[a_hi], less) -
                                     from->begin());
        } else if (c < cuts) {
          b_hi = m + (b - m) * c / cuts;
          a_hi = static_cast<size_t>(std::upper_bound(from->begin() + static_cast<ptrdiff_t>(a_lo),
                                                      from->begin() + static_cast<ptrdiff_t>(m), (*from)[b_hi], less) -
                                     from->begin());
        }
        parts.push_back(Part{a_lo, a_hi, b_lo, b_hi, a_lo + (b_lo - m)});
        a_lo = a_hi;
        b_lo = b_hi;
      }
      start = b;
      ends[merged++] = start;
    }
    auto merge_part = [&](size_t p) {
      const Part& part = parts[p];
      auto at = [&](size_t i) { return from->begin() + static_cast<ptrdiff_t>(i); };
      std::merge(at(part.a_lo), at(part.a_hi), at(part.b_lo), at(part.b_hi),
                 to->begin() + static_cast<ptrdiff_t>(part.out), less);
    };
    if (parts.size() > 1 && threads > 1) {
      base::run_jobs(parts.size(), static_cast<unsigned>(std::min<size_t>(threads, parts.size())), merge_part);
    } else {
      for (size_t p = 0; p < parts.size(); ++p) merge_part(p);
    }
    ends.resize(merged);
    std::swap(from, to);
  }
  if (from != &items) items.swap(other);
  return true;
}

// Sorts `items` by `less`: by radix when every item packs (`pack` gives its
// integer, or none), else as they stand. Most lists come in order already,
// or in a few ascending runs.
template <typename T, typename Less, typename Pack, typename Unpack>
void sort_by_packing(std::vector<T>& items, Less less, Pack pack, Unpack unpack) {
  if (std::is_sorted(items.begin(), items.end(), less)) return;
  if (items.size() < 256) {
    std::sort(items.begin(), items.end(), less);
    return;
  }
  if (merge_few_runs(items, less)) return;
  std::vector<uint64_t> packed;
  packed.reserve(items.size());
  for (const T& item : items) {
    const std::optional<uint64_t> p = pack(item);
    if (!p) {
      std::sort(items.begin(), items.end(), less);
      return;
    }
    packed.push_back(*p);
  }
  // A long list sorts in runs side by side, merged after.
  base::sort_in_runs(packed, std::less<uint64_t>(), base::worker_threads(),
                     [](auto first, auto last) { radix_sort(std::span<uint64_t>(first, last)); });
  for (size_t i = 0; i < packed.size(); ++i) items[i] = unpack(packed[i]);
}

}  // namespace

std::vector<CellKey> sorted_keys(std::vector<CellKey> keys) {
  sort_by_packing(keys, std::less<CellKey>(), [](const CellKey& k) { return packed_key(k.sheet, k.row, k.col); },
                  unpacked_key);
  return keys;
}

std::vector<std::pair<CellKey, uint32_t>> last_places(size_t count, const std::function<CellKey(size_t)>& key_at) {
  std::vector<std::pair<CellKey, uint32_t>> places;
  places.reserve(count);
  for (size_t j = 0; j < count; ++j) places.emplace_back(key_at(j), static_cast<uint32_t>(j));
  // By cell, the latest place first, which is the one kept; no two items
  // are equal, so any sort of a run puts them where a stable one would.
  auto by_cell = [](const auto& a, const auto& b) {
    return a.first < b.first || (a.first == b.first && a.second > b.second);
  };
  base::sort_in_runs(places, by_cell, base::worker_threads(),
                     [&](auto first, auto last) { std::sort(first, last, by_cell); });
  places.erase(std::unique(places.begin(), places.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               places.end());
  // The places are distinct and below count: laid out by place, then read
  // back from the latest, with no second sort.
  std::vector<uint8_t> kept(count, 0);
  for (const auto& place : places) kept[place.second] = 1;
  size_t at = 0;
  for (size_t j = count; j-- > 0;) {
    if (kept[j] != 0) places[at++] = {key_at(j), static_cast<uint32_t>(j)};
  }
  return places;
}

void sort_changed(std::vector<model::CellAddress>& changed) {
  sort_by_packing(
      changed, [](const model::CellAddress& a, const model::CellAddress& b) { return model::address_less(a, b); },
      [](const model::CellAddress& a) {
        return a.cell.abs_row || a.cell.abs_col ? std::nullopt : packed_key(a.sheet, a.cell.row, a.cell.col);
      },
      [](uint64_t v) { return address_of(unpacked_key(v)); });
}

}  // namespace cmx::formula
