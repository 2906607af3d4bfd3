// EngineState: the dependency graph of a workbook's formula cells (their
// parsed formulas and the ranges they read), the reverse index from a cell to
// the formulas that read it, the volatile cells and the array-formula ranges,
// with snapshots of the sheet, name and table lookups. Registration turns a
// formula text into graph data.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "absl/functional/function_ref.h"
#include "base/hash_tables.h"
#include "formula/answer_nodes.h"
#include "formula/expr.h"
#include "formula/formula_shapes.h"
#include "formula/kept_indexes.h"
#include "formula/limited_cells.h"
#include "formula/parse_cache.h"
#include "model/workbook.h"

namespace cmx::formula {

// A formula cell: sheet position, row and column, all zero-based. Ordered
// by sheet, row, column.
struct CellKey {
  uint32_t sheet = 0;
  uint32_t row = 0;
  uint32_t col = 0;
  friend auto operator<=>(const CellKey&, const CellKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const CellKey& k) {
    return H::combine(std::move(h), k.sheet, k.row, k.col);
  }
};
using CellKeySet = cmx::FlatHashSet<CellKey>;

struct ReferencedRange {
  uint32_t sheet = 0;
  model::CellRange range;  // normalised, flags false
  // Read only at the cells a lookup answers from (answer_nodes.h): the
  // formula's reach follows those cells (answered_cells.h), not the range.
  bool answer = false;
  friend bool operator==(const ReferencedRange&, const ReferencedRange&) = default;
};

// A parsed formula shared by cells. A movable shape holds for every cell
// whose text has its key, evaluated with that cell's distance from (row,
// col); any other holds one text's tree as it stands.
struct FormulaShape {
  struct Reference {
    uint32_t sheet = 0;  // kOwnSheet: the formula's own
    model::CellRange range;
    bool rows_move = false;  // of the start; the end's below, which a range fixed at one end differs in
    bool cols_move = false;
    bool end_rows_move = false;
    bool end_cols_move = false;
    bool answer = false;  // as ReferencedRange::answer
  };
  ExprPtr tree;
  uint32_t row = 0;
  uint32_t col = 0;
  bool moves = false;
  std::vector<Reference> references;  // movable shapes: depth first, repeats kept
  std::optional<ShapeText> text;       // movable shapes written plainly
  // A movable shape naming defined names or tables: each cell keeps what
  // they read among its fixed references.
  bool names = false;
  // The tree's answer arguments, ascending by node.
  std::vector<AnswerNode> answer_nodes;
};

inline constexpr uint32_t kOwnSheet = UINT32_MAX;

// A registered formula cell: its shape and how far it stands from it.
struct FormulaEntry {
  const FormulaShape* shape = nullptr;
  int32_t shift_rows = 0;
  int32_t shift_cols = 0;
};

struct RangeDependent {
  model::CellRange range;
  CellKey dependent;
};

struct ArrayAnchor {
  CellKey anchor;
  model::CellRange range;  // as the sheet stores it
};

// The reverse index of one sheet. A range lives at the coarsest pair of
// power-of-two block sizes (one per axis) at which it spans at most two
// blocks on each axis, filed under each block it touches. Finding the ranges
// that contain a cell looks up one block per occupied level pair, so the cost
// follows the number of entries that can match, not the sheet's total.
class SheetDependents {
 public:
  void add(const model::CellRange& range, const CellKey& dependent);
  // Removes the entries (range, dependent); absent ones are ignored.
  void remove(const model::CellRange& range, const CellKey& dependent);
  // Every dependent whose range contains (row, col), once per matching entry.
  // A template: a recalculation calls it for every cell it reaches.
  template <typename Fn>
  void for_each_containing(uint32_t row, uint32_t col, const Fn& fn) const;
  // Every dependent whose range intersects `area`.
  void for_each_intersecting(const model::CellRange& area,
                             const std::function<void(const RangeDependent&)>& fn) const;
  size_t size() const { return count_; }
  // Between the two, add() only collects; finish_bulk() then files the
  // collected entries at once in sorted runs rather than one by one, each
  // level pair's in the room it was collected in where it can.
  void begin_bulk();
  void finish_bulk();
  // Counts the room a bulk add() of the range takes: begin_bulk() then
  // allocates the collection once, at its size.
  void reserve_bulk(const model::CellRange& range);
  // From this many unsorted entries collected, finish_bulk() sorts level
  // pairs on several threads; tests lower it to run that path on a few.
  static inline size_t parallel_sort_entries = size_t{1} << 16;

