// Matching criteria through the value indexes of the range cache.
#include "functions/cached_criteria.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "functions/ordered_criteria.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

// The positions of a range where a criterion holds: those listed, or every
// one but those listed. Lists ascend.
struct MatchSet {
  bool all_but = false;
  std::vector<uint32_t> list;
  uint64_t size(uint64_t n) const { return all_but ? n - list.size() : list.size(); }
};

// The distinct values a criterion may equal, found by their keys: more than
// equal it, never fewer, so the matcher decides on each.
std::vector<uint32_t> equality_candidates(const ValueIndex& index, const Criterion& c) {
  std::vector<uint32_t> out;
  auto take = [&](const auto* ids) {
    if (ids != nullptr) out.insert(out.end(), ids->begin(), ids->end());
  };
  if (c.number) {
    take(index.numbers(*c.number));
    take(index.numeric_texts(*c.number));
  }
  take(index.texts(c.text));
  take(index.texts(""));
  for (bool b : {false, true}) {
    if (std::optional<uint32_t> id = index.boolean(b)) out.push_back(*id);
  }
  out.insert(out.end(), index.errors().begin(), index.errors().end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The ascending positions whose value equals an equality criterion's
// (one without wildcards that fails for Empty cells): the positions of the
// values its keys find and the matcher accepts, read without visiting the
// range's other values, so that a running count asks as much of a long
// range as of a short one.
std::vector<uint32_t> equal_positions(const ValueIndex& index, const Criterion& c,
                                      uint64_t& work) {
  std::vector<uint32_t> out;
  size_t lists = 0;
  const std::vector<uint32_t> candidates = equality_candidates(index, c);
  work += candidates.size();
  for (uint32_t id : candidates) {
    if (!criterion_matches(c, index.value(id))) continue;
    std::span<const uint32_t> at = index.positions(id);
    out.insert(out.end(), at.begin(), at.end());
    lists += at.empty() ? 0 : 1;
  }
  if (lists > 1) std::sort(out.begin(), out.end());
  work += out.size();
  return out;
}

// COUNTIF's answer when its criterion is an equality that fails for Empty
// cells: the positions of the matching values within the window, counted
// by two binary searches each in the index its column's windows share, so
// that a column of counts over windows a row apart (to a fixed last row,
// sliding) costs a few searches per row.
std::optional<MatchAnswer> window_count(const std::vector<CriteriaPair>& pairs,
                                        const std::optional<SheetRange>& value_range, RangeCache& cache,
                                        uint64_t& work) {
  if (pairs.size() != 1 || value_range) return std::nullopt;
  const Criterion& c = pairs.front().criterion;
  if (c.has_wildcards || c.op != CriterionOp::Eq || criterion_matches(c, CellValue())) return std::nullopt;
  const SheetRange& range = pairs.front().range;
  uint32_t offset = 0;
  const ValueIndex* index = cache.window_index(range, work, offset);
  if (index == nullptr) return std::nullopt;
  const uint64_t from = offset;
  const uint64_t to = from + range.height * range.width;
  MatchAnswer answer;
  answer.probes = range.height * range.width;
  const std::vector<uint32_t> candidates = equality_candidates(*index, c);
  work += candidates.size();
  for (uint32_t id : candidates) {
    if (!criterion_matches(c, index->value(id))) continue;
    std::span<const uint32_t> at = index->positions(id);
    answer.matched += static_cast<uint64_t>(std::lower_bound(at.begin(), at.end(), to) -
                                            std::lower_bound(at.begin(), at.end(), from));
    work += 2 * std::bit_width(at.size());
  }
  return answer;
}

// Whether the criterion holds for each distinct value of the indexed range.
// Only values are tested, never positions; an equality tests the values its
// keys can match and decides the others without testing.
std::vector<char> verdicts(const ValueIndex& index, const Criterion& c, uint64_t& work) {
  std::vector<char> out(index.count());
  if (!c.has_wildcards && (c.op == CriterionOp::Eq || c.op == CriterionOp::Ne)) {
    // A value that equals no candidate key fails an equality and passes its negation.
    std::fill(out.begin(), out.end(), c.op == CriterionOp::Ne);
    const std::vector<uint32_t> candidates = equality_candidates(index, c);
    work += candidates.size() + index.count() / 64;
    for (uint32_t id : candidates) out[id] = criterion_matches(c, index.value(id));
    return out;
  }
  work += index.count();
  for (uint32_t id = 0; id < index.count(); ++id) out[id] = criterion_matches(c, index.value(id));
  return out;
}

// The positions where the criterion holds, as a set: those listed when it
// fails for Empty cells, else every position but those listed.
MatchSet match_set(const ValueIndex& index, const std::vector<char>& holds, bool empty_holds,
                   uint64_t& work) {
  MatchSet set;
  set.all_but = empty_holds;
  const char listed = empty_holds ? 0 : 1;
  std::optional<uint32_t> only;
  size_t ids = 0;
  for (uint32_t id = 0; id < holds.size(); ++id) {
    if (holds[id] == listed) {
      only = id;
      ++ids;
    }
  }
  if (ids == 1) {
    std::span<const uint32_t> at = index.positions(*only);
    set.list.assign(at.begin(), at.end());
  } else if (ids > 1) {
    // In position order straight from the index, with no sort.
    std::span<const uint32_t> positions = index.filled_positions();
    std::span<const uint32_t> values = index.filled_ids();
    work += positions.size();
    for (size_t i = 0; i < positions.size(); ++i) {
      if (holds[values[i]] == listed) set.list.push_back(positions[i]);
    }
  }
  work += set.list.size();
  return set;
}

// The listed positions of `at` where holds(id) is true for the value there,
// each looked up in the index's positions (which both ascend).
template <typename Holds>
std::vector<uint32_t> keep_holding(const std::vector<uint32_t>& at, const ValueIndex& index,
                                   Holds&& holds, bool empty_holds, uint64_t& work) {
  std::span<const uint32_t> positions = index.filled_positions();
  std::span<const uint32_t> values = index.filled_ids();
  std::vector<uint32_t> kept;
  work += at.size();
  if (index.filled() == index.size()) {
    // Every position holds a value: the position is its place in the list.
    for (uint32_t p : at) {
      if (holds(values[p])) kept.push_back(p);
    }
    return kept;
  }
  size_t i = 0;
  for (uint32_t p : at) {
    // Gallop forward to the first filled position not below p.
    size_t step = 1;
    size_t hi = i;
    while (hi < positions.size() && positions[hi] < p) {
      i = hi + 1;
      hi += step;
      step *= 2;
    }
    i = static_cast<size_t>(std::lower_bound(positions.begin() + static_cast<std::ptrdiff_t>(i),
                                             positions.begin() + static_cast<std::ptrdiff_t>(std::min(hi, positions.size())),
                                             p) -
                            positions.begin());
    const bool filled = i < positions.size() && positions[i] == p;
    if (filled ? holds(values[i]) : empty_holds) kept.push_back(p);
  }
  return kept;
}

MatchSet intersect(MatchSet a, const MatchSet& b, uint64_t& work) {
  work += a.list.size() + b.list.size();
  MatchSet out;
  if (a.all_but && b.all_but) {
    out.all_but = true;
    std::set_union(a.list.begin(), a.list.end(), b.list.begin(), b.list.end(),
                   std::back_inserter(out.list));
  } else if (a.all_but) {
    std::set_difference(b.list.begin(), b.list.end(), a.list.begin(), a.list.end(),
                        std::back_inserter(out.list));
  } else if (b.all_but) {
    std::set_difference(a.list.begin(), a.list.end(), b.list.begin(), b.list.end(),
                        std::back_inserter(out.list));
  } else {
    std::set_intersection(a.list.begin(), a.list.end(), b.list.begin(), b.list.end(),
                          std::back_inserter(out.list));
  }
  return out;
}

// A key naming the question: the ranges and the values the criteria were
// made from (which decide everything about them in one recalculation).
std::string question_key(const std::vector<CriteriaPair>& pairs,
                         const std::optional<SheetRange>& value_range) {
  std::string key;
  key.push_back(value_range ? 'v' : 'n');
  if (value_range) put_range(key, *value_range);
  for (const CriteriaPair& pair : pairs) put_pair(key, pair);
  return key;
}

// Pairs from `j` on that compare one range with numbers, taken together
// through the range's number order when they leave few positions: the
// positions where all hold, listed without reading the range. Answers the
// index of the last pair taken, or none when the scan is cheaper.
std::optional<size_t> narrow_by_order(const std::vector<CriteriaPair>& pairs, size_t j,
                                      const ValueIndex& index, MatchAnswer& answer, MatchSet& at,
                                      uint64_t& work) {
  const ValueIndex::NumberOrder& order = index.number_order();
  work += std::bit_width(order.ids.size()) + 1;
  auto [first, last] = number_run(order.values, pairs[j].criterion);
  size_t taken = j;
  while (taken + 1 < pairs.size() && same_range(pairs[taken + 1].range, pairs[j].range) &&
         number_comparison(pairs[taken + 1].criterion)) {
    // The next pair reads its cell where the ones before it held.
    const uint64_t held = last > first ? order.before[last] - order.before[first] : 0;
    if (held == 0) break;
    answer.probes += held;
    auto [from, to] = number_run(order.values, pairs[taken + 1].criterion);
    first = std::max(first, from);
    last = std::max(first, std::min(last, to));
    work += std::bit_width(order.ids.size());
    ++taken;
  }
  const uint64_t held = last > first ? order.before[last] - order.before[first] : 0;
  // Sorting the listed positions must cost less than walking every one.
  if (held > index.size() / 8) return std::nullopt;
  at.all_but = false;
  at.list.clear();
  at.list.reserve(held);
  for (size_t k = first; k < last; ++k) {
    std::span<const uint32_t> positions = index.positions(order.ids[k]);
    at.list.insert(at.list.end(), positions.begin(), positions.end());
  }
  std::sort(at.list.begin(), at.list.end());
  work += (last - first) + held * (std::bit_width(held) + 1);
  return taken;
}

// The positions where every pair holds; the pairs' reads go to
// answer.probes.
MatchSet match_set_of(const std::vector<CriteriaPair>& pairs, RangeCache& cache,
                      MatchAnswer& answer, uint64_t& work) {
  const uint64_t n = pairs.front().range.height * pairs.front().range.width;
  MatchSet at{true, {}};
  for (size_t j = 0; j < pairs.size(); ++j) {
    const CriteriaPair& pair = pairs[j];
    // Each pair reads its cell where every pair before it held.
    const uint64_t reads = at.size(n);
    answer.probes += reads;
    if (reads == 0) continue;
    const ValueIndex& index = cache.index(pair.range, work);
    if (at.all_but && at.list.empty() && number_comparison(pair.criterion)) {
      const uint64_t probes = answer.probes;
      if (std::optional<size_t> taken = narrow_by_order(pairs, j, index, answer, at, work)) {
        j = *taken;
        continue;
      }
      answer.probes = probes;
    }
    const bool empty_holds = criterion_matches(pair.criterion, CellValue());
    const bool keyed = !pair.criterion.has_wildcards &&
                       (pair.criterion.op == CriterionOp::Eq || pair.criterion.op == CriterionOp::Ne);
    if (at.all_but && at.list.empty() && keyed && pair.criterion.op == CriterionOp::Eq &&
        !empty_holds) {
      at.all_but = false;
      at.list = equal_positions(index, pair.criterion, work);
      continue;
    }
    if (!at.all_but && !keyed && at.list.size() < index.count()) {
      // Fewer positions left than distinct values: test the values there.
      at.list = keep_holding(
          at.list, index,
          [&](uint32_t id) { return criterion_matches(pair.criterion, index.value(id)); },
          empty_holds, work);
      continue;
    }
    const std::vector<char> holds = verdicts(index, pair.criterion, work);
    if (!at.all_but) {
      // Few positions left: test those rather than list the criterion's.
      at.list = keep_holding(
          at.list, index, [&](uint32_t id) { return holds[id] != 0; }, empty_holds, work);
    } else {
      at = intersect(std::move(at), match_set(index, holds, empty_holds, work), work);
    }
  }
  return at;
}

// The ascending positions where the pair holds.
std::vector<uint32_t> positions_where(const CriteriaPair& pair, RangeCache& cache, uint64_t& work) {
  MatchAnswer ignored;
  MatchSet at = match_set_of({pair}, cache, ignored, work);
  if (!at.all_but) return std::move(at.list);
  const uint64_t n = pair.range.height * pair.range.width;
  std::vector<uint32_t> out;
  out.reserve(at.size(n));
  size_t k = 0;
  for (uint32_t p = 0; p < n; ++p) {
    if (k < at.list.size() && at.list[k] == p) {
      ++k;
    } else {
      out.push_back(p);
    }
  }
  work += n;
  return out;
}

MatchAnswer answer_of(const std::vector<CriteriaPair>& pairs,
                      const std::optional<SheetRange>& value_range, RangeCache& cache,
                      uint64_t& work) {
  MatchAnswer answer;
  const MatchSet at = match_set_of(pairs, cache, answer, work);
  answer.matched = at.size(pairs.front().range.height * pairs.front().range.width);
  if (!value_range || answer.matched == 0) return answer;
  auto add = [&](const CellValue& v) {
    if (v.is_number()) {
      answer.add(v.as_number());
    } else if (v.is_error() && !answer.error) {
      answer.error = v.as_error();
    }
  };
  if (!at.all_but) {
    cache.visit_positions(*value_range, at.list, work, add);
  } else {
    size_t k = 0;
    cache.for_each_filled(*value_range, work, [&](uint32_t position, const CellValue& v) {
      while (k < at.list.size() && at.list[k] < position) ++k;
      if (k < at.list.size() && at.list[k] == position) return;
      add(v);
    });
  }
  return answer;
}

// The most cells a running answer reads to extend the one before it: a
// criterion that changes with the row meets its last question far above,
// and then its index answers for less.
constexpr uint64_t kMaxGrownProbes = 256;

// The key of a question whose ranges grow at their last row: the key of
// question_key() without the ranges' heights, or none when the ranges
// differ in shape (and so do not grow alike).
std::optional<std::string> running_key(const std::vector<CriteriaPair>& pairs,
                                       const std::optional<SheetRange>& value_range) {
  const SheetRange& first = pairs.front().range;
  auto same_shape = [&](const SheetRange& r) {
    return r.height == first.height && r.width == first.width;
  };
  if (value_range && !same_shape(*value_range)) return std::nullopt;
  if (!std::ranges::all_of(pairs, [&](const CriteriaPair& pair) { return same_shape(pair.range); })) {
    return std::nullopt;
  }
  std::string key = "g";
  key.push_back(value_range ? 'v' : 'n');
  if (value_range) put_range(key, *value_range, /*heightless=*/true);
  for (const CriteriaPair& pair : pairs) put_pair(key, pair, /*heightless=*/true);
  return key;
}

// The answer over ranges `rows_before` rows shorter, extended by the rows
// below them: each added position read as the scan cell by cell reads it,
// in position order, so that counts, probes, the first error and the folds
// continue exactly where the shorter question's stopped.
MatchAnswer grow_answer(const std::vector<CriteriaPair>& pairs,
                        const std::optional<SheetRange>& value_range, MatchAnswer answer,
                        uint64_t rows_before, RangeCache& cache, uint64_t& work) {
  const SheetRange& first = pairs.front().range;
  const uint64_t added = (first.height - rows_before) * first.width;
  auto tail_of = [&](const SheetRange& range) {
    std::vector<CellValue> out(added);
    SheetRange tail = range;
    tail.start.row += static_cast<uint32_t>(rows_before);
    tail.height -= rows_before;
    cache.for_each_filled(tail, work, [&](uint32_t p, const CellValue& v) { out[p] = v; });
    return out;
  };
  std::vector<std::vector<CellValue>> criteria;
  criteria.reserve(pairs.size());
  for (const CriteriaPair& pair : pairs) criteria.push_back(tail_of(pair.range));
  const std::vector<CellValue> values = value_range ? tail_of(*value_range) : std::vector<CellValue>();
  work += added;
  for (uint64_t p = 0; p < added; ++p) {
    bool held = true;
    for (size_t j = 0; j < pairs.size() && held; ++j) {
      ++answer.probes;
      held = criterion_matches(pairs[j].criterion, criteria[j][p]);
    }
    if (!held) continue;
    ++answer.matched;
    if (!value_range) continue;
    const CellValue& v = values[p];
    if (v.is_number()) {
      answer.add(v.as_number());
    } else if (v.is_error() && !answer.error) {
      answer.error = v.as_error();
    }
  }
  return answer;
}

// The answer, once the formula's budget has paid its reads (each matched
// value read too, where a value range is summed) and the cache's work.
Result<MatchAnswer, CellErrorCode> pay_answer(const MatchAnswer& answer, bool summed,
                                              std::span<const SheetRange> ranges, uint64_t work, EvalContext& ctx) {
  const uint64_t reads = answer.probes + (summed ? answer.matched : 0);
  std::vector<PaidRange> paid;
  for (const SheetRange& r : ranges) paid.push_back(paid_range(r));
  IndexedCharge charge(ctx, std::move(paid));
  if (!charge.pay(reads, work, /*probes=*/true)) return unexpected(CellErrorCode::Num);
  return answer;
}

}  // namespace

std::optional<Result<MatchAnswer, CellErrorCode>> cached_match_values(
    const std::vector<CriteriaPair>& pairs, const std::optional<SheetRange>& value_range,
    bool extremes, EvalContext& ctx) {
  if (pairs.empty() || ctx.range_cache == nullptr) return std::nullopt;
  RangeCache& cache = *ctx.range_cache;
  std::vector<SheetRange> ranges;
  for (const CriteriaPair& pair : pairs) ranges.push_back(pair.range);
  if (value_range) ranges.push_back(*value_range);
  for (const SheetRange& r : ranges) {
    if (!cache.holds_for_lookup(r)) return std::nullopt;
  }
  if (!can_pay_cells(ctx, 0)) return unexpected(CellErrorCode::Num);
  uint64_t work = 1;
  std::string order_key;
  auto from_order = [&](bool held_only) {
    return ordered_answer(
        pairs, value_range, extremes, cache, work,
        [&](const CriteriaPair& pair, uint64_t& spent) { return positions_where(pair, cache, spent); },
        order_key, held_only);
  };
  // An order held answers in a few searches, as fast as a kept answer would
  // be found: such an answer is neither looked for nor kept.
  std::optional<MatchAnswer> answer = from_order(/*held_only=*/true);
  if (answer) return pay_answer(*answer, value_range.has_value(), ranges, work, ctx);
  // A running question's answer is kept under its running key alone (below),
  // so only another question is asked by its own key.
  std::optional<std::string> running = running_key(pairs, value_range);
  std::string key = running ? std::string() : question_key(pairs, value_range);
  if (!running) answer = cache.recall(key, work);
  if (answer && extremes && !answer->extremes) answer.reset();
  if (!answer && running) {
    // A running question (the same criteria over ranges grown by rows)
    // extends the answer of the one asked before it.
    uint64_t rows = 0;
    std::optional<MatchAnswer> before = cache.recall(*running, work, &rows);
    const uint64_t height = pairs.front().range.height;
    if (before && rows <= height && (!extremes || before->extremes) &&
        (height - rows) * pairs.front().range.width * (pairs.size() + 1) <= kMaxGrownProbes) {
      answer = rows == height
                   ? *std::move(before)
                   : grow_answer(pairs, value_range, *std::move(before), rows, cache, work);
    }
  }
  if (!answer) answer = window_count(pairs, value_range, cache, work);
  if (!answer) {
    answer = from_order(/*held_only=*/false);
    if (!answer) answer = answer_of(pairs, value_range, cache, work);
    // A running question's answer is kept under its running key alone,
    // which answers the same question again; kept under both, a column of
    // per-row keys would hold two answers per row to the end.
    if (!running) cache.remember(std::move(key), *answer, ranges);
  }
  if (running) cache.remember(*std::move(running), *answer, ranges);
  return pay_answer(*answer, value_range.has_value(), ranges, work, ctx);
}

}  // namespace cmx::formula
