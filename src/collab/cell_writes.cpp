// SetCell batches written into the document entry by entry, with the bounds of the update they make.
#include "collab/cell_writes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "absl/container/inlined_vector.h"
#include "base/hash_tables.h"
#include "base/memory_room.h"
#include "base/number_text.h"
#include "collab/bootstrap.h"
#include "collab/cell_reading.h"
#include "collab/encoded_formats.h"
#include "collab/layout.h"
#include "collab/local_operations.h"
#include "collab/projection.h"
#include "collab/undo_history.h"
#include "crdt/crdt.h"
#include "crdt/lib0.h"

namespace cmx::collab {
namespace {

using crdt::AnyKind;
using crdt::ValueKind;

// The bytes a SetCell's update can take at most: for each of its two entries
// (content and style) one item (info byte, an origin or a parent with the
// key, the value) and one deletion range, with room for the headers.
uint64_t cell_write_bound(const ops::SetCell& set) {
  constexpr uint64_t kEntryOverhead = 128;
  const uint64_t key = format_cell_key(set.address.cell.row, set.address.cell.col).size();
  uint64_t value = 0;
  if (auto content = encode_cell_content(set.cell)) {
    crdt::Encoder encoder;
    crdt::write_any(encoder, *content);
    value = encoder.size();
  }
  // A style entry is a 64-digit id.
  return value + 64 + 2 * (key + kEntryOverhead);
}

// The style entries of every sheet, each of which a moved format may
// restyle. The caller holds the read lock.
uint64_t style_entry_count(const crdt::Doc& doc) {
  uint64_t count = 0;
  if (auto maps = active_sheet_maps(doc)) {
    for (const crdt::MapRef& sheet : *maps) {
      if (auto styles = nested_map(sheet, kStylesKey)) count += styles->branch()->map.size();
    }
  }
  return count;
}

uint64_t delete_set_bytes(const crdt::DeleteSet& set) {
  uint64_t bytes = 0;
  for (const auto& [client, ranges] : set.clients()) bytes += 96 + ranges.size() * sizeof(crdt::DeleteRange);
  return bytes;
}

// What a cell write allocates once it has begun, generously: its items and
// update (`update_bound` bytes encoded), the undo history's change (the new
// step clears the redo steps into the undone writes, kept as they were
// until the write stands; the rest of the history moves and is not
// copied), the catalog read again, the cells projected and installed, and
// the restyled cells found among `style_entries`.
uint64_t history_room(const Authority& authority) {
  uint64_t history = delete_set_bytes(authority.history.undone);
  for (const crdt::StackItem& item : authority.history.redo) {
    history += 256 + delete_set_bytes(item.insertions) + delete_set_bytes(item.deletions);
  }
  return 2 * history;
}
uint64_t write_room(uint64_t history, uint64_t cells, uint64_t formats, uint64_t update_bound,
                    uint64_t style_entries) {
  constexpr uint64_t kFixed = uint64_t{2} << 20;
  return kFixed + history + cells * 4096 + formats * 4096 + 8 * update_bound + style_entries * 96;
}

// The bytes the update of writing `list` can take at most, the catalog
// storing each format of `styles` it lacks or holds in another text. None
// when the document has no catalog. The caller holds the read lock.
std::optional<uint64_t> update_bytes_bound(const Authority& authority, const std::vector<ops::WorkbookOp>& list,
                                           const model::StyleSheet& styles) {
  uint64_t bound = 64;
  for (const ops::WorkbookOp& op : list) bound += cell_write_bound(std::get<ops::SetCell>(op));
  crdt::Branch* catalog_root = authority.doc->find_root(kCellFormatsRoot);
  if (catalog_root == nullptr) return std::nullopt;
  const crdt::MapRef catalog(catalog_root);
  const MissingFormats formats = missing_formats(authority, catalog, styles);
  for (size_t i : formats.missing) bound += (*formats.entries)[i].text.size() + (*formats.entries)[i].id.size() + 256;
  return bound;
}

}  // namespace

bool cell_write_fits(Authority& authority, const std::vector<ops::WorkbookOp>& ops,
                     const model::StyleSheet& source_styles, uint64_t max_bytes, uint64_t max_entries) {
  if (!only_cell_writes(ops)) return false;
  const crdt::Doc& doc = *authority.doc;
  std::optional<uint64_t> bound;
  {
    auto lock = doc.read_lock();
    if (doc.state_vector().size() + 1 > max_entries) return false;
    bound = update_bytes_bound(authority, ops, source_styles);
  }
  if (!bound || *bound > max_bytes) return false;
  return state_size_bound(authority) <= max_bytes - *bound;
}

bool room_for_cell_write(const Authority& authority, uint64_t cells, uint64_t formats, bool adds_formats) {
  uint64_t entries = 0;
  if (adds_formats) {
    auto lock = authority.doc->read_lock();
    entries = style_entry_count(*authority.doc);
  }
  constexpr uint64_t kCellUpdateBytes = 1024;
  const uint64_t room = write_room(history_room(authority), cells, formats, cells * kCellUpdateBytes, entries);
  return base::memory_room_for(static_cast<size_t>(std::min<uint64_t>(room, SIZE_MAX)));
}

bool only_cell_writes(const std::vector<ops::WorkbookOp>& ops) {
  if (ops.empty()) return false;
  return std::all_of(ops.begin(), ops.end(),
                     [](const ops::WorkbookOp& op) { return std::holds_alternative<ops::SetCell>(op); });
}

bool only_entry_writes(const std::vector<ops::WorkbookOp>& ops) {
  if (ops.empty()) return false;
  return std::all_of(ops.begin(), ops.end(), [](const ops::WorkbookOp& op) {
    return std::holds_alternative<ops::SetCell>(op) || std::holds_alternative<ops::SetColumnWidth>(op) ||
           std::holds_alternative<ops::SetRowHeight>(op) || std::holds_alternative<ops::MergeCells>(op) ||
           std::holds_alternative<ops::UnmergeCells>(op) || std::holds_alternative<ops::SetFreezePane>(op) ||
           std::holds_alternative<ops::SetHyperlinks>(op);
  });
}

std::optional<model::WorkbookModel> project_entries(const Authority& authority,
                                                    const std::vector<ops::WorkbookOp>& ops) {
  std::optional<model::WorkbookModel> model = project_cells(authority, written_cells(ops));
  if (!model) return std::nullopt;
  std::set<uint32_t> merged;
  for (const ops::WorkbookOp& op : ops) {
    if (const auto* merge = std::get_if<ops::MergeCells>(&op)) merged.insert(merge->sheet);
    if (const auto* unmerge = std::get_if<ops::UnmergeCells>(&op)) merged.insert(unmerge->sheet);
  }
  if (merged.empty()) return model;
  auto lock = authority.doc->read_lock();
  auto maps = active_sheet_maps(*authority.doc);
  if (!maps) return std::nullopt;
  for (const uint32_t sheet : merged) {
    // A sheet beyond the order is the operation's own error to report.
    if (sheet >= maps->size()) continue;
    auto value = (*maps)[sheet].get(kMergesKey);
    if (!value || value->kind != crdt::ValueKind::kAny) return std::nullopt;
    auto merges = decode_merges(value->any);
    if (!merges) return std::nullopt;
    model->sheets[sheet].merges = std::move(*merges);
  }
  return model;
}

std::vector<model::CellAddress> written_cells(const std::vector<ops::WorkbookOp>& ops) {
  std::vector<model::CellAddress> cells;
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> seen;
  for (const ops::WorkbookOp& op : ops) {
    const auto* set = std::get_if<ops::SetCell>(&op);
    if (set == nullptr) continue;
    const model::CellAddress& at = set->address;
    if (seen.emplace(at.sheet, at.cell.row, at.cell.col).second) cells.push_back(at);
  }
  return cells;
}

std::shared_ptr<const CellFormatCatalog> project_catalog(const Authority& authority) {
  auto lock = authority.doc->read_lock();
  return memo_catalog(authority);
}

std::optional<model::WorkbookModel> project_cells(const Authority& authority,
                                                  std::span<const model::CellAddress> cells,
                                                  CellFormatCatalog* catalog_out) {
  const crdt::Doc& doc = *authority.doc;
  const AuthoredBase& base = *authority.base;
  auto lock = doc.read_lock();
  if (!metadata_decodes(doc, base)) return std::nullopt;
  auto catalog = memo_catalog(authority);
  if (!catalog) return std::nullopt;
  auto maps = active_sheet_maps(doc);
  if (!maps) return std::nullopt;

  model::WorkbookModel model;
  model.defined_names = base.defined_names;
  model.date_system = base.date_system;
  model.placeholder_results = base.placeholder_results;
  model.styles = catalog->styles;
  model.sheets.resize(maps->size());
  for (size_t i = 0; i < maps->size(); ++i) {
    std::optional<std::string> name = read_sheet_name((*maps)[i]);
    if (!name) return std::nullopt;
    model.sheets[i].name = std::move(*name);
  }
  for (const model::CellAddress& at : cells) {
    // A sheet beyond the order is the operation's own error to report.
    if (at.sheet >= maps->size()) continue;
    auto cell = read_cell((*maps)[at.sheet], *catalog, authority.base->bootstrap_client_id, at.cell.row, at.cell.col);
    if (!cell) return std::nullopt;
    if (*cell) model.sheets[at.sheet].cells.insert_or_assign(model::CellKey{at.cell.row, at.cell.col}, **cell);
  }
  if (catalog_out != nullptr) *catalog_out = *catalog;
  return model;
}

std::optional<std::vector<std::pair<model::CellAddress, std::optional<model::SheetCell>>>> project_cell_list(
    const Authority& authority, std::span<const model::CellAddress> cells, const CellFormatCatalog* given_catalog,
    const RemoteCellPlan* plan, const DocumentLayout* standing) {
  auto lock = authority.doc->read_lock();
  const std::shared_ptr<const CellFormatCatalog> memo_formats =
      given_catalog == nullptr ? memo_catalog(authority) : nullptr;
  if (given_catalog == nullptr && memo_formats == nullptr) return std::nullopt;
  const CellFormatCatalog& catalog = given_catalog == nullptr ? *memo_formats : *given_catalog;
  const crdt::StructStore& store = authority.doc->store();
  // Each sheet's contents and styles maps, as the layout last read them.
  const std::shared_ptr<const DocumentLayout> memo = standing == nullptr ? memo_layout(authority) : nullptr;
  const DocumentLayout* layout = standing == nullptr ? memo.get() : standing;
  if (!layout->sheets) return std::nullopt;
  absl::InlinedVector<std::optional<std::pair<crdt::MapRef, crdt::MapRef>>, 4> entry_maps(layout->sheets->size());
  auto maps_of = [&](uint32_t sheet) -> const std::pair<crdt::MapRef, crdt::MapRef>* {
    if (sheet >= layout->sheets->size()) return nullptr;
    auto& sheet_maps = entry_maps[sheet];
    if (!sheet_maps) {
      crdt::Branch* contents = layout->entry_maps[sheet][static_cast<size_t>(EntryMapKind::kContents)];
      crdt::Branch* styles = layout->entry_maps[sheet][static_cast<size_t>(EntryMapKind::kStyles)];
      if (contents == nullptr || styles == nullptr) return nullptr;
      sheet_maps.emplace(crdt::MapRef(contents), crdt::MapRef(styles));
    }
    return &*sheet_maps;
  };
  // A few cells of no plan (an undo's, an edit's) are read straight.
  constexpr size_t kAhead = 8;
  if (plan == nullptr && cells.size() <= kAhead) {
    std::vector<std::pair<model::CellAddress, std::optional<model::SheetCell>>> out;
    out.reserve(cells.size());
    for (const model::CellAddress& at : cells) {
      const auto* sheet_maps = maps_of(at.sheet);
      if (sheet_maps == nullptr) return std::nullopt;
      auto cell = read_cell_entries(sheet_maps->first, sheet_maps->second, catalog,
                                    authority.base->bootstrap_client_id, format_cell_key(at.cell.row, at.cell.col));
      if (!cell) return std::nullopt;
      out.emplace_back(at, std::move(*cell));
    }
    return out;
  }
  // The plan's own block of cell i (of its contents or of its styles) when
  // it is the live entry of the cell's key: the last item of the key (none
  // to its right), not deleted, unmerged. A paste's (a restyle's) items
  // follow each other in their client's list, so each is looked for after
  // the one found last.
  struct OwnCursor {
    const crdt::StructStore::ClientStructs* structs = nullptr;
    uint64_t client = 0;
    size_t next = 0;
  };
  // `key`: the cell's key when made already (compared as text rather than
  // parsed).
  auto own_item = [&](size_t i, const RemoteCellPlan::OwnContent& own, const crdt::Branch* map, OwnCursor& cursor,
                      std::string_view key = {}) -> const crdt::Item* {
    if (own.written == RemoteCellPlan::kNoContent) return nullptr;
    const crdt::ID id = own.id;
    if (cursor.structs == nullptr || cursor.client != id.client) {
      auto found = store.clients().find(id.client);
      if (found == store.clients().end()) return nullptr;
      cursor.structs = &found->second;
      cursor.client = id.client;
      cursor.next = 0;
    }
    const auto& structs = *cursor.structs;
    size_t at = cursor.next;
    if (at >= structs.size() || structs[at]->id.clock != id.clock) {
      if (structs.empty() || uint64_t{id.clock} >= uint64_t{structs.back()->id.clock} + structs.back()->length) {
        return nullptr;
      }
      at = crdt::StructStore::find_index(structs, id.clock);
    }
    cursor.next = at + 1;
    const crdt::Item& item = *structs[at];
    if (item.id != id || item.length != 1 || item.kind != crdt::StructKind::kItem || item.deleted ||
        item.right != nullptr || item.parent != map || !item.parent_sub || item.content.kind != crdt::ContentKind::kAny) {
      return nullptr;
    }
    if (!key.empty()) return *item.parent_sub == key ? &item : nullptr;
    auto read = read_cell_key(*item.parent_sub);
    if (!read || read->row != cells[i].cell.row || read->col != cells[i].cell.col) return nullptr;
    return &item;
  };
  const bool plan_styles = plan != nullptr && plan->styles.size() == cells.size();
  // A restyle names one format for all its cells: the id read last and
  // what it resolved to.
  bool style_read = false;
  std::string_view style_id;
  std::optional<std::optional<uint32_t>> style_of_id;
  OwnCursor contents_cursor;
  OwnCursor styles_cursor;
  // A paste reads 10^5 entries scattered over a large key map: each key's
  // slot is fetched some cells ahead of its reading. The keys, each made
  // once, wait in a ring, with the plan's own entries found.
  std::array<std::string, kAhead + 1> keys;
  std::array<const crdt::Item*, kAhead + 1> own{};
  std::array<const crdt::Item*, kAhead + 1> own_style{};
  auto fetch_ahead = [&](size_t i) {
    if (i >= cells.size()) return;
    const model::CellAddress& at = cells[i];
    std::string& key = keys[i % keys.size()];
    const crdt::Item*& mine = own[i % own.size()];
    const crdt::Item*& mine_style = own_style[i % own_style.size()];
    mine = nullptr;
    mine_style = nullptr;
    key.clear();
    const auto* sheet_maps = maps_of(at.sheet);
    if (sheet_maps == nullptr) return;
    if (plan != nullptr) mine = own_item(i, plan->contents[i], sheet_maps->first.branch(), contents_cursor);
    // Without its own contents the cell's are read by key (a restyle's).
    if (mine == nullptr) key = format_cell_key(at.cell.row, at.cell.col);
    if (plan_styles) mine_style = own_item(i, plan->styles[i], sheet_maps->second.branch(), styles_cursor, key);
    // A sheet without styles is read without the key.
    const bool style_known = mine_style != nullptr || sheet_maps->second.branch()->map.empty();
    if (mine != nullptr && style_known) return;
    if (key.empty()) key = format_cell_key(at.cell.row, at.cell.col);
    if (mine == nullptr) sheet_maps->first.branch()->map.prefetch(key);
    else sheet_maps->second.branch()->map.prefetch(key);
  };
  for (size_t i = 0; i < kAhead; ++i) fetch_ahead(i);
  std::vector<std::pair<model::CellAddress, std::optional<model::SheetCell>>> out;
  out.reserve(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    fetch_ahead(i + kAhead);
    const model::CellAddress& at = cells[i];
    const auto* sheet_maps = maps_of(at.sheet);
    if (sheet_maps == nullptr) return std::nullopt;
    const std::string& key = keys[i % keys.size()];
    const crdt::Item* mine = own[i % own.size()];
    const crdt::Item* mine_style = own_style[i % own_style.size()];
    if (mine == nullptr && mine_style == nullptr) {
      auto cell = read_cell_entries(sheet_maps->first, sheet_maps->second, catalog,
                                    authority.base->bootstrap_client_id, key);
      if (!cell) return std::nullopt;
      out.emplace_back(at, std::move(*cell));
      continue;
    }
    std::optional<model::SheetCell> cell;
    if (mine != nullptr) {
      cell = plan->written[plan->contents[i].written];
    } else {
      auto content = read_content_entry(sheet_maps->first, authority.base->bootstrap_client_id, key);
      if (!content) return std::nullopt;
      cell = std::move(*content);
    }
    std::optional<uint32_t> style;
    if (mine_style != nullptr) {
      const crdt::Any* value = entry_value(*mine_style);
      if (value == nullptr || !value->is(crdt::AnyKind::kString)) return std::nullopt;
      if (!style_read || value->as_string() != style_id) {
        style_id = value->as_string();
        style_of_id = resolve_style_entry(catalog.style_of, style_id);
        style_read = true;
      }
      if (!style_of_id) return std::nullopt;
      style = *style_of_id;
    } else if (!key.empty()) {
      auto read = read_style_entry(sheet_maps->second, catalog, key);
      if (!read) return std::nullopt;
      style = *read;
    }
    out.emplace_back(at, with_style(std::move(cell), style));
  }
  return out;
}

std::optional<std::vector<std::pair<DimensionAt, std::optional<double>>>> project_dimension_list(
    const Authority& authority, std::span<const DimensionAt> at) {
  auto lock = authority.doc->read_lock();
  auto maps = active_sheet_maps(*authority.doc);
  if (!maps) return std::nullopt;
  std::vector<std::pair<DimensionAt, std::optional<double>>> out;
  out.reserve(at.size());
  for (const DimensionAt& place : at) {
    if (place.sheet >= maps->size()) return std::nullopt;
    auto map = nested_map((*maps)[place.sheet], place.column ? kColWidthsKey : kRowHeightsKey);
    if (!map) return std::nullopt;
    const std::string key = format_u64(place.index);
    auto value = map->get(key);
    if (!value) {
      out.emplace_back(place, std::nullopt);
      continue;
    }
    auto entry = decode_dimension_entry(key, *value, place.column ? kSheetCols : kSheetRows,
                                        place.column ? "column width" : "row height");
    if (!entry) return std::nullopt;
    out.emplace_back(place, entry->second);
  }
  return out;
}

namespace {

void note_state_size_locked(Authority& authority, uint64_t bytes) {
  StateSizeBound& bound = authority.state_bound;
  bound.bytes = bytes;
  bound.doc = authority.doc;
  bound.transactions = authority.doc->committed_transactions();
}

}  // namespace

uint64_t state_size_bound(Authority& authority) {
  const crdt::Doc& doc = *authority.doc;
  StateSizeBound& bound = authority.state_bound;
  std::lock_guard<std::mutex> hold(bound.lock);
  if (!same_document(bound.doc, authority.doc) || bound.transactions != doc.committed_transactions()) {
    note_state_size_locked(authority, encode_document_state(doc).size());
  }
  return bound.bytes;
}

void note_state_size(Authority& authority, uint64_t bytes) {
  std::lock_guard<std::mutex> hold(authority.state_bound.lock);
  note_state_size_locked(authority, bytes);
}

void raise_state_size_bound(Authority& authority, uint64_t bytes) {
  StateSizeBound& bound = authority.state_bound;
  std::lock_guard<std::mutex> hold(bound.lock);
  // Only over the one transaction of the write, if it opened one.
  const uint64_t committed = authority.doc->committed_transactions();
  if (same_document(bound.doc, authority.doc) && bound.transactions == committed) return;
  if (same_document(bound.doc, authority.doc) && bound.transactions + 1 == committed) {
    bound.bytes += bytes;
    bound.transactions += 1;
  } else {
    bound.doc.reset();
  }
}

std::optional<std::vector<std::pair<model::CellAddress, std::optional<uint32_t>>>> restyled_cells(
    const Authority& authority, const CellFormatCatalog& before, const CellFormatCatalog& after,
    std::span<const model::CellAddress> written, const crdt::StateVector* written_past) {
  using Restyled = std::vector<std::pair<model::CellAddress, std::optional<uint32_t>>>;
  // The catalog as kept from before the write: the write added no entry.
  if (&before == &after) return Restyled();
  cmx::FlatHashMap<std::string_view, std::optional<uint32_t>> moved;
  for (const auto& [id, style] : after.style_of) {
    const auto found = before.style_of.find(id);
    const std::optional<uint32_t> was = found == before.style_of.end() ? std::nullopt : found->second;
    if (was != style) moved.emplace(id, style);
  }
  for (const auto& [id, style] : before.style_of) {
    if (!after.style_of.contains(id)) return std::nullopt;
  }
  Restyled out;
  if (moved.empty()) return out;
  // Made at the first entry that needs it: a peer's restyle of a range
  // names the new format only in entries of its own.
  cmx::FlatHashSet<std::tuple<uint32_t, uint32_t, uint32_t>> skipped;
  bool skipped_made = false;
  // An entry the write itself stored is a cell of `written`: known by its
  // clock, without reading its value or key. The last client asked about
  // is kept: a write's entries are one client's.
  uint64_t asked_client = 0;
  uint32_t asked_state = 0;
  bool asked = false;
  auto stored_by_write = [&](const crdt::ID& id) {
    if (written_past == nullptr) return false;
    if (!asked || asked_client != id.client) {
      asked_client = id.client;
      asked_state = written_past->get(id.client);
      asked = true;
    }
    return id.clock >= asked_state;
  };
  auto lock = authority.doc->read_lock();
  auto maps = active_sheet_maps(*authority.doc);
  if (!maps) return std::nullopt;
  for (uint32_t sheet = 0; sheet < maps->size(); ++sheet) {
    auto styles = nested_map((*maps)[sheet], kStylesKey);
    if (!styles) return std::nullopt;
    for (const auto& [key, item] : styles->branch()->map) {
      if (item->deleted || stored_by_write(item->id)) continue;
      const crdt::Any* value = entry_value(*item);
      if (value == nullptr || !value->is(AnyKind::kString)) return std::nullopt;
      const auto found = moved.find(value->as_string());
      if (found == moved.end()) continue;
      auto cell = parse_cell_key(key);
      if (!cell) return std::nullopt;
      if (!skipped_made) {
        for (const model::CellAddress& at : written) skipped.emplace(at.sheet, at.cell.row, at.cell.col);
        skipped_made = true;
      }
      if (skipped.contains(std::tuple(sheet, cell->row, cell->col))) continue;
      out.emplace_back(model::CellAddress{sheet, model::CellRef{cell->row, cell->col}}, found->second);
    }
  }
  return out;
}

Result<std::optional<InPlaceCellWrite>, AuthorityError> write_cells_as_undo_step(
    Authority& authority, const std::vector<ops::WorkbookOp>& ops, const model::StyleSheet& source_styles,
    uint64_t max_bytes, uint64_t max_entries, bool tracked) {
  using Declined = std::optional<InPlaceCellWrite>;
  if (!only_cell_writes(ops)) return Declined();
  crdt::Doc& doc = *authority.doc;
  uint64_t entries = 0;
  {
    auto lock = doc.read_lock();
    entries = doc.state_vector().size();
  }
  // The write adds at most this replica's own entry.
  if (entries + 1 > max_entries) return Declined();
  auto before = project_catalog(authority);
  if (!before) return Declined();
  const uint64_t state_bound = state_size_bound(authority);

  // A tracked write is a new step of the undo manager, which keeps the
  // history; an untracked one is no step at all.
  const uint64_t history = tracked ? history_room(authority) : 0;
  std::optional<UndoLease> lease;
  if (tracked) {
    auto taken = UndoLease::take(authority);
    if (!taken) return Declined();
    lease.emplace(std::move(*taken));
    lease->manager().stop_capturing();
  }

  LocalWriteOptions options;
  const std::string origin = tracked ? tracked_origin(doc) : std::string(kUntrackedOrigin);
  options.transaction_origin = origin;
  options.record_step = false;
  options.partial_only = true;
  options.admit = [&](const model::WorkbookModel& projection, const std::vector<ops::WorkbookOp>& list,
                      size_t styles_before_write) {
    auto lock = doc.read_lock();
    const std::optional<uint64_t> bound = update_bytes_bound(authority, list, projection.styles);
    if (!bound || *bound > max_bytes || state_bound > max_bytes - *bound) return false;
    // A write that cannot fit fails here, before it starts, rather than
    // being taken back from the journal halfway.
    const bool adds_formats = projection.styles.cell_xfs.size() > styles_before_write;
    const uint64_t room = write_room(history, list.size(), projection.styles.cell_xfs.size(), *bound,
                                     adds_formats ? style_entry_count(doc) : 0);
    if (!base::memory_room_for(static_cast<size_t>(std::min<uint64_t>(room, SIZE_MAX)))) throw std::bad_alloc();
    return true;
  };
  CMX_ASSIGN_OR_RETURN(LocalWrite written,
                       apply_local_operation(authority, ops, LocalOrigin::kUser, source_styles, options));
  if (!written.written) return Declined();
  InPlaceCellWrite result;
  if (lease) {
    lease->finish();
    result.history.emplace(std::move(*lease));
  }

  result.update = written.update ? std::move(*written.update) : std::vector<uint8_t>{0, 0};
  raise_state_size_bound(authority, result.update.size());
  auto after = project_catalog(authority);
  if (!after) return unexpected(AuthorityError{AuthorityError::Kind::kCollaborativeState, 0,
                                               "cell format catalog does not decode after a cell write"});
  const std::vector<model::CellAddress> cells = written_cells(ops);
  if (auto restyled = restyled_cells(authority, *before, *after, cells)) {
    result.restyled = std::move(*restyled);
  } else {
    result.styles_kept = false;
  }
  auto projected = project_cell_list(authority, cells, after.get());
  if (!projected) return unexpected(AuthorityError{AuthorityError::Kind::kCollaborativeState, 0,
                                                   "written cells do not decode after a cell write"});
  result.cells = std::move(*projected);
  // A source sheet holding formats the catalog did not take gives way too.
  if (after->style_of.size() != before->style_of.size() ||
      source_styles.cell_xfs.size() != after->styles.cell_xfs.size()) {
    result.catalog = *after;
  }
  return std::optional<InPlaceCellWrite>(std::move(result));
}

}  // namespace cmx::collab
