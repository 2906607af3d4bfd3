// Decoding whole parts to UTF-8 from UTF-8 or UTF-16, checking the declared encoding, and encoding them back.
#include "xml/part_decoding.h"

#include <algorithm>

#include "base/unicode.h"
#include "opc/part_names.h"

namespace cmx::xml {

namespace {

// Converts whole parts between their stored bytes and UTF-8 text. Decoding picks an encoding from
// the leading bytes, drops a byte-order mark, validates or transcodes the rest, and then checks
// the encoding named by a leading XML declaration. The encoding and the mark flag travel with the
// text, so that encoding can later write the same form. The size cap is tested on the raw bytes
// and again on the text, because UTF-16 can grow by half as UTF-8. Bytes are read as unsigned,
// since a plain char may be negative and would not equal constants such as 0xEF.
inline uint8_t byte_at(std::string_view bytes, size_t index) { return static_cast<uint8_t>(bytes[index]); }

bool starts_with_bytes(std::string_view bytes, std::initializer_list<uint8_t> prefix) {
  if (bytes.size() < prefix.size()) return false;
  size_t index = 0;
  for (uint8_t b : prefix) {
    if (byte_at(bytes, index++) != b) return false;
  }
  return true;
}

Result<void, SpreadsheetParseError> decode_utf16(std::string_view body, bool little_endian, std::string& out) {
  if (body.size() % 2 != 0) return unexpected(SpreadsheetParseError::malformed("utf-16 part has an odd byte length"));
  const size_t units = body.size() / 2;
  auto unit_at = [&](size_t index) -> uint32_t {
    const uint32_t first = byte_at(body, 2 * index);
    const uint32_t second = byte_at(body, 2 * index + 1);
    // The bytes 3C 00 make 0x003C in little-endian order and 0x3C00 in big-endian order.
    return little_endian ? (first | (second << 8)) : ((first << 8) | second);
  };
  // Reserve by the exact UTF-8 length so the transcoding never reallocates.
  size_t needed = 0;
  for (size_t index = 0; index < units; ++index) {
    const uint32_t unit = unit_at(index);
    // Each surrogate counts as 2, so a pair adds up to the 4 bytes its character takes in UTF-8.
    needed += unit < 0x80 ? 1 : unit < 0x800 ? 2 : (unit >= 0xD800 && unit <= 0xDFFF) ? 2 : 3;
  }
  // An oversized text is refused after decoding, so that an unpaired
  // surrogate is reported first; its storage stays bounded all the same.
  out.reserve(std::min<size_t>(needed, MAX_PART_BYTES + 4));
  for (size_t index = 0; index < units; ++index) {
    const uint32_t unit = unit_at(index);
    if (unit < 0x80) {
      out.push_back(static_cast<char>(unit));
      continue;
    }
    if (unit < 0xD800 || unit > 0xDFFF) {
      unicode::append_utf8(out, static_cast<char32_t>(unit));
      continue;
    }
    // Refuses a low surrogate that comes first and a high one with no unit after it; the test
    // below covers a high one followed by something else.
    if (unit >= 0xDC00 || index + 1 >= units) {
      return unexpected(SpreadsheetParseError::malformed("utf-16 part has an unpaired surrogate"));
    }
    const uint32_t low = unit_at(index + 1);
    if (low < 0xDC00 || low > 0xDFFF) {
      return unexpected(SpreadsheetParseError::malformed("utf-16 part has an unpaired surrogate"));
    }
    // For the pair D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    unicode::append_utf8(out, static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
    // The low half is already used; without this step the next round would report it as unpaired.
    ++index;
  }
  return {};
}

size_t skip_white_space(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    size_t next = pos;
    // Decoding advances next, and pos follows only past white space, so the returned position is
    // that of the first other character or the end of the text.
    const char32_t cp = unicode::decode_utf8(text, next);
    if (!unicode::is_white_space(cp)) break;
    pos = next;
  }
  return pos;
}

// A declaration at the very start of the text that names an encoding this
// layer cannot read would otherwise be decoded silently by its bytes.
Result<void, SpreadsheetParseError> check_declared_encoding(std::string_view text) {
  if (text.size() <= 4 || !text.starts_with("<?xml")) return {};
  const size_t close = text.find("?>", 5);
  // A declaration that is not closed passes here; only a complete one is checked.
  if (close == std::string_view::npos) return {};
  return check_declaration_encoding(text.substr(5, close - 5));
}

void append_unit(std::string& out, uint32_t unit, bool little_endian) {
  const char high = static_cast<char>((unit >> 8) & 0xFF);
  const char low = static_cast<char>(unit & 0xFF);
  if (little_endian) {
    out.push_back(low);
    out.push_back(high);
  } else {
    out.push_back(high);
    out.push_back(low);
  }
}

}  // namespace

