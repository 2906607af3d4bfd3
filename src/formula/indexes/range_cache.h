// RangeCache: what one recalculation learns from the big ranges its formulas
// read, so that many formulas over one range read it once: running folds of
// ranges (the sums, counts and extremes of the number collectors), indexes
// of the values a range holds, the answers of conditional aggregates, and a
// columnar copy of the cells that readers need at random. It stays true to
// the workbook by replaying the stores the recalculation logs as changed:
// they update the copy, and drop (or, for a fold, cut back to the rows above
// the store) what was derived from the cells they change. A running total so
// extends the fold of the row above instead of reading its range again.
//
// Every answer equals what reading the cells one by one gives: cells pass the
// read check, folds run in row-major order from the same starting values, and
// nothing else is assumed about the values.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/functional/function_ref.h"
#include "base/hash_tables.h"
#include "formula/eval/evaluator.h"
#include "formula/indexes/cache_looks.h"
#include "formula/indexes/kept_indexes.h"
#include "formula/indexes/look_gate.h"
#include "formula/indexes/match_answer.h"
#include "formula/indexes/range_fold.h"
#include "formula/indexes/value_index.h"
#include "model/cell_address.h"
#include "model/cell_finger.h"
#include "model/workbook.h"

namespace cmx::formula {

class CellColumns;
class PendingScans;
class SharedCalls;

inline PaidRange paid_range(const SheetRange& r) {
  return PaidRange{r.sheet, r.start.row, r.start.col, r.height, r.width};
}

// How many indexes made ahead (RangeCache::offer_ahead) questions took, in
// all: tests read it to know that the road was taken.
inline std::atomic<uint64_t> indexes_taken_ahead{0};

// Smaller reads go the general way: copying their cells costs more than
// reading them.
inline constexpr uint64_t kMinCachedRangeCells = 64;
// Exact lookups go through the cache from here: a small table's index is
// made once and serves every lookup into it.
inline constexpr uint64_t kMinCachedLookupCells = 16;
// The values the indexes kept at once may hold, in all.
inline constexpr uint64_t kMaxIndexedCells = 8'000'000;
// Positions visited are read where they stand while those read so in one
// recalculation number fewer than a range's cells over this; past it the
// range's columns are copied.
inline constexpr uint64_t kCopyAfterVisits = 16;
// Wider reads (whole rows, wide tables) go the general way.
inline constexpr uint64_t kMaxCachedRangeWidth = 64;
// Cells, candidates for extremes and errors a slid window holds at most.
inline constexpr uint64_t kMaxSlidCandidates = 1 << 20;

// The Number cells of a range in ascending order, as the order statistics
// sort a list read cell by cell, and the first Error cell (row-major), which
// ends such a read.
struct SortedNumbers {
  std::vector<double> ascending;
  std::optional<model::CellErrorCode> error;
};

// Positions of a range ordered by the Number cells a second range of the
// same shape holds there, with running counts and sums of a third range's
// cells in that order: a comparison with a number holds for one run of the
// order, and a run's count and sum are two subtractions.
struct OrderedPositions {
  uint64_t base = 0;               // positions it was made from, Number cells there or not
  std::vector<double> keys;        // the Number cells, ascending (equal ones by position)
  std::vector<uint32_t> positions;  // where each stands
  // With a value range, one more entry than keys: before each place, the
  // Number cells of the value range and those of them that are not -0.
  std::vector<uint32_t> numbers;
  std::vector<uint32_t> plain;
  // The running sums from +0 of those Number cells: over every place when
  // every partial sum of these numbers is exact (`exact`), so that a run's
  // sum is a difference equal to the one folded in row-major order; else
  // over the places from the first whose positions ascend, where the
  // running sum is that fold itself. One more entry than places covered.
  std::vector<double> sums;
  bool exact = false;
  // With `exact`: the numbers are multiples of 2^scale whose magnitudes add
  // up to `units` times it (below 2^53), so that a number joining keeps the
  // sums exact when the same holds with it.
  int scale = 0;
  double units = 0;
  // The places from the first whose positions ascend (keys that ascend down
  // the rows, as dates in a ledger do), and the smallest and largest Number
  // cells of the value range before each of them, the first of equals.
  uint32_t ascending = 0;
  std::vector<double> mins;
  std::vector<double> maxs;
  // The value range's Error cells at the positions, ascending by position.
  struct Error {
    uint32_t position;
    uint32_t place;
    model::CellErrorCode code;
  };
  std::vector<Error> errors;
  // The one of them at the earliest place.
  std::optional<Error> earliest_error;
};

// What a function keeps for a question asked again over ranges grown by
// rows, beyond a MatchAnswer: its own accumulators, grown by the new rows.
struct RunningState {
  virtual ~RunningState() = default;
};

class RangeCache {
 public:
  // `stores` is the recalculation's list of changed cells, read as it grows.
  // Indexes come from `shelf` when it keeps them, and go back with shelve().
  RangeCache(const model::WorkbookModel& model, const std::vector<model::CellAddress>& stores,
             uint64_t min_cells = kMinCachedRangeCells, KeptIndexes* shelf = nullptr);
  RangeCache(const RangeCache&) = delete;
  RangeCache& operator=(const RangeCache&) = delete;
  ~RangeCache();

