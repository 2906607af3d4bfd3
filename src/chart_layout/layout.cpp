// One chart laid out into its frame: background, title, plot views and axes room, legend and plot geometry.
#include "chart_layout/layout.h"

#include <algorithm>
#include <cmath>

#include "chart_layout/category_label_plan.h"
#include "chart_layout/geometry.h"
#include "model/colors.h"

namespace cmx::chart_layout {
namespace {

// Lays out one chart inside its frame and sends its drawing to a sink. The background and title
// come first, and the title's height fixes where the rest may start. Plot views are then built
// from the model, plots on one value axis are joined, and margins, legend and plot area are worked
// out in that order, since each needs the one before. Cartesian plots draw into the plot area,
// pies and radars into the wider content box, and the legend goes on last. The views point into
// the model and the body style, so both must outlive the page.
constexpr double kTitleGap = 12;
constexpr double kTitleLineFactor = 1.22;
constexpr double kTitleBaselineFactor = 0.95;
constexpr double kExtraTopRoom = 18;
constexpr double kExtraRightRoom = 38;
constexpr double kSmallestPlotWidth = 24;
constexpr double kFrameBound = 1e9;
// The share of the frame's height turned category labels may take.
constexpr double kTurnedLabelRoomShare = 0.3;
// Turned labels that would otherwise be thinned may reach this deep instead.
constexpr double kDeepLabelRoomShare = 0.45;
// Room kept between a turned label and whatever is left of the plot.
constexpr double kLabelSideGap = 4;

// Each channel must lie in 0 to 255; only its low eight bits are written, as two digits.
std::string hex_colour(std::initializer_list<unsigned> channels) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "#";
  for (unsigned c : channels) {
    out += kDigits[(c >> 4) & 15];
    out += kDigits[c & 15];
  }
  return out;
}

// One flat colour stands for the gradient: the channels are averaged with each stop weighted by
// its alpha, so a transparent stop adds no tint. Opaque red with fully transparent blue gives red
// at alpha 255 / 2 = 127, written #FF00007F.
std::string gradient_colour(const std::vector<std::string>& stops) {
  if (stops.empty()) return "#FFFFFF";
  std::vector<std::array<unsigned, 4>> rgba;
  for (const std::string& stop : stops) {
    if (auto six = model::parse_hex_rgb(stop)) {
      rgba.push_back({(*six)[0], (*six)[1], (*six)[2], 255});
    } else if (auto eight = model::parse_hex_rgba(stop)) {
      rgba.push_back({(*eight)[0], (*eight)[1], (*eight)[2], (*eight)[3]});
    } else {
      // A single unreadable stop turns the whole gradient white rather than mixing the rest.
      return "#FFFFFF";
    }
  }
  uint64_t alpha_sum = 0;
  for (const auto& c : rgba) alpha_sum += c[3];
  const uint64_t n = rgba.size();
  std::array<unsigned, 3> mixed{};
  for (size_t ch = 0; ch < 3; ++ch) {
    uint64_t sum = 0;
    // When every stop is fully transparent the weights sum to 0, so a plain average is taken
    // instead of dividing by zero.
    for (const auto& c : rgba) sum += alpha_sum > 0 ? uint64_t{c[ch]} * c[3] : c[ch];
    mixed[ch] = static_cast<unsigned>(alpha_sum > 0 ? sum / alpha_sum : sum / n);
  }
  const unsigned alpha = static_cast<unsigned>(alpha_sum / n);
  std::string out = hex_colour({mixed[0], mixed[1], mixed[2]});
  // Alpha is written only when the mix is not opaque; substr drops the second number sign.
  if (alpha != 255) out += hex_colour({alpha}).substr(1);
  return out;
}

// Infinities and NaN become 0, and the bound keeps later sums and products of frame values finite.
double clamp_frame_value(double v) { return std::isfinite(v) ? std::clamp(v, -kFrameBound, kFrameBound) : 0; }

// NaN never replaces a number.
double larger(double a, double b) { return std::fmax(a, b); }

bool round_family(const std::string& family) {
  return family == "pie" || family == "doughnut" || family == "ofPie" || family == "radar";
}

// Which plots can share one value axis: those laid out along a category
// axis the same way up.
enum class AxisSide : uint8_t { None, Vertical, Horizontal };

// A scatter or bubble plot drawn over a category axis takes its places from
// the categories, laid out as the plots it shares the value axis with lay
// them out.
bool follows_categories(const PlotView& view) {
  // A plot with an x axis of its own keeps its own places, and one on a secondary value axis never
  // joins the group.
  return (view.family == "scatter" || view.family == "bubble") && view.category_axis && !view.x_axis &&
         view.value_axis && !view.secondary;
}

// The category slots a following plot's x values reach: x = k stands in the
// k-th. Points a little past the last category widen the axis to show them;
// far ones are clipped instead.
uint64_t reached_categories(const PlotView& view, uint64_t categories) {
  double largest = 0;
  for (const SeriesView& series : view.series) {
    for (double x : series.series->x_values()) {
      if (std::isfinite(x)) largest = std::max(largest, x);
    }
  }
  // Slot k covers k - 0.5 to k + 0.5, so x = 5.4 gives ceil(4.9) = 5 and x = 5.6 gives 6. A reach
  // beyond twice the categories returns 0, which leaves the caller's count as it was; testing
  // before the cast also keeps huge values out of the integer conversion.
  const double reach = std::ceil(largest - 0.5);
  return reach <= 2.0 * static_cast<double>(categories) ? static_cast<uint64_t>(std::max(reach, 0.0)) : 0;
}

AxisSide axis_side(const PlotView& view) {
  // Following plots have no side of their own: they can join a group but never lead one.
  if (view.secondary || follows_categories(view)) return AxisSide::None;
  switch (plot_geometry(view.family)) {
    case PlotGeometry::VerticalBars:
    case PlotGeometry::Line:
    case PlotGeometry::Area:
    case PlotGeometry::Stock:
      return AxisSide::Vertical;
    case PlotGeometry::HorizontalBars:
      return AxisSide::Horizontal;
    default:
      return AxisSide::None;
  }
}

// Plots on one value axis (a bar and a line naming the same axis ids) share
// one scale over their data together and draw the axes once, so the chart
// shows one axis, not two on top of each other.
void share_value_axes(std::vector<PlotView>& views) {
  std::vector<bool> grouped(views.size(), false);
  for (size_t i = 0; i < views.size(); ++i) {
    const AxisSide side = axis_side(views[i]);
    if (grouped[i] || side == AxisSide::None) continue;
    std::vector<size_t> group{i};
    // Starts from 0 because a following plot may be listed before the plot that leads the group.
    // Other plots join only from behind the leader, as an earlier one on the same side would have
    // led the group itself.
    for (size_t j = 0; j < views.size(); ++j) {
      // Axes are compared by pointer, so two plots without a value axis match as well.
      if (j == i || grouped[j] || views[j].value_axis != views[i].value_axis) continue;
      if (follows_categories(views[j]) || (j > i && axis_side(views[j]) == side)) group.push_back(j);
    }
    // A plot alone on its axis keeps its own range and draws its own axes.
    if (group.size() < 2) continue;
    // Starting from 0, 0 keeps zero inside the shared range even when all the data lie on one side
    // of it.
    std::pair<double, double> range{0, 0};
    uint64_t categories = 0;
    for (size_t g : group) {
      grouped[g] = true;
      const auto [low, high] = value_data_range(views[g]);
      range = {std::min(range.first, low), std::max(range.second, high)};
      if (!follows_categories(views[g])) categories = std::max(categories, category_count(views[g].series));
    }
    // The category count must be complete before any reach is measured against it, hence a second
    // pass over the group.
    uint64_t slots = categories;
    for (size_t g : group) {
      if (follows_categories(views[g])) slots = std::max(slots, reached_categories(views[g], categories));
    }
    for (size_t g : group) {
      views[g].shared_data_range = range;
      views[g].shared_category_count = slots;
      // With 4 categories and a point at x = 5.2 there are 5 slots, of which 4 are labelled; 0
      // means the slots were not widened.
      views[g].labelled_category_count = slots > categories ? categories : 0;
      // The leader alone draws the axes. It is also the first of the group's category plots,
      // though a following plot may come before it.
      views[g].draws_axes = g == i;
      views[g].on_category_axis = follows_categories(views[g]);
      views[g].categories_upward = views[g].on_category_axis && side == AxisSide::Horizontal;
    }
  }
}

// Category labels that wrap or turn reach further below the plot than their
// own lines, and turned ones may reach left of it: the plot gives way, its
// slots narrowing as it does, until the labels' plan stands.
void make_room_for_labels(const std::vector<PlotView>& views, double left_bound, PlotArea& area) {
  // Every pass works from this first area, not from the last result, so the room given up does not
  // add up from pass to pass.
  const PlotArea start = area;
  // Narrower slots can make labels wrap or turn further, which changes the room they need. The
  // count bounds the search when the plan does not settle.
  for (int pass = 0; pass < 3; ++pass) {
    double extra = 0, shift = 0;
    bool above = false;
    for (const PlotView& view : views) {
      const CategoryLabelPlan plan = plan_plot_category_labels(view, area);
      // The flat depth is already in the margins, so only the excess is taken. The side follows
      // the plan with the largest excess.
      if (plan.depth - plan.flat_depth > extra) extra = plan.depth - plan.flat_depth, above = plan.above;
      shift = std::max(shift, plan.left_reach - (start.x - left_bound));
    }
    PlotArea next = start;
    next.height = std::max(0.0, start.height - extra);
    // Labels above the plot push its top down, leaving its bottom edge in place.
    if (above) next.y = start.y + (start.height - next.height);
    if (shift > 0) {
      next.x = start.x + shift;
      next.width = std::max(kSmallestPlotWidth, start.width - shift);
    }
    const bool same = next.x == area.x && next.y == area.y && next.width == area.width && next.height == area.height;
    area = next;
    // An unchanged area would yield the same plans again, so the search has settled.
    if (same) break;
  }
}

// The title's lines within `max_width` at the size `s`.
std::vector<std::string> title_lines(std::string_view title, double max_width, double s, const TextStyle& style) {
  // Bold glyphs reach a little past their advance.
  return wrap_measured_text(title, std::max(0.0, max_width - 2), s, style.spacing_px).lines;
}

}  // namespace

