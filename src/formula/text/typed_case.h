// Formula text as a user types it, in the case a workbook stores it. Read
// file_form.h next for the form a save writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/workbook.h"

namespace cmx::formula {

// `text` (without the leading "=") with what names a cell, a range, a
// built-in function or a boolean in lower or mixed case written in upper
// case (a1 -> A1, sum( -> SUM(, true -> TRUE), so that it reads as it would
// typed in capitals, and a sheet prefix naming one of `sheets` in another
// case in that sheet's own spelling, quoted where it needs it (sheet2!b3 ->
// Sheet2!B3). Text literals, unknown sheet names, table names, defined names
// and unknown function names stay as typed. Text that does not lex comes back
// byte for byte.
std::string typed_formula_text(std::string_view text, const std::vector<model::SheetModel>& sheets);

// Whether a call name, as written and with any prefix, names a built-in or
// an array function.
bool names_function(std::string_view name);

}  // namespace cmx::formula
