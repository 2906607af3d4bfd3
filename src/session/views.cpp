// The derived state beside the model: the active sheet's view cache, the model slot and the source record.
#include "session/views.h"

#include <algorithm>

#include "base/saturate.h"
#include "model/cell_source.h"
#include "model/grid_metrics.h"
#include "reader/source_queries.h"
#include "session/row_writes.h"

namespace cmx::session {
namespace {

// The working sheet names brought in step with one op.
void update_sheet_name_list(std::vector<std::string>& names, const ops::WorkbookOp& op) {
  // An index past the end is held to the number of names, so inserting at 9 into 3 names appends.
  // The other ops change nothing when their index is out of range.
  if (const auto* insert = std::get_if<ops::InsertSheet>(&op)) {
    names.insert(names.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(insert->index, names.size())),
                 insert->name);
  } else if (const auto* remove = std::get_if<ops::RemoveSheet>(&op)) {
    if (remove->index < names.size()) names.erase(names.begin() + static_cast<ptrdiff_t>(remove->index));
  } else if (const auto* rename = std::get_if<ops::RenameSheet>(&op)) {
    if (rename->sheet < names.size()) names[rename->sheet] = rename->name;
  } else if (const auto* with_cells = std::get_if<ops::RenameSheetWithCells>(&op)) {
    if (with_cells->sheet < names.size()) names[with_cells->sheet] = with_cells->name;
  }
}

// A row or column insert or delete as (sheet, axis, insert, at, count).
struct LineEdit {
  uint32_t sheet;
  LineAxis axis;
  bool insert;
  uint32_t at;
  uint32_t count;
};

std::optional<LineEdit> line_edit_of(const ops::WorkbookOp& op) {
  if (const auto* s = std::get_if<ops::InsertRows>(&op)) {
    return LineEdit{s->sheet, LineAxis::Rows, true, s->at, s->count};
  }
  if (const auto* s = std::get_if<ops::DeleteRows>(&op)) {
    return LineEdit{s->sheet, LineAxis::Rows, false, s->at, s->count};
  }
  if (const auto* s = std::get_if<ops::InsertColumns>(&op)) {
    return LineEdit{s->sheet, LineAxis::Columns, true, s->at, s->count};
  }
  if (const auto* s = std::get_if<ops::DeleteColumns>(&op)) {
    return LineEdit{s->sheet, LineAxis::Columns, false, s->at, s->count};
  }
  return std::nullopt;
}

// A cell outside the range can match too, since only one row or column has to be equal; callers
// must test inside as well.
bool on_border(const model::CellRange& range, const model::CellRef& cell) {
  return cell.row == range.start.row || cell.row == range.end.row || cell.col == range.start.col ||
         cell.col == range.end.col;
}

bool inside(const model::CellRange& range, const model::CellRef& cell) {
  return cell.row >= range.start.row && cell.row <= range.end.row && cell.col >= range.start.col &&
         cell.col <= range.end.col;
}

// Whether a SetCell on the active sheet may keep the view; widens the used
// range when it does.
bool keep_after_set_cell(ViewCache& cache, const model::WorkbookModel& workbook, const ops::SetCell& step,
                         const CellStyleStates& before) {
  const model::SheetModel& sheet = workbook.sheets[cache.active_sheet];
  const model::CellRef cell{step.address.cell.row, step.address.cell.col};
  const auto found = before.find(step.address.cell);
  // No value at all means the cell had no record before the ops; a value holding nothing means it
  // had a record without a style.
  const std::optional<std::optional<uint32_t>> old =
      found == before.end() ? std::nullopt : std::optional(found->second);
  if (!model::is_empty_record(step.cell)) {
    // Another style on an existing record may raise or lower the row height, which the cached
    // metrics would not show.
    if (old && *old != step.cell.style) return false;
    if (!old && model::cell_font_needs_taller_row(sheet, workbook.styles, cell, step.cell.style)) return false;
  } else if (old) {
    // Taking away a cell on the edge may shrink the used range, and only a new scan can tell by
    // how much. With A1:C5 in use, clearing C3 drops the view; clearing B3 goes on to the font
    // test, as that cell may have kept its row tall.
    if (cache.used_range && inside(*cache.used_range, cell) && on_border(*cache.used_range, cell)) return false;
    if (model::cell_font_needs_taller_row(sheet, workbook.styles, cell, *old)) return false;
  }
  if (!cache.used_range) {
    cache.used_range = model::CellRange{cell, cell};
  } else {
    model::CellRange& used = *cache.used_range;
    // The range only grows here: B2:C3 with a write to E1 becomes B1:E3. The metrics still hold,
    // so just the extent is worked out again.
    used.start = {std::min(used.start.row, cell.row), std::min(used.start.col, cell.col)};
    used.end = {std::max(used.end.row, cell.row), std::max(used.end.col, cell.col)};
  }
  cache.extent = compute_view_extent(cache.used_range, sheet.freeze_pane, cache.metrics);
  return true;
}

}  // namespace