 private:
  static constexpr int kRowLevels = 21;  // 2^20 rows
  static constexpr int kColLevels = 15;  // 2^14 columns
  static constexpr uint32_t kEnd = UINT32_MAX;
  // Entries of one bucket are chained through `next`; removed ones are
  // chained into a free list and reused. Rows (20 bits) and columns (14
  // bits) of the range and the dependent are packed; an entry outside the
  // grid is kept whole in `wide_`.
  struct Entry {
    uint64_t rows = 0;  // start, end, dependent's
    uint64_t cols = 0;  // start, end, dependent's
    uint32_t sheet = 0;  // the dependent's
    uint32_t next = kEnd;
    static bool fits(const RangeDependent& e);
    static Entry pack(const RangeDependent& e, uint32_t next);
    RangeDependent view() const;
    // While an entry waits in the bulk collection, the bits of `cols`
    // above the packed columns hold its level pair and which of the
    // range's (at most two) blocks per axis it stands for, and `next`
    // numbers it in the order added: sorting then needs no second array
    // and keeps the order of entries under one block.
    void mark_collected(int lr, int lc, bool second_row_block, bool second_col_block,
                        uint32_t sequence);
    // Level pair, row block, column block; ties go by `next`.
    uint64_t collected_order() const;
    // The packed entry alone, `next` left to the caller.
    Entry without_collected_bits() const;
    // Filed, an entry stands for its dependent and the `more()` cells
    // below it in the same column: formulas filled down a column that read
    // one range (a lookup's table) take one entry, not one each. The count
    // lives in the bits of `cols` the collection used.
    static constexpr int kMoreAt = 42;
    static constexpr uint64_t kMoreMask = (uint64_t{1} << 20) - 1;
    uint32_t more() const { return static_cast<uint32_t>((cols >> kMoreAt) & kMoreMask); }
    void set_more(uint32_t more) { cols = (cols & ~(kMoreMask << kMoreAt)) | (uint64_t{more} << kMoreAt); }
    // The same range read from `more()` + 1 cells from `row` down.
    Entry with_dependents(uint32_t row, uint32_t more) const;
    // Whether `e` is the cell just below this entry's last one reading the
    // same range.
    bool extended_by(const Entry& e) const;
  };
  // fn(dependent) for the cell an entry stands for and the ones below it.
  template <typename Fn>
  static void each_dependent(const Entry& e, const RangeDependent& seen, const Fn& fn) {
    RangeDependent one = seen;
    for (uint32_t k = 0;; ++k, ++one.dependent.row) {
      fn(one);
      if (k == e.more()) break;
    }
  }
  template <typename Fn>
  void for_each_in(uint32_t head, const Fn& fn) const {
    for (uint32_t i = head; i != kEnd; i = entries_[i].next) each_dependent(entries_[i], entries_[i].view(), fn);
  }
  static bool holds(const model::CellRange& r, uint32_t row, uint32_t col) {
    return r.start.row <= row && row <= r.end.row && r.start.col <= col && col <= r.end.col;
  }
  static uint64_t bucket_key(int row_level, uint32_t row_block, int col_level, uint32_t col_block) {
    return static_cast<uint64_t>(row_level) | (static_cast<uint64_t>(col_level) << 5) |
           (static_cast<uint64_t>(row_block) << 9) | (static_cast<uint64_t>(col_block) << 29);
  }
  // The bulk-filed entries of one level pair, ascending by (row block,
  // column block), `next` holding the column block; a removed one is marked
  // in the top bit of `cols`.
  struct Run {
    int lr = 0;
    int lc = 0;
    uint32_t base_block = 0;  // the first entry's row block
    // Per row block from base_block on, the index of its first entry;
    // one past the last block, the end.
    std::vector<uint32_t> block_first;
    std::vector<Entry> entries;
  };
  // The bulk collection of one level pair, in the order added: cells filed
  // in the sheet's order mostly read cells in that order too, so it is
  // sorted already or nearly.
  struct Stream {
    std::vector<Entry> entries;
    uint64_t last_order = 0;
    bool sorted = true;  // by collected order
  };
  static constexpr size_t kStreams = size_t{kRowLevels} * kColLevels;
  static size_t stream_index(int lr, int lc) {
    return static_cast<size_t>(lr) * kColLevels + static_cast<size_t>(lc);
  }
  // Joins the entry to the ones the stream took last when they stand for
  // the cell above it reading the same range.
  static bool join_collected(Stream& stream, const Entry& entry, uint32_t row_blocks, uint32_t col_blocks);
  // Sorts one level pair's collection in place.
  static void sort_collected(std::vector<Entry>& all);
  // Files one level pair's sorted collection, as a run or chained.
  void file_collected(int lr, int lc, std::vector<Entry> all);
  static constexpr uint64_t kRemoved = uint64_t{1} << 63;
  void link(int lr, int lc, const Entry& entry, uint32_t br, uint32_t bc);
  // The run's entries under block (br, bc), as [first, last) in its entries.
  std::pair<uint32_t, uint32_t> run_block(const Run& run, uint32_t br, uint32_t bc) const;

