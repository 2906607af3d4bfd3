// Loops closed through a lookup an edit passed by: what the cycles and arrays reach, kept as formulas come and go, and each edit's test against it.
#include "formula/recalc/loops_through_lookups.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include "absl/hash/hash.h"
#include "formula/graph/answered_cells.h"
#include "formula/recalc/whole_readers.h"
#include "formula/text/static_refs.h"

namespace cmx::formula {

void note_formed_reads(EngineState& state, const FormedEdges& formed, const CellKeySet& formed_many) {
  for (const auto& [k, ranges] : formed) {
    auto [it, added] = state.formed_reads.try_emplace(k, ranges);
    if (added || it->second != ranges) {
      it->second = ranges;
      ++state.formed_changes;
      ++state.formed_touches;
      note_touched(state, k);
    }
  }
  for (const CellKey& k : formed_many) {
    if (state.formed_anywhere.insert(k).second) ++state.formed_changes;
  }
  // Formulas that form references are volatile, so every run evaluates
  // them: one absent here formed none, unless a budget stopped it, which
  // leaves what it formed before.
  auto gone = [&](const CellKey& k, bool listed) {
    if (!state.formulas.contains(k) || !state.volatile_cells.contains(k)) return true;
    return !listed && !state.limited.contains(k);
  };
  for (auto it = state.formed_reads.begin(); it != state.formed_reads.end();) {
    auto here = it++;
    if (gone(here->first, formed.contains(here->first))) {
      const CellKey k = here->first;
      state.formed_reads.erase(here);
      ++state.formed_changes;
      ++state.formed_touches;
      note_touched(state, k);
    }
  }
  for (auto it = state.formed_anywhere.begin(); it != state.formed_anywhere.end();) {
    auto here = it++;
    if (gone(*here, formed_many.contains(*here))) {
      state.formed_anywhere.erase(here);
      ++state.formed_changes;
    }
  }
}

namespace {

model::CellRange cell_range(const CellKey& k) { return model::CellRange{{k.row, k.col}, {k.row, k.col}}; }

// A digest of the cells on cycles before and after the run: where it is
// another, the cycles changed.
uint64_t cycles_digest(const cmx::FlatHashSet<CellKey>& before, const cmx::FlatHashSet<CellKey>& now,
                       size_t& count) {
  uint64_t sum = 0;
  count = 0;
  auto add = [&](const CellKey& k) {
    sum += absl::HashOf(k.sheet, k.row, k.col) | 1;
    ++count;
  };
  for (const CellKey& k : before) add(k);
  for (const CellKey& k : now) {
    if (!before.contains(k)) add(k);
  }
  return sum;
}

// Walks forward among the cells of `reach` from `todo` (each in `seen`),
// and from `also` first, until it meets a cell `stops` holds for.
template <typename Stops>
bool walk_reach_until(const EngineState& state, const UnsettledReach& reach, std::vector<CellKey>& todo,
                      cmx::FlatHashSet<CellKey>& seen, const cmx::FlatHashSet<CellKey>& also, const Stops& stops) {
  bool met = false;
  auto visit = [&](const CellKey& d) {
    if (!reach.cells.contains(d)) return;
    met = met || stops(d);
    if (seen.insert(d).second) todo.push_back(d);
  };
  for (const CellKey& k : also) visit(k);
  WholeReaders step(state, &reach.formed);
  while (!todo.empty() && !met) {
    const CellKey k = todo.back();
    todo.pop_back();
    step(k, visit);
  }
  return met;
}

// Whether a walk forward from `from` among the cells of `reach` meets a cell
// on a cycle: the loop that cycle stands on may run through `from`.
bool leads_to_a_cycle(const EngineState& state, const UnsettledReach& reach, const CellKey& from) {
  std::vector<CellKey> todo{from};
  cmx::FlatHashSet<CellKey> seen{from};
  return walk_reach_until(state, reach, todo, seen, {},
                          [&](const CellKey& d) { return state.cycle_cells.contains(d); });
}

bool has_answers(const EngineState& state, const CellKey& k) {
  const std::optional<FormulaEntry> entry = find_formula(state, k);
  return entry && entry->shape != nullptr && !entry->shape->answer_nodes.empty();
}

// Whether the cell starts the reach: on a cycle, or anchoring an array or a
// blocked spill's area.
bool starts_reach(const model::WorkbookModel& model, const EngineState& state, const cmx::FlatHashSet<CellKey>& cycles,
                  const CellKey& k) {
  if (cycles.contains(k) || state.cycle_cells.contains(k)) return true;
  if (state.spill_areas.contains(k) || state.array_anchor_ranges.contains(k)) return true;
  if (k.sheet >= model.sheets.size()) return false;
  const auto& arrays = model.sheets[k.sheet].array_ranges;
  return arrays.find(model::CellKey{k.row, k.col}) != arrays.end();
}

// Whether a range the formula at `k` reads, as its text names it (answer
// ranges whole) or as it formed it, holds a cell of the reach or meets an
// area anchored there: a step of WholeReaders from the reach comes to it.
bool reads_reach(const EngineState& state, const UnsettledReach& reach, const CellKey& k) {
  auto meets = [&](uint32_t sheet, const model::CellRange& range) {
    if (reach.cells.any_in(sheet, range)) return true;
    bool found = false;
    if (const auto index = state.spill_area_index.find(sheet); index != state.spill_area_index.end()) {
      index->second.for_each_intersecting(range, [&](const RangeDependent& e) {
        found = found || reach.cells.contains(e.dependent);
      });
    }
    if (found) return true;
    for (const auto& anchored : state.array_anchor_ranges) {
      if (anchored.first.sheet == sheet && model::ranges_intersect(normalized_range(anchored.second), range) &&
          reach.cells.contains(anchored.first)) {
        return true;
      }
    }
    return false;
  };
  ReferenceList refs;
  if (const std::optional<FormulaEntry> entry = find_formula(state, k)) formula_references(state, k, *entry, refs);
  for (const ReferencedRange& r : refs) {
    if (meets(r.sheet, r.range)) return true;
  }
  if (const auto formed = state.formed_reads.find(k); formed != state.formed_reads.end()) {
    for (const auto& read : formed->second) {
      if (meets(read.first, read.second)) return true;
    }
  }
  return false;
}

void file_formed(UnsettledReach& reach, const CellKey& k,
                 const std::vector<std::pair<uint32_t, model::CellRange>>& ranges) {
  for (const auto& read : ranges) reach.formed[read.first].add(read.second, k);
  reach.formed_filed.emplace(k, ranges);
}

// From the cells in `todo` (in the reach already), what they reach.
void close_reach(const EngineState& state, UnsettledReach& reach, std::vector<CellKey>& todo) {
  auto visit = [&](const CellKey& d) {
    if (reach.cells.insert(d)) todo.push_back(d);
  };
  WholeReaders step(state, &reach.formed);
  while (!todo.empty()) {
    const CellKey k = todo.back();
    todo.pop_back();
    if (has_answers(state, k)) reach.lookup_cells.insert(k);
    step(k, visit);
  }
}

// A few cells taken out beyond half the reach cost less than working it out.
constexpr size_t kFewLost = 64;
// Checks of a cell put back against the arrays' areas past which the reach
// is worked out again instead.
constexpr size_t kMaxAreaChecks = size_t{1} << 16;

// Follows the formulas whose own reads changed since the reach was worked
// out: what they led to among its cells is taken out, and what of that
// still starts the reach or reads what stays in it is put back with what
// it reaches; a cell the reach lost every way to does not come back. False
// where that would cost as much as working the reach out again.
bool follow_touched(const model::WorkbookModel& model, const EngineState& state,
                    const cmx::FlatHashSet<CellKey>& cycles, UnsettledReach& reach) {
  // A formula forming more references than are kept stands in the reach
  // whenever anything starts it.
  if (state.touched_past || !state.formed_anywhere.empty()) return false;
  std::vector<CellKey> touched = std::move(state.touched_cells);
  state.touched_cells = {};
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (const CellKey& k : touched) {
    if (const auto filed = reach.formed_filed.find(k); filed != reach.formed_filed.end()) {
      for (const auto& read : filed->second) reach.formed[read.first].remove(read.second, k);
      reach.formed_filed.erase(filed);
    }
    if (const auto formed = state.formed_reads.find(k); formed != state.formed_reads.end()) {
      file_formed(reach, k, formed->second);
    }
  }
  // A cell whose every way from a cycle or an array ran through a read now
  // gone comes after a touched cell there.
  CellRuns lost;
  std::vector<CellKey> todo;
  for (const CellKey& k : touched) {
    if (reach.cells.contains(k) && lost.insert(k)) todo.push_back(k);
  }
  {
    auto visit = [&](const CellKey& d) {
      if (reach.cells.contains(d) && lost.insert(d)) todo.push_back(d);
    };
    WholeReaders step(state, &reach.formed);
    while (!todo.empty()) {
      if (2 * lost.size() > reach.cells.size() + kFewLost) return false;
      const CellKey k = todo.back();
      todo.pop_back();
      step(k, visit);
    }
  }
  std::vector<CellKey> again = std::move(touched);
  lost.for_each([&](const CellKey& k) {
    reach.cells.erase(k);
    reach.lookup_cells.erase(k);
    again.push_back(k);
  });
  if (again.size() * (state.array_anchor_ranges.size() + 1) > kMaxAreaChecks) return false;
  for (const CellKey& k : again) {
    if (reach.cells.contains(k)) continue;
    if ((starts_reach(model, state, cycles, k) || reads_reach(state, reach, k)) && reach.cells.insert(k)) {
      todo.push_back(k);
    }
  }
  close_reach(state, reach, todo);
  return true;
}

// What the cycles' cells and the arrays reach, kept in the state while its
// graph's areas, formed references and cycles stand, and following the
// formulas registered or taken out and what they formed: an edit asks only
// whether it reached one of them, and one typing a formula costs what that
// formula reaches there.
const UnsettledReach& unsettled_reach(const model::WorkbookModel& model, const EngineState& state,
                                      const cmx::FlatHashSet<CellKey>& cycles) {
  size_t count = 0;
  const uint64_t digest = cycles_digest(cycles, state.cycle_cells, count);
  const uint64_t moved = state.graph_changes - state.graph_touches;
  const uint64_t formed_moved = state.formed_changes - state.formed_touches;
  if (const auto& kept = state.unsettled_reach; kept && kept->moved_at == moved &&
                                               kept->formed_moved_at == formed_moved &&
                                               kept->cycles_at == digest && kept->cycles_count == count) {
    if (state.touched_cells.empty() && !state.touched_past) return *kept;
    if (follow_touched(model, state, cycles, *kept)) return *kept;
  }
  state.unsettled_reach.reset();
  state.touched_cells = {};
  state.touched_past = false;
  auto made = std::make_shared<UnsettledReach>();
  made->moved_at = moved;
  made->formed_moved_at = formed_moved;
  made->cycles_at = digest;
  made->cycles_count = count;
  for (const auto& [k, ranges] : state.formed_reads) file_formed(*made, k, ranges);
  std::vector<CellKey> todo;
  auto visit = [&](const CellKey& d) {
    if (made->cells.insert(d)) todo.push_back(d);
  };
  for (const CellKey& k : cycles) visit(k);
  for (const CellKey& k : state.cycle_cells) visit(k);
  for (const auto& [anchor, area] : state.spill_areas) visit(anchor);
  for (const auto& [anchor, area] : state.array_anchor_ranges) visit(anchor);
  for (uint32_t s = 0; s < model.sheets.size(); ++s) {
    for (const auto& entry : model.sheets[s].array_ranges) visit(CellKey{s, entry.first.row, entry.first.col});
  }
  // A formula that formed more references than are kept may read any cell,
  // a cycle's among them.
  if (!todo.empty()) {
    for (const CellKey& k : state.formed_anywhere) visit(k);
  }
  close_reach(state, *made, todo);
  state.unsettled_reach = std::move(made);
  return *state.unsettled_reach;
}

}  // namespace

bool loops_through_narrowed_lookups(const model::WorkbookModel& model, const EngineState& state,
                                    const cmx::FlatHashSet<CellKey>& cycles,
                                    const std::vector<CellKey>& reached_cells) {
  if (reached_cells.empty() || !state.any_answers || state.answers->narrowed_count() == 0) return false;
  const UnsettledReach& reach = unsettled_reach(model, state, cycles);
  if (reach.cells.empty() || !reach.lookups()) return false;
  // A loop that does not settle lies among the cells the cycles and arrays
  // reach, where a reached cell on it stands too.
  std::vector<CellKey> met;
  for (const CellKey& k : reached_cells) {
    if (reach.cells.contains(k)) met.push_back(k);
  }
  if (met.empty()) return false;
  const AnsweredCells& answers = *state.answers;
  // The lookups whose whole ranges hold a reached cell there, each range
  // met once, and the reached cells they hold, where a loop would close.
  std::vector<CellKey> todo;
  cmx::FlatHashSet<CellKey> seen;
  cmx::FlatHashSet<CellKey> closing;
  cmx::FlatHashMap<uint32_t, bool> range_holds;  // whether a lookup walked from reads the range
  for (const CellKey& k : met) {
    bool holds = false;
    uint32_t range = 0;
    auto fresh = [&](uint32_t r) {
      auto [it, added] = range_holds.try_emplace(r, false);
      holds = holds || it->second;
      range = r;
      return added;
    };
    auto seed = [&](const CellKey& l) {
      // A lookup the run reached counts too: the run narrows it once
      // evaluated, and orders what it evaluates again (the readers a cycle
      // left unresolved, a further wave) by where it answered, where a run
      // of every formula counts it whole throughout.
      if (!reach.cells.contains(l)) return;
      range_holds[range] = true;
      holds = true;
      if (seen.insert(l).second) todo.push_back(l);
    };
    answers.narrowed_meeting(state, k.sheet, cell_range(k), fresh, seed);
    // The area an anchor fills or meant to fill holds the cells its spill
    // moved.
    if (const auto it = state.spill_areas.find(k); it != state.spill_areas.end()) {
      answers.narrowed_meeting(state, k.sheet, it->second, fresh, seed);
    } else if (const auto at = state.array_anchor_ranges.find(k); at != state.array_anchor_ranges.end()) {
      answers.narrowed_meeting(state, k.sheet, normalized_range(at->second), fresh, seed);
    }
    if (holds) closing.insert(k);
  }
  if (todo.empty()) return false;
  // From them, forward among those cells, until a reached cell in such a
  // range closes a loop (a lookup walked from may itself close a loop the
  // walk comes back to).
  return walk_reach_until(state, reach, todo, seen, state.formed_anywhere,
                          [&](const CellKey& d) { return closing.contains(d); });
}

bool edit_meets_unsettled_lookups(const EngineState& state, const std::vector<model::CellAddress>& edited) {
  const std::shared_ptr<UnsettledReach>& kept = state.unsettled_reach;
  const bool narrowed = state.any_answers && state.answers->narrowed_count() != 0;
  return std::any_of(edited.begin(), edited.end(), [&](const model::CellAddress& a) {
    const CellKey k{a.sheet, a.cell.row, a.cell.col};
    // A loop an edit ends ran through the edited cell, though the run that
    // counted the lookups whole may have put only another cell of it on a
    // cycle (an array that read the loop), which the edit may not reach.
    // Where the reach was not worked out since the last run of every
    // formula (a workbook just opened), a cell on a cycle stands for it.
    if (!kept) return narrowed && state.cycle_cells.contains(k);
    if (!kept->lookups() || state.cycle_cells.empty() || !kept->cells.contains(k)) return false;
    return state.cycle_cells.contains(k) || leads_to_a_cycle(state, *kept, k);
  });
}

void keep_unsettled_reach(const model::WorkbookModel& model, const EngineState& state) {
  if (state.cycle_cells.empty() || !state.any_answers || state.answers->narrowed_count() == 0) return;
  try {
    (void)unsettled_reach(model, state, {});
  } catch (const std::bad_alloc&) {
    // Worked out when an edit first asks, a cell on a cycle standing for it.
  }
}

void count_lookups_whole(const model::WorkbookModel& model, EngineState& state,
                         const cmx::FlatHashSet<CellKey>& cycles) {
  if (!state.any_answers || state.answers->narrowed_count() == 0) return;
  if (!unsettled_reach(model, state, cycles).lookups()) return;
  std::vector<CellKey> narrowed;
  narrowed.reserve(state.answers->narrowed_count());
  state.formulas.for_each_sorted([&](const CellKey& k, uint32_t) {
    if (state.answers->narrowed(k)) narrowed.push_back(k);
  });
  for (const CellKey& k : narrowed) state.answers->widen(state, k);
}

}  // namespace cmx::formula
