// The `_xHHHH_` escapes that spreadsheet text (cells, shared strings, table
// names, chart text) uses for characters XML cannot hold.
#pragma once

#include <string>
#include <string_view>

namespace cmx::xml {

// `_xHHHH_` (either x case, any hex case) becomes its character, except a
// surrogate code; a decoded character is not scanned again.
std::string unescape_xstring(std::string_view text);

// The same for the text of a cell (inline or shared): only the lower-case
// `_x` opens an escape there, as other readers take it; files escape their
// own "_x" texts and leave an upper-case "_X0000_" as written.
std::string unescape_cell_text(std::string_view text);

}  // namespace cmx::xml
