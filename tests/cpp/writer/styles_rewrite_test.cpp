// Patching the styles part entry by entry, keeping every byte of tables left unchanged.
#include "writer/styles_rewrite.h"

#include <gtest/gtest.h>

#include <functional>

#include "model/style_equality.h"
#include "reader/styles_reader.h"
#include "test_util.h"
#include "xml/part_template.h"

namespace cmx::writer {
namespace {

// Exercises rewrite_styles_part by patching a styles part held as text. Most tests assemble the
// part from the raw XML fragments below, read it into a StyleSheet, edit a copy, and hand the
// edited tables, the untouched baseline and a template of the same part to the rewriter. Because
// baseline and template come from the same text, the edit is the one difference between the two
// models. Results are judged both by searching the new text for exact fragments and by reading it
// back, so the spelling, attribute order and line feeds of these constants are part of the
// expectations.
constexpr std::string_view kDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

const std::string kFont0 = R"(<font><sz val="11"/><color theme="1"/><name val="Calibri"/><family val="2"/></font>)";
const std::string kFont1 = R"(<font><b/><sz val="11"/><name val="Calibri"/><family val="2"/><scheme val="minor"/></font>)";
const std::string kFont2 = R"(<font><i/><sz val="9"/><name val="Arial"/></font>)";
// The x14ac attribute and the line feeds between fonts are there to tell patching from rebuilding:
// the append case expects both to survive while the count moves from 3 to 4.
const std::string kFonts =
    R"(<fonts count="3" x14ac:knownFonts="1">)" + kFont0 + "\n" + kFont1 + "\n" + kFont2 + "</fonts>";
const std::string kFills =
    R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)";
const std::string kBorders =
    R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)";
const std::string kCellStyleXfs = R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)";
// The three formats use number formats 0, 164 and 14. None may use 165, which kTail defines inside
// its differential format, or DifferentialNumberFormatsStayOut would start from the wrong state.
const std::string kCellXfs =
    R"(<cellXfs count="3"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)"
    R"(<xf numFmtId="164" fontId="1" fillId="0" borderId="0" xfId="0" applyNumberFormat="1" applyFont="1"/>)"
    R"(<xf numFmtId="14" fontId="2" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs>)";
// Everything that follows cellXfs, in one string so that tests can check it as a block. It must
// contain "<extLst>", where styles_part splits it, and its x14 element relies on the prefix
// declared on the root there.
const std::string kTail =
    R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)"
    R"(<dxfs count="1"><dxf><numFmt numFmtId="165" formatCode="0.000"/><font><b/></font></dxf></dxfs>)"
    R"(<tableStyles count="0" defaultTableStyle="TableStyleMedium2"/>)"
    R"(<extLst><ext uri="{EB79DEF2-80B8-4F48-8A05-9F5F55C76B31}"><x14:slicerStyles defaultSlicerStyle="S"/></ext></extLst>)";

// Joins the tables in the order styleSheet children take. The tail is cut before "<extLst>" so
// that `colors` lands between tableStyles and extLst; with `colors` empty the two halves join up
// again and the part holds kTail unbroken. If the marker were missing, the second substr would
// throw.
std::string styles_part(const std::string& num_fmts, const std::string& colors = "", const std::string& fonts = kFonts) {
  return std::string(kDecl) + R"(<styleSheet xmlns=")" + std::string(kMain) +
         R"(" xmlns:x14ac="http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac" )"
         R"(xmlns:x14="http://schemas.microsoft.com/office/spreadsheetml/2009/9/main">)" +
         num_fmts + fonts + kFills + kBorders + kCellStyleXfs + kCellXfs +
         kTail.substr(0, kTail.find("<extLst>")) + colors + kTail.substr(kTail.find("<extLst>")) + "</styleSheet>";
}

const std::string kNumFmts = R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="0.0%"/></numFmts>)";

