// A chart's cached values: regenerated from cells or refused, read back, and charged to the point budget.
#include "charts/chart_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "chart_xml_util.h"
#include "test_util.h"

namespace cmx::charts {
namespace chart_cache_test {

using model::CellValue;

// Cell keys are row, then column, both counted from zero, so {1, 1} is B2 and {3, 4} is E4. The
// cells get no style here; tests that need number formats set one afterwards.
model::SheetModel sheet_with(std::string name, std::vector<std::pair<model::CellKey, CellValue>> cells) {
  model::SheetModel sheet;
  sheet.name = std::move(name);
  for (auto& [key, value] : cells) sheet.cells[key] = model::SheetCell{std::move(value), std::nullopt, std::nullopt};
  return sheet;
}

// The argument is the number of points the file's cache already had. It matters when the budget
// keeps authored values: with 0 there is nothing to protect, so gaps are allowed. The prefix
// includes its colon and is put in front of each element name as it stands.
ChartCacheInfo num_cache(uint64_t authored_points = 0) {
  ChartCacheInfo cache;
  cache.element = "numCache";
  cache.prefix = "c:";
  cache.span = ByteSpan{0, 0};
  cache.point_count = authored_points;
  return cache;
}

// Same prefix and no authored points; the element name is what makes numbers, booleans and errors
// come out as text.
ChartCacheInfo str_cache() {
  ChartCacheInfo cache = num_cache();
  cache.element = "strCache";
  return cache;
}

// B2:B4 of "Data" holds 1, nothing, 3; column C holds empty, 1, 2 and D holds 1, 2, empty.
std::vector<model::SheetModel> data_sheets() {
  // Column E holds a text, a boolean and an error in rows 2 to 4, and column A is empty. "Other"
  // comes first, so a formula without a sheet that read the first sheet instead of the default one
  // would find nothing.
  return {sheet_with("Other", {}),
          sheet_with("Data", {{{1, 1}, CellValue::number(1)},
                              {{3, 1}, CellValue::number(3)},
                              {{2, 2}, CellValue::number(1)},
                              {{3, 2}, CellValue::number(2)},
                              {{1, 3}, CellValue::number(1)},
                              {{2, 3}, CellValue::number(2)},
                              {{1, 4}, CellValue::text("a&b")},
                              {{2, 4}, CellValue::boolean(true)},
                              {{3, 4}, CellValue::error(model::CellErrorCode::NA)}})};
}

struct Case {
  const char* name;
  ChartCacheInfo cache;
  std::string formula;
  // Copied into the budget. When true, a result that would lose authored points is refused.
  bool keep_authored;
  // Content, or the refusal's text.
  std::string expected;
  bool refused;
};

TEST(ChartCache, RegeneratesOrRefuses) {
  // Holds an ampersand and quotation marks. In element content the ampersand must be escaped,
  // while the quotation marks may stay as they are.
  ChartCacheInfo with_code = num_cache();
  with_code.format_code = "0.0&\"x\"";
  ChartCacheInfo bare = num_cache();
  bare.prefix = "";
  // Points are grouped in levels. For D2:E4 each column is a level of three points and column E,
  // the last, is written first.
  ChartCacheInfo multi = num_cache();
  multi.element = "multiLvlStrCache";
  ChartCacheInfo multi_rows = multi;
  // Here each row is a level and the last row comes first. For C2:D3, row 3 gives 1 and 2, then
  // row 2 gives just index 1, because C2 is empty; the point count is 2, the number of columns.
  multi_rows.levels_in_rows = true;
  ChartCacheInfo multi_unmodelled = multi;
  multi_unmodelled.unmodelled = true;
  // Regenerating would replace the cache's whole content and lose the part that the model does not
  // hold, so such a cache is refused whatever its formula says.
  ChartCacheInfo unmodelled = num_cache();
  unmodelled.unmodelled = true;
  // Applies when authored values are kept and there are some. B2:B4 has an empty cell between two
  // numbers and C2:C4 an empty first cell, and both are refused; D2:D4 is empty only at its end
  // and passes.
  const std::string gap = "a chart cache with a gap between points keeps its authored values";
  // The point count is the number of cells in the reference, empty ones included, and each index
  // is the cell's place in it: B2:B4 gives a count of 3 with points 0 and 2. In a union the places
  // run on from area to area: B4, then B2:B3, then a #REF! member that adds none, so the count is
  // 3, with B4's 3 at index 0 and B2's 1 at index 1. A reference lost to #REF! gives a count of 0
  // but keeps its format code.
  const std::vector<Case> cases = {
      // main path
      {"numbers with an empty cell", num_cache(), "Data!$B$2:$B$4", false,
       R"(<c:ptCount val="3"/><c:pt idx="0"><c:v>1</c:v></c:pt><c:pt idx="2"><c:v>3</c:v></c:pt>)", false},
      {"sheet in other letter case", num_cache(), "dATA!$B$2", false,
       R"(<c:ptCount val="1"/><c:pt idx="0"><c:v>1</c:v></c:pt>)", false},
      {"no sheet reads the default", num_cache(), "$B$2", false,
       R"(<c:ptCount val="1"/><c:pt idx="0"><c:v>1</c:v></c:pt>)", false},
      {"quoted sheet, a row", num_cache(), "'Data'!B2:D2", false,
       R"(<c:ptCount val="3"/><c:pt idx="0"><c:v>1</c:v></c:pt><c:pt idx="2"><c:v>1</c:v></c:pt>)", false},
      {"format code escaped", with_code, "Data!B2", false,
       R"(<c:formatCode>0.0&amp;"x"</c:formatCode><c:ptCount val="1"/><c:pt idx="0"><c:v>1</c:v></c:pt>)", false},
      {"no prefix", bare, "Data!B2", false, R"(<ptCount val="1"/><pt idx="0"><v>1</v></pt>)", false},
      {"#REF! gives no points", with_code, " #REF! ", false,
       R"(<c:formatCode>0.0&amp;"x"</c:formatCode><c:ptCount val="0"/>)", false},
      // What a deleted column or row leaves of a qualified reference.
      {"a sheet's #REF! gives no points", num_cache(), "Data!#REF!", false, R"(<c:ptCount val="0"/>)", false},
      {"a quoted sheet's #REF! gives no points", str_cache(), "'Data'!#REF!", false, R"(<c:ptCount val="0"/>)",
       false},
      {"text under a number cache has no point", num_cache(), "Data!E2:E3", false, R"(<c:ptCount val="2"/>)", false},
      {"string cache of text", str_cache(), "Data!E2", false,
       R"(<c:ptCount val="1"/><c:pt idx="0"><c:v>a&amp;b</c:v></c:pt>)", false},
      {"string cache as text when keeping", str_cache(), "Data!E2:E4", true,
       R"(<c:ptCount val="3"/><c:pt idx="0"><c:v>a&amp;b</c:v></c:pt><c:pt idx="1"><c:v>TRUE</c:v></c:pt>)"
       R"(<c:pt idx="2"><c:v>#N/A</c:v></c:pt>)",
       false},
      // A title read from a number cell follows it when saved.
      {"number under a string cache", str_cache(), "Data!B2", false,
       R"(<c:ptCount val="1"/><c:pt idx="0"><c:v>1</c:v></c:pt>)", false},
      {"trailing empties are no gap", num_cache(1), "Data!D2:D4", true,
       R"(<c:ptCount val="3"/><c:pt idx="0"><c:v>1</c:v></c:pt><c:pt idx="1"><c:v>2</c:v></c:pt>)", false},
      {"a gap keeps nothing when nothing was authored", num_cache(0), "Data!B2:B4", true,
       R"(<c:ptCount val="3"/><c:pt idx="0"><c:v>1</c:v></c:pt><c:pt idx="2"><c:v>3</c:v></c:pt>)", false},
      // refusals
      // A level per column, the last column first, with points for non-empty cells only.
      {"multi-level", multi, "Data!D2:E4", false,
       R"(<c:ptCount val="3"/><c:lvl><c:pt idx="0"><c:v>a&amp;b</c:v></c:pt><c:pt idx="1"><c:v>TRUE</c:v></c:pt>)"
       R"(<c:pt idx="2"><c:v>#N/A</c:v></c:pt></c:lvl><c:lvl><c:pt idx="0"><c:v>1</c:v></c:pt>)"
       R"(<c:pt idx="1"><c:v>2</c:v></c:pt></c:lvl>)",
       false},
      {"multi-level in rows", multi_rows, "Data!C2:D3", false,
       R"(<c:ptCount val="2"/><c:lvl><c:pt idx="0"><c:v>1</c:v></c:pt><c:pt idx="1"><c:v>2</c:v></c:pt></c:lvl>)"
       R"(<c:lvl><c:pt idx="1"><c:v>1</c:v></c:pt></c:lvl>)",
       false},
      {"multi-level #REF!", multi, "Data!#REF!", false, R"(<c:ptCount val="0"/>)", false},
      {"multi-level union", multi, "(Data!D2,Data!E2)", false,
       "chart reference (Data!D2,Data!E2) is a union, which a multi-level cache cannot hold", true},
      {"multi-level with more than points", multi_unmodelled, "Data!D2:E4", false,
       "a chart cache that carries content beyond points and a format code cannot be regenerated", true},
      // A union's cells in the order of its areas; a member an edit cut away gives none.
      {"union", num_cache(), "(Data!B4,Data!B2:B3,Data!#REF!)", false,
       R"(<c:ptCount val="3"/><c:pt idx="0"><c:v>3</c:v></c:pt><c:pt idx="1"><c:v>1</c:v></c:pt>)", false},
      {"union over two sheets", num_cache(), "(Other!A1,'Data'!D2)", false,
       R"(<c:ptCount val="2"/><c:pt idx="1"><c:v>1</c:v></c:pt>)", false},
      {"union of a two-dimensional area", num_cache(), "(Data!B2,Data!C3:D4)", false,
       "chart reference (Data!B2,Data!C3:D4) spans more than one row and column", true},
      {"unmodelled", unmodelled, "Data!B2", false,
       "a chart cache that carries content beyond points and a format code cannot be regenerated", true},
      {"other workbook", num_cache(), "[1]Data!B2", false,
       "chart reference [1]Data!B2 is not a list of same-workbook areas", true},
      {"missing sheet", num_cache(), "Nope!B2", false, "chart reference Nope!B2 names a sheet this workbook does not hold",
       true},
      {"not a range", num_cache(), "Data!Total", false, "chart reference Data!Total is not a cell range", true},
      {"two dimensions", num_cache(), "Data!A1:B2", false, "chart reference Data!A1:B2 spans more than one row and column",
       true},
      {"65,537 points", num_cache(), "Data!A1:A65537", false,
       "chart reference Data!A1:A65537 would hold more points than a chart can carry", true},
      {"gap when keeping", num_cache(2), "Data!B2:B4", true, gap, true},
      {"missing first point when keeping", num_cache(2), "Data!C2:C4", true, gap, true},
      {"all empty when keeping", num_cache(2), "Data!A1:A3", true,
       "a chart cache over cells the grid reads as empty keeps its authored values", true},
      {"#REF! when keeping authored points", num_cache(2), "#REF!", true,
       "a chart cache over cells the grid reads as empty keeps its authored values", true},
  };
  const std::vector<model::SheetModel> sheets = data_sheets();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new budget for each case, so that the points charged to one case cannot make a later one
    // fail.
    ChartCachePointBudget budget = save_cache_budget();
    budget.keep_authored = c.keep_authored;
    // The sheet name passed here is the one used for formulas that name none, such as $B$2.
    const auto result = regenerate_chart_cache(c.cache, c.formula, sheets, "Data", budget);
    if (c.refused) {
      ASSERT_FALSE(result.has_value());
      // Compares the kind of error as well as its text: each refusal in the table is an
      // unsupported edit.
      EXPECT_EQ(result.error(), SpreadsheetParseError::unsupported_edit(c.expected));
    } else {
      ASSERT_TRUE(result.has_value()) << xml::parse_error_message(result.error());
      EXPECT_EQ(*result, c.expected);
    }
  }
}

// The content regenerated for a cache reads back, through the reference walk,
// as a cache of exactly those points.
TEST(ChartCache, RegeneratedContentReadsBackAsItsPoints) {
  const std::vector<model::SheetModel> sheets = data_sheets();
  ChartCachePointBudget budget = save_cache_budget();
  const auto content = regenerate_chart_cache(num_cache(), "Data!B2:B4", sheets, "Data", budget);
  ASSERT_TRUE(content.has_value());
  // The content has no outer element of its own, so the test supplies the numCache tags around it.
  const xml::XmlElement wrap =
      testing::parse_wrapped("<c:numRef><c:f>Data!B2:B4</c:f><c:numCache>" + *content + "</c:numCache></c:numRef>");
  const auto refs = find_chart_formula_refs(wrap);
  ASSERT_TRUE(refs.has_value());
  ASSERT_EQ(refs->size(), 1u);
  ASSERT_TRUE((*refs)[0].cache.has_value());
  // Counts the points actually present, 1 and 3, and not the 3 that ptCount declares for the
  // range.
  EXPECT_EQ((*refs)[0].cache->point_count, 2u);
  // The regenerated content must not count as unmodelled, or the cache could not be regenerated a
  // second time.
  EXPECT_FALSE((*refs)[0].cache->unmodelled);
}

TEST(ChartCache, FreshCachesForReferencesWithoutOne) {
  std::vector<model::SheetModel> sheets = data_sheets();
  // Styles are indexes into cell_xfs below: B2 gets entry 1 with format 14, and D2 gets entry 0
  // with format 0, which is General.
  sheets[1].cells[model::CellKey{1, 1}].style = 1;  // B2: a date
  sheets[1].cells[model::CellKey{1, 3}].style = 0;  // D2: General
  model::StyleSheet styles;
  styles.cell_xfs.push_back(model::CellXf{.num_fmt_id = 0});
  styles.cell_xfs.push_back(model::CellXf{.num_fmt_id = 14});
  using Kind = model::ChartReferenceKind;
  struct FreshCase {
    const char* name;
    std::string formula;
    std::string reference;
    Kind kind;
    // No value when no cache can be chosen, as for a missing sheet, a two-dimensional range or an
    // empty formula. Otherwise it names the cache element and the format code: B2:B4 takes
    // "m/d/yy" from B2, its first number. For text cells the kind decides: categories switch to a
    // string cache, values stay with a number cache.
    std::optional<FreshCache> expected;
  } cases[] = {
      {"a string reference", "Data!E2:E4", "strRef", Kind::SeriesName, FreshCache{"strCache", std::nullopt}},
      {"numbers keep the first number's code", "Data!B2:B4", "numRef", Kind::Values, FreshCache{"numCache", "m/d/yy"}},
      {"General is no code", "Data!D2:D4", "numRef", Kind::Categories, FreshCache{"numCache", std::nullopt}},
      {"text categories need a string cache", "Data!E2:E4", "numRef", Kind::Categories,
       FreshCache{"strCache", std::nullopt}},
      {"text values stay a number cache", "Data!E2:E4", "numRef", Kind::Values, FreshCache{"numCache", std::nullopt}},
      {"no sheet of that name", "Nope!B2", "numRef", Kind::Values, std::nullopt},
      {"two dimensions", "Data!B2:C3", "numRef", Kind::Values, std::nullopt},
      // Only the stored rows are scanned: a whole column of a few values takes a cache.
      {"a whole column", "Data!B1:B1048576", "numRef", Kind::Values, FreshCache{"numCache", "m/d/yy"}},
      {"an empty formula", " ", "numRef", Kind::Values, std::nullopt},
      {"another reference element", "Data!B2", "multiLvlStrRef", Kind::Categories, std::nullopt},
  };
  for (const FreshCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<FreshCache> got = fresh_cache_for(c.formula, c.reference, c.kind, sheets, styles, "Data");
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    // Both sides are absent, as the assertion above has shown, so there is nothing more to
    // compare.
    if (!got) continue;
    EXPECT_EQ(got->element, c.expected->element);
    EXPECT_EQ(got->format_code, c.expected->format_code);
  }
}

TEST(ChartCache, PointBudgetIsTestedBeforeReadingAndChargedAfter) {
  const std::vector<model::SheetModel> sheets = data_sheets();
  // At most 4,096 points in one cache, 5 points left in total, and authored values are kept.
  ChartCachePointBudget budget{4096, 5, true};
  // The range has three cells, so 5 - 3 leaves 2. The charge is for the cells of the range, not
  // for the two points that have a value.
  ASSERT_TRUE(regenerate_chart_cache(num_cache(2), "Data!B2:B4", sheets, "Data", budget).has_value() == false);
  EXPECT_EQ(budget.remaining_points, 2u);  // charged, though the gap refused it
  // Three cells are well within the limit of one cache, but just 2 points remain in total. The
  // refusal comes before any cell is read.
  const auto refused = regenerate_chart_cache(num_cache(), "Data!D2:D4", sheets, "Data", budget);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().payload, "chart reference Data!D2:D4 would hold more points than a chart can carry");
  EXPECT_EQ(budget.remaining_points, 2u);  // a range refused for its size costs nothing
  // A 1 by 5,000 range is past a 4,096-point cache limit; a whole column is past the save's.
  ChartCachePointBudget draw{4096, 4096, true};
  // Fails on the limit for one cache, since 5,000 is more than 4,096.
  EXPECT_FALSE(regenerate_chart_cache(num_cache(), "Data!A1:A5000", sheets, "Data", draw).has_value());
  ChartCachePointBudget save = save_cache_budget();
  EXPECT_FALSE(regenerate_chart_cache(num_cache(), "Data!A:A", sheets, "Data", save).has_value());
  // 65,536 cells are exactly the limit and pass; one more is refused in the table above. The range
  // is all empty, which is accepted because the cache has no authored points to lose.
  EXPECT_TRUE(regenerate_chart_cache(num_cache(), "Data!A1:A65536", sheets, "Data", save).has_value());
}

