// Telling an update that carries a document built from another workbook file:
// its base fingerprint is none this replica's file accepts. Such a document
// (a replica opened from a save of the room's workbook, say) shares no item
// with the room's, and merging the two repeats every sheet key.
#pragma once

#include <optional>
#include <string>

#include "collab/bootstrap.h"
#include "crdt/crdt.h"

namespace cmx::collab {

// The refusal of an update that writes a base fingerprint `base` does not
// accept, naming the way a service rejoins its room; none for any other.
std::optional<std::string> foreign_base_refusal(const crdt::Update& update, const AuthoredBase& base);

}  // namespace cmx::collab
