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
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "absl/functional/function_ref.h"
#include "base/hash_tables.h"
#include "base/parallel_jobs.h"
#include "formula/eval/limited_cells.h"
#include "formula/graph/formula_shapes.h"
#include "formula/graph/sheet_dependents.h"
#include "formula/graph/sought_keys.h"
#include "formula/indexes/kept_indexes.h"
#include "formula/text/answer_nodes.h"
#include "formula/text/expr.h"
#include "formula/text/parse_cache.h"
#include "model/workbook.h"

namespace cmx::formula {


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
  // A range between two references: the cells from one end to the other,
  // each end placed as it moves.
  struct Span {
    Reference first;
    Reference second;
  };
  ExprPtr tree;
  uint32_t row = 0;
  uint32_t col = 0;
  bool moves = false;
  std::vector<Reference> references;  // movable shapes: depth first, repeats kept
  std::vector<Span> spans;            // movable shapes: their static ranges between references
  std::optional<ShapeText> text;       // movable shapes written plainly
  // A fill's text (model/cell_formula.h) found to be `text` moved: the
  // fill's cells have this shape without their texts being rendered.
  std::shared_ptr<const ShapeText> fill_text;
  // A movable shape naming defined names or tables: each cell keeps what
  // they read among its fixed references.
  bool names = false;
  // A movable shape holding a range between references it forms: each cell
  // is evaluated on every recalculation, as a fixed one is.
  bool forms_ranges = false;
  // The tree's answer arguments, ascending by node.
  std::vector<AnswerNode> answer_nodes;
  // The key ranges its lookups and criteria read only where keys meet what
  // they seek.
  std::vector<SoughtKey> sought_keys;
  // The ranges its conditional aggregates read only where their criteria
  // hold.
  std::vector<SummedRead> summed_reads;
  // Whether its cells may be evaluated beside others (batch_evaluation.h):
  // 0 not yet known, 1 yes, 2 no, 3 looking into the range cache, with 4
  // added for a tree calling LET or array functions (an array formula of
  // it may spill past the area it had).
  mutable uint8_t beside = 0;
  // How its cells' looks into the range cache went: looks since they were
  // last judged and those missed, and the cells still to go in order.
  mutable uint16_t looks_tried = 0;
  mutable uint16_t looks_missed = 0;
  mutable uint32_t looks_held_off = 0;
  mutable uint32_t looks_hold = 0;
};

inline constexpr uint32_t kOwnSheet = UINT32_MAX;

// A registered formula cell: its shape and how far it stands from it.
struct FormulaEntry {
  const FormulaShape* shape = nullptr;
  int32_t shift_rows = 0;
  int32_t shift_cols = 0;
};

