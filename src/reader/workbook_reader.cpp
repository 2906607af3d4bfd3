// The workbook reader: workbook part, shared strings, styles, then every sheet in tab order into a WorkbookModel.
#include "reader/workbook_reader.h"

#include <algorithm>
#include <memory>

#include "base/parallel_jobs.h"
#include "base/thread_heaps.h"
#include "charts/drawing.h"
#include "opc/part_names.h"
#include "reader/sheet_entries.h"
#include "reader/shared_strings.h"
#include "reader/styles_reader.h"
#include "reader/tables.h"
#include "xml/attr_values.h"
#include "xml/streaming.h"

namespace cmx::reader {
namespace {

using xml::XmlEvent;

// What one pass over the workbook part yields. The defaults stand when the element or attribute is
// absent: 1900 dates, no forced calculation, first tab active.
struct WorkbookPartRead {
  std::vector<SheetEntry> sheets;
  std::vector<model::DefinedName> names;
  model::DateSystem date_system = model::DateSystem::V1900;
  bool full_calc_on_load = false;
  uint32_t active_tab = 0;
};

// Each start tag goes to the sheet entry collector first and then to the branches here, and end
// tags go to the collector alone. Any error from the stream, the collector or an attribute ends
// the whole read.
Result<WorkbookPartRead, SpreadsheetParseError> read_workbook_part(std::string_view bytes) {
  WorkbookPartRead out;
  xml::PartStream stream(bytes);
  SheetEntryCollector collector;
  bool seen_view = false;
  while (true) {
    CMX_ASSIGN_OR_RETURN(const XmlEvent event, stream.next());
    if (event == XmlEvent::Eof) break;
    if (event == XmlEvent::EndTag) {
      collector.on_end_tag(stream);
      continue;
    }
    if (event != XmlEvent::StartTag) continue;
    // This has to come before the branches, because the definedName branch reads element text and
    // so moves the stream past the current tag.
    CMX_TRY(collector.on_start_tag(stream));
    const std::string_view local = stream.local_name();
    if (local == "definedName") {
      if (out.names.size() >= MAX_DEFINED_NAMES) {
        return unexpected(SpreadsheetParseError::of(xml::ParseErrorKind::TooManyDefinedNames));
      }
      model::DefinedName name;
      CMX_ASSIGN_OR_RETURN(std::optional<std::string> text, stream.attribute_string("name"));
      if (text) name.name = std::move(*text);
      CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> local_sheet, stream.attribute("localSheetId"));
      // The index stays as written here; it is not compared with the number of sheets, which may
      // not be known yet.
      if (local_sheet) name.local_sheet = xml::parse_u32_attribute(*local_sheet);
      CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> hidden, stream.attribute("hidden"));
      name.hidden = xml::attr_bool(hidden);
      // The formula is read last because fetching the text advances the stream, after which the
      // attributes of the start tag are gone.
      CMX_ASSIGN_OR_RETURN(name.formula, xml::read_element_text(stream));
      out.names.push_back(std::move(name));
    } else if (local == "workbookPr") {
      CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> date1904, stream.attribute("date1904"));
      // Only a true value changes the date system, so a later workbookPr without the attribute
      // does not switch it back. The calcPr branch differs: there the last element wins.
      if (xml::attr_bool(date1904)) out.date_system = model::DateSystem::V1904;
    } else if (local == "calcPr") {
      CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> full, stream.attribute("fullCalcOnLoad"));
      out.full_calc_on_load = xml::attr_bool(full);
    } else if (local == "workbookView" && !seen_view) {
      // Set even when activeTab is missing or malformed, so the first view decides and a second
      // one cannot supply the tab.
      seen_view = true;
      CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> tab, stream.attribute("activeTab"));
      if (tab) out.active_tab = xml::parse_u32_attribute(*tab).value_or(0);
    }
  }
  out.sheets = std::move(collector.entries());
  return out;
}

