// Value and x axis scales: their range, step and tick values, values mapped to pixels, and the plot's margins.
#include "chart_layout/axes.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/number_text.h"
#include "base/unicode.h"
#include "chart_layout/label_numbers.h"

namespace cmx::chart_layout {

using unicode::count_scalars;
using unicode::decode_utf8;
using unicode::is_white_space;
namespace {

// The share of the x values' range a bubble chart's axis reaches past them.
constexpr double kBubbleAxisPad = 0.15;
// The share a scatter's axis reaches past its x values, a value axis's headroom.
constexpr double kScatterAxisPad = 0.05;


// Floor for the argument of the logarithm in map_axis_value, so that zero or a negative never
// reaches std::log.
constexpr double kSmallestNormal = 2.2250738585072014e-308;

// A stated limit that is NaN or infinite is treated as not stated.
std::optional<double> finite_or_none(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? v : std::nullopt;
}

bool positive_finite(const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0; }

// Negative zero compares equal to 0 and comes out as plain zero; rounding -0.3 up by a step of 1
// would otherwise leave -0.
double plus_zero(double v) { return v == 0 ? 0.0 : v; }

// floor(v / step + 1e-9) × step, when finite.
void round_down(double& v, double step) {
  // The 1e-9 forgives division error: 0.3 / 0.1 is 2.9999999999999996, which would floor to 2
  // steps instead of 3. When the quotient or product is not finite, v keeps its value.
  const double q = std::floor(v / step + 1e-9);
  const double r = q * step;
  if (std::isfinite(q) && std::isfinite(r)) v = plus_zero(r);
}
void round_up(double& v, double step) {
  // Mirror of round_down: a quotient of 3.0000000000000004 stays at 3 steps instead of gaining a
  // fourth.
  const double q = std::ceil(v / step - 1e-9);
  const double r = q * step;
  if (std::isfinite(q) && std::isfinite(r)) v = plus_zero(r);
}

// A missing point counts as 0, which adds nothing to a stack and lies within a range that starts
// at 0 anyway.
double value_at(const SeriesView& view, uint64_t i) { return point_value(view, i).value_or(0); }

std::optional<double> axis_major(const RenderAxis* axis) {
  if (!axis) return std::nullopt;
  return (*axis)->major_unit;
}

// Returns a view into the caller's text, so it must not outlive it. Decoding whole scalars lets
// white space beyond ASCII be trimmed too; text that is all white space gives an empty view.
std::string_view trimmed(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t next = start;
    if (!is_white_space(decode_utf8(text, next))) break;
    start = next;
  }
  text.remove_prefix(start);
  // Trailing white space: walk forward and remember the last non-space end.
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    const char32_t cp = decode_utf8(text, pos);
    if (!is_white_space(cp)) end = pos;
  }
  return text.substr(0, end);
}

}  // namespace

// Both ends start at 0, so zero is part of the range whatever the data: values from 5 to 9 give
// {0, 9}. The points read are capped by kMaxScalePoints to bound the work on huge series.
std::pair<double, double> value_data_range(const PlotView& view) {
  const std::string grouping = plot_grouping(view);
  double data_max = 0;
  double data_min = 0;
  if (grouping == "stacked" || grouping == "percentStacked") {
    uint64_t n = 0;
    for (const SeriesView& s : view.series) n = std::max<uint64_t>(n, s.series->point_count());
    n = std::min(n, kMaxScalePoints);
    for (uint64_t i = 0; i < n; ++i) {
      // Values above and below zero pile up separately: 3, -2 and 4 reach 7 upwards and -2
      // downwards.
      double positive = 0, negative = 0, magnitude = 0;
      for (const SeriesView& s : view.series) {
        const double v = value_at(s, i);
        if (v > 0) {
          positive += v;
        } else {
          negative += v;
        }
        magnitude += std::fabs(v);
      }
      if (grouping == "stacked") {
        data_max = std::max(data_max, positive);
        data_min = std::min(data_min, negative);
      } else if (magnitude > 0) {
        // The magnitude is the positive sum less the negative one, so 1 + negative / magnitude is
        // the positive share. With 3 and -1 the magnitude is 4, giving 0.75 and -0.25.
        data_max = std::max(data_max, 1 + negative / magnitude);
        data_min = std::min(data_min, negative / magnitude);
      }
    }
    // With nothing above zero, the percent scale still reaches 100%.
    if (grouping == "percentStacked" && data_max <= 0) data_max = 1;
  } else {
    // One budget for all series together, not one for each.
    uint64_t remaining = kMaxScalePoints;
    for (const SeriesView& s : view.series) {
      const uint64_t count =
          std::min<uint64_t>(remaining, std::max(s.series->values().size(), s.series->points.size()));
      remaining -= count;
      for (uint64_t i = 0; i < count; ++i) {
        const double v = value_at(s, i);
        data_max = std::max(data_max, v);
        data_min = std::min(data_min, v);
      }
    }
  }
  return {data_min, data_max};
}

