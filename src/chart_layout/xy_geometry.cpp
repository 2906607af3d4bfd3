// Scatter, bubble and surface plots: points clipped to the plot, x axis labels and the series drawn.
#include <algorithm>
#include <array>
#include <cmath>

#include "chart_layout/geometry.h"
#include "chart_layout/label_numbers.h"

namespace cmx::chart_layout {
namespace {

uint64_t series_limit(const SeriesView& series) {
  return std::min<uint64_t>(series.series->point_count(), kMaxSeriesPoints);
}

bool has_x(const SeriesView& series, uint64_t i) {
  const std::span<const double> xs = series.series->x_values();
  return i < series_limit(series) && i < xs.size() && std::isfinite(xs[i]);
}

bool plotted(const SeriesView& series, uint64_t i) { return has_x(series, i) && point_value(series, i).has_value(); }

// The y a scatter point stands at: its value, or 0 for a blank when the chart
// shows blanks as zero.
std::optional<double> scatter_y(const PlotView& view, const SeriesView& series, uint64_t i) {
  if (!has_x(series, i)) return std::nullopt;
  const std::optional<double> y = point_value(series, i);
  if (!y && view.blanks == BlanksMode::Zero) return 0.0;
  return y;
}

bool any_plotted(const PlotView& view) {
  for (const SeriesView& series : view.series) {
    const uint64_t limit = std::min<uint64_t>(series_limit(series), series.series->x_values().size());
    for (uint64_t i = 0; i < limit; ++i) {
      if (plotted(series, i)) return true;
    }
  }
  return false;
}

struct XyScales {
  AxisScale x;
  AxisScale y;
  bool upward = false;  // x runs up the plot, y across it (beside bars)
  std::pair<double, double> at(const PlotArea& area, double xv, double v) const {
    if (upward) return {area.x + axis_fraction(y, v) * area.width, area.y + (1 - axis_fraction(x, xv)) * area.height};
    return {area.x + axis_fraction(x, xv) * area.width, area.y + (1 - axis_fraction(y, v)) * area.height};
  }
};

// Half a pixel of slack keeps points on the plot's edge.
bool inside(const PlotArea& area, double x, double y) {
  constexpr double kSlack = 0.5;
  return x >= area.x - kSlack && x <= area.x + area.width + kSlack && y >= area.y - kSlack &&
         y <= area.y + area.height + kSlack;
}

// The part of the segment inside the plot, none when it misses it.
std::optional<std::array<double, 4>> clip_to_plot(const PlotArea& area, double x1, double y1, double x2, double y2) {
  double t0 = 0, t1 = 1;
  const double dx = x2 - x1, dy = y2 - y1;
  const std::array<std::pair<double, double>, 4> edges = {
      {{-dx, x1 - area.x}, {dx, area.x + area.width - x1}, {-dy, y1 - area.y}, {dy, area.y + area.height - y1}}};
  for (const auto& [p, q] : edges) {
    if (p == 0) {
      if (q < 0) return std::nullopt;
      continue;
    }
    const double t = q / p;
    if (p < 0) {
      t0 = std::max(t0, t);
    } else {
      t1 = std::min(t1, t);
    }
    if (t0 > t1) return std::nullopt;
  }
  return std::array<double, 4>{x1 + t0 * dx, y1 + t0 * dy, x1 + t1 * dx, y1 + t1 * dy};
}

// Axes, both scales and the x tick labels; none when nothing is drawn.
std::optional<XyScales> begin_xy_plot(ChartEmitter& emitter, const PlotView& view, const PlotArea& area) {
  if (view.series.empty() || category_count(view.series) == 0) return std::nullopt;
  if (view.on_category_axis) {
    // x = k stands at the k-th category: an x scale from 0.5 to n + 0.5 (or
    // 1 to n on the category boundaries), the value scale the plots share.
    const uint64_t n = plot_category_count(view);
    if (view.draws_axes) {
      draw_category_plot_axes(emitter, view, area);
      draw_category_labels(emitter, view, area, n);
    }
    const bool boundaries = view.value_axis && (*view.value_axis)->cross_between == "midCat";
    AxisScale x;
    x.min = boundaries ? 1 : 0.5;
    x.max = boundaries ? std::max<double>(static_cast<double>(n), 2) : static_cast<double>(n) + 0.5;
    x.reversed = categories_reversed(view);
    return XyScales{x, compute_value_axis_scale(view), view.categories_upward};
  }
  draw_category_plot_axes(emitter, view, area);
  XyScales scales{compute_x_axis_scale(view, area.width), compute_value_axis_scale(view)};
  draw_x_axis_labels(emitter, view, area, scales.x);
  return scales;
}

// The segment from point j to j + 1 of a run of joined points: for a smooth
// line a cubic whose handles follow the neighbouring points (each a sixth of
// the way between them), for any other, or one that would leave the plot, a
// straight line cut at the plot's edge.
void emit_run_segment(ChartEmitter& emitter, const PlotArea& area, std::span<const std::pair<double, double>> run,
                      size_t j, bool smooth, const std::string& colour, double width) {
  const auto [x1, y1] = run[j];
  const auto [x2, y2] = run[j + 1];
  if (smooth) {
    const auto [x0, y0] = run[j > 0 ? j - 1 : j];
    const auto [x3, y3] = run[j + 2 < run.size() ? j + 2 : j + 1];
    const double cx1 = x1 + (x2 - x0) / 6, cy1 = y1 + (y2 - y0) / 6;
    const double cx2 = x2 - (x3 - x1) / 6, cy2 = y2 - (y3 - y1) / 6;
    if (inside(area, x1, y1) && inside(area, x2, y2) && inside(area, cx1, cy1) && inside(area, cx2, cy2)) {
      using render::PathOp;
      emit_path(emitter, render::Rect{},
                {{PathOp::MoveTo, 0, 0, 0, 0, x1, y1}, {PathOp::CubicTo, cx1, cy1, cx2, cy2, x2, y2}}, kTransparent,
                ChartDrawOp::Stroke{colour, width});
      return;
    }
  }
  if (const auto part = clip_to_plot(area, x1, y1, x2, y2)) {
    emit_line(emitter, colour, (*part)[0], (*part)[1], (*part)[2], (*part)[3], width);
  }
}

}  // namespace

void draw_x_axis_labels(ChartEmitter& emitter, const PlotView& view, const PlotArea& area, const AxisScale& x_scale) {
  if (!any_plotted(view)) return;
  const std::optional<double> unit = view.x_axis ? (*view.x_axis)->major_unit : std::nullopt;
  const std::optional<std::string> code = view.x_axis ? (*view.x_axis)->number_format : std::nullopt;
  const TextStyle style = view.body_style ? *view.body_style : TextStyle{};
  const double s = style.size_px;
  const std::vector<double> ticks = axis_tick_values(x_scale, unit);
  // Labels that would overprint are thinned to every k-th tick, as category
  // labels are.
  const size_t step = value_label_step(ticks, code, x_scale, style, area.width, true);
  for (size_t i = 0; i < ticks.size(); i += step) {
    if (!emitter.ready()) return;
    const std::string text = tick_label_text(ticks[i], code, x_scale.percent, tick_step(ticks));
    const double w = measure_text_width(text, s, style.spacing_px);
    emit_text(emitter, text, style, render::TextAlign::Center,
              area.x + axis_fraction(x_scale, ticks[i]) * area.width - w,
              area.y + area.height + 0.6 * s + 7 + 0.75 * s, 2 * w);
  }
}

void draw_scatter_plot(ChartEmitter& emitter, const PlotView& view, const PlotArea& area) {
  const std::optional<XyScales> scales = begin_xy_plot(emitter, view, area);
  if (!scales) return;
  const std::optional<std::string>& style = view.plot ? (*view.plot)->scatter_style : std::nullopt;
  const bool lines = !style || (*style != "marker" && *style != "none");
  const bool markers = !style || (*style != "line" && *style != "smooth" && *style != "none");
  PointTotals totals(view, std::min<uint64_t>(category_count(view.series), kMaxSeriesPoints));
  DeferredLabels labels;
  for (uint64_t s = 0; s < view.series.size(); ++s) {
    const SeriesView& series = view.series[s];
    const uint64_t k = view.series_offset + s;
    const std::string colour = colour_or_palette(series.series->fill(), k);
    const SeriesLineStyle line = series_line_style(*series.series);
    const uint64_t limit = series_limit(series);
    const bool smooth = series.series->source->smooth.value_or(false);
    const bool drawn = lines && line.visible;
    // The joined points since the last break. A smooth segment is drawn once
    // the point after it is known, as its curve follows it; the run's last
    // when the run ends.
    std::vector<std::pair<double, double>> run;
    auto end_run = [&] {
      if (smooth && drawn && run.size() >= 2) {
        emit_run_segment(emitter, area, run, run.size() - 2, true, colour, line.width);
      }
      run.clear();
    };
    for (uint64_t i = 0; i < limit; ++i) {
      const std::optional<double> value = scatter_y(view, series, i);
      if (!value) {
        if (view.blanks != BlanksMode::Span) end_run();
        continue;
      }
      if (!emitter.ready()) return;
      const auto [x, y] = scales->at(area, series.series->x_values()[i], *value);
      run.emplace_back(x, y);
      if (drawn && !smooth && run.size() >= 2) {
        emit_run_segment(emitter, area, run, run.size() - 2, false, colour, line.width);
        run.erase(run.begin());  // a straight line needs no more than its two ends
      } else if (drawn && smooth && run.size() >= 3) {
        emit_run_segment(emitter, area, run, run.size() - 3, true, colour, line.width);
        if (run.size() > 3) run.erase(run.begin());  // a curve reaches one point either side
      }
      // A point outside the plot (past its axes' ends) is not drawn.
      if (!inside(area, x, y)) continue;
      const double m = markers ? draw_point_marker(emitter, series, k, i, x, y) : 0;
      labels.point(series, k, i, x, y, m, totals(i));
    }
    if (emitter.ready()) end_run();
  }
  labels.draw(emitter, view);
}

void draw_bubble_plot(ChartEmitter& emitter, const PlotView& view, const PlotArea& area) {
  const std::optional<XyScales> scales = begin_xy_plot(emitter, view, area);
  if (!scales) return;
  double factor = 1;
  if (view.plot) {
    const std::optional<double>& scale = (*view.plot)->bubble_scale;
    factor = std::clamp(scale && std::isfinite(*scale) ? *scale : 100.0, 0.0, 300.0) / 100;
  }
  const bool width_mode = view.plot && (*view.plot)->size_represents == "w";
  auto size_of = [](const SeriesView& series, uint64_t i) {
    const std::span<const double> sizes = series.series->bubble_sizes();
    return i < sizes.size() && sizes[i] > 0 && std::isfinite(sizes[i]) ? sizes[i] : 0.0;
  };
  double max_size = 0;
  for (const SeriesView& series : view.series) {
    const uint64_t limit = series_limit(series);
    for (uint64_t i = 0; i < limit; ++i) {
      if (plotted(series, i)) max_size = std::max(max_size, size_of(series, i));
    }
  }
  PointTotals totals(view, std::min<uint64_t>(category_count(view.series), kMaxSeriesPoints));
  const double max_r = factor * 0.125 * std::min(area.width, area.height);
  DeferredLabels labels;
  for (uint64_t s = 0; s < view.series.size(); ++s) {
    const SeriesView& series = view.series[s];
    const uint64_t k = view.series_offset + s;
    const uint64_t limit = series_limit(series);
    for (uint64_t i = 0; i < limit; ++i) {
      if (!emitter.ready()) return;
      const double size = size_of(series, i);
      if (!(max_size > 0) || !plotted(series, i) || !(size > 0)) continue;
      double frac = std::min(size / max_size, 1.0);
      if (!width_mode) frac = std::sqrt(frac);
      const double radius = std::max(max_r * frac, 1.0);
      const auto [x, y] = scales->at(area, series.series->x_values()[i], *point_value(series, i));
      if (!inside(area, x, y)) continue;
      const bool unfilled = point_unfilled(series, i);
      const std::string fill = unfilled ? std::string() : point_fill_colour(series, i, k);
      if (!unfilled) {
        emit_path(emitter, render::Rect{}, regular_polygon_path(24, x, y, radius, 0), fill,
                  ChartDrawOp::Stroke{"#FFFFFF", 1});
      } else if (const std::optional<std::string> outline = series_outline_colour(*series.series)) {
        emit_path(emitter, render::Rect{}, regular_polygon_path(24, x, y, radius, 0), kTransparent,
                  ChartDrawOp::Stroke{*outline, 1});
      }
      // Beside the bubble, as beside a marker its size; one centred on it
      // reads against its fill.
      labels.point(series, k, i, x, y, 2 * radius, totals(i), fill);
    }
  }
  labels.draw(emitter, view);
}

size_t surface_band(const AxisScale& scale, double v) {
  AxisScale unreversed = scale;
  unreversed.reversed = false;
  return std::min<size_t>(static_cast<size_t>(std::round(7 * axis_fraction(unreversed, v))), 7);
}

double value_at_fraction(const AxisScale& scale, double f) {
  if (scale.logarithmic && scale.log_base > 1 && scale.min > 0 && scale.min < scale.max) {
    return scale.min * std::pow(scale.max / scale.min, f);
  }
  return scale.min + f * (scale.max - scale.min);
}

void draw_surface_plot(ChartEmitter& emitter, const PlotView& view, const PlotArea& area) {
  const uint64_t k = view.series.size();
  const uint64_t n = category_count(view.series);
  if (k == 0 || n == 0) return;
  const double bottom = area.y + area.height;
  emit_line(emitter, "#666666", area.x, area.y, area.x, bottom, 1);
  emit_line(emitter, "#666666", area.x, bottom, area.x + area.width, bottom, 1);
  const AxisScale scale = compute_value_axis_scale(view);
  const uint64_t m = std::min(kMaxSurfaceCells / k, n);
  const double cw = area.width / static_cast<double>(std::max<uint64_t>(m, 1));
  const double ch = area.height / static_cast<double>(k);
  const bool reversed = view.category_axis && (*view.category_axis)->reversed;
  const bool wireframe = view.plot && (*view.plot)->wireframe.value_or(false);
  const TextStyle style = view.body_style ? *view.body_style : TextStyle{};
  const double s = style.size_px;
  for (uint64_t r = 0; r < k; ++r) {
    if (!emitter.ready()) return;
    const SeriesView& series = view.series[r];
    const double y = bottom - static_cast<double>(r + 1) * ch;
    for (uint64_t c = 0; c < m; ++c) {
      const double x = area.x + static_cast<double>(display_position(c, m, reversed)) * cw;
      if (wireframe) {
        emit_line(emitter, "#666666", x, y, x + cw, y, 0.5);
        emit_line(emitter, "#666666", x, y, x, y + ch, 0.5);
      } else if (cw > 0 && ch > 0) {
        emit_fill_rect(emitter, kSurfaceBands[surface_band(scale, point_value(series, c).value_or(0))], x, y, cw, ch);
      }
    }
    if (const auto name = series.series->name()) {
      // Ends just left of the plot, in the room the margins kept for it.
      const double room = std::max(0.0, area.left_margin - kSurfaceNameGap - 7);
      const double width =
          std::min(measure_text_width(cut_chart_text(*name), s, style.spacing_px) + 1, room);
      emit_text(emitter, *name, style, render::TextAlign::Left, area.x - kSurfaceNameGap - width, y + 0.6 * ch,
                width + 1);
    }
  }
  const uint64_t label_step = category_label_step(view, m, style, cw, true);
  for (uint64_t c = 0; c < m; c += label_step) {
    if (!emitter.ready()) return;
    emit_text(emitter, category_label_text(view, c), style, render::TextAlign::Left,
              area.x + static_cast<double>(display_position(c, m, reversed)) * cw + 2,
              area.y + area.height + 0.6 * s + 7 + 0.75 * s, static_cast<double>(label_step) * cw - 4);
  }
}

}  // namespace cmx::chart_layout
