// Making the orders of positions by a range's numbers and answering
// conditional aggregates from them.
#include "functions/ordered_criteria.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

#include "formula/indexes/order_moves.h"

namespace cmx::formula {

using model::CellValue;

bool number_comparison(const Criterion& c) {
  return c.number && !c.has_wildcards && c.op != CriterionOp::Eq && c.op != CriterionOp::Ne;
}

bool same_range(const SheetRange& a, const SheetRange& b) {
  return a.sheet == b.sheet && a.start.row == b.start.row && a.start.col == b.start.col &&
         a.height == b.height && a.width == b.width;
}

std::pair<size_t, size_t> number_run(std::span<const double> ascending, const Criterion& c) {
  const auto begin = ascending.begin();
  const auto end = ascending.end();
  const double x = *c.number;
  switch (c.op) {
    case CriterionOp::Gt:
      return {static_cast<size_t>(std::upper_bound(begin, end, x) - begin), ascending.size()};
    case CriterionOp::Ge:
      return {static_cast<size_t>(std::lower_bound(begin, end, x) - begin), ascending.size()};
    case CriterionOp::Lt:
      return {0, static_cast<size_t>(std::lower_bound(begin, end, x) - begin)};
    default:
      return {0, static_cast<size_t>(std::upper_bound(begin, end, x) - begin)};
  }
}

namespace {

void append_bytes(std::string& key, const void* data, size_t size) {
  key.append(static_cast<const char*>(data), size);
}

}  // namespace

void put_range(std::string& key, const SheetRange& r, bool heightless) {
  const uint64_t fields[] = {r.sheet, r.start.row, r.start.col, heightless ? 0 : r.height, r.width};
  append_bytes(key, fields, sizeof fields);
}

void put_pair(std::string& key, const CriteriaPair& pair, bool heightless) {
  put_range(key, pair.range, heightless);
  const CellValue& v = pair.operand();
  key.push_back(static_cast<char>(v.kind()));
  switch (v.kind()) {
    case CellValue::Kind::Number: {
      const uint64_t bits = std::bit_cast<uint64_t>(v.as_number());
      append_bytes(key, &bits, sizeof bits);
      break;
    }
    case CellValue::Kind::Text: {
      const uint64_t size = v.as_text().size();
      append_bytes(key, &size, sizeof size);
      key.append(v.as_text());
      break;
    }
    case CellValue::Kind::Bool:
      key.push_back(v.as_bool() ? '1' : '0');
      break;
    case CellValue::Kind::Error:
      key.push_back(static_cast<char>(v.as_error()));
      break;
    case CellValue::Kind::Empty:
      break;
  }
}

namespace {

IndexedRect rect_of(const SheetRange& r) {
  return IndexedRect{r.sheet, r.start.row, static_cast<uint32_t>(r.start.row + r.height - 1), r.start.col,
                     static_cast<uint32_t>(r.start.col + r.width - 1)};
}

// Positions an order is made from at most: making one costs a sort of them.
constexpr uint64_t kMaxOrderedPositions = 4'000'000;
// Error cells of the value range an answer from running totals looks through.
constexpr size_t kMaxOrderErrors = 64;

// Which pairs compare the order's range with numbers, and the one that does
// not, if any.
struct OrderPlan {
  SheetRange range;
  std::optional<size_t> other;
};

std::optional<OrderPlan> plan_of(const std::vector<CriteriaPair>& pairs) {
  // The range most of the comparisons read.
  std::optional<SheetRange> best;
  size_t best_count = 0;
  for (const CriteriaPair& pair : pairs) {
    if (!number_comparison(pair.criterion)) continue;
    size_t count = 0;
    for (const CriteriaPair& other : pairs) {
      count += number_comparison(other.criterion) && same_range(other.range, pair.range);
    }
    if (count > best_count) {
      best = pair.range;
      best_count = count;
    }
  }
  if (!best || pairs.size() - best_count > 1) return std::nullopt;
  OrderPlan plan{*best, std::nullopt};
  for (size_t j = 0; j < pairs.size(); ++j) {
    if (!number_comparison(pairs[j].criterion) || !same_range(pairs[j].range, *best)) plan.other = j;
  }
  return plan;
}

// The order of `base` (ascending positions) by the Number cells of `range`
// there, with the running totals of `value_range`'s cells.
std::shared_ptr<OrderedPositions> make_order(std::span<const uint32_t> base, const SheetRange& range,
                                             const std::optional<SheetRange>& value_range,
                                             RangeCache& cache, uint64_t& work) {
  auto order = std::make_shared<OrderedPositions>();
  order->base = base.size();
  std::vector<std::pair<double, uint32_t>> keyed;  // (number, index into base)
  uint32_t i = 0;
  cache.visit_positions(range, base, work, [&](const CellValue& v) {
    if (v.is_number()) keyed.emplace_back(v.as_number(), i);
    ++i;
  });
  // Equal numbers (-0 and 0 alike) stay in position order.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first < b.first || (!(b.first < a.first) && a.second < b.second);
  });
  // Counted as an index counts its making, a cell a position: the order is
  // made once and kept, and the budget must not stop a workbook whose
  // formulas would each have read these cells anyway.
  work += keyed.size();
  order->keys.reserve(keyed.size());
  order->positions.reserve(keyed.size());
  for (const auto& [x, at] : keyed) {
    order->keys.push_back(x);
    order->positions.push_back(base[at]);
  }
  if (!value_range) return order;
  std::vector<uint32_t> place_of(base.size(), UINT32_MAX);
  for (uint32_t k = 0; k < keyed.size(); ++k) place_of[keyed[k].second] = k;
  std::vector<double> values(keyed.size(), 0.0);
  std::vector<char> is_number(keyed.size(), 0);
  i = 0;
  cache.visit_positions(*value_range, base, work, [&](const CellValue& v) {
    const uint32_t k = place_of[i];
    const uint32_t position = base[i];
    ++i;
    if (k == UINT32_MAX) return;
    if (v.is_number()) {
      values[k] = v.as_number();
      is_number[k] = 1;
    } else if (v.is_error()) {
      order->errors.push_back({position, k, v.as_error()});
    }
  });
  work += total_order(*order, values, is_number);
  return order;
}

