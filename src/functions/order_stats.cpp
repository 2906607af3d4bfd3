// Statistics of the sorted order and of frequencies: MEDIAN, MODE.SNGL,
// LARGE, SMALL, RANK.EQ, RANK.AVG, PERCENTILE.INC, QUARTILE.INC and
// TRIMMEAN, and the exclusive percentile and quartile that AGGREGATE offers.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <unordered_map>

#include "base/saturate.h"
#include "functions/arg_coercion.h"
#include "functions/handlers.h"
#include "functions/keyed_folds.h"
#include "functions/stats_common.h"

namespace cmx::formula {

using model::CellErrorCode;
using model::CellValue;

namespace {

// The numbers of the data arguments, ascending as sort_numbers places them.
// A lone reference the recalculation's range cache holds comes from the
// cache's sorted copy, made once for every formula that reads the range.
class SortedList {
 public:
  // The span points into the shared copy or into own_, so it must not outlive this list.
  std::span<const double> xs() const { return shared_ ? std::span<const double>(shared_->ascending) : own_; }
  size_t size() const { return xs().size(); }
  double operator[](size_t i) const { return xs()[i]; }

  // Picks the cheapest source: the cached sorted copy of a lone reference, a plain read of that
  // reference, the keyed group of a lone expression, and otherwise the numbers collected from all
  // arguments. The callers see the same ascending list whichever was taken.
  static Result<SortedList, CellErrorCode> of(Args data, EvalContext& ctx) {
    SortedList out;
    if (data.size() == 1) {
      if (std::optional<SheetRange> ref = eval_reference(*data[0], ctx)) {
        // Clipped before the cache is asked, so the lookup, the charge and the read all use the
        // same range.
        const SheetRange range = clip_to_used(*ref, ctx);
        if (range_cached(range, ctx)) {
          const uint64_t cells = range.height * range.width;
          // The budget is checked before the sorted copy is asked for, and charged only
          // afterwards, because the charge includes the work counted up to then.
          if (!can_pay_cells(ctx, cells)) return unexpected(CellErrorCode::Num);
          uint64_t work = 1;
          out.shared_ = ctx.range_cache->sorted(range, work);
          // What one question asks of the kept copy: one look.
          work += 1;
          if (!pay_cells(ctx, cells, work)) return unexpected(CellErrorCode::Num);
          // The sorted copy carries the range's error beside its numbers, so it has to be looked
          // at here; the list alone would look complete.
          if (out.shared_->error) return unexpected(*out.shared_->error);
          return out;
        }
        CMX_ASSIGN_OR_RETURN(auto cells, read_range_values(range, ctx));
        for (const CellValue* cell : cells) {
          // Text, Bool and Empty cells are passed over, while the first error in reading order
          // ends the whole call.
          if (cell->is_number()) out.own_.push_back(cell->as_number());
          if (cell->is_error()) return unexpected(cell->as_error());
        }
        sort_numbers(out.own_);
        return out;
      }
      // An array formula's MEDIAN(IF(key=g,values)) and its kin: the numbers
      // of g's group.
      if (auto keyed = keyed_sorted(*data[0], ctx)) {
        if (!keyed->has_value()) return unexpected(keyed->error());
        out.shared_ = std::move(keyed->value());
        return out;
      }
    }
    CMX_ASSIGN_OR_RETURN(out.own_, collect_numbers(data, ctx));
    sort_numbers(out.own_);
    return out;
  }

