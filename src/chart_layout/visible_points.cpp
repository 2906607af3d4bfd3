// Points a chart leaves out: cells in hidden rows or columns, and dates outside its date axis.
#include "chart_layout/visible_points.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "charts/chart_refs.h"

namespace cmx::chart_layout {
namespace {

// Removes points from a chart model in place, for two reasons: zero-sized rows or columns, and
// dates beyond an axis's bounds. Both passes build one flag per point for a series and hand the
// flags to drop_series_points, which closes the gaps in its parallel lists and renumbers its point
// overrides. The plots' series are edited first; copy_kept_points then carries the result to
// chart.series by position. The two must therefore list their series in the same order, and a
// series dropped from one must leave the other too.
bool row_hidden(const model::SheetModel& sheet, uint32_t row) {
  const auto found = sheet.row_heights.find(row);
  // A row's own height wins over the sheet-wide zero_height, so a row with a stated non-zero
  // height shows even on a sheet whose rows are hidden by default.
  if (found != sheet.row_heights.end()) return found->second == 0.0;
  return sheet.zero_height;
}

// Only a stored width of exactly 0 hides a column; there is no sheet-wide fallback as there is for
// rows.
bool col_hidden(const model::SheetModel& sheet, uint32_t col) {
  const auto found = sheet.col_widths.find(col);
  return found != sheet.col_widths.end() && found->second == 0.0;
}

// Which points of the reference are shown; none when it is not one row or
// column of a sheet of this workbook, or when every point is shown.
std::optional<std::vector<bool>> shown_points(const std::optional<std::string>& reference,
                                              std::span<const model::SheetModel> sheets, std::string_view sheet_name,
                                              size_t points) {
  if (!reference) return std::nullopt;
  const std::optional<charts::ChartSheetArea> split = charts::split_chart_reference(*reference);
  if (!split) return std::nullopt;
  const std::optional<model::CellRange> range = charts::parse_chart_area_or_lines(split->area);
  if (!range) return std::nullopt;
  const model::SheetModel* sheet = nullptr;
  const std::string_view wanted = split->sheet ? std::string_view(*split->sheet) : sheet_name;
  for (const model::SheetModel& candidate : sheets) {
    if (model::eq_ignore_ascii_case(candidate.name, wanted)) {
      sheet = &candidate;
      break;
    }
  }
  if (sheet == nullptr) return std::nullopt;
  // A single cell is both down and across; it is read as down, with one point.
  const bool down = range->start.col == range->end.col;
  const bool across = range->start.row == range->end.row;
  if (!down && !across) return std::nullopt;
  // Only the points the series holds are looked at.
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(
      points, down ? range->end.row - range->start.row + 1 : range->end.col - range->start.col + 1));
  std::vector<bool> shown(count, true);
  bool any_hidden = false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t row = down ? range->start.row + i : range->start.row;
    const uint32_t col = down ? range->start.col : range->start.col + i;
    // In a downward reference the column is the same for every point, so one hidden column clears
    // all flags. That is the case in which drop_hidden_points removes the whole series.
    shown[i] = !row_hidden(*sheet, row) && !col_hidden(*sheet, col);
    any_hidden = any_hidden || !shown[i];
  }
  if (!any_hidden) return std::nullopt;
  return shown;
}

// Compacts the list in place and keeps its order. Entries past the end of the flags count as
// shown: a, b, c, d with flags true, false, true becomes a, c, d.
template <typename T>
void keep_shown(std::vector<T>& list, const std::vector<bool>& shown) {
  size_t out = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i >= shown.size() || shown[i]) {
      // The test avoids moving an element onto itself while nothing has been dropped yet.
      if (out != i) list[out] = std::move(list[i]);
      ++out;
    }
  }
  list.resize(out);
}

// The same flags go over every list, so entry i of each still describes one point afterwards.
void drop_series_points(charts::ChartSeries& series, const std::vector<bool>& shown) {
  keep_shown(series.categories, shown);
  keep_shown(series.values, shown);
  if (series.x_values) keep_shown(*series.x_values, shown);
  if (series.bubble_sizes) keep_shown(*series.bubble_sizes, shown);
  if (!series.point_overrides) return;
  // Points keep their overrides under their new numbers.
  std::vector<uint32_t> renumbered(shown.size(), 0);
  uint32_t next = 0;
  // UINT32_MAX marks a dropped point. Flags true, false, true give 0, UINT32_MAX, 1: the override
  // of point 2 moves to 1 and that of point 1 is discarded. An override without a number is kept
  // as it is.
  for (size_t i = 0; i < shown.size(); ++i) renumbered[i] = shown[i] ? next++ : UINT32_MAX;
  std::vector<charts::ChartDataPoint> kept;
  for (charts::ChartDataPoint& point : *series.point_overrides) {
    if (point.idx && *point.idx < shown.size()) {
      if (renumbered[*point.idx] == UINT32_MAX) continue;
      point.idx = renumbered[*point.idx];
    }
    kept.push_back(std::move(point));
  }
  series.point_overrides = std::move(kept);
}

