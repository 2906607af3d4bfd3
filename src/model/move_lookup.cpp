// Lines and cells followed through a sheet's move map, both ways.
#include "model/move_lookup.h"

#include <algorithm>

namespace cmx::model {

// Binary search for the first run ending after `source`. This relies on the runs being in
// ascending order and not overlapping in source lines.
std::optional<uint32_t> map_to_target(std::span<const IndexRun> runs, uint32_t source) {
  const auto run = std::upper_bound(runs.begin(), runs.end(), source, [](uint32_t value, const IndexRun& r) {
    // Run ends are exclusive, and the sum is widened to 64 bits so that a run reaching the top of
    // the 32-bit range does not wrap to a small end.
    return value < uint64_t{r.source_start} + r.len;
  });
  // The run found may start after `source`, which then lies in a gap between runs.
  if (run == runs.end() || run->source_start > source) return std::nullopt;
  return source - run->source_start + run->current_start;
}

// Mirrors map_to_target on current_start, so the same runs must also ascend by current position.
std::optional<uint32_t> map_to_source(std::span<const IndexRun> runs, uint32_t target) {
  const auto run = std::upper_bound(runs.begin(), runs.end(), target, [](uint32_t value, const IndexRun& r) {
    return value < uint64_t{r.current_start} + r.len;
  });
  if (run == runs.end() || run->current_start > target) return std::nullopt;
  return target - run->current_start + run->source_start;
}

std::optional<CellKey> map_key_to_target(const SheetMoveMap& moves, CellKey source) {
  const std::optional<uint32_t> row = map_to_target(moves.rows, source.row);
  const std::optional<uint32_t> col = map_to_target(moves.cols, source.col);
  if (!row || !col) return std::nullopt;
  return CellKey{*row, *col};
}

std::optional<CellKey> map_key_to_source(const SheetMoveMap& moves, CellKey target) {
  const std::optional<uint32_t> row = map_to_source(moves.rows, target.row);
  const std::optional<uint32_t> col = map_to_source(moves.cols, target.col);
  if (!row || !col) return std::nullopt;
  return CellKey{*row, *col};
}

// The pointer refers into `baseline.cells`, so it must not outlive that entry.
const SheetCell* source_cell(const SheetModel& baseline, const SheetMoveMap& moves, CellKey target) {
  const std::optional<CellKey> source = map_key_to_source(moves, target);
  if (!source) return nullptr;
  const auto found = baseline.cells.find(*source);
  return found == baseline.cells.end() ? nullptr : &found->second;
}

std::optional<std::pair<CellKey, CellKey>> moved_corners(const SheetMoveMap& moves, const CellRange& range) {
  const auto start = map_key_to_target(moves, {range.start.row, range.start.col});
  const auto end = map_key_to_target(moves, {range.end.row, range.end.col});
  if (!start || !end) return std::nullopt;
  return std::pair(*start, *end);
}

bool range_moves_intact(const SheetMoveMap& moves, const CellRange& range) {
  const auto corners = moved_corners(moves, range);
  if (!corners) return false;
  // Absolute distance, since the operands are unsigned and a plain difference could wrap.
  const auto span = [](uint32_t a, uint32_t b) { return a > b ? a - b : b - a; };
  const auto& [start, end] = *corners;
  // For rows 2 to 5 with one line inserted between them, the corners land on 2 and 6: 4 against 3,
  // so not intact.
  return span(end.row, start.row) == range.end.row - range.start.row &&
         span(end.col, start.col) == range.end.col - range.start.col;
}

}  // namespace cmx::model
