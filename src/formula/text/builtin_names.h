// The closed table of built-in function names and their 8-bit ids, and the
// names of the array-aware functions. A call is resolved once, at parse
// time; evaluation dispatches on the id alone.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace cmx::formula {

// 0..182 name a built-in function; kNotBuiltin marks every other name.
using BuiltinId = uint8_t;
inline constexpr BuiltinId kNotBuiltin = 255;
inline constexpr int kBuiltinCount = 183;
// Longest accepted name after the prefixes are removed (NETWORKDAYS.INTL).
inline constexpr size_t kMaxBuiltinNameBytes = 16;

// The ids by name, in table order, for dispatch tables and tests:
// static_cast<BuiltinId>(Builtin::VLookup) == 141.
enum class Builtin : BuiltinId {
  Sum = 0, SumIf, SumIfs, SumProduct, MMult, Product, Abs, Sign, Round, RoundUp, RoundDown,
  MRound, Quotient, SeriesSum, Ceiling, Floor, Int, Trunc, Mod, Power, Sqrt, Exp, Ln, Log, Log10,
  Pi, Tanh, Sin, Cos, Tan, Sinh, Cosh, Asin, Acos, Atan, Atan2, Degrees, Radians, Correl,
  CovarianceP, CovarianceS, Slope, Intercept, PercentileInc, QuartileInc, RandBetween, Average,
  Count, CountA, CountBlank, CountIf, CountIfs, AverageIf, AverageIfs, MaxIfs, MinIfs, Min, Max,
  Median, ModeSngl, StdevS, StdevP, VarS, VarP, Large, Small, RankEq, AverageA, MaxA, MinA,
  StdevA, GeoMean, HarMean, AveDev, DevSq, Skew, Kurt, TrimMean, SumSq, Len, Left, Right, Mid,
  Find, Search, Substitute, Replace, Trim, Upper, Lower, Proper, Clean, Rept, Exact, T, Char,
  Code, Value, NumberValue, Text, TextJoin, Concatenate, Date, Year, Month, Day, Weekday,
  WeekNum, IsoWeekNum, TextBefore, TextAfter, EDate, EoMonth, Today, Now, Hour, Minute, Second,
  Time, DateDif, DateValue, Days, TimeValue, YearFrac, WorkdayIntl, Convert, FormulaText,
  NetworkDays, NetworkDaysIntl, Workday, If, IfError, IfNa, Ifs, Switch, And, Or, Not, Xor, True,
  False, VLookup, HLookup, Index, Offset, Match, XLookup, XMatch, Subtotal, Aggregate, Choose,
  Row, Column, Rows, Columns, Transpose, IsBlank, IsNumber, IsText, IsLogical, IsError, IsErr,
  IsNa, IsEven, IsOdd, Na, N, Lookup, Indirect, Address, Hyperlink, Fv, Pmt, Pv, NPer, Npv,
  NormDist, CeilingMath, FloorMath, CeilingPrecise, FloorPrecise, RankAvg, Rand,
};
static_assert(static_cast<int>(Builtin::Rand) + 1 == kBuiltinCount);

struct BuiltinName {
  std::string_view name;  // upper-case ASCII
  BuiltinId id;
};

// Every accepted name: the 183 primary names in id order, then the twelve
// older or other names, each pointing at the id of its modern name.
std::span<const BuiltinName> builtin_names();

// The primary (modern) name of an id below kBuiltinCount; empty otherwise.
std::string_view builtin_primary_name(BuiltinId id);

// The rest of `text` after a 6-byte `prefix` compared ASCII case-insensitively;
// absent when `text` is shorter or differs. Only prefix[0..6) is compared.
std::optional<std::string_view> strip_prefix_ci(std::string_view text, std::string_view prefix);

// The id of a call name as written: "_xlfn." and then (only after it)
// "_xlws." are removed, a..z upper-cased, and the rest looked up exactly.
// Empty or over-long rests and unknown names give kNotBuiltin. Allocates nothing.
BuiltinId builtin_id_from_name(std::string_view name);

// Whether every reader evaluates the built-in's arguments as arrays, in a
// plain formula too (SUMPRODUCT), so that no range read there is intersected.
constexpr bool forces_arrays(BuiltinId id) { return id == static_cast<BuiltinId>(Builtin::SumProduct); }

// The names that take arrays in array context (arrayfns/frame.h holds their
// handlers), in ascending byte order.
inline constexpr size_t kArrayFunctionNameCount = 53;
inline constexpr std::array<std::string_view, kArrayFunctionNameCount> kArrayFunctionNames = {
    "ANCHORARRAY", "AVERAGE",   "BYCOL",    "BYROW",       "CHOOSECOLS", "CHOOSEROWS",
    "COLUMN",      "COLUMNS",   "CONCAT",   "CONCATENATE", "COUNT",      "COUNTA",
    "DROP",        "EXPAND",    "FILTER",   "FREQUENCY",   "HSTACK",     "IF",
    "IFERROR",     "IFNA",      "INDEX",    "LAMBDA",      "LET",        "LINEST",
    "MAKEARRAY",   "MAP",       "MATCH",    "MAX",         "MIN",        "MMULT",
    "PRODUCT",     "REDUCE",    "ROW",      "ROWS",        "SCAN",       "SEQUENCE",
    "SORT",        "SORTBY",    "SUM",      "SUMPRODUCT",  "TAKE",       "TEXTJOIN",
    "TEXTSPLIT",   "TOCOL",     "TOROW",    "TRANSPOSE",   "TREND",      "UNIQUE",
    "VSTACK",      "WRAPCOLS",  "WRAPROWS", "XLOOKUP",     "XMATCH",
};
static_assert(std::ranges::is_sorted(kArrayFunctionNames));

// The longest function name after its prefixes (NETWORKDAYS.INTL).
inline constexpr size_t kMaxFunctionNameBytes = 16;

// A call name without "_xlfn." (and, only after it, "_xlws."), a..z upper-cased.
struct FunctionName {
  std::array<char, kMaxFunctionNameBytes> bytes{};
  size_t size = 0;
  std::string_view view() const { return {bytes.data(), size}; }
};
// Absent when nothing remains or more than kMaxFunctionNameBytes do; no
// such name is an array function or a built-in.
std::optional<FunctionName> normalise_function_name(std::string_view name);

// The array-aware names.
std::span<const std::string_view> array_function_names();
// Whether the call name as written names an array function.
bool is_array_function_name(std::string_view name);

}  // namespace cmx::formula
