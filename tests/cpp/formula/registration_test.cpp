// What registration reads of a formula: its references, names, tables and volatility.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formula/graph/engine_state.h"
#include "formula/recalc/recalc.h"
#include "formula/text/parser.h"
#include "formula/text/static_refs.h"
#include "model/sheet_cells.h"
#include "recalc_book.h"
#include "test_util.h"

namespace cmx::formula {
namespace registration_test {

using namespace recalc_book;

// The comparison covers order as well as content, so each case pins the sequence in which ranges
// are collected.
TEST(StaticRefs, CollectsWhatIsRead) {
  struct Case {
    const char* text;
    std::vector<std::string> ranges;
  };
  // ROWS and COLUMN need only the shape of a plain reference, so the first case lists nothing,
  // while A1:A10*1 has to be computed and so reads its cells. OFFSET(A1,2,3,2,2) goes from row 1
  // to 3 and from column A to D, then spans two by two: D3:E4. With B1 as the shift the target is
  // unknown, and B1 alone is listed. A range ending in INDEX lists both operands and the box
  // around them. Repeated cells appear once, whatever their dollar signs.
  const Case cases[] = {
      {"ROWS(A1:A10)+COLUMN(B:B)", {}},
      {"ROWS(A1:A10*1)", {"A1:A10"}},
      {"OFFSET(A1,2,3,2,2)", {"D3:E4"}},
      {"OFFSET(A1,B1,0)", {"B1"}},
      {"A1:INDEX(B1:B10,3)", {"A1", "B1:B10", "A1:B10"}},
      {"Sheet2!A1:Sheet2!B2", {"Sheet2!A1", "Sheet2!B2", "Sheet2!A1:B2"}},
      {"Sheet2!A1:B2+Sheet2!A1:A1", {"Sheet2!A1:B2", "Sheet2!A1"}},
      {"$A$1+A1", {"A1"}},
      {"SUM(C:C)", {"C1:C1048576"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(collected(c.text), c.ranges);
  }
}

TEST(StaticRefs, OffsetArithmetic) {
  struct Case {
    const char* text;
    StaticOffsetKind kind;
  };
  // A height of 0, a target past row 1048576 and a sixth argument leave no range at all. A1 moved
  // down 1048576 rows would be row 1048577, and a whole column cannot move down even one. A signed
  // literal such as -(-1) still counts as constant, but a sum or a text does not and makes the
  // offset Dynamic.
  const Case cases[] = {
      {"OFFSET(A1,0,0,0)", StaticOffsetKind::NotApplicable},
      {"OFFSET(A1,1048576,0)", StaticOffsetKind::NotApplicable},
      {"OFFSET(A1,1,1,1,1,1)", StaticOffsetKind::NotApplicable},
      {"OFFSET(A:A,1,0)", StaticOffsetKind::NotApplicable},
      {"OFFSET(A1,-(-1),0)", StaticOffsetKind::Range},
      {"OFFSET(A1,1+1,0)", StaticOffsetKind::Dynamic},
      {"OFFSET(A1,\"1\",0)", StaticOffsetKind::Dynamic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_formula(c.text);
    // The next statement dereferences the result, so a failed parse has to end the test here.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(static_offset((*parsed)->as<node::Call>().args).kind, c.kind);
  }
  // A negative height counts upwards from the base cell: -2 at A5 covers rows 4 and 5. A missing
  // width keeps that of the base.
  EXPECT_EQ(offset_range(range("A5"), 0, 0, -2, std::nullopt), range("A4:A5"));
  EXPECT_EQ(offset_range(range("A1"), -1, 0, std::nullopt, std::nullopt), std::nullopt);
  // A shift this large must give no range instead of wrapping round to a valid row.
  EXPECT_EQ(offset_range(range("A1"), INT64_MAX, 0, std::nullopt, std::nullopt), std::nullopt);
}

TEST(Registration, Volatility) {
  struct Case {
    const char* text;
    bool is_volatile;
  };
  // Volatility follows from what the formula contains, not from the branch taken: RAND counts
  // under IF(FALSE,...), and INDIRECT counts inside ROW. OFFSET is volatile here only when its
  // shift comes from a cell. A range ending in IF is volatile, while one ending in INDEX is not.
  const Case cases[] = {
      {"NOW()", true},          {"IF(FALSE,RAND(),1)", true}, {"ROW(INDIRECT(B1))", true},
      {"OFFSET(A1,B1,0)", true}, {"A1:INDIRECT(B2)", true},    {"SUM(A1:IF(TRUE,B2,B3))", true},
      {"UsesToday+1", true},    {"OFFSET(A1,1,1)", false},    {"OFFSET(A1,1)", false},
      {"A1:INDEX(B:B,3)", false}, {"_xlfn.NOW()", false},     {"A1+1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Book book;
    // The name has to be in the model before the graph is built, since UsesToday+1 is volatile
    // only through the name's text.
    book.model.defined_names.push_back({"UsesToday", "=TODAY()", std::nullopt, false});
    book.formula(0, "C1", c.text);
    auto state = rebuild_graph(book.model);
    // Without this check, a formula that was never registered would pass every case expecting
    // false.
    ASSERT_TRUE(find_formula(*state, key(0, "C1")).has_value());
    EXPECT_EQ(state->volatile_cells.contains(key(0, "C1")), c.is_volatile);
  }
}

TEST(Registration, NamesSheetsAndTables) {
  // The position in this list is the sheet number in the expected texts, so ärger is 3.
  Book book({"Sheet1", "Sheet2", "Sheet3", "ärger"});
  // Local exists twice, once for sheet 1 and once for the whole book, to show which one wins.
  // Loop_a and Loop_b refer to each other, so following names has to end without a result instead
  // of recursing forever.
  book.model.defined_names = {
      {"Rate", "=Sheet1!$B$1", std::nullopt, false},
      {"Here", "A1", std::nullopt, false},
      {"Local", "D4", 1, false},
      {"Local", "E5", std::nullopt, false},
      {"Loop_a", "Loop_b+1", std::nullopt, false},
      {"Loop_b", "Loop_a*2", std::nullopt, false},
      {"MyRange", "F1:F9", std::nullopt, false},
  };
  book.model.tables.push_back(
      {"Sales", {"Region", "Amount"}, range("H1:I5"), 0, 1, 0});
  book.formula(1, "C1", "A2*Rate");
  book.formula(1, "C2", "Here");
  book.formula(1, "C3", "Sheet3!Here");
  book.formula(1, "C4", "Local");
  book.formula(0, "C5", "Local+Sheet2!Local");
  book.formula(0, "C6", "Loop_a");
  book.formula(0, "C7", "ROWS(MyRange)");
  book.formula(0, "C8", "'ÄRGER'!A1+Sheet9!A1");
  book.formula(0, "J3", "Sales[[#This Row],[Amount]]");
  book.formula(0, "J9", "Sales[[#This Row],[Amount]]");
  book.formula(0, "C9", "1+");
  book.formula(0, "C10", "SUM(Sales)+ROWS(Sales)");
  book.formula(0, "C11", "Stock");
  book.formula(0, "I4", "[@Region]");
  book.formula(0, "C12", "[@Region]");
  book.model.defined_names.push_back({"Stock", "Sales", std::nullopt, false});
  book.model.defined_names.push_back({"Shadow", "1", std::nullopt, false});
  book.model.tables.push_back({"Shadow", {"A"}, range("K1:K3"), 0, 1, 0});
  book.formula(0, "C13", "Shadow");
  auto state = rebuild_graph(book.model);
  auto refs = [&](uint32_t sheet, const char* a1) {
    std::vector<std::string> out;
    auto e = find_formula(*state, key(sheet, a1));
    // A marker keeps a missing formula apart from a registered one that reads nothing, which gives
    // an empty list.
    if (!e) return std::vector<std::string>{"unregistered"};
    ReferenceList list;
    formula_references(*state, key(sheet, a1), *e, list);
    for (const auto& r : list) {
      out.push_back(std::to_string(r.sheet) + "!" + model::format_range(r.range));
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(refs(1, "C1"), (V{"1!A2", "0!B1"}));
  EXPECT_EQ(refs(1, "C2"), (V{"1!A1"}));
  // The unqualified A1 inside Here lands on the sheet that qualifies the name, here 2, and
  // otherwise on the formula's own sheet.
  EXPECT_EQ(refs(1, "C3"), (V{"2!A1"}));
  EXPECT_EQ(refs(1, "C4"), (V{"1!D4"}));
  // Sheet2!Local takes the name scoped to sheet 1, the bare Local the one for the whole book. The
  // expected order is not that of the text.
  EXPECT_EQ(refs(0, "C5"), (V{"1!D4", "0!E5"}));
  EXPECT_EQ(refs(0, "C6"), V{});
  EXPECT_EQ(refs(0, "C7"), V{});
  // Sheet names match without regard to case, beyond ASCII too, and the absent Sheet9 adds
  // nothing.
  EXPECT_EQ(refs(0, "C8"), (V{"3!A1"}));
  // J3 lies outside the table but level with its row 3, so This Row gives I3. J9 is below the last
  // row and gets nothing.
  EXPECT_EQ(refs(0, "J3"), (V{"0!I3"}));
  EXPECT_EQ(refs(0, "J9"), V{});
  // A formula the parser cannot read stands in the graph, reading nothing it knows of.
  EXPECT_EQ(refs(0, "C9"), V{});
  // Row 8 and column 2 count from zero, so this replaces the text of C9.
  update_graph_cell(*state, 0, 8, 2, "1+1");
  EXPECT_EQ(refs(0, "C9"), V{});
  // A table's bare name reads its data rows, directly or through a defined name, unless a defined name holds it;
  // a reference without a table name reads the table around its cell.
  EXPECT_EQ(refs(0, "C10"), (V{"0!H2:I5"}));
  EXPECT_EQ(refs(0, "C11"), (V{"0!H2:I5"}));
  EXPECT_EQ(refs(0, "I4"), (V{"0!H4"}));
  EXPECT_EQ(refs(0, "C12"), V{});
  EXPECT_EQ(refs(0, "C13"), V{});
}

}  // namespace registration_test
}  // namespace cmx::formula
