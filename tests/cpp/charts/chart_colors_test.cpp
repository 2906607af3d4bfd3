// Chart colours: colour texts, scheme and literal colours, automatic cycles and gradient stops.
#include "charts/chart_colors.h"

#include <gtest/gtest.h>

#include "chart_xml_util.h"

namespace cmx::charts {
namespace {

// Builds an a:solidFill around the given children, parses it and resolves that element against the
// theme. The parsed tree stays in a local because first_element hands out a reference, which is
// still read while the colour is resolved. Without a theme argument the default Theme{} applies,
// which is where results such as #ED7D31 for accent2 come from.
std::optional<std::string> resolve(const std::string& fill_children, const Theme& theme = Theme{}) {
  const xml::XmlElement wrap = testing::parse_wrapped("<a:solidFill>" + fill_children + "</a:solidFill>");
  return resolve_scheme_color(testing::first_element(wrap), theme);
}

// A colour text is six hexadecimal digits with at most one leading hash; the result is upper case
// with a hash, and other texts give nullopt.
TEST(ChartColors, ColourTextRule) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::optional<std::string> expected;
  };
  // " ED7D3" is six characters long, so it is the space that gets it refused and not the length.
  // "+12345" has the same length but passes, with the sign counted as a zero digit: #012345.
  const Case cases[] = {
      {"lower case", "ed7d31", "#ED7D31"},
      {"with hash", "#ED7D31", "#ED7D31"},
      {"plus sign reads as a leading zero", "+12345", "#012345"},
      {"four digits", "ED7D", std::nullopt},
      {"eight digits", "FFED7D31", std::nullopt},
      {"leading space", " ED7D3", std::nullopt},
      {"two hashes", "##ED7D31", std::nullopt},
      {"not hexadecimal", "GG0000", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(color_from_text(c.text), c.expected);
  }
}

TEST(ChartColors, SchemeAndLiteralColours) {
  // The slots run dk1, lt1, dk2, lt2, accent1 to accent6, hlink, folHlink, so tx2 reads index 2
  // and accent2 index 5. Index 5 is in lower case to show the result is upper-cased, and index 8,
  // accent5, is left empty.
  Theme workbook_theme = chart_theme(model::WorkbookTheme{{"#000000", "#FFFFFF", "#1F497D", "#EEECE1", "#4F81BD",
                                                           "#c0504d", "#9BBB59", "#8064A2", "", "#F79646",
                                                           "#0000FF", "#800080"}});
  struct Case {
    std::string_view name;
    std::string fill;
    std::optional<std::string> expected;
    // Rows that leave this out are resolved against the default theme.
    bool workbook = false;
  };
  // An srgbClr settles the result even when its val is missing, so the schemeClr after it is not
  // tried, while a sysClr is skipped. A scheme name that is not recognised, such as phClr or
  // Accent1 with a capital, gives black, but a schemeClr with no val gives nullopt.
  const Case cases[] = {
      {"srgb", "<a:srgbClr val=\"ed7d31\"/>", "#ED7D31"},
      {"srgb without val stops the search", "<a:srgbClr/><a:schemeClr val=\"accent1\"/>", std::nullopt},
      {"srgb with empty val", "<a:srgbClr val=\"\"/>", std::nullopt},
      {"system colour passed over", "<a:sysClr val=\"windowText\" lastClr=\"000000\"/><a:schemeClr val=\"accent2\"/>",
       "#ED7D31"},
      {"tx1", "<a:schemeClr val=\"tx1\"/>", "#000000"},
      {"text1", "<a:schemeClr val=\"text1\"/>", "#000000"},
      {"bg1", "<a:schemeClr val=\"bg1\"/>", "#FFFFFF"},
      {"bg2 is lt2", "<a:schemeClr val=\"bg2\"/>", "#E7E6E6"},
      {"tx2 is dk2", "<a:schemeClr val=\"tx2\"/>", "#44546A"},
      {"accent6", "<a:schemeClr val=\"accent6\"/>", "#70AD47"},
      {"hlink", "<a:schemeClr val=\"hlink\"/>", "#0563C1"},
      {"folHlink", "<a:schemeClr val=\"folHlink\"/>", "#954F72"},
      {"placeholder colour", "<a:schemeClr val=\"phClr\"/>", "#000000"},
      {"capitalised name", "<a:schemeClr val=\"Accent1\"/>", "#000000"},
      {"scheme without val", "<a:schemeClr/>", std::nullopt},
      // Luminance, tint and shade modifiers are not applied: the base colour stands.
      {"luminance modifiers", "<a:schemeClr val=\"accent1\"><a:lumMod val=\"75000\"/></a:schemeClr>", "#4472C4"},
      {"tint", "<a:schemeClr val=\"accent2\"><a:tint val=\"50000\"/></a:schemeClr>", "#ED7D31"},
      {"preset only", "<a:prstClr val=\"black\"/>", std::nullopt},
      {"nothing", "", std::nullopt},
      {"workbook accent2 lower case", "<a:schemeClr val=\"accent2\"/>", "#C0504D", true},
      {"workbook dk2", "<a:schemeClr val=\"tx2\"/>", "#1F497D", true},
      {"empty workbook slot", "<a:schemeClr val=\"accent5\"/>", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve(c.fill, c.workbook ? workbook_theme : Theme{}), c.expected);
  }
}

// Slots hold upper-case digits without a hash, unlike the colours handed out elsewhere, which
// carry one.
TEST(ChartColors, WorkbookTextsReplaceTheDefaults) {
  model::WorkbookTheme texts = model::default_theme_colors();
  texts.colors[4] = "#4472c4";
  // An emptied text stays empty in its slot and does not fall back to the default accent5.
  texts.colors[8] = "";
  // Both hashes are dropped here, whereas color_from_text refuses a text with two.
  texts.colors[9] = "##70ad47";
  const Theme theme = chart_theme(texts);
  EXPECT_EQ(theme.slots[4], "4472C4");
  EXPECT_EQ(theme.slots[8], "");
  EXPECT_EQ(theme.slots[9], "70AD47");
}

TEST(ChartColors, AutomaticColoursCycleThroughEight) {
  EXPECT_EQ(automatic_point_color(0), "#4472C4");
  EXPECT_EQ(automatic_point_color(6), "#264478");
  EXPECT_EQ(automatic_point_color(7), "#9E480E");
  EXPECT_EQ(automatic_point_color(8), "#4472C4");
  // The index wraps modulo 8: 8 gives colour 0 again, and UINT64_MAX is one below a multiple of 8,
  // so it leaves 7 and gives the same colour as index 7.
  EXPECT_EQ(automatic_point_color(UINT64_MAX), "#9E480E");
}

TEST(ChartColors, GradientStops) {
  auto stops = [](const std::string& body, size_t limit) {
    const xml::XmlElement wrap = testing::parse_wrapped("<a:gsLst>" + body + "</a:gsLst>");
    // The pointer leads into wrap, which therefore has to live until the call returns; the result
    // holds its own strings.
    return collect_fill_stop_colors(&testing::first_element(wrap), limit, Theme{});
  };
  auto stop = [](const std::string& color) { return "<a:gs pos=\"0\">" + color + "</a:gs>"; };
  const std::string red = stop("<a:srgbClr val=\"FF0000\"/>");
  const std::string accent = stop("<a:schemeClr val=\"accent1\"/>");
  const std::string preset = stop("<a:prstClr val=\"black\"/>");
  using Stops = std::vector<std::string>;
  EXPECT_EQ(stops(red + accent, 10), (Stops{"#FF0000", "#4472C4"}));
  // One stop whose colour cannot be resolved voids the whole list, so the caller gets nullopt and
  // not the two good colours.
  EXPECT_EQ(stops(red + preset + accent, 10), std::nullopt);
  // An empty list is a valid result and differs from nullopt.
  EXPECT_EQ(stops("", 10), Stops{});
  std::string eleven;
  // Ten red stops fill the limit and the preset comes eleventh. Had it been read, the result would
  // be nullopt as above, so ten reds prove that reading ends at the limit.
  for (int i = 0; i < 10; ++i) eleven += red;
  EXPECT_EQ(stops(eleven + preset, MAX_GRADIENT_STOPS), Stops(10, "#FF0000"));
  EXPECT_EQ(collect_fill_stop_colors(nullptr, 10, Theme{}), Stops{});
}

}  // namespace
}  // namespace cmx::charts
