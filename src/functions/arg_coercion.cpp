// Argument coercion and the number collectors.
#include "functions/arg_coercion.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/saturate.h"
#include "formula/eval/array_eval.h"
#include "formula/eval/lifted.h"
#include "formula/eval/value_coercion.h"
#include "formula/indexes/range_cache.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

// A value given directly: converted, Empty adding nothing.
template <typename Sink>
Result<void, CellErrorCode> add_single(const CellValue& v, Sink& numbers) {
  switch (v.kind()) {
    case CellValue::Kind::Empty:
      return {};
    case CellValue::Kind::Number:
      numbers.push_back(v.as_number());
      return {};
    case CellValue::Kind::Text: {
      // Text typed straight into the call must read as a number: "12" adds 12, while "abc" fails
      // the whole collection, unlike text met by add_many, which is skipped.
      std::optional<double> n = parse_number_text(v.as_text());
      if (!n) return unexpected(CellErrorCode::Value);
      numbers.push_back(*n);
      return {};
    }
    case CellValue::Kind::Bool:
      numbers.push_back(v.as_bool() ? 1 : 0);
      return {};
    case CellValue::Kind::Error:
      return unexpected(v.as_error());
  }
  return {};
}

// One of many values: only Numbers count, an Error ends the collection.
template <typename Sink>
Result<void, CellErrorCode> add_many(const CellValue& v, Sink& numbers) {
  // Text, Bool and Empty match neither test and so add nothing.
  if (v.is_number()) numbers.push_back(v.as_number());
  if (v.is_error()) return unexpected(v.as_error());
  return {};
}

// The numbers of collect_numbers, handed to `numbers` in order; `range`
// takes each reference, clipped.
template <typename Sink, typename Range>
Result<void, CellErrorCode> collect_each(Args args, EvalContext& ctx, Sink& numbers, Range&& range) {
  for (const ExprPtr& arg : args) {
    // The reference test comes first so that even a one-cell reference is filtered as a range and
    // never converted like a direct value.
    if (std::optional<SheetRange> r = eval_reference(*arg, ctx)) {
      CMX_TRY(range(clip_to_used(*r, ctx)));
      continue;
    }
    EvalResult result = eval_list_argument(*arg, ctx);
    if (result.is_array()) {
      for (const CellValue& v : result.as_array().values) CMX_TRY(add_many(v, numbers));
      continue;
    }
    CMX_TRY(add_single(top_left_value(std::move(result)), numbers));
  }
  return {};
}

// The visitor's callback returns nothing and cannot stop the visit, so the first error is kept
// aside, later cells are ignored, and it is reported afterwards. A failure of the visit itself is
// returned ahead of it.
template <typename Sink>
Result<void, CellErrorCode> add_range_cells(const SheetRange& range, EvalContext& ctx, Sink& numbers) {
  std::optional<CellErrorCode> failed;
  CMX_TRY(visit_range_values(range, ctx, [&](const CellValue& v) {
    if (failed) return;
    if (auto added = add_many(v, numbers); !added.has_value()) failed = added.error();
  }));
  if (failed) return unexpected(*failed);
  return {};
}

enum class Collect { Numbers, NumbersA };

Result<std::vector<double>, CellErrorCode> collect_from_values(Args args, EvalContext& ctx,
                                                               Collect mode) {
  std::vector<double> numbers;
  for (size_t i = 0; i < args.size(); ++i) {
    CMX_ASSIGN_OR_RETURN(ArgValues arg, arg_values(args, i, ctx));
    for (const CellValue& v : arg.values) {
      // The mode matters only for references and arrays; a direct value is converted in both.
      if (!arg.many_values) {
        CMX_TRY(add_single(v, numbers));
      } else if (mode == Collect::Numbers) {
        CMX_TRY(add_many(v, numbers));
      } else if (v.is_text()) {
        // The text is not parsed: a cell holding the text "7" adds 0 here, where add_single would
        // add 7.
        numbers.push_back(0);
      } else {
        CMX_TRY(add_single(v, numbers));
      }
    }
  }
  return numbers;
}

}  // namespace

EvalResult eval_list_argument(const Expr& arg, EvalContext& ctx) {
  // The scope must be a named local, so that it lasts until eval_array has returned.
  ListArgumentScope scope(ctx, ctx.implicit_intersection);
  return eval_array(arg, ctx);
}

