// The text functions through the evaluator: generated cases
// (eval_text_cases.inc, from Python's str) and then each function's edges by
// hand: measuring, slicing, searching, building, cleaning, conversion, and
// the column stage of text splitting.
#include <gtest/gtest.h>

#include <string>

#include "eval_harness.h"
#include "formula/eval/array_eval.h"
#include "functions/text_split.h"

namespace cmx::formula {
namespace eval_text_test {

using namespace testing;

using Case = FormulaCase;

// One generated row: a formula and the value it should give. The kind letter decides which value
// field AgreeWithPythonStrings reads, and the other field is ignored; for 'E' both are ignored.
struct TextCase {
  const char* formula;
  char kind;  // 'T' text, 'N' number, 'B' bool, 'E' "#VALUE!"
  const char* text;
  // The expected number itself for kind 'N'. For kind 'B' it carries the truth value: 0 stands for
  // FALSE and anything else for TRUE.
  double number;
};

#include "eval_text_cases.inc"

// The expected errors are built once here and compared by value in the tables below. #VALUE! is by
// far the commonest, since a wrong argument count, an out-of-range number and an over-long text
// all give it.
const CellValue kValue = err(CellErrorCode::Value);
const CellValue kNa = err(CellErrorCode::NA);
const CellValue kDiv0 = err(CellErrorCode::Div0);

// Counts copies of the piece, not bytes or characters. With a four-byte emoji and 32,767 times the
// result is 131,068 bytes but still 32,767 characters, which is what the length limit tests rely
// on.
std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Runs the generated rows against one workbook with no cells set, so a row has to carry its inputs
// as literals inside the formula.
TEST(TextFunctions, AgreeWithPythonStrings) {
  Workbook wb;
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.formula);
    // The last branch catches 'E' and also a letter that is none of the others, so a mistyped kind
    // in a generated row shows up as an expected #VALUE! and not as a build error.
    const CellValue want = c.kind == 'T'   ? txt(c.text)
                           : c.kind == 'N' ? num(c.number)
                           : c.kind == 'B' ? boolean(c.number != 0)
                                           : kValue;
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports each
    // failing row, with its formula from the trace.
    EXPECT_TRUE(same_value(wb.eval(c.formula), want));
  }
}

// LEN counts Unicode code points: an emoji is 1 although it takes four bytes in UTF-8 and two
// units in UTF-16, and a letter with a separate accent is 2. No normalising or grouping into
// visible characters takes place.
TEST(TextLen, Table) {
  Workbook wb;
  // A1 holds exactly the longest text allowed and A2 one character more. They are set straight
  // into the cells because a formula such as REPT would refuse to build the longer one.
  wb.set(0, "A1", txt(repeat("a", 32767)));
  wb.set(0, "A2", txt(repeat("a", 32768)));
  wb.set(0, "A3", txt(repeat("😀", 32767)));  // 65,534 UTF-16 units, still below the limit
  // The argument is turned into text first, so 1/4 and TRUE have the length of what they display
  // as, and a cell that was not set counts as empty text.
  const Case cases[] = {
      {"LEN(\"\")", num(0)},
      {"LEN(\"abc\")", num(3)},
      {"LEN(1/4)", num(4)},  // "0.25"
      {"LEN(TRUE)", num(4)},
      {"LEN(Z99)", num(0)},
      {"LEN(\"é\")", num(1)},
      {"LEN(\"e\xCC\x81\")", num(2)},  // e + combining acute: two characters
      {"LEN(\"日本語\")", num(3)},
      {"LEN(\"😀\")", num(1)},
      {"LEN(\"a😀b\")", num(3)},
      {"LEN(A1)", num(32767)},
      {"LEN(A2)", kValue},
      {"LEN(A3)", num(32767)},
      {"LEN(1/0)", kDiv0},
      {"LEN()", kValue},
      {"LEN(\"a\",\"b\")", kValue},
  };
  run_cases(wb, cases);
}

// Slices are cut between code points, so an emoji is not broken, but a combining accent can be
// separated from its letter: RIGHT of e plus accent with count 1 returns the accent alone.
TEST(TextLeftRightMid, Table) {
  Workbook wb;
  // Counts are truncated (2.9 takes 2) and capped at the text's length, so 1E300 means the whole
  // rest and must not overflow in a conversion to an integer. A negative count is an error, while
  // 0 gives empty text. MID starts at 1: a start of 0 is an error, but a start past the end gives
  // empty text. LEFT with no second argument takes 1 character, unlike the empty argument after a
  // comma.
  const Case cases[] = {
      {"LEFT(\"abc\")", txt("a")},
      {"LEFT(\"abc\",0)", txt("")},
      {"RIGHT(\"abc\",10)", txt("abc")},
      {"LEFT(\"abc\",-1)", kValue},
      {"RIGHT(\"abc\",-1)", kValue},
      {"LEFT(\"abc\",2.9)", txt("ab")},
      {"LEFT(\"abc\",1E300)", txt("abc")},
      {"LEFT(\"abc\",)", txt("")},  // an omitted count is the empty value, 0
      {"LEFT(\"\",3)", txt("")},
      {"LEFT(12345,2)", txt("12")},
      {"RIGHT(TRUE,2)", txt("UE")},
      {"LEFT(\"😀b\",1)", txt("😀")},
      {"RIGHT(\"a😀\",1)", txt("😀")},
      {"LEFT(\"日本語\",2)", txt("日本")},
      {"RIGHT(\"e\xCC\x81\",1)", txt("\xCC\x81")},
      {"LEFT(\"abc\",\"x\")", kValue},
      {"LEFT(1/0,1)", kDiv0},
      {"LEFT(\"abc\",NA())", kNa},
      {"LEFT()", kValue},
      {"RIGHT(\"a\",1,1)", kValue},
      {"MID(\"abc\",4,1)", txt("")},
      {"MID(\"abc\",0,1)", kValue},
      {"MID(\"abc\",2,0)", txt("")},
      {"MID(\"abc\",2,-1)", kValue},
      {"MID(\"abc\",2,1E300)", txt("bc")},
      {"MID(\"abc\",1E300,1)", txt("")},
      {"MID(\"a😀b日\",2,2)", txt("😀b")},
      {"MID(\"日本語\",3,5)", txt("語")},
      {"MID(\"abc\",0,1/0)", kDiv0},  // both numbers are read before either is tested
      {"MID(\"abc\",NA(),1/0)", kNa},
      {"MID(\"abc\",2)", kValue},
  };
  run_cases(wb, cases);
}

