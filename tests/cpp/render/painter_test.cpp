// The painter: image size, colour texts, fills, clips, dashes, line styles and paths.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <limits>

#include "render/embedded_font.h"
#include "render/painter.h"
#include "render/png_encoder.h"
#include "render/viewport.h"
#include "render_test_util.h"

namespace cmx::render {
namespace {

using testing::is_white;
using testing::list_of;
using testing::paint;
using testing::pixel;
using Px = std::array<uint8_t, 4>;

// Paints small display lists into RGBA images and reads pixels back to pin down what the painter
// does with sizes, colours, clips, dashes, paths and text. Tests that need just the image use the
// paint helper; try_paint keeps the Result, so that error texts can be compared. Text placement is
// checked by finding the columns that hold ink and setting them against a width summed from
// shape_text. Two more tests cover the metrics of the embedded face and the PNG encoder, whose
// output is taken apart chunk by chunk and inflated.
Result<RgbaImage, std::string> try_paint(std::vector<DrawCommand> commands, float w = 20, float h = 20) {
  return rasterize(list_of(w, h, std::move(commands)));
}

FillRect fill(float x, float y, float w, float h, const char* color, std::optional<Rect> clip = std::nullopt) {
  return FillRect{x, y, w, h, clip, SharedString(color)};
}

// A negative or NaN side is no error: it ends up as one pixel, so there is still an image to look
// at. A width of 10.5 rounds up to 11, which keeps the last half pixel on the image.
TEST(Painter, ImageSizeIsTheCeilingAndAtLeastOnePixel) {
  struct Case {
    const char* name;
    float w, h;
    uint32_t iw, ih;
  } cases[] = {
      {"fraction", 0.2f, 0.2f, 1, 1},
      {"ceil", 10.5f, 3, 11, 3},
      {"negative", -4, 2, 1, 2},
      {"nan", std::nanf(""), 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RgbaImage image = paint(list_of(c.w, c.h, {}));
    EXPECT_EQ(image.width, c.iw);
    EXPECT_EQ(image.height, c.ih);
    for (uint32_t y = 0; y < image.height; ++y) {
      // An empty list leaves the white background on which the other tests look for ink.
      for (uint32_t x = 0; x < image.width; ++x) EXPECT_TRUE(is_white(image, x, y));
    }
  }
}

TEST(Painter, ColourTexts) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<ColorBytes> bytes;
  } cases[] = {
      {"lower", "#ff8000", ColorBytes{255, 128, 0, 255}},
      {"upper", "#FF8000", ColorBytes{255, 128, 0, 255}},
      {"alpha", "#ff000080", ColorBytes{255, 0, 0, 128}},
      {"plus_digit", "#+f0000", ColorBytes{15, 0, 0, 255}},
      {"no_hash", "ff0000", std::nullopt},
      {"three", "#fff", std::nullopt},
      {"five", "#12345", std::nullopt},
      {"seven", "#1234567", std::nullopt},
      {"not_hex", "#gg0000", std::nullopt},
      {"plus_plus", "#++0000", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // A sign is accepted in front of a digit, so the pair +f reads as 15, while ++ holds no digit
  // and is refused. Six or eight characters after the hash are the accepted lengths here; without
  // an alpha pair the colour is opaque.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_color_text(c.text);
    if (c.bytes) {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, *c.bytes);
    } else {
      ASSERT_FALSE(parsed.has_value());
      // The error quotes the text as it was given, which also holds for the empty one.
      EXPECT_EQ(parsed.error(), std::string("bad color: ") + c.text);
    }
  }
}

TEST(Painter, FillsCoverWholePixelsExactly) {
  // The first fill spans x 2 to 7 and y 3 to 7 with the far edges left out, so (6, 6) is its last
  // pixel, and (7, 6) and (2, 7) lie just past it.
  RgbaImage image = paint(list_of(20, 20, {fill(2, 3, 5, 4, "#336699"), fill(10, 10, 4, 4, "#FF000080")}));
  EXPECT_EQ(pixel(image, 2, 3), (Px{0x33, 0x66, 0x99, 255}));
  EXPECT_EQ(pixel(image, 6, 6), (Px{0x33, 0x66, 0x99, 255}));
  EXPECT_TRUE(is_white(image, 7, 6));
  EXPECT_TRUE(is_white(image, 2, 7));
  // Half-transparent red over white: half-tinted, still opaque.
  const Px tinted = pixel(image, 11, 11);
  EXPECT_EQ(tinted[0], 255);
  // An alpha of 0x80 is 128 of 255, which leaves 255 - 128 = 127 of the white in green and blue;
  // the tolerance allows for rounding either way.
  EXPECT_NEAR(tinted[1], 127, 1);
  EXPECT_NEAR(tinted[2], 127, 1);
  EXPECT_EQ(tinted[3], 255);
}

// Pins down which bad input stops the painting and which is passed over. A fill or a text reports
// a bad colour even where its clip leaves nothing to paint, but a line clipped off the image is
// skipped before its colour is read. An infinite coordinate is an error in a fill and is ignored
// in a line. A path needs more than moves and closes, and 1e39 is finite as a double yet too large
// for a float.
TEST(Painter, FailuresAndWhatIsNotAFailure) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    DrawCommand command;
    std::optional<std::string> error;
  } cases[] = {
      {"zero_width", fill(1, 1, 0, 5, "#000000"), std::nullopt},
      {"negative_width", fill(1, 1, -1, 5, "#000000"), "invalid fill rectangle"},
      {"infinite", fill(inf, 1, 1, 5, "#000000"), "invalid fill rectangle"},
      {"clip_outside_bad_colour", fill(1, 1, 2, 2, "#12", Rect{100, 100, 5, 5}), "bad color: #12"},
      {"line_clip_outside_bad_colour", Line{0, 0, 5, 5, 1, Rect{100, 100, 5, 5}, std::nullopt, SharedString("#12")},
       std::nullopt},
      {"line_bad_colour", Line{0, 0, 5, 5, 1, std::nullopt, std::nullopt, SharedString("red")}, "bad color: red"},
      {"line_not_finite", Line{0, 0, inf, 5, 1, std::nullopt, std::nullopt, SharedString("#000000")}, std::nullopt},
      {"path_one_move", Path{std::nullopt, SharedString("#000000"), std::nullopt, 0, {PathElement{PathOp::MoveTo}}},
       "path has no drawable commands"},
      {"path_only_closes",
       Path{std::nullopt, SharedString("#000000"), std::nullopt, 0, {{PathOp::Close}, {PathOp::Close}}},
       "path has no drawable commands"},
      {"path_beyond_float",
       Path{std::nullopt, SharedString("#000000"), std::nullopt, 0,
            {PathElement{PathOp::MoveTo}, PathElement{PathOp::LineTo, 0, 0, 0, 0, 1e39, 1}}},
       "path contains a non-finite coordinate"},
      {"path_bad_stroke",
       Path{std::nullopt, SharedString("#000000"), SharedString("#0000"), 1,
            {PathElement{PathOp::LineTo, 0, 0, 0, 0, 5, 5}}},
       "bad color: #0000"},
      {"text_empty_clip_bad_colour", Text{.clip = Rect{0, 0, 0, 10}, .text = "x", .color = "#zzzzzz"},
       "bad color: #zzzzzz"},
      {"text_bad_background",
       Text{.clip = Rect{0, 0, 10, 10}, .background = SharedString("#1"), .text = "x", .color = "#000000"},
       "bad color: #1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = try_paint({c.command});
    if (c.error) {
      // The ASSERT has to come first, because error() may be read just when there is no image.
      ASSERT_FALSE(image.has_value());
      EXPECT_EQ(image.error(), *c.error);
    } else {
      EXPECT_TRUE(image.has_value());
    }
  }
  // The first failure ends the painting.
  auto image = try_paint({fill(0, 0, 1, 1, "#1"), fill(0, 0, -1, 1, "#000000")});
  ASSERT_FALSE(image.has_value());
  // The second fill has a negative width, so its own message would appear here if painting went on
  // after the first.
  EXPECT_EQ(image.error(), "bad color: #1");
}