// A part that cannot be read fails the test but still yields an empty StyleSheet, so the caller
// carries on without dereferencing a missing result.
model::StyleSheet read(const std::string& part) {
  auto read = reader::read_styles_part(part, std::nullopt);
  EXPECT_TRUE(read.has_value()) << part;
  return read.has_value() ? read->styles : model::StyleSheet{};
}

// Both members stay empty when the template or the rewrite fails, and the fragment checks that
// follow then run against an empty text.
struct Rewritten {
  std::string text;
  model::StyleSheet reread;
};

// Reads `part`, edits the tables, rewrites, and reads the result back,
// which must hold exactly the edited tables.
Rewritten rewrite(const std::string& part, const std::function<void(model::StyleSheet&)>& edit,
                  bool check_reread = true) {
  // The baseline is kept const beside the edited copy because the rewriter needs both sides:
  // entries that match it can be copied from the part, the others have to be written.
  const model::StyleSheet baseline = read(part);
  model::StyleSheet styles = baseline;
  edit(styles);
  auto part_template = xml::read_part_template(part);
  EXPECT_TRUE(part_template.has_value());
  if (!part_template) return {};
  auto text = rewrite_styles_part(styles, baseline, *part_template);
  // The streamed message is evaluated when the check fails and not otherwise, so text.error() is
  // not touched on success.
  EXPECT_TRUE(text.has_value()) << xml::parse_error_message(text.error());
  if (!text) return {};
  Rewritten out{*text, read(*text)};
  // The differential format's own number format is read into the list too.
  auto without_dxf_format = [](model::StyleSheet s) {
    // Erased from both sides of the comparison. After the case that clears num_fmts, for example,
    // the edited table is empty while the dxf in kTail still brings 165 back on reading. Both id
    // and code must match to be erased, and a list without the entry is left as it is.
    std::erase(s.num_fmts, model::CustomNumFmt{165, "0.000"});
    return s;
  };
  if (check_reread) {
    EXPECT_TRUE(model::stylesheet_eq(without_dxf_format(out.reread), without_dxf_format(styles))) << *text;
  }
  return out;
}

bool contains(const std::string& text, const std::string& fragment) { return text.find(fragment) != std::string::npos; }

// Compares the whole text instead of fragments, so the line feeds between fonts, the dxfs, the
// extension list and the mruColors child are all covered by one equality.
TEST(StylesRewrite, UnchangedTablesKeepEveryByte) {
  const std::string part = styles_part(kNumFmts, R"(<colors><mruColors><color rgb="FF00FF00"/></mruColors></colors>)");
  EXPECT_EQ(rewrite(part, [](model::StyleSheet&) {}).text, part);
}

