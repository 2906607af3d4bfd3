// Holding back the deletions of required entries until a new entry of their key lands.
#include "collab/held_deletions.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "collab/layout.h"
#include "collab/projection.h"

namespace cmx::collab {
namespace {

// The clocks of `deletions` on the live entry of `key` in `map`, into `held`,
// and the key into `keys` when they reach it.
void note_entry(const crdt::Branch& map, std::string_view key, const crdt::DeleteSet& deletions,
                HeldDeletions& held) {
  const auto found = map.map.find(key);
  if (found == map.map.end()) return;
  const crdt::Item* entry = found->second;
  if (entry == nullptr || entry->is_deleted()) return;
  const uint64_t start = entry->id.clock;
  const uint64_t end = start + entry->length;
  const std::span<const crdt::DeleteRange> ranges = deletions.ranges_of(entry->id.client);
  // The ranges are sorted and merged: the first that ends past the entry's start.
  auto range = std::upper_bound(ranges.begin(), ranges.end(), start, [](uint64_t at, const crdt::DeleteRange& r) {
    return at < uint64_t{r.clock} + r.len;
  });
  if (range == ranges.end() || range->clock >= end) return;
  for (; range != ranges.end() && range->clock < end; ++range) {
    const uint64_t from = std::max<uint64_t>(start, range->clock);
    const uint64_t to = std::min<uint64_t>(end, uint64_t{range->clock} + range->len);
    held.clocks.add(entry->id.client, static_cast<uint32_t>(from), static_cast<uint32_t>(to - from));
  }
  std::optional<crdt::ID> sheet;
  if (map.item != nullptr) sheet = map.item->id;
  held.keys.push_back(HeldKey{RequiredKey{sheet, std::string(key)}, entry->id});
}

}  // namespace

HeldDeletions required_entries_deleted(const crdt::Doc& doc, const crdt::DeleteSet& deletions) {
  HeldDeletions held;
  if (deletions.empty()) return held;
  crdt::Branch* metadata = doc.find_root(kMetadataRoot);
  std::optional<int64_t> version;
  if (metadata != nullptr) {
    for (std::string_view key : kMetadataKeys) note_entry(*metadata, key, deletions, held);
    version = read_metadata_integer(crdt::MapRef(metadata), kSchemaVersionKey);
  }
  // A document of no version the projection reads is refused whatever is held.
  const SheetKeySet& keys = sheet_key_set(
      version && *version >= kOldestSchemaVersion && *version <= kSchemaVersion ? *version : kSchemaVersion);
  if (const crdt::Branch* sheets = doc.find_root(kSheetsRoot)) {
    for (const auto& [key, latest] : sheets->map) {
      const crdt::Item* holder = latest;
      if (holder == nullptr || holder->is_deleted() || holder->content.kind != crdt::ContentKind::kType) continue;
      const crdt::Branch* sheet = holder->content.type;
      if (sheet == nullptr || sheet->type_ref != crdt::TypeRef::kMap) continue;
      for (std::string_view required : keys.required) note_entry(*sheet, required, deletions, held);
    }
  }
  // Gathered unsorted, sorted once: the keys come in the maps' order.
  held.clocks.sort_and_merge();
  // Each key is looked at once: no two held keys are equal.
  std::sort(held.keys.begin(), held.keys.end(), [](const HeldKey& a, const HeldKey& b) { return a.key < b.key; });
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
