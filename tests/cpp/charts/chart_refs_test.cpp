// The cell references in a chart's formulas: their kinds, spans, caches and cap.
#include "charts/chart_refs.h"

#include <gtest/gtest.h>

#include "test_util.h"
#include "xml/part_decoding.h"

namespace cmx::charts {
namespace {

using model::ChartReferenceKind;

// Bodies can use both c: and cx: without declaring them. No default namespace is declared, so an
// element without a prefix belongs to no namespace, which the bare <f> case further down depends
// on.
constexpr std::string_view kOpen =
    R"(<c:chartSpace xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart" )"
    R"(xmlns:cx="http://schemas.microsoft.com/office/drawing/2014/chartex"><c:chart>)";
constexpr std::string_view kClose = "</c:chart></c:chartSpace>";

// A parse failure is recorded with EXPECT because ASSERT needs a void function. The test then goes
// on with an empty tree, and the failure message carries the full wrapped text.
xml::XmlTree parse(std::string_view body) {
  const std::string text = std::string(kOpen) + std::string(body) + std::string(kClose);
  auto tree = xml::parse_xml_tree(text, xml::STANDARD_ELEMENT_BUDGET);
  EXPECT_TRUE(tree.has_value()) << text;
  return tree.has_value() ? std::move(*tree) : xml::XmlTree{};
}

// The parsed tree is a temporary that is gone once the search returns, so callers work with
// references that outlive the tree they came from. A failed search gives an empty list, so check
// the size before indexing.
std::vector<ChartFormulaRef> refs_of(std::string_view body) {
  auto refs = find_chart_formula_refs(parse(body).root);
  EXPECT_TRUE(refs.has_value());
  return refs.has_value() ? *refs : std::vector<ChartFormulaRef>{};
}

TEST(ChartFormulaRefs, KindsFollowTheEnclosingElement) {
  struct Case {
    const char* label;
    std::string body;
    ChartReferenceKind kind;
  };
  // The nearest deciding ancestor sets the kind. The title row with a c:tx inside comes out as
  // SeriesName because tx lies closer to the formula than title does, while the same title without
  // tx gives Title. The data labels row shows that a formula needs no strRef or numRef around it
  // to be found.
  const std::vector<Case> cases = {
      {"series name", "<c:ser><c:tx><c:strRef><c:f>S!$B$1</c:f></c:strRef></c:tx></c:ser>",
       ChartReferenceKind::SeriesName},
      {"categories", "<c:ser><c:cat><c:numRef><c:f>S!$A$2:$A$4</c:f></c:numRef></c:cat></c:ser>",
       ChartReferenceKind::Categories},
      {"x values", "<c:ser><c:xVal><c:numRef><c:f>S!A1</c:f></c:numRef></c:xVal></c:ser>",
       ChartReferenceKind::Categories},
      {"values", "<c:ser><c:val><c:numRef><c:f>S!B1</c:f></c:numRef></c:val></c:ser>", ChartReferenceKind::Values},
      {"y values", "<c:ser><c:yVal><c:numRef><c:f>S!B1</c:f></c:numRef></c:yVal></c:ser>",
       ChartReferenceKind::Values},
      {"bubbles", "<c:ser><c:bubbleSize><c:numRef><c:f>S!C1</c:f></c:numRef></c:bubbleSize></c:ser>",
       ChartReferenceKind::BubbleSize},
      {"chart title", "<c:title><c:tx><c:strRef><c:f>S!A1</c:f></c:strRef></c:tx></c:title>",
       ChartReferenceKind::SeriesName},
      {"title alone", "<c:title><c:strRef><c:f>S!A1</c:f></c:strRef></c:title>", ChartReferenceKind::Title},
      {"data labels", "<c:ser><c:dLbls><c:f>S!D1</c:f></c:dLbls></c:ser>", ChartReferenceKind::DataLabels},
      {"outside", "<c:plotArea><c:f>S!E1</c:f></c:plotArea>", ChartReferenceKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto refs = refs_of(c.body);
    // This guards the index on the next line. Being an ASSERT inside the loop, it ends the whole
    // test at the first bad row, and later rows do not run.
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].kind, c.kind);
  }
}

