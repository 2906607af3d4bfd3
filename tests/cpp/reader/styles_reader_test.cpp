// Reading the styles part: colours, fonts, fills, borders, cell formats and number formats.
#include "reader/styles_reader.h"

#include <gtest/gtest.h>

#include "model/colors.h"
#include "test_util.h"

namespace cmx::reader {
namespace styles_reader_test {

using model::Color;

// Wraps a body in the root element with the main namespace. The body is inserted as it is, so the
// tests of refusals can pass broken XML through the same helper.
std::string styles(const std::string& body) {
  return "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" + body +
         "</styleSheet>";
}

// Reads a body that is expected to be valid. A failure is recorded without ending the test,
// because a fatal assertion cannot be used in a function that returns a value, and a default style
// sheet is returned instead. Callers therefore check the size of a table before they index into
// it. The theme is passed on as a view of the parameter, which lives until the function returns.
model::StyleSheet read_ok(const std::string& body, std::optional<std::string> theme = std::nullopt) {
  auto read = read_styles_part(styles(body), theme ? std::optional<std::string_view>(*theme) : std::nullopt);
  EXPECT_TRUE(read.has_value()) << xml::parse_error_message(read.error());
  return read.has_value() ? read->styles : model::StyleSheet{};
}

// Turns a colour into short text for the tables, for example "rgb #ff0000", "indexed 64" or "theme
// 1 -". An absent colour is "none", which is not the same as "auto".
std::string describe(const std::optional<Color>& color) {
  if (!color) return "none";
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, model::RgbColor>) return "rgb " + c.text;
        if constexpr (std::is_same_v<T, model::ThemeColor>) {
          // Only the sign of the tint is shown, so -0.25 becomes "-". A NaN is neither equal to
          // nor below zero and would show as "+", so the rows that expect "theme 4 0" do notice a
          // NaN or infinite tint that gets through.
          return "theme " + std::to_string(c.idx) + " " + (c.tint == 0.0 ? "0" : c.tint < 0 ? "-" : "+");
        }
        if constexpr (std::is_same_v<T, model::IndexedColor>) return "indexed " + std::to_string(c.index);
        return "auto";
      },
      *color);
}

// With neither a styles part nor a theme, reading succeeds and gives the default style sheet.
// There is no strict copy, since there are no cell formats on which the two could differ.
TEST(StylesReader, NothingToReadGivesDefaults) {
  auto read = read_styles_part(std::nullopt, std::nullopt);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(model::stylesheet_is_default(read->styles));
  EXPECT_EQ(read->style_copy, std::nullopt);
}

TEST(StylesReader, HexColourRule) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"FF4472C4", "#4472c4"}, {" 4472C4 ", "#4472c4"}, {"\u00a04472c4", "#4472c4"}, {"#4472c4", std::nullopt},
      {"red", std::nullopt},   {"12345", std::nullopt},  {"1234567", std::nullopt},  {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_hex_color(c.text), c.expected);
  }
}

