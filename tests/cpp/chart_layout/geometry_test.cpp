// Plot geometry: bar gaps and stacks, axis ticks and lines, and where data labels sit.
#include "chart_layout/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <set>

#include "chart_layout/label_numbers.h"
#include "chart_layout/layout.h"
#include "chart_layout/legend.h"

namespace cmx::chart_layout {
namespace geometry_test {

// Stands for a missing value. A column shows it one pixel high and a line bends to 0 at it, while
// a horizontal bar, a pie slice or a scatter point is left out.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One plot of a family over series of values, with a plot record, a value
// axis, a category axis and an x axis the test may change before `finish`.
struct Plot {
  // Tests edit these series and then call `finish`; the render series and views are derived from
  // them and go stale until then.
  std::vector<charts::ChartSeries> series;
  std::vector<RenderSeries> render;
  charts::ChartPlot record;
  RenderPlot plot;
  charts::ChartAxis value_axis{.kind = "value"};
  charts::ChartAxis category_axis{.kind = "category"};
  charts::ChartAxis x_axis{.kind = "value"};
  // Rebuilt by `finish` in a fixed order: 0 is the value axis, 1 the category axis, 2 the x axis.
  std::vector<RenderAxis> axes;
  TextStyle body;
  // Holds pointers to `body`, `plot` and the elements of `axes`, so it is good only while this
  // object lives and stays where it is. Don't copy or move a finished Plot and then use the copy's
  // view.
  PlotView view;
  // Switches the x axis on as well, since `finish` sets both pointers from this one flag.
  bool with_value_axis = false;
  bool with_category_axis = false;
  // Cleared to draw with a null `view.plot`, as the four-series stock test does.
  bool with_record = true;

  Plot(std::string family, std::vector<std::vector<double>> values) {
    // The copy has to come before the next line moves from `family`.
    record.kind = family;
    view.family = std::move(family);
    // Each inner vector becomes one series, so {{3}, {-2}, {4}} is three series of one point, not
    // one series of three.
    for (auto& v : values) {
      charts::ChartSeries s;
      s.values = std::move(v);
      series.push_back(std::move(s));
    }
  }

  // Rebuilds everything derived from the fields and returns the same `view` object each time. A
  // test can therefore keep one reference, change a field, call this again and draw through the
  // old reference.
  PlotView& finish() {
    // Without the clear, a second call would append the series to those of the first.
    render.clear();
    for (const charts::ChartSeries& s : series) render.push_back(build_render_series(s, nullptr));
    // The assignment replaces the elements, so the pointers into `axes` are taken again further
    // down at every call.
    axes = {RenderAxis{&value_axis, AxisKind::Value}, RenderAxis{&category_axis, AxisKind::Category},
            RenderAxis{&x_axis, AxisKind::Value}};
    plot.plot = &record;
    // The budgets start afresh at each call, so repeated calls do not use up one another's
    // allowance.
    SeriesBudgets budgets;
    view.series = build_series_views(render, budgets);
    view.measured_labels.reset();  // measured afresh from the new series
    view.body_style = &body;
    // A null pointer is how the view says that a record or an axis is absent.
    view.plot = with_record ? &plot : nullptr;
    view.value_axis = with_value_axis ? &axes[0] : nullptr;
    view.category_axis = with_category_axis ? &axes[1] : nullptr;
    view.x_axis = with_value_axis ? &axes[2] : nullptr;
    return view;
  }
};

// Collects what one drawing made. The sink writes straight into `commands`, so their order is the
// drawing order, and many tests index by it.
struct Drawn {
  std::vector<render::DrawCommand> commands;
  // Large enough not to bind in ordinary tests; the budget test builds its own sink with 10.
  uint64_t budget = 1000000;
  ChartOpSinkStatus status = ChartOpSinkStatus::Healthy;

  // Picks the commands of one type, in drawing order; an empty colour takes every one. A path is
  // matched by its fill, not its stroke. The pointers lead into `commands`, so they dangle once
  // this object is assigned a new drawing: fetch them again after each `out = draw(...)`.
  template <typename T>
  std::vector<const T*> all(std::string_view colour = "") const {
    std::vector<const T*> out;
    for (const auto& command : commands) {
      const T* found = std::get_if<T>(&command);
      if (!found) continue;
      std::string_view c;
      // Decided at compile time because a path calls its colour `fill` and the other types used
      // here call it `color`.
      if constexpr (std::is_same_v<T, render::Path>) {
        c = found->fill.view();
      } else {
        c = found->color.view();
      }
      if (colour.empty() || c == colour) out.push_back(found);
    }
    return out;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const render::Text* t : all<render::Text>()) out.emplace_back(t->text.view());
    return out;
  }
};

// Runs `body` against a fresh sink. `remaining` limits the emitter and is separate from the sink's
// budget: the first can run out while the sink stays healthy.
Drawn draw(const std::function<void(ChartEmitter&)>& body, uint64_t remaining = kChartEmitLimit) {
  Drawn out;
  // The rectangle spans -2000 to 4000 both ways, far beyond any plot drawn here.
  ChartOpSink sink{out.commands, out.budget, render::Rect{-2000, -2000, 6000, 6000}};
  ChartEmitter emitter{sink, remaining};
  body(emitter);
  // The sink ends with this call, so its status has to be copied out.
  out.status = sink.status;
  return out;
}

// The plot covers x 100 to 500 and y 50 to 250. On a 0-10 axis a value of 2 therefore lies at y
// 250 - 0.2 * 200 = 210, and one category fills a slot 400 wide.
const PlotArea kArea{100, 50, 400, 200, 60};

// The expected fields are slot, bar, first and step. Gap is a percentage of the bar's width and is
// split between the two sides of the group; overlap shortens the step from one bar to the next.
TEST(BarLayout, GapOverlapAndSpan) {
  struct Case {
    size_t series;
    std::optional<double> gap, overlap;
    double span;
    BarLayout expected;
  };
  // With no gap stated 150 applies: 200 / (1 + 1.5) = 80, which leaves 60 on each side. An overlap
  // of -250 is read as -100, so two bars and a space share 100 pixels at 33.3 each. In the last
  // case 0.3 / 2.5 = 0.12 is raised to 0.5, and the start is held at 0 although the bar is wider
  // than its slot.
  const Case cases[] = {
      {1, {}, {}, 200, {200, 80, 60, 80}},
      {3, 0, 0, 300, {300, 100, 0, 100}},
      {1, 600, {}, 100, {100, 100 / 6.0, 100 * (1 - 1 / 6.0) / 2, 100 / 6.0}},  // read as 500
      {1, -20, {}, 100, {100, 100, 0, 100}},                                      // read as 0
      {2, 0, 150, 100, {100, 100, 0, 0}},                                         // all bars on one place
      {2, 0, -250, 100, {100, 100 / 3.0, 0, 200 / 3.0}},                           // a bar of space between
      {1, {}, {}, 0.3, {0.3, 0.5, 0, 0.5}},
  };
  for (const Case& c : cases) {
    // The values do not matter to the layout; only the number of series does. With one category
    // the slot is the whole span.
    Plot plot("column", std::vector<std::vector<double>>(c.series, {1.0}));
    plot.record.gap_width = c.gap;
    plot.record.overlap = c.overlap;
    const BarLayout got = bar_layout(plot.finish(), 1, c.span);
    EXPECT_DOUBLE_EQ(got.slot, c.expected.slot);
    EXPECT_DOUBLE_EQ(got.bar, c.expected.bar) << c.series << " " << c.span;
    EXPECT_DOUBLE_EQ(got.first, c.expected.first);
    EXPECT_DOUBLE_EQ(got.step, c.expected.step);
  }
}

// Each pair runs from a bar's base to its end, in series order, for one category.
TEST(StackBounds, Groupings) {
  using Bounds = std::vector<std::pair<double, double>>;
  // Positive and negative values pile up separately: in "stacked", 4 starts at 3, not at 3 - 2 =
  // 1. The percent form divides by the sum of the magnitudes, 3 + 2 + 4 = 9.
  const std::pair<std::string, Bounds> cases[] = {
      {"clustered", {{0, 3}, {0, -2}, {0, 4}}},
      {"standard", {{0, 3}, {0, -2}, {0, 4}}},
      {"stacked", {{0, 3}, {0, -2}, {3, 7}}},
      {"percentStacked", {{0, 3 / 9.0}, {0, -2 / 9.0}, {3 / 9.0, 7 / 9.0}}},
  };
  for (const auto& [grouping, expected] : cases) {
    Plot plot("column", {{3}, {-2}, {4}});
    plot.record.grouping = grouping;
    const Bounds got = stack_bounds(plot.finish(), 0);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].first, expected[i].first, 1e-12) << grouping;
      EXPECT_NEAR(got[i].second, expected[i].second, 1e-12) << grouping;
    }
  }
  // A category of zeros and gaps has a total of 0 to divide by; the bounds must come out as plain
  // zeros, not NaN.
  Plot zero("column", {{0}, {kNaN}});
  zero.record.grouping = "percentStacked";
  EXPECT_EQ(stack_bounds(zero.finish(), 0), (Bounds{{0, 0}, {0, 0}}));
}