struct ArrayAnchor {
  CellKey anchor;
  model::CellRange range;  // as the sheet stores it
  friend bool operator==(const ArrayAnchor&, const ArrayAnchor&) = default;
};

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
  // Room for `more` cells past the sheet's last slot, so that cells
  // registered in order land there without the array growing step by step;
  // answers the room not yet written (none for a sheet kept apart).
  std::pair<void*, size_t> make_room(uint32_t sheet, size_t more);
  // Stretches of cells registered side by side, each as registering its
  // cells one by one would put them past the sheet's last slot. The slots
  // a sheet holds, and whether a cell of `row` registered into slot `at`
  // (the sheet's slots before it all taken) would go there rather than be
  // kept apart; false for a sheet that holds none.
  size_t slots_in(uint32_t sheet) const { return sheet < sheets_.size() ? sheets_[sheet].slots.size() : 0; }
  bool goes_to_slot(uint32_t sheet, size_t at, uint32_t row) const;
  // Takes `count` slots from slot `at`, the sheet's next, for ascending
  // cells from `first` to `last`, each of which goes_to_slot()
  // as it stands; put_slot() writes them. False, with nothing taken, when
  // registering them one by one would not put them there: `at` is not the
  // next slot, a cell is kept apart, `first` does not come past the last
  // slot, or the room made for the sheet is short.
  bool take_slots(const CellKey& first, const CellKey& last, size_t at, size_t count);
  // Writes a taken slot, `row_before` the row of the slot before it: slots
  // of different stretches may be written on different threads at once.
  void put_slot(uint32_t sheet, size_t at, uint32_t row, uint32_t col, uint32_t shape, uint32_t row_before) {
    Sheet& s = sheets_[sheet];
    s.slots[at] = Slot{row, col, shape};
    for (uint32_t block = row_before / kBlockRows + 1; block <= row / kBlockRows; ++block) {
      s.block_first[block - s.base_block] = static_cast<uint32_t>(at);
    }
  }
  // The same cells in the same slots and order, kept apart alike.
  friend bool operator==(const FormulaTable& a, const FormulaTable& b);
  // Calls fn(key, shape) for every cell, ascending by key.
  template <typename Fn>
  void for_each_sorted(const Fn& fn) const;
  // Calls fn(i, key, shape) for every cell, i its place in ascending key
  // order, the cells split into `parts` stretches run on the crew; false,
  // with nothing called, when some cell is kept apart.
  template <typename Fn>
  bool for_each_sorted_in_parts(base::JobCrew& crew, size_t parts, const Fn& fn) const;
  // Every cell and its shape, ascending by key.
  std::vector<std::pair<CellKey, uint32_t>> sorted() const;
  // Places: the slots of every sheet counted across the sheets in order,
  // ascending by key, each a number for as long as the table does not
  // change. Per sheet its first place, then the count of places.
  std::vector<size_t> place_bases() const;
  // A registered cell's place, given place_bases(); none for a cell kept
  // apart.
  std::optional<size_t> place_of(const CellKey& key, Cursor& cursor, const std::vector<size_t>& bases) const {
    const Slot* slot = slot_near(key, cursor);
    if (slot == nullptr || slot->shape == kNoShape) return std::nullopt;
    return bases[key.sheet] + static_cast<size_t>(slot - sheets_[key.sheet].slots.data());
  }
  // The cell in slot `slot` of `sheet`, and its shape (kNoShape: removed).
  std::pair<CellKey, uint32_t> slot_cell(uint32_t sheet, size_t slot) const {
    const Slot& s = sheets_[sheet].slots[slot];
    return {CellKey{sheet, s.row, s.col}, s.shape};
  }

 private:
  static constexpr uint32_t kBlockRows = 16;
  // Slots slot_near() tries past the last one found before it searches.
  static constexpr size_t kNearSlots = 8;
  // Sheets past this index go to the hash map alone.
  static constexpr uint32_t kMaxSheets = 1u << 16;
  struct Slot {
    uint32_t row;
    uint32_t col;
    uint32_t shape;
    friend bool operator==(const Slot&, const Slot&) = default;
  };
  // Slots taken for cells written side by side are written once, there,
  // rather than cleared first on the thread that takes them.
  template <typename T>
  struct LeftUnwritten : std::allocator<T> {
    template <typename U>
    struct rebind {
      using other = LeftUnwritten<U>;
    };
    LeftUnwritten() = default;
    template <typename U>
    LeftUnwritten(const LeftUnwritten<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
      ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  };
  struct Sheet {
    std::vector<Slot, LeftUnwritten<Slot>> slots;  // ascending by (row, col)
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
      // A few slots on: a column of formulas walked down, in a block of
      // formulas a row, steps over the others of each row.
      const auto& slots = sheets_[key.sheet].slots;
      const size_t end = std::min(slots.size(), cursor.at + 1 + kNearSlots);
      for (size_t next = cursor.at + 1; next < end; ++next) {
        const Slot& slot = slots[next];
        if (slot.row > key.row || (slot.row == key.row && slot.col > key.col)) break;
        if (slot.row == key.row && slot.col == key.col) {
          cursor.at = next;
          return &slot;
        }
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
// cells. Until it holds kFewMarks slots, and fewer than one in
// kSlotsPerHashedMark, it hashes those too, so that an edit reaching a few
// cells of 10^6 formulas writes no flag for each, while one reaching
// thousands of 20,000 lays out the flags once rather than growing a table
// through them. The table must not change while it lives.
class FormulaMarks {
 public:
  explicit FormulaMarks(const FormulaTable& table);
  // True when the cell was not marked before.
  bool insert(const CellKey& key) {
    if (const FormulaTable::Slot* slot = table_->slot_near(key, cursor_)) {
      const size_t at = bases_[key.sheet] + static_cast<size_t>(slot - table_->sheets_[key.sheet].slots.data());
      if (marked_.empty()) {
        if (few_.size() < few_limit_) return few_.insert(at).second;
        marked_.assign(slots_, 0);
        for (const size_t f : few_) marked_[f] = 1;
        few_ = {};
      }
      uint8_t& mark = marked_[at];
      if (mark != 0) return false;
      mark = 1;
      return true;
    }
    return others_.insert(key).second;
  }
  // Whether the cell at a place of the table (FormulaTable::place_of) is
  // marked.
  bool contains_place(size_t place) const { return marked_.empty() ? few_.contains(place) : marked_[place] != 0; }
  bool contains(const CellKey& key) {
    if (const FormulaTable::Slot* slot = table_->slot_near(key, cursor_)) {
      const size_t at = bases_[key.sheet] + static_cast<size_t>(slot - table_->sheets_[key.sheet].slots.data());
      return marked_.empty() ? few_.contains(at) : marked_[at] != 0;
    }
    return others_.contains(key);
  }

 private:
  static constexpr size_t kFewMarks = 4'096;
  // A hashed mark costs about as much as laying out this many flags.
  static constexpr size_t kSlotsPerHashedMark = 32;
  const FormulaTable* table_;
  FormulaTable::Cursor cursor_;
  std::vector<size_t> bases_;  // per sheet, the flag of its first slot
  size_t slots_ = 0;
  size_t few_limit_ = 0;
  cmx::FlatHashSet<size_t> few_;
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

template <typename Fn>
bool FormulaTable::for_each_sorted_in_parts(base::JobCrew& crew, size_t parts, const Fn& fn) const {
  if (!extra_.empty()) return false;
  const std::vector<size_t> bases = place_bases();
  const size_t places = bases.back();
  if (places == 0 || parts == 0) return true;
  // visit(sheet, slot) for the slots of a stretch of the places.
  auto stretch = [&](size_t part, const auto& visit) {
    const size_t from = places * part / parts;
    const size_t to = places * (part + 1) / parts;
    auto s = static_cast<uint32_t>(std::upper_bound(bases.begin(), bases.end() - 1, from) - bases.begin() - 1);
    for (size_t place = from; place < to; ++place) {
      while (place >= bases[s + 1]) ++s;
      visit(s, sheets_[s].slots[place - bases[s]]);
    }
  };
  // Where each stretch's cells start: its first place, unless removed cells
  // left slots behind, which are counted first.
  std::vector<size_t> first(parts);
  for (size_t part = 0; part < parts; ++part) first[part] = places * part / parts;
  if (size_ != places) {
    std::vector<size_t> live(parts, 0);
    crew.run(parts, [&](size_t part) {
      size_t count = 0;
      stretch(part, [&](uint32_t, const Slot& slot) { count += slot.shape != kNoShape ? 1 : 0; });
      live[part] = count;
    });
    size_t at = 0;
    for (size_t part = 0; part < parts; ++part) {
      first[part] = at;
      at += live[part];
    }
  }
  crew.run(parts, [&](size_t part) {
    size_t at = first[part];
    stretch(part, [&](uint32_t s, const Slot& slot) {
      if (slot.shape != kNoShape) fn(at++, CellKey{s, slot.row, slot.col}, slot.shape);
    });
  });
  return true;
}

struct BudgetMarks;
struct KeptOrder;
struct UnsettledReach;
class AnsweredCells;

struct EngineState {
  EngineState();
  ~EngineState();
  // Whether a run after an edit has nothing to evaluate, settle or list: no
  // formula, and nothing left of earlier ones (arrays, spills, cycles,
  // stopped or stale results, indexes and folds kept).
  bool holds_nothing() const;
  std::vector<model::DefinedName> defined_names;
  cmx::FlatHashMap<std::string, uint32_t> sheet_map;
  // The workbook's sheets when the graph was built: the registered trees'
  // sheet slots hold for it (sheet_slots.h).
  uint32_t sheet_count = 0;
  // Key: scope (a sheet index, or kWorkbookScope) and the ASCII-lower-cased name.
  cmx::FlatHashMap<std::pair<uint32_t, std::string>, size_t> name_map;
  // The names of name_map, whatever their scope: a call of a function the
  // library does not have, named by none of them, is no lambda's anywhere.
  cmx::FlatHashSet<std::string> name_spellings;
  cmx::FlatHashMap<std::string, model::WorkbookTable> table_map;
  std::vector<model::WorkbookTable> tables;  // in the workbook's order
  // Every formula cell and the index of its shape.
  FormulaTable formulas;
  std::vector<std::unique_ptr<FormulaShape>> shapes;
  cmx::FlatHashMap<std::string, uint32_t> shapes_by_key;   // movable shapes, and kNoShape
  cmx::FlatHashMap<std::string, uint32_t> shapes_by_text;  // the others
  // The text each movable shape was made from: the same text written in a
  // cell it does not move to is that tree read as written.
  cmx::FlatHashMap<std::string, uint32_t> moving_texts;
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
  // Registered cells whose ranges file one by one rather than with a
  // column of their shape (a text of their own, names).
  size_t cells_filed_alone = 0;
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
  mutable std::shared_ptr<const KeptOrder> whole_order;
  // The one cell whose last edit reached more formulas than an edit
  // evaluates alone, beside the order of every formula then kept. While that
  // order stands no formula or array area changed, so, where no lookup
  // narrows what it reads, an edit of the cell again reaches as far: it runs
  // every formula without finding them first.
  struct WideReach {
    CellKey cell;
    std::weak_ptr<const KeptOrder> order;
  };
  std::optional<WideReach> wide_reach;
  // The formula cells the last recalculations left on a cycle.
  cmx::FlatHashSet<CellKey> cycle_cells;
  // An array area changed since the last recalculation: a cell registered
  // again took the one it anchored out of the index, or an edit's sync of
  // the index found one moved.
  bool areas_dropped = false;
  // Two array areas share a cell (overlapping_areas.h): a run notes what the
  // cells it changes held, as both arrays store into that one.
  bool array_areas_overlap = false;
  // Some formula reads a range only where its lookups answer; `answers`
  // keeps what each answered from, and those ranges while it is not known.
  bool any_answers = false;
  size_t answer_formulas = 0;  // registered formulas with answer arguments
  // Whether some shape made has summed reads: an edit then asks of the
  // cells it reaches by them whether their criteria hold there.
  bool summed_reads = false;
  std::unique_ptr<AnsweredCells> answers;
  // Counts the changes of the graph a run of every formula orders by: a
  // formula registered or taken out, an array area or a blocked spill's
  // area moved. What is worked out from the graph holds while it stands.
  uint64_t graph_changes = 0;
  // What each formula forming references (INDIRECT, OFFSET, a range built
  // by INDEX or a choice) formed when last calculated, and those that formed
  // more than are kept, which may read any cell; formed_changes counts
  // changes of either (loops_through_lookups.h).
  cmx::FlatHashMap<CellKey, std::vector<std::pair<uint32_t, model::CellRange>>> formed_reads;
  cmx::FlatHashSet<CellKey> formed_anywhere;
  uint64_t formed_changes = 0;
  // Of those, the changes of one formula's own reads (registered, taken
  // out, forming other references), each cell noted in touched_cells while
  // what the cycles and arrays reach is kept: it follows them rather than
  // being worked out again.
  uint64_t graph_touches = 0;
  uint64_t formed_touches = 0;
  mutable std::vector<CellKey> touched_cells;
  mutable bool touched_past = false;  // more than touched_cells keeps
  // What the cycles and arrays reach, kept while the graph's areas, its
  // formulas forming more references than are kept and its cycles stand,
  // following the cells touched (loops_through_lookups.h).
  mutable std::shared_ptr<UnsettledReach> unsettled_reach;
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

// The index rebuilt when the area an edited cell anchors differs from the
// one it holds: an edit settles the arrays it reaches (an anchor given other
// content, a spill blocked or freed, a file's array back) before its
// recalculation, whose order follows the areas as they now stand. An anchor
// whose area changed is always among the edited cells. Answers whether it
// was rebuilt.
bool sync_array_range_index(EngineState& state, const std::vector<model::SheetModel>& sheets,
                            const std::vector<model::CellAddress>& edited);

// The range index of every registered formula, filed on the first call;
// update_graph_cell() keeps it after that.
const cmx::FlatHashMap<uint32_t, SheetDependents>& range_dependents(const EngineState& state);
// Files the ranges a registered cell reads in the filed index.
void file_references(EngineState& state, const CellKey& key, const FormulaEntry& entry);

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
  // Named by a call, `NAME(...)`: only a defined name (a lambda) answers it.
  bool call = false;
};

// The dependents that read part of the multi-cell array range `cell`
// anchors, beyond those whose range holds the cell itself.
void array_area_dependents(const EngineState& state, const CellKey& cell,
                           const std::function<void(const CellKey&)>& fn);

// The sheet a qualifier names, `own` without one; absent when no sheet has
// that name.
std::optional<uint32_t> qualified_sheet(const EngineState& state, const std::optional<std::string>& qualifier,
                                        uint32_t own);

// The formulas whose answer ranges hold the cell and that may read it: those
// that answered from it, and those whose answers are not known.
void answer_readers_of(const EngineState& state, const CellKey& cell, absl::FunctionRef<void(const CellKey&)> fn);
// The same, meeting an entry for many formulas only where `fresh` answers
// true (AnsweredCells::readers).
void answer_readers_of(const EngineState& state, const CellKey& cell, absl::FunctionRef<void(const CellKey&)> fn,
                       absl::FunctionRef<bool(const SheetDependents::SharedEntry&)> fresh);

template <typename Fn>
void dependents_of(const EngineState& state, const CellKey& cell, const Fn& fn) {
  dependents_of(state, cell, fn, [](const SheetDependents::SharedEntry&) { return true; });
}

// The same, where an entry of the index standing for many formulas that read
// one range is met only when `fresh(entry)` answers true
// (SheetDependents::for_each_containing): a closure meets each once.
template <typename Fn, typename Fresh>
void dependents_of(const EngineState& state, const CellKey& cell, const Fn& fn, const Fresh& fresh) {
  const auto& filed = range_dependents(state);
  if (state.any_answers) answer_readers_of(state, cell, fn, fresh);
  auto sd = filed.find(cell.sheet);
  if (sd != filed.end()) {
    sd->second.for_each_containing(
        cell.row, cell.col, [&](const RangeDependent& e) { fn(e.dependent); }, fresh);
  }
  if (!state.array_anchor_ranges.empty()) array_area_dependents(state, cell, fn);
}

// A sheet of this many cells or more registers its formulas with the
// comparisons of their texts made on several threads, in about
// kGraphRunsPerThread runs of rows a thread (tests lower it).
inline size_t graph_runs_from = 65'536;
// From this many formulas a recalculation of every formula lists them on
// several threads (tests lower it).
inline size_t formulas_listed_in_parts_from = 65'536;
inline constexpr size_t kGraphRunsPerThread = 8;
std::unique_ptr<EngineState> rebuild_graph(const model::WorkbookModel& model);
// Notes a formula whose own reads changed (registered, taken out, forming
// other references) for the kept reach of the cycles and arrays to follow.
void note_touched(const EngineState& state, const CellKey& key);
void update_graph_cell(EngineState& state, uint32_t sheet, uint32_t row, uint32_t col,
                       std::optional<std::string_view> text);
void register_formula(EngineState& state, const CellKey& key, std::string_view text);
bool analyze_volatility(uint32_t sheet, const Expr& expr, std::vector<NameReference>& names);
std::vector<NameReference> collect_name_references(uint32_t sheet, const Expr& expr);
std::optional<std::pair<uint32_t, const model::DefinedName*>> find_graph_name(
    const EngineState& state, const NameReference& ref);

}  // namespace cmx::formula
