// The reverse index of areas: which array formulas' areas and spills cover
// a cell, and the formulas that read a cell through such an area or
// through a lookup's answers (engine_state.h).
#include "formula/graph/engine_state.h"

#include <algorithm>

#include "base/parallel_jobs.h"
#include "formula/graph/answered_cells.h"
#include "formula/graph/overlapping_areas.h"
#include "formula/text/static_refs.h"

namespace cmx::formula {

using model::CellRange;

void array_area_dependents(const EngineState& state, const CellKey& cell,
                           const std::function<void(const CellKey&)>& fn) {
  auto anchor = state.array_anchor_ranges.find(cell);
  if (anchor == state.array_anchor_ranges.end()) return;
  CellRange area = normalized_range(anchor->second);
  auto each = [&](const RangeDependent& e) {
    if (e.dependent == cell || model::range_holds(e.range, cell.row, cell.col)) return;
    fn(e.dependent);
  };
  const auto& filed = range_dependents(state);
  if (auto index = filed.find(cell.sheet); index != filed.end()) index->second.for_each_intersecting(area, each);
  if (state.any_answers) state.answers->readers_meeting(state, cell.sheet, area, each);
}

void answer_readers_of(const EngineState& state, const CellKey& cell, absl::FunctionRef<void(const CellKey&)> fn) {
  state.answers->readers(state, cell, fn);
}

void answer_readers_of(const EngineState& state, const CellKey& cell, absl::FunctionRef<void(const CellKey&)> fn,
                       absl::FunctionRef<bool(const SheetDependents::SharedEntry&)> fresh) {
  state.answers->readers(state, cell, fn, fresh);
}

namespace {

// A sheet of this many spanning arrays or more has them looked up on
// several threads.
constexpr size_t kThreadedArrayAnchors = size_t{1} << 15;

// The sheet's arrays that reach past their anchor's cell and whose anchors
// hold formulas, ascending by anchor. An array filling its anchor's cell
// alone reaches no other cell: only the others are walked, so a sheet of
// one-cell array formulas costs nothing here. A long list is looked up in
// pieces side by side and put together in order.
std::vector<ArrayAnchor> spanning_array_anchors(const EngineState& state, uint32_t sheet,
                                                const model::ArrayRanges& ranges) {
  const auto& spanning = ranges.spanning_anchors();
  std::vector<model::CellKey> positions(spanning.begin(), spanning.end());
  auto keep = [&](size_t from, size_t to, std::vector<ArrayAnchor>& out) {
    for (size_t i = from; i < to; ++i) {
      const model::CellRange range = ranges.at(positions[i]);
      if (range.start == range.end) continue;
      const CellKey key{sheet, positions[i].row, positions[i].col};
      if (state.formulas.contains(key)) out.push_back(ArrayAnchor{key, range});
    }
  };
  std::vector<ArrayAnchor> anchors;
  const unsigned threads = positions.size() < kThreadedArrayAnchors ? 1 : base::worker_threads();
  if (threads <= 1) {
    anchors.reserve(positions.size());
    keep(0, positions.size(), anchors);
    return anchors;
  }
  std::vector<std::vector<ArrayAnchor>> pieces(size_t{threads} * 2);
  base::run_jobs(pieces.size(), threads, [&](size_t p) {
    const size_t from = positions.size() * p / pieces.size();
    const size_t to = positions.size() * (p + 1) / pieces.size();
    pieces[p].reserve(to - from);
    keep(from, to, pieces[p]);
  });
  size_t kept = 0;
  for (const auto& piece : pieces) kept += piece.size();
  anchors.reserve(kept);
  for (auto& piece : pieces) {
    anchors.insert(anchors.end(), piece.begin(), piece.end());
    piece = {};
  }
  return anchors;
}

}  // namespace

void rebuild_array_range_index(EngineState& state, const std::vector<model::SheetModel>& sheets) {
  // The lists before, each ascending by anchor as the lists after are: the
  // index stands as it was exactly when every sheet's list does.
  const cmx::FlatHashMap<uint32_t, std::vector<ArrayAnchor>> before = std::move(state.array_ranges_by_sheet);
  state.array_ranges_by_sheet.clear();
  state.array_anchor_ranges.clear();
  bool same = true;
  size_t total = 0;
  for (const auto& [sheet, list] : before) {
    if (sheet >= sheets.size() && !list.empty()) same = false;
  }
  for (uint32_t i = 0; i < sheets.size(); ++i) {
    std::vector<ArrayAnchor> anchors = spanning_array_anchors(state, i, sheets[i].array_ranges);
    const auto was = before.find(i);
    const std::vector<ArrayAnchor> none;
    same = same && (was == before.end() ? none : was->second) == anchors;
    if (anchors.empty()) continue;
    total += anchors.size();
    state.array_ranges_by_sheet.emplace(i, std::move(anchors));
  }
  state.array_anchor_ranges.reserve(total);
  for (const auto& [sheet, anchors] : state.array_ranges_by_sheet) {
    for (const ArrayAnchor& a : anchors) state.array_anchor_ranges.emplace(a.anchor, a.range);
  }
  // Array areas order the cells that read them: the order of every formula
  // holds while they stand.
  if (!same) {
    state.whole_order.reset();
    ++state.graph_changes;
    state.array_areas_overlap = std::any_of(state.array_ranges_by_sheet.begin(), state.array_ranges_by_sheet.end(),
                                            [](const auto& sheet) { return areas_overlap(sheet.second); });
  }
}

bool sync_array_range_index(EngineState& state, const std::vector<model::SheetModel>& sheets,
                            const std::vector<model::CellAddress>& edited) {
  for (const model::CellAddress& at : edited) {
    if (at.sheet >= sheets.size()) continue;
    const CellKey key{at.sheet, at.cell.row, at.cell.col};
    const auto& ranges = sheets[at.sheet].array_ranges;
    const auto now = ranges.find(model::CellKey{key.row, key.col});
    const bool anchors = now != ranges.end() && !(now->second.start == now->second.end) && state.formulas.contains(key);
    const auto held = state.array_anchor_ranges.find(key);
    const bool held_anchor = held != state.array_anchor_ranges.end();
    if (anchors != held_anchor || (anchors && !(held->second == now->second))) {
      rebuild_array_range_index(state, sheets);
      return true;
    }
  }
  return false;
}

void set_spill_area(EngineState& state, const CellKey& anchor, std::optional<CellRange> area) {
  auto old = state.spill_areas.find(anchor);
  if (old != state.spill_areas.end()) {
    if (area && old->second == *area) return;
    ++state.graph_changes;
    state.spill_area_index[anchor.sheet].remove(old->second, anchor);
    state.spill_areas.erase(old);
  }
  if (!area) return;
  ++state.graph_changes;
  state.spill_areas.emplace(anchor, *area);
  state.spill_area_index[anchor.sheet].add(*area, anchor);
}

void spill_anchors_over(const EngineState& state, const CellKey& cell,
                        const std::function<void(const CellKey&)>& fn) {
  auto index = state.spill_area_index.find(cell.sheet);
  if (index == state.spill_area_index.end()) return;
  index->second.for_each_containing(cell.row, cell.col, [&](const RangeDependent& e) {
    if (!(e.dependent == cell)) fn(e.dependent);
  });
}

}  // namespace cmx::formula