TEST(ChartFormulaRefs, OtherNamespacesAreWalkedButNotReferences) {
  // One of the three formulas counts. The cx:f and the bare f are in the wrong namespace, but
  // cx:data is still descended into, so the c:f inside it is found.
  const auto refs = refs_of("<cx:f>X!A1</cx:f><cx:data><c:f>Y!A1</c:f></cx:data><f>Z!A1</f>");
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].formula, "Y!A1");
}

TEST(ChartFormulaRefs, SeriesAreCountedAcrossPlotsAndTextIsTrimmed) {
  const auto refs = refs_of(
      "<c:plotArea><c:barChart><c:ser><c:val><c:numRef><c:f> S!B1 </c:f></c:numRef></c:val></c:ser>"
      "<c:ser><c:val><c:numRef><c:f>S!C1</c:f></c:numRef></c:val></c:ser></c:barChart>"
      "<c:lineChart><c:ser><c:val><c:numRef><c:f>S!D1</c:f></c:numRef></c:val></c:ser></c:lineChart>"
      "<c:f>S!E1</c:f></c:plotArea>");
  // References come in document order. The bar chart holds series 0 and 1, and the count carries
  // on into the line chart, whose series is 2 and not 0. The last formula lies outside any c:ser,
  // so it has no index at all.
  ASSERT_EQ(refs.size(), 4u);
  EXPECT_EQ(refs[0].formula, "S!B1");
  EXPECT_EQ(refs[0].series_index, 0u);
  EXPECT_EQ(refs[2].series_index, 2u);
  EXPECT_EQ(refs[3].series_index, std::nullopt);
}

TEST(ChartFormulaRefs, SpansPointIntoTheDecodedText) {
  // The text is built here and not through refs_of, because the offsets can only be checked
  // against the very string that was parsed.
  const std::string text = std::string(kOpen) + "<c:f>S!A1</c:f><c:f/>" + std::string(kClose);
  auto tree = xml::parse_xml_tree(text, xml::STANDARD_ELEMENT_BUDGET);
  ASSERT_TRUE(tree.has_value());
  auto refs = find_chart_formula_refs(tree->root);
  ASSERT_TRUE(refs.has_value());
  ASSERT_EQ(refs->size(), 2u);
  ASSERT_TRUE((*refs)[0].formula_span.has_value());
  // The span is half open: end minus start is the length, 4 for S!A1, and the offsets count from
  // the start of the whole document, wrapper included.
  EXPECT_EQ(text.substr((*refs)[0].formula_span->start,
                        (*refs)[0].formula_span->end - (*refs)[0].formula_span->start),
            "S!A1");
  // An empty <c:f/> is still listed as a reference, which is why the size is 2, but it has no text
  // for a span to cover.
  EXPECT_EQ((*refs)[1].formula_span, std::nullopt);
}