// FIND compares exactly; SEARCH ignores case and reads wildcards. Both return a 1-based position
// counted in characters from the start of the whole text, even when a start position is given:
// FIND of b in 😀ab😀b from 4 is 5, not 2.
TEST(TextFindSearch, Table) {
  Workbook wb;
  // The start may be one past the end only for an empty needle: FIND of "" in abc from 4 gives 4,
  // but 5 with a real needle is #VALUE!. The start also skips earlier matches: b*d in abcbd from 3
  // passes over the b at 2 and reports 4. A pattern's position is where its first character
  // matched, so b?n*n? in abanana takes b, a, n, a, n, a and reports 2.
  const Case cases[] = {
      {"FIND(\"\",\"abc\")", num(1)},
      {"FIND(\"\",\"abc\",4)", num(4)},
      {"FIND(\"\",\"\")", num(1)},
      {"FIND(\"a\",\"abc\",5)", kValue},
      {"FIND(\"a\",\"abc\",0)", kValue},
      {"FIND(\"B\",\"abc\")", kValue},
      {"SEARCH(\"B\",\"abc\")", num(2)},
      {"SEARCH(\"b*\",\"ab*c\")", num(2)},
      {"SEARCH(\"a?\",\"abc\")", num(1)},
      // SEARCH's wildcards: "*" any run, "?" one character, "~" the next itself.
      {"SEARCH(\"n*a\",\"banana\")", num(3)},
      {"SEARCH(\"~*\",\"a*b\")", num(2)},
      {"SEARCH(\"~?\",\"a?b\")", num(2)},
      {"SEARCH(\"?a\",\"banana\")", num(1)},
      {"SEARCH(\"a*c\",\"xaybc\")", num(2)},
      {"SEARCH(\"*b\",\"ab\")", num(1)},
      {"SEARCH(\"A?C\",\"xabc\")", num(2)},
      {"SEARCH(\"b*d\",\"abcbd\",3)", num(4)},
      {"SEARCH(\"a~\",\"xa~\")", num(2)},  // a closing "~" is itself
      {"SEARCH(\"z*\",\"banana\")", kValue},
      {"SEARCH(\"b?n*n?\",\"abanana\")", num(2)},
      {"SEARCH(\"é?\",\"Café au\")", num(4)},
      {"FIND(\"*\",\"a*b\")", num(2)},  // FIND has no wildcards
      {"FIND(\"~\",\"a~b\")", num(2)},
      {"FIND(\"a\",\"aXa\",2)", num(3)},
      {"FIND(\"c\",\"abc\",3)", num(3)},
      {"FIND(\"語\",\"日本語\")", num(3)},
      {"FIND(\"b\",\"😀ab\")", num(3)},
      {"FIND(\"b\",\"😀ab😀b\",4)", num(5)},
      {"SEARCH(\"É\",\"café\")", num(4)},
      {"FIND(\"É\",\"café\")", kValue},
      {"SEARCH(\"\xCC\x81\",\"cafe\xCC\x81\")", num(5)},
      // Positions count the lower-cased text: İ lower-cases to i and a dot.
      {"SEARCH(\"x\",\"İx\")", num(3)},
      {"SEARCH(\"SS\",\"straße\")", kValue},  // lower-casing does not fold ß
      {"FIND(1,12341)", num(1)},
      {"FIND(\"a\",\"abc\",\"x\")", kValue},
      {"FIND(1/0,\"abc\")", kDiv0},
      {"FIND(\"a\",NA())", kNa},
      {"FIND(\"a\")", kValue},
      {"SEARCH(\"a\",\"b\",1,1)", kValue},
  };
  run_cases(wb, cases);
}