void narrow(std::span<const double> keys, const Criterion& c, size_t& lo, size_t& hi) {
  auto [from, to] = number_run(keys, c);
  lo = std::max(lo, from);
  hi = std::max(lo, std::min(hi, to));
}

// The run's positions ascending: sorted when few, else marked in one pass.
std::vector<uint32_t> ascending_positions(std::span<const uint32_t> run, uint64_t n,
                                          uint64_t& work) {
  std::vector<uint32_t> out(run.begin(), run.end());
  const uint64_t sort_cost = out.size() * (std::bit_width(out.size()) + 1);
  if (sort_cost <= n / 8) {
    std::sort(out.begin(), out.end());
    work += sort_cost;
    return out;
  }
  std::vector<uint64_t> marks((n + 63) / 64, 0);
  for (uint32_t p : run) marks[p / 64] |= uint64_t{1} << (p % 64);
  out.clear();
  for (size_t w = 0; w < marks.size(); ++w) {
    for (uint64_t bits = marks[w]; bits != 0; bits &= bits - 1) {
      out.push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits))));
    }
  }
  // The marks go with the reads of the marked cells, which the caller pays.
  work += marks.size();
  return out;
}

}  // namespace

std::optional<MatchAnswer> ordered_answer(const std::vector<CriteriaPair>& pairs,
                                          const std::optional<SheetRange>& value_range,
                                          bool extremes, RangeCache& cache, uint64_t& work,
                                          PairPositions positions_of, std::string& key,
                                          bool held_only) {
  std::optional<OrderPlan> plan = plan_of(pairs);
  if (!plan) return std::nullopt;
  const uint64_t n = pairs.front().range.height * pairs.front().range.width;
  if (n > kMaxOrderedPositions) return std::nullopt;
  if (key.empty()) {
    key = "o";
    put_range(key, plan->range);
    key.push_back(value_range ? 'v' : 'n');
    if (value_range) put_range(key, *value_range);
    if (plan->other) put_pair(key, pairs[*plan->other]);
  }
  bool worth_making = false;
  std::shared_ptr<const OrderedPositions> order =
      held_only ? cache.held_ordered(key, work) : cache.ordered(key, work, worth_making);
  if (order == nullptr) {
    if (!worth_making) return std::nullopt;
    std::vector<uint32_t> base;
    if (plan->other) {
      base = positions_of(pairs[*plan->other], work);
    } else {
      base.resize(n);
      std::iota(base.begin(), base.end(), 0);
      work += n;
    }
    std::shared_ptr<OrderedPositions> made = make_order(base, plan->range, value_range, cache, work);
    std::vector<SheetRange> ranges{plan->range};
    if (value_range) ranges.push_back(*value_range);
    OrderSource source{rect_of(plan->range), std::nullopt, nullptr, std::nullopt};
    if (value_range) source.values = rect_of(*value_range);
    if (plan->other) {
      const CriteriaPair& other = pairs[*plan->other];
      ranges.push_back(other.range);
      source.picked = rect_of(other.range);
      source.picks = [criterion = other.criterion](const CellValue& v) { return criterion_matches(criterion, v); };
    }
    cache.keep_ordered(key, made, ranges, std::move(source));
    order = std::move(made);
  }
  // Each pair reads its cell where every pair before it held: before the
  // other pair the comparisons so far hold for a run of the whole range's
  // numbers, after it for a run of the order.
  MatchAnswer answer;
  const std::span<const double> keys = order->keys;
  const ValueIndex::NumberOrder* whole = nullptr;
  size_t whole_lo = 0;
  size_t whole_hi = 0;
  size_t lo = 0;
  size_t hi = keys.size();
  bool compared = false;
  bool after_other = !plan->other;
  uint64_t size = n;
  for (size_t j = 0; j < pairs.size(); ++j) {
    answer.probes += size;
    const Criterion& c = pairs[j].criterion;
    if (plan->other && j == *plan->other) {
      after_other = true;
      size = compared ? hi - lo : order->base;
      continue;
    }
    compared = true;
    work += std::bit_width(keys.size()) + 1;
    narrow(keys, c, lo, hi);
    if (after_other) {
      size = hi - lo;
      continue;
    }
    if (whole == nullptr) {
      whole = &cache.index(plan->range, work).number_order();
      whole_hi = whole->values.size();
    }
    narrow(whole->values, c, whole_lo, whole_hi);
    size = whole->before[whole_hi] - whole->before[whole_lo];
  }
  answer.matched = size;
  if (!value_range || size == 0) return answer;
  if (lo == 0 && hi <= order->ascending) {
    // The run's positions ascend: reading its cells row by row folds them
    // in the order's own order, which the running folds have done.
    ++work;
    answer.numbers = order->numbers[hi];
    answer.sum = order->sums[hi];
    answer.mean_sum = order->plain[hi] == 0 ? -0.0 : answer.sum;
    answer.min = order->mins[hi];
    answer.max = order->maxs[hi];
    const std::optional<OrderedPositions::Error>& error = order->earliest_error;
    if (error && error->place < hi) answer.error = error->code;
    return answer;
  }
  if (!extremes && order->exact && order->errors.size() <= kMaxOrderErrors) {
    const uint32_t numbers = order->numbers[hi] - order->numbers[lo];
    const uint32_t plain = order->plain[hi] - order->plain[lo];
    answer.numbers = numbers;
    // Both folds start from a zero: +0 for the sum, -0 for the mean's,
    // which stays -0 only while every number added is -0.
    answer.sum = numbers == 0 ? 0.0 : order->sums[hi] - order->sums[lo];
    answer.mean_sum = plain == 0 ? -0.0 : answer.sum;
    answer.extremes = false;
    for (const OrderedPositions::Error& e : order->errors) {
      ++work;
      if (lo <= e.place && e.place < hi) {
        answer.error = e.code;
        break;
      }
    }
    return answer;
  }
  // Reading the matched cells costs more than a kept answer: asked only of
  // an order held, the question goes the way that keeps its answer.
  if (held_only) return std::nullopt;
  const std::vector<uint32_t> at = ascending_positions(
      std::span<const uint32_t>(order->positions).subspan(lo, hi - lo), n, work);
  cache.visit_positions(*value_range, at, work, [&](const CellValue& v) {
    if (v.is_number()) {
      answer.add(v.as_number());
    } else if (v.is_error() && !answer.error) {
      answer.error = v.as_error();
    }
  });
  return answer;
}

}  // namespace cmx::formula
