// Formulas of one batch of an ordering (none reads another) evaluated side by
// side on several threads, each against a copy of the recalculation's shared
// budget, for the recalculation to take in order as if it had evaluated them
// one by one: an outcome stands only where that budget, as the formulas
// before it leave it, would have paid every charge the evaluation made
// (recalc.cpp evaluates any other again). Formulas reading ranges big enough
// for the range cache go in slices only, looking into it (cache_looks.h), and
// stand only where their turns find the cache giving the same. The results,
// lists and budgets are the same on any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/parallel_jobs.h"
#include "formula/graph/engine_state.h"
#include "formula/indexes/cache_looks.h"
#include "formula/recalc/cell_eval.h"
#include "formula/recalc/recalc.h"
#include "model/cell_finger.h"
#include "model/cell_source.h"
#include "model/workbook.h"

namespace cmx::formula {

class RangeCache;

// The model as formulas read it, searched from where the last read or store
// ended: a formula reads the cells near the ones before it. The finger moves
// on every read, so a thread evaluating beside another needs its own.
class FingerSource final : public model::ModelCellSource {
 public:
  FingerSource(const model::WorkbookModel& model, model::CellFinger& finger)
      : ModelCellSource(model), finger_(&finger) {}

  model::CellValue cell_value(uint32_t sheet, const model::CellRef& cell) const override {
    return peek_cell_value(sheet, cell);
  }
  const model::CellValue& peek_cell_value(uint32_t sheet, const model::CellRef& cell) const override {
    return finger_->value(sheet, model::CellKey{cell.row, cell.col});
  }

 private:
  model::CellFinger* finger_;
};

// What one thread evaluating beside others reads through: a finger of its
// own on the grid, the source over it, and its copy of the shared budget.
// Set up once for all the formulas that thread takes.
struct BesideReader {
  BesideReader(model::WorkbookModel& model, const model::CellGrid* grid)
      : finger(model.sheets), source(model, finger), copy(std::make_shared<EvalBudget>()) {
    finger.use_grid(grid);
  }
  BesideReader(const BesideReader&) = delete;
  BesideReader& operator=(const BesideReader&) = delete;

  model::CellFinger finger;
  FingerSource source;  // reads through `finger`, so neither moves
  std::shared_ptr<EvalBudget> copy;
};

// How a tree may be evaluated beside others, the most demanding of its
// parts: at any cell of its shape it reads ranges each of one size
// wherever it stands, and calls nothing that forms references, reads a
// clock or a name, or shares state across formulas. Its evaluation then
// depends on the cells it reads alone, and, where a range is big enough
// for the range cache, on what the cache holds, which a helper thread
// only looks into. kDynamic marks a tree calling LET or an array function
// beside the built-ins: as an array formula, whatever area it had, it may
// spill, so it goes in a slice, whose spills land in their turns, never
// piped or ahead.
enum Beside : uint8_t { kPlain = 1, kNever = 2, kLooking = 3, kHow = 3, kDynamic = 4 };

// A batch is evaluated this many formulas at a time, their outcomes held
// until they are taken in order; tests lower it.
inline size_t batch_slice_cells = 4'096;

// What a formula evaluated beside others took from its copy of the shared
// budget.
struct BatchOutcome {
  EvalOutcome outcome;
  uint64_t cells = 0;
  uint64_t bytes = 0;
  bool evaluated = false;  // else evaluated in order, as any formula
  bool ran_out = false;
  // The formula's own cell, found while its row was at hand: storing the
  // value then needs no search (no cell is inserted or removed before, as
  // every formula of the batch stores a value into its own cell).
  model::SheetCell* cell = nullptr;
  // Its value went into that cell beside the others (the outcome's value
  // moved there), which held `before`: taken in order, the store is done;
  // evaluated again in order, `before` goes back first.
  bool stored = false;
  // Whether that store changed the cell's value, decided while both values
  // are at hand: the turn taking it then need not read the cell again.
  bool changed = false;
  model::CellValue before;
  // What it took from the range cache, for its turn to check and ask again.
  CacheLooks looks;
};

// What a formula evaluated ahead of its turn, in the order of the keys,
// took of its copy of the shared budget, and whether its value changed its
// cell.
struct AheadOutcome {
  uint32_t cells = 0;
  uint32_t bytes = 0;
  bool changed = false;
  // An array formula whose one value went into its own cell.
  bool own_cell = false;
};

class BatchEvaluator {
 public:
  ~BatchEvaluator();
  // `cached_from`: the fewest cells of a range the recalculation's range
  // cache takes (RecalcOptions::min_cached_cells).
  BatchEvaluator(model::WorkbookModel& model, const EngineState& state, std::optional<double> now,
                 uint64_t cached_from);

  // Whether batches go side by side at all: threads to spare, and ranges
  // the range cache takes from its usual sizes only.
  bool active() const { return active_; }
  // Whether stretches go ahead in the order of their keys instead: with
  // few threads, where reading cells near each other gains more.
  bool goes_ahead() const { return ahead_; }
  // The crew, idle between runs: the wave's ordering and the search for
  // readers of spilled cells run on it too.
  base::JobCrew& crew() { return crew_; }

