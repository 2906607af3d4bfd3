// Building a sheet's display list: gridlines, frozen panes, overflow, borders, merges and alignment.
#include <gtest/gtest.h>

#include "model/grid_metrics.h"
#include "render/painter.h"
#include "render/sheet_builder.h"
#include "render/viewport.h"
#include "render_test_util.h"

namespace cmx::render {
namespace {

using model::CellValue;
using testing::add_style;
using testing::commands_of;
using testing::one_sheet;
using testing::put;
using testing::range;

TEST(SheetBuilder, EmptySheetIsBackgroundAndGridlines) {
  model::WorkbookModel wb = one_sheet();
  // Default columns are a little over 64 pixels wide, so column C starts near 128, just inside
  // 130, and is included. Three columns have four edges.
  const Rect viewport{0, 0, 130, 40};
  DisplayList list = testing::build_list(wb, 0, viewport);
  ASSERT_FALSE(list.commands.empty());
  // The background must be the first command, because later ones paint over it.
  const auto* background = std::get_if<FillRect>(&list.commands[0]);
  ASSERT_NE(background, nullptr);
  EXPECT_EQ(background->color.view(), "#ffffff");
  EXPECT_EQ(background->width, 130);
  // Columns A to C, rows 1 to 3 (row 3 starts at y = 40, the bottom edge).
  EXPECT_EQ(list.col_edges.size(), 4u);
  EXPECT_EQ(list.row_edges.size(), 4u);
  // One line per edge, and no other line: with the background that makes 1 + 4 + 4 = 9 commands in
  // all.
  EXPECT_EQ(commands_of<Line>(list).size(), list.col_edges.size() + list.row_edges.size());
  EXPECT_EQ(list.commands.size(), 1 + list.col_edges.size() + list.row_edges.size());
  // Without frozen rows the shown rows follow each other from first_row, and no list of indices is
  // given. The next test has a gap between rows and needs one.
  EXPECT_FALSE(list.row_indices.has_value());

  // One frozen row and one frozen column give two dividers, which come last in the list and so
  // paint over the gridlines.
  wb.sheets[0].freeze_pane = model::FreezePane{1, 1, model::CellRef{1, 1}};
  DisplayList frozen = testing::build_list(wb, 0, viewport);
  std::vector<const Line*> lines = commands_of<Line>(frozen);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2]->color.view(), "#8a8a8a");
  EXPECT_EQ(lines.back()->width, 2);

  // A sheet index past the end: one white rectangle of the viewport's size.
  DisplayList none = testing::build_list(wb, 1, viewport);
  EXPECT_EQ(none.commands.size(), 1u);
  EXPECT_TRUE(none.row_edges.empty());
}

TEST(SheetBuilder, FrozenRowsStayAndTheRestScrolls) {
  model::WorkbookModel wb = one_sheet();
  model::SheetModel& sheet = wb.sheets[0];
  sheet.default_row_height = 15;  // 20 pixels
  sheet.freeze_pane = model::FreezePane{2, 0, model::CellRef{2, 0}};
  // The view starts at y = 100, but the two frozen rows cover its first 40 pixels, so the
  // scrolling part begins at 140. It shows rows 7 to 9 in the 60 pixels left, and row 10, which
  // starts on the bottom edge, is counted too.
  DisplayList list = testing::build_list(wb, 0, Rect{0, 100, 64, 100});
  ASSERT_TRUE(list.row_indices.has_value());
  // Rows 0 and 1 at 0..40, then the row at sheet y = 140 (row 7) at 40.
  const std::vector<uint32_t> expected{0, 1, 7, 8, 9, 10};
  EXPECT_EQ(*list.row_indices, expected);
  EXPECT_EQ(list.row_edges.front(), 0);
  // Edges are positions in the image, not in the sheet: row 7 lies at 140 in the sheet but runs
  // from 40 to 60 here.
  EXPECT_EQ(list.row_edges[2], 40);
  EXPECT_EQ(list.row_edges[3], 60);
  // This names the first row shown, which is the first frozen one and not row 7, where scrolling
  // begins.
  EXPECT_EQ(list.first_row, 0u);
}

TEST(SheetBuilder, ZeroDefaultRowHeightBuildsNoRunawayTracks) {
  // A measured row, then a zero default height below it: the viewport
  // reaching past row 1 must not make a million rows.
  model::WorkbookModel wb = one_sheet();
  model::SheetModel& sheet = wb.sheets[0];
  // With no height below row 0 the edges stop at 20 pixels and never reach the bottom at 200.
  // Adding rows until the bottom is reached would walk the whole grid.
  sheet.default_row_height = 0;
  sheet.row_heights[0] = 15;
  put(sheet, 0, 0, CellValue::text("top"));
  DisplayList list = testing::build_list(wb, 0, Rect{0, 0, 64, 200});
  EXPECT_LE(list.row_edges.size(), 3u);
  EXPECT_LE(list.commands.size(), 10u);
  EXPECT_EQ(commands_of<Text>(list).size(), 1u);
}

