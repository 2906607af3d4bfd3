// A long text shaped only from its aligned end paints exactly the pixels of
// its whole run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/painter.h"
#include "render_test_util.h"

namespace cmx::render {
namespace {

using testing::list_of;
using testing::paint;

std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// A white background is drawn under the whole run's box, so a right-aligned
// text that has one is shaped whole; on a white image it changes no pixel.
TEST(TextPaint, RightAlignedTextFromItsEndPaintsAsTheWholeRun) {
  constexpr float kWidth = 1200;
  constexpr float kHeight = 24;
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"kerning pairs and ligatures", repeat("AVATAR office fjord Wy. ", 300)},
      {"mixed scripts", repeat("abc \xD0\xB4\xD0\xBE\xD0\xBC \xCE\xB1\xCE\xB2 ", 400)},
      {"combining marks", repeat("e\xCC\x81" "a\xCC\x88" "o\xCC\xA3 Te ", 500)},
  };
  for (const auto& c : cases) {
    for (float size : {5.0f, 11.0f}) {
      for (bool styled : {false, true}) {
        // Clips whose left edge falls anywhere from the first chunk's reach
        // to far beyond it.
        for (float left = 0; left < kWidth - 10; left += 37) {
          Text text{.align = TextAlign::Right,
                    .bold = styled,
                    .italic = styled,
                    .underline = styled,
                    .x = kWidth - 10,
                    .y = 18,
                    .size = size,
                    .clip = Rect{left, 0, kWidth - left, kHeight},
                    .text = SharedString(c.text),
                    .color = SharedString("#000000")};
          const FillRect white{0, 0, kWidth, kHeight, std::nullopt, SharedString("#ffffff")};
          Text whole = text;
          whole.background = SharedString("#ffffff");
          const RgbaImage from_end = paint(list_of(kWidth, kHeight, {white, text}));
          const RgbaImage reference = paint(list_of(kWidth, kHeight, {white, whole}));
          EXPECT_TRUE(from_end.pixels == reference.pixels)
              << c.name << " at " << size << " pt" << (styled ? ", styled" : "") << ", clip from " << left;
        }
      }
    }
  }
}

}  // namespace
}  // namespace cmx::render