// Names not listed here, the column family among them, are drawn as vertical bars.
PlotGeometry plot_geometry(std::string_view family) {
  if (family == "pie" || family == "ofPie" || family == "doughnut") return PlotGeometry::Pie;
  if (family == "line") return PlotGeometry::Line;
  if (family == "area") return PlotGeometry::Area;
  if (family == "stock") return PlotGeometry::Stock;
  if (family == "radar") return PlotGeometry::Radar;
  if (family == "scatter" || family == "bubble" || family == "surface") return PlotGeometry::ScatterBubbleSurface;
  if (family == "bar") return PlotGeometry::HorizontalBars;
  return PlotGeometry::VerticalBars;
}

// An unstated fill is white, while an explicit NoFill gives no colour, on which the caller paints
// no background at all.
std::optional<std::string> background_colour(const std::optional<charts::ChartFill>& fill) {
  if (!fill) return "#FFFFFF";
  if (std::holds_alternative<charts::NoFill>(*fill)) return std::nullopt;
  if (const auto* solid = std::get_if<charts::SolidFill>(&*fill)) return solid->color;
  if (const auto* pattern = std::get_if<charts::PatternFill>(&*fill)) {
    if (pattern->foreground && pattern->background) {
      const auto a = model::parse_hex_rgb(*pattern->foreground);
      const auto b = model::parse_hex_rgb(*pattern->background);
      if (!a || !b) return *pattern->foreground;
      // The pattern is shown as the midpoint of its two colours: black and white give (0 + 255) /
      // 2 = 127 per channel, #7F7F7F.
      return hex_colour({(unsigned{(*a)[0]} + (*b)[0]) / 2, (unsigned{(*a)[1]} + (*b)[1]) / 2,
                         (unsigned{(*a)[2]} + (*b)[2]) / 2});
    }
    if (pattern->foreground) return *pattern->foreground;
    if (pattern->background) return *pattern->background;
    return "#FFFFFF";
  }
  if (const auto* gradient = std::get_if<charts::GradientFill>(&*fill)) return gradient_colour(gradient->stops);
  return "#FFFFFF";
}

