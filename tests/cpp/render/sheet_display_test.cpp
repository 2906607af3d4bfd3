// What a cell range shows of its data: numbers narrowed to their cells,
// hidden columns, gridlines under fills and merged ranges, merged ranges
// across the frozen line, and line breaks.
#include <gtest/gtest.h>

#include <algorithm>

#include "model/grid_metrics.h"
#include "render/embedded_font.h"
#include "render/number_fit.h"
#include "render/render_test_util.h"

namespace cmx::render {
namespace {

using model::CellValue;
using testing::add_style;
using testing::commands_of;
using testing::one_sheet;
using testing::put;
using testing::range;

// Builds small one-sheet workbooks in memory, turns a viewport of each into a display list and
// checks the commands in that list, so no pixels are painted. A test sets widths, styles, merges
// and cells first and builds the list afterwards, because the list shows the workbook as it stood
// when built. The checks then pick out one command type, such as texts, lines or fills, and
// compare its strings, clips or positions in pixels. The command pointers are used only while
// their list is alive.
std::vector<std::string> texts_of(const DisplayList& list) {
  std::vector<std::string> out;
  for (const Text* t : commands_of<Text>(list)) out.emplace_back(t->text.view());
  return out;
}

// A General number may give up decimals or turn scientific to fit, while a date or fixed format
// that is too wide becomes a run of "#". In the same 36 pixels 4.242640687 keeps three decimals,
// but its negative keeps two, since the minus sign takes room as well.
TEST(SheetDisplay, NumbersNeverShowAPartOfThemselves) {
  model::WorkbookModel wb = one_sheet();
  model::SheetModel& sheet = wb.sheets[0];
  sheet.col_widths[0] = 5;   // 40 pixels: 36 for the text
  sheet.col_widths[1] = 8;   // 61 pixels
  sheet.col_widths[2] = 30;  // wide enough for anything here
  const uint32_t date = add_style(wb.styles, model::CellXf{.num_fmt_id = 14});
  const uint32_t money = add_style(wb.styles, model::CellXf{.num_fmt_id = 4});
  struct Case {
    const char* name;
    uint32_t col;
    CellValue value;
    std::optional<uint32_t> style;
    std::string shown;  // empty: a run of "#"
  } cases[] = {
      {"General loses decimals, rounded", 0, CellValue::number(4.242640687), std::nullopt, "4.243"},
      {"General turns scientific", 1, CellValue::number(1.23456789e14), std::nullopt, "1.23E+14"},
      {"a General integer too wide", 1, CellValue::number(123456789), std::nullopt, "1.23E+08"},
      {"a date does not fit", 0, CellValue::number(45292), date, ""},
      {"a fixed format does not fit", 0, CellValue::number(1234567.5), money, ""},
      {"a wide column shows all", 2, CellValue::number(4.242640687), std::nullopt, "4.242640687"},
      {"a negative General number", 0, CellValue::number(-4.242640687), std::nullopt, "-4.24"},
      {"text overflows instead", 0, CellValue::text("4.242640687"), std::nullopt, "4.242640687"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one sheet, so the previous cell has to go or its text would break the count
    // of one below.
    sheet.cells.clear();
    put(sheet, 0, c.col, c.value, c.style);
    DisplayList list = testing::build_list(wb, 0, Rect{0, 0, 400, 40});
    std::vector<const Text*> texts = commands_of<Text>(list);
    ASSERT_EQ(texts.size(), 1u);
    const std::string_view shown = texts[0]->text.view();
    if (c.shown.empty()) {
      // An empty string would pass the next check too, as it holds no character other than "#".
      ASSERT_FALSE(shown.empty());
      EXPECT_EQ(shown.find_first_not_of('#'), std::string_view::npos) << shown;
    } else {
      EXPECT_EQ(shown, c.shown);
    }
    // Text is left out because it may run over its neighbours. For a number, the clip less an
    // inset on both sides is the room it had to fit.
    if (!c.value.is_text()) {
      // Whatever it shows lies inside its cell.
      EXPECT_LE(text_width_px(shown, 11), texts[0]->clip.width - 2 * kTextInsetPx);
    }
  }
}

// B1 has text but no width, so the single text expected is the one from A2.
TEST(SheetDisplay, AHiddenColumnShowsNothingAndLendsNothing) {
  model::WorkbookModel wb = one_sheet();
  model::SheetModel& sheet = wb.sheets[0];
  sheet.col_widths[1] = 0;  // B hidden
  put(sheet, 0, 1, CellValue::text("in the hidden column, long enough to spill"));
  put(sheet, 1, 0, CellValue::text("A spills over the hidden B into C"));
  DisplayList list = testing::build_list(wb, 0, Rect{0, 0, 300, 40});
  std::vector<const Text*> texts = commands_of<Text>(list);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0]->text.view(), "A spills over the hidden B into C");
  // Overflow still runs past the hidden column, as far as C and beyond.
  EXPECT_GT(texts[0]->clip.width, 2 * model::kDefaultColPx);
}

// The gridline segments that cover the point (x, y).
size_t lines_through(const DisplayList& list, float x, float y) {
  // Both ends of a segment count as covered, so a probe on a grid corner would also meet the
  // segments that cross or join there. The probes below therefore sit halfway along a cell edge.
  size_t n = 0;
  for (const Line* l : commands_of<Line>(list)) {
    // Only lines in the gridline colour count; a line of another colour at the same place is
    // passed over.
    if (l->color.view() != "#d4d4d4") continue;
    const bool vertical = l->x1 == l->x2 && std::fabs(l->x1 - x) < 0.01f && std::min(l->y1, l->y2) <= y &&
                          y <= std::max(l->y1, l->y2);
    const bool horizontal = l->y1 == l->y2 && std::fabs(l->y1 - y) < 0.01f && std::min(l->x1, l->x2) <= x &&
                            x <= std::max(l->x1, l->x2);
    n += vertical || horizontal;
  }
  return n;
}

TEST(SheetDisplay, GridlinesStopAtFillsAndInsideMergedRanges) {
  model::WorkbookModel wb = one_sheet();
  model::SheetModel& sheet = wb.sheets[0];
  // The style below refers to this fill by its index, 0.
  wb.styles.fills.push_back(model::SolidFill{model::Color{model::RgbColor{"#ffffff"}}});
  const uint32_t filled = add_style(wb.styles, model::CellXf{.fill = 0});
  // With 20 pixel rows the row edges fall at y = 20, 40, 60 and 80, so the merge ends at 40 and D4
  // spans 60 to 80.
  sheet.default_row_height = 15;  // 20 pixels
  sheet.merges.push_back(range(0, 0, 1, 1));  // A1:B2
  put(sheet, 0, 0, CellValue::text("merged"));
  put(sheet, 3, 3, CellValue::number(1), filled);  // D4, filled white
  const float col = model::kDefaultColPx;
  DisplayList list = testing::build_list(wb, 0, Rect{0, 0, 6 * col, 120});
  struct Probe {
    const char* name;
    float x, y;
    size_t lines;
  } probes[] = {
      {"between A and B inside the merge", col, 10, 0},
      {"between rows 1 and 2 inside the merge", col / 2, 20, 0},
      {"the merge's own right edge", 2 * col, 10, 1},
      {"the merge's bottom edge", col / 2, 40, 1},
      {"D4's left edge", 3 * col, 70, 0},
      {"D4's right edge", 4 * col, 70, 0},
      {"D4's top edge", 3.5f * col, 60, 0},
      {"D4's bottom edge", 3.5f * col, 80, 0},
      {"above D4 the column edge is drawn", 3 * col, 50, 1},
      {"C3's bottom edge", 2.5f * col, 60, 1},
      {"beside the merge, rows 1 and 2", 2.5f * col, 20, 1},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.name);
    // The count has to match exactly, so a gridline drawn twice at one edge fails as well as a
    // missing one.
    EXPECT_EQ(lines_through(list, p.x, p.y), p.lines);
  }
  // Gridlines still come before the borders and texts, after the fills.
  size_t first_line = list.commands.size(), last_fill = 0;
  // One pass finds the last fill and the first line of any colour. first_line starts past the end
  // so that the first line met always lowers it.
  for (size_t i = 0; i < list.commands.size(); ++i) {
    if (std::holds_alternative<FillRect>(list.commands[i])) last_fill = i;
    if (std::holds_alternative<Line>(list.commands[i])) first_line = std::min(first_line, i);
  }
  EXPECT_LT(last_fill, first_line);
}