// Each case edits a fresh reading of the same part, so edits do not add up from case to case. A
// fragment that spans several entries also pins their order and that nothing was put between them.
TEST(StylesRewrite, TablesPatchedEntryByEntry) {
  struct Case {
    const char* name;
    std::function<void(model::StyleSheet&)> edit;
    std::vector<std::string> present;  // fragments the new part holds
    std::vector<std::string> absent;
  };
  // The font cases show what is borrowed by typeface. Verdana is new to the part, so its font gets
  // no family; the added Calibri at size 20 gets `family` but neither the colour of kFont0 nor the
  // scheme of kFont1. Clearing the number formats must remove the whole element instead of leaving
  // a count of 0; the absent fragment is "<numFmts" with its final s, since the dxf keeps a numFmt
  // of its own.
  const std::vector<Case> cases = {
      {"font appended",
       [](model::StyleSheet& s) { s.fonts.push_back(model::Font{"Verdana", 14.0, true, false, model::Underline::None, false, {}}); },
       {R"(<fonts count="4" x14ac:knownFonts="1">)" + kFont0 + "\n" + kFont1 + "\n" + kFont2 +
        R"(<font><b/><sz val="14"/><name val="Verdana"/></font></fonts>)"},
       {}},
      // A font written afresh keeps the children that go with its typeface,
      // from the font it replaces, and nothing else unread.
      {"font changed in place",
       [](model::StyleSheet& s) { s.fonts[1].italic = true; },
       {kFont0 + "\n" + R"(<font><b/><i/><sz val="11"/><name val="Calibri"/><family val="2"/><scheme val="minor"/></font>)" +
        "\n" + kFont2},
       {kFont1}},
      {"a font appended in a typeface the part has",
       [](model::StyleSheet& s) { s.fonts.push_back(model::Font{"Calibri", 20.0, false, false, model::Underline::None, false, {}}); },
       {R"(<font><sz val="20"/><name val="Calibri"/><family val="2"/></font></fonts>)"},
       {}},
      {"a font renamed takes nothing of its old typeface",
       [](model::StyleSheet& s) { s.fonts[0].name = "Georgia"; },
       {R"(<font><sz val="11"/><color theme="1"/><name val="Georgia"/></font>)"},
       {}},
      {"fewer cell formats",
       [](model::StyleSheet& s) { s.cell_xfs.resize(1); },
       {R"(<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>)"},
       {"numFmtId=\"14\""}},
      {"custom formats all removed",
       [](model::StyleSheet& s) { s.num_fmts.clear(); },
       {kFonts},
       {"<numFmts", "0.0%"}},
      {"a fill changed, others untouched",
       [](model::StyleSheet& s) { s.fills.push_back(model::SolidFill{model::RgbColor{"#ff0000"}}); },
       {kNumFmts + kFonts, R"(<fill><patternFill patternType="gray125"/></fill><fill><patternFill patternType="solid">)",
        kBorders + kCellStyleXfs + kCellXfs, kTail},
       {}},
      {"a patterned fill keeps its pattern and both colours",
       [](model::StyleSheet& s) {
         // The model holds #1f4e78 twice, as the fill's colour and as the pattern's foreground,
         // yet one fgColor is expected. The rgb value gains the FF in front and upper-case digits,
         // giving FF1F4E78, while index 64 is written as it stands.
         s.fills.push_back(model::SolidFill{model::RgbColor{"#1f4e78"},
                                            model::FillPattern{"darkDown", model::RgbColor{"#1f4e78"},
                                                               model::Color(model::IndexedColor{64})}});
       },
       {R"(<fill><patternFill patternType="darkDown"><fgColor rgb="FF1F4E78"/><bgColor indexed="64"/></patternFill></fill>)"},
       {}},
  };
  // No colors element is passed, which keeps kTail in one piece; the check for it after each case
  // could not match otherwise.
  const std::string part = styles_part(kNumFmts);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rewritten out = rewrite(part, c.edit);
    for (const std::string& fragment : c.present) EXPECT_TRUE(contains(out.text, fragment)) << fragment << "\n" << out.text;
    for (const std::string& fragment : c.absent) EXPECT_FALSE(contains(out.text, fragment)) << fragment;
    // Whatever changed, the tables the model does not hold stay as they were.
    EXPECT_TRUE(contains(out.text, kCellStyleXfs));
    EXPECT_TRUE(contains(out.text, kTail));
  }
}

TEST(StylesRewrite, MissingNumberFormatsGoBeforeFonts) {
  const std::string part = styles_part("");
  // The part has no numFmts element, so one must be created, and the fragment ends in "<fonts" to
  // fix its place. The count is 1 and not 2 because the dxf's 165, though read into the list, is
  // not written here. The quotes and the ampersand of the code must come out as references inside
  // the attribute.
  const Rewritten out = rewrite(part, [](model::StyleSheet& s) { s.num_fmts.push_back({170, "0.00\"&\""}); });
  EXPECT_TRUE(contains(out.text, R"(<numFmts count="1"><numFmt numFmtId="170" formatCode="0.00&quot;&amp;&quot;"/></numFmts><fonts)"))
      << out.text;
}

