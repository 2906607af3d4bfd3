// Reading a plot's series with their cached names, categories, values, markers and point overrides.
#include "charts/chart_series.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "model/number_format.h"
#include "xml/xstring_escapes.h"

namespace cmx::charts {
namespace {

// Turns the `ser` children of one plot into ChartSeries values from the points stored in the part,
// without looking at cells. read_plot_series hands each series to read_series, which settles the
// series' fill first because its point overrides inherit it, then reads categories, x values,
// values and bubble sizes. These lists go through read_dense_list, which spreads indexed points
// into plain vectors and charges what it reads and pads to the shared ChartBudgets. The order of
// reads therefore matters: what one list spends is no longer there for the next. Gaps in number
// lists hold NaN, which never equals itself, so test with isnan.
constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// One scatter x point in both readings, so that a single pass over the cache serves categories and
// x values. The default, an empty text with NaN, doubles as the filler for gaps.
struct TextNumber {
  std::string text;
  double number = kMissing;
};

// Holds a point with its index until the whole cache is read, since the list's length depends on
// the largest kept index.
template <typename T>
struct YieldedPoint {
  uint64_t idx = 0;
  T value;
};

// A point's own `idx` attribute ("+" allowed), else the running index.
uint64_t read_point_index(const XmlElement& point, uint64_t running) {
  const std::optional<std::string_view> attribute = plain_attribute(point, "idx");
  if (!attribute) return running;
  std::string_view text = model::trim_unicode_white_space(*attribute);
  // After one optional "+", anything but decimal digits falls back to the running index, as does a
  // value past 64 bits: "+7" reads as 7, "-1" as the running index.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return running;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return running;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, uint64_t(c - '0'), &value)) {
      return running;
    }
  }
  return value;
}

std::string point_text(const XmlElement& point) {
  const XmlElement* value = first_child(point.children, "v");
  if (value == nullptr) return {};
  // Trimming comes before unescaping, so white space written as an escape survives.
  return xml::unescape_xstring(model::trim_unicode_white_space(element_text(*value)));
}

// Always yields, so a point without `v` still takes its index, as an empty text.
std::optional<std::string> read_text_point(const XmlElement& point) { return point_text(point); }

// Yields nothing without a `v` or a readable number; read_dense_list then skips the point and does
// not advance the running index.
std::optional<double> read_number_point(const XmlElement& point) {
  const XmlElement* value = first_child(point.children, "v");
  if (value == nullptr) return std::nullopt;
  return parse_chart_number(element_text(*value));
}

// Always yields, unlike read_number_point: text that is no number is kept beside NaN, so the two
// lists made from these points stay aligned.
std::optional<TextNumber> read_text_number_point(const XmlElement& point) {
  TextNumber out;
  out.text = point_text(point);
  out.number = parse_chart_number(out.text).value_or(kMissing);
  return out;
}

