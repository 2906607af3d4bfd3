// What a user types into a cell, turned into the content to store, and the
// stored-cell limits that content must meet. Pure: nothing is changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "formula/eval/eval_context.h"
#include "model/workbook.h"
#include "session/error.h"

namespace cmx::session {

// The style an input gives the cell: the cell's own, else (when `inherit`)
// its row's format, else its column's, as an empty cell shows. A stored cell
// without one has the first format, which a clear (not `inherit`) keeps
// where its row or column would show another.
std::optional<uint32_t> new_input_style(const model::WorkbookModel& workbook, uint32_t sheet, uint32_t row,
                                        uint32_t col, bool inherit);

// Clear, formula, boolean, number or text, carrying the cell's current style.
// Unknown sheets and cells simply have no style; nothing is checked here. A
// formula's form is settled as settle_typed_form does.
model::SheetCell parse_typed_cell_input(const model::WorkbookModel& workbook, uint32_t sheet, uint32_t row,
                                        uint32_t col, std::string_view text);

// A typed formula's form, settled once, when it is typed, and carried from
// then on (shared with peers, saved, undone): a one-cell array formula where
// its arguments must be evaluated as arrays
// (formula::typed_formula_reads_as_array), else plain.
void settle_typed_form(const model::WorkbookModel& workbook, uint32_t sheet, model::CellRef cell,
                       const formula::Expr& tree, model::SheetCell& content);

// InvalidOperation "cell number must be finite", "cell text exceeds the 32,767-character
// length limit" (32,768 characters or more), "formula exceeds the length
// limit" (more than 32,768 bytes) or "formula carries U+{}, which xml cannot
// express" (a character no saved part can hold).
Result<void, EngineError> validate_cell_input(const model::SheetCell& cell);

}  // namespace cmx::session