TEST(PlotAxes, TicksFromTheTopLabelsMarksLinesAndTitles) {
  // The data ends at 10, but the axis maximum of 100 and the unit of 50 set below decide the
  // ticks: 100, 50 and 0.
  Plot plot("column", {{0, 10}});
  plot.with_value_axis = true;
  plot.value_axis.has_major_gridlines = true;
  plot.value_axis.major_tick_mark = "out";
  plot.value_axis.max = 100;
  plot.value_axis.major_unit = 50;
  plot.view.value_title = "Value";
  plot.value_axis.line_style = charts::ChartLineStyle{.width_emu = 19050, .color = "#112233"};
  plot.with_category_axis = true;
  plot.view.category_title = "Category";
  // The later `plot.finish()` calls refresh this same view, which the lambdas below keep using.
  const PlotView& view = plot.finish();
  const Drawn out = draw([&](ChartEmitter& e) { draw_category_plot_axes(e, view, kArea); });
  // The topmost gridline, label and tick mark come first.
  const auto& grid = std::get<render::Line>(out.commands[0]);
  EXPECT_EQ(grid.color.view(), "#D9D9D9");
  EXPECT_FLOAT_EQ(grid.y1, 50);
  const auto& label = std::get<render::Text>(out.commands[1]);
  EXPECT_EQ(label.text.view(), "100");
  // 0.6 * 10 + 7, then the text's width in the face and a pixel of room.
  EXPECT_FLOAT_EQ(label.x, static_cast<float>(100 - 13 - (measure_text_width("100", 10, 0) + 1)));
  // The baseline lies a quarter of the 10-pixel size below the gridline at 50, which puts the
  // figures level with it.
  EXPECT_FLOAT_EQ(label.y, 52.5);
  const auto& mark = std::get<render::Line>(out.commands[2]);
  // An "out" mark is 7 pixels long and ends on the axis, and the label's 13 pixels of room include
  // it.
  EXPECT_FLOAT_EQ(mark.x1, 93);
  EXPECT_FLOAT_EQ(mark.x2, 100);
  EXPECT_EQ(out.all<render::Line>("#D9D9D9").size(), 3u);
  // Only the value axis was given this colour, so exactly one line may carry it; the category axis
  // has no style of its own.
  const auto axis_lines = out.all<render::Line>("#112233");
  ASSERT_EQ(axis_lines.size(), 1u);
  EXPECT_FLOAT_EQ(axis_lines[0]->width, 2);
  EXPECT_FLOAT_EQ(axis_lines[0]->x1, 100);
  EXPECT_EQ(out.texts(), (std::vector<std::string>{"100", "50", "0", "Value", "Category"}));

  // Deleted: gridlines stay, labels and marks go; a no-fill gridline line hides gridlines only.
  plot.value_axis.deleted = true;
  plot.finish();
  Drawn deleted = draw([&](ChartEmitter& e) { draw_category_plot_axes(e, view, kArea); });
  EXPECT_EQ(deleted.all<render::Line>("#D9D9D9").size(), 3u);
  EXPECT_EQ(deleted.texts(), (std::vector<std::string>{"Value", "Category"}));
  plot.value_axis.deleted = false;
  // Replaces the gridlines' style only; the axis line keeps its own `line_style`.
  plot.value_axis.major_gridline_style = charts::ChartLineStyle{.no_line = true};
  plot.value_axis.has_minor_gridlines = true;  // without a minor unit: none
  plot.finish();
  Drawn hidden = draw([&](ChartEmitter& e) { draw_category_plot_axes(e, view, kArea); });
  EXPECT_TRUE(hidden.all<render::Line>("#D9D9D9").empty());
  // The three tick labels and both titles are back now that the axis is no longer deleted.
  EXPECT_EQ(hidden.texts().size(), 5u);

  // Running out during the ticks leaves out the axis lines and titles.
  Drawn short_run = draw([&](ChartEmitter& e) { draw_category_plot_axes(e, view, kArea); }, 4);
  // With the gridlines hidden a tick makes a label and a mark, so four operations are spent after
  // two of the three ticks.
  EXPECT_TRUE(short_run.all<render::Line>("#112233").empty());
}

TEST(PlotAxes, AxisLineWidthsAndDefaults) {
  // Widths are held between 1 and 16 pixels: 1000 EMU is about 0.1 and becomes 1, 500000 is about
  // 52 and becomes 16. An unstated width is 1.
  const std::pair<std::optional<double>, float> widths[] = {{19050, 2}, {1000, 1}, {500000, 16}, {std::nullopt, 1}};
  for (const auto& [emu, px] : widths) {
    Plot plot("column", {{1}});
    plot.with_value_axis = true;
    plot.value_axis.line_style = charts::ChartLineStyle{.width_emu = emu};
    const PlotView& view = plot.finish();
    const Drawn out = draw([&](ChartEmitter& e) { draw_category_plot_axes(e, view, kArea); });
    // The style gives a width but no colour, so the line is found under the default axis grey.
    EXPECT_FLOAT_EQ(out.all<render::Line>("#666666").front()->width, px);
  }
  // Without a value axis: major gridlines at every tick and two default axis lines.
  Plot bare("bar", {{1}});
  const PlotView& view = bare.finish();
  const Drawn out = draw([&](ChartEmitter& e) { draw_category_plot_axes(e, view, kArea); });
  // The scale is automatic here, so the expected count is derived from the same scale and tick
  // functions instead of being written down.
  const size_t ticks = axis_tick_values(compute_value_axis_scale(view), std::nullopt).size();
  EXPECT_EQ(out.all<render::Line>("#D9D9D9").size(), ticks);
  EXPECT_EQ(out.all<render::Line>("#666666").size(), 2u);
  // The greatest tick comes first here too, and for bars that is the right edge of the plot, 100 +
  // 400.
  EXPECT_FLOAT_EQ(out.all<render::Line>("#D9D9D9").front()->x1, 500);  // horizontal: gridlines are vertical
}