// The text sits in B1 and the number in E1. Left-aligned text may run over C1 and D1, from col to
// 4 × col; right-aligned text runs back over A1, from 0 to 2 × col; centred text does both.
// Wrapped text and numbers keep to B1, from col to 2 × col.
TEST(SheetBuilder, OverflowStopsAtTheFirstOccupiedNeighbour) {
  model::WorkbookModel wb = one_sheet();
  model::SheetModel& sheet = wb.sheets[0];
  const uint32_t left = add_style(wb.styles, model::CellXf{.alignment = model::Alignment{.h = model::HorizontalAlignment::Left}});
  const uint32_t right = add_style(wb.styles, model::CellXf{.alignment = model::Alignment{.h = model::HorizontalAlignment::Right}});
  const uint32_t center = add_style(wb.styles, model::CellXf{.alignment = model::Alignment{.h = model::HorizontalAlignment::Center}});
  const uint32_t wrap = add_style(wb.styles, model::CellXf{.alignment = model::Alignment{.wrap_text = true}});
  const float col = model::kDefaultColPx;
  // The last two fields are the expected left and right ends of the clip of B1's text.
  struct Case {
    const char* name;
    std::optional<uint32_t> style;
    CellValue value;
    float clip_x, clip_right;
  } cases[] = {
      {"left", left, CellValue::text("a long text in B1"), col, 4 * col},
      {"general_text", std::nullopt, CellValue::text("a long text in B1"), col, 4 * col},
      {"right", right, CellValue::text("a long text in B1"), 0, 2 * col},
      {"center", center, CellValue::text("a long text in B1"), 0, 4 * col},
      {"wrap", wrap, CellValue::text("a long text in B1"), col, 2 * col},
      {"number", std::nullopt, CellValue::number(123456789), col, 2 * col},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cells of the case before must go, or their styles and values would mix with this one's.
    sheet.cells.clear();
    put(sheet, 0, 1, c.value, c.style);
    put(sheet, 0, 2, CellValue::text(""));  // an empty text leaves C1 free
    // The occupied neighbour that stops the overflow. It also adds a text of its own, which the
    // count below includes.
    put(sheet, 0, 4, CellValue::number(5));
    // Six columns reach past E1, so the image's edge cannot be what ends a clip at 4 × col.
    DisplayList list = testing::build_list(wb, 0, Rect{0, 0, 6 * col, 40});
    std::vector<const Text*> texts = commands_of<Text>(list);
    // The wrapping cell's text breaks into two lines in its one column.
    ASSERT_EQ(texts.size(), c.style == wrap ? 3u : 2u);
    EXPECT_FLOAT_EQ(texts[0]->clip.x, c.clip_x);
    EXPECT_FLOAT_EQ(texts[0]->clip.x + texts[0]->clip.width, c.clip_right);
  }
}

TEST(SheetBuilder, BordersYieldToTheNeighboursEdge) {
  model::WorkbookModel wb = one_sheet();
  model::SheetModel& sheet = wb.sheets[0];
  // A1 and A2 both use this border, so A1's medium bottom and A2's thin top meet at y = 20. One
  // line is drawn there, and the heavier edge does not win.
  wb.styles.borders.push_back(model::Border{.top = model::BorderEdge{model::BorderStyle::Thin},
                                            .bottom = model::BorderEdge{model::BorderStyle::Medium}});
  wb.styles.borders.push_back(model::Border{.left = model::BorderEdge{model::BorderStyle::Hair,
                                                                       model::Color{model::RgbColor{"#00ff00"}}}});
  // The border is an index into wb.styles.borders, so it depends on the order of the two push_back
  // calls above.
  const uint32_t boxed = add_style(wb.styles, model::CellXf{.border = 0});
  const uint32_t hair = add_style(wb.styles, model::CellXf{.border = 1});
  put(sheet, 0, 0, CellValue::number(1), boxed);
  put(sheet, 1, 0, CellValue::number(2), boxed);
  put(sheet, 3, 0, CellValue::number(3), hair);
  DisplayList list = testing::build_list(wb, 0, Rect{0, 0, 64, 100});
  std::vector<const Line*> borders;
  for (const Line* line : commands_of<Line>(list)) {
    // Gridlines are lines too and are told apart by their colour. A border of the same colour
    // would be lost here.
    if (line->color.view() != "#d4d4d4") borders.push_back(line);
  }
  // A1: top only (its bottom yields to A2's top); A2: top and bottom; A4: left.
  ASSERT_EQ(borders.size(), 4u);
  // Rows are 20 pixels high, so the tops of A1 and A2 lie at 0 and 20, and A2's bottom at 40.
  EXPECT_EQ(borders[0]->y1, 0);
  EXPECT_EQ(borders[1]->y1, 20);
  EXPECT_EQ(borders[2]->y1, 40);
  // The medium edge is 2 wide. The edges of this border name no colour and come out black.
  EXPECT_EQ(borders[2]->width, 2);
  EXPECT_EQ(borders[0]->color.view(), "#000000");
  EXPECT_EQ(borders[3]->style->view(), "dotted");
  EXPECT_EQ(borders[3]->color.view(), "#00ff00");
  // Equal x values make the line vertical, as a left edge must be.
  EXPECT_EQ(borders[3]->x1, borders[3]->x2);
}