TEST(Painter, ClipsCutOnTheirRectangle) {
  // Two commands through one clip: both land, the second over the first.
  RgbaImage image = paint(list_of(20, 20, {fill(0, 0, 20, 20, "#ff0000", Rect{5, 5, 10, 10}),
                                           fill(0, 0, 8, 20, "#0000ff", Rect{5, 5, 10, 10})}));
  // The clip covers columns and rows 5 to 14, so 4 and 15 are the nearest ones outside it.
  EXPECT_TRUE(is_white(image, 4, 10));
  EXPECT_TRUE(is_white(image, 15, 10));
  EXPECT_TRUE(is_white(image, 10, 4));
  // The blue fill ends at x = 8: column 6 shows it over the red, and column 9 keeps the red of the
  // first command.
  EXPECT_EQ(pixel(image, 6, 10), (Px{0, 0, 255, 255}));
  EXPECT_EQ(pixel(image, 9, 10), (Px{255, 0, 0, 255}));
  // A fractional clip edge covers its pixel partly.
  RgbaImage half = paint(list_of(10, 10, {fill(0, 0, 10, 10, "#000000", Rect{0, 0, 4.5f, 10})}));
  EXPECT_EQ(pixel(half, 3, 5), (Px{0, 0, 0, 255}));
  // The clip ends at 4.5, halfway through column 4, so black covers half of that pixel and leaves
  // about 128 of the white.
  EXPECT_NEAR(pixel(half, 4, 5)[0], 128, 2);
  EXPECT_TRUE(is_white(half, 5, 5));
}

