// Driving the structured export: sheet identities, defined names, anchors, diagnostics and truncation.
#include <algorithm>
#include <map>
#include <new>
#include <span>
#include <utility>

#include "base/sha256.h"
#include "export/listed_words.h"
#include "export/walk.h"
#include "json/writer.h"
#include "opc/package_archive.h"
#include "opc/zip_reader.h"
#include "reader/source_queries.h"

namespace cmx::exports {

namespace {

using json::XlsxAnchor;
using json::XlsxDiagnosticCode;
using json::XlsxSeverity;

// StopReason's numeric value indexes this table, so the order here must follow the enumerators. A
// reason added without its name would leave an empty view, and the truncation message would name
// no limit.
constexpr std::string_view kLimitNames[kStopReasonCount] = {
    "maxCells", "maxBytes", "metadata record", "diagnostic", "visited-cell", "source-inspection"};

// Later sheets a truncation message names one by one; the rest are counted.
constexpr size_t kNamedLeftOutSheets = 8;

// What a stop leaves out, in words: the rest of the sheet it stopped on, with
// `charts_left` of its charts not listed, and every later sheet of the scope
// with its charts, so that a reader knows what the document does not cover.
std::string left_out_text(const model::WorkbookModel& model, std::span<const json::XlsxExportScope> scope,
                          std::optional<uint32_t> stopped, uint64_t charts_left) {
  // Holds at most two entries, the stopped sheet and the joined list of later sheets. The closing
  // return relies on that, since it reads only items[0] and items[1].
  std::vector<std::string> items;
  if (stopped) {
    items.push_back("the rest of sheet " + model.sheets[*stopped].name +
                    (charts_left > 0 ? " with " + chart_count_text(charts_left) : std::string()));
  }
  std::vector<std::string> later;
  uint64_t more_sheets = 0;
  uint64_t more_charts = 0;
  for (const json::XlsxExportScope& entry : scope) {
    // The comparison is by sheet index, not by position in the scope, so "later" means a higher
    // index than the stopped sheet. Without a stopped sheet every scope entry is listed as left
    // out.
    if (stopped && entry.sheet <= *stopped) continue;
    const uint64_t charts = model.sheets[entry.sheet].charts.size();
    if (later.size() < kNamedLeftOutSheets) {
      later.push_back(model.sheets[entry.sheet].name + (charts > 0 ? " (" + chart_count_text(charts) + ")" : ""));
    } else {
      ++more_sheets;
      more_charts += charts;
    }
  }
  // With 11 later sheets the first 8 are named, and the other 3 become a ninth entry reading "3
  // more", with their charts added up into one count.
  if (more_sheets > 0) {
    later.push_back(std::to_string(more_sheets) + " more" +
                    (more_charts > 0 ? " (" + chart_count_text(more_charts) + ")" : std::string()));
  }
  if (!later.empty()) {
    items.push_back((later.size() == 1 && more_sheets == 0 ? "sheet " : "sheets ") + join_listed(later));
  }
  if (items.empty()) return std::string();
  // The leading space matters because this text is appended directly after the full stop of the
  // truncation message. An empty result adds nothing there.
  return " Left out: " + (items.size() == 1 ? items[0] : items[0] + ", and " + items[1]) + ".";
}

// The wording follows from which values are present: no anchor gives "before the first sheet", an
// anchor without a cell gives "at" the sheet, and both give "after cell". The same function builds
// the message for measuring in largest_truncation_size and for the final diagnostic, so a change
// in wording carries over to the bytes reserved for it.
json::XlsxExportDiagnostic make_truncation_diagnostic(const std::optional<XlsxAnchor>& anchor, StopReason reason,
                                                      const std::optional<model::CellRef>& place,
                                                      const std::string& left_out) {
  std::string where;
  // The pointer stays null for a missing anchor and for an anchor that is not a sheet anchor; in
  // the second case the message falls back to "this sheet".
  const json::XlsxAnchorSheet* sheet = anchor ? std::get_if<json::XlsxAnchorSheet>(&*anchor) : nullptr;
  const std::string of_sheet = sheet ? " sheet " + sheet->sheet.name : std::string(" this sheet");
  if (!anchor) {
    where = "before the first sheet";
  } else if (!place) {
    where = "at" + of_sheet;
  } else {
    where = "after cell " + model::format_cell_ref(model::CellRef{place->row, place->col, false, false}) + " of" +
            of_sheet;
  }
  return json::XlsxExportDiagnostic{XlsxDiagnosticCode::Truncated, XlsxSeverity::Warning, anchor,
                                    "Export stopped at the " + std::string(kLimitNames[static_cast<int>(reason)]) +
                                        " limit " + where + "; nothing after that point is covered." + left_out};
}

// The room a truncation diagnostic with this anchor and what it leaves out may
// need, comma included.
uint64_t largest_truncation_size(const std::optional<XlsxAnchor>& anchor, const std::string& left_out) {
  // The true reason and cell are unknown when room is reserved, so the worst case is measured:
  // each reason is tried because their names differ in length, and the last cell of the grid
  // stands in for the place because its reference is the longest.
  uint64_t largest = 0;
  const model::CellRef last{model::MAX_ROWS - 1, model::MAX_COLS - 1, false, false};
  for (int reason = 0; reason < kStopReasonCount; ++reason) {
    uint64_t size = 0;
    json::count_export_diagnostic_bytes(
        make_truncation_diagnostic(anchor, static_cast<StopReason>(reason), last, left_out), size);
    largest = std::max(largest, size + 1);
  }
  return largest;
}

// Gives nothing for an anchor that is not a sheet, cell or range. A defined-name anchor therefore
// yields no sheet even when the name is local to one.
std::optional<json::XlsxSheetIdentity> anchor_sheet(const XlsxAnchor& anchor) {
  if (const auto* sheet = std::get_if<json::XlsxAnchorSheet>(&anchor)) return sheet->sheet;
  if (const auto* cell = std::get_if<json::XlsxAnchorCell>(&anchor)) return cell->sheet;
  if (const auto* range = std::get_if<json::XlsxAnchorRange>(&anchor)) return range->sheet;
  return std::nullopt;
}

// Two sheet anchors are compared through sheet_identity_eq. In other pairings the variant
// comparison decides, and there anchors of different kinds are unequal.
bool anchors_equal(const XlsxAnchor& a, const XlsxAnchor& b) {
  const auto* sa = std::get_if<json::XlsxAnchorSheet>(&a);
  const auto* sb = std::get_if<json::XlsxAnchorSheet>(&b);
  if (sa != nullptr && sb != nullptr) return sheet_identity_eq(sa->sheet, sb->sheet);
  return a == b;
}

// Runs before the first sheet is walked and charges its records without an anchor, so a stop in
// here is reported as "before the first sheet". A returned stop ends the whole export; an empty
// Step lets the sheets follow.
Step export_defined_names(ExportContext& context) {
  const ExportSource& source = *context.source;
  const model::WorkbookModel& model = *source.model;
  const json::XlsxExportIncluded& included = context.content.included;
  if (!included.defined_names) {
    // A workbook without names gets no note at all. Otherwise a single note replaces the list, and
    // its count takes in hidden names and names on hidden sheets too.
    if (model.defined_names.empty()) return std::nullopt;
    return push_export_info(context, XlsxDiagnosticCode::HiddenContentExcluded, std::nullopt,
                            "Defined names are excluded (" + std::to_string(model.defined_names.size()) +
                                "); set includeDefinedNames to list them.");
  }
  uint64_t hidden = 0;
  uint64_t on_hidden_sheets = 0;
  const std::optional<XlsxAnchor> no_anchor;
  for (size_t k = 0; k < model.defined_names.size(); ++k) {
    const model::DefinedName& name = model.defined_names[k];
    // This test comes before the sheet test, so a hidden name on a hidden sheet is counted once,
    // among the hidden names, and the two totals never overlap.
    if (name.hidden && !included.hidden_names) {
      ++hidden;
      continue;
    }
    std::optional<json::XlsxSheetIdentity> local;
    // An index beyond the sheets is passed over: the name is still exported, with no local sheet.
    // For a valid index, a visibility other than Visible leaves the name out, so Unknown counts as
    // hidden here.
    if (name.local_sheet && *name.local_sheet < model.sheets.size()) {
      if (!included.hidden_sheets &&
          sheet_visibility(source, *name.local_sheet) != json::XlsxSheetVisibility::Visible) {
        ++on_hidden_sheets;
        continue;
      }
      local = export_sheet_identity(source, *name.local_sheet);
    }
    // The id and the anchor use the position in the model's full list, not in the exported one. If
    // the second of three names is skipped, the others keep the ids n0 and n2, so an id does not
    // shift with the include options.
    json::XlsxExportDefinedName record{"n" + std::to_string(k),
                                       json::XlsxAnchorDefinedName{name.name, local, static_cast<uint32_t>(k)},
                                       name.name,
                                       name.formula,
                                       name.hidden,
                                       local};
    uint64_t size = 0;
    json::count_export_defined_name_bytes(record, size);
    // The record is measured and paid for before it is stored. A record that does not fit is
    // therefore absent from the content, and the names before it stay.
    if (Step stop = charge_metadata(context, size, no_anchor)) return stop;
    context.content.defined_names.push_back(std::move(record));
  }
  // These totals are reported only once the loop has seen all names. If a limit stops the loop,
  // they are dropped and the truncation diagnostic speaks instead.
  if (hidden > 0) {
    if (Step stop = push_export_info(context, XlsxDiagnosticCode::HiddenContentExcluded, std::nullopt,
                                     "Hidden defined names are excluded (" + std::to_string(hidden) +
                                         "); set includeHiddenNames to list them.")) {
      return stop;
    }
  }
  if (on_hidden_sheets > 0) {
    return push_export_info(context, XlsxDiagnosticCode::HiddenContentExcluded, std::nullopt,
                            "Defined names scoped to excluded hidden sheets are excluded (" +
                                std::to_string(on_hidden_sheets) + ").");
  }
  return std::nullopt;
}

}  // namespace

// The index must be a valid sheet of the model, because the name is read without a check. Only the
// key has a fallback: index 3 with no key in the list becomes "sheet:3".
json::XlsxSheetIdentity export_sheet_identity(const ExportSource& source, uint32_t index) {
  std::string key = index < source.sheet_keys.size() ? source.sheet_keys[index] : "sheet:" + std::to_string(index);
  return json::XlsxSheetIdentity{std::move(key), index, source.model->sheets[index].name};
}

// Both flags of each corner are cleared before formatting, so two ranges with the same corners
// give the same anchor text however their flags were set.
XlsxAnchor range_anchor(const json::XlsxSheetIdentity& sheet, const model::CellRange& range) {
  const model::CellRange plain{{range.start.row, range.start.col, false, false},
                               {range.end.row, range.end.col, false, false}};
  return json::XlsxAnchorRange{sheet, model::format_range(plain)};
}

// Null means that the sheet has no counterpart in the source package: there is no package, no
// origin is recorded, or the origin is not tagged as a source sheet. Otherwise the pointer leads
// into the package's own vector and is valid only as long as that vector is left alone.
const reader::SourceSheet* source_sheet_of(const ExportSource& source, uint32_t index) {
  if (source.package == nullptr || source.sources == nullptr || index >= source.sources->origins.size()) {
    return nullptr;
  }
  const session::SheetOrigin& origin = source.sources->origins[index];
  if (origin.tag != 1 || origin.source_index >= source.package->sheets.size()) return nullptr;
  return &source.package->sheets[origin.source_index];
}

// A sheet from the package takes its state from there, and the session's mark is not consulted.
// Only other sheets are judged by the mark, and without one the answer is Unknown rather than
// Visible.
json::XlsxSheetVisibility sheet_visibility(const ExportSource& source, uint32_t index) {
  const bool from_source = source.package != nullptr && source.sources != nullptr &&
                           index < source.sources->origins.size() && source.sources->origins[index].tag == 1;
  if (from_source) {
    switch (reader::sheet_state_at(source.package->sheets, source.sources->origins[index].source_index)) {
      case reader::SheetState::Visible:
        return json::XlsxSheetVisibility::Visible;
      case reader::SheetState::Hidden:
        return json::XlsxSheetVisibility::Hidden;
      case reader::SheetState::VeryHidden:
        return json::XlsxSheetVisibility::VeryHidden;
      default:
        return json::XlsxSheetVisibility::Unknown;
    }
  }
  // A sheet made in the session is marked visible when it was added.
  const bool marked = source.sources != nullptr && index < source.sources->added.size() &&
                      source.sources->added[index] != 0;
  return marked ? json::XlsxSheetVisibility::Visible : json::XlsxSheetVisibility::Unknown;
}

bool sheet_identity_eq(const json::XlsxSheetIdentity& a, const json::XlsxSheetIdentity& b) {
  return a.index == b.index && a.sheet_id == b.sheet_id && a.name == b.name;
}

// Both ends of a range are inclusive, so touching at one row and column is enough. Rows 1-3 and
// 3-5 meet, since 1 <= 5 and 3 <= 3; rows 1-3 and 4-5 do not, since 4 <= 3 fails. Each range must
// have its start at or before its end.
bool rects_meet(const model::CellRange& a, const model::CellRange& b) {
  return a.start.row <= b.end.row && b.start.row <= a.end.row && a.start.col <= b.end.col &&
         b.start.col <= a.end.col;
}

// The parameters come in a different order from the fields of ExportStop, where the place stands
// before the reason. The returned Step is always engaged.
Step stop_with(const std::optional<XlsxAnchor>& anchor, StopReason reason, std::optional<model::CellRef> place) {
  return ExportStop{anchor, place, reason};
}

// Takes two anchors because they serve different messages: `anchor` goes into this diagnostic,
// while `stop_anchor` goes into the truncation message if this one does not fit. On a stop nothing
// is stored or charged.
Step push_export_diagnostic(ExportContext& context, XlsxDiagnosticCode code, XlsxSeverity severity,
                            std::optional<XlsxAnchor> anchor, std::string message,
                            const std::optional<XlsxAnchor>& stop_anchor) {
  if (context.content.diagnostics.size() >= kMaxDiagnostics) return stop_with(stop_anchor, StopReason::Diagnostic);
  json::XlsxExportDiagnostic diagnostic{code, severity, std::move(anchor), std::move(message)};
  uint64_t size = 0;
  json::count_export_diagnostic_bytes(diagnostic, size);
  // The extra byte pays for the comma between array items. The limit already excludes the room
  // reserved for the truncation diagnostic, so filling it to the last byte still leaves space for
  // that message.
  if (context.bytes_used + size + 1 > context.byte_limit) return stop_with(stop_anchor, StopReason::MaxBytes);
  context.bytes_used += size + 1;
  context.content.diagnostics.push_back(std::move(diagnostic));
  return std::nullopt;
}

namespace {
// Widens a cell or range anchor to its whole sheet. build_structured_content compares the stop's
// anchor with the last sheet's to decide whether to mark it truncated, and a cell anchor would not
// match.
std::optional<XlsxAnchor> stop_anchor_for(const std::optional<XlsxAnchor>& anchor) {
  if (!anchor) return std::nullopt;
  std::optional<json::XlsxSheetIdentity> sheet = anchor_sheet(*anchor);
  if (!sheet) return std::nullopt;
  return XlsxAnchor(json::XlsxAnchorSheet{std::move(*sheet)});
}
}  // namespace

Step push_export_warning(ExportContext& context, XlsxDiagnosticCode code, std::optional<XlsxAnchor> anchor,
                         std::string message) {
  // Worked out before the call because `anchor` is moved from in the argument list, where the
  // order of evaluation is not fixed. push_export_info does the same.
  std::optional<XlsxAnchor> stop = stop_anchor_for(anchor);
  return push_export_diagnostic(context, code, XlsxSeverity::Warning, std::move(anchor), std::move(message), stop);
}

Step push_export_info(ExportContext& context, XlsxDiagnosticCode code, std::optional<XlsxAnchor> anchor,
                      std::string message) {
  std::optional<XlsxAnchor> stop = stop_anchor_for(anchor);
  return push_export_diagnostic(context, code, XlsxSeverity::Info, std::move(anchor), std::move(message), stop);
}

// Always returns a stop. The warning naming the part is tried first; if it does not fit, its own
// stop is returned and the document reports the diagnostic or byte limit instead of source
// inspection. The anchor is passed on unwidened.
Step stop_at_oversized_part(ExportContext& context, const XlsxAnchor& anchor, std::string_view part) {
  if (Step stop = push_export_warning(context, XlsxDiagnosticCode::UnreadableObject, anchor,
                                      "The part " + std::string(part) +
                                          " exceeds what the export may read; it and everything after it are not "
                                          "exported.")) {
    return stop;
  }
  return stop_with(anchor, StopReason::SourceInspection);
}

// Both limits are tested before either counter moves, so a refused record leaves the context as it
// was. When both are exceeded, the record limit is the one reported.
Step charge_metadata(ExportContext& context, uint64_t size, const std::optional<XlsxAnchor>& stop_anchor) {
  if (context.metadata_records >= kMaxMetadataRecords) return stop_with(stop_anchor, StopReason::MetadataRecord);
  if (context.bytes_used + size + 1 > context.byte_limit) return stop_with(stop_anchor, StopReason::MaxBytes);
  context.bytes_used += size + 1;
  context.metadata_records += 1;
  return std::nullopt;
}

// Counts first and tests afterwards, so visit number kMaxVisited still passes and the next one
// stops the export. Unlike charge_metadata, the counter has already moved when the stop is
// returned.
Step count_visit(ExportContext& context, const std::optional<XlsxAnchor>& stop_anchor) {
  context.visited += 1;
  if (context.visited > kMaxVisited) return stop_with(stop_anchor, StopReason::VisitedCell);
  return std::nullopt;
}

namespace {

// The digests of every part a lean record left in the archive, from one more
// read of the package bytes it came from. Each part is hashed as it
// inflates, so that none is held whole. Those bytes were read soundly at
// opening: reading them again fails only for want of memory.
void cache_archived_digests(const reader::SourcePackage& package, std::string_view archive,
                            session::ExportTextCache& cache) {
  constexpr uint64_t kDigestChunk = uint64_t{1} << 20;
  auto zip = opc::ZipArchive::open(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(archive.data()), archive.size()));
  if (!zip) fail_invariant("a session's package no longer opens");
  std::string chunk;
  for (size_t index = 0; index < zip->entry_count(); ++index) {
    const opc::ZipEntry& entry = zip->entry(index);
    // Digests already in the cache are kept, so a repeated pass inflates only what is still
    // lacking.
    if (entry.is_directory() || !reader::left_in_archive(package, entry.name) || cache.contains(entry.name)) continue;
    auto reader = zip->open_entry(index);
    if (!reader) fail_invariant("an entry of a session's package no longer opens");
    Sha256 hasher;
    while (!reader->finished()) {
      chunk.clear();
      if (auto read = reader->read_to_end(chunk, kDigestChunk); !read) {
        // Running out of memory is a state of the machine and not a broken package, so it is
        // thrown as bad_alloc; other read errors contradict the successful opening and fail as an
        // invariant.
        if (read.error().kind == opc::ZipErrorKind::OutOfMemory) throw std::bad_alloc();
        fail_invariant("an entry of a session's package no longer reads");
      }
      hasher.update(chunk);
    }
    cache.emplace(entry.name, lower_hex(hasher.finish()));
  }
}

}  // namespace