TEST(DataLabels, TextsPartsSwatchAndLines) {
  // The second point is missing, and 3.004 would lose its last digit if labels were cut to two
  // decimals.
  Plot plot("column", {{12, kNaN, 3.004, 3.27}});
  plot.series[0].categories = {"Q1", "Q2", "Q3", "Q4"};
  plot.series[0].name = "Sales";
  charts::ChartDataLabels labels;
  labels.show_value = true;
  labels.show_category_name = true;
  plot.series[0].data_labels = labels;
  const PlotView& view = plot.finish();
  // Draws the label of point `i` alone. It reads `view.series[0]` at each call, so it picks up
  // whatever the latest `finish` built. The last argument is the total that percentages are taken
  // of.
  auto label = [&](uint64_t i, double y = 100) {
    return draw([&](ChartEmitter& e) { draw_data_label(e, view, view.series[0], 0, i, false, 10, y, 48, 4); });
  };
  // The category comes before the value, and ", " joins them when no separator is stated.
  EXPECT_EQ(label(0).texts(), std::vector<std::string>{"Q1, 12"});
  EXPECT_TRUE(label(1).commands.empty());  // no value, no label
  // General labels show the number as a General cell does.
  EXPECT_EQ(label(2).texts(), std::vector<std::string>{"Q3, 3.004"});
  EXPECT_EQ(label(3).texts(), std::vector<std::string>{"Q4, 3.27"});

  // A legend key needs text to stand beside; alone it makes no label, so not even the swatch is
  // drawn.
  labels = {};
  labels.show_legend_key = true;
  plot.series[0].data_labels = labels;
  plot.finish();
  EXPECT_TRUE(label(0).commands.empty());
  labels.show_percent = true;
  labels.show_series_name = true;
  // A line break as the separator puts each part in a text command of its own.
  labels.separator = "\n";
  plot.series[0].data_labels = labels;
  plot.finish();
  // The swatch comes first, then the two lines. The percentage is 3.27 of the total 4 passed in,
  // not of the series' own sum.
  const Drawn two = label(3);
  ASSERT_EQ(two.commands.size(), 3u);
  const auto& swatch = std::get<render::FillRect>(two.commands[0]);
  // The swatch starts 10 pixels left of the label's x of 10, and its top is 7 above the label's y
  // of 100.
  EXPECT_FLOAT_EQ(swatch.x, 0);
  EXPECT_FLOAT_EQ(swatch.y, 93);
  EXPECT_EQ(two.texts(), (std::vector<std::string>{"Sales", format_percent_label(3.27 / 4)}));
  EXPECT_FLOAT_EQ(two.all<render::Text>()[0]->y, 94);  // y -/+ 0.6 * s
  EXPECT_FLOAT_EQ(two.all<render::Text>()[1]->y, 106);
}

TEST(DataLabels, PointLabelAnchors) {
  Plot plot("line", {{5}});
  charts::ChartDataLabels labels;
  labels.show_value = true;
  plot.series[0].data_labels = labels;
  const PlotView& view = plot.finish();
  // Centred labels stand on the marker; one on the left ends 7 px before it, its box the text's width and 4 px.
  const float w = static_cast<float>(measure_text_width("5", 10, 0) + 4);
  // No position means the right. Every side keeps 7 pixels from the point at (100, 100): the right
  // starts at 107, the top ends at 93 and the bottom starts at 107. The baseline is then shifted
  // by a share of the 10-pixel size: 3.5 down beside or on the point, 2.5 up above it, 7.5 down
  // below it.
  const std::pair<std::optional<std::string>, std::pair<float, float>> cases[] = {
      {std::nullopt, {107, 103.5}}, {"r", {107, 103.5}},   {"ctr", {100, 103.5}},
      {"t", {100, 93 - 2.5}},       {"b", {100, 107 + 7.5}}, {"l", {100 - 7 - w / 2, 103.5}},
  };
  for (const auto& [position, at] : cases) {
    labels.position = position;
    plot.series[0].data_labels = labels;
    plot.finish();
    const Drawn out = draw([&](ChartEmitter& e) { draw_point_label(e, view, view.series[0], 0, 0, 100, 100, 8, 5); });
    // `at` throws when no text was drawn, which fails the test instead of reading past the end.
    const auto* text = out.all<render::Text>().at(0);
    EXPECT_FLOAT_EQ(text->x, at.first) << position.value_or("-");
    EXPECT_FLOAT_EQ(text->y, at.second) << position.value_or("-");
  }
}

TEST(BarGeometry, ColumnsBarsLabelsAndReversal) {
  Plot plot("column", {{3, kNaN}});
  // A line break in a name starts a new line, but a trailing one adds no empty line: three texts
  // in all.
  plot.series[0].categories = {"One\nTwo", "End\n"};
  plot.with_value_axis = true;
  // A range of -5 to 5 puts the zero line in the middle of the plot, at y 150 for columns and x
  // 300 for bars.
  plot.value_axis.min = -5;
  plot.value_axis.max = 5;
  const PlotView& view = plot.finish();
  Drawn out = draw([&](ChartEmitter& e) { draw_plot(e, view, kArea, {}); });
  const auto bars = out.all<render::FillRect>("#4472C4");
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_FLOAT_EQ(bars[0]->x, 100 + 60);  // slot 200, bar 80, first 60
  EXPECT_FLOAT_EQ(bars[0]->width, 80);
  // The value 3 lies (3 + 5) / 10 = 0.8 of the way up, so the column's top is at y 90 and it
  // reaches 60 pixels down to zero.
  EXPECT_FLOAT_EQ(bars[0]->y, 50 + 0.2f * 200);
  EXPECT_FLOAT_EQ(bars[0]->height, 60);
  EXPECT_FLOAT_EQ(bars[1]->height, 1);  // missing value: one pixel at 0
  EXPECT_FLOAT_EQ(bars[1]->y, 150);
  const std::vector<std::string> texts = out.texts();
  // The category names are the last texts drawn, after the tick labels, so they are read from the
  // end.
  EXPECT_EQ(std::vector<std::string>(texts.end() - 3, texts.end()), (std::vector<std::string>{"One", "Two", "End"}));

  // Max-to-min categories: category 0 at the right for columns, at the top for bars.
  plot.with_category_axis = true;
  plot.category_axis.reversed = true;
  plot.finish();
  out = draw([&](ChartEmitter& e) { draw_plot(e, view, kArea, {}); });
  // With two slots of 200, category 0 moves into the second one and keeps its 60-pixel lead within
  // it.
  EXPECT_FLOAT_EQ(out.all<render::FillRect>("#4472C4")[0]->x, 100 + 200 + 60);
  // Only the view's family changes; `record.kind` still says "column", and the drawing goes by the
  // view.
  plot.view.family = "bar";
  plot.finish();
  out = draw([&](ChartEmitter& e) { draw_plot(e, view, kArea, {}); });
  const auto horizontal = out.all<render::FillRect>("#4472C4");
  ASSERT_EQ(horizontal.size(), 1u);  // the missing value draws no bar
  EXPECT_FLOAT_EQ(horizontal[0]->y, 50 + 30);  // slot 100, bar 40, first 30, from the top
  // The bar grows right from zero at x 300, and 3 of the axis's 10 units over 400 pixels make it
  // 120 long.
  EXPECT_FLOAT_EQ(horizontal[0]->x, 300);
  EXPECT_FLOAT_EQ(horizontal[0]->width, 120);
}

