// Following a sheet's move map (source_moves.h) between the places its
// package gave its lines and cells and where they sit now. The save into the
// source and the export both ask it which stored cell a current one was.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "model/cell_key.h"
#include "model/source_moves.h"
#include "model/workbook.h"

namespace cmx::model {

// Where source line `source` sits now; none when it was deleted.
std::optional<uint32_t> map_to_target(std::span<const IndexRun> runs, uint32_t source);
// The source line current line `target` came from; none when it was inserted.
std::optional<uint32_t> map_to_source(std::span<const IndexRun> runs, uint32_t target);

// The same for a cell, both its row and its column.
std::optional<CellKey> map_key_to_target(const SheetMoveMap& moves, CellKey source);
std::optional<CellKey> map_key_to_source(const SheetMoveMap& moves, CellKey target);

// The record `baseline` (the sheet as read) holds where the cell now at
// `target` came from; null when it holds none there or the cell's row or
// column was inserted since.
const SheetCell* source_cell(const SheetModel& baseline, const SheetMoveMap& moves, CellKey target);

// Where the corners of `range` sit now; none when a line of either was deleted.
std::optional<std::pair<CellKey, CellKey>> moved_corners(const SheetMoveMap& moves, const CellRange& range);
// Whether `range` moved whole: both corners kept, and as far apart as before.
bool range_moves_intact(const SheetMoveMap& moves, const CellRange& range);

}  // namespace cmx::model
