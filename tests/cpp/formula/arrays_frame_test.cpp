// Argument coercion, the number collectors, clipping of whole rows and
// columns, and the array-function frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arrayfns/frame.h"
#include "eval_harness.h"
#include "formula/eval/array_eval.h"
#include "functions/arg_coercion.h"
#include "functions/clip_ranges.h"

namespace cmx::formula::testing {
namespace arrays_frame_test {

// Checks how formula arguments become numbers, value lists and arrays, how whole rows and columns
// are cut to the used cells, and how array functions are recognised and hand over to built-ins.
// The tests parse formula texts into expression trees, take an EvalContext from a Book and call
// one function directly. What a call spends shows in the budgets behind the context's shared
// pointer, which a test may also lower beforehand to force a refusal. Those budgets carry over
// from call to call, so a check of costs needs a fresh context or a count taken just before.
ExprPtr parsed(std::string_view text) { return parse_formula(text).value(); }

// Keeps the order of the texts, so index i in a test is argument i. An empty list gives a call
// without arguments.
std::vector<ExprPtr> parsed_args(std::initializer_list<const char*> texts) {
  std::vector<ExprPtr> out;
  for (const char* t : texts) out.push_back(parsed(t));
  return out;
}

// A small book: A1 the text 5, A2 TRUE, A3 2, A4 the text abc, A5 7,
// B1 #DIV/0!, sheet 2 used down to row 800 in column B.
struct Book : Workbook {
  // The used areas matter as much as the values. C10 makes the first sheet reach row 10 and column
  // C, and B800 makes the second reach row 800; the clipped sizes below follow from these two
  // cells.
  Book() : Workbook(2) {
    set(0, "A1", txt("5"));
    set(0, "A2", boolean(true));
    set(0, "A3", num(2));
    set(0, "A4", txt("abc"));
    set(0, "A5", num(7));
    set(0, "B1", err(CellErrorCode::Div0));
    set(0, "C10", num(1));
    set(1, "B800", num(3));
    now = 45'000.25;
  }
};

using Collector = Result<std::vector<double>, CellErrorCode> (*)(Args, EvalContext&);

// When error is set, want is ignored. args only refers to a braced list that lives until the
// check_collector call ends, so a case must not be kept longer than that.
struct CollectCase {
  std::initializer_list<const char*> args;
  std::vector<double> want;
  std::optional<CellErrorCode> error;
};

// The rows share one book, but each gets its own context, so cells or bytes spent by one row
// cannot starve the next. A failing ASSERT returns from this helper, which skips the remaining
// rows.
void check_collector(Collector collect, std::initializer_list<CollectCase> cases) {
  Book book;
  for (const CollectCase& c : cases) {
    std::string trace;
    for (const char* a : c.args) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
    auto args = parsed_args(c.args);
    EvalContext ctx = book.context();
    auto got = collect(args, ctx);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(got.has_value()) << model::error_code_text(got.error());
      // Compares order and exact doubles, so a collector must deliver numbers in argument order
      // and, within a range, in cell order.
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Where a value comes from decides whether it counts. A1:A5 holds "5", TRUE, 2, "abc" and 7 and
// gives just 2 and 7, while "5" or TRUE written as an argument is converted. An error ends the
// collection from either source.
TEST(Collectors, CollectNumbers) {
  check_collector(collect_numbers, {
      {{"A1"}, {}, {}},                 // a referenced text is skipped
      {{"\"5\""}, {5}, {}},             // a text given directly is read
      {{"TRUE"}, {1}, {}},
      {{"A2"}, {}, {}},                 // a referenced logical is skipped
      {{"{1,\"2\",TRUE}"}, {1}, {}},    // inside an array only Numbers count
      {{"\"abc\""}, {}, CellErrorCode::Value},
      {{"A1:A5"}, {2, 7}, {}},
      {{"A1:A5", "1/0"}, {}, CellErrorCode::Div0},
      {{"A:A"}, {2, 7}, {}},
      {{"{1,2}*2", "A9"}, {2, 4}, {}},  // an empty cell adds nothing
      {{"{1,#N/A,2}"}, {}, CellErrorCode::NA},
      {{"B1:B2"}, {}, CellErrorCode::Div0},
      {{}, {}, {}},
  });
}

// Same rules as collect_numbers for these rows. The row with "3" also shows that a directly given
// text is appended after the numbers of the range before it. The two differ in what they charge,
// which a later test covers.
TEST(Collectors, CollectArgNumbersAgreesWithCollectNumbers) {
  check_collector(collect_arg_numbers, {
      {{"A1"}, {}, {}},
      {{"\"5\""}, {5}, {}},
      {{"TRUE"}, {1}, {}},
      {{"{1,\"2\",TRUE}"}, {1}, {}},
      {{"\"abc\""}, {}, CellErrorCode::Value},
      {{"A1:A5", "3"}, {2, 7, 3}, {}},
      {{"{1,2}*2"}, {2, 4}, {}},
      {{}, {}, {}},
  });
}

// Here texts and logicals inside references and arrays do count: text as 0, TRUE as 1. A text
// given directly must still read as a number, so "4" gives 4 but "x" is #VALUE! rather than 0.
TEST(Collectors, CollectNumbersA) {
  check_collector(collect_numbers_a, {
      {{"A1:A5"}, {0, 1, 2, 0, 7}, {}},  // texts 0, TRUE 1
      {{"\"x\""}, {}, CellErrorCode::Value},
      {{"\"4\"", "FALSE"}, {4, 0}, {}},
      {{"{\"a\",TRUE,3}"}, {0, 1, 3}, {}},
      {{"A6:A7"}, {}, {}},               // empty cells add nothing
      {{"B1"}, {}, CellErrorCode::Div0},
  });
}

TEST(Collectors, ErrorsStopBeforeLaterArguments) {
  Book book;
  // The error comes first: A1:A5 is never read.
  auto args = parsed_args({"1/0", "A1:A5"});
  EvalContext ctx = book.context();
  // Reading cells lowers this count, so finding it unchanged afterwards proves that the range was
  // not touched.
  const uint64_t before = ctx.shared->cells_left;
  auto got = collect_numbers(args, ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), CellErrorCode::Div0);
  EXPECT_EQ(ctx.shared->cells_left, before);
}

TEST(Collectors, ReferenceTextsCostBytesOnlyThroughArgValues) {
  Book book;
  auto args = parsed_args({"A1:A5"});
  EvalContext plain = book.context();
  // Three bytes are too few for the texts in A1:A5, yet the call succeeds because collect_numbers
  // skips referenced texts without charging for them.
  plain.shared->bytes_left = 3;
  EXPECT_TRUE(collect_numbers(args, plain).has_value());
  EXPECT_FALSE(plain.shared->limited);

  EvalContext charged = book.context();
  charged.shared->bytes_left = 3;  // "5" and "abc" need 4
  auto got = collect_arg_numbers(args, charged);
  ASSERT_FALSE(got.has_value());
  // Running out of bytes gives #NUM! and also sets limited, which tells a spent budget from an
  // ordinary #NUM!.
  EXPECT_EQ(got.error(), CellErrorCode::Num);
  EXPECT_TRUE(charged.shared->limited);
}

// many_values follows the kind of argument, not the count: the single cell A3 sets it, the
// one-element array {9} does not. A:A yields ten values, since it is cut to the used rows and its
// empty cells are counted.
TEST(Collectors, ArgValues) {
  Book book;
  struct Case {
    const char* arg;
    size_t count;
    bool many;
  };
  const Case cases[] = {
      {"A1:A5", 5, true}, {"{1,2;3,4}", 4, true}, {"A3", 1, true}, {"7", 1, false},
      {"{9}", 1, false},  {"A:A", 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    auto args = parsed_args({c.arg});
    EvalContext ctx = book.context();
    auto got = arg_values(args, 0, ctx);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->values.size(), c.count);
    EXPECT_EQ(got->many_values, c.many);
  }
}

// A single number is wanted here, so an empty cell gives 0 instead of nothing and an array gives
// its top-left value.
TEST(ArgCoercion, Numbers) {
  Book book;
  struct Case {
    const char* arg;
    std::optional<double> want;
    // Read only when want is empty, so rows expecting #VALUE! can leave it out.
    CellErrorCode error = CellErrorCode::Value;
  };
  const Case cases[] = {
      {"A9", 0},
      {"A3", 2},
      {"\"1 1/2\"", 1.5},
      {"\"2024-01-15 10:30\"", 45306},  // a date text gives its whole day
      {"\"no number\"", std::nullopt},
      {"TRUE", 1},
      {"A1:A2", std::nullopt},          // several cells have no single value
      {"{4,5}", 4},
      {"B1", std::nullopt, CellErrorCode::Div0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    auto args = parsed_args({c.arg});
    EvalContext ctx = book.context();
    auto got = arg_number(args, 0, ctx);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// Fractions are cut toward zero, so -2.9 gives -2, and values beyond the int64 range stop at its
// ends. When an array expression is read, its top-left value decides: "x" fails although a 1
// follows it.
TEST(ArgCoercion, Integers) {
  Book book;
  // The fraction shows the order of steps: D1:D2*2 starts with 3.7 * 2 = 7.4, cut to 7. Cutting
  // before multiplying would give 6.
  book.set(0, "D1", num(3.7));
  book.set(0, "D2", num(1));
  struct Case {
    const char* arg;
    std::optional<int64_t> want;
    CellErrorCode error = CellErrorCode::Value;
  };
  const Case cases[] = {
      {"2.9", 2},
      {"-2.9", -2},
      {"1E300", INT64_MAX},
      {"-1E300", INT64_MIN},
      {"D1:D2*2", 7},                // the array reading's top-left value
      {"D1:D2", std::nullopt},       // a reference keeps the scalar error
      {"{\"x\",1}&\"\"", std::nullopt},
      {"{\"12\",1}&\"\"", 12},
      {"{TRUE,1}=TRUE", 1},
      {"1/0", std::nullopt, CellErrorCode::Div0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    auto args = parsed_args({c.arg});
    EvalContext ctx = book.context();
    auto got = arg_integer(args, 0, ctx);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << model::error_code_text(got.error());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// Rows and columns count from 0, so first_row 4 means row 5. The height stays kGridRows whatever
// the start, which marks the range as a whole column for the clipping.
SheetRange whole_column(uint32_t sheet, uint32_t col, uint32_t first_row = 0) {
  return SheetRange{sheet, model::CellRef{first_row, col, false, false}, kGridRows, 1};
}

// Whole columns clipped together get one common height, the largest used extent among them: A:A is
// 10 rows alone but 800 beside Sheet2!B:B. From row 5, rows 5 to 10 leave 6. A start below the
// used rows still keeps one row. Ranges one row short of the full grid and plain ranges stay as
// they are.
TEST(Clipping, RangesTogether) {
  Book book;
  EvalContext ctx = book.context();
  struct Case {
    const char* what;
    std::vector<SheetRange> ranges;
    std::vector<std::pair<uint64_t, uint64_t>> want;  // height, width
  };
  Workbook empty;
  const Case cases[] = {
      {"A:A beside Sheet2!B:B", {whole_column(0, 0), whole_column(1, 1)}, {{800, 1}, {800, 1}}},
      {"A:A alone", {whole_column(0, 0)}, {{10, 1}}},
      {"from row 5", {whole_column(0, 0, 4)}, {{6, 1}}},
      {"below the used rows", {whole_column(0, 0, 20)}, {{1, 1}}},
      {"3:3", {SheetRange{0, {2, 0, false, false}, 1, kGridCols}}, {{1, 3}}},
      {"A2:A1048576", {SheetRange{0, {1, 0, false, false}, kGridRows - 1, 1}},
       {{kGridRows - 1, 1}}},
      {"a plain range beside", {SheetRange{0, {0, 0, false, false}, 4, 2}, whole_column(0, 0)},
       {{4, 2}, {10, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clipping works in place, so a copy is passed and the original start stays available for the
    // comparison below.
    std::vector<SheetRange> ranges = c.ranges;
    clip_ranges_to_used(ranges, ctx);
    ASSERT_EQ(ranges.size(), c.want.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i].height, c.want[i].first);
      EXPECT_EQ(ranges[i].width, c.want[i].second);
      EXPECT_EQ(ranges[i].start, c.ranges[i].start);
    }
  }
  // A whole column of an empty sheet becomes one row.
  EvalContext bare = empty.context();
  std::vector<SheetRange> one = {whole_column(0, 3)};
  clip_ranges_to_used(one, bare);
  EXPECT_EQ(one[0].height, 1u);

  // An empty slot stands for an argument without a range. It must stay empty and keep its place,
  // and the ranges around it are still clipped to one height.
  std::vector<std::optional<SheetRange>> args = {whole_column(0, 0), std::nullopt,
                                                 whole_column(1, 1)};
  clip_reference_args(args, ctx);
  EXPECT_EQ(args[0]->height, 800u);
  EXPECT_FALSE(args[1].has_value());
  EXPECT_EQ(args[2]->height, 800u);
}

// is_array_function_name ignores case and drops a leading _xlfn. and then an _xlws. after it. A
// bare _xlws. is not dropped, and a prefix with nothing behind it is no name. array_function does
// none of this and expects the finished upper-case name.
TEST(Frame, NameNormalisation) {
  struct Case {
    const char* name;
    bool array_function;
  };
  const Case cases[] = {
      {"FILTER", true},          {"filter", true},          {"_xlfn._xlws.FILTER", true},
      {"_XLFN.filter", true},    {"_xlfn._XLWS.Sort", true}, {"_xlws.FILTER", false},
      {"_xlws.SORT", false},     {"_xlfn.", false},         {"", false},
      {"_xlfn._xlws.", false},   {"FILTERS", false},        {" SORT", false},
      {"CONCATENATE", true},     {"NETWORKDAYS.INTL", false}, {"ANCHORARRAY", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_array_function_name(c.name), c.array_function);
  }
  EXPECT_EQ(array_function_names().size(), kArrayFunctionNameCount);
  // CONCAT joins everything; CONCATENATE joins element by element.
  EXPECT_NE(array_function("CONCAT"), array_function("CONCATENATE"));
  EXPECT_NE(array_function("SUM"), array_function("SORT"));
  EXPECT_EQ(array_function("sort"), nullptr);  // only upper-case names
  // One handler per name.
  std::vector<ArrayFnHandler> handlers;
  for (std::string_view name : array_function_names()) handlers.push_back(array_function(name));
  // std::unique removes only neighbouring duplicates, so the handlers are sorted first. std::less
  // gives pointers a total order, which the plain < operator does not promise for unrelated
  // functions.
  std::sort(handlers.begin(), handlers.end(), std::less<>());
  // Counts distinct handlers, so this number must change whenever a name with a new handler is
  // added or one is removed.
  EXPECT_EQ(std::unique(handlers.begin(), handlers.end()) - handlers.begin(), 53);
}

TEST(Frame, UsesArrayFunction) {
  struct Case {
    const char* formula;
    uint32_t depth;
    bool want;
  };
  // With 31 minus signs above it, SEQUENCE sits on level 32, the last one a depth of 32 reaches.
  // One more sign puts it on level 33, where it is no longer found. The cases keep pointers into
  // both strings, so neither may change after the table is built.
  std::string deep = "SEQUENCE(2)";
  for (int i = 0; i < 31; ++i) deep = "-(" + deep + ")";
  std::string deeper = "-" + deep;
  const Case cases[] = {
      {"FILTER(A1:A3,A1:A3>0)", 32, true},
      {"1+_xlfn.SEQUENCE(2)", 32, true},
      {"SUM(A1:A3)", 32, false},            // built-ins count only by arguments
      {"SUM(LET(x,1,x))", 32, true},
      {"IF(A1,1,2)", 32, false},
      {"{1,2}", 32, false},
      {"_xlws.SEQUENCE(2)", 32, false},
      {"SEQUENCE(2)", 0, false},
      {deep.c_str(), 32, true},
      {deeper.c_str(), 32, false},
      {"A1:SEQUENCE(1)", 32, true},
      {"5%+FOO(SORT(1))", 32, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    EXPECT_EQ(uses_array_function(*parsed(c.formula), c.depth), c.want);
  }
}

TEST(Frame, ArgumentReaders) {
  Book book;
  // The checks below address these arguments by index, so inserting one shifts them all. The "0"
  // merely holds the slot that is replaced next.
  auto args = parsed_args({"\"12\"", "TRUE", "A9", "\"abc\"", "1/0", "0", "{3,4;5,6}", "\"true\""});
  // The parser's omitted argument: the sixth slot becomes a literal Empty.
  args[5] = make_expr(node::Literal{CellValue()});
  EvalContext ctx = book.context();
  struct NumberCase {
    size_t i;
    std::optional<double> want;
    CellErrorCode error = CellErrorCode::Value;
  };
  const NumberCase numbers[] = {
      {0, 12}, {1, 1}, {2, -1}, {3, std::nullopt}, {4, std::nullopt, CellErrorCode::Div0},
      {5, -1}, {6, 3}, {9, -1},
  };
  for (const NumberCase& c : numbers) {
    SCOPED_TRACE(c.i);
    // No argument here evaluates to -1, so that result means the default was taken: for the empty
    // cell, the omitted argument and index 9 past the end. Text that is no number and errors do
    // not fall back to it.
    auto got = arg_number_or_default(args, c.i, ctx, -1);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
  // The arrow goes through the outer result, which must be a success; the inner optional is what
  // is empty. An error in the argument is reported as an error and not as a missing value.
  EXPECT_FALSE(arg_optional_value(args, 2, ctx)->has_value());
  EXPECT_FALSE(arg_optional_value(args, 20, ctx)->has_value());
  EXPECT_EQ(arg_optional_value(args, 4, ctx).error(), CellErrorCode::Div0);
  EXPECT_TRUE(same_value(**arg_optional_value(args, 3, ctx), txt("abc")));

  // The default is the opposite of the expected answer, so the text itself must have been read.
  // The number text "12" is refused with #VALUE! further down.
  EXPECT_EQ(*arg_bool_or_default(args, 7, ctx, false), true);
  EXPECT_EQ(*arg_bool_or_default(args, 2, ctx, true), true);
  EXPECT_EQ(*arg_bool_or_default(args, 5, ctx, false), false);
  EXPECT_EQ(*arg_bool_or_default(args, 1, ctx, false), true);
  EXPECT_EQ(arg_bool_or_default(args, 0, ctx, true).error(), CellErrorCode::Value);
  EXPECT_EQ(arg_bool_or_default(args, 4, ctx, true).error(), CellErrorCode::Div0);
}

TEST(Frame, ArgAsArrayAndStacks) {
  Book book;
  auto args = parsed_args({"{1,2;3,4}", "7", "A3:A5", "1/0", "\"s\""});
  EvalContext ctx = book.context();
  auto square = arg_as_array(args, 0, ctx);
  ASSERT_TRUE(square.has_value());
  EXPECT_EQ(square->rows, 2u);
  EXPECT_EQ(square->cols, 2u);
  auto single = arg_as_array(args, 1, ctx);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->rows, 1u);
  EXPECT_EQ(single->values.size(), 1u);
  EXPECT_EQ(arg_as_array(args, 3, ctx).error(), CellErrorCode::Div0);
  // Index 5 is past the last argument, and a missing array is an error here, not an empty array.
  EXPECT_EQ(arg_as_array(args, 5, ctx).error(), CellErrorCode::Value);

  // The two numbers are a first index and an end that is not included: 0 to 3 gives three arrays
  // and 2 to 2 gives none. One failing argument, such as the 1/0 within 1 to 5, fails the whole
  // call.
  auto stacked = collect_stack_arrays(args, 0, 3, ctx);
  ASSERT_TRUE(stacked.has_value());
  ASSERT_EQ(stacked->size(), 3u);
  EXPECT_EQ((*stacked)[2].rows, 3u);
  EXPECT_EQ(collect_stack_arrays(args, 1, 5, ctx).error(), CellErrorCode::Div0);
  EXPECT_TRUE(collect_stack_arrays(args, 2, 2, ctx)->empty());
}

TEST(Frame, HandOverToTheBuiltin) {
  Book book;
  auto args = parsed_args({"A3:A5", "1+2"});
  EvalContext ctx = book.context();
  const uint64_t before = ctx.shared->cells_left;
  EvalResult sum = call_builtin_fallback("_xlfn.sum", args, ctx);
  ASSERT_TRUE(sum.is_scalar());
  // A3:A5 adds 2 and 7 and skips the text in A4, and 1+2 adds 3, which makes 12.
  EXPECT_TRUE(same_value(sum.as_scalar(), num(12)));
  // 1 + 3 argument nodes, then the three cells the built-in reads.
  EXPECT_EQ(kFormulaElementBudget - ctx.shared->elements_left, 4u);
  EXPECT_EQ(before - ctx.shared->cells_left, 3u);

  EvalResult none = call_builtin_fallback("FILTER", args, ctx);
  EXPECT_TRUE(same_value(none.as_scalar(), err(CellErrorCode::Name)));
  // The fallback reports #NAME? for a name that is no built-in, but leaves the count of unknown
  // functions alone.
  EXPECT_EQ(ctx.shared->unknown_calls, 0u);

  EvalContext limited = book.context();
  mark_limited(limited);
  EvalResult refused = call_builtin_fallback("SUM", args, limited);
  EXPECT_TRUE(same_value(refused.as_scalar(), err(CellErrorCode::Num)));
  // mark_limited accounts for one hit and the refused call for the other. The context is checked
  // before the arguments are read, so no cells are spent.
  EXPECT_EQ(limited.shared->limit_hits, 2u);
  EXPECT_EQ(limited.shared->cells_left, before);

  EvalContext poor = book.context();
  // The arguments have four nodes, one more than can be paid. The charge is all or nothing, so the
  // three elements are still there after the refusal.
  poor.shared->elements_left = 3;
  EvalResult unpaid = call_builtin_fallback("SUM", args, poor);
  EXPECT_TRUE(same_value(unpaid.as_scalar(), err(CellErrorCode::Num)));
  EXPECT_EQ(poor.shared->elements_left, 3u);
  EXPECT_EQ(poor.shared->cells_left, before);
}

}  // namespace arrays_frame_test
}  // namespace cmx::formula::testing
