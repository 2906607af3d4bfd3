// FILTER, SORT, SORTBY and UNIQUE. Sorts move positions, never values: the
// values are copied once, into the result, after the order is known.
#include "arrayfns/filter_sort.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "arrayfns/shape.h"
#include "base/hash_tables.h"
#include "base/unicode.h"
#include "formula/eval/array_eval.h"
#include "formula/eval/value_coercion.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

// The most one sort is charged, and also the charge when the product does not fit in 64 bits.
constexpr uint64_t kMaxSortCost = (uint64_t{1} << 60) - 1;
// The largest row or column number SORT accepts. The limit also keeps the later cast to an integer
// in range.
constexpr double kMaxSortIndex = 1048576;

// floor(keys × n × bit_length(n) / 16), saturating: the budget charge that
// keeps a sort inside a formula bounded by n log n.
Result<void, CellErrorCode> charge_sort_cost(EvalContext& ctx, uint64_t n, uint64_t keys) {
  // For n = 1000 the bit length is 10, so two keys cost 1000 * 10 * 2 / 16 = 1250. Very small
  // sorts round down to 0.
  const uint64_t bits = n == 0 ? 0 : static_cast<uint64_t>(std::bit_width(n));
  uint64_t product = 0;
  // Starts at the ceiling and is lowered only if both multiplications fit, so an overflow is
  // charged as the largest cost and not as a wrapped, small one.
  uint64_t cost = kMaxSortCost;
  if (!__builtin_mul_overflow(n, bits, &product) &&
      !__builtin_mul_overflow(product, keys, &product)) {
    cost = std::min(product / 16, kMaxSortCost);
  }
  // Callers charge before they sort, so a sort beyond the budget ends in #NUM! without being
  // started.
  if (!charge_elements(ctx, cost)) return fail(CellErrorCode::Num);
  return {};
}

// One key of a sort: the value of item i is values[offset + i * stride].
struct SortKey {
  // Not owned: the vector has to outlive the key and stay where it is.
  const std::vector<CellValue>* values;
  uint64_t offset;
  // In a row-by-row array with 3 columns, the second column has offset 1 and stride 3, so item 2
  // is values[1 + 2 * 3] = values[7].
  uint64_t stride;
  bool descending;
  // The item is not checked against the vector's size; callers pass items below the count they
  // sort.
  const CellValue& at(uint64_t item) const { return (*values)[offset + item * stride]; }
};

// Texts are lower-cased once per item rather than once per comparison.
std::vector<uint64_t> sorted_positions(uint64_t n, std::span<const SortKey> keys) {
  // Entries for values that are no text stay empty, and the comparison reads an entry only when
  // both values are texts.
  std::vector<std::vector<std::string>> lowered(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    lowered[k].resize(n);
    for (uint64_t i = 0; i < n; ++i) {
      const CellValue& v = keys[k].at(i);
      if (v.is_text()) lowered[k][i] = unicode::to_lower(v.as_text());
    }
  }
  // Ties keep their source order because the positions start out ascending and the sort is stable.
  std::vector<uint64_t> order = indices_ascending(n);
  std::ranges::stable_sort(order, [&](uint64_t a, uint64_t b) {
    for (size_t k = 0; k < keys.size(); ++k) {
      const SortKey& key = keys[k];
      const CellValue& va = key.at(a);
      const CellValue& vb = key.at(b);
      int c;
      if (va.is_text() && vb.is_text()) {
        // Texts skip compare_sort_keys to use the lowered copies, so the direction has to be
        // applied here as well.
        c = compare_lowered_text(lowered[k][a], lowered[k][b]);
        if (key.descending) c = -c;
      } else {
        // The direction is passed in rather than applied to the result, since empty values must
        // stay last in both directions.
        c = compare_sort_keys(va, vb, key.descending);
      }
      // The first key that tells the two items apart decides; later keys only break ties.
      if (c != 0) return c < 0;
    }
    return false;
  });
  return order;
}

// The include vector picks the axis by its shape, and the kept positions are then copied from the
// source in their original order. The fallback is evaluated only when nothing is kept.
ArrayOutcome filter(Args args, EvalContext& ctx) {
  if (arity_outside(args, 2, 3)) return fail(CellErrorCode::Value);
  CMX_ASSIGN_OR_RETURN(ArrayValue source, arg_as_array(args, 0, ctx));
  CMX_ASSIGN_OR_RETURN(ArrayValue include, arg_as_array(args, 1, ctx));
  PickAxis axis;
  // For a 1x1 source and a 1x1 include both tests hold, and rows win.
  if (include.rows == source.rows && include.cols == 1) {
    axis = PickAxis::Rows;
  } else if (include.rows == 1 && include.cols == source.cols) {
    axis = PickAxis::Cols;
  } else {
    return fail(CellErrorCode::Value);
  }
  std::vector<uint64_t> kept;
  for (uint64_t i = 0; i < include.values.size(); ++i) {
    const CellValue& v = include.values[i];
    // One error in the include vector fails the whole FILTER with that error, as does a value that
    // is no truth value.
    if (v.is_error()) return fail(v.as_error());
    CMX_ASSIGN_OR_RETURN(bool keep, value_to_bool(v));
    if (keep) kept.push_back(i);
  }
  if (!kept.empty()) return pick_rows_cols(ctx, source, kept, axis);
  if (args.size() < 3) return fail(CellErrorCode::Calc);
  // Of a fallback array only the top left value is used, and an empty one counts as no fallback.
  CellValue fallback = top_left_value(eval_array(*args[2], ctx));
  if (fallback.is_empty()) return fail(CellErrorCode::Calc);
  if (fallback.is_error()) return fail(fallback.as_error());
  return EvalResult::scalar(std::move(fallback));
}

