// Replaying encoded state into a document, migrating older layouts, and opening a replica from its bootstrap.
#include "collab/hydration.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "base/echoed_text.h"
#include "base/number_text.h"
#include "collab/bootstrap_blocks.h"
#include "collab/update_scan.h"
#include "json/sheet_records.h"

namespace cmx::collab {
namespace {

using crdt::Any;

// What a migration writes into one active sheet, from the projection taken
// just before it writes.
struct MigrationRecord {
  std::string hyperlinks;
  std::string charts;
  DimensionMap col_widths;
  DimensionMap row_heights;
  std::optional<model::FreezePane> freeze_pane;
};

// Keeps the first occurrence of a key and removes the later ones: [a, b, a, c, b] gives the
// repeated positions 2 and 4 and ends as [a, b, c].
Result<void, std::string> repair_sheet_order(crdt::Doc& doc) {
  crdt::Transaction txn(doc, std::string(kHydrateOrigin));
  crdt::Branch* root = doc.find_root(kSheetOrderRoot);
  if (root == nullptr) return unexpected(std::string("missing sheet order"));
  crdt::ArrayRef order(root);
  CMX_ASSIGN_OR_RETURN(std::vector<std::string> keys, read_sheet_order(order));
  // The views point into `keys`, which must stay unchanged while this set is in use.
  std::set<std::string_view> seen;
  std::vector<size_t> repeated;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!seen.insert(keys[i]).second) repeated.push_back(i);
  }
  // Removal runs from the highest position down, so the smaller positions still to be removed do
  // not shift. Going upward, removing 2 would move the repeat at 4 to 3.
  for (auto it = repeated.rbegin(); it != repeated.rend(); ++it) {
    if (*it > std::numeric_limits<uint32_t>::max()) return unexpected(std::string(kSheetOrderRangeRefusal));
    auto removed = order.remove_range(txn, *it, 1);
    if (!removed) return unexpected(write_failure(removed.error()));
  }
  return {};
}

// Adds what the layout of `version` lacks: version 3 gets freeze pane, hyperlinks and charts,
// version 4 hyperlinks and charts, version 5 charts, and version 6 none of these. It walks the
// sheet map rather than the sheet order, so a sheet with no record is migrated too, with empty
// values.
Result<void, std::string> migrate_sheets(crdt::Doc& doc, int64_t version,
                                         const std::map<std::string, MigrationRecord>& records) {
  crdt::Transaction txn(doc, std::string(kHydrateOrigin));
  crdt::Branch* root = doc.find_root(kSheetsRoot);
  if (root == nullptr) return unexpected(std::string("missing sheet map"));
  const crdt::MapRef sheets(root);
  for (const std::string& key : sheets.keys()) {
    auto value = sheets.get(key);
    if (!value || value->kind != crdt::ValueKind::kMap) return unexpected("sheet " + echoed_text(key) + " is not a map");
    crdt::MapRef sheet_map = value->as_map();
    auto record = records.find(key);
    const MigrationRecord* found = record == records.end() ? nullptr : &record->second;
    // Dimensions are synchronized whatever the version, since a current document under another
    // fingerprint also comes through here. A sheet without a record has no projected sizes, and
    // its maps are left alone.
    if (found != nullptr) {
      CMX_ASSIGN_OR_RETURN(crdt::MapRef widths, fetch_or_create_map(txn, sheet_map, kColWidthsKey));
      CMX_TRY(sync_dimension_map(txn, widths, found->col_widths));
      CMX_ASSIGN_OR_RETURN(crdt::MapRef heights, fetch_or_create_map(txn, sheet_map, kRowHeightsKey));
      CMX_TRY(sync_dimension_map(txn, heights, found->row_heights));
    }
    if (version == 3) {
      // A sheet that was not projected gets an explicit null, so the key is present in it as well.
      Any pane = found != nullptr ? encode_freeze_pane(found->freeze_pane) : Any::null();
      CMX_TRY(write_plain(txn, sheet_map, kFreezePaneKey, std::move(pane)));
    }
    if (version <= 4) {
      CMX_TRY(write_plain(txn, sheet_map, kHyperlinksKey, Any::string(found != nullptr ? found->hyperlinks : "[]")));
    }
    if (version <= 5) {
      CMX_TRY(write_plain(txn, sheet_map, kChartsKey, Any::string(found != nullptr ? found->charts : "[]")));
    }
  }
  return {};
}

