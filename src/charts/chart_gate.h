// Which charts the renderer draws: the families its geometry knows, and the
// first reason it shows a chart as a placeholder instead. The renderer gates
// every chart by it, and the export says the same of each chart it lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "charts/chart_model.h"

namespace cmx::charts {

// The twelve family texts the chart geometry draws (exact, case-sensitive).
bool is_known_chart_family(std::string_view family);

// A plot's family: its own, else the chart's.
const std::string& plot_family(const ChartModel& chart, const ChartPlot& plot);

struct ChartRefusalReason {
  // True: `text` is a family the geometry does not know; false: a feature it
  // does not draw ("stacked chart grouping", ...).
  bool unknown_family = false;
  std::string text;
};

// The first reason the renderer shows the chart as a placeholder; none when
// it draws it.
std::optional<ChartRefusalReason> chart_refusal_reason(const ChartModel& chart);

}  // namespace cmx::charts