  // Whether a read of the range (clipped) goes through the cache.
  bool holds(const SheetRange& range) const { return holds(range, min_cells_); }
  // The fewest cells a read must cover to go through the cache.
  uint64_t min_cells() const { return min_cells_; }
  // Whether the cache can watch the range for stores (watch()): it may be
  // of any size the cache takes, and holds none of the cells passed over.
  bool watches(const SheetRange& range) const { return holds(range, 1); }
  // Watches the ranges, each of which watches(), for stores from now on;
  // the stamp to give unchanged_since().
  uint64_t watch(std::span<const SheetRange> ranges, uint64_t& work);
  // Whether no store into the watched ranges came after `stamp`.
  bool unchanged_since(std::span<const SheetRange> ranges, uint64_t stamp, uint64_t& work);
  // The stamp of the stores replayed so far.
  uint64_t stamp() const { return seq_; }
  // The values of calls this recalculation shares (shared_calls.h), when
  // it shares them.
  SharedCalls& shared_calls();
  // The sheets are searched from where `finger` (over the same model, and
  // forgotten after any insertion or removal of a cell, as a recalculation's
  // own finger is) last was: a column of running windows reads a row below
  // the one read before. Null: every read descends the cell map.
  void walk_with(model::CellFinger* finger) { finger_ = finger; }
  // About how many formulas the recalculation evaluates: the calls the
  // shared values' table notes, made room for when it is first used.
  void expect_formulas(size_t formulas) { expected_formulas_ = formulas; }
  bool shares_calls() const { return shares_calls_; }
  void share_calls(bool on) { shares_calls_ = on; }
  // While set, a range holding any of these cells is read the general way,
  // through the source, which must see each of its reads.
  void pass_over(const CellColumns* cells) { passed_over_ = cells; }
  // The same for an exact lookup's search.
  bool holds_for_lookup(const SheetRange& range) const {
    return holds(range, std::min(min_cells_, kMinCachedLookupCells));
  }
  // While set (with pass_over), a search down one column may still go
  // through the cache when it then shows the source, through note_scan(),
  // the pending cells its scan cell by cell reads.
  void scan_through(const PendingScans* scans) { scans_ = scans; }
  // Whether a search from the first cell of the range goes through the
  // cache, telling note_scan() what its scan reads.
  bool holds_for_scan(const SheetRange& range) const { return holds_for_lookup(range) || scans_pending(range); }
  // Whether the range is a column holding pending cells that such a search
  // goes through the cache.
  bool scans_pending(const SheetRange& range) const;
  // Reads through ctx's source what a scan of the range's cells from
  // position `first` to `last` reads of the cells not yet settled.
  void note_scan(const SheetRange& range, uint64_t first, uint64_t last, const EvalContext& ctx) const;

  // Every method below takes a range that holds() and adds the work it did
  // (cells copied, visited or looked up) to `work`. Nothing they return
  // refers into the cache.

