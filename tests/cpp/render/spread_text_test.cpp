// Words spread over a room and the lines that end their paragraphs.
#include "render/spread_text.h"

#include <gtest/gtest.h>

#include "render/embedded_font.h"

namespace cmx::render {
namespace {

// Checks how words are placed across a room and which wrapped lines close a paragraph. Positions
// are compared with text widths measured at the same size, and an empty result means that the text
// is not spread.
TEST(SpreadText, WordsReachBothEdgesWithEqualGaps) {
  const float size = 11;
  // The double space separates words like a single one and adds no empty word.
  const std::vector<SpreadWord> words = spread_words("one  two three", 300, size);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[1].text, "two");
  EXPECT_DOUBLE_EQ(words[0].x, 0);
  EXPECT_NEAR(words[2].x + text_width_px("three", size), 300, 1e-9);
  const double first_gap = words[1].x - text_width_px("one", size);
  const double second_gap = words[2].x - words[1].x - text_width_px("two", size);
  EXPECT_NEAR(first_gap, second_gap, 1e-9);
  // One word, or words wider than the room, are not spread.
  EXPECT_TRUE(spread_words("  alone ", 300, size).empty());
  EXPECT_TRUE(spread_words("far too wide", 10, size).empty());
}

// Each line gets one flag, true where a break or the end of the text follows it. In "aa bb cc\ndd
// ee" the line "aa bb" is followed by "cc" in the same paragraph, so it gets false, while "cc" and
// "dd ee" get true.
TEST(SpreadText, ParagraphEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
    std::vector<bool> ends;
  };
  const Case cases[] = {
      {"wrapped", "aa bb cc dd", {"aa bb", "cc dd"}, {false, true}},
      {"break after a wrapped line", "aa bb cc\ndd ee", {"aa bb", "cc", "dd ee"}, {false, true, true}},
      {"spaces before the break", "aa bb  \r\ncc", {"aa bb", "cc"}, {true, true}},
      {"empty paragraph", "aa\n\nbb cc", {"aa", "", "bb", "cc"}, {true, true, false, true}},
      {"repeated lines", "ab ab ab", {"ab", "ab", "ab"}, {false, false, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(paragraph_ends(c.text, c.lines), c.ends) << c.name;
}

}  // namespace
}  // namespace cmx::render
