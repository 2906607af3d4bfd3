// The round-trip property over generated formulas: parse(print(parse(s)))
// equals parse(s), and printing is idempotent.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "formula/text/formula.h"
#include "round_trip.h"
#include "tree_dump.h"

namespace cmx::formula {
namespace {

// Random formula texts from the grammar, with noise: white space, redundant
// parentheses, mixed case, quoted sheets, odd numbers and escapes.
class FormulaGenerator {
 public:
  // The seed fixes the random numbers but not the texts across toolchains: the standard leaves
  // open how uniform_int_distribution maps them and in which order the operands of + are
  // evaluated.
  explicit FormulaGenerator(uint32_t seed) : rng_(seed) {}

  std::string formula() { return expr(0); }

 private:
  // Both bounds are inclusive, hence n - 1. n must be at least 1, because an empty range is
  // undefined for the distribution.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // N is deduced from the array, so entries can be added to a list without touching a count.
  template <size_t N>
  std::string_view one_of(const std::string_view (&items)[N]) { return items[pick(N)]; }

  std::string space() {
    // Repeated entries act as weights: four of the eight are empty, so half the draws add no
    // space.
    static const std::string_view kSpaces[] = {"", "", "", "", " ", "\t", "\n ", "  "};
    return std::string(one_of(kSpaces));
  }

  std::string sheet_prefix() {
    static const std::string_view kSheets[] = {
        "Sheet1!", "'My Sheet'!", "'It''s'!", "Data.2024!", "'A1'!", "'R1C1'!", "rc!", "'2024'!",
        "_x!", "'Ünï'!", "TRUE!", "''!"};
    return pick(4) == 0 ? std::string(one_of(kSheets)) : std::string();
  }

  std::string cell() {
    static const std::string_view kCells[] = {"A1", "$B$7", "C$3", "$D4", "XFD1048576", "AA10", "Z99"};
    return std::string(one_of(kCells));
  }

  std::string reference() {
    // Some pairs run backwards, such as c:a. TAX and FEE look like words but are also columns
    // 13570 and 4191, both within XFD, which is 16384.
    static const std::string_view kCols[] = {"A:C", "$A:$A", "c:a", "XFD:A", "b : d", "tax:fee"};
    static const std::string_view kRows[] = {"1:3", "$5:$5", "3 : 1", "1:1048576", "007:8"};
    static const std::string_view kTables[] = {
        "Sales[Amount]", "Sales[@Amount]", "Sales[#Totals]", "Sales[[#Headers],[Jan]:[Mar]]",
        "Sales[]", "Sales[[ ]]", "T[a']b]", "T[[#Data],[#Data]]", "T[ x y ]", "T[it''s]",
        "T[[Mar],[#All]]", "T[[a]:[b]]", "T[x'#y]"};
    switch (pick(6)) {
      case 0: return sheet_prefix() + cell();
      case 1: return sheet_prefix() + cell() + ":" + cell();
      case 2: return sheet_prefix() + std::string(one_of(kCols));
      case 3: return sheet_prefix() + std::string(one_of(kRows));
      case 4: return std::string(one_of(kTables));
      // The spaces matter: A1:B2 is one range token, while A1 : B2 is the range operator on two
      // cells and prints as A1:(B2).
      default: return cell() + space() + ":" + space() + cell();
    }
  }

  std::string leaf() {
    // These include values that strain number printing: more digits than a double holds exactly,
    // 1e-400, which is below the smallest double, and 4.9e-324, which is the smallest itself.
    static const std::string_view kNumbers[] = {"0", "1", "12", "1.5", ".5", "5.", "1e3", "1E-3",
                                                "007", "0.1", "123456789012345678", "1e20", "1e-7",
                                                "0.30000000000000004", "1e-400", "4.9e-324"};
    static const std::string_view kTexts[] = {"\"\"", "\"a\"", "\"say \"\"hi\"\"\"", "\"x\ny\"",
                                              "\"é€\"", "\"#N/A\""};
    static const std::string_view kErrors[] = {"#DIV/0!", "#N/A", "#NAME?", "#NULL!", "#NUM!",
                                               "#REF!", "#VALUE!", "#SPILL!", "#CALC!"};
    // Several of these are not plain names: a1 and x1 have the form of cells, and true and False
    // that of booleans.
    static const std::string_view kNames[] = {"Rate", "a1", "x1", "Sales2024", "My.Name", "_n",
                                              "\\p", "straße", "$a$", "tax", "true", "False"};
    switch (pick(6)) {
      case 0: return std::string(one_of(kNumbers));
      case 1: return std::string(one_of(kTexts));
      case 2: return std::string(one_of(kErrors));
      case 3: return pick(3) == 0 ? "Sheet1!" + std::string(one_of(kNames)) : std::string(one_of(kNames));
      // Both 4 and 5 end here, so a third of the leaves are references.
      default: return reference();
    }
  }