// The dense list rule: the points of a cache stored at their indices, the
// list no longer than the largest kept index, the budget and the list cap
// allow, every gap missing.
template <typename T, typename Reader>
std::vector<T> read_dense_list(const XmlElement& cache, ChartBudgets& budgets, Reader&& reader, const T& missing) {
  std::vector<YieldedPoint<T>> yielded;
  uint64_t running = 0;
  uint64_t examined = 0;
  if (budgets.points > 0) {
    const uint64_t limit = std::min(budgets.points, MAX_CHART_LIST_READ);
    for (const XmlNode& node : cache.children) {
      if (examined >= limit) break;
      const XmlElement* child = node.element();
      if (child == nullptr || chart_local_name(*child) != "pt") continue;
      // Counted before the point is read, so unreadable points use up the budget too.
      ++examined;
      std::optional<T> value = reader(*child);
      if (!value) continue;
      const uint64_t idx = read_point_index(*child, running);
      // Saturates, so that a point without an index after the largest one does not wrap round to
      // 0.
      running = idx == UINT64_MAX ? idx : idx + 1;
      yielded.push_back({idx, std::move(*value)});
    }
  }
  budgets.charge_points(examined);
  const std::optional<uint32_t> point_count = parse_chart_index(child_value(cache.children, "ptCount"));
  uint64_t largest = 0;
  bool any_kept = false;
  for (const YieldedPoint<T>& point : yielded) {
    // `ptCount` bounds the indices but does not pad the list: with a count of 5 and points at 0
    // and 3 the list has 4 entries, 1 and 2 being missing. Without a readable count no index is
    // refused here.
    if (point_count && point.idx >= *point_count) continue;
    largest = any_kept ? std::max(largest, point.idx) : point.idx;
    any_kept = true;
  }
  if (!any_kept) return {};
  const uint64_t by_index = largest == UINT64_MAX ? largest : largest + 1;
  // The yielded points are already charged, so only filler draws on what is left. With 3 points,
  // the last at index 1000, and 10 left in the budget, the length is 13 rather than 1001 (if the
  // cap allows it) and 10 more are charged. This keeps one large index from demanding a huge
  // vector.
  const uint64_t by_budget = yielded.size() + std::min(budgets.points, MAX_CHART_LIST_READ);
  const uint64_t length = std::min({by_index, by_budget, MAX_CHART_LIST_READ});
  if (length > yielded.size()) budgets.charge_points(length - yielded.size());
  std::vector<T> list(length, missing);
  for (YieldedPoint<T>& point : yielded) {
    if (point_count && point.idx >= *point_count) continue;
    // Points beyond the shortened length are dropped, and of two with the same index the later one
    // wins.
    if (point.idx < length) list[point.idx] = std::move(point.value);
  }
  return list;
}

// Prefers a cache to literal numbers. Null goes in and comes out, so callers can pass a child that
// may be absent.
const XmlElement* number_cache_of(const XmlElement* element) {
  if (element == nullptr) return nullptr;
  if (const XmlElement* cache = first_below(element, "numCache")) return cache;
  return first_below(element, "numLit");
}

const XmlElement* category_cache_of(const XmlElement& cat) {
  // The order of names is the order of preference, whatever the order in the document: cached
  // texts, cached numbers, then literals.
  for (std::string_view name : {"strCache", "multiLvlStrCache", "numCache", "strLit", "numLit"}) {
    if (const XmlElement* cache = first_below(&cat, name)) return cache;
  }
  return nullptr;
}

// The shape's own fill is `noFill` (an outline's `noFill` sits inside `ln`).
bool shape_has_no_fill(std::span<const XmlNode> children) {
  const XmlElement* shape = first_child(children, "spPr");
  return shape != nullptr && first_child(shape->children, "noFill") != nullptr;
}

std::optional<SeriesMarker> read_marker(const XmlElement* marker, const Theme& theme) {
  if (marker == nullptr) return std::nullopt;
  SeriesMarker out;
  out.symbol = child_text_value(marker->children, "symbol");
  out.size = child_number(marker->children, "size");
  out.fill = read_shape_fill_color(marker->children, theme);
  out.no_fill = shape_has_no_fill(marker->children);
  if (out.no_fill) out.fill.reset();  // not the outline's colour found below
  out.line = read_line_style(first_child(marker->children, "spPr"), theme);
  // A marker that states none of these reads the same as no marker at all.
  if (!out.symbol && !out.size && !out.fill && !out.no_fill && !out.line) return std::nullopt;
  return out;
}

// What a point override falls back on. `vary_points` is set only when the series has no fill of
// its own, so an own colour wins over varied ones.
struct SeriesColors {
  std::optional<std::string> own;
  bool vary_points = false;
  bool no_fill = false;
  uint64_t position = 0;
};

