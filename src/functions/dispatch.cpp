// The dispatch table: one entry per built-in id, and the six answers the
// dispatcher gives itself.
#include "functions/dispatch.h"

#include <array>
#include <cmath>
#include <utility>

#include "formula/eval/value_coercion.h"
#include "functions/handlers.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

// One row per built-in a handler answers, grouped by family; a built-in
// without a row is answered by the dispatcher itself (is_inline).
struct HandlerRow {
  // Used as the array index in rows_distinct and make_table, so its value must lie below
  // kBuiltinCount.
  Builtin id;
  BuiltinHandler handler;
};

// Row order carries no meaning, because make_table places each handler by its id. Two ids may
// share a handler, as RoundDown and Trunc do with fn_rounddown, but one id may not have two rows.
constexpr HandlerRow kHandlerRows[] = {
    {Builtin::Sum,             fn_sum},
    {Builtin::If,              fn_if},
    // Rounding, elementary, unit conversion, random, logical and information.
    {Builtin::Round,           fn_round},
    {Builtin::RoundUp,         fn_roundup},
    {Builtin::RoundDown,       fn_rounddown},
    {Builtin::Trunc,           fn_rounddown},
    {Builtin::MRound,          fn_mround},
    {Builtin::Int,             fn_int},
    {Builtin::Ceiling,         fn_ceiling},
    {Builtin::Floor,           fn_floor},
    {Builtin::CeilingMath,     fn_ceiling_math},
    {Builtin::FloorMath,       fn_floor_math},
    {Builtin::CeilingPrecise,  fn_ceiling_precise},
    {Builtin::FloorPrecise,    fn_floor_precise},
    {Builtin::Mod,             fn_mod},
    {Builtin::Quotient,        fn_quotient},
    {Builtin::Sign,            fn_sign},
    {Builtin::Abs,             fn_abs},
    {Builtin::Power,           fn_power},
    {Builtin::Sqrt,            fn_sqrt},
    {Builtin::Exp,             fn_exp},
    {Builtin::Ln,              fn_ln},
    {Builtin::Log,             fn_log},
    {Builtin::Log10,           fn_log10},
    {Builtin::Sin,             fn_sin},
    {Builtin::Cos,             fn_cos},
    {Builtin::Tan,             fn_tan},
    {Builtin::Asin,            fn_asin},
    {Builtin::Acos,            fn_acos},
    {Builtin::Atan,            fn_atan},
    {Builtin::Atan2,           fn_atan2},
    {Builtin::Sinh,            fn_sinh},
    {Builtin::Cosh,            fn_cosh},
    {Builtin::Tanh,            fn_tanh},
    {Builtin::Degrees,         fn_degrees},
    {Builtin::Radians,         fn_radians},
    {Builtin::Convert,         fn_convert},
    {Builtin::RandBetween,     fn_randbetween},
    {Builtin::IfError,         fn_iferror},
    {Builtin::IfNa,            fn_ifna},
    {Builtin::Ifs,             fn_ifs},
    {Builtin::Switch,          fn_switch},
    {Builtin::And,             fn_and},
    {Builtin::Or,              fn_or},
    {Builtin::Xor,             fn_xor},
    {Builtin::Not,             fn_not},
    {Builtin::IsBlank,         fn_isblank},
    {Builtin::IsNumber,        fn_isnumber},
    {Builtin::IsText,          fn_istext},
    {Builtin::IsLogical,       fn_islogical},
    {Builtin::IsError,         fn_iserror},
    {Builtin::IsErr,           fn_iserr},
    {Builtin::IsNa,            fn_isna},
    {Builtin::IsEven,          fn_iseven},
    {Builtin::IsOdd,           fn_isodd},
    {Builtin::N,               fn_n},
    // ---- Sums and products, counts, conditional aggregates, SUBTOTAL/AGGREGATE
    {Builtin::SumSq,           fn_sumsq},
    {Builtin::Product,         fn_product},
    {Builtin::SumProduct,      fn_sumproduct},
    {Builtin::MMult,           fn_mmult},
    {Builtin::SeriesSum,       fn_seriessum},
    {Builtin::SumIf,           fn_sumif},
    {Builtin::SumIfs,          fn_sumifs},
    {Builtin::Count,           fn_count},
    {Builtin::CountA,          fn_counta},
    {Builtin::CountBlank,      fn_countblank},
    {Builtin::Average,         fn_average},
    {Builtin::AverageA,        fn_averagea},
    {Builtin::Max,             fn_max},
    {Builtin::Min,             fn_min},
    {Builtin::MaxA,            fn_maxa},
    {Builtin::MinA,            fn_mina},
    {Builtin::CountIf,         fn_countif},
    {Builtin::CountIfs,        fn_countifs},
    {Builtin::AverageIf,       fn_averageif},
    {Builtin::AverageIfs,      fn_averageifs},
    {Builtin::MaxIfs,          fn_maxifs},
    {Builtin::MinIfs,          fn_minifs},
    {Builtin::Subtotal,        fn_subtotal},
    {Builtin::Aggregate,       fn_aggregate},
    {Builtin::VarS,            fn_var_s},
    {Builtin::VarP,            fn_var_p},
    {Builtin::StdevS,          fn_stdev_s},
    {Builtin::StdevP,          fn_stdev_p},
    {Builtin::Median,          fn_median},
    {Builtin::ModeSngl,        fn_mode_sngl},
    {Builtin::Large,           fn_large},
    {Builtin::Small,           fn_small},
    {Builtin::PercentileInc,   fn_percentile_inc},
    {Builtin::QuartileInc,     fn_quartile_inc},
    // Text functions.
    {Builtin::Len,             fn_len},
    {Builtin::Left,            fn_left},
    {Builtin::Right,           fn_right},
    {Builtin::Mid,             fn_mid},
    {Builtin::Find,            fn_find},
    {Builtin::Search,          fn_search},
    {Builtin::TextBefore,      fn_textbefore},
    {Builtin::TextAfter,       fn_textafter},
    {Builtin::Exact,           fn_exact},
    {Builtin::Code,            fn_code},
    {Builtin::Char,            fn_char},
    {Builtin::T,               fn_t},
    {Builtin::Substitute,      fn_substitute},
    {Builtin::Replace,         fn_replace},
    {Builtin::Rept,            fn_rept},
    {Builtin::Concatenate,     fn_concatenate},
    {Builtin::TextJoin,        fn_textjoin},
    {Builtin::Trim,            fn_trim},
    {Builtin::Clean,           fn_clean},
    {Builtin::Proper,          fn_proper},
    {Builtin::Upper,           fn_upper},
    {Builtin::Lower,           fn_lower},
    {Builtin::Value,           fn_value},
    {Builtin::NumberValue,     fn_numbervalue},
    {Builtin::Text,            fn_text},
    // Date, time, working-day and financial functions.
    {Builtin::Date,            fn_date},
    {Builtin::Year,            fn_year},
    {Builtin::Month,           fn_month},
    {Builtin::Day,             fn_day},
    {Builtin::EDate,           fn_edate},
    {Builtin::EoMonth,         fn_eomonth},
    {Builtin::DateDif,         fn_datedif},
    {Builtin::Days,            fn_days},
    {Builtin::Weekday,         fn_weekday},
    {Builtin::WeekNum,         fn_weeknum},
    {Builtin::IsoWeekNum,      fn_isoweeknum},
    {Builtin::YearFrac,        fn_yearfrac},
    {Builtin::NetworkDays,     fn_networkdays},
    {Builtin::NetworkDaysIntl, fn_networkdays_intl},
    {Builtin::Workday,         fn_workday},
    {Builtin::WorkdayIntl,     fn_workday_intl},
    {Builtin::Time,            fn_time},
    {Builtin::Hour,            fn_hour},
    {Builtin::Minute,          fn_minute},
    {Builtin::Second,          fn_second},
    {Builtin::TimeValue,       fn_timevalue},
    {Builtin::DateValue,       fn_datevalue},
    {Builtin::Fv,              fn_fv},
    {Builtin::Pv,              fn_pv},
    {Builtin::Pmt,             fn_pmt},
    {Builtin::NPer,            fn_nper},
    {Builtin::Npv,             fn_npv},
    // Lookup and reference functions.
    {Builtin::VLookup,         fn_vlookup},
    {Builtin::HLookup,         fn_hlookup},
    {Builtin::Match,           fn_match},
    {Builtin::XMatch,          fn_xmatch},
    {Builtin::XLookup,         fn_xlookup},
    {Builtin::Lookup,          fn_lookup},
    {Builtin::Index,           fn_index},
    {Builtin::Offset,          fn_offset},
    {Builtin::Indirect,        fn_indirect},
    {Builtin::Row,             fn_row},
    {Builtin::Column,          fn_column},
    {Builtin::Rows,            fn_rows},
    {Builtin::Columns,         fn_columns},
    {Builtin::Choose,          fn_choose},
    {Builtin::Address,         fn_address},
    {Builtin::FormulaText,     fn_formulatext},
    {Builtin::Hyperlink,       fn_hyperlink},
    {Builtin::Transpose,       fn_transpose},
    // ---- Dispersion and shape, order statistics, paired statistics, NORM.DIST
    {Builtin::StdevA,          fn_stdeva},
    {Builtin::DevSq,           fn_devsq},
    {Builtin::AveDev,          fn_avedev},
    {Builtin::Skew,            fn_skew},
    {Builtin::Kurt,            fn_kurt},
    {Builtin::GeoMean,         fn_geomean},
    {Builtin::HarMean,         fn_harmean},
    {Builtin::RankEq,          fn_rank_eq},
    {Builtin::RankAvg,         fn_rank_avg},
    {Builtin::TrimMean,        fn_trimmean},
    {Builtin::Correl,          fn_correl},
    {Builtin::CovarianceP,     fn_covariance_p},
    {Builtin::CovarianceS,     fn_covariance_s},
    {Builtin::Slope,           fn_slope},
    {Builtin::Intercept,       fn_intercept},
    {Builtin::NormDist,        fn_norm_dist},
    {Builtin::Rand,            fn_rand},
};

