// A worksheet's records outside its cells (columns, pane, merges, filter, row format) and its number and date values.
#include "reader/sheet_records.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "model/cell_limits.h"
#include "model/date_time.h"
#include "reader/text_rules.h"
#include "reader/worksheet.h"
#include "xml/attr_values.h"

namespace cmx::reader {
namespace {

using model::CellRef;
using model::CellValue;
using model::MAX_COLS;
using model::MAX_ROWS;
using xml::SpreadsheetParseError;

// The payload is copied into the message, so a view into the stream's tag may be passed.
Unexpected<SpreadsheetParseError> bad_record(std::string_view what, std::string_view payload) {
  return unexpected(SpreadsheetParseError::malformed(std::string(what) + std::string(payload)));
}

}  // namespace

SheetRecordStatus read_column_record(xml::PartStream& stream, model::SheetModel& sheet,
                                     std::vector<cell_reads::ColumnRun>& runs, uint64_t& entries) {
  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> hidden_text, stream.attribute("hidden"));
  const bool hidden = xml::attr_bool(hidden_text);
  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> width_text, stream.attribute("width"));
  const std::optional<double> width = xml::attr_float(width_text);
  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> style_text, stream.attribute("style"));
  const std::optional<uint32_t> style = style_text ? xml::parse_u32_attribute(*style_text) : std::nullopt;
  // A style that does not parse counts as absent, so a tag with only that, or only hidden="0",
  // leaves here and uses up none of the entry limit.
  if (!style && !hidden && !width) return {};
  // Tested before the increment, so exactly MAX_COLUMN_STYLES entries pass and the next one fails.
  // The count is the caller's and runs on from call to call; entries with only a width count too.
  if (entries >= MAX_COLUMN_STYLES) {
    return unexpected(SpreadsheetParseError::of(xml::ParseErrorKind::TooManyColumnStyles));
  }
  ++entries;

  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> min_text, stream.attribute("min"));
  // A missing or unparsable min reads as column 1, and a missing or unparsable max as min, which
  // gives a run of one column.
  const uint32_t min = (min_text ? xml::parse_u32_attribute(*min_text) : std::nullopt).value_or(1);
  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> max_text, stream.attribute("max"));
  const uint32_t max = (max_text ? xml::parse_u32_attribute(*max_text) : std::nullopt).value_or(min);
  // Keeps 1 <= first <= last <= MAX_COLS, so the subtractions below cannot wrap: min 0 becomes 1,
  // and min 5 with max 3 becomes the single column 5.
  const uint32_t first = std::clamp<uint32_t>(min, 1, MAX_COLS);
  const uint32_t last = max < first ? first : std::min<uint32_t>(max, MAX_COLS);

  // Stored zero-based with both ends included: min 2 and max 4 become 1 to 3.
  if (style) sheet.column_styles.push_back(model::ColumnStyle{first - 1, last - 1, *style});
  cell_reads::ColumnRun run{first - 1, last - 1, std::nullopt, width};
  if (hidden) {
    // Hidden wins over a stated width, which the run still carries as read.
    run.model_width = 0.0;
  } else if (width) {
    // A width past what a column can show reads as the widest column.
    run.model_width = std::isnan(*width) ? 0.0 : std::clamp(*width, 0.0, model::kMaxColumnWidth);
  }
  // Tests presence, not value: a hidden column's 0.0 is kept, while an entry with only a style
  // adds no run.
  if (run.model_width) runs.push_back(run);
  return {};
}

