// The Unicode facade over ICU: case mapping, character properties, UTF-8 decoding and validity.
#include "base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "base/thread_storage.h"

namespace cmx::unicode {
namespace {

struct CaseMapDeleter {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// One case map per thread: ucasemap objects are not thread-safe to share.
UCaseMap* root_case_map() {
  // thread_object builds this with its default constructor and deletes it when the thread ends,
  // which closes the map. A failed open is kept as a null map inside a live Owner, so that thread
  // does not try again and map_case hands its text back unchanged.
  struct Owner {
    std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
      UErrorCode status = U_ZERO_ERROR;
      UCaseMap* created = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
      return std::unique_ptr<UCaseMap, CaseMapDeleter>(U_SUCCESS(status) ? created : nullptr);
    }();
  };
  // A bare pointer, since a CMX_THREAD_LOCAL variable must be trivially destructible;
  // thread_object registers the slot so that the object is freed at thread end.
  CMX_THREAD_LOCAL Owner* owner = nullptr;
  return base::thread_object(owner).map.get();
}

using Mapper = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Runs one of ICU's UTF-8 mappers over the whole text, since context such as a final sigma
// matters. On failure the caller gets its own text back rather than an error.
std::string map_case(std::string_view text, Mapper mapper) {
  std::string out;
  if (text.empty()) return out;
  UCaseMap* map = root_case_map();
  // ICU counts in int32_t, so the guess of 3n + 4 bytes below must fit one; n up to INT32_MAX / 4
  // keeps it near 1.6 billion.
  if (map == nullptr || text.size() > INT32_MAX / 4) return std::string(text);
  // Case mapping grows UTF-8 text by at most a factor of three.
  out.resize(text.size() * 3 + 4);
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = mapper(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                          static_cast<int32_t>(text.size()), &status);
  // On overflow ICU still reports the full length needed, so the second call has exactly enough
  // room. The status is reset first because ICU functions return at once when entered with a
  // failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<size_t>(length));
    status = U_ZERO_ERROR;
    length = mapper(map, out.data(), length, text.data(), static_cast<int32_t>(text.size()),
                    &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<size_t>(length));
  return out;
}

// Where the run of ASCII bytes from `pos` ends, eight bytes at a time for
// most of it: texts are mostly ASCII, and long ones are checked whole.
size_t ascii_run_end(std::string_view text, size_t pos) {
  // One test of the top bit of all eight bytes. A word that fails is left to the byte loop, which
  // finds the exact spot: seven letters followed by 0xC3 stop here at 0 and there at 7.
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  while (text.size() - pos >= 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    if ((word & kHighBits) != 0) break;
    pos += 8;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

bool is_ascii(std::string_view text) { return ascii_run_end(text, 0) == text.size(); }

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }
  return map_case(text, ucasemap_utf8ToLower);
}

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    }
    return out;
  }
  return map_case(text, ucasemap_utf8ToUpper);
}

// Maps scalar by scalar, so unlike map_case it sees no context, and each ill-formed byte comes out
// as U+FFFD. The reserve is only a first guess: U+0250 takes two bytes, its capital U+2C6F three.
std::string to_upper_simple(std::string_view text) {
  if (is_ascii(text)) return to_upper(text);
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    append_utf8(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(decode_utf8(text, at)))));
  }
  return out;
}

bool is_alphabetic(char32_t cp) {
  // Setting bit 0x20 folds capitals onto small letters. The neighbours stay out: '@' becomes 0x60,
  // just below 'a', and '[' becomes 0x7B, just above 'z'.
  if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  int8_t category = u_charType(static_cast<UChar32>(cp));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

bool is_white_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0d);
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

// Any failure consumes one byte only, so the bytes after a bad lead are each tried as a start of
// their own and a caller's loop always moves on. Example: C3 A9 gives 3, then 3 << 6 | 0x29 =
// 0xE9.
char32_t decode_utf8(std::string_view text, size_t& pos) {
  auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) {
    ++pos;
    return byte;
  }
  size_t length;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only start overlong forms, and F5 upwards only values past U+10FFFF, so none
  // of them counts as a lead byte.
  if (byte >= 0xC2 && byte <= 0xDF) {
    length = 2, cp = byte & 0x1F, min = 0x80;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    length = 3, cp = byte & 0x0F, min = 0x800;
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    length = 4, cp = byte & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  if (text.size() - pos < length) {
    ++pos;
    return 0xFFFD;
  }
  for (size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 80 is an overlong zero, ED A0 80 the surrogate
  // U+D800, and F4 90 80 80 is 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += length;
  return cp;
}

// Encodes whatever it is given without checking it, so a surrogate or a value past U+10FFFF must
// not be passed. U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t count_scalars(std::string_view text) {
  size_t count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      decode_utf8(text, pos);
    }
    ++count;
  }
  return count;
}

std::string to_valid_utf8(std::string_view text) {
  // Past this line at least one byte is ill-formed, and the result grows by two bytes for each
  // such byte.
  if (is_ascii(text) || is_valid_utf8(text)) return std::string(text);
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) append_utf8(out, decode_utf8(text, pos));
  return out;
}

bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    pos = ascii_run_end(text, pos);
    if (pos == text.size()) break;
    size_t before = pos;
    char32_t cp = decode_utf8(text, pos);
    // U+FFFD itself is three bytes; a one-byte step means an ill-formed byte.
    if (cp == 0xFFFD && pos - before == 1) return false;
  }
  return true;
}

std::optional<char32_t> first_unsavable_character(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = decode_utf8(text, pos);
    // Ill-formed bytes decode as U+FFFD and so are not reported here. The optional tells a U+0000
    // that was found from nothing found.
    if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') return cp;
    if (cp == 0xfffe || cp == 0xffff) return cp;
  }
  return std::nullopt;
}

std::string unsavable_character_text(char32_t cp) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  // Four digits, high one first: 0x0B gives 000B. That covers each character
  // first_unsavable_character can return, as none exceeds U+FFFF.
  for (int shift = 12; shift >= 0; shift -= 4) hex.push_back(kDigits[(cp >> shift) & 0xF]);
  return "carries U+" + hex + ", which xml cannot express";
}

}  // namespace cmx::unicode
