// Text escaped for XML element content and attribute values, and in the
// file format's escaped-string form (`_xHHHH_`) for the characters XML
// cannot carry; xstring_escapes.h reads that form back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cmx::xml {

// How a text is escaped.
enum class TextForm : uint8_t {
  // Element content: tab and line feed kept, carriage return as "&#13;".
  Content,
  // Attribute values: tab, line feed and carriage return as character
  // references, which attribute-value normalisation would otherwise turn
  // into spaces.
  Attribute,
  // Element content of the file format's escaped-string type (shared and
  // inline strings): characters XML cannot carry become "_xHHHH_", and a
  // literal "_xHHHH_" is guarded as "_x005F_xHHHH_", so readers that decode
  // the escapes get the text back exactly.
  EscapedString,
};

// Appends `text` escaped in `form`. Answers the first character refused (a
// control other than tab, line feed and carriage return, U+FFFE, U+FFFF),
// which is then left out; EscapedString refuses nothing.
std::optional<char32_t> append_escaped(std::string& out, std::string_view text, TextForm form);

// The text escaped as element content; absent when a character is refused.
std::optional<std::string> escape_xml(std::string_view text);

// True when XML can carry every character of `text` without the escaped-string form.
bool expressible_in_xml(std::string_view text);

// Four upper-case hexadecimal digits of a BMP code point, appended.
void append_hex4(std::string& out, char32_t cp);

}  // namespace cmx::xml
