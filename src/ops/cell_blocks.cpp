// SetCellBlock applied to a sheet's cell map in one ordered pass, and spelled out as single cell writes.
#include "ops/cell_blocks.h"

#include <algorithm>
#include <memory>
#include <utility>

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
  // What the range held goes, in one walk over the keys it holds: rows
  // without cells of the range cost a lookup each, not a column each.
  auto held = std::make_shared<BlockCells>();
  auto at = cells.lower_bound(model::CellKey{range.start.row, range.start.col});
  while (at != cells.end() && at->first.row <= range.end.row) {
    const model::CellKey key = at->first;
    if (key.col < range.start.col) {
      at = cells.lower_bound(model::CellKey{key.row, range.start.col});
      continue;
    }
    if (key.col > range.end.col) {
      if (key.row == range.end.row) break;
      at = cells.lower_bound(model::CellKey{key.row + 1, range.start.col});
      continue;
    }
    model::RowWriteLog::note(sheet, key.row);
    if (!model::is_empty_record(at->second)) held->emplace_back(key, std::move(at->second));
    at = cells.erase(at);
  }
  // The listed cells come in key order: each goes in just after the one before.
  auto hint = cells.end();
  bool first = true;
  for (const auto& [key, cell] : listed_cells(step)) {
    if (model::is_empty_record(cell)) continue;
    model::RowWriteLog::note(sheet, key.row);
    if (first) {
      hint = cells.lower_bound(key);
      first = false;
    }
    hint = std::next(cells.insert(hint, {key, cell}));
  }
  held->shrink_to_fit();
  return InverseList{SetCellBlock{step.sheet, range, std::move(held)}};
}

Batch cell_writes_of_block(const SetCellBlock& step, const model::SheetModel* now) {
  static const model::SheetCell empty;
  const BlockCells& listed = listed_cells(step);
  Batch writes;
  auto next = listed.begin();
  const auto write = [&](const model::CellKey& key, const model::SheetCell& cell) {
    writes.push_back(SetCell{cell, CellAddress{step.sheet, model::CellRef{key.row, key.col, false, false}}});
  };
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
    return writes;
  }
  writes.reserve(static_cast<size_t>(step.range.end.row - step.range.start.row + 1) *
                 (step.range.end.col - step.range.start.col + 1));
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