// Marks each row's id in a flag array and stops at the first id already marked. It runs at compile
// time, where an index outside the array is not allowed, so a row whose id is kBuiltinCount or
// more also stops the build.
constexpr bool rows_distinct() {
  std::array<bool, kBuiltinCount> seen{};
  for (const HandlerRow& row : kHandlerRows) {
    // The test must come before the mark, or each row would collide with itself. A second row for
    // Builtin::Sum would find the flag left by the first and return false.
    if (seen[static_cast<BuiltinId>(row.id)]) return false;
    seen[static_cast<BuiltinId>(row.id)] = true;
  }
  return true;
}
// Without this check a repeated id would compile, and the later row would silently replace the
// earlier one in make_table.
static_assert(rows_distinct(), "a built-in has two handler rows");

// Turns the row list into an array indexed by id, so a call finds its handler with one lookup. The
// empty braces set every slot to null first; ids without a row stay null, and both
// builtin_available and call_builtin rely on that to recognise them.
constexpr std::array<BuiltinHandler, kBuiltinCount> make_table() {
  std::array<BuiltinHandler, kBuiltinCount> table{};
  for (const HandlerRow& row : kHandlerRows) table[static_cast<BuiltinId>(row.id)] = row.handler;
  return table;
}

// Computed at compile time, so the table is ready before any code runs and is never written
// afterwards.
constexpr std::array<BuiltinHandler, kBuiltinCount> kHandlers = make_table();

