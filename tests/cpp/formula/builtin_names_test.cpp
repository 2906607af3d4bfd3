// The built-in name table: its shape, every accepted name and alias with its
// id, and the prefix and case rules of the lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "formula/text/formula.h"

namespace cmx::formula {
namespace {

// Walks the table once, checking each row by itself while gathering names and ids in two sets, so
// that duplicates show at once and gaps in the ids show after the loop.
TEST(BuiltinNames, TableShape) {
  const auto names = builtin_names();
  // 195 rows are the 183 primary names plus the 12 aliases that EveryNameAndId lists; adding a
  // name or an alias changes this count.
  ASSERT_EQ(names.size(), 195u);
  std::set<std::string_view> seen;
  std::set<int> ids;
  for (size_t i = 0; i < names.size(); ++i) {
    const BuiltinName& entry = names[i];
    SCOPED_TRACE(std::string(entry.name));
    EXPECT_TRUE(seen.insert(entry.name).second) << "duplicate name";
    EXPECT_FALSE(entry.name.empty());
    EXPECT_LE(entry.name.size(), kMaxBuiltinNameBytes);
    for (char c : entry.name) {
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.') << c;
    }
    // The first 183 rows are the primary names in id order.
    if (i < static_cast<size_t>(kBuiltinCount)) {
      // A row's position is its id here, so inserting a primary name in the middle shifts the id
      // of each primary name after it.
      EXPECT_EQ(entry.id, i);
    }
    // Alias rows, from row 183 on, reuse the id of a primary name. With each id below 183, finding
    // 183 distinct ids after the loop proves that none is skipped.
    EXPECT_LT(entry.id, kBuiltinCount);
    ids.insert(entry.id);
    EXPECT_EQ(builtin_id_from_name(entry.name), entry.id);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kBuiltinCount));  // every id reachable
  EXPECT_EQ(builtin_primary_name(0), "SUM");
  EXPECT_EQ(builtin_primary_name(176), "NORM.DIST");
  EXPECT_EQ(builtin_primary_name(180), "FLOOR.PRECISE");
  EXPECT_EQ(builtin_primary_name(181), "RANK.AVG");
  EXPECT_EQ(builtin_primary_name(182), "RAND");
  // 183 is the first id past the end. It gives an empty name rather than a failure, as does
  // kNotBuiltin.
  EXPECT_EQ(builtin_primary_name(183), "");
  EXPECT_EQ(builtin_primary_name(kNotBuiltin), "");
}

// The position in by_id is the expected id, so the order of the strings matters as much as their
// spelling: COVARIANCE.P stands at 39 and must be found as 39.
TEST(BuiltinNames, EveryNameAndId) {
  // The whole table, written out independently of the implementation.
  const char* const by_id[] = {
      "SUM", "SUMIF", "SUMIFS", "SUMPRODUCT", "MMULT", "PRODUCT", "ABS", "SIGN", "ROUND", "ROUNDUP",
      "ROUNDDOWN", "MROUND", "QUOTIENT", "SERIESSUM", "CEILING", "FLOOR", "INT", "TRUNC", "MOD", "POWER",
      "SQRT", "EXP", "LN", "LOG", "LOG10", "PI", "TANH", "SIN", "COS", "TAN",
      "SINH", "COSH", "ASIN", "ACOS", "ATAN", "ATAN2", "DEGREES", "RADIANS", "CORREL", "COVARIANCE.P",
      "COVARIANCE.S", "SLOPE", "INTERCEPT", "PERCENTILE.INC", "QUARTILE.INC", "RANDBETWEEN", "AVERAGE",
      "COUNT", "COUNTA", "COUNTBLANK",
      "COUNTIF", "COUNTIFS", "AVERAGEIF", "AVERAGEIFS", "MAXIFS", "MINIFS", "MIN", "MAX", "MEDIAN", "MODE.SNGL",
      "STDEV.S", "STDEV.P", "VAR.S", "VAR.P", "LARGE", "SMALL", "RANK.EQ", "AVERAGEA", "MAXA", "MINA",
      "STDEVA", "GEOMEAN", "HARMEAN", "AVEDEV", "DEVSQ", "SKEW", "KURT", "TRIMMEAN", "SUMSQ", "LEN",
      "LEFT", "RIGHT", "MID", "FIND", "SEARCH", "SUBSTITUTE", "REPLACE", "TRIM", "UPPER", "LOWER",
      "PROPER", "CLEAN", "REPT", "EXACT", "T", "CHAR", "CODE", "VALUE", "NUMBERVALUE", "TEXT",
      "TEXTJOIN", "CONCATENATE", "DATE", "YEAR", "MONTH", "DAY", "WEEKDAY", "WEEKNUM", "ISOWEEKNUM", "TEXTBEFORE",
      "TEXTAFTER", "EDATE", "EOMONTH", "TODAY", "NOW", "HOUR", "MINUTE", "SECOND", "TIME", "DATEDIF",
      "DATEVALUE", "DAYS", "TIMEVALUE", "YEARFRAC", "WORKDAY.INTL", "CONVERT", "FORMULATEXT", "NETWORKDAYS",
      "NETWORKDAYS.INTL", "WORKDAY",
      "IF", "IFERROR", "IFNA", "IFS", "SWITCH", "AND", "OR", "NOT", "XOR", "TRUE",
      "FALSE", "VLOOKUP", "HLOOKUP", "INDEX", "OFFSET", "MATCH", "XLOOKUP", "XMATCH", "SUBTOTAL", "AGGREGATE",
      "CHOOSE", "ROW", "COLUMN", "ROWS", "COLUMNS", "TRANSPOSE", "ISBLANK", "ISNUMBER", "ISTEXT", "ISLOGICAL",
      "ISERROR", "ISERR", "ISNA", "ISEVEN", "ISODD", "NA", "N", "LOOKUP", "INDIRECT", "ADDRESS",
      "HYPERLINK", "FV", "PMT", "PV", "NPER", "NPV", "NORM.DIST", "CEILING.MATH", "FLOOR.MATH",
      "CEILING.PRECISE", "FLOOR.PRECISE", "RANK.AVG", "RAND",
  };
  // Guards the list itself: a comma left out would join two neighbouring literals into one name,
  // leave 182 entries and shift the ids after it.
  ASSERT_EQ(std::size(by_id), 183u);
  for (size_t id = 0; id < std::size(by_id); ++id) {
    SCOPED_TRACE(by_id[id]);
    EXPECT_EQ(builtin_id_from_name(by_id[id]), id);
    EXPECT_EQ(builtin_primary_name(static_cast<BuiltinId>(id)), by_id[id]);
    std::string lower = by_id[id];
    // The cast to unsigned char comes first because std::tolower is undefined for negative values
    // other than EOF, which a plain char may hold.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(builtin_id_from_name(lower), id);
    EXPECT_EQ(builtin_id_from_name("_xlfn." + lower), id);
    // "_xlws." is accepted only behind "_xlfn.", in either case; alone, as on the next line, it
    // makes even a known name unknown.
    EXPECT_EQ(builtin_id_from_name("_XLFN._XLWS." + std::string(by_id[id])), id);
    EXPECT_EQ(builtin_id_from_name("_xlws." + std::string(by_id[id])), kNotBuiltin);
  }
  struct Alias { const char* name; BuiltinId id; };
  const Alias aliases[] = {
      {"COVAR", 39}, {"PERCENTILE", 43}, {"QUARTILE", 44}, {"MODE", 59},    {"STDEV", 60},
      {"STDEVP", 61}, {"VAR", 62},       {"VARP", 63},     {"RANK", 66},    {"CONCAT", 101},
      {"NORMDIST", 176}, {"ISO.CEILING", 179},
  };
  // An alias gives the id of its primary name: CONCAT gives 101, the position of CONCATENATE in
  // by_id.
  for (const Alias& a : aliases) {
    SCOPED_TRACE(a.name);
    EXPECT_EQ(builtin_id_from_name(a.name), a.id);
  }
}

// The prefixes may stand once each and in one order, and what is left must match a whole name:
// nothing left, a space at either end, a shortened name or an extra letter all give kNotBuiltin.
TEST(BuiltinNames, LookupRules) {
  struct Case { std::string_view name; BuiltinId id; };
  // The dotless i is written as two literals because a hex escape takes every hex digit that
  // follows, and the "f" would be read as part of it.
  const Case cases[] = {
      {"sum", 0}, {"Sum", 0}, {"SUM", 0}, {"_xlfn.sum", 0}, {"_XLFN.SUM", 0},
      {"_xlfn.NORM.DIST", 176}, {"NORMDIST", 176}, {"norm.dist", 176},
      {"_xlfn._xlws.SUM", 0}, {"_xlws.SUM", kNotBuiltin}, {"_xlws._xlfn.SUM", kNotBuiltin},
      {"_xlfn._xlfn.SUM", kNotBuiltin}, {"_xlfn.", kNotBuiltin}, {"_xlfn._xlws.", kNotBuiltin},
      {"", kNotBuiltin}, {"NETWORKDAYS.INTL", 128}, {"_xlfn.NETWORKDAYS.INTL", 128},
      {"NETWORKDAYS.INTLX", kNotBuiltin}, {"COVAR", 39}, {"COVARIANCE.P", 39},
      {"CONCAT", 101}, {"CONCATENATE", 101}, {"RAND", 182}, {"RANK.AVG", 181},
      {"_xlfn.RANK.AVG", 181},
      {"SORT", kNotBuiltin}, {"FILTER", kNotBuiltin}, {"\xc4\xb1" "f", kNotBuiltin},  // dotless i
      {" SUM", kNotBuiltin}, {"SUM ", kNotBuiltin}, {"SU", kNotBuiltin}, {"SUMX", kNotBuiltin},
      {"xlfn.SUM", kNotBuiltin}, {"_xlfnSUM", kNotBuiltin}, {"S\0M", kNotBuiltin},
      {"T", 94}, {"t", 94}, {"N", 166}, {"if", 130}, {"IFS", 133},
      // The only names of 13 and 15 bytes, and a near miss of each length.
      {"_xlfn.FLOOR.PRECISE", 180}, {"FLOOR.PRECISX", kNotBuiltin},
      {"ceiling.precise", 179}, {"CEILING.PRECISX", kNotBuiltin}, {"_xlfn.ISO.CEILING", 179},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(builtin_id_from_name(c.name), c.id);
  }
}

// Ties the enumerators to the name lookup, some through an alias: CovarianceP is checked by COVAR,
// so enumerator, alias and primary name must agree on 39.
TEST(BuiltinNames, NamedIds) {
  struct Case { Builtin id; std::string_view name; };
  const Case cases[] = {
      {Builtin::Sum, "SUM"},           {Builtin::Pi, "PI"},
      {Builtin::CovarianceP, "COVAR"}, {Builtin::Concatenate, "CONCAT"},
      {Builtin::Today, "TODAY"},       {Builtin::Now, "NOW"},
      {Builtin::True, "TRUE"},         {Builtin::False, "FALSE"},
      {Builtin::VLookup, "VLOOKUP"},   {Builtin::Na, "NA"},
      {Builtin::NetworkDaysIntl, "NETWORKDAYS.INTL"}, {Builtin::NormDist, "NORMDIST"},
      {Builtin::RankAvg, "RANK.AVG"},  {Builtin::Rand, "RAND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(builtin_id_from_name(c.name), static_cast<BuiltinId>(c.id));
  }
  // The loop compares enumerators with what the lookup returns; these two are held to plain
  // numbers as well.
  EXPECT_EQ(static_cast<int>(Builtin::Today), 113);
  EXPECT_EQ(static_cast<int>(Builtin::VLookup), 141);
}

TEST(BuiltinNames, StripPrefix) {
  EXPECT_EQ(strip_prefix_ci("_XLFN.abc", "_xlfn."), std::optional<std::string_view>("abc"));
  // A prefix with nothing after it gives an empty view, which differs from the nullopt given when
  // the prefix is absent or, as on the next line, lacks its dot.
  EXPECT_EQ(strip_prefix_ci("_xlfn.", "_xlfn."), std::optional<std::string_view>(""));
  EXPECT_EQ(strip_prefix_ci("_xlfn", "_xlfn."), std::nullopt);
  EXPECT_EQ(strip_prefix_ci("_xlws.x", "_xlfn."), std::nullopt);
  // Only the first six bytes of the prefix count.
  EXPECT_EQ(strip_prefix_ci("_xlfn.x", "_xlfn.IGNORED"), std::optional<std::string_view>("x"));
}

TEST(BuiltinNames, CallsCarryIds) {
  // Addition groups to the left, so the tree is (STDEV.S + stdev) + Foo: the outer node's left
  // side is itself a Binary, and Foo is its right side.
  auto parsed = parse_formula("_xlfn.STDEV.S(1)+stdev(2)+Foo(3)");
  ASSERT_TRUE(parsed.has_value());
  const auto& outer = (*parsed)->as<node::Binary>();
  const auto& inner = outer.left->as<node::Binary>();
  EXPECT_EQ(inner.left->as<node::Call>().id, 60);
  // The call keeps its name as written, prefix included, though its id is the same 60 that the
  // alias "stdev" gets.
  EXPECT_EQ(inner.left->as<node::Call>().name, "_xlfn.STDEV.S");
  EXPECT_EQ(inner.right->as<node::Call>().id, 60);
  // An unknown function name does not fail the parse; the call is built and carries kNotBuiltin.
  EXPECT_EQ(outer.right->as<node::Call>().id, kNotBuiltin);
}

}  // namespace
}  // namespace cmx::formula
