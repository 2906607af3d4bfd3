// The bootstrap of the collaborative document: the authored base, format catalog, sheet maps and transaction.
#include "collab/bootstrap.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "collab/base_fingerprint.h"
#include "collab/cell_formats.h"
#include "collab/content_cells.h"
#include "json/sheet_records.h"
#include "model/style_equality.h"

namespace cmx::collab {
namespace {

using crdt::Any;

// Gathers the accepted fingerprints per schema version in a map the caller owns, and remembers
// each text already hashed so that no stream is walked twice. The memory is keyed by the model's
// address and the request's version and flags, so a model must stay unchanged while it is in use
// here. Prefetch only fills the memory; add_fp is what puts a text into the accepted map.
class FingerprintTable {
 public:
  explicit FingerprintTable(std::map<int64_t, std::vector<std::string>>& table) : table_(table) {}

  void add(int64_t version, std::string text) {
    std::vector<std::string>& list = table_[version];
    // Different requests can end in the same text, so each version's list is kept free of
    // duplicates, in the order of first arrival.
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
  }

  // Adds fp(workbook, version, names, column_styles). The column-style flag
  // counts only at version 6 and only when a sheet has runs, so the same
  // stream is hashed once however the flag is asked.
  Result<void, std::string> add_fp(const model::WorkbookModel& workbook, int64_t version, bool names,
                                   bool column_styles) {
    // The lookup uses the reduced key, so asking for version 5 with and without column styles
    // hashes once.
    const Walk walk = walk_of(workbook, {static_cast<uint32_t>(version), names, column_styles});
    auto known = walks_.find(walk);
    if (known == walks_.end()) {
      CMX_ASSIGN_OR_RETURN(BaseFingerprint fp, compute_base_fingerprint(workbook, static_cast<uint32_t>(version),
                                                                        names, column_styles));
      known = walks_.emplace(walk, std::move(fp.text)).first;
    }
    // Runs on a hit too: the text may be known from prefetch without being in the accepted map
    // yet.
    add(version, known->second);
    return {};
  }

  // Computes the distinct streams of `requests` not known yet in one walk
  // of the workbook; the first request's fingerprint is returned whole.
  Result<BaseFingerprint, std::string> prefetch(const model::WorkbookModel& workbook,
                                                std::span<const FingerprintRequest> requests) {
    // The first request is computed even when its text is known, because the caller gets the whole
    // fingerprint back and the memory holds only texts. The span must therefore not be empty.
    std::vector<FingerprintRequest> missing{requests.front()};
    std::vector<Walk> keys{walk_of(workbook, requests.front())};
    for (const FingerprintRequest& request : requests.subspan(1)) {
      const Walk walk = walk_of(workbook, request);
      // Skips what is remembered and what this batch already asks for. In a workbook without
      // column styles, {6, true, true} and {6, true, false} reduce to one key, and only the first
      // is computed.
      if (walks_.contains(walk) || std::find(keys.begin(), keys.end(), walk) != keys.end()) continue;
      missing.push_back(request);
      keys.push_back(walk);
    }
    CMX_ASSIGN_OR_RETURN(std::vector<BaseFingerprint> found, compute_base_fingerprints(workbook, missing));
    // Pairs results with keys by position, so missing and keys must grow together. A text that is
    // already remembered stays as it is.
    for (size_t i = 0; i < found.size(); ++i) walks_.try_emplace(keys[i], found[i].text);
    return found.front();
  }

  // Before a model that was fingerprinted goes away.
  void forget(const model::WorkbookModel& workbook) {
    // The key is an address: a later model at the same address would otherwise be given the old
    // model's texts. Accepted fingerprints stay in the table.
    std::erase_if(walks_, [&](const auto& entry) { return std::get<0>(entry.first) == &workbook; });
  }

  void add_all(const std::map<int64_t, std::vector<std::string>>& other) {
    for (const auto& [version, texts] : other) {
      for (const std::string& text : texts) add(version, text);
    }
  }

 private:
  using Walk = std::tuple<const model::WorkbookModel*, int64_t, bool, bool>;