// This list and the inner switch of call_builtin must change together. An id added here without
// its own case there would fall to that default and be answered as Now. An id listed here is
// answered before the table is consulted, so a handler row for it would not be reached.
bool is_inline(Builtin b) {
  switch (b) {
    case Builtin::Pi:
    case Builtin::True:
    case Builtin::False:
    case Builtin::Na:
    case Builtin::Today:
    case Builtin::Now:
      return true;
    default:
      return false;
  }
}

CellValue now_answer(EvalContext& ctx, bool whole_day) {
  // The serial may be absent, so this test has to precede the dereference below. Only this path
  // counts a clock call; when a serial is present the answer is given without counting.
  if (!ctx.now_serial) {
    count_clock_call(ctx);
    return CellValue::error(CellErrorCode::Value);
  }
  // "Now" is given as a 1900-system serial whatever the workbook's system.
  double now = *ctx.now_serial - static_cast<double>(date_system_shift(ctx));
  // Tested after the shift and before rounding, because floor would pass an infinity or NaN
  // straight through.
  if (!std::isfinite(now)) return CellValue::error(CellErrorCode::Num);
  // floor rounds towards minus infinity rather than towards zero, so a shifted serial of -0.25
  // belongs to day -1, not day 0.
  return CellValue::number(whole_day ? std::floor(now) : now);
}

}  // namespace

