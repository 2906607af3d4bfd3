// Deletions of a waiting update that would leave a key the projection
// requires without an entry. A peer that overwrites such a key deletes the
// old entry in that update, and again in each later one (an update carries
// its document's whole delete set); when the entry that replaces it waits
// for a predecessor, taking the deletion at once leaves a document no
// projection reads, and the update would be refused although every order of
// delivery ends in a valid document. So the deletion waits with the update
// and is taken once nothing waits any more.
#pragma once

#include "crdt/crdt.h"

namespace cmx::collab {

// Applies `update` in `txn` as a peer does, its structs and then its
// deletions, but holds back the deletions that reach the live entry of a
// required key (the workbook metadata's keys, the required keys of every
// sheet map) when something waits in the document afterwards: they stay the
// update's, taken when it is applied again with nothing waiting. Returns the
// clocks held back; fails with the library's refusal of the update.
Result<crdt::DeleteSet, crdt::CrdtError> apply_holding_required_deletions(crdt::Transaction& txn,
                                                                          crdt::Update update);

}  // namespace cmx::collab