TEST(SheetDisplay, AMergedRangeCrossingTheFrozenLineIsWholeUntilScrolled) {
  model::WorkbookModel wb = one_sheet();
  model::SheetModel& sheet = wb.sheets[0];
  wb.styles.fills.push_back(model::SolidFill{model::Color{model::RgbColor{"#ddeeff"}}});
  const uint32_t filled = add_style(wb.styles, model::CellXf{.fill = 0});
  sheet.default_row_height = 15;
  // Row 1 and column A stay in place, and B2 is the first cell of the scrolled part.
  sheet.freeze_pane = model::FreezePane{1, 1, model::CellRef{1, 1}};
  sheet.merges.push_back(range(0, 0, 2, 2));  // A1:C3 across both frozen lines
  put(sheet, 0, 0, CellValue::text("title"), filled);
  const float col = model::kDefaultColPx;
  // Returns the first fill in the merge's colour. A range painted pane by pane would give a
  // narrower first piece and fail the width check. The command is returned by value because the
  // list ends with the call.
  auto merged_fill = [&](const Rect& viewport) {
    DisplayList list = testing::build_list(wb, 0, viewport);
    for (const FillRect* f : commands_of<FillRect>(list)) {
      if (f->color.view() == "#ddeeff") return *f;
    }
    // A fatal assertion cannot be used in a lambda that returns a value. The empty rectangle
    // returned instead fails the size checks too.
    ADD_FAILURE() << "no fill";
    return FillRect{};
  };
  const FillRect whole = merged_fill(Rect{0, 0, 400, 200});
  EXPECT_FLOAT_EQ(whole.width, 3 * col);
  EXPECT_FLOAT_EQ(whole.height, 60);
  // Scrolled, the part behind the scrolled panes is out of sight.
  const FillRect cut = merged_fill(Rect{300, 200, 400, 200});
  // Of A1:C3 only the frozen cell A1 is still in sight, one column wide and one 20 pixel row high.
  EXPECT_FLOAT_EQ(cut.width, col);
  EXPECT_FLOAT_EQ(cut.height, 20);
}