// The range test comes first and short-circuits, which keeps kHandlers[id] from being read outside
// the table; any id value may therefore be passed here. True means that call_builtin will not take
// its unknown-call branch for this id.
bool builtin_available(BuiltinId id) {
  return id < kBuiltinCount && (is_inline(static_cast<Builtin>(id)) || kHandlers[id] != nullptr);
}

// Tries the inline answers first, then the table, and counts an unknown call if neither applies.
// Only a call that reaches a handler changes the evaluation state in the context, and that change
// is undone before returning.
void call_builtin(CellValue& out, BuiltinId id, Args args, EvalContext& ctx) {
  const auto builtin = static_cast<Builtin>(id);
  // Every path inside this block returns, so an inline id never gets to the table lookup, where
  // its slot is null and would yield a name error.
  if (is_inline(builtin)) {
    // Decided before anything is evaluated: arguments are never looked at.
    if (!args.empty()) {
      // PI(1/0) therefore gives "#VALUE!" and not the division error of its argument. TODAY(1)
      // also stops here, before now_answer, so it counts no clock call even when the context has
      // no serial.
      out = CellValue::error(CellErrorCode::Value);
      return;
    }
    switch (builtin) {
      case Builtin::Pi:
        out = CellValue::number(3.141592653589793);
        return;
      case Builtin::True:
        out = CellValue::boolean(true);
        return;
      case Builtin::False:
        out = CellValue::boolean(false);
        return;
      case Builtin::Na:
        out = CellValue::error(CellErrorCode::NA);
        return;
      case Builtin::Today:
        out = now_answer(ctx, /*whole_day=*/true);
        return;
      // Stands for Now, the one id accepted by is_inline that has no case above.
      default:
        out = now_answer(ctx, /*whole_day=*/false);
        return;
    }
  }
  // The index is not checked here; it rests on the caller's promise that the id lies below
  // kBuiltinCount. Code holding an unchecked id can ask builtin_available first.
  BuiltinHandler handler = kHandlers[id];
  // Leaves before the scopes and the array flag are set up, so nothing needs restoring, and the
  // arguments stay unevaluated.
  if (handler == nullptr) {
    count_unknown_call(ctx);
    out = CellValue::error(CellErrorCode::Name);
    return;
  }
  // A handler decides for itself how its arguments read ranges.
  ListArgumentScope scope(ctx, false);
  // Both scope objects need names: an unnamed temporary would be destroyed at its own semicolon,
  // before the handler runs. As locals they last until the function ends and so cover the whole
  // handler call.
  ValueOperandScope arguments(ctx, /*operand=*/false);
  // The flag is only ever switched on for the inner evaluation, never off. If an enclosing call
  // has set it, a nested function that does not force arrays still sees true; if it was false,
  // forces_arrays alone decides. exchange returns the old value, which is kept for the restore
  // below.
  const bool forced = std::exchange(ctx.arrays_forced, ctx.arrays_forced || forces_arrays(id));
  // Evaluating an argument may lead back into call_builtin for a nested call. Each level keeps its
  // own saved flag in a local, so nesting to any depth unwinds correctly.
  handler(out, args, ctx);
  // Puts back the caller's value, so that a function that forces arrays does not affect its
  // siblings. In a sum of two calls, the second starts with the same flag as the first.
  ctx.arrays_forced = forced;
}

}  // namespace cmx::formula