  std::string call(int depth) {
    static const std::string_view kFunctions[] = {"SUM", "if", "_xlfn.CONCAT", "VLOOKUP", "Foo",
                                                  "NOW", "INDEX", "_xlfn._xlws.SORT", "TRUE"};
    std::string out = std::string(one_of(kFunctions)) + "(";
    const int args = pick(4);
    for (int i = 0; i < args; ++i) {
      if (i > 0) out += ",";
      // An omitted argument now and then, but never as the only one.
      if (args > 1 && pick(5) == 0) {
        out += space();
      } else {
        out += space() + expr(depth + 1) + space();
      }
    }
    return out + ")";
  }

  std::string array(int depth) {
    // Sizes are drawn once, before the loops, so every row has the same number of columns.
    const int rows = 1 + pick(3);
    const int cols = 1 + pick(3);
    std::string out = "{";
    for (int r = 0; r < rows; ++r) {
      if (r > 0) out += ";";
      for (int c = 0; c < cols; ++c) {
        if (c > 0) out += ",";
        // Depth rises by two because an array can hold nine expressions, and the text would
        // otherwise grow quickly.
        out += expr(depth + 2);
      }
    }
    return out + "}";
  }

  std::string primary(int depth) {
    // This ends the recursion. Every nested call passes a greater depth, so at 7 only a leaf can
    // follow.
    if (depth > 6) return leaf();
    switch (pick(9)) {
      case 0: return call(depth);
      case 1: return "(" + space() + expr(depth + 1) + space() + ")";
      case 2: return array(depth);
      // Percent signs can pile up, as in 5%%, since the operand is itself a primary.
      case 3: return primary(depth + 1) + "%";
      // The left side may already be a range, which gives chains such as A1:B2:C3.
      case 4: return reference() + ":" + (pick(2) ? std::string("INDEX(A:A,2)") : reference());
      default: return leaf();
    }
  }

  std::string expr(int depth) {
    static const std::string_view kOps[] = {"+", "-", "*", "/", "^", "&", "=", "<>", "<", "<=",
                                            ">", ">="};
    std::string out;
    if (pick(5) == 0) out += pick(2) ? "-" : "+";
    out += primary(depth);
    // Deep expressions get no further operators, so from depth 6 on an expression is a single
    // primary with an optional sign.
    const int more = depth > 5 ? 0 : pick(3);
    for (int i = 0; i < more; ++i) {
      out += space() + std::string(one_of(kOps)) + space();
      // A minus right after an operator gives texts such as 2^-3 or 1--2, where the sign belongs
      // to the right operand.
      if (pick(6) == 0) out += "-";
      out += primary(depth + 1);
    }
    return out;
  }

  // Every draw advances this one engine, so adding or reordering a draw changes all later
  // formulas.
  std::mt19937 rng_;
};

TEST(RoundTrip, GeneratedFormulas) {
  FormulaGenerator generator(20261210);
  int parsed_count = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = generator.formula();
    auto parsed = parse_formula(text);
    // Some texts are not valid formulas, and the property says nothing about those. The count
    // checked after the loop keeps a parser that refuses too much from passing unnoticed: more
    // than 12000 of 20000 must parse.
    if (!parsed) continue;
    ++parsed_count;
    SCOPED_TRACE(text);
    // An empty string means the round trip held, and otherwise the failure shows what broke.
    EXPECT_EQ(testing::check_round_trip(*parsed), "");
  }
  // The generator mostly writes valid formulas, so the property is
  // exercised on thousands of trees.
  EXPECT_GT(parsed_count, 12000);
}

TEST(RoundTrip, ShapesThatOnceReadBackAsOtherTrees) {
  // Each of these used to print as text that reads back as a different tree.
  struct Case { std::string_view text; std::string_view printed; std::string_view tree; };
  // An empty tree means that only the printed text and the round trip are checked. A1:A1 has to
  // stay a range and not shrink to a single cell.
  const Case cases[] = {
      {"A1:A1", "A1:A1", "Range(A1:A1)"},
      {"A1 : B2", "A1:(B2)", ""},
      {"Sheet1!A1 : B2", "Sheet1!A1:(B2)", ""},
      {"A1:(B2:C3)", "A1:(B2:C3)", ""},
      {"A1:B2 : C3:D4", "A1:B2:C3:D4", ""},
      {"A1:Sheet2!B2", "A1:Sheet2!B2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto parsed = parse_formula(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(expr_to_formula(**parsed), c.printed);
    EXPECT_EQ(testing::check_round_trip(*parsed), "");
    if (!c.tree.empty()) {
      // The dump is taken from the printed text, not the source, so it pins the tree a reader of
      // the output would get.
      EXPECT_EQ(testing::parse_dump(c.printed), c.tree);
    }
  }
}

}  // namespace
}  // namespace cmx::formula