ViewExtent compute_view_extent(const std::optional<model::CellRange>& used_range,
                               const std::optional<model::FreezePane>& pane, const model::GridMetrics& metrics) {
  // end.row counts from zero, so adding 2 gives the used rows and one spare: a last row of 9 gives
  // 11 rows. The saturating sum cannot wrap to a small number.
  uint32_t rows = used_range ? saturating_add(used_range->end.row, 2) : 50;
  uint32_t cols = used_range ? saturating_add(used_range->end.col, 2) : 26;
  ViewExtent extent;
  if (pane) {
    // Keeps at least one row beyond the frozen ones, and the first scrolled row with one more
    // after it.
    rows = std::max({rows, saturating_add(pane->rows, 1), saturating_add(pane->top_left.row, 2)});
    cols = std::max({cols, saturating_add(pane->cols, 1), saturating_add(pane->top_left.col, 2)});
    extent.frozen_rows = pane->rows;
    extent.frozen_cols = pane->cols;
    // The distance from the end of the frozen columns to the first scrolled one. With 1 frozen
    // column and a top left column of 4 it is the width of columns 1 to 3; a top left inside the
    // frozen part gives 0.
    extent.scroll_x = static_cast<float>(
        std::max(0.0, model::col_left_px(metrics, pane->top_left.col) - model::col_left_px(metrics, pane->cols)));
    extent.scroll_y = static_cast<float>(
        std::max(0.0, model::row_top_px(metrics, pane->top_left.row) - model::row_top_px(metrics, pane->rows)));
  }
  // The spare row can pass the end of the grid, so the counts are cut before they are turned into
  // pixels.
  rows = std::min(rows, model::MAX_ROWS);
  cols = std::min(cols, model::MAX_COLS);
  extent.content_width = static_cast<float>(model::col_left_px(metrics, cols));
  extent.content_height = static_cast<float>(model::row_top_px(metrics, rows));
  return extent;
}

Result<WorkbookView, EngineError> refresh_view_cache(WorkbookSession& session) {
  return session.view_cache.with([&](std::optional<ViewCache>& slot) -> Result<WorkbookView, EngineError> {
    // A filled slot is answered as it stands, its own active sheet included, so a change of the
    // session's active sheet shows only after the slot is cleared.
    if (!slot) {
      const uint32_t active = session.active_sheet;
      if (active >= session.model.sheets.size()) return unexpected(EngineError::sheet_out_of_range(active));
      const model::SheetModel& sheet = session.model.sheets[active];
      ViewCache cache;
      cache.active_sheet = active;
      cache.metrics = model::compute_grid_metrics(sheet, session.model.styles);
      cache.used_range = model::sheet_used_range(sheet);
      cache.extent = compute_view_extent(cache.used_range, sheet.freeze_pane, cache.metrics);
      cache.sheet_keys =
          session.replica ? session.replica->sheet_keys : sheet_key_list(session.model.sheets.size());
      for (const model::SheetModel& each : session.model.sheets) cache.sheet_names.push_back(each.name);
      // Filled last and whole, so an active sheet out of range leaves the slot empty and the next
      // call tries again.
      slot = std::move(cache);
    }
    return WorkbookView{slot->sheet_keys, slot->sheet_names, slot->active_sheet, slot->extent};
  });
}

void clear_view_cache(WorkbookSession& session) {
  session.view_cache.with([](std::optional<ViewCache>& slot) noexcept { slot.reset(); });
}

