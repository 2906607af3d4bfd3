// Reading a document's cell entries, catalog and single cells without projecting the whole document.
#include "collab/cell_reading.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "collab/bootstrap.h"
#include "collab/layout.h"
#include "collab/projection.h"

namespace cmx::collab {

using crdt::AnyKind;

namespace {

// The metadata's schema version and fingerprint as the projection's checks
// accept them (see metadata_decodes), none otherwise.
std::optional<std::pair<int64_t, std::string>> decoded_metadata(const crdt::Doc& doc, const AuthoredBase& base) {
  crdt::Branch* root = doc.find_root(kMetadataRoot);
  if (root == nullptr) return std::nullopt;
  const crdt::MapRef metadata(root);
  // The fingerprint is judged together with the version, so the version has to be read and
  // range-checked first. Both ends of the range are allowed, which lets documents of older schemas
  // still decode.
  auto version = read_metadata_integer(metadata, kSchemaVersionKey);
  if (!version || *version < kOldestSchemaVersion || *version > kSchemaVersion) return std::nullopt;
  std::optional<std::string> fingerprint = read_base_fingerprint(metadata);
  if (!fingerprint || !base.accepts(*fingerprint, *version)) return std::nullopt;
  // The generation is not returned, but a missing or negative one still makes the whole metadata
  // undecodable.
  auto generation = read_metadata_integer(metadata, kStructureGenerationKey);
  if (!generation || *generation < 0) return std::nullopt;
  return std::pair(*version, std::move(*fingerprint));
}

}  // namespace

bool metadata_decodes(const crdt::Doc& doc, const AuthoredBase& base) {
  return decoded_metadata(doc, base).has_value();
}

// Stricter than metadata_decodes: an older version in the accepted range, or a fingerprint that
// accepts() admits but that differs from base_fingerprint, decodes and still gives false here.
bool at_current_schema(const crdt::Doc& doc, const AuthoredBase& base) {
  auto decoded = decoded_metadata(doc, base);
  return decoded && decoded->first == kSchemaVersion && decoded->second == base.base_fingerprint;
}

// Gives the sheet maps in sheet order, so a position in the result is the sheet index that
// memo_layout records. It is all or nothing: a missing root, an unreadable order, a key listed
// twice or a key without a nested map gives none rather than a shorter list, which would shift the
// later indexes.
std::optional<std::vector<crdt::MapRef>> active_sheet_maps(const crdt::Doc& doc) {
  crdt::Branch* order_root = doc.find_root(kSheetOrderRoot);
  crdt::Branch* sheets_root = doc.find_root(kSheetsRoot);
  if (order_root == nullptr || sheets_root == nullptr) return std::nullopt;
  auto order = read_sheet_order(crdt::ArrayRef(order_root));
  if (!order) return std::nullopt;
  const crdt::MapRef sheets(sheets_root);
  // The views point into the strings of `order`, which must stay alive and unmodified until the
  // loop ends.
  std::set<std::string_view> seen;
  std::vector<crdt::MapRef> maps;
  maps.reserve(order->size());
  for (const std::string& key : *order) {
    if (!seen.insert(key).second) return std::nullopt;
    auto sheet_map = nested_map(sheets, key);
    if (!sheet_map) return std::nullopt;
    maps.push_back(*sheet_map);
  }
  return maps;
}

// The layout's roots and sheet maps, each with its kind and revision when
// read: the layout stands while every one of them is unchanged.
struct LayoutMemo {
  struct Seen {
    const crdt::Branch* branch = nullptr;
    crdt::TypeRef type_ref = crdt::TypeRef::kUnknown;
    uint64_t revision = 0;
    // The pointers are compared before `now` is read, and a root that was absent and still is
    // counts as unchanged. For a live branch the kind is checked as well as the revision.
    bool unchanged(const crdt::Branch* now) const {
      return now == branch && (now == nullptr || (now->type_ref == type_ref && now->revision == revision));
    }
  };
  static Seen seen(const crdt::Branch* branch) {
    return branch == nullptr ? Seen{} : Seen{branch, branch->type_ref, branch->revision};
  }
  // Weak pointers, so a memo held by the authority does not keep a replaced document or base
  // alive.
  std::weak_ptr<const crdt::Doc> doc;
  std::weak_ptr<const AuthoredBase> base;
  // The metadata, the sheet order and the sheets roots, found again once
  // the document made or took back a root; then the sheet maps, which their
  // root's revision keeps alive.
  uint64_t root_changes = 0;
  std::array<Seen, 3> roots;
  std::vector<Seen> sheet_maps;
  std::shared_ptr<const DocumentLayout> layout;
};

// Each field is filled on its own: a root or value that cannot be read leaves its field as
// default-constructed and does not stop the other from being read.
FrozenStructure read_frozen_structure(const crdt::Doc& doc) {
  FrozenStructure frozen;
  if (auto order = doc.find_array(kSheetOrderRoot)) {
    if (auto keys = read_sheet_order(*order)) frozen.sheet_order = std::move(*keys);
  }
  if (auto metadata = doc.find_map(kMetadataRoot)) {
    frozen.structure_generation = read_metadata_integer(*metadata, kStructureGenerationKey);
  }
  return frozen;
}

namespace {

std::array<const crdt::Branch*, 3> layout_roots(const crdt::Doc& doc) {
  return {doc.find_root(kMetadataRoot), doc.find_root(kSheetOrderRoot), doc.find_root(kSheetsRoot)};
}

// The authority's memo while it still stands, else null.
const LayoutMemo* standing_memo(const Authority& authority) {
  const crdt::Doc& doc = *authority.doc;
  const LayoutMemo* memo = authority.layout_memo.get();
  // Neither pointer ordering before the other means both share one owner. That is surer than
  // comparing addresses, which a later object could reuse.
  if (memo == nullptr || !same_document(memo->doc, authority.doc) || memo->base.expired() ||
      memo->base.owner_before(authority.base) || authority.base.owner_before(memo->base)) {
    return nullptr;
  }
  // While the document's root count stands, the remembered pointers serve without a lookup by
  // name. Once it has moved, the roots are looked up again, and a root that is now another branch
  // fails the comparison below.
  const std::array<const crdt::Branch*, 3> roots =
      memo->root_changes == doc.root_changes()
          ? std::array<const crdt::Branch*, 3>{memo->roots[0].branch, memo->roots[1].branch, memo->roots[2].branch}
          : layout_roots(doc);
  for (size_t i = 0; i < roots.size(); ++i) {
    if (!memo->roots[i].unchanged(roots[i])) return nullptr;
  }
  // Top down: a sheet map is looked at only while its root stands.
  for (const LayoutMemo::Seen& sheet_map : memo->sheet_maps) {
    // The branch is compared with itself, so only its kind and revision are really tested. This
    // reads through the stored pointer, which is why the roots had to pass first.
    if (!sheet_map.unchanged(sheet_map.branch)) return nullptr;
  }
  return memo;
}

}  // namespace

// Only looks: null means that no standing memo exists, and nothing is built. memo_layout is the
// one that builds.
std::shared_ptr<const DocumentLayout> kept_layout(const Authority& authority) {
  const LayoutMemo* memo = standing_memo(authority);
  return memo == nullptr ? nullptr : memo->layout;
}

// Returns the standing layout or reads a new one and replaces the memo. The document must not
// change during the call, because the revisions are noted after the layout is read and a change in
// between would stamp an old layout as current.
std::shared_ptr<const DocumentLayout> memo_layout(const Authority& authority) {
  if (const LayoutMemo* memo = standing_memo(authority)) return memo->layout;
  const crdt::Doc& doc = *authority.doc;
  const std::array<const crdt::Branch*, 3> roots = layout_roots(doc);
  auto layout = std::make_shared<DocumentLayout>();
  layout->current_schema = at_current_schema(doc, *authority.base);
  layout->frozen = read_frozen_structure(doc);
  layout->sheets = active_sheet_maps(doc);
  auto made = std::make_shared<LayoutMemo>();
  made->doc = authority.doc;
  made->base = authority.base;
  made->root_changes = doc.root_changes();
  for (size_t i = 0; i < roots.size(); ++i) made->roots[i] = LayoutMemo::seen(roots[i]);
  // An unreadable sheet list is remembered too: entry_maps then stays empty and only the three
  // roots are watched for a change.
  if (layout->sheets) {
    layout->entry_maps.reserve(layout->sheets->size());
    for (uint32_t sheet = 0; sheet < layout->sheets->size(); ++sheet) {
      const crdt::MapRef& sheet_map = (*layout->sheets)[sheet];
      made->sheet_maps.push_back(LayoutMemo::seen(sheet_map.branch()));
      std::array<crdt::Branch*, 4>& maps = layout->entry_maps.emplace_back();
      // The position in this array is cast to EntryMapKind below, so the order must match that
      // enum's values; the styles map, for example, is kind 1.
      const std::array<std::string_view, 4> keys{kContentsKey, kStylesKey, kColWidthsKey, kRowHeightsKey};
      for (size_t kind = 0; kind < keys.size(); ++kind) {
        auto nested = nested_map(sheet_map, keys[kind]);
        // A missing map keeps its slot as null, so the other kinds stay at their positions, but it
        // gets no entry in the reverse index.
        maps[kind] = nested ? nested->branch() : nullptr;
        if (nested) {
          layout->entry_map_index.emplace(nested->branch(), std::pair(sheet, static_cast<EntryMapKind>(kind)));
        }
      }
    }
  }
  made->layout = std::move(layout);
  authority.layout_memo = made;
  return made->layout;
}

namespace {

// The live item under `key`, unless `gone` takes it as deleted.
const crdt::Item* live_entry(const crdt::MapRef& map, std::string_view key, const GoneItems& gone) {
  auto found = map.branch()->map.find(key);
  if (found == map.branch()->map.end() || found->second->deleted) return nullptr;
  if (gone && gone(found->second)) return nullptr;
  return found->second;
}

}  // namespace

// Null stands for a nested type, which has no plain value. An item holding several values counts
// as its last one: with length 3 that is values[2]. Other content reads as undefined, from a
// static so that the returned pointer outlives the call.
const crdt::Any* entry_value(const crdt::Item& item) {
  static const crdt::Any kUndefined;
  if (item.content.kind == crdt::ContentKind::kType) return nullptr;
  if (item.content.kind == crdt::ContentKind::kAny) return &item.content.values[item.length - 1];
  return &kUndefined;
}

// The outer optional tells whether the entry could be read, the inner one which style it gives. No
// live entry, or a well-formed id still absent from the catalog, is a successful read with no
// style; a value that is not a string, or not an id, fails.
std::optional<std::optional<uint32_t>> read_style_entry(const crdt::MapRef& styles, const CellFormatCatalog& catalog,
                                                        std::string_view key, const GoneItems& gone) {
  std::optional<uint32_t> style;
  if (const crdt::Item* written = live_entry(styles, key, gone)) {
    const crdt::Any* value = entry_value(*written);
    if (value == nullptr || !value->is(AnyKind::kString)) return std::nullopt;
    auto found = resolve_style_entry(catalog.style_of, value->as_string());
    if (!found) return std::nullopt;
    style = *found;
  }
  return style;
}

std::optional<std::optional<model::SheetCell>> read_content_entry(const crdt::MapRef& contents,
                                                                  uint64_t bootstrap_client, std::string_view key,
                                                                  const GoneItems& gone) {
  std::optional<model::SheetCell> cell;
  if (const crdt::Item* written = live_entry(contents, key, gone)) {
    const crdt::Any* value = entry_value(*written);
    if (value == nullptr) return std::nullopt;
    // Decoding depends on who wrote the entry, which is worked out from the client in the item's
    // id and the bootstrap's client.
    auto decoded = decode_cell_content(*value, entry_author(written->id.client, bootstrap_client));
    if (!decoded) return std::nullopt;
    cell = std::move(*decoded);
  }
  return cell;
}

// The style replaces whatever the cell held, even when it is none. A style alone makes a cell with
// no value or formula, so a formatted blank cell survives; with neither, there is no cell.
std::optional<model::SheetCell> with_style(std::optional<model::SheetCell> cell, std::optional<uint32_t> style) {
  if (cell) {
    cell->style = style;
  } else if (style) {
    cell = model::SheetCell{{}, {}, style};
  }
  return cell;
}

// Either entry being unreadable fails the whole cell, so a caller does not get content with its
// style silently dropped.
std::optional<std::optional<model::SheetCell>> read_cell_entries(const crdt::MapRef& contents,
                                                                 const crdt::MapRef& styles,
                                                                 const CellFormatCatalog& catalog,
                                                                 uint64_t bootstrap_client, std::string_view key,
                                                                 const GoneItems& gone) {
  auto cell = read_content_entry(contents, bootstrap_client, key, gone);
  if (!cell) return std::nullopt;
  auto read_style = read_style_entry(styles, catalog, key, gone);
  if (!read_style) return std::nullopt;
  return with_style(std::move(*cell), *read_style);
}

std::optional<std::optional<model::SheetCell>> read_cell(const crdt::MapRef& sheet_map,
                                                         const CellFormatCatalog& catalog, uint64_t bootstrap_client,
                                                         uint32_t row, uint32_t col, const GoneItems& gone) {
  auto contents = nested_map(sheet_map, kContentsKey);
  auto styles = nested_map(sheet_map, kStylesKey);
  if (!contents || !styles) return std::nullopt;
  return read_cell_entries(*contents, *styles, catalog, bootstrap_client, format_cell_key(row, col), gone);
}

bool same_document(const std::weak_ptr<const crdt::Doc>& seen, const std::shared_ptr<crdt::Doc>& doc) {
  // The expired check comes first because two empty pointers would also compare as the same owner.
  return !seen.expired() && !seen.owner_before(doc) && !doc.owner_before(seen);
}

// The catalog of one document root as last decoded: valid while the root's
// entries are unchanged (its revision) under the same authored base.
struct CatalogMemo {
  std::weak_ptr<const crdt::Doc> doc;
  std::weak_ptr<const AuthoredBase> base;
  crdt::Branch* root = nullptr;
  uint64_t revision = 0;
  std::shared_ptr<const CellFormatCatalog> catalog;
  // The document's root changes when the memo was made.
  uint64_t root_changes = 0;
};

// The remembered root serves only for the same document with an unchanged root count; otherwise
// the stored pointer is not used and the root is found by name.
crdt::Branch* catalog_root(const Authority& authority) {
  const crdt::Doc& doc = *authority.doc;
  const CatalogMemo* memo = authority.catalog_memo.get();
  if (memo != nullptr && memo->root_changes == doc.root_changes() && same_document(memo->doc, authority.doc)) {
    return memo->root;
  }
  return doc.find_root(kCellFormatsRoot);
}

std::shared_ptr<const CellFormatCatalog> memo_catalog(const Authority& authority) {
  crdt::Branch* root = catalog_root(authority);
  if (root == nullptr) return nullptr;
  const CatalogMemo* memo = authority.catalog_memo.get();
  // The base has to match as well as the revision, since the catalog's style indexes come from
  // interning into that base's style sheet.
  if (memo != nullptr && same_document(memo->doc, authority.doc) && !memo->base.expired() &&
      !memo->base.owner_before(authority.base) && !authority.base.owner_before(memo->base) && memo->root == root &&
      memo->revision == root->revision) {
    return memo->catalog;
  }
  auto catalog = read_cell_format_catalog(crdt::MapRef(root), authority.base->base_styles);
  // A failed decoding is not remembered, so each call tries again while the catalog stays invalid.
  // Null therefore means either no root or an invalid entry, and the message is dropped.
  if (!catalog) return nullptr;
  auto shared = std::make_shared<const CellFormatCatalog>(std::move(*catalog));
  authority.catalog_memo = std::make_shared<CatalogMemo>(
      CatalogMemo{authority.doc, authority.base, root, root->revision, shared, authority.doc->root_changes()});
  return shared;
}

}  // namespace cmx::collab
