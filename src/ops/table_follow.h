// How a worksheet's tables follow an insertion or deletion of its rows or
// columns: the area grows, shrinks or moves, the column list takes new
// columns and drops deleted ones, and structured references to a deleted
// column break.
#pragma once

#include <optional>
#include <vector>

#include "base/result.h"
#include "formula/text/expr.h"
#include "model/cell_moves.h"
#include "model/workbook.h"
#include "ops/error.h"

namespace cmx::ops {

// Refuses an edit that would leave a table of `sheet` without its header
// row, its totals row or every column, or push it off the grid; naming the
// table and the part it would lose.
Result<void, OpsError> check_tables_follow(const model::WorkbookModel& model, uint32_t sheet,
                                           const model::StructuralShift& shift);

// Moves the tables of `sheet` as the edit moves their cells, and writes
// each new column's name into its header cell (after the cells moved).
// Hands back the workbook's tables as they stood when any of them changed.
// A table whose data rows all go keeps its header and one empty data row.
std::optional<std::vector<model::WorkbookTable>> follow_tables(model::WorkbookModel& model, uint32_t sheet,
                                                               const model::StructuralShift& shift);

// `expr`, in a cell at `row`, `col` of sheet `home`, with every structured
// reference to a column a column deletion takes out of its table turned to
// #REF!; `tables` as they stood before the edit. Sets `changed` when any
// broke.
formula::ExprPtr break_deleted_table_columns(const formula::ExprPtr& expr,
                                             const std::vector<model::WorkbookTable>& tables, uint32_t sheet,
                                             const model::StructuralShift& shift, uint32_t home, uint32_t row,
                                             uint32_t col, bool& changed);

}  // namespace cmx::ops
