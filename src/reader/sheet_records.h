// The records of a worksheet outside its cells, each read from its start tag
// in the stream: column runs, the frozen pane, merges, the sheet's auto
// filter and its default row format. Also the number and date values of a
// cell. The streamed reader that calls them is worksheet.cpp.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/workbook.h"
#include "reader/worksheet_cell_reads.h"
#include "xml/parse_error.h"
#include "xml/streaming.h"

namespace cmx::reader {

using SheetRecordStatus = Result<void, xml::SpreadsheetParseError>;

// <col>: its style as a column style and its width (0 when hidden) as a run
// of `runs`; one that states neither is skipped. TooManyColumnStyles past
// MAX_COLUMN_STYLES entries, counted in `entries`.
SheetRecordStatus read_column_record(xml::PartStream& stream, model::SheetModel& sheet,
                                     std::vector<cell_reads::ColumnRun>& runs, uint64_t& entries);

// <pane>: the first frozen pane of the sheet; a split that is not frozen,
// or freezes nothing, is none.
SheetRecordStatus read_pane_record(xml::PartStream& stream, model::SheetModel& sheet);

// <mergeCell>: Malformed "bad merge ref {ref}" for a ref that does not parse.
SheetRecordStatus read_merge_record(xml::PartStream& stream, model::SheetModel& sheet);

// <autoFilter> directly under the root, the first one; a ref that does not
// parse filters nothing.
SheetRecordStatus read_auto_filter_record(xml::PartStream& stream, model::SheetModel& sheet);

// <sheetFormatPr>: the default row height (kept only from 0 to 409.5) and
// the custom and zero height flags.
SheetRecordStatus read_sheet_format_record(xml::PartStream& stream, model::SheetModel& sheet);

// A number cell's value: Empty for no value text or a blank one, #NUM! for a
// number that is not finite; Malformed "bad number" for a text that is none.
Result<model::CellValue, xml::SpreadsheetParseError> number_cell_value(bool has_value, std::string_view value);

// A date cell's value: its ISO 8601 text as a serial of the workbook's date
// system, as though the cell held that number; Malformed "bad date" for a
// text that is none.
Result<model::CellValue, xml::SpreadsheetParseError> date_cell_value(bool has_value, std::string_view value,
                                                                     model::DateSystem date_system);

}  // namespace cmx::reader
