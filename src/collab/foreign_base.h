// Telling an update that carries a document built from another workbook file:
// its base fingerprint is none this replica's file accepts. Such a document
// (a replica opened from a save of the room's workbook, say) shares no item
// with the room's, and merging the two repeats every sheet key.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "collab/bootstrap.h"
#include "collab/held_blocks.h"
#include "crdt/crdt.h"

namespace cmx::collab {

// The refusal of an update that writes a base fingerprint `base` does not
// accept, or brings what such an entry waiting in `doc` lacks, naming the
// way a service rejoins its room; none for any other. An entry that carries
// only its origin (a key set over an earlier entry) is placed through that
// origin, in the update, among the blocks waiting in `doc`, in `held` (the
// blocks of updates queued until what they wait for arrives) or in `doc`,
// whose store the caller holds at least for reading.
// `released`, the blocks of queued updates that wait for what this update
// brings, count as its own only while it shows no fingerprint `base`
// accepts: an update of another file whose own fingerprint entries are
// deleted is known by the entries that overwrite them, while one that
// shows this file's is of the room, and a bad entry waiting on it is its
// own update's to answer for when that is tried again.
std::optional<std::string> foreign_base_refusal(const crdt::Update& update, const AuthoredBase& base,
                                                const crdt::Doc& doc, const HeldBlocks* held = nullptr,
                                                std::span<const crdt::Block* const> released = {});

}  // namespace cmx::collab
