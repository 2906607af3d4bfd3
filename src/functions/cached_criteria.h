// Conditional aggregates over ranges the recalculation's range cache holds.
// The positions where a criterion holds come from its range's value index:
// each distinct value is tested once with criterion_matches (the same test
// the scan cell by cell makes), an equality criterion first narrowing the
// values to test by their keys; a comparison with a number, which only
// Number cells meet, takes the run of the range's numbers in order where it
// holds, and the comparisons that follow it on that range narrow the run
// before any position is listed; after the first pair, positions still
// matching are tested one by one when fewer than the distinct values. A
// question asked again with other numbers goes to ordered_criteria.h.
// Answers are kept for the formulas that ask the same question again. The
// formula's budget pays exactly what the scan cell by cell pays.
#pragma once

#include <optional>
#include <vector>

#include "base/result.h"
#include "formula/indexes/range_cache.h"
#include "functions/criteria.h"

namespace cmx::formula {

// The answer of match_values, or absent when the cache does not hold every
// range (or there is no cache).
std::optional<Result<MatchAnswer, model::CellErrorCode>> cached_match_values(
    const std::vector<CriteriaPair>& pairs, const std::optional<SheetRange>& value_range,
    bool extremes, EvalContext& ctx);

}  // namespace cmx::formula
