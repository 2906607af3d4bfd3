// How category labels wrap, turn and thin out to fit their slots.
#include "chart_layout/category_label_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "chart_layout/chart_draw_util.h"

namespace cmx::chart_layout {
namespace {

using testing::chart_part;
using testing::kAxisIds;
using testing::series;
using testing::str_lit;

// A chart of one series over `names` laid out in `frame`.
struct Laid {
  // Members are destroyed in reverse order, so the page goes first, then the body style and the
  // model, and the chart they were built from last.
  std::shared_ptr<const charts::ChartModel> chart;
  ChartRenderModel model;
  TextStyle body;
  ChartPage page;

  // Runs the whole path from chart XML through the reader and the render model to the laid-out
  // page, so the plan is tested on an area that layout has already adjusted. The extra XML goes
  // inside the category axis element.
  Laid(const std::string& family, const std::vector<std::string>& names, ChartFrame frame,
       const std::string& category_axis_extra = "") {
    std::vector<double> values;
    // The values cycle through 1 to 5, which keeps the value axis the same however many names
    // there are, once there are five.
    for (size_t i = 0; i < names.size(); ++i) values.push_back(static_cast<double>(1 + i % 5));
    // "line" gives a line chart; other families become a bar chart with upright bars.
    const std::string element = family == "line" ? "lineChart" : "barChart";
    const std::string dir = family == "line" ? "" : "<c:barDir val=\"col\"/>";
    const std::string part =
        chart_part("<c:" + element + ">" + dir + series("S", str_lit(names), values) + kAxisIds + "</c:" + element +
                   "><c:catAx><c:axId val=\"1\"/>" + category_axis_extra +
                   "</c:catAx><c:valAx><c:axId val=\"2\"/></c:valAx>");
    chart = charts::read_chart_part(part, model::default_theme_colors());
    model = build_render_model(*chart);
    page = lay_out_chart_page(model, frame, 9.5, body, body);
  }
  // Plans against the final plot area, so the result can be compared with the room the layout
  // left.
  CategoryLabelPlan plan() const { return plan_plot_category_labels(page.views[0], page.area); }
};

std::vector<std::string> numbered(std::string_view stem, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 1; i <= n; ++i) out.push_back(std::string(stem) + std::to_string(i));
  return out;
}

const std::vector<std::string> kLong = {"Professional services and consulting", "Hardware maintenance contracts",
                                        "Cloud subscriptions (annual)", "Training and certification programmes",
                                        "Miscellaneous other income"};
// Twelve names in a 640-pixel frame leave each slot less than 54 pixels. Most are single words,
// with no space to wrap at.
const std::vector<std::string> kCountries = {"United Kingdom", "Netherlands", "Switzerland", "Luxembourg",
                                             "Liechtenstein",  "Czech Republic", "Slovakia", "Hungary",
                                             "Portugal",       "Argentina", "Indonesia", "Philippines"};

TEST(CategoryLabelPlan, WrapThenTurnThenThin) {
  struct Case {
    std::string_view name;
    std::string family;
    std::vector<std::string> names;
    ChartFrame frame;
    LabelShape shape;
    bool thinned;
    // Also serves as the flag for labels above the plot: the only row that fills it moves the
    // crossing to the maximum.
    std::string axis_extra = "";
  };
  const Case cases[] = {
      {"short names side by side", "column", {"North", "South", "East"}, {0, 0, 480, 300}, LabelShape::Flat, false},
      {"long names wrap in their slots", "column", kLong, {0, 0, 640, 400}, LabelShape::Wrapped, false},
      {"single words wider than a slot turn", "column", kCountries, {0, 0, 640, 400}, LabelShape::Turned, false},
      {"turned names that cannot all fit are thinned", "line", numbered("Warehouse district ", 60),
       {0, 0, 480, 300}, LabelShape::Turned, true},
      {"labels over the plot wrap but never turn", "column", kCountries, {0, 0, 640, 400}, LabelShape::Flat, false,
       "<c:crosses val=\"max\"/>"},
  };
  // Neighbouring labels turned by 45 degrees lie slot × cos 45° apart, measured across their
  // baselines.
  const double c45 = std::cos(std::numbers::pi / 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Laid laid(c.family, c.names, c.frame, c.axis_extra);
    const CategoryLabelPlan plan = laid.plan();
    const PlotArea& area = laid.page.area;
    EXPECT_EQ(plan.shape, c.shape);
    EXPECT_EQ(plan.above, !c.axis_extra.empty());
    const std::optional<LabelSlots> slots = plot_label_slots(laid.page.views[0], area);
    ASSERT_TRUE(slots);
    const double s = category_label_style(laid.page.views[0]).size_px;
    if (c.thinned) {
      // Thinned no more than turned labels need: one fewer between two drawn
      // would put their boxes across each other.
      EXPECT_GE(plan.step, 2u);
      // The step is the smallest that keeps 1.25 text sizes between baselines. With size 10 and
      // slots of 7 pixels, a step of 2 gives 9.9, less than 12.5, and 3 gives 14.8, so every third
      // label is drawn.
      EXPECT_GE(static_cast<double>(plan.step) * slots->slot * c45, 1.25 * s);
      EXPECT_LT(static_cast<double>(plan.step - 1) * slots->slot * c45, 1.25 * s);
    } else if (c.shape != LabelShape::Flat) {
      EXPECT_EQ(plan.step, 1u);
    }
    // The plot gives way: the labels end inside the frame, turned ones on the left too.
    if (plan.above) {
      // The gap between plot and labels, 0.6 text sizes plus 7, is counted along with the labels'
      // depth; above the plot both are taken off its top edge.
      EXPECT_GE(area.y - (0.6 * s + 7) - plan.depth, c.frame.y);
    } else {
      EXPECT_LE(area.y + area.height + 0.6 * s + 7 + plan.depth, c.frame.y + c.frame.height);
    }
    if (plan.shape == LabelShape::Turned) EXPECT_GE(area.x - plan.left_reach, c.frame.x);
    // Every label drawn is its whole name, each line within its length.
    for (uint64_t k = 0; k < c.names.size(); k += plan.step) {
      const std::vector<std::string> lines = planned_label_lines(laid.page.views[0], k, plan, laid.body);
      if (plan.shape == LabelShape::Flat) continue;
      // Joining the lines with single spaces gives the name back only if wrapping broke at spaces
      // and dropped no word.
      std::string joined;
      for (const std::string& line : lines) {
        joined += (joined.empty() ? "" : " ") + line;
        EXPECT_LE(measure_text_width(line, s, 0), plan.line_length + 1e-9) << line;
      }
      EXPECT_EQ(joined, c.names[k]);
      EXPECT_LE(lines.size(), kMaxLabelLines);
    }
  }
}

TEST(CategoryLabelPlan, TurnedLabelsWrapToTheirRoomAndEndInAnEllipsis) {
  // Long names in a short chart: turned, each on more lines rather than past
  // the room under the plot; one past three lines ends in an ellipsis.
  std::vector<std::string> names = numbered("A rather long category name that goes on ", 12);
  // One long run without a space cannot wrap between words, so it overruns the lines allowed and
  // has to be cut.
  names[3] = std::string(110, 'x');
  const Laid laid("column", names, {0, 0, 480, 200});
  const CategoryLabelPlan plan = laid.plan();
  ASSERT_EQ(plan.shape, LabelShape::Turned);
  EXPECT_GE(plan.lines, 2u);
  EXPECT_LE(plan.depth, laid.page.area.label_room + 1e-9);
  // The room under the plot is limited to 0.3 of the frame's height, here 60 pixels.
  EXPECT_DOUBLE_EQ(laid.page.area.label_room, 0.3 * 200);
  const std::vector<std::string> cut = planned_label_lines(laid.page.views[0], 3, plan, laid.body);
  // Must hold before the last line is read below, since back() on an empty list is undefined.
  ASSERT_EQ(cut.size(), plan.lines);
  // The ellipsis is one character but three bytes in UTF-8, hence the last three bytes.
  EXPECT_EQ(cut.back().substr(cut.back().size() - 3), "\u2026");
}

TEST(CategoryLabelPlan, DrawnTurnedLabelsEndUnderTheirSlots) {
  const Laid laid("column", kCountries, {0, 0, 640, 400});
  testing::Drawn out;
  // The clip is larger than the 640 by 400 frame, so no label is lost to it.
  ChartOpSink sink{out.commands, out.budget, render::Rect{0, 0, 1000, 1000}};
  ChartEmitter emitter{sink};
  draw_plot(emitter, laid.page.views[0], laid.page.area, laid.page.content);
  const PlotArea& area = laid.page.area;
  const double slot = area.width / static_cast<double>(kCountries.size());
  // The next name expected. Texts that are not that name, such as value labels, are passed over. A
  // name missing, split over lines or out of order would stop k there, and the count after the
  // loop would fail.
  size_t k = 0;
  for (const render::Text* t : out.texts()) {
    if (k >= kCountries.size() || t->text.view() != kCountries[k]) continue;
    EXPECT_FLOAT_EQ(t->angle, 45);
    // Right-aligned text has its anchor at its end, so t->x is where the turned label finishes.
    EXPECT_EQ(t->align, render::TextAlign::Right);
    // The end of its middle line lies under the slot's centre, below the plot.
    const double middle = 0.315 * 10;
    // The anchor is on the baseline, 3.15 pixels from the text's middle line. Turned by 45 degrees
    // that is about 2.23 pixels sideways, taken off before comparing with the slot's centre; with
    // slots of 50 pixels the first centre is 25 from the plot's left edge.
    EXPECT_NEAR(t->x - middle * std::cos(std::numbers::pi / 4), area.x + (static_cast<double>(k) + 0.5) * slot, 1e-3);
    EXPECT_GT(t->y, area.y + area.height);
    ++k;
  }
  EXPECT_EQ(k, kCountries.size());
}

}  // namespace
}  // namespace cmx::chart_layout
