// Pie, doughnut and radar plots: slices and rings with their labels, and radar spokes and series.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "chart_layout/category_label_plan.h"
#include "chart_layout/geometry.h"

namespace cmx::chart_layout {
namespace {

using render::PathElement;
using render::PathOp;
using Points = std::vector<std::pair<double, double>>;

constexpr double kTwoPi = 2 * std::numbers::pi;
// Steps of a full turn; a sweep of many turns is not walked further.
constexpr double kTurnSteps = 48;
constexpr double kMaxSliceSteps = 48 * 64;
// The box of a spoke's label.
constexpr double kRadarLabelWidth = 32;
// Slice labels placed, at most: each is checked against those before it, and
// far fewer fit any chart.
constexpr size_t kMaxSliceLabels = 512;
// Beyond this many placed labels, a label with no place near its slice is
// not searched for across the whole box.
constexpr size_t kMaxScannedLabels = 64;

PathElement at(PathOp op, double x, double y) { return {op, 0, 0, 0, 0, x, y}; }

const LabelSettings* settings_of(const SeriesView& series, uint64_t i) {
  const PointStyle* record = series.record(i);
  if (record && record->labels) return &*record->labels;
  return series.series->labels ? &*series.series->labels : nullptr;
}

// From each point to the next, closing the ring from three points on.
void emit_ring(ChartEmitter& emitter, const Points& points, std::string_view colour, double width) {
  const size_t m = points.size();
  if (m < 2) return;
  const size_t segments = m == 2 ? 1 : m;
  for (size_t t = 0; t < segments; ++t) {
    const auto& [x1, y1] = points[t];
    const auto& [x2, y2] = points[(t + 1) % m];
    emit_line(emitter, colour, x1, y1, x2, y2, width);
  }
}

// A slice label's box: left, top, right, bottom; `on_slice` when it lies
// wholly on its slice.
struct LabelBox {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool on_slice = false;
  bool meets(const LabelBox& other, double gap) const {
    return x0 < other.x1 + gap && other.x0 < x1 + gap && y0 < other.y1 + gap && other.y0 < y1 + gap;
  }
};

// Whether the box lies on the slice between radii `r_in` and `r` from
// (sx, sy) and angles a0 to a1, a pixel clear of its edges: a label there
// reads against the slice alone.
bool box_on_slice(const LabelBox& box, double sx, double sy, double r, double r_in, double a0, double a1) {
  constexpr double kClear = 1;
  for (const double x : {box.x0, box.x1}) {
    for (const double y : {box.y0, box.y1}) {
      const double dx = x - sx, dy = y - sy;
      const double rho = std::hypot(dx, dy);
      if (rho > r - kClear || (r_in > 0 && rho < r_in + kClear)) return false;
      if (a1 - a0 >= kTwoPi || rho < kClear) continue;
      // The corner's angle after a0, and its distance from the slice's two edges.
      double a = std::atan2(dy, dx) - a0;
      a -= kTwoPi * std::floor(a / kTwoPi);
      if (a > a1 - a0 || rho * std::sin(std::min(a, std::numbers::pi / 2)) < kClear ||
          rho * std::sin(std::min(a1 - a0 - a, std::numbers::pi / 2)) < kClear) {
        return false;
      }
    }
  }
  // A slice narrower than a half turn is convex: its corners inside keep the
  // whole box inside. A wider one could still cut across the box's middle
  // only through the centre, which the corners' radii keep clear of.
  return true;
}

// A leader line from a slice's rim to its label, when the label stands off.
struct LeaderLine {
  double x1, y1, x2, y2;
};
constexpr std::string_view kLeaderColour = "#808080";
constexpr double kLeaderWidth = 0.75;
// Labels nearer the rim than this need no line to show whose they are.
constexpr double kLeaderMinLength = 6;

// Where a slice's label goes: where its position puts it (`factor` of the
// way from the ring's inner radius `r_in`, 0 for a pie, to its outer `r`,
// along the slice's middle) when the slice is wide enough there, else just
// clear of the pie's rim, else a line or two aside or further out, else over
// the slice though it spills; always inside the content box, and never over
// a label placed before it. A ring with rings around it (`outermost` false)
// keeps its labels on itself: beside the middle when it is taken. None when
// no place is free.
std::optional<LabelBox> place_slice_label(const LabelExtent& extent, const ContentBox& box,
                                          const std::vector<LabelBox>& placed, double sx, double sy, double r,
                                          double r_in, bool outermost, double a0, double sweep, double factor) {
  constexpr double kGap = 2;
  const double mid = a0 + sweep / 2;
  const double w = std::min(extent.width + 4, box.width), h = std::min(extent.height, box.height);
  const double c = std::cos(mid), s = std::sin(mid);
  // Out from the centre until the box's near corner clears the rim.
  const double clear = r + 4 + std::fabs(c) * w / 2 + std::fabs(s) * h / 2;
  const bool inside = factor < 1 || !outermost;
  const double reach = r_in + std::min(factor, 1.0) * (r - r_in);
  // (reach along the middle, shift across it, in pixels)
  std::vector<std::pair<double, double>> spots;
  const double chord = 2 * reach * std::sin(std::min(sweep, std::numbers::pi) / 2);
  // On the slice only where the whole label fits on it: a label across a
  // thin slice's edges reads against neither colour.
  const LabelBox at_reach{sx + reach * c - w / 2, sy + reach * s - h / 2, sx + reach * c + w / 2,
                          sy + reach * s + h / 2};
  const bool fits = inside && box_on_slice(at_reach, sx, sy, r, r_in, a0, a0 + sweep);
  if (fits) spots.emplace_back(reach, 0);
  if (outermost) {
    for (int k = 0; k < 4; ++k) {
      for (int shift = 0; shift <= 12; ++shift) {
        // 0, 1, -1, 2, -2, ... lines across the middle.
        spots.emplace_back(clear + k * h, (shift % 2 == 1 ? 1 : -1) * ((shift + 1) / 2) * (h + kGap));
      }
    }
  } else {
    for (int shift = chord >= w ? 1 : 0; shift <= 4; ++shift) {
      spots.emplace_back(reach, (shift % 2 == 1 ? 1 : -1) * ((shift + 1) / 2) * (h + kGap));
    }
    // An inner ring has no outside: over the slice after all, though it spills.
    if (!fits) spots.emplace_back(reach, 0);
  }
  for (size_t k = 0; k < spots.size(); ++k) {
    const auto& [rho, shift] = spots[k];
    const double px = sx + rho * c - shift * s, py = sy + rho * s + shift * c;
    const double bx = std::clamp(px, box.x + w / 2, std::max(box.x + w / 2, box.x + box.width - w / 2));
    const double by = std::clamp(py, box.y + h / 2, std::max(box.y + h / 2, box.y + box.height - h / 2));
    LabelBox candidate{bx - w / 2, by - h / 2, bx + w / 2, by + h / 2};
    if (std::none_of(placed.begin(), placed.end(), [&](const LabelBox& b) { return b.meets(candidate, kGap); })) {
      candidate.on_slice = fits && k == 0 && bx == px && by == py;
      return candidate;
    }
  }
  // Crowded: anywhere free in the content box, nearest the rim at the
  // slice's middle, off the pie where it can be, rather than no label.
  if (placed.size() > kMaxScannedLabels) return std::nullopt;
  const double ax = sx + r * c, ay = sy + r * s;
  std::optional<LabelBox> best;
  double best_cost = std::numeric_limits<double>::infinity();
  const double step_x = std::max(w / 4, 1.0), step_y = std::max(h / 2, 1.0);
  for (double top = box.y; top + h <= box.y + box.height + 0.01; top += step_y) {
    for (double left = box.x; left + w <= box.x + box.width + 0.01; left += step_x) {
      const LabelBox candidate{left, top, left + w, top + h};
      if (std::any_of(placed.begin(), placed.end(), [&](const LabelBox& b) { return b.meets(candidate, kGap); })) {
        continue;
      }
      // The box's nearest point to the centre: inside the pie costs more.
      const double nx = std::clamp(sx, left, left + w) - sx, ny = std::clamp(sy, top, top + h) - sy;
      const double over_pie = std::hypot(nx, ny) < r ? 4 * r : 0;
      const double cost = std::hypot(left + w / 2 - ax, top + h / 2 - ay) + over_pie;
      if (cost < best_cost) best = candidate, best_cost = cost;
    }
  }
  return best;
}

}  // namespace

std::vector<PathElement> slice_path(double cx, double cy, double r, double r_in, double a0, double a1) {
  const double sweep = a1 - a0;
  double steps = std::ceil(std::fabs(sweep) / kTwoPi * kTurnSteps);
  steps = std::isnan(steps) ? 2 : std::clamp(steps, 2.0, kMaxSliceSteps);
  const int n = static_cast<int>(steps);
  auto point = [&](PathOp op, double a, double rho) { return at(op, cx + rho * std::cos(a), cy + rho * std::sin(a)); };
  std::vector<PathElement> path;
  path.reserve(2 * static_cast<size_t>(n) + 4);
  if (r_in > 0) {
    path.push_back(point(PathOp::MoveTo, a0, r));
    for (int k = 1; k <= n; ++k) path.push_back(point(PathOp::LineTo, a0 + k * sweep / n, r));
    path.push_back(point(PathOp::LineTo, a1, r_in));
    for (int k = n - 1; k >= 0; --k) path.push_back(point(PathOp::LineTo, a0 + k * sweep / n, r_in));
  } else {
    path.push_back(at(PathOp::MoveTo, cx, cy));
    path.push_back(point(PathOp::LineTo, a0, r));
    for (int k = 1; k <= n; ++k) path.push_back(point(PathOp::LineTo, a0 + k * sweep / n, r));
  }
  path.push_back({PathOp::Close});
  return path;
}

// One series as slices between radii `r_in` and `r` (a pie's from the
// centre), starting at `start` radians.
void draw_slices(ChartEmitter& emitter, const PlotView& view, const ContentBox& box, const SeriesView& series,
                 double cx, double cy, double r, double r_in, bool outermost, double start, DeferredLabels& labels,
                 std::vector<LabelBox>& placed, std::vector<LeaderLine>& leaders) {
  const uint64_t count = std::min<uint64_t>(
      std::max<uint64_t>(series.series->points.size(), series.series->values().size()), kMaxSeriesPoints);
  if (emitter.remaining == 0) return;
  double total = -0.0;
  uint64_t positives = 0;
  for (uint64_t i = 0; i < count && positives < emitter.remaining; ++i) {
    const double v = point_value(series, i).value_or(0);
    if (v > 0) total += v, ++positives;
  }
  if (!(total > 0)) return;
  double theta = start;
  uint64_t i = 0;
  for (uint64_t counter = emitter.remaining; counter > 0; --counter) {
    double v = 0;
    while (i < count && !((v = point_value(series, i).value_or(0)) > 0)) ++i;
    if (i >= count) break;
    const double sweep = v / total * kTwoPi;
    const double mid = theta + sweep / 2;
    const PointStyle* record = series.record(i);
    const double explosion =
        record && record->explosion && std::isfinite(*record->explosion) ? std::clamp(*record->explosion, 0.0, 400.0)
                                                                         : 0;
    const double offset = explosion * r / 100;
    const double sx = cx + offset * std::cos(mid), sy = cy + offset * std::sin(mid);
    if (!point_unfilled(series, i)) {
      emit_path(emitter, render::Rect{}, slice_path(sx, sy, r, r_in, theta, theta + sweep),
                point_fill_colour(series, i, i), ChartDrawOp::Stroke{"#FFFFFF", 1});
    } else if (const std::optional<std::string> outline = series_outline_colour(*series.series)) {
      emit_path(emitter, render::Rect{}, slice_path(sx, sy, r, r_in, theta, theta + sweep), kTransparent,
                ChartDrawOp::Stroke{*outline, 1});
    }
    const LabelSettings* settings = settings_of(series, i);
    // Of the way out across the slice: a ring's labels stand midway on it.
    double factor = r_in > 0 ? 0.5 : 0.62;
    if (settings && settings->position) {
      if (*settings->position == "outEnd") factor = 1.15;
      if (*settings->position == "inEnd") factor = 0.8;
      if (*settings->position == "ctr") factor = 0.5;
    }
    const std::optional<LabelExtent> extent =
        placed.size() < kMaxSliceLabels ? data_label_extent(view, series, i, total) : std::nullopt;
    if (extent) {
      if (const std::optional<LabelBox> spot = place_slice_label(*extent, box, placed, sx, sy, r, r_in, outermost,
                                                                    theta, sweep, factor)) {
        placed.push_back(*spot);
        // On its slice, the label reads against the slice's colour.
        labels.data(series, i, i, true, spot->x0, (spot->y0 + spot->y1) / 2 + 0.35 * extent->size_px,
                    spot->x1 - spot->x0, total, spot->on_slice ? point_fill_colour(series, i, i) : std::string());
        if (!spot->on_slice && outermost && settings && settings->show_leader_lines) {
          // From the rim at the slice's middle to the nearest point of the label.
          const double rx = sx + r * std::cos(mid), ry = sy + r * std::sin(mid);
          const double lx = std::clamp(rx, spot->x0, spot->x1), ly = std::clamp(ry, spot->y0, spot->y1);
          if (std::hypot(lx - rx, ly - ry) >= kLeaderMinLength) leaders.push_back({rx, ry, lx, ly});
        }
      }
    }
    theta += sweep;
    ++i;
  }
}

void draw_pie_plot(ChartEmitter& emitter, const PlotView& view, const ContentBox& box) {
  if (view.series.empty()) return;
  const double m = std::min(box.width, box.height);
  const double r = std::max(0.45 * m, std::max(0.0, std::min(0.5 * m, 10.0)));
  const double cx = box.x + box.width / 2, cy = box.y + box.height / 2;
  double r_in = 0;
  const bool doughnut = view.family == "doughnut";
  if (doughnut) {
    const std::optional<double>& hole = view.plot ? (*view.plot)->doughnut_hole_size : std::nullopt;
    r_in = std::clamp(hole && std::isfinite(*hole) ? *hole : 50.0, 1.0, 90.0) * r / 100;
  }
  const std::optional<double>& first_angle = view.plot ? (*view.plot)->first_slice_angle : std::nullopt;
  double degrees = first_angle && std::isfinite(*first_angle) ? std::fmod(*first_angle, 360.0) : 0;
  if (degrees < 0) degrees += 360;
  const double theta = degrees * std::numbers::pi / 180 - std::numbers::pi / 2;

  DeferredLabels labels;
  std::vector<LabelBox> placed;
  std::vector<LeaderLine> leaders;
  // A pie draws its first series; a doughnut a ring per series between the
  // hole and the edge, the first innermost and the last outermost.
  const size_t rings = doughnut ? view.series.size() : 1;
  const double width = (r - r_in) / static_cast<double>(rings);
  for (size_t k = 0; k < rings; ++k) {
    const double inner = r_in + width * static_cast<double>(k);
    draw_slices(emitter, view, box, view.series[k], cx, cy, k + 1 == rings ? r : inner + width, inner, k + 1 == rings,
                theta, labels, placed, leaders);
  }
  for (const LeaderLine& l : leaders) emit_line(emitter, kLeaderColour, l.x1, l.y1, l.x2, l.y2, kLeaderWidth);
  labels.draw(emitter, view);
}

double radar_angle(const RadarFrame& frame, uint64_t t) {
  const uint64_t d = display_position(t, frame.spokes, frame.reversed);
  return static_cast<double>(d) * kTwoPi / static_cast<double>(frame.spokes) - std::numbers::pi / 2;
}

Points radar_ring_points(const RadarFrame& frame, const AxisScale& scale, double v) {
  const double reach = frame.r * axis_fraction(scale, v);
  Points points;
  points.reserve(frame.spokes);
  for (uint64_t t = 0; t < frame.spokes; ++t) {
    const double a = radar_angle(frame, t);
    points.emplace_back(frame.cx + reach * std::cos(a), frame.cy + reach * std::sin(a));
  }
  return points;
}

Points radar_series_points(const RadarFrame& frame, const AxisScale& scale, const SeriesView& series) {
  Points points;
  points.reserve(frame.spokes);
  for (uint64_t t = 0; t < frame.spokes; ++t) {
    const double a = radar_angle(frame, t);
    const double reach = frame.r * axis_fraction(scale, point_value(series, t).value_or(0));
    points.emplace_back(frame.cx + reach * std::cos(a), frame.cy + reach * std::sin(a));
  }
  return points;
}

void draw_radar_plot(ChartEmitter& emitter, const PlotView& view, const ContentBox& box) {
  const uint64_t n = category_count(view.series);
  if (view.series.empty() || n == 0) return;
  const AxisScale scale = compute_value_axis_scale(view);
  RadarFrame frame;
  frame.spokes = std::min(n, kMaxPolygonPoints);
  frame.reversed = categories_reversed(view);
  const double s = std::min(box.width, box.height);
  frame.r = std::max(0.34 * s, std::max(0.0, std::min(0.5 * s, 6.0)));
  frame.cx = box.x + 0.38 * box.width;
  frame.cy = box.y + 0.5 * box.height;

  const RenderAxis* value_axis = view.value_axis;
  const bool rings_hidden =
      value_axis && (*value_axis)->major_gridline_style && (*value_axis)->major_gridline_style->no_line;
  if (!rings_hidden) {
    for (double v : axis_tick_values(scale, value_axis ? (*value_axis)->major_unit : std::optional<double>())) {
      if (axis_fraction(scale, v) > 0) emit_ring(emitter, radar_ring_points(frame, scale, v), "#D9D9D9", 0.5);
    }
  }

  const TextStyle style = view.body_style ? *view.body_style : TextStyle{};
  const double reach = frame.r * axis_fraction(scale, scale.max);
  // Labels 32 pixels wide, wider where a word would not fit: a name wraps at
  // its spaces and is never cut inside a word, so two names never read alike.
  double width = kRadarLabelWidth;
  std::vector<std::string> texts;
  texts.reserve(frame.spokes);
  for (uint64_t t = 0; t < frame.spokes; ++t) {
    texts.push_back(category_label_text(view, t));
    width = std::max(width, widest_word_width(texts.back(), style.size_px, style.spacing_px));
  }
  width = std::min(width, std::max(box.width, kRadarLabelWidth));
  const double line_step = kLabelLineStepEm * style.size_px;
  // Labels around a circle 1.1 spokes out.
  const double arc = kTwoPi * 1.1 * reach / static_cast<double>(frame.spokes);
  const uint64_t label_step = category_label_step(view, frame.spokes, style, arc, true, width);
  for (uint64_t t = 0; t < frame.spokes; ++t) {
    if (!emitter.ready()) return;
    const double a = radar_angle(frame, t);
    const double ex = frame.cx + reach * std::cos(a), ey = frame.cy + reach * std::sin(a);
    emit_line(emitter, "#666666", frame.cx, frame.cy, ex, ey, 0.5);
    if (t % label_step != 0) continue;
    const std::vector<std::string> lines =
        wrap_measured_text(texts[t], width, style.size_px, style.spacing_px).lines;
    // A wider box grows away from the plot, and more lines away from the
    // spoke's end: upwards above the centre, downwards below it.
    const double x = frame.cx + (ex - frame.cx) * 1.1 - kRadarLabelWidth / 2 +
                     (width - kRadarLabelWidth) * (std::cos(a) - 1) / 2;
    const double y = frame.cy + (ey - frame.cy) * 1.1;
    const double extra = static_cast<double>(lines.empty() ? 0 : lines.size() - 1) * line_step;
    const double first = std::sin(a) < -0.5 ? y - extra : std::sin(a) > 0.5 ? y : y - extra / 2;
    for (size_t k = 0; k < lines.size(); ++k) {
      emit_text(emitter, lines[k], style, render::TextAlign::Left, x, first + static_cast<double>(k) * line_step,
                width);
    }
  }

  const std::optional<std::string>& radar_style = view.plot ? (*view.plot)->radar_style : std::nullopt;
  const bool filled = radar_style == "filled";
  const bool markers = !filled && radar_style != "standard";
  const render::Rect bounds{static_cast<float>(box.x), static_cast<float>(box.y), static_cast<float>(box.width),
                            static_cast<float>(box.height)};
  PointTotals totals(view, frame.spokes);
  DeferredLabels labels;
  for (uint64_t s = 0; s < view.series.size(); ++s) {
    if (!emitter.ready()) return;
    const SeriesView& series = view.series[s];
    const uint64_t k = view.series_offset + s;
    const std::string colour = colour_or_palette(series.series->fill(), k);
    const Points points = radar_series_points(frame, scale, series);
    if (filled) {
      std::vector<render::PathElement> path;
      path.reserve(points.size() + 1);
      for (size_t t = 0; t < points.size(); ++t) {
        path.push_back(at(t == 0 ? PathOp::MoveTo : PathOp::LineTo, points[t].first, points[t].second));
      }
      path.push_back({PathOp::Close});
      if (!series.series->no_fill()) {
        emit_path(emitter, bounds, std::move(path), colour, std::nullopt);
      } else if (const std::optional<std::string> outline = series_outline_colour(*series.series)) {
        emit_path(emitter, bounds, std::move(path), kTransparent, ChartDrawOp::Stroke{*outline, 1});
      }
    } else if (const SeriesLineStyle line = series_line_style(*series.series); line.visible) {
      emit_ring(emitter, points, colour, line.width);
    }
    for (uint64_t t = 0; t < points.size(); ++t) {
      if (!emitter.ready()) return;
      const auto [px, py] = points[t];
      if (markers) {
        emit_marker(emitter, marker_symbol(series, t, k), point_fill_colour(series, t, k), px, py,
                    marker_size_px(series, t));
      }
      labels.data(series, k, t, false, px, py - 4, 48, totals(t));
    }
  }
  labels.draw(emitter, view);
}

}  // namespace cmx::chart_layout
