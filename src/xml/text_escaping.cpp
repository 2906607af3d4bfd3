// Escaping text for XML content and attributes, and the `_xHHHH_` form for characters XML cannot carry.
#include "xml/text_escaping.h"

#include <array>

namespace cmx::xml {

namespace {

// Bytes that stop the plain copy: controls, the five specials, 0xEF (which
// leads U+FFFE and U+FFFF) and "_" (only the escaped-string form minds it).
constexpr std::array<bool, 256> make_special_table() {
  std::array<bool, 256> table{};
  for (int i = 0; i < 0x20; ++i) table[i] = true;
  for (unsigned char ch : {'&', '<', '>', '"', '\'', '_'}) table[ch] = true;
  table[0xEF] = true;
  return table;
}
constexpr std::array<bool, 256> kSpecial = make_special_table();

bool is_hex(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// True when the character at `pos` cannot stand in XML: written as an
// "_xHHHH_" escape in string items and refused elsewhere.
bool becomes_escape(std::string_view text, size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x20) return byte != '\t' && byte != '\n' && byte != '\r';
  return byte == 0xEF && pos + 2 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0xBF &&
         (static_cast<unsigned char>(text[pos + 2]) & 0xFE) == 0xBE;
}

// "_", "x" or "X" and four hexadecimal digits, then a "_" of the text or of
// an escape written for the next character: what a reader would decode.
bool escape_sequence_at(std::string_view text, size_t pos) {
  return pos + 7 <= text.size() && text[pos] == '_' && (text[pos + 1] == 'x' || text[pos + 1] == 'X') &&
         is_hex(text[pos + 2]) && is_hex(text[pos + 3]) && is_hex(text[pos + 4]) &&
         is_hex(text[pos + 5]) && (text[pos + 6] == '_' || becomes_escape(text, pos + 6));
}

}  // namespace

void append_hex4(std::string& out, char32_t cp) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kDigits[(cp >> shift) & 0xF]);
}

std::optional<char32_t> append_escaped(std::string& out, std::string_view text, TextForm form) {
  std::optional<char32_t> refused;
  size_t pos = 0;
  size_t plain_from = 0;
  const auto refuse = [&](char32_t cp) {
    if (form == TextForm::EscapedString) {
      out += "_x";
      append_hex4(out, cp);
      out.push_back('_');
    } else if (!refused) {
      refused = cp;
    }
  };
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (!kSpecial[byte]) {
      ++pos;
      continue;
    }
    if (becomes_escape(text, pos)) {
      out.append(text.data() + plain_from, pos - plain_from);
      const bool wide = byte == 0xEF;
      refuse(wide ? (static_cast<unsigned char>(text[pos + 2]) == 0xBE ? 0xFFFE : 0xFFFF) : byte);
      pos += wide ? 3 : 1;
      plain_from = pos;
      continue;
    }
    const char* replacement = nullptr;
    switch (byte) {
      case '&': replacement = "&amp;"; break;
      case '<': replacement = "&lt;"; break;
      case '>': replacement = "&gt;"; break;
      case '"': replacement = "&quot;"; break;
      case '\'': replacement = "&apos;"; break;
      case '\r': replacement = "&#13;"; break;
      case '\t': replacement = form == TextForm::Attribute ? "&#9;" : nullptr; break;
      case '\n': replacement = form == TextForm::Attribute ? "&#10;" : nullptr; break;
      case '_':
        replacement = form == TextForm::EscapedString && escape_sequence_at(text, pos) ? "_x005F_" : nullptr;
        break;
      default: break;  // a lead byte of another character
    }
    ++pos;
    if (replacement == nullptr) continue;
    out.append(text.data() + plain_from, pos - 1 - plain_from);
    out += replacement;
    plain_from = pos;
  }
  out.append(text.data() + plain_from, text.size() - plain_from);
  return refused;
}

std::optional<std::string> escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (append_escaped(out, text, TextForm::Content)) return std::nullopt;
  return out;
}

bool expressible_in_xml(std::string_view text) {
  for (size_t pos = 0; pos < text.size(); ++pos) {
    if (becomes_escape(text, pos)) return false;
  }
  return true;
}

}  // namespace cmx::xml
