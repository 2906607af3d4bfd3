// Leaving out the deletions of required entries, which only the integration of a new entry of their key removes.
#include "collab/held_deletions.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "collab/layout.h"
#include "collab/projection.h"

namespace cmx::collab {
namespace {

// The map holding `item` as a live entry of a key the projection requires,
// or null: the workbook metadata, or a sheet map that is its key's live entry.
const crdt::Branch* required_map_of(const crdt::Item& item, const crdt::Branch* metadata, const crdt::Branch* sheets,
                                    const SheetKeySet& keys) {
  if (item.kind != crdt::StructKind::kItem || item.is_deleted() || !item.parent_sub || item.parent == nullptr) {
    return nullptr;
  }
  const crdt::Branch* map = item.parent;
  const std::string_view key = *item.parent_sub;
  const auto live = map->map.find(key);
  if (live == map->map.end() || live->second != &item) return nullptr;
  if (map == metadata) {
    return std::find(std::begin(kMetadataKeys), std::end(kMetadataKeys), key) != std::end(kMetadataKeys) ? map
                                                                                                          : nullptr;
  }
  // A sheet map held by a live entry of the sheets root: the latest of its key.
  const crdt::Item* holder = map->item;
  if (sheets == nullptr || holder == nullptr || holder->parent != sheets || !holder->parent_sub ||
      holder->is_deleted() || map->type_ref != crdt::TypeRef::kMap) {
    return nullptr;
  }
  return std::find(keys.required.begin(), keys.required.end(), key) != keys.required.end() ? map : nullptr;
}

}  // namespace

crdt::DeleteSet required_entries_deleted(const crdt::Doc& doc, const crdt::DeleteSet& deletions) {
  crdt::DeleteSet held;
  if (deletions.empty()) return held;
  crdt::Branch* metadata = doc.find_root(kMetadataRoot);
  const crdt::Branch* sheets = doc.find_root(kSheetsRoot);
  std::optional<int64_t> version;
  if (metadata != nullptr) version = read_metadata_integer(crdt::MapRef(metadata), kSchemaVersionKey);
  // A document of no version the projection reads is refused whatever is held.
  const SheetKeySet& keys = sheet_key_set(
      version && *version >= kOldestSchemaVersion && *version <= kSchemaVersion ? *version : kSchemaVersion);
  // The items the deletions reach, as applying them walks them: what was
  // deleted already is passed over, so the look costs what the deletions do,
  // however large the document.
  const crdt::StructStore& store = doc.store();
  for (const auto& [client, ranges] : deletions.clients()) {
    const auto found = store.clients().find(client);
    if (found == store.clients().end() || found->second.empty()) continue;
    const crdt::StructStore::ClientStructs& structs = found->second;
    const uint64_t state = crdt::StructStore::state_of(structs);
    for (const crdt::DeleteRange& range : ranges) {
      if (range.clock >= state) break;
      const uint64_t end = std::min<uint64_t>(uint64_t{range.clock} + range.len, state);
      if (store.delete_set().covers(client, range.clock, end)) continue;
      for (size_t idx = crdt::StructStore::find_index(structs, range.clock); idx < structs.size(); ++idx) {
        const crdt::Item& item = *structs[idx];
        if (item.id.clock >= end) break;
        const crdt::Branch* map = required_map_of(item, metadata, sheets, keys);
        if (map == nullptr) continue;
        const uint64_t from = std::max<uint64_t>(item.id.clock, range.clock);
        const uint64_t to = std::min<uint64_t>(uint64_t{item.id.clock} + item.length, end);
        held.add(client, static_cast<uint32_t>(from), static_cast<uint32_t>(to - from));
      }
    }
  }
  held.sort_and_merge();
  return held;
}

crdt::DeleteSet without_clocks(const crdt::DeleteSet& deletions, const crdt::DeleteSet& held) {
  crdt::DeleteSet kept;
  for (const auto& [client, ranges] : deletions.clients()) {
    const std::span<const crdt::DeleteRange> holes = held.ranges_of(client);
    // Both sorted and merged: one walk over each. A hole that reaches past a
    // range is looked at again for the next one, and no other.
    size_t next = 0;
    for (const crdt::DeleteRange& range : ranges) {
      uint64_t at = range.clock;
      const uint64_t end = uint64_t{range.clock} + range.len;
      while (next < holes.size() && uint64_t{holes[next].clock} + holes[next].len <= at) ++next;
      for (size_t hole = next; hole < holes.size() && holes[hole].clock < end; ++hole) {
        if (holes[hole].clock > at) {
          kept.add(client, static_cast<uint32_t>(at), static_cast<uint32_t>(holes[hole].clock - at));
        }
        at = std::max<uint64_t>(at, uint64_t{holes[hole].clock} + holes[hole].len);
      }
      if (at < end) kept.add(client, static_cast<uint32_t>(at), static_cast<uint32_t>(end - at));
    }
  }
  kept.sort_and_merge();
  return kept;
}

Result<crdt::DeleteSet, crdt::CrdtError> apply_holding_required_deletions(crdt::Transaction& txn, crdt::Update update) {
  // The structs first, then the deletions, as every peer applies an update:
  // an entry the update itself brings may be one its deletions reach.
  crdt::Update deletions;
  deletions.delete_set = std::move(update.delete_set);
  update.delete_set = crdt::DeleteSet();
  CMX_TRY(txn.apply_update(std::move(update)));
  if (deletions.delete_set.empty()) return crdt::DeleteSet();
  crdt::DeleteSet held = required_entries_deleted(txn.doc(), deletions.delete_set);
  if (!held.empty()) deletions.delete_set = without_clocks(deletions.delete_set, held);
  CMX_TRY(txn.apply_update(std::move(deletions)));
  return held;
}

}  // namespace cmx::collab
