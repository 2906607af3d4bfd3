// Measuring a long text from its glyphs' own advances and pair kerning gives
// exactly the advance of shaping it whole, and every cut it reports starts a
// shaping that gives the whole run's glyphs from there on.
#include "render/pair_advance.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "render/embedded_font.h"

namespace cmx::render {
namespace pair_advance_test {

// Compares PairAdvance, which measures a long text without shaping it in one piece, with the
// glyphs of shape_text. The core is expect_as_whole: it takes the run properties from a
// ChunkShaper, measures the text, sums the advances of the whole shaping, and then holds the
// total, the settled offsets and the cuts against those sums. It also shapes the window between
// neighbouring cuts alone and compares its glyphs and pens. Fixed and random texts go through it,
// and further tests cover when measuring is declined, how cuts are spaced and which scripts are
// usable.
std::string repeated(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Writes the lead byte for the length of the sequence and then 6 bits in each following byte: 0xE9
// becomes C3 A9, and 0x1F600 becomes F0 9F 98 80. Nothing is validated, so callers must pass real
// code points, as the repertoire below does.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Counts the segments an outline draws. A move or a close alone leaves no ink and is not counted,
// so 0 steps means an invisible glyph.
struct InkCount final : GlyphOutlineSink {
  int steps = 0;
  void move_to(float, float) override {}
  void line_to(float, float) override { ++steps; }
  void quad_to(float, float, float, float) override { ++steps; }
  void cubic_to(float, float, float, float, float, float) override { ++steps; }
  void close() override {}
};

// Compares the measure of `text` with its whole shaping: the advance, the
// advance before each cut, and the glyphs and pens of shaping from each cut
// to the next alone.
void expect_as_whole(const std::string& name, const std::string& text) {
  SCOPED_TRACE(name);
  ChunkShaper shaper(text);
  const RunProperties* props = shaper.properties();
  // The pointer may be null, so it has to be tested before it is followed, here and on the next
  // line.
  ASSERT_TRUE(props != nullptr && PairAdvance::usable(*props));
  PairAdvance pair(*props);
  // With these arguments a measure is expected even for a text that the plain call declines, as
  // the random letters further down show.
  const std::optional<PairAdvance::Measure> measure = pair.measure(text, true, false);
  ASSERT_TRUE(measure.has_value());
  const std::vector<ShapedGlyph> whole = shape_text(text);
  // before[i] is the pen position ahead of glyph i. The extra entry at the end is the advance of
  // the whole run and also serves an index one past the last glyph.
  std::vector<int64_t> before(whole.size() + 1, 0);
  for (size_t i = 0; i < whole.size(); ++i) before[i + 1] = before[i] + whole[i].x_advance;
  EXPECT_EQ(measure->advance, before.back());
  const auto& cuts = measure->cuts;
  ASSERT_FALSE(cuts.empty());
  EXPECT_EQ(cuts[0].offset, 0u);
  EXPECT_EQ(cuts[0].units, 0);
  // The first glyph whose cluster starts at or after each offset.
  std::vector<size_t> first_from(text.size() + 1);
  // One pass is enough because clusters do not fall in a left-to-right run. With clusters 0, 2, 2
  // and 5, offsets 1 and 2 give glyph 1, and offsets 3 to 5 give glyph 3.
  for (size_t o = 0, g = 0; o <= text.size(); ++o) {
    while (g < whole.size() && whole[g].cluster < o) ++g;
    first_from[o] = g;
  }
  auto first_at = [&](size_t offset) { return first_from[offset]; };
  // There is one entry for each byte offset and one for the end, which must hold the total
  // advance.
  ASSERT_EQ(measure->settled.size(), text.size() + 1);
  EXPECT_EQ(measure->settled.back(), before.back());
  size_t settled = 0;
  for (size_t offset = 0; offset < text.size(); ++offset) {
    if (measure->settled[offset] == PairAdvance::kUnsettled) continue;
    ++settled;
    const size_t glyph = first_at(offset);
    ASSERT_LT(glyph, whole.size()) << "settled at " << offset;
    // A settled offset must be the start of a cluster, not a byte inside one; otherwise the
    // advance ahead of it would have no clear meaning.
    EXPECT_EQ(whole[glyph].cluster, offset) << "settled at " << offset;
    EXPECT_EQ(measure->settled[offset], before[glyph]) << "settled at " << offset;
  }
  for (const PairAdvance::Cut& cut : measure->cuts) {
    // Cut 0 is left out: it is the start of the text, and its units were checked to be 0 above.
    if (cut.offset > 0) EXPECT_EQ(measure->settled[cut.offset], cut.units) << "cut at " << cut.offset;
  }
  for (size_t c = 0; c < cuts.size(); ++c) {
    const size_t from = cuts[c].offset;
    const size_t to = c + 1 < cuts.size() ? cuts[c + 1].offset : text.size();
    // Cuts must rise strictly. The max lets the empty text through, whose single cut runs from 0
    // to 0.
    ASSERT_LT(from, std::max<size_t>(to, 1)) << "cut " << c;
    const size_t first = first_at(from);
    const size_t last = first_at(to);
    // The first cut is exempt, since an empty text has no glyph to look at.
    if (c > 0) ASSERT_EQ(whole[first].cluster, from) << "cut " << c << " starts a glyph";
    EXPECT_EQ(cuts[c].units, static_cast<int64_t>(before[first])) << "cut " << c;
    std::vector<ShapedGlyph> window;
    // A single call over the full length of the window must succeed, including the window of no
    // bytes.
    ASSERT_TRUE(ChunkShaper(text, from, to).next(to - from, window));
    ASSERT_EQ(window.size(), last - first) << "cut " << c;
    // Only the last advancing glyph may kern with what follows the window;
    // the hidden glyphs after it draw nothing.
    size_t advancing = 0;
    // Finds the last glyph that moves the pen. Zero-width glyphs, such as marks or hidden
    // characters, may follow it in the window.
    for (size_t i = 0; i < window.size(); ++i) {
      if (window[i].x_advance != 0) advancing = i;
    }
    int64_t pen = cuts[c].units;
    for (size_t i = 0; i < window.size(); ++i) {
      const ShapedGlyph& a = window[i];
      const ShapedGlyph& b = whole[first + i];
      EXPECT_TRUE(a.glyph == b.glyph && a.x_offset == b.x_offset && a.y_offset == b.y_offset && a.cluster == b.cluster)
          << "cut " << c << ", glyph " << i;
      // Up to this glyph the pens must agree. Its own advance may lack the kerning with the first
      // glyph of the next window, so the pen after it can differ from the whole run; that does no
      // harm as long as the glyphs still to come draw nothing.
      if (i <= advancing) {
        EXPECT_EQ(pen, before[first + i]) << "cut " << c << ", glyph " << i;
      } else {
        InkCount ink;
        glyph_outline(a.glyph, ink);
        EXPECT_EQ(ink.steps, 0) << "cut " << c << ", glyph " << i;
      }
      // Added after the comparison, because the pen belongs to the start of the glyph.
      pen += a.x_advance;
    }
  }
}

struct MeasureCase {
  const char* name;
  std::string text;
};

TEST(PairAdvance, MeasuresAsShapingWhole) {
  const MeasureCase cases[] = {
      {"latin words", repeated("lorem ipsum ", 300)},
      {"kerning pairs and ligatures", repeated("AVATAR office fjord Wy. To ff fi fl ffi ffl ", 80)},
      {"capitals", repeated("THE QUICK BROWN FOX JUMPS OVER LAZY DOGS ", 80)},
      {"precomposed accents", repeated("caf\u00e9 na\u00efve \u00c5ngstr\u00f6m \u0130stanbul \u0133 ", 100)},
      {"combining marks", repeated("e\u0301a\u0308 I\u0307 i\u0301 j\u0323 A\u030A o\u0323 ", 120)},
      {"a mark first", "\u0301" + repeated("ab ", 500)},
      {"digits and fractions", repeated("12 3/4 1\u20442 \u00bd 1234567 0,5 ", 120)},
      {"cyrillic", repeated("\u0434\u043e\u043c \u043c\u0438\u0440 \u041f\u0440\u0438\u0432\u0435\u0442 ", 150)},
      {"greek", repeated("\u03b1\u03b2\u03b3 \u03a9\u03bc\u03ad\u03b3\u03b1 ", 200)},
      {"mixed scripts", repeated("abc \u0434\u043e\u043c \u03b1\u03b2 AV ", 200)},
      {"controls and invisible characters",
       repeated("a\tb f\u200ci f\u200dl soft\u00adhyphen zw\u200bsp \u2060x\ufeffy ", 80)},
      {"spaces of other widths", repeated("a\u00a0b\u2002c\u2003d\u2009e\u3000f ", 200)},
      {"unsupported characters", repeated("ab \u6f22\u5b57 \U0001F600 x \u0915\u093f ", 150)},
      {"stray and truncated bytes", repeated("AV\xFFTo \xE2\x82 q \xC3", 200)},
      {"punctuation and symbols", repeated("(a) [b] {c} \u00abd\u00bb \u20ac5 \u00b11 \u00a9 \u2014 \u2026 ", 80)},
      {"one long word", repeated("x", 5000)},
      {"one character", "x"},
      {"empty", ""},
  };
  for (const MeasureCase& c : cases) expect_as_whole(c.name, c.text);
}

TEST(PairAdvance, MeasuresRandomTextsAsShapingWhole) {
  // Letters that kern, form ligatures or take marks, marks, digits around a
  // fraction slash, other scripts, invisible and missing characters.
  const uint32_t repertoire[] = {
      'a', 'e', 'f', 'f', 'i', 'l', 'j', 't', 'o', 'r', 'y', 'A', 'V', 'T', 'W', 'L', 'P', 'Y', '1', '2', '7', ' ',
      ' ', ' ', '.', ',', '-', '/', '\'', '"', '(', '\t', 0xA0, 0xAD, 0xE9, 0xC5, 0x131, 0x301, 0x308, 0x323, 0x307,
      0x434, 0x43E, 0x41F, 0x3B1, 0x3A9, 0x2044, 0x2014, 0x200B, 0x200C, 0x200D, 0x6F22, 0x1F600, 0xFB01};
  // A fixed seed brings the same texts on each run, so a failure can be repeated by its number.
  std::mt19937 random(20261213);
  std::uniform_int_distribution<size_t> pick(0, std::size(repertoire) - 1);
  std::uniform_int_distribution<size_t> length(1, 1500);
  for (int t = 0; t < 300; ++t) {
    std::string text;
    // Letters and spaces entered more than once in the repertoire are drawn more often, which
    // makes ligatures and word breaks likelier.
    for (size_t n = length(random); n > 0; --n) append_utf8(text, repertoire[pick(random)]);
    ChunkShaper shaper(text);
    const RunProperties* props = shaper.properties();
    // A random text may turn out not to be measurable this way; it is passed over, because
    // expect_as_whole requires usable properties.
    if (!props || !PairAdvance::usable(*props)) continue;
    expect_as_whole("random text " + std::to_string(t), text);
  }
}

TEST(PairAdvance, TextsOfPiecesNotMetAgainAreLeftToWholeShaping) {
  // Random letters and digits: nearly every piece between plain characters
  // is new, so measuring would shape more than the whole.
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 random(87);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string blob;
  for (int i = 0; i < 8000; ++i) blob += alphabet[pick(random)];
  PairAdvance pair(*ChunkShaper(blob).properties());
  // An empty result is the normal answer here and tells the caller to shape the whole text.
  EXPECT_FALSE(pair.measure(blob).has_value());
  expect_as_whole("random letters, measured however much it shapes", blob);
  // A text made of pieces met again is measured, the first time included.
  const std::string words = repeated("lorem ipsum AVATAR office ", 300);
  PairAdvance fresh(*ChunkShaper(words).properties());
  EXPECT_TRUE(fresh.measure(words).has_value());
}

TEST(PairAdvance, CutsFollowEachOtherAboutAStrideApart) {
  const std::string text = repeated("lorem ipsum ", 300);
  const std::optional<PairAdvance::Measure> measure = PairAdvance(*ChunkShaper(text).properties()).measure(text);
  ASSERT_TRUE(measure.has_value());
  // The text is 3600 bytes long, and on average there must be at least one cut in two strides of
  // it.
  ASSERT_GE(measure->cuts.size(), text.size() / (2 * PairAdvance::kCutStrideBytes));
  for (size_t c = 1; c < measure->cuts.size(); ++c) {
    // A stride is the least distance between cuts, and the width must grow from one to the next,
    // since visible words lie between them.
    EXPECT_GE(measure->cuts[c].offset, measure->cuts[c - 1].offset + PairAdvance::kCutStrideBytes);
    EXPECT_GT(measure->cuts[c].units, measure->cuts[c - 1].units);
  }
}

TEST(PairAdvance, RightToLeftAndShapedScriptsAreLeftToWholeShaping) {
  const struct {
    const char* name;
    std::string text;
    bool usable;
  } cases[] = {
      {"latin", "lorem", true},
      {"digits only", "1234", true},
      {"hebrew", "\u05e9\u05dc\u05d5\u05dd", false},
      {"arabic", "\u0645\u0631\u062d\u0628\u0627", false},
      {"devanagari", "\u0915\u093f\u0924\u093e\u092c", false},
      {"thai", "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35", false},
  };
  for (const auto& c : cases) {
    ChunkShaper shaper(c.text);
    const RunProperties* props = shaper.properties();
    // Missing properties and unusable ones count alike: in both cases the text is left to whole
    // shaping.
    EXPECT_EQ(props != nullptr && PairAdvance::usable(*props), c.usable) << c.name;
  }
}

}  // namespace pair_advance_test
}  // namespace cmx::render
