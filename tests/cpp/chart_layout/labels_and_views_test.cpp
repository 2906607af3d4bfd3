// Chart label texts and number forms, and the plot rules for colours, markers, lines and axes.
#include <gtest/gtest.h>

#include <cmath>

#include "chart_layout/label_numbers.h"
#include "chart_layout/plot_view.h"
#include "model/format_render.h"

namespace cmx::chart_layout {
namespace {

// Checks how numbers and label fields become chart text, then how series and axis settings resolve
// to what gets drawn. The number tests call the formatters directly with a value and a format
// code. The later ones build a chart series or chart model, turn it into render series, views or a
// render model, and query that result. Axis lookups return pointers into the model, so they are
// compared by address.
TEST(FormatLabelNumber, ShortForm) {
  // From 100 up no decimals are kept, so 150.7 reads 151; below that one decimal is kept unless
  // the value sits just past a whole number. 5.004 thus reads 5, while 99.996, just short of 100,
  // rounds to 100.0. The tie 2.25 is exact in binary and goes to the even digit, 2.2; 2.35 is
  // stored slightly above the tie and gives 2.4. A small negative keeps its sign.
  const std::pair<double, const char*> cases[] = {
      {99.996, "100.0"}, {5.004, "5"}, {150.7, "151"}, {12.34, "12.3"}, {2.25, "2.2"},
      {2.35, "2.4"},     {-0.004, "-0"}, {2.5, "2.5"}, {3.004, "3"},     {-12.34, "-12.3"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_label_number(v), text) << v;
}

TEST(FormatChartNumber, ReadsAsTheCellShows) {
  struct Case {
    double value;
    const char* code;
    const char* text;
  };
  // The sign comes from the section chosen: -3 under 0;(0) uses the second section, which shows
  // brackets and no minus. Dates count from 1900, so serial 1 has the year 1900. With two trailing
  // commas -1234567 becomes -1.234567, shown as (1.2M).
  const Case cases[] = {
      {1234.5, "#,##0.00", "1,234.50"},
      {0.5, "0%", "50%"},
      {-3, "0;(0)", "(3)"},
      {0, "0;-0;\"nil\"", "nil"},
      {0, "0;-0;\"zero\"", "zero"},
      {7, "[Red]0.0", "7.0"},
      {0.5, "#.00", ".50"},
      {1, "yyyy", "1900"},
      {-2.5, "0.0", "-2.5"},
      {1234567, "#,##0", "1,234,567"},
      {3.5, "General", "3.5"},
      {3, "\"No. \"0\" kg\"", "No. 3 kg"},
      {3, "0\" units\"", "3 units"},
      {5, ";;;", ""},  // hides the label
      // Trailing commas divide by a thousand each.
      {1000000, "#,##0,\"K\"", "1,000K"},
      {4000000, "#,##0,\"K\"", "4,000K"},
      {25000000, "0.0,,\"M\"", "25.0M"},
      {-1234567, "#,##0.0,,\"M\";(#,##0.0,,\"M\")", "(1.2M)"},
      {150, "[>100]\"big\";0", "big"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_chart_number(c.value, c.code), c.text) << c.code;
  // Every code reads exactly as a cell under it reads.
  const char* codes[] = {"0.0?", "[$\u20ac-407] #,##0", "[Blue", "# ?/?", "0.00E+00", "_(* #,##0_)", "0.00",
                         "#,##0,,", "0%;[Red]-0%", "#.##"};
  // Compares against the cell formatter itself instead of fixed texts, so both must change
  // together. The list includes the unclosed bracket in [Blue, which has to read the same in both
  // places too.
  for (const char* code : codes) {
    for (double v : {-0.004, 3.0, 1234567.891, -42.5}) {
      EXPECT_EQ(format_chart_number(v, code), model::format_value(code, model::DateSystem::V1900, v).text) << code;
    }
  }
  // No text at all is reported as nullopt, which differs from a code that formats to hidden text.
  EXPECT_EQ(format_chart_number(NAN, "0"), std::nullopt);
  EXPECT_EQ(format_chart_number(1, ""), std::nullopt);
}

TEST(TickLabelText, FallsBackToShortForms) {
  // The last argument asks for percent form, and only matters here without a format code. Unlike
  // the short label form, 2.25 keeps both decimals.
  EXPECT_EQ(tick_label_text(0.25, std::nullopt, true), "25%");
  EXPECT_EQ(tick_label_text(0.125, std::nullopt, true), "12.5%");
  EXPECT_EQ(tick_label_text(2.25, std::nullopt, false), "2.25");
  EXPECT_EQ(tick_label_text(2, std::string("yyyy"), false), "1900");
  EXPECT_EQ(tick_label_text(2, std::string("0.00"), false), "2.00");
  // Only the whole part is grouped; the digits after the point stay as they are.
  EXPECT_EQ(group_thousands("1234567.891"), "1,234,567.891");
  // The unquoted space before the quoted kg belongs to the suffix, so it survives in the split.
  EXPECT_EQ(split_format_literals("\"x\"#,##0 \"kg\""), (std::pair<std::string, std::string>{"x", " kg"}));
}

TEST(LabelFieldText, Fields) {
  charts::ChartSeries s;
  s.name = "Sales";
  s.values = {10, 30};
  // One category for two values, so later points have no name of their own.
  s.categories = {"North"};
  RenderSeries series = build_render_series(s, nullptr);
  SeriesBudgets budgets;
  const std::vector<SeriesView> views = build_series_views(std::span<const RenderSeries>(&series, 1), budgets);
  EXPECT_EQ(label_field_text("VALUE", views, views[0], 1, 40, std::nullopt), "30");
  // The share is the point's value over the total passed in: 30 / 40 is 75%. A zero total gives 0%
  // instead of dividing.
  EXPECT_EQ(label_field_text("PERCENTAGE", views, views[0], 1, 40, std::nullopt), "75%");
  EXPECT_EQ(label_field_text("PERCENTAGE", views, views[0], 1, 0, std::nullopt), "0%");
  EXPECT_EQ(label_field_text("SERIESNAME", views, views[0], 0, 40, std::nullopt), "Sales");
  EXPECT_EQ(label_field_text("CATEGORYNAME", views, views[0], 0, 40, std::nullopt), "North");
  // A point without a category is named by its one-based position, so index 5 reads 6.
  EXPECT_EQ(label_field_text("CATEGORYNAME", views, views[0], 5, 40, std::nullopt), "6");
  // Field names are case-sensitive: the same arguments with VALUE give 30.
  EXPECT_EQ(label_field_text("value", views, views[0], 1, 40, std::nullopt), "");
}

TEST(PlotRules, ColoursMarkersAndLines) {
  EXPECT_EQ(normalise_colour_text("A1B2C3"), "#A1B2C3");
  EXPECT_EQ(normalise_colour_text("#a1b2c3"), "#a1b2c3");
  EXPECT_EQ(colour_or_palette(std::nullopt, 9), "#ED7D31");
  EXPECT_EQ(colour_or_palette(std::string(""), 0), "#4472C4");

  charts::ChartSeries plain;
  charts::ChartSeries none_marker;
  none_marker.marker = charts::SeriesMarker{.symbol = "none", .size = 1};
  charts::ChartSeries auto_marker;
  auto_marker.marker = charts::SeriesMarker{.symbol = "auto", .size = 100};
  auto_marker.color = "00FF00";
  auto_marker.line = charts::ChartLineStyle{.no_line = true};
  RenderSeries rs[] = {build_render_series(plain, nullptr), build_render_series(none_marker, nullptr),
                       build_render_series(auto_marker, nullptr)};
  SeriesBudgets budgets;
  const std::vector<SeriesView> views = build_series_views(rs, budgets);
  EXPECT_EQ(marker_symbol(views[0], 0, 0), MarkerSymbol::Diamond);
  // An explicit none beats the automatic choice, whatever index is passed.
  EXPECT_EQ(marker_symbol(views[1], 0, 1), std::nullopt);
  // An auto symbol follows the index argument, here 4, not the view's place in the list.
  EXPECT_EQ(marker_symbol(views[2], 0, 4), MarkerSymbol::Star);
  // Sizes are in points and turn into pixels by 4/3. The default is 7 points; a size of 1 is
  // raised to 2, and 100 is cut to 72, which makes 96 pixels.
  EXPECT_DOUBLE_EQ(marker_size_px(views[0], 0), 7.0 * 4 / 3);
  EXPECT_DOUBLE_EQ(marker_size_px(views[1], 0), 2.0 * 4 / 3);
  EXPECT_DOUBLE_EQ(marker_size_px(views[2], 0), 96);
  EXPECT_EQ(point_fill_colour(views[2], 0, 5), "#00FF00");
  // Without a series colour the palette is read at the index passed last, 5, so this differs from
  // the entry at 0.
  EXPECT_EQ(point_fill_colour(views[0], 0, 5), "#70AD47");
  EXPECT_FALSE(series_line_style(rs[2]).visible);
  EXPECT_TRUE(series_line_style(rs[0]).visible);
  EXPECT_EQ(series_line_style(rs[0]).width, 2);
  EXPECT_EQ(category_label_text(views, 5), "6");
}

TEST(PlotRules, ValueAndCategoryAxesByUniqueId) {
  charts::ChartModel chart;
  chart.primary_kind = "line";
  // Two axes share the id 3 on purpose; a plot naming it must pass over it and settle on the next
  // usable id.
  chart.all_axes = std::vector<charts::ChartAxis>{{.kind = "category", .id = std::string("1")},
                                                  {.kind = "value", .id = std::string("2")},
                                                  {.kind = "value", .id = std::string("3")},
                                                  {.kind = "value", .id = std::string("3")}};
  chart.plots.push_back(charts::ChartPlot{.kind = "line", .axis_ids = {"1", "2"}});
  chart.plots.push_back(charts::ChartPlot{.kind = "line", .axis_ids = {"1", "3", "2"}});
  chart.plots.push_back(charts::ChartPlot{.kind = "scatter", .axis_ids = {"2", "2"}});
  const ChartRenderModel model = build_render_model(chart);
  EXPECT_EQ(find_value_axes(model, model.plots[0]).value_axis, &model.axes[1]);
  EXPECT_EQ(find_value_axes(model, model.plots[1]).value_axis, &model.axes[1]);  // "3" is not unique
  EXPECT_EQ(find_value_axes(model, model.plots[2]).x_axis, nullptr);            // equal ids
  EXPECT_EQ(find_category_axis(model.axes, chart.plots[0].axis_ids), &model.axes[0]);
}

}  // namespace
}  // namespace cmx::chart_layout