TEST(BarGeometry, BarLabelAnchors) {
  // A value of 4 on a 0-10 axis in the 400 x 200 plot at (100, 50): the
  // column runs from y 250 up to 170, the bar from x 100 to 260, each 80
  // pixels thick in the middle of its slot. Figures stand 0.63 of the size
  // tall, so a centred label's baseline lies 3.15 pixels below the middle.
  const double w = measure_text_width("4", 10, 0) + 4;  // a bar label's box
  struct Case {
    std::string_view name;
    std::optional<std::string> position;
    float column_y;  // baseline, centred on x 300
    float bar_x;     // left, or centre when centred, on the baseline 153.15
    bool inside;     // white on the bar's blue
  };
  // Labels keep 3 pixels from the edge they stand at. Inside a column's end the baseline drops a
  // further 6.3, the height of the figures, so that their tops clear the edge; inside a bar's end
  // the label's whole box width is taken off instead.
  const Case cases[] = {
      {"beyond the end", std::nullopt, 170 - 3, 260 + 3, false},
      {"inside the base", "inBase", 250 - 3, 100 + 3, true},
      {"inside the end", "inEnd", 170 + 3 + 6.3f, static_cast<float>(260 - 3 - w), true},
      {"centred", "ctr", 210 + 3.15f, 180, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same table serves both directions: a column varies the baseline and a bar varies x.
    for (const char* family : {"column", "bar"}) {
      Plot plot(family, {{4}});
      plot.with_value_axis = true;
      plot.value_axis.min = 0;
      plot.value_axis.max = 10;
      charts::ChartDataLabels labels;
      labels.show_value = true;
      labels.position = c.position;
      plot.series[0].data_labels = labels;
      const PlotView& view = plot.finish();
      const Drawn out = draw([&](ChartEmitter& e) { draw_bar_plot(e, view, kArea); });
      const render::Text* label = nullptr;
      for (const auto* t : out.all<render::Text>()) {
        if (t->text.view() == "4") label = t;  // the last: labels come after the axis's ticks
      }
      ASSERT_NE(label, nullptr) << family;
      EXPECT_EQ(label->color.view(), c.inside ? "#FFFFFF" : "#222222") << family;
      if (std::string_view(family) == "column") {
        EXPECT_FLOAT_EQ(label->y, c.column_y);
        // The one slot is 400 wide, so at the default gap the column starts 120 in and is 400 /
        // 2.5 = 160 wide; the 80 is half of that.
        EXPECT_FLOAT_EQ(label->x, 100 + 120 + 80);  // centred in the 80-pixel bar
      } else {
        // The slot is 200 high here: the bar starts 60 down and is 80 thick, so its middle is 40
        // further.
        EXPECT_FLOAT_EQ(label->y, 50 + 60 + 40 + 3.15f);  // level with the bar's middle
        EXPECT_FLOAT_EQ(label->x, c.bar_x);
      }
    }
  }
}

TEST(DataLabels, TextOverAMarkReadsAgainstIt) {
  // Light text goes on the dark fills and dark text on the bright ones. A string that is no colour
  // falls back to dark text.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"#4472C4", "#FFFFFF"}, {"#264478", "#FFFFFF"}, {"#000000", "#FFFFFF"}, {"#ED7D31", "#222222"},
      {"#FFC000", "#222222"}, {"#FFFFFF", "#222222"}, {"no colour", "#222222"},
  };
  for (const auto& [backdrop, text] : cases) EXPECT_EQ(contrasting_text_colour(backdrop), text) << backdrop;

  // A label that states its colour keeps it, inside the bar too.
  Plot plot("column", {{4}});
  charts::ChartDataLabels labels;
  labels.show_value = true;
  labels.position = "ctr";
  // Yellow is neither of the two contrast colours, so finding it proves that the stated colour
  // won.
  labels.text_style = charts::ChartTextStyle{.color = "#FFFF00"};
  plot.series[0].data_labels = labels;
  const PlotView& view = plot.finish();
  const Drawn out = draw([&](ChartEmitter& e) { draw_bar_plot(e, view, kArea); });
  // The data label is drawn last, after the axis texts.
  EXPECT_EQ(out.all<render::Text>().back()->color.view(), "#FFFF00");
}

TEST(LineGeometry, PositionsMarkersAndBreaks) {
  Plot plot("line", {{2, kNaN, 4}});
  plot.with_value_axis = true;
  plot.value_axis.min = 0;
  plot.value_axis.max = 4;
  const PlotView& view = plot.finish();
  Drawn out = draw([&](ChartEmitter& e) { draw_plot(e, view, kArea, {}); });
  const auto segments = out.all<render::Line>("#4472C4");
  ASSERT_EQ(segments.size(), 2u);  // a missing value bends to 0, lines do not break
  // Three categories make slots of 133.3 pixels, and the first point sits in the middle of its
  // slot, 400 / 6 in.
  EXPECT_FLOAT_EQ(segments[0]->x1, 100 + 400 / 6.0f);
  // The missing second value is drawn at 0, which is the axis minimum and so the bottom of the
  // plot.
  EXPECT_FLOAT_EQ(segments[0]->y2, 250);
  EXPECT_FLOAT_EQ(segments[0]->width, 2);
  // The missing point has a marker too.
  EXPECT_EQ(out.all<render::Path>("#4472C4").size(), 3u);  // diamond markers

  // Markers and line are switched off by separate settings, on the plot record and on the series,
  // and neither may leave anything behind.
  plot.value_axis.cross_between = "midCat";
  plot.record.show_marker = false;
  plot.series[0].line = charts::ChartLineStyle{.no_line = true};
  plot.finish();
  out = draw([&](ChartEmitter& e) { draw_plot(e, view, kArea, {}); });
  EXPECT_TRUE(out.all<render::Line>("#4472C4").empty());
  EXPECT_TRUE(out.all<render::Path>("#4472C4").empty());

  // With "midCat" points spread from edge to edge, so the spacing divides by one less than their
  // number; a single point must not divide by zero.
  Plot one("line", {{1}});
  one.with_value_axis = true;
  one.value_axis.cross_between = "midCat";
  const PlotView& one_view = one.finish();
  out = draw([&](ChartEmitter& e) { draw_plot(e, one_view, kArea, {}); });
  // The diamond's first corner has the x of its centre, so it shows where the point stands.
  EXPECT_NEAR(out.all<render::Path>("#4472C4").at(0)->elements[0].x, 100, 1e-9);  // on the left edge
}

