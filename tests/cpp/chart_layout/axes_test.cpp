// Chart axes: value scales and their labels, category steps, mapping values to pixels, and plot margins.
#include "chart_layout/axes.h"

#include <gtest/gtest.h>

#include <cmath>

#include "chart_layout/label_numbers.h"
#include "chart_layout/text_style.h"

namespace cmx::chart_layout {
namespace {

// One plot of the given family over series of values (and x values), with an
// optional value axis and x axis.
struct PlotFixture {
  // The source data. A change here reaches the view only through another call of finish, which
  // rebuilds render and the series views.
  std::vector<charts::ChartSeries> series;
  std::vector<RenderSeries> render;
  // The entries of axes point at these three members, so a test can change a bound or flag after
  // construction without calling finish. For the same reason a copied or moved fixture would still
  // point into the old one.
  charts::ChartAxis value_axis{.kind = "value"};
  charts::ChartAxis x_axis{.kind = "value"};
  charts::ChartAxis category_axis{.kind = "category"};
  // Read by finish, so it must be set before that call. The constructor has already run finish
  // with it false, and a test that sets it has to call finish again.
  bool with_category_axis = false;
  std::vector<RenderAxis> axes;
  TextStyle body;
  PlotView view;

  // Series i takes its x values from xs[i]; series past the end of xs get none.
  PlotFixture(std::string family, std::vector<std::vector<double>> values, bool with_axis = false,
              std::vector<std::vector<double>> xs = {}) {
    for (size_t i = 0; i < values.size(); ++i) {
      charts::ChartSeries s;
      s.values = values[i];
      if (i < xs.size()) s.x_values = xs[i];
      series.push_back(std::move(s));
    }
    finish(std::move(family), with_axis);
  }

