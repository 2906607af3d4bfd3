// Closures over the formulas that read cells: what an edit reaches, and what a further wave recalculates.
#include "formula/recalc/dependents_closure.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "formula/indexes/cell_columns.h"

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
