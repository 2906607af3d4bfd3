// Loops closed through a lookup an edit passed by: what the cycles and arrays reach, kept per graph, and each edit's test against it.
#include "formula/loops_through_lookups.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "absl/hash/hash.h"
#include "formula/answered_cells.h"

namespace cmx::formula {

void note_formed_reads(EngineState& state, const FormedEdges& formed, const CellKeySet& formed_many) {
  for (const auto& [k, ranges] : formed) {
    auto [it, added] = state.formed_reads.try_emplace(k, ranges);
    if (added || it->second != ranges) {
      it->second = ranges;
      ++state.formed_changes;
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
      state.formed_reads.erase(here);
      ++state.formed_changes;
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

// One step forward over the graph that a run of every formula orders by:
// what reads the cell, the narrowed lookups whose whole ranges hold it,
// the formulas that formed references to it, and what reads an array area
// or a blocked spill's area it anchors. A walk meets each range many
// formulas read, and each range of narrowed lookups, once.
class WholeReaders {
 public:
  WholeReaders(const EngineState& state, const UnsettledReach& reach) : state_(state), reach_(reach) {}

  template <typename Visit>
  void operator()(const CellKey& k, const Visit& visit) {
    dependents_of(state_, k, visit, [&](const SheetDependents::SharedEntry& e) { return shared_.insert(e).second; });
    const auto fresh = [&](uint32_t range) { return ranges_.insert(range).second; };
    if (state_.any_answers) state_.answers->narrowed_meeting(state_, k.sheet, cell_range(k), fresh, visit);
    const auto formed = reach_.formed.find(k.sheet);
    if (formed != reach_.formed.end()) {
      formed->second.for_each_containing(k.row, k.col, [&](const RangeDependent& e) { visit(e.dependent); });
    }
    std::optional<model::CellRange> area;
    if (const auto it = state_.spill_areas.find(k); it != state_.spill_areas.end()) {
      area = it->second;
      const auto& filed = range_dependents(state_);
      if (auto index = filed.find(k.sheet); index != filed.end()) {
        index->second.for_each_intersecting(*area, [&](const RangeDependent& e) { visit(e.dependent); });
      }
    } else if (const auto at = state_.array_anchor_ranges.find(k); at != state_.array_anchor_ranges.end()) {
      area = at->second;  // its filed readers come with dependents_of
    }
    if (!area) return;
    if (state_.any_answers) {
      state_.answers->readers_meeting(state_, k.sheet, *area, [&](const RangeDependent& e) { visit(e.dependent); });
      state_.answers->narrowed_meeting(state_, k.sheet, *area, fresh, visit);
    }
    if (formed != reach_.formed.end()) {
      formed->second.for_each_intersecting(*area, [&](const RangeDependent& e) { visit(e.dependent); });
    }
  }

 private:
  const EngineState& state_;
  const UnsettledReach& reach_;
  cmx::FlatHashSet<SheetDependents::SharedEntry> shared_;
  cmx::FlatHashSet<uint32_t> ranges_;
};

// Whether a walk forward from `from` among the cells of `reach` meets a cell
// on a cycle: the loop that cycle stands on may run through `from`.
bool leads_to_a_cycle(const EngineState& state, const UnsettledReach& reach, const CellKey& from) {
  std::vector<CellKey> todo{from};
  cmx::FlatHashSet<CellKey> seen{from};
  bool met = false;
  auto visit = [&](const CellKey& d) {
    if (!reach.cells.contains(d)) return;
    met = met || state.cycle_cells.contains(d);
    if (seen.insert(d).second) todo.push_back(d);
  };
  WholeReaders step(state, reach);
  while (!todo.empty() && !met) {
    const CellKey k = todo.back();
    todo.pop_back();
    step(k, visit);
  }
  return met;
}

bool has_answers(const EngineState& state, const CellKey& k) {
  const std::optional<FormulaEntry> entry = find_formula(state, k);
  return entry && entry->shape != nullptr && !entry->shape->answer_nodes.empty();
}

// What the cycles' cells and the arrays reach, kept in the state while its
// graph, formed references and cycles stand: every edit of values after the
// first asks only whether it reached one of them.
const UnsettledReach& unsettled_reach(const model::WorkbookModel& model, const EngineState& state,
                                      const cmx::FlatHashSet<CellKey>& cycles) {
  size_t count = 0;
  const uint64_t digest = cycles_digest(cycles, state.cycle_cells, count);
  if (const auto& kept = state.unsettled_reach; kept && kept->graph_at == state.graph_changes &&
                                               kept->formed_at == state.formed_changes &&
                                               kept->cycles_at == digest && kept->cycles_count == count) {
    return *kept;
  }
  auto made = std::make_shared<UnsettledReach>();
  made->graph_at = state.graph_changes;
  made->formed_at = state.formed_changes;
  made->cycles_at = digest;
  made->cycles_count = count;
  for (const auto& [k, ranges] : state.formed_reads) {
    for (const auto& [sheet, range] : ranges) made->formed[sheet].add(range, k);
  }
  std::vector<CellKey> todo;
  auto visit = [&](const CellKey& d) {
    if (made->cells.insert(d).second) todo.push_back(d);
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
  WholeReaders step(state, *made);
  while (!todo.empty()) {
    const CellKey k = todo.back();
    todo.pop_back();
    made->lookups = made->lookups || has_answers(state, k);
    step(k, visit);
  }
  state.unsettled_reach = std::move(made);
  return *state.unsettled_reach;
}

}  // namespace

bool loops_through_narrowed_lookups(const model::WorkbookModel& model, const EngineState& state,
                                    const cmx::FlatHashSet<CellKey>& cycles,
                                    const std::vector<CellKey>& reached_cells) {
  if (reached_cells.empty() || !state.any_answers || state.answers->narrowed_count() == 0) return false;
  const UnsettledReach& reach = unsettled_reach(model, state, cycles);
  if (reach.cells.empty() || !reach.lookups) return false;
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
    if (const auto it = state.spill_areas.find(k); it != state.spill_areas.end()) {
      answers.narrowed_meeting(state, k.sheet, it->second, fresh, seed);
    }
    if (holds) closing.insert(k);
  }
  if (todo.empty()) return false;
  // From them, forward among those cells, until a reached cell in such a
  // range closes a loop.
  bool loop = false;
  auto visit = [&](const CellKey& d) {
    if (!reach.cells.contains(d)) return;
    // A lookup walked from may itself close a loop the walk comes back to.
    loop = loop || closing.contains(d);
    if (seen.insert(d).second) todo.push_back(d);
  };
  for (const CellKey& k : state.formed_anywhere) visit(k);
  WholeReaders step(state, reach);
  while (!todo.empty() && !loop) {
    const CellKey k = todo.back();
    todo.pop_back();
    step(k, visit);
  }
  return loop;
}

bool edit_meets_unsettled_lookups(const EngineState& state, const std::vector<model::CellAddress>& edited) {
  const std::shared_ptr<const UnsettledReach>& kept = state.unsettled_reach;
  const bool narrowed = state.any_answers && state.answers->narrowed_count() != 0;
  return std::any_of(edited.begin(), edited.end(), [&](const model::CellAddress& a) {
    const CellKey k{a.sheet, a.cell.row, a.cell.col};
    // A loop an edit ends ran through the edited cell, though the run that
    // counted the lookups whole may have put only another cell of it on a
    // cycle (an array that read the loop), which the edit may not reach.
    // Where the reach was not worked out since the last run of every
    // formula (a workbook just opened), a cell on a cycle stands for it.
    if (!kept) return narrowed && state.cycle_cells.contains(k);
    if (!kept->lookups || state.cycle_cells.empty() || !kept->cells.contains(k)) return false;
    return state.cycle_cells.contains(k) || leads_to_a_cycle(state, *kept, k);
  });
}

void count_lookups_whole(const model::WorkbookModel& model, EngineState& state,
                         const cmx::FlatHashSet<CellKey>& cycles) {
  if (!state.any_answers || state.answers->narrowed_count() == 0) return;
  if (!unsettled_reach(model, state, cycles).lookups) return;
  std::vector<CellKey> narrowed;
  narrowed.reserve(state.answers->narrowed_count());
  state.formulas.for_each_sorted([&](const CellKey& k, uint32_t) {
    if (state.answers->narrowed(k)) narrowed.push_back(k);
  });
  for (const CellKey& k : narrowed) state.answers->widen(state, k);
}

}  // namespace cmx::formula
