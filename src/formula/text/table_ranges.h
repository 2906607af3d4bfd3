// The cell range a structured table reference stands for.
#pragma once

#include <optional>
#include <span>

#include "base/result.h"
#include "formula/text/expr.h"
#include "model/workbook.h"

namespace cmx::formula {

// The rows of the listed bands (Data when none is listed) by the named
// columns (all when none is named). "#REF!" for bands or columns the table
// does not have; "#VALUE!" for a this-row reference without a current cell
// in the data rows.
Result<model::CellRange, model::CellErrorCode> table_reference_range(
    const model::WorkbookTable& table, const TableSpec& spec,
    std::optional<model::CellRef> current_cell);

// The table whose area holds the cell (the first of `tables` where areas
// overlap), or none: a structured reference written without a table name,
// as files store a table column's own formula, names that table.
const model::WorkbookTable* table_holding(std::span<const model::WorkbookTable> tables, uint32_t sheet,
                                          uint32_t row, uint32_t col);

}  // namespace cmx::formula
