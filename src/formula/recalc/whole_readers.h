// One step forward over the graph a run of every formula orders by, where
// every lookup's ranges count whole: a walk over it finds the loops that
// run through ranges a lookup did not answer from.
#pragma once

#include <cstdint>
#include <optional>

#include "base/hash_tables.h"
#include "formula/graph/answered_cells.h"
#include "formula/graph/engine_state.h"
#include "model/workbook.h"

namespace cmx::formula {

// What reads the cell, the narrowed lookups whose whole ranges hold it, the
// formulas that formed references to it (`formed`, by sheet, when given),
// and what reads an array area or a blocked spill's area it anchors. A walk
// meets each range many formulas read, and each range of narrowed lookups,
// once.
class WholeReaders {
 public:
  explicit WholeReaders(const EngineState& state,
                        const cmx::FlatHashMap<uint32_t, SheetDependents>* formed = nullptr)
      : state_(state), formed_(formed) {}

  template <typename Visit>
  void operator()(const CellKey& k, const Visit& visit) {
    dependents_of(state_, k, visit, [&](const SheetDependents::SharedEntry& e) { return shared_.insert(e).second; });
    const model::CellRange own{{k.row, k.col}, {k.row, k.col}};
    if (state_.any_answers) state_.answers->narrowed_meeting(state_, k.sheet, own, fresh(), visit);
    const SheetDependents* formed = nullptr;
    if (formed_ != nullptr) {
      if (const auto it = formed_->find(k.sheet); it != formed_->end()) formed = &it->second;
    }
    if (formed != nullptr) {
      formed->for_each_containing(k.row, k.col, [&](const RangeDependent& e) { visit(e.dependent); });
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
      state_.answers->narrowed_meeting(state_, k.sheet, *area, fresh(), visit);
    }
    if (formed != nullptr) {
      formed->for_each_intersecting(*area, [&](const RangeDependent& e) { visit(e.dependent); });
    }
  }

  // The narrowed lookups whose whole ranges meet `area` on the sheet, each
  // range met once by the walk.
  template <typename Visit>
  void narrowed_over(uint32_t sheet, const model::CellRange& area, const Visit& visit) {
    if (state_.any_answers) state_.answers->narrowed_meeting(state_, sheet, area, fresh(), visit);
  }

 private:
  // Whether the walk meets a range for the first time.
  struct Fresh {
    cmx::FlatHashSet<uint32_t>* ranges;
    bool operator()(uint32_t range) const { return ranges->insert(range).second; }
  };
  Fresh fresh() { return Fresh{&ranges_}; }

  const EngineState& state_;
  const cmx::FlatHashMap<uint32_t, SheetDependents>* formed_;
  cmx::FlatHashSet<SheetDependents::SharedEntry> shared_;
  cmx::FlatHashSet<uint32_t> ranges_;
};

}  // namespace cmx::formula