Result<double, CellErrorCode> arg_number(Args args, size_t i, EvalContext& ctx) {
  CellValue v = eval_scalar(*args[i], ctx);
  if (v.is_text()) {
    // The number reading is tried before the date reading, so text that fits both is taken as the
    // number.
    if (std::optional<double> n = parse_number_text(v.as_text())) return *n;
    if (std::optional<double> day = workbook_date_text(v.as_text(), ctx)) {
      // A time of day is dropped: 45000.75 becomes 45000.
      return std::floor(*day);
    }
    return unexpected(CellErrorCode::Value);
  }
  return value_to_number(v);
}

Result<int64_t, CellErrorCode> arg_integer(Args args, size_t i, EvalContext& ctx) {
  auto number = arg_number(args, i, ctx);
  if (number.has_value()) return saturate_cast<int64_t>(*number);
  const CellErrorCode failure = number.error();
  // A reference keeps its first failure; only other expressions are evaluated a second time, as
  // arrays.
  if (eval_reference(*args[i], ctx)) return unexpected(failure);
  CellValue v = top_left_value(eval_array(*args[i], ctx));
  switch (v.kind()) {
    case CellValue::Kind::Empty:
      return 0;
    case CellValue::Kind::Number:
      return saturate_cast<int64_t>(v.as_number());
    case CellValue::Kind::Text:
      if (std::optional<double> n = parse_number_text(v.as_text())) {
        return saturate_cast<int64_t>(*n);
      }
      // The retry reports the scalar reading's error, not one of its own, and does not try text as
      // a date.
      return unexpected(failure);
    case CellValue::Kind::Bool:
      return v.as_bool() ? 1 : 0;
    case CellValue::Kind::Error:
      return unexpected(failure);
  }
  return unexpected(failure);
}

Result<std::vector<double>, CellErrorCode> collect_numbers(Args args, EvalContext& ctx) {
  std::vector<double> numbers;
  CMX_TRY(collect_each(args, ctx, numbers, [&](const SheetRange& range) {
    return add_range_cells(range, ctx, numbers);
  }));
  return numbers;
}

// Must be true before cached_range_fold is called, since that function dereferences the cache
// pointer without a test.
bool range_cached(const SheetRange& range, const EvalContext& ctx) {
  return ctx.range_cache != nullptr && ctx.range_cache->holds(range);
}

// Tries the cheaper sources in turn (running fold, slid counts, tail fold, slid fold) and folds
// the whole range only when none answers. Each adds what it spent to `work`, which is paid at the
// end together with the cell count.
Result<RangeFold, CellErrorCode> cached_range_fold(const SheetRange& range, EvalContext& ctx,
                                                   std::optional<double> sum_from, bool summed, bool counts_only) {
  RangeCache& cache = *ctx.range_cache;
  const uint64_t cells = range.height * range.width;
  // Affordability is tested before the cache does any work; the real charge waits until `work` is
  // known.
  if (!can_pay_cells(ctx, cells)) return unexpected(CellErrorCode::Num);
  uint64_t work = 1;
  std::optional<RangeFold> tail = cache.running_fold(range, work);
  // A running window's counts are the run's marks', noted nowhere else.
  const bool running = tail.has_value();
  if (!tail && counts_only && !summed) {
    if (std::optional<RangeFold> counts = cache.slid_counts(range, work)) {
      if (!pay_cells(ctx, cells, work)) return unexpected(CellErrorCode::Num);
      return *counts;
    }
  }
  // With a running sum to continue, a tail's own sum would be of no use, as the sum is rebuilt
  // from `sum_from` below.
  if (!tail && !(summed && sum_from)) tail = cache.tail_fold(range, summed, work);
  if (!tail && !summed) tail = cache.slid_fold(range, work);
  RangeFold fold = tail ? *tail : cache.fold(range, work);
  if (counts_only && !running) cache.note_counts(range, fold);
  if (summed && sum_from && !fold.error) {
    // The range's own fold starts from -0; any other running sum takes its
    // numbers one by one, as the general reading adds them.
    double sum = *sum_from;
    // Grouping changes floating-point results: from 1e16, adding cells 1 and 1 singly leaves 1e16,
    // while adding their sum 2 gives 1e16 + 2.
    cache.for_each_filled(range, work, [&](uint32_t, const CellValue& v) {
      if (v.is_number()) sum += v.as_number();
    });
    fold.sum = sum;
  }
  if (!pay_cells(ctx, cells, work)) return unexpected(CellErrorCode::Num);
  return fold;
}