  RangeFold fold(const SheetRange& range, uint64_t& work);
  // The range's fold from the folds of every window ending at its last
  // row, made from the bottom up once windows with two first rows were
  // asked for: a column of counts or extremes down to a fixed last row
  // reads each row once. The sums come from there only when every partial
  // sum is exact (whole numbers of small enough magnitude), and are NaN
  // without `summed`. Absent when fold() answers.
  std::optional<RangeFold> tail_fold(const SheetRange& range, bool summed, uint64_t& work);
  // The fold but for its sum (NaN) of a window of the columns of the one
  // asked before it, whose first row it moved down (sliding a row apart,
  // down to a fixed last row) with no store into either since: from that one's counts,
  // extremes and errors by the rows that left and the rows that came, so a
  // column of such windows costs its rows once. Absent where that window
  // cannot be had so, or folding the windows anew would cost too much of
  // what they save (fold() answers).
  std::optional<RangeFold> slid_fold(const SheetRange& range, uint64_t& work);
  // The counts alone (numbers and cells that are not Empty; the rest of the
  // fold as an empty range's, the sum NaN) of a window of the columns of
  // one whose counts were asked for or noted lately, with no store into that
  // one since, from its counts by the rows either end gained or left: counts
  // add in any order, so windows sliding or growing either way cost the rows
  // they move. Absent where no such window is near enough, and for a
  // window from the first row of the one near (fold() keeps its marks).
  std::optional<RangeFold> slid_counts(const SheetRange& range, uint64_t& work);
  // Notes the counts of a window folded otherwise, for slid_counts().
  void note_counts(const SheetRange& range, const RangeFold& fold);
  // The fold of a window from the first row and over the columns of the
  // one fold() answered last, ending no higher, with no store since: a
  // column of running windows extends its marks a row a formula without
  // the searches of the three above, which answer it the same.
  std::optional<RangeFold> running_fold(const SheetRange& range, uint64_t& work);
  // Calls fn(position, value) for every cell of the range that is not Empty,
  // row-major; position counts row-major from the range's first cell.
  void for_each_filled(const SheetRange& range, uint64_t& work,
                       absl::FunctionRef<void(uint32_t, const model::CellValue&)> fn);
  // Calls fn(value) for the cell at each position, ascending, in turn;
  // Empty where no value is stored.
  void visit_positions(const SheetRange& range, std::span<const uint32_t> positions,
                       uint64_t& work, absl::FunctionRef<void(const model::CellValue&)> fn);
  // The distinct values of the range and where they stand; valid until the
  // next call on the cache.
  const ValueIndex& index(const SheetRange& range, uint64_t& work);

  // An index made before its range's first question (while a wave is
  // ordered, on a thread otherwise idle), and the work the walk that made it
  // counted: index() takes it where it would walk the same cells, adding
  // that work, so that the question costs what it would have.
  struct IndexAhead {
    SheetRange range;
    std::unique_ptr<ValueIndex> index;
    uint64_t work = 0;
    size_t stores_from = 0;  // the recalculation's stores when it was offered
  };
  // Made from `model`'s cells as index() walks them. Reads the model only:
  // no cell may be stored or inserted while it runs.
  static IndexAhead index_ahead(const model::WorkbookModel& model, const SheetRange& range);
  // Hands indexes made ahead over to the questions to come. Every cell of
  // their ranges must stay as it was when they were made until they are
  // offered; one that a store reaches after that is dropped at its question,
  // and drop_ahead() drops those not taken.
  void offer_ahead(std::vector<IndexAhead> made);
  void drop_ahead() { ahead_.clear(); }

  // The index of a range of the same columns holding `range`, which the
  // windows of those columns share (windows to a fixed last row, windows
  // sliding down a row apart, running ones), and where the range's first
  // cell stands in it; null until a second window of those columns is
  // asked for (one range asked again keeps its own index, which an edit's
  // recalculation may find kept), and when the indexes are full. It grows
  // down by the rows a window adds and is made anew, reaching higher, for a
  // window above it. Valid until the next call on the cache.
  const ValueIndex* window_index(const SheetRange& range, uint64_t& work, uint32_t& offset);

  // The index of one row's cells, for exact lookups along a row too wide
  // for the columns the cache copies (HLOOKUP's first row): a range grown
  // by columns, as a lookup filled to the right reads, adds only its new
  // cells. Null when a cell of the row is read the general way; valid
  // until the next call on the cache.
  const ValueIndex* row_index(const SheetRange& line, uint64_t& work);

  // The range's numbers sorted; a range asked again keeps its copy until a
  // store into it, so many order statistics over one range sort it once.
  std::shared_ptr<const SortedNumbers> sorted(const SheetRange& range, uint64_t& work);

  // An answer kept under `key` for the ranges it read; absent when none is
  // kept or a store into one of the ranges has come since.
  // At the end of the recalculation: hands the indexes still true to the
  // model to the shelf, and drops those of the shelf that the stores made
  // stale.
  void shelve();