TEST(SheetBuilder, MergedCellsFillTheWholeRangeAndHideTheirOtherCells) {
  model::WorkbookModel wb = one_sheet();
  model::SheetModel& sheet = wb.sheets[0];
  wb.styles.fills.push_back(model::SolidFill{model::Color{model::RgbColor{"#ffcc00"}}});
  const uint32_t filled = add_style(wb.styles, model::CellXf{.fill = 0});
  sheet.merges.push_back(range(0, 0, 1, 1));
  put(sheet, 0, 0, CellValue::text("merged"), filled);
  put(sheet, 1, 1, CellValue::text("hidden"));
  DisplayList list = testing::build_list(wb, 0, Rect{0, 0, 200, 100});
  std::vector<const FillRect*> fills = commands_of<FillRect>(list);
  // The first fill is the sheet's background, the second that of the merged range. B2 adds none.
  ASSERT_EQ(fills.size(), 2u);
  // The fill covers two columns and two rows of 20 pixels, although the style belongs to A1 alone.
  EXPECT_FLOAT_EQ(fills[1]->width, 2 * model::kDefaultColPx);
  EXPECT_EQ(fills[1]->height, 40);
  std::vector<const Text*> texts = commands_of<Text>(list);
  // B2 still holds its text in the model, but the merge covers it, so A1's text is the one drawn.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0]->text.view(), "merged");
  // A tall merged label paints within the image (its clip reaches far below).
  sheet.merges[0] = range(0, 0, 99999, 0);
  // The merge now spans 100000 rows, about 2000000 pixels at 20 each, while the image must keep
  // the viewport's 100.
  RgbaImage image = testing::paint(testing::build_list(wb, 0, Rect{0, 0, 100, 100}));
  EXPECT_EQ(image.height, 100u);
}

TEST(SheetBuilder, AlignmentByValueHyperlinksAndNumberFormatColours) {
  model::WorkbookModel wb = one_sheet();
  model::SheetModel& sheet = wb.sheets[0];
  wb.styles.num_fmts.push_back(model::CustomNumFmt{164, "0;[Red]-0"});
  // A number format is referred to by its id, 164, not by its place in num_fmts. The format's
  // second section applies to negative numbers, so -4 comes out red with its own minus sign.
  const uint32_t red_negative = add_style(wb.styles, model::CellXf{.num_fmt_id = 164});
  put(sheet, 0, 0, CellValue::boolean(true));
  put(sheet, 1, 0, CellValue::error(model::CellErrorCode::Div0));
  put(sheet, 2, 0, CellValue::number(-4), red_negative);
  put(sheet, 3, 0, CellValue::text("link"));
  sheet.hyperlinks.push_back(model::SheetHyperlink{range(3, 0, 3, 0), "https://example.com"});
  // This link lies on B6, which holds no cell. Its display text is drawn instead and makes the
  // fifth text below.
  sheet.hyperlinks.push_back(model::SheetHyperlink{range(5, 1, 5, 1), std::nullopt, std::string("B9"),
                                                   std::nullopt, std::string("shown")});
  DisplayList list = testing::build_list(wb, 0, Rect{0, 0, 200, 160});
  std::vector<const Text*> texts = commands_of<Text>(list);
  ASSERT_EQ(texts.size(), 5u);
  // With no alignment in the style the value's type decides: a boolean is centred and a number
  // goes to the right.
  EXPECT_EQ(texts[0]->align, TextAlign::Center);
  EXPECT_EQ(texts[0]->text.view(), "TRUE");
  EXPECT_EQ(texts[1]->align, TextAlign::Left);
  EXPECT_EQ(texts[2]->align, TextAlign::Right);
  EXPECT_EQ(texts[2]->color.view(), "#FF0000");
  EXPECT_EQ(texts[2]->text.view(), "-4");
  // The link's cell has no style of its own; the colour and the underline come from the hyperlink.
  EXPECT_EQ(texts[3]->color.view(), "#0563c1");
  EXPECT_TRUE(texts[3]->underline);
  EXPECT_EQ(texts[4]->text.view(), "shown");
  // B6 spans y = 100 to 120, and its baseline sits a little under 5 pixels above the bottom edge.
  EXPECT_FLOAT_EQ(texts[4]->y, 120 - 4.9333334f);
  EXPECT_EQ(list.link_areas.size(), 2u);
}