TEST(ChartCache, PointTexts) {
  struct PointCase {
    const char* name;
    CellValue value;
    // True for a number cache, false for a string cache.
    bool numeric;
    bool keep;
    // No value means that the cell gives no point. An empty string is still a point, with empty
    // text.
    std::optional<std::string> expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A number cache takes numbers alone, so text, booleans and errors give no point there. Infinity
  // and NaN are written as 0, and negative zero keeps its sign. Large numbers are written out
  // without an exponent: 1e21 is a 1 followed by 21 zeros. In a string cache each of these kinds
  // becomes text, such as FALSE, 2.5 or #N/A.
  const std::vector<PointCase> cases = {
      {"empty", CellValue(), true, false, std::nullopt},
      {"whole number", CellValue::number(3.0), true, false, "3"},
      {"tenth", CellValue::number(0.1), true, false, "0.1"},
      {"1e21 positional", CellValue::number(1e21), true, false, "1000000000000000000000"},
      {"negative zero", CellValue::number(-0.0), true, false, "-0"},
      {"infinity", CellValue::number(inf), true, false, "0"},
      {"NaN", CellValue::number(std::nan("")), true, false, "0"},
      {"text in number cache", CellValue::text("x"), true, false, std::nullopt},
      {"bool in number cache", CellValue::boolean(true), true, false, std::nullopt},
      {"error in number cache", CellValue::error(model::CellErrorCode::Div0), true, false, std::nullopt},
      {"empty text is a point", CellValue::text(""), false, false, ""},
      {"bool as text", CellValue::boolean(false), false, true, "FALSE"},
      {"number as text", CellValue::number(2.5), false, true, "2.5"},
      // A title read from a number cell follows it as text, whatever the budget keeps.
      {"number as text when saving", CellValue::number(3.0), false, false, "3"},
      {"error as text", CellValue::error(model::CellErrorCode::NA), false, false, "#N/A"},
  };
  for (const PointCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = chart_cache_point_text(c.value, c.numeric);
    // There are two layers: the outer result says whether the value could be turned into text, and
    // the optional inside says whether there is a point at all.
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.expected);
  }
}