// The order matters: limits are settled first, then headroom is added, then the step is taken from
// the widened range, and last the ends are rounded to that step. Headroom and rounding leave
// stated limits alone. measure_plot_margins calls this as well, to size the labels.
AxisScale compute_value_axis_scale(const PlotView& view) {
  AxisScale scale;
  scale.percent = plot_grouping(view) == "percentStacked";
  const auto [data_min, data_max] = view.shared_data_range ? *view.shared_data_range : value_data_range(view);

  std::optional<double> explicit_min, explicit_max;
  if (view.value_axis) {
    explicit_min = finite_or_none((*view.value_axis)->min);
    explicit_max = finite_or_none((*view.value_axis)->max);
  } else if (view.fallback_scaling) {
    explicit_min = finite_or_none(view.fallback_scaling->min);
    explicit_max = finite_or_none(view.fallback_scaling->max);
  }
  double max = explicit_max.value_or(data_max);
  double min = explicit_min.value_or(data_min);
  // A stated minimum of 10 over data that reach 4 gives 10 to 11. The next line takes what this
  // cannot mend, such as an infinite span or a minimum so large that adding 1 does not change it.
  if (min >= max) max = min + 1;
  if (!std::isfinite(max - min) || min == max || min > max) min = 0, max = 1;

  const std::optional<double> log_base = view.value_axis ? (*view.value_axis)->log_base : std::nullopt;
  // A logarithm needs a minimum above 0. value_data_range never returns one, so without a shared
  // range only a stated minimum can turn this on.
  if (log_base && std::isfinite(*log_base) && *log_base > 1 && min > 0) {
    scale.logarithmic = true;
    scale.log_base = *log_base;
  } else {
    // Headroom of 5% beyond the data, except at an end that sits on zero or was stated. Data from
    // 0 to 97 reach 101.85, which a step of 20 then rounds up to 120.
    const double d = (max - min) * 0.05;
    if (!explicit_max && max > 0) max += d;
    if (!explicit_min && min < 0) min -= d;
  }

  const std::optional<double> unit = axis_major(view.value_axis);
  if (positive_finite(unit)) {
    scale.major = *unit;
  } else {
    const double t = max - min;
    if (std::isfinite(t) && t > 0) {
      // h is a power of ten that leaves t / h between about 3.2 and 31.6, so that h, 2h or 5h
      // splits the range into roughly 3 to 10 steps. For 101.85, h is 10 and the ratio 10.2, so
      // the step is 20; for 250 it is 50.
      const double h = std::pow(10.0, std::round(std::log10(t)) - 1);
      scale.major = t / h >= 20 ? h * 5 : t / h >= 10 ? h * 2 : h;
    } else {
      scale.major = 1;
    }
  }
  // Rounding to multiples of a linear step could take a logarithmic minimum down to 0.
  if (!scale.logarithmic) {
    if (!explicit_min) round_down(min, scale.major);
    if (!explicit_max) round_up(max, scale.major);
  }
  scale.min = min;
  scale.max = max;
  scale.reversed = view.value_axis && (*view.value_axis)->reversed;
  return scale;
}

