// What a run of recalculation waves does with each formula's outcome.
#include "formula/recalc/wave_outcomes.h"

#include "formula/graph/answered_cells.h"
#include "formula/recalc/pending_resolution.h"
#include "formula/recalc/spill_feedback.h"

namespace cmx::formula {
namespace {

void list_stored(const CellKey& k, const StoredAlready& stored, RecalcLists& lists) {
  if (!stored.changed) return;
  if (lists.noting) {
    // Gone ahead before noting began: what it began with is not known.
    if (stored.before != nullptr) {
      lists.first_values.noted.emplace_back(k, *stored.before);
    } else {
      lists.first_values.before_noting.push_back(address_of(k));
    }
  }
  lists.changed.push_back(address_of(k));
}

}  // namespace

void handle_outcome(model::WorkbookModel& model, const EngineState& state, const CellKey& k,
                    const FormulaEntry& entry, EvalOutcome& outcome, EvalBudget* budget, RecalcLists& lists,
                    model::CellFinger& finger, const StaleRun& stale, model::SheetCell* cell,
                    const StoredAlready* stored) {
  const bool stale_listed = settle_staleness(state, k, &entry, outcome, stale);
  if (outcome.limited || stale_listed) lists.limited.push_back(address_of(k));
  switch (outcome.kind) {
    case EvalOutcome::Kind::Keep:
      release_held_area(lists, k);
      return;
    case EvalOutcome::Kind::Scalar:
      if (stored != nullptr) {
        list_stored(k, *stored, lists);
        return;
      }
      note_first_value(model.sheets, k, outcome.value, lists);
      if (store_cell_value(model.sheets, k, std::move(outcome.value), finger, cell)) {
        lists.changed.push_back(address_of(k));
      }
      return;
    case EvalOutcome::Kind::LimitedArray:
      finger.forget();
      apply_limited_anchor(model, k, lists);
      return;
    case EvalOutcome::Kind::Spill:
      // One value into the array's own cell, stored already: listed as
      // apply_spill() lists it.
      if (stored != nullptr && outcome.spill.own_cell) {
        release_held_area(lists, k);
        lists.blocked_spills.emplace_back(k, std::nullopt);
        list_stored(k, *stored, lists);
        return;
      }
      apply_spill(model, k, std::move(outcome.spill), outcome.limited, budget, lists, &finger);
      return;
  }
}

// A cell on a cycle: Number 0, or Text "" in the anchor of an array that
// fills more than its anchor, whose other cells then hold nothing. A one-cell
// array formula (a typed formula that evaluates its arguments as arrays, or
// the save of one) has no area to keep: it takes 0 as any cell does, so the
// session and a reopened save agree. An array whose cycle runs through its
// own area keeps that area, which the next run orders as the same cycle.
void give_cycle_value(model::WorkbookModel& model, const CellKey& k, RecalcLists& lists, bool own_area) {
  const bool spills = settle_cycle_area(model, k, lists, own_area).value_or(false);
  model::CellValue value = spills ? model::CellValue::text("") : model::CellValue::number(0);
  note_first_value(model.sheets, k, value, lists);
  if (store_cell_value(model.sheets, k, std::move(value))) lists.changed.push_back(address_of(k));
}

void mark_not_calculated(model::WorkbookModel& model, const EngineState& state,
                         const std::vector<CellKey>& keys, RecalcLists& lists, LimitedCells& stopped) {
  for (const CellKey& k : keys) {
    if (!state.formulas.contains(k)) continue;
    lists.limited.push_back(address_of(k));
    stopped.add(k);
    if (state.any_answers) state.answers->widen(state, k);
    if (has_array_entry(model, k)) {
      apply_limited_anchor(model, k, lists);
    } else {
      model::CellValue stopped_value = model::CellValue::error(model::CellErrorCode::Num);
      note_first_value(model.sheets, k, stopped_value, lists);
      if (store_cell_value(model.sheets, k, std::move(stopped_value))) {
        lists.changed.push_back(address_of(k));
      }
    }
  }
}

}  // namespace cmx::formula
