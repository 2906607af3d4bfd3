// The limits every shared or persistent workbook model must meet: what the
// collaborative document, the package writer and the engine rely on.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/cell_limits.h"
#include "model/workbook.h"
#include "session/error.h"

namespace cmx::session {

inline constexpr size_t kMaxSheetCharts = 4096;
inline constexpr size_t kMaxChartNameBytes = 32767;
inline constexpr size_t kMaxChartReferences = 16384;
inline constexpr uint64_t kMaxChartAnchorIndex = 4095;
inline constexpr size_t kMaxSheetHyperlinks = 65536;
inline constexpr size_t kMaxHyperlinkFieldBytes = 32767;
using model::kMaxCellTextChars;
using model::kMaxFormulaBytes;
inline constexpr size_t kMaxSheetNameChars = 31;
using model::kMaxColumnWidth;
using model::kMaxRowHeight;

// The first broken rule of the whole model, checked in a fixed order: sheet
// count (NoSheets), defined names, then per sheet its freeze pane,
// hyperlinks, charts, name, name uniqueness, cells (CellOutOfRange for a cell
// off the grid), column widths, row heights and merged ranges
// (CellOutOfRange for a corner off the grid). Every other rule is
// InvalidOperation with its fixed text.
Result<void, EngineError> validate_workbook_for_sharing(const model::WorkbookModel& workbook);
// The same check of a model whose cells are known to pass theirs (keys,
// values, formulas and styles): the same answer, without the walk over them.
enum class SharingCells : uint8_t { kCheck, kKnownValid };
Result<void, EngineError> validate_workbook_for_sharing(const model::WorkbookModel& workbook, SharingCells cells);

// A sheet of this many cells or more has them checked on several threads:
// below, the threads gain little, and the memory they leave free in their
// own heaps would serve the calls after the open beyond any limit set at the
// size the open reached.
inline constexpr size_t kThreadedCellChecks = size_t{1} << 19;

// The cells' part of the above for one sheet: the first cell in key order
// that breaks a rule gives the error, on one thread or on the threads
// base::worker_threads() gives for a sheet of `threaded_from` cells or more.
Result<void, EngineError> validate_sheet_cells(const model::SheetModel& sheet, size_t style_count,
                                               size_t threaded_from = kThreadedCellChecks);

// The same for several sheets at once, one verdict per sheet: their runs of
// rows are checked side by side when the sheets hold `threaded_from` cells
// or more together.
std::vector<Result<void, EngineError>> validate_sheets_cells(const std::vector<const model::SheetModel*>& sheets,
                                                             size_t style_count,
                                                             size_t threaded_from = kThreadedCellChecks);

// Every cell format of the style sheet, as the collaborative document's
// catalog holds it, within that catalog's size limit; else InvalidOperation
// "workbook contains a cell format above its size limit". Opening checks it
// before building the document, which would refuse such a format as a
// damaged catalog.
Result<void, EngineError> validate_cell_format_sizes(const model::StyleSheet& styles);

// The cell formats an edit added to the style sheet (from index `from` on)
// within the catalog's size limit; else an Operation error (the edit's
// argument made it) "a resulting cell format exceeds the 65536-byte size a
// workbook can share", which the catalog would otherwise refuse as damaged.
Result<void, EngineError> check_added_format_sizes(const model::StyleSheet& styles, size_t from);

// The rules of one cell of that check after its place on the grid: a finite
// number, the text and formula length limits, a style below `style_count`.
Result<void, EngineError> validate_cell_for_sharing(const model::SheetCell& cell, size_t style_count);
// What validate_cell_for_sharing refuses the cell for, or none: a paste's
// 10^5 cells are checked without building an answer for each.
std::optional<std::string_view> cell_sharing_refusal(const model::SheetCell& cell, size_t style_count);

// One sheet's hyperlinks: at most 65,536; each range inside the grid and in
// order, a destination, every present text at most 32,767 bytes.
Result<void, EngineError> validate_hyperlink_list(std::span<const model::SheetHyperlink> hyperlinks);

// The merged-range rule alone: each corner inside the grid, start not below
// or right of end, and no cell shared with a later range. The first failure
// in list order, found by a sweep over the rows rather than by comparing
// every pair.
Result<void, EngineError> validate_merged_ranges(std::span<const model::CellRange> merges);

// The values of a chart anchor a peer or an edit may set: every offset at
// most 2^40 EMU, extents within 1..2^40, a two-cell anchor's "to" corner
// after its "from" corner on both axes. Errors: "anchor offset is out of
// range", "anchor extent is not positive", "anchor corners are inverted or
// coincident".
Result<void, std::string_view> check_chart_anchor_values(const model::ChartAnchor& anchor);

// The first character a saved part cannot hold at all, not even escaped: a
// control other than tab, line feed and carriage return, U+FFFE or U+FFFF.
// Texts of string cells travel escaped; formulas cannot.
std::optional<char32_t> first_unsavable_character(std::string_view text);
// "carries U+{}, which xml cannot express", four or more upper-case digits.
std::string unsavable_character_text(char32_t cp);

// A relative part name without empty, "." or ".." segments, backslashes,
// controls, C1 characters, '"', '<' or '>'.
bool is_package_part_path(std::string_view name);

// Not empty, at most 31 characters, no leading or trailing apostrophe, none
// of * / : ? [ \ ] and no character a saved part cannot hold (controls,
// U+FFFE, U+FFFF).
bool is_valid_sheet_name(std::string_view name);

}  // namespace cmx::session
