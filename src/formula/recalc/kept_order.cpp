// The order of every formula kept between runs as places in the formula
// table, and the orderings made back from it.
#include "formula/recalc/kept_order.h"

#include <algorithm>
#include <atomic>
#include <numeric>

#include "base/parallel_jobs.h"

namespace cmx::formula {
namespace {

// The cells at kept places and their formulas; the places of a whole
// order come mostly ascending, so the sheet of the last one is tried first.
class PlaceCells {
 public:
  PlaceCells(const EngineState& state, const KeptOrder& kept) : state_(state), kept_(kept) {}
  std::pair<CellKey, FormulaEntry> operator()(uint32_t place) {
    if (place >= KeptOrder::kApart) {
      const CellKey& key = kept_.apart[place - KeptOrder::kApart];
      return {key, *find_formula(state_, key)};
    }
    const std::vector<size_t>& bases = kept_.bases;
    if (place < bases[sheet_] || place >= bases[sheet_ + 1]) {
      sheet_ = static_cast<uint32_t>(std::upper_bound(bases.begin(), bases.end(), place) - bases.begin() - 1);
    }
    const auto [key, shape] = state_.formulas.slot_cell(sheet_, place - bases[sheet_]);
    return {key, formula_entry(state_, key, shape)};
  }

 private:
  const EngineState& state_;
  const KeptOrder& kept_;
  uint32_t sheet_ = 0;
};

// An order's positions, key by key, given each cell's place: places run
// in key order, so where every cell has one a pass over the places sorts
// them.
std::vector<uint32_t> positions_by_key(const std::vector<uint32_t>& places, const std::vector<CellKey>& order,
                                       size_t place_count) {
  std::vector<uint32_t> out;
  if (std::all_of(places.begin(), places.end(), [](uint32_t p) { return p < KeptOrder::kApart; })) {
    constexpr uint32_t kNone = UINT32_MAX;
    std::vector<uint32_t> at(place_count, kNone);
    for (uint32_t i = 0; i < places.size(); ++i) at[places[i]] = i;
    out.reserve(places.size());
    for (const uint32_t i : at) {
      if (i != kNone) out.push_back(i);
    }
    return out;
  }
  out.resize(order.size());
  std::iota(out.begin(), out.end(), 0u);
  std::sort(out.begin(), out.end(), [&](uint32_t a, uint32_t b) { return order[a] < order[b]; });
  return out;
}

// Stretches of a big order whose places each thread finds at a time: a
// thread that ends its stretch takes the next.
constexpr size_t kStretchesPerThread = 4;
// A place not found yet: above every place and every cell apart, as an
// order holds fewer than kApart cells.
constexpr uint32_t kUnplaced = UINT32_MAX;

}  // namespace

std::shared_ptr<const KeptOrder> keep_order(const EngineState& state, const Ordering& ordering,
                                            base::JobCrew* crew) {
  auto kept = std::make_shared<KeptOrder>();
  kept->bases = state.formulas.place_bases();
  if (kept->bases.back() >= KeptOrder::kApart || ordering.order.size() >= KeptOrder::kApart) return nullptr;
  // The places are found side by side in stretches of a big order, each
  // with a cursor of its own; the few cells apart are numbered after, in
  // order.
  const std::vector<CellKey>& order = ordering.order;
  const size_t n = order.size();
  const bool beside = crew != nullptr && crew->threads() > 1 && n >= order_blocks_from;
  const size_t stretches = beside ? size_t{crew->threads()} * kStretchesPerThread : 1;
  kept->places.resize(n);
  std::atomic<bool> any_apart{false};
  auto find_places = [&](size_t s) {
    FormulaTable::Cursor cursor;
    bool apart = false;
    for (size_t i = n * s / stretches, end = n * (s + 1) / stretches; i < end; ++i) {
      const std::optional<size_t> place = state.formulas.place_of(order[i], cursor, kept->bases);
      kept->places[i] = place ? static_cast<uint32_t>(*place) : kUnplaced;
      apart = apart || !place;
    }
    if (apart) any_apart.store(true, std::memory_order_relaxed);
  };
  if (beside) {
    crew->run(stretches, find_places);
  } else {
    find_places(0);
  }
  if (any_apart.load(std::memory_order_relaxed)) {
    for (size_t i = 0; i < n; ++i) {
      if (kept->places[i] != kUnplaced) continue;
      if (!state.formulas.contains(order[i])) return nullptr;
      kept->places[i] = KeptOrder::kApart + static_cast<uint32_t>(kept->apart.size());
      kept->apart.push_back(order[i]);
    }
  }
  kept->batches = ordering.batches;
  kept->keys_in_order = ordering.keys_in_order;
  kept->by_key = !ordering.positions_by_key.empty();
  kept->pending = ordering.pending;
  kept->pending_component = ordering.pending_component;
  kept->cyclic = ordering.cyclic;
  return kept;
}

Ordering unpack_order(const EngineState& state, const KeptOrder& kept) {
  Ordering out;
  out.order.reserve(kept.size());
  out.entries.reserve(kept.size());
  PlaceCells cells(state, kept);
  for (const uint32_t place : kept.places) {
    const auto [key, entry] = cells(place);
    out.order.push_back(key);
    out.entries.push_back(entry);
  }
  out.batches = kept.batches;
  out.keys_in_order = kept.keys_in_order;
  if (kept.by_key) out.positions_by_key = positions_by_key(kept.places, out.order, kept.bases.back());
  out.pending = kept.pending;
  out.pending_component = kept.pending_component;
  out.cyclic = kept.cyclic;
  return out;
}

std::shared_ptr<const Ordering> whole_ordering(const EngineState& state, const KeptOrder& kept, bool hold) {
  if (kept.unpacked) return kept.unpacked;
  auto made = std::make_shared<const Ordering>(unpack_order(state, kept));
  if (hold) kept.unpacked = made;
  return made;
}

Ordering order_within(const EngineState& state, const KeptOrder& whole, FormulaMarks& marked, size_t count) {
  Ordering out;
  out.order.reserve(count);
  out.entries.reserve(count);
  std::vector<uint32_t> places;
  if (whole.by_key) places.reserve(count);
  // Each whole position's place in the order within, for the batches.
  constexpr uint32_t kOut = UINT32_MAX;
  std::vector<uint32_t> within(whole.batches.empty() ? 0 : whole.size(), kOut);
  PlaceCells cells(state, whole);
  for (size_t i = 0; i < whole.size(); ++i) {
    const uint32_t place = whole.places[i];
    const bool in = place < KeptOrder::kApart ? marked.contains_place(place)
                                              : marked.contains(whole.apart[place - KeptOrder::kApart]);
    if (!in) continue;
    if (!within.empty()) within[i] = static_cast<uint32_t>(out.order.size());
    if (whole.by_key) places.push_back(place);
    const auto [key, entry] = cells(place);
    out.order.push_back(key);
    out.entries.push_back(entry);
  }
  // The cells of a batch read none of each other, however few are left.
  for (const auto& [from, to] : whole.batches) {
    uint32_t first = kOut;
    uint32_t last = 0;
    for (uint32_t i = from; i < to; ++i) {
      if (within[i] == kOut) continue;
      if (first == kOut) first = within[i];
      last = within[i] + 1;
    }
    if (first != kOut && last - first >= batch_cells_from) out.batches.emplace_back(first, last);
  }
  out.keys_in_order = whole.keys_in_order;
  if (whole.by_key) out.positions_by_key = positions_by_key(places, out.order, whole.bases.back());
  return out;
}

}  // namespace cmx::formula
