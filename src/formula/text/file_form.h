// Formula text in the form a saved file carries: newer functions, LET and
// LAMBDA parameters and structured references written as other readers need
// them. typed_case.h holds the form a typed formula is kept in.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "model/workbook.h"

namespace cmx::formula {

// Where a formula cell stands: a structured reference written without a
// table's name names the table around it.
struct FormulaPlace {
  std::span<const model::WorkbookTable> tables;
  uint32_t sheet = 0;
  uint32_t row = 0;
  uint32_t col = 0;
};

// `text` (without the leading "=") with "_xlfn." (and "_xlfn._xlws." for
// FILTER and SORT) put before each call of a newer function written without
// it, ASCII case-insensitively; names already prefixed, strings and sheet
// names stay as they are. Text that does not lex, or holds no such call,
// comes back byte for byte.
std::string with_file_prefixes(std::string_view text);

// A formula typed in this session as a file holds it: with_file_prefixes,
// and
// - "_xlpm." before each parameter name of a LET or LAMBDA call, where it is
//   declared and wherever it is used inside the call;
// - a structured reference that names no table, or uses the "@" shorthand,
//   in full with its table's name (Sales[@Amount] ->
//   Sales[[#This Row],[Amount]]); one outside every table stays as written;
// - the name of a table and its columns in their own spelling where typed in
//   another case (sales[amount] -> Sales[Amount]); unknown ones as typed.
// A formula read from a file keeps the form it was read in.
std::string typed_file_form(std::string_view text, const FormulaPlace& place);

}  // namespace cmx::formula