  // Evaluates the formulas of placed.order[from, to) that may go beside the
  // others, each against `budget` as it stands before the first of them,
  // holding back what its position in the order holds back; out[i - from]
  // for each. Array formulas go too, their outcomes (spills included) held
  // for their turns, which place them: a formula after one whose turn
  // changed a cell it read is evaluated again in its own turn
  // (SpilledSince). The slice ends at the first array formula that does not
  // go beside the others (`to` moves before it, or past it when it comes
  // first), which may spill into what the formulas after it read; it may
  // also end before a formula whose looks into the range cache miss, for
  // its turn to make what they lack. False, with every cell as it was, when
  // too few may go beside the others for a second thread to take part:
  // those go in order (only the first few, `to` moving before the others,
  // where formulas that would look into the range cache are held from it:
  // the slice after them looks again). out[i - from] holds each formula's
  // outcome; `out` only grows, any outcomes past the slice's are stale.
  bool evaluate(const Ordering& placed, uint32_t from, uint32_t& to, const EvalBudget& budget,
                std::vector<BatchOutcome>& out);

  // Starts the crew on the formulas of placed.order from `from`, inside
  // placed.batches[batch], and of the batches after it while each follows
  // the one before and every formula of it may go beside the others: each
  // batch once the one before it is evaluated, storing each value in its
  // cell, while the calling thread takes them in order. The crew runs ahead
  // of the turns by a window of outcomes (piped_cells, and no more than
  // batch_slice_cells for formulas looking into the range cache), each
  // outcome held at out[slot(i - from)] until its turn, so that one piping
  // goes on through many windows (windows_ of them) and the helpers seldom
  // wait for another to start. The end of the formulas going,
  // or `from` when they cannot go so (a formula of the first batch may not
  // go beside others, a preview journals, no helper thread): the caller then
  // evaluates the batch in slices.
  uint32_t pipe(const Ordering& placed, uint32_t from, size_t batch, const EvalBudget& budget,
                std::vector<BatchOutcome>& out);
  bool piping() const { return pipe_ != nullptr; }
  // Whether formulas looking into the range cache are piped, all of them
  // before `end` (the end of their batch): a turn evaluating one of them
  // anew need not stop the others, as none of them reads it.
  bool piping_within(uint32_t end) const;
  // Waits until the formula at `i` of those piped is evaluated, evaluating
  // the pieces before it that no helper took yet.
  void await(uint32_t i);
  // Ends the piping: stops the crew once the pieces it works on are done,
  // then puts back every value stored at `keep_to` or after, which read
  // values that may still change; those formulas count as not evaluated.
  // The end of the formulas whose outcomes the window still holds (none
  // past it was evaluated); without a piping, the largest end.
  uint32_t stop_pipe(uint32_t keep_to);
  // Where the outcome of the formula `x` places after the first of the
  // latest slice or piping is held in `out`: a piping reuses the places of
  // outcomes whose turns are taken.
  size_t slot(size_t x) const { return ring_ == 0 ? x : x % ring_; }

  // Puts back the value a formula stored beside the others, to evaluate it
  // again in order.
  static void unstore(BatchOutcome& beside);

  // Whether placed.order holds at least `enough` formulas that look into
  // the range cache.
  bool looks_at_least(const Ordering& placed, size_t enough);

  // The end of the stretch of placed.order from `from` whose formulas may
  // go ahead of their turns: those that may go beside others and answer
  // from no lookup's range.
  uint32_t ahead_stretch(const Ordering& placed, uint32_t from);

  // Evaluates placed.order[from, to), whose keys' order is as good as
  // theirs (placed.keys_in_order), in the order of their keys (each reads
  // the cells beside the ones the formula before read), each against
  // `budget` as it stands with the reserve its place in the order holds
  // back, storing each value in its cell. True when each gave what it gives
  // in its turn: none hit a limit or paid beyond its own share, and
  // `budget` pays them all. Otherwise false, with every cell as it was.
  bool evaluate_ahead(const Ordering& placed, uint32_t from, uint32_t to, const EvalBudget& budget,
                      std::vector<AheadOutcome>& out, std::vector<model::CellValue>* kept_before = nullptr);

  // Whether the formula evaluated beside others gave what it gives in
  // order, where `budget` is the shared budget as the formulas before it in
  // the order leave it: it hit no limit, and paid each charge from its own
  // share and what `budget` holds.
  static bool stands(const BatchOutcome& beside, const EvalBudget& budget);
  // Whether the array formula evaluated beside others would fill more than
  // its own cell, or had its area cut: in order it may write cells the
  // formulas after it read, which then go in order too.
  static bool reshapes(const BatchOutcome& beside);

  // Cells are found in `grid` (null: none), which must describe the sheets
  // as they stand whenever a batch or stretch is evaluated.
  void use_grid(const model::CellGrid* grid) {
    if (grid_ != grid) grid_ = grid;
  }
  // Formulas reading big ranges go beside others in slices, looking into
  // `ranges` (null: they go in order); their turns replay what they took
  // (RangeCache::replay) before they stand.
  void use_ranges(RangeCache* ranges) { ranges_ = ranges; }

