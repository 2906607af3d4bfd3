// The families the chart geometry draws and the first reason a chart is shown as a placeholder.
#include "charts/chart_gate.h"

#include <algorithm>
#include <array>

namespace cmx::charts {
namespace {

// Decides in chart_refusal_reason whether a chart may have a second value axis.
bool scatter_like(std::string_view family) { return family == "scatter" || family == "bubble"; }

}  // namespace

bool is_known_chart_family(std::string_view family) {
  static constexpr std::array<std::string_view, 12> kFamilies = {"bar",    "pie",     "line",    "area",
                                                                 "radar",  "stock",   "ofPie",   "column",
                                                                 "bubble", "scatter", "surface", "doughnut"};
  return std::find(kFamilies.begin(), kFamilies.end(), family) != kFamilies.end();
}

// The result refers into the chart or the plot and must not outlive them.
const std::string& plot_family(const ChartModel& chart, const ChartPlot& plot) {
  return plot.kind.empty() ? chart.primary_kind : plot.kind;
}

// The checks run in a fixed order and the first match returns, so moving one changes the reason
// given for a chart with several: a three-dimensional stacked chart is reported as
// three-dimensional.
std::optional<ChartRefusalReason> chart_refusal_reason(const ChartModel& chart) {
  if (chart.three_dimensional) return ChartRefusalReason{false, "three-dimensional charts are not drawn"};
  if (chart.over_point_budget) return ChartRefusalReason{false, "more points than a chart draws"};
  if (chart.plots.empty() && !is_known_chart_family(chart.primary_kind)) {
    return ChartRefusalReason{true, chart.primary_kind};
  }
  // A loop of its own, ahead of the grouping check: an unknown family in the last plot is reported
  // even when the first plot is stacked.
  for (const ChartPlot& plot : chart.plots) {
    if (!plot.kind.empty() && !is_known_chart_family(plot.kind)) return ChartRefusalReason{true, plot.kind};
  }
  for (const ChartPlot& plot : chart.plots) {
    if (plot.grouping && (*plot.grouping == "stacked" || *plot.grouping == "percentStacked")) {
      return ChartRefusalReason{false, "stacked chart grouping"};
    }
  }
  const ChartRefusalReason secondary{false, "secondary-axis chart combinations"};
  const std::vector<ChartAxis> no_axes;
  // Absent axes count as none. The empty list is a named variable so that the reference can bind
  // to either list without a copy.
  const std::vector<ChartAxis>& axes = chart.all_axes ? *chart.all_axes : no_axes;
  const size_t value_axes = static_cast<size_t>(
      std::count_if(axes.begin(), axes.end(), [](const ChartAxis& a) { return a.kind == "value"; }));
  const size_t category_axes = static_cast<size_t>(std::count_if(
      axes.begin(), axes.end(), [](const ChartAxis& a) { return a.kind == "date" || a.kind == "category"; }));
  // Scatter and bubble plots take their x axis as a second value axis.
  const bool all_scatter =
      chart.plots.empty() ? scatter_like(chart.primary_kind)
                          : std::all_of(chart.plots.begin(), chart.plots.end(),
                                        [&](const ChartPlot& p) { return scatter_like(plot_family(chart, p)); });
  // A bar chart with one category and two value axes is refused, while a scatter chart with two
  // value axes passes. One bar plot among scatter plots makes all_scatter false and brings the
  // limit back to one.
  if (value_axes > (all_scatter ? 2u : 1u) || category_axes > 1) return secondary;
  const ChartPlot* first_with_ids = nullptr;
  // Plots on different axis sets mean a secondary axis, even when the counts above pass. The first
  // plot with ids sets the standard, and plots without ids are passed over.
  for (const ChartPlot& plot : chart.plots) {
    if (plot.axis_ids.empty()) continue;
    if (!first_with_ids) {
      first_with_ids = &plot;
    } else if (plot.axis_ids != first_with_ids->axis_ids) {
      return secondary;
    }
  }
  // Checked last, so a chart with both a secondary and a logarithmic axis is reported for the
  // secondary one.
  for (const ChartAxis& axis : axes) {
    if (axis.log_base) return ChartRefusalReason{false, "logarithmic chart axes"};
  }
  return std::nullopt;
}

}  // namespace cmx::charts
