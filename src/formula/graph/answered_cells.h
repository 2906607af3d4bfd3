// AnsweredCells: the cells each lookup formula last answered from within its
// answer ranges (answer_nodes.h), so that an edit reaches a lookup through
// those ranges only where it answered. An INDEX over a column answered from
// one cell of it: an edit of another cell of the column cannot change its
// value, since what decides the position (its keys, the position's
// arguments) is read whole and reaches it as any reference does.
//
// A formula is narrowed once an evaluation of it stood and noted exactly
// where it answered from; until then, and whenever an evaluation read an
// answer range by another road, was stopped, kept a stored result or a
// cycle's value, its answer ranges count whole, filed in an index built
// when first asked for.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/btree_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/functional/function_ref.h"
#include "base/hash_tables.h"
#include "formula/graph/cell_runs.h"
#include "formula/graph/engine_state.h"

namespace cmx::formula {

struct EvalOutcome;

// From this many lookups settled, a run of every formula files what they
// answered in parts beside the end of the run (tests lower it).
inline size_t answers_filed_in_parts_from = 4'096;

class AnsweredCells {
 public:
  using Cells = absl::InlinedVector<ReferencedRange, 1>;

  AnsweredCells() = default;
  // It keeps an iterator into itself.
  AnsweredCells(const AnsweredCells&) = delete;
  AnsweredCells& operator=(const AnsweredCells&) = delete;

  // After an evaluation of the formula whose outcome the recalculation
  // keeps: narrowed to where it answered, or counted whole.
  void settle(const EngineState& state, const CellKey& formula, const EvalOutcome& outcome);
  // Counts the formula's answer ranges whole (a cycle's value, a formula
  // left uncalculated).
  void widen(const EngineState& state, const CellKey& formula);
  // A formula just registered, which counts whole, and one about to leave
  // the graph.
  void registered(const EngineState& state, const CellKey& formula, const FormulaEntry& entry);
  void removing(const EngineState& state, const CellKey& formula, const FormulaEntry& entry);

  // A run of every formula over a graph where no formula is narrowed yet:
  // what they answered is collected as they settle and filed at once by
  // end_collecting(), in order rather than one by one.
  void begin_collecting();
  void end_collecting();
  // Once every formula has settled: the filing end_collecting() does, as
  // parts appended to `parts`, each to run once on any thread, side by side
  // and beside other work, before end_collecting() ends it. False, with
  // nothing appended, when collecting too few for parts to be worth it.
  bool end_collecting_in_parts(std::vector<std::function<void()>>& parts);
  // Drops what was collected (memory ran short): the formulas count whole.
  void abandon_collecting() noexcept;

  // fn(formula) for each formula whose answer ranges hold the cell and that
  // may read it: those that answered from it and those counted whole.
  void readers(const EngineState& state, const CellKey& cell, absl::FunctionRef<void(const CellKey&)> fn) const;
  // The same, where an entry standing for many formulas that answer over
  // one range is met only when `fresh(entry)` answers true
  // (SheetDependents::for_each_containing): a closure over the cells of a
  // range those formulas read meets them once, not once a cell.
  void readers(const EngineState& state, const CellKey& cell, absl::FunctionRef<void(const CellKey&)> fn,
               absl::FunctionRef<bool(const SheetDependents::SharedEntry&)> fresh) const;
  // The same for every cell of `area`, with the range each reads there.
  void readers_meeting(const EngineState& state, uint32_t sheet, const model::CellRange& area,
                       absl::FunctionRef<void(const RangeDependent&)> fn) const;

  // fn(formula) for each narrowed formula whose answer ranges, counted
  // whole, meet `area`: those an edit passes by where it misses the cells
  // they answered from. The formulas of a range are given only when
  // fresh(the range's number) answers true (a walk meets each once); a
  // formula may come under several ranges. Builds its index when first
  // asked: for the calling thread only, never beside a run's helpers.
  void narrowed_meeting(const EngineState& state, uint32_t sheet, const model::CellRange& area,
                        absl::FunctionRef<bool(uint32_t)> fresh, absl::FunctionRef<void(const CellKey&)> fn) const;

  bool narrowed(const CellKey& formula) const { return is_narrowed(formula); }
  // Where the formula answered from, when narrowed.
  std::optional<Cells> answered(const CellKey& formula) const;
  size_t narrowed_count() const { return narrowed_.size(); }

  // A preview: every change from begin_journal() on is taken back by
  // take_back(), which ends the journal, for the formulas still registered.
  void begin_journal();
  void take_back(const EngineState& state);

 private:
  // A cell in two words, ordered as CellKey: a narrowed record and a
  // by-cell pair are kept per lookup, most of what this holds, and a grid
  // position needs 34 bits. Keys whose sheet does not fit are counted
  // whole (a formula) or kept in areas_ (a cell).
  struct PackedCell {
    uint32_t high = 0;
    uint32_t low = 0;
    friend auto operator<=>(const PackedCell&, const PackedCell&) = default;
  };
  static constexpr uint32_t kPackedSheets = (1u << 30) - 2;
  static bool packable(const CellKey& key) {
    return key.sheet < kPackedSheets && key.row < model::MAX_ROWS && key.col < model::MAX_COLS;
  }
  static PackedCell pack(const CellKey& key) {
    const uint64_t bits = (uint64_t{key.sheet} << 34) | (uint64_t{key.row} << 14) | key.col;
    return PackedCell{static_cast<uint32_t>(bits >> 32), static_cast<uint32_t>(bits)};
  }
  static CellKey unpack(const PackedCell& cell) {
    const uint64_t bits = (uint64_t{cell.high} << 32) | cell.low;
    return CellKey{static_cast<uint32_t>(bits >> 34), static_cast<uint32_t>((bits >> 14) & 0xFFFFF),
                   static_cast<uint32_t>(bits & 0x3FFF)};
  }
  // Answer::cell: answered from no cell, and see areas_.
  static constexpr PackedCell kPackedNothing{UINT32_MAX, UINT32_MAX};
  static constexpr PackedCell kPackedAreas{UINT32_MAX - 1, UINT32_MAX};

