// The `_xHHHH_` escapes that spreadsheet text (cells, shared strings, table
// names, chart text) uses for characters XML cannot hold.
#pragma once

#include <string>
#include <string_view>

namespace cmx::xml {

// `_xHHHH_` (either x case, any hex case) becomes its character, except a
// surrogate code; a decoded character is not scanned again.
std::string unescape_xstring(std::string_view text);

}  // namespace cmx::xml
