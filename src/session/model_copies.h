// The one copy of a workbook model, its comparisons, and the carry-over of
// what the collaborative document does not hold (cached formula results and
// array-formula ranges) into a model rebuilt from it. All pure.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "model/cell_address.h"
#include "model/workbook.h"

namespace cmx::session {

// A deep copy; the style sheet's interning lookups start empty in the copy.
model::WorkbookModel clone_workbook_model(const model::WorkbookModel& workbook);

// The part of a model that cell and format edits of these areas read and
// write: the style sheet, the date system, the tables, every sheet's name,
// and of each sheet an area names its row and column formats and the stored
// cells inside its areas. Costs what the areas hold, not the workbook.
model::WorkbookModel frame_of_areas(const model::WorkbookModel& live,
                                    std::span<const std::pair<uint32_t, model::CellRange>> areas);

// Equal in everything a cell edit can change: date system, text list, style
// tables, and per sheet the name, merges, widths, heights and cells.
// Hyperlinks, column styles, charts, array ranges, panes, names and tables
// play no part. Numbers compare numerically (0 equals -0, NaN nothing).
bool workbook_models_equal(const model::WorkbookModel& a, const model::WorkbookModel& b);

// Every field equal.
bool workbook_model_eq(const model::WorkbookModel& a, const model::WorkbookModel& b);

// For each formula cell of `target` whose text equals the live cell's at the
// same place, the live cell's cached value; formula and style stay.
void refresh_formula_cache_targets(const std::vector<model::SheetModel>& live,
                                   std::vector<model::SheetModel>& target);

// Each array range of `live` whose anchor holds the same formula in both
// sheet lists is written into `target` at that anchor, and a target sheet
// without row formats takes those of the live sheet of its name.
void copy_sheets_for_staging(const std::vector<model::SheetModel>& live, std::vector<model::SheetModel>& target);

// The same formula text in the same form (plain, or typed as a one-cell
// array formula), or no formula on both sides.
bool same_formula(const model::SheetCell& a, const model::SheetCell& b);

// The same value, formula and style, as changed_cells_between compares them.
bool same_cell_content(const model::SheetCell& a, const model::SheetCell& b);

// Every cell stored on one side only, or whose value, formula or style
// differs, in (sheet, row, column) order; a sheet missing on one side counts
// as empty. Numbers compare as IEEE doubles (a NaN always differs).
std::vector<model::CellAddress> changed_cells_between(const std::vector<model::SheetModel>& before,
                                                      const std::vector<model::SheetModel>& after);

// As changed_cells_between, for a step that may add, remove or rename
// sheets: while the lists are as long sheets pair by position (a rename
// keeps its place), else by name, so that a sheet added or removed before
// others leaves their cells unchanged. A sheet added counts as empty
// before; the cells of one removed are not listed (they have no place).
// Addresses are those of `after`.
std::vector<model::CellAddress> changed_cells_of_step(const std::vector<model::SheetModel>& before,
                                                      const std::vector<model::SheetModel>& after);

// Of those, the cells whose value or formula differ, an array's output in
// `before` counting as no content (the document holds none): a cell only
// restyled is no write into an array's range, a value written there is.
std::vector<model::CellAddress> rewritten_cells_between(const std::vector<model::SheetModel>& before,
                                                        const std::vector<model::SheetModel>& after);

}  // namespace cmx::session
