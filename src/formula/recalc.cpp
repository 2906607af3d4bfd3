// Recalculation: formula cells brought up to date in dependency order, with cycles, spills and budgets.
#include "formula/recalc.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <new>
#include <system_error>
#include <thread>

#include "base/hash_tables.h"
#include "base/parallel_jobs.h"
#include "base/thread_storage.h"
#include "formula/answered_cells.h"
#include "formula/batch_evaluation.h"
#include "formula/budget_marks.h"
#include "formula/cell_columns.h"
#include "formula/cell_eval.h"
#include "formula/cell_key_sort.h"
#include "formula/dependents_closure.h"
#include "formula/formed_reads.h"
#include "formula/limited_cells.h"
#include "formula/pending_resolution.h"
#include "formula/stale_results.h"
#include "formula/static_refs.h"
#include "model/cell_source.h"

namespace cmx::formula {
namespace {

using model::CellRange;

// A scalar evaluated out of its turn whose value is in its cell already:
// whether it changed the cell, and what the cell held (null: not kept, as
// nothing asks for first values then).
struct StoredAlready {
  bool changed = false;
  const model::CellValue* before = nullptr;
};

// Scalars store through the finger (into `cell` when it is found already);
// anything else may insert or remove cells, so the finger forgets. The
// outcome's value or spill is taken. A scalar stored already is only listed.
void handle_outcome(model::WorkbookModel& model, const EngineState& state, const CellKey& k,
                    const FormulaEntry& entry, EvalOutcome& outcome, EvalBudget* budget, RecalcLists& lists,
                    model::CellFinger& finger, const StaleRun& stale, model::SheetCell* cell = nullptr,
                    const StoredAlready* stored = nullptr) {
  const bool stale_listed = settle_staleness(state, k, &entry, outcome, stale);
  if (outcome.limited || stale_listed) lists.limited.push_back(address_of(k));
  switch (outcome.kind) {
    case EvalOutcome::Kind::Keep:
      return;
    case EvalOutcome::Kind::Scalar:
      if (stored != nullptr) {
        if (stored->changed) {
          if (lists.first_values && stored->before != nullptr) lists.first_values->try_emplace(k, *stored->before);
          lists.changed.push_back(address_of(k));
        }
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
      finger.forget();
      apply_spill(model, k, std::move(outcome.spill), outcome.limited, budget, lists);
      return;
  }
}

// A cell on a cycle: Number 0, or Text "" in the anchor of an array that
// fills more than its anchor, whose other cells then hold nothing. A one-cell
// array formula (a typed formula that evaluates its arguments as arrays, or
// the save of one) has no area to keep: it takes 0 as any cell does, so the
// session and a reopened save agree.
void give_cycle_value(model::WorkbookModel& model, const CellKey& k, RecalcLists& lists) {
  const bool spills = settle_cycle_area(model, k, lists).value_or(false);
  model::CellValue value = spills ? model::CellValue::text("") : model::CellValue::number(0);
  note_first_value(model.sheets, k, value, lists);
  if (store_cell_value(model.sheets, k, std::move(value))) lists.changed.push_back(address_of(k));
}

// The formulas a further wave would have calculated: their values are out of
// date, so they show "#NUM!" and are listed as limited.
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

// Takes out of `changed` the cells noted from `first_noted` on that hold
// the value they held before the run (stored, then stored back), unless
// stored before it as well, when what they held first was not noted.
void drop_unchanged(const model::WorkbookModel& model, RecalcLists& lists, size_t first_noted) {
  CellKeySet back;
  for (const auto& [k, before] : *lists.first_values) {
    const model::CellValue& value = model::model_peek_cell_value(model, k.sheet, model::CellRef{k.row, k.col});
    if (value == before) back.insert(k);
  }
  if (back.empty()) return;
  for (size_t i = 0; i < first_noted; ++i) {
    back.erase(CellKey{lists.changed[i].sheet, lists.changed[i].cell.row, lists.changed[i].cell.col});
  }
  std::erase_if(lists.changed, [&](const model::CellAddress& a) {
    return back.contains(CellKey{a.sheet, a.cell.row, a.cell.col});
  });
}

}  // namespace

namespace {

// The order's cells and formulas, done with, are the room of the next
// recalculation's.
void give_room(const EngineState& state, Ordering& ordering) {
  auto give = [](auto& from, auto& to) {
    if (from.capacity() <= to.capacity() || from.capacity() > EngineState::RecalcRoom::kMaxCells) return;
    from.clear();
    to = std::move(from);
  };
  give(ordering.order, state.room.keys);
  give(ordering.entries, state.room.entries);
}

bool same_address(const model::CellAddress& a, const model::CellAddress& b) {
  return a.sheet == b.sheet && a.cell.row == b.cell.row && a.cell.col == b.cell.col;
}

// Whether an array that a later wave evaluates again reads, through other
// formulas, a cell of its own area that an earlier wave spilled into: the
// run's order did not know that area, and so passed a cycle for values.
// `spilled` is sorted: each anchor looks only at the rows of its own area,
// as thousands of small arrays each spill a few cells.
bool feeds_itself(const model::WorkbookModel& model, const EngineState& state, const CellKey& anchor,
                  const std::vector<CellKey>& spilled) {
  if (anchor.sheet >= model.sheets.size()) return false;
  const auto& ranges = model.sheets[anchor.sheet].array_ranges;
  const auto found = ranges.find(model::CellKey{anchor.row, anchor.col});
  if (found == ranges.end()) return false;
  const CellRange area = normalized_range(found->second);
  std::vector<CellKey> stack;
  auto at = std::lower_bound(spilled.begin(), spilled.end(), CellKey{anchor.sheet, area.start.row, area.start.col});
  while (at != spilled.end() && at->sheet == anchor.sheet && at->row <= area.end.row) {
    if (at->col < area.start.col || at->col > area.end.col) {
      const uint32_t row = at->col < area.start.col ? at->row : at->row + 1;
      at = std::lower_bound(at, spilled.end(), CellKey{anchor.sheet, row, area.start.col});
      continue;
    }
    if (!(*at == anchor)) stack.push_back(*at);
    ++at;
  }
  if (stack.empty()) return false;
  FormulaMarks reached(state.formulas);
  std::vector<CellKey> added;
  close_over_dependents(state, std::move(stack), reached, added);
  return std::find(added.begin(), added.end(), anchor) != added.end();
}

// The first wave's cells come sorted, with their entries when the caller
// has them.
RecalcResult run_waves(model::WorkbookModel& model, const EngineState& state, std::vector<CellKey> keys,
                       std::vector<FormulaEntry> entries, std::optional<double> now,
                       const RecalcOptions& options,
                       std::vector<std::pair<CellKey, std::optional<CellRange>>>* blocked, bool after_edit,
                       std::vector<CellKey>* evaluated, LimitedCells* remembered, const StaleRun& stale,
                       BudgetTrace* trace, std::shared_ptr<const Ordering> ordered = nullptr,
                       bool keep_order = false, const std::function<void()>& on_ordered = {}) {
  auto budget = std::make_shared<EvalBudget>(workbook_budget(state.formulas.size()));
  const EvalBudget initial = *budget;
  // A replay gives each formula the budget the marked run gave it.
  const auto replayed = std::make_shared<EvalBudget>();
  RecalcLists lists;
  std::vector<model::CellAddress> cycles;
  model::CellFinger finger(model.sheets);
  FingerSource source(model, finger);
  BatchEvaluator beside(model, state, now, options.range_cache ? options.min_cached_cells : UINT64_MAX);
  std::vector<BatchOutcome> batched;
  std::vector<AheadOutcome> ahead;
  // A run after an edit starts from the cells stopped before and leaves
  // the set as its own stops and calculations make it; any other run starts
  // afresh.
  LimitedCells local;
  LimitedCells& stopped = remembered != nullptr ? *remembered : local;
  if (!after_edit) stopped.clear();
  // Every store of the run is logged in lists.changed, which the copy of
  // the big ranges replays to stay equal to the model.
  std::optional<RangeCache> ranges;
  if (options.range_cache) {
    ranges.emplace(model, lists.changed, options.min_cached_cells, &state.kept_indexes);
    ranges->share_calls(options.shared_calls);
  }
  // Formulas that formed a reference while evaluating, with the stops made
  // before them: one evaluated before a later stop may have read the
  // stopped cell's old value, and is evaluated again in a further wave.
  std::vector<std::pair<CellKey, uint64_t>> formed;
  // The same for cells computed after such a formula read them.
  FormedReads reads;
  // Cells given a cycle's value that may form references, with where the
  // run stood once their round's cycles held their values.
  std::vector<std::pair<CellKey, uint32_t>> cycled;
  // Where `cycles` stood when each cell was last calculated: one calculated
  // after a wave put it on a cycle is no longer on it.
  cmx::FlatHashMap<CellKey, size_t> calculated_at;
  // The stores from when formed references are first met on: a cell they
  // have evaluated again may end where it began, and is then not reported.
  size_t first_noted = 0;
  auto noted = [&](const CellKey& k, const EvalOutcome& outcome) {
    reads.evaluated(k, outcome);
    if (outcome.answers_known) state.answers->settle(state, k, outcome);
    if (!cycles.empty()) calculated_at[k] = cycles.size();
    if (!lists.first_values && reads.recording()) {
      lists.first_values.emplace();
      first_noted = lists.changed.size();
    }
  };
  // The anchors whose areas earlier waves changed, and the spilled cells
  // those waves stored.
  cmx::FlatHashSet<CellKey> resized;
  std::vector<CellKey> spilled;
  bool spill_feedback = false;
  for (int wave = 1; !keys.empty() || ordered; ++wave) {
    for (size_t i = 0; i < keys.size() && !spill_feedback && !resized.empty(); ++i) {
      if (resized.contains(keys[i])) spill_feedback = feeds_itself(model, state, keys[i], spilled);
    }
    lists.spill_changed.clear();
    const FormedEdges* edges = reads.formed().empty() ? nullptr : &reads.formed();
    reads.ordered_with_formed(edges != nullptr);
    // The first wave of a run over every formula may come ordered already.
    std::shared_ptr<const Ordering> kept = std::move(ordered);
    ordered = nullptr;
    Ordering ordering;
    if (!kept) {
      ordering = order_sorted(state, std::move(keys), std::move(entries), edges);
      if (keep_order && wave == 1 && ordering.order.size() + ordering.pending.size() <= kKeptOrderCells) {
        try {
          kept = std::make_shared<const Ordering>(std::move(ordering));
          state.whole_order = kept;
        } catch (const std::bad_alloc&) {
          // Not kept: the next run orders the formulas again.
        }
      }
    }
    keys = {};
    const Ordering& placed_first = kept ? *kept : ordering;
    if (wave == 1 && on_ordered) on_ordered();
    // Most cells of a wave store a new value.
    if (wave == 1) lists.changed.reserve(placed_first.order.size());
    auto evaluate_in_order = [&](const Ordering& placed) {
      // Cells may have been inserted since the finger last landed.
      finger.forget();
      // A batch of formulas none of which reads another is evaluated on
      // several threads first, then taken in order below.
      size_t next_batch = 0;
      size_t batch_end = 0;
      size_t slice_from = 0;
      size_t slice_to = 0;
      // Where formulas went ahead of their turns in the order of their keys,
      // and up to where that was tried.
      size_t ahead_from = 0;
      size_t ahead_to = 0;
      size_t ahead_tried = 0;
      const bool replay = trace != nullptr && trace->replay;
      for (size_t i = 0; i < placed.order.size(); ++i) {
        const CellKey& k = placed.order[i];
        if (next_batch < placed.batches.size() && placed.batches[next_batch].first == i) {
          batch_end = placed.batches[next_batch++].second;
        }
        // A stretch of formulas that each read only cells before them by
        // key goes ahead in that order, reading the cells beside the ones
        // read before: the order here goes by levels, which jumps rows. A
        // replay gives each formula its own budget, a stopped cell may be
        // read through a range, and first values need each cell's: those
        // go in order.
        if (beside.goes_ahead() && placed.keys_in_order && i >= ahead_tried && !replay && stopped.empty() &&
            !lists.first_values) {
          const uint32_t end = beside.ahead_stretch(placed, static_cast<uint32_t>(i));
          if (end - i >= batch_cells_from &&
              beside.evaluate_ahead(placed, static_cast<uint32_t>(i), end, *budget, ahead)) {
            ahead_from = i;
            ahead_to = end;
          }
          ahead_tried = std::max<size_t>(end, i + 1);
        }
        const AheadOutcome* went_ahead = i >= ahead_from && i < ahead_to ? &ahead[i - ahead_from] : nullptr;
        // A batch goes in slices, whose outcomes wait in memory. A replay
        // gives each formula its own budget, and a stopped cell may be read
        // through a range: those go in order.
        if (went_ahead == nullptr && i < batch_end && i >= slice_to && beside.active() &&
            placed.order.size() >= side_by_side_from && !replay && stopped.empty()) {
          slice_from = i;
          slice_to = std::min(batch_end, i + kBatchSliceCells);
          beside.evaluate(placed, static_cast<uint32_t>(slice_from), static_cast<uint32_t>(slice_to), *budget,
                          batched);
        }
        BatchOutcome* batched_outcome = i >= slice_from && i < slice_to ? &batched[i - slice_from] : nullptr;
        const std::shared_ptr<EvalBudget>* cell_budget = &budget;
        const BudgetMark* mark = nullptr;
        if (trace != nullptr && trace->replay) {
          const auto found = trace->marks->marks.find(k);
          if (found == trace->marks->marks.end()) {
            trace->failed = true;
          } else {
            mark = &found->second;
            *replayed = EvalBudget{mark->cells_at, mark->bytes_at, false, 0};
            cell_budget = &replayed;
          }
        }
        const uint64_t cells_at = (*cell_budget)->cells;
        const uint64_t bytes_at = (*cell_budget)->bytes;
        uint64_t reserved_at = 0;
        EvalOutcome outcome;
        model::SheetCell* cell = nullptr;
        std::optional<StoredAlready> stored;
        if (went_ahead != nullptr) {
          // Its value is in place and its budget stood: its turn takes them.
          const uint64_t left = placed.order.size() - i;
          reserved_at = left > UINT64_MAX / kRecalcCellsPerFormula ? UINT64_MAX : left * kRecalcCellsPerFormula;
          budget->cells -= went_ahead->cells;
          budget->bytes -= went_ahead->bytes;
          outcome.kind = EvalOutcome::Kind::Scalar;
          stored = StoredAlready{went_ahead->changed, nullptr};
        } else if (!stopped.empty() && stopped.read_by(state, k, placed.entries[i])) {
          if (batched_outcome != nullptr) BatchEvaluator::unstore(*batched_outcome);
          outcome = not_calculated(model, k, placed.entries[i]);
        } else {
          // A replay holds back what the run it follows held back here.
          EvalBudget& used = **cell_budget;
          if (mark != nullptr) {
            used.reserved = mark->reserved;
          } else {
            const uint64_t left = placed.order.size() - i;
            used.reserved = left > UINT64_MAX / kRecalcCellsPerFormula ? UINT64_MAX : left * kRecalcCellsPerFormula;
          }
          reserved_at = used.reserved;
          if (batched_outcome != nullptr && mark == nullptr && BatchEvaluator::stands(*batched_outcome, used)) {
            outcome = std::move(batched_outcome->outcome);
            used.cells -= batched_outcome->cells;
            used.bytes -= batched_outcome->bytes;
            cell = batched_outcome->cell;
            if (batched_outcome->stored) {
              stored = StoredAlready{!(batched_outcome->before == cell->value), &batched_outcome->before};
            }
          } else {
            if (batched_outcome != nullptr) BatchEvaluator::unstore(*batched_outcome);
            outcome = evaluate_formula_cell(source, model, k, placed.entries[i], now, *cell_budget, state,
                                            ranges ? &*ranges : nullptr, &stopped, &finger);
          }
          used.reserved = 0;
        }
        if (outcome.limited) {
          stopped.add(k);
        } else if (!stopped.empty()) {
          stopped.remove(k);
        }
        if (outcome.formed_reference && !outcome.limited) formed.emplace_back(k, stopped.added());
        const size_t spilled = lists.spill_changed.size();
        noted(k, outcome);
        handle_outcome(model, state, k, placed.entries[i], outcome, cell_budget->get(), lists, finger, stale, cell,
                       stored ? &*stored : nullptr);
        for (size_t s = spilled; s < lists.spill_changed.size(); ++s) reads.stored(lists.spill_changed[s]);
        if (trace != nullptr) {
          const BudgetMark now_mark{cells_at, bytes_at, cells_at - (*cell_budget)->cells,
                                    bytes_at - (*cell_budget)->bytes, reserved_at};
          if (!trace->replay) {
            trace->noted.add(BudgetNotes::Note{cells_at, bytes_at, reserved_at});
          } else if (mark != nullptr) {
            // The run reports the work it did as its own.
            budget->cells -= std::min(budget->cells, now_mark.cells_used);
            budget->bytes -= std::min(budget->bytes, now_mark.bytes_used);
            if (mark->cells_used != now_mark.cells_used || mark->bytes_used != now_mark.bytes_used) {
              trace->failed = true;
            }
          }
        }
      }
      finger.forget();
    };
    evaluate_in_order(placed_first);
    if (trace != nullptr && (wave > 1 || !placed_first.pending.empty())) {
      // Passes over pending cells and further waves spend the budget in ways
      // a replay does not follow.
      trace->followable = false;
      trace->failed = true;
    } else if (trace != nullptr && !trace->replay && budget->ran_out) {
      trace->noted_keys = placed_first.order;
    }
    if (evaluated != nullptr) {
      evaluated->insert(evaluated->end(), placed_first.order.begin(), placed_first.order.end());
      evaluated->insert(evaluated->end(), placed_first.pending.begin(), placed_first.pending.end());
    }
    if (!kept) give_room(state, ordering);
    // What the passes leave is a cycle's own cells, which take a fixed
    // value, and the cells that only read a cycle, which are then evaluated
    // from those values in order, as if the cycle's cells were not dirty;
    // what those leave is resolved the same way, until a round leaves no
    // reader or settles nothing.
    const Ordering* placed = &placed_first;
    Ordering after;
    for (size_t last_readers = SIZE_MAX;;) {
      std::vector<CellKey> readers;
      CellKeySet on_cycle;
      const std::vector<CellKey> unresolved =
          resolve_pending(model, state, *placed, now, budget, ranges ? &*ranges : nullptr, lists, stopped, stale,
                          noted, &on_cycle);
      // A round that leaves as many readers as the one before settles
      // nothing more: they read each other, so they are on the cycle.
      const size_t left = static_cast<size_t>(
          std::count_if(unresolved.begin(), unresolved.end(), [&](const CellKey& k) { return !on_cycle.contains(k); }));
      const size_t cycled_before = cycled.size();
      for (const CellKey& k : unresolved) {
        if (!stopped.empty()) stopped.remove(k);
        if (!on_cycle.contains(k) && left < last_readers) {
          readers.push_back(k);
          continue;
        }
        if (state.volatile_cells.contains(k) || reads.formed().contains(k)) cycled.emplace_back(k, 0);
        if (state.any_answers) state.answers->widen(state, k);
        give_cycle_value(model, k, lists);
        reads.stored(address_of(k));
        cycles.push_back(address_of(k));
      }
      if (cycled.size() > cycled_before) {
        const uint32_t from = reads.position();
        for (size_t i = cycled_before; i < cycled.size(); ++i) cycled[i].second = from;
      }
      if (readers.empty()) break;
      last_readers = readers.size();
      after = order_sorted(state, std::move(readers), {}, edges);
      evaluate_in_order(after);
      placed = &after;
    }
    // What the cycle's cells that form references read once every value
    // of the wave is in place.
    finger.forget();
    for (const auto& [k, from] : cycled) {
      if (std::optional<FormulaEntry> entry = find_formula(state, k)) {
        reads.cycle_valued(k, from, evaluate_formula_cell(source, model, k, *entry, now, budget, state,
                                                          ranges ? &*ranges : nullptr, &stopped, &finger));
      }
    }
    cycled.clear();
    std::vector<CellKey> again = reads.read_too_early();
    for (const auto& [k, stops_before] : formed) {
      if (stopped.added() > stops_before) again.push_back(k);
    }
    formed.clear();
    resized.insert(lists.resized.begin(), lists.resized.end());
    lists.resized.clear();
    if (!lists.spill_changed.empty()) {
      for (const model::CellAddress& a : lists.spill_changed) spilled.push_back(CellKey{a.sheet, a.cell.row, a.cell.col});
      std::sort(spilled.begin(), spilled.end());
      spilled.erase(std::unique(spilled.begin(), spilled.end()), spilled.end());
    }
    if (lists.spill_changed.empty() && again.empty()) break;
    std::vector<CellKey> stack;
    stack.reserve(lists.spill_changed.size() + again.size());
    for (const auto& a : lists.spill_changed) stack.push_back(CellKey{a.sheet, a.cell.row, a.cell.col});
    FormulaMarks next(state.formulas);
    std::vector<CellKey> added;
    for (const CellKey& k : again) {
      if (next.insert(k)) added.push_back(k);
      stack.push_back(k);
    }
    close_over_dependents(state, std::move(stack), next, added);
    close_over_formed(state, reads.formed(), next, added);
    keys = sorted_keys(std::move(added));
    entries = {};
    if (wave >= kMaxRecalcWaves) {
      mark_not_calculated(model, state, keys, lists, stopped);
      break;
    }
  }
  if (!calculated_at.empty()) {
    size_t at = 0;
    std::erase_if(cycles, [&](const model::CellAddress& a) {
      const size_t here = at++;
      const auto found = calculated_at.find(CellKey{a.sheet, a.cell.row, a.cell.col});
      return found != calculated_at.end() && found->second > here;
    });
  }
  if (ranges) {
    ranges->shelve();
  } else {
    state.kept_indexes.forget(lists.changed);
  }
  if (lists.first_values) drop_unchanged(model, lists, first_noted);
  sort_changed(lists.changed);
  lists.changed.erase(std::unique(lists.changed.begin(), lists.changed.end(), same_address),
                      lists.changed.end());
  if (blocked != nullptr) *blocked = std::move(lists.blocked_spills);
  RecalcResult result{std::move(lists.changed), std::move(cycles), std::move(lists.limited),
                      initial.cells - budget->cells, initial.bytes - budget->bytes, budget->ran_out};
  result.spill_feedback = spill_feedback;
  return result;
}

// A second run after a first whose stores came before it: the changes of
// both, the second's lists and budget.
RecalcResult after_first(const RecalcResult& first, RecalcResult second) {
  std::vector<model::CellAddress> changed;
  std::set_union(first.changed.begin(), first.changed.end(), second.changed.begin(), second.changed.end(),
                 std::back_inserter(changed), [](const model::CellAddress& a, const model::CellAddress& b) {
                   return model::address_less(a, b);
                 });
  second.changed = std::move(changed);
  second.budget_cells += first.budget_cells;
  second.budget_bytes += first.budget_bytes;
  return second;
}

// A run that also keeps the areas its blocked spills meant to fill.
RecalcResult run_and_note(model::WorkbookModel& model, EngineState& state, std::vector<CellKey> keys,
                          std::vector<FormulaEntry> entries, std::optional<double> now,
                          const RecalcOptions& options, bool after_edit, const StaleRun& stale,
                          BudgetTrace* trace = nullptr, std::shared_ptr<const Ordering> ordered = nullptr,
                          bool keep_order = false, const std::function<void()>& on_ordered = {}) {
  std::vector<std::pair<CellKey, std::optional<CellRange>>> blocked;
  // The cells evaluated matter only to take them off the cycles listed.
  std::vector<CellKey> evaluated;
  const bool cycles_before = !state.cycle_cells.empty();
  RecalcResult result = run_waves(model, state, std::move(keys), std::move(entries), now, options, &blocked,
                                  after_edit, cycles_before ? &evaluated : nullptr, &state.limited, stale, trace,
                                  std::move(ordered), keep_order, on_ordered);
  state.budget_ran_out = result.budget_ran_out;
  for (const auto& [anchor, area] : blocked) {
    if (state.formulas.contains(anchor)) set_spill_area(state, anchor, area);
  }
  rebuild_array_range_index(state, model.sheets);
  state.areas_dropped = false;
  // The cells on cycles are the workbook's, whichever cells this run
  // evaluated: a cycle that an edit did not reach is listed as well, as a
  // whole recalculation lists it.
  for (const CellKey& k : evaluated) state.cycle_cells.erase(k);
  for (auto it = state.cycle_cells.begin(); it != state.cycle_cells.end();) {
    auto here = it++;
    if (!state.formulas.contains(*here)) state.cycle_cells.erase(here);
  }
  for (const model::CellAddress& a : result.cycles) state.cycle_cells.insert(CellKey{a.sheet, a.cell.row, a.cell.col});
  std::vector<CellKey> all(state.cycle_cells.begin(), state.cycle_cells.end());
  std::sort(all.begin(), all.end());
  result.cycles.clear();
  for (const CellKey& k : all) result.cycles.push_back(address_of(k));
  return result;
}

}  // namespace

RecalcResult run_recalculation(model::WorkbookModel& model, const EngineState& state,
                               CellKeySet dirty, std::optional<double> now,
                               const RecalcOptions& options) {
  state.kept_indexes.begin(model, {}, false);
  return run_waves(model, state, sorted_keys(std::vector<CellKey>(dirty.begin(), dirty.end())), {}, now, options, nullptr,
                   false, nullptr, nullptr, StaleRun{}, nullptr);
}

RecalcResult recalculate_after_edit(model::WorkbookModel& model, EngineState& state,
                                    const std::vector<model::CellAddress>& edited,
                                    std::optional<double> now, const RecalcOptions& options) {
  // Where the shared budget ran out, which cells it stops depends on what a
  // run covers: only a run of every formula, as opening the workbook makes,
  // gives the workbook's one answer. The reached formulas give it too when
  // each stands at the budget that run gave it and takes what it took.
  std::shared_ptr<const BudgetMarks> marks = state.budget_ran_out ? state.budget_marks : nullptr;
  // A formula written, removed or added changes the order of the run of
  // every formula, and with it where the budget stood for each.
  if (marks && marks->marks.size() != state.formulas.size()) marks = nullptr;
  for (size_t i = 0; marks && i < edited.size(); ++i) {
    const CellKey k{edited[i].sheet, edited[i].cell.row, edited[i].cell.col};
    if (marks->marks.contains(k) || state.formulas.contains(k)) marks = nullptr;
  }
  if (state.budget_ran_out && !marks) return recalculate_every_formula(model, state, now, options, edited);
  BudgetTrace replay;
  replay.replay = true;
  replay.marks = marks.get();
  const bool areas_changed = sync_array_range_index(state, model.sheets, edited) || state.areas_dropped;
  state.kept_indexes.begin(model, edited, true);
  FormulaMarks dirty(state.formulas);
  std::vector<CellKey> added = std::move(state.room.keys);  // dirty, each once
  added.clear();
  std::vector<CellKey> stack;
  for (const auto& a : edited) {
    CellKey k{a.sheet, a.cell.row, a.cell.col};
    stack.push_back(k);
    if (state.formulas.contains(k)) {
      if (dirty.insert(k)) added.push_back(k);
    } else {
      if (!state.limited.empty()) state.limited.remove(k);  // no formula there now: nothing stopped
      if (!state.stale.empty()) state.stale.remove(k);
    }
    // Clearing or changing what blocked a spill may let it spill.
    spill_anchors_over(state, k, [&](const CellKey& anchor) {
      if (dirty.insert(anchor)) {
        stack.push_back(anchor);
        added.push_back(anchor);
      }
    });
  }
  for (const CellKey& k : state.volatile_cells) {
    if (dirty.insert(k)) added.push_back(k);
    stack.push_back(k);
  }
  // An array area the edit changed may end a cycle through it whose cells
  // read nothing that changed: they are calculated again.
  if (areas_changed) {
    for (const CellKey& k : state.cycle_cells) {
      if (dirty.insert(k)) added.push_back(k);
      stack.push_back(k);
    }
  }
  // An edit that reaches a large part of the formulas runs over every one
  // of them instead: ordering them all as they stand costs less than
  // finding and ordering that part, and gives the same values.
  const size_t whole_run_from =
      state.formulas.size() < kWholeRunMinFormulas ? SIZE_MAX : state.formulas.size() / kWholeRunShare;
  if (!close_over_dependents(state, std::move(stack), dirty, added, whole_run_from)) {
    added.clear();
    state.room.keys = std::move(added);
    return recalculate_every_formula(model, state, now, options, edited);
  }
  close_over_cycles_read(state, dirty, added);
  std::vector<FormulaEntry> entries = std::move(state.room.entries);  // empty: looked up
  entries.clear();
  const uint64_t limited_at = state.limited.changes();
  const uint64_t stale_at = state.stale.changes();
  RecalcResult result = run_and_note(model, state, sorted_keys(std::move(added)), std::move(entries), now, options,
                                     true, StaleRun{&state.stale, true, nullptr, nullptr}, marks ? &replay : nullptr);
  // A formula that reads a stopped or stale cell is not calculated either,
  // by the ranges it names: a lookup the edit did not reach, since it
  // answered from elsewhere in its range, may read one that came or went.
  const bool reads_moved = state.answers->narrowed_count() != 0 &&
                           (state.limited.changes() != limited_at || state.stale.changes() != stale_at);
  if (marks && !replay.failed && !reads_moved) {
    // Still the workbook over its budget: what it stops is listed as a run
    // of every formula lists it, reached or not.
    state.budget_ran_out = true;
    result.budget_ran_out = true;
    cmx::FlatHashSet<CellKey> listed;
    for (const model::CellAddress& a : result.limited) listed.insert(CellKey{a.sheet, a.cell.row, a.cell.col});
    state.limited.for_each([&](const CellKey& k) {
      if (listed.insert(k).second) result.limited.push_back(address_of(k));
    });
    std::sort(result.limited.begin(), result.limited.end(),
              [](const model::CellAddress& a, const model::CellAddress& b) { return model::address_less(a, b); });
    result.limited.erase(std::unique(result.limited.begin(), result.limited.end(), same_address),
                         result.limited.end());
    return result;
  }
  // A run that met an array feeding itself through its new area is
  // followed by a whole one, which orders with the areas as they now stand.
  if (!marks && !result.budget_ran_out && !reads_moved && !result.spill_feedback) return result;
  // What changed since the edit: the first run's stores, then the whole one's.
  return after_first(result, recalculate_every_formula(model, state, now, options, edited));
}

namespace {

// `on_ordered`: called once the first wave is ordered. `again`: a run that
// meets an array feeding itself through an area its order did not know is
// followed by one more, whose order takes the areas as they now stand.
RecalcResult every_formula(model::WorkbookModel& model, EngineState& state, std::optional<double> now,
                           const RecalcOptions& options, const std::vector<model::CellAddress>& edited,
                           const std::function<void()>& on_ordered, bool again = true) {
  state.kept_indexes.begin(model, {}, false);
  const LimitedCells stale_before = take_stale_cells(state.stale);
  // The formulas the edit reached, as a run over its dependents finds them,
  // found when first asked about: only kept stored results ask.
  std::optional<cmx::FlatHashSet<CellKey>> reached_set;
  std::function<bool(const CellKey&)> reached;
  if (!edited.empty()) {
    reached = [&](const CellKey& key) {
      if (!reached_set) {
        FormulaMarks marks(state.formulas);
        std::vector<CellKey> stack;
        std::vector<CellKey> added;
        for (const auto& a : edited) {
          CellKey k{a.sheet, a.cell.row, a.cell.col};
          stack.push_back(k);
          if (state.formulas.contains(k) && marks.insert(k)) added.push_back(k);
        }
        for (const CellKey& k : state.volatile_cells) {
          stack.push_back(k);
          if (marks.insert(k)) added.push_back(k);
        }
        close_over_dependents(state, std::move(stack), marks, added);
        reached_set.emplace(added.begin(), added.end());
      }
      return reached_set->contains(key);
    };
  }
  // Every formula, in key order as the table holds them, unless the last
  // run over them left their order.
  std::shared_ptr<const Ordering> ordered = state.whole_order;
  std::vector<CellKey> keys;
  std::vector<FormulaEntry> entries;
  if (!ordered) {
    keys.reserve(state.formulas.size());
    entries.reserve(state.formulas.size());
    state.formulas.for_each_sorted([&](const CellKey& k, uint32_t index) {
      const FormulaShape* shape = state.shapes[index].get();
      keys.push_back(k);
      entries.push_back(shape->moves ? FormulaEntry{shape, static_cast<int32_t>(k.row - shape->row),
                                                    static_cast<int32_t>(k.col - shape->col)}
                                     : FormulaEntry{shape, 0, 0});
    });
  }
  BudgetTrace record;
  record.noted.reserve(state.formulas.size());
  const EvalBudget initial = workbook_budget(state.formulas.size());
  // A graph with no lookup narrowed yet files what they answer at the end.
  struct Collecting {
    AnsweredCells& answers;
    ~Collecting() { answers.abandon_collecting(); }
  } collecting{*state.answers};
  if (state.any_answers) state.answers->begin_collecting();
  RecalcResult result = run_and_note(model, state, std::move(keys), std::move(entries), now, options, false,
                                     StaleRun{&state.stale, false, std::move(reached), &stale_before}, &record,
                                     std::move(ordered), true, on_ordered);
  state.answers->end_collecting();
  result.every_formula = true;
  state.budget_marks = nullptr;
  if (result.budget_ran_out && record.followable && record.noted_keys.size() == record.noted.size()) {
    auto marks = std::make_shared<BudgetMarks>();
    marks->marks.reserve(record.noted.size());
    // What each took is where it stood less where the next one stood.
    std::optional<std::pair<size_t, BudgetNotes::Note>> before;
    auto mark = [&](uint64_t cells_after, uint64_t bytes_after) {
      const BudgetNotes::Note& at = before->second;
      const BudgetMark made{at.cells_at, at.bytes_at, at.cells_at - cells_after, at.bytes_at - bytes_after,
                            at.reserved};
      if (!marks->marks.emplace(record.noted_keys[before->first], made).second) record.followable = false;
    };
    record.noted.for_each([&](size_t i, const BudgetNotes::Note& at) {
      if (before) mark(at.cells_at, at.bytes_at);
      before.emplace(i, at);
    });
    if (before) mark(initial.cells - result.budget_cells, initial.bytes - result.budget_bytes);
    if (record.followable) state.budget_marks = std::move(marks);
  }
  if (result.spill_feedback && again) {
    return after_first(result, every_formula(model, state, now, options, edited, {}, /*again=*/false));
  }
  return result;
}

}  // namespace

RecalcResult recalculate_every_formula(model::WorkbookModel& model, EngineState& state,
                                       std::optional<double> now, const RecalcOptions& options,
                                       const std::vector<model::CellAddress>& edited) {
  sync_array_range_index(state, model.sheets, edited);
  return every_formula(model, state, now, options, edited, {});
}

std::pair<std::unique_ptr<EngineState>, RecalcResult> recalculate_all(
    model::WorkbookModel& model, std::optional<double> now, const RecalcOptions& options,
    const std::vector<model::CellAddress>& edited, const LimitedCells* stale) {
  auto state = rebuild_graph(model);
  if (stale != nullptr && !stale->empty()) state->stale = carried_stale_cells(*stale, *state);
  if (state->cells_filed_alone < file_ranges_beside_from || base::worker_threads() < 2) {
    RecalcResult result = every_formula(model, *state, now, options, edited, {});
    // The first edit finds the ranges filed too: a column of one shape
    // files as one entry per range, so this costs little beside the run,
    // and after it, nothing the run holds is held beside the filing.
    try {
      (void)range_dependents(*state);
    } catch (const std::bad_alloc&) {
      // Filed when first asked for.
    }
    base::return_free_thread_memory();
    return {std::move(state), std::move(result)};
  }
  // The run orders every formula from its own references and only reads
  // the formulas, so once the order is made, and the room it took given
  // back, another thread files the ranges: the next edit finds them filed.
  // The run stays on this thread, with its warm memory; a filing that runs
  // short of memory, or finds no thread, leaves them to be filed when first
  // asked for.
  std::optional<std::thread> filer;
  struct Join {
    std::optional<std::thread>& thread;
    ~Join() {
      if (thread) thread->join();
    }
  } join{filer};
  auto file_beside = [&, filed = state.get()] {
    try {
      filer.emplace([filed] {
        if (!base::reserve_thread_storage()) return;
        try {
          (void)range_dependents(*filed);
        } catch (const std::bad_alloc&) {
        }
      });
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
  };
  RecalcResult result = every_formula(model, *state, now, options, edited, file_beside);
  return {std::move(state), std::move(result)};
}

}  // namespace cmx::formula