ArrayOutcome sort(Args args, EvalContext& ctx) {
  if (arity_outside(args, 1, 4)) return fail(CellErrorCode::Value);
  CMX_ASSIGN_OR_RETURN(ArrayValue source, arg_as_array(args, 0, ctx));
  CMX_ASSIGN_OR_RETURN(double index_arg, arg_number_or_default(args, 1, ctx, 1));
  // Comparisons with NaN are false, so without the isfinite test a NaN would pass both limits and
  // reach the cast.
  if (!std::isfinite(index_arg) || index_arg < 1 || index_arg > kMaxSortIndex) {
    return fail(CellErrorCode::Value);
  }
  // From a 1-based argument to a 0-based position: 2.7 truncates to 2 and becomes 1.
  const auto index = static_cast<uint64_t>(std::trunc(index_arg)) - 1;
  // Only the sign matters: below 0 sorts descending, while 0 and anything above it sort ascending.
  CMX_ASSIGN_OR_RETURN(double order_arg, arg_number_or_default(args, 2, ctx, 1));
  CMX_ASSIGN_OR_RETURN(bool by_col, arg_bool_or_default(args, 3, ctx, false));
  const uint64_t n = by_col ? source.cols : source.rows;
  // The key index runs across the axis that is not sorted: sorting the rows of a 10x3 source
  // allows key columns 1 to 3.
  if (index >= (by_col ? source.rows : source.cols)) return fail(CellErrorCode::Value);
  CMX_TRY(charge_sort_cost(ctx, n, 1));
  // Rows are keyed by a column (step: one row); columns by a row (step: one).
  const SortKey key = by_col ? SortKey{&source.values, index * source.cols, 1, order_arg < 0}
                             : SortKey{&source.values, index, source.cols, order_arg < 0};
  const std::vector<uint64_t> order = sorted_positions(n, std::span(&key, 1));
  return pick_rows_cols(ctx, source, order, by_col ? PickAxis::Cols : PickAxis::Rows);
}

ArrayOutcome sortby(Args args, EvalContext& ctx) {
  if (args.size() < 2) return fail(CellErrorCode::Value);
  CMX_ASSIGN_OR_RETURN(ArrayValue source, arg_as_array(args, 0, ctx));
  // Arguments after the first come in pairs of key and order, the last order being optional: 2 or
  // 3 arguments make one key, 4 or 5 make two.
  const size_t key_count = (args.size() - 2) / 2 + 1;
  std::vector<ArrayValue> by_arrays;
  by_arrays.reserve(key_count);
  std::vector<SortKey> keys;
  keys.reserve(key_count);
  for (size_t j = 0; j < key_count; ++j) {
    CMX_ASSIGN_OR_RETURN(ArrayValue by, arg_as_array(args, 1 + 2 * j, ctx));
    // Keys are single columns as tall as the source, because SORTBY here reorders rows only.
    if (by.rows != source.rows || by.cols != 1) return fail(CellErrorCode::Value);
    CMX_ASSIGN_OR_RETURN(double order_arg, arg_number_or_default(args, 2 + 2 * j, ctx, 1));
    by_arrays.push_back(std::move(by));
    // The pointer stays null until all key arrays are stored.
    keys.push_back(SortKey{nullptr, 0, 1, order_arg < 0});
  }
  // Pointers only once the vector no longer moves.
  for (size_t j = 0; j < key_count; ++j) keys[j].values = &by_arrays[j].values;
  CMX_TRY(charge_sort_cost(ctx, source.rows, key_count));
  const std::vector<uint64_t> order = sorted_positions(source.rows, keys);
  return pick_rows_cols(ctx, source, order, PickAxis::Rows);
}

