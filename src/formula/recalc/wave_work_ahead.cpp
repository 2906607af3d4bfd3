// What a wave's evaluation needs that its order cannot change, made while
// the wave is ordered: the indexes of the key ranges its lookups read.
#include "formula/recalc/wave_runner.h"

#include <algorithm>
#include <array>
#include <new>

#include "formula/text/static_refs.h"

namespace cmx::formula {

void WaveRun::start_ahead(WorkAhead& ahead) {
  if (!ranges_ || beside_.crew().threads() < 2 || keys_.size() < index_ahead_formulas ||
      entries_.size() != keys_.size()) {
    return;
  }
  ahead.keys = keys_;
  ahead.entries = entries_;
  ahead.budget = budget_->cells;
  if (keys_.size() >= kGridFormulas) ahead.grid_cells = uint64_t{keys_.size()} * kGridCellsPerFormula;
  ahead.job = [this, &ahead](size_t) {
    int idle = 0;
    if (!ahead.keys_state.compare_exchange_strong(idle, 1)) return;
    try {
      ahead.ranges = ranges_to_index_ahead(ahead.keys, ahead.entries, ahead.budget);
    } catch (const std::bad_alloc&) {
      ahead.ranges.clear();
    }
    ahead.keys_state.store(2);
    ahead.keys_state.notify_all();
    ahead.go.wait(false);
    for (const SheetRange& range : ahead.ranges) {
      try {
        ahead.made.push_back(RangeCache::index_ahead(model_, range));
      } catch (const std::bad_alloc&) {
        // Without room for it the lookup's turn makes it.
      }
    }
    if (ahead.grid_cells > 0) {
      try {
        grid_ahead_.build(model_.sheets, ahead.grid_cells, 1);
      } catch (const std::bad_alloc&) {
        grid_ahead_.clear();
        ahead.grid_cells = 0;
      }
    }
  };
  // A job not started by then never reads them. One that did goes on
  // through the ordering's later steps, on a core the crew would count
  // on: their runs take a thread fewer until it is joined.
  ahead.keys_read = [this, &ahead] {
    int idle = 0;
    if (!ahead.keys_state.compare_exchange_strong(idle, 2)) {
      for (int now = ahead.keys_state.load(); now != 2; now = ahead.keys_state.load()) ahead.keys_state.wait(now);
      if (ahead.narrowed == nullptr) {
        ahead.narrowed = &beside_.crew();
        ahead.narrowed->hold_back(1);
      }
    }
    ahead.go.store(true);
    ahead.go.notify_all();
  };
  if (ahead_crew_.launch(1, 1, ahead.job)) ahead.crew = &ahead_crew_;
}

std::vector<SheetRange> WaveRun::ranges_to_index_ahead(std::span<const CellKey> keys,
                                                       std::span<const FormulaEntry> entries,
                                                       uint64_t budget) const {
  std::vector<SheetRange> out;
  // The shapes and sheets of the wave's cells, each once: most cells take
  // the shape of the one a few before them.
  constexpr size_t kMostShapes = 1024;
  constexpr size_t kRecent = 64;
  using ShapeOn = std::pair<const FormulaShape*, uint32_t>;
  std::array<ShapeOn, kRecent> recent{};
  cmx::FlatHashSet<ShapeOn> shapes;
  for (size_t i = 0; i < entries.size() && shapes.size() < kMostShapes; ++i) {
    const ShapeOn at{entries[i].shape, keys[i].sheet};
    if (at.first == nullptr || !at.first->tree) continue;
    ShapeOn& slot = recent[(reinterpret_cast<uintptr_t>(at.first) / alignof(FormulaShape) + at.second) % kRecent];
    if (slot == at) continue;
    slot = at;
    shapes.insert(at);
  }
  uint64_t cells = 0;
  for (const auto& [shape, sheet] : shapes) {
    for (const SoughtKey& key : find_indexed_keys(*shape->tree)) {
      const auto fixed = fixed_key_cells(state_, key, sheet);
      if (!fixed || fixed->first >= model_.sheets.size()) continue;
      const model::CellRange& g = fixed->second;
      const SheetRange range{fixed->first, g.start, uint64_t{g.end.row} - g.start.row + 1,
                             uint64_t{g.end.col} - g.start.col + 1};
      const uint64_t size = range.height * range.width;
      if (size < index_ahead_cells || range.width > kMaxCachedRangeWidth || cells + size > budget ||
          cells + size > kMaxIndexedCells) {
        continue;
      }
      if (std::find(out.begin(), out.end(), range) != out.end()) continue;
      cells += size;
      out.push_back(range);
    }
  }
  if (out.empty()) return out;
  std::vector<char> stored_into(out.size(), 0);
  for (const CellKey& k : keys) {
    for (size_t j = 0; j < out.size(); ++j) {
      const SheetRange& r = out[j];
      if (k.sheet == r.sheet && k.row < r.start.row + r.height && k.col < r.start.col + r.width) stored_into[j] = 1;
    }
  }
  size_t kept = 0;
  for (size_t j = 0; j < out.size(); ++j) {
    if (!stored_into[j]) out[kept++] = out[j];
  }
  out.resize(kept);
  return out;
}

}  // namespace cmx::formula
