// Formula text in the form a saved file carries: the names of newer
// functions with the prefixes other readers need to know them.
#pragma once

#include <string>
#include <string_view>

namespace cmx::formula {

// `text` (without the leading "=") with "_xlfn." (and "_xlfn._xlws." for
// FILTER and SORT) put before each call of a newer function written without
// it, ASCII case-insensitively; names already prefixed, strings and sheet
// names stay as they are. Text that does not lex, or holds no such call,
// comes back byte for byte.
std::string with_file_prefixes(std::string_view text);

}  // namespace cmx::formula
