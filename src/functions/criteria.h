// Criteria: the condition argument of the conditional built-ins, how a cell
// value is tested against it, and the (range, criterion) sets that yield the
// positions where every pair holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "formula/eval/evaluator.h"
#include "formula/indexes/range_cache.h"

namespace cmx::formula {

enum class CriterionOp : uint8_t { Eq, Ne, Gt, Ge, Lt, Le };

// What a criterion's operand reads as decides which cells it can match: a
// number (or a date) only Numbers, a logical value only Bools, an error
// text only that error; any other operand compares with Texts, and an
// empty operand with empty cells.
struct Criterion {
  std::optional<double> number;  // the operand read as a number or a date
  // `number` was read from a text operand: a cell holding that text equals
  // it too.
  bool number_from_text = false;
  std::optional<bool> boolean;   // TRUE or FALSE
  std::optional<model::CellErrorCode> error;
  std::string text;              // the operand, lower-cased
  std::u32string pattern;        // `text` as scalars, filled when has_wildcards
  bool has_wildcards = false;
  // An empty operand written without an operator: the empty text matches
  // too, not only empty cells.
  bool blank_or_empty_text = false;
  CriterionOp op = CriterionOp::Eq;
};

struct CriteriaPair {
  SheetRange range;
  Criterion criterion;
  model::CellValue held;                      // a computed operand
  const model::CellValue* in_cell = nullptr;  // or the cell a referenced one is read from
  // The value the criterion was made from.
  const model::CellValue& operand() const { return in_cell != nullptr ? *in_cell : held; }
};

struct CriteriaSet {
  std::vector<CriteriaPair> pairs;  // every range of one shape
  std::optional<SheetRange> value_range;
  // Cells the clipping cut from the first criteria range; all of them empty.
  uint64_t clipped_cells = 0;
};

// An error value acts as the empty text, which matches Empty cells only.
// A date text operand without a year takes the year of `now_serial`; a date
// text reads as its serial less `date_shift` (the workbook's
// date_system_shift).
Criterion criterion_from_value(const model::CellValue& value, std::optional<double> now_serial,
                               int64_t date_shift = 0);

bool criterion_matches(const Criterion& c, const model::CellValue& value);
bool criterion_equals(const Criterion& c, const model::CellValue& value);

// "*" any run, "?" one scalar, "~x" the scalar x itself; exact comparison of
// scalars (callers lower-case both sides).
bool wildcard_match(std::u32string_view pattern, std::u32string_view text);
bool wildcard_match(std::string_view pattern, std::string_view text);

// `args` alternate criteria range and criterion. The ranges (and the value
// range) are evaluated and clipped together, then the criteria parsed.
// Absent when the count is odd or zero, a range is no reference, or the
// shapes differ; every caller answers "#VALUE!".
std::optional<CriteriaSet> build_criteria_set(Args args, const Expr* value_arg,
                                              EvalContext& ctx);

// SUMIF and AVERAGEIF: range, criterion, [value range]. The value range
// (the range itself when absent) keeps only its first cell and takes the
// range's shape; both are clipped together. A range that is no reference
// gives "#VALUE!", or its own error when `pass_range_error`.
Result<CriteriaSet, model::CellErrorCode> build_single_criterion_set(Args args,
                                                                     bool pass_range_error,
                                                                     EvalContext& ctx);

// Calls `visit(position)` for each row-major position of the first range at
// which every pair holds, in ascending order. A pair that fails ends its
// position before later ranges are read. "#NUM!" when the cell budget runs out.
template <typename Visit>
Result<void, model::CellErrorCode> for_each_match(const std::vector<CriteriaPair>& pairs,
                                                  EvalContext& ctx, Visit&& visit);

// The positions where every pair holds, counted, and the Number cells of
// `value_range` there (when given; each match reads its cell) folded in
// order; the first Error cell of `value_range` at a match is the answer. The
// recalculation's range cache answers when it holds every range; it finds
// the smallest and largest matched numbers only when asked for `extremes`.
Result<MatchAnswer, model::CellErrorCode> match_values(const std::vector<CriteriaPair>& pairs,
                                                       const std::optional<SheetRange>& value_range,
                                                       bool extremes, EvalContext& ctx);

template <typename Visit>
Result<void, model::CellErrorCode> for_each_match(const std::vector<CriteriaPair>& pairs,
                                                  EvalContext& ctx, Visit&& visit) {
  if (pairs.empty()) return {};
  const uint64_t height = pairs.front().range.height;
  const uint64_t width = pairs.front().range.width;
  for (uint64_t row = 0; row < height; ++row) {
    for (uint64_t col = 0; col < width; ++col) {
      bool all = true;
      for (const CriteriaPair& pair : pairs) {
        CMX_ASSIGN_OR_RETURN(const model::CellValue* v, peek_range_cell(pair.range, row, col, ctx));
        if (!criterion_matches(pair.criterion, *v)) {
          all = false;
          break;
        }
      }
      if (all) CMX_TRY(visit(row * width + col, row, col));
    }
  }
  return {};
}

}  // namespace cmx::formula
