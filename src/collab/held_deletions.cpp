// Holding back the deletions of required entries until a new entry of their key lands.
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

HeldDeletions required_entries_deleted(const crdt::Doc& doc, const crdt::DeleteSet& deletions) {
  HeldDeletions held;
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
        held.clocks.add(client, static_cast<uint32_t>(from), static_cast<uint32_t>(to - from));
        std::optional<crdt::ID> sheet;
        if (map->item != nullptr) sheet = map->item->id;
        held.keys.push_back(HeldKey{RequiredKey{sheet, std::string(*item.parent_sub)}, item.id});
      }
    }
  }
  held.clocks.sort_and_merge();
  // An entry longer than one clock may meet two ranges: each key once.
  std::sort(held.keys.begin(), held.keys.end(), [](const HeldKey& a, const HeldKey& b) { return a.key < b.key; });
  held.keys.erase(std::unique(held.keys.begin(), held.keys.end(),
                              [](const HeldKey& a, const HeldKey& b) { return a.key == b.key; }),
                  held.keys.end());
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

Result<HeldDeletions, crdt::CrdtError> apply_holding_required_deletions(crdt::Transaction& txn, crdt::Update update) {
  // The structs first, then the deletions, as every peer applies an update:
  // an entry the update itself brings may be one its deletions reach.
  crdt::Update deletions;
  deletions.delete_set = std::move(update.delete_set);
  update.delete_set = crdt::DeleteSet();
  CMX_TRY(txn.apply_update(std::move(update)));
  if (deletions.delete_set.empty()) return HeldDeletions();
  HeldDeletions held = required_entries_deleted(txn.doc(), deletions.delete_set);
  if (!held.empty()) deletions.delete_set = without_clocks(deletions.delete_set, held.clocks);
  CMX_TRY(txn.apply_update(std::move(deletions)));
  return held;
}

std::vector<RequiredKey> required_keys_written(const crdt::Doc& doc, const crdt::StateVector& since) {
  std::vector<RequiredKey> out;
  const crdt::Branch* metadata = doc.find_root(kMetadataRoot);
  const crdt::Branch* sheets = doc.find_root(kSheetsRoot);
  for (const auto& [client, structs] : doc.store().clients()) {
    const uint32_t from = since.get(client);
    if (structs.empty() || crdt::StructStore::state_of(structs) <= from) continue;
    for (size_t i = from == 0 ? 0 : crdt::StructStore::find_index(structs, from); i < structs.size(); ++i) {
      const crdt::Item& item = *structs[i];
      if (item.kind != crdt::StructKind::kItem || !item.parent_sub || item.parent == nullptr) continue;
      const crdt::Branch* parent = item.parent;
      if (parent == metadata) {
        out.push_back(RequiredKey{std::nullopt, std::string(*item.parent_sub)});
      } else if (sheets != nullptr && parent->item != nullptr && parent->item->parent == sheets) {
        out.push_back(RequiredKey{parent->item->id, std::string(*item.parent_sub)});
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<crdt::ID> live_required_entry(const crdt::Doc& doc, const RequiredKey& key) {
  const crdt::Branch* map = nullptr;
  if (!key.sheet) {
    map = doc.find_root(kMetadataRoot);
  } else if (const crdt::Item* holder = doc.store().find(*key.sheet);
             holder != nullptr && holder->kind == crdt::StructKind::kItem && !holder->deleted &&
             holder->id == *key.sheet && holder->content.kind == crdt::ContentKind::kType) {
    map = holder->content.type;
  }
  if (map == nullptr) return std::nullopt;
  const auto found = map->map.find(key.key);
  if (found == map->map.end() || found->second == nullptr || found->second->is_deleted()) return std::nullopt;
  return found->second->id;
}

}  // namespace cmx::collab