// The optional arguments are, in order, which occurrence, whether to ignore case, whether the
// text's end counts as a delimiter, and what to return when nothing is found. Without the last one
// a miss is #N/A; an occurrence of 0 is #VALUE! instead.
TEST(TextBeforeAfter, Table) {
  Workbook wb;
  // A negative occurrence counts from the right: in a-b-c, -1 is the second dash, so TEXTBEFORE
  // gives a-b, and -3 asks for one more than there are. With the end counting as a delimiter,
  // occurrence -1 is that end, so TEXTBEFORE of a-b returns all of it. Matches are taken left to
  // right without sharing characters: in aaa the first aa uses two, and the single a left cannot
  // make a second. An empty delimiter matches at the very front.
  const Case cases[] = {
      {"TEXTBEFORE(\"a-b-c\",\"-\")", txt("a")},
      {"TEXTAFTER(\"a-b-c\",\"-\")", txt("b-c")},
      {"TEXTBEFORE(\"a-b-c\",\"-\",-1)", txt("a-b")},
      {"TEXTAFTER(\"a-b-c\",\"-\",2)", txt("c")},
      {"TEXTAFTER(\"a-b-c\",\"-\",-2)", txt("b-c")},
      {"TEXTBEFORE(\"a-b-c\",\"-\",-3)", kNa},
      {"TEXTBEFORE(\"a-b\",\"-\",3)", kNa},
      {"TEXTBEFORE(\"a-b\",\"-\",3,0,0,\"none\")", txt("none")},
      {"TEXTBEFORE(\"a-b\",\"x\",1,0,0,5)", num(5)},  // returned as it is
      {"TEXTBEFORE(\"a-b\",\"x\",1,0,0,1/0)", kDiv0},
      {"TEXTBEFORE(\"a-b\",\"-\",1,0,0,1/0)", txt("a")},  // only evaluated when needed
      {"TEXTBEFORE(\"a-b\",\"x\",,,,)", kNa},
      {"TEXTBEFORE(\"a-b\",\"-\",,,,)", txt("a")},
      {"TEXTBEFORE(\"aaa\",\"aa\",2)", kNa},  // occurrences never overlap
      {"TEXTBEFORE(\"abc\",\"x\",1,0,1)", txt("abc")},
      {"TEXTAFTER(\"abc\",\"x\",1,0,1)", txt("")},
      {"TEXTBEFORE(\"a-b\",\"-\",-1,0,1)", txt("a-b")},
      {"TEXTBEFORE(\"abc\",\"\")", txt("")},
      {"TEXTAFTER(\"abc\",\"\")", txt("abc")},
      {"TEXTAFTER(\"abc\",\"\",0)", kValue},
      {"TEXTBEFORE(\"a-b\",\"-\",0)", kValue},
      {"TEXTAFTER(\"aXb\",\"x\")", kNa},
      {"TEXTAFTER(\"aXb\",\"x\",1,1)", txt("b")},
      {"TEXTAFTER(\"a-b\",\"-\",-1E300)", kNa},
      {"TEXTBEFORE(\"日本-語\",\"-\")", txt("日本")},
      {"TEXTAFTER(\"日本😀語😀\",\"😀\")", txt("語😀")},
      {"TEXTAFTER(\"StraßeÄb\",\"ä\",1,1)", txt("b")},
      {"TEXTBEFORE(\"xΣy\",\"σ\",1,1)", txt("x")},
      {"TEXTBEFORE(\"xΣy\",\"σ\")", kNa},
      // İ lower-cases to two characters; a match ending inside them is none.
      {"TEXTAFTER(\"aİb\",\"i\",1,1)", kNa},
      {"TEXTAFTER(\"aİb\",\"İ\",1,1)", txt("b")},
      {"TEXTAFTER(\"a-b\",\"-\",\"x\")", kValue},
      {"TEXTAFTER(\"a-b\",NA())", kNa},
      {"TEXTBEFORE(\"a\")", kValue},
      {"TEXTBEFORE(\"a\",\"b\",1,0,0,1,1)", kValue},
  };
  run_cases(wb, cases);
}

// EXACT compares code points after turning both sides into text, so the number 1 equals "1", but é
// as one character differs from e plus accent. When both arguments are errors the left one is
// returned.
TEST(TextExactCodeCharT, Table) {
  Workbook wb;
  // A text cell for T to read through a reference. Z99 is left unset so that T of an empty cell
  // can be compared with it.
  wb.set(0, "A1", txt("cell"));
  // CODE gives the full code point of the first character, so an emoji returns 128512, while CHAR
  // takes just single-byte numbers: it truncates first (65.9 is 65), refuses 0 and 256 and still
  // accepts 255. T keeps text, turns numbers and booleans into empty text and passes errors on.
  const Case cases[] = {
      {"EXACT(\"A\",\"a\")", boolean(false)},
      {"EXACT(1,\"1\")", boolean(true)},
      {"EXACT(\"\",\"\")", boolean(true)},
      {"EXACT(\"é\",\"e\xCC\x81\")", boolean(false)},
      {"EXACT(\"日本\",\"日本\")", boolean(true)},
      {"EXACT(1/0,NA())", kDiv0},
      {"EXACT(\"a\",NA())", kNa},
      {"EXACT(\"a\")", kValue},
      {"CODE(\"\")", kValue},
      {"CODE(\"A\")", num(65)},
      {"CODE(\"€\")", num(8364)},
      {"CODE(\"é\")", num(233)},
      {"CODE(\"😀x\")", num(128512)},
      {"CODE(1)", num(49)},
      {"CODE(NA())", kNa},
      {"CHAR(0)", kValue},
      {"CHAR(256)", kValue},
      {"CHAR(65.9)", txt("A")},
      {"CHAR(233)", txt("é")},
      {"CHAR(255)", txt("ÿ")},
      {"LEN(CHAR(128))", num(1)},
      {"CHAR(\"x\")", kValue},
      {"CHAR()", kValue},
      {"T(5)", txt("")},
      {"T(\"x\")", txt("x")},
      {"T(TRUE)", txt("")},
      {"T(Z99)", txt("")},
      {"T(A1)", txt("cell")},
      {"T(1/0)", kDiv0},
      {"T()", kValue},
  };
  run_cases(wb, cases);
}