TEST(Painter, DashPatternsStayInImagePixels) {
  for (float scale : {1.0f, 2.0f}) {
    SCOPED_TRACE(scale);
    // Scaled, the stroke covers rows 10 and 11 fully at scale 2.
    // A 1-pixel line on whole pixel rows, dotted: 1 on, 2 off, from x = 0.
    DisplayList list = list_of(12, 12, {Line{0, 5.5f, 10, 5.5f, 1, std::nullopt, SharedString("dotted"),
                                             SharedString("#000000")}});
    // At scale 2 the line lies at y = 11 with a width of 2, but its dots must still be 1 pixel on
    // and 2 off. If the pattern were scaled too, column 1 would be black and the check on x % 3
    // would fail.
    RgbaImage image = paint(scale_display_list(std::move(list), scale));
    // For scale 2 this gives row 10 and an end of 20, the first row of the stroke and the scaled
    // end of the line.
    const uint32_t row = static_cast<uint32_t>(5 * scale);
    const uint32_t end = static_cast<uint32_t>(10 * scale);
    for (uint32_t x = 0; x < end; ++x) {
      SCOPED_TRACE(x);
      if (x % 3 == 0) {
        EXPECT_EQ(pixel(image, x, row), (Px{0, 0, 0, 255}));
      } else {
        EXPECT_TRUE(is_white(image, x, row));
      }
    }
  }
  RgbaImage dashed = paint(list_of(12, 4, {Line{0, 1.5f, 12, 1.5f, 1, std::nullopt, SharedString("dashed"),
                                                SharedString("#000000")}}));
  // Dashed means 4 pixels on and 2 off, counted from the start of the line.
  const bool on[12] = {1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 0, 0};
  for (uint32_t x = 0; x < 12; ++x) EXPECT_EQ(!is_white(dashed, x, 1), on[x]) << x;
}

TEST(Painter, DoubleAndUnknownLineStyles) {
  // Vertical, width 3: two lines of whole pixels, 3 wide with a gap of 3,
  // centred on the rule: columns 6 to 8 and 12 to 14.
  RgbaImage image = paint(list_of(20, 10, {Line{10, 0, 10, 10, 3, std::nullopt, SharedString("double"),
                                                SharedString("#000000")}}));
  // Two lines of 3 and a gap of 3 take 9 columns, which centred on 10 would begin at 5.5. The
  // expected columns begin at 6, so the pair is moved onto whole pixels and stays fully black.
  for (uint32_t x = 0; x < 20; ++x) {
    const bool ink = (x >= 6 && x <= 8) || (x >= 12 && x <= 14);
    if (ink) EXPECT_EQ(pixel(image, x, 5), (Px{0, 0, 0, 255})) << x;
    else EXPECT_TRUE(is_white(image, x, 5)) << x;
  }
  // Width 1, level, on a pixel edge: two crisp one-pixel lines with one
  // pixel between them.
  RgbaImage thin = paint(list_of(6, 8, {Line{0, 4, 6, 4, 1, std::nullopt, SharedString("double"),
                                             SharedString("#000000")}}));
  // Three rows centred on y = 4 would begin at 2.5; moved to whole pixels they are rows 3 to 5,
  // with row 4 as the gap.
  for (uint32_t y = 0; y < 8; ++y) {
    if (y == 3 || y == 5) EXPECT_EQ(pixel(thin, 3, y), (Px{0, 0, 0, 255})) << y;
    else EXPECT_TRUE(is_white(thin, 3, y)) << y;
  }
  // Style names are matched exactly: a capital letter or a trailing space makes the name unknown,
  // and an unknown style draws a solid line and not an error.
  for (const char* style : {"Dashed", "solid", "dotted "}) {
    SCOPED_TRACE(style);
    RgbaImage solid = paint(list_of(12, 4, {Line{0, 1.5f, 12, 1.5f, 1, std::nullopt, SharedString(style),
                                                 SharedString("#000000")}}));
    for (uint32_t x = 0; x < 12; ++x) EXPECT_EQ(pixel(solid, x, 1), (Px{0, 0, 0, 255}));
  }
}

