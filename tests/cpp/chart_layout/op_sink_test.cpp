// The sink that takes a chart's draw operations: each kind checked and charged, clipping, and its error messages.
#include "chart_layout/op_sink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <set>

#include "chart_layout/chart_render_error.h"

namespace cmx::chart_layout {
namespace {

using render::DrawCommand;
using render::PathElement;
using render::PathOp;
using render::Rect;
using render::TextAlign;

// Each test pushes single draw operations into a sink and checks what comes out: the commands
// appended, the budget left and the sink's status. Small helpers build the operations in doubles,
// and the sink checks them, cuts text to its clip and appends commands in floats. Commands and
// budget belong to the test and are shared by reference, while the status belongs to the sink and
// stays failed once it has failed. The last tests check the budgeted push of a ready command and
// the wording of the errors.
ChartDrawOp fill(double x, double y, double w, double h) { return {ChartDrawOp::FillRect{"#112233", x, y, w, h}}; }
ChartDrawOp line(double x1, double y1, double x2, double y2, double width) {
  return {ChartDrawOp::Line{"#000000", x1, y1, x2, y2, width}};
}
// The angle keeps its default here, so a test that wants turned text sets it on the finished
// operation.
ChartDrawOp text(double x, double y, double max_width, double size_px = 10, uint16_t weight = 400,
                 TextAlign align = TextAlign::Left) {
  TextStyle style;
  style.size_px = size_px;
  style.weight = weight;
  return {ChartDrawOp::Text{"label", style, x, y, max_width, align}};
}
// No width means no stroke at all, which is accepted. A width of 0 makes a stroke that the sink
// refuses, so the two must not be merged.
ChartDrawOp path(std::vector<PathElement> elements, std::optional<double> stroke_width) {
  ChartDrawOp::Path p{std::move(elements), "#ff0000", std::nullopt};
  if (stroke_width) p.stroke = ChartDrawOp::Stroke{"#000000", *stroke_width};
  return {std::move(p)};
}

// `healthy` and `appended` are separate because text wholly outside the clip is accepted yet
// appends nothing.
struct Case {
  const char* name;
  ChartDrawOp op;
  bool healthy;       // the push returns true
  size_t appended;    // commands appended
};

TEST(PushChartOp, ChecksEachKindAndAlwaysTakesOneUnit) {
  const double big = 1e39;  // finite as a double, infinite as a float
  // Values are checked in both sizes: 1e39 is refused because it overflows a float, while a width
  // of 1e-300 passes although it becomes 0 as a float. The texts outside miss the clip of 0 to 200
  // on one side each: at x = -100 with 50 px of room, the box ends at -50.
  const Case cases[] = {
      {"fill", fill(1, 2, 3, 4), true, 1},
      {"fill of width zero", fill(1, 2, 0, 4), false, 0},
      {"fill of negative height", fill(1, 2, 3, -1), false, 0},
      {"fill at 1e30", fill(1e30, 0, 1, 1), true, 1},
      {"fill at 1e39", fill(big, 0, 1, 1), false, 0},
      {"fill of tiny positive width", fill(0, 0, 1e-300, 1), true, 1},
      {"line of zero length", line(5, 5, 5, 5, 1), true, 1},
      {"line of width zero", line(0, 0, 1, 1, 0), false, 0},
      {"line with NaN end", line(0, 0, NAN, 1, 1), false, 0},
      {"path without stroke", path({{PathOp::MoveTo, 0, 0, 0, 0, 1, 1}, {PathOp::Close}}, std::nullopt), true, 1},
      {"path with stroke width zero", path({{PathOp::MoveTo, 0, 0, 0, 0, 1, 1}}, 0.0), false, 0},
      {"path without elements", path({}, std::nullopt), true, 1},
      {"path with infinite control point", path({{PathOp::CubicTo, 0, 0, big, 0, 1, 1}}, std::nullopt), false, 0},
      {"quad ignores second control point", path({{PathOp::QuadTo, 0, 0, big, 0, 1, 1}}, std::nullopt), true, 1},
      {"text inside", text(10, 20, 50), true, 1},
      {"text left of clip", text(-100, 20, 50), true, 0},
      {"text right of clip", text(300, 20, 50), true, 0},
      {"text above clip", text(10, -50, 50), true, 0},
      {"text below clip", text(10, 250, 50), true, 0},
      {"text of max width zero", text(10, 20, 0), false, 0},
      {"text of size zero", text(10, 20, 50, 0), false, 0},
  };
  // Every case gets its own sink and budget, since one refusal would make the sink refuse all the
  // cases after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DrawCommand> commands;
    uint64_t budget = 10;
    ChartOpSink sink{commands, budget, Rect{0, 0, 200, 200}};
    EXPECT_EQ(push_chart_op(sink, c.op), c.healthy);
    EXPECT_EQ(commands.size(), c.appended);
    // One unit is gone from 10 in each case, also when the operation is refused or clipped away.
    EXPECT_EQ(budget, 9u);
    EXPECT_EQ(sink.status, c.healthy ? ChartOpSinkStatus::Healthy : ChartOpSinkStatus::InvalidGeometry);
  }
}

TEST(PushChartOp, FailedSinkRefusesWithoutCharging) {
  std::vector<DrawCommand> commands;
  uint64_t budget = 1;
  ChartOpSink sink{commands, budget, Rect{0, 0, 100, 100}};
  EXPECT_TRUE(push_chart_op(sink, fill(0, 0, 1, 1)));
  EXPECT_EQ(budget, 0u);
  // The first push took the only unit. This one must be refused before subtracting, because an
  // unsigned budget would wrap round to a huge number.
  EXPECT_FALSE(push_chart_op(sink, fill(0, 0, 1, 1)));
  EXPECT_EQ(sink.status, ChartOpSinkStatus::BudgetExhausted);
  budget = 5;  // a failed status is final, whatever the budget
  EXPECT_FALSE(push_chart_op(sink, fill(0, 0, 1, 1)));
  // The budget is still 5, so the status is looked at before anything is charged.
  EXPECT_EQ(budget, 5u);
  EXPECT_EQ(commands.size(), 1u);
}

TEST(PushChartOp, ClipsTextBoxAndKeepsCentreAnchor) {
  std::vector<DrawCommand> commands;
  uint64_t budget = 10;
  ChartOpSink sink{commands, budget, Rect{20, 0, 100, 100}};
  // The uncut box runs from x = 0 to 60 and the clip starts at 20, which leaves 20 to 60, a width
  // of 40. The anchor stays at 0 + 60 / 2 = 30; the middle of the cut box would be 40 and would
  // move the text.
  ASSERT_TRUE(push_chart_op(sink, text(0, 50, 60, 16, 600, TextAlign::Center)));
  // Weights 600 and 599 lie on either side of the limit from which text is bold.
  ASSERT_TRUE(push_chart_op(sink, text(30, 50, 60, 16, 599)));
  ASSERT_EQ(commands.size(), 2u);
  const auto& centred = std::get<render::Text>(commands[0]);
  EXPECT_EQ(centred.clip, (Rect{20, 34, 40, 20}));  // cut at the clip's left, 16 above to 4 below the baseline
  EXPECT_EQ(centred.x, 30.0f);                      // x + max_width / 2 of the uncut box
  // A pixel is 1/96 inch and a point 1/72, so 16 × 72 / 96 = 12.
  EXPECT_EQ(centred.size, 12.0f);                   // 16 px in points
  EXPECT_TRUE(centred.bold);
  EXPECT_EQ(centred.text.view(), "label");
  EXPECT_EQ(centred.color.view(), kDefaultChartTextColor);
  const auto& left = std::get<render::Text>(commands[1]);
  EXPECT_FALSE(left.bold);
  EXPECT_EQ(left.x, 30.0f);
}

TEST(PushChartOp, TurnedTextEndsAtItsAnchor) {
  std::vector<DrawCommand> commands;
  uint64_t budget = 10;
  // The clip is wide enough to leave the turned box whole, so its four edges can be checked before
  // any cutting.
  ChartOpSink sink{commands, budget, Rect{0, 0, 1000, 1000}};
  ChartDrawOp op = text(200, 100, 40, 10);
  std::get<ChartDrawOp::Text>(op.op).angle = 45;
  ASSERT_TRUE(push_chart_op(sink, op));
  const auto& turned = std::get<render::Text>(commands.at(0));
  // The operation asked for left alignment, but turned text is set to end at its anchor and so
  // comes out right-aligned.
  EXPECT_EQ(turned.align, TextAlign::Right);
  EXPECT_EQ(turned.angle, 45.0f);
  EXPECT_EQ(turned.x, 200.0f);
  EXPECT_EQ(turned.y, 100.0f);
  // The box of the 40-pixel text read up to the right and ending at (200,
  // 100): from 10 above its baseline to 2.5 below, turned about that point.
  const double c = std::cos(std::numbers::pi / 4);
  // With c about 0.707, the text starts 40c left of and below its end, and its top edge lies
  // another 10c to the left and up. The box's left is therefore 200 - 50c, about 164.6, and its
  // top 100 - 10c, about 92.9.
  EXPECT_NEAR(turned.clip.x, 200 - 40 * c - 10 * c, 1e-4);
  EXPECT_NEAR(turned.clip.y, 100 - 10 * c, 1e-4);
  // The part under the baseline reaches 2.5c right and down, so the right edge is about 201.8 and
  // the bottom, at the text's start, about 130.1. The tolerance covers the clip being stored in
  // floats.
  EXPECT_NEAR(turned.clip.x + turned.clip.width, 200 + 2.5 * c, 1e-4);
  EXPECT_NEAR(turned.clip.y + turned.clip.height, 100 + 40 * c + 2.5 * c, 1e-4);

  // Cut by the clip like any text; a turn that is no number is refused.
  ChartOpSink narrow{commands, budget, Rect{190, 0, 100, 1000}};
  // The second sink adds to the same commands, so its text is at index 1. The box would start near
  // 164.6 and is cut to the clip's left, 190.
  ASSERT_TRUE(push_chart_op(narrow, op));
  EXPECT_EQ(std::get<render::Text>(commands.at(1)).clip.x, 190.0f);
  std::get<ChartDrawOp::Text>(op.op).angle = NAN;
  EXPECT_FALSE(push_chart_op(narrow, op));
  EXPECT_EQ(narrow.status, ChartOpSinkStatus::InvalidGeometry);
}

TEST(PushDrawCommand, BudgetAndMessage) {
  std::vector<DrawCommand> commands;
  uint64_t budget = 1;
  // The budget is what is left, and `kChartOpBudget` is the full limit, passed for the error
  // message. That is why the refusal below speaks of 65536 operations although this budget began
  // at 1.
  EXPECT_TRUE(push_draw_command(budget, kChartOpBudget, commands, render::FillRect{}).has_value());
  auto refused = push_draw_command(budget, kChartOpBudget, commands, render::FillRect{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(chart_render_error_message(refused.error()), "chart rendering exceeds the 65536-operation frame limit");
  // A refused push leaves the budget at 0 and the commands as they were.
  EXPECT_EQ(budget, 0u);
  EXPECT_EQ(commands.size(), 1u);
}

TEST(ChartRenderError, EveryVariantHasItsMessageAndDebugForm) {
  struct ErrorCase {
    ChartRenderError error;
    const char* message;
    const char* debug;
  };
  const ErrorCase cases[] = {
      {ChartSourceUnavailable{"xl/charts/chart1.xml"}, "cannot render chart xl/charts/chart1.xml: source part is unavailable",
       "ChartSourceUnavailable { part: \"xl/charts/chart1.xml\" }"},
      {ChartPartMissing{"c.xml"}, "cannot render chart c.xml: package part is missing", "ChartPartMissing { part: \"c.xml\" }"},
      {ChartParseFailed{"c.xml"}, "cannot render chart c.xml: chart data is invalid", "ChartParseFailed { part: \"c.xml\" }"},
      {UnsupportedChartFamily{"c.xml", "funnel"}, "cannot render chart c.xml: funnel charts are unsupported",
       "UnsupportedChartFamily { part: \"c.xml\", family: \"funnel\" }"},
      {UnsupportedChartFeature{"c.xml", "logarithmic chart axes"},
       "cannot render chart c.xml: logarithmic chart axes is unsupported",
       "UnsupportedChartFeature { part: \"c.xml\", feature: \"logarithmic chart axes\" }"},
      {ChartOpBudgetExceeded{65536}, "chart rendering exceeds the 65536-operation frame limit",
       "ChartOpBudgetExceeded { max: 65536 }"},
      {DisplayListAllocationFailed{}, "chart display-list allocation failed", "DisplayListAllocationFailed"},
  };
  // Collects the messages without duplicates, so that their number can be compared with the number
  // of error kinds.
  std::set<std::string> messages;
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(chart_render_error_message(c.error), c.message);
    EXPECT_EQ(chart_render_error_debug(c.error), c.debug);
    messages.insert(chart_render_error_message(c.error));
  }
  // Fails when an error kind is added to the variant without a case above, and also when two kinds
  // share a message.
  EXPECT_EQ(messages.size(), std::variant_size_v<ChartRenderError>);
  // The multiline form puts each field on its own line, indented by four spaces and ending in a
  // comma, the last one too.
  EXPECT_EQ(chart_render_error_debug(ChartPartMissing{"c.xml"}, /*multiline=*/true),
            "ChartPartMissing {\n    part: \"c.xml\",\n}");
}

}  // namespace
}  // namespace cmx::chart_layout
