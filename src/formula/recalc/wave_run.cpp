// A run of recalculation waves: its set-up, and the loop that orders,
// evaluates and settles each wave until no further one runs (wave_runner.h
// lists the steps' files).
#include "formula/recalc/wave_run.h"

#include <utility>

#include "formula/recalc/kept_order.h"
#include "formula/recalc/wave_runner.h"

namespace cmx::formula {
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

}  // namespace

WaveRun::WaveRun(model::WorkbookModel& model, const EngineState& state, WaveRequest& request)
    : model_(model),
      state_(state),
      request_(request),
      budget_(std::make_shared<EvalBudget>(workbook_budget(state.formulas.size(), request.options.recalc_cells,
                                                           request.options.cells_per_formula))),
      initial_(*budget_),
      replayed_(std::make_shared<EvalBudget>()),
      finger_(model.sheets),
      source_(model, finger_),
      beside_(model, state, request.now,
              request.options.range_cache ? request.options.min_cached_cells : UINT64_MAX),
      stopped_(request.stopped != nullptr ? *request.stopped : local_stops_),
      keys_(std::move(request.keys)),
      entries_(std::move(request.entries)),
      ordered_(std::move(request.ordered)) {
  if (!request.after_edit) stopped_.clear();
  // Cells put back and filled again as they were are no change.
  if (request.from_start != nullptr) {
    lists_.changed = std::move(request.put_back.changed);
    lists_.first_values = std::move(request.put_back.first_values);
    lists_.held = std::move(request.put_back.held);
    lists_.noting = true;
  }
  lists_.note_when_areas_move = request.note_area_moves;
  // Arrays whose areas share a cell both store into it: a cell the first
  // changes, the second may put back.
  if (state.array_areas_overlap) begin_first_values(lists_);
  // Every store of the run is logged in lists_.changed, which the copy of
  // the big ranges replays to stay equal to the model.
  if (request.options.range_cache) {
    ranges_.emplace(model, lists_.changed, request.options.min_cached_cells, &state.kept_indexes);
    ranges_->share_calls(request.options.shared_calls);
    beside_.use_ranges(&*ranges_);
  }
}

bool WaveRun::end_beside() {
  if (!request_.beside_end) return false;
  request_.beside_end(end_parts_);
  if (end_parts_.empty()) return false;
  end_part_ = [this](size_t i) { end_parts_[i](); };
  if (beside_.crew().launch(end_parts_.size(), end_parts_.size(), end_part_)) return true;
  for (const auto& part : end_parts_) part();
  return false;
}

bool WaveRun::run_wave(int wave) {
  wave_ = wave;
  settle_fed_arrays();
  const FormedEdges* edges = reads_.formed().empty() ? nullptr : &reads_.formed();
  reads_.ordered_with_formed(edges != nullptr);
  Ordering ordering;
  const std::shared_ptr<const Ordering> kept = order_wave(wave, edges, ordering);
  const Ordering& placed = kept ? *kept : ordering;
  // Cells the order cannot place stand on or read a cycle, whose arrays
  // empty their areas, where spills evaluated before them may have stored:
  // what the cells held before the wave tells whether they changed at all.
  if (!placed.pending.empty()) begin_first_values(lists_);
  if (wave == 1 && request_.on_ordered) request_.on_ordered();
  // Most cells of a wave store a new value.
  if (wave == 1) lists_.changed.reserve(placed.order.size());
  // and most make their calls over ranges once: the table of calls asked
  // takes them without growing step by step.
  if (wave == 1 && ranges_) ranges_->expect_formulas(placed.order.size());
  evaluate_in_order(placed);
  note_trace(wave, placed);
  if (request_.note_evaluated) {
    evaluated_.insert(evaluated_.end(), placed.order.begin(), placed.order.end());
    evaluated_.insert(evaluated_.end(), placed.pending.begin(), placed.pending.end());
  }
  if (!kept) give_room(state_, ordering);
  settle_cycles(placed, edges);
  evaluate_cycled();
  // The wave's stores may fall into the ranges indexed ahead of it.
  if (ranges_) ranges_->drop_ahead();
  return next_wave(wave);
}

std::shared_ptr<const Ordering> WaveRun::order_wave(int wave, const FormedEdges* edges, Ordering& made) {
  std::shared_ptr<const Ordering> kept = std::move(ordered_);
  ordered_ = nullptr;
  if (!kept) {
    WorkAhead ahead;
    start_ahead(ahead);
    made = order_sorted(state_, std::move(keys_), std::move(entries_), edges, &beside_.crew(),
                        ahead.crew != nullptr ? &ahead.keys_read : nullptr);
    if (request_.keep_order && wave == 1 && made.order.size() + made.pending.size() <= kKeptOrderCells) {
      try {
        state_.whole_order = keep_order(state_, made, &beside_.crew());
      } catch (const std::bad_alloc&) {
        // Not kept: the next run orders the formulas again.
      }
    }
    ahead.join();
    if (!ahead.made.empty()) ranges_->offer_ahead(std::move(ahead.made));
    grid_ahead_cells_ = ahead.grid_cells;
  }
  keys_ = {};
  entries_ = {};
  return kept;
}

WaveOutcome run_waves(model::WorkbookModel& model, const EngineState& state, WaveRequest request) {
  // An edit that reached no formula has nothing to evaluate, and a run after
  // an edit keeps the stops it was given: the run's set-up would be all it
  // costs (the edit of a plain value, and its undo).
  if (request.after_edit && request.keys.empty() && !request.ordered) return WaveOutcome{};
  return WaveRun(model, state, request).run();
}

}  // namespace cmx::formula