TEST(Painter, PathsFillAndStroke) {
  // A lone LineTo starts at the origin; stroked, it paints.
  RgbaImage line = paint(list_of(10, 10, {Path{std::nullopt, SharedString("#ffffff"), SharedString("#000000"), 2,
                                                {PathElement{PathOp::LineTo, 0, 0, 0, 0, 9, 9}}}}));
  // The point (4, 4) lies on the diagonal from (0, 0) to (9, 9), which is there just because the
  // path begins at the origin without a MoveTo.
  EXPECT_FALSE(is_white(line, 4, 4));
  // A closed square fills its whole pixels.
  RgbaImage square = paint(list_of(10, 10, {Path{std::nullopt, SharedString("#00ff00"), std::nullopt, 0,
                                                  {PathElement{PathOp::MoveTo, 0, 0, 0, 0, 2, 2},
                                                   PathElement{PathOp::LineTo, 0, 0, 0, 0, 6, 2},
                                                   PathElement{PathOp::LineTo, 0, 0, 0, 0, 6, 6},
                                                   PathElement{PathOp::LineTo, 0, 0, 0, 0, 2, 6},
                                                   PathElement{PathOp::Close}}}}));
  // The square runs from 2 to 6, so its pixels are 2 to 5 on both axes, and column 7 is outside.
  EXPECT_EQ(pixel(square, 3, 3), (Px{0, 255, 0, 255}));
  EXPECT_TRUE(is_white(square, 7, 3));
}

TEST(EmbeddedFace, Metrics) {
  // Ties the tests to one exact font: the widths and metrics expected in these tests are numbers
  // of this face and have to be revised if it is replaced.
  EXPECT_EQ(embedded_font_data().size(), 628032u);
  const FaceMetrics& m = embedded_face_metrics();
  EXPECT_EQ(m.units_per_em, 2048);
  EXPECT_EQ(m.ascender, 1950);
  EXPECT_EQ(m.descender, -550);
  // Both tables are optional, so they have to be present before the lines below read through them.
  ASSERT_TRUE(m.underline && m.strike);
  EXPECT_EQ(m.underline->position, -103);
  EXPECT_EQ(m.underline->thickness, 194);
  EXPECT_EQ(m.strike->position, 512);
  EXPECT_EQ(m.strike->thickness, 134);
  // A character outside the cmap shapes to glyph 0 with its advance.
  std::vector<ShapedGlyph> emoji = shape_text("\xF0\x9F\x98\x80");
  ASSERT_EQ(emoji.size(), 1u);
  EXPECT_EQ(emoji[0].glyph, 0u);
  EXPECT_EQ(emoji[0].x_advance, 1038);
}

// The columns that hold ink in rows [top, bottom).
std::pair<int, int> ink_columns(const RgbaImage& image, uint32_t top, uint32_t bottom) {
  // Both stay at -1 when no ink is found, which the test of a zero-width clip relies on.
  int first = -1, last = -1;
  for (uint32_t x = 0; x < image.width; ++x) {
    for (uint32_t y = top; y < bottom; ++y) {
      if (!is_white(image, x, y)) {
        // Columns are visited from left to right, so the first hit is kept and the last one is
        // overwritten until the end.
        if (first < 0) first = static_cast<int>(x);
        last = static_cast<int>(x);
      }
    }
  }
  return {first, last};
}

double run_width_px(std::string_view text, float size_pt) {
  int64_t units = 0;
  for (const ShapedGlyph& g : shape_text(text)) units += g.x_advance;
  // Advances are in font units, 2048 to the em, and a point is 4/3 pixel. At 11 points a glyph of
  // 1038 units comes to about 7.43 pixels.
  return units * (size_pt * 1.3333334f / 2048.0);
}

