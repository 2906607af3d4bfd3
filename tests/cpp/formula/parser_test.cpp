// Parsing: tree shapes, precedence and associativity, ranges, calls, arrays,
// the nesting limits and every parser failure with its offset.
#include <gtest/gtest.h>

#include <string>

#include "formula/text/formula.h"
#include "tree_dump.h"

namespace cmx::formula {
namespace parser_test {

using testing::parse_dump;

// Feeds formula texts to the parser and compares the outcome with what is expected. Most tests are
// tables of Case rows that run passes to parse_dump, which gives one string for success and
// failure alike, so a row can pin a tree or an error with its zero-based offset. Tests that need
// the parsed result itself, such as the nesting limits, the array size and the range operand
// predicate, call parse_formula directly. Both fields are views over string literals, so text
// built at run time needs an owning type, as NestCase has.
struct Case {
  std::string_view text;
  std::string_view expected;  // dump of the tree, or "error at N: message"
};

void run(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(std::string(c->text));
    EXPECT_EQ(parse_dump(c->text), c->expected);
  }
}
// Takes an array by name, because std::begin and std::end read its length from the type; a pointer
// would not compile.
#define RUN_CASES(cases) run(std::begin(cases), std::end(cases))

// From tightest to loosest the rows give: percent, sign, power, product, sum, "&", comparison. So
// "-1%" is -(1%) but "-2^2" is (-2)^2. Operators of one level group to the left, power included:
// 2^3^2 is 8^2 = 64, where grouping to the right would give 2^9 = 512.
TEST(Parser, PrecedenceAndAssociativity) {
  const Case cases[] = {
      {"1+2*3", "Add(1,Mul(2,3))"},
      {"(1+2)*3", "Mul(Add(1,2),3)"},
      {"1&2=3&4", "Eq(Concat(1,2),Concat(3,4))"},
      {"-2^2", "Pow(Neg(2),2)"},  // evaluates to 4
      {"2^-1", "Pow(2,Neg(1))"},
      {"2^3^2", "Pow(Pow(2,3),2)"},  // left-associative: 64
      {"-1%", "Neg(Pct(1))"},
      {"+A1", "Plus(Ref(A1))"},
      {"-1+2", "Add(Neg(1),2)"},
      {"1<2<3", "Lt(Lt(1,2),3)"},
      {"1-2-3", "Sub(Sub(1,2),3)"},
      {"8/4/2", "Div(Div(8,4),2)"},
      {"1+2&3", "Concat(Add(1,2),3)"},
      {"1&2+3", "Concat(1,Add(2,3))"},
      {"1=2<>3", "Ne(Eq(1,2),3)"},
      {"1<=2>=3", "Ge(Le(1,2),3)"},
      {"1>2<3", "Lt(Gt(1,2),3)"},
      {"50%%", "Pct(Pct(50))"},
      {"2*50%", "Mul(2,Pct(50))"},
      {"2^50%", "Pow(2,Pct(50))"},
      {"(1+2)%", "Pct(Add(1,2))"},
      {"SUM(A1)%", "Pct(Call(SUM#0:Ref(A1)))"},
      {"A1%", "Pct(Ref(A1))"},
      {"--1", "Neg(Neg(1))"},
      {"-A1:B2", "Neg(Range(A1:B2))"},
      {"\"a\"&\"b\"", "Concat(Text(a),Text(b))"},
      {"(((1)))", "1"},
      {"1*2+3*4", "Add(Mul(1,2),Mul(3,4))"},
      {"1+2^3*4", "Add(1,Mul(Pow(2,3),4))"},
  };
  RUN_CASES(cases);
}

// The digit after "Array" in a dump is the column count, so {1,2;3,4} gives Array2 and {1;2} gives
// Array1, with the elements listed row by row. Cell references are dumped in upper case, while
// names keep their spelling.
TEST(Parser, LeavesAndNames) {
  const Case cases[] = {
      {"Rate", "Name(Rate)"},
      {"Sheet1!Rate", "Name[Sheet1](Rate)"},
      {"a1", "Ref(A1)"},
      {"SUM(1)", "Call(SUM#0:1)"},
      {"TRUE", "TRUE"},
      {"false", "FALSE"},
      {"#N/A", "#N/A"},
      {"\"x\"", "Text(x)"},
      {"$B$7", "Ref($B$7)"},
      {"'My Sheet'!A1", "Ref[My Sheet](A1)"},
      {"Sales[Amount]", "Table(Sales,<Amount>)"},
      {"{1,2;3,4}", "Array2{1,2,3,4}"},
      {"{1;2}", "Array1{1,2}"},
      {"{1+1,A1,SUM(1)}", "Array3{Add(1,1),Ref(A1),Call(SUM#0:1)}"},
  };
  RUN_CASES(cases);
}

// "A1:B2" without spaces is a single Range node, but "A1 : B2" is a RangeOp over two Refs, and the
// printer has to keep the two apart. A refused operand is reported at the colon, even when the
// right side is at fault, as in A1:"x" at 2. A sign cannot start an operand at all, so "A1:-B2"
// fails at the minus, offset 3.
TEST(Parser, RangeOperator) {
  const Case cases[] = {
      {"A1:B2:C3", "RangeOp(Range(A1:B2),Ref(C3))"},
      {"A1 : B2", "RangeOp(Ref(A1),Ref(B2))"},
      {"A1 : B2 : C3", "RangeOp(RangeOp(Ref(A1),Ref(B2)),Ref(C3))"},
      {"a1:b2", "Range(A1:B2)"},
      {"A1:INDEX(B:B,3)", "RangeOp(Ref(A1),Call(INDEX#143:Cols(B:B):3))"},
      {"A:A:B2", "RangeOp(Cols(A:A),Ref(B2))"},
      {"#REF!:B2", "RangeOp(#REF!,Ref(B2))"},
      {"Sales2024:A1", "RangeOp(Name(Sales2024),Ref(A1))"},
      {"My.Name:A1", "RangeOp(Name(My.Name),Ref(A1))"},
      {"Sales[A]:Sales[B]", "RangeOp(Table(Sales,<A>),Table(Sales,<B>))"},
      {"Rate:Tax", "error at 4: ':' joins two references"},
      {"1:A1", "error at 1: ':' joins two references"},
      {"1:3:A1", "error at 3: ':' joins two references"},
      {"A1:-B2", "error at 3: unexpected token Minus"},
      {"$:A1", "error at 1: ':' joins two references"},
      {"A1:\"x\"", "error at 2: ':' joins two references"},
      {"A1:{1}", "error at 2: ':' joins two references"},
  };
  RUN_CASES(cases);
}

// Each comma makes room for one more argument, so "F(,)" has two Empty ones, while "SUM()" has
// none rather than one. A space before "(" is harmless after SUM, but LOG10 is also a cell
// address: "LOG10 (2)" reads as that cell, and the "(" at 6 is left over.
TEST(Parser, Calls) {
  const Case cases[] = {
      {"SUM()", "Call(SUM#0)"},
      {"NOW()", "Call(NOW#114)"},
      {"SUM(1,)", "Call(SUM#0:1:Empty)"},
      {"IF(A1,,2)", "Call(IF#130:Ref(A1):Empty:2)"},
      {"F(,)", "Call(F#255:Empty:Empty)"},
      {"FOO(1)", "Call(FOO#255:1)"},
      {"SUM (1)", "Call(SUM#0:1)"},
      {"_xlfn.CONCAT(A1,B1)", "Call(_xlfn.CONCAT#101:Ref(A1):Ref(B1))"},
      {"sum(a1)", "Call(sum#0:Ref(A1))"},
      {"TRUE()", "Call(TRUE#139)"},
      {"IF(1,SUM(2,3),-4)", "Call(IF#130:1:Call(SUM#0:2:3):Neg(4))"},
      {"SUM(1", "error at 5: expected ',' or ')'"},
      {"SUM(1 2)", "error at 6: expected ',' or ')'"},
      {"SUM(1,", "error at 6: unexpected end of formula"},
      {"SUM(", "error at 4: unexpected end of formula"},
      {"LOG10 (2)", "error at 6: unexpected trailing token"},
      {"Sheet1!SUM(1)", "error at 10: unexpected trailing token"},
  };
  RUN_CASES(cases);
}

// The offset is that of the token that could not be used, or the length of the text when it ends
// too soon. Row lengths of an array are compared when a row ends, so "{1;2,3}" fails at the brace
// at 6, not at the comma at 4. Unlike a call, an array takes no empty element.
TEST(Parser, Failures) {
  const Case cases[] = {
      {"=1+2", "error at 0: unexpected token Eq"},
      {"(1", "error at 2: expected ')'"},
      {"(1,2)", "error at 2: expected ')'"},
      {"1+", "error at 2: unexpected end of formula"},
      {"1 2", "error at 2: unexpected trailing token"},
      {"*1", "error at 0: unexpected token Star"},
      {")", "error at 0: unexpected token RParen"},
      {"A1,B1", "error at 2: unexpected trailing token"},
      {"%", "error at 0: unexpected token Percent"},
      {";", "error at 0: unexpected token Semicolon"},
      {"1+,", "error at 2: unexpected token Comma"},
      {"A1 B1", "error at 3: unexpected trailing token"},
      {"{1,2;3,4}", "Array2{1,2,3,4}"},
      {"{1,2;3}", "error at 6: ragged array constant"},
      {"{1;2,3}", "error at 6: ragged array constant"},
      {"{1,2", "error at 4: expected ',', ';' or '}'"},
      {"{1 2}", "error at 3: expected ',', ';' or '}'"},
      {"{}", "error at 1: unexpected token RBrace"},
      {"{1,}", "error at 3: unexpected token RBrace"},
      {"", "error at 0: empty formula"},
  };
  RUN_CASES(cases);
}

std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// Only real nesting is capped: parentheses and calls deeper than any
// stored workbook goes, while a chain of operators is one level however long.
TEST(Parser, NestingLimits) {
  // 5,000 operands and 4,999 plus signs. A piece cut from it must end after a whole "A1": the
  // 8,999 characters used below are 2 + 3 * 2,999, which is 3,000 operands.
  const std::string chain = "A1" + repeat("+A1", 4999);  // 9,999 tokens
  // Owns its strings, because the texts are joined at run time and a view of such a temporary
  // would dangle once the array is built.
  struct NestCase {
    const char* label;
    std::string text;
    std::string expected;  // "" when it parses
  };
  // Parentheses fail while being read: with 513 of them the error stands at 513, just after the
  // last "(". The depth of calls, signs and percents is reported at the end of the text instead:
  // 256 "F(" take 512 characters, "1" and 256 ")" bring the length to 769, and that is the offset.
  const NestCase cases[] = {
      {"512 parentheses", repeat("(", 512) + "7" + repeat(")", 512), ""},
      {"513 parentheses", repeat("(", 513) + "7" + repeat(")", 513), "error at 513: formula nesting too deep"},
      {"120 parenthesised sums", repeat("1+(", 120) + "1" + repeat(")", 120), ""},
      {"255 nested calls", repeat("F(", 255) + "1" + repeat(")", 255), ""},
      {"256 nested calls", repeat("F(", 256) + "1" + repeat(")", 256), "error at 769: formula nesting too deep"},
      {"255 signs", repeat("-", 255) + "1", ""},
      {"256 signs", repeat("-", 256) + "1", "error at 257: formula nesting too deep"},
      {"255 percent signs", "1" + repeat("%", 255), ""},
      {"256 percent signs", "1" + repeat("%", 256), "error at 257: formula nesting too deep"},
      {"a chain of 5,000 additions", chain, ""},
      {"mixed operators", "1" + repeat("+2*3^4&5=6-7/8", 700), ""},
      {"a chain under a chain", repeat("1+(", 100) + chain.substr(0, 8999) + repeat(")", 100), ""},
  };
  for (const NestCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = parse_formula(c.text);
    if (c.expected.empty()) {
      // The message is built only if the expectation fails, so error() is not called on a parse
      // that succeeded.
      EXPECT_TRUE(parsed.has_value()) << parsed.error().display();
    } else {
      EXPECT_EQ(parse_dump(c.text), c.expected);
    }
  }
  // Chains nest to the left as written.
  EXPECT_EQ(parse_dump("1-2-3+4"), "Add(Sub(Sub(1,2),3),4)");
}

TEST(Parser, ArrayOfMaximalSize) {
  // 4,999 elements take 9,999 tokens: inside the token limit.
  std::string text = "{1" + repeat(",1", 4998) + "}";
  auto parsed = parse_formula(text);
  ASSERT_TRUE(parsed.has_value());
  const auto& array = (*parsed)->as<node::Array>();
  EXPECT_EQ(array.elements.size(), 4999u);
  EXPECT_EQ(array.columns, 4999u);
}

// Of the names here, those that pass hold a digit or a dot, and those refused hold neither, which
// is why "Sales2024:A1" parses and "Rate:Tax" does not. Columns such as A:B may be an operand,
// rows such as 1:2 may not, and a sign in front rules out a cell.
TEST(Parser, RangeOperandPredicate) {
  struct PredCase { std::string_view text; bool operand; };
  const PredCase cases[] = {
      {"a1", true},   {"Sales2024", true}, {"My.Name", true}, {"$a1$", true},
      {"Rate", false}, {"$", false},       {"$$", false},     {"$abc$", false},
      {"1", false},   {"A1", true},        {"A:B", true},     {"1:2", false},
      {"#N/A", true}, {"F()", true},       {"-A1", false},    {"\"t\"", false},
  };
  for (const PredCase& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto parsed = parse_formula(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(is_range_operand(**parsed), c.operand);
  }
}

// display() puts "formula error at N: " before the message. One error is filled in by hand and one
// comes from a parse, so both the wording and the stored position are covered.
TEST(FormulaError, DisplayText) {
  FormulaError error;
  error.kind = FormulaErrorKind::EmptyFormula;
  error.position = 0;
  EXPECT_EQ(error.display(), "formula error at 0: empty formula");
  auto parsed = parse_formula("1 2");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().display(), "formula error at 2: unexpected trailing token");
}

#undef RUN_CASES

}  // namespace parser_test
}  // namespace cmx::formula