// The first plot's value axis counts as the primary one. The result is the first axis with another
// id used by a plot of the wanted kind: horizontal bars when bar_family is set, any other family
// otherwise.
const RenderAxis* find_secondary_value_axis(const ChartRenderModel& model, bool bar_family) {
  if (model.plots.empty()) return nullptr;
  const RenderAxis* first = find_value_axes(model, model.plots.front()).value_axis;
  if (!first) return nullptr;
  for (const RenderPlot& plot : model.plots) {
    if ((plot_family(model, plot) == "bar") != bar_family) continue;
    const RenderAxis* axis = find_value_axes(model, plot).value_axis;
    if (axis && (*axis)->id != (*first)->id) return axis;
  }
  return nullptr;
}

void draw_plot(ChartEmitter& emitter, const PlotView& view, const PlotArea& area, const ContentBox& content) {
  switch (plot_geometry(view.family)) {
    case PlotGeometry::Pie:
      return draw_pie_plot(emitter, view, content);
    case PlotGeometry::Line:
      return draw_line_plot(emitter, view, area);
    case PlotGeometry::Area:
      return draw_area_plot(emitter, view, area);
    case PlotGeometry::Stock:
      return draw_stock_plot(emitter, view, area);
    case PlotGeometry::Radar:
      return draw_radar_plot(emitter, view, content);
    case PlotGeometry::ScatterBubbleSurface:
      if (view.family == "scatter") return draw_scatter_plot(emitter, view, area);
      if (view.family == "bubble") return draw_bubble_plot(emitter, view, area);
      return draw_surface_plot(emitter, view, area);
    case PlotGeometry::VerticalBars:
    case PlotGeometry::HorizontalBars:
      return draw_bar_plot(emitter, view, area);
  }
}