  // While a helper thread evaluates beside others (CacheLooks::current()),
  // index() and recall() answer only from what the cache holds as it is,
  // noting what they gave; every other question is missed. The calling
  // thread opens the cache to looks before the helpers start and changes
  // nothing until they end.
  void open_for_looks();
  // Whether looks paid lately: few of them fell through at their turns.
  bool looks_pay();
  // Counts formulas whose looks missed as fallen through.
  void note_missed(uint64_t missed);
  // At the formula's turn: whether the cache, as it stands now, gives every
  // answer the looks noted with the same work; if so they are asked again,
  // changing the cache as the formula evaluated in its turn would have.
  // Otherwise nothing changes.
  bool replay(const CacheLooks& looks);
  // The check replay() makes first, changing nothing.
  bool replay_check(const CacheLooks& looks) const;
  // What replay() asks again once the check holds.
  void replay_apply(const CacheLooks& looks);
  // Whether replay_apply(), after replay_check() held, changes nothing a
  // helper looks at: each question is answered as it was found, with
  // nothing kept or dropped.
  bool replay_keeps(const CacheLooks& looks) const;

  // While helpers look into the cache beside the calling thread's turns,
  // each holds the gate across its formula, and every change the calling
  // thread makes (a turn asking again what changes the cache, a formula
  // evaluated in order) waits for them: the gate while open, else null.
  LookGate* gate() { return gated_ ? &gate_ : nullptr; }
  void open_gate(bool on) { gated_ = on; }

  // With `rows`, also the height of the first range it was kept for.
  std::optional<MatchAnswer> recall(const std::string& key, uint64_t& work,
                                    uint64_t* rows = nullptr);
  void remember(std::string key, const MatchAnswer& answer, std::span<const SheetRange> ranges);

  // The state kept under `key`, absent when none is kept or a store into
  // one of the ranges it was kept for has come since. The caller grows it
  // in place and keeps it again with the ranges it now covers.
  std::shared_ptr<RunningState> running(const std::string& key, uint64_t& work);
  // `entries` is what the state holds, in the caller's measure (groups of
  // positions), counted against running_room().
  void keep_running(const std::string& key, std::shared_ptr<RunningState> state,
                    std::span<const SheetRange> ranges, uint64_t entries = 0);
  // The entries the running states kept may still grow by, in all.
  uint64_t running_room() const {
    return running_entries_ < kMaxRunningEntries ? kMaxRunningEntries - running_entries_ : 0;
  }

  // An order kept under `key`, absent when none is kept or a store into one
  // of its ranges has come since. `worth_making` tells whether the key was
  // asked for often enough to make the order: a second time, and after each
  // store that drops it twice as many times as before, so that stores
  // between the questions cannot make every question sort the range.
  std::shared_ptr<const OrderedPositions> ordered(const std::string& key, uint64_t& work,
                                                  bool& worth_making);
  // The order kept under `key` where it is held and true to the cells, else
  // null; unlike ordered(), asking changes nothing (no ask is counted, no
  // order taken from the shelf or dropped), and the work of a miss is not
  // counted: a question answered from an order held costs a few searches,
  // less than keeping its answer would.
  std::shared_ptr<const OrderedPositions> held_ordered(const std::string& key, uint64_t& work);
  // Keeps the order while the orders kept hold few enough positions in all;
  // with its source, for the recalculations after this one too.
  void keep_ordered(const std::string& key, std::shared_ptr<const OrderedPositions> order,
                    std::span<const SheetRange> ranges, std::optional<OrderSource> source = std::nullopt);

 private:
  struct Column;
  // The folds of a range from its first row, marked at every end row asked
  // for: a running total's next row extends the mark of the row above.
  struct Run {
    uint64_t seq = 0;  // the stores up to this one are accounted for
    FoldMarks marks;  // (end row, fold of rows before it)
  };
  struct KeptOrder;
  struct Rect {
    uint32_t sheet = 0, r0 = 0, r1 = 0, c0 = 0, c1 = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
    template <typename H>
    friend H AbslHashValue(H h, const Rect& r) {
      return H::combine(std::move(h), r.sheet, r.r0, r.r1, r.c0, r.c1);
    }
  };
  // An answer kept, with the stores it has seen and the ranges it read.
  struct Kept {
    uint64_t seq = 0;
    // The cache's count of changes to kept answers when this one was last
    // kept: no other entry, now or later, has the same.
    uint64_t stamp = 0;
    MatchAnswer answer;
    std::vector<Rect> rects;
  };

