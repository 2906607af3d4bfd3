// The turns of a wave's formulas in order: each takes its outcome from its
// evaluation ahead or beside others, or is evaluated in its turn.
#include "formula/recalc/wave_runner.h"

#include <algorithm>

#include "formula/graph/limited_reads.h"
#include "formula/recalc/cycle_areas.h"
#include "formula/recalc/pending_resolution.h"
#include "formula/recalc/spill_feedback.h"
#include "formula/text/static_refs.h"

namespace cmx::formula {
namespace {

// The budget held back for the formulas after the one at `i` of `count`.
uint64_t reserved_after(size_t count, size_t i, uint64_t per_formula) {
  return reserved_for(count - i, per_formula);
}

}  // namespace

// The helpers of a formula's turn are inline: evaluate_in_order, their one
// caller, keeps them folded into its loop over the wave.

inline void WaveRun::start_side_by_side(const Ordering& placed, size_t i, OrderWalk& walk) {
  beside_.use_grid(finger_.grid());
  if (walk.next_batch < placed.batches.size() && placed.batches[walk.next_batch].first == i) {
    walk.batch_end = placed.batches[walk.next_batch++].second;
  }
  // A stretch of formulas that each read only cells before them by key
  // goes ahead in that order, reading the cells beside the ones read
  // before: the order here goes by levels, which jumps rows. A replay
  // gives each formula its own budget and a stopped cell may be read
  // through a range: those go in order. Where first values are noted, the
  // stretch keeps what its cells held.
  if (beside_.goes_ahead() && placed.keys_in_order && i >= walk.ahead_tried && !walk.replay &&
      stopped_.empty()) {
    const uint32_t end = beside_.ahead_stretch(placed, static_cast<uint32_t>(i));
    ahead_before_.clear();
    // Its stores land before their turns: what a cycle's cell held is
    // noted from the start of the stretch.
    for (size_t s = i; s < end && !lists_.noting && !state_.cycle_cells.empty(); ++s) {
      if (was_on_cycle(placed.order[s])) begin_first_values(lists_);
    }
    if (end - i >= batch_cells_from &&
        beside_.evaluate_ahead(placed, static_cast<uint32_t>(i), end, *budget_, ahead_,
                               lists_.noting ? &ahead_before_ : nullptr)) {
      walk.ahead_from = i;
      walk.ahead_to = end;
      walk.ahead_stores = lists_.spill_changed.size();
    }
    walk.ahead_tried = std::max<size_t>(end, i + 1);
  }
  const bool went_ahead = i >= walk.ahead_from && i < walk.ahead_to;
  // A batch goes in slices, whose outcomes wait in memory. A replay gives
  // each formula its own budget, and a stopped cell may be read through a
  // range: those go in order.
  if (i >= walk.slice_to && beside_.piping()) beside_.stop_pipe(static_cast<uint32_t>(i));
  if (!went_ahead && i < walk.batch_end && i >= walk.slice_to && beside_.active() &&
      beside_wide_ && !walk.replay && stopped_.empty()) {
    walk.slice_from = i;
    walk.slice_stores = lists_.spill_changed.size();
    walk.slice_era = finger_.era();
    spilled_since_.restart(walk.slice_stores);
    // Batch after batch, each evaluated while the ones before are taken in
    // order; else a slice at a time.
    walk.slice_to = beside_.pipe(placed, static_cast<uint32_t>(i), walk.next_batch - 1, *budget_, batched_);
    if (walk.slice_to == i) {
      // A batch's last slice too short for a second thread joins the one
      // before: alone it would go in order on this thread.
      size_t end = std::min(walk.batch_end, i + batch_slice_cells);
      if (walk.batch_end - end < 2 * batch_thread_formulas) end = walk.batch_end;
      auto to = static_cast<uint32_t>(end);
      const bool went = beside_.evaluate(placed, static_cast<uint32_t>(i), to, *budget_, batched_);
      walk.slice_to = to;
      if (!went) walk.slice_from = walk.slice_to;
    }
  }
  if (!beside_.piping()) return;
  // Taken as evaluated, its value stays what the later batches read; any
  // other turn stops them first, and they are evaluated again.
  beside_.await(static_cast<uint32_t>(i));
  const BatchOutcome& beside = batched_[beside_.slot(i - walk.slice_from)];
  // Past what the piping's window holds when it stops, nothing was
  // evaluated: a piping may start again there.
  if (BatchEvaluator::reshapes(beside)) {
    // In order it may write cells the formulas after it read: those go in
    // order too.
    const uint32_t held = beside_.stop_pipe(static_cast<uint32_t>(i));
    walk.slice_to = std::min({walk.slice_to, walk.batch_end, size_t{held}});
  } else if (!stopped_.empty() || ((!beside.stored || !BatchEvaluator::stands(beside, *budget_)) &&
                                   !beside_.piping_within(static_cast<uint32_t>(walk.batch_end)))) {
    const uint32_t held = beside_.stop_pipe(static_cast<uint32_t>(walk.batch_end));
    walk.slice_to = std::min({walk.slice_to, walk.batch_end, size_t{held}});
  }
}

inline WaveRun::Turn WaveRun::take_turn(const Ordering& placed, size_t i, const OrderWalk& walk) {
  const CellKey& k = placed.order[i];
  const AheadOutcome* went_ahead = i >= walk.ahead_from && i < walk.ahead_to ? &ahead_[i - walk.ahead_from] : nullptr;
  BatchOutcome* batched =
      i >= walk.slice_from && i < walk.slice_to ? &batched_[beside_.slot(i - walk.slice_from)] : nullptr;
  Turn turn;
  turn.budget = &budget_;
  if (walk.replay) {
    const auto found = request_.trace->marks->marks.find(k);
    if (found == request_.trace->marks->marks.end()) {
      request_.trace->failed = true;
    } else {
      // A replay gives each formula the budget the marked run gave it.
      turn.mark = &found->second;
      *replayed_ = EvalBudget{turn.mark->cells_at, turn.mark->bytes_at, false, 0, budget_->per_formula};
      turn.budget = &replayed_;
    }
  }
  turn.cells_at = (*turn.budget)->cells;
  turn.bytes_at = (*turn.budget)->bytes;
  if (went_ahead != nullptr) {
    // Its value is in place and its budget stood: its turn takes them.
    turn.reserved_at = reserved_after(placed.order.size(), i, budget_->per_formula);
    budget_->cells -= went_ahead->cells;
    budget_->bytes -= went_ahead->bytes;
    // Its value is in its cell: the outcome says only what it was, and
    // is the same for every such turn, which reads it alone.
    went_ahead_.kind = went_ahead->own_cell ? EvalOutcome::Kind::Spill : EvalOutcome::Kind::Scalar;
    went_ahead_.spill.own_cell = went_ahead->own_cell;
    turn.taken = &went_ahead_;
    const size_t place = i - walk.ahead_from;
    turn.stored = StoredAlready{went_ahead->changed, place < ahead_before_.size() ? &ahead_before_[place] : nullptr};
    return turn;
  }
  if (batched != nullptr && batched->evaluated) recheck_beside(placed, i, walk, *batched);
  if (!stopped_.empty() && reads_limited(stopped_, state_, k, placed.entries[i])) {
    if (batched != nullptr) BatchEvaluator::unstore(*batched);
    own_ = not_calculated(model_, k, placed.entries[i]);
    turn.taken = &own_;
    return turn;
  }
  // A replay holds back what the run it follows held back here.
  EvalBudget& used = **turn.budget;
  used.reserved =
      turn.mark != nullptr ? turn.mark->reserved : reserved_after(placed.order.size(), i, budget_->per_formula);
  turn.reserved_at = used.reserved;
  // Its looks into the range cache are asked again here, in its turn, as
  // the formulas before it leave the cache.
  if (batched != nullptr && turn.mark == nullptr && BatchEvaluator::stands(*batched, used) &&
      (batched->looks.looks.empty() || (ranges_ && ranges_->replay(batched->looks)))) {
    turn.taken = &batched->outcome;
    used.cells -= batched->cells;
    used.bytes -= batched->bytes;
    turn.cell = batched->cell;
    if (batched->stored) turn.stored = StoredAlready{batched->changed, &batched->before};
  } else {
    if (batched != nullptr) BatchEvaluator::unstore(*batched);
    // Helpers looking into the range cache wait while it may change.
    const GateChanging changing(ranges_ ? ranges_->gate() : nullptr);
    own_.reset();
    turn.taken = &own_;
    evaluate_formula_cell_into(own_, source_, model_, k, placed.entries[i], request_.now, *turn.budget,
                               state_, ranges_ ? &*ranges_ : nullptr, &stopped_, &finger_);
  }
  used.reserved = 0;
  return turn;
}

inline void WaveRun::recheck_beside(const Ordering& placed, size_t i, const OrderWalk& walk, BatchOutcome& beside) {
  const CellKey& k = placed.order[i];
  if (finger_.era() != walk.slice_era) {
    beside.cell = beside.stored ? finger_.find(k.sheet, model::CellKey{k.row, k.col}) : nullptr;
  }
  if (lists_.spill_changed.size() == walk.slice_stores) return;
  spilled_since_.catch_up(lists_.spill_changed);
  formula_references(state_, k, placed.entries[i], references_);
  for (const ReferencedRange& r : references_) {
    if (!spilled_since_.meets(r.sheet, r.range)) continue;
    BatchEvaluator::unstore(beside);
    beside.evaluated = false;
    return;
  }
}

inline void WaveRun::trace_turn(const Turn& turn) {
  BudgetTrace* trace = request_.trace;
  if (trace == nullptr) return;
  const EvalBudget& after = **turn.budget;
  const BudgetMark now_mark{turn.cells_at, turn.bytes_at, turn.cells_at - after.cells, turn.bytes_at - after.bytes,
                            turn.reserved_at};
  if (!trace->replay) {
    trace->noted.add(BudgetNotes::Note{turn.cells_at, turn.bytes_at, turn.reserved_at});
  } else if (turn.mark != nullptr) {
    // The run reports the work it did as its own.
    budget_->cells -= std::min(budget_->cells, now_mark.cells_used);
    budget_->bytes -= std::min(budget_->bytes, now_mark.bytes_used);
    if (turn.mark->cells_used != now_mark.cells_used || turn.mark->bytes_used != now_mark.bytes_used) {
      trace->failed = true;
    }
  }
}

void WaveRun::evaluate_in_order(const Ordering& placed) {
  // Cells may have been inserted since the finger last landed.
  finger_.forget();
  // A wave of many formulas finds the cells of dense sheets by their
  // places, until a cell is inserted or removed.
  if (placed.order.size() >= kGridFormulas) {
    try {
      const uint64_t cells = uint64_t{placed.order.size()} * kGridCellsPerFormula;
      // Laid out while the wave was ordered, for as many cells.
      if (grid_ahead_cells_ == cells) {
        std::swap(grid_, grid_ahead_);
      } else {
        grid_.build(model_.sheets, cells);
      }
      finger_.use_grid(&grid_);
    } catch (const std::bad_alloc&) {
      // Without room for it the cells are searched for, as in a small wave.
      grid_.clear();
    }
  }
  // Every store in order tells the finger of a cell inserted or removed,
  // so the range cache may search the sheets from where it last was.
  if (ranges_) ranges_->walk_with(&finger_);
  // A run shorter than side_by_side_from goes side by side too where
  // enough of its formulas look into the range cache.
  beside_wide_ = placed.order.size() >= side_by_side_from ||
                 beside_.looks_at_least(placed, 2 * looking_share());
  OrderWalk walk;
  struct Unwalk {
    std::optional<RangeCache>& ranges;
    BatchEvaluator& beside;
    const size_t& at;
    ~Unwalk() {
      if (ranges) ranges->walk_with(nullptr);
      beside.stop_pipe(static_cast<uint32_t>(at));
    }
  } unwalk{ranges_, beside_, walk.at};
  walk.replay = request_.trace != nullptr && request_.trace->replay;
  for (size_t i = 0; i < placed.order.size(); walk.at = ++i) {
    const CellKey& k = placed.order[i];
    start_side_by_side(placed, i, walk);
    Turn turn = take_turn(placed, i, walk);
    EvalOutcome& outcome = turn.outcome();
    if (outcome.limited) {
      stopped_.add(k);
    } else if (!stopped_.empty()) {
      stopped_.remove(k);
    }
    if (outcome.formed_reference && !outcome.limited) formed_.emplace_back(k, stopped_.added());
    const size_t spilled = lists_.spill_changed.size();
    // Every store before its turn: one taken as evaluated beside others
    // read none that its slice's turns made (recheck_beside).
    const bool ahead = i >= walk.ahead_from && i < walk.ahead_to;
    noted(k, outcome, ahead ? walk.ahead_stores : spilled);
    // Where an array stood before its first spill of the run, should a
    // cycle through its area meet it later.
    if (outcome.kind == EvalOutcome::Kind::Spill && !outcome.spill.own_cell) {
      // Only the first: working out the start walks the whole area.
      const auto [first, fresh] = started_.try_emplace(k, false);
      if (fresh) first->second = at_cycle_start(model_, k);
    }
    handle_outcome(model_, state_, k, placed.entries[i], outcome, turn.budget->get(), lists_, finger_,
                   request_.stale, turn.cell, turn.stored ? &*turn.stored : nullptr);
    for (size_t s = spilled; s < lists_.spill_changed.size(); ++s) reads_.stored(lists_.spill_changed[s]);
    trace_turn(turn);
  }
  finger_.forget();
  grid_.clear();
  grid_ahead_.clear();
  grid_ahead_cells_ = 0;
}

void WaveRun::note_trace(int wave, const Ordering& placed) {
  BudgetTrace* trace = request_.trace;
  if (trace == nullptr) return;
  if (wave > 1 || !placed.pending.empty()) {
    // Passes over pending cells and further waves spend the budget in ways
    // a replay does not follow.
    trace->followable = false;
    trace->failed = true;
  } else if (!trace->replay && budget_->ran_out) {
    trace->noted_keys = placed.order;
  }
}

}  // namespace cmx::formula