std::optional<ChartDataPoint> read_data_point(const XmlElement& point, const SeriesColors& colors,
                                              const Theme& theme) {
  ChartDataPoint out;
  if (const XmlElement* idx = first_child(point.children, "idx")) {
    out.idx = parse_chart_index(element_value(*idx));
    // An unreadable index drops the override, while a missing one keeps it without an index.
    if (!out.idx) return std::nullopt;
  }
  out.explosion = child_number(point.children, "explosion");
  out.no_fill = shape_has_no_fill(point.children);
  if (std::optional<std::string> fill = read_shape_fill_color(point.children, theme)) {
    out.color = std::move(*fill);
  } else {
    // A point without a fill of its own takes its series' (or none).
    out.no_fill = out.no_fill || colors.no_fill;
    if (colors.own) {
      out.color = *colors.own;
    } else {
      // With varied colours the point at index 2 takes automatic colour 2 whatever its series.
      // Otherwise it takes the colour of the series' position, the same one read_series gives the
      // series.
      out.color = automatic_point_color(out.idx && colors.vary_points ? *out.idx : colors.position);
      out.automatic = out.idx && colors.vary_points;
    }
  }
  return out;
}

std::optional<std::vector<ChartDataPoint>> read_point_overrides(std::span<const XmlNode> children,
                                                               const SeriesColors& colors, ChartBudgets& budgets,
                                                               const Theme& theme) {
  if (budgets.points == 0) return std::nullopt;
  const uint64_t limit = std::min(budgets.points, MAX_CHART_LIST_READ);
  std::vector<ChartDataPoint> kept;
  uint64_t read = 0;
  for (const XmlNode& node : children) {
    if (read >= limit) break;
    const XmlElement* child = node.element();
    if (child == nullptr || chart_local_name(*child) != "dPt") continue;
    ++read;
    if (std::optional<ChartDataPoint> point = read_data_point(*child, colors, theme)) kept.push_back(std::move(*point));
  }
  // Overrides that were dropped are charged as well.
  budgets.charge_points(read);
  if (kept.empty()) return std::nullopt;
  return kept;
}

// Scatter x values: texts for the categories, numbers for the x values.
void read_x_cache(const XmlElement& x_values, ChartSeries& series, ChartBudgets& budgets) {
  const XmlElement* cache = number_cache_of(&x_values);
  if (cache == nullptr) return;
  std::vector<TextNumber> points = read_dense_list(*cache, budgets, read_text_number_point, TextNumber{});
  std::vector<double> numbers;
  series.categories.reserve(points.size());
  numbers.reserve(points.size());
  for (TextNumber& point : points) {
    series.categories.push_back(std::move(point.text));
    numbers.push_back(point.number);
  }
  // Stays absent, not empty, when the cache gave no points.
  if (!numbers.empty()) series.x_values = std::move(numbers);
}

std::optional<std::string> read_format_code(const XmlElement* values) {
  const XmlElement* cache = number_cache_of(values);
  const XmlElement* code = first_child(cache, "formatCode");
  if (code == nullptr) return std::nullopt;
  std::string text = element_text(*code);
  if (text.empty()) return std::nullopt;
  return text;
}

template <typename T>
std::optional<std::vector<T>> non_empty(std::vector<T> list) {
  if (list.empty()) return std::nullopt;
  return list;
}

