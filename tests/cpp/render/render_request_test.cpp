// Render requests of the session: the order in which refusals are checked and
// the image a request yields.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/number_text.h"
#include "render/render_request.h"
#include "render/viewport.h"
#include "render/render_test_util.h"

namespace cmx::render {
namespace {

using session::EngineErrorKind;
using testing::range;

// The session is not movable (it owns its mutexes): filled in place.
void fill_cells(session::WorkbookSession& session) {
  session.model = testing::one_sheet();
  // A1 here and D3 below span the used range A1:D3, which the test of the used range compares with
  // an explicit range(0, 0, 2, 3). Moving either cell breaks that test.
  testing::put(session.model.sheets[0], 0, 0, model::CellValue::number(1));
  testing::put(session.model.sheets[0], 2, 3, model::CellValue::text("x"));
}

// Reads four bytes from offset at, highest first, as PNG stores its integers: 00 00 01 02 gives
// 258. The caller must make sure the four bytes exist.
uint32_t png_dimension(const std::string& png, size_t at) {
  uint32_t value = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended, which would set the upper bits
  // of the value.
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(png[at + i]);
  return value;
}

// Some cases break two rules at once to pin which one is reported: sheet 5 does not exist, yet the
// zero scale is named.
TEST(RenderRequest, RefusalsInTheirOrder) {
  session::WorkbookSession session;
  fill_cells(session);
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    RenderRequest request;
    EngineErrorKind kind;
    std::string message;
  };
  // Rows and columns count from 0 in requests and from 1 in messages, so row 1048576, one past the
  // last, is reported as 1048577. The case with too many cells has a tiny scale to keep the image
  // small (501 rows of 20 pixels come to about 100), so that the cell cap is what refuses it.
  const Case cases[] = {
      {"zero scale before a bad sheet", {.sheet = 5, .scale = 0}, EngineErrorKind::InvalidScale,
       "scale must be a positive number, got 0"},
      {"NaN scale", {.scale = kNaN}, EngineErrorKind::InvalidScale, "scale must be a positive number, got NaN"},
      {"sheet past the last", {.sheet = 1}, EngineErrorKind::SheetOutOfRange, "sheet 1 out of range"},
      {"start corner outside the grid before the end",
       {.range = range(1048576, 0, 1048577, 16384)},
       EngineErrorKind::CellOutOfRange,
       "cell row 1048577, column 1 is out of range"},
      {"end corner outside the grid", {.range = range(0, 0, 0, 16384)}, EngineErrorKind::CellOutOfRange,
       "cell row 1, column 16385 is out of range"},
      {"inverted range", {.range = range(1, 1, 0, 0)}, EngineErrorKind::InvalidOperation,
       "range start must be above and left of range end"},
      {"zero width", {.max_width = 0}, EngineErrorKind::InvalidViewport,
       "viewport must have finite positive dimensions"},
      // A range counts the cells it names: 501 rows of 500, not the row and
      // column its sides touch past them.
      {"too many cells", {.range = range(0, 0, 500, 499), .scale = 0.01f}, EngineErrorKind::DisplayTooLarge,
       "requested viewport spans 250500 cells, exceeds the 250000-cell display-list cap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rendered = render_png(session, c.request);
    ASSERT_FALSE(rendered.has_value());
    EXPECT_EQ(rendered.error().kind, c.kind);
    EXPECT_EQ(session::engine_error_display(rendered.error()), c.message);
  }
}

// The accepted side of the cap: 500 × 500 is exactly 250000 cells, while the 501 rows of the
// refusal test are too many.
TEST(RenderRequest, ARangeOfAsManyCellsAsTheCapRenders) {
  session::WorkbookSession session;
  fill_cells(session);
  auto rendered = render_png(session, {.range = range(0, 0, 499, 499), .scale = 0.01f});
  ASSERT_TRUE(rendered.has_value()) << session::engine_error_display(rendered.error());
  EXPECT_EQ(rendered->height, 100u);  // 500 rows of 20 pixels at 0.01
}

TEST(RenderRequest, ImageOfTheUsedRangeScaledAndCropped) {
  session::WorkbookSession session;
  fill_cells(session);
  auto used = render_png(session, {});
  auto same = render_png(session, {.range = range(0, 0, 2, 3)});
  ASSERT_TRUE(used.has_value() && same.has_value());
  EXPECT_EQ(used->bytes, same->bytes);
  // A PNG opens with an 8-byte signature, then the first chunk's 4-byte length and 4-byte type, so
  // the width starts at byte 16 and the height at 20.
  EXPECT_EQ(png_dimension(used->bytes, 16), used->width);  // the IHDR fields
  EXPECT_EQ(png_dimension(used->bytes, 20), used->height);

  // Rounding up happens after scaling, so a doubled side is twice the plain one or one less: a
  // side of 256.05 gives 257, and doubled 512.1 gives 513, not 514.
  auto doubled = render_png(session, {.scale = 2});
  ASSERT_TRUE(doubled.has_value());
  // Each side is ceil(size × scale) of a fractional size.
  EXPECT_TRUE(doubled->width <= 2 * used->width && doubled->width + 1 >= 2 * used->width);
  EXPECT_TRUE(doubled->height <= 2 * used->height && doubled->height + 1 >= 2 * used->height);

  // The limits count image pixels after scaling: 33 at scale 2 is 16.5 sheet pixels, and 7 is 3.5.
  auto cropped = render_png(session, {.scale = 2, .max_width = 33, .max_height = 7});
  ASSERT_TRUE(cropped.has_value());
  EXPECT_EQ(cropped->width, 33u);
  EXPECT_EQ(cropped->height, 7u);
}

TEST(RenderRequest, TheGridsLastColumnAndRowRender) {
  session::WorkbookSession session;
  session.model = testing::one_sheet();
  model::SheetModel& sheet = session.model.sheets[0];
  sheet.col_widths[2] = 12;  // an entry makes the last edges sums of unlike sizes
  sheet.row_heights[4] = 30;
  // The last column alone, the last row alone, their shared cell, and a block of 6 rows by 4
  // columns ending there. Each range has a far edge with no column or row after it.
  for (const model::CellRange& r : {range(0, 16383, 0, 16383), range(1048575, 0, 1048575, 0),
                                    range(1048575, 16383, 1048575, 16383), range(1048570, 16380, 1048575, 16383)}) {
    SCOPED_TRACE(model::format_range(r));
    auto rendered = render_png(session, {.range = r});
    ASSERT_TRUE(rendered.has_value()) << session::engine_error_display(rendered.error());
  }
}

TEST(RenderRequest, ADefaultRenderOfABigSheetIsCutToTheCaps) {
  session::WorkbookSession session;
  session.model = testing::one_sheet();
  model::SheetModel& sheet = session.model.sheets[0];
  testing::put(sheet, 0, 0, model::CellValue::text("top left"));
  // The far cell stretches the used range from A1 to itself, so it decides how much a default
  // render has to cut.
  struct Case {
    const char* name;
    model::CellRef far;
    float scale;
  } cases[] = {
      {"a thousand rows", {999, 3}, 1},
      {"the grid's last cell", {1048575, 16383}, 1},
      {"a long thin strip", {1048575, 1}, 1},
      {"small scale: the cell cap binds", {1048575, 16383}, 0.01f},
      {"large scale", {300, 300}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::put(sheet, c.far.row, c.far.col, model::CellValue::number(1));
    auto rendered = render_png(session, {.scale = c.scale});
    ASSERT_TRUE(rendered.has_value()) << session::engine_error_display(rendered.error());
    EXPECT_LE(rendered->width, kMaxRenderSide);
    EXPECT_LE(rendered->height, kMaxRenderSide);
    // One side is widened to 64 bits first, since the product of two 32-bit sides could wrap and
    // pass the check by accident.
    EXPECT_LE(uint64_t{rendered->width} * rendered->height, kMaxRenderPixels);
    // Cut from the used range's top-left corner.
    auto viewport = render_viewport(session.model, 0, RenderOptions{.scale = c.scale});
    ASSERT_TRUE(viewport.has_value());
    EXPECT_EQ(viewport->x, 0);
    EXPECT_EQ(viewport->y, 0);
    // The two renders inside pass no scale, so they match this case only at 1. Limiting the
    // default render to the size of A1:B2 must give the same bytes as asking for A1:B2, which
    // shows that the cut keeps the top-left corner.
    if (c.scale == 1) {
      auto corner = render_png(session, {.range = range(0, 0, 1, 1)});
      auto cut = render_png(session, {.max_width = corner->width, .max_height = corner->height});
      ASSERT_TRUE(corner.has_value() && cut.has_value());
      EXPECT_EQ(cut->bytes, corner->bytes);
    }
    // Without this the far cell would stay in the used range, and after the grid's last cell the
    // later, smaller cases would test nothing of their own.
    sheet.cells.erase(model::CellKey{c.far.row, c.far.col});
  }
  // An explicit range past the caps is still refused.
  auto explicit_range = render_png(session, {.range = range(0, 0, 1048575, 3)});
  ASSERT_FALSE(explicit_range.has_value());
  EXPECT_EQ(explicit_range.error().kind, EngineErrorKind::RenderTooLarge);
}

TEST(RenderRequest, AnOverflowingScaleIsShownAsItIs) {
  session::WorkbookSession session;
  fill_cells(session);
  // Even the smallest scale gives a width of about 6.4e11, beyond 32 bits. At 3e38 the width,
  // about 1.9e40, no longer fits a float either, though it fits a double.
  for (float scale : {1e10f, 1e30f, 3e38f}) {
    SCOPED_TRACE(scale);
    auto rendered = render_png(session, {.range = range(0, 0, 0, 0), .scale = scale});
    ASSERT_FALSE(rendered.has_value());
    EXPECT_EQ(rendered.error().kind, EngineErrorKind::RenderTooLarge);
    // The width is read from offset 20 up to the first x, so the message's lead-in must stay 20
    // characters long and hold no x.
    const std::string message = session::engine_error_display(rendered.error());
    // 4294967295 is the largest 32-bit value, which a width clamped to that type would show.
    EXPECT_EQ(message.find("4294967295"), std::string::npos) << message;
    // The width in whole pixels: 64.01171875 × scale, no exponent.
    const std::string width = message.substr(20, message.find('x') - 20);
    EXPECT_EQ(width.find_first_not_of("0123456789"), std::string::npos) << message;
    const std::optional<ParsedFloat> pixels = parse_float(width);
    ASSERT_TRUE(pixels.has_value());
    // The ratio is compared with 1, because no single absolute tolerance suits widths from about
    // 6.4e11 to 1.9e40.
    EXPECT_NEAR(pixels->value / (64.01171875 * static_cast<double>(scale)), 1.0, 1e-6) << message;
  }
}

}  // namespace
}  // namespace cmx::render