  static Rect rect_of(const SheetRange& range) {
    return Rect{range.sheet, range.start.row, static_cast<uint32_t>(range.start.row + range.height - 1),
                range.start.col, static_cast<uint32_t>(range.start.col + range.width - 1)};
  }
  // Replays the stores logged since the last call into the copied columns.
  void sync(uint64_t& work);
  // Watches the rows of the rectangle for stores, and with `copy` copies
  // its cells (and every other row the columns watch).
  void cover(const Rect& r, bool copy, uint64_t& work);
  // Hands the orders still true to the model to the shelf.
  void shelve_orders(uint64_t& work);
  // fn(row, column, value) for the stored cells of rows [from, to] and
  // columns [c0, c1], row-major, after the read check.
  template <typename Fn>
  void walk(uint32_t sheet, uint32_t from, uint32_t to, uint32_t c0, uint32_t c1, uint64_t& work,
            Fn&& fn) const;
  // The same over `model`'s cells, searched from `finger` when not null.
  template <typename Fn>
  static void walk_cells(const model::WorkbookModel& model, model::CellFinger* finger, uint32_t sheet,
                         uint32_t from, uint32_t to, uint32_t c0, uint32_t c1, uint64_t& work, Fn&& fn);
  // The index made ahead for `r`, moved into `slot` with the work its walk
  // counted, when the scan index() makes would walk the sheet as that walk
  // did; the one made for `r` is dropped either way.
  bool take_ahead(const Rect& r, std::unique_ptr<ValueIndex>& slot, uint64_t& work);
  Column& column(uint32_t sheet, uint32_t col);
  // The run's fold of the rectangle, from its last mark above the end.
  RangeFold extend(Run& run, const Rect& r, uint64_t& work);
  Column* find_column(uint32_t sheet, uint32_t col);
  // The smallest row among the stores into the column after `seq`, if any.
  std::optional<uint32_t> lowest_change(const Column& c, uint64_t seq, uint64_t& work) const;
  // The index of the range last indexed for `columns` (its span of
  // columns and first row), moved into `into` and grown by the rows `r`
  // adds below it or cut to the rows `r` keeps, when it is still true: a
  // running range's index takes the new row.
  bool move_running(const Rect& r, const Rect& columns, uint64_t size,
                    std::unique_ptr<ValueIndex>& into, uint64_t& work);
  // Whether a store into the rectangle came after `seq`.
  bool changed_since(const Rect& r, uint64_t seq, uint64_t& work) const;
  // Whether sync() would change nothing but the count of stores it read.
  bool quiet() const;
  // ordered() on a helper thread: an order the cache holds, true to the
  // cells; any other question is missed.
  std::shared_ptr<const OrderedPositions> look_ordered(const std::string& key, uint64_t& work,
                                                       CacheLooks& looks) const;
  // held_ordered() on a helper thread: a miss is noted too, for the turn
  // to check that the order is still not held.
  std::shared_ptr<const OrderedPositions> look_held_ordered(const std::string& key, uint64_t& work,
                                                            CacheLooks& looks) const;
  // The order under `key` if held and true to the cells, the work of the
  // check added to `work` only then.
  const KeptOrder* order_standing(const std::string& key, uint64_t& work) const;
  // The column if watched; the memo of the last one found stays as it is.
  const Column* peek_column(uint32_t sheet, uint32_t col) const;
  // The index index() gives for `r` without making or changing one, and the
  // work it adds; `at_once` when its memo answers, adding `memo_work`, the
  // work of the check the memo spares. Null where it would make one.
  const ValueIndex* held_index(const Rect& r, bool at_once, uint64_t memo_work, uint64_t& work) const;
  // The answer recall() gives for `key` without dropping it; null where
  // none or a stale one is kept.
  const Kept* held_answer(const std::string& key, uint64_t& work) const;
  static uint64_t kept_rows(const Kept& kept);
  const ValueIndex& look_index(const SheetRange& range, uint64_t& work, CacheLooks& looks) const;
  std::optional<MatchAnswer> look_recall(const std::string& key, uint64_t& work, uint64_t* rows,
                                         CacheLooks& looks) const;
  // fn(position, value) over the stored cells of rows [from, to) of the
  // rectangle, row-major, Empty values included.
  template <typename Fn>
  void scan(const Rect& r, uint32_t from, uint32_t to, uint64_t& work, Fn&& fn);

