// Charts that show their data as it is: plots sharing one value axis,
// automatic colours across plots, date categories, crowded category axes,
// bar order, stock legends, axis titles, labels over later marks, caches
// written where a chart part has none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

#include "base/number_text.h"
#include "chart_layout/chart_draw_util.h"
#include "chart_layout/layout.h"
#include "chart_layout/parsed_chart_cache.h"
#include "charts/chart_reader.h"
#include "model/colors.h"

namespace cmx::chart_layout {
namespace {

using namespace testing;

TEST(ChartData, PlotsOnOneAxisShareItsScaleAndDrawItOnce) {
  const std::string cats = str_lit({"a", "b", "c"});
  const std::string part = chart_part("<c:barChart><c:barDir val=\"col\"/><c:grouping val=\"clustered\"/>"
                                      "<c:varyColors val=\"0\"/>" +
                                      series("Bars", cats, {2, 4, 6}) + kAxisIds + "</c:barChart><c:lineChart>" +
                                      series("Line", cats, {30, 50, 40}) + kAxisIds + "</c:lineChart>" + kAxes);
  const Drawn out = draw(part);
  ASSERT_EQ(out.status, ChartOpSinkStatus::Healthy);
  // One value axis over both plots' data: up to the line's 50, each tick
  // label once, each category label once.
  EXPECT_EQ(out.count_text("50"), 1u);
  EXPECT_EQ(out.count_text("0"), 1u);
  EXPECT_EQ(out.count_text("6"), 0u);  // the bars alone would have asked for 6
  for (const char* c : {"a", "b", "c"}) EXPECT_EQ(out.count_text(c), 1u) << c;
  // The line takes the second automatic colour, not the bars' first.
  EXPECT_EQ(out.count_fill("#4472C4"), 3u + 1u);  // three bars and a legend swatch
  EXPECT_EQ(out.count_line("#ED7D31"), 2u + 1u);  // two segments and its legend key, a line
  EXPECT_EQ(out.count_fill("#ED7D31"), 3u);       // the second series' square markers
  // The line's points sit on the bars' axis: its highest point (50) at the top
  // of the same scale the bars' 6 stands low on.
  float bar_top = 1e9, line_top = 1e9;
  for (const auto& c : out.commands) {
    if (const auto* f = std::get_if<render::FillRect>(&c); f && f->color.view() == "#4472C4" && f->width > 20) {
      bar_top = std::min(bar_top, f->y);
    }
    if (const auto* l = std::get_if<render::Line>(&c); l && l->color.view() == "#ED7D31") {
      line_top = std::min({line_top, l->y1, l->y2});
    }
  }
  EXPECT_LT(line_top, bar_top);
}

TEST(ChartData, DateCategoriesShowAsDates) {
  const std::vector<double> serials = {39083, 39114, 39142};
  struct Case {
    const char* name;
    std::string categories;
    std::string axis;
    std::vector<std::string> shown;
  } cases[] = {
      {"a date axis with its own format", num_lit(serials, "General"),
       "<c:dateAx><c:axId val=\"1\"/><c:numFmt formatCode=\"mm/dd/yyyy\" sourceLinked=\"0\"/></c:dateAx>",
       {"01/01/2007", "02/01/2007", "03/01/2007"}},
      {"a category cache with a date code", num_lit(serials, "d-mmm-yy"), "<c:catAx><c:axId val=\"1\"/></c:catAx>",
       {"1-Jan-07", "1-Feb-07", "1-Mar-07"}},
      {"a date axis without any code", num_lit(serials), "<c:dateAx><c:axId val=\"1\"/></c:dateAx>",
       {"1/1/2007", "2/1/2007", "3/1/2007"}},
      {"numbers under a number code stay as cached", num_lit({101, 102, 103}, "0.0"),
       "<c:catAx><c:axId val=\"1\"/></c:catAx>", {"101", "102", "103"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string part = chart_part("<c:lineChart>" + series("S", c.categories, {1, 2, 3}) + kAxisIds +
                                        "</c:lineChart>" + c.axis + "<c:valAx><c:axId val=\"2\"/></c:valAx>");
    const Drawn out = draw(part, {0, 0, 600, 300});
    for (const std::string& label : c.shown) EXPECT_EQ(out.count_text(label), 1u) << label;
  }
  // The 1904 date system counts from 1904.
  const std::string part = chart_part("<c:lineChart>" + series("S", num_lit({0}, "yyyy-mm-dd"), {1}) + kAxisIds +
                                      "</c:lineChart><c:catAx><c:axId val=\"1\"/></c:catAx>" +
                                      "<c:valAx><c:axId val=\"2\"/></c:valAx>");
  EXPECT_EQ(draw(part, {0, 0, 600, 300}, model::DateSystem::V1904).count_text("1904-01-01"), 1u);
}

// The category labels drawn along the bottom (or left) of the plot.
std::vector<const render::Text*> category_labels(const Drawn& out, std::string_view prefix) {
  std::vector<const render::Text*> labels;
  for (const render::Text* t : out.texts()) {
    if (t->text.view().substr(0, prefix.size()) == prefix) labels.push_back(t);
  }
  return labels;
}

TEST(ChartData, CrowdedCategoryLabelsSkipSoThatNoneOverlap) {
  for (const char* family : {"line", "column", "area", "bar"}) {
    for (size_t n : {8u, 50u, 1000u}) {
      SCOPED_TRACE(std::string(family) + " " + std::to_string(n));
      std::vector<std::string> names;
      std::vector<double> values;
      for (size_t i = 0; i < n; ++i) {
        names.push_back("C" + std::to_string(i + 1));
        values.push_back(static_cast<double>(i % 7));
      }
      const std::string element = family == std::string("line") ? "lineChart"
                                  : family == std::string("area") ? "areaChart"
                                                                  : "barChart";
      const std::string dir = family == std::string("bar")      ? "<c:barDir val=\"bar\"/>"
                              : family == std::string("column") ? "<c:barDir val=\"col\"/>"
                                                                : "";
      const std::string part = chart_part("<c:" + element + ">" + dir + "<c:varyColors val=\"0\"/>" +
                                          series("S", str_lit(names), values) +
                                          kAxisIds + "</c:" + element + ">" + kAxes);
      const Drawn out = draw(part, {0, 0, 480, 300});
      ASSERT_EQ(out.status, ChartOpSinkStatus::Healthy);
      std::vector<const render::Text*> labels = category_labels(out, "C");
      ASSERT_FALSE(labels.empty());
      EXPECT_EQ(labels.front()->text.view(), "C1");
      const bool horizontal = family == std::string("bar");
      // Neighbouring labels never overlap: side by side, the estimated widths
      // of two centred labels fit between their centres; stacked, a line's
      // height does; turned, their boxes' thickness lies across their
      // baselines.
      std::sort(labels.begin(), labels.end(), [&](const render::Text* a, const render::Text* b) {
        return horizontal ? a->y < b->y : a->x < b->x;
      });
      for (size_t i = 1; i < labels.size(); ++i) {
        const render::Text& a = *labels[i - 1];
        const render::Text& b = *labels[i];
        if (horizontal) {
          EXPECT_GE(b.y - a.y, 1.2f * 10 - 0.01f);
        } else if (a.angle != 0) {
          EXPECT_FLOAT_EQ(a.angle, 45);
          EXPECT_GE((b.x - a.x) * std::sin(std::numbers::pi / 4), 1.25 * 10 - 0.01) << a.text.view();
        } else {
          const double half_widths =
              (measure_text_width(a.text.view(), 10, 0) + measure_text_width(b.text.view(), 10, 0)) / 2;
          EXPECT_GE(b.x - a.x, half_widths) << a.text.view() << " " << b.text.view();
          EXPECT_GE(b.clip.width, measure_text_width(b.text.view(), 10, 0)) << b.text.view();
        }
      }
      if (n == 8) EXPECT_EQ(labels.size(), 8u);
      if (n == 1000) EXPECT_LT(labels.size(), 100u);
    }
  }
}

TEST(ChartData, HorizontalBarsKeepTheirSeriesOrderNextToTheAxis) {
  const std::string cats = str_lit({"a", "b"});
  const std::string part = chart_part("<c:barChart><c:barDir val=\"bar\"/>" + series("First", cats, {1, 1}) +
                                      series("Second", cats, {2, 2}) + kAxisIds + "</c:barChart>" + kAxes);
  const Drawn out = draw(part);
  // Categories run upwards from the axis origin (a at the bottom); within a
  // category the first series is the lower bar, as the categories read.
  std::vector<std::pair<float, std::string>> bars;
  for (const auto& c : out.commands) {
    const auto* f = std::get_if<render::FillRect>(&c);
    if (f && f->height > 10 && f->width < 400 && (f->color.view() == "#4472C4" || f->color.view() == "#ED7D31")) {
      bars.emplace_back(f->y, std::string(f->color.view()));
    }
  }
  ASSERT_EQ(bars.size(), 4u);
  std::sort(bars.begin(), bars.end());
  EXPECT_EQ(bars[3].second, "#4472C4");  // the lowest bar: a, First
  EXPECT_EQ(bars[2].second, "#ED7D31");
  EXPECT_EQ(bars[1].second, "#4472C4");
  EXPECT_EQ(bars[0].second, "#ED7D31");  // the highest: b, Second
}

TEST(ChartData, StockLegendSwatchesMatchTheirMarks) {
  const std::string cats = str_lit({"d1", "d2"});
  const std::string part =
      chart_part("<c:stockChart>" + series("High", cats, {10, 11}) + series("Low", cats, {4, 5}) +
                 series("Close", cats, {7, 8}) + kAxisIds + "</c:stockChart>" + kAxes);
  const Drawn out = draw(part);
  // Only the close series has a mark of its own (its tick): one grey key.
  EXPECT_EQ(out.count_fill("#666666"), 1u);
  for (const char* colour : {"#4472C4", "#ED7D31", "#A5A5A5"}) EXPECT_EQ(out.count_fill(colour), 0u) << colour;
}

TEST(ChartData, AxisTitlesReadAlongTheirAxes) {
  const std::string title = [](const std::string& text) {
    return "<c:title><c:tx><c:rich><a:p><a:r><a:t>" + text + "</a:t></a:r></a:p></c:rich></c:tx></c:title>";
  }("Units");
  struct Case {
    const char* name;
    std::string part;
  } cases[] = {
      {"column", chart_part("<c:barChart><c:barDir val=\"col\"/>" + series("S", str_lit({"a"}), {1}) + kAxisIds +
                            "</c:barChart><c:catAx><c:axId val=\"1\"/></c:catAx><c:valAx><c:axId val=\"2\"/>" +
                            title + "</c:valAx>")},
      {"scatter", chart_part("<c:scatterChart><c:ser><c:xVal>" + num_lit({1, 2}) + "</c:xVal><c:yVal>" +
                             num_lit({3, 4}) + "</c:yVal></c:ser>" + kAxisIds +
                             "</c:scatterChart><c:valAx><c:axId val=\"1\"/>" +
                             "<c:title><c:tx><c:rich><a:p><a:r><a:t>Across</a:t></a:r></a:p></c:rich></c:tx></c:title>"
                             "</c:valAx><c:valAx><c:axId val=\"2\"/>" + title + "</c:valAx>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Drawn out = draw(c.part, {0, 0, 480, 300});
    const render::Text* side = nullptr;
    const render::Text* bottom = nullptr;
    for (const render::Text* t : out.texts()) {
      if (t->text.view() == "Units") side = t;
      if (t->text.view() == "Across") bottom = t;
    }
    ASSERT_NE(side, nullptr);
    // Turned to read upwards, centred along the plot's height, left of the
    // tick labels; never the chart's title.
    EXPECT_EQ(side->angle, 90);
    EXPECT_EQ(side->align, render::TextAlign::Center);
    EXPECT_FALSE(side->bold);
    EXPECT_LT(side->x, 30);
    EXPECT_GT(side->y, 100);
    EXPECT_LT(side->y, 200);
    if (std::string_view(c.name) == "scatter") {
      ASSERT_NE(bottom, nullptr);
      EXPECT_EQ(bottom->align, render::TextAlign::Center);
      EXPECT_GT(bottom->y, 250);
    }
  }
}

TEST(ChartData, LabelsAreDrawnAfterEveryMarkOfThePlot) {
  const std::string part = chart_part(
      "<c:pieChart><c:varyColors val=\"1\"/><c:ser><c:dLbls><c:showPercent val=\"1\"/></c:dLbls><c:cat>" +
      str_lit({"Rent", "Food", "Transport", "Savings"}) + "</c:cat><c:val>" + num_lit({1200, 450.5, 120, 300}) +
      "</c:val></c:ser></c:pieChart>");
  const Drawn out = draw(part);
  size_t last_slice = 0, first_label = out.commands.size();
  for (size_t i = 0; i < out.commands.size(); ++i) {
    if (std::holds_alternative<render::Path>(out.commands[i])) last_slice = i;
    if (const auto* t = std::get_if<render::Text>(&out.commands[i]); t && t->text.view().ends_with("%")) {
      first_label = std::min(first_label, i);
    }
  }
  EXPECT_EQ(out.count_text("5.8%"), 1u);
  EXPECT_LT(last_slice, first_label);
}

TEST(ChartData, ReferencesWithoutCachesAreDrawnFromTheCells) {
  model::SheetModel sheet;
  sheet.name = "Data";
  const char* names[] = {"North", "South", "East"};
  for (uint32_t row = 0; row < 3; ++row) {
    sheet.cells[model::CellKey{row, 0}].value = model::CellValue::text(names[row]);
    sheet.cells[model::CellKey{row, 1}].value = model::CellValue::number(10.0 * (row + 1));
    sheet.cells[model::CellKey{row, 2}].value = model::CellValue::number(39083 + row);
  }
  sheet.cells[model::CellKey{0, 2}].style = 0;
  model::StyleSheet styles;
  styles.cell_xfs.push_back(model::CellXf{.num_fmt_id = 14});
  const std::vector<model::SheetModel> sheets{sheet};
  // Categories as a number reference over text (as some writers put them),
  // values as a number reference, a name as a string reference, no caches.
  auto part_with = [](const std::string& cat_ref) {
    return chart_part("<c:barChart><c:barDir val=\"col\"/><c:ser><c:tx><c:strRef><c:f>Data!$A$1</c:f></c:strRef>"
                      "</c:tx><c:cat><c:numRef><c:f>" + cat_ref + "</c:f></c:numRef></c:cat><c:val><c:numRef>"
                      "<c:f>Data!$B$1:$B$3</c:f></c:numRef></c:val></c:ser>" + kAxisIds + "</c:barChart>" + kAxes);
  };
  const std::optional<std::string> live = regenerate_chart_part(part_with("Data!$A$1:$A$3"), sheets, styles, "Data");
  ASSERT_TRUE(live);
  const std::shared_ptr<const charts::ChartModel> chart = charts::read_chart_part(*live, model::default_theme_colors());
  ASSERT_TRUE(chart);
  const charts::ChartSeries& s = chart->plots.at(0).series.at(0);
  EXPECT_EQ(s.name, "North");
  EXPECT_EQ(s.categories, (std::vector<std::string>{"North", "South", "East"}));
  EXPECT_EQ(s.values, (std::vector<double>{10, 20, 30}));
  // Date cells keep their format code, so the axis shows dates.
  const std::optional<std::string> dated = regenerate_chart_part(part_with("Data!$C$1:$C$3"), sheets, styles, "Data");
  ASSERT_TRUE(dated);
  const std::shared_ptr<const charts::ChartModel> dates = charts::read_chart_part(*dated, model::default_theme_colors());
  ASSERT_TRUE(dates);
  EXPECT_EQ(dates->plots.at(0).series.at(0).category_format_code, "m/d/yy");
  const ChartRenderModel model = build_render_model(*dates);
  std::vector<render::DrawCommand> commands;
  uint64_t budget = kChartOpBudget;
  ChartOpSink sink{commands, budget, render::Rect{0, 0, 1000, 1000}};
  build_chart_display_list(model, ChartFrame{0, 0, 480, 300}, sink);
  std::set<std::string> texts;
  for (const auto& c : commands) {
    if (const auto* t = std::get_if<render::Text>(&c)) texts.emplace(t->text.view());
  }
  EXPECT_TRUE(texts.contains("1/1/07") && texts.contains("1/3/07")) << *dated;
  // A reference that names nothing of this workbook adds nothing.
  EXPECT_FALSE(regenerate_chart_part(chart_part("<c:barChart><c:ser><c:val><c:numRef><c:f>Nope!$A$1</c:f></c:numRef>"
                                                "</c:val></c:ser></c:barChart>"),
                                     sheets, styles, "Data"));
}

TEST(ChartData, ReferencesAnEditRewroteReadTheCellsTheyNowName) {
  // Row 1 inserted above the data and column A deleted: the values moved to
  // A2:A4, the categories are gone. The part still holds the old texts and
  // caches, and the model the rewritten ones.
  model::SheetModel sheet;
  sheet.name = "Data";
  for (uint32_t row = 1; row < 4; ++row) sheet.cells[model::CellKey{row, 0}].value = model::CellValue::number(row * 7.0);
  const std::vector<model::SheetModel> sheets{sheet};
  const model::StyleSheet styles;
  auto cached = [](const std::string& ref, const std::string& element, const std::string& points) {
    return "<c:" + ref + "><c:f>" + (ref == "strRef" ? "Data!$A$1:$A$3" : "Data!$B$1:$B$3") + "</c:f><c:" + element +
           ">" + points + "</c:" + element + "></c:" + ref + ">";
  };
  const std::string part = chart_part(
      "<c:barChart><c:barDir val=\"col\"/><c:ser><c:cat>" +
      cached("strRef", "strCache", "<c:ptCount val=\"3\"/><c:pt idx=\"0\"><c:v>Q1</c:v></c:pt>"
                                   "<c:pt idx=\"1\"><c:v>Q2</c:v></c:pt><c:pt idx=\"2\"><c:v>Q3</c:v></c:pt>") +
      "</c:cat><c:val>" +
      cached("numRef", "numCache", "<c:ptCount val=\"3\"/><c:pt idx=\"0\"><c:v>1</c:v></c:pt>"
                                   "<c:pt idx=\"1\"><c:v>2</c:v></c:pt><c:pt idx=\"2\"><c:v>3</c:v></c:pt>") +
      "</c:val></c:ser>" + kAxisIds + "</c:barChart>" + kAxes);
  using Kind = model::ChartReferenceKind;
  const std::vector<model::ChartReference> refs{{Kind::Categories, "Data!#REF!"}, {Kind::Values, "Data!$A$2:$A$4"}};
  const std::optional<std::string> live = regenerate_chart_part(part, sheets, styles, "Data", nullptr, refs);
  ASSERT_TRUE(live);
  EXPECT_NE(live->find("<c:f>Data!$A$2:$A$4</c:f>"), std::string::npos) << *live;
  const std::shared_ptr<const charts::ChartModel> chart = charts::read_chart_part(*live, model::default_theme_colors());
  ASSERT_TRUE(chart);
  const charts::ChartSeries& s = chart->plots.at(0).series.at(0);
  EXPECT_EQ(s.values_ref, "Data!$A$2:$A$4");
  EXPECT_EQ(s.values, (std::vector<double>{7, 14, 21}));
  EXPECT_TRUE(s.categories.empty());  // no stale quarters
  // The same texts as the part's change nothing; a list that does not match
  // the part's references leaves it as authored.
  const std::vector<model::ChartReference> same{{Kind::Categories, "Data!$A$1:$A$3"}, {Kind::Values, "Data!$B$1:$B$3"}};
  EXPECT_EQ(regenerate_chart_part(part, sheets, styles, "Data", nullptr, same),
            regenerate_chart_part(part, sheets, styles, "Data"));
  EXPECT_FALSE(regenerate_chart_part(part, sheets, styles, "Data", nullptr, std::span(refs).first(1)));
}

}  // namespace
}  // namespace cmx::chart_layout