ChartSeries read_series(const XmlElement& ser, uint64_t position, const PlotSeriesContext& plot,
                        ChartBudgets& budgets, const Theme& theme) {
  const std::span<const XmlNode> children = ser.children;
  ChartSeries out;
  const XmlElement* x_values = first_child(children, "xVal");
  const XmlElement* cat = first_child(children, "cat");
  const XmlElement* values = first_child(children, "val");
  if (values == nullptr) values = first_child(children, "yVal");
  out.marker = read_marker(first_child(children, "marker"), theme);

  SeriesColors colors;
  colors.own = read_shape_fill_color(children, theme);
  colors.vary_points = !colors.own && plot.vary_colors;
  colors.no_fill = shape_has_no_fill(children);
  colors.position = position;
  // Needs `colors` complete, and spends from the point budget before any of the value lists do.
  out.point_overrides = read_point_overrides(children, colors, budgets, theme);

  // With `xVal` and no `cat`, the x values also supply the categories, and both are filled in one
  // pass. When both elements exist, `cat` gives the categories and `xVal` is read separately as
  // numbers below.
  const bool scatter_form = x_values != nullptr && cat == nullptr;
  if (scatter_form) {
    read_x_cache(*x_values, out, budgets);
  } else if (cat != nullptr) {
    if (const XmlElement* cache = category_cache_of(*cat)) {
      out.categories = read_dense_list(*cache, budgets, read_text_point, std::string());
    }
  }
  if (const XmlElement* cache = number_cache_of(values)) {
    out.values = read_dense_list(*cache, budgets, read_number_point, kMissing);
  }
  if (!scatter_form) {
    if (const XmlElement* cache = number_cache_of(x_values)) {
      out.x_values = non_empty(read_dense_list(*cache, budgets, read_number_point, kMissing));
    }
  }
  out.name = read_title_text(first_child(children, "tx"));
  out.color = colors.own ? *colors.own : automatic_point_color(position);
  out.no_fill = colors.no_fill;
  out.idx = parse_chart_index(child_value(children, "idx"));
  out.order = parse_chart_index(child_value(children, "order"));
  // In the scatter form the category reference is that of the x values.
  out.category_ref = read_reference_text(cat != nullptr ? cat : x_values);
  out.values_ref = read_reference_text(values);
  out.format_code = read_format_code(values);
  if (!scatter_form) out.category_format_code = read_format_code(cat);
  if (!plot.axis_ids.empty()) out.axis_ids = plot.axis_ids;
  out.grouping = plot.grouping;
  if (child_value(children, "smooth") == "1") out.smooth = true;
  if (const XmlElement* sizes = first_child(children, "bubbleSize")) {
    out.bubble_size_ref = read_reference_text(sizes);
    out.bubble_sizes = non_empty(read_number_cache(sizes, budgets));
  }
  out.data_labels = read_data_labels(first_child(children, "dLbls"), budgets, theme);
  out.line = read_line_style(first_child(children, "spPr"), theme);
  return out;
}

}  // namespace

// An absent element or one without numbers gives an empty list, which read_series turns into an
// absent one for bubble sizes.
std::vector<double> read_number_cache(const XmlElement* element, ChartBudgets& budgets) {
  const XmlElement* cache = number_cache_of(element);
  if (cache == nullptr) return {};
  return read_dense_list(*cache, budgets, read_number_point, kMissing);
}

std::optional<std::string> read_reference_text(const XmlElement* element) {
  const XmlElement* formula = first_below(element, "f");
  if (formula == nullptr) return std::nullopt;
  return trimmed_chart_text(element_text(*formula));
}

std::optional<std::string> read_shape_fill_color(std::span<const XmlNode> children, const Theme& theme) {
  // The search goes below `spPr`, so it can meet an outline's fill; read_marker clears the result
  // when the shape itself has no fill.
  const XmlElement* fill = first_below(first_child(children, "spPr"), "solidFill");
  if (fill == nullptr) return std::nullopt;
  return resolve_scheme_color(*fill, theme);
}

std::vector<ChartSeries> read_plot_series(std::span<const XmlNode> plot_children, const PlotSeriesContext& plot,
                                          ChartBudgets& budgets, const Theme& theme) {
  std::vector<ChartSeries> series;
  const uint64_t allowed = budgets.series;
  for (const XmlNode& node : plot_children) {
    if (series.size() >= allowed) break;
    const XmlElement* child = node.element();
    if (child == nullptr || chart_local_name(*child) != "ser") continue;
    // Positions run on from `first_position`: if that is 2, the second series here gets 3, which
    // picks its automatic colour.
    series.push_back(read_series(*child, plot.first_position + series.size(), plot, budgets, theme));
  }
  return series;
}

}  // namespace cmx::charts
