// The quoted, escaped form in which messages and representations show a text
// that may hold anything: a sheet name in a refusal, a text in a debug form.
#pragma once

#include <string>
#include <string_view>

namespace cmx::session {

// Between double quotes; a backslash before '"' and '\'; \t \r \n \0 for tab,
// carriage return, line feed and NUL; \u{hex} (lowercase, no leading zeros)
// for other control and unprintable characters, and for a lone surrogate
// passed on as its three bytes (as Python's "surrogatepass" writes it). Other
// bytes that are not UTF-8 show as \u{fffd}.
std::string quote_text(std::string_view text);

// The quoted form of a text's echoed prefix and, when it was cut, its length
// (base/echoed_text.h): how messages show a text of any size.
std::string quote_echoed_text(std::string_view text);

}  // namespace cmx::session
