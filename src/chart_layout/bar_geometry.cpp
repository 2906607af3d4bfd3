// Bar and column plots: clustered, stacked and percent-stacked bars laid out and drawn with their labels.
#include <algorithm>
#include <cmath>

#include "chart_layout/geometry.h"

namespace cmx::chart_layout {
namespace {

std::optional<double> finite(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? v : std::nullopt;
}

// Where a bar's label stands, by its position setting: beyond the bar's end
// unless it says inside the end, inside the base or the centre.
enum class BarLabelAt : uint8_t { OutsideEnd, InsideEnd, InsideBase, Centre };

BarLabelAt bar_label_at(const SeriesView& series, uint64_t i) {
  const PointStyle* record = series.record(i);
  const LabelSettings* settings = record && record->labels ? &*record->labels
                                  : series.series->labels  ? &*series.series->labels
                                                           : nullptr;
  if (settings && settings->position) {
    if (*settings->position == "inBase") return BarLabelAt::InsideBase;
    if (*settings->position == "inEnd") return BarLabelAt::InsideEnd;
    if (*settings->position == "ctr") return BarLabelAt::Centre;
  }
  return BarLabelAt::OutsideEnd;
}

// Room between a bar's edge and its label.
constexpr double kLabelGap = 3;

// The baseline of a column's label, the column running from `base` to `end`
// (screen y): clear of the end or base by the gap, or its figures centred.
double column_label_baseline(BarLabelAt at, double base, double end, double size_px) {
  const double figures = 2 * kFigureMiddleEm * size_px;
  const bool rising = end <= base;
  // Above the edge at y, or below it.
  auto above = [&](double y) { return y - kLabelGap; };
  auto below = [&](double y) { return y + kLabelGap + figures; };
  switch (at) {
    case BarLabelAt::OutsideEnd: return rising ? above(end) : below(end);
    case BarLabelAt::InsideEnd: return rising ? below(end) : above(end);
    case BarLabelAt::InsideBase: return rising ? above(base) : below(base);
    case BarLabelAt::Centre: break;
  }
  return (base + end) / 2 + figures / 2;
}

// The left of a bar's label `width` wide, the bar running from `base` to
// `end` (screen x).
double bar_label_left(BarLabelAt at, double base, double end, double width) {
  const bool rightward = end >= base;
  auto after = [&](double x) { return x + kLabelGap; };
  auto before = [&](double x) { return x - kLabelGap - width; };
  switch (at) {
    case BarLabelAt::OutsideEnd: return rightward ? after(end) : before(end);
    case BarLabelAt::InsideEnd: return rightward ? before(end) : after(end);
    case BarLabelAt::InsideBase: return rightward ? after(base) : before(base);
    case BarLabelAt::Centre: break;
  }
  return (base + end - width) / 2;
}

}  // namespace

bool stacked_grouping(const PlotView& view) {
  const std::string grouping = plot_grouping(view);
  return grouping == "stacked" || grouping == "percentStacked";
}

BarLayout bar_layout(const PlotView& view, uint64_t n, double span) {
  const bool stacked = stacked_grouping(view);
  const double k = stacked ? 1 : static_cast<double>(std::max<size_t>(view.series.size(), 1));
  const double default_overlap = stacked ? 100 : 0;
  const std::optional<double> gap_width = view.plot ? finite((*view.plot)->gap_width) : std::nullopt;
  const std::optional<double> overlap_value = view.plot ? finite((*view.plot)->overlap) : std::nullopt;
  const double gap = std::max(gap_width.value_or(150), 0.0);
  const double overlap = std::max(overlap_value.value_or(default_overlap), -100.0);
  const double gap_fraction = gap > 500 ? 5 : gap / 100;
  const double t = overlap > 100 ? 1 : overlap / 100;
  BarLayout layout;
  layout.slot = span / static_cast<double>(n);
  const double kk = k - (k - 1) * t;
  layout.bar = std::min(std::max(span, 0.5), std::max(0.5, layout.slot / std::max(gap_fraction + kk, 0.1)));
  layout.first = std::max(layout.slot - kk * layout.bar, 0.0) / 2;
  layout.step = layout.bar * (1 - t);
  return layout;
}

std::vector<std::pair<double, double>> stack_bounds(const PlotView& view, uint64_t c) {
  const std::string grouping = plot_grouping(view);
  const bool percent = grouping == "percentStacked";
  const bool stacked = percent || grouping == "stacked";
  std::vector<std::pair<double, double>> bounds;
  bounds.reserve(view.series.size());
  double scale = 1;
  if (percent) {
    const double total = point_total(view, c);
    if (!(total > 0)) {
      bounds.assign(view.series.size(), {0, 0});
      return bounds;
    }
    scale = total;
  }
  double pos = 0, neg = 0;
  for (const SeriesView& series : view.series) {
    double v = point_value(series, c).value_or(0);
    if (!stacked) {
      bounds.emplace_back(0, v);
      continue;
    }
    if (percent) v /= scale;
    if (v < 0) {
      bounds.emplace_back(neg, neg + v);
      neg += v;
    } else {
      bounds.emplace_back(pos, pos + v);
      pos += v;
    }
  }
  return bounds;
}

void draw_bar_plot(ChartEmitter& emitter, const PlotView& view, const PlotArea& area) {
  const uint64_t n = plot_category_count(view);
  if (view.series.empty() || n == 0) return;
  const bool horizontal = view.family == "bar";
  const AxisScale scale = compute_value_axis_scale(view);
  // Bars over dates stand at their dates, each as wide as the closest two
  // dates leave room for.
  PlotArea along = area;
  if (horizontal) along.x = area.y, along.width = area.height;
  const CategoryPositions dated(view, along, n);
  const bool by_date = !dated.date_fractions.empty();
  const BarLayout layout = by_date ? bar_layout(view, 1, dated.narrowest()) : bar_layout(view, n, along.width);
  if (view.draws_axes) {
    draw_category_plot_axes(emitter, view, area);
    if (by_date && !horizontal) {
      draw_category_labels(emitter, view, area, n);
    } else {
      draw_bar_category_labels(emitter, view, area, n, layout.slot, by_date ? &dated : nullptr);
    }
  }
  const bool stacked = stacked_grouping(view);
  const double base = category_crossing(view.category_axis, scale);
  const bool reversed = categories_reversed(view);
  const uint64_t count = view.series.size();
  DeferredLabels labels;
  for (uint64_t c = 0; c < n; ++c) {
    if (!emitter.ready()) return;
    const uint64_t display = display_position(c, n, reversed);
    // Where the category's slot starts along the axis.
    const double start = by_date ? dated(display) - along.x - layout.slot / 2
                                 : static_cast<double>(display) * layout.slot;
    std::vector<std::pair<double, double>> bounds = stack_bounds(view, c);
    // Side-by-side bars stand on the category axis, wherever it crosses.
    if (!stacked) {
      for (auto& bound : bounds) bound.first = base;
    }
    const double total = point_total(view, c);
    for (uint64_t i = 0; i < count; ++i) {
      const SeriesView& series = view.series[i];
      const uint64_t k = view.series_offset + i;
      const auto [low, high] = i < bounds.size() ? bounds[i] : std::pair<double, double>{0, 0};
      const std::string colour = point_fill_colour(series, c, k);
      const bool unfilled = point_unfilled(series, c);
      const std::optional<std::string> outline = unfilled ? series_outline_colour(*series.series) : std::nullopt;
      // A bar without fill shows only its outline, when it has one.
      auto paint = [&](double bx, double by, double bw, double bh) {
        if (!unfilled) return emit_fill_rect(emitter, colour, bx, by, bw, bh);
        if (!outline) return;
        emit_line(emitter, *outline, bx, by, bx + bw, by, 1);
        emit_line(emitter, *outline, bx + bw, by, bx + bw, by + bh, 1);
        emit_line(emitter, *outline, bx + bw, by + bh, bx, by + bh, 1);
        emit_line(emitter, *outline, bx, by + bh, bx, by, 1);
      };
      // A reversed category axis mirrors the series within each category too:
      // the first series stays next to the axis origin.
      const uint64_t place = stacked ? 0 : reversed ? count - 1 - i : i;
      const double pos = static_cast<double>(place) * layout.step + start + layout.first;
      const BarLabelAt at = bar_label_at(series, c);
      // A label inside a filled bar reads against its colour.
      const std::string backdrop = at != BarLabelAt::OutsideEnd && !unfilled ? colour : std::string();
      // A slot past the series' points (one a scatter on the same axes
      // added) shows no bar; a missing value inside them stands at zero.
      const bool has_value = c < series.series->point_count();
      if (!horizontal) {
        const double x = area.x + pos;
        const double y_low = area.y + (1 - axis_fraction(scale, low)) * area.height;
        const double y_high = area.y + (1 - axis_fraction(scale, high)) * area.height;
        if (layout.bar > 0 && has_value) {
          const double top = std::isnan(std::min(y_low, y_high)) ? y_low : std::min(y_low, y_high);
          paint(x, top, layout.bar, std::max(std::fabs(y_low - y_high), 1.0));
        }
        // As wide as its text, so nothing of it is cut; a bar that hangs down
        // has its label below its end, mirroring one that stands up.
        const std::optional<LabelExtent> extent = data_label_extent(view, series, c, total);
        if (!extent) continue;
        const double box = std::max(layout.bar, extent->width + 4);
        labels.data(series, k, c, true, area.x + pos + (layout.bar - box) / 2,
                    column_label_baseline(at, y_low, y_high, extent->size_px), box, total, backdrop);
      } else {
        const double y = area.y + pos;
        const double x_low = area.x + axis_fraction(scale, low) * area.width;
        const double x_high = area.x + axis_fraction(scale, high) * area.width;
        if (x_high != x_low && layout.bar > 0 && has_value) {
          const double left = std::isnan(std::min(x_low, x_high)) ? x_low : std::min(x_low, x_high);
          paint(left, y, std::fabs(x_high - x_low), layout.bar);
        }
        // Level with the bar's middle; a bar reaching left has its label left
        // of its end.
        const std::optional<LabelExtent> extent = data_label_extent(view, series, c, total);
        if (!extent) continue;
        const double width = extent->width + 4;
        const double baseline = y + layout.bar / 2 + kFigureMiddleEm * extent->size_px;
        labels.data(series, k, c, at == BarLabelAt::Centre, bar_label_left(at, x_low, x_high, width), baseline, width,
                    total, backdrop);
      }
    }
  }
  labels.draw(emitter, view);
}

}  // namespace cmx::chart_layout
