// SetCellBlock applied to a sheet's cell map in one ordered pass, and spelled out as single cell writes.
#include "ops/cell_blocks.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "model/row_write_log.h"
#include "ops/apply.h"

namespace cmx::ops {
namespace {

const BlockCells& listed_cells(const SetCellBlock& step) {
  static const BlockCells none;
  return step.cells ? *step.cells : none;
}

// The record the block gives `key`: the listed one, else the empty record.
const model::SheetCell& block_record(const BlockCells& listed, const model::CellKey& key) {
  static const model::SheetCell empty;
  const auto found = std::lower_bound(listed.begin(), listed.end(), key,
                                      [](const auto& entry, const model::CellKey& k) { return entry.first < k; });
  return found != listed.end() && found->first == key ? found->second : empty;
}

// Only header cells can refuse, so only tables whose header row meets the block are read.
Result<void, OpsError> check_block_headers(const model::WorkbookModel& model, const SetCellBlock& step,
                                           const model::SheetModel& sheet) {
  static const model::SheetCell empty;
  const model::CellRange& range = step.range;
  for (const model::WorkbookTable& table : model.tables) {
    if (table.sheet != step.sheet || table.header_rows == 0) continue;
    const uint32_t row = table.range.start.row;
    if (row < range.start.row || row > range.end.row) continue;
    const uint32_t first = std::max(table.range.start.col, range.start.col);
    const uint32_t last = std::min(table.range.end.col, range.end.col);
    for (uint32_t col = first; col <= last && first <= last; ++col) {
      const model::CellKey key{row, col};
      const auto found = sheet.cells.find(key);
      const model::SheetCell& previous = found == sheet.cells.end() ? empty : found->second;
      CMX_TRY(check_table_header(model, step.sheet, model::CellRef{row, col, false, false}, previous,
                                 block_record(listed_cells(step), key)));
    }
  }
  return {};
}

// Calls `visit` on each stored cell of `range` in key order, with a lookup
// a row for the cells beside its columns rather than a step over each;
// `visit` answers where the walk goes on (it may erase the cell).
template <typename Visit>
void walk_stored_cells(model::CellMap& cells, const model::CellRange& range, Visit visit) {
  auto at = cells.lower_bound(model::CellKey{range.start.row, range.start.col});
  while (at != cells.end() && at->first.row <= range.end.row) {
    const model::CellKey key = at->first;
    if (key.col < range.start.col) {
      at = cells.lower_bound(model::CellKey{key.row, range.start.col});
    } else if (key.col > range.end.col) {
      if (key.row == range.end.row) break;
      at = cells.lower_bound(model::CellKey{key.row + 1, range.start.col});
    } else {
      at = visit(at);
    }
  }
}

}  // namespace

Result<void, OpsError> check_cell_block(const model::WorkbookModel& model, const SetCellBlock& step) {
  if (step.sheet >= model.sheets.size()) return unexpected(OpsError::sheet_not_found(step.sheet));
  return check_block_headers(model, step, model.sheets[step.sheet]);
}

Result<InverseList, OpsError> apply_set_cell_block(model::WorkbookModel& model, const SetCellBlock& step) {
  CMX_TRY(check_cell_block(model, step));
  model::SheetModel& sheet = model.sheets[step.sheet];
  const model::CellRange& range = step.range;
  model::CellMap& cells = sheet.cells;
  const BlockCells& listed = listed_cells(step);
  // What allocates comes before anything changes: the inverse, with room
  // for what the range holds, then the listed cells the map lacks. Only
  // then are the held cells taken out or overwritten, which allocates
  // nothing, so a call that runs short of memory leaves the sheet as it was.
  size_t holding = 0;
  walk_stored_cells(cells, range, [&](model::CellMap::iterator at) {
    if (!model::is_empty_record(at->second)) ++holding;
    return std::next(at);
  });
  auto held = std::make_shared<BlockCells>();
  held->reserve(holding);
  InverseList inverse{SetCellBlock{step.sheet, range, held}};
  std::vector<bool> added(listed.size(), false);
  try {
    // The listed cells come in key order: each mostly stands just after the
    // one before, where no search is needed.
    auto after = cells.end();
    bool placed = false;
    for (size_t i = 0; i < listed.size(); ++i) {
      const auto& [key, cell] = listed[i];
      if (model::is_empty_record(cell)) continue;
      auto at = placed && (after == cells.end() || !(after->first < key)) ? after : cells.lower_bound(key);
      placed = true;
      if (at == cells.end() || !(at->first == key)) {
        model::RowWriteLog::note(sheet, key.row);
        at = cells.emplace_hint(at, key, cell);
        added[i] = true;
      }
      after = std::next(at);
    }
  } catch (...) {
    // Removing frees and never allocates.
    for (size_t i = 0; i < listed.size(); ++i) {
      if (added[i]) cells.erase(listed[i].first);
    }
    throw;
  }
  auto next = listed.begin();
  walk_stored_cells(cells, range, [&](model::CellMap::iterator at) {
    const model::CellKey key = at->first;
    while (next != listed.end() && next->first < key) ++next;
    const bool is_listed = next != listed.end() && next->first == key;
    if (is_listed && added[static_cast<size_t>(next - listed.begin())]) return std::next(at);
    model::RowWriteLog::note(sheet, key.row);
    if (!model::is_empty_record(at->second)) held->emplace_back(key, std::move(at->second));
    if (is_listed && !model::is_empty_record(next->second)) {
      // A copy shares the record's texts: it allocates nothing.
      at->second = next->second;
      return std::next(at);
    }
    return cells.erase(at);
  });
  return inverse;
}

void for_each_block_write(const SetCellBlock& step, const model::SheetModel* now,
                          absl::FunctionRef<void(const model::CellKey&, const model::SheetCell&)> write) {
  static const model::SheetCell empty;
  const BlockCells& listed = listed_cells(step);
  auto next = listed.begin();
  if (now != nullptr) {
    // Only cells the sheet holds need emptying: walk the listed cells and the held ones together.
    const model::CellMap& cells = now->cells;
    auto held = cells.lower_bound(model::CellKey{step.range.start.row, step.range.start.col});
    const auto held_end = cells.upper_bound(model::CellKey{step.range.end.row, step.range.end.col});
    while (next != listed.end() || held != held_end) {
      // A held cell beside the block's columns: on to where they start again,
      // a lookup a row, never past the block's last cell.
      if (held != held_end && !model::range_holds(step.range, held->first.row, held->first.col)) {
        const model::CellKey to = held->first.col < step.range.start.col
                                      ? model::CellKey{held->first.row, step.range.start.col}
                                      : model::CellKey{held->first.row + 1, step.range.start.col};
        held = to.row > step.range.end.row ? held_end : cells.lower_bound(to);
        continue;
      }
      if (held == held_end || (next != listed.end() && next->first <= held->first)) {
        if (held != held_end && next->first == held->first) ++held;
        write(next->first, next->second);
        ++next;
      } else {
        write(held->first, empty);
        ++held;
      }
    }
    return;
  }
  for (uint32_t row = step.range.start.row; row <= step.range.end.row; ++row) {
    for (uint32_t col = step.range.start.col; col <= step.range.end.col; ++col) {
      const model::CellKey key{row, col};
      if (next != listed.end() && next->first == key) {
        write(key, next->second);
        ++next;
      } else {
        write(key, empty);
      }
    }
  }
}

Batch cell_writes_of_block(const SetCellBlock& step, const model::SheetModel* now) {
  Batch writes;
  if (now == nullptr) {
    writes.reserve(static_cast<size_t>(step.range.end.row - step.range.start.row + 1) *
                   (step.range.end.col - step.range.start.col + 1));
  }
  for_each_block_write(step, now, [&](const model::CellKey& key, const model::SheetCell& cell) {
    writes.push_back(SetCell{cell, CellAddress{step.sheet, model::CellRef{key.row, key.col, false, false}}});
  });
  return writes;
}

bool holds_cell_block(const Batch& batch) {
  return std::any_of(batch.begin(), batch.end(),
                     [](const WorkbookOp& op) { return std::holds_alternative<SetCellBlock>(op); });
}

Batch expand_cell_blocks(const Batch& batch, const model::WorkbookModel* now) {
  Batch out;
  for (const WorkbookOp& op : batch) {
    const auto* block = std::get_if<SetCellBlock>(&op);
    if (block == nullptr) {
      out.push_back(op);
      continue;
    }
    const model::SheetModel* sheet =
        now != nullptr && block->sheet < now->sheets.size() ? &now->sheets[block->sheet] : nullptr;
    Batch writes = cell_writes_of_block(*block, now != nullptr ? sheet : nullptr);
    out.insert(out.end(), std::make_move_iterator(writes.begin()), std::make_move_iterator(writes.end()));
  }
  return out;
}

}  // namespace cmx::ops