// "xl/worksheets/sheet1.xml" gives "xl/worksheets", and a name at the root gives an empty view.
// The result points into `name`, which must outlive it.
std::string_view part_directory(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

// A sealed part is asked for its declared size, so that choosing thread counts does not require
// its bytes.
uint64_t part_size(const opc::PackagePart& part) {
  return part.sealed ? part.sealed->declared_size() : part.bytes.size();
}

// A worksheet part, whole or through a window when the archive left it
// sealed, its rows in blocks on `threads` threads when it is big (0: as
// many as base::worker_threads gives). Should the window's inflater refuse
// data that the archive's own reader accepts, the part is read whole; when
// the entry is broken the result means nothing, and the owner of the parts
// reports the entry's error.
Result<model::SheetModel, SpreadsheetParseError> read_sheet_part(
    std::string_view name, const opc::PackagePart& part, std::span<const SharedString> strings,
    const opc::RelationshipMap& rels, SharedStringCells& string_cells, SourceDimensions& dimensions,
    CellTextNotes& notes, const ReadOptions& options, unsigned threads, model::DateSystem date_system) {
  const RowBlocks blocks{row_block_threads(options, threads, part_size(part)), options.sheet_block_bytes};
  const size_t window = options.stream_window;
  if (blocks.threads > 1) {
    std::optional<Result<model::SheetModel, SpreadsheetParseError>> read;
    if (!part.sealed) {
      read = read_worksheet_in_blocks(name, part.bytes, strings, rels, string_cells, dimensions, notes, blocks,
                                      date_system);
    } else {
      const std::unique_ptr<ByteSource> source = part.sealed->open_stream();
      read = read_worksheet_in_blocks(name, *source, strings, rels, string_cells, dimensions, notes, blocks,
                                      window, date_system);
      // A broken stream with no recorded failure means that only the window's inflater gave up, so
      // the blocks' result is dropped and the one-pass code below takes over. With a failure
      // recorded the entry itself is bad and rereading would not help.
      if (read && part.sealed->stream_broke() && !part.sealed->failure()) read.reset();
    }
    // What the blocks' readers held was made and dropped on the helper threads.
    base::return_free_thread_memory();
    if (read) return std::move(*read);
    // What the blocks could not read as one pass does is read in one pass.
    string_cells = {};
    // The abandoned attempt may have filled these outputs in part, and the next pass must start
    // from empty ones.
    dimensions = {};
    notes = {};
  }
  if (!part.sealed) {
    return read_worksheet(name, part.bytes, strings, rels, string_cells, dimensions, notes, date_system);
  }
  opc::SealedPart& sealed = *part.sealed;
  // When the block attempt already broke the stream without an entry failure, a second windowed
  // pass is skipped and the part is read whole.
  if (!sealed.stream_broke() || sealed.failure()) {
    const std::unique_ptr<ByteSource> source = sealed.open_stream();
    auto read = read_worksheet(name, *source, strings, rels, string_cells, dimensions, notes, window, date_system);
    if (!sealed.stream_broke() || sealed.failure()) return read;
  }
  string_cells = {};
  dimensions = {};
  notes = {};
  return read_worksheet(name, sealed.bytes(), strings, rels, string_cells, dimensions, notes, date_system);
}

// One worksheet read ahead of the walk over the sheets, with what the walk
// would have passed and received.
struct SheetAhead {
  // Index into the workbook's sheet entries. Jobs are added in rising order of it, which lets the
  // walk match them with a single forward cursor.
  size_t sheet = 0;
  // Points into the part list behind the index, which must outlive the job.
  const opc::PackagePart* part = nullptr;
  opc::RelationshipMap rels;
  // Empty until the job has run; the walk dereferences it without a test, so only a list whose
  // jobs have all run may be returned.
  std::optional<Result<model::SheetModel, SpreadsheetParseError>> result;
  SharedStringCells string_cells;
  SourceDimensions dimensions;
  CellTextNotes notes;
};

// The big worksheets, read on several threads when there are two or more.
// Anything the walk would refuse before reading a sheet is left to the walk.
std::vector<SheetAhead> read_sheets_ahead(const opc::PartIndex& index, const WorkbookLocation& location,
                                          const std::vector<SheetEntry>& entries, const opc::RelationshipMap& rels,
                                          std::span<const SharedString> strings, model::DateSystem date_system,
                                          const ReadOptions& options) {
  std::vector<SheetAhead> ahead;
  if (options.threads == 1) return ahead;
  for (size_t i = 0; i < entries.size(); ++i) {
    const opc::RelationshipTarget* rel = sheet_relationship(entries[i], rels);
    if (rel != nullptr && opc::is_non_worksheet_relationship(*rel)) continue;
    const std::string name = sheet_part_name(rel, i, location);
    const std::optional<size_t> at = index.position(name);
    // Small sheets and names that match no part stay with the walk.
    if (!at || part_size(index.parts()[*at]) < kThreadedSheetBytes) continue;
    SheetAhead job;
    job.sheet = i;
    job.part = &index.parts()[*at];
    if (const std::optional<std::string_view> rels_bytes = index.find(opc::rels_part_name(name))) {
      auto sheet_rels = xml::read_relationship_map(*rels_bytes);
      // Relationships that do not parse are not reported here; the walk parses them again and
      // returns the error at that sheet's turn.
      if (!sheet_rels) continue;
      job.rels = std::move(*sheet_rels);
    }
    ahead.push_back(std::move(job));
  }
  const unsigned threads = sheet_threads(options, ahead.size());
  // The collected jobs are discarded unread, and the walk then reads each sheet itself with the
  // full thread setting for its rows.
  if (threads <= 1) return {};
  // The cores left over from the sheets read side by side go to their rows.
  const unsigned cores = options.threads == 0 ? base::worker_threads() : options.threads;
  // With 8 cores and 3 sheets side by side, each sheet gets 2 threads for its rows. The lower
  // bound of 1 matters because read_sheet_part takes 0 to mean as many threads as there are
  // workers.
  const unsigned block_threads = std::max(1u, cores / threads);
  // Each job writes only to its own element, and `ahead` must not grow while they run, since they
  // hold references into it. The strings and entries are shared and only read.
  base::run_jobs(ahead.size(), threads, [&](size_t at) {
    SheetAhead& job = ahead[at];
    job.result = read_sheet_part(entries[job.sheet].name, *job.part, strings, job.rels, job.string_cells,
                                 job.dimensions, job.notes, options, block_threads, date_system);
  });
  return ahead;
}

}  // namespace

