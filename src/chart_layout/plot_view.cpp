// What every plot family shares: the emitter and its emitters, plot and series views, palette and point rules.
#include "chart_layout/plot_view.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

#include "base/number_text.h"
#include "model/format_render.h"
#include "model/number_format.h"

namespace cmx::chart_layout {
namespace {

using render::PathElement;
using render::PathOp;

// marker_symbol picks from this list by series index modulo a literal 8, so the length here and
// that divisor must change together.
constexpr std::array<MarkerSymbol, 8> kDefaultMarkers = {MarkerSymbol::Diamond, MarkerSymbol::Square,
                                                         MarkerSymbol::Triangle, MarkerSymbol::X,
                                                         MarkerSymbol::Star,    MarkerSymbol::Dot,
                                                         MarkerSymbol::Plus,    MarkerSymbol::Dash};

constexpr std::string_view kDefaultDateAxisFormat = "m/d/yyyy";

PathElement move_to(double x, double y) { return {PathOp::MoveTo, 0, 0, 0, 0, x, y}; }
PathElement line_to(double x, double y) { return {PathOp::LineTo, 0, 0, 0, 0, x, y}; }
PathElement close_path() { return {PathOp::Close}; }

// The id matches exactly one axis of the list.
const RenderAxis* unique_axis(std::span<const RenderAxis> axes, const std::string& id) {
  const RenderAxis* found = nullptr;
  for (const RenderAxis& axis : axes) {
    if (axis->id && *axis->id == id) {
      // A second axis with the same id makes the id ambiguous, and the lookup then gives null
      // instead of the first match. An axis without an id never matches.
      if (found) return nullptr;
      found = &axis;
    }
  }
  return found;
}

}  // namespace

// The palette repeats after its eight entries: index 8 gives "#4472C4" again and index 9 gives
// "#ED7D31".
std::string palette_colour(uint64_t index) { return std::string(kSeriesPalette[index % kSeriesPalette.size()]); }

bool ChartEmitter::ready() {
  // Running out of this chart's own allowance leaves the sink's status alone; only a spent sink
  // budget, tested next, marks it exhausted. A status that is already unhealthy is kept as it is.
  if (remaining == 0 || sink.status != ChartOpSinkStatus::Healthy) return false;
  if (sink.budget == 0) {
    sink.status = ChartOpSinkStatus::BudgetExhausted;
    return false;
  }
  return true;
}

void ChartEmitter::push(ChartDrawOp operation) {
  // Call only after ready() has returned true: remaining is unsigned, so taking one from zero
  // would wrap to a huge count. A refused operation sets it to zero, which stops this emitter for
  // good.
  remaining = push_chart_op(sink, std::move(operation)) ? remaining - 1 : 0;
}

void emit_fill_rect(ChartEmitter& emitter, std::string_view colour, double x, double y, double width, double height) {
  // The size is tested before ready(), so an empty rectangle can't mark the budget as exhausted
  // when there was nothing to draw.
  if (width <= 0 || height <= 0 || !emitter.ready()) return;
  emitter.push({ChartDrawOp::FillRect{std::string(colour), x, y, width, height}});
}

void emit_text(ChartEmitter& emitter, std::string_view text, const TextStyle& style, render::TextAlign align, double x,
               double baseline, double max_width) {
  if (max_width <= 0 || text.empty() || !emitter.ready()) return;
  emitter.push({ChartDrawOp::Text{std::string(cut_chart_text(text)), style, x, baseline, max_width, align}});
}

void emit_upward_text(ChartEmitter& emitter, std::string_view text, const TextStyle& style, double baseline_x,
                      double bottom, double length) {
  if (length <= 0 || text.empty() || !emitter.ready()) return;
  ChartDrawOp::Text op{std::string(cut_chart_text(text)), style, baseline_x, bottom, length, render::TextAlign::Center};
  op.upward = true;
  emitter.push({std::move(op)});
}

void emit_turned_text(ChartEmitter& emitter, std::string_view text, const TextStyle& style, double x, double baseline,
                      double length, double angle) {
  if (length <= 0 || text.empty() || !emitter.ready()) return;
  // Right alignment makes (x, baseline) the end of the text, which is also the point it turns
  // about.
  ChartDrawOp::Text op{std::string(cut_chart_text(text)), style, x, baseline, length, render::TextAlign::Right};
  op.angle = angle;
  emitter.push({std::move(op)});
}

void emit_line(ChartEmitter& emitter, std::string_view colour, double x1, double y1, double x2, double y2,
               double width) {
  if (!emitter.ready()) return;
  emitter.push({ChartDrawOp::Line{std::string(colour), x1, y1, x2, y2, width}});
}

void emit_path(ChartEmitter& emitter, const render::Rect&, std::vector<PathElement> elements, std::string_view fill,
               std::optional<ChartDrawOp::Stroke> stroke) {
  if (elements.empty() || !emitter.ready()) return;
  emitter.push({ChartDrawOp::Path{std::move(elements), std::string(fill), std::move(stroke)}});
}

void emit_marker(ChartEmitter& emitter, std::optional<MarkerSymbol> symbol, std::string_view colour, double cx,
                 double cy, double s, bool hollow) {
  if (!symbol) return;
  // The marker is centred on (cx, cy); s is its full extent and h the half extent that serves as
  // radius for most shapes.
  const double h = s / 2;
  std::vector<PathElement> path;
  switch (*symbol) {
    case MarkerSymbol::Square:
      // A filled square goes out as a plain rectangle and returns here; only the hollow one needs
      // a path, because its outline has to be stroked.
      if (!hollow) return emit_fill_rect(emitter, colour, cx - h, cy - h, s, s);
      path = {move_to(cx - h, cy - h), line_to(cx + h, cy - h), line_to(cx + h, cy + h), line_to(cx - h, cy + h),
              close_path()};
      break;
    case MarkerSymbol::Dash:
      // The bar is s wide and s / 4 high: for s = 8 it runs from cx - 4 to cx + 4 and from cy - 1
      // to cy + 1.
      path = {move_to(cx - h, cy - s / 8), line_to(cx + h, cy - s / 8), line_to(cx + h, cy + s / 8),
              line_to(cx - h, cy + s / 8), close_path()};
      break;
    case MarkerSymbol::Diamond:
      path = regular_polygon_path(4, cx, cy, h, -std::numbers::pi / 2);
      break;
    case MarkerSymbol::Dot:
      // A polygon of 24 sides stands in for a circle. Its radius is s / 4, half that of the circle
      // drawn by the default case.
      path = regular_polygon_path(24, cx, cy, s / 4, 0);
      break;
    case MarkerSymbol::Plus:
      path = cross_marker_path(cx, cy, h, 0);
      break;
    case MarkerSymbol::X:
      path = cross_marker_path(cx, cy, h, std::numbers::pi / 4);
      break;
    case MarkerSymbol::Star:
      // Ten corners 36 degrees apart alternate between the outer radius h and the inner radius
      // 0.42 * h. Even k are the tips, and the first tip lies at (cx, cy - h).
      for (int k = 0; k < 10; ++k) {
        const double angle = -std::numbers::pi / 2 + k * std::numbers::pi / 5;
        const double r = k % 2 == 0 ? h : 0.42 * h;
        const double px = cx + r * std::cos(angle);
        const double py = cy + r * std::sin(angle);
        path.push_back(k == 0 ? move_to(px, py) : line_to(px, py));
      }
      path.push_back(close_path());
      break;
    case MarkerSymbol::Triangle:
      path = regular_polygon_path(3, cx, cy, h, -std::numbers::pi / 2);
      break;
    default:
      path = regular_polygon_path(24, cx, cy, h, 0);
      break;
  }
  emit_path(emitter, render::Rect{static_cast<float>(cx - h), static_cast<float>(cy - h), static_cast<float>(s),
                                  static_cast<float>(s)},
            std::move(path), hollow ? kTransparent : colour,
            hollow ? std::optional<ChartDrawOp::Stroke>(ChartDrawOp::Stroke{std::string(colour), 1.5}) : std::nullopt);
}

// Finds the record that styles a point, by a binary search that relies on pairs being sorted with
// one entry per index, as build_series_view leaves them. The pointer leads into the series' own
// points, so it lives no longer than they do.
const PointStyle* SeriesView::record(uint64_t point) const {
  const auto found = std::lower_bound(pairs.begin(), pairs.end(), point,
                                      [](const auto& pair, uint64_t idx) { return pair.first < idx; });
  if (found != pairs.end() && found->first == point) {
    // A record without an index applies to every point, so the one standing earlier in the series
    // wins. With an indexed record at position 5 and the first unindexed one at position 2, the
    // result is position 2.
    const uint64_t position = any_unindexed ? std::min(found->second, first_unindexed) : found->second;
    return &series->points[position];
  }
  if (any_unindexed) return &series->points[first_unindexed];
  return nullptr;
}

SeriesView build_series_view(const RenderSeries& series, SeriesBudgets& budgets) {
  SeriesView view;
  // The view keeps a pointer, not a copy, so the series must outlive it and must not move.
  view.series = &series;
  // The allowance is shared by all series built with the same budgets. With 10 records left, a
  // series of 25 has its first 10 read and the next series gets none; records past the cut are
  // ignored.
  const uint64_t taken = std::min<uint64_t>(budgets.point_records, series.points.size());
  budgets.point_records -= taken;
  for (uint64_t position = 0; position < taken; ++position) {
    const PointStyle& record = series.points[position];
    if (record.indexed) {
      // The position is stored beside the index because sorting loses the original order, which
      // record() needs to compare against the first unindexed record.
      view.pairs.emplace_back(record.index, position);
    } else if (!view.any_unindexed) {
      view.any_unindexed = true;
      view.first_unindexed = position;
    }
  }
  // The sort must be stable: equal indexes stay in series order, so the erase below keeps the
  // earliest. For example (3,0), (1,1), (3,2) sorts to (1,1), (3,0), (3,2) and ends as (1,1),
  // (3,0).
  std::stable_sort(view.pairs.begin(), view.pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  view.pairs.erase(std::unique(view.pairs.begin(), view.pairs.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   view.pairs.end());
  return view;
}

std::vector<SeriesView> build_series_views(std::span<const RenderSeries> series, SeriesBudgets& budgets) {
  // Series beyond the remaining budget get no view at all. What is taken is deducted from the
  // caller's budgets, so later calls with them see less.
  const uint64_t taken = std::min<uint64_t>(budgets.series, series.size());
  budgets.series -= taken;
  std::vector<SeriesView> views;
  views.reserve(taken);
  for (uint64_t idx = 0; idx < taken; ++idx) views.push_back(build_series_view(series[idx], budgets));
  return views;
}

// Returns a reference into the plot or the model, so both must outlive its use.
const std::string& plot_family(const ChartRenderModel& model, const RenderPlot& plot) {
  return plot->kind.empty() ? model.chart_family : plot->kind;
}

ValueAxes find_value_axes(const ChartRenderModel& model, const RenderPlot& plot) {
  const std::string& family = plot_family(model, plot);
  const std::vector<std::string>& ids = plot->axis_ids;
  auto value_axis_of = [&](const std::string& id) -> const RenderAxis* {
    const RenderAxis* axis = unique_axis(model.axes, id);
    return axis && axis->kind == AxisKind::Value ? axis : nullptr;
  };
  ValueAxes out;
  if (family == "scatter" || family == "bubble") {
    // For these two families the order of the ids decides the role: the first is the x axis, the
    // second the value axis. The same id in both places leaves both null, while a single id can
    // still give an x axis.
    if (ids.empty() || (ids.size() >= 2 && ids[0] == ids[1])) return out;
    out.x_axis = value_axis_of(ids[0]);
    if (ids.size() >= 2) out.value_axis = value_axis_of(ids[1]);
    return out;
  }
  for (const std::string& id : ids) {
    const RenderAxis* axis = value_axis_of(id);
    if (!axis) continue;
    // Two value axes among the ids leave the choice open, so neither is returned. The same id
    // listed twice counts as two.
    if (out.value_axis) return ValueAxes{};
    out.value_axis = axis;
  }
  return out;
}

const RenderAxis* find_category_axis(std::span<const RenderAxis> axes, std::span<const std::string> ids) {
  const RenderAxis* found = nullptr;
  for (const std::string& id : ids) {
    const RenderAxis* axis = unique_axis(axes, id);
    if (!axis || (axis->kind != AxisKind::Category && axis->kind != AxisKind::Date)) continue;
    // A second category or date axis makes the choice ambiguous and gives null, even when it is
    // the same id repeated.
    if (found) return nullptr;
    found = axis;
  }
  return found;
}

std::optional<double> point_value(const SeriesView& view, uint64_t i) {
  const std::span<const double> values = view.series->values();
  if (i >= values.size() || !std::isfinite(values[i])) return std::nullopt;
  return values[i];
}

std::string normalise_colour_text(std::string_view text) {
  return !text.empty() && text.front() == '#' ? std::string(text) : "#" + std::string(text);
}

std::string colour_or_palette(const std::optional<std::string>& colour, uint64_t palette_index) {
  if (colour && !colour->empty()) return normalise_colour_text(*colour);
  return palette_colour(palette_index);
}

// The point's own record comes first, then the series fill, then the palette. A record without a
// fill doesn't stop the search; it falls through to the series.
std::string point_fill_colour(const SeriesView& view, uint64_t i, uint64_t palette_index) {
  const PointStyle* record = view.record(i);
  if (record && record->fill) return normalise_colour_text(*record->fill);
  if (!view.series->fill().empty()) return normalise_colour_text(view.series->fill());
  return palette_colour(palette_index);
}

bool point_unfilled(const SeriesView& view, uint64_t i) {
  const PointStyle* record = view.record(i);
  // Once a record is found it decides alone: its no_fill counts even when false, and the series'
  // setting is read only for points without a record.
  return record ? record->no_fill : view.series->no_fill();
}

std::optional<std::string> series_outline_colour(const RenderSeries& series) {
  const std::optional<charts::ChartLineStyle>& line = series.line();
  if (!line || line->no_line || !line->color || line->color->empty()) return std::nullopt;
  return normalise_colour_text(*line->color);
}

std::optional<MarkerSymbol> marker_symbol(const SeriesView& view, uint64_t, uint64_t series_index) {
  const MarkerStyle& marker = view.series->marker;
  MarkerSymbol symbol = marker.present ? marker.symbol : MarkerSymbol::Auto;
  // Auto, Other and an absent marker take a default by series index: index 9 gives entry 1,
  // Square. None is tested afterwards, so an explicit None still hides the marker.
  if (symbol == MarkerSymbol::Auto || symbol == MarkerSymbol::Other) symbol = kDefaultMarkers[series_index % 8];
  if (symbol == MarkerSymbol::None) return std::nullopt;
  return symbol;
}

double marker_size_px(const SeriesView& view, uint64_t) {
  const MarkerStyle& marker = view.series->marker;
  const double size = marker.present && marker.size_pt ? *marker.size_pt : 7.0;
  // The size is limited in points before it becomes pixels at 96 to the inch: the default 7 gives
  // about 9.33, and the limits 2 and 72 give about 2.67 and 96.
  return std::clamp(size, 2.0, 72.0) * 4 / 3;
}

SeriesLineStyle series_line_style(const RenderSeries& series) {
  const std::optional<charts::ChartLineStyle>& line = series.line();
  if (line && line->no_line) return {false, 0};
  if (line && line->width_emu && std::isfinite(*line->width_emu)) {
    // One pixel at 96 to the inch is 9525 EMU, so 19050 gives a width of 2, and a hairline of 3175
    // is raised to 1. A missing or non-finite width takes the default of 2 below.
    return {true, std::clamp(*line->width_emu / 9525, 1.0, 16.0)};
  }
  return {true, 2};
}

uint64_t category_count(std::span<const SeriesView> views) {
  uint64_t n = 0;
  for (const SeriesView& view : views) n = std::max<uint64_t>(n, view.series->point_count());
  return n;
}

bool categories_reversed(const PlotView& view) {
  const bool bar = view.family == "bar";
  // Bars run backwards by default, so the axis setting is flipped for them: an unreversed axis
  // gives true and a reversed one false. Other families follow the axis as it is.
  if (view.category_axis) return (*view.category_axis)->reversed != bar;
  return bar;
}

uint64_t display_position(uint64_t category, uint64_t count, bool reversed) {
  if (!reversed) return category;
  // With count 5, category 1 lands in slot 3, and a category past the end in slot 0. The count
  // must be at least 1 here, since count - 1 is unsigned.
  return category > count - 1 ? 0 : count - 1 - category;
}

double axis_fraction(const AxisScale& scale, double v) {
  double f;
  // The logarithmic path needs a base above 1 and a positive, non-empty range; any other scale is
  // measured linearly.
  if (scale.logarithmic && scale.log_base > 1 && scale.min > 0 && scale.min < scale.max) {
    static constexpr double kSmallest = 2.2250738585072014e-308;
    auto lift = [](double a) { return std::isnan(a) ? kSmallest : std::max(a, kSmallest); };
    // Values below the minimum, zero and negatives included, are raised to it and so sit at the
    // axis start. NaN is passed on, and lift turns it into the smallest normal double, which the
    // clamp below brings to 0.
    const double w = std::isnan(v) ? v : std::max(v, scale.min);
    const double lb = std::log(scale.log_base);
    const double lmin = std::log(lift(scale.min)) / lb;
    // On base 10 from 1 to 1000, the value 100 gives (2 - 0) / (3 - 0), about 0.67 of the axis.
    f = (std::log(lift(w)) / lb - lmin) / (std::log(lift(scale.max)) / lb - lmin);
  } else {
    f = (v - scale.min) / (scale.max - scale.min);
  }
  // An empty linear range divides by zero, and an infinite value gives an infinite fraction; both
  // become 0. This comes before the flip, so on a reversed axis they land at 1.
  if (!std::isfinite(f)) f = 0;
  f = std::clamp(f, 0.0, 1.0);
  return scale.reversed ? 1 - f : f;
}

std::string category_label_text(std::span<const SeriesView> views, uint64_t i) {
  for (const SeriesView& view : views) {
    const std::span<const std::string> categories = view.series->categories();
    // The first series long enough to hold entry i supplies the label, so a later series can fill
    // in where an earlier list is short. Without one, the label is the category's number counted
    // from 1.
    if (categories.size() > i) return categories[i];
  }
  return format_u64(i + 1);
}

std::string category_label_text(const PlotView& view, uint64_t i) {
  // Slots past the labelled categories stay blank rather than show the fallback number; a count of
  // 0 sets no limit.
  if (view.labelled_category_count > 0 && i >= view.labelled_category_count) return {};
  return format_category(category_label_text(view.series, i), view.category_format);
}

std::string format_category(std::string text, const std::optional<CategoryFormat>& format) {
  if (!format) return text;
  const std::optional<ParsedFloat> serial = parse_float(model::trim_unicode_white_space(text));
  // Only text that reads as a finite number is formatted; anything else is returned untouched.
  // "45000", for instance, is the serial of 15 March 2023 in the 1900 date system.
  if (!serial || !std::isfinite(serial->value)) return text;
  return model::format_value(format->code, format->date_system, serial->value).text;
}

std::optional<CategoryFormat> category_format_of(const RenderAxis* category_axis,
                                                 std::span<const SeriesView> series, model::DateSystem system) {
  auto usable = [](const std::optional<std::string>& code) { return code && !model::is_general_code(*code); };
  auto is_date = [](const std::string& code) {
    const model::ParsedNumberFormat parsed = model::parse_format_cached(code);
    // Only the first section of the code is examined for date tokens.
    return parsed.section(0).has_date_token();
  };
  std::optional<std::string> cached;
  for (const SeriesView& view : series) {
    if (!view.series->categories().empty()) {
      // The first series with categories settles the cached code, even if it has none; later
      // series are not asked.
      cached = view.series->category_format_code();
      break;
    }
  }
  const bool date_axis = category_axis && category_axis->kind == AxisKind::Date;
  std::optional<std::string> own = category_axis ? (*category_axis)->number_format : std::nullopt;
  // A date axis accepts any code except General, while another axis accepts it only if it contains
  // a date token, so ordinary number formats leave category text as cached. The axis's code is
  // tried before the cached one.
  if (usable(own) && (date_axis || is_date(*own))) return CategoryFormat{*own, system};
  if (usable(cached) && (date_axis || is_date(*cached))) return CategoryFormat{*cached, system};
  if (date_axis) return CategoryFormat{std::string(kDefaultDateAxisFormat), system};
  return std::nullopt;
}

uint64_t plot_category_count(const PlotView& view) {
  // A shared count of 0, the default, never wins, so a plot that shares nothing uses its own
  // longest series.
  return std::max(category_count(view.series), view.shared_category_count);
}

TextStyle category_label_style(const PlotView& view) {
  if (!view.category_axis) return make_text_style(view.chart_props, 400, 10);
  return make_text_style(merge_text_props((*view.category_axis)->text_style, view.chart_props), 400, 10);
}

std::string plot_grouping(const PlotView& view) {
  if (view.plot && (*view.plot)->grouping) return *(*view.plot)->grouping;
  // Only the first series is consulted; a grouping stated by a later one has no effect.
  if (!view.series.empty() && view.series.front().series->grouping()) return *view.series.front().series->grouping();
  return "clustered";
}

std::optional<std::string> value_axis_format(const PlotView& view) {
  const charts::ChartAxis* axis = view.value_axis ? view.value_axis->axis : nullptr;
  // A linked format is passed over here in favour of the first series that has a code. It still
  // serves as the last resort at the end, when no series has one.
  if (axis != nullptr && axis->number_format && !axis->number_format_linked) return axis->number_format;
  for (const SeriesView& series : view.series) {
    if (series.series->format_code()) return series.series->format_code();
  }
  return axis != nullptr ? axis->number_format : std::nullopt;
}

std::string format_label_number(double v) {
  const double whole = std::trunc(v);
  // The distance is taken from the value truncated towards zero: 2.004 prints as "2", 2.5 as "2.5"
  // and 123.4 as "123".
  const int digits = std::fabs(v) >= 100 || std::fabs(v - whole) < 0.01 ? 0 : 1;
  // The largest double has 309 digits before the point, so the buffer holds any finite value with
  // its sign.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, digits);
  if (result.ec != std::errc()) return format_positional(v);
  return std::string(buffer, result.ptr);
}

// Places n corners evenly around the centre, then closes the path, which makes n + 1 elements.
// With n = 4 and a start of -pi / 2 the corners are (cx, cy - radius), (cx + radius, cy), (cx, cy
// + radius) and (cx - radius, cy).
std::vector<PathElement> regular_polygon_path(int n, double cx, double cy, double radius, double start_angle) {
  std::vector<PathElement> path;
  path.reserve(static_cast<size_t>(n) + 1);
  for (int k = 0; k < n; ++k) {
    const double a = start_angle + 2 * std::numbers::pi * k / n;
    const double x = cx + radius * std::cos(a);
    const double y = cy + radius * std::sin(a);
    path.push_back(k == 0 ? move_to(x, y) : line_to(x, y));
  }
  path.push_back(close_path());
  return path;
}

std::vector<PathElement> cross_marker_path(double cx, double cy, double radius, double angle) {
  // Corners of a plus sign in units of the radius, in order around the outline, with arms 0.6
  // wide. The order matters because successive corners are joined by lines.
  static constexpr std::array<std::pair<double, double>, 12> kCorners = {{{-0.3, -1},
                                                                          {0.3, -1},
                                                                          {0.3, -0.3},
                                                                          {1, -0.3},
                                                                          {1, 0.3},
                                                                          {0.3, 0.3},
                                                                          {0.3, 1},
                                                                          {-0.3, 1},
                                                                          {-0.3, 0.3},
                                                                          {-1, 0.3},
                                                                          {-1, -0.3},
                                                                          {-0.3, -0.3}}};
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  std::vector<PathElement> path;
  path.reserve(13);
  for (size_t k = 0; k < kCorners.size(); ++k) {
    const auto [p, q] = kCorners[k];
    // Each corner is rotated about the origin, then scaled and moved to the centre. At angle 0 and
    // radius 10 the first corner is (cx - 3, cy - 10); a quarter of pi turns the plus into the X
    // marker.
    const double x = cx + radius * (p * c - q * s);
    const double y = cy + radius * (p * s + q * c);
    path.push_back(k == 0 ? move_to(x, y) : line_to(x, y));
  }
  path.push_back(close_path());
  return path;
}

}  // namespace cmx::chart_layout
