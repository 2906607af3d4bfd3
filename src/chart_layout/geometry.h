// The plot geometry of every family: the value axis and gridlines of the
// cartesian plots, data labels, bars and columns, lines, areas and stock
// marks, pie and doughnut slices, radar webs, scatter points, bubbles and
// surface cells. Each draws one plot through the emitter and keeps no state.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chart_layout/axes.h"
#include "chart_layout/plot_view.h"

namespace cmx::chart_layout {

// Points one series of a scatter, bubble or pie plot walks.
inline constexpr uint64_t kMaxSeriesPoints = 200000;
// Spokes of a radar plot and points of an area outline.
inline constexpr uint64_t kMaxPolygonPoints = 8192;
// Cells of one surface row.
inline constexpr uint64_t kMaxSurfaceCells = 16384;

// Axes and gridlines of a cartesian plot, drawn before its marks.
void draw_category_plot_axes(ChartEmitter& emitter, const PlotView& view, const PlotArea& area);

// Half the height of figures and capitals above their baseline, in font
// sizes: a line is centred on y where its baseline lies this much lower.
inline constexpr double kFigureMiddleEm = 0.315;

// (x, y) is the baseline of the label's middle line. A label over a filled
// mark names its colour as `backdrop`: unless the label states a colour of
// its own, it takes white or dark text, whichever reads against it.
void draw_data_label(ChartEmitter& emitter, const PlotView& view, const SeriesView& series, uint64_t k, uint64_t i,
                     bool centred, double x, double y, double width, double total, std::string_view backdrop = {});
// The text colour that reads against `backdrop`: white on a dark colour,
// else the usual dark text.
std::string contrasting_text_colour(std::string_view backdrop);
// The marker of point i of series k; its size, 0 for no marker.
double draw_point_marker(ChartEmitter& emitter, const SeriesView& series, uint64_t k, uint64_t i, double x, double y);
// The label of a point drawn as a marker of `marker_size` pixels at (x, y).
void draw_point_label(ChartEmitter& emitter, const PlotView& view, const SeriesView& series, uint64_t k,
                      uint64_t i, double x, double y, double marker_size, double total);
// Data labels held back until every mark of a plot is drawn, so that no
// later mark (the next slice, bar or line) paints over an earlier label.
class DeferredLabels {
 public:
  // A label placed by draw_data_label, over `backdrop` when it names a colour.
  void data(const SeriesView& series, uint64_t k, uint64_t i, bool centred, double x, double y, double width,
            double total, std::string_view backdrop = {});
  // A label placed by draw_point_label beside a marker; one centred on it
  // reads against the marker's `fill` when that names a colour.
  void point(const SeriesView& series, uint64_t k, uint64_t i, double x, double y, double marker_size, double total,
             std::string_view fill = {});
  void draw(ChartEmitter& emitter, const PlotView& view) const;

 private:
  struct Label {
    const SeriesView* series;
    uint64_t k, i;
    bool beside_marker, centred;
    double x, y, extent, total;  // extent: the box width, or the marker size
    std::string backdrop;
  };
  std::vector<Label> labels_;
};

// The box of the text draw_data_label draws for point i; none when it shows
// no text.
struct LabelExtent {
  double width = 0, height = 0;
  double size_px = 0;  // the text's size
};
std::optional<LabelExtent> data_label_extent(const PlotView& view, const SeriesView& series, uint64_t i,
                                             double total);

// The sum of |value| of point i over the series, finite values only.
double point_total(const PlotView& view, uint64_t i);
// point_total of points 0 .. count - 1, computed in one pass on first use.
class PointTotals {
 public:
  PointTotals(const PlotView& view, uint64_t count) : view_(view), count_(count) {}
  double operator()(uint64_t i);