// Stamps the document as current under `base`. Must run after the sheets are migrated: the version
// written here is what makes a later `hydrate_document` skip the older steps.
Result<void, std::string> write_current_metadata(crdt::Doc& doc, const AuthoredBase& base) {
  crdt::Transaction txn(doc, std::string(kHydrateOrigin));
  crdt::Branch* root = doc.find_root(kMetadataRoot);
  if (root == nullptr) return unexpected(std::string("missing workbook metadata"));
  crdt::MapRef metadata(root);
  CMX_TRY(write_plain(txn, metadata, kBaseFingerprintKey, Any::string(base.base_fingerprint)));
  CMX_TRY(write_plain(txn, metadata, kSchemaVersionKey, Any::number(static_cast<double>(kSchemaVersion))));
  return {};
}

}  // namespace

Result<void, std::string> hydrate_from_update(crdt::Doc& doc, std::span<const uint8_t> update) {
  // Decoding finishes before the transaction opens, so bytes that do not decode leave the document
  // untouched.
  auto decoded = decode_update_bounded(update, ScanLimits::own(update));
  if (!decoded) return unexpected(std::move(decoded).error());
  crdt::Transaction txn(doc, std::string(kHydrateOrigin));
  auto applied = txn.apply_update(std::move(*decoded));
  // Committed before the result is looked at, so a refused update ends its transaction the same
  // way as an applied one.
  txn.commit();
  if (!applied) return unexpected(crdt::crdt_error_message(applied.error()));
  return {};
}