TEST(ChartCache, CharactersXmlCannotCarryTravelEscaped) {
  // As in shared strings: a control character as "_xHHHH_", and a literal
  // escape guarded so that it reads back as written.
  std::vector<model::SheetModel> sheets = {
      sheet_with("S", {{{0, 0}, CellValue::text(std::string("a\x1B", 2))}, {{1, 0}, CellValue::text("_x0041_ & <")}})};
  ChartCachePointBudget budget = save_cache_budget();
  const auto content = regenerate_chart_cache(str_cache(), "S!A1:A2", sheets, "S", budget);
  ASSERT_TRUE(content.has_value());
  // The character with code 1B is not allowed in XML 1.0 even as a character reference, so it is
  // written as its four-digit hexadecimal code between markers.
  EXPECT_NE(content->find("<c:v>a_x001B_</c:v>"), std::string::npos) << *content;
  // Left alone, the literal "_x0041_" would read back as the letter A. Its first underscore is
  // therefore written as "_x005F_", which decodes to an underscore and leaves "x0041_" as plain
  // text. The ampersand and the less-than sign get the usual XML escapes besides.
  EXPECT_NE(content->find("<c:v>_x005F_x0041_ &amp; &lt;</c:v>"), std::string::npos) << *content;
}

}  // namespace chart_cache_test
}  // namespace cmx::charts