ChartFrame clamp_chart_frame(const ChartFrame& frame) {
  return {clamp_frame_value(frame.x), clamp_frame_value(frame.y), clamp_frame_value(frame.width),
          clamp_frame_value(frame.height)};
}

std::vector<PlotView> plot_views(const ChartRenderModel& model, const TextStyle& body) {
  SeriesBudgets budgets;
  std::vector<PlotView> views;
  const size_t plot_count = std::min(model.plots.size(), kMaxLaidOutPlots);
  if (plot_count > 0) {
    std::vector<std::vector<SeriesView>> series_views;
    // All series are built before any view, in plot order, because the plots draw on the same
    // budgets.
    for (size_t p = 0; p < plot_count; ++p) series_views.push_back(build_series_views(model.plots[p].series, budgets));
    const RenderAxis* first_value_axis = find_value_axes(model, model.plots.front()).value_axis;
    for (size_t p = 0; p < plot_count; ++p) {
      const RenderPlot& plot = model.plots[p];
      PlotView view;
      view.chart_props = model.chart_props;
      view.family = plot_family(model, plot);
      view.series = std::move(series_views[p]);
      view.body_style = &body;
      view.plot = &plot;
      const ValueAxes axes = find_value_axes(model, plot);
      view.value_axis = axes.value_axis;
      view.x_axis = axes.x_axis;
      view.category_axis = find_category_axis(model.axes, plot->axis_ids);
      // The model's fallback scale and titles apply only when neither the model nor the plot names
      // an axis; otherwise titles come from the axes found.
      if (model.axes.empty() && plot->axis_ids.empty()) {
        view.fallback_scaling = FallbackScaling{model.fallback_min, model.fallback_max};
        view.category_title = model.fallback_category_title;
        view.value_title = model.fallback_value_title;
      } else {
        if (view.category_axis) view.category_title = (*view.category_axis)->title;
        // A plot without a category axis, such as a scatter, shows its x axis title in the
        // category title's place.
        if (!view.category_axis && view.x_axis) view.category_title = (*view.x_axis)->title;
        if (view.value_axis) view.value_title = (*view.value_axis)->title;
      }
      view.secondary = view.value_axis && first_value_axis && (*view.value_axis)->id != (*first_value_axis)->id;
      views.push_back(std::move(view));
    }
  } else {
    // A model without plots is treated as a single plot made of the chart's own series and family.
    PlotView view;
    view.chart_props = model.chart_props;
    view.family = model.chart_family;
    view.series = build_series_views(model.series, budgets);
    view.body_style = &body;
    for (const RenderAxis& axis : model.axes) {
      if (axis.kind != AxisKind::Value) {
        view.category_axis = &axis;
        break;
      }
    }
    view.fallback_scaling = FallbackScaling{model.fallback_min, model.fallback_max};
    view.category_title = model.fallback_category_title;
    view.value_title = model.fallback_value_title;
    views.push_back(std::move(view));
  }

  uint64_t series_offset = 0;
  for (PlotView& view : views) {
    view.blanks = model.blanks;
    // Series are numbered on through the plots: with 3 series in the first and 2 in the second,
    // the offsets are 0 and 3.
    view.series_offset = series_offset;
    series_offset += view.series.size();
    view.category_format = category_format_of(view.category_axis, view.series, model.date_system);
  }
  // Runs last because grouping compares the finished views: their family, series, axes and
  // secondary flag.
  share_value_axes(views);
  return views;
}