std::optional<json::XlsxSourcePart> source_part_record(const ExportContext& context, std::string_view part_name,
                                                       std::vector<uint32_t> path) {
  const ExportSource& source = *context.source;
  if (source.package == nullptr) return std::nullopt;
  const std::optional<std::string_view> bytes = opc::find_package_part(source.package->parts, part_name);
  if (!bytes) return std::nullopt;
  std::string digest;
  auto fill = [&](session::ExportTextCache& cache) {
    auto found = cache.find(std::string(part_name));
    // One miss on an archived part fills in the digests of all such parts, since the archive has
    // to be opened anyway. Later calls with the same cache then find theirs without another pass.
    // Other parts are hashed one at a time from the bytes already held.
    if (found == cache.end() && reader::left_in_archive(*source.package, part_name)) {
      cache_archived_digests(*source.package, source.archive, cache);
      found = cache.find(std::string(part_name));
    }
    if (found == cache.end()) {
      const Sha256Digest sum = sha256(*bytes);
      found = cache.emplace(std::string(part_name), lower_hex(sum)).first;
    }
    digest = found->second;
  };
  if (source.text_cache != nullptr) {
    source.text_cache->with(fill);
  } else {
    // Without a shared cache this one lives for a single call, so each archived part asked for
    // costs a full pass again. The digest is copied out by `fill` because the cache is gone after
    // this block.
    session::ExportTextCache local;
    fill(local);
  }
  return json::XlsxSourcePart{std::string(part_name), std::move(digest), std::move(path)};
}

