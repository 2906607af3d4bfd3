// Reading chart axes, the legend and the text styles of runs and titles.
#include "charts/chart_axes.h"

#include <gtest/gtest.h>

#include "chart_xml_util.h"

namespace cmx::charts {
namespace {

// The axis is returned by value, so nothing in it may depend on the parsed fragment, which ends
// with this function. The theme is a default one; colour cases below rely on what it resolves.
ChartAxis axis_of(const std::string& fragment) {
  const xml::XmlElement wrap = testing::parse_wrapped(fragment);
  return read_axis(testing::first_element(wrap), Theme{});
}

// Leaves the fields other than kind at their defaults. As whole axes are compared, each case also
// proves that its fragment sets no field beyond the ones named.
ChartAxis axis_with(std::string kind = "value") {
  ChartAxis axis;
  axis.kind = std::move(kind);
  return axis;
}

TEST(ChartAxes, EachSettingReadsIntoItsField) {
  struct Case {
    std::string_view name;
    std::string fragment;
    ChartAxis expected;
  };
  std::vector<Case> cases;
  // Starts from a default axis of the given kind and lets the case change just the fields it
  // expects to differ. The edit parameter is generic because each lambda has its own type.
  auto add = [&](std::string_view name, std::string fragment, auto edit, std::string kind = "value") {
    ChartAxis expected = axis_with(kind);
    edit(expected);
    cases.push_back({name, std::move(fragment), std::move(expected)});
  };
  // For cases whose setting must be ignored: the axis stays at its defaults, and reading it does
  // not fail.
  const auto none = [](ChartAxis&) {};
  add("category kind", "<c:catAx/>", none, "category");
  add("date kind", "<c:dateAx/>", none, "date");
  add("series kind", "<c:serAx/>", none, "series");
  // An axis element with an unknown name is not refused; it takes the same kind as valAx.
  add("unknown element reads as value", "<c:fooAx/>", none);
  // The first of two ids wins, and the id is kept as text.
  add("id", "<c:valAx><c:axId val=\"500\"/><c:axId val=\"7\"/></c:valAx>", [](ChartAxis& a) { a.id = "500"; });
  // An empty id is stored as an empty string, which is not the same as no id.
  add("empty id", "<c:valAx><c:axId val=\"\"/></c:valAx>", [](ChartAxis& a) { a.id = ""; });
  // Numbers may be hexadecimal or have spaces around them: "0x10" reads as 16 and " -5 " as -5.
  // Only maxMin reverses the axis.
  add("scaling", "<c:valAx><c:scaling><c:logBase val=\"10\"/><c:orientation val=\"maxMin\"/>"
                 "<c:max val=\"0x10\"/><c:min val=\" -5 \"/></c:scaling></c:valAx>",
      [](ChartAxis& a) {
        a.log_base = 10;
        a.reversed = true;
        a.max = 16;
        a.min = -5;
      });
  add("orientation minMax", "<c:valAx><c:scaling><c:orientation val=\"minMax\"/></c:scaling></c:valAx>", none);
  // Keywords are matched with their letter case, so "maxmin" leaves the axis in its normal
  // direction.
  add("orientation letter case", "<c:valAx><c:scaling><c:orientation val=\"maxmin\"/></c:scaling></c:valAx>", none);
  // A bound that is not a number is dropped, leaving the maximum unset; the axis itself is still
  // read.
  add("malformed bound", "<c:valAx><c:scaling><c:max val=\"ten\"/></c:scaling></c:valAx>", none);
  add("crosses autoZero", "<c:valAx><c:crosses val=\"autoZero\"/></c:valAx>",
      [](ChartAxis& a) { a.crosses = "autoZero"; });
  add("crosses max", "<c:valAx><c:crosses val=\"max\"/></c:valAx>", [](ChartAxis& a) { a.crosses = "max"; });
  add("crosses letter case", "<c:valAx><c:crosses val=\"AutoZero\"/></c:valAx>", none);
  add("crosses at and units", "<c:valAx><c:crossesAt val=\"2.5\"/><c:majorUnit val=\"20\"/>"
                              "<c:minorUnit val=\"5\"/></c:valAx>",
      [](ChartAxis& a) {
        a.crosses_at = 2.5;
        a.major_unit = 20;
        a.minor_unit = 5;
      });
  add("cross between", "<c:valAx><c:crossBetween val=\"midCat\"/></c:valAx>",
      [](ChartAxis& a) { a.cross_between = "midCat"; });
  // Values outside the known set are dropped here, whereas an accepted one is stored in the file's
  // own spelling.
  add("cross between other", "<c:valAx><c:crossBetween val=\"middle\"/></c:valAx>", none);
  add("position left", "<c:valAx><c:axPos val=\"l\"/></c:valAx>", [](ChartAxis& a) { a.position = "left"; });
  add("position top", "<c:valAx><c:axPos val=\"t\"/></c:valAx>", [](ChartAxis& a) { a.position = "top"; });
  // The same code is accepted for a legend, where it gives topRight, so the two position tables
  // must not be merged.
  add("position tr is not an axis position", "<c:valAx><c:axPos val=\"tr\"/></c:valAx>", none);
  // The id of the crossing axis keeps its spaces, unlike the numbers above. Code that matches it
  // with an axis id gets the text exactly as written.
  add("cross axis and ticks", "<c:valAx><c:crossAx val=\" 9 \"/><c:majorTickMark val=\"out\"/>"
                              "<c:minorTickMark val=\"none\"/><c:tickLblPos val=\"nextTo\"/></c:valAx>",
      [](ChartAxis& a) {
        a.cross_axis_id = " 9 ";
        a.major_tick_mark = "out";
        a.minor_tick_mark = "none";
        a.tick_label_position = "nextTo";
      });
  add("number format", "<c:valAx><c:numFmt formatCode=\"0.0%\" sourceLinked=\"0\"/></c:valAx>",
      [](ChartAxis& a) { a.number_format = "0.0%"; });
  // An empty format code is kept as an empty string, apart from the case below where the attribute
  // is missing and no format is stored.
  add("empty number format", "<c:valAx><c:numFmt formatCode=\"\"/></c:valAx>",
      [](ChartAxis& a) { a.number_format = ""; });
  // The link flag is read independently of the code, so it can be set while the format itself is
  // absent.
  add("number format without code", "<c:valAx><c:numFmt sourceLinked=\"1\"/></c:valAx>",
      [](ChartAxis& a) { a.number_format_linked = true; });
  add("number format linked", "<c:valAx><c:numFmt formatCode=\"General\" sourceLinked=\"1\"/></c:valAx>",
      [](ChartAxis& a) {
        a.number_format = "General";
        a.number_format_linked = true;
      });
  add("deleted", "<c:valAx><c:delete val=\"1\"/></c:valAx>", [](ChartAxis& a) { a.deleted = true; });
  // Here only "1" has been given a meaning, and "true" is ignored. The legend's overlay follows
  // another rule, in which other texts also count as true.
  add("delete true is not deleted", "<c:valAx><c:delete val=\"true\"/></c:valAx>", none);
  // The presence of the element turns the gridlines on; a style is stored only when the element
  // carries line properties.
  add("gridlines without style", "<c:valAx><c:majorGridlines/><c:minorGridlines/></c:valAx>", [](ChartAxis& a) {
    a.has_major_gridlines = true;
    a.has_minor_gridlines = true;
  });
  // The width stays in the file's unit, so 9525 is not converted. The scheme colour tx1 becomes
  // #000000 with the default theme, and the last member is false because the line is not hidden.
  add("gridline style",
      "<c:valAx><c:majorGridlines><c:spPr><a:ln w=\"9525\"><a:solidFill><a:schemeClr val=\"tx1\"/>"
      "</a:solidFill></a:ln></c:spPr></c:majorGridlines></c:valAx>",
      [](ChartAxis& a) {
        a.has_major_gridlines = true;
        a.major_gridline_style = ChartLineStyle{9525, "#000000", false};
      });
  // A line with no fill is recorded as hidden with neither width nor colour. That differs from
  // having no line style at all, which the next case expects.
  add("axis line hidden", "<c:valAx><c:spPr><a:ln><a:noFill/></a:ln></c:spPr></c:valAx>",
      [](ChartAxis& a) { a.line_style = ChartLineStyle{std::nullopt, std::nullopt, true}; });
  // The fill belongs to the shape and not to its line, so it must not be taken for the axis line's
  // colour.
  add("spPr without line", "<c:valAx><c:spPr><a:solidFill><a:srgbClr val=\"FF0000\"/></a:solidFill></c:spPr></c:valAx>",
      none);
  // Text sizes are stored in the file as hundredths of a point: 900 becomes 9. The title's text
  // and the axis's own text style come from separate children and do not mix.
  add("title and text style",
      "<c:valAx><c:title><c:tx><c:rich><a:p><a:r><a:t>Units</a:t></a:r></a:p></c:rich></c:tx></c:title>"
      "<c:txPr><a:bodyPr/><a:p><a:pPr><a:defRPr sz=\"900\" b=\"1\"/></a:pPr></a:p></c:txPr></c:valAx>",
      [](ChartAxis& a) {
        a.title = "Units";
        a.text_style = ChartTextStyle{9, std::nullopt, std::nullopt, std::nullopt, true, std::nullopt};
      });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(axis_of(c.fragment), c.expected);
  }
}

TEST(ChartAxes, LegendPositionAndOverlay) {
  struct Case {
    std::string_view name;
    std::string fragment;
    // The members are text style, position, a flag that is true in each case here, and overlay.
    ChartLegend expected;
  };
  // From sz="800", divided by 100.
  const ChartTextStyle small{8, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // A missing overlay element means false, but an element that is present counts as true unless
  // its value is "0" or "false"; no value at all and the text "yes" both give true. An unknown
  // position is dropped and leaves the rest of the legend intact.
  const Case cases[] = {
      {"empty legend", "<c:legend/>", {std::nullopt, std::nullopt, true, false}},
      {"bottom", "<c:legend><c:legendPos val=\"b\"/></c:legend>", {std::nullopt, "bottom", true, false}},
      {"left", "<c:legend><c:legendPos val=\"l\"/></c:legend>", {std::nullopt, "left", true, false}},
      {"right", "<c:legend><c:legendPos val=\"r\"/></c:legend>", {std::nullopt, "right", true, false}},
      {"top", "<c:legend><c:legendPos val=\"t\"/></c:legend>", {std::nullopt, "top", true, false}},
      {"top right", "<c:legend><c:legendPos val=\"tr\"/></c:legend>", {std::nullopt, "topRight", true, false}},
      {"unknown position", "<c:legend><c:legendPos val=\"x\"/></c:legend>", {std::nullopt, std::nullopt, true, false}},
      {"overlay 1", "<c:legend><c:overlay val=\"1\"/></c:legend>", {std::nullopt, std::nullopt, true, true}},
      {"overlay without value", "<c:legend><c:overlay/></c:legend>", {std::nullopt, std::nullopt, true, true}},
      {"overlay other text", "<c:legend><c:overlay val=\"yes\"/></c:legend>", {std::nullopt, std::nullopt, true, true}},
      {"overlay false", "<c:legend><c:overlay val=\"false\"/></c:legend>", {std::nullopt, std::nullopt, true, false}},
      {"overlay 0", "<c:legend><c:overlay val=\"0\"/></c:legend>", {std::nullopt, std::nullopt, true, false}},
      {"text style", "<c:legend><c:txPr><a:p><a:pPr><a:defRPr sz=\"800\"/></a:pPr></a:p></c:txPr></c:legend>",
       {small, std::nullopt, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const xml::XmlElement wrap = testing::parse_wrapped(c.fragment);
    EXPECT_EQ(read_legend(testing::first_element(wrap), Theme{}), c.expected);
  }
}

TEST(ChartTextStyles, RunProperties) {
  struct Case {
    std::string_view name;
    std::string attributes;
    std::string children;
    // No value at all when nothing usable was found, so callers never get a style object with each
    // field unset.
    std::optional<ChartTextStyle> expected;
  };
  // Short name for an unset field. The order of fields in ChartTextStyle is size, spacing,
  // typeface, colour, bold, italic.
  const std::nullopt_t no = std::nullopt;
  // Size and spacing are divided by 100, so 1400 gives 14 and 400000 gives 4000, the largest
  // spacing accepted; -400001 is outside the range and is dropped, as are sizes of zero or less.
  // Bold "0" is a real setting, false, and keeps the style from being empty, while "TRUE" is not
  // recognised. The typeface is trimmed and ignored when blank. A colour is found even inside an
  // effect list and is written in upper case.
  const Case cases[] = {
      {"size", "sz=\"1400\"", "", ChartTextStyle{14, no, no, no, no, no}},
      {"size zero", "sz=\"0\"", "", no},
      {"negative size", "sz=\"-100\"", "", no},
      {"spacing at the limit", "spc=\"400000\"", "", ChartTextStyle{no, 4000, no, no, no, no}},
      {"spacing beyond", "spc=\"-400001\"", "", no},
      {"bold one", "b=\"1\"", "", ChartTextStyle{no, no, no, no, true, no}},
      {"bold false counts", "b=\"0\"", "", ChartTextStyle{no, no, no, no, false, no}},
      {"bold upper case", "b=\"TRUE\"", "", no},
      {"italic", "i=\"true\"", "", ChartTextStyle{no, no, no, no, no, true}},
      {"typeface trimmed", "", "<a:latin typeface=\" Arial \"/>", ChartTextStyle{no, no, "Arial", no, no, no}},
      {"blank typeface", "", "<a:latin typeface=\"  \"/>", no},
      {"nested colour", "", "<a:effectLst><a:solidFill><a:srgbClr val=\"00ff00\"/></a:solidFill></a:effectLst>",
       ChartTextStyle{no, no, no, "#00FF00", no, no}},
      {"unresolvable colour", "", "<a:solidFill><a:prstClr val=\"red\"/></a:solidFill>", no},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The properties under test are placed in the paragraph defaults, the place where
    // read_text_style finds them for a txPr element.
    const xml::XmlElement wrap =
        testing::parse_wrapped("<c:txPr><a:p><a:pPr><a:defRPr " + c.attributes + ">" + c.children +
                               "</a:defRPr></a:pPr></a:p></c:txPr>");
    EXPECT_EQ(read_text_style(&testing::first_element(wrap), Theme{}), c.expected);
  }
}

// With no paragraph defaults present, the properties of the run itself supply the style.
TEST(ChartTextStyles, RunPropertiesWhenNoDefaults) {
  const xml::XmlElement wrap =
      testing::parse_wrapped("<c:rich><a:p><a:r><a:rPr i=\"1\"/><a:t>x</a:t></a:r></a:p></c:rich>");
  EXPECT_EQ(read_text_style(&testing::first_element(wrap), Theme{}),
            (ChartTextStyle{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true}));
  // A null element is allowed and gives no style, so the result of a failed lookup can be passed
  // straight in.
  EXPECT_EQ(read_text_style(nullptr, Theme{}), std::nullopt);
}

// The merge works field by field and asks whether a field is set, not whether it is true: primary
// bold true wins over fallback false, and the unset italic takes the fallback's false. Spacing and
// colour are filled the same way.
TEST(ChartTextStyles, MergeTakesPrimaryFieldsFirst) {
  const ChartTextStyle primary{18, std::nullopt, "Arial", std::nullopt, true, std::nullopt};
  const ChartTextStyle fallback{12, 1, "Calibri", "#112233", false, false};
  EXPECT_EQ(merge_text_styles(primary, fallback), (ChartTextStyle{18, 1, "Arial", "#112233", true, false}));
}

TEST(ChartTextStyles, TitleText) {
  struct Case {
    std::string_view name;
    std::string fragment;
    std::optional<std::string> expected;
  };
  // Rich text is tried first and the cached value after it. Trimming happens once, after the runs
  // are joined: " Q1 " and "Sales " make " Q1 Sales ", which ends as "Q1 Sales" with its inner
  // space kept. Trimming each run would give "Q1Sales". Rich text that is blank after trimming
  // counts as missing, so the cached value is used.
  const Case cases[] = {
      {"one run", "<c:title><c:tx><c:rich><a:p><a:r><a:t>Sales</a:t></a:r></a:p></c:rich></c:tx></c:title>", "Sales"},
      {"paragraphs joined without separator",
       "<c:title><c:tx><c:rich><a:p><a:r><a:t> Q1 </a:t></a:r></a:p><a:p><a:r><a:t>Sales </a:t></a:r></a:p>"
       "</c:rich></c:tx></c:title>",
       "Q1 Sales"},
      {"cached reference",
       "<c:title><c:tx><c:strRef><c:f>S!$A$1</c:f><c:strCache><c:ptCount val=\"1\"/><c:pt idx=\"0\">"
       "<c:v> Revenue </c:v></c:pt></c:strCache></c:strRef></c:tx></c:title>",
       "Revenue"},
      {"blank rich text falls back to the cache",
       "<c:title><c:tx><c:rich><a:p><a:r><a:t>  </a:t></a:r></a:p></c:rich><c:v>Cached</c:v></c:tx></c:title>",
       "Cached"},
      {"nothing", "<c:title><c:overlay val=\"0\"/></c:title>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const xml::XmlElement wrap = testing::parse_wrapped(c.fragment);
    EXPECT_EQ(read_title_text(&testing::first_element(wrap)), c.expected);
  }
  // No title element gives no text, the same answer as a title that has none.
  EXPECT_EQ(read_title_text(nullptr), std::nullopt);
}

// The run's own properties are the primary style and the title's txPr is the fallback, merged
// field by field.
TEST(ChartTextStyles, TitleStyleRunOverTextProperties) {
  const std::nullopt_t no = std::nullopt;
  struct Case {
    std::string_view name;
    std::string fragment;
    std::optional<ChartTextStyle> expected;
  };
  // The fallback in these cases: 1200 hundredths, a size of 12.
  const std::string tx_pr = "<c:txPr><a:p><a:pPr><a:defRPr sz=\"1200\"/></a:pPr></a:p></c:txPr>";
  // Builds the title's text with the given run properties in front of it; an empty argument makes
  // a run with no properties.
  auto rich = [](const std::string& run_properties) {
    return "<c:tx><c:rich><a:p><a:r>" + run_properties + "<a:t>T</a:t></a:r></a:p></c:rich></c:tx>";
  };
  // In the first case bold comes from the run and 12 from the fallback; in the second both give a
  // size and the run's 18 wins. A run with just a language sets no style field, so the fallback is
  // returned unchanged. With neither source there is no style at all.
  const Case cases[] = {
      {"run bold over size", "<c:title>" + rich("<a:rPr b=\"1\"/>") + tx_pr + "</c:title>",
       ChartTextStyle{12, no, no, no, true, no}},
      {"run size overrides", "<c:title>" + rich("<a:rPr sz=\"1800\"/>") + tx_pr + "</c:title>",
       ChartTextStyle{18, no, no, no, no, no}},
      {"empty run gives the fallback", "<c:title>" + rich("<a:rPr lang=\"en-US\"/>") + tx_pr + "</c:title>",
       ChartTextStyle{12, no, no, no, no, no}},
      {"run alone", "<c:title>" + rich("<a:rPr i=\"1\"/>") + "</c:title>", ChartTextStyle{no, no, no, no, no, true}},
      {"no style", "<c:title>" + rich("") + "</c:title>", no},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const xml::XmlElement wrap = testing::parse_wrapped(c.fragment);
    EXPECT_EQ(read_title_style(testing::first_element(wrap), Theme{}), c.expected);
  }
}

}  // namespace
}  // namespace cmx::charts