ChartPage lay_out_chart_page(const ChartRenderModel& model, const ChartFrame& frame, double title_block,
                             const TextStyle& body, const TextStyle& legend_style) {
  const double x = frame.x, y = frame.y, width = frame.width, height = frame.height;
  ChartPage page;
  page.views = plot_views(model, body);
  std::vector<PlotView>& views = page.views;

  std::optional<ChartMargins> measured;
  for (const PlotView& view : views) {
    // Round plots use the content box and need no axis margins; secondary axes get their room from
    // the fixed extras below.
    if (round_family(view.family) || view.secondary) continue;
    const ChartMargins m = measure_plot_margins(view, width);
    if (!measured) {
      measured = m;
      continue;
    }
    // Each side takes the largest need of any plot, since all cartesian plots share one area.
    measured->left = larger(measured->left, m.left);
    measured->top = larger(measured->top, m.top);
    measured->right = larger(measured->right, m.right);
    measured->bottom = larger(measured->bottom, m.bottom);
    measured->right_with_legend = larger(measured->right_with_legend, m.right_with_legend);
  }
  const ChartMargins margins = page.margins = measured.value_or(ChartMargins{});

  bool bar_title = false;
  if (!model.plots.empty()) {
    for (const PlotView& view : views) {
      if (view.family == "bar" && view.category_title && !view.category_title->empty()) bar_title = true;
    }
  } else {
    bar_title = model.chart_family == "bar" && model.fallback_category_title && !model.fallback_category_title->empty();
  }
  // Horizontal bars have their value axes along the horizontal, so a second one needs room above
  // the plot; for other families it needs room at the right.
  const double extra_top = page.extra_top = bar_title || find_secondary_value_axis(model, true) ? kExtraTopRoom : 0;
  const double extra_right = page.extra_right = find_secondary_value_axis(model, false) ? kExtraRightRoom : 0;

  // The legend is placed from the margins and extra room, and its reserves in turn limit the plot
  // area, so this must stand between the two.
  page.legend = layout_legend(model, frame, legend_style, title_block, extra_top, margins, views);
  const LegendReserves& r = page.legend.reserves;

  const double content_top = y + title_block + r.top;
  const double available_width = std::max(0.0, width - r.left - r.right);
  // With a legend at the right, its own margin figure replaces the usual margin and outer inset.
  const double right_margin = r.right > 0 ? margins.right_with_legend : margins.right + kOuterInset;
  PlotArea& area = page.area;
  if (model.manual_layout) {
    // A manual layout gives fractions of the frame: x = 0.1 in a frame 400 wide starts the plot 40
    // from its left edge. Margins and legend reserves do not move it.
    const ManualLayout& l = *model.manual_layout;
    area.x = x + width * l.x;
    area.y = y + height * l.y;
    area.width = std::max(kSmallestPlotWidth, width * l.width);
    area.height = std::max(kSmallestPlotWidth, height * l.height);
  } else {
    area.x = x + r.left + margins.left;
    // The top is held at the frame's bottom edge at the lowest, where the height below comes out
    // as 0.
    area.y = std::min(content_top + extra_top + margins.top, y + height);
    area.width = std::max(kSmallestPlotWidth, available_width - margins.left - right_margin - extra_right);
    area.height = std::max(0.0, y + height - r.bottom - margins.bottom - area.y);
  }
  area.left_margin = margins.left;
  // Both label rooms must be set before make_room_for_labels, which copies the area as its start
  // and carries them into each pass.
  area.label_room = std::max(0.0, kTurnedLabelRoomShare * height);
  area.deep_label_room = std::max(0.0, kDeepLabelRoomShare * height);
  if (!model.manual_layout) make_room_for_labels(views, x + r.left + kLabelSideGap, area);
  double content_bottom = y + height;
  // A bottom reserve implies that the legend has a layout, whose height is read here.
  if (r.bottom > 0) {
    content_bottom = y + height - kOuterInset - page.legend.layout->height - kTitleGap;
  } else if (r.top > 0) {
    content_bottom = y + height - kOuterInset;
  }
  page.content = ContentBox{x + std::min(r.left, width), content_top, available_width,
                            std::max(0.0, content_bottom - content_top)};
  return page;
}