TEST(ChartFormulaRefs, CachesPairWithTheirReference) {
  struct Case {
    const char* label;
    std::string body;
    // No value means that no reference in the row may have a cache; the last two fields are then
    // not checked.
    std::optional<std::string> element;
    bool unmodelled;
    // Counts the c:pt elements directly inside the cache, not the number that ptCount declares.
    uint64_t points;
  };
  const std::string modelled =
      "<c:formatCode>General</c:formatCode><c:ptCount val=\"2\"/>"
      "<c:pt idx=\"0\"><c:v>1</c:v></c:pt><c:pt idx=\"1\"><c:v>2</c:v></c:pt>";
  // A cache becomes unmodelled through an extLst, an extra attribute on pt or v, or an idx written
  // with a prefix. Points inside a c:lvl are left out of the count, so the levels row expects 0
  // despite a ptCount of 2, while a point placed beside the levels counts as 1. Two formulas in
  // one numRef leave both without a cache, even though a numCache follows them.
  const std::vector<Case> cases = {
      {"modelled", "<c:numRef><c:f>S!A1</c:f><c:numCache>" + modelled + "</c:numCache></c:numRef>", "numCache",
       false, 2},
      {"cache first", "<c:strRef><c:strCache><c:ptCount val=\"0\"/></c:strCache><c:f>S!A1</c:f></c:strRef>",
       "strCache", false, 0},
      {"extLst", "<c:numRef><c:f>S!A1</c:f><c:numCache>" + modelled + "<c:extLst/></c:numCache></c:numRef>",
       "numCache", true, 2},
      {"attribute on pt",
       "<c:numRef><c:f>S!A1</c:f><c:numCache><c:pt idx=\"0\" formatCode=\"x\"><c:v>1</c:v></c:pt>"
       "</c:numCache></c:numRef>",
       "numCache", true, 1},
      {"attribute on v",
       "<c:numRef><c:f>S!A1</c:f><c:numCache><c:pt idx=\"0\"><c:v a=\"1\">1</c:v></c:pt></c:numCache></c:numRef>",
       "numCache", true, 1},
      {"prefixed idx",
       "<c:numRef><c:f>S!A1</c:f><c:numCache><c:pt c:idx=\"0\"><c:v>1</c:v></c:pt></c:numCache></c:numRef>",
       "numCache", true, 1},
      {"multi-level levels",
       "<c:multiLvlStrRef><c:f>S!A1:B2</c:f><c:multiLvlStrCache><c:ptCount val=\"2\"/><c:lvl><c:pt idx=\"0\">"
       "<c:v>a</c:v></c:pt></c:lvl><c:lvl/></c:multiLvlStrCache></c:multiLvlStrRef>",
       "multiLvlStrCache", false, 0},
      {"multi-level level with more than points",
       "<c:multiLvlStrRef><c:f>S!A1</c:f><c:multiLvlStrCache><c:lvl><c:extLst/></c:lvl></c:multiLvlStrCache>"
       "</c:multiLvlStrRef>",
       "multiLvlStrCache", true, 0},
      {"multi-level point outside a level",
       "<c:multiLvlStrRef><c:f>S!A1</c:f><c:multiLvlStrCache><c:pt idx=\"0\"><c:v>a</c:v></c:pt>"
       "</c:multiLvlStrCache></c:multiLvlStrRef>",
       "multiLvlStrCache", false, 1},
      {"lone f", "<c:val><c:f>S!A1</c:f></c:val>", std::nullopt, false, 0},
      {"two refs", "<c:numRef><c:f>S!A1</c:f><c:f>S!A2</c:f><c:numCache/></c:numRef>", std::nullopt, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto refs = refs_of(c.body);
    // Without this, a row that expects no cache would pass by looping over nothing.
    ASSERT_FALSE(refs.empty());
    if (!c.element) {
      // The two refs row yields more than one reference, so each of them is checked, not just the
      // first.
      for (const auto& ref : refs) EXPECT_EQ(ref.cache, std::nullopt);
      continue;
    }
    ASSERT_TRUE(refs[0].cache.has_value());
    EXPECT_EQ(refs[0].cache->element, *c.element);
    // The prefix keeps its colon, so it can be put straight in front of an element name.
    EXPECT_EQ(refs[0].cache->prefix, "c:");
    EXPECT_EQ(refs[0].cache->unmodelled, c.unmodelled);
    EXPECT_EQ(refs[0].cache->point_count, c.points);
  }
  // The format code has no column in the table, so it is checked here, along with the rule that a
  // reference with a cache reports no missing one.
  const auto with_format = refs_of("<c:numRef><c:f>S!A1</c:f><c:numCache>" + modelled + "</c:numCache></c:numRef>");
  EXPECT_EQ(with_format[0].cache->format_code, "General");
  EXPECT_FALSE(with_format[0].missing_cache);
}

// Categories laid across rows are cached a level per row: as many levels as
// the area has rows and as many points as it has columns.
TEST(ChartFormulaRefs, MultiLevelCachesTellWhichWayTheirLevelsLie) {
  // Each body has exactly two empty levels; only the area and the declared point count change from
  // row to row.
  const auto body = [](const std::string& ref, int points) {
    return "<c:multiLvlStrRef><c:f>" + ref + "</c:f><c:multiLvlStrCache><c:ptCount val=\"" +
           std::to_string(points) + "\"/><c:lvl/><c:lvl/></c:multiLvlStrCache></c:multiLvlStrRef>";
  };
  struct Case {
    std::string body;
    bool in_rows;
  };
  // B1:F2 has 2 rows and 5 columns, which fits 2 levels of 5 points laid in rows. A2:B6 has 5 rows
  // and 2 columns, so its levels are columns. The union covers the same cells as the first row but
  // is not a single area, and the numCache has no levels, so both stay false.
  const std::vector<Case> cases = {
      {body("S!$B$1:$F$2", 5), true},
      {body("S!$A$2:$B$6", 5), false},
      {body("S!$A$1:$B$2", 2), false},  // either way: as columns
      {body("(S!$B$1:$F$1,S!$B$2:$F$2)", 5), false},
      {"<c:numRef><c:f>S!$B$1:$F$2</c:f><c:numCache><c:ptCount val=\"5\"/></c:numCache></c:numRef>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto refs = refs_of(c.body);
    ASSERT_EQ(refs.size(), 1u);
    ASSERT_TRUE(refs[0].cache.has_value());
    EXPECT_EQ(refs[0].cache->levels_in_rows, c.in_rows);
  }
}

TEST(ChartFormulaRefs, ReferencesWithoutACacheKnowWhereOneGoes) {
  const std::string text = "<c:numRef><c:f>S!A1:A3</c:f></c:numRef>";
  const auto refs = refs_of(text);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_FALSE(refs[0].cache);
  // A missing cache is reported with the name and prefix of the element that would hold it, which
  // is enough to write one in the matching form.
  ASSERT_TRUE(refs[0].missing_cache);
  EXPECT_EQ(refs[0].missing_cache->reference, "numRef");
  EXPECT_EQ(refs[0].missing_cache->prefix, "c:");
  const auto strings = refs_of("<c:strRef><c:f>S!A1</c:f></c:strRef>");
  ASSERT_TRUE(strings[0].missing_cache);
  EXPECT_EQ(strings[0].missing_cache->reference, "strRef");
  // Only the two reference elements take a cache.
  for (const char* body : {"<c:val><c:f>S!A1</c:f></c:val>", "<c:multiLvlStrRef><c:f>S!A1</c:f></c:multiLvlStrRef>",
                           "<c:numRef><c:f>S!A1</c:f><c:f>S!A2</c:f></c:numRef>"}) {
    SCOPED_TRACE(body);
    // A numRef with two formulas offers no place on either of them, in line with the pairing test
    // above, where two formulas also get no cache.
    for (const auto& ref : refs_of(body)) EXPECT_FALSE(ref.missing_cache);
  }
}

// Going one over the cap fails the whole search; the list is not cut short at 16384.
TEST(ChartFormulaRefs, TheReferenceCapIsExact) {
  for (const size_t count : {size_t{16384}, size_t{16385}}) {
    SCOPED_TRACE(count);
    std::string body;
    for (size_t i = 0; i < count; ++i) body += "<c:f>A1</c:f>";
    // The search is called directly because refs_of would record the expected error as a failure.
    // The parse must still succeed, so the element budget has to cover 16385 formulas plus the two
    // wrapper elements.
    auto refs = find_chart_formula_refs(parse(body).root);
    if (count == 16384) {
      ASSERT_TRUE(refs.has_value());
      EXPECT_EQ(refs->size(), count);
    } else {
      EXPECT_THAT(refs, FailsWithKind(xml::ParseErrorKind::TooManyCharts));
    }
  }
}

TEST(SplitChartReference, SheetsAndAreas) {
  struct Case {
    std::string text;
    // An empty expected value means the text is not one plain area. That differs from an area
    // whose sheet is empty, as in A1:B2, which is accepted.
    std::optional<ChartSheetArea> expected;
  };
  // Doubled quotes inside a quoted name become one, so 'S''heet''2' reads as S'heet'2. Quoting
  // protects commas, semicolons and parentheses, but square brackets and colons are refused even
  // inside quotes. A closing quote must be followed directly by the exclamation mark, and the area
  // after it may be empty.
  const std::vector<Case> cases = {
      {"Sheet1!$A$1:$B$2", ChartSheetArea{"Sheet1", "$A$1:$B$2"}},
      {"'It''s here'!A1", ChartSheetArea{"It's here", "A1"}},
      {"'Sheet 1'!", ChartSheetArea{"Sheet 1", ""}},
      {"A1:B2", ChartSheetArea{std::nullopt, "A1:B2"}},
      // A quoted name may hold the punctuation that ends a reference elsewhere.
      {"'Sheet,6'!$A$1:$A$5", ChartSheetArea{"Sheet,6", "$A$1:$A$5"}},
      {"'S''heet''2'!A1", ChartSheetArea{"S'heet'2", "A1"}},
      {"'Sheet(3'!A1", ChartSheetArea{"Sheet(3", "A1"}},
      {"'Sheet;8'!A1", ChartSheetArea{"Sheet;8", "A1"}},
      {"'Sheet,6'!A1,B1", std::nullopt},
      {"''!A1", std::nullopt},
      {"'[1]Data'!A1", std::nullopt},
      {"(S!A1,S!B1)", std::nullopt},
      {"S!A1,S!B1", std::nullopt},
      {"[1]S!A1", std::nullopt},
      {"'", std::nullopt},
      {"'S'x!A1", std::nullopt},
      {"'Sheet1", std::nullopt},
      {"'A:B'!A1", std::nullopt},
      {"A:B!A1", std::nullopt},
      {"!A1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_chart_reference(c.text), c.expected);
  }
}

TEST(SplitChartAreas, UnionsInOrder) {
  using Areas = std::vector<ChartSheetArea>;
  struct Case {
    std::string text;
    std::optional<Areas> expected;
  };
  // A union needs one pair of parentheses around the whole text: (S!A1)+(S!B1) starts and ends
  // with them but is refused. The blank after a comma is dropped, and a comma inside quotes does
  // not split. #REF! is kept as an area without a sheet, although it ends in an exclamation mark.
  // One unusable member rejects the entire list.
  const std::vector<Case> cases = {
      {"S!A1:A3", Areas{{"S", "A1:A3"}}},
      {"(S!A1:A2,S!A4:A5)", Areas{{"S", "A1:A2"}, {"S", "A4:A5"}}},
      {"('a,b'!A1, 'c''d'!B2,C3)", Areas{{"a,b", "A1"}, {"c'd", "B2"}, {std::nullopt, "C3"}}},
      {"(S!A1)", Areas{{"S", "A1"}}},
      {"(#REF!,S!A1)", Areas{{std::nullopt, "#REF!"}, {"S", "A1"}}},
      {"S!A1,S!B1", std::nullopt},
      {"(S!A1)+(S!B1)", std::nullopt},
      {"(S!A1,SUM(S!B1))", std::nullopt},
      {"('a,b!A1,S!B1)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_chart_areas(c.text), c.expected);
  }
}

TEST(ParseChartArea, NormalisedRelativeRanges) {
  // Positions are zero based with the row first, so {1, 1} is B2 and {3, 2} is C4.
  const model::CellRange b2_c4{{1, 1, false, false}, {3, 2, false, false}};
  struct Case {
    std::string text;
    std::optional<model::CellRange> expected;
  };
  // Corners may come in any order: C2:B4 has rows 1 and 3 and columns 2 and 1, and sorting each
  // axis on its own gives B2:C4. Dollar signs are accepted but leave the flags false. Whole
  // columns and names are refused.
  const std::vector<Case> cases = {
      {"B2:C4", b2_c4},
      {"$C$4:$B$2", b2_c4},
      {"C2:B4", b2_c4},
      {"$B$2", model::CellRange{{1, 1, false, false}, {1, 1, false, false}}},
      {"A:A", std::nullopt},
      {"Name", std::nullopt},
      {"", std::nullopt},
      {"A1:", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_chart_area(c.text), c.expected);
    // Both functions have to agree on every row, so a change to one that alters a result here must
    // be made in the other too.
    EXPECT_EQ(parse_range_unanchored(c.text), c.expected);
  }
}

}  // namespace
}  // namespace cmx::charts