// Unlike the value axis, the range need not include zero. The width only decides how many steps to
// aim for when the axis states no major unit.
AxisScale compute_x_axis_scale(const PlotView& view, double width) {
  AxisScale scale;
  bool counted = false;
  double min = 0, max = 1;
  uint64_t remaining = kMaxScalePoints;
  for (const SeriesView& s : view.series) {
    const std::span<const double> xs = s.series->x_values();
    const uint64_t count = std::min<uint64_t>(remaining, xs.size());
    remaining -= count;
    for (uint64_t i = 0; i < count; ++i) {
      // An x counts only when its point has a value too, so points without one do not stretch the
      // axis.
      if (!std::isfinite(xs[i]) || !point_value(s, i)) continue;
      if (!counted) min = max = xs[i], counted = true;
      min = std::min(min, xs[i]);
      max = std::max(max, xs[i]);
    }
  }
  const RenderAxis* axis = view.x_axis;
  const bool states_min = axis && (*axis)->min.has_value();
  const bool states_max = axis && (*axis)->max.has_value();
  if (axis) {
    if (auto v = finite_or_none((*axis)->min)) min = *v;
    if (auto v = finite_or_none((*axis)->max)) max = *v;
  }
  const bool valid = min < max && std::isfinite(max - min);
  // When min is not below max, the scale runs from the lower of min and 0 to one above that. It
  // then gets no padding and no logarithm.
  if (!valid) {
    const double m = std::min(min, 0.0);
    min = m;
    max = 1 + m;
  }
  if (valid && counted) {
    // Round bounds outside the data, as a value axis has: no point on the
    // plot's border. Bubbles, which stand half outside a scale that ends at
    // their centres, take more room; neither goes below zero unless the data
    // do.
    const double pad = (view.family == "bubble" ? kBubbleAxisPad : kScatterAxisPad) * (max - min);
    // Scatter data from 1 to 21 have a pad of 1 and give 0 to 22; bubbles from 2 to 22 have a pad
    // of 3 and give 0 to 25, as the low end stops at zero.
    if (!states_min) min = min >= 0 ? std::max(0.0, min - pad) : min - pad;
    if (!states_max) max += pad;
  }
  const std::optional<double> log_base = axis ? (*axis)->log_base : std::nullopt;
  // The test sees the padded minimum, so a range that the padding took down to 0 stays linear.
  if (log_base && std::isfinite(*log_base) && *log_base > 1 && valid && min > 0) {
    scale.logarithmic = true;
    scale.log_base = *log_base;
  }
  const std::optional<double> unit = axis_major(axis);
  if (positive_finite(unit)) {
    scale.major = *unit;
  } else {
    // Aims at one step for each 20 units of width, held between 2 and 12: a width of 160 asks for
    // 8 steps, 300 for 12.
    const double c = std::isfinite(width) ? std::clamp(width / 20, 2.0, 12.0) : 4.0;
    const double raw = (max - min) / c;
    scale.major = 1;
    if (std::isfinite(raw) && raw > 0) {
      const double p = std::pow(10.0, std::floor(std::log10(raw)));
      // u is the raw step scaled to between 1 and 10, then raised to the next of 1, 2, 5 or 10.
      // The factor just below 1 keeps a raw step of exactly 2 from slipping to 5 through rounding
      // error. A range of 110 in 8 steps is 13.75 raw, so the step is 20.
      const double u = raw / p * 0.999999999;
      const double step = u <= 1 ? p : u <= 2 ? p * 2 : u <= 5 ? p * 5 : p * 10;
      if (std::isfinite(step) && step != 0) scale.major = step;
    }
  }
  if (!scale.logarithmic) {
    if (!states_min) round_down(min, scale.major);
    if (!states_max) round_up(max, scale.major);
  }
  scale.min = min;
  scale.max = max;
  scale.reversed = axis && (*axis)->reversed;
  return scale;
}

// Tries powers of the base, then even steps, then quarters of the range, moving on whenever a way
// yields fewer than two ticks. The result is therefore never empty, which measure_plot_margins
// relies on when it takes the last tick.
std::vector<double> axis_tick_values(const AxisScale& scale, std::optional<double> step) {
  std::vector<double> ticks;
  if (scale.logarithmic) {
    const double lb = std::log(scale.log_base);
    // Only whole exponents inside the range count: from 5 to 2000 in base 10 they run from 1 to 3,
    // giving 10, 100 and 1000. A range of 20 to 80 holds none and falls through to even steps.
    const double first = std::ceil(std::log(scale.min) / lb);
    const double last = std::floor(std::log(scale.max) / lb);
    if (std::isfinite(first) && std::isfinite(last) && last - first < static_cast<double>(kMaxTicks)) {
      for (double k = first; k <= last; ++k) {
        const double v = std::pow(scale.log_base, k);
        if (std::isfinite(v)) ticks.push_back(v);
      }
      if (ticks.size() >= 2) return ticks;
      ticks.clear();
    }
  }
  const double s = step && std::isfinite(*step) && *step > 0 ? *step : scale.major;
  if (std::isfinite(s) && s > 0) {
    // Needs at least one whole step within the range and fewer than kMaxTicks, checked before the
    // loop so that a tiny step cannot yield a truncated axis.
    const double n = std::floor((scale.max - scale.min) / s);
    if (n >= 1 && n < static_cast<double>(kMaxTicks)) {
      for (size_t i = 0; i < kMaxTicks; ++i) {
        // Each tick is multiplied out from the minimum rather than added to the last, so errors do
        // not pile up; the slack of 1e-9 of a step keeps a final tick that lands a hair past the
        // maximum. Ticks start at the minimum itself: 5 with a step of 10 gives 5, 15, 25.
        const double v = scale.min + static_cast<double>(i) * s;
        if (!std::isfinite(v) || v > scale.max + 1e-9 * s) break;
        ticks.push_back(v);
      }
      if (ticks.size() >= 2) return ticks;
      ticks.clear();
    }
  }
  const double span = scale.max - scale.min;
  return {scale.min + span * 0, scale.min + span * 0.25, scale.min + span * 0.5, scale.min + span * 0.75, scale.max};
}

