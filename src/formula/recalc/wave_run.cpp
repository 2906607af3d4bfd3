// A run of recalculation waves: order, evaluate, settle cycles, then the next wave of what spills changed.
#include "formula/recalc/wave_run.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <iterator>
#include <new>
#include <span>
#include <utility>

#include "base/hash_tables.h"
#include "formula/graph/answered_cells.h"
#include "formula/graph/limited_reads.h"
#include "formula/indexes/range_cache.h"
#include "formula/recalc/batch_evaluation.h"
#include "formula/recalc/budget_marks.h"
#include "formula/recalc/cell_eval.h"
#include "formula/recalc/cell_key_sort.h"
#include "formula/recalc/cycle_areas.h"
#include "formula/recalc/dependents_closure.h"
#include "formula/recalc/formed_reads.h"
#include "formula/recalc/kept_order.h"
#include "formula/recalc/loops_through_lookups.h"
#include "formula/recalc/pending_resolution.h"
#include "formula/recalc/read_stores.h"
#include "formula/recalc/spill_feedback.h"
#include "formula/recalc/spill_readers.h"
#include "formula/recalc/spilled_since.h"
#include "formula/recalc/wave_outcomes.h"
#include "formula/text/static_refs.h"
#include "model/array_ranges.h"
#include "model/cell_finger.h"
#include "model/cell_source.h"

namespace cmx::formula {
namespace {

using model::CellRange;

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

// The budget held back for the formulas after the one at `i` of `count`.
uint64_t reserved_after(size_t count, size_t i, uint64_t per_formula) {
  return reserved_for(count - i, per_formula);
}

// Where a walk over one order stands: the batch it is in and the slice of
// it evaluated side by side, and the stretch evaluated ahead in key order.
struct OrderWalk {
  size_t next_batch = 0;
  size_t batch_end = 0;
  size_t slice_from = 0;
  size_t slice_to = 0;
  size_t ahead_from = 0;
  size_t ahead_to = 0;
  size_t ahead_tried = 0;
  // The wave's spill stores made when the slice and the stretch were
  // evaluated: what their formulas read before their turns.
  size_t slice_stores = 0;
  size_t ahead_stores = 0;
  // The finger's era when the slice was evaluated: cells found then stay
  // where they were until it moves.
  uint64_t slice_era = 0;
  bool replay = false;
  size_t at = 0;  // the formula taking its turn
};

// One formula's turn: its outcome, and how its budget stood before it.
struct Turn {
  // Where the outcome is: the run's own, made afresh for the turn, or the
  // outcome evaluated beside others, taken where it waits rather than moved
  // here.
  EvalOutcome* taken = nullptr;
  EvalOutcome& outcome() { return *taken; }
  model::SheetCell* cell = nullptr;
  std::optional<StoredAlready> stored;
  const std::shared_ptr<EvalBudget>* budget = nullptr;
  const BudgetMark* mark = nullptr;
  uint64_t cells_at = 0;
  uint64_t bytes_at = 0;
  uint64_t reserved_at = 0;
};

// A wave of this many formulas lays out the cells of the sheets they stand
// on, a few cells a formula at most.
constexpr size_t kGridFormulas = 1024;
constexpr uint64_t kGridCellsPerFormula = 6;

class WaveRun {
 public:
  WaveRun(model::WorkbookModel& model, const EngineState& state, WaveRequest& request)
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

  WaveOutcome run() {
    for (int wave = 1; !keys_.empty() || ordered_; ++wave) {
      if (!run_wave(wave)) break;
    }
    const bool beside = end_beside();
    try {
      WaveOutcome out = finish();
      if (beside) beside_.crew().take_part_and_join();
      return out;
    } catch (...) {
      // The parts read what outlives the run; they end before it is left.
      if (beside) {
        try {
          beside_.crew().join();
        } catch (...) {
        }
      }
      throw;
    }
  }

  // Starts the caller's parts on the crew's idle helpers: false, with each
  // part done on this thread, when no helper can be had.
  bool end_beside() {
    if (!request_.beside_end) return false;
    request_.beside_end(end_parts_);
    if (end_parts_.empty()) return false;
    end_part_ = [this](size_t i) { end_parts_[i](); };
    if (beside_.crew().launch(end_parts_.size(), end_parts_.size(), end_part_)) return true;
    for (const auto& part : end_parts_) part();
    return false;
  }

