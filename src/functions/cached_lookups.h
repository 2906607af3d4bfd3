// Exact lookups over ranges the recalculation's range cache holds: the
// position of a value comes from the range's value index, whose keys narrow
// the values to those compare_values can find equal; compare_values decides.
// A wanted pattern (a text with wildcards where they count) goes the
// general way.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "formula/indexes/range_cache.h"
#include "functions/value_grid.h"

namespace cmx::formula {

// The first position of the range (row-major; with `last`, the last) whose
// value is not empty and compare_values finds equal to `wanted`, or none.
// The range must be held by the context's range cache; the work done is
// added to `work`.
std::optional<uint64_t> cached_equal_position(const SheetRange& range,
                                              const model::CellValue& wanted, bool last,
                                              EvalContext& ctx, uint64_t& work);

// The same within a value index made over the range.
std::optional<uint64_t> equal_position_in(const ValueIndex& index, const model::CellValue& wanted,
                                          bool last, uint64_t& work);

// Whether an exact search for `wanted` in `range` goes through the cache:
// the cache holds the range and the search tests plain equality.
bool exact_search_cached(const SheetRange& range, const model::CellValue& wanted, bool wildcards,
                         const EvalContext& ctx);

// The first equal position as a scan from the first cell finds it, paid as
// that scan pays: the cells up to the hit, or all of them. For a range
// exact_search_cached() accepts.
Result<std::optional<uint64_t>, model::CellErrorCode> cached_scan_equal(
    const SheetRange& range, const model::CellValue& wanted, EvalContext& ctx);

// cached_scan_equal along one row wider than the cache's ranges, through
// its row index; absent when the search goes the general way.
std::optional<Result<std::optional<uint64_t>, model::CellErrorCode>> cached_row_scan_equal(
    const SheetRange& line, const model::CellValue& wanted, EvalContext& ctx);

// The first (or last) equal position of a whole list, paid as a read of
// every cell of it; absent when the search goes the general way.
std::optional<Result<std::optional<uint64_t>, model::CellErrorCode>> cached_list_search(
    const ValueGrid& list, const model::CellValue& wanted, bool wildcards, bool last,
    EvalContext& ctx);

// An approximate search, answered from the order of the range's values
// (formula/indexes/lookup_order.h) exactly as the search cell by cell answers it.
struct OrderedQuestion {
  enum class Kind {
    Match,          // MATCH of type `side`: 1 ascending, -1 descending
    Closest,        // XMATCH's match mode `side`, from the end with `last`
    LastNotAbove,   // LOOKUP: the last value of the wanted kind not above it
  } kind = Kind::Match;
  int side = 1;
  bool last = false;
};

// The 0-based position a search of a whole list finds, paid as a read of
// every cell of it the first time the formula asks over the list; absent
// when the search goes the general way.
std::optional<Result<std::optional<uint64_t>, model::CellErrorCode>> cached_ordered_search(
    const ValueGrid& list, const model::CellValue& wanted, const OrderedQuestion& question,
    EvalContext& ctx);

}  // namespace cmx::formula