TEST(LineGeometry, StackedPointsFollowStackBounds) {
  for (const char* grouping : {"stacked", "percentStacked"}) {
    // The first category mixes signs, the second is plain, and the third has a gap and two
    // opposite values.
    Plot plot("line", {{3, 1, kNaN}, {-2, 1, 5}, {4, 1, -5}});
    plot.record.grouping = grouping;
    plot.with_value_axis = true;
    plot.value_axis.min = -1;
    plot.value_axis.max = 8;
    // Square markers are drawn as rectangles, whose middle is simply y plus half the height.
    for (auto& s : plot.series) s.marker = charts::SeriesMarker{.symbol = "square", .size = 6};
    const PlotView& view = plot.finish();
    const Drawn out = draw([&](ChartEmitter& e) { draw_plot(e, view, kArea, {}); });
    const AxisScale scale = compute_value_axis_scale(view);
    for (uint64_t s = 0; s < 3; ++s) {
      const auto markers = out.all<render::FillRect>(palette_colour(s));
      ASSERT_EQ(markers.size(), 3u);
      for (uint64_t i = 0; i < 3; ++i) {
        // A line's point sits at the far end of the bar that the same data would stack. In
        // category 0 the value 4 is marked at 7 when stacked and at 7 / 9 as a share.
        const double high = stack_bounds(view, i)[s].second;
        EXPECT_FLOAT_EQ(markers[i]->y + markers[i]->height / 2, 50 + (1 - axis_fraction(scale, high)) * 200)
            << grouping << " " << s << " " << i;
      }
    }
  }
}

TEST(AreaGeometry, BaseAtTheAxisMinimumAndPointCap) {
  Plot plot("area", {{20, 40}});
  plot.with_value_axis = true;
  plot.value_axis.min = 10;
  plot.value_axis.max = 50;
  const PlotView& view = plot.finish();
  const Drawn out = draw([&](ChartEmitter& e) { draw_plot(e, view, kArea, {}); });
  const auto paths = out.all<render::Path>("#4472C4");
  ASSERT_EQ(paths.size(), 1u);
  const auto& el = paths[0]->elements;
  // Two points along the top, two corners along the base and the closing element.
  ASSERT_EQ(el.size(), 5u);
  // 20 is a quarter of the way from 10 to 50, so the point lies three quarters down the plot.
  EXPECT_DOUBLE_EQ(el[0].y, 50 + 0.75 * 200);
  EXPECT_DOUBLE_EQ(el[2].y, 250);  // closed at y(10), not y(0)
  // The line along the top is a command of its own; two points make one segment.
  EXPECT_EQ(out.all<render::Line>("#4472C4").size(), 1u);

  Plot big("area", {std::vector<double>(10000, 1.0)});
  const PlotView& big_view = big.finish();
  const Drawn many = draw([&](ChartEmitter& e) { draw_plot(e, big_view, kArea, {}); });
  const auto& top = many.all<render::Path>("#4472C4").at(0)->elements;
  // Each point is there twice, on the top and on the base, plus the closing element; points after
  // the 8192nd are dropped.
  EXPECT_EQ(top.size(), 2u * 8192 + 1);
  // The spacing still counts all 10000 points, so the cut area ends early instead of being
  // stretched over the plot.
  EXPECT_DOUBLE_EQ(top[8191].x, 100 + 8191.5 * 400 / 10000);
}

TEST(StockGeometry, RolesTicksAndUpDownBars) {
  // Three series are read by position as high, low and close.
  Plot three("stock", {{10}, {2}, {6}});
  three.with_value_axis = true;
  three.value_axis.min = 0;
  three.value_axis.max = 10;
  const PlotView& view = three.finish();
  Drawn out = draw([&](ChartEmitter& e) { draw_plot(e, view, kArea, {}); });
  const auto stock = out.all<render::Line>("#666666");
  ASSERT_EQ(stock.size(), 4u);  // two axis lines, the high-low line, the close tick
  EXPECT_FLOAT_EQ(stock[2]->y1, 50);  // after the two axis lines
  // The high of 10 is at the top edge, and the low of 2 at 250 - 0.2 * 200.
  EXPECT_FLOAT_EQ(stock[2]->y2, 210);
  // The close tick points right, 12 pixels from the middle of the only slot.
  EXPECT_FLOAT_EQ(stock[3]->x2, 300 + 12);

  // Four series are open, high, low and close. The up-down box must appear even though the view
  // has no plot record.
  Plot four("stock", {{5}, {10}, {2}, {5}});
  four.with_record = false;
  four.with_value_axis = true;
  four.value_axis.min = 0;
  four.value_axis.max = 10;
  const PlotView& four_view = four.finish();
  out = draw([&](ChartEmitter& e) { draw_plot(e, four_view, kArea, {}); });
  const auto box = out.all<render::FillRect>("#FFFFFF");
  ASSERT_EQ(box.size(), 1u);  // open equals close: a white box one pixel high
  EXPECT_FLOAT_EQ(box[0]->height, 1);
  EXPECT_EQ(out.all<render::Line>("#666666").size(), 4u);  // axis lines, high-low, the box's edge

  // Two series are too few for the stock roles. Each then has two points, so one segment in the
  // first series' colour.
  Plot two("stock", {{1, 2}, {3, 4}});
  const PlotView& two_view = two.finish();
  out = draw([&](ChartEmitter& e) { draw_plot(e, two_view, kArea, {}); });
  EXPECT_EQ(out.all<render::Line>("#4472C4").size(), 1u);  // drawn as lines
}