TEST(StylesRewrite, Palette) {
  struct Case {
    const char* name;
    std::string colors;
    // An empty string is a slot without a colour: it becomes an rgbColor with no rgb, so the
    // colours after it keep their index. An empty vector removes indexedColors altogether, while
    // mruColors and the colors element around it stay.
    std::vector<std::string> palette;
    std::string expected;  // the `colors` element, or empty for none
  };
  const std::string mru = R"(<mruColors><color rgb="FF00FF00"/></mruColors>)";
  const std::string indexed = R"(<indexedColors><rgbColor rgb="FF000000"/><rgbColor rgb="FFFFFFFF"/></indexedColors>)";
  const std::vector<Case> cases = {
      {"replaced beside another child", "<colors>" + indexed + mru + "</colors>", {"#123456", ""},
       R"(<colors><indexedColors><rgbColor rgb="FF123456"/><rgbColor/></indexedColors>)" + mru + "</colors>"},
      {"emptied", "<colors>" + indexed + mru + "</colors>", {}, "<colors>" + mru + "</colors>"},
      {"added before the other child", "<colors>" + mru + "</colors>", {"#abcdef"},
       R"(<colors><indexedColors><rgbColor rgb="FFABCDEF"/></indexedColors>)" + mru + "</colors>"},
      {"new colors element before extLst", "", {"#abcdef"},
       R"(<colors><indexedColors><rgbColor rgb="FFABCDEF"/></indexedColors></colors><extLst>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rewritten out = rewrite(styles_part(kNumFmts, c.colors), [&](model::StyleSheet& s) {
      s.indexed_colors = c.palette;
    });
    EXPECT_TRUE(contains(out.text, c.expected)) << out.text;
    EXPECT_TRUE(contains(out.text, kFonts));
  }
  // A palette that did not change leaves `colors` alone while fonts change.
  const std::string odd = "<colors>" + indexed + "<!-- kept -->" + mru + "</colors>";
  // The XML comment between the two children is not part of the palette, so finding it again shows
  // that the element was copied and not rebuilt from the model.
  const Rewritten out = rewrite(styles_part(kNumFmts, odd), [](model::StyleSheet& s) { s.fonts.pop_back(); });
  EXPECT_TRUE(contains(out.text, odd));
}

// The root binds the main namespace to x and declares no default one, so an entry written without
// the prefix would belong to no namespace. The fragment joins the old font, its family intact,
// directly to the start of the new one, and the numFmts element has to be created under the same
// prefix.
TEST(StylesRewrite, PrefixedRootGetsEntriesInItsNamespace) {
  const std::string part = std::string(kDecl) + R"(<x:styleSheet xmlns:x=")" + std::string(kMain) +
                           R"("><x:fonts count="1"><x:font><x:sz val="11"/><x:family val="2"/></x:font></x:fonts>)"
                           R"(<x:cellXfs count="1"><x:xf fontId="0"/></x:cellXfs></x:styleSheet>)";
  const Rewritten out = rewrite(part, [](model::StyleSheet& s) {
    s.fonts.push_back(model::Font{"Arial", 10.0, false, false, model::Underline::None, false, {}});
    s.num_fmts.push_back({164, "0.0"});
  });
  EXPECT_TRUE(contains(out.text, R"(<x:font><x:sz val="11"/><x:family val="2"/></x:font><x:font>)")) << out.text;
  EXPECT_EQ(out.reread.fonts.size(), 2u);
  // This part has no dxfs, so the added 164 is the whole list.
  EXPECT_EQ(out.reread.num_fmts.size(), 1u);
}

