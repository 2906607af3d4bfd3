// The chart frames of a rendered sheet: placement, placeholders, the drawing budget and the parsed-chart cache.
#include "chart_layout/chart_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/siphash.h"
#include "chart_layout/op_sink.h"
#include "chart_layout/parsed_chart_cache.h"
#include "model/grid_metrics.h"

namespace cmx::chart_layout {
namespace chart_frames_test {

// Drives render_chart_frames with hand-built anchors and package parts, then checks the commands
// and regions by position, which works because charts are handled in the order given. The helpers
// feed each other: bar_plot goes into chart_part, with_parts stores that XML under a path in the
// session, and absolute_chart or cell_chart names the same path. A path with no readable part
// behind it ends as a placeholder. The later tests go below the frames, to gate_chart,
// chart_summary, the parsed chart cache held in the session, and the content hash.
constexpr int64_t kEmuPerPx = 9525;

// The leading space matters, as the text is appended straight after the element name.
const char* kChartNamespaces =
    " xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\""
    " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"";

// A chart part of one plot element, with an optional title.
std::string chart_part(const std::string& plot, const std::string& title = "") {
  std::string chart = "<c:chart>";
  // Without a title the element is left out altogether, and the region's note then says "Untitled
  // chart".
  if (!title.empty()) {
    chart += "<c:title><c:tx><c:rich><a:p><a:r><a:t>" + title + "</a:t></a:r></a:p></c:rich></c:tx></c:title>";
  }
  return std::string("<c:chartSpace") + kChartNamespaces + ">" + chart + "<c:plotArea>" + plot +
         "</c:plotArea><c:legend><c:legendPos val=\"r\"/></c:legend></c:chart></c:chartSpace>";
}

// `vary`: the plot states varyColors, so its one series takes a colour per point.
std::string bar_plot(const std::string& grouping = "clustered", bool vary = false) {
  // One series with the values 3 and 7 for categories a and b, so notes built from it read "1
  // series, 2 categories". The axis ids in the plot match the two axes that follow it.
  return "<c:barChart><c:barDir val=\"col\"/><c:grouping val=\"" + grouping + "\"/>" +
         std::string(vary ? "<c:varyColors val=\"1\"/>" : "") + "<c:ser><c:idx val=\"0\"/><c:order val=\"0\"/><c:tx><c:v>Sales</c:v></c:tx>"
         "<c:cat><c:strLit><c:ptCount val=\"2\"/><c:pt idx=\"0\"><c:v>a</c:v></c:pt><c:pt idx=\"1\"><c:v>b</c:v></c:pt>"
         "</c:strLit></c:cat><c:val><c:numLit><c:ptCount val=\"2\"/><c:pt idx=\"0\"><c:v>3</c:v></c:pt>"
         "<c:pt idx=\"1\"><c:v>7</c:v></c:pt></c:numLit></c:val></c:ser>"
         "<c:axId val=\"1\"/><c:axId val=\"2\"/></c:barChart>"
         "<c:catAx><c:axId val=\"1\"/></c:catAx><c:valAx><c:axId val=\"2\"/></c:valAx>";
}

// Takes pixels and stores EMU, so a width of 200 becomes 200 * 9525 = 1905000. The casts drop any
// fraction of an EMU. `index` ends up in the region's label after the '#', so charts that are told
// apart by label need different values.
model::SheetChart absolute_chart(const std::string& part, double x, double y, double w, double h, uint64_t index = 0) {
  model::SheetChart chart;
  chart.part = part;
  chart.drawing = "xl/drawings/drawing1.xml";
  chart.anchor_index = index;
  chart.anchor = model::AbsoluteAnchor{{static_cast<int64_t>(x * kEmuPerPx), static_cast<int64_t>(y * kEmuPerPx)},
                                       {static_cast<int64_t>(w * kEmuPerPx), static_cast<int64_t>(h * kEmuPerPx)}};
  return chart;
}

// Column and row count from 0 and both offsets into the cell are 0, so the chart starts exactly at
// the cell's top left corner. The size is still given in pixels.
model::SheetChart cell_chart(uint32_t col, uint32_t row, double w, double h) {
  // Borrows the part path and drawing name; the absolute anchor made here is replaced on the next
  // line.
  model::SheetChart chart = absolute_chart("xl/charts/chart1.xml", 0, 0, w, h);
  chart.anchor = model::OneCellAnchor{{col, 0, row, 0},
                                      {static_cast<int64_t>(w * kEmuPerPx), static_cast<int64_t>(h * kEmuPerPx)}};
  return chart;
}

struct Render {
  std::vector<render::DrawCommand> commands;
  std::vector<render::ChartRegion> regions;
  Result<void, ChartRenderError> result;
};

// Uses an empty sheet, so columns and rows have their default sizes and expected positions can be
// worked out from those. The session is passed in rather than made here because it supplies the
// package parts and keeps the parsed charts for a test to inspect afterwards.
Render render_frames(session::WorkbookSession& session, const std::vector<model::SheetChart>& charts,
                     render::Rect viewport, uint32_t frozen_rows = 0, uint32_t frozen_cols = 0) {
  model::SheetModel sheet;
  const model::GridMetrics metrics = model::compute_grid_metrics(sheet, session.model.styles);
  Render out;
  out.result = render_chart_frames(charts, metrics, viewport, frozen_rows, frozen_cols, out.commands, out.regions,
                                   session, "Sheet1");
  return out;
}

// Replaces any package the session already had, and returns the same session, not a copy.
session::WorkbookSession& with_parts(session::WorkbookSession& session, std::vector<opc::PackagePart> parts) {
  session.source_package.emplace();
  session.source_package->parts = std::move(parts);
  return session;
}

TEST(RenderChartFrames, PlacementAndPlaceholdersWithoutSource) {
  session::WorkbookSession session;
  const std::vector<model::SheetChart> charts = {
      absolute_chart("xl/charts/chart1.xml", 100, 50, 200, 100, 0),
      absolute_chart("xl/charts/chart2.xml", 10, 10, 20, 20, 1),      // above and left of the viewport
      absolute_chart("xl/charts/chart3.xml", 380, 200, 100, 100, 2),  // cut at the viewport's edge
      absolute_chart("xl/charts/chart4.xml", 150, 180, 1, 10, 3),     // one pixel wide
  };
  // Frames come out relative to the viewport's corner at (40, 40): the first chart, at (100, 50),
  // lands at (60, 10).
  const Render out = render_frames(session, charts, render::Rect{40, 40, 400, 300});
  ASSERT_TRUE(out.result.has_value());
  // The second chart ends at 10 + 20 = 30, before the viewport starts at 40, so it gets no region
  // and the later charts move up one index.
  ASSERT_EQ(out.regions.size(), 3u);
  const render::ChartRegion& first = out.regions[0];
  EXPECT_EQ(first.label, "xl/drawings/drawing1.xml#0");
  EXPECT_EQ(first.note, "Chart, not shown");
  EXPECT_TRUE(first.placeholder);
  EXPECT_FALSE(first.anchored_to_cells);
  EXPECT_EQ(first.frame, (render::Rect{60, 10, 200, 100}));
  EXPECT_EQ(first.clip, first.frame);
  // The frame runs from 340 to 440, but the viewport is 400 wide, so 60 pixels remain visible. The
  // frame itself keeps its full width of 100, as the next line checks.
  EXPECT_EQ(out.regions[1].clip, (render::Rect{340, 160, 60, 100}));
  EXPECT_EQ(out.regions[1].frame, (render::Rect{340, 160, 100, 100}));
  // Fill, four border lines and a caption for each big frame, the fill alone
  // for the thin one.
  ASSERT_EQ(out.commands.size(), 6u + 6u + 1u);
  const auto& caption = std::get<render::Text>(out.commands[5]);
  EXPECT_EQ(caption.text.view(), "Chart not drawn");
  EXPECT_EQ(caption.align, render::TextAlign::Center);
  // Centred text is placed by its middle: 60 + 200 / 2 = 160. Its clip is the frame drawn in by 4
  // on each side, which gives 64, 14 and a size of 192 by 92.
  EXPECT_EQ(caption.x, 160);
  EXPECT_EQ(caption.clip, (render::Rect{64, 14, 192, 92}));
  const auto& fill = std::get<render::FillRect>(out.commands[0]);
  EXPECT_EQ(fill.color.view(), kPlaceholderFill);
  EXPECT_EQ(fill.clip, first.clip);
  const auto& top = std::get<render::Line>(out.commands[1]);
  EXPECT_EQ(top.color.view(), kPlaceholderBorder);
  // Border lines lie on pixel centres, half a pixel inside the frame: from 60 + 0.5 to 60 + 200 -
  // 0.5 across, at 10 + 0.5 down.
  EXPECT_EQ((std::array<float, 4>{top.x1, top.y1, top.x2, top.y2}), (std::array<float, 4>{60.5f, 10.5f, 259.5f, 10.5f}));
  const auto& left = std::get<render::Line>(out.commands[4]);
  // The left side is the last of the four lines and runs upwards, from 109.5 to 10.5, so the end
  // points are compared in that order.
  EXPECT_EQ((std::array<float, 4>{left.x1, left.y1, left.x2, left.y2}), (std::array<float, 4>{60.5f, 109.5f, 60.5f, 10.5f}));
  // Index 12 follows the two groups of six commands, so it is the thin chart's only command.
  EXPECT_EQ(std::get<render::FillRect>(out.commands[12]).width, 1.0f);
}

TEST(RenderChartFrames, FrozenPanes) {
  session::WorkbookSession session;
  // Two frozen columns of the default width.
  const float col = model::kDefaultColPx;
  // The frozen columns end at 2 * col. Row 5 is the same in each case, so only the horizontal
  // placement differs.
  const std::vector<model::SheetChart> charts = {
      cell_chart(1, 5, 100, 40),  // starts in the frozen columns: not shifted, cut at their edge
      cell_chart(3, 5, 100, 40),  // scrolled: shifted by the viewport's x, cut from the left at that edge
      cell_chart(2, 5, 40, 40),   // scrolled behind the frozen columns: left out
  };
  // With the viewport's x at 100, the last chart would span 2 * col - 100 to 2 * col - 60, which
  // lies wholly under the frozen columns.
  const Render out = render_frames(session, charts, render::Rect{100, 0, 400, 300}, 0, 2);
  ASSERT_TRUE(out.result.has_value());
  ASSERT_EQ(out.regions.size(), 2u);
  EXPECT_EQ(out.regions[0].frame.x, col);
  // The frame starts at col and is cut at 2 * col, which leaves one column's width. The y of 100
  // is five default rows down.
  EXPECT_EQ(out.regions[0].clip, (render::Rect{col, 100, 2 * col - col, 40}));
  EXPECT_TRUE(out.regions[0].anchored_to_cells);
  EXPECT_EQ(out.regions[1].frame.x, static_cast<float>(3.0 * col - 100));
  EXPECT_FLOAT_EQ(out.regions[1].clip.x, 2 * col);
  // The shifted frame ends at 3 * col - 100 + 100 = 3 * col and is visible from 2 * col on, so one
  // column's width is left.
  EXPECT_FLOAT_EQ(out.regions[1].clip.width, col);
}

TEST(RenderChartFrames, PlaceholdersAreDrawnWhateverTheBudget) {
  session::WorkbookSession session;
  // Five commands a placeholder: more of them than the budget has operations.
  const std::vector<model::SheetChart> charts(13108, absolute_chart("xl/charts/chart1.xml", 0, 0, 10, 10));
  const Render out = render_frames(session, charts, render::Rect{0, 0, 100, 100});
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.commands.size(), 13108u * 5);
  EXPECT_EQ(out.regions.size(), 13108u);
}

TEST(RenderChartFrames, ChartsPastTheBudgetArePlaceholders) {
  session::WorkbookSession session;
  with_parts(session, {{"xl/charts/chart1.xml", chart_part(bar_plot("clustered", true), "Sales")}});
  // Identical charts at one spot make every drawn chart cost the same, so the budget runs out at
  // some point along the list. The exact point is not pinned, only that it falls inside the list.
  const std::vector<model::SheetChart> charts(8000, absolute_chart("xl/charts/chart1.xml", 0, 0, 200, 100));
  const Render out = render_frames(session, charts, render::Rect{0, 0, 300, 200});
  ASSERT_TRUE(out.result.has_value());
  ASSERT_EQ(out.regions.size(), charts.size());
  // Drawn charts first, then placeholders only: none half drawn.
  const auto first_placeholder = std::find_if(out.regions.begin(), out.regions.end(),
                                              [](const render::ChartRegion& r) { return r.placeholder; });
  // These two checks make sure that at least one chart was drawn and at least one was not;
  // otherwise the checks below would prove nothing.
  ASSERT_NE(first_placeholder, out.regions.begin());
  ASSERT_NE(first_placeholder, out.regions.end());
  EXPECT_TRUE(std::all_of(first_placeholder, out.regions.end(), [](const render::ChartRegion& r) {
    return r.placeholder && r.note.ends_with(", not shown");
  }));
  // A drawn chart's note lacks the suffix that screen text for a placeholder carries.
  EXPECT_FALSE(out.regions.front().note.ends_with(", not shown"));
  const size_t placeholders = static_cast<size_t>(out.regions.end() - first_placeholder);
  // Each placeholder is a fill, four border lines, the chart's title and one
  // caption line.
  ASSERT_GT(out.commands.size(), placeholders * 7);
  // What remains after taking seven commands per placeholder belongs to the drawn charts, and only
  // that part is held to the budget.
  EXPECT_LE(out.commands.size() - placeholders * 7, kChartOpBudget);
  // The last chart is a placeholder, so the list ends with its title and then its caption.
  const auto& title = std::get<render::Text>(out.commands[out.commands.size() - 2]);
  EXPECT_EQ(title.text.view(), "Sales");
  EXPECT_TRUE(title.bold);
  const auto& caption = std::get<render::Text>(out.commands.back());
  EXPECT_EQ(caption.text.view(), "Column chart not drawn");
}

TEST(RenderChartFrames, DrawnGatedMissingAndUnreadableCharts) {
  session::WorkbookSession session;
  // Each part sets up one outcome: drawn, refused for its grouping, unreadable because the XML
  // breaks off, and drawn although its path is stored with a leading slash. No entry exists for
  // chart4, which makes it the missing one.
  with_parts(session, {{"xl/charts/chart1.xml", chart_part(bar_plot("clustered", true), "Sales")},
                       {"xl/charts/chart2.xml", chart_part(bar_plot("stacked"))},
                       {"xl/charts/chart3.xml", "<c:chartSpace"},
                       {"/xl/charts/chart5.xml", chart_part(bar_plot())}});
  const std::vector<model::SheetChart> charts = {
      absolute_chart("xl/charts/chart1.xml", 0, 0, 300, 200, 0), absolute_chart("xl/charts/chart2.xml", 0, 0, 300, 200, 1),
      absolute_chart("xl/charts/chart3.xml", 0, 0, 300, 200, 2), absolute_chart("xl/charts/chart4.xml", 0, 0, 300, 200, 3),
      absolute_chart("xl/charts/chart5.xml", 0, 0, 300, 200, 4)};
  const Render out = render_frames(session, charts, render::Rect{0, 0, 400, 300});
  ASSERT_TRUE(out.result.has_value());
  ASSERT_EQ(out.regions.size(), 5u);
  EXPECT_EQ(out.regions[0].note, "Sales, column chart, 1 series, 2 categories");
  EXPECT_FALSE(out.regions[0].placeholder);
  // A refused chart has still been parsed, so its note gives kind and counts before the suffix.
  // Charts without a model, as in the next two regions, can only say "Chart".
  EXPECT_EQ(out.regions[1].note, "Untitled chart, column chart, 1 series, 2 categories, not shown");
  EXPECT_TRUE(out.regions[1].placeholder);
  EXPECT_EQ(out.regions[2].note, "Chart, not shown");
  EXPECT_EQ(out.regions[3].note, "Chart, not shown");
  EXPECT_EQ(out.regions[4].note, "Untitled chart, column chart, 1 series, 2 categories");
  // The drawn chart: its background, its title, and a legend entry per
  // point (one series of a vary-colours column plot), swatch before text.
  const auto& background = std::get<render::FillRect>(out.commands[0]);
  EXPECT_EQ(background.color.view(), "#FFFFFF");
  EXPECT_EQ(std::get<render::Text>(out.commands[1]).text.view(), "Sales");
  // Then the plot (axes, two columns), then the legend, then the placeholder.
  size_t placeholder = 2;
  // Finds where the first chart's commands end. The second chart is refused, so its placeholder
  // fill is the first command that is not part of the drawn chart.
  while (placeholder < out.commands.size() &&
         !(std::holds_alternative<render::FillRect>(out.commands[placeholder]) &&
           std::get<render::FillRect>(out.commands[placeholder]).color.view() == kPlaceholderFill)) {
    ++placeholder;
  }
  // The drawn chart needs at least eight commands: background, title, two columns and four for the
  // legend. This also keeps `placeholder - 4` below from wrapping round.
  ASSERT_GE(placeholder, 6u + 2);
  ASSERT_LT(placeholder, out.commands.size());
  // Each column takes its point's colour, as the legend shows.
  std::vector<std::string> columns;
  // Starts after the background and title and stops before the four legend commands, since the
  // legend's swatches are FillRects too and would be counted as columns.
  for (size_t k = 2; k < placeholder - 4; ++k) {
    const auto* bar = std::get_if<render::FillRect>(&out.commands[k]);
    if (bar) columns.emplace_back(bar->color.view());
  }
  EXPECT_EQ(columns, (std::vector<std::string>{"#4472C4", "#ED7D31"}));
  const size_t legend = placeholder - 4;
  EXPECT_EQ(std::get<render::FillRect>(out.commands[legend]).color.view(), "#4472C4");
  EXPECT_EQ(std::get<render::Text>(out.commands[legend + 1]).text.view(), "a");
  EXPECT_EQ(std::get<render::FillRect>(out.commands[legend + 2]).color.view(), "#ED7D31");
  EXPECT_EQ(std::get<render::Text>(out.commands[legend + 3]).text.view(), "b");
  // Parsed once each; the unreadable part is not kept.
  EXPECT_EQ(session.chart_cache.with([](session::ParsedChartCache& cache) { return cache.size(); }), 3u);
  // Each placeholder says which chart it stands for, and why when a kind of
  // chart is refused or its part cannot be read.
  std::multiset<std::string> captions;
  for (const render::DrawCommand& command : out.commands) {
    const auto* text = std::get_if<render::Text>(&command);
    // The colour picks out placeholder captions and leaves aside the drawn chart's own text.
    if (text && text->color.view() == kCaptionColour) captions.emplace(text->text.view());
  }
  EXPECT_EQ(captions, (std::multiset<std::string>{"Column chart not drawn", "(stacked chart grouping)",
                                                  "Chart not drawn", "(its chart part is missing)",
                                                  "Chart not drawn", "(its chart part cannot be read)"}));
}

TEST(GateChart, FamiliesGroupingAxesAndLabels) {
  // Every plot gets one series of four values and no category labels, so the "4 categories" in the
  // notes comes from the number of values.
  auto plot = [](std::string kind, std::vector<std::string> ids = {}) {
    charts::ChartPlot p{.kind = std::move(kind), .axis_ids = std::move(ids)};
    p.series.emplace_back();
    p.series.back().values = {1, 2, 3, 4};
    return p;
  };
  auto axis = [](std::string kind, std::string id, std::optional<double> log = std::nullopt) {
    return charts::ChartAxis{.kind = std::move(kind), .id = std::move(id), .log_base = log};
  };
  struct Case {
    const char* name;
    std::vector<charts::ChartPlot> plots;
    std::vector<charts::ChartAxis> axes;
    std::string family;
    // Empty means that the gate must let the chart through.
    std::optional<std::string> refusal;  // the placeholder's note
  };
  // The same two value axes pass for a scatter chart and are refused for a line chart, so the rule
  // depends on the family. An unknown family is refused with a note that has no counts, and an
  // empty family leaves two spaces in its note.
  const std::vector<Case> cases = {
      {"column", {plot("column", {"1", "2"})}, {axis("category", "1"), axis("value", "2")}, "column", {}},
      {"unknown plot family", {plot("funnel")}, {}, "column", "Untitled chart, funnel chart, not shown"},
      {"no plots, unknown own family", {}, {}, "", "Untitled chart,  chart, not shown"},
      {"stacked", {[&] { auto p = plot("column"); p.grouping = "percentStacked"; return p; }()}, {}, "column",
       "Untitled chart, column chart, 1 series, 4 categories, not shown"},
      {"scatter with x and y", {plot("scatter", {"1", "2"})}, {axis("value", "1"), axis("value", "2")}, "scatter", {}},
      {"scatter with a third value axis", {plot("scatter", {"1", "2"})},
       {axis("value", "1"), axis("value", "2"), axis("value", "3")}, "scatter",
       "Untitled chart, scatter chart, 1 series, 4 categories, not shown"},
      {"line with two value axes", {plot("line", {"1", "2"})}, {axis("value", "1"), axis("value", "2")}, "line",
       "Untitled chart, line chart, 1 series, 4 categories, not shown"},
      {"plots on different axes", {plot("line", {"1", "2"}), plot("column", {"1", "3"})},
       {axis("category", "1"), axis("value", "2")}, "line",
       "Untitled chart, combo chart, 2 series, 4 categories, not shown"},
      {"logarithmic axis", {plot("line")}, {axis("value", "2", 10.0)}, "line",
       "Untitled chart, line chart, 1 series, 4 categories, not shown"},
  };
  for (const Case& c : cases) {
    // Names the table row in a failure, since all rows share the same checks.
    SCOPED_TRACE(c.name);
    charts::ChartModel chart;
    chart.primary_kind = c.family;
    chart.plots = c.plots;
    // Rows without axes leave the model's own default in place instead of assigning an empty list.
    if (!c.axes.empty()) chart.all_axes = c.axes;
    const std::optional<ChartRenderError> refusal = gate_chart(chart, "c.xml");
    EXPECT_EQ(refusal.has_value(), c.refusal.has_value());
    // A mismatch above does not stop the test, so both values are checked before either is
    // dereferenced.
    if (refusal && c.refusal) {
      EXPECT_EQ(placeholder_note(&chart, *refusal), *c.refusal);
    }
  }
}

TEST(ChartSummary, KindLabelsAndCounts) {
  charts::ChartModel chart;
  chart.title = "";
  chart.primary_kind = "pie";
  chart.plots = {charts::ChartPlot{.kind = "ofPie"}};
  EXPECT_EQ(chart_summary(chart), "Untitled chart, pie chart, 0 series, 0 categories");
  // With the plot's own kind empty, the label falls back to the chart's primary kind.
  chart.plots[0].kind = "";
  chart.primary_kind = "doughnut";
  EXPECT_EQ(chart_summary(chart), "Untitled chart, doughnut chart, 0 series, 0 categories");
  chart.title = "T";
  chart.series.emplace_back();
  // There are no categories and no y values here, so the 7 in the summary comes from the x values.
  chart.series.back().x_values = std::vector<double>(7, 1);
  chart.plots[0].series.resize(3);  // the flat list counts first
  EXPECT_EQ(chart_summary(chart), "T, doughnut chart, 1 series, 7 categories");
  EXPECT_TRUE(is_known_chart_family("ofPie"));
  // The lookup is case sensitive.
  EXPECT_FALSE(is_known_chart_family("Pie"));
}

TEST(ParsedChartCache, ReusedUntilBytesOrGenerationChange) {
  session::WorkbookSession session;
  const std::string part = chart_part(bar_plot(), "One");
  auto first = get_parsed_chart(session, "xl/charts/chart1.xml", part, "Sheet1");
  ASSERT_TRUE(first);
  // Compares pointers, so equality means the same parsed object came back rather than an equal one
  // parsed again.
  EXPECT_EQ(get_parsed_chart(session, "xl/charts/chart1.xml", part, "Sheet1"), first);
  // The sheet is part of what identifies an entry, so the same path and bytes are parsed anew for
  // another sheet.
  EXPECT_NE(get_parsed_chart(session, "xl/charts/chart1.xml", part, "Sheet2"), first);
  const std::string changed = chart_part(bar_plot(), "Two");
  auto second = get_parsed_chart(session, "xl/charts/chart1.xml", changed, "Sheet1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->title, "Two");
  // A new generation makes the entry stale although its bytes are the same: the pointer changes
  // while the contents still compare equal.
  session.generation += 1;
  auto third = get_parsed_chart(session, "xl/charts/chart1.xml", changed, "Sheet1");
  EXPECT_NE(third, second);
  EXPECT_EQ(*third, *second);
  EXPECT_EQ(first->title, "One");  // a share outlives its entry
  EXPECT_FALSE(get_parsed_chart(session, "xl/charts/bad.xml", "not xml", "Sheet1"));
  // One entry for Sheet1 and one for Sheet2. New bytes and a new generation replaced the Sheet1
  // entry instead of adding to it, and the failed parse left nothing behind.
  EXPECT_EQ(session.chart_cache.with([](session::ParsedChartCache& cache) { return cache.size(); }), 2u);
  // Both pairs join to "abc", so the key has to keep the boundary between its two parts.
  EXPECT_NE(parsed_chart_key("ab", "c"), parsed_chart_key("a", "bc"));
}

// Two series over Data!B1:B2 and Data!C1:C2, each with an authored cache of 3 and 7.
std::string cached_bar_plot(const std::string& extra = "") {
  std::string series;
  for (const char* column : {"B", "C"}) {
    series += std::string("<c:ser><c:idx val=\"0\"/><c:order val=\"0\"/><c:val><c:numRef><c:f>Data!$") + column +
              "$1:$" + column + "$2</c:f><c:numCache><c:formatCode>General</c:formatCode><c:ptCount val=\"2\"/>"
              "<c:pt idx=\"0\"><c:v>3</c:v></c:pt><c:pt idx=\"1\"><c:v>7</c:v></c:pt></c:numCache></c:numRef>"
              "</c:val></c:ser>";
  }
  // `extra` goes after the series and before the axis ids.
  return "<c:barChart><c:barDir val=\"col\"/><c:grouping val=\"clustered\"/>" + series + extra +
         "<c:axId val=\"1\"/><c:axId val=\"2\"/></c:barChart>"
         "<c:catAx><c:axId val=\"1\"/></c:catAx><c:valAx><c:axId val=\"2\"/></c:valAx>";
}

TEST(ParsedChartCache, CachesFollowTheLiveCells) {
  session::WorkbookSession session;
  model::SheetModel data;
  data.name = "Data";
  // Keys are row then column, both from 0, so these are B1 and B2. Column C is left without cells
  // on purpose.
  data.cells[model::CellKey{0, 1}].value = model::CellValue::number(30);
  data.cells[model::CellKey{1, 1}].value = model::CellValue::number(70);
  // The sheet has to be in the model before the chart is parsed, because the live values are read
  // at that point.
  session.model.sheets.push_back(std::move(data));
  // The first series reads its cells; the second's cells are empty, so it keeps its authored values.
  auto chart = get_parsed_chart(session, "xl/charts/chart1.xml", chart_part(cached_bar_plot()), "Sheet1");
  ASSERT_TRUE(chart);
  ASSERT_EQ(chart->plots.at(0).series.size(), 2u);
  EXPECT_EQ(chart->plots[0].series[0].values, (std::vector<double>{30, 70}));
  EXPECT_EQ(chart->plots[0].series[1].values, (std::vector<double>{3, 7}));
  // Parts with external data are read as authored.
  chart = get_parsed_chart(session, "xl/charts/chart2.xml",
                           chart_part(cached_bar_plot()) + "<!-- externalData -->", "Sheet1");
  ASSERT_TRUE(chart);
  // The marker was only an XML comment, so the text in the part is enough to keep 3 and 7 here,
  // although B1 and B2 still hold 30 and 70.
  EXPECT_EQ(chart->plots.at(0).series.at(0).values, (std::vector<double>{3, 7}));
}

TEST(ChartContentHash, BytesThenTheirCount) {
  // The count 3 follows the text as eight bytes, lowest first. The explicit length of 8 is needed
  // because a string built from the literal alone would stop at the first zero byte.
  EXPECT_EQ(chart_content_hash("abc"), siphash13(0, 0, std::string("abc") + std::string("\x03\0\0\0\0\0\0\0", 8)));
  EXPECT_NE(chart_content_hash("abc"), chart_content_hash("abd"));
}

}  // namespace chart_frames_test
}  // namespace cmx::chart_layout
