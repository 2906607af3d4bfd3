// Matching criteria through the value indexes of the range cache.
#include "functions/cached_criteria.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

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
  auto take = [&](const ValueIndex::Ids* ids) {
    if (ids != nullptr) out.insert(out.end(), ids->begin(), ids->end());
  };
  if (c.number) {
    take(index.numbers(*c.number));
    take(index.numeric_texts(*c.number));
  }
  if (c.date) take(index.numbers(*c.date));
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

// Where the criterion holds in the indexed range. When it holds for Empty
// cells the set lists the positions where it fails, else those where it
// holds: either way only values are tested, never positions.
MatchSet match_set(const ValueIndex& index, const Criterion& c, uint64_t& work) {
  MatchSet set;
  set.all_but = criterion_matches(c, CellValue());
  const bool listed = !set.all_but;  // the verdict of the values whose positions are listed
  std::vector<uint32_t> ids;
  if (!c.has_wildcards && (c.op == CriterionOp::Eq || c.op == CriterionOp::Ne)) {
    // A value that equals no candidate key fails an equality and passes its negation.
    const bool outside = c.op == CriterionOp::Ne;
    std::vector<uint32_t> candidates = equality_candidates(index, c);
    work += candidates.size();
    if (outside != listed) {
      for (uint32_t id : candidates) {
        if (criterion_matches(c, index.value(id)) == listed) ids.push_back(id);
      }
    } else {
      work += index.count();
      size_t k = 0;
      for (uint32_t id = 0; id < index.count(); ++id) {
        const bool candidate = k < candidates.size() && candidates[k] == id;
        if (candidate) ++k;
        const bool verdict = candidate ? criterion_matches(c, index.value(id)) : outside;
        if (verdict == listed) ids.push_back(id);
      }
    }
  } else {
    work += index.count();
    for (uint32_t id = 0; id < index.count(); ++id) {
      if (criterion_matches(c, index.value(id)) == listed) ids.push_back(id);
    }
  }
  for (uint32_t id : ids) {
    std::span<const uint32_t> at = index.positions(id);
    set.list.insert(set.list.end(), at.begin(), at.end());
  }
  work += set.list.size();
  if (ids.size() > 1) std::sort(set.list.begin(), set.list.end());
  return set;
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

void put_bytes(std::string& key, const void* data, size_t size) {
  key.append(static_cast<const char*>(data), size);
}

void put_range(std::string& key, const SheetRange& r) {
  const uint64_t fields[] = {r.sheet, r.start.row, r.start.col, r.height, r.width};
  put_bytes(key, fields, sizeof fields);
}

// A key naming the question: the ranges and the values the criteria were
// made from (which decide everything about them in one recalculation).
std::string question_key(const std::vector<CriteriaPair>& pairs,
                         const std::optional<SheetRange>& value_range) {
  std::string key;
  key.push_back(value_range ? 'v' : 'n');
  if (value_range) put_range(key, *value_range);
  for (const CriteriaPair& pair : pairs) {
    put_range(key, pair.range);
    const CellValue& v = pair.operand;
    key.push_back(static_cast<char>(v.kind()));
    switch (v.kind()) {
      case CellValue::Kind::Number: {
        const uint64_t bits = std::bit_cast<uint64_t>(v.as_number());
        put_bytes(key, &bits, sizeof bits);
        break;
      }
      case CellValue::Kind::Text: {
        const uint64_t size = v.as_text().size();
        put_bytes(key, &size, sizeof size);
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
  return key;
}

MatchAnswer answer_of(const std::vector<CriteriaPair>& pairs,
                      const std::optional<SheetRange>& value_range, RangeCache& cache,
                      uint64_t& work) {
  const uint64_t n = pairs.front().range.height * pairs.front().range.width;
  MatchAnswer answer;
  MatchSet at{true, {}};
  for (const CriteriaPair& pair : pairs) {
    // Each pair reads its cell where every pair before it held.
    const uint64_t reads = at.size(n);
    answer.probes += reads;
    if (reads == 0) continue;
    const ValueIndex& index = cache.index(pair.range, work);
    at = intersect(std::move(at), match_set(index, pair.criterion, work), work);
  }
  answer.matched = at.size(n);
  if (!value_range || answer.matched == 0) return answer;
  auto add = [&](const CellValue& v) {
    if (v.is_number()) answer.add(v.as_number());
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

}  // namespace

std::optional<Result<MatchAnswer, CellErrorCode>> cached_match_values(
    const std::vector<CriteriaPair>& pairs, const std::optional<SheetRange>& value_range,
    EvalContext& ctx) {
  if (pairs.empty() || ctx.range_cache == nullptr) return std::nullopt;
  RangeCache& cache = *ctx.range_cache;
  std::vector<SheetRange> ranges;
  for (const CriteriaPair& pair : pairs) ranges.push_back(pair.range);
  if (value_range) ranges.push_back(*value_range);
  for (const SheetRange& r : ranges) {
    if (!cache.holds(r)) return std::nullopt;
  }
  if (!can_pay_cells(ctx, 0)) return unexpected(CellErrorCode::Num);
  uint64_t work = 1;
  std::string key = question_key(pairs, value_range);
  std::optional<MatchAnswer> answer = cache.recall(key, work);
  if (!answer) {
    answer = answer_of(pairs, value_range, cache, work);
    cache.remember(std::move(key), *answer, ranges);
  }
  const uint64_t reads = answer->probes + (value_range ? answer->matched : 0);
  if (!pay_probes(ctx, reads, work)) return unexpected(CellErrorCode::Num);
  return *std::move(answer);
}

}  // namespace cmx::formula
