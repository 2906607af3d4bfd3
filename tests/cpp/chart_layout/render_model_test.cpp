// The render model built from a read chart: series, data labels and their precedence, markers and axes.
#include "chart_layout/render_model.h"

#include <gtest/gtest.h>

#include "chart_layout/plot_view.h"

namespace cmx::chart_layout {
namespace {

using charts::ChartDataLabel;
using charts::ChartDataLabels;
using charts::ChartDataPoint;
using charts::ChartSeries;

// Checks how a chart's settings are resolved into the structures a renderer reads. Label settings
// are first merged on their own across four levels. Whole series are then built, where those
// levels meet repeated point labels, points without an index and a cap on the number of labels.
// The last tests map marker and axis words to enum values and copy chart fields into the render
// model. The tests share no state; several use this helper to pair a block of label settings with
// a point index.
ChartDataLabel point_label(uint32_t idx, ChartDataLabels settings) {
  ChartDataLabel label;
  label.idx = idx;
  label.settings = std::move(settings);
  return label;
}

// Earlier arguments outrank later ones, and a null pointer stands for a level that says nothing.
// With four nulls there is nothing to show, so the result is empty rather than a block of
// defaults.
TEST(MergeDataLabels, DeleteAndPrecedence) {
  const ChartDataLabels shows{.show_value = true};
  const ChartDataLabels deletes{.deleted = true};
  EXPECT_FALSE(merge_data_labels(nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(merge_data_labels(&deletes, nullptr, &shows, nullptr));  // the series' delete wins
  auto shown = merge_data_labels(nullptr, nullptr, &shows, nullptr);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->show_value);
  // No level sets this flag, so it resolves to plain false instead of staying unset.
  EXPECT_FALSE(shown->show_percent);
  const ChartDataLabels low{.text_style = charts::ChartTextStyle{.size_pt = 8, .color = "#00FF00"}, .separator = ";",
                            .show_percent = true};
  // The higher level sets the size but no colour, and sets show_percent to an explicit false. This
  // separates "not set" from "set to false", which a merge on truth values alone would confuse.
  const ChartDataLabels high{.text_style = charts::ChartTextStyle{.size_pt = 12}, .show_percent = false};
  auto merged = merge_data_labels(&high, nullptr, nullptr, &low);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->text.size_pt, 12);
  // Text styles merge property by property: size 12 comes from the higher level while the colour
  // comes from the lower one. Taking the higher style as a whole would lose the colour.
  EXPECT_EQ(merged->text.color, "#00FF00");
  EXPECT_EQ(merged->separator, ";");
  // An explicit false counts as a setting, so it beats the lower level's true.
  EXPECT_FALSE(merged->show_percent);
}

TEST(BuildRenderSeries, PlotLabelsAndNumberFormat) {
  ChartSeries series;
  series.format_code = "0.0";
  const ChartDataLabels plot{.show_value = true};
  const RenderSeries view = build_render_series(series, &plot);
  ASSERT_TRUE(view.labels);
  // The series has no label block of its own, so the plot's block applies to it.
  EXPECT_TRUE(view.labels->show_value);
  // Neither label level names a number format here, so the series' own format code "0.0" fills in.
  // It ranks last: once the label block carries "0%", that one is used.
  EXPECT_EQ(view.labels->number_format, "0.0");
  series.data_labels = ChartDataLabels{.number_format = "0%"};
  EXPECT_EQ(build_render_series(series, &plot).labels->number_format, "0%");
}

TEST(BuildRenderSeries, UnindexedPointGainsItsOwnLabel) {
  ChartSeries series;
  series.values = {1, 2, 3, 4, 5};
  // The override has no index, so its red fill applies to points in general. The label added below
  // belongs to index 3 alone, which forces the builder to keep two records.
  series.point_overrides = std::vector<ChartDataPoint>{{std::nullopt, std::nullopt, "#FF0000"}};
  ChartDataLabels labels{.show_series_name = true};
  labels.labels = std::vector<ChartDataLabel>{point_label(3, ChartDataLabels{.show_value = true})};
  series.data_labels = labels;
  const RenderSeries view = build_render_series(series, nullptr);
  ASSERT_EQ(view.points.size(), 2u);
  EXPECT_TRUE(view.points[0].indexed);
  EXPECT_EQ(view.points[0].index, 3u);
  // The record made for the label of index 3 also takes over the unindexed fill; otherwise
  // labelling a point would cost it its colour.
  EXPECT_EQ(view.points[0].fill, "#FF0000");
  EXPECT_TRUE(view.points[0].labels->show_value);
  EXPECT_FALSE(view.points[1].indexed);
  EXPECT_EQ(view.points[1].fill, "#FF0000");
  // The label of index 3 must not leak into the general record, which still has labels because of
  // the series block.
  EXPECT_FALSE(view.points[1].labels->show_value);

  SeriesBudgets budgets;
  const SeriesView index = build_series_view(view, budgets);
  // The lookup returns pointers into view.points, so view has to outlive the index and keep its
  // points in place. Index 3 finds its own record, while index 1 has none and falls back to the
  // unindexed one.
  EXPECT_EQ(index.record(3), &view.points[0]);
  EXPECT_EQ(index.record(1), &view.points[1]);
}

TEST(BuildRenderSeries, PointLabelLevelsAndRepeats) {
  ChartSeries series;
  ChartDataLabels plot{.position = "outEnd", .show_category_name = true};
  // Repeated indices are resolved differently on the two levels: the plot's first label for index
  // 3 counts, so "/" stays and "!" is dropped, whereas the series' last one counts.
  plot.labels = std::vector<ChartDataLabel>{point_label(3, ChartDataLabels{.separator = "/", .show_percent = true}),
                                            point_label(3, ChartDataLabels{.separator = "!"}),
                                            point_label(5, ChartDataLabels{.show_value = true})};
  ChartDataLabels own{.show_series_name = true};
  own.labels = std::vector<ChartDataLabel>{point_label(3, ChartDataLabels{.number_format = "0"}),
                                           point_label(3, ChartDataLabels{.number_format = "0.00"})};
  series.data_labels = own;
  const RenderSeries view = build_render_series(series, &plot);
  ASSERT_EQ(view.points.size(), 2u);
  const LabelSettings& three = *view.points[0].labels;
  EXPECT_EQ(three.number_format, "0.00");  // the second series label counts
  EXPECT_TRUE(three.show_series_name);     // the series block
  EXPECT_EQ(three.separator, "/");         // the first plot label of index 3
  EXPECT_TRUE(three.show_percent);
  EXPECT_EQ(three.position, "outEnd");     // the plot block
  // Index 5 is labelled only by the plot, yet it gets a record too, after the one for index 3. The
  // series has no values here, so records come from the labels and not from the data.
  EXPECT_EQ(view.points[1].index, 5u);
  EXPECT_TRUE(view.points[1].labels->show_value);
}

TEST(BuildRenderSeries, ResolvesOnlyTheFirst4096PointLabels) {
  ChartSeries series;
  ChartDataLabels own;
  // The list is optional and starts out unset, so it has to be created before anything is
  // appended.
  own.labels.emplace();
  // Each label has a different index, so none merge and the number of records equals the number of
  // labels resolved. Those past the cap are dropped without an error.
  for (uint32_t i = 0; i < 5000; ++i) own.labels->push_back(point_label(i, ChartDataLabels{.show_value = true}));
  series.data_labels = own;
  EXPECT_EQ(build_render_series(series, nullptr).points.size(), kMaxPointLabelsResolved);
}

TEST(BuildRenderSeries, MarkerSymbolsAndAxisKinds) {
  EXPECT_EQ(marker_symbol_from_text("circle"), MarkerSymbol::Circle);
  // Matching is case-sensitive. An unknown word and a missing value both end in Other, so callers
  // get a usable symbol either way.
  EXPECT_EQ(marker_symbol_from_text("Circle"), MarkerSymbol::Other);
  EXPECT_EQ(marker_symbol_from_text(std::nullopt), MarkerSymbol::Other);
  EXPECT_EQ(marker_symbol_from_text("x"), MarkerSymbol::X);
  EXPECT_EQ(axis_kind_from_text("value"), AxisKind::Value);
  EXPECT_EQ(axis_kind_from_text("cat"), AxisKind::Category);
  // Empty text is accepted and gives a category axis.
  EXPECT_EQ(axis_kind_from_text(""), AxisKind::Category);
  EXPECT_EQ(axis_kind_from_text("date"), AxisKind::Date);
}

TEST(BuildRenderModel, TakesTheChartsFields) {
  charts::ChartModel chart;
  chart.primary_kind = "line";
  chart.title = "T";
  chart.legend = charts::ChartLegend{.position = "left", .overlay = true};
  // The category axis comes first and the value axis second. Only the value axis has limits, so
  // the fallback range 1 to 9 checked below must come from it.
  chart.axes = charts::PrimaryAxes{charts::ChartAxis{.kind = "category", .title = "Months"},
                                   charts::ChartAxis{.kind = "value", .title = "Euros", .min = 1, .max = 9}};
  chart.plot_area_layout = charts::PlotAreaLayout{0.1, 0.2, 0.5, 0.6};
  chart.plots.push_back(charts::ChartPlot{.kind = "line"});
  chart.plots.back().series.emplace_back();
  const ChartRenderModel model = build_render_model(chart);
  EXPECT_TRUE(model.legend_present);
  EXPECT_TRUE(model.legend_overlay);
  EXPECT_EQ(model.legend_position, "left");
  EXPECT_EQ(model.fallback_min, 1);
  EXPECT_EQ(model.fallback_max, 9);
  EXPECT_EQ(model.fallback_category_title, "Months");
  EXPECT_EQ(model.fallback_value_title, "Euros");
  ASSERT_TRUE(model.manual_layout);
  EXPECT_EQ(model.manual_layout->width, 0.5);
  ASSERT_EQ(model.plots.size(), 1u);
  EXPECT_EQ(model.plots[0].series.size(), 1u);
  // The primary axes feed only the fallback fields; they don't create entries in the model's axis
  // list.
  EXPECT_TRUE(model.axes.empty());
}

}  // namespace
}  // namespace cmx::chart_layout