// Both functions must hold their result to 32,767 characters, and the length is counted in
// characters: swapping 32,767 letters for as many emoji still fits although the bytes quadruple.
TEST(TextSubstituteReplace, Table) {
  Workbook wb;
  // SUBSTITUTE is case-sensitive and takes matches left to right without overlap, so aaaa with aa
  // replaced by b is bb. An occurrence past the last match leaves the text as it was, but 0 is an
  // error, unless the text to replace is empty, which returns before the occurrence is looked at.
  // The limit is tested on both sides: 16,383 doubled is 32,766 and fits, 16,384 doubled is 32,768
  // and does not. REPLACE with a start past the end appends.
  const Case cases[] = {
      {"SUBSTITUTE(\"aaa\",\"a\",\"b\")", txt("bbb")},
      {"SUBSTITUTE(\"aaa\",\"a\",\"b\",2)", txt("aba")},
      {"SUBSTITUTE(\"aaa\",\"a\",\"b\",4)", txt("aaa")},
      {"SUBSTITUTE(\"aaa\",\"a\",\"b\",0)", kValue},
      {"SUBSTITUTE(\"abc\",\"\",\"x\",0)", txt("abc")},
      {"SUBSTITUTE(\"abc\",\"\",\"x\",1/0)", txt("abc")},  // not evaluated
      {"SUBSTITUTE(\"aaaa\",\"aa\",\"b\")", txt("bb")},
      {"SUBSTITUTE(\"Aa\",\"a\",\"x\")", txt("Ax")},
      {"SUBSTITUTE(\"\",\"a\",\"x\")", txt("")},
      {"SUBSTITUTE(\"日本日本\",\"日\",\"月\")", txt("月本月本")},
      {"SUBSTITUTE(\"😀a😀\",\"😀\",\"\",2)", txt("😀a")},
      {"SUBSTITUTE(\"cafe\xCC\x81\",\"e\",\"E\")", txt("cafE\xCC\x81")},
      {"SUBSTITUTE(\"a\",\"a\",\"b\",\"x\")", kValue},
      {"SUBSTITUTE(\"a\",\"a\")", kValue},
      {"SUBSTITUTE(NA(),1/0,\"b\")", kNa},
      {"LEN(SUBSTITUTE(REPT(\"a\",16383),\"a\",\"bb\"))", num(32766)},
      {"LEN(SUBSTITUTE(REPT(\"a\",32767),\"a\",\"😀\"))", num(32767)},
      {"SUBSTITUTE(REPT(\"a\",16384),\"a\",\"bb\")", kValue},
      {"REPLACE(\"abcdef\",3,2,\"XY\")", txt("abXYef")},
      {"REPLACE(\"abc\",10,1,\"X\")", txt("abcX")},
      {"REPLACE(\"abc\",0,1,\"X\")", kValue},
      {"REPLACE(\"abc\",1,-1,\"X\")", kValue},
      {"REPLACE(\"abc\",2,0,\"X\")", txt("aXbc")},
      {"REPLACE(\"abc\",2,1E300,\"\")", txt("a")},
      {"REPLACE(\"日本語\",2,1,\"😀\")", txt("日😀語")},
      {"REPLACE(\"\",1,1,\"é\")", txt("é")},
      {"REPLACE(\"abc\",1/0,1,NA())", kDiv0},
      {"REPLACE(\"abc\",0,1,NA())", kNa},  // every argument is read before the tests
      {"LEN(REPLACE(REPT(\"a\",32767),1,1,\"b\"))", num(32767)},
      {"REPLACE(REPT(\"a\",32767),1,0,\"b\")", kValue},
      {"REPLACE(\"a\",1,1)", kValue},
  };
  run_cases(wb, cases);
}

// The limit applies to the result's length, not to the count, so a million repeats of an empty
// text are fine while 16,384 repeats of two characters are one character too many.
TEST(TextRept, Table) {
  Workbook wb;
  // The sign of the count is tested even for empty text, which is why REPT of "" with -1 is still
  // #VALUE!. A fractional count is truncated, so 2.9 repeats twice.
  const Case cases[] = {
      {"REPT(\"ab\",0)", txt("")},
      {"REPT(\"ab\",3)", txt("ababab")},
      {"REPT(\"é\",2.9)", txt("éé")},
      {"REPT(\"\",1000000)", txt("")},
      {"REPT(\"\",-1)", kValue},
      {"REPT(\"ab\",-1)", kValue},
      {"REPT(\"a\",32768)", kValue},
      {"LEN(REPT(\"a\",32767))", num(32767)},
      {"LEN(REPT(\"😀\",32767))", num(32767)},
      {"REPT(\"😀\",32768)", kValue},
      {"REPT(\"ab\",16384)", kValue},
      {"REPT(\"ab\",1E300)", kValue},  // refused before anything is built
      {"REPT(1/0,1)", kDiv0},
      {"REPT(\"a\")", kValue},
  };
  run_cases(wb, cases);
}

// Text that a formula builds is paid for from a byte budget kept in the context's shared state.
// The two halves put the budget one byte short and then exactly right, so an off-by-one in the
// comparison fails one of them.
TEST(TextRept, ChargesTheByteBudget) {
  Workbook wb;
  EvalContext ctx = wb.context();
  // The literal "abc" costs its 3 bytes; the repeat then needs 12 more.
  ctx.shared->bytes_left = 3 + 11;
  // Running out of budget is #NUM!, which keeps it apart from the #VALUE! of a text that is too
  // long.
  EXPECT_TRUE(same_value(wb.eval("REPT(\"abc\",4)", ctx), err(CellErrorCode::Num)));
  EXPECT_TRUE(ctx.shared->limited);
  // A refused charge takes nothing: 14 bytes less 3 for the literal leaves 11, not 0 and not a
  // wrapped-around number.
  EXPECT_EQ(ctx.shared->bytes_left, 11u);
  // A fresh context is needed, because the first one has its limited flag set and its budget
  // partly spent.
  EvalContext fits = wb.context();
  fits.shared->bytes_left = 3 + 12;
  EXPECT_TRUE(same_value(wb.eval("REPT(\"abc\",4)", fits), txt("abcabcabcabc")));
  EXPECT_FALSE(fits.shared->limited);
  // 15 less 3 less 12 is 0, so spending the last byte is allowed and does not count as hitting the
  // limit.
  EXPECT_EQ(fits.shared->bytes_left, 0u);
}