// Number formats that only a differential format defines are not copied
// into `numFmts`, however many times the styles are saved.
TEST(StylesRewrite, DifferentialNumberFormatsStayOut) {
  // Not const, because the output of each save becomes the input of the next; a format copied into
  // numFmts by one round would show up in the following ones.
  std::string part = styles_part(kNumFmts);
  ASSERT_EQ(read(part).num_fmts.size(), 2u);  // 164 and the dxf's 165
  for (int save = 0; save < 3; ++save) {
    SCOPED_TRACE(save);
    const model::StyleSheet baseline = read(part);
    model::StyleSheet styles = baseline;
    // Flipping the flag gives every round a real change to the fonts, so the rewriter has
    // something to patch each time.
    styles.fonts[2].bold = !styles.fonts[2].bold;
    auto text = rewrite_styles_part(styles, baseline, *xml::read_part_template(part));
    ASSERT_TRUE(text.has_value());
    part = *text;
    EXPECT_TRUE(contains(part, kNumFmts)) << part;
    EXPECT_EQ(read(part).num_fmts.size(), 2u);
  }
  // Once a cell format uses it, the format is written where cells find it.
  const model::StyleSheet baseline = read(part);
  model::StyleSheet styles = baseline;
  // The list of number formats is the same in both models; it is the cell format's move from 14 to
  // 165 that brings 165 into numFmts. The count goes from 1 to 2 and the new entry follows 164.
  styles.cell_xfs[2].num_fmt_id = 165;
  auto text = rewrite_styles_part(styles, baseline, *xml::read_part_template(part));
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(contains(*text, R"(<numFmts count="2"><numFmt numFmtId="164" formatCode="0.0%"/><numFmt numFmtId="165" formatCode="0.000"/></numFmts>)"))
      << *text;
}