// "xl/worksheets/sheet1.xml" gives "xl/worksheets", without the closing slash, and a name with no
// slash gives an empty view. The result points into the argument and must not outlive it.
std::string_view part_folder(std::string_view part_name) {
  const size_t slash = part_name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : part_name.substr(0, slash);
}

// "xl/worksheets/sheet1.xml" becomes "xl/worksheets/_rels/sheet1.xml.rels", while "workbook.xml"
// at the root becomes "_rels/workbook.xml.rels" with no leading slash.
std::string relationships_part_name(std::string_view part_name) {
  const size_t slash = part_name.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part_name) + ".rels";
  return std::string(part_name.substr(0, slash)) + "/_rels/" + std::string(part_name.substr(slash + 1)) + ".rels";
}

// Refusals are returned only before the first record is written: for options that do not resolve,
// or for a byte limit too small for an empty document plus its truncation message. A limit reached
// after that is no error, and the result is content marked as truncated.
Result<json::XlsxStructuredContent, json::ExportRefusal> build_structured_content(
    const ExportSource& source, const json::XlsxExportOptions& options, json::XlsxAnchorScope scope,
    std::optional<MarkdownDocumentBudget> for_markdown) {
  const model::WorkbookModel& model = *source.model;
  const uint32_t sheet_count = static_cast<uint32_t>(model.sheets.size());
  std::vector<json::XlsxSheetIdentity> identities;
  identities.reserve(sheet_count);
  for (uint32_t i = 0; i < sheet_count; ++i) identities.push_back(export_sheet_identity(source, i));
  // An empty answer means that the range is acceptable; otherwise the parser's error text is
  // handed back. The scope ranges are parsed again below by the same function, so both places
  // agree on what is valid.
  const json::ScopeRangeCheck check = [](std::string_view range) -> std::optional<std::string> {
    Result<model::CellRange, std::string> parsed = model::parse_cell_or_range_target(range);
    if (parsed) return std::nullopt;
    return parsed.error();
  };
  CMX_ASSIGN_OR_RETURN(json::ResolvedExportOptions resolved, json::resolve_export_options(options, identities, check));
  uint64_t max_bytes = resolved.max_bytes;
  uint32_t max_cells = resolved.max_cells;
  // Limits the caller set explicitly are left alone. Unset ones follow the Markdown budget: the
  // bytes grow with its cell count but stay between the default and kMarkdownDocumentBytes, which
  // must not be the smaller of the two for clamp to be defined, and the cell limit can only rise.
  if (for_markdown) {
    if (!options.max_bytes) {
      max_bytes = std::clamp(kMarkdownDocumentBytesPerCell * for_markdown->max_cells,
                             uint64_t{json::kDefaultExportMaxBytes}, kMarkdownDocumentBytes);
    }
    if (!options.max_cells) max_cells = std::max(max_cells, for_markdown->max_cells);
  }

  ExportContext context;
  context.source = &source;
  context.content.anchor_scope = scope;
  context.content.freshness = source.freshness;
  context.content.date_system =
      model.date_system == model::DateSystem::V1904 ? json::XlsxDateSystem::V1904 : json::XlsxDateSystem::V1900;
  context.content.included = resolved.included;
  // Measured once the fields above are filled in, so that their bytes are part of the base charge.
  // A field filled in between here and the walk would go uncharged.
  const uint64_t empty_size = json::count_structured_content_bytes(context.content);

  // Where the export will stop is not known yet, so the reserve is the largest message over all
  // cases: a stop before the first sheet, and a stop on each sheet with none of its charts listed.
  uint64_t reserve = largest_truncation_size(std::nullopt, left_out_text(model, resolved.scope, std::nullopt, 0));
  for (uint32_t i = 0; i < sheet_count; ++i) {
    const std::string left_out = left_out_text(model, resolved.scope, i, model.sheets[i].charts.size());
    reserve = std::max(reserve, largest_truncation_size(XlsxAnchor(json::XlsxAnchorSheet{identities[i]}), left_out));
  }
  // This also keeps the subtraction below from wrapping around. With an empty size of 200 and a
  // reserve of 400, a limit of 600 passes and byte_limit becomes 200, equal to bytes_used: no
  // record fits, but the truncation message does.
  if (max_bytes < empty_size + reserve) {
    return unexpected(json::ExportRefusal{json::ExportRefusalCode::LimitExceeded, std::nullopt,
                                          "maxBytes must be at least " + std::to_string(empty_size + reserve) +
                                              " for this workbook"});
  }
  context.bytes_used = empty_size;
  context.byte_limit = max_bytes - reserve;
  context.parse_budget = xml::ExportParseBudget{kParseBudgetElements, kParseBudgetBytes};
  context.max_cells = max_cells;
  if (source.last_calculation != nullptr) {
    for (const model::CellAddress& at : source.last_calculation->cycles) {
      context.cycle_cells.insert({at.sheet, at.cell.row, at.cell.col});
    }
    for (const model::CellAddress& at : source.last_calculation->limited) {
      context.limited_cells.insert({at.sheet, at.cell.row, at.cell.col});
    }
  }

  // Runs parallel to resolved.scope, one entry for each scope entry, so the same index serves both
  // lists below. An entry without a range stays empty.
  std::vector<std::optional<model::CellRange>> rects;
  for (const json::XlsxExportScope& entry : resolved.scope) {
    std::optional<model::CellRange> rect;
    if (entry.range) {
      Result<model::CellRange, std::string> parsed = model::parse_cell_or_range_target(*entry.range);
      if (parsed) rect = parsed.value();
    }
    rects.push_back(rect);
  }
  if (options.scope) {
    // Engaged only when the caller asked for a scope, which keeps "no scope given" distinct from a
    // scope that happens to list all sheets.
    context.scope.emplace();
    for (size_t i = 0; i < resolved.scope.size(); ++i) context.scope->emplace(resolved.scope[i].sheet, rects[i]);
  }
  Step stop = export_defined_names(context);
  for (size_t i = 0; !stop && i < resolved.scope.size(); ++i) {
    stop = walk_sheet(context, resolved.scope[i].sheet, rects[i]);
  }
  json::XlsxStructuredContent content = std::move(context.content);
  if (stop) {
    content.truncated = true;
    std::optional<uint32_t> stopped;
    // Starts at the full chart count and is lowered below only if the stopped sheet already has an
    // entry in the content. With 5 charts of which 2 are listed, 3 are reported as left out; if
    // the stop came before the sheet was added, all 5 are.
    uint64_t charts_left = 0;
    if (stop->anchor) {
      if (std::optional<json::XlsxSheetIdentity> sheet = anchor_sheet(*stop->anchor)) {
        stopped = sheet->index;
        charts_left = model.sheets[sheet->index].charts.size();
      }
    }
    // The stop may have come before its sheet was added, and then the last sheet in the content is
    // an earlier, finished one. Comparing anchors keeps that one from being marked truncated.
    if (!content.sheets.empty() && stop->anchor && anchors_equal(*stop->anchor, content.sheets.back().anchor)) {
      content.sheets.back().truncated = true;
      for (const json::XlsxExportObject& object : content.sheets.back().objects) {
        if (object.kind == json::XlsxObjectKind::Chart && charts_left > 0) --charts_left;
      }
    }
    const std::string left_out = left_out_text(model, resolved.scope, stopped, charts_left);
    // Stored directly rather than through push_export_diagnostic, whose limits may be the very
    // reason for the stop. Its bytes come out of the reserve, and the list may thus hold one more
    // than kMaxDiagnostics.
    content.diagnostics.push_back(make_truncation_diagnostic(stop->anchor, stop->reason, stop->place, left_out));
  }
  return content;
}

}  // namespace cmx::exports
