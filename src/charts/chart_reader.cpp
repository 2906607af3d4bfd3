// Reading a chart part into the chart model: plots, series, axes, legend and background, field by field.
#include "charts/chart_reader.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "charts/chart_values.h"
#include "xml/element_tree.h"

namespace cmx::charts {
namespace {

// Turns a parsed chart tree into a ChartModel. One walk finds the plot area, title and legend and
// notes three-dimensional elements; the build step then reads plots, axes and chart-wide settings
// from those places. Plots come first, because the automatic point colours, the flat series list
// and the category labels of the primary axis are made from them. One ChartBudgets passes through
// the plots in order, so what an earlier plot spends is gone for a later one. A missing plot area
// or one without a known plot refuses the chart, while a setting that does not fit is left absent
// or at its default.
constexpr std::string_view kGroupings[] = {"stacked", "standard", "clustered", "percentStacked"};
constexpr std::string_view kScatterStyles[] = {"none", "line", "marker", "smooth", "lineMarker", "smoothMarker"};
constexpr std::string_view kRadarStyles[] = {"marker", "filled", "standard"};
constexpr std::string_view kSizeRepresents[] = {"area", "w"};

struct PlotKind {
  std::string_view element;
  std::string_view kind;
};
// Bar charts are not listed: their kind depends on `barDir`, so plot_kind_text decides them before
// it searches this table.
constexpr PlotKind kPlotKinds[] = {
    {"pieChart", "pie"},         {"lineChart", "line"},       {"areaChart", "area"},
    {"radarChart", "radar"},     {"stockChart", "stock"},     {"ofPieChart", "ofPie"},
    {"bubbleChart", "bubble"},   {"scatterChart", "scatter"}, {"surfaceChart", "surface"},
    {"doughnutChart", "doughnut"},
    // Three-dimensional plots read as their flat kind; the model says they are 3-D.
    {"pie3DChart", "pie"},       {"line3DChart", "line"},     {"area3DChart", "area"},
    {"surface3DChart", "surface"},
};

// Matches by suffix, so "bar3DChart" counts although kPlotKinds does not list it. The size test
// comes first because the subtraction would wrap on a shorter name.
bool ends_with_3d_chart(std::string_view local) {
  constexpr std::string_view kSuffix = "3DChart";
  return local.size() >= kSuffix.size() && local.substr(local.size() - kSuffix.size()) == kSuffix;
}

// The elements the model looks for anywhere below the root, found in one
// walk: each search runs to 64 levels below the root, so they share it.
struct RootLandmarks {
  bool has_3d = false;
  // The pointers lead into the tree that was walked and are valid only while it lives. Each holds
  // the first match in document order, or null.
  const XmlElement* plot_area = nullptr;
  const XmlElement* title = nullptr;
  const XmlElement* legend = nullptr;
};

// The titles inside the plot area are its axes' titles: a chart without a
// title of its own has none, rather than the first axis title.
void note_landmark(const XmlElement& element, bool in_plot_area, RootLandmarks& found) {
  const std::string_view local = chart_local_name(element);
  if (ends_with_3d_chart(local)) found.has_3d = true;
  else if (local == "plotArea" && found.plot_area == nullptr) found.plot_area = &element;
  else if (local == "title" && found.title == nullptr && !in_plot_area) found.title = &element;
  else if (local == "legend" && found.legend == nullptr) found.legend = &element;
}

// The children of the root are level 1, so elements at level MAX_CHART_SEARCH_DEPTH are still
// noted and deeper ones are not. The limit also bounds the recursion.
void find_landmarks_below(const XmlElement& element, size_t level, bool in_plot_area, RootLandmarks& found) {
  if (level > MAX_CHART_SEARCH_DEPTH) return;
  for (const XmlNode& node : element.children) {
    const XmlElement* child = node.element();
    if (child == nullptr) continue;
    note_landmark(*child, in_plot_area, found);
    // The flag stays set for the whole subtree, so a title nested deep inside an axis is still
    // known to lie in the plot area.
    find_landmarks_below(*child, level + 1, in_plot_area || chart_local_name(*child) == "plotArea", found);
  }
}

RootLandmarks find_landmarks(const XmlElement& root) {
  RootLandmarks found;
  // The root has no parent to note it, so it is noted here; a tree whose root is itself the plot
  // area is found this way.
  note_landmark(root, false, found);
  find_landmarks_below(root, 1, chart_local_name(root) == "plotArea", found);
  return found;
}

bool is_pie_like(std::string_view kind) { return kind == "pie" || kind == "doughnut" || kind == "ofPie"; }

size_t count_series_elements(std::span<const XmlNode> children) {
  return static_cast<size_t>(std::count_if(children.begin(), children.end(), [](const XmlNode& node) {
    const XmlElement* child = node.element();
    return child != nullptr && chart_local_name(*child) == "ser";
  }));
}

// Accepts only a manual layout of the inner plot area with both positions measured from the edge.
// Another target or mode, or a missing one, gives no layout, because the four numbers would then
// mean something else.
std::optional<PlotAreaLayout> read_plot_area_layout(const XmlElement& plot_area) {
  const XmlElement* manual = first_child(first_child(plot_area.children, "layout"), "manualLayout");
  if (manual == nullptr) return std::nullopt;
  const std::span<const XmlNode> children = manual->children;
  if (child_value(children, "layoutTarget") != "inner" || child_value(children, "xMode") != "edge" ||
      child_value(children, "yMode") != "edge") {
    return std::nullopt;
  }
  const std::optional<double> x = parse_plain_decimal(child_value(children, "x"));
  const std::optional<double> y = parse_plain_decimal(child_value(children, "y"));
  const std::optional<double> w = parse_plain_decimal(child_value(children, "w"));
  const std::optional<double> h = parse_plain_decimal(child_value(children, "h"));
  if (!x || !y || !w || !h) return std::nullopt;
  // The negated tests on w and h also reject a NaN, which `*w <= 0` would let through. The sum is
  // not limited: x 0.5 with w 0.8 is accepted.
  if (!(*w > 0) || !(*h > 0) || *x < 0 || *x > 1 || *y < 0 || *y > 1) return std::nullopt;
  return PlotAreaLayout{*x, *y, *w, *h};
}

// A `dLbls` shows labels unless its first `delete` says exactly "1".
bool labels_shown(const XmlElement* labels) {
  if (labels == nullptr) return false;
  // An empty `dLbls` counts as shown, since nothing in it says otherwise.
  if (labels->children.empty()) return true;
  const XmlElement* deleted = first_child(labels->children, "delete");
  return deleted == nullptr || element_value(*deleted) != "1";
}

// A plot whose own `dLbls` is missing or deleted can still have labels: one series that shows its
// own is enough.
bool read_labels_enabled(std::span<const XmlNode> plot_children) {
  if (labels_shown(first_child(plot_children, "dLbls"))) return true;
  uint64_t examined = 0;
  for (const XmlNode& node : plot_children) {
    const XmlElement* ser = node.element();
    if (ser == nullptr || chart_local_name(*ser) != "ser") continue;
    // Counts `ser` elements only, so other children between them do not use up the limit.
    if (examined++ >= MAX_CHART_SERIES) break;
    if (labels_shown(first_child(ser->children, "dLbls"))) return true;
  }
  return false;
}

// Reads one plot element. `plots` is the number of plots in the whole chart, which
// vary_colors_applies needs. Grouping and axis ids are read before the series because the series
// context carries them.
ChartPlot read_plot(const XmlElement& element, std::string kind, size_t plots, ChartBudgets& budgets,
                    const Theme& theme) {
  const std::span<const XmlNode> children = element.children;
  ChartPlot plot;
  plot.grouping = child_value_in(children, "grouping", kGroupings);
  for (const XmlNode& node : children) {
    if (plot.axis_ids.size() >= MAX_PLOT_AXIS_IDS) break;
    const XmlElement* child = node.element();
    if (child == nullptr || chart_local_name(*child) != "axId") continue;
    // An id that is empty or has no value is skipped and takes no place under MAX_PLOT_AXIS_IDS.
    if (auto id = element_value(*child); id && !id->empty()) plot.axis_ids.emplace_back(*id);
  }
  // The last field is what the series budget already lacks from MAX_CHART_SERIES: with 3 fewer
  // left than the maximum it is 3. It must be worked out before this plot's own series are charged
  // below.
  PlotSeriesContext context{plot.grouping, plot.axis_ids, vary_colors_applies(element, plots),
                            MAX_CHART_SERIES - budgets.series};
  plot.series = read_plot_series(children, context, budgets, theme);
  // The budget is unsigned, so the charge is capped at what is left; 5 left and 7 series read
  // gives 0 instead of wrapping to a huge number.
  budgets.series -= std::min<uint64_t>(budgets.series, plot.series.size());
  plot.kind = std::move(kind);
  plot.overlap = child_number(children, "overlap");
  plot.gap_width = child_number(children, "gapWidth");
  plot.vary_colors = read_vary_colors(children);
  // Kept apart from vary_colors, which is true both when the element says so and when it is
  // missing.
  plot.vary_colors_stated = first_child(children, "varyColors") != nullptr;
  plot.first_slice_angle = child_number(children, "firstSliceAng");
  plot.doughnut_hole_size = child_number(children, "holeSize");
  plot.labels_enabled = read_labels_enabled(children);
  plot.scatter_style = child_value_in(children, "scatterStyle", kScatterStyles);
  plot.radar_style = child_value_in(children, "radarStyle", kRadarStyles);
  plot.bubble_scale = child_number(children, "bubbleScale");
  plot.size_represents = child_value_in(children, "sizeRepresents", kSizeRepresents);
  plot.wireframe = read_bool_child(children, "wireframe");
  plot.has_hi_low_lines = first_child(children, "hiLowLines") != nullptr;
  plot.has_up_down_bars = first_child(children, "upDownBars") != nullptr;
  plot.show_marker = read_bool_child(children, "marker");
  // Read after the series, so the plot's labels draw on the points that its series have left in
  // the budget.
  plot.data_labels = read_data_labels(first_child(children, "dLbls"), budgets, theme);
  return plot;
}

// Gives every finite point of a series without its own fill an override in
// its automatic colour, unless the part overrides that point already.
void add_automatic_point_colors(const XmlElement& ser, ChartSeries& series, ChartBudgets& budgets,
                                const Theme& theme) {
  // A series with its own fill colour keeps the overrides it has, untouched.
  if (read_shape_fill_color(ser.children, theme)) return;
  std::vector<uint32_t> positions;
  for (size_t i = 0; i < series.values.size(); ++i) {
    // The position is the index in `values`, gaps included: values 3, NaN, 5 give positions 0 and
    // 2, so the colours still belong to the right points.
    if (std::isfinite(series.values[i])) positions.push_back(static_cast<uint32_t>(i));
  }
  std::vector<ChartDataPoint> overrides = series.point_overrides.value_or(std::vector<ChartDataPoint>{});
  std::set<uint32_t> overridden;
  for (const ChartDataPoint& point : overrides) {
    // An override without an index names no point, so it keeps no position from getting its
    // automatic colour.
    if (point.idx) overridden.insert(*point.idx);
  }
  // Overridden positions are passed over without using the allowance. With 2 points left,
  // positions 0 to 3 and an override on 0, positions 1 and 2 get a colour and 3 does not.
  const uint64_t allowed = std::min<uint64_t>(budgets.points, positions.size());
  uint64_t appended = 0;
  for (uint32_t position : positions) {
    if (appended >= allowed) break;
    if (overridden.count(position) != 0) continue;
    // New entries go behind those from the part, so the list is not sorted by index. The point
    // takes over the series' no_fill, so an unfilled series does not lose that setting on its
    // points.
    overrides.push_back({position, std::nullopt, automatic_point_color(position), true, series.no_fill});
    ++appended;
  }
  budgets.charge_points(appended);
  // An empty list is stored as absent, so there is one form of "no overrides".
  if (overrides.empty()) {
    series.point_overrides.reset();
  } else {
    series.point_overrides = std::move(overrides);
  }
}

// Reduces the twelve plot kinds to the five that primary_kind may hold. Kinds without a close
// relative, such as area, radar or scatter, become "line".
std::string fold_primary_kind(std::string_view kind) {
  if (kind == "bar" || kind == "pie" || kind == "line" || kind == "column" || kind == "doughnut") {
    return std::string(kind);
  }
  if (kind == "ofPie") return "pie";
  return "line";
}

// Absent means that the properties state no known fill, as when they hold only an outline; NoFill
// means that they ask for none. The first kind found in the order tested here decides.
std::optional<ChartFill> read_background(const XmlElement* shape_properties, const Theme& theme) {
  if (shape_properties == nullptr || shape_properties->children.empty()) return std::nullopt;
  const std::span<const XmlNode> children = shape_properties->children;
  if (first_child(children, "noFill") != nullptr) return NoFill{};
  if (const XmlElement* solid = first_child(children, "solidFill")) {
    if (std::optional<std::string> color = resolve_scheme_color(*solid, theme)) return SolidFill{std::move(*color)};
    // A solid fill whose colour does not resolve is reported as unsupported, so it can be told
    // from a chart that states no fill.
    return UnsupportedFill{};
  }
  if (const XmlElement* gradient = first_child(children, "gradFill")) {
    std::optional<std::vector<std::string>> stops =
        collect_fill_stop_colors(first_child(gradient->children, "gsLst"), MAX_GRADIENT_STOPS, theme);
    // Keeps the rule that GradientFill never holds an empty list of stops.
    if (!stops || stops->empty()) return UnsupportedFill{};
    return GradientFill{std::move(*stops)};
  }
  if (const XmlElement* pattern = first_child(children, "pattFill")) {
    PatternFill fill;
    if (const XmlElement* fg = first_child(pattern->children, "fgClr")) fill.foreground = resolve_scheme_color(*fg, theme);
    if (const XmlElement* bg = first_child(pattern->children, "bgClr")) fill.background = resolve_scheme_color(*bg, theme);
    // A pattern stays a PatternFill even when neither colour resolves; both are then absent.
    return fill;
  }
  if (first_child(children, "blipFill") != nullptr || first_child(children, "grpFill") != nullptr) {
    return UnsupportedFill{};
  }
  return std::nullopt;
}

std::optional<PrimaryAxes> read_primary_axes(const XmlElement& plot_area, const Theme& theme) {
  const std::span<const XmlNode> children = plot_area.children;
  PrimaryAxes axes;
  const XmlElement* category = first_child(children, "catAx");
  // A date axis serves as the category axis only when there is no `catAx`, even if the date axis
  // stands earlier in the plot area.
  if (category == nullptr) category = first_child(children, "dateAx");
  if (category != nullptr) axes.category = read_axis(*category, theme);
  if (const XmlElement* value = first_child(children, "valAx")) axes.value = read_axis(*value, theme);
  if (!axes.category && !axes.value) return std::nullopt;
  return axes;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new reason is not handled. The return
// after it answers for a value outside the enumerators.
std::string_view chart_refusal_message(ChartRefusal refusal) {
  switch (refusal) {
    case ChartRefusal::Unreadable: return "chart part cannot be read";
    case ChartRefusal::NoPlotArea: return "chart has no plot area";
    case ChartRefusal::NoKnownPlot: return "chart plot area holds no known plot";
  }
  return "chart part cannot be read";
}

std::optional<std::string> plot_kind_text(const XmlElement& plot) {
  const std::string_view local = chart_local_name(plot);
  if (local == "barChart" || local == "bar3DChart") {
    // Only the exact value "bar" gives horizontal bars; a missing or different `barDir` gives
    // "column".
    return std::string(child_value(plot.children, "barDir") == "bar" ? "bar" : "column");
  }
  for (const PlotKind& entry : kPlotKinds) {
    if (entry.element == local) return std::string(entry.kind);
  }
  return std::nullopt;
}

bool read_vary_colors(std::span<const XmlNode> plot_children) {
  const XmlElement* vary = first_child(plot_children, "varyColors");
  if (vary == nullptr) return true;
  const std::optional<std::string_view> value = element_value(*vary);
  // An absent value equals neither text, so an element without a value counts as true.
  return !(value == "0" || value == "false");
}

bool vary_colors_applies(const XmlElement& plot, size_t plots) {
  const std::optional<std::string> kind = plot_kind_text(plot);
  if (!kind || !read_vary_colors(plot.children)) return false;
  // Comes before the test on plots and series, so a doughnut with three series, or a pie beside
  // another plot, still colours its points one by one.
  if (is_pie_like(*kind)) return true;
  return (*kind == "bar" || *kind == "column") && plots == 1 && count_series_elements(plot.children) == 1;
}

namespace {

// Builds the model from the places the walk found. The plot elements are collected before one is
// read, because each read_plot needs their final number.
Result<ChartModel, ChartRefusal> build_from_landmarks(const XmlElement& root, const RootLandmarks& landmarks,
                                                      const Theme& theme) {
  const XmlElement* plot_area = landmarks.plot_area;
  if (plot_area == nullptr) return unexpected(ChartRefusal::NoPlotArea);
  std::vector<std::pair<const XmlElement*, std::string>> plot_elements;
  for (const XmlNode& node : plot_area->children) {
    // Only known plots are counted; axes and other children of the plot area do not use up the
    // limit.
    if (plot_elements.size() >= MAX_CHART_PLOTS) break;
    const XmlElement* child = node.element();
    if (child == nullptr) continue;
    if (std::optional<std::string> kind = plot_kind_text(*child)) plot_elements.emplace_back(child, std::move(*kind));
  }
  if (plot_elements.empty()) return unexpected(ChartRefusal::NoKnownPlot);

  ChartModel model;
  model.plot_area_layout = read_plot_area_layout(*plot_area);
  ChartBudgets budgets;
  for (auto& [element, kind] : plot_elements) {
    // The kind text is moved out of plot_elements here; the loops below may use only the element
    // pointers.
    model.plots.push_back(read_plot(*element, std::move(kind), plot_elements.size(), budgets, theme));
  }

  // A pass of its own after all plots are read, so automatic colours get only the points left in
  // the budget and cannot take them from the data or labels of a later plot.
  for (size_t plot_idx = 0; plot_idx < plot_elements.size(); ++plot_idx) {
    const XmlElement& element = *plot_elements[plot_idx].first;
    if (element.children.empty() || !vary_colors_applies(element, plot_elements.size())) continue;
    std::vector<ChartSeries>& series = model.plots[plot_idx].series;
    size_t series_idx = 0;
    for (const XmlNode& node : element.children) {
      // Elements and series are matched by order, which relies on read_plot_series giving one
      // series per `ser` in document order. When fewer series were read than there are elements,
      // the rest are skipped.
      if (series_idx >= series.size()) break;
      const XmlElement* ser = node.element();
      if (ser == nullptr || chart_local_name(*ser) != "ser") continue;
      add_automatic_point_colors(*ser, series[series_idx++], budgets, theme);
    }
  }

  // There is at least one plot here, since an empty list was refused above. The first plot in the
  // document decides, not the largest.
  model.primary_kind = fold_primary_kind(model.plots.front().kind);
  for (const ChartPlot& plot : model.plots) {
    for (const ChartSeries& source : plot.series) {
      ChartSeries summary;
      summary.name = source.name;
      summary.categories = source.categories;
      summary.values = source.values;
      summary.color = source.color;
      model.series.push_back(std::move(summary));
    }
  }

  std::vector<ChartAxis> all_axes;
  for (const XmlNode& node : plot_area->children) {
    if (all_axes.size() >= MAX_CHART_AXES) break;
    const XmlElement* child = node.element();
    if (child != nullptr && is_axis_element(chart_local_name(*child))) all_axes.push_back(read_axis(*child, theme));
  }
  if (!all_axes.empty()) model.all_axes = std::move(all_axes);
  // The primary axes are read anew and are separate copies, so the category labels set below do
  // not appear in all_axes.
  model.axes = read_primary_axes(*plot_area, theme);
  // The labels come from the first series in the flat list, which belongs to the first plot that
  // has a series. When that one has no categories, later series are not tried.
  if (model.axes && model.axes->category && !model.series.empty() && !model.series.front().categories.empty()) {
    model.axes->category->category_labels = model.series.front().categories;
  }

  if (const XmlElement* title = landmarks.title) {
    model.title = read_title_text(title);
    model.title_style = read_title_style(*title, theme);
    model.has_title_element = true;
  }
  // These settings are read only from a `chart` directly below the root, unlike the landmarks,
  // which may lie deeper.
  if (const XmlElement* chart = first_child(root.children, "chart")) {
    static constexpr std::string_view kBlanks[] = {"gap", "span", "zero"};
    model.display_blanks_as = child_value_in(chart->children, "dispBlanksAs", kBlanks);
    if (const XmlElement* visible = first_child(chart->children, "plotVisOnly")) {
      // A bare element means true, as its schema default says.
      model.plot_visible_only = element_value(*visible).value_or("1") != "0" &&
                                element_value(*visible).value_or("1") != "false";
    }
    const std::optional<bool> deleted = read_bool_child(chart->children, "autoTitleDeleted");
    model.auto_title_deleted = deleted.value_or(false);
    model.auto_title_deleted_stated = deleted.has_value();
  }
  if (const XmlElement* legend = landmarks.legend) model.legend = read_legend(*legend, theme);
  // Text style and background come from direct children of the root, so the properties of the plot
  // area or the title are not mistaken for those of the chart.
  model.text_style = read_text_style(first_child(root.children, "txPr"), theme);
  model.background = read_background(first_child(root.children, "spPr"), theme);
  return model;
}

}  // namespace

Result<ChartModel, ChartRefusal> read_chart_model(std::string_view part_bytes, const model::WorkbookTheme& theme) {
  Result<xml::XmlElement, xml::SpreadsheetParseError> root = xml::parse_part_tree(part_bytes);
  // The parser's own error is dropped; callers learn only that the part is unreadable.
  if (!root) return unexpected(ChartRefusal::Unreadable);
  return read_chart_model_from_tree(*root, theme);
}

Result<ChartModel, ChartRefusal> read_chart_model_from_tree(const xml::XmlElement& root,
                                                            const model::WorkbookTheme& theme) {
  const RootLandmarks landmarks = find_landmarks(root);
  Result<ChartModel, ChartRefusal> model = build_from_landmarks(root, landmarks, chart_theme(theme));
  // Set after the build because it comes from the whole tree: an element with the 3-D suffix
  // outside the plot area counts too.
  if (model) model->three_dimensional = landmarks.has_3d;
  return model;
}

std::shared_ptr<const ChartModel> read_chart_part(std::string_view part_bytes, const model::WorkbookTheme& theme) {
  Result<ChartModel, ChartRefusal> model = read_chart_model(part_bytes, theme);
  if (!model) return nullptr;
  return std::make_shared<const ChartModel>(std::move(*model));
}

}  // namespace cmx::charts
