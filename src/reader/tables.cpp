// Reading a worksheet's table parts: name, range, header and totals rows, and the column names.
#include "reader/tables.h"

#include <algorithm>

#include "base/unicode.h"
#include "reader/text_rules.h"
#include "xml/streaming.h"

namespace cmx::reader {
namespace {

using xml::XmlEvent;

}  // namespace

// The result is not bounded by the height of the table; read_table_part clamps it against the row
// count.
uint32_t read_count_attribute(std::optional<std::string_view> value, uint32_t fallback) {
  if (!value) return fallback;
  return xml::parse_u32_attribute(trim_white_space(*value)).value_or(fallback);
}

// A single forward pass in which the first table start tag fills `table` and later ones are
// ignored. Columns and filters count only once it is filled, and a part with no table element
// gives an empty optional rather than an error.
Result<std::optional<model::WorkbookTable>, SpreadsheetParseError> read_table_part(
    std::string_view bytes, uint32_t sheet_index) {
  xml::PartStream stream(bytes);
  std::optional<model::WorkbookTable> table;
  while (true) {
    CMX_ASSIGN_OR_RETURN(const XmlEvent event, stream.next());
    if (event == XmlEvent::Eof) break;
    if (event != XmlEvent::StartTag) continue;
    const std::string_view name = stream.local_name();
    if (name == "table" && !table) {
      // A table without a usable ref or name ends the part's reading.
      CMX_ASSIGN_OR_RETURN(std::optional<std::string> ref, stream.attribute_string("ref"));
      // An empty optional, unlike an error, lets read_sheet_tables skip this part and go on with
      // the sheet's other tables.
      if (!ref) return std::optional<model::WorkbookTable>();
      auto range = model::parse_range(*ref);
      if (!range.has_value()) return std::optional<model::WorkbookTable>();
      CMX_ASSIGN_OR_RETURN(std::optional<std::string> display, stream.attribute_string("displayName"));
      CMX_ASSIGN_OR_RETURN(std::optional<std::string> plain, stream.attribute_string("name"));
      if (!display && !plain) return std::optional<model::WorkbookTable>();
      // Both ends are inclusive, so rows 3 to 7 make 5.
      const uint32_t rows = range->end.row - range->start.row + 1;
      CMX_ASSIGN_OR_RETURN(std::optional<std::string> header, stream.attribute_string("headerRowCount"));
      CMX_ASSIGN_OR_RETURN(std::optional<std::string> totals, stream.attribute_string("totalsRowCount"));
      model::WorkbookTable made;
      made.name = unescape_xstring(display ? *display : *plain);
      made.range = *range;
      made.sheet = sheet_index;
      // Header rows are clamped first and totals rows get what is left, so the subtraction below
      // cannot wrap and the two never exceed the range. A one-row table with both counts at 1
      // keeps one header row and no totals row.
      made.header_rows = std::min(read_count_attribute(header, 1), rows);
      made.totals_rows = std::min(read_count_attribute(totals, 0), rows - made.header_rows);
      table = std::move(made);
    } else if (name == "tableColumn" && table) {
      // Tested before the append, so a table with exactly MAX_TABLE_COLUMNS columns is still
      // accepted.
      if (table->columns.size() >= MAX_TABLE_COLUMNS)
        return unexpected(SpreadsheetParseError::malformed("table column count exceeded cap"));
      CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> column, stream.attribute("name"));
      // A column without a name is kept as an empty string so that the columns after it keep their
      // positions.
      table->columns.push_back(column ? unescape_xstring(*column) : std::string());
    } else if (name == "filterColumn" && table) {
      table->filtered = true;
    }
  }
  return table;
}

Result<void, SpreadsheetParseError> read_sheet_tables(const opc::PartIndex& parts,
                                                      const opc::RelationshipMap& rels,
                                                      std::string_view sheet_dir,
                                                      uint32_t sheet_index,
                                                      cmx::FlatHashSet<size_t>& read_parts,
                                                      std::vector<model::WorkbookTable>& tables) {
  for (const auto& [id, rel] : rels) {
    if (rel.external || !rel.rel_type || opc::last_type_segment(*rel.rel_type) != "table") continue;
    const std::string name = opc::resolve_relationship_target(sheet_dir, rel.target);
    const std::optional<size_t> position = parts.position(name);
    // The position is recorded before the part is read, so a part that yields no table is not
    // tried again for a later sheet either.
    if (!position || !read_parts.insert(*position).second) continue;
    CMX_ASSIGN_OR_RETURN(std::optional<model::WorkbookTable> table,
                         read_table_part(opc::part_bytes(parts.parts()[*position]), sheet_index));
    if (!table) continue;
    // Only parts that yielded a table count towards the cap.
    if (tables.size() >= MAX_TABLES)
      return unexpected(SpreadsheetParseError::malformed("table count exceeded cap"));
    tables.push_back(std::move(*table));
  }
  return {};
}

}  // namespace cmx::reader