// The order is fixed by what the sheets need: the workbook part gives the entries and date system,
// its relationships locate the other parts, and the shared strings must be loaded before any
// worksheet. Big sheets may then be read ahead, and a walk in tab order joins everything. The
// first error returned ends the read.
Result<WorkbookRead, SpreadsheetParseError> read_workbook(std::span<const opc::PackagePart> parts,
                                                          const ReadOptions& options) {
  const opc::PartIndex index(parts);
  const WorkbookLocation location = locate_workbook(index);
  const std::optional<std::string_view> workbook = index.find(location.part);
  if (!workbook) return unexpected(SpreadsheetParseError::missing_part(location.part));
  CMX_ASSIGN_OR_RETURN(WorkbookPartRead part, read_workbook_part(*workbook));

  WorkbookRead read;
  read.model.defined_names = std::move(part.names);
  read.model.date_system = part.date_system;
  read.active_tab = part.active_tab;

  const std::optional<std::string_view> workbook_rels = index.find(location.rels);
  opc::RelationshipMap rels;
  if (workbook_rels) {
    CMX_ASSIGN_OR_RETURN(rels, xml::read_relationship_map(*workbook_rels));
  }
  CMX_ASSIGN_OR_RETURN(const std::vector<std::optional<std::string>> sheet_parts,
                       claim_sheet_parts(index, part.sheets, rels, location, /*every_sheet=*/false));

  // Declared outside the branch because the sheet readers take a span over its items until the
  // walk ends; without a strings part that span is empty.
  SharedStringTable strings;
  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> strings_part,
                       xml::find_part_by_relationship_type(parts, workbook_rels, "sharedStrings",
                                                           location.in_folder("sharedStrings.xml"), location.folder));
  if (strings_part) {
    CMX_ASSIGN_OR_RETURN(strings, read_shared_strings(*strings_part));
    read.model.shared_strings = shared_string_texts(strings);
    read.rich_string_items = std::move(strings.rich_string_items);
  }

  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> styles_part,
                       xml::find_part_by_relationship_type(parts, workbook_rels, "styles",
                                                           location.in_folder("styles.xml"), location.folder));
  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> theme_part,
                       xml::find_part_by_relationship_type(parts, workbook_rels, "theme",
                                                           location.in_folder("theme/theme1.xml"), location.folder));
  CMX_ASSIGN_OR_RETURN(StylesRead styles, read_styles_part(styles_part, theme_part));
  read.model.styles = std::move(styles.styles);
  read.style_copy = std::move(styles.style_copy);

  std::vector<SheetAhead> ahead =
      read_sheets_ahead(index, location, part.sheets, rels, strings.items, read.model.date_system, options);
  size_t next_ahead = 0;

  // Drawings, charts and tables that several sheets name are read once.
  charts::DrawingCache drawings;
  // One set for the whole workbook, so a table part named by two sheets goes to the first in tab
  // order.
  cmx::FlatHashSet<size_t> table_parts;
  for (size_t i = 0; i < part.sheets.size(); ++i) {
    const SheetEntry& entry = part.sheets[i];
    const opc::RelationshipTarget* rel = sheet_relationship(entry, rels);
    if (rel != nullptr && opc::is_non_worksheet_relationship(*rel)) {
      std::vector<model::SheetChart> unread_frames;
      model::SheetModel sheet;
      sheet.name = entry.name;
      if (const std::optional<std::string>& name = sheet_parts[i]) {
        CMX_ASSIGN_OR_RETURN(sheet.charts, charts::read_sheet_charts(index, *name, drawings, read.unreadable_drawings,
                                                                     &unread_frames));
      }
      // A sheet that is not a worksheet still adds an element to every per-sheet list, so that
      // index i means the same sheet in all of them.
      read.unread_charts.push_back(std::move(unread_frames));
      read.model.sheets.push_back(std::move(sheet));
      read.shared_string_cells.emplace_back();
      read.cell_notes.emplace_back();
      read.source_dimensions.emplace_back();
      continue;
    }

    // Both dereferences rely on claim_sheet_parts having supplied, for every worksheet entry, the
    // name of a part that is in the index.
    const std::string& name = *sheet_parts[i];
    const size_t at = *index.position(name);
    opc::RelationshipMap sheet_rels;
    if (const std::optional<std::string_view> rels_bytes = index.find(opc::rels_part_name(name))) {
      CMX_ASSIGN_OR_RETURN(sheet_rels, xml::read_relationship_map(*rels_bytes));
    }
    SharedStringCells string_cells;
    SourceDimensions dimensions;
    CellTextNotes notes;
    while (next_ahead < ahead.size() && ahead[next_ahead].sheet < i) ++next_ahead;
    // A placeholder that both branches below overwrite.
    Result<model::SheetModel, SpreadsheetParseError> read_sheet = model::SheetModel();
    if (next_ahead < ahead.size() && ahead[next_ahead].sheet == i) {
      SheetAhead& job = ahead[next_ahead];
      read_sheet = std::move(*job.result);
      string_cells = std::move(job.string_cells);
      dimensions = std::move(job.dimensions);
      notes = std::move(job.notes);
    } else {
      read_sheet =
          read_sheet_part(entry.name, index.parts()[at], strings.items, sheet_rels, string_cells, dimensions, notes,
                          options, options.threads, read.model.date_system);
    }
    // Errors from sheets read ahead surface only here, so the sheet that comes first in tab order
    // decides the error, whichever thread finished first.
    CMX_ASSIGN_OR_RETURN(model::SheetModel sheet, std::move(read_sheet));
    std::vector<model::SheetChart> unread_frames;
    CMX_ASSIGN_OR_RETURN(sheet.charts,
                         charts::read_sheet_charts(index, name, drawings, read.unreadable_drawings, &unread_frames));
    read.unread_charts.push_back(std::move(unread_frames));
    CMX_TRY(read_sheet_tables(index, sheet_rels, part_directory(name), static_cast<uint32_t>(i), table_parts,
                              read.model.tables));
    read.model.sheets.push_back(std::move(sheet));
    read.shared_string_cells.push_back(std::move(string_cells));
    read.cell_notes.push_back(std::move(notes));
    read.source_dimensions.push_back(std::move(dimensions));
  }
  // One marked cell on any sheet turns this off, even when the workbook asks for a full
  // calculation on load. The notes are tested after the walk because they are complete only then;
  // sheets that are not worksheets add empty ones and have no influence.
  read.model.placeholder_results =
      part.full_calc_on_load && std::none_of(read.cell_notes.begin(), read.cell_notes.end(),
                                             [](const CellTextNotes& notes) { return !notes.calculation_marked_cells.empty(); });
  return read;
}

}  // namespace cmx::reader