TEST(Viewport, RangeRectsAndScaling) {
  model::WorkbookModel wb = one_sheet();
  model::SheetModel& sheet = wb.sheets[0];
  sheet.col_widths[0] = 20;
  // Heights are given in points: 30 points are 40 pixels at 96 pixels to 72 points.
  sheet.row_heights[0] = 30;
  // The expected edge is taken from the grid metrics, so the test need not repeat the conversion
  // of column widths to pixels.
  const model::GridMetrics m = model::compute_grid_metrics(sheet, wb.styles);
  const Rect a1 = range_pixel_rect(sheet, wb.styles, range(0, 0, 0, 0));
  EXPECT_FLOAT_EQ(a1.width, m.col_edges[1]);
  EXPECT_FLOAT_EQ(a1.height, 40);
  // B2:C3 starts where the resized first column and row end, but its own two columns and two rows
  // keep their default sizes.
  const Rect b2c3 = range_pixel_rect(sheet, wb.styles, range(1, 1, 2, 2));
  EXPECT_FLOAT_EQ(b2c3.x, m.col_edges[1]);
  EXPECT_FLOAT_EQ(b2c3.y, 40);
  EXPECT_FLOAT_EQ(b2c3.width, 2 * model::kDefaultColPx);
  EXPECT_FLOAT_EQ(b2c3.height, 40);

  put(sheet, 0, 0, CellValue::text("x"));
  sheet.hyperlinks.push_back(model::SheetHyperlink{range(0, 0, 0, 0), "https://example.com"});
  DisplayList list = testing::build_list(wb, 0, Rect{0, 0, 100, 50});
  // The original list is kept, as the checks below compare the scaled one with it.
  DisplayList scaled = scale_display_list(list, 2);
  EXPECT_EQ(scaled.width, 200);
  EXPECT_EQ(scaled.row_edges.back(), 2 * list.row_edges.back());
  // This is a row index, not a length, so scaling must leave it alone while the edges double.
  EXPECT_EQ(scaled.first_row, list.first_row);
  EXPECT_EQ(scaled.link_areas.size(), 1u);
  const Text* text = commands_of<Text>(scaled).at(0);
  // Font sizes scale too: the default of 11 points becomes 22.
  EXPECT_EQ(text->size, 22);
  EXPECT_EQ(commands_of<Line>(scaled).at(0)->width, 2);
}

TEST(Viewport, RequestChecks) {
  model::WorkbookModel wb = one_sheet();
  // An empty error means that the request is accepted.
  struct Case {
    const char* name;
    RenderOptions options;
    std::optional<RenderRequestError> error;
  } cases[] = {
      {"default_a1_z50", RenderOptions{}, std::nullopt},
      {"zero_scale", RenderOptions{.scale = 0}, RenderRequestError::BadScale},
      {"nan_scale", RenderOptions{.scale = std::nanf("")}, RenderRequestError::BadScale},
      {"inverted", RenderOptions{.range = range(5, 0, 1, 0)}, RenderRequestError::InvertedRange},
      {"too_wide", RenderOptions{.range = range(0, 0, 0, 300)}, RenderRequestError::TooLarge},
      {"too_many_cells", RenderOptions{.scale = 0.05f, .range = range(0, 0, 9999, 99)}, RenderRequestError::TooManyCells},
      {"area", RenderOptions{.scale = 1, .range = range(0, 0, 700, 250)}, RenderRequestError::AreaTooLarge},
  };
  // The sizes are picked to trip one limit each. "too_wide" asks for 301 columns, about 19267
  // pixels; "too_many_cells" for 10000 × 100, a million cells, kept small by its scale; "area" for
  // 701 × 251, which is 175951 cells and within the cell cap, but about 14020 by 16067 pixels.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = render_viewport(wb, 0, c.options);
    if (c.error) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().error, *c.error);
      EXPECT_FALSE(v.error().message.empty());
    } else {
      ASSERT_TRUE(v.has_value()) << v.error().message;
    }
  }
  // An empty sheet has no used range, so the default is A1:Z50: 26 columns, and 50 rows of 20
  // pixels make 1000.
  auto def = render_viewport(wb, 0, RenderOptions{});
  EXPECT_FLOAT_EQ(def->width, 26 * model::kDefaultColPx);
  EXPECT_FLOAT_EQ(def->height, 50 * 20);
  // The limit is in image pixels and the viewport in sheet pixels, so 100 at scale 2 leaves a
  // width of 50.
  auto cropped = render_viewport(wb, 0, RenderOptions{.scale = 2, .max_width = 100});
  EXPECT_FLOAT_EQ(cropped->width, 50);
  EXPECT_EQ(render_viewport(wb, 0, RenderOptions{.scale = -1}).error().message,
            "scale must be a positive number, got -1");
}