  static Walk walk_of(const model::WorkbookModel& workbook, const FingerprintRequest& request) {
    // The flag survives only where it can change the stream; everywhere else it becomes false, so
    // both ways of asking share one key.
    const bool counted = request.include_column_styles && request.schema_version == kSchemaVersion &&
                         has_column_styles(workbook);
    return Walk{&workbook, request.schema_version, request.include_defined_names, counted};
  }

  static bool has_column_styles(const model::WorkbookModel& workbook) {
    return std::any_of(workbook.sheets.begin(), workbook.sheets.end(),
                       [](const model::SheetModel& sheet) { return !sheet.column_styles.empty(); });
  }

  std::map<int64_t, std::vector<std::string>>& table_;
  std::map<Walk, std::string> walks_;
};

// Version 3 leaves defined names out by this rule; build_authored_base adds its variant with names
// separately.
bool names_included(int64_t version) { return version >= 4; }

// Picks the sizes whose index the declaration lacks; a declared index with another size is not
// reported. Model sizes {0: 10, 2: 15} against declared {0: 12} give {2: 15}.
template <typename Map>
DimensionMap undeclared_of(const std::map<uint32_t, double>& model_sizes, const Map& declared) {
  DimensionMap out;
  for (const auto& [index, size] : model_sizes) {
    // The source map runs in ascending order, so each new entry belongs at the end and the hint
    // spares a search.
    if (!declared.contains(index)) out.emplace_hint(out.end(), index, size);
  }
  return out;
}

}  // namespace

SheetHeader sheet_header_of(const model::SheetModel& sheet) {
  return SheetHeader{sheet.default_row_height, sheet.custom_height, sheet.zero_height, sheet.auto_filter};
}

// The inverse of sheet_header_of: a field added to SheetHeader must be added to both, or it is
// lost on the way back.
void apply_sheet_header(model::SheetModel& sheet, const SheetHeader& header) {
  sheet.default_row_height = header.default_row_height;
  sheet.custom_height = header.custom_height;
  sheet.zero_height = header.zero_height;
  sheet.auto_filter = header.auto_filter;
}

// Fingerprints the workbook as it stands, then variants of it with the declared sizes, with the
// declared styles and without indexed colors, and accepts them all. The base's own fingerprint,
// client id and authored parts come from the unmodified workbook alone.
Result<AuthoredBase, std::string> build_authored_base(const model::WorkbookModel& workbook,
                                                      const std::vector<DeclaredDimensions>& declared,
                                                      const std::optional<model::StyleSheet>& declared_styles) {
  AuthoredBase base;
  FingerprintTable table(base.accepted_fingerprints);

  // Every stream of steps 1 to 4 in one walk, the current one first.
  static constexpr FingerprintRequest kSteps[] = {{6, true, true}, {3, false, true}, {4, true, true},
                                                  {5, true, true}, {3, true, true},  {6, true, false}};
  // The first entry of kSteps is returned whole and becomes the document's identity, so it must
  // remain the current version with names and column styles.
  CMX_ASSIGN_OR_RETURN(BaseFingerprint current, table.prefetch(workbook, kSteps));
  base.base_fingerprint = current.text;
  base.bootstrap_client_id = current.bootstrap_client_id;
  for (int64_t v = kOldestSchemaVersion; v <= kSchemaVersion; ++v) {
    CMX_TRY(table.add_fp(workbook, v, names_included(v), true));
  }
  // The loop above took version 3 without names; this accepts it with names as well.
  CMX_TRY(table.add_fp(workbook, 3, true, true));
  for (int64_t v = kOldestSchemaVersion; v <= kSchemaVersion; ++v) {
    // Only version 6 can gain a text here, and only when a sheet has column styles. For older
    // versions the flag is reduced away and the text is found in memory.
    CMX_TRY(table.add_fp(workbook, v, names_included(v), false));
  }

  // The declared list may be shorter than the sheets; sheets past its end keep the model's sizes
  // in the copy below.
  const size_t shared = std::min(workbook.sheets.size(), declared.size());
  bool dimensions_differ = false;
  for (size_t i = 0; i < shared; ++i) {
    dimensions_differ |= workbook.sheets[i].col_widths != declared[i].column_widths ||
                         workbook.sheets[i].row_heights != declared[i].row_heights;
  }
  if (dimensions_differ) {
    model::WorkbookModel copy = workbook;
    for (size_t i = 0; i < shared; ++i) {
      copy.sheets[i].col_widths = declared[i].column_widths;
      copy.sheets[i].row_heights = declared[i].row_heights;
    }
    static constexpr FingerprintRequest kCopySteps[] = {{3, false, true}, {4, true, true}, {5, true, true},
                                                        {3, true, true}};
    CMX_TRY(table.prefetch(copy, kCopySteps));
    // Stops short of the current version: a document of the current schema is not accepted on the
    // strength of declared sizes.
    for (int64_t v = kOldestSchemaVersion; v < kSchemaVersion; ++v) {
      CMX_TRY(table.add_fp(copy, v, names_included(v), true));
      CMX_TRY(table.add_fp(copy, v, names_included(v), false));
    }
    CMX_TRY(table.add_fp(copy, 3, true, true));
    // The copy dies at the end of this block, and its address may be used again.
    table.forget(copy);
  }

  if (declared_styles && !model::stylesheet_eq(*declared_styles, workbook.styles)) {
    model::WorkbookModel copy = workbook;
    copy.styles = *declared_styles;
    // Passing nullopt keeps the inner call out of this branch, which bounds the recursion. Only
    // its accepted fingerprints are kept.
    CMX_ASSIGN_OR_RETURN(AuthoredBase other, build_authored_base(copy, declared, std::nullopt));
    table.add_all(other.accepted_fingerprints);
  }
  if (!workbook.styles.indexed_colors.empty()) {
    model::WorkbookModel copy = workbook;
    copy.styles.indexed_colors.clear();
    // The colors are now empty, so the inner call skips this branch at its own level. It still
    // gets the declared styles, so the two variants are also combined.
    CMX_ASSIGN_OR_RETURN(AuthoredBase other, build_authored_base(copy, declared, declared_styles));
    table.add_all(other.accepted_fingerprints);
  }

  base.defined_names = workbook.defined_names;
  base.string_list = workbook.shared_strings;
  base.base_styles = workbook.styles;
  base.tables = workbook.tables;
  base.date_system = workbook.date_system;
  base.placeholder_results = workbook.placeholder_results;
  const size_t count = workbook.sheets.size();
  base.authored_freeze_panes.reserve(count);
  base.authored_headers.reserve(count);
  base.authored_column_styles.reserve(count);
  base.authored_hyperlinks.reserve(count);
  base.authored_charts.reserve(count);
  base.undeclared_dimensions.reserve(count);
  // Each per-sheet vector gets exactly one entry per turn, so the same index means the same sheet
  // in all of them.
  for (size_t i = 0; i < count; ++i) {
    const model::SheetModel& sheet = workbook.sheets[i];
    base.authored_freeze_panes.push_back(sheet.freeze_pane);
    base.authored_headers.push_back(sheet_header_of(sheet));
    base.authored_column_styles.push_back(sheet.column_styles);
    base.authored_hyperlinks.push_back(sheet.hyperlinks);
    base.authored_charts.push_back(sheet.charts);
    UndeclaredDimensions undeclared;
    // A sheet without a declaration gets empty maps here, not a list of all its sizes.
    if (i < declared.size()) {
      undeclared.column_widths = undeclared_of(sheet.col_widths, declared[i].column_widths);
      undeclared.row_heights = undeclared_of(sheet.row_heights, declared[i].row_heights);
    }
    base.undeclared_dimensions.push_back(std::move(undeclared));
  }
  return base;
}

// The order of entries decides their clocks. write_bootstrap in bootstrap_blocks.cpp makes the
// same entries in the same order, so the two must change together.
Result<void, std::string> write_cell_format_catalog(crdt::Transaction& txn, crdt::MapRef catalog,
                                                    const model::StyleSheet& styles) {
  EncodedCellFormat fallback = encode_cell_format(default_cell_format());
  CMX_TRY(write_plain(txn, catalog, fallback.id, Any::string(std::move(fallback.text))));
  for (size_t i = 0; i < styles.cell_xfs.size(); ++i) {
    // Checked before the cast, which would otherwise wrap a larger index round to another format.
    if (i > std::numeric_limits<uint32_t>::max()) return unexpected(std::string("cell format table is too large"));
    EncodedCellFormat encoded = encode_cell_format(model::resolve_cell_format(styles, static_cast<uint32_t>(i)));
    CMX_TRY(write_plain(txn, catalog, encoded.id, Any::string(std::move(encoded.text))));
  }
  return {};
}

// Creates the nested maps and plain entries first, then fills widths, contents, heights and styles
// in that order. write_sheet in bootstrap_blocks.cpp follows the same sequence and has to be kept
// in step. An error can leave the map partly written in the open transaction.
Result<void, std::string> encode_sheet_map(crdt::Transaction& txn, crdt::MapRef sheet_map,
                                           const model::SheetModel& sheet, const model::StyleSheet& styles) {
  CMX_ASSIGN_OR_RETURN(crdt::MapRef col_widths, fetch_or_create_map(txn, sheet_map, kColWidthsKey));
  CMX_ASSIGN_OR_RETURN(crdt::MapRef contents, fetch_or_create_map(txn, sheet_map, kContentsKey));
  CMX_TRY(write_plain(txn, sheet_map, kFreezePaneKey, encode_freeze_pane(sheet.freeze_pane)));
  // The list writers write to memory: the records' own limits are the
  // readers' business, so these cannot fail here.
  CMX_TRY(write_plain(txn, sheet_map, kHyperlinksKey, Any::string(json::sheet_hyperlinks_to_json(sheet.hyperlinks))));
  CMX_TRY(write_plain(txn, sheet_map, kChartsKey, Any::string(json::sheet_charts_to_json(sheet.charts))));
  CMX_TRY(write_plain(txn, sheet_map, kMergesKey, encode_merges(sheet.merges)));
  CMX_TRY(write_plain(txn, sheet_map, kNameKey, Any::string(sheet.name)));
  CMX_ASSIGN_OR_RETURN(crdt::MapRef row_heights, fetch_or_create_map(txn, sheet_map, kRowHeightsKey));
  CMX_ASSIGN_OR_RETURN(crdt::MapRef style_map, fetch_or_create_map(txn, sheet_map, kStylesKey));

  // A rewrite that moves most entries goes into new maps (map_for_rewrite).
  CMX_ASSIGN_OR_RETURN(col_widths, map_for_rewrite(txn, sheet_map, kColWidthsKey, sheet.col_widths));
  // Writes through the handle just returned, since a new map may have replaced the one fetched
  // above.
  CMX_TRY(sync_dimension_map(txn, col_widths, sheet.col_widths));

  std::vector<std::pair<std::string, Any>> wanted;
  {
    const ContentCells content(sheet);
    auto has_content = [&](model::CellKey key, const model::SheetCell& cell) { return content.holds(key, cell); };
    // The result points into sheet.cells, so the sheet must not change until the loop is done.
    const std::vector<const CellEntry*> keys = cells_in_key_order(sheet.cells, has_content);
    wanted.reserve(keys.size());
    for (const CellEntry* key : keys) {
      // The encoded content is dereferenced unchecked: the filter must let through only cells that
      // the encoder has a value for.
      wanted.emplace_back(format_cell_key(key->first.row, key->first.col), *encode_cell_content(key->second));
    }
  }
  CMX_ASSIGN_OR_RETURN(contents, map_for_rewrite(txn, sheet_map, kContentsKey, wanted));
  CMX_TRY(sync_string_map(txn, contents, wanted));

  CMX_ASSIGN_OR_RETURN(row_heights, map_for_rewrite(txn, sheet_map, kRowHeightsKey, sheet.row_heights));
  CMX_TRY(sync_dimension_map(txn, row_heights, sheet.row_heights));

  // The vector is used again for the styles, so the content entries have to be gone first.
  wanted.clear();
  {
    // Many cells share a few styles: look each index up once.
    std::map<uint32_t, Any> ids;
    // Only cells with a style pass, which makes the dereference below valid. A styled cell without
    // content still gets its entry here.
    const std::vector<const CellEntry*> keys =
        cells_in_key_order(sheet.cells, [](model::CellKey, const model::SheetCell& cell) { return cell.style.has_value(); });
    wanted.reserve(keys.size());
    for (const CellEntry* key : keys) {
      const uint32_t style = *key->second.style;
      auto id = ids.find(style);
      if (id == ids.end()) {
        // An index outside the format table ends the whole write with an error. Cells with styles
        // 3, 3 and 7 cause two lookups and three entries.
        CMX_ASSIGN_OR_RETURN(CellFormatId text, cell_format_id_of_style(styles, style));
        id = ids.emplace(style, Any::string(std::move(text))).first;
      }
      wanted.emplace_back(format_cell_key(key->first.row, key->first.col), id->second);
    }
  }
  CMX_ASSIGN_OR_RETURN(style_map, map_for_rewrite(txn, sheet_map, kStylesKey, wanted));
  CMX_TRY(sync_string_map(txn, style_map, wanted));
  return {};
}

std::vector<uint8_t> encode_document_state(const crdt::Doc& doc) {
  // The guard is held until the update is fully encoded, so the state is read under one lock.
  auto lock = doc.read_lock();
  return doc.encode_state_as_update();
}

Result<std::unique_ptr<crdt::Doc>, std::string> build_bootstrap_document(const model::WorkbookModel& workbook,
                                                                         const AuthoredBase& base) {
  auto created = crdt::Doc::create(base.bootstrap_client_id);
  if (!created) return unexpected(write_failure(created.error()));
  std::unique_ptr<crdt::Doc> doc = std::move(*created);
  const std::vector<std::string> keys = sheet_key_list(workbook.sheets.size());

  // Declared after doc, so on an error return the transaction is destroyed before the document it
  // refers to.
  crdt::Transaction txn(*doc, std::string(kBootstrapOrigin));
  // Inside the lambda an early return leaves only the lambda, so every outcome passes through the
  // single commit below.
  auto write = [&]() -> Result<void, std::string> {
    auto catalog = doc->get_or_create_map(kCellFormatsRoot);
    if (!catalog) return unexpected(write_failure(catalog.error()));
    CMX_TRY(write_cell_format_catalog(txn, *catalog, workbook.styles));

    auto metadata = doc->get_or_create_map(kMetadataRoot);
    if (!metadata) return unexpected(write_failure(metadata.error()));
    CMX_TRY(write_plain(txn, *metadata, kBaseFingerprintKey, Any::string(base.base_fingerprint)));
    CMX_TRY(write_plain(txn, *metadata, kSchemaVersionKey, Any::number(static_cast<double>(kSchemaVersion))));
    CMX_TRY(write_plain(txn, *metadata, kStructureGenerationKey, encode_structure_generation(0)));

    auto order = doc->get_or_create_array(kSheetOrderRoot);
    if (!order) return unexpected(write_failure(order.error()));
    // A workbook without sheets adds nothing to the order array; root_list's counterpart is
    // skipped in the same case, as a block of length zero is refused there.
    if (!keys.empty()) {
      std::vector<Any> values;
      values.reserve(keys.size());
      for (const std::string& key : keys) values.push_back(Any::string(key));
      // All keys go in with one call, matching the single list block that write_bootstrap makes.
      auto inserted = order->push_back(txn, std::move(values));
      if (!inserted) return unexpected(write_failure(inserted.error()));
    }

    auto sheets = doc->get_or_create_map(kSheetsRoot);
    if (!sheets) return unexpected(write_failure(sheets.error()));
    // There is one key per sheet, and the same index ties the key in the order array to the
    // sheet's map.
    for (size_t i = 0; i < keys.size(); ++i) {
      auto sheet_map = sheets->insert_map(txn, keys[i]);
      if (!sheet_map) return unexpected(write_failure(sheet_map.error()));
      CMX_TRY(encode_sheet_map(txn, *sheet_map, workbook.sheets[i], workbook.styles));
    }
    return {};
  };
  auto written = write();
  // Commits after a failure as well; the half-written document is then dropped and only the error
  // leaves the function.
  txn.commit();
  if (!written) return unexpected(std::move(written).error());
  return doc;
}

}  // namespace cmx::collab
