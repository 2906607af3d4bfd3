// The check of an update's blocks that cannot integrate yet. They wait in the
// pending queue and travel in the replica's state to every peer that joins,
// so they must be content a replica accepts once their predecessors arrive:
// what can be told before then (the parent a block names, the map and key
// it writes, the shape of its value) is checked when the update arrives,
// and one failing block refuses the update whole. Read next: remote_plan.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "collab/held_blocks.h"
#include "crdt/crdt.h"
#include "model/styles.h"

namespace cmx::collab {

struct WaitingRefusal {
  // A plain value named as a parent: the document library's refusal of
  // that block. Otherwise a layout rule the block's entry breaks.
  bool invalid_parent = false;
  std::string text;
};

// Checks `waiting` against the document's store; a block's origins and
// parents that the store lacks are looked up among `waiting` and `others`
// (blocks of the same update that integrate first), then in `held` (blocks
// of updates waiting beside it). An entry whose place
// can be told is checked as that place checks it when the entry lands: the
// layout's reading, the limits of shared cells, widths and heights, and for
// a cell format the catalog's rules, the style edits' among them (`base`,
// the style sheet the document was built from, holds the file's own fonts
// and number formats, which those rules let through). Where a block's place
// cannot be told yet (its parent or origin is itself missing), its value
// must still be one the layout holds somewhere. A block that a deletion
// takes out as it lands (one of `deleted`, the update's own, or one waiting
// in the document) holds no entry, and only its place is checked.
Result<void, WaitingRefusal> check_waiting_blocks(const crdt::Doc& doc, const model::StyleSheet& base,
                                                  std::span<const crdt::Block* const> waiting,
                                                  std::span<const crdt::Block* const> others,
                                                  const crdt::DeleteSet& deleted, const HeldBlocks* held = nullptr);

// What can be told of each waiting block now, from the document's store and
// the other blocks given: that its place takes its entry (or it lands
// nowhere), that its entry breaks its place, or that its place waits for a
// block this replica lacks.
enum class WaitingTold : uint8_t { kYes, kBad, kUntold };
std::vector<WaitingTold> waiting_told(const crdt::Doc& doc, const model::StyleSheet& base,
                                     std::span<const crdt::Block* const> waiting);

// The same for what waits in a document after an update was applied to it;
// `held`, the blocks of updates waiting beside it, tell where its blocks
// land (an entry that overwrites another waiting one) without being checked
// here.
Result<void, WaitingRefusal> check_pending_blocks(const crdt::Doc& doc, const model::StyleSheet& base,
                                                  const HeldBlocks* held = nullptr);

}  // namespace cmx::collab
