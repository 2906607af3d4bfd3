// The sheet list of the workbook part and the part name each sheet entry resolves to.
#include "reader/sheet_entries.h"

#include "base/echoed_text.h"
#include "base/number_text.h"
#include "opc/part_names.h"
#include "xml/start_tag.h"

namespace cmx::reader {

using xml::XmlEvent;

// Collects the sheet entries of a workbook part in document order, then turns each into a part
// name through its relationship, or by its position when no internal target exists. The collector
// is fed from a stream loop: a start tag opens a zone at the depth of "sheets", only its direct
// "sheet" children are taken, and the end tag closes the zone. Claiming then walks the finished
// list, so positions count every entry collected.
Result<void, SpreadsheetParseError> SheetEntryCollector::on_start_tag(xml::PartStream& stream) {
  const std::string_view local = stream.local_name();
  if (local == "sheets") {
    if (!zone_depth_) zone_depth_ = stream.depth();
    return {};
  }
  if (local != "sheet" || !zone_depth_ || stream.depth() != *zone_depth_ + 1) return {};
  SheetEntry entry;
  CMX_ASSIGN_OR_RETURN(entry.start_tag, xml::parse_start_tag(stream.reader()));
  CMX_ASSIGN_OR_RETURN(std::optional<std::string> name, stream.attribute_string("name"));
  if (name) entry.name = std::move(*name);
  CMX_ASSIGN_OR_RETURN(entry.r_id, stream.attribute_string("id"));
  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> sheet_id, stream.attribute("sheetId"));
  if (sheet_id) entry.sheet_id = xml::parse_u32_attribute(*sheet_id);
  entries_.push_back(std::move(entry));
  return {};
}

void SheetEntryCollector::on_end_tag(const xml::PartStream& stream) {
  // Closing a child brings the depth back to the zone's own, which keeps it open; only the end of
  // "sheets" itself goes below. A later "sheets" element can then open a new zone.
  if (zone_depth_ && stream.depth() < *zone_depth_) zone_depth_.reset();
}

Result<std::vector<SheetEntry>, SpreadsheetParseError> read_sheet_entries(std::string_view workbook_part) {
  xml::PartStream stream(workbook_part);
  SheetEntryCollector collector;
  while (true) {
    CMX_ASSIGN_OR_RETURN(const XmlEvent event, stream.next());
    if (event == XmlEvent::Eof) return std::move(collector.entries());
    if (event == XmlEvent::StartTag) {
      CMX_TRY(collector.on_start_tag(stream));
    } else if (event == XmlEvent::EndTag) {
      collector.on_end_tag(stream);
    }
  }
}

// The result points into `rels`, so it must not outlive that map; null covers both an entry
// without an id and an id the map lacks.
const opc::RelationshipTarget* sheet_relationship(const SheetEntry& entry, const opc::RelationshipMap& rels) {
  if (!entry.r_id) return nullptr;
  const auto found = rels.find(*entry.r_id);
  return found == rels.end() ? nullptr : &found->second;
}

Result<void, SpreadsheetParseError> claim_sheet_part(std::set<std::string>& claimed, const std::string& name) {
  // Uniqueness is judged on the key, not the spelling, so two names with the same key collide.
  if (!claimed.insert(opc::part_name_key(name)).second) {
    return unexpected(SpreadsheetParseError::malformed("duplicate sheet part " + echoed_text(name)));
  }
  return {};
}

Result<std::vector<std::optional<std::string>>, SpreadsheetParseError> claim_sheet_parts(
    const opc::PartIndex& index, std::span<const SheetEntry> entries, const opc::RelationshipMap& rels,
    const WorkbookLocation& workbook, bool every_sheet) {
  std::vector<std::optional<std::string>> names;
  names.reserve(entries.size());
  std::set<std::string> claimed;
  for (size_t i = 0; i < entries.size(); ++i) {
    const opc::RelationshipTarget* rel = sheet_relationship(entries[i], rels);
    // An entry without a relationship counts as a worksheet, so `rel` is non-null wherever
    // `worksheet` is false.
    const bool worksheet = rel == nullptr || !opc::is_non_worksheet_relationship(*rel);
    if (!worksheet && !every_sheet && rel->external) {
      // The empty slot keeps the result parallel to `entries`.
      names.emplace_back();
      continue;
    }
    std::string name = sheet_part_name(rel, i, workbook);
    // A non-worksheet part may be absent unless `every_sheet` is set, yet its name is still
    // claimed below.
    if ((worksheet || every_sheet) && !index.position(name)) {
      return unexpected(SpreadsheetParseError::missing_part(std::move(name)));
    }
    CMX_TRY(claim_sheet_part(claimed, name));
    names.emplace_back(std::move(name));
  }
  return names;
}

std::string default_sheet_part_name(size_t position, const WorkbookLocation& workbook) {
  // Positions start at zero and names at one: position 2 gives "worksheets/sheet3.xml" in the
  // workbook's folder.
  return workbook.in_folder("worksheets/sheet" + format_u64(static_cast<uint64_t>(position) + 1) + ".xml");
}

std::string sheet_part_name(const opc::RelationshipTarget* rel, size_t position, const WorkbookLocation& workbook) {
  if (rel != nullptr && !rel->external) return workbook.resolve(rel->target);
  return default_sheet_part_name(position, workbook);
}

}  // namespace cmx::reader
