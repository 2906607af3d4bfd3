// What a replica tells its peers: state vector, whole state, diff against a peer, client id and version.
#include "session/collab_state.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "collab/bootstrap.h"
#include "collab/held_deletions.h"
#include "collab/layout.h"
#include "collab/update_scan.h"
#include "collab/waiting_blocks.h"
#include "crdt/crdt.h"
#include "session/open.h"

namespace cmx::session {
namespace {

void put_varint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

EngineError too_large(uint64_t bytes) {
  return EngineError::with_numbers(EngineErrorKind::CollaborationDataTooLarge, bytes, collab::kMaxCollaborationBytes);
}

// The document's state beyond `since` with what waits in the queue, as a
// peer's state carries it: a replica built from it then waits for the same
// predecessors instead of lacking the waiting edits once they arrive. The
// queued blocks follow the document's own structs, each client's in clock
// order (the encoder skips what the document holds and the gaps), and the
// queued deletions join its delete set; nothing of the document is copied.
// A queued update stays here whole, deletions included, when a block of it
// breaks the place it lands in, or, in a diff, when a block's place waits
// for a block this replica lacks: a peer holding that block would check it
// where it lands, which this replica cannot, and a bad one would make the
// peer refuse this replica's honest diff with it. A diff may reach any peer
// (one against this replica's own earlier vector is sent to all); the whole
// state is for a replica that joins from it, which cannot hold that block
// and waits for it as this replica does.
std::vector<uint8_t> state_with_waiting(const WorkbookSession& session, const crdt::StateVector& since) {
  const crdt::Doc& live = *session.authority.doc;
  const PendingUpdateQueue& queue = session.pending_updates;
  if (queue.empty()) {
    auto lock = live.read_lock();
    return live.encode_state_as_update(since);
  }
  // Reserved whole: the pointers below stay valid.
  std::vector<crdt::Update> decoded_again;
  decoded_again.reserve(queue.size());
  std::vector<const crdt::Update*> updates;
  for (uint64_t number : queue.numbers()) {
    const PendingUpdate& entry = *queue.find(number);
    // Values its decoding stepped over must still be held (an adopted
    // document may hold less): else it is decoded again, whole.
    bool usable = false;
    if (entry.decoded) {
      auto lock = live.read_lock();
      usable = crdt::skipped_values_held(*entry.decoded, live.store());
    }
    if (usable) {
      updates.push_back(entry.decoded.get());
    } else if (auto again = collab::decode_update_bounded(entry.bytes, collab::ScanLimits::own(entry.bytes))) {
      decoded_again.push_back(std::move(again).value());
      updates.push_back(&decoded_again.back());
    }
  }
  auto lock = live.read_lock();
  std::vector<const crdt::Block*> blocks;
  for (const crdt::Update* update : updates) {
    for (const auto& [client, list] : update->clients) {
      for (const crdt::Block& block : list) blocks.push_back(&block);
    }
  }
  const size_t queued = blocks.size();
  for (const auto& [client, held] : live.pending_structs().clients) {
    for (const crdt::Block& block : held.waiting()) blocks.push_back(&block);
  }
  const std::vector<collab::WaitingTold> told = collab::waiting_told(live, session.authority.base->base_styles, blocks);
  auto travels = [&](collab::WaitingTold block) {
    return block == collab::WaitingTold::kYes || (block == collab::WaitingTold::kUntold && since.empty());
  };

  crdt::PendingStructs waiting;
  crdt::DeleteSet deletions;
  auto append = [&](uint64_t client, const crdt::Block& block) { waiting.clients[client].blocks.push_back(block); };
  size_t next = 0;
  for (const crdt::Update* update : updates) {
    const size_t first = next;
    for (const auto& [client, list] : update->clients) next += list.size();
    if (!std::all_of(told.begin() + first, told.begin() + next, travels)) continue;
    for (const auto& [client, list] : update->clients) {
      for (const crdt::Block& block : list) append(client, block);
    }
    deletions.merge(update->delete_set);
  }
  for (size_t i = queued; i < blocks.size(); ++i) {
    if (travels(told[i])) append(blocks[i]->id.client, *blocks[i]);
  }
  deletions.merge(live.pending_delete_set());
  for (auto& [client, held] : waiting.clients) {
    std::stable_sort(held.blocks.begin(), held.blocks.end(),
                     [](const crdt::Block& a, const crdt::Block& b) { return a.id.clock < b.id.clock; });
  }
  deletions.sort_and_merge();
  // A queued deletion of a live required entry is not taken here: the state
  // handed out keeps the entry as the document does.
  if (const crdt::DeleteSet held = collab::required_entries_deleted(live, deletions); !held.empty()) {
    deletions = collab::without_clocks(deletions, held);
  }
  crdt::Encoder encoder;
  crdt::write_update(encoder, live.store(), since, waiting, deletions);
  return encoder.take();
}

}  // namespace

Result<std::vector<uint8_t>, EngineError> state_vector(const WorkbookSession& session) {
  CMX_TRY(ensure_document(session));
  std::vector<std::pair<uint64_t, uint64_t>> entries;
  {
    auto lock = session.authority.doc->read_lock();
    const crdt::StateVector live = session.authority.doc->state_vector();
    for (const auto& [client, clock] : live.entries()) {
      entries.emplace_back(client & crdt::kMaxClientId, clock);
    }
  }
  std::sort(entries.begin(), entries.end());
  std::vector<uint8_t> out;
  out.reserve(1024);
  put_varint(out, entries.size());
  for (const auto& [client, clock] : entries) {
    put_varint(out, client);
    put_varint(out, clock);
  }
  return out;
}

Result<std::vector<uint8_t>, EngineError> state_as_update(const WorkbookSession& session) {
  CMX_TRY(ensure_document(session));
  std::vector<uint8_t> update = state_with_waiting(session, {});
  if (update.size() > collab::kMaxCollaborationBytes) return unexpected(too_large(update.size()));
  return update;
}

Result<std::vector<uint8_t>, EngineError> diff(const WorkbookSession& session, std::span<const uint8_t> peer_vector) {
  auto decoded = collab::decode_peer_state_vector(peer_vector);
  if (!decoded) {
    const collab::PeerStateVectorError& error = decoded.error();
    if (error.kind == collab::PeerStateVectorError::Kind::kTooLarge) return unexpected(too_large(error.length));
    return unexpected(EngineError::with_text(EngineErrorKind::InvalidStateVector, error.text));
  }
  CMX_TRY(ensure_document(session));
  std::vector<uint8_t> update = state_with_waiting(session, *decoded);
  if (update.size() > collab::kMaxCollaborationBytes) return unexpected(too_large(update.size()));
  return update;
}

Result<uint64_t, EngineError> client_id(const WorkbookSession& session) {
  // The id drawn at open is checked against the bootstrap's only with the document.
  CMX_TRY(ensure_document(session));
  return session.authority.doc->client_id() & crdt::kMaxClientId;
}

bool is_collaborative(const WorkbookSession& session) { return session.replica.has_value(); }

std::string version(const WorkbookSession& session) { return session_version(session); }

}  // namespace cmx::session