 private:
  const PlotView& view_;
  uint64_t count_;
  std::vector<double> totals_;
};

struct BarLayout {
  double slot = 0;
  double bar = 0;
  double first = 0;
  double step = 0;
  friend bool operator==(const BarLayout&, const BarLayout&) = default;
};
bool stacked_grouping(const PlotView& view);
// n >= 1.
BarLayout bar_layout(const PlotView& view, uint64_t n, double span);
// (low, high) of every series at category c under the plot's grouping.
std::vector<std::pair<double, double>> stack_bounds(const PlotView& view, uint64_t c);
void draw_bar_plot(ChartEmitter& emitter, const PlotView& view, const PlotArea& area);

// The horizontal centre of display position d under a line or area plot.
struct CategoryPositions {
  double x = 0, width = 0, n = 1;
  bool on_boundaries = false;  // points on the category boundaries ("midCat")
  // Dates: each category's place along the axis as a fraction of its length,
  // by its date, in category order; empty when the categories are not dates.
  std::vector<double> date_fractions;
  bool reversed = false;
  CategoryPositions(const PlotView& view, const PlotArea& area, uint64_t count);
  double spacing() const { return on_boundaries ? width / std::max(n - 1, 1.0) : width / n; }
  // The least distance between two neighbouring places: the spacing, or that
  // of the two closest dates.
  double narrowest() const;
  double operator()(uint64_t d) const {
    const double dd = static_cast<double>(d);
    if (!date_fractions.empty() && d < date_fractions.size()) {
      // Display positions count from the far end when the axis is reversed.
      const size_t category = reversed ? date_fractions.size() - 1 - d : d;
      const double f = date_fractions[category];
      return x + (reversed ? 1 - f : f) * width;
    }
    return on_boundaries ? x + dd * spacing() : x + (dd + 0.5) * spacing();
  }
};

// Every how-many'th of a value axis's tick labels is drawn so that none
// overprint: labels side by side (`across`) along `length` pixels, or stacked.
size_t value_label_step(std::span<const double> ticks, const std::optional<std::string>& code,
                        const AxisScale& scale, const TextStyle& style, double length, bool across);

// The value at which the category axis crosses the value axis: where it
// says, else zero within the scale.
double category_crossing(const RenderAxis* category_axis, const AxisScale& scale);

// Every how-many'th of n categories gets its label so that the labels drawn
// never overlap: labels side by side in slots `slot` wide (`across`), or
// stacked in slots `slot` high; `widest_allowed` caps a label's measured
// width where its box cuts it. 1 while the labels fit their slots.
uint64_t category_label_step(const PlotView& view, uint64_t n, const TextStyle& style, double slot, bool across,
                             double widest_allowed = std::numeric_limits<double>::infinity());
// The labels of a line or area plot, centred under their points (over them
// when the category axis stands at the top), wrapped or turned when they do
// not fit side by side.
void draw_category_labels(ChartEmitter& emitter, const PlotView& view, const PlotArea& area, uint64_t n);
// The labels of a bar plot: under its columns (over them, when the category
// axis stands at the top; wrapped or turned as a line plot's), or left of its
// bars (right, when the axis stands there); beside the bars' dates (positions
// along the plot's height) when `dated`.
void draw_bar_category_labels(ChartEmitter& emitter, const PlotView& view, const PlotArea& area, uint64_t n,
                              double slot, const CategoryPositions* dated = nullptr);
// Stock plots of this many series or more draw their marks in one grey.
inline constexpr size_t kStockSeries = 3;
inline constexpr std::string_view kStockMarkColour = "#666666";
void draw_line_plot(ChartEmitter& emitter, const PlotView& view, const PlotArea& area);
void draw_area_plot(ChartEmitter& emitter, const PlotView& view, const PlotArea& area);
void draw_stock_plot(ChartEmitter& emitter, const PlotView& view, const PlotArea& area);

// Angles in radians, 0 to the right, growing clockwise on screen.
std::vector<render::PathElement> slice_path(double cx, double cy, double r, double r_in, double a0, double a1);
void draw_pie_plot(ChartEmitter& emitter, const PlotView& view, const ContentBox& box);
struct RadarFrame {
  double cx = 0, cy = 0, r = 0;
  uint64_t spokes = 0;
  bool reversed = false;
};
double radar_angle(const RadarFrame& frame, uint64_t t);
std::vector<std::pair<double, double>> radar_ring_points(const RadarFrame& frame, const AxisScale& scale, double v);
std::vector<std::pair<double, double>> radar_series_points(const RadarFrame& frame, const AxisScale& scale,
                                                           const SeriesView& series);
void draw_radar_plot(ChartEmitter& emitter, const PlotView& view, const ContentBox& box);

void draw_x_axis_labels(ChartEmitter& emitter, const PlotView& view, const PlotArea& area, const AxisScale& x_scale);
void draw_scatter_plot(ChartEmitter& emitter, const PlotView& view, const PlotArea& area);
void draw_bubble_plot(ChartEmitter& emitter, const PlotView& view, const PlotArea& area);
void draw_surface_plot(ChartEmitter& emitter, const PlotView& view, const PlotArea& area);
inline constexpr std::array<std::string_view, 8> kSurfaceBands = {"#264478", "#4472C4", "#5B9BD5", "#70AD47",
                                                                  "#A9D18E", "#FFC000", "#ED7D31", "#9E480E"};
// A colour band a surface plot fills some of its cells with, and the values
// it stands for.
struct SurfaceBand {
  std::string_view colour;
  double low = 0, high = 0;
};
// The bands a filled surface plot draws, lowest first: what its legend keys,
// since its cells take their colours from their values, not their series.
std::vector<SurfaceBand> surface_bands_drawn(const PlotView& view);

}  // namespace cmx::chart_layout
