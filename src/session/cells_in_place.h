// Cell writes staged on the live model instead of a copy of it, so that an
// edit costs what it touches however large the workbook: each cell is kept as
// it was before its first write, a refused edit puts back what it wrote, and
// the kept records tell what changed. Read set_cells.cpp and undo_redo.cpp
// for its users.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "base/hash_tables.h"
#include "model/array_cover.h"
#include "model/cell_address.h"
#include "model/workbook.h"

namespace cmx::session {

class CellsInPlace {
 public:
  explicit CellsInPlace(model::WorkbookModel& model) : model_(model) {}
  // Whatever was not settled goes back.
  ~CellsInPlace() { restore(); }
  CellsInPlace(const CellsInPlace&) = delete;
  CellsInPlace& operator=(const CellsInPlace&) = delete;

  // Writes the record. An emptied cell keeps its key, holding the empty
  // record, until settle: staging never removes a key, so that putting the
  // cells back never allocates. The sheet must exist.
  void write(uint32_t sheet, model::CellRef cell, model::SheetCell record);
  // The same for a caller that looked the cell up itself: `stored` is its
  // record in the map (null when absent), read while inserts() stood as now.
  void write(uint32_t sheet, model::CellRef cell, model::SheetCell record, model::SheetCell* stored);
  // How many keys staging added so far: a record looked up before stays
  // where it was while this stands (staging removes none).
  size_t inserts() const { return inserts_; }

  // What drop_spilled_value does, staged: a spilled value written over
  // leaves the cell first. `cover` indexes the sheet's arrays.
  void drop_spilled_value(uint32_t sheet, model::CellRef cell, const model::ArrayCover& cover);
  // Whether the cell held a spilled value before the staging and has not
  // been written since: what the staging wrote there is content, which a
  // later write replaces as typing the cell again would.
  bool holds_spilled_value(uint32_t sheet, model::CellRef cell, const model::ArrayCover& cover);
  // (sheet, row, column) of a cell.
  using Key = std::tuple<uint32_t, uint32_t, uint32_t>;
  // The written cells among `cells` as they were before their first writes:
  // cells typed back.
  void put_back(const cmx::FlatHashSet<Key>& cells);

  // Whether some written cell holds other content than before (an emptied
  // cell equals one never stored), or a spilled value was written over and
  // not put back: content typed there blocks the spill even where it equals
  // the value.
  bool any_change() const;

  // The written cells whose value, formula or style changed, or that are
  // stored on one side only, in (sheet, row, column) order: what
  // changed_cells_between gives for the model before and after.
  std::vector<model::CellAddress> changed() const;

  // The edit stands: emptied cells leave the map, and nothing goes back.
  void settle();
  // settle(), reading each record where it was kept while no key was added
  // since instead of searching the map; nothing is allocated. The cells' map
  // must have changed only through this staging since the first write.
  void settle_where_kept();

  // A copy of the staged model made as settle would leave it.
  void settle_copy(model::WorkbookModel& copy) const;

  // Every written cell as it was; nothing is allocated.
  void restore() noexcept;

 private:
  // Keeps the cell's record before its first write.
  model::SheetCell& slot(uint32_t sheet, model::CellRef cell);
  model::SheetCell& slot(uint32_t sheet, model::CellRef cell, model::SheetCell* stored);
  // Whether the cell is kept already: the few cells of an undo step or a
  // typed cell are scanned for, more are indexed.
  bool kept(const Key& tag);
  static constexpr size_t kScanned = 8;

  model::WorkbookModel& model_;
  // One cell (an undo step's, a typed one) is kept in place.
  absl::InlinedVector<std::pair<Key, std::optional<model::SheetCell>>, 1> kept_;
  // Filled once more than kScanned cells are kept.
  cmx::FlatHashSet<Key> seen_;
  // Where each kept cell's record stood when it was kept (null for a key
  // staging added) and the inserts made by then: while no key was added
  // since, settling reads the record there instead of searching the map.
  // Skipped as a whole when it does not match kept_ entry for entry.
  absl::InlinedVector<std::pair<model::SheetCell*, size_t>, 1> where_;
  size_t inserts_ = 0;
  // The cells whose spilled values were written over.
  cmx::FlatHashSet<Key> outputs_written_;
};

}  // namespace cmx::session
