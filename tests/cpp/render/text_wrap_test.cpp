// The break rules of a wrapping cell: at spaces to the room, inside a word
// only when the word alone is wider, and at every explicit line break.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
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

// The rule written plainly: each candidate line is measured by shaping it
// alone. The wrapping measures from one shaping of each paragraph and must
// break at exactly the same places.
std::vector<std::string> wrap_by_shaping_each_line(std::string_view text, double room, size_t max_lines) {
  std::vector<std::string> lines;
  auto fits = [&](const std::string& line) { return width(line) <= room; };
  auto paragraph_lines = [&](std::string_view paragraph) {
    std::string current;
    size_t pos = 0;
    while (lines.size() < max_lines) {
      size_t end = paragraph.find(' ', pos);
      if (end == std::string_view::npos) end = paragraph.size();
      const std::string word(paragraph.substr(pos, end - pos));
      const std::string joined = current.empty() ? word : current + " " + word;
      if ((current.empty() && word.empty()) || fits(joined)) {
        current = joined;
      } else {
        if (!current.empty()) lines.push_back(std::exchange(current, std::string()));
        if (fits(word)) {
          current = word;
        } else {
          for (size_t i = 0; i < word.size();) {
            const unsigned char lead = static_cast<unsigned char>(word[i]);
            const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            const size_t n = std::min(length, word.size() - i);
            if (!current.empty() && !fits(current + word.substr(i, n))) {
              if (lines.size() >= max_lines) return;
              lines.push_back(std::exchange(current, word.substr(i, n)));
            } else {
              current += word.substr(i, n);
            }
            i += n;
          }
        }
      }
      if (end == paragraph.size()) break;
      pos = end + 1;
    }
    if (lines.size() < max_lines) lines.push_back(current);
  };
  size_t start = 0;
  while (lines.size() < max_lines) {
    const size_t end = text.find_first_of("\r\n", start);
    paragraph_lines(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

TEST(TextWrap, BreaksWhereMeasuringEachLineAloneBreaks) {
  std::string lorem;
  for (int i = 0; i < 60; ++i) lorem += "lorem ipsum AVATAR Wy. office fjord ";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"kerning pairs and ligatures", lorem},
      {"double spaces and long words",
       "To  AVAVAVAVAVAVAVAVAV Wy.   ffffiffiffl  x \r\nTa  Te\n\nVAVAVAVAVAVAVA"},
      {"digits", "1234 5678 9.99% 12345678901234567890 -7E+8 Ty 12"},
      {"mixed scripts",
       "abc \xD0\xB4\xD0\xBE\xD0\xBC 12 \xCE\xB1\xCE\xB2\xCE\xB3\xCE\xB4 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D AV"},
      {"thai after latin",
       "ab \xE0\xB8\xB3\xE0\xB8\xB3\xE0\xB8\xB3\xE0\xB8\xB3 cd \xE0\xB8\xB3 AV \xE0\xB8\xB3\xE0\xB8\xB3"},
      {"right to left",
       "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D abc \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
      {"a stray byte and a cut sequence", "AV\xFFTo Wa\xC3 \xE2\x82 office"},
      {"combining marks", "e\xCC\x81" "a\xCC\x88o\xCC\xA3" "e\xCC\x81" "a\xCC\x88 o\xCC\xA3 AVe\xCC\x81"},
      {"capitals, accents and invisible characters",
       "THE CAF\xC3\x89 \xC3\x85NGSTR\xC3\x96M fi\xE2\x80\x8C"
       "fl zw\xE2\x80\x8Bsp AV\xC2\xAD" "AV Wy. \xE2\x80\x94 FJORD"},
  };
  for (const auto& c : cases) {
    for (const char* fitting :
         {"A", "Wy.", "lorem", "lorem ipsum", "office fjord AV", "lorem ipsum AVATAR Wy. office"}) {
      for (double nudge : {0.0, -0.01, 0.01}) {
        const double room = width(fitting) + nudge;
        for (size_t max_lines : {size_t{3}, kMaxWrappedLines}) {
          EXPECT_EQ(wrap_cell_text(c.text, room, kSize, max_lines), wrap_by_shaping_each_line(c.text, room, max_lines))
              << c.name << ", room of \"" << fitting << "\" " << nudge << ", " << max_lines << " lines";
        }
      }
    }
  }
}

// Only a text with a line break, or one wider than the room, is wrapped.
TEST(TextWrap, OnlyTextsWiderThanTheRoomAreWrapped) {
  const struct {
    const char* name;
    std::string text;
    double room;
    bool wraps;
  } cases[] = {
      {"narrower", "AVATAR office", width("AVATAR office") + 0.01, false},
      {"exactly as wide", "AVATAR office", width("AVATAR office"), false},
      {"a hair wider", "AVATAR office", width("AVATAR office") - 0.01, true},
      {"a line break", "a\nb", 1000, true},
      {"a carriage return", "a\rb", 1000, true},
      {"empty", "", 0, false},
  };
  for (const auto& c : cases) {
    const std::optional<std::vector<std::string>> lines = wrap_wider_text(c.text, c.room, kSize);
    EXPECT_EQ(lines.has_value(), c.wraps) << c.name;
    if (lines) {
      EXPECT_EQ(*lines, wrap_cell_text(c.text, c.room, kSize)) << c.name;
    }
  }
}

}  // namespace
}  // namespace cmx::render
