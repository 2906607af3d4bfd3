// The break rules of a wrapping cell: at spaces to the room, inside a word
// only when the word alone is wider, and at every explicit line break.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/embedded_font.h"
#include "render/text_wrap.h"

namespace cmx::render {
namespace {

constexpr float kSize = 11;

double width(std::string_view text) { return text_width_px(text, kSize); }

TEST(TextWrap, BreaksAtSpacesAndKeepsLineBreaks) {
  struct Case {
    const char* name;
    std::string text;
    std::string widest_fitting;  // the room is exactly this text's width
    std::vector<std::string> lines;
  } cases[] = {
      {"words fill each line", "alpha beta alpha beta x", "alpha beta", {"alpha beta", "alpha beta", "x"}},
      {"a word that fits alone moves down whole", "ab extraordinary", "extraordinary", {"ab", "extraordinary"}},
      {"every explicit break, CR LF as one", "one\ntwo\r\nthree\rfour", "three four", {"one", "two", "three", "four"}},
      {"a blank line is kept", "a\n\nb", "a b", {"a", "", "b"}},
      {"a text that fits is one line", "short", "short text", {"short"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrap_cell_text(c.text, width(c.widest_fitting), kSize), c.lines) << c.name;
  }
}

TEST(TextWrap, BreaksInsideAWordOnlyWhenItIsWiderThanTheRoom) {
  const std::string word = "Supercalifragilistic";
  const double room = width("Supercal");
  const std::vector<std::string> lines = wrap_cell_text("go " + word, room, kSize);
  // "go" stays on its own line; the word is cut into pieces that each fit and
  // together spell it.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "go");
  std::string joined;
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_LE(width(lines[i]), room) << lines[i];
    joined += lines[i];
  }
  EXPECT_EQ(joined, word);
  // Each piece but the last is full: one more character would not fit.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_GT(width(lines[i] + lines[i + 1].substr(0, 1)), room) << lines[i];
  }
}

TEST(TextWrap, NoLineIsWiderThanTheRoomUnlessOneCharacterIs) {
  const std::string text = "a long sentence that must wrap across several lines here";
  // Rooms that every word fits, so that breaks fall at spaces only.
  for (const char* fitting : {"a long sentence", "a long sentence that must"}) {
    const double room = width(fitting);
    const std::vector<std::string> lines = wrap_cell_text(text, room, kSize);
    std::string joined;
    for (const std::string& line : lines) {
      EXPECT_LE(width(line), room) << fitting << ": " << line;
      joined += (joined.empty() ? "" : " ") + line;
    }
    EXPECT_EQ(joined, text) << fitting;  // only the spaces a break falls on are dropped
  }
  // A room narrower than any character still moves on: one character a line.
  EXPECT_EQ(wrap_cell_text("abc", 0.5, kSize), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(TextWrap, LinesAreCapped) {
  const std::string many(10000, '\n');
  EXPECT_EQ(wrap_cell_text(many, 100, kSize).size(), kMaxWrappedLines);
}

// A caller showing only the first lines gets exactly the first lines of the
// whole wrapping, across paragraphs and words broken between characters.
TEST(TextWrap, FirstLinesAreThoseOfTheWholeWrapping) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "lorem ipsum dolor sit amet\nabcdefghijklmnopqrstuvwxyz ";
  const double room = width("lorem ipsum");
  const std::vector<std::string> whole = wrap_cell_text(text, room, kSize);
  ASSERT_GT(whole.size(), 100u);
  for (size_t max_lines : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, size_t{37}, whole.size(), whole.size() + 9}) {
    const std::vector<std::string> first = wrap_cell_text(text, room, kSize, max_lines);
    EXPECT_EQ(first, std::vector<std::string>(whole.begin(), whole.begin() + std::min(max_lines, whole.size())))
        << max_lines;
  }
}

}  // namespace
}  // namespace cmx::render
