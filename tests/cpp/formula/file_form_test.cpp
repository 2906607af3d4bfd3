// Typed formula text in the case a workbook keeps, and formula text in the
// form a saved file carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formula/text/file_form.h"
#include "formula/text/typed_case.h"
#include "model/address.h"

namespace cmx::formula::testing {
namespace file_form_test {

// The name is printed when a case fails; it does not affect the check. The views point at string
// literals, so they stay valid for the whole run.
struct Case {
  std::string_view name;
  std::string_view text;
  std::string_view expected;
};

// Builds sheets in the order given with just their names filled in, which is enough for matching
// sheet names. Each name is copied, so the sheets do not depend on the caller's strings.
std::vector<model::SheetModel> sheets_named(std::initializer_list<std::string_view> names) {
  std::vector<model::SheetModel> sheets;
  for (const std::string_view name : names) sheets.emplace_back().name = std::string(name);
  return sheets;
}

// Capitals are given to what the text is known to name, while names that could be the user's own
// stay as typed: in let(x,a1,x*2) the function and the cell change but x does not.
TEST(TypedCase, CapitalisesWhatNamesCellsFunctionsAndBooleans) {
  // The last three names each need quotes for a different reason: a space, a letter beyond ASCII,
  // and an apostrophe, which is doubled inside the quotes.
  const std::vector<model::SheetModel> sheets = sheets_named({"Sheet1", "Sheet2", "My Data", "Ünits", "It's"});
  // The last cell is XFD1048576, so xfe1 and a1048577 cannot be cells and are left alone as
  // possible names. The result can be longer than the input, as ünits gains quotes. In the
  // unterminated case even sum stays small, since nothing is changed unless the whole text can be
  // read.
  const Case cases[] = {
      // Main path.
      {"cells", "a1+a2", "A1+A2"},
      {"range of two names", "sum(a1:a3)", "SUM(A1:A3)"},
      {"name then reference", "SUM(a1:A3)", "SUM(A1:A3)"},
      {"absolute", "$a$1+a$2+$b3", "$A$1+A$2+$B3"},
      {"text literal kept", "if(a1>0,\"p\",\"n\")", "IF(A1>0,\"p\",\"n\")"},
      // A sheet the workbook holds is written in its own spelling.
      {"sheet name", "sheet2!b3", "Sheet2!B3"},
      {"quoted sheet", "'my data'!a1:b2", "'My Data'!A1:B2"},
      {"sheet of a range", "SUM(SHEET2!A1:B2)", "SUM(Sheet2!A1:B2)"},
      {"sheet of a row range", "sum(sheet2!1:3)", "SUM(Sheet2!1:3)"},
      {"sheet of a column range", "sum(sheet2!a:a)", "SUM(Sheet2!A:A)"},
      {"sheet beyond ASCII, quoted as printed", "ünits!a1", "'Ünits'!A1"},
      {"quotes it needs", "'it''s'!a1", "'It''s'!A1"},
      {"sheet-scoped name", "sheet1!rate", "Sheet1!rate"},
      {"own spelling kept as quoted", "'Sheet2'!a1", "'Sheet2'!A1"},
      {"unknown sheet", "sheet9!b3", "sheet9!B3"},
      {"unknown quoted sheet", "'no such'!a1", "'no such'!A1"},
      {"booleans", "true+False", "TRUE+FALSE"},
      {"columns", "sum(a:c)+Sheet2!b:b", "SUM(A:C)+Sheet2!B:B"},
      {"array function", "let(x,a1,x*2)", "LET(x,A1,x*2)"},
      {"prefixed function", "_xlfn.concat(a1)", "_xlfn.CONCAT(A1)"},
      {"prefixes in small letters", "_XLFN._xlws.filter(a1:a3,a1:a3)", "_xlfn._xlws.FILTER(A1:A3,A1:A3)"},
      {"white space kept", " sum( a1 : a3 ) ", " SUM( A1 : A3 ) "},
      // What stays as typed.
      {"defined name", "rate*2", "rate*2"},
      {"unknown function", "myFunc(a1)", "myFunc(A1)"},
      {"table", "sum(Table1[amount])", "SUM(Table1[amount])"},
      {"capitals already", "SUM(A1:A3)", "SUM(A1:A3)"},
      {"capitals that would join tokens", "l3:U2!b", "l3:U2!b"},
      // Boundaries: the last column and row are cells, one past them names.
      {"last cell", "xfd1048576", "XFD1048576"},
      {"past the last column", "xfe1", "xfe1"},
      {"past the last row", "a1048577", "a1048577"},
      // Text that does not lex comes back byte for byte.
      {"unterminated", "sum(\"a1", "sum(\"a1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(typed_formula_text(c.text, sheets), c.expected);
  }
}

// Checks three rewrites made together: prefixes for newer functions, the long form of this-row
// references, and prefixes for LET and LAMBDA parameters.
TEST(FileForm, WritesWhatOtherReadersNeed) {
  std::vector<model::WorkbookTable> tables = {
      {"Sales", {"Item", "Amount"}, model::parse_range("A1:B5").value(), 0, 1, 0},
      {"TabB", {"V", "W"}, model::parse_range("D1:E3").value(), 0, 1, 0},
  };
  // The place is given as zero-based row, then column, so 1, 4 is E2. It lies inside TabB (D1:E3),
  // which is how a reference without a table name finds its table; K11 lies in neither table.
  const FormulaPlace in_tab_b{tables, 0, 1, 4};   // E2
  const FormulaPlace outside{tables, 0, 10, 10};  // K11
  struct PlacedCase {
    std::string_view name;
    std::string_view text;
    // A reference, so both places must outlive the case array. They are declared before it in the
    // same test.
    const FormulaPlace& place;
    std::string_view expected;
  };
  // A parameter counts from after its own value: in LET(x,x,x) the middle x is still an outside
  // name and gets no prefix, nor does an x after the closing bracket. Uses match without regard to
  // case but keep their spelling. In SUM(sum) the call stays the built-in function, while f(2)
  // calls the bound lambda and is prefixed. An unbalanced LET still gets its function prefix, but
  // its parameters are left alone. An unknown table keeps its spelling though its @ is written
  // out.
  const PlacedCase cases[] = {
      // Newer functions.
      {"prefix", "CONCAT(A1,B1)", outside, "_xlfn.CONCAT(A1,B1)"},
      {"prefix kept", "_xlfn.CONCAT(A1)", outside, "_xlfn.CONCAT(A1)"},
      {"filter", "FILTER(A1:A3,B1:B3)", outside, "_xlfn._xlws.FILTER(A1:A3,B1:B3)"},
      // Structured references.
      {"this row", "Sales[@Amount]*2", outside, "Sales[[#This Row],[Amount]]*2"},
      {"this row span", "Sales[[@Item]:[Amount]]", outside, "Sales[[#This Row],[Item]:[Amount]]"},
      {"this row bracketed", "sales[@[amount]]*2", outside, "Sales[[#This Row],[Amount]]*2"},
      {"this row bracketed span", "SUM(Sales[@[Item]:[Amount]])", outside, "SUM(Sales[[#This Row],[Item]:[Amount]])"},
      {"no table name", "[@V]*2", in_tab_b, "TabB[[#This Row],[V]]*2"},
      {"no table name outside", "[@V]*2", outside, "[@V]*2"},
      {"column kept", "SUM(Sales[Amount])", outside, "SUM(Sales[Amount])"},
      // Table and column names in their own spelling.
      {"table case", "SUM(sales[amount])", outside, "SUM(Sales[Amount])"},
      {"table case this row", "sales[@amount]*2", outside, "Sales[[#This Row],[Amount]]*2"},
      {"column case no table name", "[@v]*2", in_tab_b, "TabB[[#This Row],[V]]*2"},
      {"column span case", "SUM(SALES[[item]:[AMOUNT]])", outside, "SUM(Sales[[Item]:[Amount]])"},
      {"band kept", "sales[[#Totals],[amount]]", outside, "Sales[[#Totals],[Amount]]"},
      {"unknown column kept", "sales[amt]", outside, "Sales[amt]"},
      {"unknown table kept", "SUM(other[amount])", outside, "SUM(other[amount])"},
      {"unknown table this row", "other[@amount]", outside, "other[[#This Row],[amount]]"},
      {"full form kept", "Sales[[#This Row],[Amount]]", outside, "Sales[[#This Row],[Amount]]"},
      // LET and LAMBDA parameters.
      {"let", "LET(x,A1,x*3)", outside, "_xlfn.LET(_xlpm.x,A1,_xlpm.x*3)"},
      {"let pairs", "LET(x,1,y,x+1,x*y)", outside, "_xlfn.LET(_xlpm.x,1,_xlpm.y,_xlpm.x+1,_xlpm.x*_xlpm.y)"},
      {"lambda in map", "MAP(A1:A3,LAMBDA(v,v*2))", outside, "_xlfn.MAP(A1:A3,_xlfn.LAMBDA(_xlpm.v,_xlpm.v*2))"},
      {"bound lambda called", "LET(f,LAMBDA(x,x+1),f(2))", outside,
       "_xlfn.LET(_xlpm.f,_xlfn.LAMBDA(_xlpm.x,_xlpm.x+1),_xlpm.f(2))"},
      {"outer name inside inner lambda", "LET(k,2,MAP(A1:A2,LAMBDA(v,v*k)))", outside,
       "_xlfn.LET(_xlpm.k,2,_xlfn.MAP(A1:A2,_xlfn.LAMBDA(_xlpm.v,_xlpm.v*_xlpm.k)))"},
      {"name before its declaration", "LET(x,x,x)", outside, "_xlfn.LET(_xlpm.x,x,_xlpm.x)"},
      {"same name outside the call", "LET(x,1,x)+x", outside, "_xlfn.LET(_xlpm.x,1,_xlpm.x)+x"},
      {"built-in of the same name", "LET(sum,1,SUM(sum))", outside, "_xlfn.LET(_xlpm.sum,1,SUM(_xlpm.sum))"},
      {"case of uses", "LET(Total,1,total+TOTAL)", outside, "_xlfn.LET(_xlpm.Total,1,_xlpm.total+_xlpm.TOTAL)"},
      {"already prefixed", "_xlfn.LET(_xlpm.x,1,_xlpm.x)", outside, "_xlfn.LET(_xlpm.x,1,_xlpm.x)"},
      {"text kept", "LET(x,\"x\",x&\"x\")", outside, "_xlfn.LET(_xlpm.x,\"x\",_xlpm.x&\"x\")"},
      // Nothing to change, or nothing that reads.
      {"plain", "SUM(A1:A3)*2", outside, "SUM(A1:A3)*2"},
      {"unbalanced", "LET(x,1,x", outside, "_xlfn.LET(x,1,x"},
      {"does not lex", "\"open", outside, "\"open"},
  };
  for (const PlacedCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(typed_file_form(c.text, c.place), c.expected);
  }
}

// Text from a file takes a narrower path than typed text: no tables or place are passed in, so
// references and parameters come back untouched. Sales[@Amount] stays short here, where
// typed_file_form would write it out.
TEST(FileForm, AFormulaReadFromAFileGainsOnlyPrefixes) {
  // The bare x in the LET case shows that parameter prefixes are not added on this path, even for
  // a LET that already has its own prefix.
  const Case cases[] = {
      {"prefix", "CONCAT(A1,B1)", "_xlfn.CONCAT(A1,B1)"},
      {"totals row reference kept", "SUBTOTAL(109,[Amount])", "SUBTOTAL(109,[Amount])"},
      {"this row kept", "Sales[@Amount]", "Sales[@Amount]"},
      {"parameters kept", "_xlfn.LET(x,1,x)", "_xlfn.LET(x,1,x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(with_file_prefixes(c.text), c.expected);
  }
}

}  // namespace file_form_test
}  // namespace cmx::formula::testing