TEST(TextPaint, AlignmentPlacesTheRun) {
  const double w = run_width_px("HHHH", 11);
  // The run has to be much wider than the 3-pixel tolerances below, or the three alignments could
  // not be told apart.
  ASSERT_GT(w, 20);
  struct Case {
    const char* name;
    TextAlign align;
    double start;
  } cases[] = {
      {"left", TextAlign::Left, 50},
      {"center", TextAlign::Center, 50 - w / 2},
      {"right", TextAlign::Right, 50 - w},
      {"other_byte_centres", static_cast<TextAlign>(7), 50 - w / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Text t{.align = c.align, .x = 50, .y = 20, .clip = Rect{0, 0, 100, 30}, .text = "HHHH", .color = "#000000"};
    RgbaImage image = paint(list_of(100, 30, {t}));
    // The clip covers the whole image, so the ink found is that of the complete run. An align
    // value outside the enum must centre the text as Center does.
    auto [first, last] = ink_columns(image, 0, 30);
    // H's side bearings keep ink a little inside the advance box.
    EXPECT_GE(first, static_cast<int>(std::floor(c.start)));
    EXPECT_LE(first, static_cast<int>(c.start) + 3);
    EXPECT_LE(last, static_cast<int>(std::ceil(c.start + w)));
    EXPECT_GE(last, static_cast<int>(c.start + w) - 3);
  }
}

TEST(TextPaint, ClipAndDecorations) {
  Text base{.x = 2, .y = 20, .clip = Rect{0, 0, 100, 30}, .text = "Wide text here", .color = "#000000"};
  // Crossing the clip's right edge cuts the run at its pixel bound.
  Text cut = base;
  cut.clip = Rect{0, 0, 30.5f, 30};
  RgbaImage clipped = paint(list_of(100, 30, {cut}));
  // The clip ends inside column 30, so that column may still hold ink. The lower bound of 25 makes
  // sure that the text was cut there and did not vanish altogether.
  EXPECT_LE(ink_columns(clipped, 0, 30).second, 30);
  EXPECT_GT(ink_columns(clipped, 0, 30).second, 25);
  // A zero-width clip paints nothing.
  Text none = base;
  none.clip.width = 0;
  EXPECT_EQ(ink_columns(paint(list_of(100, 30, {none})), 0, 30).first, -1);
  // An empty text with a background paints its 4-pixel box only.
  Text empty = base;
  empty.text = "";
  empty.x = 50;
  empty.background = SharedString("#ff0000");
  empty.underline = true;
  RgbaImage box = paint(list_of(100, 30, {empty}));
  // The box must reach to both sides of x = 50, although the run itself has no width.
  EXPECT_EQ(pixel(box, 49, 15), (Px{255, 0, 0, 255}));
  EXPECT_EQ(pixel(box, 50, 15), (Px{255, 0, 0, 255}));
  EXPECT_TRUE(is_white(box, 53, 15));
  EXPECT_TRUE(is_white(box, 46, 15));
  // The underline runs the whole run width below the baseline; ink of the
  // glyphs leaves gaps there without it.
  Text under = base;
  under.text = "a a";
  under.underline = true;
  RgbaImage underlined = paint(list_of(100, 30, {under}));
  const double w = run_width_px("a a", 11);
  // The run starts at x = 2, so these columns lie inside it and include the space between the
  // letters, where ink can come from the underline alone.
  for (int x = 3; x < static_cast<int>(w); ++x) EXPECT_FALSE(is_white(underlined, x, 20)) << x;
  Text plain = base;
  plain.text = "a a";
  RgbaImage without = paint(list_of(100, 30, {plain}));
  // The middle of the run falls in the space between the two letters, so white here shows that the
  // ink above came from the decoration.
  EXPECT_TRUE(is_white(without, static_cast<uint32_t>(2 + w / 2), 21));
}

TEST(TextPaint, BoldThickensByAFixedAmount) {
  auto ink = [](const RgbaImage& image) {
    double sum = 0;
    // Takes the first channel of each pixel, which is enough for black on white: a black pixel
    // adds 1 after the division, a half-covered one about 0.5.
    for (size_t i = 0; i < image.pixels.size(); i += 4) sum += 255 - image.pixels[i];
    return sum / 255;
  };
  auto ink_rows = [](const RgbaImage& image) {
    int rows = 0;
    for (uint32_t y = 0; y < image.height; ++y) {
      bool any = false;
      // The white test comes second, so it is skipped for the rest of a row once ink was found
      // there.
      for (uint32_t x = 0; x < image.width; ++x) any = any || !is_white(image, x, y);
      rows += any;
    }
    return rows;
  };
  // The bold copy moves 0.35 pixel right: a stem gains a fraction of a pixel
  // of ink per row (its anti-aliased edges darken twice), the same at 11
  // points as at 44; a shift that grew with the size would gain 4 times more.
  std::vector<double> gains;
  for (float size : {11.0f, 44.0f}) {
    SCOPED_TRACE(size);
    Text regular{.x = 2, .y = 1.5f * size, .size = size, .clip = Rect{0, 0, 200, 100}, .text = "l", .color = "#000000"};
    Text bold = regular;
    bold.bold = true;
    const RgbaImage plain = paint(list_of(200, 100, {regular}));
    // Both images differ just in the bold flag, so the subtraction leaves the ink that bold adds.
    // Dividing it by the number of inked rows makes the small and the large stem comparable.
    const double extra = ink(paint(list_of(200, 100, {bold}))) - ink(plain);
    gains.push_back(extra / ink_rows(plain));
    EXPECT_GT(gains.back(), 0.3);
    EXPECT_LT(gains.back(), 0.8);
  }
  EXPECT_LT(gains[1] / gains[0], 1.5);
}

std::string inflate_all(std::string_view compressed) {
  std::string out(1 << 20, '\0');
  // zlib reads this as the room in the buffer and writes back the number of bytes produced, so it
  // must be set before the call. Output beyond 1 MiB would fail the check on Z_OK.
  uLongf size = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                       reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()),
            Z_OK);
  out.resize(size);
  return out;
}

