// Turning UTF-16, ISO-8859-1 and windows-1252 parts into UTF-8 as the archive is read.
#include "opc/part_transcoding.h"

#include <cstdint>
#include <memory>
#include <optional>

#include <unicode/ucnv.h>

#include "base/unicode.h"
#include "opc/part_names.h"

namespace cmx::opc {
namespace {

// Detects an XML part's encoding from its first bytes and rewrites the part as UTF-8. source_of
// looks for a byte-order mark first and only then for an encoding in the XML declaration;
// needs_transcoding asks it after a check of the name, transcode_to_utf8 without one. The
// conversion fills a separate string that replaces the input only at the end, so a failure on the
// way leaves the part as it was.
enum class Source : uint8_t { Utf16Le, Utf16Be, Latin1, Windows1252 };

bool xml_name(std::string_view name) {
  auto ends_with = [&](std::string_view tail) {
    return name.size() >= tail.size() && ascii_iequal(name.substr(name.size() - tail.size()), tail);
  };
  return ends_with(".xml") || ends_with(".rels");
}

// Where the value of the declaration's encoding lies, in a UTF-8 or
// single-byte text: [first, last).
std::optional<std::pair<size_t, size_t>> declared_encoding(std::string_view text) {
  // The declaration must stand at the very start and its "?>" must lie within `text`, so a head
  // cut off before that point yields nothing.
  if (!text.starts_with("<?xml")) return std::nullopt;
  const size_t close = text.find("?>");
  if (close == std::string_view::npos) return std::nullopt;
  const size_t keyword = text.find("encoding", 5);
  if (keyword == std::string_view::npos || keyword > close) return std::nullopt;
  size_t pos = keyword + 8;
  while (pos < close && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n')) ++pos;
  if (pos >= close || text[pos] != '=') return std::nullopt;
  ++pos;
  while (pos < close && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n')) ++pos;
  if (pos >= close || (text[pos] != '"' && text[pos] != '\'')) return std::nullopt;
  // The value ends at the same kind of quote that opened it. In <?xml version="1.0"
  // encoding="latin1"?> the keyword is at 20 and the quote at 29, so the result is [30, 36).
  const size_t end = text.find(text[pos], pos + 1);
  if (end == std::string_view::npos || end > close) return std::nullopt;
  return std::pair(pos + 1, end);
}

bool latin1_name(std::string_view value) {
  for (std::string_view name : {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "latin-1", "l1"}) {
    if (ascii_iequal(value, name)) return true;
  }
  return false;
}

bool windows1252_name(std::string_view value) {
  for (std::string_view name : {"windows-1252", "cp1252", "x-cp1252"}) {
    if (ascii_iequal(value, name)) return true;
  }
  return false;
}

// A single-byte code page through ICU's converter; false when ICU cannot.
bool code_page_to_utf8(std::string_view bytes, const char* code_page, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(code_page, &status), ucnv_close);
  // The limit keeps the buffer size within ICU's int32_t lengths: the largest size allowed,
  // 715827882, times 3 plus 1 is exactly INT32_MAX.
  if (U_FAILURE(status) || bytes.size() > INT32_MAX / 3) return false;
  // One byte gives at most one BMP character, three bytes of UTF-8.
  out.resize(bytes.size() * 3 + 1);
  const int32_t length = ucnv_toAlgorithmic(UCNV_UTF8, converter.get(), out.data(), static_cast<int32_t>(out.size()),
                                            bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return false;
  // The buffer was sized for the worst case, so it is cut to the length ICU reports.
  out.resize(static_cast<size_t>(length));
  return true;
}

std::optional<Source> source_of(std::string_view head) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(head[i]); };
  if (head.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
    // FF FE 00 00 is a UTF-32 mark, which nothing here reads.
    if (head.size() >= 4 && byte(2) == 0 && byte(3) == 0) return std::nullopt;
    return Source::Utf16Le;
  }
  if (head.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) return Source::Utf16Be;
  // Reached only without a UTF-16 mark. A declaration naming another encoding, UTF-8 among them,
  // gives no source, and the part stays as it is.
  if (auto value = declared_encoding(head)) {
    const std::string_view name = head.substr(value->first, value->second - value->first);
    if (latin1_name(name)) return Source::Latin1;
    if (windows1252_name(name)) return Source::Windows1252;
  }
  return std::nullopt;
}

}  // namespace

bool needs_transcoding(std::string_view name, std::string_view head) {
  return xml_name(name) && source_of(head).has_value();
}

bool may_need_transcoding(std::string_view name) { return xml_name(name); }

bool transcode_to_utf8(std::string& bytes) {
  const std::optional<Source> source = source_of(bytes);
  if (!source) return false;
  std::string out;
  if (*source == Source::Windows1252) {
    if (!code_page_to_utf8(bytes, "windows-1252", out)) return false;
  } else if (*source == Source::Latin1) {
    out.reserve(bytes.size());
    // Each Latin-1 byte is its own code point: 0xE9 is U+00E9, written as C3 A9. The cast through
    // uint8_t keeps a signed char from turning into a huge code point.
    for (const char ch : bytes) unicode::append_utf8(out, static_cast<char32_t>(static_cast<uint8_t>(ch)));
  } else {
    if (bytes.size() % 2 != 0) return false;
    const bool little = *source == Source::Utf16Le;
    auto unit_at = [&](size_t i) -> uint32_t {
      const uint32_t a = static_cast<uint8_t>(bytes[i]);
      const uint32_t b = static_cast<uint8_t>(bytes[i + 1]);
      return little ? (a | (b << 8)) : ((a << 8) | b);
    };
    out.reserve(bytes.size() / 2);
    // Starting at 2 skips the byte-order mark, so the output begins with the text itself;
    // declared_encoding below needs "<?xml" at the very start.
    for (size_t i = 2; i < bytes.size(); i += 2) {
      uint32_t unit = unit_at(i);
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        // Refuses a low surrogate that comes first and a high one with no whole unit after it; the
        // second test also keeps unit_at(i + 2) inside the buffer.
        if (unit >= 0xDC00 || i + 3 >= bytes.size()) return false;
        const uint32_t low = unit_at(i + 2);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2 below
        // passes the low half.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
      unicode::append_utf8(out, static_cast<char32_t>(unit));
    }
  }
  // The text is UTF-8 now, so a declaration still naming the old encoding would contradict it.
  // Without a declared encoding nothing is inserted.
  if (auto value = declared_encoding(out)) out.replace(value->first, value->second - value->first, "UTF-8");
  bytes = std::move(out);
  return true;
}

}  // namespace cmx::opc