// A text function reads a referenced cell where it is stored: the argument
// is what the cell's value gives, charged as reading the value is, and a
// result that is the whole argument keeps the text alive on its own.
TEST(TextArguments, ReadCellsAsTheirValues) {
  // Two sheets are needed: Sheet2!B1 has to resolve, and Sheet3 has to be missing so that the
  // reference gives #REF!.
  Workbook wb(2);
  wb.set(0, "A1", txt("abc"));
  wb.set(0, "A2", num(1.5));
  wb.set(0, "A3", boolean(true));
  wb.set(0, "A4", kNa);
  // A5 is skipped on purpose so that LEN(A5) reads an empty cell, and A6 is one character over the
  // limit, so that merely reading it as an argument gives #VALUE!.
  wb.set(0, "A6", txt(repeat("a", 32768)));
  wb.set(1, "B1", txt("x-y"));
  // The same cell may serve as two arguments at once: in abc, replacing b with the cell's own abc
  // gives a, abc, c, that is aabcc.
  const Case cases[] = {
      {"LEN(A1)", num(3)},
      {"LEFT(A1,9)", txt("abc")},
      {"LEFT(A2,2)", txt("1.")},
      {"LOWER(A3)", txt("true")},
      {"LEN(A4)", kNa},
      {"LEN(A5)", num(0)},
      {"LEN(A6)", kValue},
      {"FIND(\"b\",A1)", num(2)},
      {"SUBSTITUTE(A1,\"b\",A1)", txt("aabcc")},
      {"SUBSTITUTE(Sheet2!B1,\"-\",A1)", txt("xabcy")},
      {"LEN(Sheet3!B1)", err(CellErrorCode::Ref)},
  };
  run_cases(wb, cases);

  // LEN returns a number, yet reading its argument costs the cell's 3 bytes, so a budget of 2 must
  // stop it and stay at 2.
  EvalContext short_of = wb.context();
  short_of.shared->bytes_left = 2;
  EXPECT_TRUE(same_value(wb.eval("LEN(A1)", short_of), err(CellErrorCode::Num)));
  EXPECT_TRUE(short_of.shared->limited);
  EXPECT_EQ(short_of.shared->bytes_left, 2u);
  EvalContext fits = wb.context();
  fits.shared->bytes_left = 3;
  EXPECT_TRUE(same_value(wb.eval("LEN(A1)", fits), num(3)));
  EXPECT_FALSE(fits.shared->limited);
  EXPECT_EQ(fits.shared->bytes_left, 0u);

  // Asking for 9 characters of a 3-character text makes the result the whole argument, the case in
  // which the text can be shared instead of copied.
  const CellValue whole = wb.eval("LEFT(A1,9)");
  // CellKey{0, 0} is A1. This is a reference into the sheet's own map, so it has to be used before
  // A1 is set again below.
  const CellValue& stored = wb.model.sheets[0].cells.find(model::CellKey{0, 0})->second.value;
  EXPECT_TRUE(whole.shared_text().same_storage(stored.shared_text()));
  // Overwriting the cell shows that the earlier result owns a share of the old text and does not
  // merely point into the cell.
  wb.set(0, "A1", txt("replaced"));
  EXPECT_TRUE(same_value(whole, txt("abc")));
}

// Arguments are joined in order, and the first error met is the result. Unlike a text that is too
// long, which gives #VALUE!, a cell's error comes through unchanged.
TEST(TextConcatenate, Table) {
  Workbook wb;
  // A1:B2 is filled so that the reading order shows: row by row it is 日, 2, TRUE, while column by
  // column it would be 日, TRUE, 2. B2 stays empty and adds nothing.
  wb.set(0, "A1", txt("日"));
  wb.set(0, "B1", num(2));
  wb.set(0, "A2", boolean(true));
  wb.set(0, "C5", err(CellErrorCode::Ref));
  // D1 is already at the limit, so adding an empty text still fits and adding one letter does not.
  wb.set(0, "D1", txt(repeat("x", 32767)));
  const Case cases[] = {
      {"CONCATENATE()", txt("")},
      {"CONCATENATE(1,TRUE,\"x\")", txt("1TRUEx")},
      {"CONCAT(\"日\",\"😀\",\"e\xCC\x81\")", txt("日😀e\xCC\x81")},
      {"CONCATENATE(A1:B2)", txt("日2TRUE")},
      {"CONCATENATE(A1:B2,\"|\",A:A)", txt("日2TRUE|日TRUE")},
      {"CONCATENATE(C1:C5)", err(CellErrorCode::Ref)},
      {"CONCATENATE(\"a\",1/0,NA())", kDiv0},
      {"CONCATENATE(D1,\"\")", txt(repeat("x", 32767))},
      {"CONCATENATE(D1,\"b\")", kValue},
      {"CONCATENATE(D1,1/0)", kDiv0},
  };
  run_cases(wb, cases);
}

// A whole-column reference must not walk down to the sheet's last row, which would use up the cell
// budget for nothing.
TEST(TextConcatenate, ReadsOnlyTheUsedRowsOfAWholeColumn) {
  Workbook wb;
  wb.set(0, "A3", txt("c"));
  EvalContext ctx = wb.context();
  EXPECT_TRUE(same_value(wb.eval("CONCATENATE(A:A)", ctx), txt("c")));
  // The lowest used row is 3, so three cells are charged: A3 and the two empty ones above it.
  EXPECT_EQ(ctx.shared->cells_left, kFormulaCellBudget - 3);
}

