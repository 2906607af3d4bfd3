// Every edit error's message and debugging form.
#include <gtest/gtest.h>

#include <set>

#include "ops/error.h"

namespace cmx::ops {
namespace {

// Builds errors through their factory functions and compares the message and the debugging form of
// each with exact text. It also gathers the kinds it meets in a set and checks their number
// against kOpsErrorKindCount, so the table has to hold at least one row for each kind. Adding a
// kind therefore means adding a row here as well.
TEST(OpsError, MessagesAndDebugForms) {
  struct Case {
    OpsError error;
    const char* message;
    const char* debug;
  };
  // Cells are given as zero-based row and column but print in A1 style: {0, 1} reads B1 and {4, 0}
  // reads A5. The two forms treat a sheet name differently: the message quotes Q1 Plan's and
  // doubles its apostrophe, while the debugging form keeps the name as it is and adds the sheet
  // index.
  const Case cases[] = {
      {OpsError::sheet_not_found(3), "sheet 3 not found", "SheetNotFound(3)"},
      {OpsError::sheet_index_out_of_range(7), "sheet index 7 out of range", "SheetIndexOutOfRange(7)"},
      {OpsError::formula_not_rewritable(0, "Data", {0, 1, false, false}), "formula at Data!B1 cannot be safely rewritten",
       "FormulaNotRewritable { sheet: 0, name: \"Data\", cell: B1 }"},
      // A name a formula must quote is quoted as a formula would write it.
      {OpsError::formula_not_rewritable(2, "Q1 Plan's", {4, 0, false, false}),
       "formula at 'Q1 Plan''s'!A5 cannot be safely rewritten",
       "FormulaNotRewritable { sheet: 2, name: \"Q1 Plan's\", cell: A5 }"},
      {OpsError::with_text(OpsErrorKind::DefinedNameNotRewritable, "Total"),
       "defined name Total cannot be safely rewritten", "DefinedNameNotRewritable { name: \"Total\" }"},
      {OpsError::with_text(OpsErrorKind::ChartRefNotRewritable, "xl/charts/chart1.xml"),
       "chart reference in xl/charts/chart1.xml cannot be safely rewritten",
       "ChartRefNotRewritable { part: \"xl/charts/chart1.xml\" }"},
      {OpsError::with_text(OpsErrorKind::ChartAnchorNotMovable, "xl/charts/chart1.xml"),
       "the anchor of xl/charts/chart1.xml would leave the sheet grid",
       "ChartAnchorNotMovable { part: \"xl/charts/chart1.xml\" }"},
      {OpsError::with_text(OpsErrorKind::ChartNotFound, "xl/drawings/drawing1.xml#0"),
       "no chart frame on this sheet is named xl/drawings/drawing1.xml#0",
       "ChartNotFound { frame: \"xl/drawings/drawing1.xml#0\" }"},
      {OpsError::with_text(OpsErrorKind::ChartFrameShifted, "d#2"),
       "chart frame d#2 does not hold the chart part and anchor this op was recorded against; its drawing has changed",
       "ChartFrameShifted { frame: \"d#2\" }"},
      {OpsError::of(OpsErrorKind::NumFmtTableFull), "number format table is full", "NumFmtTableFull"},
      {OpsError::invalid_style("font size must be between 1 and 400"), "font size must be between 1 and 400",
       "InvalidStyle(\"font size must be between 1 and 400\")"},
      {OpsError::of(OpsErrorKind::StyleTableFull), "style table is full", "StyleTableFull"},
      {OpsError::with_text(OpsErrorKind::TableNotMovable, "Sales"), "table Sales cannot follow this edit",
       "TableNotMovable { table: \"Sales\" }"},
      {OpsError::table_header_not_renamable({0, 2, false, false}, "Region", "Sales"),
       "cell C1 heads column Region of table Sales, and a table column cannot be renamed: the cell must keep the "
       "text Region",
       "TableHeaderNotRenamable { cell: C1, column: \"Region\", table: \"Sales\" }"},
  };
  // A set and not a row count, because FormulaNotRewritable takes two rows, one with a plain sheet
  // name and one with a name that needs quotes.
  std::set<OpsErrorKind> kinds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(ops_error_message(c.error), c.message);
    EXPECT_EQ(ops_error_debug(c.error), c.debug);
    // The checks above are EXPECT, which carry on after a failure, so a wrong text does not also
    // make its kind look absent.
    kinds.insert(c.error.kind);
  }
  // Fails when the count grows without a new row, since the set then stays one short.
  EXPECT_EQ(kinds.size(), static_cast<size_t>(kOpsErrorKindCount));
}

}  // namespace
}  // namespace cmx::ops
