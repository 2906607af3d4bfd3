// Reading a document's cell entries as the projection reads them, without
// projecting it: the metadata checks, the catalog, the active sheet maps and
// single cells. The callers hold the document's read lock. Read next:
// cell_writes.h.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash_tables.h"
#include "collab/authority.h"
#include "collab/cell_formats.h"
#include "crdt/crdt.h"
#include "model/workbook.h"

namespace cmx::collab {

// What the projection's metadata checks accept, read without failing.
bool metadata_decodes(const crdt::Doc& doc, const AuthoredBase& base);

// The document is at the current schema under the base's own fingerprint:
// a migration would write nothing.
bool at_current_schema(const crdt::Doc& doc, const AuthoredBase& base);

// The active sheet maps in order; none when the order (a key twice
// included) or a map does not decode as the projection reads them.
std::optional<std::vector<crdt::MapRef>> active_sheet_maps(const crdt::Doc& doc);

// The sheet order and the structure generation as the structure checks
// read them: each none when its root is missing or of the other kind, or
// its value does not decode.
struct FrozenStructure {
  std::optional<std::vector<std::string>> sheet_order;
  std::optional<int64_t> structure_generation;
};
FrozenStructure read_frozen_structure(const crdt::Doc& doc);

// Which map of a sheet an entry map is.
enum class EntryMapKind : uint8_t { kContents, kStyles, kWidths, kHeights };

// What the planned paths (a peer's cell update, a cell write in place)
// read of a document's layout before its cells, read once for as long as
// the roots and sheet maps it rests on keep their entries.
struct DocumentLayout {
  // at_current_schema.
  bool current_schema = false;
  FrozenStructure frozen;
  // active_sheet_maps.
  std::optional<std::vector<crdt::MapRef>> sheets;
  // Per sheet of `sheets`, its contents, styles, widths and heights maps in
  // that order (null: the key holds no map).
  std::vector<std::array<crdt::Branch*, 4>> entry_maps;
  // Each entry map found: its sheet and kind.
  cmx::FlatHashMap<const crdt::Branch*, std::pair<uint32_t, EntryMapKind>> entry_map_index;
};

// The layout as the document shows it now, read again only when a root or
// sheet map it rests on changed since the last call on this authority
// (their revisions). The caller holds the read lock and the session's
// exclusive borrow.
std::shared_ptr<const DocumentLayout> memo_layout(const Authority& authority);
// The layout memo_layout read last while it still stands, else null. It
// writes nothing: callers that share the workbook with other readers may
// call it (under the read lock).
std::shared_ptr<const DocumentLayout> kept_layout(const Authority& authority);

// The plain value an entry shows (as item_value reads it, without copying
// it), none for a nested type.
const crdt::Any* entry_value(const crdt::Item& item);

// Items a reading takes as deleted although the store still shows them.
using GoneItems = std::function<bool(const crdt::Item*)>;

// One cell as decode_sheet_map builds it: the content with its style, or a
// style alone when it names a format other than the default. The outer
// none: an entry does not decode.
std::optional<std::optional<model::SheetCell>> read_cell(const crdt::MapRef& sheet_map,
                                                         const CellFormatCatalog& catalog, uint64_t bootstrap_client,
                                                         uint32_t row, uint32_t col, const GoneItems& gone = {});

// read_cell on the sheet's contents and styles maps, found by the caller
// (once for many cells), and the cell's key.
std::optional<std::optional<model::SheetCell>> read_cell_entries(const crdt::MapRef& contents,
                                                                 const crdt::MapRef& styles,
                                                                 const CellFormatCatalog& catalog,
                                                                 uint64_t bootstrap_client, std::string_view key,
                                                                 const GoneItems& gone = {});

// The content entry under `key` as a cell without style (none without an
// entry); none at all when the entry does not decode.
std::optional<std::optional<model::SheetCell>> read_content_entry(const crdt::MapRef& contents,
                                                                  uint64_t bootstrap_client, std::string_view key,
                                                                  const GoneItems& gone = {});

// A cell of a content read alone (or none) and its style, as read_cell
// gives them together.
std::optional<model::SheetCell> with_style(std::optional<model::SheetCell> cell, std::optional<uint32_t> style);

// The format the styles entry under `key` names (none without an entry);
// none at all when the entry does not decode.
std::optional<std::optional<uint32_t>> read_style_entry(const crdt::MapRef& styles, const CellFormatCatalog& catalog,
                                                        std::string_view key, const GoneItems& gone = {});

// The catalog as the projection reads it, decoded again only when its
// entries changed since the last call on this authority; null when it does
// not decode.
std::shared_ptr<const CellFormatCatalog> memo_catalog(const Authority& authority);
// The catalog's root map (null: the document has none), taken from the
// memo above while no root was made or taken back since.
crdt::Branch* catalog_root(const Authority& authority);

// Whether `seen` still names `doc`.
bool same_document(const std::weak_ptr<const crdt::Doc>& seen, const std::shared_ptr<crdt::Doc>& doc);

}  // namespace cmx::collab