TEST(PieGeometry, SlicesAnglesAndRadius) {
  // Only values above zero get a slice: 1 and 2 remain, a third and two thirds of the turn.
  Plot plot("pie", {{1, 0, -3, kNaN, 2}});
  const PlotView& view = plot.finish();
  const ContentBox box{0, 0, 200, 100};
  Drawn out = draw([&](ChartEmitter& e) { draw_plot(e, view, {}, box); });
  const auto slices = out.all<render::Path>();
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0]->fill.view(), "#4472C4");
  EXPECT_EQ(slices[1]->fill.view(), "#5B9BD5");  // point 4's palette colour
  EXPECT_EQ(slices[0]->stroke->view(), "#FFFFFF");
  const auto& first = slices[0]->elements;
  // Element 0 is the slice's tip at the centre, element 1 the start of its arc. The radius is 0.45
  // of the shorter side, 45 here.
  EXPECT_DOUBLE_EQ(first[1].x, 100);  // starts at the top ...
  EXPECT_NEAR(first[1].y, 50 - 45, 1e-9);
  // The last element closes the path, so the end of the arc is the one before it. A turn of 120
  // degrees clockwise from the top ends 30 degrees below the right.
  EXPECT_NEAR(first[first.size() - 2].x, 100 + 45 * std::cos(std::numbers::pi / 6), 1e-9);  // ... runs 120 degrees

  // Start angles wrap around the circle: 450 is 90, to the right at 100 + 45, and -90 is 270, to
  // the left at 100 - 45.
  plot.record.first_slice_angle = 450;
  plot.finish();
  out = draw([&](ChartEmitter& e) { draw_plot(e, view, {}, box); });
  EXPECT_NEAR(out.all<render::Path>()[0]->elements[1].x, 145, 1e-9);
  plot.record.first_slice_angle = -90;
  plot.finish();
  out = draw([&](ChartEmitter& e) { draw_plot(e, view, {}, box); });
  EXPECT_NEAR(out.all<render::Path>()[0]->elements[1].x, 55, 1e-9);

  // A pie draws its first series only, so the 5 in the second does not help. With nothing above
  // zero there is no slice and no label.
  Plot none("pie", {{0, -1}, {5}});
  none.series[0].data_labels = charts::ChartDataLabels{.show_value = true};
  const PlotView& none_view = none.finish();
  EXPECT_TRUE(draw([&](ChartEmitter& e) { draw_plot(e, none_view, {}, box); }).commands.empty());

  // A 30-pixel side gives 0.45 * 30 = 13.5. A 12-pixel side would give 5.4, which is raised to 6.
  const std::pair<ContentBox, double> radii[] = {{{0, 0, 30, 200}, 13.5}, {{0, 0, 12, 12}, 6}};
  for (const auto& [frame, r] : radii) {
    const ContentBox b = frame;  // clang 14 lets no lambda capture a structured binding
    Plot one("pie", {{1}});
    const PlotView& one_view = one.finish();
    out = draw([&](ChartEmitter& e) { draw_plot(e, one_view, {}, b); });
    const auto& el = out.all<render::Path>().at(0)->elements;
    // The centre, 49 arc points for 48 steps and the closing element make 51.
    EXPECT_EQ(el.size(), 48u + 3);  // a full turn in 48 steps
    EXPECT_NEAR(b.y + b.height / 2 - el[1].y, r, 1e-9);
  }
}

TEST(PieGeometry, DoughnutHoleExplosionAndLabels) {
  // The hole is a percentage of the outer radius, held between 1 and 90, and 50 when not stated.
  const std::pair<std::optional<double>, double> holes[] = {{0, 1}, {95, 90}, {std::nullopt, 50}};
  for (const auto& [hole, used] : holes) {
    Plot plot("doughnut", {{1, 1}});
    plot.record.doughnut_hole_size = hole;
    const PlotView& view = plot.finish();
    const Drawn out = draw([&](ChartEmitter& e) { draw_plot(e, view, {}, {0, 0, 100, 100}); });
    // The element before the closing one ends the inner arc. Its height over the centre is the
    // inner radius: 22.5 for a hole of 50 in a ring of radius 45.
    const auto& el = out.all<render::Path>().at(0)->elements;
    // After the outer arc, the ring turns to the inner radius at a1 (the bottom).
    EXPECT_NEAR(el[el.size() - 2].y - 50, -used * 45 / 100, 1e-9);
  }
  Plot plot("pie", {{1, 1}});
  plot.series[0].point_overrides = std::vector<charts::ChartDataPoint>{{.idx = 0, .explosion = 25}};
  plot.series[0].data_labels = charts::ChartDataLabels{.position = "outEnd", .show_percent = true};
  const PlotView& view = plot.finish();
  const Drawn out = draw([&](ChartEmitter& e) { draw_plot(e, view, {}, {0, 0, 100, 100}); });
  const auto slices = out.all<render::Path>();
  // An explosion of 25 moves the slice by 25% of the radius, 11.25 pixels. The first half of the
  // turn has its middle at the right, so only x changes.
  EXPECT_NEAR(slices[0]->elements[0].x, 50 + 45 / 4.0, 1e-9);  // moved out along its middle (right)
  EXPECT_EQ(out.texts(), (std::vector<std::string>{"50%", "50%"}));
  // The first label stands outside its slice to the right, inside the box.
  const render::Rect& label = out.all<render::Text>()[0]->clip;
  // Compared with the slice's moved tip at 61.25. The slice itself reaches out to 106.25, past the
  // box's edge at 100, so the label has to be held back inside.
  EXPECT_GT(label.x, 50 + 45 / 4.0);
  EXPECT_LE(label.x + label.width, 100.0f);
}

TEST(RadarGeometry, SpokesRingsAndStyles) {
  Plot plot("radar", {{1, 2, 3}});
  plot.with_value_axis = true;
  plot.value_axis.min = 0;
  plot.value_axis.max = 3;
  plot.value_axis.major_unit = 1;
  const PlotView& view = plot.finish();
  // A centre at the origin, a radius of 10 and three spokes in normal order let the points be
  // checked as bare cosines and sines.
  RadarFrame frame{0, 0, 10, 3, false};
  const AxisScale scale = compute_value_axis_scale(view);
  const auto ring = radar_ring_points(frame, scale, 3);
  // The spokes start at the top and go clockwise, 120 degrees apart; y grows downwards, so -90
  // points up.
  const double angles[] = {-90, 30, 150};
  for (size_t t = 0; t < 3; ++t) {
    EXPECT_NEAR(ring[t].first, 10 * std::cos(angles[t] * std::numbers::pi / 180), 1e-9);
    EXPECT_NEAR(ring[t].second, 10 * std::sin(angles[t] * std::numbers::pi / 180), 1e-9);
  }
  frame.reversed = true;
  // Reversing the categories puts point 0 on the spoke at 150 degrees, and its value of 1 on a 0-3
  // axis lies a third of the radius out.
  EXPECT_NEAR(radar_series_points(frame, scale, view.series[0])[0].first, 10 / 3.0 * std::cos(150 * std::numbers::pi / 180), 1e-9);

  const ContentBox box{0, 0, 200, 100};
  Drawn out = draw([&](ChartEmitter& e) { draw_plot(e, view, {}, box); });
  // Rings stand at 1, 2 and 3; the minimum of 0 would be a single point and gets none.
  EXPECT_EQ(out.all<render::Line>("#D9D9D9").size(), 9u);  // three rings of three sides
  EXPECT_EQ(out.all<render::Line>("#666666").size(), 3u);
  // The outline is closed, so three points make three segments.
  EXPECT_EQ(out.all<render::Line>("#4472C4").size(), 3u);
  EXPECT_EQ(out.all<render::Path>("#4472C4").size(), 3u);  // markers
  plot.record.radar_style = "standard";
  plot.finish();
  out = draw([&](ChartEmitter& e) { draw_plot(e, view, {}, box); });
  EXPECT_TRUE(out.all<render::Path>("#4472C4").empty());
  // The filled style is one path, without the outline segments or the markers.
  plot.record.radar_style = "filled";
  plot.value_axis.major_gridline_style = charts::ChartLineStyle{.no_line = true};
  plot.finish();
  out = draw([&](ChartEmitter& e) { draw_plot(e, view, {}, box); });
  EXPECT_EQ(out.all<render::Path>("#4472C4").size(), 1u);
  EXPECT_TRUE(out.all<render::Line>("#4472C4").empty());
  EXPECT_TRUE(out.all<render::Line>("#D9D9D9").empty());

  plot.value_axis.reversed = true;  // spokes of length 0, labels at the centre offset
  plot.finish();
  out = draw([&](ChartEmitter& e) { draw_plot(e, view, {}, box); });
  const auto spokes = out.all<render::Line>("#666666");
  EXPECT_FLOAT_EQ(spokes[0]->x2, spokes[0]->x1);
  // The first label, over the top spoke, is centred on the plot's centre.
  const render::Text& top = *out.all<render::Text>()[0];
  // The plot's centre is at 0.38 of the box's width, which is x 76 here, not at the middle.
  EXPECT_NEAR(top.clip.x + top.clip.width / 2, 0.38f * 200, 0.01);
}

