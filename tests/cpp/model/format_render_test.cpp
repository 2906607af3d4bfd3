// Values under number-format codes: one table of (code, value, date system)
// → (text, colour) over General, placeholders, scaling, scientific notation,
// sections and conditions, text sections and dates.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "model/format_render.h"

namespace cmx::model {
namespace {

// Checks number-format rendering in three ways: a table of codes and values with the text and
// colour they must give, a smaller table of when General stands in for the layout asked for, and a
// comparison of two ways to lay out one section. The first goes through format_cell_value, which
// takes a whole cell, a code and a date system. The last works lower down, on a section that
// parse_format returns and format_number_section renders. The tests share constants and cell
// helpers but no changing state, so they can run in any order.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Used with both signs. General and the digit codes must print INF and -INF, while a date or
// elapsed-time code such as [h] has no time to show and gives seven hashes.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The two systems count days from different starts. Under m/d/yy the 1904 system shows serial 0 as
// 1/1/04 and serial 1462 as 1/2/08, while in the 1900 system serial 1 is 1900-01-01 and serial 0
// prints as day 00 of January 1900.
constexpr DateSystem k1900 = DateSystem::V1900;
constexpr DateSystem k1904 = DateSystem::V1904;

// Integer literals in the table become doubles here. The longest, 123456789012, is far below 2^53,
// so each arrives exactly and any rounding seen in the expected text is the renderer's.
CellValue num(double v) { return CellValue::number(v); }
// The table passes string literals, which last for the whole run, so the view stays valid whether
// or not the cell makes its own copy.
CellValue txt(std::string_view v) { return CellValue::text(v); }

// One row of the table. The strings are pointers to literals, so a row owns nothing but its cell
// value. Digits beyond the placeholders go to the first one, as in 0-0 with 123, which gives 12-3,
// and a row should be worked out that way before its text is written down.
struct Case {
  // Some fraction codes are written with \? in place of a plain question mark. It is the same
  // character, but it breaks up the sequence that older C++ standards read as a trigraph for a
  // backslash, so ?\?/?\? reaches the renderer as two placeholders, a slash and two placeholders.
  const char* code;
  CellValue value;
  // Matters to date codes. Rows for text, plain numbers, fractions and scientific notation pass
  // k1900 throughout.
  DateSystem system;
  const char* text;
  // The colour of the section that the value selects, as a hash and six hex digits. Under
  // [Red][<=-1]0;[Blue]0 the value -5 meets the condition and gives #FF0000, and 0 falls to the
  // second section and gives #0000FF. Booleans, errors and empty cells take no colour even from
  // [Red]0.
  const char* color;  // nullptr for none
};

// (code, value, date system) → (text, colour), grouped by rendering path.
const Case kCases[] = {
    // Booleans, errors, empty cells and text values.
    {"[Red]0", CellValue::boolean(true), k1900, "TRUE", nullptr},
    {"\"x\"", CellValue::boolean(false), k1900, "FALSE", nullptr},
    {"[Red]0", CellValue::error(CellErrorCode::Div0), k1900, "#DIV/0!", nullptr},
    {"@", CellValue::error(CellErrorCode::Calc), k1900, "#CALC!", nullptr},
    {"\"x\"", CellValue(), k1900, "", nullptr},
    {"[Red]0", CellValue(), k1900, "", nullptr},
    // Text: three sections without "@" leave it alone.
    {"0;-0;0", txt("abc"), k1900, "abc", nullptr},
    {"[Blue]@", txt("abc"), k1900, "abc", "#0000FF"},
    {"0;0;0;\"ID \"@", txt("abc"), k1900, "ID abc", nullptr},
    {"0.00", txt("abc"), k1900, "abc", nullptr},
    {"General", txt("abc"), k1900, "abc", nullptr},
    {"0;[Green]@", txt("abc"), k1900, "abc", "#00FF00"},
    {"\"<\"@\">\"_)", txt("abc"), k1900, "<abc> ", nullptr},
    {"@@", txt("ab"), k1900, "abab", nullptr},
    // A fourth section is chosen for text whatever it holds.
    {"[Red];;;", txt("abc"), k1900, "", nullptr},
    {"0;0;0;[Cyan]\"hidden\"", txt("abc"), k1900, "hidden", "#00FFFF"},
    {"", txt("abc"), k1900, "abc", nullptr},
    // General.
    {"General", num(1234.5), k1900, "1234.5", nullptr},
    {" general ", num(1234.5), k1900, "1234.5", nullptr},
    {"", num(1234.5), k1900, "1234.5", nullptr},
    {"GENERAL", num(1.0 / 3), k1900, "0.33333333333", nullptr},
    {"General", num(-2.5), k1900, "-2.5", nullptr},
    {"General", num(0.1 + 0.2), k1900, "0.3", nullptr},
    {"General", num(12345678901), k1900, "12345678901", nullptr},
    {"General", num(123456789012), k1900, "1.23457E+11", nullptr},
    // Boundaries of the positional range.
    {"General", num(0.0001), k1900, "0.0001", nullptr},
    {"General", num(-0.0001), k1900, "-0.0001", nullptr},
    {"General", num(0.00001), k1900, "1E-05", nullptr},
    {"General", num(0.000015), k1900, "1.5E-05", nullptr},
    {"General", num(1e10), k1900, "10000000000", nullptr},
    {"General", num(1e11), k1900, "1E+11", nullptr},
    {"General", num(9.999996e15), k1900, "1E+16", nullptr},
    {"General", num(9.999994e15), k1900, "9.99999E+15", nullptr},
    {"General", num(1e100), k1900, "1E+100", nullptr},
    {"General", num(1.7976931348623157e308), k1900, "1.79769E+308", nullptr},
    {"General", num(-1.5e-300), k1900, "-1.5E-300", nullptr},
    {"General", num(5e-324), k1900, "4.94066E-324", nullptr},
    {"General", num(0.0), k1900, "0", nullptr},
    {"General", num(-0.0), k1900, "0", nullptr},
    {"General", num(kNaN), k1900, "NaN", nullptr},
    {"General", num(kInf), k1900, "INF", nullptr},
    {"General", num(-kInf), k1900, "-INF", nullptr},
    // A General section of a longer code keeps its section's colour.
    {"[Red]General", num(1234.5), k1900, "1234.5", "#FF0000"},
    {"[Red]General", num(-5), k1900, "-5", "#FF0000"},
    {"General\" pcs\"", num(3), k1900, "3 pcs", nullptr},
    {"General%", num(0.5), k1900, "0.5", nullptr},
    // Digit placeholders, grouping, scaling, percent and literals.
    {"0", num(5), k1900, "5", nullptr},
    {"0", num(2.5), k1900, "3", nullptr},
    {"0", num(-2.5), k1900, "-3", nullptr},
    {"0", num(0.5), k1900, "1", nullptr},
    {"0", num(0.4), k1900, "0", nullptr},
    {"#", num(0.4), k1900, "", nullptr},
    {"0.0", num(0.25), k1900, "0.3", nullptr},  // half away from zero, not to even
    {"0.0", num(9.96), k1900, "10.0", nullptr},
    {"0.00", num(-0.001), k1900, "-0.00", nullptr},
    {"0", num(1e20), k1900, "100000000000000000000", nullptr},
    {"#,##0.00", num(1234.567), k1900, "1,234.57", nullptr},
    {"#,##0.00", num(1234567.891), k1900, "1,234,567.89", nullptr},
    {"#,##0.00", num(0), k1900, "0.00", nullptr},
    {"#,##0", num(1234567.891), k1900, "1,234,568", nullptr},
    {"#,##0", num(123), k1900, "123", nullptr},
    // Placeholders side by side with literals only around them: fills before
    // the digits, separators across zero fills, a hidden fraction's point.
    {"??0.00", num(7), k1900, "  7.00", nullptr},
    {"000,000", num(7), k1900, "000,007", nullptr},
    {"#.##", num(7), k1900, "7", nullptr},
    {"0.0??", num(12.345), k1900, "12.345", nullptr},
    {"\"x\"#,##0.0_)", num(1234.5678), k1900, "x1,234.6 ", nullptr},
    {"0.00 \"each\"", num(-1234.5678), k1900, "-1234.57 each", nullptr},
    {"#,##0", num(1e20), k1900, "100,000,000,000,000,000,000", nullptr},
    {"?,???.??", num(1234.5678), k1900, "1,234.57", nullptr},
    {"#,###", num(0), k1900, "", nullptr},
    {"???,??0", num(1234), k1900, "  1,234", nullptr},
    {"0.0%", num(0.1234), k1900, "12.3%", nullptr},
    {"0%", num(0.5), k1900, "50%", nullptr},
    {"#,##0,", num(1234567), k1900, "1,235", nullptr},
    {"0,,", num(1234567890), k1900, "1235", nullptr},
    {",0", num(1234), k1900, "1234", nullptr},
    {"0.##", num(5), k1900, "5", nullptr},
    {"0.##", num(5.1), k1900, "5.1", nullptr},
    {"#.##", num(0), k1900, "", nullptr},
    {"#.##", num(0.5), k1900, ".5", nullptr},
    {"00000", num(42), k1900, "00042", nullptr},
    {"000.000", num(-1.5), k1900, "-001.500", nullptr},
    {"???.??", num(1.5), k1900, "  1.5 ", nullptr},
    {"0-0", num(12), k1900, "1-2", nullptr},
    {"0-0", num(123), k1900, "12-3", nullptr},
    {"000-00-0000", num(123456789), k1900, "123-45-6789", nullptr},
    {"0.0-0", num(1.25), k1900, "1.2-5", nullptr},
    {"0.00", num(2.675), k1900, "2.68", nullptr},
    {"0", num(12345678901234567.0), k1900, "12345678901234600", nullptr},
    {"0.0.0", num(1.25), k1900, "1.25", nullptr},
    {"$#,##0", num(-5), k1900, "-$5", nullptr},
    {"[$€-407]#,##0", num(1234), k1900, "€1,234", nullptr},
    {"[$-409]0", num(5), k1900, "5", nullptr},
    {"0 \"items\"", num(3), k1900, "3 items", nullptr},
    {"#,##0_);(#,##0)", num(5), k1900, "5 ", nullptr},
    {"#,##0_);(#,##0)", num(-5), k1900, "(5)", nullptr},
    {"* #,##0", num(5), k1900, "5", nullptr},
    {"@", num(5), k1900, "5", nullptr},
    {"0 @", num(5.5), k1900, "6 5.5", nullptr},
    // Trailing commas scale by thousands, after the fraction digits too;
    // a comma between fraction digits does nothing.
    {"0.0,,", num(1234567), k1900, "1.2", nullptr},
    {"0.0,", num(1234), k1900, "1.2", nullptr},
    {"#,##0.00,,\" M\"", num(1234567890), k1900, "1,234.57 M", nullptr},
    {"0.0,0", num(1.25), k1900, "1.25", nullptr},
    // Fractions: a whole part, then the nearest fraction the denominator's
    // placeholders allow, or the denominator the code fixes; a fraction that
    // rounds away leaves blanks where '?' placeholders stand.
    {"# ?/?", num(2.75), k1900, "2 3/4", nullptr},
    {"# ?/?", num(0.5), k1900, " 1/2", nullptr},
    {"# ?/?", num(1.5), k1900, "1 1/2", nullptr},
    {"# ?/?", num(-2.75), k1900, "-2 3/4", nullptr},
    {"# ?/?", num(2), k1900, "2    ", nullptr},
    {"# ?/?", num(0), k1900, "0    ", nullptr},
    {"# ?/?", num(1.999), k1900, "2    ", nullptr},
    {"# ?/?", num(0.01), k1900, "0    ", nullptr},
    {"# ?/?", num(3.14159265), k1900, "3 1/7", nullptr},
    {"# ?/?", num(12345.678), k1900, "12345 2/3", nullptr},
    {"# ?\?/?\?", num(-0.25), k1900, "-  1/4 ", nullptr},
    {"# ?\?/?\?", num(2.75), k1900, "2  3/4 ", nullptr},
    {"# ?\?/?\?", num(3.14159265), k1900, "3 14/99", nullptr},
    {"# ?\?/?\?", num(0.01), k1900, "  1/99", nullptr},
    {"# ?\?/?\?", num(2), k1900, "2      ", nullptr},
    {"# ??\?/???", num(1.999), k1900, "1 998/999", nullptr},
    {"# ??\?/???", num(0.999), k1900, " 998/999", nullptr},
    {"# ??\?/???", num(3.14159265), k1900, "3  16/113", nullptr},
    {"?/?", num(2.75), k1900, "11/4", nullptr},
    {"?/?", num(0), k1900, "0/1", nullptr},
    {"?/?", num(3.14159265), k1900, "22/7", nullptr},
    {"?/?", num(123.456), k1900, "1111/9", nullptr},
    {"?/8", num(2.75), k1900, "22/8", nullptr},
    {"?/8", num(0), k1900, "0/8", nullptr},
    {"?/8", num(0.999), k1900, "8/8", nullptr},
    {"# ?/8", num(2.75), k1900, "2 6/8", nullptr},
    {"# ?/8", num(0.5), k1900, " 4/8", nullptr},
    {"# ?/8", num(0.999), k1900, "1   ", nullptr},
    {"#/100", num(0.01), k1900, "1/100", nullptr},
    {"#/100", num(123.456), k1900, "12346/100", nullptr},
    {"0/4", num(0.3333333), k1900, "1/4", nullptr},
    {"0 ?/?", num(0.5), k1900, "0 1/2", nullptr},
    {"# #/#", num(0.5), k1900, "1/2", nullptr},
    {"# #/#", num(2), k1900, "2", nullptr},
    {"\"x\"# ?/?\"y\"", num(2), k1900, "x2    y", nullptr},
    {"0\" in \"?\?/?\?", num(1.5), k1900, "1 in  1/2 ", nullptr},
    // Layouts not drawn as fractions show the General text.
    {"0.0?/?", num(1.5), k1900, "1.5", nullptr},
    {"# ?/?%", num(0.5), k1900, "0.5", nullptr},
    {"# ?/?/?", num(0.5), k1900, "0.5", nullptr},
    {"?/?", num(1e300), k1900, "1E+300", nullptr},
    // Literal-only sections.
    {"\"x\"", num(5), k1900, "x", nullptr},
    {"\"x\"", num(0), k1900, "x", nullptr},
    {"\"x\"", num(-1), k1900, "-x", nullptr},
    {"\"a\"_-\"b\"%", num(1), k1900, "a b", nullptr},
    // Values outside any sensible placeholder layout still render.
    {"0", num(kNaN), k1900, "-NaN", nullptr},
    {"0", num(kInf), k1900, "INF", nullptr},
    {"0.00", num(-kInf), k1900, "-INF", nullptr},
    {"0", num(-0.0), k1900, "0", nullptr},
    {"0;(0);\"zero\"", num(-0.0), k1900, "zero", nullptr},
    // Scientific notation.
    {"0.00E+00", num(12345), k1900, "1.23E+04", nullptr},
    {"0.00E+00", num(0.00012), k1900, "1.20E-04", nullptr},
    {"0.00E+00", num(0), k1900, "0.00E+00", nullptr},
    {"0.00E+00", num(-12345), k1900, "-1.23E+04", nullptr},
    {"##0.0E+0", num(12345), k1900, "12.3E+3", nullptr},
    {"##0.0E+0", num(0.0012345), k1900, "1.2E-3", nullptr},
    {"0.0E-0", num(1000), k1900, "1.0E3", nullptr},
    {"0.0E+00", num(9.96), k1900, "1.0E+01", nullptr},
    {"0E+0", num(5e-324), k1900, "5E-324", nullptr},
    {"\"~\"0.0E+00\" u\"", num(250), k1900, "~2.5E+02 u", nullptr},
    {"0.0%E+00", num(0.5), k1900, "5.0E+01", nullptr},
    // Sections, conditions and colours.
    {"#,##0;(#,##0)", num(-5), k1900, "(5)", nullptr},
    {"0", num(-5), k1900, "-5", nullptr},
    {"[<0]0;0", num(-5), k1900, "5", nullptr},
    {"[>100]0;0", num(-5), k1900, "-5", nullptr},
    {"[>100]0;0", num(150), k1900, "150", nullptr},
    {"0;;", num(0), k1900, "", nullptr},
    {"0;;", num(-5), k1900, "", nullptr},
    {"0;;", num(5), k1900, "5", nullptr},
    {"0;-0", num(-5), k1900, "-5", nullptr},
    {"#,##0.00;[Red](#,##0.00)", num(-1234.5), k1900, "(1,234.50)", "#FF0000"},
    {"#,##0.00;[Red](#,##0.00)", num(1234.5), k1900, "1,234.50", nullptr},
    {"#,##0 ;(#,##0)", num(1234), k1900, "1,234 ", nullptr},
    {"[red]0", num(1), k1900, "1", "#FF0000"},
    {"[Color5]0", num(1), k1900, "1", "#0000FF"},
    {"[Red][<=-1]0;[Blue]0", num(-5), k1900, "5", "#FF0000"},
    {"[Red][<=-1]0;[Blue]0", num(0), k1900, "0", "#0000FF"},
    {"[=0]\"none\";0", num(0), k1900, "none", nullptr},
    {"[=0]\"none\";0", num(-3), k1900, "-3", nullptr},
    {"[<>0]0;\"zero\"", num(kNaN), k1900, "NaN", nullptr},
    {"#,##0;(#,##0)", num(kNaN), k1900, "(NaN)", nullptr},
    {"0;0;0;@", num(-5), k1900, "5", nullptr},
    // Dates and times.
    {"m/d/yy", num(45292), k1900, "1/1/24", nullptr},
    {"d-mmm-yy", num(45292.5), k1900, "1-Jan-24", nullptr},
    {"dddd, mmmm d, yyyy", num(45292), k1900, "Monday, January 1, 2024", nullptr},
    {"h:mm AM/PM", num(0.75), k1900, "6:00 PM", nullptr},
    {"h:mm AM/PM", num(0), k1900, "12:00 AM", nullptr},
    {"h AM/PM", num(0.5), k1900, "12 PM", nullptr},
    {"hh:mm:ss", num(0.5), k1900, "12:00:00", nullptr},
    {"[h]:mm:ss", num(1.5), k1900, "36:00:00", nullptr},
    {"[mm]:ss", num(1.5), k1900, "2160:00", nullptr},
    {"[ss]", num(0.5), k1900, "43200", nullptr},
    {"[hhh]", num(0.5), k1900, "012", nullptr},
    {"mm:ss.00", num(61.257 / 86400), k1900, "01:01.26", nullptr},
    {"mmss.0", num(61.24 / 86400), k1900, "0101.2", nullptr},
    {"ss.000", num(0.5 / 86400), k1900, "00.500", nullptr},
    {"ss.0", num(0.5 / 86400), k1900, "00.5", nullptr},
    // Short runs round the plain product: 0.15 s is 1.5 tenths, though the
    // double nearest 0.15 lies just below it.
    {"ss.0", num(0.15 / 86400), k1900, "00.2", nullptr},
    {"ss.00", num(0.125 / 86400), k1900, "00.13", nullptr},
    {"yyyy-mm-dd", num(60), k1900, "1900-02-29", nullptr},
    {"yyyy-mm-dd", num(0), k1900, "1900-01-00", nullptr},
    {"yyyy-mm-dd", num(1), k1900, "1900-01-01", nullptr},
    {"yyyy-mm-dd", num(59), k1900, "1900-02-28", nullptr},
    {"yyyy-mm-dd", num(61), k1900, "1900-03-01", nullptr},
    {"yyyy-mm-dd", num(2958465), k1900, "9999-12-31", nullptr},
    {"yyyy", num(2958466), k1900, "#######", nullptr},  // the day after 9999-12-31 has no year
    {"yy y yyy", num(45292), k1900, "24 24 2024", nullptr},
    {"mmmmm", num(45292), k1900, "J", nullptr},
    {"mmm mmmm", num(45292), k1900, "Jan January", nullptr},
    {"mm", num(45292), k1900, "01", nullptr},
    {"mm:ss", num(0.5 + 125.0 / 86400), k1900, "02:05", nullptr},
    {"h:mm", num(0.5 + 420.0 / 86400), k1900, "12:07", nullptr},
    {"m/d/yy h:mm", num(45292 + 727.0 / 1440), k1900, "1/1/24 12:07", nullptr},
    {"hh:mm", num(0.99999999), k1900, "00:00", nullptr},
    {"yyyy-mm-dd hh:mm", num(45292.99999999), k1900, "2024-01-02 00:00", nullptr},
    // The first serials' weekdays are WEEKDAY's: serial 1 a Sunday, 60 a Wednesday.
    {"ddd", num(1), k1900, "Sun", nullptr},
    {"ddd", num(0), k1900, "Sat", nullptr},
    {"dddd", num(60), k1900, "Wednesday", nullptr},
    {"dddd", num(59), k1900, "Tuesday", nullptr},
    {"dddd", num(61), k1900, "Thursday", nullptr},
    {"ddd", num(0), k1904, "Fri", nullptr},
    {"d dd", num(45300), k1900, "9 09", nullptr},
    {"m/d/yy", num(0), k1904, "1/1/04", nullptr},
    {"m/d/yy", num(1462), k1904, "1/2/08", nullptr},
    {"yyyy0", num(45292), k1900, "2024", nullptr},
    {"yyyy.", num(45292), k1900, "2024.", nullptr},
    {"d/m,yyyy%@_x", num(45292), k1900, "1/1,2024 ", nullptr},
    {"a/p h", num(0.25), k1900, "a 6", nullptr},
    {"a/p h", num(0.75), k1900, "p 6", nullptr},
    // Long fraction runs: the count is exact, so whole seconds stay whole.
    {"ss.000000000000000000000000000000000", num(1.5), k1900, "00.000000000000000000000000000000000",
     nullptr},
    {"hh:mm:ss.0000000000000000000000000", num(45292.75), k1900,
     "18:00:00.0000000000000000000000000", nullptr},
    {"ss.000000000000000000000000000000000", num(2), k1900, "#######", nullptr},
    // Past 2^53 units the exact product decides: 0.15 s under 20 digits.
    {"ss.00000000000000000000", num(0.15 / 86400), k1900, "00.14999999999999999445", nullptr},
    {"[Red]yyyy", num(-1), k1900, "#######", "#FF0000"},
    {"yyyy", num(kNaN), k1900, "#######", nullptr},
    {"yyyy", num(1e300), k1900, "#######", nullptr},
    {"[h]", num(kInf), k1900, "#######", nullptr},
    {"[s]", num(1e13), k1900, "864000000000000000", nullptr},
    {"[s]", num(1e30), k1900, "#######", nullptr},  // the day count leaves 64 bits
    // The calendar ends with 9999-12-31 (serial 2958465); elapsed counts go on.
    {"yyyy-mm-dd", num(2958465), k1900, "9999-12-31", nullptr},
    {"yyyy-mm-dd", num(2958466), k1900, "#######", nullptr},
    {"m/d/yyyy", num(1.2e8), k1900, "#######", nullptr},
    {"d", num(2958466), k1900, "#######", nullptr},
    {"hh:mm", num(2958466.5), k1900, "12:00", nullptr},
    {"[h]", num(2958466), k1900, "71003184", nullptr},
    {"0;[Blue]yyyy", num(-45292), k1900, "#######", "#0000FF"},
};

// The expectations in the loop are non-fatal, so one wrong row does not hide the rows after it. A
// new behaviour is covered by adding a row to the table, with no change here.
TEST(FormatCellValue, Table) {
  for (const Case& c : kCases) {
    // The value is read as a number only after is_number has said it is one; text, booleans,
    // errors and empty cells get a fixed label instead. The string serves the failure message and
    // plays no part in what is expected.
    std::string value_text = c.value.is_number() ? format_general(c.value.as_number()) : "(non-number)";
    // All rows fail at the same few source lines, so the message has to say which row it was. The
    // brackets keep an empty code, or one with blanks around it such as " general ", visible.
    SCOPED_TRACE(std::string("code [") + c.code + "] value " + value_text);
    // The value comes before the code here, the reverse of the order in Case.
    FormattedText got = format_cell_value(c.value, c.code, c.system);
    // Text and colour are checked separately, since a section keeps its colour even when its value
    // cannot be drawn: [Red]yyyy with -1 must give seven hashes and still be red.
    EXPECT_EQ(got.text, c.text);
    // A std::string cannot be built from a null pointer, so rows without a colour need a branch of
    // their own. It also turns an unexpected colour into a failure where skipping the check would
    // let it pass.
    if (c.color == nullptr) {
      EXPECT_EQ(got.color, std::nullopt);
    } else {
      // Both sides are compared as optionals, so a missing colour is reported as a mismatch;
      // dereferencing an empty optional would be undefined.
      EXPECT_EQ(got.color, std::optional<std::string>(c.color));
    }
  }
}

// Approximated exactly where the renderer shows General in place of what
// the code asks for; the section the value selects decides.
TEST(FormatIsApproximated, Table) {
  // Holds a plain double because the question is asked of numbers only. No text is expected here:
  // the table above has it for several of the same codes, such as 0.0?/? with 1.5, which shows
  // 1.5.
  struct Approx {
    const char* code;
    // Decides twice over: its sign can pick the section, and its size can rule out a fraction, so
    // that ?/? is drawn for 0.5 but not for 1e300.
    double value;
    // False for the code General itself, since General is then what was asked for and not a
    // substitute.
    bool approximated;
  };
  // The two-section rows show that only the selected section counts. With # ?/?;0.0?/? the value
  // 0.5 takes the first section, an ordinary fraction, while -0.5 takes the second, which mixes
  // decimals with a fraction and falls back. With [Red]General;?/? the value -0.5 takes ?/? and is
  // drawn as asked.
  const Approx cases[] = {
      {"General", 0.5, false},
      {"0.00", 0.5, false},
      {"# ?/?", 0.5, false},
      {"?/?", 0.5, false},
      {"?/8", 0.5, false},
      {"0.0?/?", 0.5, true},
      {"# ?/?%", 0.5, true},
      {"?/?", 1e300, true},
      {"# ?/?;0.0?/?", 0.5, false},
      {"# ?/?;0.0?/?", -0.5, true},
      {"[Red]General;?/?", -0.5, false},
      {"mm/dd", 0.5, false},
  };
  // No date system is involved: the call takes a code and a number, and mm/dd is expected to be
  // drawn as asked for 0.5.
  for (const Approx& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(format_is_approximated(c.code, c.value), c.approximated);
  }
}

// Sections whose placeholders stand together render their digits as one
// run, laid out when the code is parsed; the same section taken placeholder
// by placeholder must give the same text for every value.
TEST(FormatNumberSection, PlainLayoutEqualsPlaceholderByPlaceholder) {
  // Each code has a single section and must parse to one with a plain layout, which is asserted
  // below, so a code added here needs its placeholders side by side. Between them they cover
  // hidden digits, blank padding, grouping across zero fills, literals on either side and more
  // fraction digits than a double can tell apart.
  const char* const codes[] = {"0", "0.00", "#,##0.00", "#,##0", "??0.00", "000,000", "\"x\"#,##0.0_)",
                               "0.00 \"each\"", "#.##", "0.0#?", "#,##0.00?", "$#,##0", "000.000",
                               "#", "?", "0.0000000000000000000000000000000000"};
  // Chosen for carries and extremes. Under #,##0 the value 999.5 rounds to 1,000, which adds both
  // a digit and a separator; 0.995, 9.995 and 99.995 lie close to a carry at two decimals; zero
  // shows what # hides. The last two are the smallest and the largest positive finite doubles.
  std::vector<double> values = {0, 0.4, 0.5, 0.6, 0.995, 1, 2.675, 7, 9.995, 99.995, 123, 999.5, 1234.567,
                                1234567.891, 1e15, 1e20, 1.5e-10, 5e-324, 1.7976931348623157e308};
  // A fixed seed and a hand-written generator give the same 400 values on every platform, so a
  // failure can be repeated.
  uint64_t state = 0x2545F4914F6CDD1D;
  for (int i = 0; i < 400; ++i) {
    // The product is meant to overflow. Unsigned arithmetic wraps modulo 2^64 by definition; with
    // a signed type the same line would be undefined.
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The shift by 11 leaves 53 bits, as many as a double's significand holds, so the cast is
    // exact. Dividing by 2^53 puts the result in the range from 0 up to but not including 1.
    const double mantissa = static_cast<double>(state >> 11) / 9007199254740992.0;
    // The exponent runs from -30 to 49, so the values spread from tiny fractions to just under
    // 2^49, about 5.6e14. A mantissa of 0.5 with exponent 3 gives 4. None is negative, which
    // matters because no section is selected by sign below.
    values.push_back(std::ldexp(mantissa, static_cast<int>((state >> 3) % 80) - 30));
  }
  for (const char* code : codes) {
    SCOPED_TRACE(code);
    // Kept in a local so that the reference to its section, taken next, stays valid through the
    // loop over the values.
    const ParsedNumberFormat parsed = parse_format(code);
    const FormatSection& section = parsed.section(0);
    // Fatal, because without a plain layout the copy below would equal the original and every
    // comparison would pass without testing anything.
    ASSERT_TRUE(section.plain.has_value());
    // A copy, so that removing the layout leaves the parsed section intact for the other side of
    // the comparison.
    FormatSection by_placeholder = section;
    // With the layout gone, format_number_section has to go placeholder by placeholder.
    by_placeholder.plain.reset();
    for (double v : values) {
      // General shortens long values, so this names the value roughly; two close random values may
      // carry the same label.
      SCOPED_TRACE(format_general(v));
      // Compares the two paths with each other and not with written text. The table above pins
      // down the right answer for chosen values, and this carries the agreement over to every code
      // and value listed here.
      EXPECT_EQ(format_number_section(section, v), format_number_section(by_placeholder, v));
    }
  }
  // Scaling, percent and literals among the placeholders take the general road.
  for (const char* code : {"#,##0,", "0%", "000-00-0000", "0.0.0", ".00", "0."}) {
    SCOPED_TRACE(code);
    // The parsed format is a temporary that lives to the end of this statement, long enough to
    // read the flag. The codes .00 and 0. are refused a plain layout although their placeholders
    // touch: one side of the point has none.
    EXPECT_FALSE(parse_format(code).section(0).plain.has_value());
  }
}

}  // namespace
}  // namespace cmx::model