// The second argument says whether empty values are skipped. When they are not, each one still
// brings its delimiter, so a, empty, b joined by a dash is a--b.
TEST(TextJoin, Table) {
  Workbook wb;
  wb.set(0, "A1", txt("a"));
  wb.set(0, "A3", txt("c"));
  wb.set(0, "B1", txt(""));
  wb.set(0, "D2", err(CellErrorCode::Null));
  // The delimiters are all read first, so an error in the second one is returned even though
  // joining two values needs just the first. The flag converts as a boolean does: the text "1"
  // works and "yes" is #VALUE!. At the limit, 32,766 letters and one empty value make 32,767
  // characters with the dash, and a second empty value makes 32,768. A whole column kept with its
  // empties needs over a million commas, so it fails, while with an empty delimiter it is simply
  // ac.
  const Case cases[] = {
      {"TEXTJOIN(\"-\",TRUE,\"a\",\"\",\"b\")", txt("a-b")},
      // Delimiters in turn, the first again after the last.
      {"TEXTJOIN({\",\",\";\"},TRUE,\"a\",\"b\",\"c\")", txt("a,b;c")},
      {"TEXTJOIN({\",\",\";\"},TRUE,\"a\",\"b\",\"c\",\"d\",\"e\")", txt("a,b;c,d;e")},
      {"TEXTJOIN({\"-\",1/0},TRUE,\"a\",\"b\")", kDiv0},
      {"TEXTJOIN(\"-\",FALSE,\"a\",\"\",\"b\")", txt("a--b")},
      {"TEXTJOIN(\"-\",FALSE,\"\",\"b\")", txt("-b")},
      {"TEXTJOIN(\"-\",\"yes\",\"a\")", kValue},
      {"TEXTJOIN(\"-\",\"1\",\"a\",\"b\")", txt("a-b")},
      {"TEXTJOIN(\"-\",,\"a\",\"b\")", txt("a-b")},
      {"TEXTJOIN(\"-\",,\"a\",\"\",\"b\")", txt("a--b")},  // omitted is FALSE
      {"TEXTJOIN(\",\",,A1:A3)", txt("a,,c")},
      {"TEXTJOIN(\"、\",TRUE,\"日\",\"\",\"本\")", txt("日、本")},
      {"TEXTJOIN(\"😀\",FALSE,1,TRUE)", txt("1😀TRUE")},
      {"TEXTJOIN(\",\",TRUE,A1:A3)", txt("a,c")},
      {"TEXTJOIN(\",\",FALSE,A1:A3)", txt("a,,c")},
      {"TEXTJOIN(\",\",TRUE,A:A)", txt("a,c")},
      // The rows below the used area join as empty cells, each with a comma.
      {"TEXTJOIN(\",\",FALSE,A:A)", kValue},
      {"TEXTJOIN(\"\",FALSE,A:A)", txt("ac")},
      {"TEXTJOIN(\",\",FALSE,D1:D3)", err(CellErrorCode::Null)},
      {"TEXTJOIN(\",\",1/0,\"a\")", kDiv0},
      {"TEXTJOIN(NA(),1/0,\"a\")", kNa},
      {"TEXTJOIN(\",\",TRUE)", kValue},
      {"LEN(TEXTJOIN(\"-\",FALSE,REPT(\"a\",32766)))", num(32766)},
      {"LEN(TEXTJOIN(\"-\",FALSE,REPT(\"a\",32766),\"\"))", num(32767)},
      {"TEXTJOIN(\"-\",FALSE,REPT(\"a\",32766),\"\",\"\")", kValue},
  };
  run_cases(wb, cases);
}

// Empty cells beyond the used area are not read one by one, yet they must add the same delimiters
// as if they had been. A row has 16,384 columns, few enough for the result to fit, so the exact
// count can be checked here.
TEST(TextJoin, WholeRowCutCellsEachBringADelimiter) {
  // A1="" (a text), C1="c": three used columns, 16,381 cut off.
  Workbook wb;
  wb.set(0, "A1", txt(""));
  wb.set(0, "C1", txt("c"));
  // The used part is two commas and the c, 3 characters, and each of the 16,381 columns after it
  // adds one comma.
  EXPECT_TRUE(same_value(wb.eval("LEN(TEXTJOIN(\",\",FALSE,1:1))"), num(3 + 16381)));
  // The front of the result shows that the used cells come first and the extra delimiters follow
  // them.
  EXPECT_TRUE(same_value(wb.eval("LEFT(TEXTJOIN(\",\",FALSE,1:1),4)"), txt(",,c,")));
  // Two-character delimiters: 2 + 2 + 1 + 2 x 16,381 = 32,767 characters,
  // the most a text may hold; one more empty value is one delimiter too many.
  EXPECT_TRUE(same_value(wb.eval("LEN(TEXTJOIN(\",,\",FALSE,1:1))"), num(32767)));
  EXPECT_TRUE(same_value(wb.eval("TEXTJOIN(\",,\",FALSE,1:1,\"\")"), kValue));
  // When empties are skipped, neither the empty text in A1, the unused columns nor the extra
  // argument adds a delimiter, so just the c remains.
  EXPECT_TRUE(same_value(wb.eval("LEN(TEXTJOIN(\",,\",TRUE,1:1,\"\"))"), num(1)));
  EXPECT_TRUE(same_value(wb.eval("TEXTJOIN(\",\",TRUE,1:1)"), txt("c")));
}

