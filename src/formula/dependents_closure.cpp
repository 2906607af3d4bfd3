// Closures over the formulas that read cells: what an edit reaches, and what a further wave recalculates.
#include "formula/dependents_closure.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "formula/answered_cells.h"
#include "formula/cell_columns.h"

namespace cmx::formula {

bool close_over_dependents(const EngineState& state, std::vector<CellKey> queue, FormulaMarks& out,
                           std::vector<CellKey>& added, size_t limit) {
  // A formula over a range is met again for every cell of the range that
  // changed: one met lately is in `out` already and passes without a look.
  // Filled at the first dependent met: an edit that reaches no formula, as
  // most edits of plain cells do, writes none of it (plain words, which a
  // declaration leaves unwritten, unlike CellKey's zeroed members).
  constexpr size_t kRecent = 1024;
  using Seen = std::array<uint32_t, 3>;
  std::array<Seen, kRecent> recent;
  bool recent_filled = false;
  // A formula filled down a column over one range (a table's totals) files
  // as one entry: once all its formulas are met, the other cells of the
  // range pass it by.
  cmx::FlatHashSet<SheetDependents::SharedEntry> met;
  auto fresh = [&](const SheetDependents::SharedEntry& entry) { return met.insert(entry).second; };
  // Breadth first, a reach past `limit` shows before the cells read by wide
  // ranges are explored: each of those meets every formula over the range.
  // The cells that entered are explored in turn from `added` itself, which
  // a queue beside it would copy.
  const size_t from = added.size();
  for (size_t next = 0; next < queue.size() + (added.size() - from); ++next) {
    const CellKey k = next < queue.size() ? queue[next] : added[from + next - queue.size()];
    dependents_of(
        state, k,
        [&](const CellKey& d) {
          if (added.size() > limit) return;
          if (!recent_filled) {
            std::memset(recent.data(), 0xff, sizeof(recent));
            recent_filled = true;
          }
          Seen& seen = recent[(d.row * 0x9E3779B1u ^ d.col * 0x85EBCA77u ^ d.sheet) & (kRecent - 1)];
          const Seen key{d.sheet, d.row, d.col};
          if (seen == key) return;
          seen = key;
          if (out.insert(d)) added.push_back(d);
        },
        fresh);
    if (added.size() > limit) return false;
  }
  return true;
}

void seed_edit_reach(const EngineState& state, const std::vector<model::CellAddress>& edited,
                     const EditStart& start, FormulaMarks& out, std::vector<CellKey>& stack,
                     std::vector<CellKey>& added, bool spills) {
  spills = spills && !state.spill_area_index.empty();
  stack.reserve(stack.size() + edited.size());
  for (const auto& a : edited) {
    const CellKey k{a.sheet, a.cell.row, a.cell.col};
    stack.push_back(k);
    if (state.formulas.contains(k) && out.insert(k)) added.push_back(k);
    // Clearing or changing what blocked a spill may let it spill.
    if (!spills) continue;
    spill_anchors_over(state, k, [&](const CellKey& anchor) {
      if (out.insert(anchor)) {
        stack.push_back(anchor);
        added.push_back(anchor);
      }
    });
  }
  for (const CellKey& k : state.volatile_cells) {
    if (out.insert(k)) added.push_back(k);
    stack.push_back(k);
  }
  // An array area the edit changed may end a cycle through it whose cells
  // read nothing that changed: they are calculated again.
  if (start.areas_changed) {
    for (const CellKey& k : start.cycles) {
      if (out.insert(k)) added.push_back(k);
      stack.push_back(k);
    }
  }
}

void close_over_cycles_read(const EngineState& state, const cmx::FlatHashSet<CellKey>& cycles, FormulaMarks& out,
                            std::vector<CellKey>& added) {
  if (cycles.empty()) return;
  cmx::FlatHashSet<CellKey> reached(added.begin(), added.end());
  std::vector<CellKey> outside;
  for (const CellKey& k : cycles) {
    if (!reached.contains(k)) outside.push_back(k);
  }
  std::sort(outside.begin(), outside.end());
  for (bool grew = true; grew && !outside.empty();) {
    grew = false;
    for (size_t i = 0; i < outside.size();) {
      bool read = false;
      dependents_of(state, outside[i], [&](const CellKey& d) { read = read || reached.contains(d); });
      if (!read) {
        ++i;
        continue;
      }
      const size_t from = added.size();
      if (out.insert(outside[i])) added.push_back(outside[i]);
      close_over_dependents(state, {outside[i]}, out, added);
      reached.insert(added.begin() + static_cast<std::ptrdiff_t>(from), added.end());
      outside.erase(outside.begin() + static_cast<std::ptrdiff_t>(i));
      grew = true;
    }
  }
}

bool reads_cycles_beyond(const EngineState& state, const cmx::FlatHashSet<CellKey>& cycles, FormulaMarks& reached) {
  std::vector<CellKey> outside;
  for (const CellKey& k : cycles) {
    if (!reached.contains(k)) outside.push_back(k);
  }
  if (outside.empty()) return false;
  FormulaMarks readers(state.formulas);
  std::vector<CellKey> through;
  close_over_dependents(state, std::move(outside), readers, through);
  return std::any_of(through.begin(), through.end(), [&](const CellKey& k) { return reached.contains(k); });
}

bool loops_through_unreached_lookups(const EngineState& state, const std::vector<CellKey>& reached_cells,
                                     FormulaMarks& reached, bool met, absl::FunctionRef<bool(const CellKey&)> unsettled,
                                     absl::FunctionRef<void(absl::FunctionRef<void(const CellKey&)>)> each_unsettled,
                                     std::vector<CellKey>& passed_by_lookups) {
  if (reached_cells.empty() || !state.any_answers || state.answers->narrowed_count() == 0) return false;
  const AnsweredCells& answers = *state.answers;
  auto spill_area = [&](const CellKey& k) -> std::optional<model::CellRange> {
    if (state.spill_areas.empty()) return std::nullopt;
    auto it = state.spill_areas.find(k);
    if (it == state.spill_areas.end()) return std::nullopt;
    return it->second;
  };
  // The lookups passed by whose whole ranges hold a reached cell (usually
  // none), found through the index of those ranges cell by cell, each
  // range once, and the reached cells they hold, where a loop would close.
  std::vector<CellKey> todo;
  cmx::FlatHashSet<CellKey> seen;
  cmx::FlatHashSet<CellKey> closing;
  cmx::FlatHashMap<uint32_t, bool> passed_by;  // by range: whether a lookup reading it was passed by
  uint32_t range = 0;
  bool holds = false;
  auto range_seen = [&](uint32_t met) {
    auto [it, added] = passed_by.try_emplace(met, false);
    holds = holds || it->second;
    range = met;
    return added;
  };
  // A reached formula that forms its references (volatile) may close a loop
  // through a lookup the run reached too, which its order did not see,
  // wherever the lookup's range and the formula stand.
  const bool forms = !state.volatile_cells.empty() &&
                     std::any_of(reached_cells.begin(), reached_cells.end(),
                                 [&](const CellKey& k) { return state.volatile_cells.contains(k); });
  auto seed = [&](const CellKey& l) {
    if (!forms && reached.contains(l)) return;
    passed_by[range] = true;
    holds = true;
    if (seen.insert(l).second) todo.push_back(l);
  };
  for (const CellKey& k : reached_cells) {
    holds = false;
    answers.narrowed_meeting(state, k.sheet, model::CellRange{{k.row, k.col}, {k.row, k.col}}, range_seen, seed);
    if (const auto area = spill_area(k)) answers.narrowed_meeting(state, k.sheet, *area, range_seen, seed);
    if (holds) closing.insert(k);
  }
  if (todo.empty()) return false;
  passed_by_lookups = todo;
  // One step of either walk: what reads the cell, the narrowed lookups
  // whose whole ranges hold it, and what reads a spill it anchors.
  cmx::FlatHashSet<uint32_t> ranges_met;
  auto range_fresh = [&](uint32_t met_range) { return ranges_met.insert(met_range).second; };
  auto step = [&](const CellKey& k, auto&& visit) {
    dependents_of(state, k, visit);
    answers.narrowed_meeting(state, k.sheet, model::CellRange{{k.row, k.col}, {k.row, k.col}}, range_fresh, visit);
    if (const auto area = spill_area(k)) {
      const auto& filed = range_dependents(state);
      if (auto index = filed.find(k.sheet); index != filed.end()) {
        index->second.for_each_intersecting(*area, [&](const RangeDependent& e) { visit(e.dependent); });
      }
      answers.readers_meeting(state, k.sheet, *area, [&](const RangeDependent& e) { visit(e.dependent); });
      answers.narrowed_meeting(state, k.sheet, *area, range_fresh, visit);
    }
  };
  size_t budget = 4096 + 4 * (reached_cells.size() + todo.size());
  // A loop that does not settle has an unsettled cell on it, from which
  // every cell of the loop follows. Where no formula forms its references,
  // what the unsettled cells reach (most often little) bounds the walk: none
  // of it closing, every loop settles; else the walk keeps to it.
  cmx::FlatHashSet<CellKey> from_unsettled;
  bool bounded = false;
  if (!met && state.volatile_cells.empty()) {
    std::vector<CellKey> ahead;
    bool closes = false;
    size_t left = budget;
    auto ahead_of = [&](const CellKey& d) {
      if (!from_unsettled.insert(d).second) return;
      closes = closes || closing.contains(d);
      ahead.push_back(d);
    };
    each_unsettled(ahead_of);
    while (!ahead.empty() && left != 0) {
      --left;
      const CellKey k = ahead.back();
      ahead.pop_back();
      step(k, ahead_of);
    }
    bounded = ahead.empty();
    if (bounded && !closes) return false;
    ranges_met.clear();
    if (bounded) {
      std::erase_if(todo, [&](const CellKey& l) { return !from_unsettled.contains(l); });
    }
  }
  // From them, what reads them, and onward, until a reached cell in such a
  // range closes a loop. The walk is bounded: past the budget every
  // formula runs, which is never wrong.
  bool loop = false;
  bool settles = !met && std::none_of(todo.begin(), todo.end(), [&](const CellKey& l) { return unsettled(l); });
  auto visit = [&](const CellKey& d) {
    if (bounded && !from_unsettled.contains(d)) return;
    // A lookup walked from may itself close a loop the walk comes back to.
    loop = loop || closing.contains(d);
    if (!seen.insert(d).second) return;
    settles = settles && !unsettled(d);
    todo.push_back(d);
  };
  // A formula that forms its references (volatile) may read any cell.
  for (const CellKey& v : state.volatile_cells) visit(v);
  while (!todo.empty() && !(loop && !settles)) {
    if (!bounded && budget-- == 0) return true;
    const CellKey k = todo.back();
    todo.pop_back();
    step(k, visit);
  }
  return loop && !settles;
}

void close_over_formed(const EngineState& state, const FormedEdges& formed, FormulaMarks& out,
                       std::vector<CellKey>& added) {
  for (size_t done = 0; !formed.empty() && done < added.size();) {
    CellColumns cells;
    for (size_t i = done; i < added.size(); ++i) cells.add(added[i], 0);
    cells.finish();
    done = added.size();
    std::vector<CellKey> reached;
    for (const auto& [reader, ranges] : formed) {
      for (const auto& [sheet, range] : ranges) {
        const SheetRange area{sheet, range.start, uint64_t{range.end.row} - range.start.row + 1,
                              uint64_t{range.end.col} - range.start.col + 1};
        if (!cells.any_inside(area)) continue;
        if (out.insert(reader)) {
          reached.push_back(reader);
          added.push_back(reader);
        }
        break;
      }
    }
    close_over_dependents(state, std::move(reached), out, added);
  }
}

}  // namespace cmx::formula