// A listed entry the reader skipped must not shift the later copies.
TEST(StylesRewrite, SkippedEntriesShiftNothing) {
  // Format 170 has no formatCode and is skipped on reading, so the model's first entry, 164, is
  // the second element of the list. Copying by model index alone would take the wrong element.
  // After 164 is dropped, 170 is still kept in the text, and the count of 2 covers it together
  // with 166.
  const std::string num_fmts =
      R"(<numFmts count="3"><numFmt numFmtId="170"/><numFmt numFmtId="164" formatCode="0.0%"/>)"
      R"(<numFmt numFmtId="166" formatCode="#,##0"/></numFmts>)";
  const Rewritten out = rewrite(styles_part(num_fmts), [](model::StyleSheet& s) {
    s.num_fmts.erase(s.num_fmts.begin());  // 164 dropped: 166 now sits first
  });
  EXPECT_TRUE(contains(out.text, R"(<numFmts count="2"><numFmt numFmtId="170"/><numFmt numFmtId="166" formatCode="#,##0"/></numFmts>)"))
      << out.text;
  // A font the reader took that the table does not list (another
  // namespace) leaves no position to copy by: every entry is written afresh.
  const std::string fonts =
      R"(<fonts count="2"><font xmlns="urn:other"><sz val="99"/></font><font><sz val="11"/><family val="2"/></font></fonts>)";
  // Two fonts are read and one is added, so the count is 3. The font of the other namespace stays
  // in the text as well, followed by three fresh fonts of size 99, size 11 and no content, and the
  // family of the second is gone. That makes four font elements for a table of three, which is why
  // the comparison after reading back is switched off.
  const Rewritten fresh = rewrite(
      styles_part(kNumFmts, "", fonts), [](model::StyleSheet& s) { s.fonts.push_back(model::Font{}); },
      /*check_reread=*/false);
  EXPECT_TRUE(contains(fresh.text, R"(<fonts count="3"><font xmlns="urn:other"><sz val="99"/></font>)"
                                   R"(<font><sz val="99"/></font><font><sz val="11"/></font><font></font></fonts>)"))
      << fresh.text;
}

TEST(StylesRewrite, StrayDeclarationsInsideATableKeepWhatIsAdded) {
  // The reader steps over a declaration wherever it stands; a rewrite that
  // adds entries must still read back with them.
  const std::string stray = R"(<?xml version="1.0"?>)";
  struct Case {
    const char* name;
    std::string num_fmts;
    std::string fonts;
  };
  const std::vector<Case> cases = {
      {"in fonts, first", kNumFmts, R"(<fonts count="3">)" + stray + kFont0 + kFont1 + kFont2 + "</fonts>"},
      {"in fonts, between entries", kNumFmts, R"(<fonts count="3">)" + kFont0 + stray + kFont1 + kFont2 + "</fonts>"},
      {"in fonts, last", kNumFmts, R"(<fonts count="3">)" + kFont0 + kFont1 + kFont2 + stray + "</fonts>"},
      {"in numFmts", R"(<numFmts count="1">)" + stray + R"(<numFmt numFmtId="164" formatCode="0.0%"/></numFmts>)",
       kFonts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rewritten out = rewrite(styles_part(c.num_fmts, "", c.fonts), [](model::StyleSheet& s) {
      s.fonts.push_back(model::Font{"Verdana", 14.0, true, false, model::Underline::None, false, {}});
      s.num_fmts.push_back(model::CustomNumFmt{400, "0.0000"});
      // Refers to the two entries added just above: font 3 is the new Verdana, after fonts 0 to 2,
      // and 400 is the new number format. Losing either would leave this cell format pointing at
      // nothing.
      s.cell_xfs.push_back(model::CellXf{3, {}, {}, uint16_t{400}, {}});
    });
    // Asserted, not just expected, because the next line indexes the fourth font.
    ASSERT_EQ(out.reread.fonts.size(), 4u) << out.text;
    EXPECT_EQ(out.reread.fonts[3].name, std::optional<std::string>("Verdana"));
  }
}

TEST(StylesRewrite, TableInsideAlternateContentIsRefused) {
  // The fonts table stands inside an mc:Choice and nowhere else, so there is no direct child of
  // the root to patch. The part must still be readable, as the baseline is taken from it.
  const std::string part =
      std::string(kDecl) + R"(<styleSheet xmlns=")" + std::string(kMain) +
      R"(" xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006"><mc:AlternateContent><mc:Choice Requires="x"><fonts count="1"><font/></fonts></mc:Choice></mc:AlternateContent></styleSheet>)";
  const model::StyleSheet baseline = read(part);
  model::StyleSheet styles = baseline;
  styles.fonts.push_back(model::Font{});
  const auto text = rewrite_styles_part(styles, baseline, *xml::read_part_template(part));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), SpreadsheetParseError::unsupported_edit("fonts lives inside an mc:AlternateContent branch"));
}

TEST(StylesRewrite, OnlyAStyleSheetRootIsRewritten) {
  const std::string part = "<other xmlns=\"" + std::string(kMain) + "\"/>";
  // The models are built by hand, without reading the part. Its root is in the right namespace, so
  // the refusal turns on the element's name.
  model::StyleSheet styles;
  styles.fonts.push_back(model::Font{});
  const auto text = rewrite_styles_part(styles, model::StyleSheet{}, *xml::read_part_template(part));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), SpreadsheetParseError::unsupported_edit(
                              "the styles part's root is not a styleSheet, so its tables cannot be rewritten"));
}

// Ranks are zero-based positions among the children of styleSheet, from numFmts at 0 to extLst at
// 10. `font` is an entry of a table and not a child of the root, so it has no rank.
TEST(StylesRewrite, ChildRanks) {
  EXPECT_EQ(stylesheet_child_rank("numFmts"), 0u);
  EXPECT_EQ(stylesheet_child_rank("cellXfs"), 5u);
  EXPECT_EQ(stylesheet_child_rank("extLst"), 10u);
  EXPECT_EQ(stylesheet_child_rank("font"), std::nullopt);
  EXPECT_EQ(colors_child_rank("indexedColors"), 0u);
  EXPECT_EQ(colors_child_rank("mruColors"), 1u);
}

}  // namespace
}  // namespace cmx::writer
