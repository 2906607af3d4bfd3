// The references a formula's own text gives parsed alone, as registration
// keeps them for one cell: each (sheet, range) once, in the order found, read
// only where a lookup answers when every reading of it is a lookup's answer
// argument. Shared trees must give the same for every cell they stand for.
#pragma once

#include <algorithm>
#include <vector>

#include "formula/graph/engine_state.h"
#include "formula/text/answer_nodes.h"
#include "formula/text/static_refs.h"

namespace cmx::formula::testing {

// `sheet_of` maps a qualifier (none: the formula's own sheet) to an index.
template <typename SheetOf>
std::vector<ReferencedRange> own_references(const Expr& tree, const SheetOf& sheet_of) {
  std::vector<ReferencedRange> out;
  for (const QualifiedRange& q : collect_reference_ranges(tree, find_answer_nodes(tree))) {
    const ReferencedRange r{sheet_of(q.sheet), q.range, q.answer};
    auto same = std::find_if(out.begin(), out.end(), [&](const ReferencedRange& o) {
      return o.sheet == r.sheet && o.range == r.range;
    });
    if (same == out.end()) {
      out.push_back(r);
    } else {
      same->answer = same->answer && r.answer;
    }
  }
  return out;
}

}  // namespace cmx::formula::testing
