// The axes of category plots drawn: axis lines, gridlines, tick labels, crossings and side titles.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "chart_layout/axes.h"
#include "chart_layout/category_label_plan.h"
#include "chart_layout/geometry.h"
#include "chart_layout/label_numbers.h"

namespace cmx::chart_layout {
namespace {

constexpr std::string_view kGridColour = "#D9D9D9";
constexpr std::string_view kAxisColour = "#666666";
// Where a side title's baseline lies in its band of 1.4 font sizes: its
// glyphs reach one size towards the outer edge.
constexpr double kSideTitleBaseline = 1.1;

struct LineStyle {
  std::string colour;
  double width = 1;
};

bool hidden_line(const std::optional<charts::ChartLineStyle>& line) { return line && line->no_line; }

// None for a line that is switched off.
std::optional<LineStyle> axis_line_style(const RenderAxis* axis) {
  if (!axis || !(*axis)->line_style) return LineStyle{std::string(kAxisColour), 1};
  const charts::ChartLineStyle& line = *(*axis)->line_style;
  if (line.no_line) return std::nullopt;
  LineStyle style{line.color ? *line.color : std::string(kAxisColour), 1};
  if (line.width_emu && std::isfinite(*line.width_emu)) style.width = std::clamp(*line.width_emu / 9525, 1.0, 16.0);
  return style;
}

void emit_axis_line(ChartEmitter& emitter, const RenderAxis* axis, double x1, double y1, double x2, double y2) {
  if (const std::optional<LineStyle> style = axis_line_style(axis)) {
    emit_line(emitter, style->colour, x1, y1, x2, y2, style->width);
  }
}

// Where a date falls among date categories, counted from 1 as a crossing
// category is: between two dates in proportion, past the last at the end.
double date_category_position(const PlotView& view, double date) {
  for (const SeriesView& series : view.series) {
    const std::span<const std::string> categories = series.series->categories();
    if (categories.empty()) continue;
    double before = 0;
    bool any = false;
    for (size_t i = 0; i < categories.size(); ++i) {
      double value = 0;
      const auto [end, ec] = std::from_chars(categories[i].data(), categories[i].data() + categories[i].size(), value);
      if (ec != std::errc() || end != categories[i].data() + categories[i].size()) continue;
      if (value >= date) {
        if (!any || !(value > before)) return static_cast<double>(i) + 1;
        return static_cast<double>(i) + (date - before) / (value - before);
      }
      before = value;
      any = true;
    }
    return static_cast<double>(categories.size());
  }
  return 1;
}

// Where along the categories the value axis stands, as a fraction of their
// length: at the category it names (its left edge, or the category itself
// when points sit on the boundaries; a date axis names it by its date), at
// their start or end, the far side when they run backwards. A scatter's
// value axis crosses at an x value.
double value_axis_fraction(const PlotView& view, double width) {
  const bool backwards = view.category_axis && (*view.category_axis)->reversed;
  double f = 0;
  if (view.value_axis && !view.category_axis) {
    const charts::ChartAxis& axis = *view.value_axis->axis;
    if (axis.crosses_at && std::isfinite(*axis.crosses_at)) {
      const AxisScale xs = compute_x_axis_scale(view, width);
      const double at = axis_fraction(xs, *axis.crosses_at);
      return std::isfinite(at) ? std::clamp(at, 0.0, 1.0) : 0;
    }
    return axis.crosses == "max" ? 1 : 0;
  }
  if (view.value_axis) {
    const charts::ChartAxis& axis = *view.value_axis->axis;
    const double n = static_cast<double>(std::max<uint64_t>(plot_category_count(view), 1));
    const bool boundaries = axis.cross_between == "midCat";
    if (axis.crosses_at && std::isfinite(*axis.crosses_at)) {
      const bool dated = view.category_axis && view.category_axis->kind == AxisKind::Date;
      const double crossing = dated ? date_category_position(view, *axis.crosses_at) : *axis.crosses_at;
      f = std::clamp((crossing - 1) / (boundaries ? std::max(n - 1, 1.0) : n), 0.0, 1.0);
    } else if (axis.crosses == "max") {
      f = 1;
    }
  }
  return backwards ? 1 - f : f;
}

}  // namespace

bool value_axis_at_far_end(const PlotView& view) {
  if (view.secondary || !view.value_axis) return false;
  if (!view.category_axis) return (*view.value_axis)->crosses == "max";
  return value_axis_fraction(view, 0) >= 1;
}

bool category_axis_at_far_end(const PlotView& view) {
  if (view.secondary || !view.category_axis) return false;
  const charts::ChartAxis& axis = *view.category_axis->axis;
  const bool set = axis.crosses == "max" || axis.crosses_at || (view.value_axis && (*view.value_axis)->reversed);
  if (!set) return false;
  const AxisScale scale = compute_value_axis_scale(view);
  return axis_fraction(scale, category_crossing(view.category_axis, scale)) >= 1;
}

std::optional<std::string_view> drawn_axis_side(std::span<const PlotView> views, const charts::ChartAxis& axis) {
  auto is = [&](const RenderAxis* drawn) { return drawn != nullptr && drawn->axis == &axis; };
  // Plots sharing an axis draw it once, with the first of them.
  for (const PlotView& view : views) {
    const std::string& family = view.family;
    if (family == "surface") {
      // Drawn as seen from above: the categories along the bottom, the
      // series (the rows of cells) up the left.
      if (is(view.category_axis)) return "bottom";
      if (axis.kind == "series") return "left";
      continue;
    }
    const bool across = family == "bar";  // bars run left to right
    const bool xy = family == "scatter" || family == "bubble";
    if (!xy && !across && family != "column" && family != "line" && family != "area" && family != "stock") continue;
    // A scatter's x labels go under the plot whatever its crossing.
    if (is(view.x_axis)) return "bottom";
    if (is(view.value_axis)) {
      const bool far = view.secondary || value_axis_at_far_end(view);
      if (across) return far ? "top" : "bottom";
      return far ? "right" : "left";
    }
    if (is(view.category_axis)) {
      const bool far = category_axis_at_far_end(view);
      if (across) return far ? "right" : "left";
      return far ? "top" : "bottom";
    }
  }
  return std::nullopt;
}

size_t value_label_step(std::span<const double> ticks, const std::optional<std::string>& code,
                        const AxisScale& scale, const TextStyle& style, double length, bool across) {
  if (ticks.size() < 2 || !(length > 0)) return 1;
  const double s = style.size_px;
  // Labels side by side need their widest text and half an em between them;
  // stacked ones a line each.
  double extent = 1.2 * s;
  if (across) {
    double widest = 0;
    for (double t : ticks) {
      widest = std::max(widest, measure_text_width(tick_label_text(t, code, scale.percent, tick_step(ticks)), s,
                                                   style.spacing_px));
    }
    extent = widest + 0.5 * s;
  }
  const double spacing = length / static_cast<double>(ticks.size() - 1);
  return std::max<size_t>(1, static_cast<size_t>(std::ceil(extent / spacing)));
}

double category_crossing(const RenderAxis* category_axis, const AxisScale& scale) {
  const double low = std::min(scale.min, scale.max), high = std::max(scale.min, scale.max);
  if (category_axis) {
    const charts::ChartAxis& axis = *category_axis->axis;
    if (axis.crosses_at && std::isfinite(*axis.crosses_at)) return std::clamp(*axis.crosses_at, low, high);
    if (axis.crosses == "max") return high;
    if (axis.crosses == "min") return low;
  }
  return std::clamp(0.0, low, high);
}

void draw_category_plot_axes(ChartEmitter& emitter, const PlotView& view, const PlotArea& area) {
  const RenderAxis* value_axis = view.value_axis;
  const bool horizontal = view.family == "bar";
  const bool major_grid = !value_axis || ((*value_axis)->has_major_gridlines &&
                                          !hidden_line((*value_axis)->major_gridline_style));
  const bool minor_grid = value_axis && (*value_axis)->has_minor_gridlines &&
                          !hidden_line((*value_axis)->minor_gridline_style) && (*value_axis)->minor_unit;
  const bool deleted = value_axis && (*value_axis)->deleted;
  const TextStyle style =
      value_axis ? make_text_style(merge_text_props((*value_axis)->text_style, view.chart_props), 400, 10)
                 : make_text_style(view.chart_props, 400, 10);
  const double sv = style.size_px;

  // A value axis standing at the far end of the categories takes its labels
  // and tick marks there, as a secondary axis does.
  const bool far_side = view.secondary || value_axis_at_far_end(view);
  double axis_at, direction;
  if (horizontal) {
    axis_at = far_side ? area.y : area.y + area.height;
    direction = far_side ? -1 : 1;
  } else {
    axis_at = far_side ? area.x + area.width : area.x;
    direction = far_side ? 1 : -1;
  }
  std::optional<std::pair<double, double>> marks;  // (inward, outward)
  if (value_axis && (*value_axis)->major_tick_mark) {
    const std::string& mark = *(*value_axis)->major_tick_mark;
    if (mark == "cross") marks = {3.5, 3.5};
    if (mark == "out") marks = {0, 7};
    if (mark == "in") marks = {7, 0};
  }

  const AxisScale scale = compute_value_axis_scale(view);
  auto position = [&](double t) {
    const double f = axis_fraction(scale, t);
    return horizontal ? area.x + f * area.width : area.y + (1 - f) * area.height;
  };
  auto gridline = [&](double p, double width) {
    if (horizontal) {
      emit_line(emitter, kGridColour, p, area.y, p, area.y + area.height, width);
    } else {
      emit_line(emitter, kGridColour, area.x, p, area.x + area.width, p, width);
    }
  };

  if (minor_grid) {
    for (double t : axis_tick_values(scale, (*value_axis)->minor_unit)) gridline(position(t), 0.25);
  }
  const std::vector<double> ticks =
      axis_tick_values(scale, value_axis ? (*value_axis)->major_unit : std::optional<double>());
  const std::optional<std::string> code = value_axis_format(view);
  const size_t step = deleted ? 1 : value_label_step(ticks, code, scale, style, horizontal ? area.width : area.height,
                                                     horizontal);
  for (size_t j = ticks.size(); j-- > 0;) {
    if (!emitter.ready()) return;
    const double t = ticks[j];
    const double p = position(t);
    if (major_grid) gridline(p, 0.5);
    if (deleted || j % step != 0) continue;
    const std::string text = tick_label_text(t, code, scale.percent, tick_step(ticks));
    const double w = measure_text_width(text, sv, style.spacing_px) + 1;
    if (!horizontal && !far_side) {
      emit_text(emitter, text, style, render::TextAlign::Left, area.x - (0.6 * sv + 7) - w, p + 0.25 * sv, w);
    } else if (!horizontal) {
      emit_text(emitter, text, style, render::TextAlign::Left, area.x + area.width + 0.6 * sv + 7, p + 0.25 * sv, w);
    } else if (!far_side) {
      emit_text(emitter, text, style, render::TextAlign::Center, p - w,
                area.y + area.height + 0.6 * sv + 7 + 0.75 * sv, 2 * w);
    } else {
      emit_text(emitter, text, style, render::TextAlign::Center, p - w, area.y - (0.6 * sv + 7) - 0.25 * sv, 2 * w);
    }
    if (marks) {
      const double outer = axis_at + marks->second * direction;
      const double inner = axis_at - marks->first * direction;
      if (horizontal) {
        emit_line(emitter, kAxisColour, p, outer, p, inner, 1);
      } else {
        emit_line(emitter, kAxisColour, outer, p, inner, p, 1);
      }
    }
  }

  const double right = area.x + area.width;
  const double bottom = area.y + area.height;
  if (view.secondary) {
    if (horizontal) {
      emit_axis_line(emitter, value_axis, area.x, area.y, right, area.y);
    } else {
      emit_axis_line(emitter, value_axis, right, area.y, right, bottom);
    }
    return;
  }
  // The category axis crosses the value axis where it says (zero unless told
  // otherwise, so negative values hang below it); the value axis stands at the
  // categories' start, which a reversed category axis moves to the far side.
  const double crossing = category_crossing(view.category_axis ? view.category_axis : view.x_axis, scale);
  const double category_at = position(crossing);
  const double along = value_axis_fraction(view, area.width);
  if (horizontal) {
    // Bars run their categories upwards from the bottom.
    const double value_at = bottom - along * area.height;
    emit_axis_line(emitter, view.category_axis, category_at, area.y, category_at, bottom);
    emit_axis_line(emitter, value_axis, area.x, value_at, right, value_at);
  } else {
    const double value_at = area.x + along * area.width;
    emit_axis_line(emitter, value_axis, value_at, area.y, value_at, bottom);
    emit_axis_line(emitter, view.category_axis, area.x, category_at, right, category_at);
  }

  // The side title reads upwards along its axis, in the band the margins keep
  // for it at their outer edge; the bottom title is centred under the plot.
  const double sc = category_label_style(view).size_px;
  const std::optional<std::string>& side_title = horizontal ? view.category_title : view.value_title;
  const std::optional<std::string>& bottom_title = horizontal ? view.value_title : view.category_title;
  // Beyond the labels of its axis, however deep they reach: under the plot,
  // or over it where those labels stand there.
  double bottom_y = bottom + 0.6 * sv + 7 + 2 * sv;
  if (horizontal && far_side) {
    bottom_y = area.y - (0.6 * sv + 7) - 1.55 * sv;
  } else if (!horizontal && bottom_title && !bottom_title->empty()) {
    const CategoryLabelPlan plan = plan_plot_category_labels(view, area);
    bottom_y = plan.above ? area.y - (0.65 * sc + 7) - plan.depth - 0.3 * sv
                          : bottom + 0.6 * sc + 7 + plan.depth + sv;
  }
  auto draw_side = [&] {
    if (side_title && !side_title->empty()) {
      emit_upward_text(emitter, *side_title, style, area.x - area.left_margin + kSideTitleBaseline * sv, bottom,
                       area.height);
    }
  };
  auto draw_bottom = [&] {
    if (bottom_title && !bottom_title->empty()) {
      emit_text(emitter, *bottom_title, style, render::TextAlign::Center, area.x, bottom_y, area.width);
    }
  };
  // The value axis's title first.
  if (horizontal) {
    draw_bottom();
    draw_side();
  } else {
    draw_side();
    draw_bottom();
  }
}

}  // namespace cmx::chart_layout
