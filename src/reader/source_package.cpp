// Recording the package as read for a later save: part templates, start tags, relationships and content types.
#include "reader/source_package.h"

#include <algorithm>
#include <utility>

#include "base/parallel_jobs.h"
#include "base/hash_tables.h"
#include "opc/relationships.h"
#include "reader/sheet_entries.h"
#include "reader/workbook_reader.h"
#include "xml/start_tag.h"
#include "xml/streaming.h"
#include "xml/tree_queries.h"

namespace cmx::reader {
namespace {

using xml::XmlEvent;

constexpr std::string_view kRootRelsPart = "_rels/.rels";

const opc::AttributePair* first_local(const opc::AttributeList& attributes, std::string_view local) {
  for (const opc::AttributePair& attr : attributes) {
    if (opc::attribute_local_name(attr.name) == local) return &attr;
  }
  return nullptr;
}

std::optional<std::string> id_of(const opc::AttributeList& attributes) {
  const opc::AttributePair* id = first_local(attributes, "Id");
  if (id == nullptr) return std::nullopt;
  return id->value;
}

template <typename Collect>
Result<void, SpreadsheetParseError> stream_start_tags(std::string_view bytes, Collect collect) {
  xml::PartStream stream(bytes);
  while (true) {
    CMX_ASSIGN_OR_RETURN(const XmlEvent event, stream.next());
    if (event == XmlEvent::Eof) return {};
    if (event == XmlEvent::StartTag) CMX_TRY(collect(stream));
  }
}

Result<std::optional<opc::AttributeList>, SpreadsheetParseError> child_start_tag(const xml::PartTemplate& part,
                                                                                 std::string_view local) {
  const xml::PartTemplateChild* child = find_template_child(part, local);
  if (child == nullptr) return std::optional<opc::AttributeList>();
  CMX_ASSIGN_OR_RETURN(opc::AttributeList attributes, parse_fragment_start_tag(child->text));
  return std::optional<opc::AttributeList>(std::move(attributes));
}

// The child a sheet template leaves in its part.
std::string_view sheet_data_left(const ReadOptions& options) {
  return options.lean || options.for_one_save ? "sheetData" : "";
}

// The model as read, for the record; big sheets are copied on several threads.
model::WorkbookModel copy_model(model::WorkbookModel& model, const ReadOptions& options) {
  size_t big = 0;
  for (const model::SheetModel& sheet : model.sheets) big += sheet.cells.size() >= kThreadedSheetCells ? 1 : 0;
  const unsigned threads = sheet_threads(options, big);
  if (threads <= 1) return model;
  // Everything but the sheets is copied whole, so that the copy keeps up
  // with the model's fields; the sheets are put back before any can fail.
  std::vector<model::SheetModel> sheets = std::move(model.sheets);
  model.sheets.clear();
  model::WorkbookModel copy;
  try {
    copy = model;
    copy.sheets.resize(sheets.size());
    base::run_jobs(sheets.size(), threads, [&](size_t at) { copy.sheets[at] = sheets[at]; });
  } catch (...) {
    model.sheets = std::move(sheets);
    throw;
  }
  model.sheets = std::move(sheets);
  return copy;
}

// A sheet part's template. The cells were read whole a moment ago: the
// template steps over them, and a part that was read through a window and
// is held nowhere is templated from the bytes its reader kept.
Result<xml::PartTemplate, SpreadsheetParseError> read_sheet_template(const opc::PackagePart& part,
                                                                     std::vector<SourceDimensions>& dimensions,
                                                                     size_t sheet_idx, const ReadOptions& options) {
  SourceDimensions* read = sheet_idx < dimensions.size() ? &dimensions[sheet_idx] : nullptr;
  const std::optional<xml::PartTextSpan> cells_read = read != nullptr ? read->sheet_data_content : std::nullopt;
  // A lean record's template is only asked about its children, so the long
  // white space the kept bytes lack between them is no loss there; one that
  // a save renders must have every byte.
  if (part.sealed && read != nullptr && read->part_outside_cells) {
    const std::string outside = std::move(*read->part_outside_cells);
    read->part_outside_cells.reset();
    if (options.lean || read->blank_dropped == 0) {
      const xml::CutPart cut{outside, cells_read ? cells_read->offset - read->blank_dropped_before_cells : 0,
                             cells_read ? cells_read->size : 0};
      if (auto made = xml::read_cut_part_template(cut, sheet_data_left(options))) return std::move(*made);
    }
  }
  return xml::read_part_template(opc::part_bytes(part), sheet_data_left(options), cells_read);
}

}  // namespace

Result<std::vector<opc::AttributeList>, SpreadsheetParseError> read_rels_attribute_lists(std::string_view bytes) {
  std::vector<opc::AttributeList> lists;
  CMX_TRY(stream_start_tags(bytes, [&](xml::PartStream& stream) -> Result<void, SpreadsheetParseError> {
    if (stream.local_name() != "Relationship") return {};
    CMX_ASSIGN_OR_RETURN(opc::AttributeList attributes, xml::parse_start_tag(stream.reader()));
    lists.push_back(std::move(attributes));
    return {};
  }));
  return lists;
}

Result<std::vector<opc::ContentTypeEntry>, SpreadsheetParseError> read_content_type_entries(std::string_view bytes) {
  std::vector<opc::ContentTypeEntry> entries;
  CMX_TRY(stream_start_tags(bytes, [&](xml::PartStream& stream) -> Result<void, SpreadsheetParseError> {
    const std::string_view local = stream.local_name();
    if (local != "Default" && local != "Override") return {};
    CMX_ASSIGN_OR_RETURN(opc::AttributeList attributes, xml::parse_start_tag(stream.reader()));
    entries.push_back(opc::ContentTypeEntry{std::string(local), std::move(attributes)});
    return {};
  }));
  return entries;
}

std::optional<RelatedPart> find_relationship_part_name(const opc::PartIndex& parts, const WorkbookLocation& workbook,
                                                       std::span<const opc::AttributeList> workbook_relationships,
                                                       std::string_view word, std::string_view default_name) {
  for (const opc::AttributeList& rel : workbook_relationships) {
    if (!opc::relationship_type_is(rel, word)) continue;
    if (const opc::AttributePair* target = first_local(rel, "Target")) {
      // The part as the package spells it, which may differ in case.
      const std::string name = workbook.resolve(target->value);
      if (const std::optional<size_t> at = parts.position(name)) return RelatedPart{parts.parts()[*at].name, id_of(rel)};
    }
    break;
  }
  if (const std::optional<size_t> at = parts.position(default_name)) {
    return RelatedPart{parts.parts()[*at].name, std::nullopt};
  }
  return std::nullopt;
}

std::vector<const xml::PartTemplateChild*> find_template_children(const xml::PartTemplate& part_template,
                                                                  std::string_view local) {
  std::vector<const xml::PartTemplateChild*> found;
  for (const xml::PartTemplateChild& child : part_template.children) {
    if (child.name == local && child.namespace_ == part_template.root_namespace) found.push_back(&child);
  }
  return found;
}

const xml::PartTemplateChild* find_template_child(const xml::PartTemplate& part_template, std::string_view local) {
  for (const xml::PartTemplateChild& child : part_template.children) {
    if (child.name == local && child.namespace_ == part_template.root_namespace) return &child;
  }
  return nullptr;
}

Result<std::optional<xml::PartTemplate>, SpreadsheetParseError> read_styles_template(const SourcePackage& source) {
  if (!source.styles_part) return std::optional<xml::PartTemplate>();
  const std::optional<std::string_view> bytes = opc::find_package_part(source.parts, source.styles_part->name);
  if (!bytes) return std::optional<xml::PartTemplate>();
  CMX_ASSIGN_OR_RETURN(xml::PartTemplate made, xml::read_part_template(*bytes));
  return std::optional<xml::PartTemplate>(std::move(made));
}

Result<opc::AttributeList, SpreadsheetParseError> parse_fragment_start_tag(std::string_view fragment) {
  xml::XmlPullReader reader(fragment, xml::XmlReaderOptions{});
  while (true) {
    auto event = reader.next();
    if (!event.has_value()) return unexpected(SpreadsheetParseError::xml(xml::xml_error_message(event.error())));
    if (*event == XmlEvent::Eof) return unexpected(SpreadsheetParseError::malformed("xml fragment has no element"));
    if (*event == XmlEvent::StartTag || *event == XmlEvent::EmptyTag) return xml::parse_start_tag(reader);
  }
}

PartContentTypes collect_part_content_types(std::span<const opc::PackagePart> parts,
                                            const std::vector<opc::ContentTypeEntry>& entries) {
  PartContentTypes out;
  if (entries.empty()) return out;
  const opc::ContentTypeIndex index(entries);
  for (const opc::PackagePart& part : parts) {
    if (auto keyed = index.keyed(part.name)) out.push_back(std::move(*keyed));
  }
  return out;
}

bool holds_worksheet_root(const xml::PartTemplate& part) {
  const bool main_namespace = !part.root_namespace || *part.root_namespace == xml::kSpreadsheetMainNs ||
                              *part.root_namespace == xml::kSpreadsheetMainStrictNs;
  return main_namespace && opc::attribute_local_name(part.root_name) == "worksheet";
}

bool is_editable_worksheet(const SourceSheet& sheet) {
  if (sheet.rel_type && opc::last_type_segment(*sheet.rel_type) != "worksheet") return false;
  return holds_worksheet_root(sheet.template_);
}

bool left_in_archive(const SourcePackage& source, std::string_view part_name) {
  if (!source.lean) return false;
  const std::string key = opc::part_name_key(part_name);
  return std::any_of(source.sheets.begin(), source.sheets.end(),
                     [&](const SourceSheet& sheet) { return opc::part_name_key(sheet.part_name) == key; });
}

std::vector<std::string> collect_sheet_part_names(std::span<const SourceSheet> sheets) {
  std::vector<std::string> names;
  names.reserve(sheets.size());
  for (const SourceSheet& sheet : sheets) names.push_back(sheet.part_name);
  return names;
}

std::vector<RelatedPart> collect_calc_chain_parts(const WorkbookLocation& workbook,
                                                  std::span<const opc::AttributeList> workbook_relationships) {
  std::vector<RelatedPart> out;
  for (const opc::AttributeList& rel : workbook_relationships) {
    if (!opc::relationship_type_is(rel, "calcChain")) continue;
    const opc::AttributePair* target = first_local(rel, "Target");
    if (target == nullptr) continue;
    out.push_back(RelatedPart{workbook.resolve(target->value), id_of(rel)});
  }
  return out;
}

namespace {

// Whether some reader may parse the part: its name ends in .xml, .rels or
// .vml, in any case.
bool parsed_part(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return false;
  std::string extension(name.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return extension == "xml" || extension == "rels" || extension == "vml";
}

// The sheets' parts as the record below resolves them, each claimed and
// found, before the workbook reader reads any: a chart sheet's missing part
// is refused here too, without reading the rest. A workbook part or
// relationships part that does not read is left to the workbook reader,
// which reports it as it always has.
Result<void, SpreadsheetParseError> claim_every_sheet_part(const opc::PartIndex& index) {
  const WorkbookLocation location = locate_workbook(index);
  const std::optional<std::string_view> workbook = index.find(location.part);
  if (!workbook) return {};
  auto entries = read_sheet_entries(*workbook);
  if (!entries) return {};
  opc::RelationshipMap rels;
  if (const std::optional<std::string_view> workbook_rels = index.find(location.rels)) {
    auto read = xml::read_relationship_map(*workbook_rels);
    if (!read) return {};
    rels = std::move(*read);
  }
  CMX_TRY(claim_sheet_parts(index, *entries, rels, location, /*every_sheet=*/true));
  return {};
}

}  // namespace

Result<OpenedPackage, SpreadsheetParseError> open_source_package(std::vector<opc::PackagePart> parts,
                                                                 const ReadOptions& options) {
  const opc::PartIndex index(parts);
  CMX_TRY(claim_every_sheet_part(index));
  CMX_ASSIGN_OR_RETURN(WorkbookRead read, read_workbook(parts, options));
  SourcePackage source;

  source.workbook = locate_workbook(index);
  const WorkbookLocation& location = source.workbook;
  const std::optional<std::string_view> workbook = index.find(location.part);
  if (!workbook) return unexpected(SpreadsheetParseError::missing_part(location.part));
  CMX_ASSIGN_OR_RETURN(source.workbook_template, xml::read_part_template(*workbook));
  CMX_ASSIGN_OR_RETURN(source.workbook_pr, child_start_tag(source.workbook_template, "workbookPr"));
  CMX_ASSIGN_OR_RETURN(std::optional<opc::AttributeList> sheets_tag,
                       child_start_tag(source.workbook_template, "sheets"));
  if (sheets_tag) source.sheets_tag = std::move(*sheets_tag);
  CMX_ASSIGN_OR_RETURN(source.calc_pr, child_start_tag(source.workbook_template, "calcPr"));

  // Sheets are resolved exactly as the workbook reader resolved them: one
  // entry list, one relationship map, one part-name rule.
  const std::optional<std::string_view> workbook_rels = index.find(location.rels);
  opc::RelationshipMap rels;
  if (workbook_rels) {
    CMX_ASSIGN_OR_RETURN(source.workbook_relationships, read_rels_attribute_lists(*workbook_rels));
    CMX_ASSIGN_OR_RETURN(rels, xml::read_relationship_map(*workbook_rels));
  }
  CMX_ASSIGN_OR_RETURN(std::vector<SheetEntry> entries, read_sheet_entries(*workbook));
  std::set<std::string> claimed;
  source.sheets.reserve(entries.size());
  for (size_t sheet_idx = 0; sheet_idx < entries.size(); ++sheet_idx) {
    SheetEntry& entry = entries[sheet_idx];
    const opc::RelationshipTarget* rel = sheet_relationship(entry, rels);
    SourceSheet sheet;
    sheet.part_name = sheet_part_name(rel, sheet_idx, location);
    const std::optional<size_t> at = index.position(sheet.part_name);
    if (!at) return unexpected(SpreadsheetParseError::missing_part(sheet.part_name));
    CMX_TRY(claim_sheet_part(claimed, sheet.part_name));
    if (rel != nullptr) sheet.rel_type = rel->rel_type;
    CMX_ASSIGN_OR_RETURN(sheet.template_, read_sheet_template(parts[*at], read.source_dimensions, sheet_idx, options));
    sheet.sheet_id = entry.sheet_id.value_or(static_cast<uint32_t>(sheet_idx + 1));
    // A record read for one save has its string indices from the session.
    if (sheet_idx < read.shared_string_cells.size() && !options.for_one_save) {
      sheet.shared_string_cells = std::move(read.shared_string_cells[sheet_idx]);
    }
    if (sheet_idx < read.cell_notes.size()) sheet.cell_notes = std::move(read.cell_notes[sheet_idx]);
    if (sheet_idx < read.unread_charts.size()) sheet.unread_charts = std::move(read.unread_charts[sheet_idx]);
    sheet.r_id = std::move(entry.r_id);
    sheet.start_tag = std::move(entry.start_tag);
    source.sheets.push_back(std::move(sheet));
  }

  source.shared_strings_part = find_relationship_part_name(index, location, source.workbook_relationships,
                                                           "sharedStrings", location.in_folder("sharedStrings.xml"));
  source.styles_part = find_relationship_part_name(index, location, source.workbook_relationships, "styles",
                                                   location.in_folder("styles.xml"));
  source.theme_part = find_relationship_part_name(index, location, source.workbook_relationships, "theme",
                                                  location.in_folder("theme/theme1.xml"));
  // Only a save reads this layout, and a lean record is read again whole
  // before any save.
  if (!options.lean && source.shared_strings_part) {
    if (const std::optional<std::string_view> bytes = index.find(source.shared_strings_part->name)) {
      CMX_ASSIGN_OR_RETURN(source.shared_strings_layout, xml::read_child_layout(*bytes, "si"));
    }
  }
  source.calc_chain = collect_calc_chain_parts(location, source.workbook_relationships);
  if (const std::string chain = location.in_folder("calcChain.xml"); source.calc_chain.empty() && index.find(chain)) {
    source.calc_chain.push_back(RelatedPart{chain, std::nullopt});
  }
  if (source.styles_part) {
    if (const std::optional<std::string_view> bytes = index.find(source.styles_part->name)) {
      CMX_TRY(xml::check_part_template(*bytes));
    }
  }
  if (const std::optional<std::string_view> types = index.find(kContentTypesPart)) {
    CMX_ASSIGN_OR_RETURN(source.content_types, read_content_type_entries(*types));
  }
  const PartContentTypes part_types = collect_part_content_types(parts, source.content_types);
  const std::vector<std::string> sheet_parts = collect_sheet_part_names(source.sheets);
  CMX_ASSIGN_OR_RETURN(source.inventory, build_package_inventory(index, part_types, source.content_types,
                                                                 read.model.sheets, sheet_parts,
                                                                 read.unreadable_drawings));
  if (const std::optional<std::string_view> root_rels = index.find(kRootRelsPart)) {
    CMX_ASSIGN_OR_RETURN(source.root_relationships, read_rels_attribute_lists(*root_rels));
  }
  // A workbook opens on its first sheet when the stored tab names none: so
  // the record does too, and a save that keeps it keeps the source.
  source.active_tab = read.active_tab < read.model.sheets.size() ? read.active_tab : 0;
  if (options.for_one_save) {
    source.base_model = std::move(read.model);
    read.model = model::WorkbookModel();
  } else if (!options.lean) {
    source.base_model = copy_model(read.model, options);
  }
  source.rich_string_items = std::move(read.rich_string_items);
  source.lean = options.lean;
  if (options.lean) {
    for (const std::string& name : sheet_parts) {
      if (const std::optional<size_t> at = index.position(name)) {
        std::string().swap(parts[*at].bytes);
        parts[*at].sealed.reset();
      }
    }
  }
  // Nothing sealed outlives the archive bytes it borrows, unless the caller
  // keeps them.
  // A lean record's shared strings and styles were read into the model, and
  // only a save reads their parts again, from the complete record: they stay
  // in the archive the caller keeps, so that a long part is not held twice
  // while a save reads it.
  auto read_again_by_save = [&](const opc::PackagePart& part) {
    return options.lean && options.keep_sealed_binaries &&
           ((source.shared_strings_part && part.name == source.shared_strings_part->name) ||
            (source.styles_part && part.name == source.styles_part->name));
  };
  for (opc::PackagePart& part : parts) {
    if (!part.sealed || options.keep_sealed) continue;
    if (options.keep_sealed_binaries && !parsed_part(part.name)) continue;
    if (read_again_by_save(part)) {
      part.sealed->release_bytes();
      continue;
    }
    // Handed over, not copied: a part's inflated bytes may be most of the
    // package.
    part.bytes = part.sealed->take_bytes();
    part.sealed.reset();
  }
  // A record for one save keeps what it read of its sealed parts in its own
  // form; the save inflates again only the parts it rewrites.
  if (options.for_one_save) {
    for (opc::PackagePart& part : parts) {
      if (part.sealed) part.sealed->release_bytes();
    }
  }
  // The parts move with their buffers, so nothing above is invalidated.
  source.parts = std::move(parts);

  OpenedPackage opened;
  opened.model = std::move(read.model);
  opened.source = std::move(source);
  opened.source_dimensions = std::move(read.source_dimensions);
  opened.style_copy = std::move(read.style_copy);
  opened.active_tab = read.active_tab;
  return opened;
}

}  // namespace cmx::reader
