// A chart's display list: background, title, the page's margins and the plot area that gives way to them.
#include "chart_layout/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "model/colors.h"

namespace cmx::chart_layout {
namespace {

// Checks the drawing commands and page geometry a chart produces. The helpers build a small column
// chart and run it through the render model, a sink and the display list builder, and hand back
// the commands with the sink's final status. Some tests read those commands in drawing order,
// background first. Others call the page layout directly and compare its margins, plot area and
// legend reserves, all in pixels.
struct Emitted {
  std::vector<render::DrawCommand> commands;
  // Starts at the full chart budget; a test that wants the sink to run out lowers it and builds
  // its own sink.
  uint64_t budget = kChartOpBudget;
  ChartOpSinkStatus status = ChartOpSinkStatus::Healthy;
};

// Runs the whole path from chart to commands. The clip defaults to a 1000 by 1000 square at the
// origin, so a test that places its frame further out has to pass a wider one.
Emitted emit(const charts::ChartModel& chart, ChartFrame frame, render::Rect clip = {0, 0, 1000, 1000}) {
  Emitted out;
  const ChartRenderModel model = build_render_model(chart);
  ChartOpSink sink{out.commands, out.budget, clip};
  build_chart_display_list(model, frame, sink);
  // The sink is local, so its status has to be copied out before it goes away.
  out.status = sink.status;
  return out;
}

// Gives each plot one series of three points and sets no title, legend, axes or fill, so tests add
// just the part they examine.
charts::ChartModel column_chart(size_t plots = 1) {
  charts::ChartModel chart;
  chart.primary_kind = "column";
  for (size_t p = 0; p < plots; ++p) {
    chart.plots.push_back(charts::ChartPlot{.kind = "column"});
    charts::ChartSeries s;
    s.values = {1, 2, 3};
    chart.plots.back().series.push_back(s);
  }
  return chart;
}

TEST(BackgroundColour, FillKinds) {
  using charts::ChartFill;
  // Two colours blend by averaging each channel and rounding down: (255 + 0) / 2 is 127, or 7F.
  // Alpha is averaged too and kept even when zero, so such a result has eight digits. A pattern
  // with one colour uses that colour, and one whose first colour cannot be parsed returns it
  // unchanged, whereas a gradient with an unreadable stop falls back to white. No fill gives no
  // colour at all, which is different from white.
  const std::pair<std::optional<ChartFill>, std::optional<std::string>> cases[] = {
      {std::nullopt, "#FFFFFF"},
      {ChartFill{charts::NoFill{}}, std::nullopt},
      {ChartFill{charts::UnsupportedFill{}}, "#FFFFFF"},
      {ChartFill{charts::SolidFill{"#123456"}}, "#123456"},
      {ChartFill{charts::PatternFill{"#FF0000", "#0000FF"}}, "#7F007F"},
      {ChartFill{charts::PatternFill{"#FF0000", std::nullopt}}, "#FF0000"},
      {ChartFill{charts::PatternFill{std::nullopt, "#00FF00"}}, "#00FF00"},
      {ChartFill{charts::PatternFill{"red", "#0000FF"}}, "red"},
      {ChartFill{charts::PatternFill{std::nullopt, std::nullopt}}, "#FFFFFF"},
      {ChartFill{charts::GradientFill{{"#FF000080", "#0000FF80"}}}, "#7F007F80"},
      {ChartFill{charts::GradientFill{{"FF0000", "#0000FF"}}}, "#7F007F"},
      {ChartFill{charts::GradientFill{{"#FF000000", "#0000FF00"}}}, "#7F007F00"},
      {ChartFill{charts::GradientFill{{"#FF0000", "blue"}}}, "#FFFFFF"},
  };
  for (const auto& [fill, colour] : cases) EXPECT_EQ(background_colour(fill), colour);
  // The hash is optional and letter case does not matter, but the digit count must be exact: five
  // digits are refused.
  EXPECT_EQ(model::parse_hex_rgb("#0aFf10"), (std::array<uint8_t, 3>{10, 255, 16}));
  EXPECT_EQ(model::parse_hex_rgb("0aFf1"), std::nullopt);
  EXPECT_EQ(model::parse_hex_rgba("0aFf1080"), (std::array<uint8_t, 4>{10, 255, 16, 128}));
}

TEST(BuildChartDisplayList, BackgroundTitleAndFrameClamp) {
  charts::ChartModel chart = column_chart();
  chart.plots[0].series[0].values.clear();  // a plot without points draws nothing
  chart.title = "Sales";
  Emitted out = emit(chart, {10, 20, 300, 200});
  // Order matters as well as count: the background has to come first so the title is painted over
  // it.
  ASSERT_EQ(out.commands.size(), 2u);
  const auto& background = std::get<render::FillRect>(out.commands[0]);
  EXPECT_EQ(background.color.view(), "#FFFFFF");
  EXPECT_EQ(background.x, 10.0f);
  const auto& title = std::get<render::Text>(out.commands[1]);
  EXPECT_EQ(title.text.view(), "Sales");
  EXPECT_TRUE(title.bold);
  EXPECT_EQ(title.align, render::TextAlign::Center);
  // Layout works in pixels while text commands carry points, hence 13 * 72 / 96 = 9.75.
  EXPECT_FLOAT_EQ(title.size, 13.0f * 72 / 96);
  // The baseline sits 0.95 of the text size below the frame's top inset: 20 + 9.5 + 12.35 = 41.85.
  EXPECT_FLOAT_EQ(title.y, 20 + 9.5f + 0.95f * 13);
  // Centred between the two side insets of 9.5, which puts it at 160, the middle of a frame
  // running from 10 to 310.
  EXPECT_FLOAT_EQ(title.x, 10 + 9.5f + (300 - 19) / 2.0f);

  // The size is held at a floor of 1 pixel, which is 0.75 points, so the title is still emitted.
  out = emit(chart, {0, 0, 300, 40});  // (20 - 21.5) / 1.22 is below 1
  EXPECT_FLOAT_EQ(std::get<render::Text>(out.commands[1]).size, 0.75f);

  out = emit(chart, {0, 0, NAN, 200});  // width 0: nothing at all
  EXPECT_TRUE(out.commands.empty());
  EXPECT_EQ(out.status, ChartOpSinkStatus::Healthy);

  chart.title.reset();
  // With no fill, no title and no points, nothing is left to draw, and the list stays empty
  // instead of holding a white rectangle.
  chart.background = charts::ChartFill{charts::NoFill{}};
  out = emit(chart, {0, 0, 300, 200});
  EXPECT_TRUE(out.commands.empty());

  chart.background.reset();
  // A far-off frame position is clamped to 1e9. The clip reaches 2e9 so that the clamped rectangle
  // still lies inside it.
  out = emit(chart, {5e12, 0, 300, 200}, {0, 0, 2e9, 1000});
  ASSERT_EQ(out.commands.size(), 1u);
  EXPECT_EQ(std::get<render::FillRect>(out.commands[0]).x, 1e9f);
}

TEST(BuildChartDisplayList, LongTitlesWrapAndThePlotGivesWay) {
  const std::string title = "Quarterly units sold by every region of the company, compared with last year";
  struct Case {
    std::string_view name;
    double height;
    size_t lines;
    float size_px;  // the title's size once its lines take at most half the frame
  };
  // About 430 pixels of bold 13-pixel text in a 240-pixel chart: two lines.
  // In a frame 100 high, two lines at 13 or 12 would take more than its
  // half less the inset and gap (28.5 pixels); at 11 they take 26.84.
  const Case cases[] = {
      {"wrapped at its own size", 300, 2, 13},
      {"smaller where its lines would take more than half the frame", 100, 2, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    charts::ChartModel chart = column_chart();
    chart.title = title;
    const Emitted out = emit(chart, {0, 0, 240, c.height});
    std::vector<const render::Text*> lines;
    float lowest_grid = INFINITY;
    for (const auto& command : out.commands) {
      // Title lines are picked out by their bold face, which sets them apart from the axis labels
      // in this chart.
      if (const auto* t = std::get_if<render::Text>(&command); t && t->bold) lines.push_back(t);
      // Finds the smallest y of any line. Since y grows downwards, that is the topmost one on the
      // page.
      if (const auto* l = std::get_if<render::Line>(&command)) lowest_grid = std::min({lowest_grid, l->y1, l->y2});
    }
    ASSERT_EQ(lines.size(), c.lines);
    std::string joined;
    for (size_t j = 0; j < lines.size(); ++j) {
      // Wrapping drops the space at each break, so it is put back here. Matching the full title
      // then proves that no word was lost, cut or reordered.
      joined += (j ? " " : "") + std::string(lines[j]->text.view());
      EXPECT_FLOAT_EQ(lines[j]->size, c.size_px * 0.75f);
      // Each line must fit between the side insets, 240 - 19 = 221 pixels, measured at the size
      // finally chosen.
      EXPECT_LE(measure_text_width(lines[j]->text.view(), c.size_px, 0), 240 - 19);
      // Baselines are 1.22 of the size apart. At 13 pixels the first lies at 21.85 and the second
      // at 37.71.
      EXPECT_FLOAT_EQ(lines[j]->y, 9.5f + 0.95f * c.size_px + static_cast<float>(j) * 1.22f * c.size_px);
    }
    EXPECT_EQ(joined, title);
    // The plot, its top gridline first, starts below the title block.
    EXPECT_GE(lowest_grid, static_cast<float>(c.lines) * 1.22f * c.size_px + 9.5f + 12 - 1e-3f);
  }
}

TEST(BuildChartDisplayList, FailedSinkStopsTheChart) {
  charts::ChartModel chart = column_chart();
  chart.title = "Sales";
  chart.legend = charts::ChartLegend{};
  Emitted out;
  // Room for a single command: the background uses it, and the next one exhausts the budget. What
  // was accepted earlier stays in the list.
  out.budget = 1;
  const ChartRenderModel model = build_render_model(chart);
  ChartOpSink sink{out.commands, out.budget, render::Rect{0, 0, 500, 500}};
  build_chart_display_list(model, {0, 0, 300, 200}, sink);
  EXPECT_EQ(sink.status, ChartOpSinkStatus::BudgetExhausted);
  EXPECT_EQ(out.commands.size(), 1u);

  // Even with a solid fill set, the negative height must yield no background rectangle.
  chart.background = charts::ChartFill{charts::SolidFill{"#123456"}};
  chart.plots[0].series[0].values.clear();
  out = emit(chart, {0, 0, 300, -5});  // a negative height leaves only the title, which needs a width
  ASSERT_EQ(out.commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<render::Text>(out.commands[0]));
}

TEST(ChartPage, PlotAreaMarginsAndRoom) {
  const TextStyle body;
  charts::ChartModel chart = column_chart();
  ChartRenderModel model = build_render_model(chart);
  ChartPage page = lay_out_chart_page(model, {0, 0, 400, 300}, 9.5, body, body);
  EXPECT_DOUBLE_EQ(page.area.x, page.margins.left);
  // The right side loses the frame inset of 9.5 in addition to the margin.
  EXPECT_DOUBLE_EQ(page.area.width, 400 - page.margins.left - page.margins.right - 9.5);
  EXPECT_DOUBLE_EQ(page.area.height, 300 - page.margins.bottom - page.area.y);

  // The layout is given as fractions of the frame: x is 0.1 * 400 = 40 and height 0.8 * 300 = 240.
  // The width would be 0.01 * 400 = 4, so it is raised to the minimum of 24.
  chart.plot_area_layout = charts::PlotAreaLayout{0.1, 0.1, 0.01, 0.8};
  // The page is laid out from the model, so it is rebuilt after each change to the chart.
  model = build_render_model(chart);
  page = lay_out_chart_page(model, {0, 0, 400, 300}, 9.5, body, body);
  EXPECT_DOUBLE_EQ(page.area.width, 24);
  EXPECT_DOUBLE_EQ(page.area.height, 240);
  EXPECT_DOUBLE_EQ(page.area.x, 40);

  chart.plot_area_layout.reset();
  model = build_render_model(chart);
  page = lay_out_chart_page(model, {0, 0, 30, 20}, 9.5, body, body);  // too small for the margins
  // Only the width has a minimum of 24; the height may shrink to 0 but does not go negative.
  EXPECT_DOUBLE_EQ(page.area.height, 0);
  EXPECT_DOUBLE_EQ(page.area.width, 24);

  charts::ChartModel pies;
  pies.primary_kind = "pie";
  // A chart made up of pie and doughnut plots gets these fixed margins.
  pies.plots = {charts::ChartPlot{.kind = "pie"}, charts::ChartPlot{.kind = "doughnut"}};
  model = build_render_model(pies);
  page = lay_out_chart_page(model, {0, 0, 400, 300}, 9.5, body, body);
  EXPECT_EQ(page.margins.left, 14.1);
  EXPECT_EQ(page.margins.top, 4.6);
  EXPECT_EQ(page.margins.right, 4.6);
  EXPECT_EQ(page.margins.bottom, 14.1);

  // More plots than the page lays out: the views stop at the limit.
  charts::ChartModel many = column_chart(65);
  model = build_render_model(many);
  page = lay_out_chart_page(model, {0, 0, 400, 300}, 9.5, body, body);
  EXPECT_EQ(page.views.size(), kMaxLaidOutPlots);
}

TEST(ChartPage, LegendReservesMoveThePlotArea) {
  const TextStyle body;
  charts::ChartModel chart = column_chart();
  chart.plots[0].series[0].name = "Series name";
  // The same chart without a legend is the baseline for the comparisons below.
  const ChartPage plain = lay_out_chart_page(build_render_model(chart), {0, 0, 400, 300}, 9.5, body, body);
  chart.legend = charts::ChartLegend{.position = "left"};
  const ChartPage left = lay_out_chart_page(build_render_model(chart), {0, 0, 400, 300}, 9.5, body, body);
  EXPECT_GT(left.legend.reserves.left, 0);
  // The reserve shifts the plot area by exactly its own width, on top of the usual margin.
  EXPECT_DOUBLE_EQ(left.area.x, plain.area.x + left.legend.reserves.left);
  EXPECT_DOUBLE_EQ(left.content.x, left.legend.reserves.left);
  // An overlaid legend keeps its left position but takes no room, so the plot area matches the one
  // without a legend.
  chart.legend->overlay = true;
  const ChartPage overlaid = lay_out_chart_page(build_render_model(chart), {0, 0, 400, 300}, 9.5, body, body);
  EXPECT_DOUBLE_EQ(overlaid.area.x, plain.area.x);
  EXPECT_DOUBLE_EQ(overlaid.area.width, plain.area.width);
  chart.legend = charts::ChartLegend{.position = "bottom"};
  const ChartPage bottom = lay_out_chart_page(build_render_model(chart), {0, 0, 400, 300}, 9.5, body, body);
  // Two insets of 9.5, the legend's own height and a gap of 12 come off the frame height.
  EXPECT_DOUBLE_EQ(bottom.content.height, 300 - 9.5 - bottom.legend.layout->height - 12 - 9.5);
}

TEST(ChartPage, ExtraRoomForBarTitlesAndSecondaryAxes) {
  const TextStyle body;
  charts::ChartModel chart;
  chart.primary_kind = "bar";
  // Two things here ask for extra room: a titled category axis on a horizontal bar chart, and a
  // second value axis used by the line plot alone.
  chart.all_axes = std::vector<charts::ChartAxis>{{.kind = "category", .id = std::string("1"), .title = "Region"},
                                                  {.kind = "value", .id = std::string("2")},
                                                  {.kind = "value", .id = std::string("3")}};
  chart.plots = {charts::ChartPlot{.kind = "bar", .axis_ids = {"1", "2"}},
                 charts::ChartPlot{.kind = "line", .axis_ids = {"1", "3"}}};
  const ChartRenderModel model = build_render_model(chart);
  const ChartPage page = lay_out_chart_page(model, {0, 0, 400, 300}, 9.5, body, body);
  EXPECT_EQ(page.extra_top, 18);
  EXPECT_EQ(page.extra_right, 38);
  // The line plot counts as secondary because its value axis, 3, is not the one the first plot
  // uses.
  EXPECT_TRUE(page.views[1].secondary);
  // The flag decides the outcome: the same model gives axis 3 for false and null for true.
  EXPECT_EQ(find_secondary_value_axis(model, false), &model.axes[2]);
  EXPECT_EQ(find_secondary_value_axis(model, true), nullptr);
}

TEST(PlotGeometry, DispatchByFamilyText) {
  // Family names must match exactly, including case: bar gives horizontal bars, but Bar is not
  // recognised and ends up with vertical bars, the fallback.
  const std::pair<const char*, PlotGeometry> cases[] = {
      {"pie", PlotGeometry::Pie},          {"ofPie", PlotGeometry::Pie},
      {"doughnut", PlotGeometry::Pie},     {"line", PlotGeometry::Line},
      {"area", PlotGeometry::Area},        {"stock", PlotGeometry::Stock},
      {"radar", PlotGeometry::Radar},      {"scatter", PlotGeometry::ScatterBubbleSurface},
      {"bubble", PlotGeometry::ScatterBubbleSurface}, {"surface", PlotGeometry::ScatterBubbleSurface},
      {"bar", PlotGeometry::HorizontalBars}, {"column", PlotGeometry::VerticalBars},
      {"Bar", PlotGeometry::VerticalBars}, {"", PlotGeometry::VerticalBars},
  };
  for (const auto& [family, geometry] : cases) EXPECT_EQ(plot_geometry(family), geometry) << family;
}

}  // namespace
}  // namespace cmx::chart_layout
