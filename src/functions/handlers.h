// The built-in handlers, one file per family; dispatch.cpp indexes them by id.
#pragma once

#include "functions/dispatch.h"

namespace cmx::formula {

// Sums and products (math_sum.cpp).
void fn_sum(model::CellValue& out, Args args, EvalContext& ctx);

// Logical functions (logical.cpp).
void fn_if(model::CellValue& out, Args args, EvalContext& ctx);

// Rounding and integer functions (rounding.cpp); ROUNDDOWN serves TRUNC.
void fn_round(model::CellValue& out, Args args, EvalContext& ctx);
// All the handlers here share one signature. The definitions in information.cpp show how it is
// used: an element of args is an unevaluated expression, which the handler evaluates itself with
// ctx, and the answer goes into out. Nothing is returned, so a path that leaves before assigning
// out would leave the caller's old value there as the answer.
void fn_roundup(model::CellValue& out, Args args, EvalContext& ctx);
void fn_rounddown(model::CellValue& out, Args args, EvalContext& ctx);
void fn_mround(model::CellValue& out, Args args, EvalContext& ctx);
void fn_int(model::CellValue& out, Args args, EvalContext& ctx);
void fn_ceiling(model::CellValue& out, Args args, EvalContext& ctx);
void fn_ceiling_math(model::CellValue& out, Args args, EvalContext& ctx);
void fn_floor_math(model::CellValue& out, Args args, EvalContext& ctx);
void fn_ceiling_precise(model::CellValue& out, Args args, EvalContext& ctx);
void fn_floor_precise(model::CellValue& out, Args args, EvalContext& ctx);
void fn_floor(model::CellValue& out, Args args, EvalContext& ctx);
void fn_mod(model::CellValue& out, Args args, EvalContext& ctx);
void fn_quotient(model::CellValue& out, Args args, EvalContext& ctx);
void fn_sign(model::CellValue& out, Args args, EvalContext& ctx);
void fn_abs(model::CellValue& out, Args args, EvalContext& ctx);

// Elementary functions (elementary.cpp); PI is answered inline.
void fn_power(model::CellValue& out, Args args, EvalContext& ctx);
void fn_sqrt(model::CellValue& out, Args args, EvalContext& ctx);
void fn_exp(model::CellValue& out, Args args, EvalContext& ctx);
void fn_ln(model::CellValue& out, Args args, EvalContext& ctx);
void fn_log(model::CellValue& out, Args args, EvalContext& ctx);
void fn_log10(model::CellValue& out, Args args, EvalContext& ctx);
void fn_sin(model::CellValue& out, Args args, EvalContext& ctx);
void fn_cos(model::CellValue& out, Args args, EvalContext& ctx);
void fn_tan(model::CellValue& out, Args args, EvalContext& ctx);
void fn_asin(model::CellValue& out, Args args, EvalContext& ctx);
void fn_acos(model::CellValue& out, Args args, EvalContext& ctx);
void fn_atan(model::CellValue& out, Args args, EvalContext& ctx);
void fn_atan2(model::CellValue& out, Args args, EvalContext& ctx);
void fn_sinh(model::CellValue& out, Args args, EvalContext& ctx);
void fn_cosh(model::CellValue& out, Args args, EvalContext& ctx);
void fn_tanh(model::CellValue& out, Args args, EvalContext& ctx);
void fn_degrees(model::CellValue& out, Args args, EvalContext& ctx);
void fn_radians(model::CellValue& out, Args args, EvalContext& ctx);

// Unit conversion (unit_conversion.cpp).
void fn_convert(model::CellValue& out, Args args, EvalContext& ctx);

// Random integers (random.cpp).
void fn_randbetween(model::CellValue& out, Args args, EvalContext& ctx);
void fn_rand(model::CellValue& out, Args args, EvalContext& ctx);

// Logical functions beyond IF (logical.cpp).
void fn_iferror(model::CellValue& out, Args args, EvalContext& ctx);
void fn_ifna(model::CellValue& out, Args args, EvalContext& ctx);
void fn_ifs(model::CellValue& out, Args args, EvalContext& ctx);
void fn_switch(model::CellValue& out, Args args, EvalContext& ctx);
void fn_and(model::CellValue& out, Args args, EvalContext& ctx);
void fn_or(model::CellValue& out, Args args, EvalContext& ctx);
void fn_xor(model::CellValue& out, Args args, EvalContext& ctx);
void fn_not(model::CellValue& out, Args args, EvalContext& ctx);

// Information functions (information.cpp); NA is answered inline.
void fn_isblank(model::CellValue& out, Args args, EvalContext& ctx);
// Goes through is_test, which evaluates the one argument and looks only at the kind of the value.
// Nothing is converted, so a text "12" gives FALSE, and an error value gives FALSE instead of
// being passed on. Any argument count but one puts #VALUE! in out.
void fn_isnumber(model::CellValue& out, Args args, EvalContext& ctx);
// A text of no characters is still of kind Text and gives TRUE. Empty is a separate kind, so a
// value satisfies at most one of ISTEXT and ISBLANK.
void fn_istext(model::CellValue& out, Args args, EvalContext& ctx);
// TRUE only for a truth value itself. The numbers 1 and 0 are of kind Number and give FALSE,
// though N maps truth values to those same numbers.
void fn_islogical(model::CellValue& out, Args args, EvalContext& ctx);
// TRUE for every error code, #N/A included. A wrong argument count is different: is_test returns
// before the test runs, so the answer is the error #VALUE! and not TRUE.
void fn_iserror(model::CellValue& out, Args args, EvalContext& ctx);
// The test is "an error, but not #N/A", so #DIV/0! gives TRUE while #N/A and the number 5 give
// FALSE. For an error value exactly one of ISERR and ISNA is TRUE, and the two together cover what
// ISERROR accepts.
void fn_iserr(model::CellValue& out, Args args, EvalContext& ctx);
// Uses is_error_code, which checks is_error() before it reads as_error(). That order matters
// because the tested value may be of any kind, and only an error has a code to compare.
void fn_isna(model::CellValue& out, Args args, EvalContext& ctx);
// Calls parity with odd=false. Unlike the IS tests above, it converts the value with
// value_to_number and puts a failed conversion's error in out. The number goes through
// saturate_cast because a plain cast of a double outside the int64_t range is undefined. The step
// to uint64_t keeps the lowest bit of negatives: -3 becomes 2^64 - 3, whose lowest bit is 1, so
// the answer is FALSE.
void fn_iseven(model::CellValue& out, Args args, EvalContext& ctx);
// Shares parity with ISEVEN and differs only in the bit it asks for, so the two give opposite
// answers for any value that converts to a number. A conversion error or a wrong argument count
// gives the same error from both.
void fn_isodd(model::CellValue& out, Args args, EvalContext& ctx);
// Switches on the kind of the value: a finite number passes through, an infinity or NaN becomes
// #NUM!, TRUE becomes 1 and FALSE 0, an error is passed on, and text or Empty gives 0. The switch
// has no default, so a kind added to CellValue needs its own case, or out would keep what the
// caller had in it.
void fn_n(model::CellValue& out, Args args, EvalContext& ctx);
// ---- Sums and products, counts and averages, conditional aggregates,
// SUBTOTAL and AGGREGATE, and the statistics AGGREGATE calls (math_sum.cpp,
// counts.cpp, conditional.cpp, subtotal.cpp, dispersion.cpp, order_stats.cpp).
void fn_sumsq(model::CellValue& out, Args args, EvalContext& ctx);
void fn_product(model::CellValue& out, Args args, EvalContext& ctx);
// keyed_sumproduct in keyed_folds.cpp can answer a sum of products from cached groups. It has
// three outcomes: a value, #NUM! when the budget refuses, or nullopt, after which its caller must
// evaluate the general way. Its two forms differ: TRUE is a factor of 0 in the plain form and 1 in
// the array form. With an error in operand 1 at position 9 and another in operand 2 at position 3,
// the plain form reports operand 1's and the array form the one at position 3.
void fn_sumproduct(model::CellValue& out, Args args, EvalContext& ctx);
void fn_mmult(model::CellValue& out, Args args, EvalContext& ctx);
void fn_seriessum(model::CellValue& out, Args args, EvalContext& ctx);
void fn_sumif(model::CellValue& out, Args args, EvalContext& ctx);
void fn_sumifs(model::CellValue& out, Args args, EvalContext& ctx);
// In keyed_numbers the Count fold answers before errors are looked at, so errors are neither
// counted nor returned. Zeros shown where a key fails do count: with 3 numbers in the group, 10
// such zeros in all and 4 of them at the group's own positions, the count is 3 + (10 - 4) = 9.
void fn_count(model::CellValue& out, Args args, EvalContext& ctx);
void fn_counta(model::CellValue& out, Args args, EvalContext& ctx);
void fn_countblank(model::CellValue& out, Args args, EvalContext& ctx);
// The Average fold of keyed_numbers divides by the group's numbers plus the zeros from outside it:
// a sum of 12 over 3 numbers and 3 outside zeros gives 12 / 6 = 2. A count of zero gives #DIV/0!,
// and an error in the group or one that comes whatever the keys is returned first.
void fn_average(model::CellValue& out, Args args, EvalContext& ctx);
void fn_averagea(model::CellValue& out, Args args, EvalContext& ctx);
// For Max and Min, keyed_numbers returns nullopt when positions outside the group show zeros. An
// expression that shows FALSE where its key fails adds nothing there and can still be answered. A
// group without numbers gives 0.
void fn_max(model::CellValue& out, Args args, EvalContext& ctx);
// Keyed folds group cells as the comparison would match them: -0 joins 0, and texts are
// lower-cased. An Empty cell joins four groups, those of 0, "", FALSE and Empty, so with two keys
// a position blank in both joins 4 * 4 = 16. Grower limits that joining work and stops following
// the expression when it is passed.
void fn_min(model::CellValue& out, Args args, EvalContext& ctx);
void fn_maxa(model::CellValue& out, Args args, EvalContext& ctx);
void fn_mina(model::CellValue& out, Args args, EvalContext& ctx);
void fn_countif(model::CellValue& out, Args args, EvalContext& ctx);
void fn_countifs(model::CellValue& out, Args args, EvalContext& ctx);
void fn_averageif(model::CellValue& out, Args args, EvalContext& ctx);
void fn_averageifs(model::CellValue& out, Args args, EvalContext& ctx);
void fn_maxifs(model::CellValue& out, Args args, EvalContext& ctx);
void fn_minifs(model::CellValue& out, Args args, EvalContext& ctx);
void fn_subtotal(model::CellValue& out, Args args, EvalContext& ctx);
void fn_aggregate(model::CellValue& out, Args args, EvalContext& ctx);
void fn_var_s(model::CellValue& out, Args args, EvalContext& ctx);
void fn_var_p(model::CellValue& out, Args args, EvalContext& ctx);
void fn_stdev_s(model::CellValue& out, Args args, EvalContext& ctx);
void fn_stdev_p(model::CellValue& out, Args args, EvalContext& ctx);
// keyed_sorted serves order statistics from a group's listed numbers. These stay in position
// order, say 5, 2, 9, and a sorted copy is made on first request and kept. A number joining later
// drops the group's pointer to that copy, and the next request builds a new one, so a list already
// handed out does not change.
void fn_median(model::CellValue& out, Args args, EvalContext& ctx);
void fn_mode_sngl(model::CellValue& out, Args args, EvalContext& ctx);
// keyed_sorted looks its state up under the name "o", and keyed_numbers under "n". The lists flag
// is set only when a state is made, so sharing one name could hand keyed_sorted a state whose
// groups had listed nothing.
void fn_large(model::CellValue& out, Args args, EvalContext& ctx);
// When no position matches the keys, keyed_sorted returns an empty list and not nullopt, so code
// that picks the k-th number from it must check the size first.
void fn_small(model::CellValue& out, Args args, EvalContext& ctx);
void fn_percentile_inc(model::CellValue& out, Args args, EvalContext& ctx);
void fn_quartile_inc(model::CellValue& out, Args args, EvalContext& ctx);
// AGGREGATE 18 and 19 only; no built-in name of their own.
void fn_percentile_exc(model::CellValue& out, Args args, EvalContext& ctx);
void fn_quartile_exc(model::CellValue& out, Args args, EvalContext& ctx);
// Text measuring, slicing and searching (text_search.cpp).
void fn_len(model::CellValue& out, Args args, EvalContext& ctx);
void fn_left(model::CellValue& out, Args args, EvalContext& ctx);
void fn_right(model::CellValue& out, Args args, EvalContext& ctx);
void fn_mid(model::CellValue& out, Args args, EvalContext& ctx);
void fn_find(model::CellValue& out, Args args, EvalContext& ctx);
void fn_search(model::CellValue& out, Args args, EvalContext& ctx);
void fn_textbefore(model::CellValue& out, Args args, EvalContext& ctx);
void fn_textafter(model::CellValue& out, Args args, EvalContext& ctx);
void fn_exact(model::CellValue& out, Args args, EvalContext& ctx);
void fn_code(model::CellValue& out, Args args, EvalContext& ctx);
void fn_char(model::CellValue& out, Args args, EvalContext& ctx);
void fn_t(model::CellValue& out, Args args, EvalContext& ctx);
// Text building and cleaning (text_build.cpp).
void fn_substitute(model::CellValue& out, Args args, EvalContext& ctx);
void fn_replace(model::CellValue& out, Args args, EvalContext& ctx);
void fn_rept(model::CellValue& out, Args args, EvalContext& ctx);
void fn_concatenate(model::CellValue& out, Args args, EvalContext& ctx);
void fn_textjoin(model::CellValue& out, Args args, EvalContext& ctx);
void fn_trim(model::CellValue& out, Args args, EvalContext& ctx);
void fn_clean(model::CellValue& out, Args args, EvalContext& ctx);
void fn_proper(model::CellValue& out, Args args, EvalContext& ctx);
void fn_upper(model::CellValue& out, Args args, EvalContext& ctx);
void fn_lower(model::CellValue& out, Args args, EvalContext& ctx);
// Text conversion (text_convert.cpp).
void fn_value(model::CellValue& out, Args args, EvalContext& ctx);
void fn_numbervalue(model::CellValue& out, Args args, EvalContext& ctx);
void fn_text(model::CellValue& out, Args args, EvalContext& ctx);
// Date functions (date_functions.cpp).
void fn_date(model::CellValue& out, Args args, EvalContext& ctx);
void fn_year(model::CellValue& out, Args args, EvalContext& ctx);
void fn_month(model::CellValue& out, Args args, EvalContext& ctx);
void fn_day(model::CellValue& out, Args args, EvalContext& ctx);
void fn_edate(model::CellValue& out, Args args, EvalContext& ctx);
void fn_eomonth(model::CellValue& out, Args args, EvalContext& ctx);
void fn_datedif(model::CellValue& out, Args args, EvalContext& ctx);
void fn_days(model::CellValue& out, Args args, EvalContext& ctx);
void fn_weekday(model::CellValue& out, Args args, EvalContext& ctx);
void fn_weeknum(model::CellValue& out, Args args, EvalContext& ctx);
void fn_isoweeknum(model::CellValue& out, Args args, EvalContext& ctx);
void fn_yearfrac(model::CellValue& out, Args args, EvalContext& ctx);
// Working days (working_days.cpp).
void fn_networkdays(model::CellValue& out, Args args, EvalContext& ctx);
void fn_networkdays_intl(model::CellValue& out, Args args, EvalContext& ctx);
void fn_workday(model::CellValue& out, Args args, EvalContext& ctx);
void fn_workday_intl(model::CellValue& out, Args args, EvalContext& ctx);
// Time functions (time_functions.cpp).
void fn_time(model::CellValue& out, Args args, EvalContext& ctx);
void fn_hour(model::CellValue& out, Args args, EvalContext& ctx);
void fn_minute(model::CellValue& out, Args args, EvalContext& ctx);
void fn_second(model::CellValue& out, Args args, EvalContext& ctx);
void fn_timevalue(model::CellValue& out, Args args, EvalContext& ctx);
void fn_datevalue(model::CellValue& out, Args args, EvalContext& ctx);
// Financial functions (financial.cpp).
void fn_fv(model::CellValue& out, Args args, EvalContext& ctx);
void fn_pv(model::CellValue& out, Args args, EvalContext& ctx);
void fn_pmt(model::CellValue& out, Args args, EvalContext& ctx);
void fn_nper(model::CellValue& out, Args args, EvalContext& ctx);
void fn_npv(model::CellValue& out, Args args, EvalContext& ctx);

// Lookup functions (lookup.cpp).
void fn_vlookup(model::CellValue& out, Args args, EvalContext& ctx);
void fn_hlookup(model::CellValue& out, Args args, EvalContext& ctx);
void fn_match(model::CellValue& out, Args args, EvalContext& ctx);
void fn_xmatch(model::CellValue& out, Args args, EvalContext& ctx);
void fn_xlookup(model::CellValue& out, Args args, EvalContext& ctx);
void fn_lookup(model::CellValue& out, Args args, EvalContext& ctx);
// Reference functions (reference.cpp); the range forms are in references.h.
void fn_index(model::CellValue& out, Args args, EvalContext& ctx);
void fn_offset(model::CellValue& out, Args args, EvalContext& ctx);
void fn_indirect(model::CellValue& out, Args args, EvalContext& ctx);
void fn_row(model::CellValue& out, Args args, EvalContext& ctx);
void fn_column(model::CellValue& out, Args args, EvalContext& ctx);
void fn_rows(model::CellValue& out, Args args, EvalContext& ctx);
void fn_columns(model::CellValue& out, Args args, EvalContext& ctx);
void fn_choose(model::CellValue& out, Args args, EvalContext& ctx);
void fn_address(model::CellValue& out, Args args, EvalContext& ctx);
void fn_formulatext(model::CellValue& out, Args args, EvalContext& ctx);
void fn_hyperlink(model::CellValue& out, Args args, EvalContext& ctx);
void fn_transpose(model::CellValue& out, Args args, EvalContext& ctx);

// ---- Dispersion and shape, order statistics, paired statistics and the
// normal distribution (dispersion.cpp, order_stats.cpp, paired_stats.cpp,
// normal_dist.cpp).
void fn_stdeva(model::CellValue& out, Args args, EvalContext& ctx);
void fn_devsq(model::CellValue& out, Args args, EvalContext& ctx);
void fn_avedev(model::CellValue& out, Args args, EvalContext& ctx);
void fn_skew(model::CellValue& out, Args args, EvalContext& ctx);
void fn_kurt(model::CellValue& out, Args args, EvalContext& ctx);
void fn_geomean(model::CellValue& out, Args args, EvalContext& ctx);
void fn_harmean(model::CellValue& out, Args args, EvalContext& ctx);
void fn_rank_eq(model::CellValue& out, Args args, EvalContext& ctx);
void fn_rank_avg(model::CellValue& out, Args args, EvalContext& ctx);
void fn_trimmean(model::CellValue& out, Args args, EvalContext& ctx);
void fn_correl(model::CellValue& out, Args args, EvalContext& ctx);
void fn_covariance_p(model::CellValue& out, Args args, EvalContext& ctx);
void fn_covariance_s(model::CellValue& out, Args args, EvalContext& ctx);
void fn_slope(model::CellValue& out, Args args, EvalContext& ctx);
void fn_intercept(model::CellValue& out, Args args, EvalContext& ctx);
void fn_norm_dist(model::CellValue& out, Args args, EvalContext& ctx);

}  // namespace cmx::formula