  // Can be called again after a change to series. It replaces the series views, the family and the
  // axis pointers, but leaves other view fields such as value_title and fallback_scaling as the
  // test set them.
  void finish(std::string family, bool with_axis) {
    // Without this a second call would append the series again and double the data.
    render.clear();
    for (const charts::ChartSeries& s : series) render.push_back(build_render_series(s, nullptr));
    axes = {RenderAxis{&value_axis, AxisKind::Value}, RenderAxis{&x_axis, AxisKind::Value},
            RenderAxis{&category_axis, AxisKind::Category}};
    SeriesBudgets budgets;
    view.series = build_series_views(render, budgets);
    view.measured_labels.reset();  // measured afresh from the new series
    view.family = std::move(family);
    view.body_style = &body;
    // Without with_axis both pointers are null, which is how a test gets a chart that states no
    // axes.
    view.value_axis = with_axis ? &axes[0] : nullptr;
    view.x_axis = with_axis ? &axes[1] : nullptr;
    view.category_axis = with_category_axis ? &axes[2] : nullptr;
  }
};

// The labels are formatted by the distance between the ticks actually produced, not by
// scale.major, because the ticks can be sparser than the major unit: a unit of 0.001 on [0, 1]
// gives ticks 0.25 apart.
std::vector<std::string> labels_of(const AxisScale& scale, std::optional<double> step = std::nullopt) {
  std::vector<std::string> out;
  const std::vector<double> ticks = axis_tick_values(scale, step);
  for (double tick : ticks) out.push_back(tick_label_text(tick, std::nullopt, scale.percent, tick_step(ticks)));
  return out;
}

TEST(ValueAxisScale, DataRangeToBoundsStepAndLabels) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> values;
    std::optional<double> explicit_min, explicit_max, major_unit;
    double min, max, major;
    std::vector<std::string> labels;
  };
  // Automatic bounds include zero and lie on whole steps beyond the data: 12 with step 2 ends at
  // 14. A stated maximum holds even where data pass it (250 on an axis to 100), and inverted
  // bounds 10 and 2 keep the minimum and end one above it, at 11.
  const Case cases[] = {
      {"3, 7, 12", {{3, 7, 12}}, {}, {}, {}, 0, 14, 2, {"0", "2", "4", "6", "8", "10", "12", "14"}},
      {"-5 and 5", {{-5, 5}}, {}, {}, {}, -6, 6, 2, {"-6", "-4", "-2", "0", "2", "4", "6"}},
      {"all zero", {{0, 0}}, {}, {}, {}, 0, 6 * 0.2, 0.2, {"0", "0.2", "0.4", "0.6", "0.8", "1", "1.2"}},
      {"explicit maximum", {{250, 10}}, {}, 100, {}, 0, 100, 20, {"0", "20", "40", "60", "80", "100"}},
      {"fine major unit", {{0.5}}, 0, 1, 0.001, 0, 1, 0.001, {"0", "0.25", "0.5", "0.75", "1"}},
      {"two series, missing point", {{1, NAN, 40}, {-3}}, {}, {}, {}, -10, 50, 10,
       {"-10", "0", "10", "20", "30", "40", "50"}},
      {"large values", {{1234567}}, {}, {}, {}, 0, 1400000, 200000,
       {"0", "200000", "400000", "600000", "800000", "1000000", "1200000", "1400000"}},
      {"explicit bounds inverted", {{5}}, 10, 2, {}, 10, 11, 0.2, {"10", "10.2", "10.4", "10.6", "10.8", "11"}},
      {"negative only", {{-2, -8}}, {}, {}, {}, -9, 0, 1,
       {"-9", "-8", "-7", "-6", "-5", "-4", "-3", "-2", "-1", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows that state nothing run without a value axis at all, so the scale must also come out
    // right from a null pointer.
    const bool axis = c.explicit_min || c.explicit_max || c.major_unit;
    PlotFixture plot("column", c.values, axis);
    plot.value_axis.min = c.explicit_min;
    plot.value_axis.max = c.explicit_max;
    plot.value_axis.major_unit = c.major_unit;
    const AxisScale scale = compute_value_axis_scale(plot.view);
    EXPECT_DOUBLE_EQ(scale.min, c.min);
    EXPECT_DOUBLE_EQ(scale.max, c.max);
    EXPECT_DOUBLE_EQ(scale.major, c.major);
    EXPECT_FALSE(scale.logarithmic);
    // Passes the unit as the row states it, which may be empty, rather than the computed
    // scale.major.
    EXPECT_EQ(labels_of(scale, c.major_unit), c.labels);
  }
}

TEST(ValueAxisScale, StackedPercentLogAndFallback) {
  PlotFixture stacked("column", {{1, -2}, {3, -4}});
  // The grouping is set after construction, so finish has to run again for the view to see it.
  stacked.series[0].grouping = "stacked";
  stacked.finish("column", false);
  AxisScale scale = compute_value_axis_scale(stacked.view);
  EXPECT_DOUBLE_EQ(scale.min, -8);  // sums 4 and -6, headroom 0.5, step 2
  EXPECT_DOUBLE_EQ(scale.max, 6);

  // Shares are taken of each category's sum of absolute values. The first category fills 100%; in
  // the second, 1 and -1 are 50% and -50%. Rounding outwards past -50% and 100% gives the end
  // labels -60% and 120%.
  PlotFixture percent("column", {{1, 1}, {3, -1}});
  percent.series[0].grouping = "percentStacked";
  percent.finish("column", false);
  scale = compute_value_axis_scale(percent.view);
  EXPECT_TRUE(scale.percent);
  EXPECT_EQ(labels_of(scale).front(), "-60%");
  EXPECT_EQ(labels_of(scale).back(), "120%");

  PlotFixture logarithmic("line", {{5, 500}}, true);
  logarithmic.value_axis.log_base = 10;
  logarithmic.value_axis.min = 1;
  scale = compute_value_axis_scale(logarithmic.view);
  EXPECT_TRUE(scale.logarithmic);
  // The ticks are powers of the base from the stated minimum; 1000 lies past the data's 500 and
  // gets none.
  EXPECT_EQ(axis_tick_values(scale, std::nullopt), (std::vector<double>{1, 10, 100}));

  PlotFixture fallback("line", {{5}});
  // With no value axis the fallback range is taken as it stands, although the value 5 lies outside
  // [2, 3].
  fallback.view.fallback_scaling = FallbackScaling{2, 3};
  scale = compute_value_axis_scale(fallback.view);
  EXPECT_DOUBLE_EQ(scale.min, 2);
  EXPECT_DOUBLE_EQ(scale.max, 3);
}

TEST(XAxisScale, NiceStepsFromTheWidth) {
  // The data padded by 5% of their range, never below zero unless they go
  // there, then rounded outwards to the step: no point on the border.
  struct Case {
    std::string_view name;
    std::vector<double> xs;
    double width, min, max, major;
  };
  const Case cases[] = {
      {"from near zero", {0.3, 5, 9.7}, 400, 0, 11, 1},         // padded to [0, 10.17], 12 target ticks
      {"ends on round values", {1.5, 4, 7.5}, 400, 1, 8, 1},    // [1.2, 7.8]: the ends move out
      {"below zero", {-4, 0, 4}, 400, -5, 5, 1},                // [-4.4, 4.4]
      {"two target ticks", {0, 50, 100}, 20, 0, 200, 100},      // [0, 105] over 2 ticks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every x gets the y value 1, since a point whose y is missing would not count towards the
    // range.
    PlotFixture scatter("scatter", {std::vector<double>(c.xs.size(), 1)}, false, {c.xs});
    const AxisScale scale = compute_x_axis_scale(scatter.view, c.width);
    EXPECT_DOUBLE_EQ(scale.min, c.min);
    EXPECT_DOUBLE_EQ(scale.max, c.max);
    EXPECT_DOUBLE_EQ(scale.major, c.major);
  }
  AxisScale scale;

  // The only point has no y value, so its x of 7 is ignored and the scale falls back to [0, 1].
  PlotFixture missing("scatter", {{NAN}}, false, {{7}});
  scale = compute_x_axis_scale(missing.view, 400);  // no counted point
  EXPECT_DOUBLE_EQ(scale.min, 0);
  EXPECT_DOUBLE_EQ(scale.max, 1);

  PlotFixture stated("scatter", {{1, 1}}, true, {{2, 3}});
  stated.x_axis.min = 2.5;
  stated.x_axis.max = NAN;  // stated, so never moved
  scale = compute_x_axis_scale(stated.view, 400);
  EXPECT_DOUBLE_EQ(scale.min, 2.5);
  // The unusable maximum gives way to the data's own end, 3, without the padding that would have
  // made it 3.05.
  EXPECT_DOUBLE_EQ(scale.max, 3);
}

TEST(MapAxisValue, LinearReversedAndLogarithmic) {
  // The arguments after the scale are the plot's x, y, width and height, then whether the axis
  // runs horizontally, then the value. Pixel y grows downwards, so on an upright axis a reversed
  // scale puts the maximum at 100 + 200 = 300.
  AxisScale scale{.min = 0, .max = 10, .reversed = true};
  EXPECT_DOUBLE_EQ(map_axis_value(scale, 0, 100, 50, 200, false, 10), 300);  // bottom edge
  EXPECT_DOUBLE_EQ(map_axis_value(scale, 0, 100, 50, 200, false, 0), 100);   // top edge
  scale.reversed = false;
  // A quarter of the way along: 10 + 0.25 × 100 = 35. A missing value maps to the start of the
  // axis, and one beyond the range is held at its end, 110.
  EXPECT_DOUBLE_EQ(map_axis_value(scale, 10, 0, 100, 0, true, 2.5), 35);
  EXPECT_DOUBLE_EQ(map_axis_value(scale, 10, 0, 100, 0, true, NAN), 10);
  EXPECT_DOUBLE_EQ(map_axis_value(scale, 10, 0, 100, 0, true, 99), 110);
  const AxisScale log{.logarithmic = true, .log_base = 10, .min = 1, .max = 100};
  // Position goes by exponent: 10 is 10^1, halfway between 10^0 and 10^2. Values below the minimum
  // are held at the start.
  EXPECT_DOUBLE_EQ(map_axis_value(log, 0, 0, 100, 0, true, 10), 50);
  EXPECT_DOUBLE_EQ(map_axis_value(log, 0, 0, 100, 0, true, 0.001), 0);
  EXPECT_DOUBLE_EQ(axis_fraction(log, 10), 0.5);
}

TEST(MeasurePlotMargins, ByFamilyAndDeletedAxes) {
  // With no series each checked side gets the plain margin.
  PlotFixture empty("column", {});
  const ChartMargins none = measure_plot_margins(empty.view, 400);
  EXPECT_EQ(none.left, 14.1);
  EXPECT_EQ(none.bottom, 14.1);

  PlotFixture column("column", {{3, 7, 12}}, true);
  ChartMargins m = measure_plot_margins(column.view, 400);
  // Widest value label "14" as the face paints it, a pixel of room; then 0.6 × 10 + 7.
  const double fourteen = measure_text_width("14", 10, 0) + 1;
  EXPECT_DOUBLE_EQ(m.left, 9.5 + fourteen + 6 + 7);
  EXPECT_DOUBLE_EQ(m.top, 4.6);
  EXPECT_DOUBLE_EQ(m.bottom, 10 + 6 + 7 + 9.5);  // one line of category labels
  EXPECT_DOUBLE_EQ(m.right, 4.6);

  // Takes effect through the pointer in axes, so finish is not needed. The left side drops from
  // label room to the plain 14.1, and the title adds 14.
  column.value_axis.deleted = true;
  column.view.value_title = "Euros";
  m = measure_plot_margins(column.view, 400);
  EXPECT_DOUBLE_EQ(m.left, 14.1 + 14);  // no labels, the title band
  EXPECT_DOUBLE_EQ(m.top, 4.6);

  PlotFixture bar("bar", {{3, 7, 12}}, true);
  // Horizontal bars put the category names on the left. The two-line name counts by its widest
  // line, so "North", stripped of its spaces, decides the width.
  bar.series[0].categories = {"  North  ", "South\nEast", "W"};
  bar.finish("bar", true);
  m = measure_plot_margins(bar.view, 400);
  EXPECT_DOUBLE_EQ(m.left, measure_text_width("North", 10, 0) + 1 + 9.5 + 6 + 7);  // "North" trimmed
  // The value labels are centred on their ticks, so half of one can stick out past the right end
  // of the plot.
  EXPECT_DOUBLE_EQ(m.right_with_legend, fourteen / 2);
  EXPECT_DOUBLE_EQ(m.bottom, 10 + 6 + 7 + 9.5);

  // Labels past the first series' categories come from the next series that has them.
  PlotFixture two("bar", {{1}, {1, 2, 3}}, true);
  two.series[0].categories = {"a"};
  two.series[1].categories = {"x", "wide label", "y"};
  two.finish("bar", true);
  EXPECT_DOUBLE_EQ(measure_plot_margins(two.view, 400).left,
                   measure_text_width("wide label", 10, 0) + 1 + 9.5 + 6 + 7);

  // The deleted flag sits on the axis and the title on the view, and finish resets neither, so
  // both are undone by hand before the fixture is used again.
  column.value_axis.deleted = false;
  column.view.value_title.reset();
  column.series[0].categories = {"a\nb\nc"};
  column.finish("column", true);
  m = measure_plot_margins(column.view, 400);
  // Three lines take one text size plus two line advances of 1.2 sizes: 10 + 24 = 34 pixels, then
  // the same 22.5 of gaps as under a single line.
  EXPECT_DOUBLE_EQ(m.bottom, (1 + 2.4) * 10 + 6 + 7 + 9.5);

  PlotFixture scatter("scatter", {{1, 1}}, true, {{0, 1000}});
  m = measure_plot_margins(scatter.view, 400);
  EXPECT_DOUBLE_EQ(m.right, 4.6 + measure_text_width("1000", 10, 0) / 2);  // the last x label, halved
}

TEST(MeasurePlotMargins, FarSideAxesTakeTheirRoomThere) {
  // Values 3, 7, 12 on [0, 14]: the widest value label is "14".
  const double fourteen = measure_text_width("14", 10, 0) + 1;
  struct Case {
    std::string_view name;
    std::string family;
    bool reversed_categories, crosses_max, reversed_values;
    double left, top, right, bottom;
  };
  // The 13 is the label gap, 0.6 × 10 + 7, and 32.5 is one line of labels with its gaps, 10 + 13 +
  // 9.5. A side that loses its labels falls back to 14.1, and the side that gains them grows
  // instead.
  const Case cases[] = {
      {"columns as usual", "column", false, false, false, 9.5 + fourteen + 13, 4.6, 4.6, 32.5},
      {"reversed columns: value labels right", "column", true, false, false, 14.1, 4.6, 4.6 + fourteen + 13,
       32.5},
      {"categories crossing at the top: labels over the plot", "column", false, true, false, 9.5 + fourteen + 13,
       10 + 6.5 + 7 + 2, 4.6, 14.1},
      {"reversed values: the category axis stands at the top", "column", false, false, true,
       9.5 + fourteen + 13, 10 + 6.5 + 7 + 2, 4.6, 14.1},
      {"reversed bars: value labels on top", "bar", true, false, false,
       measure_text_width("b", 10, 0) + 1 + 9.5 + 13, 10 + 6 + 7 + 2, 4.6 + fourteen / 2, 14.1},  // "b" widest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlotFixture plot(c.family, {{3, 7, 12}}, true);
    // The constructor has left the category axis out of the view; this flag and the finish below
    // put it in. The categories also need that second finish.
    plot.with_category_axis = true;
    plot.series[0].categories = {"a", "b", "c"};
    plot.category_axis.reversed = c.reversed_categories;
    if (c.crosses_max) plot.category_axis.crosses = "max";
    plot.value_axis.reversed = c.reversed_values;
    plot.finish(c.family, true);
    const ChartMargins m = measure_plot_margins(plot.view, 400);
    // The expected sums add their terms in an order of their own, so the last bits may differ.
    EXPECT_NEAR(m.left, c.left, 1e-9);
    EXPECT_NEAR(m.top, c.top, 1e-9);
    EXPECT_NEAR(m.right, c.right, 1e-9);
    EXPECT_NEAR(m.bottom, c.bottom, 1e-9);
  }
}

}  // namespace
}  // namespace cmx::chart_layout
