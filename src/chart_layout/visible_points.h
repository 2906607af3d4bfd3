// The points a chart leaves out: their cells sit in hidden rows or columns
// and it plots visible cells only, or their dates fall outside its date axis.
#pragma once

#include <span>
#include <string_view>

#include "charts/chart_model.h"
#include "model/workbook.h"

namespace cmx::chart_layout {

// Drops, from every series whose values (else categories) reference one row
// or column of a sheet, the points whose cells are hidden; unchanged when the
// chart plots hidden cells too or nothing is hidden. References without a
// sheet read `sheet_name`.
void drop_hidden_points(charts::ChartModel& chart, std::span<const model::SheetModel> sheets,
                        std::string_view sheet_name);

// Drops the points whose dates lie outside a date axis's stated minimum and
// maximum.
void keep_date_axis_bounds(charts::ChartModel& chart);

}  // namespace cmx::chart_layout