 private:
  // When set, this is the list and own_ stays empty. Sharing the ownership keeps the copy alive
  // for as long as this list is in use.
  std::shared_ptr<const SortedNumbers> shared_;
  std::vector<double> own_;
};

// The data argument's numbers and the number argument after it; their
// errors in that order.
struct DataAndK {
  SortedList numbers;
  double k = 0;
};
// The data is read first, so its error wins, and the second argument is then not evaluated.
Result<DataAndK, CellErrorCode> data_and_k(Args args, EvalContext& ctx) {
  if (args.size() != 2) return unexpected(CellErrorCode::Value);
  DataAndK out;
  CMX_ASSIGN_OR_RETURN(out.numbers, SortedList::of(args.first(1), ctx));
  CMX_ASSIGN_OR_RETURN(out.k, arg_number(args, 1, ctx));
  return out;
}

void kth(CellValue& out, Args args, EvalContext& ctx, bool largest) {
  auto data = data_and_k(args, ctx);
  if (!data.has_value()) {
    out = CellValue::error(data.error());
    return;
  }
  const int64_t k = saturate_cast<int64_t>(data->k);
  const auto n = static_cast<int64_t>(data->numbers.size());
  // The comparison is made on signed integers, so a zero or negative k is refused before the index
  // is turned into a size_t. An empty list fails here for every k.
  if (k <= 0 || k > n) {
    out = CellValue::error(CellErrorCode::Num);
    return;
  }
  // The list ascends, so the k-th largest is counted from its end. With n = 5 and k = 2, LARGE
  // reads index 3 and SMALL index 1.
  out = finite_number(data->numbers[static_cast<size_t>(largest ? n - k : k - 1)]);
}

void percentile_at(CellValue& out, DataAndK& data, double k) {
  // The negated range test refuses a NaN as well, and the size test keeps interpolate_sorted from
  // being given an empty list.
  if (data.numbers.size() == 0 || !(k >= 0 && k <= 1)) {
    out = CellValue::error(CellErrorCode::Num);
    return;
  }
  out = finite_number(interpolate_sorted(data.numbers.xs(), k));
}

// The most frequent number that occurs at least twice; among equally frequent ones, the one seen
// first. Gives nothing when all numbers differ.
std::optional<double> mode_of(std::span<const double> numbers) {
  struct Seen {
    size_t first;
    double value;
    size_t count;
  };
  std::unordered_map<uint64_t, Seen> seen;
  for (size_t i = 0; i < numbers.size(); ++i) {
    double x = numbers[i] == 0 ? 0.0 : numbers[i];  // -0 counts as 0
    uint64_t bits;
    // The map is keyed by the bits of the number, which is why the two zeros had to be made one
    // before this step.
    std::memcpy(&bits, &x, sizeof bits);
    // A repeat leaves the stored entry alone, so first and value stay those of the first
    // occurrence and only the count grows.
    auto [it, inserted] = seen.try_emplace(bits, Seen{i, numbers[i], 0});
    ++it->second.count;
  }
  const Seen* best = nullptr;
  for (const auto& [bits, s] : seen) {
    if (s.count < 2) continue;
    // The map is walked in no fixed order, so ties need the position to settle them. In {3,5,5,3}
    // both numbers occur twice, and 3 wins because it was seen at index 0.
    if (best == nullptr || s.count > best->count ||
        (s.count == best->count && s.first < best->first)) {
      best = &s;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->value;
}

}  // namespace

void fn_median(CellValue& out, Args args, EvalContext& ctx) {
  auto numbers = SortedList::of(args, ctx);
  if (!numbers.has_value()) {
    out = CellValue::error(numbers.error());
    return;
  }
  const size_t n = numbers->size();
  if (n == 0) {
    out = CellValue::error(CellErrorCode::Num);
  } else if (n % 2 == 1) {
    // The middle of an odd count: n = 5 reads index 2. An even count takes the mean of the two
    // middle numbers, so {1,2,10,20} gives (2 + 10) * 0.5 = 6.
    out = finite_number((*numbers)[n / 2]);
  } else {
    out = finite_number(((*numbers)[n / 2 - 1] + (*numbers)[n / 2]) * 0.5);
  }
}

void fn_mode_sngl(CellValue& out, Args args, EvalContext& ctx) {
  auto numbers = collect_numbers(args, ctx);
  if (!numbers.has_value()) {
    out = CellValue::error(numbers.error());
    return;
  }
  std::optional<double> mode = mode_of(*numbers);
  // With no repeated number the answer is "#N/A", not "#NUM!".
  out = mode ? finite_number(*mode) : CellValue::error(CellErrorCode::NA);
}

void fn_large(CellValue& out, Args args, EvalContext& ctx) { kth(out, args, ctx, true); }
void fn_small(CellValue& out, Args args, EvalContext& ctx) { kth(out, args, ctx, false); }

void fn_percentile_inc(CellValue& out, Args args, EvalContext& ctx) {
  auto data = data_and_k(args, ctx);
  if (!data.has_value()) {
    out = CellValue::error(data.error());
    return;
  }
  percentile_at(out, *data, data->k);
}

void fn_quartile_inc(CellValue& out, Args args, EvalContext& ctx) {
  auto data = data_and_k(args, ctx);
  if (!data.has_value()) {
    out = CellValue::error(data.error());
    return;
  }
  const int64_t q = saturate_cast<int64_t>(data->k);
  if (q < 0 || q > 4) {
    out = CellValue::error(CellErrorCode::Num);
    return;
  }
  // Each quartile is a quarter step of the percentile: q = 3 asks for 0.75, and 0 and 4 give the
  // smallest and the largest number.
  percentile_at(out, *data, static_cast<double>(q) * 0.25);
}

void fn_percentile_exc(CellValue& out, Args args, EvalContext& ctx) {
  auto data = data_and_k(args, ctx);
  if (!data.has_value()) {
    out = CellValue::error(data.error());
    return;
  }
  out = data->numbers.size() == 0 ? CellValue::error(CellErrorCode::Num)
                                  : exclusive_percentile(data->numbers.xs(), data->k);
}

void fn_quartile_exc(CellValue& out, Args args, EvalContext& ctx) {
  auto data = data_and_k(args, ctx);
  if (!data.has_value()) {
    out = CellValue::error(data.error());
    return;
  }
  std::optional<double> k = exclusive_quartile(data->k);
  // Both an empty list and a quartile that exclusive_quartile gives no value for end as "#NUM!",
  // and k is read only after that test.
  out = data->numbers.size() == 0 || !k ? CellValue::error(CellErrorCode::Num)
                                        : exclusive_percentile(data->numbers.xs(), *k);
}

namespace {

// With 2 numbers ahead and 3 equal ones, the places taken are 3, 4 and 5: the shared first place
// is 3, the average 2 + (3 + 1) * 0.5 = 4.
double place(double ahead, double equal, bool average) {
  return average ? ahead + (equal + 1) * 0.5 : ahead + 1;
}

// The place of a number among the range's numbers, 1 for the largest (or
// with a nonzero order the smallest); equal numbers share the first place
// they take, or with `average` the mean of the places they take.
void rank_of(CellValue& out, Args args, EvalContext& ctx, bool average) {
  if (args.size() != 2 && args.size() != 3) {
    out = CellValue::error(CellErrorCode::Value);
    return;
  }
  auto number = arg_number(args, 0, ctx);
  if (!number.has_value()) {
    out = CellValue::error(number.error());
    return;
  }
  std::optional<SheetRange> range = eval_reference(*args[1], ctx);
  // The second argument has to be a reference; an array of numbers is refused.
  if (!range) {
    out = CellValue::error(CellErrorCode::Value);
    return;
  }
  bool ascending = false;
  if (args.size() == 3) {
    auto order = arg_number(args, 2, ctx);
    if (!order.has_value()) {
      out = CellValue::error(order.error());
      return;
    }
    ascending = *order != 0;
  }
  const SheetRange clipped = clip_to_used(*range, ctx);
  if (range_cached(clipped, ctx)) {
    // Through the sorted copy: the numbers ahead are those before the
    // first not below (or after the last not above) the number. The copy
    // knows its first error; a read cell by cell skips errors here.
    const uint64_t cells = clipped.height * clipped.width;
    if (!can_pay_cells(ctx, cells)) {
      out = CellValue::error(CellErrorCode::Num);
      return;
    }
    uint64_t work = 1;
    std::shared_ptr<const SortedNumbers> sorted = ctx.range_cache->sorted(clipped, work);
    const std::vector<double>& xs = sorted->ascending;
    // Adds about the number of steps a binary search takes: a list of 1000 numbers adds 10.
    work += std::bit_width(xs.size());
    if (!pay_cells(ctx, cells, work)) {
      out = CellValue::error(CellErrorCode::Num);
      return;
    }
    auto low = std::lower_bound(xs.begin(), xs.end(), *number);
    auto high = std::upper_bound(low, xs.end(), *number);
    // The two bounds enclose the numbers equal to the wanted one, so meeting bounds mean that it
    // is not in the range.
    if (low == high) {
      out = CellValue::error(CellErrorCode::NA);
      return;
    }
    // For 20 in {10,20,20,30}, low is at 1 and high at 3, so one number is ahead in either order.
    // The place is 2, or 2.5 with average.
    const auto ahead = ascending ? low - xs.begin() : xs.end() - high;
    out = CellValue::number(
        place(static_cast<double>(ahead), static_cast<double>(high - low), average));
    return;
  }
  auto cells = read_range_values(clipped, ctx);
  if (!cells.has_value()) {
    out = CellValue::error(cells.error());
    return;
  }
  double equal = 0;
  double ahead = 0;
  for (const CellValue* cell : *cells) {
    if (!cell->is_number()) continue;
    const double x = cell->as_number();
    if (x == *number) ++equal;
    if (ascending ? x < *number : x > *number) ++ahead;
  }
  // A number that does not occur has no place, even though the count of those ahead is known.
  out = equal > 0 ? CellValue::number(place(ahead, equal, average))
                  : CellValue::error(CellErrorCode::NA);
}

}  // namespace

void fn_rank_eq(CellValue& out, Args args, EvalContext& ctx) { rank_of(out, args, ctx, false); }
void fn_rank_avg(CellValue& out, Args args, EvalContext& ctx) { rank_of(out, args, ctx, true); }

void fn_trimmean(CellValue& out, Args args, EvalContext& ctx) {
  if (args.size() != 2) {
    out = CellValue::error(CellErrorCode::Value);
    return;
  }
  // The percent is read and checked before the data, so its error wins over one in the numbers.
  auto percent = arg_number(args, 1, ctx);
  if (!percent.has_value()) {
    out = CellValue::error(percent.error());
    return;
  }
  // The percent must stay below 1, so that the trimming always leaves something to divide by.
  if (!(*percent >= 0 && *percent < 1)) {
    out = CellValue::error(CellErrorCode::Num);
    return;
  }
  auto numbers = collect_arg_numbers(args.first(1), ctx);
  if (!numbers.has_value()) {
    out = CellValue::error(numbers.error());
    return;
  }
  if (numbers->empty()) {
    out = CellValue::error(CellErrorCode::Num);
    return;
  }
  // The kept middle is summed in sorted order, so the whole list is sorted.
  sort_numbers(*numbers);
  const size_t n = numbers->size();
  // Half of the share goes from each end, rounded down. Ten numbers at 0.3 give 1.5, so one is
  // dropped at each end and eight are kept.
  const auto trim = static_cast<size_t>(std::floor((*percent * static_cast<double>(n)) * 0.5));
  const std::span<const double> kept(numbers->data() + trim, n - 2 * trim);
  out = finite_number(sum_in_order(kept) / static_cast<double>(kept.size()));
}

}  // namespace cmx::formula
