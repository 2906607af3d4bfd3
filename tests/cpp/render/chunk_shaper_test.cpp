// Shaping a text a chunk at a time, from either end, gives exactly the glyphs
// of shaping it whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/embedded_font.h"

namespace cmx::render {
namespace chunk_shaper_test {

// Shapes a set of texts through ChunkShaper in pieces of several byte sizes and compares the
// glyphs, field by field, with one shape_text call over the same text. One test walks from a
// single end, the other alternates between the ends and joins the two halves. The flag in the case
// table says whether chunking is expected to succeed; where it is false, a next or previous call
// has to return false before done() turns true, and no glyphs are compared.
std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

bool same(const ShapedGlyph& a, const ShapedGlyph& b) {
  return a.glyph == b.glyph && a.x_advance == b.x_advance && a.x_offset == b.x_offset && a.y_offset == b.y_offset &&
         a.cluster == b.cluster && a.unsafe_to_break == b.unsafe_to_break;
}

struct Case {
  std::string name;
  std::string text;
  bool chunks;  // false: the text runs right to left and is left to be shaped whole
};

std::vector<Case> cases() {
  return {
      {"latin words", repeat("lorem ipsum ", 400), true},
      {"kerning pairs and ligatures", repeat("AVATAR office fjord Wy. ", 300), true},
      {"combining marks", repeat("e\xCC\x81" "a\xCC\x88" "o\xCC\xA3 ", 500), true},
      {"mixed scripts", repeat("abc \xD0\xB4\xD0\xBE\xD0\xBC \xCE\xB1\xCE\xB2 ", 400), true},
      {"short", "AV", true},
      {"empty", "", true},
      {"digits only", repeat("1234 ", 300), true},
      {"digits, then latin past the first chunk", repeat("1234 ", 200) + repeat("Wave ", 50), true},
      {"a stray byte", repeat("AV\xFFTo ", 200), true},
      {"digits, then hebrew", repeat("1234 ", 200) + repeat("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D ", 50), false},
      {"arabic", repeat("\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 ", 300), false},
      {"latin, then arabic", repeat("ab ", 10) + repeat("\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 ", 300), true},
  };
}

void expect_whole(const Case& c, const std::vector<ShapedGlyph>& chunks, const std::string& how) {
  const std::vector<ShapedGlyph> whole = shape_text(c.text);
  // A mismatch in size has to stop the function here, because the loop below indexes both vectors
  // by the length of the whole shaping.
  ASSERT_EQ(chunks.size(), whole.size()) << c.name << ", " << how;
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_TRUE(same(chunks[i], whole[i])) << c.name << ", " << how << ", glyph " << i;
  }
}

TEST(ChunkShaper, ChunksFromEitherEndGiveTheWholeRun) {
  for (const Case& c : cases()) {
    for (bool forwards : {true, false}) {
      // The sizes start at 1 byte, shorter than the two-byte sequences in several cases, and reach
      // 300, longer than the whole of "AV".
      for (size_t bytes : {1u, 7u, 64u, 300u}) {
        const std::string how = (forwards ? "forwards" : "backwards") + std::string(" in chunks of ") +
                                std::to_string(bytes);
        ChunkShaper shaper(c.text);
        std::vector<ShapedGlyph> chunks;
        bool ok = true;
        while (ok && !shaper.done()) ok = forwards ? shaper.next(bytes, chunks) : shaper.previous(bytes, chunks);
        // Both directions have to refuse a right-to-left case, even when it opens with 1000 bytes
        // of digits that could be chunked by themselves.
        EXPECT_EQ(ok, c.chunks) << c.name << ", " << how;
        if (ok) expect_whole(c, chunks, how);
      }
    }
  }
}

// Chunks taken from both ends meet without a gap or an overlap.
TEST(ChunkShaper, ChunksFromBothEndsMeet) {
  for (const Case& c : cases()) {
    if (!c.chunks) continue;
    for (size_t bytes : {5u, 64u, 700u}) {
      ChunkShaper shaper(c.text);
      std::vector<ShapedGlyph> head;
      std::vector<ShapedGlyph> tail;
      for (bool forwards = true; !shaper.done(); forwards = !forwards) {
        ASSERT_TRUE(forwards ? shaper.next(bytes, head) : shaper.previous(bytes, tail)) << c.name;
      }
      // previous() must leave its vector in text order, with the newest chunk in front, so joining
      // needs no reversal.
      head.insert(head.end(), tail.begin(), tail.end());
      expect_whole(c, head, "from both ends in chunks of " + std::to_string(bytes));
    }
  }
}

}  // namespace chunk_shaper_test
}  // namespace cmx::render