// Some literals are split in two, such as "\xC2\xA0" "a", because a hex escape takes in as many
// hex digits as follow: without the split, the letter a or c would become part of the escape.
TEST(TextTrimCleanCase, Table) {
  Workbook wb;
  // TRIM touches the plain space alone, so the runs on either side of a tab shrink separately and
  // the tab stays. CLEAN drops the control characters, including 127 to 159, and keeps 160. PROPER
  // capitalises a letter that follows a non-letter, hence O'Neil and 2Nd. It turns ß into SS,
  // whereas UPPER keeps ß and so never lengthens that text. LOWER gives a sigma that closes a word
  // its final form.
  const Case cases[] = {
      {"TRIM(\"  a   b  \")", txt("a b")},
      {"TRIM(\"a  \t  b\")", txt("a \t b")},
      {"TRIM(\" \t \")", txt("\t")},
      {"TRIM(\"   \")", txt("")},
      {"TRIM(\"\")", txt("")},
      {"TRIM(\" 日本  語 \")", txt("日本 語")},
      {"TRIM(\"\xC2\xA0" "a \xC2\xA0\")", txt("\xC2\xA0" "a \xC2\xA0")},  // no-break spaces stay
      {"TRIM(1/0)", kDiv0},
      {"TRIM(\"a\",\"b\")", kValue},
      {"CLEAN(\"a\nb\xC2\x85" "c\xC2\xA0\")", txt("abc\xC2\xA0")},
      {"CLEAN(CHAR(7)&\"x\"&CHAR(127)&CHAR(159)&CHAR(160))", txt("x\xC2\xA0")},
      {"CLEAN(\"😀\xC2\x9F日\")", txt("😀日")},
      {"CLEAN(\"\")", txt("")},
      {"PROPER(\"hello wORLD\")", txt("Hello World")},
      {"PROPER(\"o'neil 2nd\")", txt("O'Neil 2Nd")},
      {"PROPER(\"ß\")", txt("SS")},
      {"PROPER(\"élan VITAL\")", txt("Élan Vital")},
      {"PROPER(\"ǆemal\")", txt("Ǆemal")},  // upper case, not title case
      {"PROPER(\"日ABC\")", txt("日abc")},   // ideographs are letters
      {"PROPER(\"a😀b\")", txt("A😀B")},
      {"PROPER(\"e\xCC\x81t\xC3\xA9\")", txt("E\xCC\x81T\xC3\xA9")},  // a combining mark is no letter
      {"PROPER(\"\")", txt("")},
      {"UPPER(\"straße\")", txt("STRAßE")},  // ß has no single upper case
      {"LOWER(\"ΟΔΟΣ\")", txt("οδος")},
      {"LOWER(\"ΟΔΟΣ ΟΔΟΣ\")", txt("οδος οδος")},
      {"UPPER(\"é日😀\")", txt("É日😀")},
      {"LOWER(\"İ\")", txt("i\xCC\x87")},
      {"LOWER(TRUE)", txt("true")},
      {"UPPER(\"\")", txt("")},
      {"LEN(UPPER(REPT(\"ß\",16383)))", num(16383)},
      {"UPPER(NA())", kNa},
      {"LOWER()", kValue},
  };
  run_cases(wb, cases);
}

// VALUE reads text the way a cell entry would be read, while NUMBERVALUE is told its separators
// and is looser about where they stand: 12,5 is 125 there, but 12,34 is an error for VALUE.
TEST(TextValue, Table) {
  Workbook wb;
  // Each percent sign divides by 100, so 5%% is 0.0005, and 10:30 is the fraction of a day, 10.5 /
  // 24 = 0.4375. Dates are read month first, so 1/2/2024 is 2 January, serial 45293. Parentheses
  // negate the amount and cannot be combined with a minus sign. NUMBERVALUE uses just the first
  // character of a separator, so ";x" acts as a semicolon, and an empty one is an error.
  const Case cases[] = {
      {"VALUE(\" 12 \")", num(12)},
      {"VALUE(\"50%\")", num(0.5)},
      {"VALUE(\"5%%\")", num(0.05 / 100)},
      {"VALUE(\"1 1/2\")", num(1.5)},
      {"VALUE(\"10:30\")", num(0.4375)},
      {"VALUE(TRUE)", kValue},
      {"VALUE(5)", num(5)},
      // What a spreadsheet shows reads back: amounts, dates and times.
      {"VALUE(\"1,234.5\")", num(1234.5)},
      {"VALUE(\"1,234,567\")", num(1234567)},
      {"VALUE(\"1,234.5%\")", num(12.345)},
      {"VALUE(\"$1,000\")", num(1000)},
      {"VALUE(\"-$1,000\")", num(-1000)},
      {"VALUE(\"$-1,000\")", num(-1000)},
      {"VALUE(\"$ 12\")", num(12)},
      {"VALUE(\"12$\")", num(12)},
      {"VALUE(\"$.5\")", num(0.5)},
      {"VALUE(\"(1,000)\")", num(-1000)},
      {"VALUE(\"($1,000.50)\")", num(-1000.5)},
      {"VALUE(\"(5)\")", num(-5)},
      {"VALUE(\"2024-01-15\")", num(45306)},
      {"VALUE(\"1/2/2024\")", num(45293)},
      {"VALUE(\"Jan 2, 2024\")", num(45293)},
      {"VALUE(\"1/2/2024 10:30\")", num(45293.4375)},
      // Groups of three only; one sign; no exponent or percent on an amount.
      {"VALUE(\"12,34\")", kValue},
      {"VALUE(\"1, 234\")", kValue},
      {"VALUE(\",123\")", kValue},
      {"VALUE(\"1,\")", kValue},
      {"VALUE(\"$\")", kValue},
      {"VALUE(\"(-5)\")", kValue},
      {"VALUE(\"-(5)\")", kValue},
      {"VALUE(\"$1e3\")", kValue},
      {"VALUE(\"$1,000%\")", kValue},
      {"VALUE(\"\xE2\x82\xAC" "12\")", kValue},
      {"VALUE(\"1/2/2024 10:3x\")", kValue},
      {"VALUE(\"TRUE\")", kValue},
      {"VALUE(\"\")", kValue},
      {"VALUE(\"\xC2\xA0" "12\xE3\x80\x80\")", num(12)},  // Unicode white space trimmed
      {"VALUE(\"1e400\")", kValue},
      {"VALUE(1/0)", kDiv0},
      {"VALUE()", kValue},
      {"NUMBERVALUE(\"1.234,5\",\",\",\".\")", num(1234.5)},
      {"NUMBERVALUE(\"1 234.5\")", num(1234.5)},
      {"NUMBERVALUE(\"1\xC2\xA0" "234\")", num(1234)},
      {"NUMBERVALUE(\"12,5\")", num(125)},
      {"NUMBERVALUE(\"1.5\",\".\",\".\")", kValue},
      {"NUMBERVALUE(\"1,5\",\",\",\",\")", kValue},
      {"NUMBERVALUE(\"1,5\",\",\")", num(15)},
      {"NUMBERVALUE(\"1\",\"\")", kValue},
      {"NUMBERVALUE(\"3;5\",\";x\")", num(3.5)},
      {"NUMBERVALUE(\"3€5\",\"€\")", num(3.5)},
      {"NUMBERVALUE(\"25%\")", num(0.25)},
      {"NUMBERVALUE(\"x\")", kValue},
      {"NUMBERVALUE(\"1\",NA(),1/0)", kNa},
      {"NUMBERVALUE(\"1\",\".\",\",\",1)", kValue},
      {"NUMBERVALUE()", kValue},
  };
  run_cases(wb, cases);
}