  cmx::FlatHashMap<uint64_t, uint32_t> buckets_;  // the first entry of each
  std::vector<Entry> entries_;
  uint32_t free_ = kEnd;
  std::vector<RangeDependent> wide_;
  std::array<std::array<uint64_t, kColLevels>, kRowLevels> level_counts_{};
  std::vector<std::pair<int, int>> used_levels_;
  size_t count_ = 0;
  bool bulk_ = false;
  std::vector<uint32_t> reserved_;  // per stream; kStreams once counted
  std::vector<Stream> streams_;     // kStreams while collecting
  uint32_t collected_ = 0;          // entries collected so far
  std::vector<Run> runs_;
};

inline RangeDependent SheetDependents::Entry::view() const {
  constexpr uint64_t kRow = (1u << 20) - 1;
  constexpr uint64_t kCol = (1u << 14) - 1;
  auto row = [&](int at) { return static_cast<uint32_t>((rows >> at) & kRow); };
  auto col = [&](int at) { return static_cast<uint32_t>((cols >> at) & kCol); };
  return RangeDependent{model::CellRange{model::CellRef{row(0), col(0), false, false},
                                  model::CellRef{row(20), col(14), false, false}},
                        CellKey{sheet, row(40), col(28)}};
}

inline std::pair<uint32_t, uint32_t> SheetDependents::run_block(const Run& run, uint32_t br, uint32_t bc) const {
  if (br < run.base_block || br - run.base_block + 1 >= run.block_first.size()) return {0, 0};
  uint32_t from = run.block_first[br - run.base_block];
  uint32_t to = run.block_first[br - run.base_block + 1];
  auto by_col = [](const Entry& e, uint32_t c) { return e.next < c; };
  auto first = std::lower_bound(run.entries.begin() + from, run.entries.begin() + to, bc, by_col);
  auto last = first;
  while (last != run.entries.begin() + to && last->next == bc) ++last;
  return {static_cast<uint32_t>(first - run.entries.begin()),
          static_cast<uint32_t>(last - run.entries.begin())};
}

template <typename Fn>
void SheetDependents::for_each_containing(uint32_t row, uint32_t col, const Fn& fn) const {
  for (const Run& run : runs_) {
    auto [first, last] = run_block(run, row >> run.lr, col >> run.lc);
    for (uint32_t i = first; i < last; ++i) {
      const Entry& e = run.entries[i];
      if (e.cols & kRemoved) continue;
      RangeDependent seen = e.view();
      if (holds(seen.range, row, col)) each_dependent(e, seen, fn);
    }
  }
  for (auto [lr, lc] : used_levels_) {
    auto it = buckets_.find(bucket_key(lr, row >> lr, lc, col >> lc));
    if (it == buckets_.end()) continue;
    for_each_in(it->second, [&](const RangeDependent& e) {
      if (holds(e.range, row, col)) fn(e);
    });
  }
  for (const RangeDependent& e : wide_) {
    if (holds(e.range, row, col)) fn(e);
  }
}

inline constexpr uint32_t kNoShape = UINT32_MAX;

// The formula cells and the index of each one's shape. Cells arriving in
// ascending order per sheet (as rebuild_graph files them) go to one flat
// sorted array per sheet, found through an index of row blocks; any other
// cell goes to a hash map. A removed cell of the array keeps its slot,
// marked kNoShape, and takes the cell back if it is registered again.
class FormulaTable {
 public:
  std::optional<uint32_t> find(const CellKey& key) const {
    if (size_ == 0) return std::nullopt;
    return shape_at(slot_of(key), key);
  }
  bool contains(const CellKey& key) const { return find(key).has_value(); }
  // Where the last slot found stands: cells asked for in ascending order
  // are found just past it, without a search.
  struct Cursor {
    uint32_t sheet = UINT32_MAX;
    size_t at = 0;
  };
  // As find(), looking first past the cursor and moving it.
  std::optional<uint32_t> find(const CellKey& key, Cursor& cursor) const {
    return shape_at(slot_near(key, cursor), key);
  }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // Registers the cell with `shape`, or removes it when `shape` is kNoShape.
  void set(const CellKey& key, uint32_t shape);
  void erase(const CellKey& key) { set(key, kNoShape); }
  // Gives back the room that growing the arrays left unused.
  void trim();
  // Calls fn(key, shape) for every cell, ascending by key.
  template <typename Fn>
  void for_each_sorted(const Fn& fn) const;
  // Every cell and its shape, ascending by key.
  std::vector<std::pair<CellKey, uint32_t>> sorted() const;

