// Projecting the collaborative document into a workbook, and the replica state that freezes its structure.
#include "collab/projection.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/echoed_text.h"
#include "base/number_text.h"
#include "collab/layout.h"
#include "json/sheet_records.h"

namespace cmx::collab {
namespace {

using crdt::AnyKind;
using crdt::ValueKind;

// Gives decode_sheet_map and read_sheet_map_ids one message for an absent nested map. They return
// the error at once, so the first absent map they ask for is the one named.
Result<crdt::MapRef, std::string> required_map(const crdt::MapRef& map, std::string_view key) {
  if (auto nested = nested_map(map, key)) return *nested;
  return unexpected("sheet is missing " + echoed_text(key));
}

// A plain value under `key`, none when absent or a shared type.
std::optional<crdt::Any> plain_value(const crdt::MapRef& map, std::string_view key) {
  auto value = map.get(key);
  // The two cases are not told apart, so the callers report a shared type under the key as a
  // missing value too.
  if (!value || value->kind != ValueKind::kAny) return std::nullopt;
  return value->any;
}

// Adds the authored sizes at indexes the document does not hold.
void fill_undeclared(DimensionMap& sizes, const DimensionMap& undeclared) {
  // emplace leaves an index that is already there alone, so the document's size wins. With 3 -> 20
  // in the document and 3 -> 12, 5 -> 9 authored, the result is 3 -> 20, 5 -> 9.
  for (const auto& [index, size] : undeclared) sizes.emplace(index, size);
}

// Visits the live entries of a cell map in key order until `visit` returns a
// failure. Key order is also the order the bootstrap wrote the items in, so
// the walk follows memory; storage order was measured half again slower.
template <typename Visit>
std::optional<std::string> visit_cell_entries(const crdt::MapRef& map, Visit&& visit) {
  std::optional<std::string> first;
  map.for_each([&](std::string_view key, const crdt::Value& value) {
    // The walk runs on after a failure, since the callback returns nothing. This test keeps the
    // first message and spares the remaining entries the decoding.
    if (!first) first = visit(key, value);
  });
  return first;
}

// The same with the client that wrote each entry.
template <typename Visit>
std::optional<std::string> visit_cell_entries_by_author(const crdt::MapRef& map, Visit&& visit) {
  std::optional<std::string> first;
  // The sorted entries include deleted items, which the loop has to pass over itself. Unlike the
  // walk above, this one can stop at the first failure.
  for (const auto& [key, item] : crdt::sorted_entries(*map.branch())) {
    if (item->deleted) continue;
    // An item may span several clocks, and the entry's value is the last of them: offset 0 for a
    // length of 1, offset 2 for a length of 3.
    first = visit(key, crdt::item_value(*item, item->length - 1), item->id.client);
    if (first) break;
  }
  return first;
}

}  // namespace

SharedTypeId shared_type_id(const crdt::Branch& branch) {
  if (branch.item_id) return SharedTypeId{*branch.item_id};
  return SharedTypeId{branch.root_name};
}

ChartShape chart_shape_of(const model::SheetChart& chart) {
  // Positional initialization in the declaration order of ChartShape; the three empty braces are
  // edit_as, pos and extent. A field added to the struct before them has to be added here at the
  // same place. The branches below then fill what the anchor's kind has, so a field foreign to the
  // kind stays empty and two shapes of one kind compare on what counts for it.
  ChartShape shape{chart.part, chart.drawing, chart.anchor_index, chart.refs, model::anchor_kind(chart.anchor), {}, {}, {}};
  if (const auto* two = std::get_if<model::TwoCellAnchor>(&chart.anchor)) {
    shape.edit_as = two->edit_as;
  } else if (const auto* one = std::get_if<model::OneCellAnchor>(&chart.anchor)) {
    shape.extent = one->extent;
  } else if (const auto* absolute = std::get_if<model::AbsoluteAnchor>(&chart.anchor)) {
    shape.pos = absolute->pos;
    shape.extent = absolute->extent;
  }
  return shape;
}

bool replica_state_eq(const ReplicaState& a, const ReplicaState& b) {
  // ReplicaState has no comparison operator of its own, so a new field takes part only once it is
  // added to this chain. The integer comparison in front ends the work early when the generations
  // differ.
  return a.structure_generation == b.structure_generation && a.sheet_keys == b.sheet_keys &&
         a.sheet_names == b.sheet_names && a.sheet_freeze_panes == b.sheet_freeze_panes &&
         a.sheet_hyperlinks == b.sheet_hyperlinks && a.sheet_charts == b.sheet_charts &&
         a.sheet_merges == b.sheet_merges && a.sheet_map_ids == b.sheet_map_ids;
}

AuthoredSheet authored_sheet(const AuthoredBase& base, std::string_view key) {
  AuthoredSheet sheet;
  auto index = parse_bootstrap_sheet_index(key);
  if (!index) return sheet;
  // The lists are bounded one by one because nothing here requires them to be equally long. For
  // index 2, a header list of three entries gives a header while a chart list of two leaves the
  // charts empty.
  const uint64_t i = *index;
  if (i < base.authored_headers.size()) sheet.header = base.authored_headers[i];
  if (i < base.authored_column_styles.size()) sheet.column_styles = base.authored_column_styles[i];
  if (i < base.authored_hyperlinks.size()) sheet.hyperlinks = base.authored_hyperlinks[i];
  if (i < base.authored_charts.size()) sheet.charts = base.authored_charts[i];
  if (i < base.authored_freeze_panes.size()) sheet.freeze_pane = base.authored_freeze_panes[i];
  if (i < base.undeclared_dimensions.size()) sheet.undeclared = base.undeclared_dimensions[i];
  return sheet;
}

Result<std::vector<std::string>, std::string> read_sheet_order(const crdt::ArrayRef& order) {
  std::vector<std::string> keys;
  keys.reserve(order.length());
  for (const crdt::Value& value : order.to_vector()) {
    // One bad element refuses the whole order; nothing is skipped, so positions in the result
    // match positions in the array. Duplicates pass here and are refused by decode_document.
    if (value.kind != ValueKind::kAny || !value.any.is(AnyKind::kString)) {
      return unexpected(std::string("sheet order contains a non-string key"));
    }
    keys.emplace_back(value.any.as_string());
  }
  return keys;
}

Result<SheetMapIds, std::string> read_sheet_map_ids(const crdt::MapRef& sheet_map) {
  SheetMapIds ids;
  // Ids rather than contents are recorded: a nested map replaced by a new one under the same key
  // gets another item id, so replica_state_eq sees the replacement even when both hold equal
  // entries.
  ids.sheet = shared_type_id(*sheet_map.branch());
  CMX_ASSIGN_OR_RETURN(crdt::MapRef col_widths, required_map(sheet_map, kColWidthsKey));
  CMX_ASSIGN_OR_RETURN(crdt::MapRef contents, required_map(sheet_map, kContentsKey));
  CMX_ASSIGN_OR_RETURN(crdt::MapRef row_heights, required_map(sheet_map, kRowHeightsKey));
  CMX_ASSIGN_OR_RETURN(crdt::MapRef styles, required_map(sheet_map, kStylesKey));
  ids.col_widths = shared_type_id(*col_widths.branch());
  ids.contents = shared_type_id(*contents.branch());
  ids.row_heights = shared_type_id(*row_heights.branch());
  ids.styles = shared_type_id(*styles.branch());
  return ids;
}

void unify_shared_chart_anchors(std::vector<model::SheetModel>& sheets) {
  // Two passes, because a copy may sit on any sheet. The first keeps the anchor met first, as
  // try_emplace ignores later ones; the second writes it to all copies. The index comes last in
  // the key and is all digits, so different pairs of part and index cannot give the same key.
  std::map<std::string, model::ChartAnchor> first;
  for (const model::SheetModel& sheet : sheets) {
    for (const model::SheetChart& chart : sheet.charts) {
      first.try_emplace(chart.part + "#" + format_u64(chart.anchor_index), chart.anchor);
    }
  }
  for (model::SheetModel& sheet : sheets) {
    for (model::SheetChart& chart : sheet.charts) {
      // The lookup cannot fail, since the first pass entered a key for every chart visited here.
      chart.anchor = first.at(chart.part + "#" + format_u64(chart.anchor_index));
    }
  }
}

Result<model::SheetModel, std::string> decode_sheet_map(
    const crdt::MapRef& sheet_map, int64_t schema_version,
    const StyleOfFormat& style_of, const AuthoredSheet& authored,
    uint64_t bootstrap_client) {
  // The schema version decides what comes from the document and what from the authored record: the
  // freeze pane is authored at version 3, hyperlinks below 5, charts below 6 or when the key is
  // absent, and below 6 authored sizes fill the gaps. Column styles and the header are authored at
  // any version. The first failure ends the decode, and no partial sheet is returned.
  model::SheetModel sheet;
  std::optional<std::string> name = read_sheet_name(sheet_map);
  if (!name) return unexpected(std::string("sheet is missing its name"));
  sheet.name = std::move(*name);

  // Both maps iterate in key-byte order, not in (row, column) order: collect,
  // sort once, then fill the cell map from its end.
  std::vector<std::pair<model::CellKey, model::SheetCell>> cells;
  CMX_ASSIGN_OR_RETURN(crdt::MapRef contents, required_map(sheet_map, kContentsKey));
  cells.reserve(contents.size());
  // Decoding a content depends on who wrote the entry, so this walk needs the writing client.
  // Styles do not, and use the plain walk.
  auto content_failure = visit_cell_entries_by_author(
      contents, [&](std::string_view key, const crdt::Value& value, uint64_t client) -> std::optional<std::string> {
    auto ref = parse_cell_key(key);
    if (!ref) return std::move(ref).error();
    if (value.kind != ValueKind::kAny) return "cell content " + echoed_text(key) + " is not an atomic value";
    auto cell = decode_cell_content(value.any, entry_author(client, bootstrap_client));
    if (!cell) return std::move(cell).error();
    cells.emplace_back(model::CellKey{ref->row, ref->col}, std::move(*cell));
    return std::nullopt;
  });
  if (content_failure) return unexpected(std::move(*content_failure));

  std::vector<std::pair<model::CellKey, std::optional<uint32_t>>> styles;
  CMX_ASSIGN_OR_RETURN(crdt::MapRef style_map, required_map(sheet_map, kStylesKey));
  styles.reserve(style_map.size());
  auto style_failure = visit_cell_entries(style_map, [&](std::string_view key, const crdt::Value& value)
                                                         -> std::optional<std::string> {
    auto ref = parse_cell_key(key);
    if (!ref) return std::move(ref).error();
    if (value.kind != ValueKind::kAny || !value.any.is(AnyKind::kString)) {
      return "cell style " + echoed_text(key) + " is not a string";
    }
    // Two levels of optional: an empty outer one means the format is unknown and refuses the
    // sheet, while an empty inner one is a known entry that gives the cell no style id.
    auto style = resolve_style_entry(style_of, value.any.as_string());
    if (!style) return "cell style " + echoed_text(key) + " references an unknown format";
    styles.emplace_back(model::CellKey{ref->row, ref->col}, *style);
    return std::nullopt;
  });
  if (style_failure) return unexpected(std::move(*style_failure));

  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(cells.begin(), cells.end(), by_key);
  std::sort(styles.begin(), styles.end(), by_key);
  // Merges the two sorted lists in one pass. With contents at (0,0) and (2,1), and styles 5 at
  // (0,0), 7 at (1,0) and none at (3,0), the result is (0,0) with style 5, an empty cell (1,0)
  // with style 7, and (2,1) without a style entry; (3,0) gives no cell. Both lists must be sorted
  // by the same key order, or styles would be attached to the wrong cells or passed over.
  auto style_it = styles.begin();
  for (auto& [key, cell] : cells) {
    for (; style_it != styles.end() && style_it->first < key; ++style_it) {
      // A style without content: an empty cell that keeps its format.
      if (style_it->second) sheet.cells.insert(sheet.cells.end(), {style_it->first, model::SheetCell{{}, {}, style_it->second}});
    }
    if (style_it != styles.end() && style_it->first == key) {
      cell.style = style_it->second;
      ++style_it;
    }
    // Has to come before the insertion below, which moves the cell away.
    if (cell.typed_array) sheet.array_ranges.insert_or_assign(key, model::one_cell_range(key));
    sheet.cells.insert(sheet.cells.end(), {key, std::move(cell)});
  }
  // Styles past the last content. On a sheet without contents the loop above never runs, and this
  // one places all the styled cells.
  for (; style_it != styles.end(); ++style_it) {
    if (style_it->second) sheet.cells.insert(sheet.cells.end(), {style_it->first, model::SheetCell{{}, {}, style_it->second}});
  }

  CMX_ASSIGN_OR_RETURN(crdt::MapRef col_widths, required_map(sheet_map, kColWidthsKey));
  CMX_ASSIGN_OR_RETURN(sheet.col_widths, decode_dimension_map(col_widths, kSheetCols, "column width"));
  CMX_ASSIGN_OR_RETURN(crdt::MapRef row_heights, required_map(sheet_map, kRowHeightsKey));
  CMX_ASSIGN_OR_RETURN(sheet.row_heights, decode_dimension_map(row_heights, kSheetRows, "row height"));
  // From version 6 on the document's maps are taken as they are, and an authored size it does not
  // hold is not brought back.
  if (schema_version < 6) {
    fill_undeclared(sheet.col_widths, authored.undeclared.column_widths);
    fill_undeclared(sheet.row_heights, authored.undeclared.row_heights);
  }

  sheet.column_styles = authored.column_styles;

  // An equality test, not a lower bound: at any other version the document must hold the key, and
  // one without it is refused rather than read as a sheet with no pane.
  if (schema_version == 3) {
    sheet.freeze_pane = authored.freeze_pane;
  } else {
    auto pane = plain_value(sheet_map, kFreezePaneKey);
    if (!pane) return unexpected(std::string("sheet is missing freeze pane"));
    CMX_ASSIGN_OR_RETURN(sheet.freeze_pane, decode_freeze_pane(*pane));
  }

  if (schema_version < 5) {
    sheet.hyperlinks = authored.hyperlinks;
  } else {
    // Read without plain_value so that an absent key and a value of the wrong type get different
    // messages.
    auto value = sheet_map.get(kHyperlinksKey);
    if (!value) return unexpected(std::string("sheet is missing hyperlinks"));
    if (value->kind != ValueKind::kAny || !value->any.is(AnyKind::kString)) {
      return unexpected(std::string("sheet hyperlinks are not a string"));
    }
    CMX_ASSIGN_OR_RETURN(sheet.hyperlinks, json::decode_sheet_hyperlinks(value->any.as_string()));
  }

  auto charts = sheet_map.get(kChartsKey);
  // Unlike hyperlinks, an absent key is no error here even at version 6 or later: the authored
  // charts stand in. For a sheet key without a bootstrap index that record is empty, so the sheet
  // has no charts.
  if (schema_version < 6 || !charts) {
    sheet.charts = authored.charts;
  } else {
    if (charts->kind != ValueKind::kAny || !charts->any.is(AnyKind::kString)) {
      return unexpected(std::string("sheet charts are not a string"));
    }
    CMX_ASSIGN_OR_RETURN(sheet.charts, json::decode_sheet_charts(charts->any.as_string()));
  }

  // Required at every version; there is no authored fallback for merges.
  auto merges = plain_value(sheet_map, kMergesKey);
  if (!merges) return unexpected(std::string("sheet is missing merges"));
  CMX_ASSIGN_OR_RETURN(sheet.merges, decode_merges(*merges));

  apply_sheet_header(sheet, authored.header);
  return sheet;
}

Result<void, std::string> check_root_names(const crdt::Doc& doc) {
  static const std::set<std::string_view> kRoots{kMetadataRoot, kCellFormatsRoot, kSheetOrderRoot, kSheetsRoot};
  // Equal counts together with every root being a known one mean the two sets are equal. An extra
  // root fails the count, and a foreign root in place of a known one fails the lookup.
  bool same = doc.roots().size() == kRoots.size();
  for (const auto& [name, branch] : doc.roots()) same = same && kRoots.contains(name);
  if (!same) return unexpected(std::string("collaborative document roots do not match the schema"));
  return {};
}

Result<void, std::string> check_map_keys(const crdt::MapRef& map, std::span<const std::string_view> keys,
                                         std::string_view label) {
  // The same argument from the other side, which holds only if `keys` has no repeats: for a, b, b
  // a map of a, b, c would pass.
  bool same = map.size() == keys.size();
  for (std::string_view key : keys) same = same && map.contains(key);
  if (!same) return unexpected(std::string(label) + " keys do not match the schema");
  return {};
}

Result<Projection, std::string> decode_document(const Authority& authority, bool strict) {
  const crdt::Doc& doc = *authority.doc;
  const AuthoredBase& base = *authority.base;
  // Held until the function returns, because the branches and map references used below point into
  // the live document. The projection itself owns its strings and can outlive the lock.
  auto lock = doc.read_lock();

  if (strict) CMX_TRY(check_root_names(doc));

  crdt::Branch* metadata_root = doc.find_root(kMetadataRoot);
  if (metadata_root == nullptr) return unexpected(std::string("missing workbook metadata"));
  const crdt::MapRef metadata(metadata_root);
  if (strict) CMX_TRY(check_map_keys(metadata, kMetadataKeys, "workbook metadata"));

  // The version is read and bounded before anything else uses it: the fingerprint check, the
  // expected sheet keys and the sheet decoder all depend on it.
  auto version = read_metadata_integer(metadata, kSchemaVersionKey);
  if (!version) return unexpected(std::string("missing schema version"));
  if (*version < kOldestSchemaVersion || *version > kSchemaVersion) {
    return unexpected("unsupported schema version " + format_i64(*version) + "; supported versions are " +
                      format_i64(kOldestSchemaVersion) + " through " + format_i64(kSchemaVersion));
  }

  const std::optional<std::string> fingerprint = read_base_fingerprint(metadata);
  if (!fingerprint) return unexpected(std::string("missing workbook base fingerprint"));
  // Names, strings, tables and authored sheet records are taken from the base below. Against a
  // document made from another workbook they would be mixed with foreign cells, so a mismatch ends
  // here.
  if (!base.accepts(*fingerprint, *version)) {
    return unexpected(std::string("workbook base fingerprint does not match shared state"));
  }

  auto generation = read_metadata_integer(metadata, kStructureGenerationKey);
  if (!generation) return unexpected(std::string("missing structure generation"));
  // Makes the later cast to an unsigned generation exact.
  if (*generation < 0) return unexpected(std::string("structure generation is negative"));

  crdt::Branch* catalog_root = doc.find_root(kCellFormatsRoot);
  if (catalog_root == nullptr) return unexpected(std::string("missing cell format catalog"));
  // Read before the sheets, whose style entries are resolved through this catalog.
  CMX_ASSIGN_OR_RETURN(CellFormatCatalog catalog, read_cell_format_catalog(crdt::MapRef(catalog_root), base.base_styles));

  crdt::Branch* order_root = doc.find_root(kSheetOrderRoot);
  if (order_root == nullptr) return unexpected(std::string("missing sheet order"));
  crdt::Branch* sheets_root = doc.find_root(kSheetsRoot);
  if (sheets_root == nullptr) return unexpected(std::string("missing sheet map"));
  CMX_ASSIGN_OR_RETURN(std::vector<std::string> order, read_sheet_order(crdt::ArrayRef(order_root)));
  const crdt::MapRef sheets(sheets_root);

  Projection projection;
  model::WorkbookModel& model = projection.model;
  model.defined_names = base.defined_names;
  model.shared_strings = base.string_list;
  model.tables = base.tables;
  model.date_system = base.date_system;
  model.placeholder_results = base.placeholder_results;
  // Moves the style sheet out of the catalog but leaves style_of, which the sheet decoding below
  // still uses.
  model.styles = std::move(catalog.styles);

  const SheetKeySet& key_set = sheet_key_set(*version);
  // Holds views into the strings of `order`, so that vector must not change while the set is in
  // use. It is moved into the replica only after the last lookup.
  std::set<std::string_view> seen;
  model.sheets.reserve(order.size());
  for (const std::string& key : order) {
    if (!seen.insert(key).second) return unexpected("duplicate sheet key " + echoed_text(key));
    auto sheet_map = nested_map(sheets, key);
    if (!sheet_map) return unexpected("missing sheet " + echoed_text(key));
    if (strict && !keys_match(*sheet_map, key_set)) return unexpected("sheet " + echoed_text(key) + " keys do not match the schema");
    CMX_ASSIGN_OR_RETURN(model::SheetModel sheet,
                         decode_sheet_map(*sheet_map, *version, catalog.style_of, authored_sheet(base, key),
                                          base.bootstrap_client_id));
    model.sheets.push_back(std::move(sheet));
  }
  // Runs once all active sheets are decoded, and before append_sheet_structure, so that the chart
  // shapes in the replica state come from the same anchors as the model.
  unify_shared_chart_anchors(model.sheets);

  ReplicaState& replica = projection.replica;
  std::optional<std::string> failure;
  // Walks all sheets of the map, including those the order does not name, since the replica state
  // records the ids of both. A sheet that is not a map or lacks a nested one therefore fails even
  // a non-strict read.
  sheets.for_each([&](std::string_view key_view, const crdt::Value& value) {
    if (failure) return;
    const std::string key(key_view);
    if (value.kind != ValueKind::kMap) {
      failure = "sheet " + echoed_text(key) + " is not a map";
      return;
    }
    const crdt::MapRef sheet_map = value.as_map();
    if (strict && !seen.contains(key)) {
      if (!keys_match(sheet_map, key_set)) {
        failure = "inactive sheet " + echoed_text(key) + " keys do not match the schema";
        return;
      }
      // Decoded for its errors alone; the sheet is dropped and does not reach the model. It gets
      // an empty authored record, so authored data plays no part in the check.
      auto decoded = decode_sheet_map(sheet_map, *version, catalog.style_of, AuthoredSheet{}, base.bootstrap_client_id);
      if (!decoded) {
        failure = std::move(decoded).error();
        return;
      }
    }
    auto ids = read_sheet_map_ids(sheet_map);
    if (!ids) {
      failure = std::move(ids).error();
      return;
    }
    replica.sheet_map_ids.emplace(key, std::move(*ids));
  });
  if (failure) return unexpected(std::move(*failure));

  replica.structure_generation = static_cast<uint64_t>(*generation);
  replica.sheet_keys = std::move(order);
  // Reads the model's sheets, which were built in the order of the keys, so index i means the same
  // sheet in sheet_keys and in the lists filled here.
  append_sheet_structure(replica, model);
  return projection;
}

void append_sheet_structure(ReplicaState& state, const model::WorkbookModel& model) {
  // Appends without clearing, so the lists must be empty for their indexes to match the sheets of
  // `model`. The sheet keys, the generation and the map ids are left for the caller to set.
  for (const model::SheetModel& sheet : model.sheets) {
    state.sheet_names.push_back(sheet.name);
    state.sheet_freeze_panes.push_back(sheet.freeze_pane);
    state.sheet_hyperlinks.push_back(sheet.hyperlinks);
    std::vector<ChartShape> shapes;
    for (const model::SheetChart& chart : sheet.charts) shapes.push_back(chart_shape_of(chart));
    state.sheet_charts.push_back(std::move(shapes));
    state.sheet_merges.push_back(sheet.merges);
  }
}

}  // namespace cmx::collab
