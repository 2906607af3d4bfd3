// Conditional aggregates answered from positions kept in the order of a
// range's numbers (OrderedPositions): the comparisons with numbers over one
// range take one run of the order, one other criterion of any kind picks the
// positions the order is made from, and the run's count, and where the
// partial sums are exact its sum, come from running totals, so that a column
// of formulas each comparing with its own row (a running SUMIFS, a window
// per region) costs a few binary searches each. A run from the order's start
// whose positions ascend (keys ascending down the rows) takes its sum, mean
// and extremes from running folds whatever the numbers are, those folds being
// the ones reading its cells row by row makes. Read cached_criteria.h first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "formula/indexes/range_cache.h"
#include "functions/criteria.h"

namespace cmx::formula {

// A comparison with a number, which only Number cells can meet.
bool number_comparison(const Criterion& c);
bool same_range(const SheetRange& a, const SheetRange& b);
// The run [first, last) of ascending numbers where the comparison holds.
std::pair<size_t, size_t> number_run(std::span<const double> ascending, const Criterion& c);
// Appends what names a range, and a pair's range and operand (which decide
// everything about the pair in one recalculation), to a cache key.
// `heightless`: the range's height written as 0, as a running question's key has it.
void put_range(std::string& key, const SheetRange& r, bool heightless = false);
void put_pair(std::string& key, const CriteriaPair& pair, bool heightless = false);

// The ascending positions where one pair holds.
using PairPositions = absl::FunctionRef<std::vector<uint32_t>(const CriteriaPair&, uint64_t&)>;

// The answer of match_values over cached ranges when every pair but at most
// one compares one range with numbers and the cache keeps the order they
// need, or makes it now that it is asked for again (RangeCache::ordered);
// absent otherwise, and then the cache learns that it was asked for. Running totals give no
// smallest or largest number: with `extremes` the matched cells are read,
// unless the run is one the running folds answer. With `held_only`, only an
// order the cache holds answers (RangeCache::held_ordered), from its running
// folds alone, and nothing is learnt or made. `key` keeps the order's key between two calls for one
// question (empty: not made yet).
std::optional<MatchAnswer> ordered_answer(const std::vector<CriteriaPair>& pairs,
                                          const std::optional<SheetRange>& value_range,
                                          bool extremes, RangeCache& cache, uint64_t& work,
                                          PairPositions positions_of, std::string& key,
                                          bool held_only = false);

}  // namespace cmx::formula
