// Reading a chart part: plot kinds, settings, layout, series summary, and its refusals.
#include "charts/chart_reader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "chart_xml_util.h"
#include "test_util.h"

namespace cmx::charts {
namespace chart_reader_test {

using testing::chart_part;

// Only the theme test passes a theme of its own; the other tests resolve scheme colours against
// the default one.
Result<ChartModel, ChartRefusal> read(const std::string& part,
                                      const model::WorkbookTheme& theme = model::default_theme_colors()) {
  return read_chart_model(part, theme);
}

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. After a
// refusal the caller gets a default model, so the test goes on to fail its own checks instead of
// reading an empty result.
ChartModel model_of(const std::string& part) {
  Result<ChartModel, ChartRefusal> model = read(part);
  EXPECT_TRUE(model.has_value()) << part;
  return model ? std::move(*model) : ChartModel{};
}

// Expects exactly one plot and returns a copy, since the model ends with this call. With no plot
// it returns a default one, so front() is never called on an empty vector.
ChartPlot plot_of(const std::string& plot_element) {
  ChartModel model = model_of(chart_part(plot_element));
  EXPECT_EQ(model.plots.size(), 1u);
  return model.plots.empty() ? ChartPlot{} : model.plots.front();
}

// The value goes into the markup as it is, which lets a test write a point that holds no number.
std::string pt(int idx, const std::string& value) {
  return "<c:pt idx=\"" + std::to_string(idx) + "\"><c:v>" + value + "</c:v></c:pt>";
}

// Builds a series with categories a, b and c at indexes 0 to 2 and, by default, the values 1, 2
// and 3. Other points replace the values but not the categories, and the extra markup lands after
// the values. Every series made here carries index and order 0, so two of them in one chart differ
// by position alone.
std::string values_ser(const std::string& extra = "", const std::string& points = pt(0, "1") + pt(1, "2") + pt(2, "3")) {
  return "<c:ser><c:idx val=\"0\"/><c:order val=\"0\"/><c:cat><c:strRef><c:f>S!$A$1:$A$3</c:f><c:strCache>" +
         pt(0, "a") + pt(1, "b") + pt(2, "c") + "</c:strCache></c:strRef></c:cat><c:val>" +
         testing::num_cache(points) + "</c:val>" + extra + "</c:ser>";
}

TEST(ChartReader, PlotKindsAndPrimaryKind) {
  struct Case {
    std::string_view name;
    std::string plot;
    std::string kind;
    std::string primary;
    bool three_dimensional = false;
  };
  // The kind names the plot itself, while the primary kind folds it into a smaller set: area,
  // radar, stock, bubble, scatter and surface become line, and bar of pie becomes pie. Bars are
  // columns unless barDir is exactly "bar", so "Bar" and a missing value both give column. A 3-D
  // element inside an extension list sets the three-dimensional flag without adding a plot, and an
  // unknown element before a known plot is passed over.
  const Case cases[] = {
      {"3-D column", "<c:bar3DChart><c:barDir val=\"col\"/></c:bar3DChart>", "column", "column", true},
      {"3-D bar", "<c:bar3DChart><c:barDir val=\"bar\"/></c:bar3DChart>", "bar", "bar", true},
      {"3-D pie", "<c:pie3DChart/>", "pie", "pie", true},
      {"3-D line", "<c:line3DChart/>", "line", "line", true},
      {"3-D area", "<c:area3DChart/>", "area", "line", true},
      {"3-D surface", "<c:surface3DChart/>", "surface", "line", true},
      {"3-D only in an extension list", "<c:barChart/><c:extLst><c:ext><c:pie3DChart/></c:ext></c:extLst>", "column",
       "column", true},
      {"bar", "<c:barChart><c:barDir val=\"bar\"/></c:barChart>", "bar", "bar"},
      {"column", "<c:barChart><c:barDir val=\"col\"/></c:barChart>", "column", "column"},
      {"barDir without value", "<c:barChart><c:barDir/></c:barChart>", "column", "column"},
      {"no barDir", "<c:barChart/>", "column", "column"},
      {"barDir as c:val", "<c:barChart><c:barDir c:val=\"bar\"/></c:barChart>", "bar", "bar"},
      {"barDir letter case", "<c:barChart><c:barDir val=\"Bar\"/></c:barChart>", "column", "column"},
      {"pie", "<c:pieChart/>", "pie", "pie"},
      {"line", "<c:lineChart/>", "line", "line"},
      {"area", "<c:areaChart/>", "area", "line"},
      {"radar", "<c:radarChart/>", "radar", "line"},
      {"stock", "<c:stockChart/>", "stock", "line"},
      {"bar of pie", "<c:ofPieChart/>", "ofPie", "pie"},
      {"bubble", "<c:bubbleChart/>", "bubble", "line"},
      {"scatter", "<c:scatterChart/>", "scatter", "line"},
      {"surface", "<c:surfaceChart/>", "surface", "line"},
      {"doughnut", "<c:doughnutChart/>", "doughnut", "doughnut"},
      {"unknown before a known plot", "<c:layout/><c:fooChart/><c:lineChart/>", "line", "line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChartModel model = model_of(chart_part(c.plot));
    // Stops the test here if the count is wrong, because the next checks index the first plot.
    ASSERT_EQ(model.plots.size(), 1u);
    EXPECT_EQ(model.plots[0].kind, c.kind);
    EXPECT_EQ(model.primary_kind, c.primary);
    EXPECT_EQ(model.three_dimensional, c.three_dimensional);
  }
}

TEST(ChartReader, Refusals) {
  // Forty nested elements must still parse, so the plot area inside them is found at that depth;
  // the seventy built next go past the parser's depth limit.
  std::string deep_open, deep_close;
  for (int i = 0; i < 40; ++i) {
    deep_open += "<c:g>";
    deep_close += "</c:g>";
  }
  std::string too_deep_open, too_deep_close;
  for (int i = 0; i < 70; ++i) {
    too_deep_open += "<c:g>";
    too_deep_close += "</c:g>";
  }
  struct Case {
    std::string_view name;
    std::string part;
    // Unset means that the part must be read.
    std::optional<ChartRefusal> refusal;
  };
  const std::string ns(testing::kNamespaces);
  // The refusals follow how far reading gets: Unreadable when the text does not parse, NoPlotArea
  // when it parses but holds no plot area, and NoKnownPlot when the plot area has no plot of a
  // known kind. A 3-D plot is no ground for refusal. The "not text" row gives its length of 3
  // because a string built from the bare literal would end before the zero byte.
  const Case cases[] = {
      {"3D plot", chart_part("<c:bar3DChart/>"), std::nullopt},
      {"3D beside a 2D plot", chart_part("<c:barChart/><c:line3DChart/>"), std::nullopt},
      {"no plot area", "<c:chartSpace" + ns + "><c:chart/></c:chartSpace>", ChartRefusal::NoPlotArea},
      {"no known plot", chart_part("<c:layout/><c:catAx/>"), ChartRefusal::NoKnownPlot},
      {"deep plot area found", "<c:chartSpace" + ns + ">" + deep_open + "<c:plotArea><c:pieChart/></c:plotArea>" +
                                   deep_close + "</c:chartSpace>",
       std::nullopt},
      {"nesting beyond the parser's depth", "<c:chartSpace" + ns + ">" + too_deep_open + too_deep_close + "</c:chartSpace>",
       ChartRefusal::Unreadable},
      {"malformed", "<c:chartSpace" + ns + "><c:chart>", ChartRefusal::Unreadable},
      {"doctype", "<!DOCTYPE x><c:chartSpace" + ns + "/>", ChartRefusal::Unreadable},
      {"not text", std::string("\xFF\xFE\x00", 3), ChartRefusal::Unreadable},
      {"empty", "", ChartRefusal::Unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ChartModel, ChartRefusal> model = read(c.part);
    if (c.refusal) {
      EXPECT_THAT(model, FailsWith(*c.refusal));
      // read_chart_part reports the same outcome as a pointer, null for each refusal, so its
      // callers do not learn the reason.
      EXPECT_EQ(read_chart_part(c.part, model::default_theme_colors()), nullptr);
    } else {
      EXPECT_TRUE(model.has_value());
      EXPECT_NE(read_chart_part(c.part, model::default_theme_colors()), nullptr);
    }
  }
}

TEST(ChartReader, RefusalMessagesAreDistinct) {
  // This list is kept by hand: a new refusal is checked here only once it is added.
  const ChartRefusal all[] = {ChartRefusal::Unreadable, ChartRefusal::NoPlotArea,
                              ChartRefusal::NoKnownPlot};
  std::set<std::string_view> messages;
  for (ChartRefusal refusal : all) {
    EXPECT_FALSE(chart_refusal_message(refusal).empty());
    messages.insert(chart_refusal_message(refusal));
  }
  // The set drops repeated messages, so its size matches the list only when all of them differ.
  EXPECT_EQ(messages.size(), std::size(all));
}

TEST(ChartReader, PlotSettings) {
  struct Case {
    std::string_view name;
    std::string plot;
    ChartPlot expected;
  };
  std::vector<Case> cases;
  // The element name and the expected kind are separate arguments because they can differ: a
  // barChart without barDir reads as "column". The expected plot is a default one apart from the
  // kind and the edit, so a setting that leaks into another field fails the row.
  auto add = [&](std::string_view name, std::string kind_element, std::string children, std::string kind, auto edit) {
    ChartPlot expected;
    expected.kind = std::move(kind);
    edit(expected);
    cases.push_back({name, "<c:" + kind_element + ">" + children + "</c:" + kind_element + ">", std::move(expected)});
  };
  // Blanks around the number are accepted here, whereas the layout fractions in PlotAreaLayout
  // refuse them.
  add("gap width with spaces", "barChart", "<c:gapWidth val=\" 150 \"/>", "column", [](ChartPlot& p) { p.gap_width = 150; });
  // Overlap keeps its sign, so a reader that accepted only unsigned numbers would fail here.
  add("negative overlap", "barChart", "<c:overlap val=\"-27\"/>", "column", [](ChartPlot& p) { p.overlap = -27; });
  add("overlap 100 stacked", "barChart", "<c:grouping val=\"stacked\"/><c:overlap val=\"100\"/>", "column",
      [](ChartPlot& p) {
        p.grouping = "stacked";
        p.overlap = 100;
      });
  // Hexadecimal text is accepted as a number: 0x10 is 16.
  add("hexadecimal gap", "barChart", "<c:gapWidth val=\"0x10\"/>", "column", [](ChartPlot& p) { p.gap_width = 16; });
  // 1e999 is beyond the range of a double and would become infinity, so the setting stays unset,
  // just as it does for text that is no number.
  add("infinite gap", "barChart", "<c:gapWidth val=\"1e999\"/>", "column", [](ChartPlot&) {});
  add("text gap", "barChart", "<c:gapWidth val=\"wide\"/>", "column", [](ChartPlot&) {});
  add("percent stacked", "barChart", "<c:grouping val=\"percentStacked\"/>", "column",
      [](ChartPlot& p) { p.grouping = "percentStacked"; });
  add("clustered", "barChart", "<c:grouping val=\"clustered\"/>", "column", [](ChartPlot& p) { p.grouping = "clustered"; });
  // Names are matched by exact letter case, so "Standard" is not taken for "standard" and the
  // grouping stays unset.
  add("grouping letter case", "lineChart", "<c:grouping val=\"Standard\"/>", "line", [](ChartPlot&) {});
  // The stated flag records that the element was present, whatever its value, so that an explicit
  // false can be told from silence. Only the false spellings turn the setting off: a missing value
  // and the text "off" both read as true, unlike the data label flags, where unrecognised text
  // leaves the flag unset.
  auto stated = [](bool vary) {
    return [vary](ChartPlot& p) {
      p.vary_colors = vary;
      p.vary_colors_stated = true;
    };
  };
  add("vary colours 0", "pieChart", "<c:varyColors val=\"0\"/>", "pie", stated(false));
  add("vary colours false", "pieChart", "<c:varyColors val=\"false\"/>", "pie", stated(false));
  add("vary colours without value", "pieChart", "<c:varyColors/>", "pie", stated(true));
  add("vary colours other text", "pieChart", "<c:varyColors val=\"off\"/>", "pie", stated(true));
  add("pie angle", "pieChart", "<c:firstSliceAng val=\"90\"/>", "pie", [](ChartPlot& p) { p.first_slice_angle = 90; });
  add("doughnut hole", "doughnutChart", "<c:firstSliceAng val=\"0\"/><c:holeSize val=\"50\"/>", "doughnut",
      [](ChartPlot& p) {
        // Zero is a real angle, so it must be stored as 0 and not treated as unset.
        p.first_slice_angle = 0;
        p.doughnut_hole_size = 50;
      });
  add("scatter style", "scatterChart", "<c:scatterStyle val=\"lineMarker\"/>", "scatter",
      [](ChartPlot& p) { p.scatter_style = "lineMarker"; });
  // The style is checked against known names; an unknown one is dropped, not passed through.
  add("scatter style unknown", "scatterChart", "<c:scatterStyle val=\"dots\"/>", "scatter", [](ChartPlot&) {});
  add("radar style", "radarChart", "<c:radarStyle val=\"filled\"/>", "radar", [](ChartPlot& p) { p.radar_style = "filled"; });
  add("bubble settings", "bubbleChart", "<c:bubbleScale val=\"75\"/><c:sizeRepresents val=\"w\"/>", "bubble",
      [](ChartPlot& p) {
        p.bubble_scale = 75;
        p.size_represents = "w";
      });
  add("surface wireframe", "surfaceChart", "<c:wireframe val=\"1\"/>", "surface", [](ChartPlot& p) { p.wireframe = true; });
  // The mere presence of these elements sets the flags. The gap width inside upDownBars belongs to
  // those bars, so the expected plot has no gap width of its own.
  add("stock lines and bars", "stockChart", "<c:hiLowLines/><c:upDownBars><c:gapWidth val=\"150\"/></c:upDownBars>",
      "stock", [](ChartPlot& p) {
        p.has_hi_low_lines = true;
        p.has_up_down_bars = true;
      });
  add("line markers", "lineChart", "<c:marker val=\"1\"/>", "line", [](ChartPlot& p) { p.show_marker = true; });
  // Axis ids are kept as text in document order. Empty and missing values are left out and leave
  // no gap in the list.
  add("axis ids, empty skipped", "lineChart", "<c:axId val=\"10\"/><c:axId val=\"\"/><c:axId/><c:axId val=\"20\"/>",
      "line", [](ChartPlot& p) { p.axis_ids = {"10", "20"}; });
  std::string many_ids;
  std::vector<std::string> sixteen;
  // Twenty ids are written and the first sixteen are expected, so the cap keeps the start of the
  // list.
  for (int i = 0; i < 20; ++i) {
    many_ids += "<c:axId val=\"" + std::to_string(i) + "\"/>";
    if (i < 16) sixteen.push_back(std::to_string(i));
  }
  add("axis ids capped", "lineChart", many_ids, "line", [&](ChartPlot& p) { p.axis_ids = sixteen; });
  // One labels element feeds two results: the settings themselves and the flag that says labels
  // are on.
  add("plot labels", "lineChart", "<c:dLbls><c:showVal val=\"1\"/><c:dLblPos val=\"t\"/></c:dLbls>", "line",
      [](ChartPlot& p) {
        p.labels_enabled = true;
        p.data_labels = ChartDataLabels{};
        p.data_labels->show_value = true;
        p.data_labels->position = "t";
      });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plot_of(c.plot), c.expected);
  }
}

TEST(ChartReader, LabelsEnabled) {
  const std::string deleted = "<c:dLbls><c:delete val=\"1\"/></c:dLbls>";
  struct Case {
    std::string_view name;
    std::string children;
    bool expected;
  };
  // Labels count as enabled when the plot or any of its series has a labels element that is not
  // deleted; what the element shows does not matter, so showVal 0 still enables them. Only the
  // text "1" deletes, so "true" and a missing value leave labels on. Deleting the plot's labels
  // does not silence a series that has its own.
  const Case cases[] = {
      {"none", "", false},
      {"empty plot labels", "<c:dLbls/>", true},
      {"plot labels without delete", "<c:dLbls><c:showVal val=\"0\"/></c:dLbls>", true},
      {"delete true is not deleted", "<c:dLbls><c:delete val=\"true\"/></c:dLbls>", true},
      {"delete without value", "<c:dLbls><c:delete/></c:dLbls>", true},
      {"deleted plot labels", deleted, false},
      {"deleted plot labels, series shows", deleted + "<c:ser><c:dLbls><c:showVal val=\"1\"/></c:dLbls></c:ser>", true},
      {"series labels deleted", "<c:ser>" + deleted + "</c:ser><c:ser/>", false},
      {"second series shows", "<c:ser/><c:ser><c:dLbls/></c:ser>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plot_of("<c:lineChart>" + c.children + "</c:lineChart>").labels_enabled, c.expected);
  }
}

TEST(ChartReader, PlotAreaLayout) {
  // Puts the given markup in a manual layout ahead of a pie, so each row changes the layout alone.
  auto layout = [](const std::string& manual) {
    return model_of(chart_part("<c:layout><c:manualLayout>" + manual + "</c:manualLayout></c:layout><c:pieChart/>"))
        .plot_area_layout;
  };
  // Target, x, width and the x mode vary from row to row; y, height and the y mode stay valid, so
  // a refused row can be traced to the one value it changes.
  auto manual = [](std::string target, std::string x, std::string w, std::string mode = "edge") {
    return "<c:layoutTarget val=\"" + target + "\"/><c:xMode val=\"" + mode + "\"/><c:yMode val=\"edge\"/><c:x val=\"" +
           x + "\"/><c:y val=\"0.1\"/><c:w val=\"" + w + "\"/><c:h val=\"0.9\"/>";
  };
  struct Case {
    std::string_view name;
    std::string manual;
    std::optional<PlotAreaLayout> expected;
  };
  // Each value is checked by itself, not the sum: x 0.1 plus width 0.95 reaches 1.05 and is
  // accepted, while an x of 1.5 is refused. A layout is kept whole or not at all. It needs a
  // stated inner target, edge modes and a width above zero, and a fraction with a leading blank is
  // refused.
  const Case cases[] = {
      {"inner edge, may overflow", manual("inner", "0.1", "0.95"), PlotAreaLayout{0.1, 0.1, 0.95, 0.9}},
      {"outer target", manual("outer", "0.1", "0.9"), std::nullopt},
      {"factor mode", manual("inner", "0.1", "0.9", "factor"), std::nullopt},
      {"x beyond 1", manual("inner", "1.5", "0.9"), std::nullopt},
      {"zero width", manual("inner", "0.1", "0"), std::nullopt},
      {"x with spaces is not plain", manual("inner", " 0.1", "0.9"), std::nullopt},
      {"missing target", "<c:xMode val=\"edge\"/><c:yMode val=\"edge\"/><c:x val=\"0\"/><c:y val=\"0\"/>"
                         "<c:w val=\"1\"/><c:h val=\"1\"/>",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layout(c.manual), c.expected);
  }
  // A layout element without manual settings gives no layout, the same as a refused one.
  EXPECT_EQ(model_of(chart_part("<c:layout/><c:pieChart/>")).plot_area_layout, std::nullopt);
}

TEST(ChartReader, AutomaticPointColours) {
  // Index 1 is missing and index 3 holds text, so the finite values sit at 0, 2 and 4.
  const std::string gap_values = pt(0, "5") + pt(2, "7") + pt(3, "x") + pt(4, "1");
  const std::string own_point = "<c:dPt><c:idx val=\"4\"/><c:spPr><a:solidFill><a:srgbClr val=\"010203\"/>"
                                "</a:solidFill></c:spPr></c:dPt>";
  // A pie of one series: each finite value's index gets its automatic
  // colour, after the part's own overrides.
  ChartPlot pie = plot_of("<c:pieChart><c:varyColors val=\"1\"/>" + values_ser(own_point, gap_values) + "</c:pieChart>");
  ASSERT_EQ(pie.series.size(), 1u);
  // The part's own override for index 4 comes first and is not repeated. Indexes 0 and 2 follow
  // with automatic colours, marked by the trailing true. The colour goes by index, not by the
  // count of values: index 2 takes the third colour, #A5A5A5, although it is the second finite
  // value.
  EXPECT_EQ(pie.series[0].point_overrides,
            (std::vector<ChartDataPoint>{{4, std::nullopt, "#010203"},
                                         {0, std::nullopt, "#4472C4", true},
                                         {2, std::nullopt, "#A5A5A5", true}}));

  // A series with a fill of its own gets no automatic point colours, and neither does a pie whose
  // varyColors is 0.
  const std::string fill = "<c:spPr><a:solidFill><a:srgbClr val=\"FF0000\"/></a:solidFill></c:spPr>";
  EXPECT_FALSE(plot_of("<c:pieChart>" + values_ser(fill) + "</c:pieChart>").series[0].point_overrides);
  EXPECT_FALSE(plot_of("<c:pieChart><c:varyColors val=\"0\"/>" + values_ser() + "</c:pieChart>").series[0].point_overrides);

  // A bar plot with a single series varies by point, giving one entry for each of its three
  // values. With two series, colour is what tells them apart, so neither gets point entries.
  ChartPlot one_bar = plot_of("<c:barChart><c:varyColors val=\"1\"/>" + values_ser() + "</c:barChart>");
  ASSERT_TRUE(one_bar.series[0].point_overrides);
  EXPECT_EQ(one_bar.series[0].point_overrides->size(), 3u);
  ChartPlot two_bars = plot_of("<c:barChart><c:varyColors val=\"1\"/>" + values_ser() + values_ser() + "</c:barChart>");
  EXPECT_FALSE(two_bars.series[0].point_overrides);
  EXPECT_FALSE(two_bars.series[1].point_overrides);
  // A line is left alone even when it has one series and varyColors is on.
  ChartPlot line = plot_of("<c:lineChart><c:varyColors val=\"1\"/>" + values_ser() + "</c:lineChart>");
  EXPECT_FALSE(line.series[0].point_overrides);
  // The bars of a combined chart keep their series' colour.
  ChartModel combined = model_of(chart_part("<c:barChart><c:varyColors val=\"1\"/>" + values_ser() +
                                            "</c:barChart><c:lineChart>" + values_ser() + "</c:lineChart>"));
  EXPECT_FALSE(combined.plots.at(0).series.at(0).point_overrides);
}

TEST(ChartReader, SeriesSummaryAxesAndCategoryLabels) {
  // The third axis is a series axis. It has no slot among the category and value axes, so it can
  // be found only in the full list.
  const std::string axes =
      "<c:catAx><c:axId val=\"1\"/><c:crossAx val=\"2\"/></c:catAx><c:valAx><c:axId val=\"2\"/>"
      "<c:scaling><c:min val=\"0\"/><c:max val=\"10\"/></c:scaling></c:valAx><c:serAx><c:axId val=\"3\"/></c:serAx>";
  ChartModel model = model_of(chart_part("<c:barChart><c:axId val=\"1\"/><c:axId val=\"2\"/>" + values_ser() +
                                         "</c:barChart><c:lineChart>" + values_ser() + "</c:lineChart>" + axes));
  ASSERT_EQ(model.series.size(), 2u);
  // Both series carry index 0 in the markup, so the second colour can only come from the position
  // counted over the whole chart.
  EXPECT_EQ(model.series[1].color, "#ED7D31");  // positions count on across plots
  EXPECT_EQ(model.series[0].categories, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(model.series[0].values, (std::vector<double>{1, 2, 3}));
  // The chart-wide series list is a summary: its idx stays unset although the markup gives 0, and
  // the axis ids are found only on the series inside the plot.
  EXPECT_FALSE(model.series[0].idx);
  EXPECT_FALSE(model.series[0].values_ref);
  EXPECT_FALSE(model.series[0].axis_ids);
  EXPECT_EQ(model.plots[0].series[0].axis_ids, (std::vector<std::string>{"1", "2"}));
  ASSERT_TRUE(model.all_axes);
  ASSERT_EQ(model.all_axes->size(), 3u);
  EXPECT_EQ((*model.all_axes)[2].kind, "series");
  ASSERT_TRUE(model.axes && model.axes->category && model.axes->value);
  // The category names are copied onto the chosen category axis alone. The entry for the same axis
  // in the full list stays without them, as the next check shows.
  EXPECT_EQ(model.axes->category->category_labels, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE((*model.all_axes)[0].category_labels);
  EXPECT_EQ(model.axes->value->max, 10);

  // A date axis fills the category slot and keeps its own kind. The plot has no series and so no
  // categories, which leaves the labels unset.
  model = model_of(chart_part("<c:lineChart/><c:dateAx><c:axId val=\"5\"/></c:dateAx>"));
  ASSERT_TRUE(model.axes && model.axes->category);
  EXPECT_EQ(model.axes->category->kind, "date");
  EXPECT_FALSE(model.axes->value);
  EXPECT_FALSE(model.axes->category->category_labels);

  model = model_of(chart_part("<c:lineChart/>"));
  EXPECT_FALSE(model.axes);
  EXPECT_FALSE(model.all_axes);
  // A series axis alone fills the full list but gives no category and value pair, so the two
  // results can be present independently.
  model = model_of(chart_part("<c:surfaceChart/><c:serAx/>"));
  EXPECT_FALSE(model.axes);
  ASSERT_TRUE(model.all_axes);
  EXPECT_EQ(model.all_axes->size(), 1u);
}

TEST(ChartReader, TitleLegendTextStyleAndBackground) {
  const std::string title =
      "<c:title><c:tx><c:rich><a:p><a:r><a:rPr b=\"1\"/><a:t>Sales</a:t></a:r></a:p></c:rich></c:tx></c:title>";
  const std::string axis_title =
      "<c:valAx><c:title><c:tx><c:rich><a:p><a:r><a:t>Units</a:t></a:r></a:p></c:rich></c:tx></c:title></c:valAx>";
  // The title's bold comes from its own run and the size of 10 from the chart's text properties.
  // Each style holds only what its own source states, so neither value shows up in the other.
  ChartModel model = model_of(chart_part("<c:lineChart/>" + axis_title, title + "<c:autoTitleDeleted val=\"0\"/>",
                                         "<c:txPr><a:p><a:pPr><a:defRPr sz=\"1000\"/></a:pPr></a:p></c:txPr>"));
  EXPECT_EQ(model.title, "Sales");
  EXPECT_EQ(model.title_style, (ChartTextStyle{std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, std::nullopt}));
  EXPECT_EQ(model.text_style, (ChartTextStyle{10, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(model.legend);

  // Without a chart title there is none: an axis title never stands in.
  model = model_of(chart_part("<c:lineChart/>" + axis_title));
  EXPECT_FALSE(model.title);
  EXPECT_FALSE(model.title_style);
  // A title element without text gives neither title nor style; only has_title_element, checked in
  // a later test, records that it was there.
  model = model_of(chart_part("<c:lineChart/>", "<c:title><c:overlay val=\"0\"/></c:title>"));
  EXPECT_FALSE(model.title);
  EXPECT_FALSE(model.title_style);

  model = model_of(chart_part("<c:lineChart/>", "<c:plotVisOnly val=\"1\"/>"));
  EXPECT_FALSE(model.legend);
  const std::string with_legend = chart_part("<c:lineChart/>");
  // The legend has to stand inside the chart element, so the part is cut before the closing tag
  // and the two end tags are written again by hand.
  model = model_of(with_legend.substr(0, with_legend.find("</c:chart>")) +
                   "<c:legend><c:legendPos val=\"r\"/><c:overlay val=\"0\"/></c:legend></c:chart></c:chartSpace>");
  // The position letter "r" is turned into the word "right".
  EXPECT_EQ(model.legend, (ChartLegend{std::nullopt, "right", true, false}));

  struct FillCase {
    std::string_view name;
    std::string sp_pr;
    std::optional<ChartFill> expected;
  };
  const std::string red = "<a:srgbClr val=\"FF0000\"/>";
  // Unset means that nothing was stated, while UnsupportedFill means that a fill exists but cannot
  // be expressed, so the two must not be merged. A noFill wins even after a solid fill, and an
  // outline is not a fill. One unresolved stop spoils a whole gradient, whereas a pattern keeps
  // its foreground and leaves only the unresolved colour unset.
  const FillCase fills[] = {
      {"no spPr", "", std::nullopt},
      {"empty spPr", "<c:spPr/>", std::nullopt},
      {"outline only", "<c:spPr><a:ln/></c:spPr>", std::nullopt},
      {"no fill", "<c:spPr><a:solidFill>" + red + "</a:solidFill><a:noFill/></c:spPr>", ChartFill{NoFill{}}},
      {"solid", "<c:spPr><a:solidFill><a:schemeClr val=\"bg1\"/></a:solidFill></c:spPr>", ChartFill{SolidFill{"#FFFFFF"}}},
      {"solid unresolved", "<c:spPr><a:solidFill><a:prstClr val=\"red\"/></a:solidFill></c:spPr>",
       ChartFill{UnsupportedFill{}}},
      {"gradient", "<c:spPr><a:gradFill><a:gsLst><a:gs pos=\"0\">" + red + "</a:gs><a:gs pos=\"100000\">"
                   "<a:schemeClr val=\"accent1\"/></a:gs></a:gsLst></a:gradFill></c:spPr>",
       ChartFill{GradientFill{{"#FF0000", "#4472C4"}}}},
      {"gradient without stops", "<c:spPr><a:gradFill/></c:spPr>", ChartFill{UnsupportedFill{}}},
      {"gradient with a preset stop", "<c:spPr><a:gradFill><a:gsLst><a:gs>" + red +
                                          "</a:gs><a:gs><a:prstClr val=\"red\"/></a:gs></a:gsLst></a:gradFill></c:spPr>",
       ChartFill{UnsupportedFill{}}},
      {"pattern", "<c:spPr><a:pattFill prst=\"pct5\"><a:fgClr>" + red + "</a:fgClr><a:bgClr><a:prstClr val=\"x\"/>"
                  "</a:bgClr></a:pattFill></c:spPr>",
       ChartFill{PatternFill{"#FF0000", std::nullopt}}},
      {"picture", "<c:spPr><a:blipFill/></c:spPr>", ChartFill{UnsupportedFill{}}},
      {"group", "<c:spPr><a:grpFill/></c:spPr>", ChartFill{UnsupportedFill{}}},
  };
  for (const FillCase& c : fills) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(model_of(chart_part("<c:pieChart/>", "", c.sp_pr)).background, c.expected);
  }
}

TEST(ChartReader, WorkbookThemeColours) {
  model::WorkbookTheme theme = model::default_theme_colors();
  // Slots 4 and 5 are the ones that accent1 and accent2 resolve to. The lower-case value also
  // shows that colours come out in upper case.
  theme.colors[4] = "#4f81bd";
  theme.colors[5] = "";
  // The lambda is called at once with "accent1", so the constant holds finished markup. The
  // expected series colour is the plain slot colour, so the lumMod child leaves it unchanged.
  const std::string scheme_ser = [](const char* name) {
    return std::string("<c:ser><c:spPr><a:solidFill><a:schemeClr val=\"") + name +
           "\"><a:lumMod val=\"60000\"/></a:schemeClr></a:solidFill></c:spPr></c:ser>";
  }("accent1");
  auto model = read(chart_part("<c:lineChart>" + scheme_ser +
                               "<c:ser><c:spPr><a:solidFill><a:schemeClr val=\"accent2\"/></a:solidFill></c:spPr>"
                               "</c:ser></c:lineChart>"),
                    theme);
  ASSERT_TRUE(model.has_value());
  ASSERT_EQ(model->series.size(), 2u);
  EXPECT_EQ(model->series[0].color, "#4F81BD");
  // An empty workbook slot gives no colour, so the automatic one stands.
  EXPECT_EQ(model->series[1].color, "#ED7D31");
}

TEST(ChartReader, HostileCountsStopAtTheLimits) {
  std::string plots;
  // The one pie comes last, so a line at the back shows that plots are kept from the front and the
  // surplus one is dropped.
  for (int i = 0; i < 65; ++i) plots += i == 64 ? "<c:pieChart/>" : "<c:lineChart/>";
  ChartModel model = model_of(chart_part(plots));
  EXPECT_EQ(model.plots.size(), MAX_CHART_PLOTS);
  EXPECT_EQ(model.plots.back().kind, "line");

  // The series budget is shared by the plots of one chart.
  std::string many;
  // Either plot alone would exceed the limit. The first takes the whole allowance, so the second
  // is still listed but has no series.
  for (int i = 0; i < 1100; ++i) many += "<c:ser/>";
  model = model_of(chart_part("<c:lineChart>" + many + "</c:lineChart><c:barChart>" + many + "</c:barChart>"));
  ASSERT_EQ(model.plots.size(), 2u);
  EXPECT_EQ(model.plots[0].series.size(), MAX_CHART_SERIES);
  EXPECT_TRUE(model.plots[1].series.empty());
  EXPECT_EQ(model.series.size(), MAX_CHART_SERIES);

  // The point budget is shared by the series: each far index spends
  // 100,000, and the series after the second read nothing.
  const std::string far = "<c:ser><c:val>" + testing::num_cache(pt(99999999, "1")) + "</c:val></c:ser>";
  model = model_of(chart_part("<c:lineChart>" + far + far + far + values_ser() + "</c:lineChart>"));
  ASSERT_EQ(model.plots[0].series.size(), 4u);
  EXPECT_EQ(model.plots[0].series[0].values.size(), 100000u);
  EXPECT_EQ(model.plots[0].series[1].values.size(), 100000u);
  EXPECT_TRUE(model.plots[0].series[2].values.empty());
  EXPECT_TRUE(model.plots[0].series[3].values.empty());
  EXPECT_TRUE(model.plots[0].series[3].categories.empty());

  // Over the element budget the part does not parse.
  std::string points;
  // A million elements of six characters each make 6,000,000 bytes; reserving them up front avoids
  // repeated copying as the string grows.
  points.reserve(6000010);
  for (int i = 0; i < 1000000; ++i) points += "<c:p/>";
  // Passing the element limit refuses the whole part; no shortened model is returned.
  EXPECT_THAT(read(chart_part("<c:lineChart><c:ser><c:val><c:numCache>" + points +
                              "</c:numCache></c:val></c:ser></c:lineChart>")),
              FailsWith(ChartRefusal::Unreadable));
}

TEST(ChartReader, EveryTruncatedPrefixReadsOrIsRefused) {
  // The sample mixes labels, axes, a title and a theme fill so that the cuts fall inside many
  // kinds of markup: tags, attribute values, text and between elements.
  const std::string part = chart_part(
      "<c:layout/><c:barChart><c:barDir val=\"col\"/><c:grouping val=\"clustered\"/>" +
          values_ser("<c:dLbls><c:dLbl><c:idx val=\"1\"/><c:showVal val=\"1\"/></c:dLbl></c:dLbls>") +
          "<c:gapWidth val=\"150\"/><c:axId val=\"1\"/><c:axId val=\"2\"/></c:barChart><c:catAx><c:axId val=\"1\"/>"
          "</c:catAx><c:valAx><c:axId val=\"2\"/></c:valAx>",
      "<c:title><c:tx><c:rich><a:p><a:r><a:t>T</a:t></a:r></a:p></c:rich></c:tx></c:title>",
      "<c:spPr><a:solidFill><a:schemeClr val=\"bg1\"/></a:solidFill></c:spPr>");
  // If the whole part did not read, the refusals below would prove nothing about the cuts.
  ASSERT_TRUE(read(part).has_value());
  // Runs from the empty string to the part less its last character. No prefix closes the root
  // element, so each must be refused as Unreadable and none may give a partial model.
  for (size_t len = 0; len < part.size(); ++len) {
    Result<ChartModel, ChartRefusal> model = read(part.substr(0, len));
    // Must be an ASSERT, because error() may be asked for only when there is no model.
    ASSERT_FALSE(model.has_value()) << len;
    EXPECT_EQ(model.error(), ChartRefusal::Unreadable) << len;
  }
}


TEST(ChartReader, BlanksHiddenCellsTitleAndNoFill) {
  const std::string bars = "<c:barChart>" + values_ser() + "</c:barChart>";
  struct Case {
    std::string_view name;
    std::string chart_extra;
    std::optional<std::string> blanks;
    std::optional<bool> visible_only;
    bool title = false;
    bool title_deleted = false;
  };
  // A bare plotVisOnly reads as true, but a bare dispBlanksAs stays unset, since a choice among
  // names has no value to fall back on here. "Zero" fails on letter case. A title element is
  // recorded even when it has no text, apart from autoTitleDeleted, so the model can hold a title
  // element and yet no title.
  const Case cases[] = {
      {"nothing stated", "", std::nullopt, std::nullopt},
      {"span, visible only", "<c:plotVisOnly val=\"1\"/><c:dispBlanksAs val=\"span\"/>", "span", true},
      {"gap, hidden plotted", "<c:plotVisOnly val=\"0\"/><c:dispBlanksAs val=\"gap\"/>", "gap", false},
      {"bare elements", "<c:plotVisOnly/><c:dispBlanksAs/>", std::nullopt, true},
      {"unknown blanks", "<c:dispBlanksAs val=\"Zero\"/>", std::nullopt, std::nullopt},
      {"title without text", "<c:title><c:overlay val=\"0\"/></c:title><c:autoTitleDeleted val=\"0\"/>",
       std::nullopt, std::nullopt, true, false},
      {"title deleted", "<c:autoTitleDeleted val=\"1\"/>", std::nullopt, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings are children of `c:chart`, after the plot area.
    std::string part = chart_part(bars);
    // A fresh part is built for each row, as insert changes it in place. If the closing tag were
    // not found, insert would throw for a position past the end.
    part.insert(part.find("</c:chart>"), c.chart_extra);
    const ChartModel model = model_of(part);
    EXPECT_EQ(model.display_blanks_as, c.blanks);
    EXPECT_EQ(model.plot_visible_only, c.visible_only);
    EXPECT_EQ(model.has_title_element, c.title);
    // No row supplies title text, so this holds even where a title element is recorded.
    EXPECT_EQ(model.title, std::nullopt);
    EXPECT_EQ(model.auto_title_deleted, c.title_deleted);
  }

  // `noFill` of the shape (not of its outline) on a series, a point and a marker.
  const std::string no_fill = "<c:spPr><a:noFill/><a:ln><a:solidFill><a:srgbClr val=\"000000\"/></a:solidFill>"
                              "</a:ln></c:spPr>";
  const std::string outline_only = "<c:spPr><a:ln><a:noFill/></a:ln></c:spPr>";
  // The first series and its marker are unfilled, and its point states an outline only. The second
  // series states an outline only and must stay filled.
  ChartPlot plot = plot_of("<c:lineChart>" + values_ser(no_fill + "<c:marker><c:symbol val=\"circle\"/>" + no_fill +
                                                        "</c:marker><c:dPt><c:idx val=\"1\"/>" + outline_only +
                                                        "</c:dPt>") +
                           values_ser(outline_only) + "</c:lineChart>");
  ASSERT_EQ(plot.series.size(), 2u);
  EXPECT_TRUE(plot.series[0].no_fill);
  ASSERT_TRUE(plot.series[0].marker);
  EXPECT_TRUE(plot.series[0].marker->no_fill);
  ASSERT_TRUE(plot.series[0].point_overrides);
  EXPECT_TRUE(plot.series[0].point_overrides->at(0).no_fill);  // it takes its series' no fill
  EXPECT_FALSE(plot.series[1].no_fill);
  // The plot has no varyColors element, so the flag must stay false; PlotSettings covers the cases
  // where the element is present.
  EXPECT_FALSE(plot.vary_colors_stated);
}

TEST(ChartReader, ChartTextEscapesAreDecoded) {
  // Spreadsheet text can carry characters as _xHHHH_ with a hexadecimal code: 002D is a hyphen and
  // 001B the escape control character. The name is a direct value and the category a literal list,
  // so decoding is checked on both paths.
  const std::string ser = "<c:ser><c:idx val=\"0\"/><c:order val=\"0\"/><c:tx><c:v>Q1_x002D_Q2</c:v></c:tx><c:cat>"
                          "<c:strLit><c:ptCount val=\"1\"/>" + pt(0, "a_x001B_b") +
                          "</c:strLit></c:cat><c:val><c:numLit><c:ptCount val=\"1\"/>" + pt(0, "1") +
                          "</c:numLit></c:val></c:ser>";
  const ChartModel model = model_of(chart_part("<c:barChart>" + ser + "</c:barChart>"));
  ASSERT_EQ(model.series.size(), 1u);
  EXPECT_EQ(model.series[0].name, "Q1-Q2");
  // The literal is split because a hexadecimal escape in C++ takes every hex digit that follows,
  // and the letter b would be read as part of it.
  EXPECT_EQ(model.series[0].categories, (std::vector<std::string>{"a\x1b" "b"}));
}

}  // namespace chart_reader_test
}  // namespace cmx::charts