  const model::WorkbookModel& model_;
  const std::vector<model::CellAddress>& stores_;
  bool holds(const SheetRange& range, uint64_t min_cells) const;
  // The same but for the cells passed over.
  bool holds_shape(const SheetRange& range, uint64_t min_cells) const;
  uint64_t min_cells_;
  const CellColumns* passed_over_ = nullptr;
  const PendingScans* scans_ = nullptr;
  KeptIndexes* shelf_;
  uint64_t seq_ = 0;  // stores replayed so far
  std::vector<std::unique_ptr<Column>> columns_;
  cmx::FlatHashMap<uint64_t, uint32_t> column_ids_;  // sheet << 32 | column
  std::vector<std::vector<uint64_t>> cached_bits_;      // per sheet, a bit per column held
  cmx::FlatHashMap<Rect, std::unique_ptr<Run>> runs_;  // keyed with r1 = 0
  // The run fold() answered from last, and its key.
  struct LastRun {
    Run* run = nullptr;
    Rect key;
  };
  LastRun last_run_;
  // The fold of the last first row asked without a run (keyed as runs_):
  // its run starts from it when that row is asked again.
  struct FirstFold {
    bool held = false;
    Rect key;
    uint32_t end = 0;
    uint64_t seq = 0;
    RangeFold fold;
  };
  FirstFold first_fold_;
  // Hashes of first rows folded aside, to tell a row asked again.
  std::array<uint64_t, 256> first_rows_seen_{};
  // Every range indexed so far, with its index when kept (and the stores
  // it has seen), and the index built past the bound on kept cells.
  cmx::FlatHashMap<Rect, std::pair<uint64_t, std::unique_ptr<ValueIndex>>> indexes_;
  // Per span of columns (keyed with r0 = r1 = 0), the range asked once
  // whose index is kept on trial.
  cmx::FlatHashMap<Rect, Rect> on_trial_;
  // The same key, the range last indexed, whether on trial or kept.
  cmx::FlatHashMap<Rect, Rect> last_indexed_;
  uint64_t trial_cells_ = 0;  // held by the indexes on trial
  // The ranges whose kept indexes index() last gave unchanged, and those
  // indexes: a range asked again before any store gets its index at once
  // (thousands of lookups over a few columns, taking turns row by row).
  struct Memo {
    Rect asked;
    uint64_t seq = 0;
    const ValueIndex* answer = nullptr;
    // The stores its check counted, which a question answered at once adds.
    uint64_t checked = 0;
  };
  static constexpr size_t kMemos = 4;
  using Memos = std::array<Memo, kMemos>;
  // The memo of `r` made while the stores read were `seq`; null if none.
  static const Memo* memo_of(const Memos& memos, const Rect& r, uint64_t seq);
  // Notes `r`'s index as given unchanged, in place of the oldest memo.
  static void memorize(Memos& memos, size_t& next, const Memo& memo);
  // Only a question that makes, replaces or moves an index drops others.
  void forget_memos() { memos_ = Memos{}; }
  std::unique_ptr<ValueIndex> scratch_;
  uint64_t indexed_cells_ = 0;
  std::vector<IndexAhead> ahead_;
  // Every range sorted so far, with its copy when kept (and the stores it
  // has seen).
  cmx::FlatHashMap<Rect, std::pair<uint64_t, std::shared_ptr<const SortedNumbers>>> sorted_;
  uint64_t sorted_cells_ = 0;
  // Per span of columns and first row, the range last sorted anew and its
  // copy, which the next longer range extends.
  struct RunningSorted {
    Rect rect;
    uint64_t seq = 0;
    std::shared_ptr<SortedNumbers> numbers;
  };
  cmx::FlatHashMap<Rect, RunningSorted> running_sorted_;
  cmx::FlatHashMap<std::string, std::unique_ptr<Kept>> kept_;
  // Moves whenever a kept answer is dropped or refreshed.
  uint64_t kept_changes_ = 0;
  // The cache's stores replayed and kept answers changed, as one count.
  uint64_t changes() const { return seq_ + kept_changes_; }
  struct KeptOrder {
    uint64_t seq = 0;
    std::shared_ptr<const OrderedPositions> order;  // absent: only asked for
    std::vector<Rect> rects;
    std::optional<OrderSource> source;  // to shelve it
    uint64_t asks = 0;   // since the order was last dropped
    uint32_t drops = 0;  // times a store dropped it
  };
  cmx::FlatHashMap<std::string, KeptOrder> orders_;
  // Per row and first column (keyed with r1 = c1 = 0), the row's index up
  // to its last column, and the stores it has looked at.
  struct RowIndex {
    uint32_t last = 0;
    size_t seen = 0;
    std::unique_ptr<ValueIndex> index;
  };
  cmx::FlatHashMap<Rect, RowIndex> row_indexes_;
  // Per span of columns (keyed with r0 = r1 = 0), the rows the windows'
  // index covers.
  struct WindowIndex {
    Rect hull;
    uint64_t seq = 0;
    std::unique_ptr<ValueIndex> index;
    Rect last;  // the window asked last
    bool asked = false;
  };
  cmx::FlatHashMap<Rect, WindowIndex> windows_;
  // Per span of columns (keyed with r0 = r1 = 0), the folds of the rows
  // from each row of `hull` to its last, and the two ranges asked last (two
  // columns of windows may take turns).
  struct TailFolds {
    Rect hull;
    uint64_t seq = 0;
    Rect asked[2];
    bool exact = false;  // the sums are the folds' in row-major order
    std::vector<RangeFold> from;
  };
  cmx::FlatHashMap<Rect, TailFolds> tails_;
  // Per span of columns (keyed with r0 = r1 = 0), the window slid_fold()
  // folded last: its cells that are not Empty, the candidates for its
  // extremes (ascending positions whose values fall for the maxima and rise
  // for the minima, the first of equals first) and its errors. Positions
  // count row-major from row 0 of the sheet.
  struct SlidFold {
    Rect rect;
    uint64_t seq = 0;
    bool held = false;
    uint64_t numbers = 0;
    // The window's cells that are not Empty, and whether each is a Number.
    std::deque<std::pair<uint64_t, bool>> filled_at;
    std::deque<std::pair<uint64_t, double>> high, low;
    std::deque<std::pair<uint64_t, model::CellErrorCode>> errors;
    // The window asked last, folded here or not.
    Rect last;
    bool asked = false;
    // Cells folded anew and cells answered by sliding: a window that does
    // not move down from the last (two shapes of windows taking turns) is
    // folded anew only while that costs a fraction of what sliding saved.
    uint64_t built = 0;
    uint64_t answered = 0;
  };
  cmx::FlatHashMap<Rect, SlidFold> slid_;
  // Per span of columns (keyed with r0 = r1 = 0), the two windows whose
  // counts were asked for last, the later first.
  struct Counts {
    Rect rect;
    uint64_t seq = 0;
    uint64_t numbers = 0;
    uint64_t filled = 0;
    bool held = false;
  };
  cmx::FlatHashMap<Rect, std::array<Counts, 2>> counts_;
  uint64_t tail_rows_ = 0;
  struct KeptRunning {
    uint64_t seq = 0;
    std::shared_ptr<RunningState> state;
    std::vector<Rect> rects;
    uint64_t entries = 0;
  };
  static constexpr uint64_t kMaxRunningEntries = 2'000'000;
  uint64_t running_entries_ = 0;
  cmx::FlatHashMap<std::string, KeptRunning> running_;
  uint64_t ordered_positions_ = 0;
  std::unique_ptr<SharedCalls> shared_calls_;
  size_t expected_formulas_ = 0;
  model::CellFinger* finger_ = nullptr;
  bool shares_calls_ = true;
  // Whether sync() had nothing to change when the cache opened for looks.
  bool looks_quiet_ = false;
  // What the calling thread moves at every turn, on lines apart from what
  // helpers read as they look: a line both use would pass from core to
  // core at every turn. The stores read so far; the column found last (a
  // column of windows asks for one column a read); the memos of indexes
  // given unchanged.
  alignas(64) size_t synced_ = 0;
  uint64_t last_column_key_ = 0;
  Column* last_column_ = nullptr;
  Memos memos_{};
  size_t memo_next_ = 0;
  // Looks that stood and fell through at their turns since the cache last
  // opened for them, and the openings still to pass by after looks that
  // did not pay.
  uint64_t looks_stood_ = 0;
  uint64_t looks_failed_ = 0;
  uint32_t looks_skip_ = 0;
  uint32_t looks_skipped_ = 0;
  bool looked_ = false;
  LookGate gate_;
  bool gated_ = false;
};

}  // namespace cmx::formula
