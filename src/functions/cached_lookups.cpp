// Finding an equal value through a range's value index.
#include "functions/cached_lookups.h"

#include <bit>

#include "base/unicode.h"
#include "formula/eval/value_coercion.h"
#include "functions/arg_coercion.h"
#include "functions/lookup_match.h"

namespace cmx::formula {

using model::CellErrorCode;
using model::CellValue;

// Both steps add to the same work counter, so a caller pays for fetching the index as well as for
// the candidates tried. The cache pointer is used without a test; callers must first have checked
// that the cache exists and holds the range.
std::optional<uint64_t> cached_equal_position(const SheetRange& range, const CellValue& wanted,
                                              bool last, EvalContext& ctx, uint64_t& work) {
  return equal_position_in(ctx.range_cache->index(range, work), wanted, last, work);
}

// The index keys only propose distinct values; compare_values confirms each one. Several
// candidates can equal the wanted value, so the best position is kept across all of them rather
// than returned at the first success.
std::optional<uint64_t> equal_position_in(const ValueIndex& index, const CellValue& wanted,
                                          bool last, uint64_t& work) {
  std::optional<uint64_t> best;
  auto take = [&](std::optional<uint32_t> id) {
    if (!id) return;
    // A candidate costs one unit of work even when the comparison then rejects it.
    ++work;
    std::span<const uint32_t> at = index.positions(*id);
    if (at.empty() || compare_values(index.value(*id), wanted) != 0) return;
    // Relies on a value's positions being listed in ascending order, so the ends of the list are
    // its first and last occurrence.
    const uint64_t position = last ? at.back() : at.front();
    // With candidates starting at 7 and 3, a search for the first keeps 3; with candidates ending
    // at 7 and 9, a search for the last keeps 9.
    if (!best || (last ? position > *best : position < *best)) best = position;
  };
  auto take_all = [&](const auto* ids) {
    if (ids == nullptr) return;
    for (uint32_t id : *ids) take(id);
  };
  // Empty equals 0, the empty text and FALSE; the keys of other values are
  // their own. Empty cells are never found.
  switch (wanted.kind()) {
    case CellValue::Kind::Number:
      take_all(index.numbers(wanted.as_number()));
      break;
    case CellValue::Kind::Text:
      // The key is the lowercased text, while compare_values gets the wanted text unchanged.
      take_all(index.texts(unicode::to_lower(wanted.as_text())));
      break;
    case CellValue::Kind::Bool:
      take(index.boolean(wanted.as_bool()));
      break;
    // If FALSE stands at position 2 and 0 at position 5, an Empty wanted value finds 2: the three
    // lookups compete for one best position.
    case CellValue::Kind::Empty:
      take_all(index.numbers(0));
      take_all(index.texts(""));
      take(index.boolean(false));
      break;
    // Errors are not narrowed by a key; each distinct error in the index is compared.
    case CellValue::Kind::Error:
      for (uint32_t id : index.errors()) take(id);
      break;
  }
  return best;
}

// A pattern is refused before the cache is looked at, since keys can only serve plain equality.
// The null test must stay ahead of the holds_for_scan call.
bool exact_search_cached(const SheetRange& range, const CellValue& wanted, bool wildcards,
                         const EvalContext& ctx) {
  if (wildcards && wanted.is_text() && has_wildcards(wanted.as_text())) return false;
  return ctx.range_cache != nullptr && ctx.range_cache->holds_for_scan(range);
}

// Works in a fixed order: check the budget, search the index, record the cells a scan would have
// read, then pay. An absent position inside a successful result means no match; Num means the
// budget refused.
Result<std::optional<uint64_t>, CellErrorCode> cached_scan_equal(const SheetRange& range,
                                                                 const CellValue& wanted,
                                                                 EvalContext& ctx) {
  // Tested before the index is asked for, so a budget already spent starts no new work.
  if (!can_pay_cells(ctx, 0)) return unexpected(CellErrorCode::Num);
  uint64_t work = 1;
  std::optional<uint64_t> hit = cached_equal_position(range, wanted, /*last=*/false, ctx, work);
  // The noted span ends at the last cell a scan would reach. In a range of 4 rows and 3 columns, a
  // hit at 5 notes 0 to 5 and pays 6 cells; no hit notes 0 to 11 and pays 12.
  ctx.range_cache->note_scan(range, 0, hit ? *hit : range.height * range.width - 1, ctx);
  IndexedCharge charge(ctx, {paid_range(range)});
  if (!charge.pay(hit ? *hit + 1 : range.height * range.width, work, /*probes=*/true)) {
    return unexpected(CellErrorCode::Num);
  }
  return hit;
}

// The two optionals differ: an absent outer one sends the caller to the general way, while an
// absent inner one is a finished search without a match. Unlike the other searches there is no
// wildcard flag, so a text with wildcards is always turned away.
std::optional<Result<std::optional<uint64_t>, CellErrorCode>> cached_row_scan_equal(
    const SheetRange& line, const CellValue& wanted, EvalContext& ctx) {
  if (ctx.range_cache == nullptr || line.height != 1 || line.width < kMinCachedLookupCells) {
    return std::nullopt;
  }
  if (wanted.is_text() && has_wildcards(wanted.as_text())) return std::nullopt;
  if (!can_pay_cells(ctx, 0)) return unexpected(CellErrorCode::Num);
  uint64_t work = 1;
  const ValueIndex* index = ctx.range_cache->row_index(line, work);
  if (index == nullptr) return std::nullopt;
  std::optional<uint64_t> hit = equal_position_in(*index, wanted, /*last=*/false, work);
  // Pays for the cells up to and including the hit, or for the whole row when nothing matched.
  if (!pay_probes(ctx, hit ? *hit + 1 : line.width, work)) return unexpected(CellErrorCode::Num);
  return hit;
}

// The price is the full list size wherever the hit lies, so the budget can be checked for it
// before any index work.
std::optional<Result<std::optional<uint64_t>, CellErrorCode>> cached_list_search(
    const ValueGrid& list, const CellValue& wanted, bool wildcards, bool last, EvalContext& ctx) {
  const SheetRange* range = list.range();
  if (range == nullptr || !exact_search_cached(*range, wanted, wildcards, ctx)) return std::nullopt;
  // A search from the end is followed where no cell is pending.
  if (last && !ctx.range_cache->holds_for_lookup(*range)) return std::nullopt;
  const uint64_t size = list.size();
  IndexedCharge charge(ctx, {paid_range(*range)});
  if (!can_pay_cells(ctx, charge.due(size))) return unexpected(CellErrorCode::Num);
  uint64_t work = 1;
  std::optional<uint64_t> hit = cached_equal_position(*range, wanted, last, ctx, work);
  // Only a search from the start is noted; one from the end got past the stricter holds_for_lookup
  // test above.
  if (!last) ctx.range_cache->note_scan(*range, 0, hit ? *hit : size - 1, ctx);
  if (!charge.pay(size, work)) return unexpected(CellErrorCode::Num);
  return hit;
}

// One lookup order over the range's values serves all three kinds of question, and each kind only
// differs in how it picks the position. As in cached_list_search, the whole list is charged
// whatever the outcome.
std::optional<Result<std::optional<uint64_t>, CellErrorCode>> cached_ordered_search(
    const ValueGrid& list, const CellValue& wanted, const OrderedQuestion& question,
    EvalContext& ctx) {
  const SheetRange* range = list.range();
  if (range == nullptr || ctx.range_cache == nullptr) return std::nullopt;
  // MATCH's scan reads up to the first value past the wanted one: its
  // reads of pending cells are known.
  const bool scan = question.kind == OrderedQuestion::Kind::Match;
  if (!(scan ? ctx.range_cache->holds_for_scan(*range) : ctx.range_cache->holds_for_lookup(*range))) {
    return std::nullopt;
  }
  // An Empty lookup value compares as a different zero with each kind.
  if (wanted.is_empty()) return std::nullopt;
  const uint64_t size = list.size();
  IndexedCharge charge(ctx, {paid_range(*range)});
  if (!can_pay_cells(ctx, charge.due(size))) return unexpected(CellErrorCode::Num);
  uint64_t work = 1;
  const ValueIndex& index = ctx.range_cache->index(*range, work);
  const LookupOrder& order = index.lookup_order(work);
  // Charges twice the bit width of the group count: 1000 groups have a bit width of 10 and add 20.
  work += 2 * std::bit_width(order.groups.size());
  std::optional<uint64_t> hit;
  switch (question.kind) {
    case OrderedQuestion::Kind::Match: {
      // The scan stops at the first value beyond the wanted one and answers
      // the one before it; beyond at the first answers nothing.
      const std::optional<uint64_t> beyond = order.first_beyond(index, wanted, question.side);
      // For a list of 10 cells, no value beyond gives position 9, a first value beyond at 4 gives
      // 3, and one at 0 leaves the hit absent.
      if (!beyond) {
        hit = size - 1;
      } else if (*beyond > 0) {
        hit = *beyond - 1;
      }
      // The value beyond is itself read by the scan, so the noted span includes it although the
      // hit is the cell before.
      ctx.range_cache->note_scan(*range, 0, beyond ? *beyond : size - 1, ctx);
      break;
    }
    case OrderedQuestion::Kind::Closest:
      hit = order.closest(index, wanted, question.side, question.last);
      break;
    case OrderedQuestion::Kind::LastNotAbove:
      // An error as wanted value leaves the hit absent, yet the search is still paid below.
      if (wanted.is_number() || wanted.is_text() || wanted.is_bool()) {
        hit = order.last_not_above(index, wanted);
      }
      break;
  }
  if (!charge.pay(size, work)) return unexpected(CellErrorCode::Num);
  return hit;
}

}  // namespace cmx::formula
