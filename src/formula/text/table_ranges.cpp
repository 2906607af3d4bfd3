// Table reference ranges: band rows and named columns of a table.
#include "formula/text/table_ranges.h"

#include <algorithm>

namespace cmx::formula {
namespace {

using model::CellErrorCode;

// Turns a structured table reference into one rectangle of sheet cells. table_reference_range()
// takes a row span from each requested band, using the helpers below, and joins them into one
// span. It then narrows the columns with column_index(), whose result is an offset from the
// table's first column, while the row spans are sheet rows with both ends included. A helper that
// finds no rows returns none, and the caller picks the error code. table_holding() is a separate
// search by cell position.
struct Rows {
  uint32_t first = 0;
  uint32_t last = 0;
};

std::optional<Rows> header_rows(const model::WorkbookTable& t) {
  if (t.header_rows == 0) return std::nullopt;
  uint32_t last = 0;
  // The zero test above keeps the subtraction from going below zero. A header count larger than
  // the table is cut at the table's last row.
  if (__builtin_add_overflow(t.range.start.row, t.header_rows - 1, &last)) return std::nullopt;
  return Rows{t.range.start.row, std::min(t.range.end.row, last)};
}

// What is left between header and totals rows: a table on rows 4 to 9 with one of each gives 5 to
// 8. None when nothing is left, as when a header fills the whole table.
std::optional<Rows> data_rows(const model::WorkbookTable& t) {
  uint32_t first = 0, last = 0;
  if (__builtin_add_overflow(t.range.start.row, t.header_rows, &first)) return std::nullopt;
  if (__builtin_sub_overflow(t.range.end.row, t.totals_rows, &last)) return std::nullopt;
  if (first > last) return std::nullopt;
  return Rows{first, last};
}

std::optional<Rows> totals_rows(const model::WorkbookTable& t) {
  if (t.totals_rows == 0 || t.range.end.row < t.totals_rows - 1) return std::nullopt;
  return Rows{t.range.end.row - t.totals_rows + 1, t.range.end.row};
}

// Takes the first column whose name matches in any ASCII case. The offset is returned only if the
// sheet column lies within the table's range, so callers can add it to the start column without
// overflow.
Result<uint32_t, CellErrorCode> column_index(const model::WorkbookTable& t, const std::string& name) {
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (model::eq_ignore_ascii_case(t.columns[i], name)) {
      uint32_t col = 0;
      if (i > UINT32_MAX || __builtin_add_overflow(t.range.start.col, static_cast<uint32_t>(i), &col) ||
          col > t.range.end.col) {
        return unexpected(CellErrorCode::Ref);
      }
      return static_cast<uint32_t>(i);
    }
  }
  return unexpected(CellErrorCode::Ref);
}

}  // namespace

Result<model::CellRange, CellErrorCode> table_reference_range(
    const model::WorkbookTable& table, const TableSpec& spec,
    std::optional<model::CellRef> current_cell) {
  static const std::vector<TableBand> kDataOnly = {TableBand::Data};
  const std::vector<TableBand>& bands = spec.bands.empty() ? kDataOnly : spec.bands;
  // These starting bounds make the first band set both ends. The result is a single span, so
  // Headers with Totals on rows 4 to 9 also takes in the rows between them.
  uint32_t first_row = UINT32_MAX;
  uint32_t last_row = 0;
  for (TableBand band : bands) {
    std::optional<Rows> rows;
    switch (band) {
      case TableBand::All:
        rows = Rows{table.range.start.row, table.range.end.row};
        break;
      case TableBand::Headers:
        rows = header_rows(table);
        if (!rows) return unexpected(CellErrorCode::Ref);
        break;
      case TableBand::Data:
        rows = data_rows(table);
        if (!rows) return unexpected(CellErrorCode::Ref);
        break;
      case TableBand::Totals:
        rows = totals_rows(table);
        if (!rows) return unexpected(CellErrorCode::Ref);
        break;
      case TableBand::ThisRow: {
        std::optional<Rows> data = data_rows(table);
        // Only the row of the current cell is tested; its column plays no part.
        if (!current_cell || !data || current_cell->row < data->first ||
            current_cell->row > data->last) {
          return unexpected(CellErrorCode::Value);
        }
        rows = Rows{current_cell->row, current_cell->row};
        break;
      }
    }
    first_row = std::min(first_row, rows->first);
    last_row = std::max(last_row, rows->last);
  }
  if (first_row > last_row) return unexpected(CellErrorCode::Ref);

  uint32_t first_col = table.range.start.col;
  uint32_t last_col = table.range.end.col;
  if (spec.first_column) {
    CMX_ASSIGN_OR_RETURN(uint32_t a, column_index(table, *spec.first_column));
    uint32_t lo = a, hi = a;
    // The two columns may be named in either order: offsets 2 and 0 in a table starting at column
    // 3 give columns 3 to 5.
    if (spec.last_column) {
      CMX_ASSIGN_OR_RETURN(uint32_t b, column_index(table, *spec.last_column));
      lo = std::min(a, b);
      hi = std::max(a, b);
    }
    first_col = table.range.start.col + lo;
    last_col = table.range.start.col + hi;
  } else if (spec.last_column) {
    // With only a last column named, the span runs from the table's first column.
    CMX_ASSIGN_OR_RETURN(uint32_t b, column_index(table, *spec.last_column));
    first_col = table.range.start.col;
    last_col = table.range.start.col + b;
  }
  return model::CellRange{model::CellRef{first_row, first_col, false, false},
                          model::CellRef{last_row, last_col, false, false}};
}

// All four edges count as inside. The pointer refers into the caller's tables and lasts only as
// long as they do.
const model::WorkbookTable* table_holding(std::span<const model::WorkbookTable> tables, uint32_t sheet,
                                          uint32_t row, uint32_t col) {
  for (const model::WorkbookTable& t : tables) {
    if (t.sheet == sheet && t.range.start.row <= row && row <= t.range.end.row && t.range.start.col <= col &&
        col <= t.range.end.col) {
      return &t;
    }
  }
  return nullptr;
}

}  // namespace cmx::formula
