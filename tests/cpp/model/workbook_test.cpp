// Workbook lookups: sheet names, defined names, tables, the range iterator
// and chart-frame matching; a cell record's packed layout and its optional
// style index.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include "model/workbook.h"

namespace cmx::model {
namespace {

// Builds small sheets, workbooks and cell records in memory and checks how the lookups choose a
// match, what counts as equal and what survives a copy. The name searches are tried with spellings
// that differ in case or scope, and the range iterator is run to its end while its searches are
// counted. Later tests plant entries in the style caches to show that copying drops them and that
// comparison ignores them. The last ones pin how an absent style index behaves and where a cell
// record keeps its style, and that writing a value leaves the style alone.
std::vector<SheetModel> sheets_named(std::initializer_list<const char*> names) {
  std::vector<SheetModel> sheets;
  for (const char* name : names) {
    SheetModel sheet;
    sheet.name = name;
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

TEST(FindSheetIndexCi, FullLowerCaseFirstMatchWins) {
  auto sheets = sheets_named({"Data", "Sheet1", "SHEET1", "Ärger", "Straße", "ΟΔΟΣ", "İstanbul"});
  struct Case { const char* name; std::optional<uint32_t> index; };
  // Both names are lower-cased and then compared whole. ΟΔΟΣ becomes οδος with a final ς, while
  // the query οδοσ is lower case already and keeps its σ, so they differ; STRASSE becomes strasse,
  // which is not straße. SHEET1 gives 1 although sheet 2 has that very spelling, because an exact
  // match has no priority over an earlier one.
  const Case cases[] = {
      {"sheet1", 1u},         // the leftmost of two that differ in case
      {"SHEET1", 1u},
      {"data", 0u},
      {"ärger", 3u},          // non-ASCII letters lower-case too
      {"ÄRGER", 3u},
      {"STRASSE", std::nullopt},  // lower-casing, not case folding
      {"straße", 4u},
      {"οδος", 5u},           // final sigma of the stored name lower-cases to ς
      {"οδοσ", std::nullopt},
      {"i̇stanbul", 6u},      // İ lower-cases to i + combining dot
      {"istanbul", std::nullopt},
      {"Sheet2", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_sheet_index_ci(sheets, c.name), c.index);
  }
}

TEST(EqIgnoreAsciiCase, OnlyAsciiLettersFold) {
  EXPECT_TRUE(eq_ignore_ascii_case("TOTAL", "total"));
  EXPECT_TRUE(eq_ignore_ascii_case("", ""));
  // Bytes outside ASCII must match exactly, so Ä and ä differ here, unlike in the sheet name
  // lookup.
  EXPECT_FALSE(eq_ignore_ascii_case("Ärger", "ärger"));
  EXPECT_FALSE(eq_ignore_ascii_case("a", "ab"));
  EXPECT_FALSE(eq_ignore_ascii_case("@", "`"));  // 0x40 and 0x60 differ by 32 but are not letters
  EXPECT_FALSE(eq_ignore_ascii_case("[", "{"));
}

TEST(FindDefinedName, LocalBeforeGlobalAsciiCase) {
  std::vector<DefinedName> names = {
      {"X", "Sheet1!$A$1", std::nullopt, false},
      {"x", "Sheet3!$B$2", 2u, false},
      {"OnlyLocal", "1", 1u, false},
      {"Ärger", "2", std::nullopt, false},
      {"TOTAL", "3", std::nullopt, true},
  };
  // Sheet 2 has its own x, which wins although the global X comes earlier in the list and matches
  // the query's case. From sheet 0 the same name falls through to the global entry.
  EXPECT_EQ(find_defined_name(names, 2, "X"), &names[1]);
  EXPECT_EQ(find_defined_name(names, 0, "x"), &names[0]);
  EXPECT_EQ(find_defined_name(names, 1, "onlylocal"), &names[2]);
  // A name local to sheet 1 is not visible from sheet 0, and there is no global one to fall back
  // on.
  EXPECT_EQ(find_defined_name(names, 0, "OnlyLocal"), nullptr);
  EXPECT_EQ(find_defined_name(names, 0, "total"), &names[4]);
  EXPECT_EQ(find_defined_name(names, 0, "ärger"), nullptr);
  EXPECT_EQ(find_defined_name(names, 0, "Ärger"), &names[3]);
}

TEST(FindTable, AnySheetAsciiCase) {
  std::vector<WorkbookTable> tables(2);
  tables[0].name = "Other";
  tables[1].name = "Sales";
  tables[1].sheet = 3;
  EXPECT_EQ(find_table(tables, "SALES"), &tables[1]);
  EXPECT_EQ(find_table(tables, "Sale"), nullptr);
}

// Each cell's text is its own reference, which lets walk check that an item's cell and its
// reported position belong together.
SheetModel sheet_with(std::initializer_list<const char*> refs) {
  SheetModel sheet;
  for (const char* ref : refs) {
    CellRef cell = parse_cell_ref(ref).value();
    sheet.cells[CellKey{cell.row, cell.col}] = SheetCell{CellValue::text(ref), std::nullopt, std::nullopt};
  }
  return sheet;
}

// Runs the iterator until it yields nothing, checking every item on the way, and hands back the
// search count through probes, which must not be null.
std::vector<std::string> walk(const SheetModel& sheet, const char* range, uint64_t* probes) {
  CellRangeIter iter(parse_range(range).value(), sheet.cells);
  std::vector<std::string> seen;
  while (auto item = cell_range_iter_next(iter)) {
    EXPECT_FALSE(item->ref.abs_row || item->ref.abs_col);
    EXPECT_EQ(item->cell->value.as_text(), format_cell_ref(item->ref));
    seen.push_back(format_cell_ref(item->ref));
  }
  EXPECT_FALSE(iter.active);
  *probes = iter.probes;
  // Once inactive, the end is reported without another search.
  EXPECT_FALSE(cell_range_iter_next(iter).has_value());
  EXPECT_EQ(iter.probes, *probes);
  return seen;
}

TEST(CellRangeIter, YieldsRowMajorAndCountsSearches) {
  struct Case {
    const char* name;
    std::initializer_list<const char*> cells;
    const char* range;
    std::vector<std::string> expected;
    uint64_t probes;
  };
  // A whole empty sheet costs one search, so the cost does not grow with the size of the
  // rectangle. With B2 and C3 stored, B2:C3 takes two: one finds B2, the next finds C3, and as C3
  // is the last corner no third is needed. In A1:C3 the search after B2 meets B9, which is past
  // row 3 and ends the walk.
  const Case cases[] = {
      // A search landing beside the band steps to the next place sought
      // rather than searching again.
      {"jumps over a cell right of the band", {"A2", "B2", "D2", "C3", "B4"}, "B2:C3", {"B2", "C3"}, 2},
      {"empty rectangle", {"A1", "Z9"}, "C3:D4", {}, 1},
      {"empty sheet", {}, "A1:XFD1048576", {}, 1},
      {"cells left of the band", {"A1", "A2", "B2"}, "B1:B2", {"B2"}, 1},
      {"last cell at the corner", {"B2", "C3"}, "B2:C3", {"B2", "C3"}, 2},
      {"single cell", {"C3"}, "C3", {"C3"}, 1},
      {"whole row band", {"A1", "XFD1", "A2"}, "A1:XFD1", {"A1", "XFD1"}, 2},
      {"cell past the last row", {"B2", "B9"}, "A1:C3", {"B2"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SheetModel sheet = sheet_with(c.cells);
    uint64_t probes = 0;
    EXPECT_EQ(walk(sheet, c.range, &probes), c.expected);
    EXPECT_EQ(probes, c.probes);
  }
}

TEST(ChartFrameMatches, ComparesPartAndWholeAnchor) {
  SheetChart chart;
  chart.part = "xl/charts/chart1.xml";
  chart.drawing = "xl/drawings/drawing1.xml";
  chart.anchor_index = 0;
  chart.anchor = TwoCellAnchor{ChartAnchorEditMode::TwoCell, {1, 10, 2, 20}, {5, 0, 9, 0}};
  EXPECT_TRUE(chart_frame_matches(chart, "xl/charts/chart1.xml", chart.anchor));
  EXPECT_FALSE(chart_frame_matches(chart, "xl/charts/chart2.xml", chart.anchor));
  // Only the edit mode differs here, and in the next check only the last number of the first
  // group, 21 against 20; either is enough to fail the match.
  EXPECT_FALSE(chart_frame_matches(
      chart, chart.part, TwoCellAnchor{ChartAnchorEditMode::OneCell, {1, 10, 2, 20}, {5, 0, 9, 0}}));
  EXPECT_FALSE(chart_frame_matches(
      chart, chart.part, TwoCellAnchor{ChartAnchorEditMode::TwoCell, {1, 10, 2, 21}, {5, 0, 9, 0}}));
  EXPECT_FALSE(chart_frame_matches(chart, chart.part, OneCellAnchor{{1, 10, 2, 20}, {100, 100}}));
  // A chart moved to another drawing and anchor index still matches, because only part and anchor
  // are compared. Drawing and index make up the frame key instead, joined by a hash sign.
  SheetChart moved = chart;
  moved.drawing = "xl/drawings/drawing9.xml";
  moved.anchor_index = 4;
  EXPECT_TRUE(chart_frame_matches(moved, chart.part, chart.anchor));
  EXPECT_EQ(chart_frame_key(moved), "xl/drawings/drawing9.xml#4");
  SheetChart absolute = chart;
  absolute.anchor = AbsoluteAnchor{{5, 6}, {7, 8}};
  EXPECT_TRUE(chart_frame_matches(absolute, chart.part, AbsoluteAnchor{{5, 6}, {7, 8}}));
  EXPECT_FALSE(chart_frame_matches(absolute, chart.part, AbsoluteAnchor{{5, 6}, {7, 9}}));
  EXPECT_EQ(anchor_kind(absolute.anchor), ChartAnchorKind::Absolute);
}

TEST(WorkbookModel, DeepCopyKeepsValuesButNotStyleCaches) {
  WorkbookModel model;
  model.sheets = sheets_named({"A"});
  model.sheets[0].cells[CellKey{0, 0}] = SheetCell{CellValue::text("shared"), SharedString("1+1"), 3u};
  model.styles.fonts.push_back(Font{});
  // Planted by hand so that the source has something in its caches for the copy to drop; any key
  // would do.
  model.styles.caches.font_lookup.positions[42] = 0;
  model.styles.caches.font_lookup.in_line_length = 1;
  WorkbookModel copy = model;
  EXPECT_EQ(copy.sheets[0].cells.at(CellKey{0, 0}), model.sheets[0].cells.at(CellKey{0, 0}));
  EXPECT_EQ(copy.styles.fonts.size(), 1u);
  EXPECT_TRUE(copy.styles.caches.font_lookup.positions.empty());
  EXPECT_EQ(copy.styles.caches.font_lookup.in_line_length, 0u);
  copy.styles = model.styles;  // copy assignment resets too
  EXPECT_TRUE(copy.styles.caches.font_lookup.positions.empty());
  // Overwriting the copied cell must not reach the source, whatever storage the two texts may
  // share.
  copy.sheets[0].cells.at(CellKey{0, 0}).value = CellValue::number(1);
  EXPECT_EQ(model.sheets[0].cells.at(CellKey{0, 0}).value.as_text(), "shared");
}

TEST(CellValue, VariantsAndErrorTexts) {
  // Indexed by the numeric value of CellErrorCode, so the order of the texts must follow the enum
  // and the list must grow with kCellErrorCodeCount.
  const char* texts[] = {"#DIV/0!", "#N/A", "#NAME?", "#NULL!", "#NUM!", "#REF!", "#VALUE!", "#SPILL!", "#CALC!"};
  for (int i = 0; i < kCellErrorCodeCount; ++i) {
    auto code = static_cast<CellErrorCode>(i);
    EXPECT_EQ(error_code_text(code), texts[i]);
    EXPECT_EQ(error_code_from_text(texts[i]), code);
  }
  EXPECT_FALSE(error_code_from_text("#n/a").has_value());
  EXPECT_EQ(CellValue().kind(), CellValue::Kind::Empty);
  EXPECT_EQ(CellValue::number(-0.0), CellValue::number(0.0));
  // The kind is part of equality: the number 1 is not true, and an empty text is not an empty
  // cell.
  EXPECT_NE(CellValue::number(1), CellValue::boolean(true));
  EXPECT_NE(CellValue::text(""), CellValue());
  EXPECT_EQ(CellValue::text("a"), CellValue::text(std::string("a")));
  EXPECT_EQ(CellValue::error(CellErrorCode::Spill).as_error(), CellErrorCode::Spill);
  EXPECT_EQ(sizeof(CellValue), 16u);
}

// Every pair of kinds, moved one over the other and compared: a number over a
// number takes its own road, every other pair the variant's.
TEST(CellValue, MoveAssignAndEqualityOverEveryKind) {
  // No two values are equal, so equality must hold exactly when the positions are the same; the
  // number 2.5 and the text 2.5 are in the list as near misses.
  const std::vector<CellValue> values = {
      CellValue(), CellValue::number(2.5), CellValue::number(-1), CellValue::text("2.5"), CellValue::text(""),
      CellValue::boolean(true), CellValue::boolean(false), CellValue::error(CellErrorCode::Num)};
  for (size_t a = 0; a < values.size(); ++a) {
    for (size_t b = 0; b < values.size(); ++b) {
      SCOPED_TRACE(testing::Message() << a << " over " << b);
      EXPECT_EQ(values[a] == values[b], a == b);
      CellValue target = values[b];
      CellValue moved = values[a];
      target = std::move(moved);
      EXPECT_EQ(target.kind(), values[a].kind());
      EXPECT_TRUE(target == values[a]);
    }
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(CellValue::number(nan) == CellValue::number(nan));
  EXPECT_TRUE(CellValue::number(-0.0) == CellValue::number(0.0));
  CellValue self = CellValue::number(4);
  CellValue& alias = self;
  self = std::move(alias);
  EXPECT_EQ(self.as_number(), 4);
}

}  // namespace
}  // namespace cmx::model

namespace cmx::model {
namespace {

TEST(WorkbookEq, FieldByFieldWithoutCaches) {
  WorkbookModel base;
  base.sheets.resize(1);
  base.sheets[0].cells.insert_or_assign(CellKey{0, 0}, SheetCell{CellValue::number(1), std::nullopt, std::nullopt});
  base.styles.fonts.push_back(Font{});
  // Copying a model empties its caches, so with this entry even the unchanged copy differs from
  // base in cache content and must still compare equal.
  base.styles.caches.font_lookup.positions[7] = 0;
  struct Case {
    const char* name;
    void (*change)(WorkbookModel&);
    bool equal;
  };
  // Presence counts, not just effect: a stored empty record, or a stored height of 0.0, makes a
  // model differ from one without the entry.
  const Case cases[] = {
      {"copy", [](WorkbookModel&) {}, true},
      {"caches emptied", [](WorkbookModel& m) { m.styles.caches = StyleLookupCaches(); }, true},
      {"cell value", [](WorkbookModel& m) { m.sheets[0].cells.begin()->second.value = CellValue::number(2); }, false},
      {"stored empty record", [](WorkbookModel& m) { m.sheets[0].cells.insert_or_assign(CellKey{5, 5}, SheetCell{}); },
       false},
      {"merge", [](WorkbookModel& m) { m.sheets[0].merges.push_back(CellRange{}); }, false},
      {"row height", [](WorkbookModel& m) { m.sheets[0].row_heights[3] = 0.0; }, false},
      {"font size -0.0 against absent", [](WorkbookModel& m) { m.styles.fonts[0].size_pt = -0.0; }, false},
      {"palette", [](WorkbookModel& m) { m.styles.indexed_colors.push_back("#000000"); }, false},
      {"date system", [](WorkbookModel& m) { m.date_system = DateSystem::V1904; }, false},
      {"defined name", [](WorkbookModel& m) { m.defined_names.push_back({"X", "1", std::nullopt, false}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkbookModel other = base;
    c.change(other);
    EXPECT_EQ(workbook_eq(base, other), c.equal);
    EXPECT_EQ(workbook_eq(other, base), c.equal);
  }
}

}  // namespace
}  // namespace cmx::model

namespace cmx::model {
namespace {

// Every state, however it was reached, answers and compares as the
// std::optional<uint32_t> it replaces, from either side of ==.
TEST(OptionalStyleIndex, AgreesWithStdOptional) {
  using Std = std::optional<uint32_t>;
  // UINT32_MAX is the marker for absent, so UINT32_MAX - 1 is the largest index that can be
  // stored. The states all differ, which the i == j check at the end relies on.
  const Std states[] = {std::nullopt, 0u, 1u, 7u, uint32_t{kMaxStyleRecords}, UINT32_MAX - 1};
  // Reaches one state by five routes, through constructors, assignments, reset and braces. The
  // assigned ones start from something else, such as 5 before nullopt is assigned, so an
  // assignment that left the old value in place would show.
  auto built = [](const Std& state) {
    std::vector<OptionalStyleIndex> out;
    out.emplace_back(state);
    OptionalStyleIndex assigned = 5u;
    assigned = state;
    out.push_back(assigned);
    OptionalStyleIndex direct = state ? OptionalStyleIndex(*state) : OptionalStyleIndex(std::nullopt);
    out.push_back(direct);
    OptionalStyleIndex reassigned = state ? OptionalStyleIndex() : OptionalStyleIndex(3u);
    if (state) {
      reassigned = *state;
    } else {
      reassigned.reset();
    }
    out.push_back(reassigned);
    OptionalStyleIndex braced = 9u;
    if (!state) braced = {};
    if (state) braced = OptionalStyleIndex{*state};
    out.push_back(braced);
    return out;
  };
  // Compared against, not built: an optional holding the marker equals nothing.
  std::vector<Std> others(std::begin(states), std::end(states));
  others.push_back(UINT32_MAX);
  for (size_t i = 0; i < std::size(states); ++i) {
    const Std& state = states[i];
    for (const OptionalStyleIndex& a : built(state)) {
      SCOPED_TRACE(i);
      ASSERT_EQ(a.has_value(), state.has_value());
      EXPECT_EQ(static_cast<bool>(a), state.has_value());
      EXPECT_EQ(Std(a), state);
      EXPECT_EQ(a.value_or(42), state.value_or(42));
      if (a) {
        EXPECT_EQ(*a, *state);
      }
      EXPECT_EQ(a == std::nullopt, !state);
      EXPECT_EQ(std::nullopt == a, !state);
      EXPECT_EQ(a != std::nullopt, state.has_value());
      // An absent index holds the marker inside, yet must not equal that number; a plain
      // comparison of the stored bits would get this wrong.
      EXPECT_FALSE(a == UINT32_MAX);
      for (const Std& other : others) {
        const bool equal = state == other;
        EXPECT_EQ(a == other, equal) << i << " vs " << other.value_or(0);
        EXPECT_EQ(other == a, equal);
        EXPECT_EQ(a != other, !equal);
        EXPECT_EQ(other != a, !equal);
        if (other) {
          EXPECT_EQ(a == *other, equal);
          EXPECT_EQ(*other == a, equal);
        }
      }
      for (size_t j = 0; j < std::size(states); ++j) {
        for (const OptionalStyleIndex& b : built(states[j])) EXPECT_EQ(a == b, i == j) << i << " vs " << j;
      }
    }
  }
}

// The marker is never taken in as an index: storing it would drop a style
// without a word.
TEST(OptionalStyleIndexDeathTest, MarkerIsNoIndex) {
  // The threadsafe style runs the test program anew for the child that is to die, rather than
  // carrying on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const uint32_t marker = OptionalStyleIndex::kAbsent;
  EXPECT_DEATH((void)OptionalStyleIndex{marker}, "broken invariant");
  EXPECT_DEATH((void)OptionalStyleIndex(std::optional<uint32_t>(marker)), "broken invariant");
  EXPECT_DEATH(
      {
        SheetCell cell;
        cell.style = std::optional<uint32_t>(marker);
      },
      "broken invariant");
}

// The style sits in the value's tail padding and the formula after it; the
// constructor still takes value, formula, style. Writing any value, however
// it is written, leaves the other two members as they were.
TEST(SheetCell, StyleInTheValuesTailPadding) {
  SheetCell cell{CellValue::number(1), SharedString("A1+1"), 7u};
  const auto offset = [&](const void* member) {
    return static_cast<size_t>(static_cast<const std::byte*>(member) - reinterpret_cast<const std::byte*>(&cell));
  };
  EXPECT_EQ(offset(&cell.value), 0u);
  // The value takes 16 bytes by sizeof, yet the style starts at byte 12, inside its last four.
  // Code that copied sizeof(CellValue) bytes over the value would therefore overwrite the style.
  EXPECT_EQ(offset(&cell.style), 12u);
  EXPECT_EQ(offset(&cell.formula), 16u);
  EXPECT_EQ(cell.value, CellValue::number(1));
  EXPECT_EQ(cell.formula, OptionalSharedString("A1+1"));
  EXPECT_EQ(cell.style, 7u);

  const CellValue values[] = {CellValue(),         CellValue::number(-2.5),
                              CellValue::text(""), CellValue::text("a text that is longer than sixteen bytes"),
                              CellValue::boolean(true), CellValue::error(CellErrorCode::Calc)};
  for (const CellValue& before : values) {
    for (const CellValue& after : values) {
      // Way 0 copies, 1 moves, 2 rebuilds the whole record and 3 swaps, because each may write the
      // value through different code.
      for (int way = 0; way < 4; ++way) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(before.kind()) << " to "
                                        << static_cast<int>(after.kind()) << " way " << way);
        // The largest storable index has all but one of its bits set, so a stray write of zeros
        // into the style would show.
        SheetCell c{before, SharedString("SUM(B:B)"), OptionalStyleIndex(UINT32_MAX - 1)};
        switch (way) {
          case 0: c.value = after; break;
          case 1: c.value = CellValue(after); break;
          case 2: c = SheetCell{after, *c.formula, c.style}; break;
          default: {
            CellValue moved = after;
            std::swap(c.value, moved);
          }
        }
        EXPECT_EQ(c.value, after);
        EXPECT_EQ(c.style, UINT32_MAX - 1);
        ASSERT_TRUE(c.formula);
        EXPECT_EQ(c.formula->view(), "SUM(B:B)");
        // And back, through a copy and a move of the whole record.
        SheetCell copy = c;
        // The copy is taken before c is moved from, and c is not read again in this pass.
        SheetCell moved = std::move(c);
        EXPECT_EQ(copy, moved);
        moved.value = before;
        EXPECT_EQ(moved.style, UINT32_MAX - 1);
        EXPECT_EQ(moved.formula, copy.formula);
      }
    }
  }

  // Absent members through braces, as positional initialisation gave them.
  const SheetCell bare{CellValue::boolean(false), {}, {}};
  EXPECT_FALSE(bare.formula);
  EXPECT_FALSE(bare.style);
  EXPECT_EQ(SheetCell{}, (SheetCell{CellValue(), std::nullopt, std::nullopt}));
  EXPECT_TRUE(is_empty_record(SheetCell{}));
  // Index 0 is a real style, not an absent one, so a record with no value but style 0 is not
  // empty.
  EXPECT_FALSE(is_empty_record(SheetCell{CellValue(), std::nullopt, 0u}));
}

}  // namespace
}  // namespace cmx::model