TEST(SheetDisplay, LineBreaksBreakWrappedTextAndDrawNothingElsewhere) {
  model::WorkbookModel wb = one_sheet();
  model::SheetModel& sheet = wb.sheets[0];
  // 45 points are 60 pixels, the height of the viewport.
  sheet.row_heights[0] = 45;
  const uint32_t wrap =
      add_style(wb.styles, model::CellXf{.alignment = model::Alignment{.wrap_text = true}});
  const uint32_t top = add_style(
      wb.styles, model::CellXf{.alignment = model::Alignment{.v = model::VerticalAlignment::Top, .wrap_text = true}});
  put(sheet, 0, 0, CellValue::text("first\nsecond\r\nthird"), wrap);
  // Without wrapping the break is dropped and the two halves join on one line, as "onetwo".
  put(sheet, 0, 1, CellValue::text("one\ntwo"));
  put(sheet, 0, 2, CellValue::text("up\ndown"), top);
  DisplayList list = testing::build_list(wb, 0, Rect{0, 0, 300, 60});
  std::vector<const Text*> texts = commands_of<Text>(list);
  // Texts come cell by cell from left to right: indexes 0 to 2 are A1, 3 is B1, and 4 and 5 are
  // C1. CR LF counts as one break, so no empty line follows "second".
  EXPECT_EQ(texts_of(list), (std::vector<std::string>{"first", "second", "third", "onetwo", "up", "down"}));
  ASSERT_EQ(texts.size(), 6u);
  // The font's row height is in points; 4/3 turns it into pixels.
  const float step = static_cast<float>(model::font_row_height(11)) * 4.0f / 3.0f;
  // Bottom-aligned: the last line sits where a single line would.
  EXPECT_FLOAT_EQ(texts[2]->y, texts[3]->y);
  EXPECT_FLOAT_EQ(texts[1]->y - texts[0]->y, step);
  EXPECT_FLOAT_EQ(texts[2]->y - texts[1]->y, step);
  // Top-aligned: the first line sits at the top.
  EXPECT_FLOAT_EQ(texts[4]->y, 2 + 0.7f * 11 * 4.0f / 3.0f);
  EXPECT_FLOAT_EQ(texts[5]->y - texts[4]->y, step);
  // No line of any text holds a break (a break has no glyph).
  for (const Text* t : texts) EXPECT_EQ(t->text.view().find_first_of("\r\n"), std::string_view::npos);
}

}  // namespace
}  // namespace cmx::render