// The listed series and the category labels follow the plots' series
// after points were left out.
void copy_kept_points(charts::ChartModel& chart) {
  // Counts series across all plots, as chart.series is one flat list.
  size_t s = 0;
  for (const charts::ChartPlot& plot : chart.plots) {
    for (const charts::ChartSeries& source : plot.series) {
      if (s >= chart.series.size()) break;
      chart.series[s].categories = source.categories;
      chart.series[s].values = source.values;
      ++s;
    }
  }
  if (chart.axes && chart.axes->category && !chart.series.empty() && !chart.series.front().categories.empty()) {
    chart.axes->category->category_labels = chart.series.front().categories;
  }
}

}  // namespace

void drop_hidden_points(charts::ChartModel& chart, std::span<const model::SheetModel> sheets,
                        std::string_view sheet_name) {
  // Charts that do not say plot visible cells only.
  if (!chart.plot_visible_only.value_or(true)) return;
  bool changed = false;
  // A series whose values all lie in hidden cells (a hidden column) is left
  // out as a whole: no legend entry, no slot among the bars.
  std::vector<bool> dropped;
  for (charts::ChartPlot& plot : chart.plots) {
    for (charts::ChartSeries& series : plot.series) {
      // Pushed before any continue, so the entry's position equals the flat series number that the
      // removal loop below counts with.
      dropped.push_back(false);
      // The longest list sets the number of points, so a series with fewer values than categories
      // still gets flags for all its categories.
      const size_t points = std::max({series.values.size(), series.categories.size(),
                                      series.x_values ? series.x_values->size() : size_t{0}});
      std::optional<std::vector<bool>> shown = shown_points(series.values_ref, sheets, sheet_name, points);
      if (shown && !shown->empty() && std::none_of(shown->begin(), shown->end(), [](bool b) { return b; })) {
        dropped.back() = true;
        changed = true;
        continue;
      }
      // The category cells are consulted both when the values reference is unusable and when all
      // its cells are visible. If they are all hidden, the series stays but loses its points.
      if (!shown) shown = shown_points(series.category_ref, sheets, sheet_name, points);
      if (!shown) continue;
      drop_series_points(series, *shown);
      changed = true;
    }
  }
  if (!changed) return;
  if (std::find(dropped.begin(), dropped.end(), true) != dropped.end()) {
    std::vector<charts::ChartSeries> listed;
    size_t flat = 0;
    for (charts::ChartPlot& plot : chart.plots) {
      std::vector<charts::ChartSeries> kept;
      for (charts::ChartSeries& series : plot.series) {
        if (!dropped[flat]) {
          // Moves the listed twin along with the plot's series. With the second of three dropped,
          // both sides hold the first and third, which copy_kept_points needs to match them by
          // position.
          if (flat < chart.series.size()) listed.push_back(std::move(chart.series[flat]));
          kept.push_back(std::move(series));
        }
        ++flat;
      }
      plot.series = std::move(kept);
    }
    chart.series = std::move(listed);
  }
  copy_kept_points(chart);
}

// Only the first date axis found is used, and it applies to the series of every plot. A series
// with all its dates outside stays in the chart with empty lists, unlike one with hidden values.
void keep_date_axis_bounds(charts::ChartModel& chart) {
  if (!chart.all_axes) return;
  const auto dated = std::find_if(chart.all_axes->begin(), chart.all_axes->end(),
                                  [](const charts::ChartAxis& axis) { return axis.kind == "date"; });
  if (dated == chart.all_axes->end() || (!dated->min && !dated->max)) return;
  // A missing or non-finite bound becomes an infinity, so an axis that states one end limits only
  // that end.
  const double low = dated->min && std::isfinite(*dated->min) ? *dated->min : -HUGE_VAL;
  const double high = dated->max && std::isfinite(*dated->max) ? *dated->max : HUGE_VAL;
  bool changed = false;
  for (charts::ChartPlot& plot : chart.plots) {
    for (charts::ChartSeries& series : plot.series) {
      std::vector<bool> shown(series.categories.size(), true);
      bool any_out = false;
      for (size_t i = 0; i < series.categories.size(); ++i) {
        const std::string& text = series.categories[i];
        double date = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), date);
        // A category that is not a number from its first to its last character stays shown.
        if (ec != std::errc() || end != text.data() + text.size()) continue;
        // Both bounds are inclusive: with 10 to 20, "20" stays and "9" goes.
        shown[i] = date >= low && date <= high;
        any_out = any_out || !shown[i];
      }
      if (!any_out) continue;
      drop_series_points(series, shown);
      changed = true;
    }
  }
  if (changed) copy_kept_points(chart);
}

}  // namespace cmx::chart_layout
