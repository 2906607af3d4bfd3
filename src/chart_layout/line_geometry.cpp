// Line, area and stock plots: points placed along the categories, stacked sums, and their paths drawn.
#include <algorithm>
#include <cmath>

#include "chart_layout/category_label_plan.h"
#include "chart_layout/geometry.h"
#include "model/number_format.h"

namespace cmx::chart_layout {
namespace {


// The fraction is taken from 1 because screen y grows downwards: with area.y 10 and height 200, a
// fraction of 0.25 lands at 10 + 0.75 * 200 = 160.
double value_y(const AxisScale& scale, const PlotArea& area, double v) {
  return area.y + (1 - axis_fraction(scale, v)) * area.height;
}

// Stacked values walked series by series with the running sums of each point,
// so a plot costs one pass over its values, not one per series.
class RunningStacks {
 public:
  // Totals are filled only for percent stacking, the one case in which take() reads them. `count`
  // must exceed every index later passed to take(), which does not check it.
  RunningStacks(const PlotView& view, uint64_t count)
      : percent_(plot_grouping(view) == "percentStacked"), positive_(count, 0.0), negative_(count, 0.0) {
    if (!percent_) return;
    totals_.reserve(count);
    for (uint64_t i = 0; i < count; ++i) totals_.push_back(point_total(view, i));
  }
  // (low, high) of the next series at point i; callers take each point once
  // per series, series in order, as stack_bounds would give them.
  std::pair<double, double> take(const SeriesView& series, uint64_t i) {
    // A missing value counts as 0, so it gives an empty span at the current sum and leaves that
    // sum as it was.
    double v = point_value(series, i).value_or(0);
    if (percent_) {
      // Written as a negation so that a NaN total is caught along with zero; the point then takes
      // no part in the stack and nothing is divided by it.
      if (!(totals_[i] > 0)) return {0, 0};
      v /= totals_[i];
    }
    // Negative values stack apart from positive ones: 3, -2, 4 give (0, 3), (0, -2), (3, 7). The
    // first of the pair is therefore where the span starts, nearer zero, not always the smaller
    // number.
    double& run = v < 0 ? negative_[i] : positive_[i];
    const double low = run;
    run += v;
    return {low, run};
  }

