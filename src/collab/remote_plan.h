// What integrating a peer's update would do to the live document, shown
// beforehand when that is simple, so that the update can go straight into
// the live document with nothing but its own cells projected again. The
// whole trial on a scratch replica stays the one judge of everything else:
// whenever the plan cannot show the outcome, callers take it. Read next:
// cell_writes.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "collab/authority.h"
#include "crdt/crdt.h"
#include "model/cell_address.h"
#include "model/workbook.h"

namespace cmx::collab {

// Most blocks (of the update and of those already waiting in the document)
// a plan weighs; beyond them the trial decides.
inline constexpr size_t kMaxPlannedBlocks = 1 << 20;

// A column width or row height of a sheet.
struct DimensionAt {
  uint32_t sheet = 0;
  bool column = false;
  uint32_t index = 0;
  friend auto operator<=>(const DimensionAt&, const DimensionAt&) = default;
};

// A client's blocks of an update, by position: one for most updates.
using IntegratingPositions = absl::InlinedVector<size_t, 1>;

struct RemoteCellPlan {
  // The cells whose entries the integration writes or removes, each once.
  // Most updates write one cell: it is held in place.
  absl::InlinedVector<model::CellAddress, 1> cells;
  // The decoded contents and styles it writes (winning or not): each must
  // pass the caller's checks of a shared workbook.
  absl::InlinedVector<model::SheetCell, 1> written;
  // Per cell of `cells`, the update's block that writes its contents and
  // the cell it decodes to in `written` (kNoContent: none does). Where that
  // block is the key's live entry after the integration, the cell need not
  // be read and decoded again.
  static constexpr uint32_t kNoContent = UINT32_MAX;
  struct OwnContent {
    crdt::ID id;
    uint32_t written = kNoContent;
  };
  absl::InlinedVector<OwnContent, 1> contents;
  // The same for the cell's style entry: its block (whose value is read
  // against the catalog after the integration) and its cell in `written`.
  absl::InlinedVector<OwnContent, 1> styles;
  // The widths and heights whose entries it writes or removes, each once.
  std::vector<DimensionAt> dimensions;
  // The sizes it writes (winning or not), column widths flagged: each must
  // pass the caller's checks too.
  std::vector<std::pair<bool, double>> sizes;
  // The catalog entries it writes (a peer's new formats): id -> text.
  std::map<std::string, std::string, std::less<>> formats;
  // Some struct integrates: the state vector moves.
  bool advances = false;
  // The projection changes: a struct integrates, or a deletion changes a cell.
  bool changed = false;
  // Something waits for missing predecessors afterwards (of this update or
  // of what waited before).
  bool pending = false;
  // How many bytes the whole encoded state can grow by at most.
  uint64_t state_growth = 0;
  // Clients that the state vector gains.
  size_t new_clients = 0;
  // Per client, the positions of the update's own blocks that integrate.
  std::map<uint64_t, IntegratingPositions> integrating;
  // Per client of the update's deletions, its clock once they integrate.
  std::map<uint64_t, uint32_t> reached;
};

// What the live document takes of a planned update: the blocks that
// integrate and the deletions of clocks it will hold. What waits stays out.
crdt::Update integrable_part(crdt::Update&& update, const RemoteCellPlan& plan);
crdt::Update integrable_part(const crdt::Update& update, const RemoteCellPlan& plan);

// The plan of integrating `update` into the authority's document, when the
// document is at the current schema under the base's own fingerprint and
// every struct that would integrate (of the update, or one that waited and
// it unblocks) is a map entry (one plain value, or deleted content) of a
// contents, styles, column widths or row heights map of an active sheet,
// under a canonical cell or index key, with a value the projection accepts,
// or a new entry of the format catalog that leaves it decoding, and every
// live item a deletion reaches is such an entry. Structs and deletions that
// stay waiting weigh nothing. None otherwise.
std::optional<RemoteCellPlan> remote_cell_plan(const Authority& authority, const crdt::Update& update);

// What of an update waits against a document: per client, the lowest clock
// whose arrival could let more of its structs integrate (the predecessor of
// its first unknown struct, a missing origin, right origin or parent), and
// the deletions of clocks the document does not hold yet.
struct UpdateWaits {
  std::vector<std::pair<uint64_t, uint32_t>> structs;
  std::vector<std::pair<uint64_t, crdt::DeleteRange>> deletions;
  bool empty() const { return structs.empty() && deletions.empty(); }
};
UpdateWaits update_waits(const crdt::Doc& doc, const crdt::Update& update);

// Whether the document's state lets more of it happen: a struct's awaited
// clock arrived, or a clock it deletes arrived and nothing deleted it since.
bool waits_could_progress(const crdt::Doc& doc, const UpdateWaits& waits);

// The waits as they stand now, once they cannot progress: the deletions of
// clocks that arrived (and were deleted by others) dropped.
UpdateWaits remaining_waits(const crdt::Doc& doc, UpdateWaits waits);

}  // namespace cmx::collab