// Turns a value into a share t of the scale and then into a pixel; values outside the scale land
// on its ends. Vertical positions are flipped because pixels grow downwards. With a start of 10, a
// length of 200 and a scale of 0 to 50, the value 20 has t = 0.4: 90 across, or 130 down.
double map_axis_value(const AxisScale& scale, double x, double y, double width, double height, bool horizontal,
                      double value) {
  double t;
  if (scale.logarithmic && scale.log_base > 1 && scale.min > 0 && scale.min < scale.max) {
    const double v = std::isnan(value) || value < scale.min ? scale.min : value;
    const double lb = std::log(scale.log_base);
    auto lg = [&](double a) { return std::log(std::max(a, kSmallestNormal)) / lb; };
    t = (lg(v) - lg(scale.min)) / (lg(scale.max) - lg(scale.min));
  } else {
    t = (value - scale.min) / (scale.max - scale.min);
  }
  // Must come before the clamp, which would let a NaN through, as a scale of no length can
  // produce. Reversal follows, so such a value still lands at the minimum's end.
  if (!std::isfinite(t)) t = 0;
  t = std::clamp(t, 0.0, 1.0);
  if (scale.reversed) t = 1 - t;
  return horizontal ? x + t * width : y + (1 - t) * height;
}

// Adds up the room for labels, titles and gaps around the plot. It derives the scales and ticks
// itself, so the texts it measures depend on the same rules as compute_value_axis_scale and
// axis_tick_values. A plot without series keeps the default margins.
ChartMargins measure_plot_margins(const PlotView& view, double frame_width) {
  ChartMargins margins;
  if (view.series.empty()) return margins;
  const TextStyle value_style =
      view.value_axis ? make_text_style(merge_text_props((*view.value_axis)->text_style, view.chart_props), 400, 10)
                      : make_text_style(view.chart_props, 400, 10);
  const double sv = value_style.size_px;
  const double spv = value_style.spacing_px;

  const bool value_labels = !(view.value_axis && (*view.value_axis)->deleted);
  double widest_value = 0;
  double last_value_width = 0;
  if (value_labels) {
    const AxisScale scale = compute_value_axis_scale(view);
    const std::optional<std::string> code = value_axis_format(view);
    const std::vector<double> ticks = axis_tick_values(scale, axis_major(view.value_axis));
    for (double tick : ticks) {
      // Holds the last tick's width once the loop ends, which the bar case below needs on its own;
      // the widest one sizes a column of labels.
      last_value_width =
          measure_text_width(tick_label_text(tick, code, scale.percent, tick_step(ticks)), sv, spv) + 1;
      widest_value = std::max(widest_value, last_value_width);
    }
  }
  const double wv = 9.5 + widest_value;

  const bool category_labels_shown = !(view.category_axis && (*view.category_axis)->deleted);
  const TextStyle category_style = category_label_style(view);
  const double sc = category_style.size_px;
  const uint64_t n = std::min(plot_category_count(view), kMaxScalePoints);
  const bool category_labels = category_labels_shown && n > 0;
  size_t most_lines = 0;
  double widest_line = 0;
  const bool bar = view.family == "bar";
  if (category_labels) {
    // The first series with a category at i never moves back as i grows, so
    // one cursor replaces a walk over the series per label.
    size_t first = 0;
    for (uint64_t i = 0; i < n; ++i) {
      while (first < view.series.size() && view.series[first].series->categories().size() <= i) ++first;
      // A position that has no category in any series is labelled by its number, counted from 1.
      const std::string label = format_category(
          first < view.series.size() ? view.series[first].series->categories()[i] : format_u64(i + 1),
          view.category_format);
      size_t lines = 0;
      std::string_view rest = label;
      // Counts lines without copying the label. An empty label has none, a final line break adds
      // none, and a blank line in the middle counts.
      while (!rest.empty()) {
        const size_t cut = rest.find('\n');
        const std::string_view line = rest.substr(0, cut);
        ++lines;
        // Only bar plots set category labels beside the plot, where width matters; elsewhere the
        // number of lines decides the room.
        if (bar) {
          widest_line = std::max(widest_line, measure_text_width(trimmed(line), sc, category_style.spacing_px) + 1);
        }
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
      }
      most_lines = std::max(most_lines, lines);
    }
  }
  // Each line after the first adds 1.2 text sizes: three lines give 3.4.
  const double line_factor = 1 + 1.2 * static_cast<double>(most_lines > 1 ? most_lines - 1 : 0);
  const bool value_title = view.value_title && !view.value_title->empty();
  const bool category_title = view.category_title && !view.category_title->empty();
  const double bv = value_title ? 1.4 * sv : 0;
  const double bc = category_title ? 1.4 * sv : 0;

  double e = 0;
  if (bar) {
    // Half of the last label hangs out past the plot's right edge, as the value labels of a bar
    // plot run along its width.
    if (value_labels) e = last_value_width / 2;
  } else if ((view.family == "scatter" || view.family == "bubble") &&
             !(view.x_axis && (*view.x_axis)->deleted)) {
    const AxisScale xs = compute_x_axis_scale(view, frame_width);
    const std::vector<double> ticks = axis_tick_values(xs, axis_major(view.x_axis));
    const std::optional<std::string> code = view.x_axis ? (*view.x_axis)->number_format : std::nullopt;
    const std::string label = tick_label_text(ticks.back(), code, xs.percent, tick_step(ticks));
    e = measure_text_width(label, view.body_style->size_px, view.body_style->spacing_px) / 2;
  }

  // Labels of an axis at the far end of the other take their room there,
  // with the axis's title.
  const bool far_values = value_labels && value_axis_at_far_end(view);
  const bool far_categories = category_labels && category_axis_at_far_end(view);
  double far_right = 0;
  if (bar) {
    // With categories at the near side, a widest line of 40 and text of size 10 take 40 + 9.5 + 6
    // + 7 = 62.5, plus the title.
    margins.left = far_categories ? 14.1 + bc : (category_labels ? widest_line + 9.5 + 0.6 * sc + 7 : 14.1) + bc;
    margins.top = far_values ? sv + 0.6 * sv + 7 + 2 + bv : 4.6;
    margins.bottom = far_values ? 14.1 : (value_labels ? sv + 0.6 * sv + 7 + 9.5 : 14.1) + bv;
    if (far_categories) far_right = widest_line + 0.6 * sc + 7;
  } else {
    // wv already holds the outer 9.5, so labels 30 wide in size 10 come to 39.5 + 6 + 7 = 52.5
    // before the title.
    margins.left = (value_labels && !far_values ? wv + 0.6 * sv + 7 : 14.1) + bv;
    // Leaves room for the upper half of a top label: size 20 needs 9.3, while size 10 needs only
    // 4.3 and keeps the minimum of 4.6.
    margins.top = value_labels ? std::max(4.6, 0.5 * sv - 0.7) : 4.6;
    margins.bottom = (category_labels && !far_categories ? line_factor * sc + 0.6 * sc + 7 + 9.5 : 14.1) + bc;
    if (far_categories) margins.top = std::max(margins.top, line_factor * sc + 0.65 * sc + 7 + 2) + bc;
    if (far_values) far_right = widest_value + 0.6 * sv + 7;
  }
  if (view.family == "surface") {
    // A surface names its series, the rows of its cells, along its series
    // axis at the left, where other plots write their values.
    const TextStyle style = view.body_style ? *view.body_style : TextStyle{};
    double widest_name = 0;
    for (const SeriesView& series : view.series) {
      if (const auto name = series.series->name()) {
        widest_name = std::max(widest_name, measure_text_width(cut_chart_text(*name), style.size_px,
                                                               style.spacing_px) + 1);
      }
    }
    // Replaces the left margin set above instead of adding to it; unnamed series take no room, and
    // with no names at all the plain 14.1 remains.
    margins.left = (widest_name > 0 ? widest_name + kSurfaceNameGap + 7 : 14.1) + bv;
  }
  margins.right = 4.6 + e + far_right;
  // The same overhang and far labels as above, without the outer 4.6.
  margins.right_with_legend = e + far_right;
  return margins;
}

}  // namespace cmx::chart_layout
