// Legend entries, their placement and cutting, and how their keys are drawn.
#include "chart_layout/legend.h"

#include <gtest/gtest.h>

#include "chart_layout/layout.h"

namespace cmx::chart_layout {
namespace {

// Each test builds a small chart model, turns it into a render model and checks one stage of its
// legend: the entries, the placement on the page, or the draw commands. `named` and `chart_of`
// make the input, `lay` runs the page layout and keeps the legend's share, and `draw_legend_of`
// goes on to the drawing. The render model refers to the chart it was built from, so the chart
// must outlive it. Most expected numbers are pixel sizes for 10 px text under a 9.5 px title
// block, and change with either.
charts::ChartSeries named(std::optional<std::string> name, std::vector<double> values = {1, 2}) {
  charts::ChartSeries s;
  s.name = std::move(name);
  s.values = std::move(values);
  return s;
}

// The family names both the chart and its one plot, so it is copied twice and not moved. The
// legend is default-made but present: tests can set its position through `->`, and those that
// don't get a vertical legend on the right.
charts::ChartModel chart_of(std::string family, std::vector<charts::ChartSeries> series) {
  charts::ChartModel chart;
  chart.primary_kind = family;
  chart.legend = charts::ChartLegend{};
  chart.plots.push_back(charts::ChartPlot{.kind = family});
  chart.plots.back().series = std::move(series);
  return chart;
}

std::vector<std::string> texts(const std::vector<LegendEntry>& entries) {
  std::vector<std::string> out;
  for (const LegendEntry& e : entries) out.push_back(e.text);
  return out;
}

TEST(LegendEntries, SeriesPointsAndPalette) {
  // Every series has its entry, past the eight palette colours too.
  std::vector<charts::ChartSeries> nine(9, named(std::nullopt));
  const charts::ChartModel lines = chart_of("line", nine);
  const ChartRenderModel model = build_render_model(lines);
  std::vector<LegendEntry> entries = build_legend_entries(model, {});
  EXPECT_EQ(texts(entries), (std::vector<std::string>{"Series 1", "Series 2", "Series 3", "Series 4", "Series 5",
                                                      "Series 6", "Series 7", "Series 8", "Series 9"}));
  // Colours follow the series' index through eight palette entries, so index 8 wraps to 8 mod 8 =
  // 0 and takes the first colour again.
  EXPECT_EQ(entries[1].colour, "#ED7D31");
  EXPECT_EQ(entries[8].colour, "#4472C4");

  // An empty name is still a name: it stays empty, while an absent one becomes "Series n". The
  // model holds the colour without its "#", which the entry adds.
  charts::ChartSeries coloured = named("", {1});
  coloured.color = "ABCDEF";
  const charts::ChartModel empty_name = chart_of("line", {coloured, named("B")});
  entries = build_legend_entries(build_render_model(empty_name), {});
  EXPECT_EQ(texts(entries), (std::vector<std::string>{"", "B"}));
  EXPECT_EQ(entries[0].colour, "#ABCDEF");

  // A pie has an entry per value, not per series. Four values with two categories give "a" and
  // "b", then the point's number counted from 1: "3" and "4".
  charts::ChartSeries slices = named("S", {1, 2, 3, 4});
  slices.categories = {"a", "b"};
  slices.point_overrides = std::vector<charts::ChartDataPoint>{{1, std::nullopt, "#010203"}};
  const charts::ChartModel pie = chart_of("pie", {slices});
  entries = build_legend_entries(build_render_model(pie), {});
  EXPECT_EQ(texts(entries), (std::vector<std::string>{"a", "b", "3", "4"}));
  // The override's index counts from 0, so 1 is slice "b". It doesn't shift the palette: slice 2
  // still takes the third colour.
  EXPECT_EQ(entries[1].colour, "#010203");
  EXPECT_EQ(entries[2].colour, "#A5A5A5");

  // A lone column series varies its colours only where the plot says so.
  charts::ChartModel varied = chart_of("column", {named("one", {5, 6, 7})});
  // The flag alone changes nothing. Only together with `vary_colors_stated` does the lone series
  // get an entry for each of its three values.
  varied.plots[0].vary_colors = true;
  EXPECT_EQ(texts(build_legend_entries(build_render_model(varied), {})), (std::vector<std::string>{"one"}));
  varied.plots[0].vary_colors_stated = true;
  EXPECT_EQ(build_legend_entries(build_render_model(varied), {}).size(), 3u);
  // With a second series the entries go back to one per series, though both flags are still set.
  varied.plots[0].series.push_back(named("two"));
  EXPECT_EQ(texts(build_legend_entries(build_render_model(varied), {})), (std::vector<std::string>{"one", "two"}));
}

LegendPlacement lay(const charts::ChartModel& chart, ChartFrame frame, double title_block = 9.5) {
  const ChartRenderModel model = build_render_model(chart);
  const TextStyle body = make_text_style(model.chart_props, 400, 10);
  return lay_out_chart_page(model, frame, title_block, body, body).legend;
}

TEST(LayoutLegend, VerticalPlacementReserveAndCut) {
  charts::ChartModel chart = chart_of("line", {named("North"), named("South")});
  LegendPlacement p = lay(chart, {0, 0, 300, 200});
  ASSERT_TRUE(p.layout);
  EXPECT_FALSE(p.layout->horizontal);
  ASSERT_EQ(p.layout->rows.size(), 2u);
  // A row is 15.3 px high for 10 px text, so two take 30.6.
  EXPECT_DOUBLE_EQ(p.layout->height, 2 * 15.3);
  // Line series: each key a short line, the texts starting 1.72 sizes in.
  const double width = 17.2 + measure_text_width("North", 10, 0);
  // The legend is as wide as its widest text plus the key's room. "North" must stay the wider of
  // the two names for this value to hold.
  EXPECT_DOUBLE_EQ(p.layout->width, width);
  EXPECT_DOUBLE_EQ(p.layout->x, 300 - 13 - width);
  // Centred between the title block and the frame's bottom: the middle is 104.75, less half the
  // legend's 30.6, which gives 89.45.
  EXPECT_DOUBLE_EQ(p.layout->y, (9.5 + 200) / 2 - 15.3);
  // The plot gives up the legend's width, its 13 px margin to the frame and 10 px more between
  // legend and plot.
  EXPECT_DOUBLE_EQ(p.reserves.right, 10 + 13 + width);

  chart.legend->position = "topRight";
  p = lay(chart, {0, 0, 300, 200});
  EXPECT_DOUBLE_EQ(p.layout->y, 9.5 + 13);

  chart.legend->position = "left";
  p = lay(chart, {0, 0, 300, 200});
  EXPECT_DOUBLE_EQ(p.layout->x, 13);
  EXPECT_DOUBLE_EQ(p.reserves.left, 10 + 13 + width);
  EXPECT_EQ(p.reserves.right, 0);

  // The 20 px under the title block hold one row of 15.3 but not two of 30.6, so the second entry
  // is cut.
  p = lay(chart, {0, 0, 300, 9.5 + 20});  // room for one entry
  EXPECT_EQ(p.layout->rows.size(), 1u);
  p = lay(chart, {0, 0, 300, 9.5 + 10});  // room for none
  // The layout is still there when no row fits, only empty, and the plot then gives up no room for
  // it.
  EXPECT_TRUE(p.layout->rows.empty());
  EXPECT_EQ(p.reserves.left, 0);

  // An overlaid legend lies on the plot, so both rows are laid out but nothing is reserved.
  chart.legend->overlay = true;
  p = lay(chart, {0, 0, 300, 200});
  EXPECT_EQ(p.layout->rows.size(), 2u);
  EXPECT_EQ(p.reserves.left, 0);
}

TEST(LayoutLegend, StackedRunsReadBottomUp) {
  charts::ChartModel chart = chart_of("column", {named("a"), named("b"), named("c")});
  chart.plots[0].grouping = "stacked";
  const LegendPlacement p = lay(chart, {0, 0, 300, 200});
  ASSERT_EQ(p.layout->rows.size(), 3u);
  // The series added last is on top of the stack, so it comes first in the legend and the two read
  // in the same order.
  EXPECT_EQ(p.layout->rows[0].entries[0].lines, (std::vector<std::string>{"c"}));
  EXPECT_EQ(p.layout->rows[2].entries[0].lines, (std::vector<std::string>{"a"}));
}

TEST(LayoutLegend, HorizontalRowsAndSmallestPlotHeight) {
  charts::ChartModel chart = chart_of("pie", {named("S", {1, 2, 3})});
  chart.legend->position = "bottom";
  LegendPlacement p = lay(chart, {0, 0, 300, 200});
  ASSERT_TRUE(p.layout);
  EXPECT_TRUE(p.layout->horizontal);
  ASSERT_EQ(p.layout->rows.size(), 1u);
  EXPECT_EQ(p.layout->rows[0].entries.size(), 3u);
  EXPECT_DOUBLE_EQ(p.layout->height, 14);
  // The single row of 14 px stands 9.5 px above the frame's bottom, at 176.5. The same 9.5 px on
  // both sides leaves the width of 281.
  EXPECT_DOUBLE_EQ(p.layout->y, 200 - 9.5 - 14);
  EXPECT_DOUBLE_EQ(p.reserves.bottom, 14 + 12);
  EXPECT_DOUBLE_EQ(p.layout->width, 300 - 19);

  // Pie plots keep 33.5 px free: 9.5 + 12 + 33.5 + 14 is the least that holds a row.
  p = lay(chart, {0, 0, 300, 9.5 + 12 + 33.5 + 13.9});
  // The frame is 68.9 px high, 0.1 px short of the 69 needed, so the row is dropped and its
  // reserve with it.
  EXPECT_TRUE(p.layout->rows.empty());
  EXPECT_EQ(p.reserves.bottom, 0);

  chart.legend->position = "top";
  p = lay(chart, {0, 0, 60, 200});  // rows break when the next entry passes 41 px
  // A 60 px frame less 19 px of margins leaves the 41 px, where no two entries fit side by side.
  // Three rows of 14 px and the 12 px gap then reserve 54.
  EXPECT_EQ(p.layout->rows.size(), 3u);
  EXPECT_DOUBLE_EQ(p.layout->y, 9.5);
  EXPECT_DOUBLE_EQ(p.reserves.top, 3 * 14 + 12);
}

// The legend of `chart` in a 300 × 200 frame: its commands and where it stands.
struct DrawnLegend {
  std::vector<render::DrawCommand> commands;
  double x = 0, y = 0;
};
// The sink refers to `out.commands` and `budget`, so both are declared before it and live until
// drawing ends. The budget of 100 is far above what these legends draw. The chart must have a
// legend, as its layout is read without a check.
DrawnLegend draw_legend_of(const charts::ChartModel& chart) {
  const ChartRenderModel model = build_render_model(chart);
  const TextStyle body = make_text_style(model.chart_props, 400, 10);
  const ChartPage page = lay_out_chart_page(model, {0, 0, 300, 200}, 9.5, body, body);
  DrawnLegend out;
  uint64_t budget = 100;
  ChartOpSink sink{out.commands, budget, render::Rect{0, 0, 300, 200}};
  ChartEmitter emitter{sink};
  draw_legend(emitter, page.legend.layout, body);
  out.x = page.legend.layout->x, out.y = page.legend.layout->y;
  return out;
}

TEST(DrawLegend, SwatchesThenLinesInVerticalRows) {
  const DrawnLegend drawn = draw_legend_of(chart_of("column", {named("North"), named("")}));
  const std::vector<render::DrawCommand>& commands = drawn.commands;
  ASSERT_EQ(commands.size(), 3u);  // swatch, text, and the empty name's swatch alone
  const auto& swatch = std::get<render::FillRect>(commands[0]);
  EXPECT_EQ(swatch.color.view(), "#4472C4");
  EXPECT_FLOAT_EQ(swatch.width, 5.3f);
  const auto& label = std::get<render::Text>(commands[1]);
  EXPECT_EQ(label.text.view(), "North");
  // The baseline lies 2.4 px under the row's middle, which is 7.65, half of 15.3.
  EXPECT_FLOAT_EQ(label.y, static_cast<float>(drawn.y + 7.65 + 2.4));
  EXPECT_EQ(std::get<render::FillRect>(commands[2]).color.view(), "#ED7D31");
}

// A series drawn as a line shows a short line as its key, and every text of
// the legend starts after the longer key.
TEST(DrawLegend, LineSeriesHaveLineKeys) {
  charts::ChartModel chart = chart_of("line", {named("North")});
  // `push_back` copies the plot before the temporary chart goes. Colours count on across plots:
  // "South" is first in its own plot but second in the chart, so it gets the second colour.
  chart.plots.push_back(chart_of("column", {named("South")}).plots[0]);
  const DrawnLegend drawn = draw_legend_of(chart);
  const std::vector<render::DrawCommand>& commands = drawn.commands;
  ASSERT_EQ(commands.size(), 4u);
  const double x = drawn.x, y = drawn.y;
  const auto& key = std::get<render::Line>(commands[0]);
  EXPECT_EQ(key.color.view(), "#4472C4");
  EXPECT_FLOAT_EQ(key.x1, static_cast<float>(x));
  EXPECT_FLOAT_EQ(key.x2, static_cast<float>(x + 14));
  // The square is 5.3 px high and centred in the 15.3 px row, so it starts 5 px down and its
  // middle is 2.65 px further.
  EXPECT_FLOAT_EQ(key.y1, static_cast<float>(y + 5 + 2.65));  // through the middle of where a square stands
  EXPECT_EQ(key.y1, key.y2);
  EXPECT_FLOAT_EQ(std::get<render::Text>(commands[1]).x, static_cast<float>(x + 17.2));
  EXPECT_EQ(std::get<render::FillRect>(commands[2]).color.view(), "#ED7D31");  // the columns' square
  // The square is only 5.3 px wide, but its text starts at 17.2 like the other, which keeps the
  // texts in line.
  EXPECT_FLOAT_EQ(std::get<render::Text>(commands[3]).x, static_cast<float>(x + 17.2));
}

TEST(LegendLayout, EveryEntryIsLaidOut) {
  // Counts entries and not rows, since a row holds several once there are columns. The placement
  // must have a layout, so each caller asserts that first.
  auto entries_laid_out = [](const LegendPlacement& placement) {
    size_t n = 0;
    for (const LegendRow& row : placement.layout->rows) n += row.entries.size();
    return n;
  };
  // Thirty slices are too many for one column: even at the 15.3 px a row of 10 px text takes, they
  // need 459 px, and the frame has 200.
  charts::ChartSeries slices = named("Share", std::vector<double>(30, 1.0));
  for (int i = 0; i < 30; ++i) slices.categories.push_back("Month " + std::to_string(i + 1));
  const charts::ChartModel pie_chart = chart_of("pie", {slices});  // the render model points into it
  const ChartRenderModel pie = build_render_model(pie_chart);
  ASSERT_EQ(build_legend_entries(pie, {}).size(), 30u);
  TextStyle style;
  style.size_px = 13;
  // A side legend too tall for its frame deals its entries into columns.
  const LegendPlacement side = layout_legend(pie, ChartFrame{0, 0, 480, 200}, style, 20, 0, {}, {});
  ASSERT_TRUE(side.layout);
  EXPECT_EQ(entries_laid_out(side), 30u);
  EXPECT_GT(side.layout->column_width, 0);
  EXPECT_LE(side.layout->height, 200);
  // No entry reaches the next column: each within its column, the columns a
  // gap apart.
  EXPECT_GE(side.layout->column_gap, 0.65 * 13);
  // The 1e-9 allows for rounding, as the widest entry may be exactly as wide as its column.
  for (const LegendRow& row : side.layout->rows) {
    for (const LegendLine& entry : row.entries) EXPECT_LE(entry.width, side.layout->column_width + 1e-9);
  }
  // A bottom legend too tall shrinks its text.
  charts::ChartModel bottom_chart = chart_of("pie", {slices});
  bottom_chart.legend->position = "bottom";
  const ChartRenderModel bottom = build_render_model(bottom_chart);
  const LegendPlacement below = layout_legend(bottom, ChartFrame{0, 0, 480, 120}, style, 20, 0, {}, {});
  ASSERT_TRUE(below.layout);
  EXPECT_EQ(entries_laid_out(below), 30u);
  // The size is optional and must be present before it is read. Here it has to be under the 13 px
  // asked for, with all thirty entries kept.
  ASSERT_TRUE(below.layout->size_px);
  EXPECT_LT(*below.layout->size_px, 13);
}

}  // namespace
}  // namespace cmx::chart_layout
