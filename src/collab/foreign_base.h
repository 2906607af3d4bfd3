// Telling an update that carries a document built from another workbook file:
// its base fingerprint is none this replica's file accepts. Such a document
// (a replica opened from a save of the room's workbook, say) shares no item
// with the room's, and merging the two repeats every sheet key.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "collab/bootstrap.h"
#include "crdt/crdt.h"

namespace cmx::collab {

// The refusal of an update that writes a base fingerprint `base` does not
// accept, or brings what such an entry waiting lacks (in `doc`, or among
// `queued`, the blocks of updates held until what they wait for arrives),
// naming the way a service rejoins its room; none for any other. An entry
// that carries only its origin (a key set over an earlier entry) is placed
// through that origin, in the update, among the waiting blocks or in `doc`,
// whose store the caller holds at least for reading.
std::optional<std::string> foreign_base_refusal(const crdt::Update& update, const AuthoredBase& base,
                                                const crdt::Doc& doc,
                                                std::span<const crdt::Block* const> queued = {});

}  // namespace cmx::collab
