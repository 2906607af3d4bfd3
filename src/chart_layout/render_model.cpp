// The per-frame render view of a parsed chart: series with resolved data labels, markers and axis kinds.
#include "chart_layout/render_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "base/hash_tables.h"

namespace cmx::chart_layout {
namespace {

using charts::ChartDataLabel;
using charts::ChartDataLabels;

// Walks the levels from L1 down and returns the first engaged optional. A stated false counts as
// an answer, so a level that says false hides a true further down. The getter hands back a
// reference, which avoids copying an optional at each level passed over.
template <typename T, typename Get>
std::optional<T> first_stated(const std::array<const ChartDataLabels*, 4>& levels, Get get) {
  for (const ChartDataLabels* level : levels) {
    if (level == nullptr) continue;
    const std::optional<T>& value = get(*level);
    if (value) return value;
  }
  return std::nullopt;
}

// Resolves one text member at a time, so a level whose text style leaves that member out is passed
// over and not taken as a whole. The size can come from L1 while the colour comes from L4.
template <typename T, typename Get>
std::optional<T> first_style_member(const std::array<const ChartDataLabels*, 4>& levels, Get get) {
  for (const ChartDataLabels* level : levels) {
    if (level == nullptr || !level->text_style) continue;
    const std::optional<T>& value = get(*level->text_style);
    if (value) return value;
  }
  return std::nullopt;
}

// Steps 4 to 6 look at no more than the first 4,096 labels of a list.
std::span<const ChartDataLabel> resolved_labels(const ChartDataLabels* labels) {
  if (labels == nullptr || !labels->labels) return {};
  const auto& list = *labels->labels;
  // The min keeps first() within its precondition that the count is no larger than the span. Of
  // 5,000 labels, the last 904 are ignored.
  return std::span<const ChartDataLabel>(list).first(std::min(list.size(), kMaxPointLabelsResolved));
}

// Writes one point's resolved labels, either into the record that already carries the index or
// into a new one. The position first_unindexed is read only when unindexed is true.
void upsert_point_label(std::vector<PointStyle>& records, bool unindexed, size_t first_unindexed, uint64_t index,
                        const ChartDataLabel* series_label, const ChartDataLabel* plot_label,
                        const ChartDataLabels* plot_labels, const ChartDataLabels* series_labels) {
  // The order is the series' own label for the point, the series' list, the plot's label for the
  // point, then the plot's list. Anything the series states therefore beats the plot.
  std::optional<LabelSettings> labels =
      merge_data_labels(series_label ? &series_label->settings : nullptr, series_labels,
                        plot_label ? &plot_label->settings : nullptr, plot_labels);
  std::optional<std::string> text;
  std::optional<std::vector<charts::DataLabelSegment>> runs;
  // When the merge yields no labels, text and runs stay empty, and an update in place then clears
  // whatever the record held.
  if (labels) {
    // Text and runs each fall back to the plot's label separately, so a series label that has only
    // text can still take its runs from the plot's label.
    text = series_label && series_label->text ? series_label->text : plot_label ? plot_label->text : std::nullopt;
    runs = series_label && series_label->segments ? series_label->segments
           : plot_label                            ? plot_label->segments
                                                   : std::nullopt;
  }
  const auto found = std::find_if(records.begin(), records.end(),
                                  [&](const PointStyle& r) { return r.indexed && r.index == index; });
  const size_t p = static_cast<size_t>(found - records.begin());
  // A match is updated in place only if no unindexed record stands before it. With records [0,
  // unindexed, 2] and a label for index 2, p is 2 and first_unindexed is 1, so a new record goes
  // in and the list becomes [0, new 2, unindexed, old 2].
  if (found != records.end() && !(unindexed && first_unindexed < p)) {
    found->labels = std::move(labels);
    found->label_text = std::move(text);
    found->label_runs = std::move(runs);
    return;
  }
  PointStyle record;
  record.indexed = true;
  record.index = index;
  record.labels = std::move(labels);
  record.label_text = std::move(text);
  record.label_runs = std::move(runs);
  if (unindexed) {
    // The new record takes over the fill of the record it is put in front of. Later calls use the
    // same position although the unindexed record has moved on by one: they read the fill from the
    // record inserted last, which holds the same value.
    record.fill = records[first_unindexed].fill;
    records.insert(records.begin() + static_cast<std::ptrdiff_t>(first_unindexed), std::move(record));
  } else {
    records.push_back(std::move(record));
  }
}

}  // namespace

// Goes through the accessors, so for a series with counted x values their number is used in place
// of the source's x values.
size_t RenderSeries::point_count() const {
  return std::max({categories().size(), values().size(), x_values().size(), bubble_sizes().size()});
}

std::optional<LabelSettings> merge_data_labels(const ChartDataLabels* l1, const ChartDataLabels* l2,
                                               const ChartDataLabels* l3, const ChartDataLabels* l4) {
  const std::array<const ChartDataLabels*, 4> levels = {l1, l2, l3, l4};
  if (!l1 && !l2 && !l3 && !l4) return std::nullopt;
  // Deletion follows the same first-stated rule as the other members: L1 saying false keeps the
  // labels even when L3 says true.
  if (first_stated<bool>(levels, [](const ChartDataLabels& l) -> const auto& { return l.deleted; }).value_or(false)) {
    return std::nullopt;
  }
  LabelSettings out;
  out.separator = first_stated<std::string>(levels, [](const ChartDataLabels& l) -> const auto& { return l.separator; });
  out.position = first_stated<std::string>(levels, [](const ChartDataLabels& l) -> const auto& { return l.position; });
  out.number_format =
      first_stated<std::string>(levels, [](const ChartDataLabels& l) -> const auto& { return l.number_format; });
  // Takes a pointer to an optional bool member and looks it up across the levels; a flag that no
  // level states ends up false.
  auto flag = [&](auto member) {
    return first_stated<bool>(levels, [&](const ChartDataLabels& l) -> const auto& { return l.*member; }).value_or(false);
  };
  out.show_value = flag(&ChartDataLabels::show_value);
  out.show_category_name = flag(&ChartDataLabels::show_category_name);
  out.show_series_name = flag(&ChartDataLabels::show_series_name);
  out.show_percent = flag(&ChartDataLabels::show_percent);
  out.show_legend_key = flag(&ChartDataLabels::show_legend_key);
  out.show_bubble_size = flag(&ChartDataLabels::show_bubble_size);
  out.show_leader_lines = flag(&ChartDataLabels::show_leader_lines);
  using charts::ChartTextStyle;
  out.text.size_pt = first_style_member<double>(levels, [](const ChartTextStyle& s) -> const auto& { return s.size_pt; });
  out.text.spacing_pt =
      first_style_member<double>(levels, [](const ChartTextStyle& s) -> const auto& { return s.spacing_pt; });
  out.text.typeface =
      first_style_member<std::string>(levels, [](const ChartTextStyle& s) -> const auto& { return s.typeface; });
  out.text.color = first_style_member<std::string>(levels, [](const ChartTextStyle& s) -> const auto& { return s.color; });
  out.text.bold = first_style_member<bool>(levels, [](const ChartTextStyle& s) -> const auto& { return s.bold; });
  out.text.italic = first_style_member<bool>(levels, [](const ChartTextStyle& s) -> const auto& { return s.italic; });
  return out;
}

// Matches the whole text exactly, case included. Missing and unknown texts both give Other, which
// stays distinct from an explicit "auto" or "none".
MarkerSymbol marker_symbol_from_text(const std::optional<std::string>& text) {
  static constexpr std::pair<std::string_view, MarkerSymbol> kSymbols[] = {
      {"auto", MarkerSymbol::Auto},       {"none", MarkerSymbol::None},   {"circle", MarkerSymbol::Circle},
      {"dash", MarkerSymbol::Dash},       {"diamond", MarkerSymbol::Diamond}, {"dot", MarkerSymbol::Dot},
      {"plus", MarkerSymbol::Plus},       {"square", MarkerSymbol::Square}, {"star", MarkerSymbol::Star},
      {"triangle", MarkerSymbol::Triangle}, {"x", MarkerSymbol::X},
  };
  if (!text) return MarkerSymbol::Other;
  for (const auto& [name, symbol] : kSymbols) {
    if (*text == name) return symbol;
  }
  return MarkerSymbol::Other;
}

AxisKind axis_kind_from_text(const std::string& kind) {
  if (kind == "value") return AxisKind::Value;
  if (kind == "date") return AxisKind::Date;
  if (kind == "series") return AxisKind::Series;
  // Any other text, the empty one included, is treated as a category axis.
  return AxisKind::Category;
}

namespace {

// A scatter series whose x values are missing or hold a text is plotted
// against the point numbers, as spreadsheets do.
std::vector<double> counted_x_values(const charts::ChartSeries& series) {
  bool counted = !series.x_values;
  if (!counted) {
    const std::vector<double>& xs = *series.x_values;
    for (size_t i = 0; i < xs.size() && !counted; ++i) {
      // A non-finite x counts as text only if the category at the same position is not empty. X
      // values {1, NaN, 3} with "b" as the second category are replaced by 1, 2, 3; with an empty
      // second category they are kept.
      counted = !std::isfinite(xs[i]) && i < series.categories.size() && !series.categories[i].empty();
    }
  }
  // An empty result makes RenderSeries::x_values() read the source's own x values.
  if (!counted) return {};
  // The count follows the y values, not the x values, and the cap bounds the allocation for a very
  // long series.
  std::vector<double> out(std::min<size_t>(series.values.size(), kMaxCountedPoints));
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<double>(i + 1);
  return out;
}

}  // namespace

bool plot_draws_one_colour(const charts::ChartPlot& plot, const std::string& family) {
  // The value counts only when it was stated; an unstated vary_colors is ignored whatever it
  // holds, and the family decides.
  if (plot.vary_colors_stated && plot.vary_colors) return false;
  return family == "bar" || family == "column" || family == "line" || family == "area";
}

// The order of steps matters: series labels are resolved first because the override records copy
// them, the override records must exist before the point labels are merged into them, and the
// format code is filled in last. The result points into the series, which must stay alive and in
// place.
RenderSeries build_render_series(const charts::ChartSeries& series, const ChartDataLabels* plot_labels,
                                 bool one_colour) {
  RenderSeries out;
  out.source = &series;
  const ChartDataLabels* series_labels = series.data_labels ? &*series.data_labels : nullptr;
  out.labels = merge_data_labels(series_labels, nullptr, plot_labels, nullptr);
  // Done before the override records are built, so their copies of these labels already carry the
  // format code.
  if (out.labels && !out.labels->number_format && series.format_code) out.labels->number_format = series.format_code;

  if (series.point_overrides) {
    for (const charts::ChartDataPoint& point : *series.point_overrides) {
      PointStyle record;
      record.indexed = point.idx.has_value();
      // The 0 stored for an override without an index is only a filler; the indexed flag tells it
      // apart from a real point 0.
      record.index = point.idx.value_or(0);
      record.explosion = point.explosion;
      record.labels = out.labels;
      // With one_colour set, only colours marked automatic are dropped; a colour given to the
      // point explicitly still becomes its fill.
      if (!point.color.empty() && !(one_colour && point.automatic)) record.fill = point.color;
      record.no_fill = point.no_fill;
      out.points.push_back(std::move(record));
    }
  }
  const auto unindexed_at =
      std::find_if(out.points.begin(), out.points.end(), [](const PointStyle& r) { return !r.indexed; });
  const bool unindexed = unindexed_at != out.points.end();
  // Kept as a position and not as an iterator, because the insertions below may reallocate the
  // vector.
  const size_t first_unindexed = static_cast<size_t>(unindexed_at - out.points.begin());

  cmx::FlatHashMap<uint64_t, const ChartDataLabel*> plot_by_index;
  for (const ChartDataLabel& label : resolved_labels(plot_labels)) {
    // try_emplace keeps the first plot label for an index and ignores later duplicates. The stored
    // pointers refer to the plot's own list, which is not changed here.
    if (label.idx) plot_by_index.try_emplace(*label.idx, &label);
  }
  cmx::FlatHashSet<uint64_t> seen;
  // Series labels go first, each paired with the plot's label for the same index. If an index is
  // repeated in this list, the later label wins, since it overwrites the record or is inserted
  // ahead of it.
  for (const ChartDataLabel& label : resolved_labels(series_labels)) {
    if (!label.idx) continue;
    seen.insert(*label.idx);
    const auto plot = plot_by_index.find(*label.idx);
    upsert_point_label(out.points, unindexed, first_unindexed, *label.idx, &label,
                       plot == plot_by_index.end() ? nullptr : plot->second, plot_labels, series_labels);
  }
  cmx::FlatHashSet<uint64_t> met;
  for (const ChartDataLabel& label : resolved_labels(plot_labels)) {
    // Indexes in seen were already merged with their plot label above, and handling them again
    // would discard the series' settings. The met set leaves only the first plot label for each
    // remaining index, in line with plot_by_index.
    if (!label.idx || seen.contains(*label.idx) || !met.insert(*label.idx).second) continue;
    upsert_point_label(out.points, unindexed, first_unindexed, *label.idx, nullptr, &label, plot_labels,
                       series_labels);
  }
  // Records written by upsert_point_label hold freshly merged labels without this fallback, so it
  // is applied again here. A number format stated at any level is kept.
  if (series.format_code) {
    for (PointStyle& record : out.points) {
      if (record.labels && !record.labels->number_format) record.labels->number_format = series.format_code;
    }
  }
  if (series.marker) {
    out.marker.present = true;
    out.marker.size_pt = series.marker->size;
    // A marker that names no symbol is still present but gets Other, so present and symbol have to
    // be read together.
    out.marker.symbol = marker_symbol_from_text(series.marker->symbol);
    out.marker.no_fill = series.marker->no_fill;
    if (const std::optional<charts::ChartLineStyle>& line = series.marker->line) {
      out.marker.no_line = line->no_line;
      // The outline colour is set only for a line that is drawn and has a colour that is not
      // empty; otherwise outline stays unset.
      if (!line->no_line && line->color && !line->color->empty()) out.marker.outline = line->color;
    }
  }
  return out;
}

ChartRenderModel build_render_model(const charts::ChartModel& chart, model::DateSystem date_system) {
  ChartRenderModel model;
  model.date_system = date_system;
  model.chart_props = chart.text_style.value_or(charts::ChartTextStyle{});
  model.title_props = chart.title_style;
  if (chart.legend) {
    model.legend_props = chart.legend->text_style;
    model.legend_present = true;
    model.legend_overlay = chart.legend->overlay;
    model.legend_position = chart.legend->position;
  }
  if (chart.plot_area_layout) {
    const charts::PlotAreaLayout& l = *chart.plot_area_layout;
    model.manual_layout = ManualLayout{l.x, l.y, l.w, l.h};
  }
  model.background = chart.background;
  if (chart.axes) {
    if (chart.axes->value) {
      model.fallback_min = chart.axes->value->min;
      model.fallback_max = chart.axes->value->max;
      model.fallback_value_title = chart.axes->value->title;
    }
    if (chart.axes->category) model.fallback_category_title = chart.axes->category->title;
  }
  model.series.reserve(chart.series.size());
  // The chart's own series list is built without plot labels and with one_colour false, so
  // automatic point colours survive here even where the same setting drops them in a plot's
  // series.
  for (const charts::ChartSeries& series : chart.series) model.series.push_back(build_render_series(series, nullptr));
  model.plots.reserve(chart.plots.size());
  for (const charts::ChartPlot& plot : chart.plots) {
    RenderPlot out{&plot, {}};
    out.series.reserve(plot.series.size());
    const ChartDataLabels* labels = plot.data_labels ? &*plot.data_labels : nullptr;
    // A plot without a kind of its own takes the chart's primary kind, both for this test and for
    // the scatter test below.
    const bool one_colour = plot_draws_one_colour(plot, plot.kind.empty() ? chart.primary_kind : plot.kind);
    const std::string& family = plot.kind.empty() ? chart.primary_kind : plot.kind;
    for (const charts::ChartSeries& series : plot.series) {
      out.series.push_back(build_render_series(series, labels, one_colour));
      // Counted x values are filled in only for series inside scatter plots; elsewhere x_values()
      // gives what the source holds.
      if (family == "scatter") out.series.back().counted_x = counted_x_values(series);
    }
    model.plots.push_back(std::move(out));
  }
  if (chart.all_axes) {
    for (const charts::ChartAxis& axis : *chart.all_axes) model.axes.push_back({&axis, axis_kind_from_text(axis.kind)});
  }
  model.chart_family = chart.primary_kind;
  model.title = chart.title;
  // A title element without text of its own names the chart's one series
  // (a pie's first: a pie draws only that one), else says so; a chart of one
  // named series that says nothing of its title shows the series' name too.
  const bool one = chart.series.size() == 1;
  const bool round = chart.primary_kind == "pie" || chart.primary_kind == "ofPie";
  // The check for an empty list must come first, because front() on an empty vector is undefined.
  const bool named = !chart.series.empty() && chart.series.front().name;
  if (!model.title && chart.has_title_element && !chart.auto_title_deleted) {
    // A pie of three series whose first is named "Sales" gets "Sales"; a column chart of three
    // series gets "Chart Title", as does a single series without a name.
    model.title = (one || round) && named ? *chart.series.front().name : "Chart Title";
  } else if (!model.title && !chart.has_title_element && !chart.auto_title_deleted_stated && one && named) {
    // Reached only when auto_title_deleted was not stated at all; even a stated false leaves the
    // title empty. Round charts get no exception here, so a pie of several series stays untitled.
    model.title = *chart.series.front().name;
  }
  // A chart that does not say shows its blanks as zero.
  if (chart.display_blanks_as == "gap") model.blanks = BlanksMode::Gap;
  // Any text other than "gap" and "span" leaves the model's initial Zero in place.
  if (chart.display_blanks_as == "span") model.blanks = BlanksMode::Span;
  return model;
}

}  // namespace cmx::chart_layout
