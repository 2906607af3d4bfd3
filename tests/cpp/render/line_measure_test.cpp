// A line's width from the paragraph's one shaping is exactly its width shaped
// alone, wherever it starts and ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/embedded_font.h"
#include "render/line_measure.h"

namespace cmx::render {
namespace line_measure_test {

constexpr float kSize = 11;

std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Offsets where a UTF-8 sequence starts, and the end.
std::vector<size_t> boundaries(std::string_view text) {
  std::vector<size_t> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.push_back(i);
  }
  out.push_back(text.size());
  return out;
}

struct Case {
  const char* name;
  std::string text;
};

TEST(LineMeasure, EveryRunIsMeasuredAsIfShapedAlone) {
  const Case cases[] = {
      {"kerning pairs and ligatures", "AVATAR office fjord Wy. To  Ty, \"AV\" ff fi"},
      {"digits among words", "12 345 W1 6.5% -7 Ta 8E+9 AV"},
      {"mixed scripts", "abc \xD0\xB4\xD0\xBE\xD0\xBC \xCE\xB1\xCE\xB2 12 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D x"},
      {"combining marks", "e\xCC\x81" "a\xCC\x88 o\xCC\xA3 AVe\xCC\x81"},
      // Shaped alone, a line starting at the Thai takes the Thai script, whose
      // shaper splits SARA AM in two.
      {"thai after latin", "ab \xE0\xB8\xB3\xE0\xB8\xB3 cd \xE0\xB8\xB3 12 \xE0\xB8\xB3"},
      {"hebrew first", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D abc \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D"},
      {"digits first", "123 456 Wave 789"},
      {"a stray byte", "AV\xFFTo Wa\xC3"},
  };
  for (const Case& c : cases) {
    LineMeasure measure(c.text, kSize);
    const std::vector<size_t> at = boundaries(c.text);
    // From the far end first: the measure shapes no further than asked, and
    // must give the same widths in any order.
    for (size_t i = at.size(); i-- > 0;) {
      for (size_t j = i; j < at.size(); ++j) {
        const std::string_view line = std::string_view(c.text).substr(at[i], at[j] - at[i]);
        EXPECT_EQ(measure(at[i], at[j]), text_width_px(line, kSize)) << c.name << ": \"" << line << "\"";
      }
    }
  }
}

TEST(LineMeasure, LongParagraphsAreMeasuredAsIfShapedAlone) {
  const Case cases[] = {
      {"latin words", repeat("lorem ipsum AV Wy. office ", 300)},
      {"mixed scripts", repeat("abc \xD0\xB4\xD0\xBE\xD0\xBC \xCE\xB1\xCE\xB2 ", 400)},
      {"capitals and accents", repeat("THE CAF\xC3\x89 \xC3\x85ngstr\xC3\xB6m FJORD ", 200)},
      {"combining marks and invisible characters",
       repeat("e\xCC\x81 a\xCC\x88" "b f\xE2\x80\x8Ci zw\xE2\x80\x8Bsp ", 200)},
      {"digits and fractions", repeat("12 1\xE2\x81\x84" "2 3/4 Wy. ", 300)},
      {"one long word", repeat("x", 3000)},
      {"arabic", repeat("\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 ", 300)},
  };
  for (const Case& c : cases) {
    for (float size : {kSize, 7.5f, 20.0f}) {
      LineMeasure measure(c.text, size);
      const std::vector<size_t> at = boundaries(c.text);
      for (size_t i = 0; i < at.size(); i += 13) {
        for (size_t length : {0u, 1u, 5u, 40u, 200u}) {
          const size_t j = std::min(i + length, at.size() - 1);
          const std::string_view line = std::string_view(c.text).substr(at[i], at[j] - at[i]);
          EXPECT_EQ(measure(at[i], at[j]), text_width_px(line, size)) << c.name << " at " << at[i] << ", " << size;
        }
      }
      EXPECT_EQ(measure(0, c.text.size()), text_width_px(c.text, size)) << c.name << ", " << size;
    }
  }
}

}  // namespace line_measure_test
}  // namespace cmx::render