TEST(RadarGeometry, CategoryNamesAreWrappedWholeNeverCut) {
  struct Case {
    const char* name;
    std::vector<std::string> categories;
    ContentBox box;
  };
  const Case cases[] = {
      {"shared prefix", {"premium plan A", "premium plan B", "premium plan C"}, {0, 0, 300, 200}},
      {"long words", {"Internationalisation", "Internationalization", "Short", "x y"}, {0, 0, 400, 300}},
      {"short names keep one line", {"North", "East", "South", "West"}, {0, 0, 200, 100}},
  };
  for (const Case& c : cases) {
    // One value for each name gives every name a spoke.
    Plot plot("radar", {std::vector<double>(c.categories.size(), 1.0)});
    plot.series[0].categories = c.categories;
    const PlotView& view = plot.finish();
    const Drawn out = draw([&](ChartEmitter& e) { draw_plot(e, view, {}, c.box); });
    // The whole words of the names. A drawn line may contain nothing else, so a word cut short or
    // broken by a hyphen is caught.
    std::set<std::string> words;
    for (const std::string& name : c.categories) {
      for (size_t p = 0; p < name.size();) {
        // `find` returns npos after the last space; `min` turns that into the end of the name, so
        // the last word is taken too.
        const size_t q = std::min(name.find(' ', p), name.size());
        words.insert(name.substr(p, q - p));
        p = q + 1;
      }
    }
    // The lines of one label follow each other at one x, one line step apart.
    std::vector<std::string> labels;
    const render::Text* previous = nullptr;
    for (const render::Text* t : out.all<render::Text>()) {
      const std::string text(t->text.view());
      for (size_t p = 0; p < text.size();) {
        const size_t q = std::min(text.find(' ', p), text.size());
        EXPECT_TRUE(words.count(text.substr(p, q - p))) << c.name << ": " << text;
        p = q + 1;
      }
      // The size is in points and 4 / 3 turns it into pixels. The small slack allows for the
      // clip's float width.
      EXPECT_LE(measure_text_width(text, t->size * 4.0 / 3, 0), t->clip.width + 1e-3) << c.name << ": " << text;
      // A text at the same x and less than two sizes lower continues the label before it; anything
      // else starts a new one.
      if (previous && previous->x == t->x && t->y > previous->y && t->y - previous->y < 2 * t->size) {
        // The space puts back what wrapping took out, so a rebuilt label can be compared with its
        // name.
        labels.back() += " " + text;
      } else {
        labels.push_back(text);
      }
      previous = t;
    }
    // Equal lists mean that no name was lost, shortened or drawn out of order.
    EXPECT_EQ(labels, c.categories) << c.name;
  }
  // Names of one word each stay in the usual box: one line, 32 pixels wide.
  Plot plot("radar", {{1, 2}});
  plot.series[0].categories = {"North", "East"};
  const PlotView& view = plot.finish();
  const Drawn out = draw([&](ChartEmitter& e) { draw_plot(e, view, {}, {0, 0, 200, 100}); });
  for (const render::Text* t : out.all<render::Text>()) EXPECT_FLOAT_EQ(t->clip.width, 32);
}

TEST(ScatterGeometry, MissingXBreaksTheLineAndStyles) {
  Plot plot("scatter", {{1, 2, 3, 4, 5}});
  // The third point has a y but no x, so it cannot be placed, and no segment may bridge the gap
  // from 2 to 4.
  plot.series[0].x_values = std::vector<double>{1, 2, kNaN, 4, 5};
  const PlotView& view = plot.finish();
  Drawn out = draw([&](ChartEmitter& e) { draw_plot(e, view, kArea, {}); });
  EXPECT_EQ(out.all<render::Line>("#4472C4").size(), 2u);  // 1-2 and 4-5
  // No style is stated yet, and the plot draws both markers and lines, as "lineMarker" does below.
  EXPECT_EQ(out.all<render::Path>("#4472C4").size(), 4u);
  // Each pair holds the expected segments and then the expected markers.
  const std::pair<std::string, std::pair<size_t, size_t>> styles[] = {
      {"marker", {0, 4}}, {"line", {2, 0}}, {"lineMarker", {2, 4}}, {"none", {0, 0}}};
  for (const auto& [style, counts] : styles) {
    plot.record.scatter_style = style;
    plot.finish();
    out = draw([&](ChartEmitter& e) { draw_plot(e, view, kArea, {}); });
    EXPECT_EQ(out.all<render::Line>("#4472C4").size(), counts.first) << style;
    EXPECT_EQ(out.all<render::Path>("#4472C4").size(), counts.second) << style;
  }
  Plot no_x("scatter", {{1, 2}});
  // Without a usable x there is no range to build a scale from, yet the axes must still be drawn.
  no_x.series[0].x_values = std::vector<double>{kNaN, kNaN};
  const PlotView& no_x_view = no_x.finish();
  out = draw([&](ChartEmitter& e) { draw_plot(e, no_x_view, kArea, {}); });
  EXPECT_TRUE(out.all<render::Path>().empty());
  EXPECT_EQ(out.all<render::Line>("#666666").size(), 2u);  // the y axis is still drawn
  for (const std::string& text : out.texts()) EXPECT_NE(text, "");
}

TEST(BubbleGeometry, RadiiByAreaAndWidth) {
  // Returns the circles' radii in drawing order, measured from the paths.
  auto radii = [](std::optional<std::string> represents, std::optional<double> scale) {
    Plot plot("bubble", {{1, 1, 1, 1}});
    plot.series[0].x_values = std::vector<double>{1, 2, 3, 4};
    plot.series[0].bubble_sizes = std::vector<double>{1, 4, 16, -2};
    plot.record.size_represents = represents;
    plot.record.bubble_scale = scale;
    const PlotView& view = plot.finish();
    const Drawn out = draw([&](ChartEmitter& e) { draw_plot(e, view, kArea, {}); });
    std::vector<double> out_r;
    for (const auto* path : out.all<render::Path>()) {
      double cx = 0;
      // The first 24 elements lie evenly around the circle, so their mean is its centre. The first
      // of them is the rightmost, so its distance from the mean is the radius.
      for (size_t k = 0; k < 24; ++k) cx += path->elements[k].x / 24;
      out_r.push_back(path->elements[0].x - cx);
    }
    return out_r;
  };
  // The largest bubble's radius is an eighth of the plot's shorter side, 25 pixels.
  const double max_r = 0.125 * 200;
  const auto area = radii(std::nullopt, std::nullopt);
  ASSERT_EQ(area.size(), 3u);  // the negative size is not drawn
  // By area the radius follows the square root: sizes 1, 4 and 16 give 1/4, 1/2 and the whole of
  // the largest.
  EXPECT_NEAR(area[0], max_r / 4, 1e-9);
  EXPECT_NEAR(area[1], max_r / 2, 1e-9);
  EXPECT_NEAR(area[2], max_r, 1e-9);
  // By width the radius follows the size itself: 1/16 and 1/4.
  const auto width = radii("w", std::nullopt);
  EXPECT_NEAR(width[0], max_r / 16, 1e-9);
  EXPECT_NEAR(width[1], max_r / 4, 1e-9);
  // A scale of 500 is read as 300, and one below zero leaves circles of the smallest radius, 1
  // pixel.
  EXPECT_NEAR(radii(std::nullopt, 500)[2], 3 * max_r, 1e-9);
  for (double r : radii(std::nullopt, -5)) EXPECT_NEAR(r, 1, 1e-9);
}

