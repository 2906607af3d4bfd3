// The workbook reader: the workbook part and its relationships, shared
// strings, styles and theme, then every sheet in tab order (cells, chart
// frames, tables), into a WorkbookModel and the per-sheet side records a
// later save into the same package needs.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "model/workbook.h"
#include "opc/package_archive.h"
#include "reader/read_options.h"
#include "reader/workbook_location.h"
#include "reader/worksheet.h"
#include "xml/parse_error.h"

namespace cmx::reader {

using xml::SpreadsheetParseError;

inline constexpr uint64_t MAX_DEFINED_NAMES = 65536;


struct WorkbookRead {
  model::WorkbookModel model;
  // One each per sheet, in sheet order; empty for a sheet without cells.
  std::vector<SharedStringCells> shared_string_cells;
  std::vector<CellTextNotes> cell_notes;
  std::vector<SourceDimensions> source_dimensions;
  // Drawing and chart parts the chart reader could not read, as met.
  std::vector<std::string> unreadable_drawings;
  // Per sheet: the chart frames whose chart part could not be read.
  std::vector<std::vector<model::SheetChart>> unread_charts;
  std::optional<model::StyleSheet> style_copy;
  std::set<uint64_t> rich_string_items;
  uint32_t active_tab = 0;
};

// Reads the workbook from the package's parts, its workbook part where the
// package's officeDocument relationship puts it; keeps no reference to them.
// Errors: MissingPart of the workbook part or of a sheet's part,
// TooManyDefinedNames, Malformed "duplicate sheet part {name}" when two
// sheets name one part, and those of the readers it calls. Every sheet's
// part is claimed (claim_sheet_parts) right after the workbook part and its
// relationships are read, before anything else. Big worksheets may be read
// on several threads; the result is the same either way.
Result<WorkbookRead, SpreadsheetParseError> read_workbook(std::span<const opc::PackagePart> parts,
                                                          const ReadOptions& options = {});

}  // namespace cmx::reader
