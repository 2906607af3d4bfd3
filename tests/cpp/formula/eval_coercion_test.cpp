// Value rules: number, time and date texts, conversions, the order of
// values, and texts within the length limit.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "base/unicode.h"
#include "eval_harness.h"
#include "formula/eval/value_coercion.h"

namespace cmx::formula {
namespace {

using namespace testing;

// Calls the conversion and comparison functions directly, without evaluating formulas. Most tests
// walk a local table of inputs and wanted results; where an input may be refused, they first check
// that a value is present and then compare it. The comparison tests also swap their operands, and
// one checks a fast text order against full lower-casing on generated texts. Only the text length
// test needs a workbook, because its context holds the byte budget that results are charged to.
// This constant is the serial day number from which most expected dates are counted.
constexpr double kSerial2024_01_01 = 45292;

TEST(ParseNumberText, Table) {
  struct Case {
    std::string_view text;
    // No value means that the text must be refused as a number.
    std::optional<double> want;
  };
  // Each percent sign divides what stands before it by 100, whatever form that has: "1 1/2%" is
  // 1.5 / 100 and "12:00%" is 0.5 / 100. Times are fractions of a day and may pass 24 hours, so
  // "36:30:00" is 36.5 / 24, but minutes and seconds must stay below 60. A number too large for a
  // double is refused, while one too small becomes 0.
  const Case cases[] = {
      // Plain decimals, trimmed by Unicode white space.
      {" 12.5 ", 12.5},
      {"\xC2\xA0" "3\xE3\x80\x80", 3},  // no-break space and ideographic space
      {"1e3", 1000},
      {".5", 0.5},
      {"5.", 5},
      {"+7", 7},
      {"1,000", std::nullopt},
      {"$5", std::nullopt},
      {"inf", std::nullopt},
      {"-Infinity", std::nullopt},
      {"nan", std::nullopt},
      {"1e400", std::nullopt},
      {"1e-400", 0},
      {"", std::nullopt},
      {"  ", std::nullopt},
      // Percent, nested.
      {"%", std::nullopt},
      {"10%", 0.1},
      {"50 %", 0.5},
      {"5%%", 0.0005},
      {"1 1/2%", 0.015},
      {"12:00%", 0.005},
      // Mixed fractions.
      {"1 1/0", std::nullopt},
      {"1  1/2", 1.5},
      {"+1 1/2", 1.5},
      {"-2 3/4", -2.75},
      {"0 1/8", 0.125},
      {"- 1/2", std::nullopt},
      {"1/2", std::nullopt},
      {"1 1/2/3", std::nullopt},
      // Times.
      {"12:30", 12.5 / 24},
      {"12:30 PM", 12.5 / 24},
      {"12:30 AM", 0.5 / 24},
      {"1:15 pm", (13 * 60 + 15) / 1440.0},
      {"13:00 PM", std::nullopt},
      {"0:90", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"9:5.5", std::nullopt},
      {"9:05:30.5", (9 * 3600 + 5 * 60 + 30.5) / 86400},
      {"25:00", 25.0 / 24},
      {"36:30:00", 36.5 / 24},
      {"-1:00", std::nullopt},
      {"1:60", std::nullopt},
      {"1:00:60", std::nullopt},
      {"1e400:00", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    std::optional<double> got = parse_number_text(c.text);
    // Stops before the dereference below, which needs both values to be present.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // The comparison is exact, so each fraction in the table has to round to the same double as
    // the parser's own arithmetic.
    if (got) { EXPECT_EQ(*got, *c.want); }
  }
}

// A parser that called itself once per percent sign could run out of stack on a text this long.
TEST(ParseNumberText, LongPercentRunsDoNotRecurse) {
  std::string text = "1" + std::string(200'000, '%');
  std::optional<double> got = parse_number_text(text);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 0.0);  // 1 divided by 100 two hundred thousand times underflows to 0
  // The signs alone are refused, since no number stands before them.
  EXPECT_FALSE(parse_number_text(std::string(200'000, '%')).has_value());
}

TEST(ParseDateText, Table) {
  struct Case {
    std::string_view text;
    // The current date as a serial number, from which a text without a year takes its year.
    std::optional<double> now;
    std::optional<double> want;
  };
  const std::optional<double> no_now;
  // Day 100 after 1 January with a quarter of a day added. Only its year may show in the results:
  // "Jan 5" gives 45292 + 4, with no trace of the day or the time.
  const double now_2024 = kSerial2024_01_01 + 100.25;
  // Serial 60 belongs to 29 February 1900, a day the calendar never had but the 1900 date system
  // counts, so 28 February is 59 and 1 March is 61. Slashed dates are read month first, hence the
  // refusal of "15/1/2024". A time after the date is accepted and dropped. Two-digit years split
  // between 24, read as 2024, and 30, read as 1930. A negative current date is as good as none.
  const Case cases[] = {
      {"2024-02-29", no_now, 45351},
      {"2023-02-29", no_now, std::nullopt},
      {"2/29/1900", no_now, 60},
      {"1900-03-01", no_now, 61},
      {"1900-02-28", no_now, 59},
      {"12/31/9999", no_now, 2958465},
      {"1/1/10000", no_now, std::nullopt},
      {"1/1/1899", no_now, std::nullopt},
      {"Jan 2024", no_now, kSerial2024_01_01},
      {"2024 Jan", no_now, kSerial2024_01_01},
      {"Jan-2024", no_now, kSerial2024_01_01},
      {"Jan 5", now_2024, kSerial2024_01_01 + 4},
      {"5 Jan", now_2024, kSerial2024_01_01 + 4},
      {"1/15", now_2024, kSerial2024_01_01 + 14},
      {"Jan 5", no_now, std::nullopt},
      {"Jan 5", -1.0, std::nullopt},
      {"2024-01-15 10:30", no_now, kSerial2024_01_01 + 14},
      {"10:30 2024-01-15", no_now, std::nullopt},
      {"2024-01-15 pm", no_now, kSerial2024_01_01 + 14},
      {"15.1.2024", no_now, std::nullopt},
      {"Jan 5 2024 extra", no_now, std::nullopt},
      {"5th Jan 2024", no_now, std::nullopt},
      {"Jan5 2024", no_now, kSerial2024_01_01 + 4},
      {"15-Jan-2024", no_now, kSerial2024_01_01 + 14},
      {"January 15, 2024", no_now, kSerial2024_01_01 + 14},
      {"Jan 15 24", no_now, kSerial2024_01_01 + 14},
      {"1/15/24", no_now, kSerial2024_01_01 + 14},
      {"1/15/30", no_now, 10973},  // 1930-01-15
      {"15/1/2024", no_now, std::nullopt},
      {"2024/1/15", no_now, kSerial2024_01_01 + 14},
      {"Sept 1 2024", no_now, kSerial2024_01_01 + 244},
      {"Ja 1 2024", no_now, std::nullopt},
      {"2024_01_15", no_now, std::nullopt},
      {"", no_now, std::nullopt},
      {"2024", no_now, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    std::optional<double> got = parse_date_text(c.text, c.now);
    // Prints the parsed value when one came back unexpectedly, or -1 when there was none.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? *got : -1);
    if (got) { EXPECT_EQ(*got, *c.want); }
  }
}

// A month name matches from three letters up to its full length, in any case. "ja" is too short,
// and "janx" and "januaryy" leave the name.
TEST(MonthFromName, Prefixes) {
  EXPECT_EQ(month_from_name("jan"), 1);
  EXPECT_EQ(month_from_name("JANU"), 1);
  EXPECT_EQ(month_from_name("january"), 1);
  EXPECT_EQ(month_from_name("sept"), 9);
  EXPECT_EQ(month_from_name("DEC"), 12);
  EXPECT_EQ(month_from_name("ja"), std::nullopt);
  EXPECT_EQ(month_from_name("janx"), std::nullopt);
  EXPECT_EQ(month_from_name("januaryy"), std::nullopt);
}

TEST(NumberToText, Table) {
  struct Case {
    double x;
    std::string_view want;
  };
  // Numbers are written with the fewest digits that read back as the same double: 0.1 stays "0.1"
  // but 0.1 + 0.2 needs seventeen digits. Very large and very small values are written out in full
  // without an exponent, and negative zero loses its sign.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {999999999999999.0, "999999999999999"},
      {1e15, "1000000000000000"},
      {-2.5, "-2.5"},
      {123456789012345678.0, "123456789012345680"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5e-10, "0.00000000015"},
      {1e20, "100000000000000000000"},
      {-42, "-42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    EXPECT_EQ(number_to_text(c.x), c.want);
  }
}

TEST(ValueConversions, ToBoolNumberText) {
  EXPECT_EQ(value_to_bool(txt("True")).value(), true);
  EXPECT_EQ(value_to_bool(txt("fALSE")).value(), false);
  // Only the words for true and false convert from text; a numeric text such as "1" does not,
  // although the number 1 would.
  EXPECT_EQ(value_to_bool(txt("yes")).error(), CellErrorCode::Value);
  EXPECT_EQ(value_to_bool(txt("1")).error(), CellErrorCode::Value);
  // Any number other than zero is true, however small, and negative zero still counts as zero.
  EXPECT_EQ(value_to_bool(num(0.0001)).value(), true);
  EXPECT_EQ(value_to_bool(num(-0.0)).value(), false);
  EXPECT_EQ(value_to_bool(CellValue()).value(), false);
  EXPECT_EQ(value_to_bool(err(CellErrorCode::NA)).error(), CellErrorCode::NA);

  EXPECT_EQ(value_to_number(txt(" 2 ")).value(), 2);
  EXPECT_EQ(value_to_number(txt("x")).error(), CellErrorCode::Value);
  // An infinite number is turned into #NUM! here, so that it cannot travel on as an ordinary
  // value.
  EXPECT_EQ(value_to_number(num(INFINITY)).error(), CellErrorCode::Num);
  EXPECT_EQ(value_to_number(boolean(true)).value(), 1);
  EXPECT_EQ(value_to_number(CellValue()).value(), 0);
  // An error passes through each of the three conversions with its own code.
  EXPECT_EQ(value_to_number(err(CellErrorCode::Ref)).error(), CellErrorCode::Ref);

  EXPECT_EQ(value_to_text(num(0.5)).value(), "0.5");
  EXPECT_EQ(value_to_text(boolean(false)).value(), "FALSE");
  EXPECT_EQ(value_to_text(CellValue()).value(), "");
  EXPECT_EQ(value_to_text(err(CellErrorCode::Div0)).error(), CellErrorCode::Div0);
}

TEST(CompareValues, TotalOrder) {
  struct Case {
    std::string_view name;
    CellValue a, b;
    int want;
  };
  // Kinds rank before contents: numbers, then texts, then booleans, then errors, so the text "10"
  // is above the number 9. An empty value takes the zero of the other side's kind and equals 0,
  // the empty text and FALSE, though these three differ from one another. Equality through an
  // empty value therefore cannot be chained. Two errors compare equal whatever their codes.
  const Case cases[] = {
      {"empty equals zero", CellValue(), num(0), 0},
      {"empty equals empty text", CellValue(), txt(""), 0},
      {"empty equals false", CellValue(), boolean(false), 0},
      {"empty below error", CellValue(), err(CellErrorCode::NA), -1},
      {"empty below one", CellValue(), num(1), -1},
      {"empty equals empty", CellValue(), CellValue(), 0},
      {"zero below empty text", num(0), txt(""), -1},
      {"false above zero", boolean(false), num(0), 1},
      {"false above empty text", boolean(false), txt(""), 1},
      {"text 10 above number 9", txt("10"), num(9), 1},
      {"text 10 below TRUE", txt("10"), boolean(true), -1},
      {"errors equal", err(CellErrorCode::NA), err(CellErrorCode::Div0), 0},
      {"bool below error", boolean(true), err(CellErrorCode::Div0), -1},
      {"numbers", num(-1), num(2), -1},
      {"false before true", boolean(false), boolean(true), -1},
      {"texts ignore case", txt("a"), txt("A"), 0},
      {"b after A", txt("b"), txt("A"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compare_values(c.a, c.b), c.want);
    // Swapping the operands must flip the sign; sorting relies on that.
    EXPECT_EQ(compare_values(c.b, c.a), -c.want);
  }
}

TEST(CompareTextCi, ClassesAndFullLowerCase) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  // Characters are ranked by class before code point: punctuation, then digits, then letters. So
  // "~" comes before "0" although its code is higher, and the Arabic-Indic digit falls between "~"
  // and "a". The sigma case needs the whole word, because the capital becomes a different small
  // letter at the end of a word.
  const Case cases[] = {
      {"a", "A", 0},
      {"_", "a", -1},  // punctuation before letters whatever the code point
      {"{", "a", -1},
      {"1", "a", -1},
      {"~", "0", -1},
      {"b", "A", 1},
      {"\xC3\xA9", "z", 1},           // é after z
      {"ab", "abc", -1},
      {"", "", 0},
      {"\xC3\x84pfel", "\xC3\xA4PFEL", 0},   // Ä and ä
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82", 0},  // ΣΑΣ lower-cases with a final sigma
      {"\xD9\xA3", "a", -1},          // Arabic-Indic digit three: a digit
      {"\xD9\xA3", "~", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(compare_text_ci(c.a, c.b), c.want);
    EXPECT_EQ(compare_text_ci(c.b, c.a), -c.want);
  }
}

// Texts that are ASCII in part are ordered in place up to the first other
// byte; the order must stay the one of full lower-casing.
TEST(CompareTextCi, AgreesWithFullLowerCasing) {
  // The pieces mix ASCII of every class with letters whose lower case is unusual, such as the
  // dotted capital I, which becomes two code points. The empty piece makes some texts shorter than
  // their drawn length.
  const std::string_view pieces[] = {"a", "A", "z", "Z", "0", "9", " ", "-", "_", "~", "\x7f", "\xC3\xA9",
                                     "\xC3\x89", "\xC3\x9F", "\xC4\xB0", "\xD9\xA3", "\xE1\xBA\x9E", ""};
  // A fixed start makes each run test the same texts, so a failure can be repeated. The start must
  // not be zero, since shifts and exclusive ors would then give zero forever.
  uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&](uint64_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The bound must be above zero; results run from 0 to bound - 1.
    return state % bound;
  };
  auto random_text = [&] {
    std::string text;
    // Zero to five pieces, so empty texts are compared too.
    const uint64_t length = next(6);
    for (uint64_t i = 0; i < length; ++i) text += pieces[next(std::size(pieces))];
    return text;
  };
  for (int round = 0; round < 200'000; ++round) {
    std::string a = random_text();
    // Often a shared start, so that the order is decided late or not at all.
    std::string b = next(2) == 0 ? a.substr(0, next(a.size() + 1)) + random_text() : random_text();
    // The expected order comes from lower-casing both texts in full first, the slow way that the
    // in-place comparison must match. The shared start is cut by bytes and may end inside a
    // multi-byte character, so the two must also agree on such broken texts.
    const int want = compare_lowered_text(unicode::to_lower(a), unicode::to_lower(b));
    // Stops at the first difference, which keeps a wrong order from printing thousands of
    // failures.
    ASSERT_EQ(compare_text_ci(a, b), want) << a << " vs " << b;
  }
}

TEST(TextResult, LengthLimitAndCharge) {
  Workbook wb;
  EvalContext ctx = wb.context();
  // Kept so that the charge can be measured as a difference.
  const uint64_t bytes_before = ctx.shared->bytes_left;
  // 32,767 characters is the longest text allowed; the next check but one adds a single character
  // and gets #VALUE!.
  std::string ok(32'767, 'x');
  EXPECT_TRUE(same_value(text_result(ok, ctx), txt(ok)));
  // The charge is one per byte of the result.
  EXPECT_EQ(ctx.shared->bytes_left, bytes_before - 32'767);
  EXPECT_TRUE(same_value(text_result(ok + "x", ctx), err(CellErrorCode::Value)));
  // A text that is too long breaks a rule for values, not a budget, so the flag stays clear.
  EXPECT_FALSE(ctx.shared->limited);
  // Characters, not bytes: 20,000 two-byte characters are within the limit.
  std::string wide;
  // This makes 40,000 bytes, more than the limit, which only a count of bytes would refuse.
  // Doubled, it has 40,000 characters and is too long by either count.
  for (int i = 0; i < 20'000; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(same_value(text_within_limit(wide), txt(wide)));
  EXPECT_TRUE(same_value(text_within_limit(wide + wide), err(CellErrorCode::Value)));
  // A refused byte charge.
  ctx.shared->bytes_left = 3;
  // Four bytes against the three left: the result is #NUM! instead of #VALUE!, and the flag is
  // set.
  EXPECT_TRUE(same_value(text_result("abcd", ctx), err(CellErrorCode::Num)));
  EXPECT_TRUE(ctx.shared->limited);
  // A refused charge takes nothing, so the remainder is still 3.
  EXPECT_EQ(ctx.shared->bytes_left, 3u);
}

// Each call moves the walk on by one element, so the order of the checks below is part of the
// test.
TEST(NextArrayNumber, KeepsPositions) {
  const CellValue values[] = {num(1), txt("x"), CellValue(), num(2), err(CellErrorCode::NA)};
  ArrayNumberWalk walk{values};
  EXPECT_EQ(std::get<double>(next_array_number(walk)), 1);
  // The text and the empty value are reported as NoNumber instead of being skipped silently. A
  // caller that walks two arrays in step can then drop both partners of a pair without losing its
  // place.
  EXPECT_TRUE(std::holds_alternative<NoNumber>(next_array_number(walk)));
  EXPECT_TRUE(std::holds_alternative<NoNumber>(next_array_number(walk)));
  EXPECT_EQ(std::get<double>(next_array_number(walk)), 2);
  // An error element comes back as its code, and the walk still moves past it to reach the end.
  EXPECT_EQ(std::get<CellErrorCode>(next_array_number(walk)), CellErrorCode::NA);
  EXPECT_TRUE(std::holds_alternative<WalkEnd>(next_array_number(walk)));
}

}  // namespace
}  // namespace cmx::formula