// The attributes of a colour are tried in a fixed order. An rgb that is present settles the matter
// even when it is invalid, so "red" beside a theme gives no colour. A theme index that does not
// fit 8 bits is passed over, so 256 beside indexed 3 gives indexed 3. A later color element
// replaces an earlier one, even with nothing.
TEST(StylesReader, FontColoursAndFlags) {
  struct Case {
    const char* label;
    std::string font;
    std::string color;
  };
  const std::vector<Case> cases = {
      {"rgb", "<color rgb=\"FFFF0000\"/>", "rgb #ff0000"},
      {"theme with tint", "<color theme=\"1\" tint=\"-0.25\"/>", "theme 1 -"},
      {"theme without tint", "<color theme=\"+4\"/>", "theme 4 0"},
      {"nan tint reads as none", "<color theme=\"4\" tint=\"nan\"/>", "theme 4 0"},
      {"infinite tint reads as none", "<color theme=\"4\" tint=\"-inf\"/>", "theme 4 0"},
      {"indexed", "<color indexed=\"64\"/>", "indexed 64"},
      {"bad rgb wins over theme", "<color rgb=\"red\" theme=\"1\"/>", "none"},
      {"theme past 8 bits", "<color theme=\"256\" indexed=\"3\"/>", "indexed 3"},
      {"auto", "<color auto=\"1\"/>", "auto"},
      {"auto true is not auto", "<color auto=\"true\"/>", "none"},
      {"replaced by none", "<color rgb=\"FF000000\"/><color/>", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const model::StyleSheet sheet = read_ok("<fonts count=\"1\"><font>" + c.font + "</font></fonts>");
    ASSERT_EQ(sheet.fonts.size(), 1u);
    EXPECT_EQ(describe(sheet.fonts[0].color), c.color);
  }
  // A flag without a value is on. The value "TRUE" does not switch strike on, while "on" gives a
  // single underline, as that attribute names a kind of line and not a truth value.
  const model::StyleSheet sheet = read_ok(
      "<fonts><font><b/><i val=\"0\"/><u val=\"on\"/><strike val=\"TRUE\"/><sz val=\"11.5\"/>"
      "<name val=\"Calibri\"/></font><font><sz val=\"nan\"/><u val=\"none\"/></font><font><sz val=\"12\"/><sz val=\"inf\"/>"
      "<sz val=\" 9\"/></font></fonts>");
  ASSERT_EQ(sheet.fonts.size(), 3u);
  EXPECT_TRUE(sheet.fonts[0].bold);
  EXPECT_FALSE(sheet.fonts[0].italic);
  EXPECT_EQ(sheet.fonts[0].underline, model::Underline::Single);
  EXPECT_FALSE(sheet.fonts[0].strike);
  EXPECT_EQ(sheet.fonts[0].size_pt, 11.5);
  EXPECT_EQ(sheet.fonts[0].name, "Calibri");
  EXPECT_EQ(sheet.fonts[1].size_pt, std::nullopt);  // a NaN size never reaches the model
  EXPECT_EQ(sheet.fonts[1].underline, model::Underline::None);
  // Each kind is kept as it is, so that a save writes it back.
  const std::pair<const char*, model::Underline> kinds[] = {{"single", model::Underline::Single},
                                                            {"double", model::Underline::Double},
                                                            {"singleAccounting", model::Underline::SingleAccounting},
                                                            {"doubleAccounting", model::Underline::DoubleAccounting},
                                                            {"1", model::Underline::Single},
                                                            {"false", model::Underline::None}};
  for (const auto& [kind, underline] : kinds) {
    SCOPED_TRACE(kind);
    const model::StyleSheet underlined =
        read_ok(std::string("<fonts><font><u val=\"") + kind + "\"/></font></fonts>");
    EXPECT_EQ(underlined.fonts[0].underline, underline);
  }
  // The third font has three sizes: 12, then inf, then 9 with a leading blank. Neither of the last
  // two is accepted, and a refused size leaves the earlier one in place, unlike a colour, which a
  // later empty element clears.
  EXPECT_EQ(sheet.fonts[2].size_pt, 12.0);
}

// The model knows only solid fills and no fill. A pattern gives no fill only when its type is none
// and it has no foreground colour; any other pattern becomes solid, with the automatic colour if
// no foreground is given. So none with indexed 5 is still solid, and a background colour has no
// effect. A gradient gives no fill.
TEST(StylesReader, Fills) {
  struct Case {
    const char* label;
    std::string fill;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"solid", "<patternFill patternType=\"solid\"><fgColor rgb=\"FFFF0000\"/></patternFill>", "solid rgb #ff0000"},
      {"none", "<patternFill patternType=\"none\"/>", "none"},
      {"no type", "<patternFill/>", "solid auto"},
      {"gray125", "<patternFill patternType=\"gray125\"/>", "solid auto"},
      {"none with colour", "<patternFill patternType=\"none\"><fgColor indexed=\"5\"/></patternFill>",
       "solid indexed 5"},
      {"background ignored", "<patternFill patternType=\"solid\"><bgColor rgb=\"FF00FF00\"/></patternFill>",
       "solid auto"},
      {"gradient", "<gradientFill><stop><color rgb=\"FF00FF00\"/></stop></gradientFill>", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const model::StyleSheet sheet = read_ok("<fills><fill>" + c.fill + "</fill></fills>");
    ASSERT_EQ(sheet.fills.size(), 1u);
    const auto* solid = std::get_if<model::SolidFill>(&sheet.fills[0]);
    EXPECT_EQ(solid ? "solid " + describe(solid->color) : "none", c.expected);
  }
}

// A side is a line only if it names a style other than none; a colour alone is not enough, as the
// top side shows. An unknown style such as "weird" becomes Thin, so the line is not lost. The
// start and end sides are read as left and right.
TEST(StylesReader, Borders) {
  const model::StyleSheet sheet = read_ok(
      "<borders><border><left style=\"mediumDashed\"><color rgb=\"FF000000\"/></left><right/>"
      "<top style=\"none\"><color rgb=\"FF000000\"/></top><bottom style=\"weird\"/>"
      "<diagonal style=\"thick\"><color rgb=\"FF00FF00\"/></diagonal></border>"
      "<border><start style=\"hair\"/><end style=\"double\"/></border></borders>");
  ASSERT_EQ(sheet.borders.size(), 2u);
  const model::Border& first = sheet.borders[0];
  ASSERT_TRUE(first.left.has_value());
  EXPECT_EQ(first.left->style, model::BorderStyle::MediumDashed);
  EXPECT_EQ(describe(first.left->color), "rgb #000000");
  EXPECT_FALSE(first.right.has_value());
  EXPECT_FALSE(first.top.has_value());
  ASSERT_TRUE(first.bottom.has_value());
  EXPECT_EQ(first.bottom->style, model::BorderStyle::Thin);
  EXPECT_EQ(sheet.borders[1].left->style, model::BorderStyle::Hair);
  EXPECT_EQ(sheet.borders[1].right->style, model::BorderStyle::Double);
  // Every line a file may name is kept as it is, so that a save writes it back.
  for (size_t i = 0; i < std::size(model::kBorderStyleNames); ++i) {
    // The position of a name in the table is also the value of its enumerator, which the cast
    // below relies on. A style added to one must be added to the other at the same place.
    const std::string name(model::kBorderStyleNames[i]);
    SCOPED_TRACE(name);
    const model::StyleSheet one = read_ok("<borders><border><top style=\"" + name + "\"/></border></borders>");
    ASSERT_TRUE(one.borders[0].top.has_value());
    EXPECT_EQ(one.borders[0].top->style, static_cast<model::BorderStyle>(i));
  }
}

// A save rewrites the root's tables and their own entries, so only those are
// read: a font of a dxf that follows the fonts, or a table nested inside
// another, belongs to no table.
TEST(StylesReader, EntriesAreTheRootTablesOwnChildren) {
  struct Case {
    const char* label;
    std::string body;
    size_t fonts;
    size_t fills;
    std::vector<std::optional<uint32_t>> xf_fonts;
  };
  // In the row with a font inside a font, the inner one is no entry and its italic is not counted,
  // but the bold that follows it still belongs to the outer font. In the row with a nested table,
  // font 7 belongs to a cellXfs that is not a child of the root, so only font 0 is found.
  const std::vector<Case> cases = {
      {"dxfs right after the fonts",
       "<fonts><font><b/></font></fonts><dxfs><dxf><font><i/></font><fill><patternFill patternType=\"solid\"/>"
       "</fill></dxf></dxfs><fills><fill/></fills><cellXfs><xf fontId=\"0\"/></cellXfs>",
       1, 1, {0u}},
      {"a table nested in the fonts",
       "<fonts><styleSheet><cellXfs><xf fontId=\"7\"/></cellXfs></styleSheet><font><b/></font></fonts>"
       "<cellXfs><xf fontId=\"0\"/></cellXfs>",
       1, 0, {0u}},
      {"a font inside a font", "<fonts><font><font><i/></font><b/></font><font/></fonts>", 2, 0, {}},
      {"entries outside any table", "<font><b/></font><fill/><xf fontId=\"1\"/>", 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const model::StyleSheet sheet = read_ok(c.body);
    EXPECT_EQ(sheet.fonts.size(), c.fonts);
    // In each row that yields fonts, the first one is bold. A font picked up from the wrong place
    // would be italic and would fail here even if the counts agreed.
    if (!sheet.fonts.empty()) {
      EXPECT_TRUE(sheet.fonts[0].bold);
    }
    EXPECT_EQ(sheet.fills.size(), c.fills);
    std::vector<std::optional<uint32_t>> xf_fonts;
    for (const model::CellXf& xf : sheet.cell_xfs) xf_fonts.push_back(xf.font);
    EXPECT_EQ(xf_fonts, c.xf_fonts);
  }
}

// Two readings of an index are kept. The main one uses it unless the apply flag is 0; the strict
// one uses it only if the flag is 1. With fontId 3 and no flag, the main reading has font 3 and
// the strict one has none. The copy exists only when the two readings differ, so it is absent when
// the flag is given.
TEST(StylesReader, CellFormatsAndTheStrictCopy) {
  struct Case {
    const char* label;
    std::string xf;
    std::optional<uint32_t> main_font;
    std::optional<uint32_t> strict_font;
    bool copy;
  };
  const std::vector<Case> cases = {
      {"apply no", "<xf fontId=\"3\" applyFont=\"0\"/>", std::nullopt, std::nullopt, false},
      {"apply absent", "<xf fontId=\"3\"/>", 3, std::nullopt, true},
      {"apply yes", "<xf fontId=\"3\" applyFont=\"1\"/>", 3, 3, false},
      {"bad index", "<xf fontId=\"x\" applyFont=\"1\"/>", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = read_styles_part(styles("<cellXfs>" + c.xf + "</cellXfs>"), std::nullopt);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->styles.cell_xfs.size(), 1u);
    EXPECT_EQ(read->styles.cell_xfs[0].font, c.main_font);
    EXPECT_EQ(read->style_copy.has_value(), c.copy);
    if (read->style_copy) {
      EXPECT_EQ(read->style_copy->cell_xfs[0].font, c.strict_font);
      EXPECT_EQ(read->style_copy->theme, read->styles.theme);
    }
  }
  // The formats in cellStyleXfs are not counted, which leaves two. A number format id of 70000
  // does not fit 16 bits and is left out. An unknown vertical value drops only itself, because the
  // horizontal value and the wrapping remain; an alignment whose only value is unknown gives no
  // alignment at all.
  const model::StyleSheet sheet = read_ok(
      "<cellStyleXfs><xf fontId=\"9\"/></cellStyleXfs><cellXfs>"
      "<xf numFmtId=\"164\" fillId=\"2\" borderId=\"1\" applyNumberFormat=\"1\" applyFill=\"1\" applyBorder=\"1\">"
      "<alignment horizontal=\"centerContinuous\" vertical=\"bogus\" wrapText=\"1\"/></xf>"
      "<xf numFmtId=\"70000\"><alignment horizontal=\"nope\"/></xf></cellXfs>"
      "<cellStyles><cellStyle xfId=\"0\"/></cellStyles>");
  ASSERT_EQ(sheet.cell_xfs.size(), 2u);
  EXPECT_EQ(sheet.cell_xfs[0].num_fmt_id, 164);
  EXPECT_EQ(sheet.cell_xfs[0].fill, 2u);
  EXPECT_EQ(sheet.cell_xfs[0].border, 1u);
  EXPECT_EQ(sheet.cell_xfs[0].alignment,
            (model::Alignment{model::HorizontalAlignment::CenterContinuous, std::nullopt, true, false}));
  EXPECT_EQ(sheet.cell_xfs[1].num_fmt_id, std::nullopt);
  EXPECT_EQ(sheet.cell_xfs[1].alignment, std::nullopt);
}

// Unlike fonts and fills, number formats are also taken from inside a dxf. They stay in document
// order, and a repeated id is kept as a further entry, so 164 appears twice. An entry without a
// format code and one with id 65536, just past 16 bits, are left out.
TEST(StylesReader, NumberFormatsAnywhere) {
  const model::StyleSheet sheet = read_ok(
      "<numFmts><numFmt numFmtId=\"164\" formatCode=\"0.0&quot;x&quot;\"/><numFmt numFmtId=\"7\" formatCode=\"a\"/>"
      "<numFmt numFmtId=\"165\"/><numFmt numFmtId=\"65536\" formatCode=\"b\"/></numFmts>"
      "<dxfs><dxf><numFmt numFmtId=\"164\" formatCode=\"dup\"/></dxf></dxfs>");
  EXPECT_EQ(sheet.num_fmts, (std::vector<model::CustomNumFmt>{{164, "0.0\"x\""}, {7, "a"}, {164, "dup"}}));
}

TEST(StylesReader, IndexedPalette) {
  const model::StyleSheet sheet = read_ok(
      "<colors><indexedColors><rgbColor rgb=\"FF000001\"/><rgbColor/><rgbColor rgb=\"00ABCDEF\"/></indexedColors>"
      "<mruColors><color rgb=\"ZZ\"/></mruColors></colors><x><colors><indexedColors><rgbColor rgb=\"ZZ\"/>"
      "</indexedColors></colors></x>");
  // The entry without a colour stays as an empty string to hold its place; without it, the third
  // colour would move from index 2 to 1. The invalid colours among the recent colours and in the
  // nested palette are never looked at, so they cause no error.
  EXPECT_EQ(sheet.indexed_colors, (std::vector<std::string>{"#000001", "", "#abcdef"}));
  // In the palette of the root, an invalid colour refuses the whole styles part, whereas an
  // invalid colour in a font merely counts as none.
  auto bad = read_styles_part(styles("<colors><indexedColors><rgbColor rgb=\"ZZZZZZ\"/></indexedColors></colors>"),
                              std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(xml::parse_error_message(bad.error()), "xml error: invalid indexed palette color");
}

// Each table may hold exactly MAX_STYLE_RECORDS entries, and one more is refused. Empty entries
// count as well, since most rows use elements without any content.
TEST(StylesReader, TableLimits) {
  struct Case {
    const char* label;
    std::string open, item, close;
  };
  const std::vector<Case> cases = {
      {"fonts", "<fonts>", "<font/>", "</fonts>"},
      {"fills", "<fills>", "<fill/>", "</fills>"},
      {"borders", "<borders>", "<border/>", "</borders>"},
      {"cell formats", "<cellXfs>", "<xf/>", "</cellXfs>"},
      {"number formats", "<numFmts>", "<numFmt numFmtId=\"200\" formatCode=\"0\"/>", "</numFmts>"},
      {"palette", "<colors><indexedColors>", "<rgbColor/>", "</indexedColors></colors>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string items;
    for (uint64_t i = 0; i < MAX_STYLE_RECORDS; ++i) items += c.item;
    EXPECT_TRUE(read_styles_part(styles(c.open + items + c.close), std::nullopt).has_value());
    EXPECT_THAT(read_styles_part(styles(c.open + items + c.item + c.close), std::nullopt),
                FailsWithKind(xml::ParseErrorKind::TooManyStyles));
  }
}

TEST(StylesReader, ReaderRefusals) {
  EXPECT_THAT(read_styles_part(styles("<fonts>"), std::nullopt), FailsWithKind(xml::ParseErrorKind::Xml));
  EXPECT_THAT(read_styles_part(std::nullopt, std::string_view("<a><b></a>")),
              FailsWithKind(xml::ParseErrorKind::Xml));
  // The elements are never closed, so the text is malformed too. Expecting DepthExceeded shows
  // that the limit stops the reader on the way down, before it reaches the end tag that does not
  // match.
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "<d>";
  EXPECT_THAT(read_styles_part(styles(deep), std::nullopt), FailsWithKind(xml::ParseErrorKind::DepthExceeded));
}

std::string theme(const std::string& schemes) {
  return "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><a:themeElements>" + schemes +
         "</a:themeElements></a:theme>";
}

// The slots follow the order dk1, lt1, dk2, lt2, accent1, with hlink at 10. A system colour uses
// its lastClr; without a valid one, window gives white and the unknown name gives black. An
// invalid srgbClr leaves the default in place, and the lumMod inside a colour is ignored. A colour
// outside any clrScheme is not read, but a clrScheme nested elsewhere is.
TEST(StylesReader, ThemeColours) {
  const std::string part = theme(
      "<a:clrScheme name=\"x\"><a:dk1><a:sysClr val=\"windowText\" lastClr=\"000000\"/></a:dk1>"
      "<a:lt1><a:sysClr val=\"window\"/></a:lt1><a:dk2><a:srgbClr val=\"1F497D\"><a:lumMod val=\"1\"/></a:srgbClr>"
      "</a:dk2><a:lt2><a:srgbClr val=\"bad\"/></a:lt2><a:accent1><a:sysClr val=\"other\" lastClr=\"zz\"/>"
      "</a:accent1></a:clrScheme><a:srgbClr val=\"123456\"/>"
      "<a:extra><a:clrScheme><a:hlink><a:srgbClr val=\"FF00AA\"/></a:hlink></a:clrScheme></a:extra>");
  const model::StyleSheet sheet = read_ok("", part);
  const auto defaults = model::default_theme_colors().colors;
  EXPECT_EQ(sheet.theme.colors[0], "#000000");
  EXPECT_EQ(sheet.theme.colors[1], "#ffffff");
  EXPECT_EQ(sheet.theme.colors[2], "#1f497d");
  EXPECT_EQ(sheet.theme.colors[3], defaults[3]);
  EXPECT_EQ(sheet.theme.colors[4], "#000000");
  EXPECT_EQ(sheet.theme.colors[5], defaults[5]);
  EXPECT_EQ(sheet.theme.colors[10], "#ff00aa");
  // With no styles part the theme still counts.
  auto theme_only = read_styles_part(std::nullopt, std::string_view(part));
  ASSERT_TRUE(theme_only.has_value());
  EXPECT_EQ(theme_only->styles.theme.colors[2], "#1f497d");
  // The index of a theme colour is not the slot number here: index 3 resolves to slot 2, which is
  // dk2. Reading slot 3 directly would give the default of lt2 instead.
  EXPECT_EQ(model::resolve_color_rgb(theme_only->styles, model::ThemeColor{3, 0.0}), "#1f497d");
}

}  // namespace styles_reader_test
}  // namespace cmx::reader
