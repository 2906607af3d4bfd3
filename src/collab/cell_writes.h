// Cell writes without a whole-document projection: a batch of SetCell
// operations reads and writes only the entries it names, so its cost follows
// the edit rather than the workbook. The whole projection stays the one
// reader that decides errors: whenever the partial reading fails, callers
// take the whole road, which then fails exactly as before.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "collab/authority.h"
#include "collab/cell_formats.h"
#include "collab/cell_reading.h"
#include "collab/remote_plan.h"
#include "collab/undo_history.h"
#include "model/cell_address.h"
#include "model/workbook.h"
#include "ops/workbook_op.h"

namespace cmx::collab {

// Whether every operation is a SetCell (and there is at least one).
bool only_cell_writes(const std::vector<ops::WorkbookOp>& ops);

// The projection as far as cell writes read it: the defined names of the
// base, the style sheet of the catalog, and one named sheet per active key
// holding only the cells at `cells`. None when any of that does not decode.
// `catalog` receives the catalog read on the way.
std::optional<model::WorkbookModel> project_cells(const Authority& authority,
                                                  std::span<const model::CellAddress> cells,
                                                  CellFormatCatalog* catalog = nullptr);

// Whether every operation is one that the writer writes entry by entry into
// sheets that exist: cells, widths, heights, merges, frozen panes and
// hyperlink lists (and there is at least one).
bool only_entry_writes(const std::vector<ops::WorkbookOp>& ops);

// project_cells of the cells such a batch writes, with the merge lists of the
// sheets it merges or unmerges on, which those steps read whole. None when
// any of that does not decode.
std::optional<model::WorkbookModel> project_entries(const Authority& authority,
                                                    const std::vector<ops::WorkbookOp>& ops);

// The cells at `cells` as the projection gives them (none for an absent
// cell), against `catalog`, or without one against the catalog as the
// projection reads it under the same lock. None when any of them (or that
// catalog) does not decode. With
// the plan the cells come from (its `cells`), a cell whose live contents
// entry is the plan's own block takes the plan's decoded cell. A caller
// that holds memo_layout's layout, still standing, passes it.
std::optional<std::vector<std::pair<model::CellAddress, std::optional<model::SheetCell>>>> project_cell_list(
    const Authority& authority, std::span<const model::CellAddress> cells, const CellFormatCatalog* catalog,
    const RemoteCellPlan* plan = nullptr, const DocumentLayout* standing = nullptr);

// The widths and heights at `at` as the projection gives them (none for an
// absent entry). None when any of them does not decode.
std::optional<std::vector<std::pair<DimensionAt, std::optional<double>>>> project_dimension_list(
    const Authority& authority, std::span<const DimensionAt> at);

// The catalog as the projection reads it. Null when it does not decode.
std::shared_ptr<const CellFormatCatalog> project_catalog(const Authority& authority);

// The cells a batch of SetCell operations names, each once, in order of
// first appearance.
std::vector<model::CellAddress> written_cells(const std::vector<ops::WorkbookOp>& ops);

// An upper bound of the length of the whole state encoded as an update: exact
// when the document has moved since it was last taken, then raised by the
// length of each update this replica wrote itself (`raise_state_size_bound`).
// A local map write can only add its own update's structs and deletions to
// the encoded state (a deleted entry shrinks to a deletion mark or stays as
// it was), so the bound never falls below the true length, nor below that of
// a replica rebuilt from this state.
uint64_t state_size_bound(Authority& authority);
void raise_state_size_bound(Authority& authority, uint64_t bytes);
// The length of the whole state as just encoded, kept as the bound.
void note_state_size(Authority& authority, uint64_t bytes);

// The cells other than `written` whose style entry resolves otherwise
// under `after` than under `before`: formats that moved when new ones took
// their place in id order, and entries that named a format before its
// catalog entry arrived (they showed the default format until then). Only
// style entries are read, so a sheet of unstyled cells costs nothing. None
// when an entry or a sheet does not decode, or `after` lost a format.
// `written_past`: the state before the write of `written`, whose entries
// (the items past it) are then passed over unread.
std::optional<std::vector<std::pair<model::CellAddress, std::optional<uint32_t>>>> restyled_cells(
    const Authority& authority, const CellFormatCatalog& before, const CellFormatCatalog& after,
    std::span<const model::CellAddress> written, const crdt::StateVector* written_past = nullptr);

// Whether memory has room for what writing `cells` cells as one undo step
// allocates once it has begun, generously, with a style sheet of `formats`
// formats (`adds_formats`: some of them new to the catalog, which may
// restyle other cells). The write itself asks again with its own figures
// just before it begins, and throws std::bad_alloc, with nothing changed,
// when there is none.
bool room_for_cell_write(const Authority& authority, uint64_t cells, uint64_t formats, bool adds_formats);

// Whether write_cells_as_undo_step would take these writes rather than
// decline them for their size: the state vector, the update (its formats
// counted from `source_styles`, a superset of what the write stores) and
// the whole state within their limits, as far as that is known without
// writing. A batch that fits is still declined when its cells do not
// decode; the caller's fallback then decides.
bool cell_write_fits(Authority& authority, const std::vector<ops::WorkbookOp>& ops,
                     const model::StyleSheet& source_styles, uint64_t max_bytes, uint64_t max_entries);

// What a cell batch wrote into the live document as one undo step.
struct InPlaceCellWrite {
  std::vector<uint8_t> update;  // {0, 0} when nothing was written
  // The written cells as the document now projects them.
  std::vector<std::pair<model::CellAddress, std::optional<model::SheetCell>>> cells;
  // The catalog afterwards, when the write added formats to it.
  std::optional<CellFormatCatalog> catalog;
  // Other cells whose style index moved with the catalog's new formats, or
  // that named a format before its entry arrived: their styles now.
  std::vector<std::pair<model::CellAddress, std::optional<uint32_t>>> restyled;
  // False when those cells could not be found: the whole projection must be
  // taken.
  bool styles_kept = true;
  // The undo history with the write as its newest step, for the caller to
  // keep once the write stands (none for an untracked write).
  std::optional<UndoLease> history;
};

// Writes a batch of SetCell operations straight into the live document as
// one step of its undo manager (`tracked`; else as an untracked transaction
// that is no step), as the scratch replica's update would have been merged
// (under the caller's journal, which it accepts once the write stands; a
// tracked write's history is returned for the caller to keep then), provided
// that neither the update nor the whole state can pass
// `max_bytes` and the state vector cannot pass `max_entries` entries. None
// (nothing changed) when that cannot be shown beforehand or the partial
// projection does not decode: the caller then runs the scratch replica.
Result<std::optional<InPlaceCellWrite>, AuthorityError> write_cells_as_undo_step(
    Authority& authority, const std::vector<ops::WorkbookOp>& ops, const model::StyleSheet& source_styles,
    uint64_t max_bytes, uint64_t max_entries, bool tracked = true);

}  // namespace cmx::collab
