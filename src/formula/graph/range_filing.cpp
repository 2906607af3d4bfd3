// Filing which formulas read which ranges: the index an edit's recalculation follows.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "formula/graph/engine_state.h"

namespace cmx::formula {
namespace {

using model::CellRange;

// Calls fn(index, range) for each range the registered cell reads, with the
// index of the range's sheet.
template <typename Fn>
void for_each_read_range(EngineState& state, const CellKey& key, const FormulaEntry& entry,
                         const Fn& fn) {
  ReferenceList refs;
  formula_references(state, key, entry, refs);
  SheetDependents* index = nullptr;
  uint32_t index_sheet = 0;
  for (const ReferencedRange& r : refs) {
    // Where a lookup answers, the formula is filed under what it answered
    // from (answered_cells.h).
    if (r.answer) continue;
    if (index == nullptr || index_sheet != r.sheet) {
      index = &state.filed_ranges[r.sheet];
      index_sheet = r.sheet;
    }
    fn(*index, r.range);
  }
}

}  // namespace

void file_references(EngineState& state, const CellKey& key, const FormulaEntry& entry) {
  for_each_read_range(state, key, entry,
                      [&](SheetDependents& index, const CellRange& range) { index.add(range, key); });
}

namespace {

// Cells of one movable shape one below the other in a column, from `first`:
// each reads the shape's ranges moved down a row from the one above.
struct ShapeRun {
  CellKey first;
  uint32_t shape = 0;
  uint32_t cells = 0;
};

// Files every registered formula: a run of cells of one movable shape down a
// column takes one entry per range its shape reads, whatever its length;
// any other cell files its own ranges.
void file_every_formula(EngineState& filing) {
  const EngineState& state = filing;
  std::vector<ShapeRun> runs;
  std::vector<std::pair<CellKey, uint32_t>> cells;
  // Cells and runs in the order registered, filed in that order: a run's
  // index plus one, or minus the cell's index less one.
  std::vector<int64_t> order;
  std::vector<uint32_t> open;  // per column of the sheet walked, its last run plus one
  uint32_t walked = UINT32_MAX;
  // In the order registered: the table's order is the sheets' own.
  state.formulas.for_each_sorted([&](const CellKey& key, uint32_t shape) {
    const FormulaShape& made = *state.shapes[shape];
    // A range between two references reads what its ends span here, which
    // runs do not file.
    if (!made.moves || made.names || !made.spans.empty()) {
      order.push_back(-static_cast<int64_t>(cells.size()) - 1);
      cells.emplace_back(key, shape);
      return;
    }
    if (key.sheet != walked) {
      open.clear();
      walked = key.sheet;
    }
    if (open.size() <= key.col) open.resize(size_t{key.col} + 1, 0);
    uint32_t& last = open[key.col];
    if (last != 0) {
      ShapeRun& run = runs[last - 1];
      if (run.shape == shape && run.first.row + run.cells == key.row) {
        ++run.cells;
        return;
      }
    }
    runs.push_back(ShapeRun{key, shape, 1});
    last = static_cast<uint32_t>(runs.size());
    order.push_back(last);
  });
  open = {};
  // Each run's ranges, as its first cell reads them, once each.
  struct RunRange {
    uint32_t run = 0;
    uint32_t sheet = 0;
    CellRange range;
    bool start_moves = false;
    bool end_moves = false;
  };
  std::vector<RunRange> run_ranges;
  std::vector<const FormulaShape::Reference*> seen;
  for (uint32_t i = 0; i < runs.size(); ++i) {
    const ShapeRun& run = runs[i];
    const FormulaEntry entry = formula_entry(state, run.first, run.shape);
    seen.clear();
    for (const FormulaShape::Reference& r : entry.shape->references) {
      // Where a lookup answers, the formula is filed under what it
      // answered from (answered_cells.h).
      if (r.answer) continue;
      auto same = [&](const FormulaShape::Reference* o) {
        return o->sheet == r.sheet && o->range == r.range && o->rows_move == r.rows_move &&
               o->end_rows_move == r.end_rows_move && o->cols_move == r.cols_move &&
               o->end_cols_move == r.end_cols_move;
      };
      if (std::any_of(seen.begin(), seen.end(), same)) continue;
      seen.push_back(&r);
      CellRange placed = r.range;
      if (r.rows_move) placed.start.row += static_cast<uint32_t>(entry.shift_rows);
      if (r.end_rows_move) placed.end.row += static_cast<uint32_t>(entry.shift_rows);
      if (r.cols_move) placed.start.col += static_cast<uint32_t>(entry.shift_cols);
      if (r.end_cols_move) placed.end.col += static_cast<uint32_t>(entry.shift_cols);
      const uint32_t sheet = r.sheet == kOwnSheet ? run.first.sheet : r.sheet;
      run_ranges.push_back(RunRange{i, sheet, placed, r.rows_move, r.end_rows_move});
      (void)filing.filed_ranges[sheet];
    }
  }
  // Counted first, so that each sheet's bulk collection is allocated once,
  // at its size.
  for (const auto& [key, shape] : cells) {
    for_each_read_range(filing, key, formula_entry(state, key, shape),
                        [](SheetDependents& index, const CellRange& range) { index.reserve_bulk(range); });
  }
  for (auto& [sheet, index] : filing.filed_ranges) index.begin_bulk();
  size_t next_range = 0;
  for (const int64_t item : order) {
    if (item < 0) {
      const auto& [key, shape] = cells[static_cast<size_t>(-item - 1)];
      file_references(filing, key, formula_entry(state, key, shape));
      continue;
    }
    for (; next_range < run_ranges.size() && run_ranges[next_range].run == item - 1; ++next_range) {
      const RunRange& r = run_ranges[next_range];
      const ShapeRun& run = runs[r.run];
      filing.filed_ranges[r.sheet].add_run(r.range, run.first, run.cells - 1, r.start_moves, r.end_moves);
    }
  }
  for (auto& [sheet, index] : filing.filed_ranges) index.finish_bulk();
}

}  // namespace

const cmx::FlatHashMap<uint32_t, SheetDependents>& range_dependents(const EngineState& state) {
  if (state.ranges_filed.load(std::memory_order_acquire)) return state.filed_ranges;
  std::lock_guard lock(state.filing);
  if (state.ranges_filed.load(std::memory_order_relaxed)) return state.filed_ranges;
  // Only this call changes the index of an unfiled state; running out of
  // memory halfway leaves it empty, to file again on the next call.
  EngineState& filing = const_cast<EngineState&>(state);
  try {
    file_every_formula(filing);
  } catch (...) {
    filing.filed_ranges = {};
    throw;
  }
  state.ranges_filed.store(true, std::memory_order_release);
  return state.filed_ranges;
}

}  // namespace cmx::formula