SheetRecordStatus read_pane_record(xml::PartStream& stream, model::SheetModel& sheet) {
  // Only a frozen pane sets the field, so an unfrozen split met first does not block a frozen one
  // after it.
  if (sheet.freeze_pane) return {};
  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> state, stream.attribute("state"));
  // An absent state equals neither text and returns here as well.
  if (state != "frozen" && state != "frozenSplit") return {};
  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> y_split, stream.attribute("ySplit"));
  const uint32_t rows = xml::attr_clamped_count(y_split, MAX_ROWS);
  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> x_split, stream.attribute("xSplit"));
  const uint32_t cols = xml::attr_clamped_count(x_split, MAX_COLS);
  if (rows == 0 && cols == 0) return {};
  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> top_left, stream.attribute("topLeftCell"));
  const std::optional<CellRef> cell = xml::attr_cell_ref(top_left);
  // Without a usable topLeftCell the pane starts at the first cell past the split: 1 row and 0
  // columns give row 1, column 0, zero-based. The cap is needed because a split of MAX_ROWS or
  // MAX_COLS is one past the last index.
  sheet.freeze_pane =
      model::FreezePane{rows, cols, cell ? *cell : CellRef{std::min(rows, MAX_ROWS - 1), std::min(cols, MAX_COLS - 1)}};
  return {};
}

SheetRecordStatus read_merge_record(xml::PartStream& stream, model::SheetModel& sheet) {
  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> ref, stream.attribute("ref"));
  if (!ref) return {};
  auto range = model::parse_range(*ref);
  if (!range.has_value()) return bad_record("bad merge ref ", *ref);
  // Appended in stream order, with no check here for duplicates or overlaps.
  sheet.merges.push_back(*range);
  return {};
}

SheetRecordStatus read_auto_filter_record(xml::PartStream& stream, model::SheetModel& sheet) {
  // Depth 2 is a child of the root; a filter nested deeper, as in a custom sheet view, must not
  // become the sheet's own.
  if (stream.depth() != 2 || sheet.auto_filter) return {};
  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> ref, stream.attribute("ref"));
  if (!ref) return {};
  auto range = model::parse_range(*ref);
  // A ref that fails to parse leaves the field empty, so a later filter can still fill it.
  if (range.has_value()) sheet.auto_filter = *range;
  return {};
}

SheetRecordStatus read_sheet_format_record(xml::PartStream& stream, model::SheetModel& sheet) {
  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> height_text, stream.attribute("defaultRowHeight"));
  const std::optional<double> height = xml::attr_float(height_text);
  // A later record replaces an earlier one, even when its own height is unusable. Such a height is
  // dropped, not clamped: 409.5 is kept, 410 leaves none.
  sheet.default_row_height.reset();
  if (height && std::isfinite(*height) && *height >= 0.0 && *height <= 409.5) sheet.default_row_height = *height;
  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> custom, stream.attribute("customHeight"));
  sheet.custom_height = xml::attr_bool(custom);
  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> zero, stream.attribute("zeroHeight"));
  sheet.zero_height = xml::attr_bool(zero);
  return {};
}

Result<CellValue, SpreadsheetParseError> number_cell_value(bool has_value, std::string_view value) {
  if (!has_value) return CellValue();
  // This path skips the finite check below, so plain_decimal must return finite values only. Any
  // text it declines is trimmed and parsed again.
  if (const std::optional<double> plain = cell_reads::plain_decimal(value)) return CellValue::number(*plain);
  const std::string_view trimmed = trim_white_space(value);
  if (trimmed.empty()) return CellValue();
  const std::optional<double> number = xml::attr_float(trimmed);
  // The message quotes the text untrimmed, as the cell holds it.
  if (!number) return bad_record("bad number ", value);
  // The model's numbers are finite: a cached inf or nan reads as #NUM!.
  if (!std::isfinite(*number)) return CellValue::error(model::CellErrorCode::Num);
  return CellValue::number(*number);
}

Result<CellValue, SpreadsheetParseError> date_cell_value(bool has_value, std::string_view value,
                                                         model::DateSystem date_system) {
  if (!has_value) return CellValue();
  const std::string_view trimmed = trim_white_space(value);
  if (trimmed.empty()) return CellValue();
  // The date system shifts the result: 2024-01-01 is 45292 counted from 1900 and 43830 counted
  // from 1904.
  const std::optional<double> serial = model::serial_from_iso8601(trimmed, date_system);
  if (!serial) return bad_record("bad date ", value);
  return CellValue::number(*serial);
}

}  // namespace cmx::reader