// Must run before the ops are applied, as it reads the old styles from the model;
// update_view_cache takes the result afterwards. Without a cached view there is nothing to keep,
// so the result is empty.
CellStyleStates collect_view_cell_states(WorkbookSession& session, const std::vector<ops::WorkbookOp>& ops) {
  CellStyleStates states;
  const bool cached = session.view_cache.with([](std::optional<ViewCache>& slot) { return slot.has_value(); });
  if (!cached || session.active_sheet >= session.model.sheets.size()) return states;
  const model::SheetModel& sheet = session.model.sheets[session.active_sheet];
  for (const ops::WorkbookOp& op : ops) {
    const auto* step = std::get_if<ops::SetCell>(&op);
    if (step == nullptr || step->address.sheet != session.active_sheet) continue;
    const auto found = sheet.cells.find(model::CellKey{step->address.cell.row, step->address.cell.col});
    // A cell without a record is left out rather than stored without a style, because
    // keep_after_set_cell treats the two cases differently.
    if (found != sheet.cells.end()) states[step->address.cell] = found->second.style;
  }
  return states;
}

void update_view_cache(WorkbookSession& session, const std::vector<ops::WorkbookOp>& ops,
                       const CellStyleStates& before) {
  session.view_cache.with([&](std::optional<ViewCache>& slot) {
    if (!slot || ops.empty()) return;
    const uint32_t active = slot->active_sheet;
    if (active >= session.model.sheets.size()) {
      slot.reset();
      return;
    }
    for (const ops::WorkbookOp& op : ops) {
      bool keep = true;
      if (const auto* step = std::get_if<ops::SetCell>(&op)) {
        if (step->address.sheet == active) keep = keep_after_set_cell(*slot, session.model, *step, before);
      } else if (std::holds_alternative<ops::SetCharts>(op) || std::holds_alternative<ops::SetChartAnchor>(op) ||
                 std::holds_alternative<ops::SetDefinedNames>(op)) {
        // The view holds no charts or defined names, so these ops keep it even on the active
        // sheet.
        keep = true;
      } else if (ops::changes_sheet_list(op)) {
        keep = false;
      } else {
        keep = ops::op_sheet(op) != active;
      }
      if (!keep) {
        slot.reset();
        return;
      }
    }
  });
}

void install_model(WorkbookSession& session, model::WorkbookModel workbook) {
  session.model = std::move(workbook);
  note_model_installed(session);
  note_model_changed(session);
}

void note_model_changed(WorkbookSession& session) {
  // The parsed charts are dropped together with each step of the generation, so a model change
  // that skips this call would leave old entries in place.
  ++session.generation;
  session.chart_cache.with([](ParsedChartCache& cache) noexcept { cache.clear(); });
}

void rebuild_sheet_cell_maps(WorkbookSession& session, const std::vector<std::string>& names_before,
                             const std::vector<ops::WorkbookOp>& ops) {
  // Each op's sheet index counts in the list as the ops before it left it. If sheet 0 is removed
  // and rows are then inserted in sheet 0, the lookup needs the name that stood at 1.
  std::vector<std::string> names = names_before;
  for (const ops::WorkbookOp& op : ops) {
    const std::optional<LineEdit> edit = line_edit_of(op);
    if (session.source_package && edit) {
      const auto& groups = session.source_package->inventory;
      // A sheet index beyond the names counts as a hit, which also keeps the lookup inside the
      // list.
      const bool hit =
          edit->sheet >= names.size() ||
          (edit->axis == LineAxis::Rows ? reader::retained_ref_blocking_row_edit(groups, names[edit->sheet], edit->at)
                                        : reader::retained_ref_blocking_column_edit(groups, names[edit->sheet],
                                                                                    edit->at))
              .has_value();
      if (hit) session.retained_refs_moved = true;
    }
    update_sheet_name_list(names, op);
  }
  SheetSourceTable& table = session.sheet_sources;
  for (const ops::WorkbookOp& op : ops) {
    if (const auto* insert = std::get_if<ops::InsertSheet>(&op)) {
      insert_source_sheet(table, insert->index);
    } else if (const auto* remove = std::get_if<ops::RemoveSheet>(&op)) {
      remove_source_sheet(table, remove->index);
    } else if (const std::optional<LineEdit> edit = line_edit_of(op)) {
      move_source_lines(table, edit->sheet, edit->axis, edit->insert, edit->at, edit->count);
    } else {
      // Skips the note below, so only sheet inserts and removes and line edits are reported as a
      // change of sources.
      continue;
    }
    note_sources_changed(session);
  }
}

LastCalculation noted_calculation(const formula::RecalcResult& result) {
  // Keeps the number of changed cells, not the list.
  return LastCalculation{result.changed.size(), result.cycles, result.limited};
}

}  // namespace cmx::session
