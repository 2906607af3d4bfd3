// What registering a formula collects of the ranges it reads, shared by the
// registration of cells (cell_registration.cpp) and the following of the
// names they read (name_reads.cpp). Not for other folders.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/hash_tables.h"
#include "formula/graph/engine_state.h"
#include "formula/text/answer_nodes.h"

namespace cmx::formula::registering {

using model::CellRange;

inline std::string lowered_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Registration's working set for one formula.
struct Collected {
  std::vector<ReferencedRange> list;
  // The position of each in the list.
  cmx::FlatHashMap<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>, size_t> seen;

  // A range read anywhere but where a lookup answers counts whole.
  void add(uint32_t sheet, const CellRange& r, bool answer = false) {
    auto [it, fresh] = seen.try_emplace({sheet, r.start.row, r.start.col, r.end.row, r.end.col}, list.size());
    if (fresh) {
      list.push_back(ReferencedRange{sheet, r, answer});
    } else {
      list[it->second].answer = list[it->second].answer && answer;
    }
  }
};

// The ranges the formula's static references read, from `sheet`; those
// where a lookup answers (`answers`) as answers.
void add_static_references(const EngineState& state, uint32_t sheet, const Expr& expr, Collected& out,
                           std::span<const AnswerNode> answers = {});

// SUMIF and AVERAGEIF whose criteria or sum range a name supplies read the
// sum range in the criteria range's shape, as widened_sum_range finds it for
// ranges written out.
void add_named_sum_ranges(const EngineState& state, uint32_t sheet, const Expr& formula, Collected& out);

// What the names and tables of the formula at `key` read, into `refs`, and
// whether it is volatile.
void register_names(EngineState& state, const CellKey& key, const Expr& formula, Collected& refs);

}  // namespace cmx::formula::registering
