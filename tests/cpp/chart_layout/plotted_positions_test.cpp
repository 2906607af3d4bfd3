// Where a chart puts what it plots, measured on its display list: points and
// bars at their dates, text x values counted 1 to n, axes where they cross,
// an untitled title, a stock chart's close marker, blanks of a scatter, marks
// without fill, thinned value labels, plots of several kinds on one scale,
// and pie labels apart and inside the frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "chart_layout/chart_draw_util.h"
#include "chart_layout/text_style.h"

namespace cmx::chart_layout {
namespace {

using namespace testing;

constexpr std::string_view kFirst = "#4472C4";  // the first automatic colour
constexpr std::string_view kAxisLine = "#666666";
constexpr std::string_view kGrid = "#D9D9D9";

struct Point {
  double x = 0, y = 0;
};

// The centres of the paths and squares painted (or, hollow, stroked) in a
// colour: markers, bubbles.
std::vector<Point> mark_centres(const Drawn& out, std::string_view colour, bool stroked = false) {
  std::vector<Point> centres;
  for (const auto& c : out.commands) {
    if (const auto* p = std::get_if<render::Path>(&c)) {
      const bool match = stroked ? p->stroke && p->stroke->view() == colour : p->fill.view() == colour;
      if (!match || p->elements.empty()) continue;
      double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
      for (const render::PathElement& e : p->elements) {
        if (e.op == render::PathOp::Close) continue;
        x0 = std::min(x0, e.x), x1 = std::max(x1, e.x), y0 = std::min(y0, e.y), y1 = std::max(y1, e.y);
      }
      centres.push_back({(x0 + x1) / 2, (y0 + y1) / 2});
    } else if (const auto* f = std::get_if<render::FillRect>(&c); f && !stroked && f->color.view() == colour) {
      centres.push_back({f->x + f->width / 2.0, f->y + f->height / 2.0});
    }
  }
  return centres;
}

std::vector<const render::FillRect*> rects(const Drawn& out, std::string_view colour, float min_height = 0) {
  std::vector<const render::FillRect*> found;
  for (const auto& c : out.commands) {
    if (const auto* f = std::get_if<render::FillRect>(&c); f && f->color.view() == colour && f->height > min_height) {
      found.push_back(f);
    }
  }
  return found;
}

std::vector<const render::Line*> lines(const Drawn& out, std::string_view colour) {
  std::vector<const render::Line*> found;
  for (const auto& c : out.commands) {
    if (const auto* l = std::get_if<render::Line>(&c); l && l->color.view() == colour) found.push_back(l);
  }
  return found;
}

const render::Text* text_of(const Drawn& out, std::string_view text) {
  for (const render::Text* t : out.texts()) {
    if (t->text.view() == text) return t;
  }
  return nullptr;
}

// The longest horizontal and vertical axis lines: the category axis and the
// value axis of a column plot.
struct AxisLines {
  const render::Line* across = nullptr;
  const render::Line* up = nullptr;
};
AxisLines axis_lines(const Drawn& out) {
  AxisLines found;
  auto length = [](const render::Line* l) { return std::hypot(l->x2 - l->x1, l->y2 - l->y1); };
  for (const render::Line* l : lines(out, kAxisLine)) {
    if (l->y1 == l->y2 && (!found.across || length(l) > length(found.across))) found.across = l;
    if (l->x1 == l->x2 && (!found.up || length(l) > length(found.up))) found.up = l;
  }
  return found;
}

// The gridline beside a value label: the one nearest its baseline.
float gridline_of(const Drawn& out, std::string_view label) {
  const render::Text* text = text_of(out, label);
  EXPECT_TRUE(text) << label;
  if (!text) return NAN;
  float best = NAN;
  for (const render::Line* l : lines(out, kGrid)) {
    if (std::isnan(best) || std::fabs(l->y1 - text->y) < std::fabs(best - text->y)) best = l->y1;
  }
  return best;
}

std::string circle_marker() { return "<c:marker><c:symbol val=\"circle\"/><c:size val=\"7\"/></c:marker>"; }

std::string dated_line(const std::string& family, const std::vector<double>& serials, const std::string& unit) {
  const std::string axis = "<c:dateAx><c:axId val=\"1\"/><c:crossAx val=\"2\"/>" +
                           (unit.empty() ? "" : "<c:baseTimeUnit val=\"" + unit + "\"/>") + "</c:dateAx>" +
                           "<c:valAx><c:axId val=\"2\"/><c:crossAx val=\"1\"/></c:valAx>";
  const std::string bar = family == "barChart" ? "<c:barDir val=\"col\"/>" : "";
  return chart_part("<c:" + family + ">" + bar + "<c:ser><c:tx><c:v>R</c:v></c:tx>" + circle_marker() +
                    "<c:cat>" + num_lit(serials, "d mmm") + "</c:cat><c:val>" + num_lit({5, 7, 6, 9, 4}) +
                    "</c:val></c:ser>" + kAxisIds + "</c:" + family + ">" + axis);
}

// 1 Jan, 11 Jan, 31 Jan, 1 Apr and 1 Dec 2024.
const std::vector<double> kDates = {45292, 45302, 45322, 45383, 45627};

TEST(PlottedPositions, PointsAndBarsStandAtTheirDates) {
  // Along a day axis the places are in proportion to the days between the
  // dates; along a month axis 11 Jan stands 10/31 of January after 1 Jan.
  const std::vector<double> days = {0, 10, 30, 91, 335};
  const std::vector<double> months = {0, 10.0 / 31, 1, 3, 11};
  struct Case {
    const char* name;
    std::string family, unit;
    std::vector<double> expected;
  } cases[] = {
      {"line, days", "lineChart", "days", days},
      {"line, months", "lineChart", "months", months},
      {"columns, days", "barChart", "days", days},
  };
  for (const Case& c : cases) {
    const Drawn out = draw(dated_line(c.family, kDates, c.unit));
    std::vector<double> xs;
    float narrowest_bar = 1e9;
    if (c.family == "lineChart") {
      for (const Point& p : mark_centres(out, kFirst)) xs.push_back(p.x);
    } else {
      for (const render::FillRect* f : rects(out, kFirst, 12)) {
        xs.push_back(f->x + f->width / 2.0);
        narrowest_bar = std::min(narrowest_bar, f->width);
      }
    }
    // The legend's key is the widest or last mark; the plot's come first.
    ASSERT_GE(xs.size(), 5u) << c.name;
    xs.resize(5);
    for (size_t i = 1; i < 4; ++i) {
      EXPECT_NEAR((xs[i] - xs[0]) / (xs[4] - xs[0]), c.expected[i] / c.expected[4], 0.01) << c.name << " " << i;
    }
    if (c.family == "barChart") {
      // Each bar is narrower than the closest two dates are apart.
      EXPECT_LT(narrowest_bar, xs[1] - xs[0]) << c.name;
      EXPECT_GT(narrowest_bar, 0.3 * (xs[1] - xs[0])) << c.name;
    }
  }
}

TEST(PlottedPositions, DatedColumnsStandClearOfTheAxisEnds) {
  // One a year, on an axis that counts in months: each end keeps half a slot,
  // half the room between two neighbouring years, as text categories do.
  struct Case {
    const char* name;
    std::vector<double> serials;
  } cases[] = {
      {"years", {43101, 43466, 43831, 44197, 44562}},   // 1 Jan 2018 .. 2022
      {"days", {45292, 45293, 45294, 45295, 45296}},    // 1 .. 5 Jan 2024
      {"uneven days", {45292, 45294, 45295, 45300, 45301}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Drawn out = draw(dated_line("barChart", c.serials, ""));
    std::vector<const render::FillRect*> bars = rects(out, kFirst, 12);
    ASSERT_GE(bars.size(), 5u);
    bars.resize(5);  // the legend's key comes last
    const AxisLines axes = axis_lines(out);
    ASSERT_TRUE(axes.across && axes.up);
    double closest = 1e9;
    for (size_t i = 1; i < 5; ++i) closest = std::min(closest, double{bars[i]->x} - bars[i - 1]->x);
    const double half_slot = closest / 2;
    const double right = std::max(axes.across->x1, axes.across->x2);
    EXPECT_NEAR(bars[0]->x + bars[0]->width / 2.0 - axes.up->x1, half_slot, 0.5);
    EXPECT_NEAR(right - (bars[4]->x + bars[4]->width / 2.0), half_slot, 0.5);
    EXPECT_GT(bars[0]->x, axes.up->x1);
  }
}

TEST(PlottedPositions, TextAmongTheXValuesCountsThePointsOneToN) {
  const std::string part = chart_part(
      "<c:scatterChart><c:scatterStyle val=\"lineMarker\"/><c:ser><c:tx><c:v>S</c:v></c:tx>" + circle_marker() +
      "<c:xVal>" + str_lit({"10", "20", "Foo", "40", "50"}) + "</c:xVal><c:yVal>" + num_lit({2, 4, 6, 8, 10}) +
      "</c:yVal></c:ser>" + kAxisIds + "</c:scatterChart>" +
      "<c:valAx><c:axId val=\"1\"/><c:crossAx val=\"2\"/></c:valAx><c:valAx><c:axId val=\"2\"/>"
      "<c:crossAx val=\"1\"/></c:valAx>");
  const Drawn out = draw(part);
  std::vector<Point> marks = mark_centres(out, kFirst);
  ASSERT_GE(marks.size(), 5u);
  marks.resize(5);
  // Evenly spaced: x = 1 .. 5, not 10 .. 50 with a hole.
  for (size_t i = 2; i < 5; ++i) EXPECT_NEAR(marks[i].x - marks[i - 1].x, marks[1].x - marks[0].x, 0.5) << i;
  EXPECT_NE(text_of(out, "5"), nullptr);  // the x axis runs to 5 or so
  EXPECT_EQ(text_of(out, "50"), nullptr);
}

TEST(PlottedPositions, AxesCrossWhereTheySay) {
  auto part = [](const std::string& category_crossing, const std::string& value_crossing) {
    return chart_part("<c:barChart><c:barDir val=\"col\"/>" + series("S", str_lit({"a", "b", "c", "d", "e"}),
                                                                     {5, 10, 3, 12, 7}) +
                      kAxisIds + "</c:barChart><c:catAx><c:axId val=\"1\"/><c:crossAx val=\"2\"/>" +
                      category_crossing + "</c:catAx><c:valAx><c:axId val=\"2\"/><c:majorGridlines/>"
                      "<c:crossAx val=\"1\"/>" + value_crossing + "</c:valAx>");
  };
  {
    // The category axis at the value 8, the value axis at category 3's start.
    const Drawn out = draw(part("<c:crossesAt val=\"8\"/>", "<c:crossesAt val=\"3\"/>"));
    const AxisLines axes = axis_lines(out);
    ASSERT_TRUE(axes.across && axes.up);
    EXPECT_NEAR(axes.across->y1, gridline_of(out, "8"), 0.5);
    const double left = std::min(axes.across->x1, axes.across->x2);
    const double right = std::max(axes.across->x1, axes.across->x2);
    EXPECT_NEAR(axes.up->x1, left + 2 * (right - left) / 5, 0.5);
    // Bars stand on the crossing: a's 5 hangs from 8 down, b's 10 rises from it.
    const std::vector<const render::FillRect*> bars = rects(out, kFirst, 2);
    ASSERT_GE(bars.size(), 2u);
    EXPECT_NEAR(bars[0]->y, axes.across->y1, 1);
    EXPECT_NEAR(bars[1]->y + bars[1]->height, axes.across->y1, 1);
  }
  {
    // Crossing at the maximum puts the category axis along the top.
    const Drawn out = draw(part("<c:crosses val=\"max\"/>", ""));
    const AxisLines axes = axis_lines(out);
    ASSERT_TRUE(axes.across && axes.up);
    EXPECT_NEAR(axes.across->y1, std::min(axes.up->y1, axes.up->y2), 0.5);
  }
  {
    // Negative values: the category axis stays at zero, bars hang below it.
    const Drawn out = draw(chart_part("<c:barChart><c:barDir val=\"col\"/>" +
                                      series("S", str_lit({"a", "b"}), {5, -3}) + kAxisIds + "</c:barChart>" +
                                      "<c:catAx><c:axId val=\"1\"/><c:crossAx val=\"2\"/></c:catAx><c:valAx>"
                                      "<c:axId val=\"2\"/><c:majorGridlines/><c:crossAx val=\"1\"/></c:valAx>"));
    const AxisLines axes = axis_lines(out);
    ASSERT_TRUE(axes.across);
    EXPECT_NEAR(axes.across->y1, gridline_of(out, "0"), 0.5);
  }
}

TEST(PlottedPositions, AnUntitledTitleNamesItsChart) {
  const std::string cats = str_lit({"a", "b"});
  const std::string empty_title = "<c:title><c:overlay val=\"0\"/></c:title>";
  struct Case {
    const char* name;
    std::string chart_extra;
    std::vector<std::string> series_names;
    const char* title;  // nullptr: no title
  } cases[] = {
      {"one series: its name", empty_title, {"Visitors"}, "Visitors"},
      {"several series", empty_title, {"North", "South"}, "Chart Title"},
      {"deleted automatic title", empty_title + "<c:autoTitleDeleted val=\"1\"/>", {"North", "South"}, nullptr},
  };
  for (const Case& c : cases) {
    std::string plot = "<c:barChart><c:barDir val=\"col\"/>";
    for (const std::string& name : c.series_names) plot += series(name, cats, {1, 2});
    const Drawn out = draw(chart_part(plot + kAxisIds + "</c:barChart>" + kAxes, c.chart_extra));
    // The title is the topmost text; a legend entry may repeat the name lower down.
    const render::Text* top = nullptr;
    for (const render::Text* t : out.texts()) {
      if (!top || t->y < top->y) top = t;
    }
    ASSERT_TRUE(top) << c.name;
    if (c.title) {
      EXPECT_EQ(top->text.view(), c.title) << c.name;
      EXPECT_TRUE(top->bold) << c.name;
    } else {
      EXPECT_EQ(out.count_text("Chart Title"), 0u) << c.name;
      EXPECT_FALSE(top->bold) << c.name;
    }
  }
}

TEST(PlottedPositions, TheCloseMarkerStandsAtEachClose) {
  const std::string cats = str_lit({"d1", "d2", "d3", "d4"});
  const std::vector<double> close = {6, 8, 7, 9};
  const std::string close_series = "<c:ser><c:tx><c:v>Close</c:v></c:tx><c:spPr><a:ln><a:noFill/></a:ln></c:spPr>"
                                   "<c:marker><c:symbol val=\"circle\"/><c:size val=\"6\"/><c:spPr><a:solidFill>"
                                   "<a:srgbClr val=\"C00000\"/></a:solidFill></c:spPr></c:marker><c:cat>" +
                                   cats + "</c:cat><c:val>" + num_lit(close) + "</c:val></c:ser>";
  const Drawn out = draw(chart_part("<c:stockChart>" + series("High", cats, {10, 9, 12, 11}) +
                                    series("Low", cats, {4, 3, 6, 2}) + close_series + kAxisIds +
                                    "</c:stockChart>" + kAxes));
  std::vector<Point> marks = mark_centres(out, "#C00000");
  ASSERT_GE(marks.size(), 4u);  // the four closes (and the legend's key)
  marks.resize(4);
  // y falls as the close rises, in proportion; x walks the categories evenly.
  const double per_unit = (marks[1].y - marks[0].y) / (close[1] - close[0]);
  EXPECT_LT(per_unit, 0);
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_NEAR((marks[i].y - marks[0].y) / (close[i] - close[0]), per_unit, 0.05) << i;
    EXPECT_NEAR(marks[i].x - marks[i - 1].x, marks[1].x - marks[0].x, 0.5) << i;
  }
}

TEST(PlottedPositions, AScattersBlanksBreakJoinOrDropToZero) {
  // y has no point 3 (of 5).
  const std::string y = "<c:numLit><c:ptCount val=\"5\"/><c:pt idx=\"0\"><c:v>2</c:v></c:pt><c:pt idx=\"1\"><c:v>4"
                        "</c:v></c:pt><c:pt idx=\"3\"><c:v>8</c:v></c:pt><c:pt idx=\"4\"><c:v>10</c:v></c:pt>"
                        "</c:numLit>";
  struct Case {
    const char* mode;
    size_t markers, segments;
  } cases[] = {{"gap", 4, 2}, {"span", 4, 3}, {"zero", 5, 4}};
  for (const Case& c : cases) {
    const std::string part = chart_part(
        "<c:scatterChart><c:scatterStyle val=\"lineMarker\"/><c:ser><c:tx><c:v>S</c:v></c:tx>" + circle_marker() +
            "<c:xVal>" + num_lit({1, 2, 3, 4, 5}) + "</c:xVal><c:yVal>" + y + "</c:yVal></c:ser>" + kAxisIds +
            "</c:scatterChart><c:valAx><c:axId val=\"1\"/><c:crossAx val=\"2\"/></c:valAx><c:valAx>"
            "<c:axId val=\"2\"/><c:majorGridlines/><c:crossAx val=\"1\"/></c:valAx>",
        std::string("<c:dispBlanksAs val=\"") + c.mode + "\"/>");
    const Drawn out = draw(part);
    std::vector<Point> marks = mark_centres(out, kFirst);
    ASSERT_GE(marks.size(), c.markers) << c.mode;
    marks.resize(c.markers);
    EXPECT_EQ(lines(out, kFirst).size(), c.segments + 1) << c.mode;  // and the legend's key, a line
    if (std::string_view(c.mode) == "zero") EXPECT_NEAR(marks[2].y, gridline_of(out, "0"), 0.5);
  }
}

TEST(PlottedPositions, MarksWithoutFillPaintOnlyTheirOutline) {
  const std::string red_outline = "<a:ln><a:solidFill><a:srgbClr val=\"FF0000\"/></a:solidFill></a:ln>";
  const std::string no_fill = "<c:spPr><a:noFill/>" + red_outline + "</c:spPr>";
  const std::string cats = str_lit({"a", "b", "c", "d"});
  auto unfilled_series = [&](const std::string& extra) {
    return "<c:ser><c:tx><c:v>S</c:v></c:tx>" + no_fill + extra + "<c:cat>" + cats + "</c:cat><c:val>" +
           num_lit({3, 5, 4, 6}) + "</c:val></c:ser>";
  };
  const std::string bubble = "<c:ser><c:tx><c:v>B</c:v></c:tx>" + no_fill + "<c:xVal>" + num_lit({1, 2, 3}) +
                             "</c:xVal><c:yVal>" + num_lit({3, 5, 4}) + "</c:yVal><c:bubbleSize>" +
                             num_lit({1, 2, 3}) + "</c:bubbleSize></c:ser>";
  struct Case {
    const char* name;
    std::string plot;
    size_t outlines;  // red strokes over nothing painted, legend key aside
  } cases[] = {
      {"area", "<c:areaChart>" + unfilled_series("") + kAxisIds + "</c:areaChart>" + kAxes, 1},
      {"filled radar", "<c:radarChart><c:radarStyle val=\"filled\"/>" + unfilled_series("") + kAxisIds +
                           "</c:radarChart>" + kAxes, 1},
      {"bubbles", "<c:bubbleChart>" + bubble + kAxisIds + "</c:bubbleChart><c:valAx><c:axId val=\"1\"/>"
                  "</c:valAx><c:valAx><c:axId val=\"2\"/></c:valAx>", 3},
  };
  for (const Case& c : cases) {
    const Drawn out = draw(chart_part(c.plot));
    size_t outlined = 0, painted = 0;
    for (const auto& command : out.commands) {
      const auto* p = std::get_if<render::Path>(&command);
      if (!p) continue;
      if (p->stroke && p->stroke->view() == "#FF0000" && p->fill.view() == "#00000000") ++outlined;
      if (p->fill.view() == kFirst) ++painted;
    }
    EXPECT_EQ(outlined, c.outlines) << c.name;
    EXPECT_EQ(painted, 0u) << c.name;
    EXPECT_LE(rects(out, kFirst).size(), 0u) << c.name;  // not even the legend key is painted
  }

  // Markers without fill: the outline's colour, else the series' own; none
  // when the outline is off too.
  struct MarkerCase {
    const char* name;
    std::string marker_shape;
    std::string_view stroke;  // empty: no marker at all
  } markers[] = {
      {"red outline", "<c:spPr><a:noFill/>" + red_outline + "</c:spPr>", "#FF0000"},
      {"no outline stated", "<c:spPr><a:noFill/></c:spPr>", kFirst},
      {"outline off", "<c:spPr><a:noFill/><a:ln><a:noFill/></a:ln></c:spPr>", ""},
  };
  for (const MarkerCase& m : markers) {
    const std::string part =
        chart_part("<c:lineChart><c:ser><c:tx><c:v>S</c:v></c:tx><c:marker><c:symbol val=\"circle\"/>" +
                   m.marker_shape + "</c:marker><c:cat>" + cats + "</c:cat><c:val>" + num_lit({3, 5, 4, 6}) +
                   "</c:val></c:ser>" + kAxisIds + "</c:lineChart>" + kAxes);
    const Drawn out = draw(part);
    const size_t hollow = m.stroke.empty() ? 0 : mark_centres(out, m.stroke, true).size();
    EXPECT_EQ(hollow, m.stroke.empty() ? 0u : 4u) << m.name;
    EXPECT_LE(mark_centres(out, kFirst).size(), 1u) << m.name;  // nothing filled but the legend's key
  }
}

TEST(PlottedPositions, ValueLabelsOfAShortChartAreThinned) {
  for (const char* family : {"columns", "scatter"}) {
    const std::string axes = "<c:valAx><c:axId val=\"2\"/><c:majorGridlines/><c:majorUnit val=\"5\"/>"
                             "<c:crossAx val=\"1\"/></c:valAx>";
    const std::string part =
        std::string_view(family) == "columns"
            ? chart_part("<c:barChart><c:barDir val=\"col\"/>" + series("S", str_lit({"a", "b"}), {40, 100}) +
                         kAxisIds + "</c:barChart><c:catAx><c:axId val=\"1\"/><c:crossAx val=\"2\"/></c:catAx>" + axes)
            : chart_part("<c:scatterChart><c:ser><c:xVal>" + num_lit({1, 2}) + "</c:xVal><c:yVal>" +
                         num_lit({40, 100}) + "</c:yVal></c:ser>" + kAxisIds +
                         "</c:scatterChart><c:valAx><c:axId val=\"1\"/><c:crossAx val=\"2\"/></c:valAx>" + axes);
    const Drawn out = draw(part, ChartFrame{0, 0, 480, 150});
    // Labels left of the plot: stacked numbers, each a line apart at least.
    std::vector<const render::Text*> labels;
    const AxisLines axis = axis_lines(out);
    ASSERT_TRUE(axis.up) << family;
    for (const render::Text* t : out.texts()) {
      if (t->x < axis.up->x1 && t->text.view().find_first_not_of("0123456789") == std::string_view::npos) {
        labels.push_back(t);
      }
    }
    std::sort(labels.begin(), labels.end(), [](auto* a, auto* b) { return a->y < b->y; });
    ASSERT_GE(labels.size(), 3u) << family;
    for (size_t i = 1; i < labels.size(); ++i) {
      EXPECT_GE(labels[i]->y - labels[i - 1]->y, 1.1 * labels[i]->size * 4 / 3) << family << " " << i;
    }
    EXPECT_GT(lines(out, kGrid).size(), labels.size()) << family;  // every gridline stays
  }
}

// Bars (20, 25, 10, 10, 20 over x = 2..6) with a second plot on their axes:
// points at x = 2..6, values 5, 10, 15, 10, 5.
std::string bars_and(const std::string& direction, const std::string& other) {
  const std::string cats = num_lit({2, 3, 4, 5, 6});
  return chart_part("<c:barChart><c:barDir val=\"" + direction + "\"/><c:varyColors val=\"0\"/>" +
                    series("Bars", cats, {20, 25, 10, 10, 20}) + kAxisIds + "</c:barChart>" + other +
                    "<c:catAx><c:axId val=\"1\"/><c:crossAx val=\"2\"/></c:catAx><c:valAx><c:axId val=\"2\"/>"
                    "<c:majorGridlines/><c:crossAx val=\"1\"/></c:valAx>");
}

TEST(PlottedPositions, EveryKindOfPlotSharesTheAxesItNames) {
  const std::string xy = "<c:xVal>" + num_lit({2, 3, 4, 5, 6}) + "</c:xVal><c:yVal>" + num_lit({5, 10, 15, 10, 5}) +
                         "</c:yVal>";
  const std::string orange = "<c:spPr><a:solidFill><a:srgbClr val=\"ED7D31\"/></a:solidFill></c:spPr>";
  const std::string scatter = "<c:scatterChart><c:scatterStyle val=\"lineMarker\"/><c:ser><c:tx><c:v>P</c:v></c:tx>"
                              "<c:spPr><a:ln><a:noFill/></a:ln></c:spPr><c:marker><c:symbol val=\"circle\"/>" +
                              orange + "</c:marker>" + xy + "</c:ser>" + kAxisIds + "</c:scatterChart>";
  const std::string bubble = "<c:bubbleChart><c:ser><c:tx><c:v>P</c:v></c:tx>" + orange + xy + "<c:bubbleSize>" +
                             num_lit({1, 1, 1, 1, 1}) + "</c:bubbleSize></c:ser>" + kAxisIds + "</c:bubbleChart>";
  struct Case {
    const char* name;
    std::string part;
    bool horizontal;
  } cases[] = {
      {"columns and a scatter", bars_and("col", scatter), false},
      {"bars and a scatter", bars_and("bar", scatter), true},
      {"columns and bubbles", bars_and("col", bubble), false},
  };
  for (const Case& c : cases) {
    const Drawn out = draw(c.part);
    // One value scale: each of its labels once.
    for (const char* label : {"0", "10", "20", "30"}) EXPECT_EQ(out.count_text(label), 1u) << c.name << " " << label;
    // The point (3, 10) stands at the end of category 3's bar, of value 10 ...
    const std::vector<const render::FillRect*> bars = rects(out, kFirst, 2);
    ASSERT_GE(bars.size(), 5u) << c.name;
    const render::FillRect& bar = *bars[2];
    std::vector<Point> marks = mark_centres(out, "#ED7D31");
    ASSERT_GE(marks.size(), 5u) << c.name;
    marks.resize(5);
    const Point end = c.horizontal ? Point{bar.x + bar.width, bar.y + bar.height / 2.0}
                                   : Point{bar.x + bar.width / 2.0, bar.y};
    const Point& p = marks[1];
    EXPECT_NEAR(c.horizontal ? p.x : p.y, c.horizontal ? end.x : end.y, 1) << c.name;
    // ... in the slot of its category, and x = 6 past the last category gets
    // a slot of its own inside the plot.
    const AxisLines axes = axis_lines(out);
    ASSERT_TRUE(axes.across && axes.up) << c.name;
    const double low = std::min(axes.up->y1, axes.up->y2), high = std::max(axes.up->y1, axes.up->y2);
    const double left = std::min(axes.across->x1, axes.across->x2), right = std::max(axes.across->x1, axes.across->x2);
    for (const Point& m : marks) {
      EXPECT_TRUE(m.x >= left - 0.5 && m.x <= right + 0.5 && m.y >= low - 0.5 && m.y <= high + 0.5) << c.name;
    }
    if (c.horizontal) {
      EXPECT_NEAR(p.y, end.y, 1) << c.name;
    } else {
      EXPECT_NEAR(p.x, bar.x + bar.width / 2.0, bar.width) << c.name;  // beside or over its bar
    }
  }
}

TEST(PlottedPositions, PieLabelsStayApartAndInsideTheFrame) {
  const std::vector<std::string> months = {"January", "February", "March",     "April",   "May",      "June",
                                           "July",    "August",   "September", "October", "November", "December"};
  const std::string part = chart_part(
      "<c:pieChart><c:varyColors val=\"1\"/><c:ser><c:tx><c:v>Share</c:v></c:tx><c:dLbls><c:showLegendKey val=\"0\"/>"
      "<c:showVal val=\"0\"/><c:showCatName val=\"1\"/><c:showSerName val=\"0\"/><c:showPercent val=\"1\"/>"
      "</c:dLbls><c:cat>" + str_lit(months) + "</c:cat><c:val>" + num_lit({40, 30, 2, 1, 25, 1, 2, 18, 1, 30, 2, 20}) +
      "</c:val></c:ser></c:pieChart>");
  const ChartFrame frame{0, 0, 480, 300};
  const Drawn out = draw(part, frame);
  std::vector<const render::Text*> labels;
  for (const render::Text* t : out.texts()) {
    if (t->text.view().find('%') != std::string_view::npos) labels.push_back(t);
  }
  ASSERT_GE(labels.size(), 9u);  // most of the twelve find a place
  for (size_t i = 0; i < labels.size(); ++i) {
    const render::Rect& a = labels[i]->clip;
    // The whole text fits its box, and the box the frame.
    EXPECT_GE(a.width + 0.5, measure_text_width(labels[i]->text.view(), labels[i]->size * 4 / 3, 0))
        << labels[i]->text.view();
    EXPECT_TRUE(a.x >= frame.x && a.y >= frame.y && a.x + a.width <= frame.x + frame.width &&
                a.y + a.height <= frame.y + frame.height)
        << labels[i]->text.view();
    for (size_t j = 0; j < i; ++j) {
      const render::Rect& b = labels[j]->clip;
      const bool apart = a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y ||
                         b.y + b.height <= a.y;
      EXPECT_TRUE(apart) << labels[i]->text.view() << " over " << labels[j]->text.view();
    }
  }
}

}  // namespace
}  // namespace cmx::chart_layout