 private:
  static constexpr uint32_t kBlockRows = 16;
  // Sheets past this index go to the hash map alone.
  static constexpr uint32_t kMaxSheets = 1u << 16;
  struct Slot {
    uint32_t row = 0;
    uint32_t col = 0;
    uint32_t shape = kNoShape;
  };
  struct Sheet {
    std::vector<Slot> slots;  // ascending by (row, col)
    // Per block of kBlockRows rows from the first slot's to the last
    // slot's: the block's first slot.
    std::vector<uint32_t> block_first;
    uint32_t base_block = 0;
  };
  const Slot* slot_of(const CellKey& key) const;
  // Puts a cell that is in neither store past its sheet's last slot, and
  // counts it; false when it does not go there.
  bool append(const CellKey& key, uint32_t shape);
  const Slot* slot_near(const CellKey& key, Cursor& cursor) const {
    if (cursor.sheet == key.sheet) {
      const std::vector<Slot>& slots = sheets_[key.sheet].slots;
      const size_t next = cursor.at + 1;
      if (next < slots.size() && slots[next].row == key.row && slots[next].col == key.col) {
        cursor.at = next;
        return &slots[next];
      }
    }
    const Slot* slot = slot_of(key);
    if (slot != nullptr) cursor = Cursor{key.sheet, static_cast<size_t>(slot - sheets_[key.sheet].slots.data())};
    return slot;
  }
  // The shape a found slot holds, else the one kept apart for `key`.
  std::optional<uint32_t> shape_at(const Slot* slot, const CellKey& key) const {
    if (slot != nullptr) {
      if (slot->shape != kNoShape) return slot->shape;
      return std::nullopt;
    }
    if (extra_.empty()) return std::nullopt;
    auto it = extra_.find(key);
    if (it == extra_.end()) return std::nullopt;
    return it->second;
  }
  friend class FormulaMarks;

  std::vector<Sheet> sheets_;
  cmx::FlatHashMap<CellKey, uint32_t> extra_;
  size_t size_ = 0;
};

// A set of cells kept as flags over the formula table's slots, hashing only
// the cells the table keeps apart: a recalculation's closure marks 10^5
// cells. The table must not change while it lives.
class FormulaMarks {
 public:
  explicit FormulaMarks(const FormulaTable& table);
  // True when the cell was not marked before.
  bool insert(const CellKey& key) {
    if (const FormulaTable::Slot* slot = table_->slot_near(key, cursor_)) {
      uint8_t& mark = marked_[bases_[key.sheet] + static_cast<size_t>(slot - table_->sheets_[key.sheet].slots.data())];
      if (mark != 0) return false;
      mark = 1;
      return true;
    }
    return others_.insert(key).second;
  }

