// The numeric side of chart axes: the range and step a value axis (or the x
// axis of scatter and bubble plots) shows, its tick values, the mapping of a
// value onto pixels, and the room a plot's axes need around the plot area.
// Nothing here emits. Next: legend.h.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "chart_layout/plot_view.h"

namespace cmx::chart_layout {

// Points one data range reads.
inline constexpr uint64_t kMaxScalePoints = 200000;
// Tick values one axis gives.
inline constexpr size_t kMaxTicks = 64;

struct ChartMargins {
  double left = 14.1;
  double top = 4.6;
  double right = 4.6;
  double bottom = 14.1;
  double right_with_legend = 0;
};

// The (min, max) of a plot's values under its grouping, 0 always inside.
std::pair<double, double> value_data_range(const PlotView& view);
// Over the shared data range when the plot shares its value axis.
AxisScale compute_value_axis_scale(const PlotView& view);
AxisScale compute_x_axis_scale(const PlotView& view, double width);
// Ascending; at least two values.
std::vector<double> axis_tick_values(const AxisScale& scale, std::optional<double> step);
double map_axis_value(const AxisScale& scale, double x, double y, double width, double height, bool horizontal,
                      double value);
ChartMargins measure_plot_margins(const PlotView& view, double frame_width);
// Whether a primary value axis stands at the far end of its plot's
// categories (right of columns, above bars), where its labels then go.
bool value_axis_at_far_end(const PlotView& view);
// Whether a plot's category axis is set to stand at the far end of its values
// (over columns, right of bars), where its labels then go; an axis that only
// lands there because every value is negative keeps its labels at the near
// side.
bool category_axis_at_far_end(const PlotView& view);
// The side of the plot `axis` is drawn on among `views` (plot_views):
// "left", "right", "top" or "bottom", by the rules above; none for an axis
// no category, bar or scatter plot draws (round and radar plots, series axes,
// axes of no plot).
std::optional<std::string_view> drawn_axis_side(std::span<const PlotView> views, const charts::ChartAxis& axis);

}  // namespace cmx::chart_layout
