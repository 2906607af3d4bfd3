// The sheet list of a workbook part and the rule that turns an entry into
// its part name. The workbook reader and the record of the source package
// both take their sheets from here, so the sheet a save patches is always
// the sheet that was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "opc/attribute_pair.h"
#include "opc/package_archive.h"
#include "opc/relationships.h"
#include "reader/workbook_location.h"
#include "xml/parse_error.h"
#include "xml/streaming.h"

namespace cmx::reader {

using xml::SpreadsheetParseError;

// One `sheet` element that stands directly inside `sheets`.
struct SheetEntry {
  std::string name;                 // empty when the attribute is absent
  std::optional<std::string> r_id;  // the `id` attribute, whatever its prefix
  std::optional<uint32_t> sheet_id;  // `sheetId` when it is a valid number
  opc::AttributeList start_tag;     // every attribute as written
  friend bool operator==(const SheetEntry&, const SheetEntry&) = default;
};

// Collects entries from a stream that its owner drives, so that a reader
// that streams the workbook part for other reasons makes no second pass.
class SheetEntryCollector {
 public:
  // Call after every StartTag event of the stream.
  Result<void, SpreadsheetParseError> on_start_tag(xml::PartStream& stream);
  // Call after every EndTag event of the stream.
  void on_end_tag(const xml::PartStream& stream);

  std::vector<SheetEntry>& entries() { return entries_; }

 private:
  std::optional<size_t> zone_depth_;  // depth of the open `sheets` element
  std::vector<SheetEntry> entries_;
};

// The entries of a whole workbook part, in document order.
Result<std::vector<SheetEntry>, SpreadsheetParseError> read_sheet_entries(std::string_view workbook_part);

// The workbook relationship that the entry's id names, if the map holds it.
const opc::RelationshipTarget* sheet_relationship(const SheetEntry& entry, const opc::RelationshipMap& rels);

// Adds the part to the parts already claimed by sheets; Malformed "duplicate
// sheet part {name}" when another sheet claimed it (names compared as part
// keys), since a save would then patch one part from two sheets.
Result<void, SpreadsheetParseError> claim_sheet_part(std::set<std::string>& claimed, const std::string& name);

// Every sheet's part, claimed in sheet order before any sheet is read, so
// that what the package's structure alone refuses costs none of the sheets'
// contents. The part of a worksheet must exist (MissingPart), and so must
// every sheet's when `every_sheet` is set; no two sheets may claim one part
// (claim_sheet_part). The result has one entry per sheet: its part name, or
// none for a sheet that is no worksheet and names no part of the package
// (an external relationship), unless `every_sheet`, which takes the default
// name for it as the source record does.
Result<std::vector<std::optional<std::string>>, SpreadsheetParseError> claim_sheet_parts(
    const opc::PartIndex& index, std::span<const SheetEntry> entries, const opc::RelationshipMap& rels,
    const WorkbookLocation& workbook, bool every_sheet);

// "worksheets/sheet{position + 1}.xml" in the workbook's folder.
std::string default_sheet_part_name(size_t position, const WorkbookLocation& workbook = {});

// The part of the sheet at `position`: an internal relationship's target
// resolved against the workbook's folder; the default name without a
// relationship or for an external one, whose target is no part of this
// package.
std::string sheet_part_name(const opc::RelationshipTarget* rel, size_t position,
                            const WorkbookLocation& workbook = {});

}  // namespace cmx::reader
