// How a worksheet's tables follow an insertion or deletion of its rows or
// columns: the area grows, shrinks or moves, the column list takes new
// columns and drops deleted ones, a deleted totals row leaves the table
// without one, a deleted header row (or every row or column) takes the
// table, and structured references to what went break.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "formula/text/expr.h"
#include "model/cell_moves.h"
#include "model/workbook.h"
#include "ops/error.h"
#include "ops/workbook_op.h"

namespace cmx::ops {

// Refuses an edit that would push a table of `sheet` off the grid, naming
// the table.
Result<void, OpsError> check_tables_follow(const model::WorkbookModel& model, uint32_t sheet,
                                           const model::StructuralShift& shift);

// Moves the tables of `sheet` as the edit moves their cells, and writes
// each new column's name into its header cell (after the cells moved).
// Hands back the workbook's tables as they stood when any of them changed.
// A table whose data rows all go keeps its header and one empty data row;
// one that loses its header row, or every row or column, goes (its cells
// stay, as plain cells).
std::optional<std::vector<model::WorkbookTable>> follow_tables(model::WorkbookModel& model, uint32_t sheet,
                                                               const model::StructuralShift& shift);

// Whether the edit takes `table` (of the edited sheet) out of the workbook.
bool edit_takes_table(const model::WorkbookTable& table, const model::StructuralShift& shift);

// Whether the edit breaks any structured reference to a table of `sheet`:
// it deletes a table's column or takes a table.
bool edit_breaks_table_refs(const std::vector<model::WorkbookTable>& tables, uint32_t sheet,
                            const model::StructuralShift& shift);

// Which structured references break: every one to a table named in
// `taken`, and, on `sheet`, those to a column `shift` (when given) deletes
// or to a table it takes.
struct LostTableRefs {
  const std::vector<model::WorkbookTable>& tables;  // as they stood before the edit
  uint32_t sheet = 0;
  const model::StructuralShift* shift = nullptr;
  std::vector<std::string> taken;
};

// `expr`, in a cell at `row`, `col` of sheet `home`, with every structured
// reference `lost` names turned to #REF!. Sets `changed` when any broke.
formula::ExprPtr break_lost_table_refs(const formula::ExprPtr& expr, const LostTableRefs& lost, uint32_t home,
                                       uint32_t row, uint32_t col, bool& changed);

// Turns every structured reference to the tables named in `taken` to #REF!
// in the formulas of `model`, whose tables (`tables`) are as they stood
// before. Hands back the cells as they were, to put back.
Result<std::vector<SetCell>, OpsError> break_refs_to_taken_tables(model::WorkbookModel& model,
                                                                  const std::vector<model::WorkbookTable>& tables,
                                                                  std::vector<std::string> taken);

}  // namespace cmx::ops
