// Refusing an update whose document was built from another workbook file.
#include "collab/foreign_base.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <vector>

#include "base/hash_tables.h"
#include "collab/layout.h"

namespace cmx::collab {
namespace {

// Whether the blocks of an update write the fingerprint's key. An entry with
// neither parent nor key takes both from its origin (or right origin), as
// integration places it, and that neighbour may be a block of the same
// update, one the document holds waiting for a predecessor, or an item of
// the document.
class FingerprintEntries {
 public:
  FingerprintEntries(const crdt::Update& update, const crdt::Doc& doc, std::span<const crdt::Block* const> queued)
      : update_(update), doc_(doc), metadata_(doc.find_root(kMetadataRoot)) {
    for (const crdt::Block* block : queued) queued_[block->id.client].push_back(block);
    for (auto& [client, blocks] : queued_) {
      std::sort(blocks.begin(), blocks.end(),
                [](const crdt::Block* a, const crdt::Block* b) { return a->id.clock < b->id.clock; });
    }
  }

  bool holds(const crdt::Block& block) {
    // Walked without recursion: an array's items chain their origins one
    // after another, as long as the update is. Each block walked takes the
    // answer of the block its chain ends at; a chain that loops (only a
    // crafted update has one) places nothing.
    walked_.clear();
    const crdt::Block* at = &block;
    bool result = false;
    while (true) {
      if (auto known = placed_.find(at); known != placed_.end()) {
        result = known->second;
        break;
      }
      if (at->kind != crdt::StructKind::kItem) break;
      if (at->parent_name) {
        result = *at->parent_name == kMetadataRoot && at->parent_sub && *at->parent_sub == kBaseFingerprintKey;
        break;
      }
      const crdt::OptionalId& neighbour = at->origin ? at->origin : at->right_origin;
      if (at->parent_id || !neighbour) break;
      walked_.push_back(at);
      placed_.emplace(at, false);
      if (const crdt::Block* next = find_block(*neighbour)) {
        at = next;
        continue;
      }
      const crdt::Item* item = doc_.store().find(*neighbour);
      result = item != nullptr && item->kind == crdt::StructKind::kItem && metadata_ != nullptr &&
               item->parent == metadata_ && item->parent_sub && *item->parent_sub == kBaseFingerprintKey;
      break;
    }
    for (const crdt::Block* walked : walked_) placed_[walked] = result;
    return result;
  }

 private:
  const crdt::Block* find_block(crdt::ID id) const {
    if (auto client = update_.clients.find(id.client); client != update_.clients.end()) {
      if (const crdt::Block* found = find_in(client->second, id)) return found;
    }
    const crdt::PendingStructs& pending = doc_.pending_structs();
    if (auto queue = pending.clients.find(id.client); queue != pending.clients.end()) {
      if (const crdt::Block* found = find_in(queue->second.waiting(), id)) return found;
    }
    if (auto queued = queued_.find(id.client); queued != queued_.end()) {
      auto after = std::upper_bound(queued->second.begin(), queued->second.end(), id.clock,
                                    [](uint32_t clock, const crdt::Block* block) { return clock < block->id.clock; });
      if (after != queued->second.begin() && covers(**std::prev(after), id)) return *std::prev(after);
    }
    return nullptr;
  }

  // The block of `blocks` (in clock order) that covers `id`.
  static const crdt::Block* find_in(std::span<const crdt::Block> blocks, crdt::ID id) {
    auto after = std::upper_bound(blocks.begin(), blocks.end(), id.clock,
                                  [](uint32_t clock, const crdt::Block& block) { return clock < block.id.clock; });
    return after != blocks.begin() && covers(*std::prev(after), id) ? &*std::prev(after) : nullptr;
  }

  // A skip holds nothing of its own, nor do held clocks: what they cover is
  // looked for elsewhere.
  static bool covers(const crdt::Block& block, crdt::ID id) {
    return block.kind != crdt::StructKind::kSkip && !block.values_skipped && id.clock - block.id.clock < block.length;
  }

  const crdt::Update& update_;
  const crdt::Doc& doc_;
  const crdt::Branch* metadata_;
  // The blocks of updates queued until what they wait for arrives, by client in clock order.
  cmx::FlatHashMap<uint64_t, std::vector<const crdt::Block*>> queued_;
  cmx::FlatHashMap<const crdt::Block*, bool> placed_;
  std::vector<const crdt::Block*> walked_;
};

}  // namespace

std::optional<std::string> foreign_base_refusal(const crdt::Update& update, const AuthoredBase& base,
                                                const crdt::Doc& doc, std::span<const crdt::Block* const> queued) {
  FingerprintEntries entries(update, doc, queued);
  auto foreign = [&](std::span<const crdt::Block> blocks) {
    return std::any_of(blocks.begin(), blocks.end(), [&](const crdt::Block& block) {
      // A nested type's entry is no root's: cells and styles are passed by
      // without their texts compared.
      if (block.content != crdt::ContentKind::kAny || block.parent_id) return false;
      const bool unaccepted = std::any_of(block.values.begin(), block.values.end(), [&](const crdt::Any& value) {
        // Any version's: a peer's document of this file may not be migrated yet.
        return value.is(crdt::AnyKind::kString) && !base.accepts(value.as_string());
      });
      return unaccepted && entries.holds(block);
    });
  };
  // The entries waiting, in the document or in updates queued for it,
  // count as the update's own: it may bring what they wait for, and they
  // would follow it in.
  bool refused = std::any_of(update.clients.begin(), update.clients.end(),
                             [&](const auto& client) { return foreign(client.second); });
  for (auto queue = doc.pending_structs().clients.begin(); !refused && queue != doc.pending_structs().clients.end();
       ++queue) {
    refused = foreign(queue->second.waiting());
  }
  for (size_t i = 0; !refused && i < queued.size(); ++i) refused = foreign(std::span<const crdt::Block>(queued[i], 1));
  if (!refused) return std::nullopt;
  return std::string(
      "workbook base fingerprint does not match shared state: the update carries a document built from another "
      "workbook file than this replica's; open a room's replicas from the file the room began with, and restart "
      "a service from that file and the room's kept state (see \"Restarting a service\" in docs/collaboration.md)");
}

}  // namespace cmx::collab