  // Where a narrowed formula answered from: one cell (most do), nothing,
  // or cells kept in areas_.
  struct Answer {
    PackedCell cell;
  };
  using Narrowed = absl::btree_map<PackedCell, Answer>;
  // collected_'s cell sheet: answered from no cell, see collected_areas_,
  // counted whole.
  static constexpr uint32_t kNothing = UINT32_MAX;
  static constexpr uint32_t kAreas = UINT32_MAX - 1;
  static constexpr uint32_t kWhole = UINT32_MAX - 2;

  bool is_narrowed(const CellKey& formula) const { return packable(formula) && narrowed_.contains(pack(formula)); }

  void assign(const EngineState& state, const CellKey& formula, std::optional<Cells> cells);
  // Files (or takes out) a narrowed formula under where it answered.
  void file_answer(const CellKey& formula, const Answer& answer, bool add);
  Narrowed::iterator find_narrowed(const CellKey& formula);
  // Whether `answer`, filed for `formula`, is what answered() gives as `cells`.
  bool holds(const CellKey& formula, const Answer& answer, const Cells& cells) const;
  Answer answer_for(const CellKey& formula, const Cells& cells);
  static std::optional<CellKey> packable_cell(const Cells& cells);
  // Takes a narrowed formula out of still_filed_: whether it was there.
  bool unfile_narrowed(const CellKey& formula);
  // Whether the whole index, with this many of its formulas narrowed
  // since, is dropped to be built again without them.
  bool stale(size_t narrowed) const;
  void drop_wide();
  // The index of the answer ranges of the formulas counted whole, built
  // from the graph when asked for first after a drop.
  const cmx::FlatHashMap<uint32_t, SheetDependents>& wide(const EngineState& state) const;
  void file_whole(const EngineState& state, const CellKey& formula, bool add) const;
  // A change of the formula's record, journaled during a preview.
  void journal(const CellKey& formula);

  Narrowed narrowed_;
  // Where find_narrowed() last stood; any change of narrowed_ clears it.
  std::optional<Narrowed::iterator> hint_;
  absl::btree_map<CellKey, Cells> areas_;
  // (the cell answered from, the formula), for formulas that answered from
  // one cell; and the others under their cells' areas, by sheet.
  absl::btree_set<std::pair<PackedCell, PackedCell>> by_cell_;
  // How many pairs of by_cell_ answered from each column, by sheet: an edit
  // reaching 10^5 cells asks of each, and most lie where no lookup answered.
  std::vector<std::vector<uint32_t>> by_cell_columns_;
  uint32_t& by_cell_count(const CellKey& cell);
  bool column_answered(const CellKey& cell) const {
    return cell.sheet < by_cell_columns_.size() && cell.col < by_cell_columns_[cell.sheet].size() &&
           by_cell_columns_[cell.sheet][cell.col] != 0;
  }
  cmx::FlatHashMap<uint32_t, SheetDependents> by_area_;
  mutable cmx::FlatHashMap<uint32_t, SheetDependents> wide_;
  mutable bool wide_built_ = false;
  mutable size_t wide_filed_ = 0;  // formulas filed in wide_
  // Of those, the ones narrowed since (skipped there): kept apart from
  // the records, which a build of the index does not touch, and few, as
  // the index is dropped once they are half of it.
  absl::btree_set<PackedCell> still_filed_;
  std::optional<std::vector<std::pair<CellKey, std::optional<Cells>>>> journal_;
  // The narrowed formulas' answer ranges counted whole, built when first
  // asked for and kept from then on, each range filed once under its
  // number (a CellKey's row) while a narrowed formula reads it.
  void file_narrowed_whole(const EngineState& state, const CellKey& formula, const FormulaEntry& entry,
                           bool add) const;
  // A formula narrowed, or counted whole again; `entry` when known.
  void narrowed_changed(const EngineState& state, const CellKey& formula, bool narrowed,
                        const FormulaEntry* entry = nullptr);
  mutable cmx::FlatHashMap<uint32_t, SheetDependents> narrowed_whole_;
  // By the range's number: lookups filled down a column reading one table
  // are a run of cells, one entry.
  mutable std::vector<CellRuns> narrowed_readers_;
  mutable absl::btree_map<std::array<uint32_t, 5>, uint32_t> narrowed_range_ids_;
  mutable bool narrowed_whole_built_ = false;
  bool collecting_ = false;
  // Filing what was collected has begun: until it ends, the records and
  // the by-cell index may hold part of it.
  bool filing_ = false;
  // Each settlement collected: the formula and the cell it answered from,
  // or kNothing, kWhole, or kAreas with the index of its cells in
  // collected_areas_ as the row.
  std::vector<std::pair<CellKey, CellKey>> collected_;
  std::vector<Cells> collected_areas_;
  // The filing of what was collected, once it is sorted by formula: the
  // records (with the areas), and the by-cell index, which touch nothing
  // of each other's; then what both leave to settle.
  void sort_collected();
  void file_collected_records();
  void file_collected_by_cell();
  void collected_filed();
};

}  // namespace cmx::formula