namespace {

// Lets a deleted type and everything under it be collected.
void release_subtree(crdt::Doc& doc, crdt::Item* top) {
  // An explicit stack instead of recursion, so deep nesting does not use up the call stack.
  std::vector<crdt::Item*> pending{top};
  while (!pending.empty()) {
    crdt::Item* item = pending.back();
    pending.pop_back();
    if (item->keep) {
      // The journal is told before the flag changes, while the item still has its earlier state.
      if (crdt::Journal* journal = doc.journal()) journal->note_item(item);
      item->keep = false;
    }
    // Other kinds of struct and content have no children to follow.
    if (item->kind != crdt::StructKind::kItem || item->content.kind != crdt::ContentKind::kType) continue;
    const crdt::Branch& type = *item->content.type;
    for (crdt::Item* child = type.start; child != nullptr; child = child->right) pending.push_back(child);
    for (const auto& [key, head] : type.map) {
      // The map holds the latest entry of a key; the entries it replaced hang off its left links
      // and have to be released as well.
      for (crdt::Item* child = head; child != nullptr; child = child->left) pending.push_back(child);
    }
  }
}

// Whether the item lies under the sheets' root, the one a replica's undo
// steps take in: what it writes elsewhere no step brings back.
bool under_sheets(const crdt::Item& item) {
  // Climbs from a branch to the item that holds it until a branch has no holder: a cell's value
  // inside a sheet map ends at the sheets root. The item must have a parent, as the pointer is
  // followed unchecked.
  const crdt::Branch* parent = item.parent;
  while (parent->item != nullptr) parent = parent->item->parent;
  return parent->is_root() && parent->root_name == kSheetsRoot;
}

// A structure step moves the structure generation; no replica's history
// records one, so it keeps nothing of what it overwrites.
bool moves_structure(const crdt::TransactionEvent& event) {
  // Looks for the generation key among the changed keys of the metadata root itself; a key of that
  // name in a nested map does not count.
  for (const crdt::ChangedType& changed : event.changed) {
    if (changed.type->is_root() && changed.type->root_name == kMetadataRoot &&
        std::find(changed.keys.begin(), changed.keys.end(), kStructureGenerationKey) != changed.keys.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Visits the items covered by the transaction's delete set. A deleted type has its whole tree
// released, while other deleted content is marked `keep` together with the items that hold it.
void keep_deleted_content(crdt::Doc& doc, const crdt::TransactionEvent& event) {
  crdt::StructStore& store = doc.store();
  const bool keeps = !moves_structure(event);
  // Decided once for the whole transaction, as the generation key may have changed far from the
  // items deleted.
  for (const auto& [client, ranges] : event.delete_set.clients()) {
    crdt::StructStore::ClientStructs* structs = store.client_structs(client);
    if (structs == nullptr || structs->empty()) continue;
    for (const crdt::DeleteRange& range : ranges) {
      // Summed in 64 bits, so a range that reaches the top of the 32-bit clocks does not wrap.
      const uint64_t end = uint64_t{range.clock} + range.len;
      // `find_index` needs a clock the stored structs cover. With structs covering 10 to 19, a
      // range starting at 15 goes on, while one starting at 5 or 20 is passed over.
      if (structs->front()->id.clock > range.clock ||
          uint64_t{structs->back()->id.clock} + structs->back()->length <= range.clock) {
        continue;
      }
      // The first item may begin before the range, as it is the one that covers the range's first
      // clock.
      for (size_t i = crdt::StructStore::find_index(*structs, range.clock);
           i < structs->size() && (*structs)[i]->id.clock < end; ++i) {
        crdt::Item* item = (*structs)[i].get();
        // Passes over what has nothing left to keep: live items, content already collected, and
        // anything outside the sheets. An item whose parent is itself deleted is left to the
        // release of that parent's tree. The parent is tested before `under_sheets`, which climbs
        // through it.
        if (item->kind != crdt::StructKind::kItem || !item->deleted ||
            item->content.kind == crdt::ContentKind::kDeleted || item->parent->is_deleted() ||
            !under_sheets(*item)) {
          continue;
        }
        // Comes before the `keeps` test, so a structure step releases replaced maps too.
        if (item->content.kind == crdt::ContentKind::kType) {
          release_subtree(doc, item);
          continue;
        }
        if (!keeps) continue;
        // Marks the item and then the holders above it, up to the root. Stopping at the first kept
        // item relies on a kept item having kept holders, which holds because this loop marks the
        // whole way up and `release_subtree` clears a tree from its top down.
        for (; item != nullptr && !item->keep; item = item->parent == nullptr ? nullptr : item->parent->item) {
          if (crdt::Journal* journal = doc.journal()) journal->note_item(item);
          item->keep = true;
        }
      }
    }
  }
}

// Reads the version, repairs the sheet order, and returns early if version and fingerprint are
// both current. Otherwise it projects the document, writes the projected values back in the
// current layout, and stamps the metadata last.
Result<bool, std::string> hydrate_document(Authority& authority) {
  crdt::Doc& doc = *authority.doc;
  const AuthoredBase& base = *authority.base;
  std::optional<int64_t> version;
  {
    // The block ends the read lock before `repair_sheet_order` opens its transaction.
    auto lock = doc.read_lock();
    if (crdt::Branch* root = doc.find_root(kMetadataRoot)) {
      version = read_metadata_integer(crdt::MapRef(root), kSchemaVersionKey);
    }
  }
  if (!version) return unexpected(std::string("missing schema version"));
  if (*version < kOldestSchemaVersion || *version > kSchemaVersion) {
    return unexpected("unsupported schema version " + format_i64(*version) + "; supported versions are " +
                      format_i64(kOldestSchemaVersion) + " through " + format_i64(kSchemaVersion));
  }
  // Runs for a current document too and before the projection, which then reads an order without
  // repeats. The return value does not report this repair.
  CMX_TRY(repair_sheet_order(doc));

  if (*version == kSchemaVersion) {
    auto lock = doc.read_lock();
    if (crdt::Branch* root = doc.find_root(kMetadataRoot)) {
      // Version 6 with another fingerprint falls through: `migrate_sheets` then synchronizes
      // dimensions alone, and the metadata takes the new fingerprint.
      if (read_base_fingerprint(crdt::MapRef(root)) == base.base_fingerprint) return false;
    }
  }

  // Taken before any migration write, so the records carry what the document meant in its old
  // layout.
  CMX_ASSIGN_OR_RETURN(Projection projection, decode_document(authority, /*strict=*/false));
  std::map<std::string, MigrationRecord> records;
  // Keys and sheets are matched by position, and the shorter list sets the limit: with 3 keys and
  // 2 sheets, the third key gets no record and is migrated with empty values.
  const size_t paired = std::min(projection.replica.sheet_keys.size(), projection.model.sheets.size());
  for (size_t i = 0; i < paired; ++i) {
    model::SheetModel& sheet = projection.model.sheets[i];
    records.emplace(projection.replica.sheet_keys[i],
                    MigrationRecord{json::sheet_hyperlinks_to_json(sheet.hyperlinks), json::sheet_charts_to_json(sheet.charts),
                                    std::move(sheet.col_widths), std::move(sheet.row_heights), sheet.freeze_pane});
  }
  CMX_TRY(migrate_sheets(doc, *version, records));
  // Stays last: if migrating the sheets fails, the old version remains in the metadata and the
  // next call takes the migration up again.
  CMX_TRY(write_current_metadata(doc, base));
  return true;
}

size_t state_vector_entry_count(const Authority& authority) {
  auto lock = authority.doc->read_lock();
  return authority.doc->state_vector().size();
}

namespace {

// The replica under `replica_id` holding the bootstrap: built straight from
// the workbook, or, for a workbook the bootstrap or its decoding refuses,
// replayed from the encoded bootstrap, which says why.
Result<std::unique_ptr<crdt::Doc>, AuthorityError> hydrated_replica(const model::WorkbookModel& workbook,
                                                                    const AuthoredBase& base, uint64_t replica_id) {
  auto created = crdt::Doc::create(replica_id);
  if (!created) return unexpected(state_error(write_failure(created.error())));
  // The reason for a failed direct build is dropped here; the slower route below either succeeds
  // or supplies the message.
  if (hydrate_bootstrap(**created, workbook, base)) return std::move(*created);
  std::vector<uint8_t> update;
  {
    // The bootstrap document lives in this block alone, so it is freed before the replica is
    // filled and just its encoding is carried on.
    auto bootstrap = build_bootstrap_document(workbook, base);
    if (!bootstrap) return unexpected(state_error(std::move(bootstrap).error()));
    update = encode_document_state(**bootstrap);
  }
  // Starts over with a new document, since the direct attempt may have left part of the workbook
  // in the first.
  created = crdt::Doc::create(replica_id);
  if (!created) return unexpected(state_error(write_failure(created.error())));
  auto hydrated = hydrate_from_update(**created, update);
  if (!hydrated) return unexpected(state_error(std::move(hydrated).error()));
  return std::move(*created);
}

// The authority of that replica over its base.
Result<Authority, AuthorityError> hydrated_authority(const model::WorkbookModel& workbook,
                                                     std::shared_ptr<const AuthoredBase> base, uint64_t replica_id) {
  // The base is read through the pointer here, so it must not be moved into the authority until
  // after this call.
  CMX_ASSIGN_OR_RETURN(std::unique_ptr<crdt::Doc> replica, hydrated_replica(workbook, *base, replica_id));
  Authority authority;
  authority.doc = std::move(replica);
  authority.base = std::move(base);
  return authority;
}

}  // namespace

Result<std::shared_ptr<const AuthoredBase>, AuthorityError> shared_base(
    const model::WorkbookModel& workbook, const std::vector<DeclaredDimensions>& declared,
    const std::optional<model::StyleSheet>& declared_styles) {
  auto built = build_authored_base(workbook, declared, declared_styles);
  if (!built) return unexpected(state_error(std::move(built).error()));
  // Shared as const: authorities that point at one base cannot change it under each other.
  return std::make_shared<const AuthoredBase>(std::move(*built));
}

Result<Authority, AuthorityError> open_replica_direct(const model::WorkbookModel& workbook,
                                                      std::shared_ptr<const AuthoredBase> base, uint64_t client_id) {
  // An item is identified by its client id and clock. A replica writing under the bootstrap's id
  // could give new items the identity of bootstrap items, so the id is refused before anything is
  // built.
  if (client_id == base->bootstrap_client_id) {
    return unexpected(AuthorityError{AuthorityError::Kind::kClientIdConflict, client_id, {}});
  }
  return hydrated_authority(workbook, std::move(base), client_id);
}

Result<Authority, AuthorityError> open_replica_direct(const model::WorkbookModel& workbook,
                                                      const std::vector<DeclaredDimensions>& declared,
                                                      const std::optional<model::StyleSheet>& declared_styles,
                                                      uint64_t client_id) {
  // The base has to exist before the client id can be judged, because the bootstrap id comes from
  // it; a workbook with no valid base therefore reports that error and not a conflict.
  CMX_ASSIGN_OR_RETURN(std::shared_ptr<const AuthoredBase> base, shared_base(workbook, declared, declared_styles));
  return open_replica_direct(workbook, std::move(base), client_id);
}

// A clash with the bootstrap id is solved by drawing again instead of being reported, so the
// document may carry an id other than `replica_id`; callers that need the id should read it from
// the document.
Result<Authority, AuthorityError> open_unprojected_replica(const model::WorkbookModel& workbook,
                                                           const std::vector<DeclaredDimensions>& declared,
                                                           const std::optional<model::StyleSheet>& declared_styles,
                                                           uint64_t replica_id) {
  CMX_ASSIGN_OR_RETURN(std::shared_ptr<const AuthoredBase> base, shared_base(workbook, declared, declared_styles));
  while (replica_id == base->bootstrap_client_id) replica_id = crdt::Doc::random_client_id();
  return hydrated_authority(workbook, std::move(base), replica_id);
}

// Builds the base, encodes a bootstrap document, replays those bytes into a new replica, and
// projects the result. A failure at any step returns the error without a partly opened replica.
Result<OpenedReplica, AuthorityError> open_replica(const model::WorkbookModel& workbook,
                                                   const std::vector<DeclaredDimensions>& declared,
                                                   const std::optional<model::StyleSheet>& declared_styles,
                                                   std::optional<uint64_t> client_id) {
  CMX_ASSIGN_OR_RETURN(std::shared_ptr<const AuthoredBase> base, shared_base(workbook, declared, declared_styles));
  // Tested before the bootstrap is built, so a conflicting id costs no more than the base.
  if (client_id && *client_id == base->bootstrap_client_id) {
    return unexpected(AuthorityError{AuthorityError::Kind::kClientIdConflict, *client_id, {}});
  }
  auto bootstrap = build_bootstrap_document(workbook, *base);
  if (!bootstrap) return unexpected(state_error(std::move(bootstrap).error()));

  OpenedReplica opened;
  opened.bootstrap_update = encode_document_state(**bootstrap);
  // Frees the bootstrap document once it is encoded, so it and the replica are not both held in
  // memory.
  bootstrap->reset();

  std::unique_ptr<crdt::Doc> replica;
  if (client_id) {
    auto created = crdt::Doc::create(*client_id);
    if (!created) return unexpected(state_error(write_failure(created.error())));
    replica = std::move(*created);
  } else {
    // The id is drawn along with the document, so a clash means drawing a whole new document.
    do {
      replica = crdt::Doc::create_random();
    } while (replica->client_id() == base->bootstrap_client_id);
  }
  // Replays the same bytes that are returned as `bootstrap_update`, so a peer that applies them
  // holds the same items as this replica.
  auto hydrated = hydrate_from_update(*replica, opened.bootstrap_update);
  if (!hydrated) return unexpected(state_error(std::move(hydrated).error()));

  // `decode_document` reads the document and the base through the authority, so both are set
  // before the projection.
  opened.authority.doc = std::move(replica);
  opened.authority.base = std::move(base);
  // Strict here, unlike the projection in `hydrate_document`; if it refuses the replica, the open
  // fails as a whole.
  auto projection = decode_document(opened.authority, /*strict=*/true);
  if (!projection) return unexpected(state_error(std::move(projection).error()));
  opened.projection = std::move(*projection);
  return opened;
}

}  // namespace cmx::collab
