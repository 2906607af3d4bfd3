// Deletions of a waiting update that would leave a key the projection
// requires without an entry. A peer that overwrites such a key deletes the
// old entry and writes the new one in the same update; when the new entry
// waits for a predecessor, taking the deletion at once leaves a document no
// projection reads, and the update would be refused although every order of
// delivery ends in a valid document. So the deletion waits with the update
// and is taken once nothing of the update waits any more.
#pragma once

#include "crdt/crdt.h"

namespace cmx::collab {

// The clocks of `deletions` that fall on the live entry of a required key:
// the workbook metadata's keys and the required keys of every sheet map.
crdt::DeleteSet required_entries_deleted(const crdt::Doc& doc, const crdt::DeleteSet& deletions);

// `deletions` without the clocks of `held`.
crdt::DeleteSet without_clocks(const crdt::DeleteSet& deletions, const crdt::DeleteSet& held);

// Applies `update` in `txn`, holding back the deletions of required entries
// when something waits in the document afterwards (those deletions are the
// update's still, taken when it is applied again with nothing waiting).
// Returns the clocks held back; the library's refusal as apply_update's.
Result<crdt::DeleteSet, crdt::CrdtError> apply_holding_required_deletions(crdt::Transaction& txn,
                                                                          crdt::Update update);

}  // namespace cmx::collab
