// Holding back the deletions of required entries while the update that makes them waits.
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

// The clocks of `deletions` on the live entry of `key` in `map`, into `held`.
void note_entry(const crdt::Branch& map, std::string_view key, const crdt::DeleteSet& deletions,
                crdt::DeleteSet& held) {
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
  for (; range != ranges.end() && range->clock < end; ++range) {
    const uint64_t from = std::max<uint64_t>(start, range->clock);
    const uint64_t to = std::min<uint64_t>(end, uint64_t{range->clock} + range->len);
    held.insert_merged(entry->id.client, static_cast<uint32_t>(from), static_cast<uint32_t>(to - from));
  }
}

// The clocks of `deletions` that fall on the live entry of a required key.
crdt::DeleteSet required_entries_deleted(const crdt::Doc& doc, const crdt::DeleteSet& deletions) {
  crdt::DeleteSet held;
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
  return held;
}

// `deletions` without the clocks of `held`.
crdt::DeleteSet without_clocks(const crdt::DeleteSet& deletions, const crdt::DeleteSet& held) {
  crdt::DeleteSet kept;
  for (const auto& [client, ranges] : deletions.clients()) {
    const std::span<const crdt::DeleteRange> out = held.ranges_of(client);
    for (const crdt::DeleteRange& range : ranges) {
      uint64_t at = range.clock;
      const uint64_t end = uint64_t{range.clock} + range.len;
      for (const crdt::DeleteRange& hole : out) {
        const uint64_t hole_end = uint64_t{hole.clock} + hole.len;
        if (hole_end <= at || hole.clock >= end) continue;
        if (hole.clock > at) kept.add(client, static_cast<uint32_t>(at), static_cast<uint32_t>(hole.clock - at));
        at = std::max(at, hole_end);
      }
      if (at < end) kept.add(client, static_cast<uint32_t>(at), static_cast<uint32_t>(end - at));
    }
  }
  kept.sort_and_merge();
  return kept;
}

}  // namespace

Result<crdt::DeleteSet, crdt::CrdtError> apply_holding_required_deletions(crdt::Transaction& txn,
                                                                          crdt::Update update) {
  crdt::Doc& doc = txn.doc();
  // Where each client's blocks of the update end: past the document's state
  // afterwards, some of them wait. Only the update's own waiting counts, so
  // that what waited in the document before holds nothing of it back.
  std::vector<std::pair<uint64_t, uint64_t>> ends;
  for (const auto& [client, blocks] : update.clients) {
    for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) {
      if (block->kind == crdt::StructKind::kSkip) continue;
      ends.emplace_back(client, uint64_t{block->id.clock} + block->length);
      break;
    }
  }
  // The structs first, then the deletions, as every peer applies an update:
  // an entry the update itself brings may be one its deletions reach.
  crdt::Update deletions;
  deletions.delete_set = std::move(update.delete_set);
  update.delete_set = crdt::DeleteSet();
  CMX_TRY(txn.apply_update(std::move(update)));
  if (deletions.delete_set.empty()) return crdt::DeleteSet();
  crdt::DeleteSet held = required_entries_deleted(doc, deletions.delete_set);
  if (held.empty()) {
    CMX_TRY(txn.apply_update(std::move(deletions)));
    return held;
  }
  const crdt::StructStore& store = doc.store();
  bool waits = std::any_of(ends.begin(), ends.end(),
                           [&](const auto& end) { return store.get_state(end.first) < end.second; });
  for (const auto& [client, ranges] : deletions.delete_set.clients()) {
    waits = waits || (!ranges.empty() && uint64_t{ranges.back().clock} + ranges.back().len > store.get_state(client));
  }
  if (!waits) {
    CMX_TRY(txn.apply_update(std::move(deletions)));
    return crdt::DeleteSet();
  }
  deletions.delete_set = without_clocks(deletions.delete_set, held);
  CMX_TRY(txn.apply_update(std::move(deletions)));
  return held;
}

}  // namespace cmx::collab