 private:
  // Orders, evaluates and settles one wave; false when no further one runs.
  bool run_wave(int wave) {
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

  // The wave's order: the one given for the first wave, else made from
  // the wave's cells into `made` (and kept in the state when asked for).
  std::shared_ptr<const Ordering> order_wave(int wave, const FormedEdges* edges, Ordering& made) {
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

  // What a wave's evaluation needs that its order cannot change, made on a
  // thread of its own while the wave is ordered. It reads the wave's keys
  // and entries until the ordering is told they change, and the cells until
  // it is joined, before anything is stored.
  struct WorkAhead {
    std::span<const CellKey> keys;
    std::span<const FormulaEntry> entries;
    uint64_t budget = 0;
    // 0: the job has not started, 1: it reads the keys, 2: done with them
    // (or told not to start).
    std::atomic<int> keys_state{0};
    // Set once the ordering is done with the keys: its later steps leave
    // cores idle, where the job goes on.
    std::atomic<bool> go{false};
    // The cells a wave of the keys' size lays out (kGridCellsPerFormula a
    // formula), 0 for none.
    uint64_t grid_cells = 0;
    std::vector<SheetRange> ranges;
    std::vector<RangeCache::IndexAhead> made;
    std::function<void(size_t)> job;
    std::function<void()> keys_read;
    base::JobCrew* crew = nullptr;  // while launched
    // The ordering's crew, a thread short while the job works past the keys.
    base::JobCrew* narrowed = nullptr;
    void join() {
      base::JobCrew* on = std::exchange(crew, nullptr);
      if (on == nullptr) return;
      // Where the ordering never said so, the keys are done with now.
      keys_read();
      // The crew gets its thread back however the job ends.
      struct GiveBack {
        WorkAhead* ahead;
        ~GiveBack() {
          if (ahead->narrowed != nullptr) std::exchange(ahead->narrowed, nullptr)->hold_back(0);
        }
      } give_back{this};
      on->join();
    }
    ~WorkAhead() {
      try {
        join();
      } catch (...) {
        // The job catches what it can throw; nothing is left to report.
      }
    }
  };

  void start_ahead(WorkAhead& ahead) {
    if (!ranges_ || beside_.crew().threads() < 2 || keys_.size() < index_ahead_formulas ||
        entries_.size() != keys_.size()) {
      return;
    }
    ahead.keys = keys_;
    ahead.entries = entries_;
    ahead.budget = budget_->cells;
    if (keys_.size() >= kGridFormulas) ahead.grid_cells = uint64_t{keys_.size()} * kGridCellsPerFormula;
    ahead.job = [this, &ahead](size_t) {
      int idle = 0;
      if (!ahead.keys_state.compare_exchange_strong(idle, 1)) return;
      try {
        ahead.ranges = ranges_to_index_ahead(ahead.keys, ahead.entries, ahead.budget);
      } catch (const std::bad_alloc&) {
        ahead.ranges.clear();
      }
      ahead.keys_state.store(2);
      ahead.keys_state.notify_all();
      ahead.go.wait(false);
      for (const SheetRange& range : ahead.ranges) {
        try {
          ahead.made.push_back(RangeCache::index_ahead(model_, range));
        } catch (const std::bad_alloc&) {
          // Without room for it the lookup's turn makes it.
        }
      }
      if (ahead.grid_cells > 0) {
        try {
          grid_ahead_.build(model_.sheets, ahead.grid_cells, 1);
        } catch (const std::bad_alloc&) {
          grid_ahead_.clear();
          ahead.grid_cells = 0;
        }
      }
    };
    // A job not started by then never reads them. One that did goes on
    // through the ordering's later steps, on a core the crew would count
    // on: their runs take a thread fewer until it is joined.
    ahead.keys_read = [this, &ahead] {
      int idle = 0;
      if (!ahead.keys_state.compare_exchange_strong(idle, 2)) {
        for (int now = ahead.keys_state.load(); now != 2; now = ahead.keys_state.load()) ahead.keys_state.wait(now);
        if (ahead.narrowed == nullptr) {
          ahead.narrowed = &beside_.crew();
          ahead.narrowed->hold_back(1);
        }
      }
      ahead.go.store(true);
      ahead.go.notify_all();
    };
    if (ahead_crew_.launch(1, 1, ahead.job)) ahead.crew = &ahead_crew_;
  }

  // The fixed key ranges the wave's lookups and criteria will index: those
  // of index_ahead_cells cells or more that no cell of the wave can store
  // into (a formula stores into its own cell and the area right of and
  // below it that its array spills into), while they fit what the budget
  // may spend.
  std::vector<SheetRange> ranges_to_index_ahead(std::span<const CellKey> keys, std::span<const FormulaEntry> entries,
                                                uint64_t budget) const {
    std::vector<SheetRange> out;
    // The shapes and sheets of the wave's cells, each once: most cells take
    // the shape of the one a few before them.
    constexpr size_t kMostShapes = 1024;
    constexpr size_t kRecent = 64;
    using ShapeOn = std::pair<const FormulaShape*, uint32_t>;
    std::array<ShapeOn, kRecent> recent{};
    cmx::FlatHashSet<ShapeOn> shapes;
    for (size_t i = 0; i < entries.size() && shapes.size() < kMostShapes; ++i) {
      const ShapeOn at{entries[i].shape, keys[i].sheet};
      if (at.first == nullptr || !at.first->tree) continue;
      ShapeOn& slot = recent[(reinterpret_cast<uintptr_t>(at.first) / alignof(FormulaShape) + at.second) % kRecent];
      if (slot == at) continue;
      slot = at;
      shapes.insert(at);
    }
    uint64_t cells = 0;
    for (const auto& [shape, sheet] : shapes) {
      for (const SoughtKey& key : find_indexed_keys(*shape->tree)) {
        const auto fixed = fixed_key_cells(state_, key, sheet);
        if (!fixed || fixed->first >= model_.sheets.size()) continue;
        const model::CellRange& g = fixed->second;
        const SheetRange range{fixed->first, g.start, uint64_t{g.end.row} - g.start.row + 1,
                               uint64_t{g.end.col} - g.start.col + 1};
        const uint64_t size = range.height * range.width;
        if (size < index_ahead_cells || range.width > kMaxCachedRangeWidth || cells + size > budget ||
            cells + size > kMaxIndexedCells) {
          continue;
        }
        if (std::find(out.begin(), out.end(), range) != out.end()) continue;
        cells += size;
        out.push_back(range);
      }
    }
    if (out.empty()) return out;
    std::vector<char> stored_into(out.size(), 0);
    for (const CellKey& k : keys) {
      for (size_t j = 0; j < out.size(); ++j) {
        const SheetRange& r = out[j];
        if (k.sheet == r.sheet && k.row < r.start.row + r.height && k.col < r.start.col + r.width) stored_into[j] = 1;
      }
    }
    size_t kept = 0;
    for (size_t j = 0; j < out.size(); ++j) {
      if (!stored_into[j]) out[kept++] = out[j];
    }
    out.resize(kept);
    return out;
  }

  void evaluate_in_order(const Ordering& placed) {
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

  // Evaluates formulas before their turns where it can: a stretch that
  // reads only cells before it by key, in key order, or a slice of a batch
  // none of which reads another, on several threads.
  void start_side_by_side(const Ordering& placed, size_t i, OrderWalk& walk) {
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

  // The outcome of the formula at `i`: taken from its evaluation ahead or
  // beside, not calculated when it reads a stopped cell, else evaluated now.
  Turn take_turn(const Ordering& placed, size_t i, const OrderWalk& walk) {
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

  // A formula evaluated beside others finds its cell again when cells were
  // inserted or removed since (a spill into empty cells); where it read a
  // cell that the turns of its slice stored since, it counts as not
  // evaluated, and goes in its turn, as on one thread.
  void recheck_beside(const Ordering& placed, size_t i, const OrderWalk& walk, BatchOutcome& beside) {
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

  // What the turn took of its budget, noted or checked against the marks.
  void trace_turn(const Turn& turn) {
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

  void note_trace(int wave, const Ordering& placed) {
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

  // After each evaluation whose outcome the run keeps; `stores` of the
  // wave's spill stores had landed when it read its cells.
  void noted(const CellKey& k, const EvalOutcome& outcome, size_t stores) {
    reads_.evaluated(k, outcome);
    if (stores > 0 && !outcome.limited) {
      read_after_.note(k, static_cast<uint32_t>(std::min<size_t>(stores, UINT32_MAX)));
    } else {
      read_after_.forget(k);
    }
    if (outcome.answers_known) state_.answers->settle(state_, k, outcome);
    if (!cycles_.empty()) calculated_at_[k] = cycles_.size();
    if (reads_.recording() || was_on_cycle(k)) begin_first_values(lists_);
  }

  // Whether the run began with `k` on a cycle: a store into it may be one
  // that a cycle later puts back to the value it began with, which is then
  // no change (the edit's run of its dependents, followed by a run of every
  // formula, say).
  bool was_on_cycle(const CellKey& k) const {
    return !lists_.noting && !state_.cycle_cells.empty() && state_.cycle_cells.contains(k);
  }

  // What the passes leave is a cycle's own cells, which take a fixed value,
  // and the cells that only read a cycle, which are then evaluated from
  // those values in order, as if the cycle's cells were not dirty; what
  // those leave is resolved the same way, until a round leaves no reader or
  // settles nothing.
  void settle_cycles(const Ordering& placed_first, const FormedEdges* edges) {
    if (!stuck_elsewhere_ && reads_earlier_stuck(placed_first)) stuck_elsewhere_ = true;
    // The wave decides its own cells again; what it reads of the others that
    // earlier waves left unresolved stays unresolved to its first round.
    std::vector<CellKey> held;
    if (!held_.empty()) {
      for (const std::vector<CellKey>* cells : {&placed_first.order, &placed_first.pending}) {
        for (const CellKey& k : *cells) held_.erase(k);
      }
      if (!placed_first.pending.empty()) held = sorted_keys(std::vector<CellKey>(held_.begin(), held_.end()));
    }
    const Ordering* placed = &placed_first;
    Ordering after;
    for (size_t last_readers = SIZE_MAX;;) {
      std::vector<CellKey> readers;
      CellKeySet on_cycle;
      const std::vector<CellKey> unresolved =
          resolve_pending(model_, state_, *placed, request_.now, budget_, ranges_ ? &*ranges_ : nullptr, lists_,
                          stopped_, request_.stale,
                          [&](const CellKey& k, const EvalOutcome& outcome) {
                            noted(k, outcome, lists_.spill_changed.size());
                          },
                          &on_cycle, placed == &placed_first ? held : std::vector<CellKey>{});
      // A round that leaves as many readers as the one before settles
      // nothing more: they read each other, so they are on the cycle.
      const size_t left = static_cast<size_t>(
          std::count_if(unresolved.begin(), unresolved.end(), [&](const CellKey& k) { return !on_cycle.contains(k); }));
      const size_t cycled_before = cycled_.size();
      stuck_.insert(stuck_.end(), unresolved.begin(), unresolved.end());
      held_.insert(unresolved.begin(), unresolved.end());
      for (const CellKey& k : unresolved) {
        if (!stopped_.empty()) stopped_.remove(k);
        if (!on_cycle.contains(k) && left < last_readers) {
          readers.push_back(k);
          continue;
        }
        put_on_cycle(k, reads_own_area(state_, k));
      }
      if (cycled_.size() > cycled_before) {
        const uint32_t from = reads_.position();
        for (size_t i = cycled_before; i < cycled_.size(); ++i) cycled_[i].second = from;
      }
      if (readers.empty()) break;
      last_readers = readers.size();
      after = order_sorted(state_, std::move(readers), {}, edges);
      evaluate_in_order(after);
      placed = &after;
    }
  }

  // Whether a wave after the first, with cycles of its own to decide, holds
  // a reader of a cell an earlier wave left unresolved (on a cycle, or
  // reading one) and does not evaluate again. Its passes take that cell for
  // a settled value, where one pass over every formula would find it
  // unresolved and decide the cycles it meets from there.
  bool reads_earlier_stuck(const Ordering& placed) const {
    if (wave_ < 2 || placed.pending.empty() || stuck_.empty()) return false;
    CellKeySet here(placed.order.begin(), placed.order.end());
    here.insert(placed.pending.begin(), placed.pending.end());
    for (const CellKey& k : stuck_) {
      if (here.contains(k)) continue;
      bool read = false;
      dependents_of(state_, k, [&](const CellKey& d) { read = read || here.contains(d); });
      if (read) return true;
    }
    return false;
  }

  // A cell the run leaves on a cycle: its value, and what the run notes of
  // it. `own_area`: an array whose cycle runs through its own area.
  void put_on_cycle(const CellKey& k, bool own_area) {
    if (own_area && (request_.from_start == nullptr || !request_.from_start->contains(k))) {
      const auto found = started_.find(k);
      if (!(found != started_.end() ? found->second : at_cycle_start(model_, k))) restart_.push_back(k);
    }
    if (state_.volatile_cells.contains(k) || reads_.formed().contains(k)) cycled_.emplace_back(k, 0);
    if (state_.any_answers) state_.answers->widen(state_, k);
    settle_cycle_staleness(request_.stale, k);
    // The cycle's value may empty cells of its area that another array
    // spills into again later in the run: such a cell, back where it
    // began, changed nothing.
    begin_first_values(lists_);
    give_cycle_value(model_, k, lists_, own_area);
    reads_.stored(address_of(k));
    cycles_.push_back(address_of(k));
  }

  // The arrays this wave would evaluate again that read, directly or through
  // other formulas, what their own spills of earlier waves wrote: each
  // evaluation would move what the next one reads, so that the values left
  // would depend on how many waves ran. Each is put on a cycle at once, with
  // the area it spilled into (which a run of every formula then knows, and
  // orders as the cycle it is), is evaluated no more in this run, and its
  // readers and those of what its area gives up join this wave.
  void settle_fed_arrays() {
    std::vector<CellKey> settled;
    std::vector<CellKey> met;
    for (size_t i = 0; i < keys_.size() && !resized_.empty(); ++i) {
      const CellKey& k = keys_[i];
      if (resized_.contains(k) && feeds_itself(model_, state_, k, spilled_, resized_, &met)) {
        settled.push_back(k);
        // The other arrays of its cycle, evaluated or not in this wave, go
        // with it: one left spilling would hide the cycle from the next run.
        for (const CellKey& other : met) {
          if (!fed_.contains(other) && std::find(settled.begin(), settled.end(), other) == settled.end() &&
              feeds_itself(model_, state_, other, spilled_, resized_)) {
            settled.push_back(other);
          }
        }
      }
    }
    lists_.spill_changed.clear();
    lists_.spill_cleared.clear();
    if (settled.empty()) return;
    std::sort(settled.begin(), settled.end());
    settled.erase(std::unique(settled.begin(), settled.end()), settled.end());
    spill_feedback_ = true;
    const size_t cycled_before = cycled_.size();
    for (const CellKey& k : settled) {
      if (!stopped_.empty()) stopped_.remove(k);
      fed_.insert(k);
      stuck_.push_back(k);
      held_.insert(k);
      // Spilled in this run from where its cycle starts, its area is the one
      // that start gives it: the run after this one orders the cycle with
      // it rather than going back to the start, as one from a file that
      // holds this area would.
      const auto found = started_.find(k);
      const bool from_start = (request_.from_start != nullptr && request_.from_start->contains(k)) ||
                              (found != started_.end() && found->second);
      put_on_cycle(k, /*own_area=*/true);
      if (from_start) fed_from_start_.push_back(k);
    }
    if (cycled_.size() > cycled_before) {
      const uint32_t from = reads_.position();
      for (size_t i = cycled_before; i < cycled_.size(); ++i) cycled_[i].second = from;
    }
    std::vector<CellKey> stack = settled;
    for (const model::CellAddress& a : lists_.spill_changed) stack.push_back(CellKey{a.sheet, a.cell.row, a.cell.col});
    lists_.spill_changed.clear();
    lists_.spill_cleared.clear();
    FormulaMarks marks(state_.formulas);
    for (const CellKey& k : keys_) marks.insert(k);
    std::vector<CellKey> added = std::move(keys_);
    close_over_dependents(state_, std::move(stack), marks, added);
    std::erase_if(added, [&](const CellKey& k) { return fed_.contains(k); });
    keys_ = sorted_keys(std::move(added));
  }

  // What the cycle's cells that form references read once every value of
  // the wave is in place.
  void evaluate_cycled() {
    finger_.forget();
    for (const auto& [k, from] : cycled_) {
      if (std::optional<FormulaEntry> entry = find_formula(state_, k)) {
        reads_.cycle_valued(k, from, evaluate_formula_cell(source_, model_, k, *entry, request_.now, budget_, state_,
                                                           ranges_ ? &*ranges_ : nullptr, &stopped_, &finger_));
      }
    }
    cycled_.clear();
  }

  // The next wave's cells: the dependents of what the wave's spills changed,
  // and the formulas that read a cell before it was stopped or computed.
  // False when there are none, or past the last wave (which leaves them
  // not calculated).
  bool next_wave(int wave) {
    std::vector<CellKey> again = reads_.read_too_early();
    for (const auto& [k, stops_before] : formed_) {
      if (stopped_.added() > stops_before) again.push_back(k);
    }
    formed_.clear();
    resized_.insert(lists_.resized.begin(), lists_.resized.end());
    lists_.resized.clear();
    if (!lists_.spill_changed.empty()) {
      for (const model::CellAddress& a : lists_.spill_changed) {
        spilled_.push_back(CellKey{a.sheet, a.cell.row, a.cell.col});
      }
      // By radix, in runs side by side for a long list.
      spilled_ = sorted_keys(std::move(spilled_));
      spilled_.erase(std::unique(spilled_.begin(), spilled_.end()), spilled_.end());
    }
    if (lists_.spill_changed.empty() && again.empty() && lists_.released.empty()) {
      read_after_.clear();
      return false;
    }
    std::vector<CellKey> stack;
    FormulaMarks next(state_.formulas);
    std::vector<CellKey> added;
    readers_before_stores(next, added, stack);
    blocked_by_emptied(next, added, stack);
    for (const CellKey& k : again) {
      if (next.insert(k)) added.push_back(k);
      stack.push_back(k);
    }
    close_over_dependents(state_, std::move(stack), next, added);
    close_over_formed(state_, reads_.formed(), next, added);
    if (!fed_.empty()) std::erase_if(added, [&](const CellKey& k) { return fed_.contains(k); });
    keys_ = sorted_keys(std::move(added));
    entries_ = {};
    if (wave >= kMaxRecalcWaves) {
      mark_not_calculated(model_, state_, keys_, lists_, stopped_);
      return false;
    }
    return true;
  }

  // The formulas that read a cell the wave's spills changed before its last
  // store landed, into `next`, `added` and `stack`: one ordered after an
  // anchor whose area the order did not know yet read its spill already,
  // and is not evaluated again. Where the budget ran out or cells were
  // stopped, every reader is, as the budget's accounting follows that road.
  void readers_before_stores(FormulaMarks& next, std::vector<CellKey>& added, std::vector<CellKey>& stack) {
    const std::vector<model::CellAddress>& stores = lists_.spill_changed;
    if (read_after_.empty() || budget_->ran_out || !stopped_.empty()) {
      read_after_.clear();
      stack.reserve(stores.size());
      for (const auto& a : stores) stack.push_back(CellKey{a.sheet, a.cell.row, a.cell.col});
      return;
    }
    formula::readers_before_stores(state_, stores, read_after_, &beside_.crew(), next, added, stack);
    read_after_.clear();
  }

  // The anchors whose spill was blocked when last evaluated (in this run or
  // before it) and that a cell the wave's spills emptied now lets spill, into
  // `next` and `added`, and onto `stack`, whose readers follow them: a spill
  // that shrank or moved frees the area of one blocked by it, as an
  // evaluation after it would have found.
  void blocked_by_emptied(FormulaMarks& next, std::vector<CellKey>& added, std::vector<CellKey>& stack) {
    for (; blocked_seen_ < lists_.blocked_spills.size(); ++blocked_seen_) {
      const auto& [anchor, area] = lists_.blocked_spills[blocked_seen_];
      const auto known = blocked_now_.find(anchor);
      if (known != blocked_now_.end()) {
        if (known->second) blocked_index_[anchor.sheet].remove(*known->second, anchor);
      } else if (!area && !state_.spill_areas.contains(anchor)) {
        continue;
      }
      blocked_now_.insert_or_assign(anchor, area);
      if (area) blocked_index_[anchor.sheet].add(normalized_range(*area), anchor);
    }
    const std::vector<CellKey> cleared = std::exchange(lists_.spill_cleared, {});
    given_up_by_spills(cleared, next, added, stack);
    std::vector<CellKey> over;
    auto meet = [&](const CellKey& anchor) {
      if (!next.contains(anchor)) over.push_back(anchor);
    };
    // An area held for an array put back at its cycle's start, given way to
    // the one the array took again, may free a spill it blocked.
    for (const auto& [held, area] : std::exchange(lists_.released, {})) {
      if (const auto index = blocked_index_.find(held.sheet); index != blocked_index_.end()) {
        index->second.for_each_intersecting(area, [&](const RangeDependent& e) { meet(e.dependent); });
      }
    }
    if (over.empty() && state_.spill_areas.empty() && blocked_index_.empty()) return;
    for (const model::CellAddress& a : lists_.spill_changed) {
      const CellKey k{a.sheet, a.cell.row, a.cell.col};
      if (holds_content(k)) continue;
      spill_anchors_over(state_, k, [&](const CellKey& anchor) {
        if (!blocked_now_.contains(anchor)) meet(anchor);
      });
      if (const auto index = blocked_index_.find(k.sheet); index != blocked_index_.end()) {
        index->second.for_each_containing(k.row, k.col, [&](const RangeDependent& e) {
          if (!(e.dependent == k)) meet(e.dependent);
        });
      }
    }
    std::sort(over.begin(), over.end());
    over.erase(std::unique(over.begin(), over.end()), over.end());
    for (const CellKey& anchor : over) {
      if (fed_.contains(anchor) || !state_.formulas.contains(anchor) || !spills_now(anchor)) continue;
      if (next.insert(anchor)) added.push_back(anchor);
      stack.push_back(anchor);
    }
  }

  // The arrays whose areas still hold a cell another array's spill gave up,
  // into `next` and `added`, and onto `stack`: their areas overlapped (one
  // kept its area emptied on a cycle while the other spilled there, or the
  // file gave both the cell), and each is evaluated again to fill the cell,
  // as a run meeting its area alone would. An array on a cycle holds its
  // area emptied already.
  void given_up_by_spills(const std::vector<CellKey>& cleared, FormulaMarks& next, std::vector<CellKey>& added,
                          std::vector<CellKey>& stack) {
    for (const CellKey& k : cleared) {
      if (holds_content(k)) continue;
      model_.sheets[k.sheet].array_ranges.each_covering(k.row, k.col, [&](const model::ArrayRanges::Anchored& a) {
        const CellKey anchor{k.sheet, a.first.row, a.first.col};
        if (next.contains(anchor) || !spills_into_emptied(anchor)) return;
        next.insert(anchor);
        added.push_back(anchor);
        stack.push_back(anchor);
      });
    }
  }

  // Whether a cell holds a formula or a value: one that does frees no area.
  bool holds_content(const CellKey& k) const {
    const model::CellMap& cells = model_.sheets[k.sheet].cells;
    const auto cell = cells.find(model::CellKey{k.row, k.col});
    return cell != cells.end() && (cell->second.formula || !cell->second.value.is_empty());
  }

  // Whether an array whose area still holds a cell another spill gave up is
  // evaluated again (given_up_by_spills).
  bool spills_into_emptied(const CellKey& anchor) const {
    if (fed_.contains(anchor) || held_.contains(anchor) || !state_.formulas.contains(anchor)) return false;
    if (!state_.cycle_cells.contains(anchor)) return true;
    // On a cycle before the run: only once the run evaluated it again.
    return std::any_of(lists_.blocked_spills.begin(), lists_.blocked_spills.end(),
                       [&](const auto& spill) { return spill.first == anchor; });
  }

  // Whether nothing now blocks the area the anchor's blocked spill meant to fill.
  bool spills_now(const CellKey& anchor) const {
    const auto known = blocked_now_.find(anchor);
    std::optional<CellRange> area;
    if (known != blocked_now_.end()) {
      area = known->second;
    } else if (const auto kept = state_.spill_areas.find(anchor); kept != state_.spill_areas.end()) {
      area = kept->second;
    }
    if (!area) return false;
    const std::optional<CellRange> filled =
        model_.sheets[anchor.sheet].array_ranges.range_of(model::CellKey{anchor.row, anchor.col});
    return !spill_area_blocked(anchor, normalized_range(*area), filled, model_, &lists_.held);
  }

  WaveOutcome finish() {
    if (!calculated_at_.empty()) {
      // A cell calculated after a wave put it on a cycle is no longer on it.
      size_t at = 0;
      std::erase_if(cycles_, [&](const model::CellAddress& a) {
        const size_t here = at++;
        const auto found = calculated_at_.find(CellKey{a.sheet, a.cell.row, a.cell.col});
        return found != calculated_at_.end() && found->second > here;
      });
    }
    if (ranges_) {
      ranges_->shelve();
    } else {
      state_.kept_indexes.forget(lists_.changed);
    }
    // A cell stored more than once may hold what it began with again.
    if (lists_.noting) {
      lists_.first_values.before_noting.insert(lists_.first_values.before_noting.end(), lists_.changed.begin(),
                                               lists_.changed.begin() + static_cast<ptrdiff_t>(lists_.first_noted));
    }
    sort_changed(lists_.changed);
    std::vector<CellKey> stored_again;
    if (lists_.noting) {
      for (size_t i = 1; i < lists_.changed.size(); ++i) {
        const model::CellAddress& a = lists_.changed[i];
        if (same_address(lists_.changed[i - 1], a) && (i < 2 || !same_address(lists_.changed[i - 2], a))) {
          stored_again.push_back(CellKey{a.sheet, a.cell.row, a.cell.col});
        }
      }
    }
    lists_.changed.erase(std::unique(lists_.changed.begin(), lists_.changed.end(), same_address),
                         lists_.changed.end());
    drop_returned(model_, lists_.changed, stored_again, lists_.first_values);
    WaveOutcome out;
    out.blocked = std::move(lists_.blocked_spills);
    out.evaluated = std::move(evaluated_);
    out.formed = reads_.formed();
    out.formed_many = reads_.formed_many();
    out.result = RecalcResult{std::move(lists_.changed), std::move(cycles_), std::move(lists_.limited),
                              initial_.cells - budget_->cells, initial_.bytes - budget_->bytes, budget_->ran_out};
    out.result.spill_feedback = spill_feedback_;
    out.result.stuck_elsewhere = stuck_elsewhere_;
    out.result.began_with = std::move(lists_.first_values);
    std::sort(restart_.begin(), restart_.end());
    restart_.erase(std::unique(restart_.begin(), restart_.end()), restart_.end());
    out.result.restart_areas = std::move(restart_);
    out.result.fed_from_start = std::move(fed_from_start_);
    return out;
  }

  model::WorkbookModel& model_;
  const EngineState& state_;
  WaveRequest& request_;
  std::shared_ptr<EvalBudget> budget_;
  const EvalBudget initial_;
  std::shared_ptr<EvalBudget> replayed_;
  RecalcLists lists_;
  std::vector<model::CellAddress> cycles_;
  model::CellFinger finger_;
  model::CellGrid grid_;
  FingerSource source_;
  // The caller's parts the crew's helpers run beside the end (end_beside).
  std::vector<std::function<void()>> end_parts_;
  std::function<void(size_t)> end_part_;
  BatchEvaluator beside_;
  // The wave goes side by side where it can (evaluate_in_order).
  bool beside_wide_ = false;
  std::vector<BatchOutcome> batched_;
  // The cells the turns of the slice taking them stored, and the ranges of
  // the formula asking.
  SpilledSince spilled_since_;
  ReferenceList references_;
  std::vector<AheadOutcome> ahead_;
  std::vector<model::CellValue> ahead_before_;
  // The outcome of a turn evaluated in order, made afresh each time, and
  // of one whose formula went ahead, which holds no value.
  EvalOutcome own_;
  EvalOutcome went_ahead_;
  LimitedCells local_stops_;
  LimitedCells& stopped_;
  std::optional<RangeCache> ranges_;
  // A thread for work done while a wave is ordered (WorkAhead): the crew's
  // own order the wave.
  base::JobCrew ahead_crew_{2};
  // The cells laid out while the wave was ordered, and for how many cells
  // in all (0: none).
  model::CellGrid grid_ahead_;
  uint64_t grid_ahead_cells_ = 0;
  // The wave to run: its cells and their entries, or its order.
  std::vector<CellKey> keys_;
  std::vector<FormulaEntry> entries_;
  std::shared_ptr<const Ordering> ordered_;
  // Formulas that formed a reference while evaluating, with the stops made
  // before them: one evaluated before a later stop may have read the
  // stopped cell's old value, and is evaluated again in a further wave.
  std::vector<std::pair<CellKey, uint64_t>> formed_;
  // The same for cells computed after such a formula read them.
  FormedReads reads_;
  // Cells given a cycle's value that may form references, with where the
  // run stood once their round's cycles held their values.
  std::vector<std::pair<CellKey, uint32_t>> cycled_;
  // Where `cycles_` stood when each cell was last calculated: one calculated
  // after a wave put it on a cycle is no longer on it.
  cmx::FlatHashMap<CellKey, size_t> calculated_at_;
  // The stores from when formed references are first met on: a cell they
  // have evaluated again may end where it began, and is then not reported.
  // The anchors whose areas earlier waves changed, and the spilled cells
  // those waves stored.
  cmx::FlatHashSet<CellKey> resized_;
  // How many of the wave's spill stores had landed when each formula last
  // read its cells, for those that read after the first.
  ReadStores read_after_{state_.formulas};
  std::vector<CellKey> spilled_;
  // The areas the spills this run evaluated meant to fill where blocked,
  // by anchor (absent: not blocked), from the first `blocked_seen_` of the
  // lists' entries, those areas by sheet.
  size_t blocked_seen_ = 0;
  cmx::FlatHashMap<CellKey, std::optional<CellRange>> blocked_now_;
  cmx::FlatHashMap<uint32_t, SheetDependents> blocked_index_;
  bool spill_feedback_ = false;
  int wave_ = 0;
  // The cells the waves so far left unresolved (a cell may come more than
  // once), and whether a later wave's cycles met them (reads_earlier_stuck).
  std::vector<CellKey> stuck_;
  bool stuck_elsewhere_ = false;
  // The cells whose last wave left them unresolved: a later wave that reads
  // one without deciding it again holds it unresolved in its first round.
  CellKeySet held_;
  // The arrays put on a cycle for feeding their own spills: the run
  // evaluates them no more.
  cmx::FlatHashSet<CellKey> fed_;
  // Those of them that spilled from where their cycles start.
  std::vector<CellKey> fed_from_start_;
  std::vector<CellKey> evaluated_;
  // Of each array spilled in the run, whether it stood where a cycle's
  // area starts before its first spill (cycle_areas.h); and the arrays
  // cycles met away from there.
  cmx::FlatHashMap<CellKey, bool> started_;
  std::vector<CellKey> restart_;
};

}  // namespace

WaveOutcome run_waves(model::WorkbookModel& model, const EngineState& state, WaveRequest request) {
  // An edit that reached no formula has nothing to evaluate, and a run after
  // an edit keeps the stops it was given: the run's set-up would be all it
  // costs (the edit of a plain value, and its undo).
  if (request.after_edit && request.keys.empty() && !request.ordered) return WaveOutcome{};
  return WaveRun(model, state, request).run();
}

RecalcResult run_and_note(model::WorkbookModel& model, EngineState& state, WaveRequest request,
                          std::vector<CellKey>* evaluated) {
  request.stopped = &state.limited;
  // The cells evaluated matter to take them off the cycles listed, and to
  // the caller that asks for them.
  request.note_evaluated = evaluated != nullptr || !state.cycle_cells.empty();
  WaveOutcome run = run_waves(model, state, std::move(request));
  RecalcResult& result = run.result;
  state.budget_ran_out = result.budget_ran_out;
  for (const auto& [anchor, area] : run.blocked) {
    if (state.formulas.contains(anchor)) set_spill_area(state, anchor, area);
  }
  rebuild_array_range_index(state, model.sheets);
  state.areas_dropped = false;
  note_formed_reads(state, run.formed, run.formed_many);
  // The cells on cycles are the workbook's, whichever cells this run
  // evaluated: a cycle that an edit did not reach is listed as well, as a
  // whole recalculation lists it.
  for (const CellKey& k : run.evaluated) state.cycle_cells.erase(k);
  for (auto it = state.cycle_cells.begin(); it != state.cycle_cells.end();) {
    auto here = it++;
    if (!state.formulas.contains(*here)) state.cycle_cells.erase(here);
  }
  for (const model::CellAddress& a : result.cycles) state.cycle_cells.insert(CellKey{a.sheet, a.cell.row, a.cell.col});
  if (evaluated != nullptr) *evaluated = std::move(run.evaluated);
  std::vector<CellKey> all(state.cycle_cells.begin(), state.cycle_cells.end());
  std::sort(all.begin(), all.end());
  result.cycles.clear();
  for (const CellKey& k : all) result.cycles.push_back(address_of(k));
  return std::move(result);
}

RecalcResult after_first(const model::WorkbookModel& model, const RecalcResult& first, RecalcResult second) {
  std::vector<model::CellAddress> changed;
  std::set_union(first.changed.begin(), first.changed.end(), second.changed.begin(), second.changed.end(),
                 std::back_inserter(changed), [](const model::CellAddress& a, const model::CellAddress& b) {
                   return model::address_less(a, b);
                 });
  // A cell the first run moved, as a spill it then gave up, and the second
  // put back is no change.
  if (!first.began_with.noted.empty()) {
    std::vector<model::CellAddress> both;
    std::set_intersection(first.changed.begin(), first.changed.end(), second.changed.begin(), second.changed.end(),
                          std::back_inserter(both), [](const model::CellAddress& a, const model::CellAddress& b) {
                            return model::address_less(a, b);
                          });
    std::vector<CellKey> stored_again;
    stored_again.reserve(both.size());
    for (const model::CellAddress& a : both) stored_again.push_back(CellKey{a.sheet, a.cell.row, a.cell.col});
    drop_returned(model, changed, stored_again, first.began_with);
  }
  second.changed = std::move(changed);
  second.began_with = {};
  second.budget_cells += first.budget_cells;
  second.budget_bytes += first.budget_bytes;
  return second;
}

}  // namespace cmx::formula