namespace {

// Direct values and array elements reach the fold through push_back, and references through the
// lambda, so both share one running state in argument order. Without `summed`, callers must not
// use the sum.
Result<NumberFold, CellErrorCode> fold_numbers_summing(Args args, EvalContext& ctx, bool summed) {
  NumberFold fold;
  CMX_TRY(collect_each(args, ctx, fold, [&](const SheetRange& range) -> Result<void, CellErrorCode> {
    if (!range_cached(range, ctx)) return add_range_cells(range, ctx, fold);
    // The bits are compared because -0.0 == 0.0 holds: a sum that has reached +0 is not the
    // starting state. If only -0 values were added, the state is still the same as at the start,
    // so the range's own sum remains exact.
    const bool fresh = std::bit_cast<uint64_t>(fold.sum) == std::bit_cast<uint64_t>(-0.0);
    CMX_ASSIGN_OR_RETURN(RangeFold cells, cached_range_fold(range, ctx,
                                                            fresh ? std::nullopt : std::optional(fold.sum), summed));
    if (cells.error) return unexpected(*cells.error);
    // Assigned, not added, because the cached sum already continues from fold.sum: with 5 so far
    // and cells 2 and 3 it is 10, and adding it would give 15. The count covers the range alone
    // and is added.
    fold.sum = cells.sum;
    fold.count += cells.numbers;
    // On a tie std::min and std::max return their first argument, so the earlier value stays, as
    // in push_back.
    fold.min = std::min(fold.min, cells.min);
    fold.max = std::max(fold.max, cells.max);
    return {};
  }));
  return fold;
}

}  // namespace

Result<NumberFold, CellErrorCode> fold_numbers(Args args, EvalContext& ctx) { return fold_numbers_summing(args, ctx, true); }

Result<NumberFold, CellErrorCode> fold_numbers_unsummed(Args args, EvalContext& ctx) {
  return fold_numbers_summing(args, ctx, false);
}

// Errors among the cells or elements are returned as ordinary values; the collectors decide
// whether they end the reading.
Result<ArgValues, CellErrorCode> arg_values(Args args, size_t i, EvalContext& ctx) {
  ArgValues out;
  if (std::optional<SheetRange> range = eval_reference(*args[i], ctx)) {
    CMX_ASSIGN_OR_RETURN(auto cells, read_range_values(clip_to_used(*range, ctx), ctx));
    uint64_t bytes = 0;
    for (const CellValue* cell : cells) {
      // Saturation keeps a huge total from wrapping round to a small charge.
      if (cell->is_text()) bytes = saturating_add(bytes, cell->as_text().size());
    }
    // The texts are paid for before any cell is copied, so a refused charge costs no copies.
    if (!charge_bytes(ctx, bytes)) return unexpected(CellErrorCode::Num);
    out.values.reserve(cells.size());
    for (const CellValue* cell : cells) out.values.push_back(*cell);
    // Set even for a single cell, so collectors skip text in A1 where they would convert the same
    // text given directly.
    out.many_values = true;
    return out;
  }
  EvalResult result = eval_list_argument(*args[i], ctx);
  if (result.is_array()) {
    out.values = std::move(std::get<ArrayValue>(result.value).values);
    out.many_values = true;
    return out;
  }
  out.values.push_back(top_left_value(std::move(result)));
  return out;
}

Result<std::vector<double>, CellErrorCode> collect_arg_numbers(Args args, EvalContext& ctx) {
  return collect_from_values(args, ctx, Collect::Numbers);
}

Result<std::vector<double>, CellErrorCode> collect_numbers_a(Args args, EvalContext& ctx) {
  return collect_from_values(args, ctx, Collect::NumbersA);
}

// --- Text, date and financial families ---

Result<int64_t, CellErrorCode> arg_truncated(Args args, size_t i, EvalContext& ctx) {
  CMX_ASSIGN_OR_RETURN(double number, arg_number(args, i, ctx));
  return saturate_cast<int64_t>(number);
}

bool arg_given(Args args, size_t i) {
  // Tested first, so callers may ask about an optional argument beyond the end of the list.
  if (i >= args.size()) return false;
  const auto* literal = args[i]->get<node::Literal>();
  // An omitted slot is a literal holding Empty. A reference to an empty cell is not a literal and
  // therefore counts as given.
  return literal == nullptr || !literal->value.is_empty();
}

}  // namespace cmx::formula
