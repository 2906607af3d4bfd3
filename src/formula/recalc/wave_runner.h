// The state of one run of recalculation waves (wave_run.h) and the steps
// it takes: set-up and the loop of waves in wave_run.cpp, the work done while
// a wave is ordered in wave_work_ahead.cpp, the formulas' turns in
// wave_turns.cpp, cycles in wave_cycles.cpp, the next wave's cells in
// next_wave.cpp and what the run reports in wave_results.cpp.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/hash_tables.h"
#include "formula/graph/answered_cells.h"
#include "formula/indexes/range_cache.h"
#include "formula/recalc/batch_evaluation.h"
#include "formula/recalc/budget_marks.h"
#include "formula/recalc/cell_eval.h"
#include "formula/recalc/cell_key_sort.h"
#include "formula/recalc/formed_reads.h"
#include "formula/recalc/read_stores.h"
#include "formula/recalc/spilled_since.h"
#include "formula/recalc/wave_outcomes.h"
#include "formula/recalc/wave_run.h"
#include "model/cell_finger.h"
#include "model/cell_source.h"

namespace cmx::formula {

// One run of waves over the model: run_waves makes one and runs it.
class WaveRun {
 public:
  WaveRun(model::WorkbookModel& model, const EngineState& state, WaveRequest& request);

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
  bool end_beside();

 private:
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
  static constexpr size_t kGridFormulas = 1024;
  static constexpr uint64_t kGridCellsPerFormula = 6;

  // Orders, evaluates and settles one wave; false when no further one runs.
  bool run_wave(int wave);

  // The wave's order: the one given for the first wave, else made from
  // the wave's cells into `made` (and kept in the state when asked for).
  std::shared_ptr<const Ordering> order_wave(int wave, const FormedEdges* edges, Ordering& made);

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


  void start_ahead(WorkAhead& ahead);

  // The fixed key ranges the wave's lookups and criteria will index: those
  // of index_ahead_cells cells or more that no cell of the wave can store
  // into (a formula stores into its own cell and the area right of and
  // below it that its array spills into), while they fit what the budget
  // may spend.
  std::vector<SheetRange> ranges_to_index_ahead(std::span<const CellKey> keys, std::span<const FormulaEntry> entries,
                                                uint64_t budget) const;

  void evaluate_in_order(const Ordering& placed);

  // Evaluates formulas before their turns where it can: a stretch that
  // reads only cells before it by key, in key order, or a slice of a batch
  // none of which reads another, on several threads.
  void start_side_by_side(const Ordering& placed, size_t i, OrderWalk& walk);

  // The outcome of the formula at `i`: taken from its evaluation ahead or
  // beside, not calculated when it reads a stopped cell, else evaluated now.
  Turn take_turn(const Ordering& placed, size_t i, const OrderWalk& walk);

  // A formula evaluated beside others finds its cell again when cells were
  // inserted or removed since (a spill into empty cells); where it read a
  // cell that the turns of its slice stored since, it counts as not
  // evaluated, and goes in its turn, as on one thread.
  void recheck_beside(const Ordering& placed, size_t i, const OrderWalk& walk, BatchOutcome& beside);

  // What the turn took of its budget, noted or checked against the marks.
  void trace_turn(const Turn& turn);

  void note_trace(int wave, const Ordering& placed);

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
  void settle_cycles(const Ordering& placed_first, const FormedEdges* edges);

  // Whether a wave after the first, with cycles of its own to decide, holds
  // a reader of a cell an earlier wave left unresolved (on a cycle, or
  // reading one) and does not evaluate again. Its passes take that cell for
  // a settled value, where one pass over every formula would find it
  // unresolved and decide the cycles it meets from there.
  bool reads_earlier_stuck(const Ordering& placed) const;

  // A cell the run leaves on a cycle: its value, and what the run notes of
  // it. `own_area`: an array whose cycle runs through its own area.
  void put_on_cycle(const CellKey& k, bool own_area);

  // The arrays this wave would evaluate again that read, directly or through
  // other formulas, what their own spills of earlier waves wrote: each
  // evaluation would move what the next one reads, so that the values left
  // would depend on how many waves ran. Each is put on a cycle at once, with
  // the area it spilled into (which a run of every formula then knows, and
  // orders as the cycle it is), is evaluated no more in this run, and its
  // readers and those of what its area gives up join this wave.
  void settle_fed_arrays();

  // What the cycle's cells that form references read once every value of
  // the wave is in place.
  void evaluate_cycled();

  // The next wave's cells: the dependents of what the wave's spills changed,
  // and the formulas that read a cell before it was stopped or computed.
  // False when there are none, or past the last wave (which leaves them
  // not calculated).
  bool next_wave(int wave);

  // The formulas that read a cell the wave's spills changed before its last
  // store landed, into `next`, `added` and `stack`: one ordered after an
  // anchor whose area the order did not know yet read its spill already,
  // and is not evaluated again. Where the budget ran out or cells were
  // stopped, every reader is, as the budget's accounting follows that road.
  void readers_before_stores(FormulaMarks& next, std::vector<CellKey>& added, std::vector<CellKey>& stack);

  // The anchors whose spill was blocked when last evaluated (in this run or
  // before it) and that a cell the wave's spills emptied now lets spill, into
  // `next` and `added`, and onto `stack`, whose readers follow them: a spill
  // that shrank or moved frees the area of one blocked by it, as an
  // evaluation after it would have found.
  void blocked_by_emptied(FormulaMarks& next, std::vector<CellKey>& added, std::vector<CellKey>& stack);

  // The arrays whose areas still hold a cell another array's spill gave up,
  // into `next` and `added`, and onto `stack`: their areas overlapped (one
  // kept its area emptied on a cycle while the other spilled there, or the
  // file gave both the cell), and each is evaluated again to fill the cell,
  // as a run meeting its area alone would. An array on a cycle holds its
  // area emptied already.
  void given_up_by_spills(const std::vector<CellKey>& cleared, FormulaMarks& next, std::vector<CellKey>& added,
                          std::vector<CellKey>& stack);

  // Whether a cell holds a formula or a value: one that does frees no area.
  bool holds_content(const CellKey& k) const;

  // Whether an array whose area still holds a cell another spill gave up is
  // evaluated again (given_up_by_spills).
  bool spills_into_emptied(const CellKey& anchor) const;

  // Whether nothing now blocks the area the anchor's blocked spill meant to fill.
  bool spills_now(const CellKey& anchor) const;

  WaveOutcome finish();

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
  cmx::FlatHashMap<CellKey, std::optional<model::CellRange>> blocked_now_;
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

}  // namespace cmx::formula