// Paint order is background, title, plots, legend, so later parts lie over earlier ones where they
// meet.
void build_chart_display_list(const ChartRenderModel& model, ChartFrame frame, ChartOpSink& sink) {
  frame = clamp_chart_frame(frame);
  const double x = frame.x, y = frame.y, width = frame.width, height = frame.height;
  ChartEmitter emitter{sink};

  const TextStyle body = make_text_style(model.chart_props, 400, 10);
  const TextStyle legend_style = make_text_style(merge_text_props(model.legend_props, model.chart_props), 400, 10);

  if (const std::optional<std::string> colour = background_colour(model.background)) {
    emit_fill_rect(emitter, *colour, x, y, width, height);
  }

  // Without a title the plots and legend start just one outer inset below the frame's top.
  double title_block = kOuterInset;
  if (model.title && !model.title->empty()) {
    TextStyle style = make_text_style(merge_text_props(model.title_props, model.chart_props), 600, 13);
    const double room = 0.5 * height - kOuterInset - kTitleGap;
    const double max_width = std::max(0.0, width - 2 * kOuterInset);
    // The starting size is at most what lets a single line fit: a room of 61 allows 61 / 1.22 =
    // 50. It never starts below 1 unless the style itself is smaller.
    double s = std::min(style.size_px, std::max(1.0, room / kTitleLineFactor));
    // A title wider than the chart wraps onto more lines; while they would
    // take more than half the frame, its text gets smaller.
    std::vector<std::string> lines = title_lines(*model.title, max_width, s, style);
    while (s > 1 && static_cast<double>(lines.size()) * kTitleLineFactor * s > room) {
      // The text is wrapped again after each step, since smaller text may need fewer lines. The
      // floor of 1 ends the loop even when the title still does not fit.
      s = std::max(1.0, s - 1);
      lines = title_lines(*model.title, max_width, s, style);
    }
    style.size_px = s;
    for (size_t j = 0; j < lines.size(); ++j) {
      // The baseline lies 0.95 of the size below the top of its line, and each further line is
      // 1.22 sizes lower.
      emit_text(emitter, lines[j], style, render::TextAlign::Center, x + kOuterInset,
                y + kOuterInset + kTitleBaselineFactor * s + static_cast<double>(j) * kTitleLineFactor * s, max_width);
    }
    const double line_count = static_cast<double>(std::max<size_t>(lines.size(), 1));
    // Uses the same line height as the drawing above, so the block ends one gap below the last
    // line.
    title_block = line_count * kTitleLineFactor * s + kOuterInset + kTitleGap;
  }

  const ChartPage page = lay_out_chart_page(model, frame, title_block, body, legend_style);
  for (const PlotView& view : page.views) {
    // Once the emitter is no longer ready, the remaining plots are skipped.
    if (!emitter.ready()) break;
    draw_plot(emitter, view, page.area, page.content);
  }
  draw_legend(emitter, page.legend.layout, legend_style);
}

}  // namespace cmx::chart_layout
