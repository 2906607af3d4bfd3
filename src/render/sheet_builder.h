// Turns one viewport of a worksheet into a display list: background, fills,
// gridlines, borders, cell texts, hyperlink texts, chart frames and
// frozen-pane dividers.
// Read viewport.h next.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hash_tables.h"
#include "model/grid_metrics.h"
#include "model/workbook.h"
#include "session/session.h"
#include "base/result.h"
#include "chart_layout/chart_render_error.h"
#include "chart_layout/display_list.h"
#include "render/axis_layout.h"
#include "render/render_style.h"

namespace cmx::render {

inline constexpr float kGridlineWidth = 1;
inline constexpr float kDividerWidth = 2;
inline constexpr float kDefaultFontPt = 11;
inline constexpr float kTextInsetPx = 2;

// The frozen rows and columns a render lays at the top and left, over the
// part of the sheet that scrolls under them.
struct FrozenPanes {
  uint32_t rows = 0;
  uint32_t cols = 0;
};

// The sheet's own panes, as a window shows them.
FrozenPanes sheet_panes(const model::SheetModel& sheet);

// The panes of a render of `range`: every cell of the range is drawn, so the
// frozen rows (columns) stay only when the range starts at the sheet's first
// row (column), where they lie in place; a range further in is drawn as it
// lies, without a band of rows from outside it laid over its start.
FrozenPanes range_panes(const model::SheetModel& sheet, const model::CellRange& range);

// The panes a render request lays over the sheet: those of its range when
// it names one, else none in place of the sheet's own.
std::optional<FrozenPanes> request_panes(const model::SheetModel& sheet, const std::optional<model::CellRange>& range);

// A sheet index past the last sheet gives the background only. The session
// serves the chart frames their parsed charts; `sheet_name` resolves chart
// references that name no sheet. Fails only when the chart frames end the
// render (operation budget, allocation).
Result<DisplayList, chart_layout::ChartRenderError> build_display_list(const model::WorkbookModel& model,
                                                                       uint32_t sheet, const Rect& viewport,
                                                                       session::WorkbookSession& session,
                                                                       std::string_view sheet_name);
// The same over the sheet's grid metrics, computed once by the caller, with
// `panes` in place of the sheet's own when given.
Result<DisplayList, chart_layout::ChartRenderError> build_display_list(const model::WorkbookModel& model,
                                                                       uint32_t sheet,
                                                                       const model::GridMetrics& metrics,
                                                                       const Rect& viewport,
                                                                       session::WorkbookSession& session,
                                                                       std::string_view sheet_name,
                                                                       std::optional<FrozenPanes> panes = std::nullopt);

}  // namespace cmx::render
