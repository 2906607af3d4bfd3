// The worksheet reader: one streamed pass over a worksheet part into a
// SheetModel (cells, dimensions, column styles, merges, hyperlinks, array
// ranges, frozen pane, sheet format) plus the side records a later save and
// the session need. Shared formulas: shared_formulas.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "absl/container/btree_map.h"
#include "absl/container/btree_set.h"
#include "base/byte_source.h"
#include "base/result.h"
#include "base/shared_string.h"
#include "model/workbook.h"
#include "opc/relationships.h"
#include "reader/sheet_blocks.h"
#include "xml/part_template.h"
#include "xml/parse_error.h"
#include "xml/streaming.h"

namespace cmx::reader {

using xml::SpreadsheetParseError;

// `c` elements anywhere in one part, stored or not.
inline constexpr uint64_t MAX_SHEET_CELLS = 10000000;
// `hyperlink` elements of one part, skipped ones included.
inline constexpr uint64_t MAX_SHEET_HYPERLINKS = 65536;
// Column entries of one part: every `col` element that styles, sizes or hides
// columns. Each may cover all 16,384 columns, so width-only entries count too.
inline constexpr uint64_t MAX_COLUMN_STYLES = 65536;
// The largest array-formula range recorded, in cells.
inline constexpr uint64_t MAX_ARRAY_FORMULA_CELLS = 262144;

// The shared-string index of each cell whose text came from the table.
using SharedStringCells = absl::btree_map<model::CellKey, uint64_t>;

struct CellTextNotes {
  // Formula cells with neither `v` nor `is`, or whose `v` reads as no value.
  absl::btree_set<model::CellKey> uncached_formula_cells;
  // The plain text of inline strings whose item had rich-text runs.
  absl::btree_map<model::CellKey, std::string> rich_inline_strings;
  // Formula cells marked to be calculated (`ca`): a file that asks for a
  // full calculation and names these owes it to them alone, so the others
  // hold real results.
  absl::btree_set<model::CellKey> calculation_marked_cells;
};

// Column widths and row heights exactly as the part wrote them.
struct SourceDimensions {
  std::map<uint32_t, double> column_widths;
  absl::btree_map<uint32_t, double> row_heights;
  // Where the content of the root's first sheetData child sits in the part,
  // when the reader read it whole and met no namespace declaration in it: a
  // part template may step over those bytes instead of reading them again.
  std::optional<xml::PartTextSpan> sheet_data_content;
  // For a part read through a window, which nothing else holds: its bytes
  // but for the content named by sheet_data_content (all of them when the
  // part has no sheetData), for its template. Unset when that content could
  // not be stepped over.
  std::optional<std::string> part_outside_cells;
  // White space between the root's children those bytes lack
  // (xml::PartStream keeps no long run of it), in all and before the cells.
  uint64_t blank_dropped = 0;
  uint64_t blank_dropped_before_cells = 0;
};

// Reads one worksheet part. Cells that take their text from `shared_strings`
// share its storage. The side records come in empty and may hold partial
// entries after a failure. Errors: Xml, DepthExceeded, TooManyCells,
// TooManyHyperlinks, TooManyColumnStyles, and Malformed "bad cell ref {}",
// "bad number {}", "bad index {}", "index out of range {}", "bad merge ref
// {}", "bad date {}", "unexpected eof in text", a hyperlink's or a shared
// formula's text. Cells of type "d" become serials of `date_system`.
Result<model::SheetModel, SpreadsheetParseError> read_worksheet(
    std::string_view name, std::string_view bytes, std::span<const SharedString> shared_strings,
    const opc::RelationshipMap& rels, SharedStringCells& string_cells, SourceDimensions& dimensions,
    CellTextNotes& notes, model::DateSystem date_system = model::DateSystem::V1900);
// The same for a part that `source` delivers, read through a window; sets
// dimensions.part_outside_cells. When the source ends early the result
// means nothing: its owner knows and reports that instead.
Result<model::SheetModel, SpreadsheetParseError> read_worksheet(
    std::string_view name, ByteSource& source, std::span<const SharedString> shared_strings,
    const opc::RelationshipMap& rels, SharedStringCells& string_cells, SourceDimensions& dimensions,
    CellTextNotes& notes, size_t window = xml::kStreamWindow,
    model::DateSystem date_system = model::DateSystem::V1900);

// How the rows of a sheet are read on several threads: blocks of about
// `bytes` of the sheetData content, each starting at a row, parsed on up to
// `threads` threads and joined in order.
struct RowBlocks {
  unsigned threads = 1;
  size_t bytes = kSheetBlockBytes;
};

// The two reads above with the rows read in blocks: the same model, side
// records and first failure, or nullopt when the part holds what a block
// cannot read on its own (a cut inside markup, a row without an index at a
// block's start) or a limit or shared formula of the whole sheet fails; the
// caller then reads the part again in one pass, with the side records
// emptied first.
std::optional<Result<model::SheetModel, SpreadsheetParseError>> read_worksheet_in_blocks(
    std::string_view name, std::string_view bytes, std::span<const SharedString> shared_strings,
    const opc::RelationshipMap& rels, SharedStringCells& string_cells, SourceDimensions& dimensions,
    CellTextNotes& notes, RowBlocks blocks, model::DateSystem date_system = model::DateSystem::V1900);
std::optional<Result<model::SheetModel, SpreadsheetParseError>> read_worksheet_in_blocks(
    std::string_view name, ByteSource& source, std::span<const SharedString> shared_strings,
    const opc::RelationshipMap& rels, SharedStringCells& string_cells, SourceDimensions& dimensions,
    CellTextNotes& notes, RowBlocks blocks, size_t window = xml::kStreamWindow,
    model::DateSystem date_system = model::DateSystem::V1900);

}  // namespace cmx::reader