TEST(SurfaceGeometry, CellsBandsAndColumnCap) {
  Plot plot("surface", {{0, 5, 10}, {2.5, 7.5, 10}});
  plot.series[0].name = "Low";
  plot.with_value_axis = true;
  plot.value_axis.min = 0;
  plot.value_axis.max = 10;
  const PlotView& view = plot.finish();
  Drawn out = draw([&](ChartEmitter& e) { draw_plot(e, view, kArea, {}); });
  const auto cells = out.all<render::FillRect>();
  ASSERT_EQ(cells.size(), 6u);
  // A cell's band is its value's share of the axis times 7, rounded: 0 is band 0, 5 gives 3.5 and
  // 10 gives band 7.
  EXPECT_EQ(cells[0]->color.view(), "#264478");
  EXPECT_EQ(cells[1]->color.view(), "#A9D18E");  // 3.5 rounds up to band 4
  EXPECT_EQ(cells[2]->color.view(), "#9E480E");
  EXPECT_FLOAT_EQ(cells[0]->y, 150);  // the first series is the bottom row
  // The unnamed second series gets no row text, and categories without names are numbered from 1.
  EXPECT_EQ(out.texts(), (std::vector<std::string>{"Low", "1", "2", "3"}));

  plot.record.wireframe = true;
  plot.finish();
  out = draw([&](ChartEmitter& e) { draw_plot(e, view, kArea, {}); });
  EXPECT_TRUE(out.all<render::FillRect>().empty());
  // The two axis lines, and twelve for the wires, two for each of the six cells.
  EXPECT_EQ(out.all<render::Line>("#666666").size(), 2u + 12);

  // This would be 1024 * 40 = 40960 cells; the columns are thinned to 16 while every series keeps
  // its row.
  Plot wide("surface", std::vector<std::vector<double>>(1024, std::vector<double>(40, 1.0)));
  const PlotView& wide_view = wide.finish();
  out = draw([&](ChartEmitter& e) { draw_plot(e, wide_view, kArea, {}); });
  EXPECT_EQ(out.all<render::FillRect>().size(), 1024u * 16);
}

TEST(SurfaceGeometry, LegendListsTheBandsItsCellsAreDrawnIn) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> rows;
    std::vector<std::string> texts;
  };
  // Band edges lie halfway between the rounded steps, at 10 / 7 * (k + 0.5): 0.71, 2.14, 3.57 and
  // so on, so the two outer bands are half as wide. The value 2.5 gives 1.75, band 2, listed as
  // 2.14–3.57. The last case leaves its texts empty and checks the colours only.
  const Case cases[] = {
      {"five bands",
       {{0, 5, 10}, {2.5, 7.5, 10}},
       {"0\u20130.71", "2.14\u20133.57", "5\u20136.43", "6.43\u20137.86", "9.29\u201310"}},
      {"one band", {{4, 4}, {4.2, 3.9}}, {"3.57\u20135"}},
      {"every band", {{0, 1.5, 3, 4.5}, {6, 7, 8.5, 10}}, {}},
  };
  for (const Case& c : cases) {
    Plot plot("surface", c.rows);
    plot.with_value_axis = true;
    plot.value_axis.min = 0;
    plot.value_axis.max = 10;
    const PlotView& view = plot.finish();
    const Drawn out = draw([&](ChartEmitter& e) { draw_plot(e, view, kArea, {}); });
    std::set<std::string> cells;
    for (const render::FillRect* cell : out.all<render::FillRect>()) cells.insert(std::string(cell->color.view()));
    // Walking `kSurfaceBands` gives the bands' own order, whatever order the cells were drawn in.
    std::vector<std::string> drawn;  // lowest band first
    for (std::string_view band : kSurfaceBands) {
      if (cells.count(std::string(band))) drawn.emplace_back(band);
    }
    const std::vector<LegendEntry> entries = surface_legend_entries(view);
    std::vector<std::string> keys, texts;
    for (const LegendEntry& e : entries) keys.push_back(e.colour), texts.push_back(e.text);
    // The legend must hold every band that is drawn, none that is not, and in rising order.
    EXPECT_EQ(keys, drawn) << c.name;
    if (!c.texts.empty()) {
      EXPECT_EQ(texts, c.texts) << c.name;
    }
  }
  // A wireframe draws grey lines only: its series are keyed by that line.
  Plot plot("surface", {{1, 2}, {3, 4}});
  plot.series[1].name = "High";
  plot.record.wireframe = true;
  const std::vector<LegendEntry> entries = surface_legend_entries(plot.finish());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].text, "High");
  for (const LegendEntry& e : entries) {
    EXPECT_EQ(e.colour, "#666666");
    EXPECT_GT(e.line_width, 0);
  }
}

TEST(PlotGeometry, BudgetsStopEveryFamily) {
  for (const char* family : {"column", "bar", "line", "area", "stock", "pie", "doughnut", "radar", "scatter",
                             "bubble", "surface", "unknown"}) {
    // Three series of 300 labelled points ask for far more operations than either limit below
    // allows.
    Plot plot(family, {std::vector<double>(300, 2.0), std::vector<double>(300, 3.0), std::vector<double>(300, 1.0)});
    for (auto& s : plot.series) {
      s.x_values = std::vector<double>(300, 1.0);
      s.bubble_sizes = std::vector<double>(300, 1.0);
      s.data_labels = charts::ChartDataLabels{.show_value = true};
    }
    const PlotView& view = plot.finish();
    const Drawn capped = draw([&](ChartEmitter& e) { draw_plot(e, view, kArea, {0, 0, 300, 300}); }, 50);
    EXPECT_LE(capped.commands.size(), 50u) << family;
    // Reaching the emitter's own limit is an ordinary stop, not a failure of the sink.
    EXPECT_EQ(capped.status, ChartOpSinkStatus::Healthy) << family;
    // Built by hand because `draw` works with the large default budget.
    Drawn budget;
    budget.budget = 10;
    ChartOpSink sink{budget.commands, budget.budget, render::Rect{-2000, -2000, 6000, 6000}};
    ChartEmitter emitter{sink};
    draw_plot(emitter, view, kArea, {0, 0, 300, 300});
    // Exactly ten: the sink accepts commands up to its budget, and each family, the unknown one
    // too, has more to draw than that.
    EXPECT_EQ(budget.commands.size(), 10u) << family;
    EXPECT_EQ(sink.status, ChartOpSinkStatus::BudgetExhausted) << family;
  }
}

}  // namespace geometry_test
}  // namespace cmx::chart_layout