// Places a chart by its pixel box: top-left corner x, y and size w, h. The part names lead nowhere
// by themselves; the test below uses a session without a package.
model::SheetChart chart_at(double x, double y, double w, double h) {
  model::SheetChart chart;
  chart.part = "xl/charts/chart1.xml";
  chart.drawing = "xl/drawings/drawing1.xml";
  // Drawing anchors are measured in EMU, 914400 to the inch, which is 9525 per pixel at 96 pixels
  // to the inch. An x of 80 is stored as 762000.
  constexpr double kEmu = 9525;
  chart.anchor = model::AbsoluteAnchor{{static_cast<int64_t>(x * kEmu), static_cast<int64_t>(y * kEmu)},
                                       {static_cast<int64_t>(w * kEmu), static_cast<int64_t>(h * kEmu)}};
  return chart;
}

TEST(SheetBuilder, ChartFramesAfterTextsBeforeDividers) {
  model::WorkbookModel wb = one_sheet();
  model::SheetModel& sheet = wb.sheets[0];
  put(sheet, 0, 0, CellValue::text("label"));
  sheet.freeze_pane = model::FreezePane{1, 1, model::CellRef{1, 1}};
  sheet.charts.push_back(chart_at(80, 30, 100, 60));
  session::WorkbookSession session;  // no source package: the chart is a placeholder
  auto built = build_display_list(wb, 0, Rect{0, 0, 300, 200}, session, "Sheet1");
  ASSERT_TRUE(built.has_value());
  const std::vector<DrawCommand>& commands = built->commands;
  // If no placeholder is found its index stays 0, and the ASSERT_GT below then fails, as no index
  // is less than 0.
  size_t last_cell_text = 0, placeholder = 0;
  for (size_t i = 0; i < commands.size(); ++i) {
    if (const auto* text = std::get_if<Text>(&commands[i]); text && text->text.view() == "label") last_cell_text = i;
    if (const auto* fill = std::get_if<FillRect>(&commands[i]); fill && fill->color.view() == "#f2f2f2") placeholder = i;
  }
  ASSERT_GT(placeholder, last_cell_text);
  // The placeholder's fill, border and caption, then the two dividers, last of all.
  EXPECT_EQ(commands.size(), placeholder + 6 + 2);
  // The placeholder takes six commands: its fill, four for the border, and the caption at offset
  // 5. With the two dividers the list ends eight places after the fill's index.
  EXPECT_EQ(std::get<Text>(commands[placeholder + 5]).text.view(), "Chart not drawn");
  EXPECT_EQ(std::get<Line>(commands.back()).color.view(), "#8a8a8a");
  ASSERT_EQ(built->chart_regions.size(), 1u);
  EXPECT_EQ(built->chart_regions[0].note, "Chart, not shown");
  // The viewport starts at 0, 0, so the frame comes back as the box given to chart_at, despite the
  // frozen panes.
  EXPECT_EQ(built->chart_regions[0].frame, (Rect{80, 30, 100, 60}));

  // More placeholders than the chart budget has operations still build.
  sheet.charts.assign(13108, chart_at(80, 30, 10, 10));
  auto many = build_display_list(wb, 0, Rect{0, 0, 300, 200}, session, "Sheet1");
  ASSERT_TRUE(many.has_value());
  // Each placeholder keeps its own region, even though all of them lie on the same spot.
  EXPECT_EQ(many->chart_regions.size(), 13108u);
}

}  // namespace
}  // namespace cmx::render