TEST(PngEncoder, ChunksAndRowFilters) {
  // A uniform image: the first row ties Sub and Paeth (Paeth, later, wins);
  // every later row is zero under Up, which stops the search.
  const uint32_t w = 3, h = 3;
  // Three channels of colour and one of alpha, all 200, make each row 12 equal bytes.
  std::vector<uint8_t> rgba(w * h * 4, 200);
  auto png = encode_png(rgba, w, h);
  ASSERT_TRUE(png.has_value());
  const std::string& bytes = *png;
  ASSERT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::vector<std::string> types;
  std::string idat;
  // After the 8-byte signature a chunk is a 4-byte length, a 4-byte type, the data and a 4-byte
  // checksum, which is why the step is 12 + len.
  for (size_t at = 8; at < bytes.size();) {
    // Lengths are stored with the high byte first. The casts to uint8_t matter because a char may
    // be signed, and a byte from 0x80 up would otherwise spread its sign over the higher bits.
    const uint32_t len = (uint8_t(bytes[at]) << 24) | (uint8_t(bytes[at + 1]) << 16) | (uint8_t(bytes[at + 2]) << 8) |
                         uint8_t(bytes[at + 3]);
    const std::string type = bytes.substr(at + 4, 4);
    types.push_back(type);
    const uint32_t crc = (uint8_t(bytes[at + 8 + len]) << 24) | (uint8_t(bytes[at + 9 + len]) << 16) |
                         (uint8_t(bytes[at + 10 + len]) << 8) | uint8_t(bytes[at + 11 + len]);
    // The checksum covers the type and the data but not the length, hence the start at at + 4 and
    // the size len + 4.
    EXPECT_EQ(crc, crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + at + 4), len + 4));
    if (type == "IHDR") {
      // The explicit 13 is needed because the text holds zero bytes. It spells width 3, height 3,
      // 8 bits a channel and colour type 6, which is RGBA.
      EXPECT_EQ(bytes.substr(at + 8, 13), std::string("\0\0\0\3\0\0\0\3\x08\x06\0\0\0", 13));
    }
    if (type == "IDAT") idat += bytes.substr(at + 8, len);
    at += 12 + len;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  const std::string raw = inflate_all(idat);
  // A row is one filter byte and 12 bytes of pixels, so 3 rows make 39 bytes.
  ASSERT_EQ(raw.size(), (w * 4 + 1) * h);
  // Filter 4 is Paeth and filter 2 is Up; the filter bytes stand at 0, 13 and 26.
  EXPECT_EQ(raw[0], 4);
  EXPECT_EQ(raw[w * 4 + 1], 2);
  EXPECT_EQ(raw[2 * (w * 4 + 1)], 2);
}

}  // namespace
}  // namespace cmx::render