 private:
  const FormulaTable* table_;
  FormulaTable::Cursor cursor_;
  std::vector<size_t> bases_;  // per sheet, the flag of its first slot
  std::vector<uint8_t> marked_;
  cmx::FlatHashSet<CellKey> others_;
};

template <typename Fn>
void FormulaTable::for_each_sorted(const Fn& fn) const {
  std::vector<std::pair<CellKey, uint32_t>> extra(extra_.begin(), extra_.end());
  std::sort(extra.begin(), extra.end());
  auto more = extra.begin();
  for (uint32_t s = 0; s < sheets_.size(); ++s) {
    for (const Slot& slot : sheets_[s].slots) {
      if (slot.shape == kNoShape) continue;
      const CellKey key{s, slot.row, slot.col};
      for (; more != extra.end() && more->first < key; ++more) fn(more->first, more->second);
      fn(key, slot.shape);
    }
  }
  for (; more != extra.end(); ++more) fn(more->first, more->second);
}

struct BudgetMarks;
struct Ordering;
class AnsweredCells;

struct EngineState {
  EngineState();
  ~EngineState();
  std::vector<model::DefinedName> defined_names;
  cmx::FlatHashMap<std::string, uint32_t> sheet_map;
  // Key: scope (a sheet index, or kWorkbookScope) and the ASCII-lower-cased name.
  cmx::FlatHashMap<std::pair<uint32_t, std::string>, size_t> name_map;
  cmx::FlatHashMap<std::string, model::WorkbookTable> table_map;
  std::vector<model::WorkbookTable> tables;  // in the workbook's order
  // Every formula cell and the index of its shape.
  FormulaTable formulas;
  std::vector<std::unique_ptr<FormulaShape>> shapes;
  cmx::FlatHashMap<std::string, uint32_t> shapes_by_key;   // movable shapes, and kNoShape
  cmx::FlatHashMap<std::string, uint32_t> shapes_by_text;  // the others
  // Per column, the movable shape registered there last: a fill down the
  // column is recognised by its text alone.
  std::vector<uint32_t> recent_shapes;
  // The references of cells whose shape does not move, each once in the
  // order found.
  cmx::FlatHashMap<CellKey, std::vector<ReferencedRange>> fixed_references;
  // Every formula filed under the ranges it reads, by sheet, through
  // range_dependents() only: filed when first asked for, since a run over
  // every formula orders it from its own references and never asks, and
  // the filing costs as much again as registering.
  mutable cmx::FlatHashMap<uint32_t, SheetDependents> filed_ranges;
  mutable std::atomic<bool> ranges_filed{false};
  mutable std::mutex filing;
  cmx::FlatHashSet<CellKey> volatile_cells;
  // The formula cells whose values the last recalculations left stopped by
  // a budget; a recalculation of only some formulas reads it and keeps it.
  LimitedCells limited;
  // The formula cells whose values are not calculated from the current
  // inputs (see stale_results.h); a formula that reads one is not either.
  LimitedCells stale;
  // The last recalculation ran out of its shared budget: the next one after
  // an edit runs every formula, or replays these marks of the last run of
  // every formula (budget_marks.h; none when it cannot).
  bool budget_ran_out = false;
  std::shared_ptr<const BudgetMarks> budget_marks;
  cmx::FlatHashMap<CellKey, model::CellRange> array_anchor_ranges;
  cmx::FlatHashMap<uint32_t, std::vector<ArrayAnchor>> array_ranges_by_sheet;
  // The area each array anchor whose spill was blocked meant to fill
  // (normalised), and those areas by sheet: an edit inside one runs its
  // anchor again.
  cmx::FlatHashMap<CellKey, model::CellRange> spill_areas;
  cmx::FlatHashMap<uint32_t, SheetDependents> spill_area_index;
  ParseCache parse_cache;
  // Value indexes kept from one recalculation to the next.
  mutable KeptIndexes kept_indexes;
  // Room a recalculation takes for its dirty cells, their formulas and the
  // edges among them, kept for the next one: a chain of 10^5 cells takes
  // megabytes, which the allocator would hand back and fault in again at
  // every edit.
  struct RecalcRoom {
    // Past this many cells the room goes back to the allocator.
    static constexpr size_t kMaxCells = size_t{1} << 18;
    std::vector<CellKey> keys;
    std::vector<FormulaEntry> entries;
    std::vector<std::pair<uint32_t, uint32_t>> edges;
  };
  mutable RecalcRoom room;
  // The order of the last run over every formula, kept for the next one:
  // it follows from the formulas and the ranges they read alone, so it
  // holds until a formula or an array area changes, which drop it.
  mutable std::shared_ptr<const Ordering> whole_order;
  // The formula cells the last recalculations left on a cycle.
  cmx::FlatHashSet<CellKey> cycle_cells;
  // Some formula reads a range only where its lookups answer; `answers`
  // keeps what each answered from, and those ranges while it is not known.
  bool any_answers = false;
  std::unique_ptr<AnsweredCells> answers;
};

inline constexpr uint32_t kWorkbookScope = UINT32_MAX;

// The entry of a registered cell whose shape index is known.
FormulaEntry formula_entry(const EngineState& state, const CellKey& key, uint32_t shape);
std::optional<FormulaEntry> find_formula(const EngineState& state, const CellKey& key);
// As find_formula(), for cells asked for mostly in ascending order.
std::optional<FormulaEntry> find_formula(const EngineState& state, const CellKey& key,
                                         FormulaTable::Cursor& cursor);

// The ranges the formula at `key` reads, each once, in the order found.
using ReferenceList = absl::InlinedVector<ReferencedRange, 4>;
void formula_references(const EngineState& state, const CellKey& key, const FormulaEntry& entry,
                        ReferenceList& out);

// The formula cells that read the cell, or that read part of the multi-cell
// array range it anchors; a cell may come more than once.
template <typename Fn>
void dependents_of(const EngineState& state, const CellKey& cell, const Fn& fn);

void rebuild_array_range_index(EngineState& state, const std::vector<model::SheetModel>& sheets);

// The range index of every registered formula, filed on the first call;
// update_graph_cell() keeps it after that.
const cmx::FlatHashMap<uint32_t, SheetDependents>& range_dependents(const EngineState& state);

// The engine of the model, built when absent, its ranges filed: an edit
// then updates it in place, and memory that runs short does so before the
// edit is written rather than halfway through it.
void graph_for_edit(std::unique_ptr<EngineState>& engine, const model::WorkbookModel& model);

// Records (or replaces) the area a blocked anchor means to fill; absent
// forgets it.
void set_spill_area(EngineState& state, const CellKey& anchor,
                    std::optional<model::CellRange> area);

// The anchors whose spill area holds the cell, other than the cell itself.
void spill_anchors_over(const EngineState& state, const CellKey& cell,
                        const std::function<void(const CellKey&)>& fn);

// Registration.
struct NameReference {
  std::optional<std::string> sheet;  // the qualifier as written
  uint32_t context_sheet = 0;
  std::string name;  // as written
};

// The dependents that read part of the multi-cell array range `cell`
// anchors, beyond those whose range holds the cell itself.
void array_area_dependents(const EngineState& state, const CellKey& cell,
                           const std::function<void(const CellKey&)>& fn);

// The formulas whose answer ranges hold the cell and that may read it: those
// that answered from it, and those whose answers are not known.
void answer_readers_of(const EngineState& state, const CellKey& cell, absl::FunctionRef<void(const CellKey&)> fn);

template <typename Fn>
void dependents_of(const EngineState& state, const CellKey& cell, const Fn& fn) {
  const auto& filed = range_dependents(state);
  if (state.any_answers) answer_readers_of(state, cell, fn);
  auto sd = filed.find(cell.sheet);
  if (sd != filed.end()) {
    sd->second.for_each_containing(cell.row, cell.col, [&](const RangeDependent& e) { fn(e.dependent); });
  }
  if (!state.array_anchor_ranges.empty()) array_area_dependents(state, cell, fn);
}

std::unique_ptr<EngineState> rebuild_graph(const model::WorkbookModel& model);
void update_graph_cell(EngineState& state, uint32_t sheet, uint32_t row, uint32_t col,
                       std::optional<std::string_view> text);
void register_formula(EngineState& state, const CellKey& key, std::string_view text);
// Whether a registered tree stands for a formula the parser could not read.
bool is_unreadable(const Expr& formula);
bool analyze_volatility(uint32_t sheet, const Expr& expr, std::vector<NameReference>& names);
std::vector<NameReference> collect_name_references(uint32_t sheet, const Expr& expr);
std::optional<std::pair<uint32_t, const model::DefinedName*>> find_graph_name(
    const EngineState& state, const NameReference& ref);

}  // namespace cmx::formula