 private:
  // `looking`: a formula that looks into the range cache may go too.
  // `spilling`: an array formula whose area may grow may go too, its
  // outcome held for its turn to place (a slice's; a piping stores as it
  // goes, and a spill would move cells the helpers read).
  bool eligible(const CellKey& k, const FormulaEntry& entry, bool looking = false, bool spilling = false);
  // How the shape may go beside others (goes_beside), worked out once.
  static uint8_t beside_of(const FormulaShape& shape);
  // Whether the formula's shape reads a range big enough for the range cache.
  static bool looks(const FormulaEntry& entry);
  // Whether the formula is an array formula, whose result may fill more
  // than its own cell.
  bool writes_beyond(const CellKey& k) const;
  // Evaluates the formula at `i` against a copy of `budget` as its place
  // in the order leaves it, storing its value when `store`.
  void evaluate_one(const Ordering& placed, uint32_t i, const EvalBudget& budget, bool find_cell, bool store,
                    BesideReader& reader, BatchOutcome& o);
  // Evaluates the first formula of each looking shape of `picked` on this
  // thread, before the helpers, taking those whose looks hold off `picked`;
  // at the first that misses, the slice ends before it, or, after many such
  // ends in a row, its looking formulas go in order (`whole` then turns
  // false). False when too few are left for a second thread.
  bool probe_looks(const Ordering& placed, uint32_t from, uint32_t& to, const EvalBudget& budget, bool& whole,
                   bool store, std::vector<uint32_t>& picked, std::vector<BatchOutcome>& out);
  // Whether the first formula of each looking shape of placed.order[from,
  // to), evaluated on this thread, finds what it looks for in the range
  // cache, which it opens to looks.
  bool looks_hold(const Ordering& placed, uint32_t from, uint32_t to, const EvalBudget& budget);
  struct Pipe;
  // One formula piped, holding the range cache's gate while it looks.
  void piped_one(Pipe& pipe, uint32_t i, BesideReader& reader);
  void work_pipe(Pipe& pipe, size_t lane);
  void work_lane(Pipe& pipe, size_t lane);
  void evaluate_piece(Pipe& pipe, size_t piece, BesideReader& reader);
  // Notes how many formulas of the piece, whose turns are taken, the
  // helpers missed.
  static void pass_piece(Pipe& pipe, size_t p);
  // Fetches the outcome a few turns after the one at `i` to this thread.
  static void fetch_ahead(Pipe& pipe, uint32_t i);

  // What the helpers read at every formula, set before they start, on a
  // line of its own: the calling thread writes the fields after it at every
  // turn, and a line shared with them would pass from core to core.
  alignas(64) model::WorkbookModel& model_;
  const EngineState& state_;
  std::optional<double> now_;
  base::JobCrew crew_;
  bool active_ = false;
  bool ahead_ = false;
  RangeCache* ranges_ = nullptr;
  alignas(64) const model::CellGrid* grid_ = nullptr;
  // Slices in a row ended early by a probe that missed.
  uint32_t warmings_ = 0;
  std::unique_ptr<Pipe> pipe_;
  // The outcomes the latest piping held at once (0: a slice, one place each).
  size_t ring_ = 0;
  // How many windows long the next piping may be: one after a piping a turn
  // stopped (one started again so looks no further ahead than a window),
  // twice as many after each that ran to its end.
  size_t windows_ = 1;
  // What the pipings so far took, measured: the crew's evaluations, and
  // the calling thread's own taking of the outcomes in order (its waits
  // left out). A piping wakes no more helpers than keep pace with it.
  struct Pace {
    uint64_t evaluated = 0;
    uint64_t evaluated_ns = 0;
    uint64_t taken = 0;
    uint64_t taken_ns = 0;
  };
  Pace pace_;
  // What the cells of a stretch evaluated ahead held, to put back: kept
  // from one stretch to the next.
  std::vector<std::pair<model::SheetCell*, model::CellValue>> before_ahead_;
  // The outcome each formula of a stretch is evaluated into.
  EvalOutcome ahead_outcome_;
};

// The most outcomes one piping holds at once, the window the crew runs
// ahead of the turns by; tests lower it (below two helpers' shares, nothing
// is piped).
inline size_t piped_cells = 8'192;

// Whether formulas looking into the range cache go piped, helpers looking
// while the calling thread takes turns; off, they go in slices, which the
// calling thread does not change beside them. A turn that only asks again
// what its formula was given goes beside the helpers: it must move nothing
// they read, so the cache's tables answer a key they hold without growing.
inline bool pipe_looking_formulas = true;

// A piping goes no further than this many of its windows.
inline constexpr size_t kMostWindowsPiped = 64;

// From this many threads batches go side by side rather than ahead.
inline constexpr unsigned kSideBySideThreads = 3;

}  // namespace cmx::formula
