// Deletions of a peer's update that reach the live entry of a key the
// projection requires. Integrating a new entry under a map key deletes the
// entry before it, so such a deletion is never needed: when the entry that
// replaces it lands, its integration removes the old one, and until then
// the old one must stay for the document to be read. It is left out, never
// applied on its own and never waited for.
#pragma once

#include "crdt/crdt.h"

namespace cmx::collab {

// The clocks of `deletions` that fall on the live entry of a required key of
// `doc` (sorted and merged). Reads the items the deletions cover that are not
// deleted already, as applying them does.
crdt::DeleteSet required_entries_deleted(const crdt::Doc& doc, const crdt::DeleteSet& deletions);

// `deletions` without the clocks of `held`; both sorted and merged.
crdt::DeleteSet without_clocks(const crdt::DeleteSet& deletions, const crdt::DeleteSet& held);

// Applies `update` in `txn` as a peer does, its structs and then its
// deletions, but holds back the deletions that reach the live entry of a
// required key (the workbook metadata's keys, the required keys of every
// sheet map) and returns them. Fails with the library's refusal.
Result<crdt::DeleteSet, crdt::CrdtError> apply_holding_required_deletions(crdt::Transaction& txn, crdt::Update update);

}  // namespace cmx::collab
