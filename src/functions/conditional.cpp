// The conditional aggregates: COUNTIF, COUNTIFS, AVERAGEIF, AVERAGEIFS,
// MAXIFS and MINIFS, over criteria sets.
#include <algorithm>

#include "functions/criteria.h"
#include "functions/handlers.h"
#include "functions/stats_common.h"

namespace cmx::formula {

using model::CellErrorCode;
using model::CellValue;

namespace {

const CellValue kEmpty;

// The mean of the matched numbers, summed in order from -0.
CellValue mean_of_matched(const Result<MatchAnswer, CellErrorCode>& answer) {
  if (!answer.has_value()) return CellValue::error(answer.error());
  if (answer->numbers == 0) return CellValue::error(CellErrorCode::Div0);
  return finite_number(answer->mean_sum / static_cast<double>(answer->numbers));
}

// AVERAGEIFS, MAXIFS and MINIFS: a value range, then criteria pairs.
Result<MatchAnswer, CellErrorCode> matched_values(Args args, bool extremes, EvalContext& ctx) {
  if (args.size() < 3) return unexpected(CellErrorCode::Value);
  std::optional<CriteriaSet> set = build_criteria_set(args.subspan(1), args[0].get(), ctx);
  if (!set) return unexpected(CellErrorCode::Value);
  return match_values(set->pairs, set->value_range, extremes, ctx);
}

// The first of the largest or smallest matched numbers; 0 for none.
void extreme_ifs(CellValue& out, Args args, EvalContext& ctx, bool largest) {
  auto answer = matched_values(args, /*extremes=*/true, ctx);
  if (!answer.has_value()) {
    out = CellValue::error(answer.error());
  } else if (answer->numbers == 0) {
    out = CellValue::number(0);
  } else {
    out = finite_number(largest ? answer->max : answer->min);
  }
}

}  // namespace

void fn_countifs(CellValue& out, Args args, EvalContext& ctx) {
  std::optional<CriteriaSet> set = build_criteria_set(args, nullptr, ctx);
  if (!set) {
    out = CellValue::error(CellErrorCode::Value);
    return;
  }
  auto answer = match_values(set->pairs, std::nullopt, /*extremes=*/false, ctx);
  if (!answer.has_value()) {
    out = CellValue::error(answer.error());
    return;
  }
  uint64_t count = answer->matched;
  // The clipped-away cells are empty: they count when every criterion
  // accepts an empty cell.
  bool empty_matches = std::all_of(set->pairs.begin(), set->pairs.end(), [](const CriteriaPair& p) {
    return criterion_matches(p.criterion, kEmpty);
  });
  if (empty_matches) count += set->clipped_cells;
  out = CellValue::number(static_cast<double>(count));
}

void fn_countif(CellValue& out, Args args, EvalContext& ctx) {
  if (args.size() != 2) {
    out = CellValue::error(CellErrorCode::Value);
    return;
  }
  fn_countifs(out, args, ctx);
}

void fn_averageif(CellValue& out, Args args, EvalContext& ctx) {
  auto set = build_single_criterion_set(args, /*pass_range_error=*/false, ctx);
  if (!set.has_value()) {
    out = CellValue::error(set.error());
    return;
  }
  out = mean_of_matched(match_values(set->pairs, set->value_range, /*extremes=*/false, ctx));
}

void fn_averageifs(CellValue& out, Args args, EvalContext& ctx) {
  out = mean_of_matched(matched_values(args, /*extremes=*/false, ctx));
}

void fn_maxifs(CellValue& out, Args args, EvalContext& ctx) {
  extreme_ifs(out, args, ctx, /*largest=*/true);
}
void fn_minifs(CellValue& out, Args args, EvalContext& ctx) {
  extreme_ifs(out, args, ctx, /*largest=*/false);
}

}  // namespace cmx::formula
