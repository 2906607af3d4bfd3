// Numbers narrowed to their cells: General loses digits, everything else
// becomes "#"s; a number never shows a part of itself.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "render/embedded_font.h"
#include "render/number_fit.h"

namespace cmx::render {
namespace {

// Every character 7 pixels wide.
double monospace(std::string_view text) { return 7.0 * static_cast<double>(text.size()); }

// Checks how a number is narrowed to a cell: general_shortenings lists shorter and shorter texts
// of a value, fit_number_text picks the first text that fits a width, and text_width_px gives real
// widths in the embedded face. The list is tested on its start and its end, the fitting with a
// fixed 7-pixel measure so that the expected texts can be counted by hand. The last test ties the
// real widths to font units and compares the direct number path with the shaper.
TEST(NumberFit, GeneralShorteningsRoundThenTurnScientific) {
  struct Case {
    const char* name;
    double value;
    std::vector<std::string> first;  // the longest shortenings, in order
    std::string last;
  } cases[] = {
      {"decimals drop one by one, rounded", 4.242640687, {"4.242640687", "4.24264069", "4.2426407", "4.242641"},
       "4E+00"},
      {"carry into the integer part", 9.96, {"9.96", "10", "9.96E+00"}, "1E+01"},
      {"negative", -2.5, {"-2.5", "-3", "-2.5E+00"}, "-3E+00"},
      {"past positions: scientific only", 1.23456789e14, {"1.23457E+14", "1.2346E+14", "1.235E+14", "1.23E+14"},
       "1E+14"},
      {"tiny: never rounded to zero", 0.000123456, {"0.000123456", "0.00012346", "0.0001235", "0.000123"},
       "1E-04"},
      {"scientific carry", 9.99999e20, {"9.99999E+20", "1E+21"}, "1E+21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> got = general_shortenings(c.value);
    ASSERT_GE(got.size(), c.first.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(c.first.size())),
              c.first);
    EXPECT_EQ(got.back(), c.last);
    // Rounding can reach one text twice: 9.96 gives 10.0 with one decimal and 10 with none, and
    // that must be listed once.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_NE(got[i], got[i - 1]);
    // A nonzero value must not read as zero, which is why 0.000123456 ends in 1E-04 and not in 0.
    for (const std::string& text : got) EXPECT_NE(text, c.value < 0 ? "-0" : "0");
  }
  EXPECT_TRUE(general_shortenings(0).empty());
  EXPECT_TRUE(general_shortenings(std::numeric_limits<double>::infinity()).empty());
}

TEST(NumberFit, TheFirstTextThatFitsElseHashes) {
  struct Case {
    const char* name;
    double value;
    std::string text;
    bool general;
    double width;
    std::string shown;
  } cases[] = {
      {"fits: unchanged", 4.242640687, "4.242640687", true, 77, "4.242640687"},
      {"one decimal less would do, but rounded", 4.242640687, "4.242640687", true, 56, "4.242641"},
      {"integer part only", 1234.5678, "1234.5678", true, 28, "1235"},
      {"scientific once the integer part does not fit", 123456789, "123456789", true, 56, "1.23E+08"},
      {"the example of a wide General number", 1.23456789e14, "1.23457E+14", true, 56, "1.23E+14"},
      {"nothing fits: hashes filling the width", 123456789, "123456789", true, 30, "####"},
      {"other formats never shorten", 1234.5, "1,234.50", false, 50, "#######"},
      {"a date that does not fit", 45292, "1/1/2024", false, 21, "###"},
      {"at least one hash", 5, "5", false, 3, "#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At 7 pixels a character, 56 pixels hold exactly 8, so a text just as wide as the cell counts
    // as fitting. In 30 pixels 4 hashes take 28 and a fifth would need 35; the 3-pixel cell still
    // gets one hash.
    EXPECT_EQ(fit_number_text(c.value, c.text, c.general, c.width, monospace), c.shown);
  }
}

TEST(NumberFit, MeasuresWithTheEmbeddedFace) {
  // Digits are 1038 font units wide; 11 points are 14.666667 pixels.
  EXPECT_NEAR(text_width_px("0123456789", 11), 10 * 1038 * (11 * 1.3333334 / 2048), 1e-3);
  // The number fast path and the shaper agree, kerning pairs included.
  for (std::string_view text : {"-1,234.5E+07%", "#####", "1 234", "9.99999E+20"}) {
    const std::string shaped = std::string(text) + "\xC2\xA0";  // a no-break space forces the shaper
    // Taking off the width of the space leaves the shaped width of the text itself.
    EXPECT_NEAR(text_width_px(text, 11), text_width_px(shaped, 11) - text_width_px("\xC2\xA0", 11), 1e-9) << text;
  }
}

}  // namespace
}  // namespace cmx::render
