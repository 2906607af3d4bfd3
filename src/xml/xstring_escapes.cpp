// Reading the `_xHHHH_` escapes of spreadsheet text back into the characters they stand for.
#include "xml/xstring_escapes.h"

#include <cstdint>

#include "base/unicode.h"

namespace cmx::xml {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code of an escape starting at `pos`, or -1.
int32_t escape_at(std::string_view text, size_t pos, bool upper_x) {
  // The length test comes first so that reading up to pos + 6 stays in range; the caller keeps pos
  // below the size, or the unsigned subtraction would wrap.
  if (text.size() - pos < 7 || text[pos] != '_' || (text[pos + 1] != 'x' && !(upper_x && text[pos + 1] == 'X')) ||
      text[pos + 6] != '_')
    return -1;
  int32_t code = 0;
  for (size_t idx = pos + 2; idx < pos + 6; ++idx) {
    const int digit = hex_value(text[idx]);
    if (digit < 0) return -1;
    code = code * 16 + digit;
  }
  return code;
}

std::string unescape(std::string_view text, bool upper_x) {
  if (text.find('_') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const int32_t code = text[pos] == '_' ? escape_at(text, pos, upper_x) : -1;
    // A refused escape gives up only its first character and the scan resumes right behind it:
    // "_xD800_x0041_" becomes "_xD800A", because the second underscore can still open an escape.
    if (code < 0 || (code >= 0xD800 && code <= 0xDFFF)) {
      out.push_back(text[pos]);
      ++pos;
      continue;
    }
    unicode::append_utf8(out, static_cast<char32_t>(code));
    // The closing underscore is consumed too, so "_x005F_x0041_" yields "_x0041_": the remaining
    // "x0041_" no longer starts with one.
    pos += 7;
  }
  return out;
}

}  // namespace

std::string unescape_xstring(std::string_view text) { return unescape(text, /*upper_x=*/true); }

std::string unescape_cell_text(std::string_view text) { return unescape(text, /*upper_x=*/false); }

}  // namespace cmx::xml
