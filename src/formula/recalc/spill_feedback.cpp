// Arrays whose results reach, through their own spills, what they read: found by the cells their spills wrote.
#include "formula/recalc/spill_feedback.h"

#include <algorithm>
#include <cstddef>

#include "formula/graph/answered_cells.h"
#include "formula/recalc/dependents_closure.h"
#include "formula/recalc/whole_readers.h"
#include "formula/text/static_refs.h"

namespace cmx::formula {
namespace {

using model::CellRange;

// The cells of `spilled` (sorted) inside the area the sheet holds for the
// array anchored at `anchor`, the anchor itself left out, onto `out`: each
// anchor looks only at the rows of its own area, as thousands of small
// arrays each spill a few cells.
void spilled_inside(const model::WorkbookModel& model, const CellKey& anchor, const std::vector<CellKey>& spilled,
                    std::vector<CellKey>& out) {
  if (anchor.sheet >= model.sheets.size()) return;
  const auto& ranges = model.sheets[anchor.sheet].array_ranges;
  const auto found = ranges.find(model::CellKey{anchor.row, anchor.col});
  if (found == ranges.end()) return;
  const CellRange area = normalized_range(found->second);
  auto at = std::lower_bound(spilled.begin(), spilled.end(), CellKey{anchor.sheet, area.start.row, area.start.col});
  while (at != spilled.end() && at->sheet == anchor.sheet && at->row <= area.end.row) {
    if (at->col < area.start.col || at->col > area.end.col) {
      const uint32_t row = at->col < area.start.col ? at->row : at->row + 1;
      at = std::lower_bound(at, spilled.end(), CellKey{anchor.sheet, row, area.start.col});
      continue;
    }
    if (!(*at == anchor)) out.push_back(*at);
    ++at;
  }
}

}  // namespace

bool feeds_itself(const model::WorkbookModel& model, const EngineState& state, const CellKey& anchor,
                  const std::vector<CellKey>& spilled, const cmx::FlatHashSet<CellKey>& resized,
                  std::vector<CellKey>* met) {
  std::vector<CellKey> stack;
  spilled_inside(model, anchor, spilled, stack);
  if (stack.empty()) return false;
  cmx::FlatHashSet<CellKey> seen(stack.begin(), stack.end());
  std::vector<CellKey> arrays;
  bool found = false;
  while (!stack.empty() && !found) {
    const CellKey cell = stack.back();
    stack.pop_back();
    dependents_of(state, cell, [&](const CellKey& d) {
      if (found || !seen.insert(d).second) return;
      if (d == anchor) {
        found = true;
        return;
      }
      stack.push_back(d);
      if (resized.contains(d)) {
        arrays.push_back(d);
        const size_t from = stack.size();
        spilled_inside(model, d, spilled, stack);
        stack.erase(std::remove_if(stack.begin() + static_cast<std::ptrdiff_t>(from), stack.end(),
                                   [&](const CellKey& k) { return !seen.insert(k).second; }),
                    stack.end());
      }
    });
  }
  if (found && met != nullptr) *met = std::move(arrays);
  return found;
}

bool reads_own_area(const EngineState& state, const CellKey& anchor) {
  const auto found = state.array_anchor_ranges.find(anchor);
  if (found == state.array_anchor_ranges.end()) return false;
  const CellRange area = normalized_range(found->second);
  // Every lookup counts its ranges whole, as the order the run went by
  // does: which lookups answered where is what the runs so far met, and
  // whether the area stands on the cycle must not depend on those.
  WholeReaders step(state);
  std::vector<CellKey> stack;
  cmx::FlatHashSet<CellKey> seen;
  bool direct = false;
  auto reader = [&](const CellKey& d) {
    if (d == anchor) {
      direct = true;
    } else if (seen.insert(d).second) {
      stack.push_back(d);
    }
  };
  auto each = [&](const RangeDependent& e) {
    // A range that meets the area at the anchor's cell alone reads the
    // anchor's value, not its area.
    const uint32_t top = std::max(e.range.start.row, area.start.row);
    const uint32_t bottom = std::min(e.range.end.row, area.end.row);
    const uint32_t left = std::max(e.range.start.col, area.start.col);
    const uint32_t right = std::min(e.range.end.col, area.end.col);
    if (top == bottom && left == right && top == anchor.row && left == anchor.col) return;
    reader(e.dependent);
  };
  const auto& filed = range_dependents(state);
  if (auto index = filed.find(anchor.sheet); index != filed.end()) index->second.for_each_intersecting(area, each);
  if (state.any_answers) state.answers->readers_meeting(state, anchor.sheet, area, each);
  // The area past the anchor: the rest of its row, and the rows below.
  if (area.start.col < area.end.col) {
    step.narrowed_over(anchor.sheet, CellRange{{area.start.row, area.start.col + 1}, {area.start.row, area.end.col}},
                       reader);
  }
  if (area.start.row < area.end.row) {
    step.narrowed_over(anchor.sheet, CellRange{{area.start.row + 1, area.start.col}, area.end}, reader);
  }
  while (!direct && !stack.empty()) {
    const CellKey k = stack.back();
    stack.pop_back();
    step(k, reader);
  }
  return direct;
}

}  // namespace cmx::formula
