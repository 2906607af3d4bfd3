// The order of a range's values for the approximate lookups.
#include "formula/indexes/lookup_order.h"

#include <algorithm>
#include <bit>
#include <numeric>

#include "formula/eval/value_coercion.h"
#include "formula/indexes/value_index.h"

namespace cmx::formula {
namespace {

using model::CellValue;

// Used only to tell whether neighbouring groups are of one kind, so Empty and Number sharing a
// rank lets a run of last_of_kind_upto go on across them.
int kind_rank(const CellValue& v) {
  switch (v.kind()) {
    case CellValue::Kind::Empty:
    case CellValue::Kind::Number:
      return 0;
    case CellValue::Kind::Text:
      return 1;
    case CellValue::Kind::Bool:
      return 2;
    case CellValue::Kind::Error:
      return 3;
  }
  return 3;
}

}  // namespace

LookupOrder build_lookup_order(const ValueIndex& index, uint64_t& work) {
  LookupOrder order;
  order.size = index.size();
  std::vector<uint32_t> ids;
  for (uint32_t id = 0; id < index.count(); ++id) {
    // An id without positions is left out, since front() and back() below need at least one.
    if (!index.positions(id).empty()) ids.push_back(id);
  }
  // Stable, so among values that compare equal the lowest id comes first and stands for the group.
  std::stable_sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) {
    return compare_values(index.value(a), index.value(b)) < 0;
  });
  for (uint32_t id : ids) {
    std::span<const uint32_t> at = index.positions(id);
    // Different ids can hold values that compare equal; they follow each other after the sort, so
    // checking the last group is enough to keep the groups distinct.
    if (!order.groups.empty() &&
        compare_values(index.value(order.groups.back().id), index.value(id)) == 0) {
      LookupOrder::Group& g = order.groups.back();
      g.first = std::min(g.first, at.front());
      g.last = std::max(g.last, at.back());
    } else {
      order.groups.push_back({id, at.front(), at.back()});
    }
  }
  const size_t n = order.groups.size();
  order.first_from.resize(n);
  order.first_upto.resize(n);
  order.last_of_kind_upto.resize(n);
  // Runs backwards because each entry takes in the one after it: groups with firsts 5, 2, 7 give
  // first_from 2, 2, 7, and first_upto below gives 5, 2, 2.
  for (size_t i = n; i-- > 0;) {
    order.first_from[i] = i + 1 < n ? std::min(order.first_from[i + 1], order.groups[i].first)
                                    : order.groups[i].first;
  }
  for (size_t i = 0; i < n; ++i) {
    const LookupOrder::Group& g = order.groups[i];
    order.first_upto[i] = i > 0 ? std::min(order.first_upto[i - 1], g.first) : g.first;
    // The running maximum starts again where the kind changes, so a text's entry never carries a
    // number's position.
    const bool same_kind = i > 0 && kind_rank(index.value(order.groups[i - 1].id)) ==
                                        kind_rank(index.value(g.id));
    order.last_of_kind_upto[i] = same_kind ? std::max(order.last_of_kind_upto[i - 1], g.last) : g.last;
  }
  // The filled positions ascend, so they equal their own rank up to the
  // first gap.
  std::span<const uint32_t> filled = index.filled_positions();
  // The predicate gets an element's rank from its address, so it must take it by reference. Filled
  // positions 0, 1, 3 of a size of 4 give 2, the first empty one; 0, 1, 2 of 3 give 3, which is no
  // position, and first_empty stays unset.
  const auto upto = static_cast<uint64_t>(
      std::partition_point(filled.begin(), filled.end(),
                           [&](const uint32_t& p) { return p == static_cast<uint64_t>(&p - filled.data()); }) -
      filled.begin());
  if (upto < order.size) order.first_empty = static_cast<uint32_t>(upto);
  work += ids.size() * (std::bit_width(ids.size()) + 1) + std::bit_width(filled.size());
  return order;
}

size_t LookupOrder::bound(const ValueIndex& index, const CellValue& wanted, bool above) const {
  const auto it = std::partition_point(groups.begin(), groups.end(), [&](const Group& g) {
    const int c = compare_values(index.value(g.id), wanted);
    return above ? c <= 0 : c < 0;
  });
  return static_cast<size_t>(it - groups.begin());
}

std::optional<uint64_t> LookupOrder::first_beyond(const ValueIndex& index, const CellValue& wanted,
                                                  int side) const {
  std::optional<uint64_t> best;
  if (side > 0) {
    const size_t g = bound(index, wanted, /*above=*/true);
    if (g < groups.size()) best = first_from[g];
  } else {
    const size_t g = bound(index, wanted, /*above=*/false);
    if (g > 0) best = first_upto[g - 1];
  }
  // Empty positions may belong to no group, so the first of them competes here on its own.
  if (first_empty && compare_values(CellValue(), wanted) == side && (!best || *first_empty < *best)) {
    best = *first_empty;
  }
  return best;
}

std::optional<uint64_t> LookupOrder::closest(const ValueIndex& index, const CellValue& wanted,
                                             int side, bool last) const {
  size_t g = bound(index, wanted, /*above=*/false);
  const bool equal = g < groups.size() && compare_values(index.value(groups[g].id), wanted) == 0;
  // bound() gave the first group not below `wanted`, already the closest above. Below is one group
  // back: for 10, 20, 30 and 25, g is 2, and side -1 steps to 20.
  if (!equal && side < 0) {
    if (g == 0) return std::nullopt;
    --g;
  }
  if (g >= groups.size()) return std::nullopt;
  return last ? groups[g].last : groups[g].first;
}

std::optional<uint64_t> LookupOrder::last_not_above(const ValueIndex& index,
                                                    const CellValue& wanted) const {
  const size_t g = bound(index, wanted, /*above=*/true);
  if (g == 0 || index.value(groups[g - 1].id).kind() != wanted.kind()) return std::nullopt;
  // The furthest position counts, not the greatest value: with 10 last at 8 and 20 last at 3,
  // seeking 25 gives 8.
  return last_of_kind_upto[g - 1];
}

}  // namespace cmx::formula
