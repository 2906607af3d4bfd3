// Chart text styles: sizes and weights, merged properties, measured widths and wrapping.
#include "chart_layout/text_style.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/unicode.h"
#include "render/embedded_font.h"

namespace cmx::chart_layout {
namespace {

using charts::ChartTextStyle;

// Checks how text properties become pixel styles and how text is measured and broken into lines.
// Style creation and merging come first, then widths, since both wrappers depend on a width: one
// agrees with an estimate of half an em per character, the other uses measured glyph widths. The
// two also treat white space differently, the first keeping it at the end of a line and the second
// dropping it at breaks. Unusable widths and overlong text are covered for both.
TEST(MakeTextStyle, SizesSpacingWeightAndColour) {
  struct Case {
    const char* name;
    ChartTextStyle props;
    uint16_t default_weight;
    double size_px, spacing_px;
    uint16_t weight;
    const char* color;
  };
  // Points become pixels at 4/3, so 12 points give 16. Clamping follows the conversion: 0.5 points
  // is 0.67 px and rises to 1, 320 points is 426.7 px and falls to 400, and spacing of -500 points
  // is -666.7 px and stops at -400. Bold has three states: unset keeps the default weight, false
  // forces 400 and true gives 700.
  const Case cases[] = {
      {"12 points", {.size_pt = 12}, 400, 16, 0, 400, "#222222"},
      {"half a point clamps to 1 px", {.size_pt = 0.5}, 400, 1, 0, 400, "#222222"},
      {"320 points clamp to 400 px", {.size_pt = 320}, 400, 400, 0, 400, "#222222"},
      {"size 0 keeps the default", {.size_pt = 0.0}, 400, 10, 0, 400, "#222222"},
      {"spacing -500 points", {.spacing_pt = -500}, 400, 10, -400, 400, "#222222"},
      {"colour without #", {.color = "FF0000"}, 400, 10, 0, 400, "#FF0000"},
      {"colour with #", {.color = "#00ff00"}, 400, 10, 0, 400, "#00ff00"},
      {"bold unset on a title", {}, 600, 10, 0, 600, "#222222"},
      {"bold false on a title", {.bold = false}, 600, 10, 0, 400, "#222222"},
      {"bold true", {.bold = true}, 400, 10, 0, 700, "#222222"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is the default size in pixels, not points, which is why rows without a
    // usable size expect exactly 10.
    const TextStyle style = make_text_style(c.props, c.default_weight, 10);
    EXPECT_DOUBLE_EQ(style.size_px, c.size_px);
    EXPECT_DOUBLE_EQ(style.spacing_px, c.spacing_px);
    EXPECT_EQ(style.weight, c.weight);
    EXPECT_EQ(style.color, c.color);
    EXPECT_EQ(style.family, kDefaultChartFamily);
  }
  EXPECT_EQ(make_text_style({.typeface = "Arial"}, 400, 10).family, "Arial");
  EXPECT_TRUE(make_text_style({.italic = true}, 400, 10).italic);
}

TEST(MergeTextProps, ElementOverChart) {
  const ChartTextStyle chart{.size_pt = 9, .typeface = "Arial", .bold = true};
  // The element's explicit false must beat the chart's true, while the typeface it leaves unset is
  // inherited.
  const ChartTextStyle merged = merge_text_props(ChartTextStyle{.size_pt = 14, .bold = false}, chart);
  EXPECT_EQ(merged.size_pt, 14);
  EXPECT_EQ(merged.typeface, "Arial");
  EXPECT_EQ(merged.bold, false);
  // Without element properties the chart's style comes back unchanged.
  EXPECT_EQ(merge_text_props(std::nullopt, chart), chart);
}

TEST(MeasureTextWidth, TheFaceThatPaintsIt) {
  // Sizes in pixels reach the painter in points.
  for (const char* text : {"ill", "mW", "Gamma", "$125,000", "Other, 3.6%", "\xEA\xB0\x80", "\xC3\xA9"}) {
    // 40/3 px times 3/4 is 10 points, the size given to the painter's own function. The last two
    // strings are multi-byte UTF-8, a Hangul syllable and an accented letter, so measuring by
    // bytes would show up here.
    EXPECT_DOUBLE_EQ(measure_text_width(text, 40.0 / 3, 0), render::text_width_px(text, 10)) << text;
  }
  EXPECT_LT(measure_text_width("ill", 10, 0), measure_text_width("mW", 10, 0));
  // Wider than the half-em estimate that cut "Gamma" to "Gamm".
  EXPECT_GT(measure_text_width("Gamma", 10, 0), half_em_width("Gamma", 10, 0));
  // Spacing goes between characters and not after the last one: "ab" has one gap, so it grows by 2
  // and not by 4.
  EXPECT_DOUBLE_EQ(measure_text_width("ab", 10, 2), measure_text_width("ab", 10, 0) + 2);
  // Strongly negative spacing would make the sum negative; the width stops at 0.
  EXPECT_DOUBLE_EQ(measure_text_width("ab", 10, -100), 0);
  EXPECT_DOUBLE_EQ(measure_text_width("ab", NAN, 0), 0);
  EXPECT_DOUBLE_EQ(measure_text_width("", 10, 5), 0);
  // Four characters at 5 px plus three gaps of 1 px make 23.
  EXPECT_DOUBLE_EQ(half_em_width("abcd", 10, 1), 23);
  EXPECT_DOUBLE_EQ(half_em_width("", 10, 5), 0);
}

TEST(WrapChartText, BreaksAfterWhiteSpaceOrInsideWords) {
  // At 5 px a character, 60 px holds 12. "alpha beta " takes 11 with its trailing space, which
  // stays on the line, and "gamma" no longer fits.
  EXPECT_EQ(wrap_chart_text("alpha beta gamma", 60, 10, 0), (std::vector<std::string>{"alpha beta ", "gamma"}));
  EXPECT_EQ(wrap_chart_text("abcdefghij", 20, 10, 0), (std::vector<std::string>{"abcd", "efgh", "ij"}));
  // Each line takes at least one character even when none fits, so wrapping always moves forward
  // and ends.
  EXPECT_EQ(wrap_chart_text("abc", 0, 10, 0), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(wrap_chart_text("abc", NAN, 10, 0), (std::vector<std::string>{"abc"}));
  EXPECT_TRUE(wrap_chart_text("", 50, 10, 0).empty());
  const std::string long_text(200, 'x');
  size_t total = 0;
  for (const std::string& line : wrap_chart_text(long_text, 100, 10, 0)) total += line.size();
  EXPECT_EQ(total, kMaxChartTextChars);
  // The cut falls among the 130 single-byte letters, before the accented one. The result is
  // counted in Unicode scalars, the unit of the limit.
  EXPECT_EQ(unicode::count_scalars(cut_chart_text(std::string(130, 'y') + "\xC3\xA9")), kMaxChartTextChars);
}

TEST(WrapMeasuredText, WholeWordsInThePaintersWidths) {
  // Limits are derived from measured text instead of fixed pixel numbers, so the rows don't depend
  // on exact glyph widths. Size 10 and spacing 0 must match the wrapping call below. A line
  // exactly as wide as its limit still fits.
  const auto w = [](std::string_view text) { return measure_text_width(text, 10, 0); };
  struct Case {
    std::string_view name;
    std::string text;
    double max_width;
    std::vector<std::string> lines;
    // True only when a word had to be broken inside, as with "Liechten" and "stein"; breaks at
    // white space leave it false.
    bool split_word;
  };
  const Case cases[] = {
      {"fits", "Cloud subscriptions", w("Cloud subscriptions"), {"Cloud subscriptions"}, false},
      {"breaks at spaces", "Cloud subscriptions (annual)", w("Cloud subscriptions"),
       {"Cloud subscriptions", "(annual)"}, false},
      {"runs of white space collapse", "  Hardware \n maintenance  ", w("maintenance"), {"Hardware", "maintenance"},
       false},
      {"a word wider than a line is split", "Liechtenstein", w("Liechten"), {"Liechten", "stein"}, true},
      {"nothing of an empty text", "", 50, {}, false},
      {"a width that is no number keeps one line", "alpha beta", NAN, {"alpha beta"}, false},
      {"no width: a character a line", "abc", 0, {"a", "b", "c"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WrappedLines wrapped = wrap_measured_text(c.text, c.max_width, 10, 0);
    EXPECT_EQ(wrapped.lines, c.lines);
    EXPECT_EQ(wrapped.split_word, c.split_word);
  }
  // Cut to the first 120 characters first.
  size_t total = 0;
  for (const std::string& line : wrap_measured_text(std::string(200, 'x'), 100, 10, 0).lines) total += line.size();
  // The text has no white space that could be dropped at a break, so the line lengths add up to
  // exactly the limit.
  EXPECT_EQ(total, kMaxChartTextChars);
}

}  // namespace
}  // namespace cmx::chart_layout