TEST(TextFormat, Table) {
  Workbook wb;
  // Two trailing commas divide by a million, so 1234567 shows as 1.2. The question marks of a
  // fraction format hold their place, and with no whole part 0.5 keeps the leading space.
  const Case cases[] = {
      {"TEXT(1,\"\")", txt("")},
      {"TEXT(TRUE,\"0.00\")", txt("TRUE")},
      {"TEXT(Z99,\"0.00\")", txt("0.00")},
      {"TEXT(1/0,\"0\")", kDiv0},
      {"TEXT(1/0,NA())", kDiv0},
      {"TEXT(1,NA())", kNa},
      {"TEXT(\"12\",\"0.00\")", txt("12")},
      {"TEXT(\"日本\",\"\"\"<\"\"@\"\">\"\"\")", txt("<日本>")},
      {"TEXT(1234.5,\"#,##0.00\")", txt("1,234.50")},
      {"TEXT(0.5,\"0%\")", txt("50%")},
      {"TEXT(-1,\"0;[Red]-0\")", txt("-1")},  // the colour is dropped
      {"TEXT(45292,\"yyyy-mm-dd\")", txt("2024-01-01")},
      {"TEXT(1234567,\"0.0,,\")", txt("1.2")},
      {"TEXT(2.75,\"# ?/?\")", txt("2 3/4")},
      {"TEXT(0.5,\"# ?/?\")", txt(" 1/2")},
      {"TEXT(1,2)", txt("2")},
      {"TEXT(1)", kValue},
  };
  run_cases(wb, cases);
}

// The same serial is 2024-01-01 in the table above. The 1904 system starts 1,462 days later, so
// the result must shift by that many days.
TEST(TextFormat, DatesRenderInTheWorkbookDateSystem) {
  Workbook wb;
  // Set on the model before evaluating, since the formula itself says nothing of the date system.
  wb.model.date_system = model::DateSystem::V1904;
  // 1904-01-01 plus 45,292 days.
  EXPECT_TRUE(same_value(wb.eval("TEXT(45292,\"yyyy-mm-dd\")"), txt("2028-01-02")));
}

// In array context LEFT runs once per element. The counts are a single row, so they are reused for
// both rows of the 2 by 2 texts.
TEST(TextFunctions, ApplyElementByElementInArrayContext) {
  Workbook wb;
  EvalContext ctx = wb.context();
  // Column one takes 1 character and column two takes 2: 日本 gives 日, 😀x is kept whole, the empty
  // text stays empty, and ab is kept whole.
  EvalResult got = eval_array(*parse_formula("LEFT({\"日本\",\"😀x\";\"\",\"ab\"},{1,2})").value(), ctx);
  // These are ASSERTs because the lines after them would read a missing array or index past its
  // end.
  ASSERT_TRUE(got.is_array());
  const ArrayValue& a = got.as_array();
  ASSERT_EQ(a.rows, 2u);
  ASSERT_EQ(a.cols, 2u);
  const CellValue want[] = {txt("日"), txt("😀x"), txt(""), txt("ab")};
  // The values lie row by row, so index 2 is the first cell of the second row.
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(same_value(a.values[i], want[i]));
}

// Calls the splitting step directly, without the evaluator, so the raw pieces can be seen before
// they are made into an array.
TEST(TextSplitColumns, Table) {
  struct SplitCase {
    std::string_view name;
    std::vector<std::string> rows;
    std::vector<std::string> delimiters;
    bool ignore_case;
    // One list of pieces per input row. The lists may differ in length, since this stage does not
    // pad: a,b gives two pieces and the row with a trailing comma gives three.
    std::vector<std::vector<std::string>> want;
  };
  // At each position the longest matching delimiter is used whatever the list's order, so a,,b
  // with "," and ",," is a and b with no empty piece between. A delimiter at either end leaves an
  // empty piece there, and with no delimiters a row comes back whole, even an empty one.
  const SplitCase cases[] = {
      {"no rows", {}, {","}, false, {}},
      {"no delimiter inside", {"abc"}, {","}, false, {{"abc"}}},
      {"leading delimiter", {",a"}, {","}, false, {{"", "a"}}},
      {"longest delimiter wins", {"a,,b"}, {",", ",,"}, false, {{"a", "b"}}},
      {"no delimiters", {"a,b", ""}, {}, false, {{"a,b"}, {""}}},
      {"several rows", {"a,b", "日,😀,"}, {","}, false, {{"a", "b"}, {"日", "😀", ""}}},
      {"case", {"aXbxc"}, {"x"}, true, {{"a", "b", "c"}}},
      {"case kept", {"aXbxc"}, {"x"}, false, {{"aXb", "c"}}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(textsplit_split_columns(c.rows, c.delimiters, c.ignore_case), c.want);
  }
}

}  // namespace eval_text_test
}  // namespace cmx::formula