ArrayOutcome unique(Args args, EvalContext& ctx) {
  if (arity_outside(args, 1, 3)) return fail(CellErrorCode::Value);
  CMX_ASSIGN_OR_RETURN(ArrayValue source, arg_as_array(args, 0, ctx));
  CMX_ASSIGN_OR_RETURN(bool by_col, arg_bool_or_default(args, 1, ctx, false));
  CMX_ASSIGN_OR_RETURN(bool exactly_once, arg_bool_or_default(args, 2, ctx, false));
  const uint64_t items = by_col ? source.cols : source.rows;
  const uint64_t length = by_col ? source.rows : source.cols;
  // The two steps let one loop walk rows or columns. In a 3x3 source, item 2 by rows reads values
  // 6, 7, 8, and by columns it reads 2, 5, 8.
  const uint64_t item_step = by_col ? 1 : source.cols;
  const uint64_t value_step = by_col ? source.cols : 1;
  // Key -> index into `firsts`; iteration order of the map is never used.
  cmx::FlatHashMap<std::string, uint64_t> seen;
  std::vector<uint64_t> firsts;
  std::vector<uint64_t> counts;
  std::string key;
  for (uint64_t item = 0; item < items; ++item) {
    key.clear();
    for (uint64_t k = 0; k < length; ++k) {
      append_distinct_key_part(key, source.values[item * item_step + k * value_step]);
    }
    // firsts.size() is the place a new item is about to take in firsts and counts. For a key seen
    // before nothing is stored, and the iterator leads to the count of its first occurrence.
    auto [it, inserted] = seen.try_emplace(key, firsts.size());
    if (inserted) {
      firsts.push_back(item);
      counts.push_back(1);
    } else {
      ++counts[it->second];
    }
  }
  std::vector<uint64_t> kept;
  for (size_t i = 0; i < firsts.size(); ++i) {
    // firsts is in source order, so the result is too. The items A, B, A have first positions 0
    // and 1 with counts 2 and 1: normally both are kept, with exactly_once only B.
    if (!exactly_once || counts[i] == 1) kept.push_back(firsts[i]);
  }
  // Reached, for instance, when exactly_once is set and each item occurs more than once.
  if (kept.empty()) return fail(CellErrorCode::NA);
  return pick_rows_cols(ctx, source, kept, by_col ? PickAxis::Cols : PickAxis::Rows);
}

}  // namespace

std::vector<uint64_t> indices_ascending(uint64_t n) {
  std::vector<uint64_t> out(n);
  std::iota(out.begin(), out.end(), uint64_t{0});
  return out;
}

std::vector<uint64_t> indices_descending(uint64_t n) {
  std::vector<uint64_t> out(n);
  for (uint64_t i = 0; i < n; ++i) out[i] = n - 1 - i;
  return out;
}

void insertion_sort_numbers(std::span<double> values) {
  // The total order as a signed integer order: negative values have every
  // bit but the sign flipped, so -0 lands just below +0.
  auto total = [](double x) {
    const auto bits = std::bit_cast<int64_t>(x);
    // Negative doubles grow in magnitude as their bits grow, so the flip reverses them: -2 comes
    // before -1. The bits of -0 turn into the integer -1, next to the 0 of +0.
    return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
  };
  // Comparing integers gives NaN a fixed place too. The plain < on doubles would not be a valid
  // sort order with a NaN among the values.
  std::ranges::stable_sort(values, [&](double a, double b) { return total(a) < total(b); });
}

int compare_sort_keys(const CellValue& a, const CellValue& b, bool descending) {
  // Empties are settled before the direction is looked at, which is what keeps them last when
  // descending.
  if (a.is_empty()) return b.is_empty() ? 0 : 1;
  if (b.is_empty()) return -1;
  int c;
  if (a.is_number() && b.is_number()) {
    // -0 and +0 compare equal here, unlike in insertion_sort_numbers.
    c = a.as_number() < b.as_number() ? -1 : (b.as_number() < a.as_number() ? 1 : 0);
  } else {
    c = compare_values(a, b);
  }
  return descending ? -c : c;
}

void append_distinct_key_part(std::string& key, const CellValue& value) {
  switch (value.kind()) {
    case CellValue::Kind::Empty:
      // An empty value is keyed like a number with the text 0.
      key += "n:0";
      break;
    case CellValue::Kind::Number:
      key += "n:";
      // Adding 0.0 turns -0 into +0, so both zeros give the same key.
      key += number_to_text(value.as_number() + 0.0);
      break;
    case CellValue::Kind::Text: {
      // Lower-casing makes texts that differ only in case one distinct value: "Apple" and "APPLE"
      // both add t:5:apple.
      const std::string lower = unicode::to_lower(value.as_text());
      key += "t:";
      key += std::to_string(lower.size());
      key += ':';
      key += lower;
      break;
    }
    case CellValue::Kind::Bool:
      // The letter before the colon keeps kinds apart, so TRUE does not merge with the number 1 or
      // the text "1".
      key += value.as_bool() ? "b:1" : "b:0";
      break;
    case CellValue::Kind::Error:
      key += "e:";
      key += model::error_code_text(value.as_error());
      break;
  }
  // Ends each part, so that the row 1, 23 and the row 12, 3 give different keys.
  key += '\x1f';
}

void array_fn_filter(EvalResult& out, Args args, EvalContext& ctx) {
  out = settle(filter(args, ctx));
}
void array_fn_sort(EvalResult& out, Args args, EvalContext& ctx) {
  out = settle(sort(args, ctx));
}
void array_fn_sortby(EvalResult& out, Args args, EvalContext& ctx) {
  out = settle(sortby(args, ctx));
}
void array_fn_unique(EvalResult& out, Args args, EvalContext& ctx) {
  out = settle(unique(args, ctx));
}

}  // namespace cmx::formula