 private:
  bool percent_;
  std::vector<double> positive_, negative_, totals_;
};

// Both callers unpack this by structured binding, so the order of the fields matters.
struct PointPlot {
  uint64_t n = 0;
  AxisScale scale;
  bool stacked = false;
};

// Axes and category labels of a line or area plot (unless a plot it shares
// its axes with draws them); none when it has no points.
std::optional<PointPlot> begin_point_plot(ChartEmitter& emitter, const PlotView& view, const PlotArea& area) {
  // Tested before anything is emitted, so a plot without points leaves no axes behind.
  const uint64_t n = plot_category_count(view);
  if (view.series.empty() || n == 0) return std::nullopt;
  if (view.draws_axes) draw_category_plot_axes(emitter, view, area);
  PointPlot plot{n, compute_value_axis_scale(view), stacked_grouping(view)};
  if (view.draws_axes) draw_category_labels(emitter, view, area, n);
  return plot;
}

}  // namespace

void draw_line_plot(ChartEmitter& emitter, const PlotView& view, const PlotArea& area) {
  const std::optional<PointPlot> begun = begin_point_plot(emitter, view, area);
  if (!begun) return;
  const auto& [n, scale, stacked] = *begun;
  std::optional<RunningStacks> stacks;
  if (stacked) stacks.emplace(view, n);
  PointTotals totals(view, n);
  const bool markers = !view.plot || (*view.plot)->show_marker.value_or(true);
  const CategoryPositions x_of(view, area, n);
  // Values, stacks and labels go by data index; only the x position goes through display_position,
  // so a reversed axis changes where a point stands and not which point it is.
  const bool reversed = categories_reversed(view);
  DeferredLabels labels;
  for (uint64_t s = 0; s < view.series.size(); ++s) {
    if (!emitter.ready()) return;
    const SeriesView& series = view.series[s];
    // Counted on from the plot's offset rather than from 0, so the index behind the palette
    // colour, markers and labels carries the series that come before this plot.
    const uint64_t k = view.series_offset + s;
    const std::string colour = colour_or_palette(series.series->fill(), k);
    const SeriesLineStyle line = series_line_style(*series.series);
    // The last drawn point; a gap between it and the next breaks the line.
    std::optional<std::pair<double, double>> previous;
    for (uint64_t i = 0; i < n; ++i) {
      if (i >= 1 && !emitter.ready()) return;
      const std::optional<double> value = point_value(series, i);
      // Only an unstacked plot can skip a missing point. Gap forgets the previous point, so the
      // line breaks; the remaining mode keeps it, so points 1 and 3 are joined straight across a
      // missing 2. Zero and stacked plots go on and count the value as 0.
      if (!value && !stacks && view.blanks != BlanksMode::Zero) {
        if (view.blanks == BlanksMode::Gap) previous.reset();
        continue;
      }
      const double v = stacks ? stacks->take(series, i).second : value.value_or(0);
      const double x = x_of(display_position(i, n, reversed));
      const double y = value_y(scale, area, v);
      // An invisible line drops only its segments: markers and labels still follow, and the
      // previous point is still kept.
      if (previous && line.visible) emit_line(emitter, colour, previous->first, previous->second, x, y, line.width);
      const double m = markers ? draw_point_marker(emitter, series, k, i, x, y) : 0;
      labels.point(series, k, i, x, y, m, totals(i));
      previous = {x, y};
    }
  }
  // Held back until every series is drawn, so that no later line or marker is emitted over a
  // label.
  labels.draw(emitter, view);
}

void draw_area_plot(ChartEmitter& emitter, const PlotView& view, const PlotArea& area) {
  const std::optional<PointPlot> begun = begin_point_plot(emitter, view, area);
  if (!begun) return;
  const auto& [n, scale, stacked] = *begun;
  // Caps the points of the outline, while x positions below still use the full n: points past the
  // cap are left out and those kept do not spread into their room.
  const uint64_t m = std::min(n, kMaxPolygonPoints);
  std::optional<RunningStacks> stacks;
  if (stacked) stacks.emplace(view, m);
  PointTotals totals(view, m);
  // Unstacked areas stand on zero, or on the nearest end of the scale when zero lies outside it:
  // 20 for a scale of 20 to 80, -10 for -50 to -10.
  const double base = std::clamp(0.0, scale.min, scale.max);
  const CategoryPositions x_of(view, area, n);
  const bool reversed = categories_reversed(view);
  const render::Rect bounds{static_cast<float>(area.x), static_cast<float>(area.y), static_cast<float>(area.width),
                            static_cast<float>(area.height)};
  DeferredLabels labels;
  for (uint64_t s = 0; s < view.series.size(); ++s) {
    if (!emitter.ready()) return;
    const SeriesView& series = view.series[s];
    const uint64_t k = view.series_offset + s;
    std::vector<std::pair<double, double>> top(m), bottom(m);
    for (uint64_t j = 0; j < m; ++j) {
      // Unlike a line, an area does not break at a missing value: unstacked it goes to 0, stacked
      // it adds nothing.
      const auto [low, high] =
          stacks ? stacks->take(series, j) : std::pair<double, double>{base, point_value(series, j).value_or(0)};
      const double x = x_of(display_position(j, n, reversed));
      top[j] = {x, value_y(scale, area, high)};
      bottom[j] = {x, value_y(scale, area, low)};
    }
    const std::string colour = colour_or_palette(series.series->fill(), k);
    std::vector<render::PathElement> path;
    // One move, m - 1 lines along the top, m back along the bottom and the close: 7 elements for 3
    // points.
    path.reserve(2 * m + 1);
    path.push_back({render::PathOp::MoveTo, 0, 0, 0, 0, top[0].first, top[0].second});
    for (uint64_t j = 1; j < m; ++j) path.push_back({render::PathOp::LineTo, 0, 0, 0, 0, top[j].first, top[j].second});
    // The bottom edge runs backwards so that the outline does not cross itself; the decrement
    // inside the test lets an unsigned j stop after 0.
    for (uint64_t j = m; j-- > 0;) {
      path.push_back({render::PathOp::LineTo, 0, 0, 0, 0, bottom[j].first, bottom[j].second});
    }
    path.push_back({render::PathOp::Close});
    if (series.series->no_fill()) {
      // Without fill an area shows its outline, when it has one.
      if (const std::optional<std::string> outline = series_outline_colour(*series.series)) {
        emit_path(emitter, bounds, std::move(path), kTransparent, ChartDrawOp::Stroke{*outline, 1});
      }
    } else {
      emit_path(emitter, bounds, std::move(path), colour, std::nullopt);
    }
    // Filled areas get their top edge as separate lines over the fill. Testing j + 1 < m avoids m
    // - 1, and a single point draws none.
    for (uint64_t j = 0; !series.series->no_fill() && j + 1 < m; ++j) {
      if (!emitter.ready()) return;
      emit_line(emitter, colour, top[j].first, top[j].second, top[j + 1].first, top[j + 1].second, 1.5);
    }
    for (uint64_t j = 0; j < m; ++j) labels.data(series, k, j, false, top[j].first, top[j].second - 3, 48, totals(j));
  }
  labels.draw(emitter, view);
}

void draw_stock_plot(ChartEmitter& emitter, const PlotView& view, const PlotArea& area) {
  // Roles are counted from the last series: with five, open is 1, high 2, low 3 and close 4, and
  // series 0 is not drawn here. Fewer than kStockSeries must leave before that indexing.
  const size_t k = view.series.size();
  if (k < kStockSeries) return draw_line_plot(emitter, view, area);
  const uint64_t n = plot_category_count(view);
  if (n == 0) return;
  const bool has_open = k >= 4;
  const SeriesView* open = has_open ? &view.series[k - 4] : nullptr;
  const SeriesView& high = view.series[k - 3];
  const SeriesView& low = view.series[k - 2];
  const SeriesView& close = view.series[k - 1];
  // Exactly three series get high-low lines whatever the plot's flag says; with more, the flag
  // decides when there is a plot to ask.
  const bool high_low = k == 3 || !view.plot || (*view.plot)->has_hi_low_lines;
  const bool up_down = has_open && (!view.plot || (*view.plot)->has_up_down_bars);
  if (view.draws_axes) draw_category_plot_axes(emitter, view, area);
  const AxisScale scale = compute_value_axis_scale(view);
  const double slot = bar_layout(view, n, area.width).slot;
  // A quarter of the slot within 1 to 12: slots of 2, 20 and 100 give 1, 5 and 12. An up-down bar
  // is twice this wide.
  const double tick = std::clamp(slot / 4, 1.0, 12.0);
  const TextStyle style = view.body_style ? *view.body_style : TextStyle{};
  const double s = style.size_px;
  const bool reversed = categories_reversed(view);
  // A step of 0 means another plot draws the labels; the loop tests for it before taking the
  // remainder, which would otherwise divide by zero.
  const uint64_t label_step = view.draws_axes ? category_label_step(view, n, style, slot, true) : 0;
  const LabelBand band = category_label_band(view, area, s);
  for (uint64_t c = 0; c < n; ++c) {
    if (!emitter.ready()) return;
    const double x0 = area.x + static_cast<double>(display_position(c, n, reversed)) * slot;
    const double xc = x0 + slot / 2;
    auto y_of = [&](const SeriesView& series) { return value_y(scale, area, point_value(series, c).value_or(0)); };
    if (label_step > 0 && c % label_step == 0) {
      emit_text(emitter, category_label_text(view, c), style, render::TextAlign::Left, x0 + 2, band.baseline(0, 1),
                static_cast<double>(label_step) * slot - 4);
    }
    // Emitted before the open-close bar, which then covers the part of the line behind it.
    if (high_low) emit_line(emitter, kStockMarkColour, xc, y_of(high), xc, y_of(low), 1);
    const double y_close = y_of(close);
    if (open) {
      const double y_open = y_of(*open);
      if (up_down) {
        const double top = std::min(y_open, y_close);
        // At least 1 high, so that a day whose open equals its close still shows.
        const double height = std::max(std::fabs(y_open - y_close), 1.0);
        // Screen y grows downwards: a close at or above the open is a rising day.
        if (point_value(close, c).value_or(0) >= point_value(*open, c).value_or(0)) {
          emit_fill_rect(emitter, "#FFFFFF", xc - tick, top, 2 * tick, height);
          emit_line(emitter, kStockMarkColour, xc - tick, top, xc - tick, top + height, 1);
        } else {
          emit_fill_rect(emitter, kStockMarkColour, xc - tick, top, 2 * tick, height);
        }
        // The bar already shows open and close, so neither the ticks nor the close marker follow.
        continue;
      }
      emit_line(emitter, kStockMarkColour, xc - tick, y_open, xc, y_open, 1);
    }
    // A close series with markers of its own shows them; else the close tick.
    const MarkerStyle& close_marker = close.series->marker;
    // Auto and Other name no definite shape, so they fall through to the plain tick on the right.
    if (close_marker.present && close_marker.symbol != MarkerSymbol::None && close_marker.symbol != MarkerSymbol::Auto &&
        close_marker.symbol != MarkerSymbol::Other) {
      // The two branches differ in type, so the result is a temporary optional; binding it to a
      // const reference keeps it alive to the end of this block.
      const std::optional<std::string>& own =
          close.series->source->marker ? close.series->source->marker->fill : std::nullopt;
      if (point_value(close, c) && !close_marker.no_fill) {
        emit_marker(emitter, close_marker.symbol, own ? normalise_colour_text(*own) : std::string(kStockMarkColour), xc,
                    y_close, marker_size_px(close, c));
      }
      // Reached even when the marker was not drawn, so a missing close or an unfilled marker does
      // not bring the tick back.
      continue;
    }
    emit_line(emitter, kStockMarkColour, xc, y_close, xc + tick, y_close, 1);
  }
}

}  // namespace cmx::chart_layout