Result<void, SpreadsheetParseError> check_declaration_encoding(std::string_view body) {
  const size_t keyword = body.find("encoding");
  // A missing keyword, equals sign or opening quote is accepted: this check refuses only a value
  // it can read.
  if (keyword == std::string_view::npos) return {};
  size_t pos = skip_white_space(body, keyword + 8);
  if (pos >= body.size() || body[pos] != '=') return {};
  pos = skip_white_space(body, pos + 1);
  if (pos >= body.size() || (body[pos] != '"' && body[pos] != '\'')) return {};
  const char quote = body[pos];
  const size_t value_start = pos + 1;
  size_t value_end = body.find(quote, value_start);
  // Without a closing quote the rest of the body is taken as the value and compared like any
  // other.
  if (value_end == std::string_view::npos) value_end = body.size();
  const std::string_view value = body.substr(value_start, value_end - value_start);
  for (std::string_view accepted : {"utf8", "utf-8", "utf16", "utf-16", "utf-16le", "utf-16be"}) {
    if (opc::ascii_iequal(value, accepted)) return {};
  }
  return unexpected(
      SpreadsheetParseError::malformed("part declares the unsupported encoding " + std::string(value)));
}

Result<DecodedPart, SpreadsheetParseError> decode_part(std::string_view bytes) {
  if (bytes.size() > MAX_PART_BYTES) return unexpected(SpreadsheetParseError::of(ParseErrorKind::TreeTooLarge));
  DecodedPart part;
  size_t skip = 0;
  if (starts_with_bytes(bytes, {0xEF, 0xBB, 0xBF})) {
    part.had_bom = true;
    skip = 3;
  } else if (starts_with_bytes(bytes, {0xFF, 0xFE, 0x00, 0x00}) || starts_with_bytes(bytes, {0x00, 0x00, 0xFE, 0xFF})) {
    return unexpected(SpreadsheetParseError::malformed("part is not utf-8 or utf-16"));
  } else if (starts_with_bytes(bytes, {0xFF, 0xFE})) {
    part.encoding = PartEncoding::Utf16Le;
    part.had_bom = true;
    skip = 2;
  } else if (starts_with_bytes(bytes, {0xFE, 0xFF})) {
    part.encoding = PartEncoding::Utf16Be;
    part.had_bom = true;
    skip = 2;
  } else if (starts_with_bytes(bytes, {0x00, 0x3C})) {
    part.encoding = PartEncoding::Utf16Be;
  } else if (starts_with_bytes(bytes, {0x3C, 0x00})) {
    part.encoding = PartEncoding::Utf16Le;
  }
  const std::string_view body = bytes.substr(skip);
  if (part.encoding == PartEncoding::Utf8) {
    if (!unicode::is_ascii(body) && !unicode::is_valid_utf8(body)) {
      return unexpected(SpreadsheetParseError::malformed("part is not valid utf-8"));
    }
    part.text.assign(body);
  } else {
    CMX_TRY(decode_utf16(body, part.encoding == PartEncoding::Utf16Le, part.text));
  }
  if (part.text.size() > MAX_PART_BYTES) return unexpected(SpreadsheetParseError::of(ParseErrorKind::TreeTooLarge));
  CMX_TRY(check_declared_encoding(part.text));
  return part;
}

std::string encode_part_text(std::string_view text, PartEncoding encoding, bool had_bom) {
  std::string out;
  if (encoding == PartEncoding::Utf8) {
    out.reserve(text.size() + 3);
    if (had_bom) out.append("\xEF\xBB\xBF");
    out.append(text);
    return out;
  }
  const bool little_endian = encoding == PartEncoding::Utf16Le;
  // An upper bound: an ASCII byte becomes two bytes, and longer sequences need at most two per
  // input byte. The extra 2 is for the mark.
  out.reserve(2 * text.size() + 2);
  if (had_bom) append_unit(out, 0xFEFF, little_endian);
  size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
      append_unit(out, lead, little_endian);
      ++pos;
      continue;
    }
    const char32_t cp = unicode::decode_utf8(text, pos);
    if (cp < 0x10000) {
      append_unit(out, static_cast<uint32_t>(cp), little_endian);
    } else {
      // The reverse of the pair arithmetic in decode_utf16: 0x1F600 leaves 0xF600, whose upper
      // bits give D83D and whose low ten bits give DE00.
      const uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
      append_unit(out, 0xD800 + (v >> 10), little_endian);
      append_unit(out, 0xDC00 + (v & 0x3FF), little_endian);
    }
  }
  return out;
}

}  // namespace cmx::xml
