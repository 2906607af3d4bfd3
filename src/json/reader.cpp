// JsonReader: strict tokenising of JSON text with the nesting limit, number classes and error positions.
#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "base/hash_tables.h"
#include "base/number_text.h"
#include "base/unicode.h"

namespace cmx::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit, so that 0 stays usable as a real digit value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte that ends a run of plain string bytes.
bool is_string_special(unsigned char byte) { return byte == '"' || byte == '\\' || byte < 0x20; }

// The offset in `run` of the first byte that cannot continue well-formed
// UTF-8, or run.size() when the fault is that the run ends inside a sequence
// (or when there is no fault: then `complete` is true).
size_t utf8_fault_offset(std::string_view run, bool& complete) {
  // Callers must look at `complete`, not only at the offset: a run cut off inside a sequence and a
  // well-formed run both return run.size().
  complete = false;
  size_t i = 0;
  while (i < run.size()) {
    auto lead = static_cast<unsigned char>(run[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    // Only the second byte ever has a narrower range than 80..BF, so one low/high pair is enough;
    // third and fourth bytes use the full continuation range.
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII. They fall to
    // the last branch together with stray continuation bytes and leads above F4.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
      // encode a surrogate (U+D800..U+DFFF).
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would pass
      // U+10FFFF.
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return i;
    }
    for (size_t k = 1; k < length; ++k) {
      // The end of the run is tested before the byte is read. For a lone C3 at the end, i + 1
      // equals run.size(), so the result is run.size() with `complete` still false.
      if (i + k == run.size()) return run.size();
      auto byte = static_cast<unsigned char>(run[i + k]);
      if (k == 1 ? (byte < low || byte > high) : (byte < 0x80 || byte > 0xBF)) return i + k;
    }
    i += length;
  }
  complete = true;
  return run.size();
}

}  // namespace

// --- places ------------------------------------------------------------------

void JsonReader::place_error(JsonError& error, std::string_view text, size_t offset) {
  // The text is scanned from its start each time, so the reader keeps no line count while parsing
  // and pays for one only when an error is placed.
  offset = std::min(offset, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error.line = line;
  error.column = offset - line_start;
}

// Fits the places where the offending byte has already been taken: pos_ is then one past it, and
// the column names that byte.
JsonError JsonReader::error_here(JsonErrorKind kind) const {
  JsonError error = syntax_error(kind);
  place_error(error, text_, pos_);
  return error;
}

// Fits the places where the offending byte was only peeked at; the +1 gives the column that
// error_here would give after taking it. At the end of the text there is no such byte, so the
// offset stays at the end.
JsonError JsonReader::error_after_peek(JsonErrorKind kind) const {
  JsonError error = syntax_error(kind);
  place_error(error, text_, std::min(pos_ + 1, text_.size()));
  return error;
}

// The position is set once, by the innermost code that knows it. Outer readers can pass any error
// through here without moving it.
JsonError JsonReader::fix_position(JsonError error) const {
  if (!error.has_position()) place_error(error, text_, pos_);
  return error;
}

// --- bytes and nesting ----------------------------------------------------------

std::optional<char> JsonReader::skip_whitespace() {
  // The returned byte is left untaken, so pos_ still points at it and a second call gives the same
  // answer.
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

// The counter starts at 128 and a level is refused when it would reach 0: 127 calls bring it down
// to 1, and the 128th fails. The refused level is given back at once. Calling this before the
// bracket is taken lets error_after_peek point at the bracket.
JsonResult<void> JsonReader::enter_nesting() {
  --remaining_depth_;
  if (remaining_depth_ == 0) {
    ++remaining_depth_;
    return unexpected(error_after_peek(JsonErrorKind::RecursionLimitExceeded));
  }
  return {};
}

// --- arrays and objects ------------------------------------------------------------

JsonResult<bool> JsonReader::next_element(bool& first) {
  // The caller sets `first` to true once per array and passes the same variable each time; it is
  // cleared when the first element is announced. The closing bracket is left for the caller to
  // take.
  std::optional<char> peek = skip_whitespace();
  if (!peek) return unexpected(error_after_peek(JsonErrorKind::EofWhileParsingList));
  if (*peek == ']') return false;
  // A comma straight after "[" does not match here. It is reported as the start of an element, and
  // the value reader then refuses it, as in "[,1]".
  if (*peek == ',' && !first) {
    eat();
    peek = skip_whitespace();
    if (!peek) return unexpected(error_after_peek(JsonErrorKind::EofWhileParsingValue));
    // The "]" test above ran before the comma was taken, so a bracket seen here can only follow a
    // comma, as in "[1,]".
    if (*peek == ']') return unexpected(error_after_peek(JsonErrorKind::TrailingComma));
    return true;
  }
  if (!first) return unexpected(error_after_peek(JsonErrorKind::ExpectedListCommaOrEnd));
  first = false;
  return true;
}

JsonResult<bool> JsonReader::next_member(bool& first) {
  // Works like next_element, but also checks that the next byte is a quote. A true result
  // therefore meets what parse_string and parse_string_impl need: pos_ on the opening quote.
  std::optional<char> peek = skip_whitespace();
  if (!peek) return unexpected(error_after_peek(JsonErrorKind::EofWhileParsingObject));
  if (*peek == '}') return false;
  if (*peek == ',' && !first) {
    eat();
    peek = skip_whitespace();
  } else if (first) {
    first = false;
  } else {
    return unexpected(error_after_peek(JsonErrorKind::ExpectedObjectCommaOrEnd));
  }
  if (!peek) return unexpected(error_after_peek(JsonErrorKind::EofWhileParsingValue));
  if (*peek == '"') return true;
  // An empty object has returned above, so a "}" here comes after a comma.
  if (*peek == '}') return unexpected(error_after_peek(JsonErrorKind::TrailingComma));
  return unexpected(error_after_peek(JsonErrorKind::KeyMustBeAString));
}

// Call it only after next_member returned true, because the string parser steps over one byte
// without checking that it is a quote.
JsonResult<std::string> JsonReader::read_key() { return parse_string(); }

JsonResult<void> JsonReader::expect_colon() {
  std::optional<char> peek = skip_whitespace();
  if (!peek) return unexpected(error_after_peek(JsonErrorKind::EofWhileParsingObject));
  if (*peek != ':') return unexpected(error_after_peek(JsonErrorKind::ExpectedColon));
  eat();
  return {};
}

// After next_element returned false this just takes the bracket. The error branches serve callers
// that stop after a fixed number of elements while the text still holds more.
JsonResult<void> JsonReader::end_array() {
  std::optional<char> peek = skip_whitespace();
  if (!peek) return unexpected(error_after_peek(JsonErrorKind::EofWhileParsingList));
  if (*peek == ']') {
    eat();
    return {};
  }
  if (*peek == ',') {
    // The comma is taken to tell "[1,]" from "[1,2]" for a caller that wanted one element: the
    // first is a trailing comma, the second trailing characters. Either error is placed on the
    // byte found after the comma.
    eat();
    peek = skip_whitespace();
    if (peek && *peek == ']') return unexpected(error_after_peek(JsonErrorKind::TrailingComma));
  }
  return unexpected(error_after_peek(JsonErrorKind::TrailingCharacters));
}

JsonResult<void> JsonReader::end_object() {
  std::optional<char> peek = skip_whitespace();
  if (!peek) return unexpected(error_after_peek(JsonErrorKind::EofWhileParsingObject));
  if (*peek == '}') {
    eat();
    return {};
  }
  // Unlike end_array, this does not look past the comma, so the error is placed on the comma
  // itself.
  if (*peek == ',') return unexpected(error_after_peek(JsonErrorKind::TrailingComma));
  return unexpected(error_after_peek(JsonErrorKind::TrailingCharacters));
}

// The result of end_array is dropped on purpose; only its movement of pos_ matters. For "[7 ]"
// with an unplaced error raised after the 7, the space and the bracket are taken and the error
// lands at column 4. An error that has a position returns first, leaving pos_ alone.
JsonError JsonReader::fail_in_array(JsonError error) {
  if (error.has_position()) return error;
  (void)end_array();
  return fix_position(std::move(error));
}

// The object form of fail_in_array: end_object may move pos_ over whitespace and "}", and its own
// error, if any, gives way to the one passed in.
JsonError JsonReader::fail_in_object(JsonError error) {
  if (error.has_position()) return error;
  (void)end_object();
  return fix_position(std::move(error));
}

// --- strings -------------------------------------------------------------------

JsonResult<uint16_t> JsonReader::decode_hex_escape() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return unexpected(error_here(JsonErrorKind::EofWhileParsingString));
  }
  int value = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    int digit = hex_value(text_[pos_ + static_cast<size_t>(i)]);
    // A bad digit does not stop the loop. All four bytes are taken first, so the error is placed
    // after the fourth whichever one was wrong.
    if (digit < 0) valid = false;
    value = value * 16 + (digit < 0 ? 0 : digit);
  }
  pos_ += 4;
  if (!valid) return unexpected(error_here(JsonErrorKind::InvalidEscape));
  return static_cast<uint16_t>(value);
}

// Entered with pos_ just after the "u". A null `out` runs the same checks without storing the
// character, which is how skipped strings are still validated.
JsonResult<void> JsonReader::parse_unicode_escape(std::string* out) {
  CMX_ASSIGN_OR_RETURN(uint16_t first, decode_hex_escape());
  // A low surrogate cannot come first. This test must precede the next one, which would otherwise
  // accept DC00..DFFF as an ordinary character.
  if (first >= 0xDC00 && first <= 0xDFFF) {
    return unexpected(error_here(JsonErrorKind::LoneLeadingSurrogate));
  }
  if (first < 0xD800 || first > 0xDBFF) {
    if (out) unicode::append_utf8(*out, first);
    return {};
  }
  // A high surrogate must be followed at once by a "\u" low surrogate.
  for (char expected : {'\\', 'u'}) {
    if (pos_ == text_.size()) return unexpected(error_here(JsonErrorKind::EofWhileParsingString));
    if (text_[pos_] != expected) {
      // The wrong byte is taken so that the error is placed on it.
      ++pos_;
      return unexpected(error_here(JsonErrorKind::UnexpectedEndOfHexEscape));
    }
    ++pos_;
  }
  CMX_ASSIGN_OR_RETURN(uint16_t second, decode_hex_escape());
  if (second < 0xDC00 || second > 0xDFFF) {
    return unexpected(error_here(JsonErrorKind::LoneLeadingSurrogate));
  }
  char32_t cp = 0x10000 + ((static_cast<char32_t>(first - 0xD800) << 10) |
                           static_cast<char32_t>(second - 0xDC00));
  if (out) unicode::append_utf8(*out, cp);
  return {};
}

// Needs pos_ on the opening quote. It alternates between copying a run of plain bytes in one piece
// and handling the single byte that ended the run. Text is appended to `out` as it goes, so after
// an error `out` may hold part of the string; with a null `out` the string is only checked.
JsonResult<void> JsonReader::parse_string_impl(std::string* out) {
  ++pos_;  // the opening quote
  while (true) {
    size_t run_start = pos_;
    bool ascii = true;
    while (pos_ < text_.size()) {
      auto byte = static_cast<unsigned char>(text_[pos_]);
      if (is_string_special(byte)) break;
      // Pure ASCII runs skip the UTF-8 check. Checking run by run is enough, since the bytes that
      // end a run are all ASCII and cannot lie inside a well-formed multi-byte sequence.
      if (byte >= 0x80) ascii = false;
      ++pos_;
    }
    std::string_view run = text_.substr(run_start, pos_ - run_start);
    if (!ascii) {
      bool complete = false;
      // For the bytes 61 C3 62 the fault offset is 2, because 62 cannot continue C3, and the error
      // is placed just after the 62.
      size_t fault = utf8_fault_offset(run, complete);
      if (!complete) {
        // Placed just after the byte that breaks the sequence; when the run
        // ends inside one, that is the byte that ended the run.
        pos_ = run_start + fault;
        return unexpected(error_after_peek(JsonErrorKind::InvalidUtf8));
      }
    }
    if (out) out->append(run);
    if (pos_ == text_.size()) return unexpected(error_here(JsonErrorKind::EofWhileParsingString));
    char c = text_[pos_++];
    if (c == '"') return {};
    // The run stopped on a quote, a backslash or a byte below 0x20, so only a raw control
    // character is left here.
    if (c != '\\') return unexpected(error_here(JsonErrorKind::ControlCharacter));
    if (pos_ == text_.size()) return unexpected(error_here(JsonErrorKind::EofWhileParsingString));
    char escape = text_[pos_++];
    char decoded = 0;
    switch (escape) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      // The `continue` goes to the next turn of the outer loop and so passes over the push_back
      // below; parse_unicode_escape has already stored its own character.
      case 'u': CMX_TRY(parse_unicode_escape(out)); continue;
      default: return unexpected(error_here(JsonErrorKind::InvalidEscape));
    }
    if (out) out->push_back(decoded);
  }
}

JsonResult<std::string> JsonReader::parse_string() {
  std::string out;
  CMX_TRY(parse_string_impl(&out));
  return out;
}

// --- numbers and literals ----------------------------------------------------------

JsonResult<JsonNumber> JsonReader::parse_number_impl(bool want_value) {
  // Callers have already seen "-" or a digit at pos_, so the first access is in range. The grammar
  // is checked by hand first, and the conversion starts only once the token's end is known.
  const size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ == text_.size()) return unexpected(error_here(JsonErrorKind::EofWhileParsingValue));
  char lead = text_[pos_++];
  if (lead == '0') {
    // One leading zero only.
    if (pos_ < text_.size() && is_digit(text_[pos_])) {
      // "01" fails here with the second digit not yet taken, which puts the error at column 2.
      return unexpected(error_after_peek(JsonErrorKind::InvalidNumber));
    }
  } else if (is_digit(lead)) {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  } else {
    return unexpected(error_here(JsonErrorKind::InvalidNumber));
  }
  // Marks the end of the integer digits for the accumulation loop below.
  const size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ == text_.size()) return unexpected(error_here(JsonErrorKind::EofWhileParsingValue));
    if (!is_digit(text_[pos_])) return unexpected(error_after_peek(JsonErrorKind::InvalidNumber));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ == text_.size()) return unexpected(error_here(JsonErrorKind::EofWhileParsingValue));
    // The byte is taken before the test, so error_here points at it; the fraction check above
    // leaves its byte and uses error_after_peek for the same column.
    if (!is_digit(text_[pos_++])) return unexpected(error_here(JsonErrorKind::InvalidNumber));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  // The zero is a placeholder for skip_scalar, which drops it. Skipping thus checks only the
  // grammar, and a number such as 1e400 can be skipped although reading it fails.
  if (!want_value) return JsonNumber::from_u64(0);

  std::string_view number = text_.substr(start, pos_ - start);
  if (!is_float) {
    // The digits are checked already; accumulate with an overflow test.
    uint64_t magnitude = 0;
    bool overflow = false;
    for (size_t i = start + (negative ? 1 : 0); i < int_end; ++i) {
      auto digit = static_cast<uint64_t>(text_[i] - '0');
      // The overflow flag is sticky: later digits still go through the loop, but the wrapped
      // magnitude is no longer used. 18446744073709551616, which is 2^64, sets it and falls
      // through to the double path.
      overflow |= __builtin_mul_overflow(magnitude, uint64_t{10}, &magnitude);
      overflow |= __builtin_add_overflow(magnitude, digit, &magnitude);
    }
    if (!overflow) {
      if (!negative) return JsonNumber::from_u64(magnitude);
      constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
      // The subtraction is done unsigned because the magnitude 2^63 has no positive int64_t form;
      // 0 - 2^63 converts to the smallest int64_t. One more, -9223372036854775809, is read as a
      // double.
      if (magnitude <= kMinMagnitude) return JsonNumber::from_i64(static_cast<int64_t>(0 - magnitude));
    }
    // Integers beyond the 64-bit ranges read as the nearest double.
  }
  // Fast path for the common in-range float; the grammar is checked above.
  double fast = 0.0;
  auto converted = std::from_chars(number.data(), number.data() + number.size(), fast);
  // from_chars gives the same out-of-range code for too large and too small and leaves `fast`
  // unchanged, so that case needs the second parse below to tell the two apart.
  if (converted.ec == std::errc() && converted.ptr == number.data() + number.size()) {
    return *JsonNumber::from_f64(fast);
  }
  // Out of range one way or the other: overflow is refused, underflow is zero.
  std::optional<ParsedFloat> parsed = parse_float(number, FloatSyntax{.allow_bare_point = false});
  // 1e400 is refused here, while 1e-400 goes on and reads as zero. Integers too long for a double
  // reach this test too.
  if (!parsed || parsed->range == FloatRange::Overflow) {
    return unexpected(error_here(JsonErrorKind::NumberOutOfRange));
  }
  // Below the smallest subnormal the value is a (signed) zero.
  return *JsonNumber::from_f64(parsed->value);
}

JsonResult<JsonNumber> JsonReader::parse_number() { return parse_number_impl(/*want_value=*/true); }

// Each byte is taken before it is compared, so "nulx" fails at column 4. What follows the literal
// is not looked at: the x in "nullx" is left for the next structural read or finish to refuse.
JsonResult<void> JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ == text_.size()) return unexpected(error_here(JsonErrorKind::EofWhileParsingValue));
    if (text_[pos_++] != expected) return unexpected(error_here(JsonErrorKind::ExpectedIdent));
  }
  return {};
}

// --- typed reads ---------------------------------------------------------------

JsonError JsonReader::peek_invalid_type(std::string_view expected) {
  // The wrong value is parsed in full before it is described, so a syntax error inside it is
  // returned in place of the type error.
  std::optional<char> peek = skip_whitespace();
  if (!peek) return error_after_peek(JsonErrorKind::EofWhileParsingValue);
  std::string found;
  switch (*peek) {
    case 'n': {
      eat();
      if (auto r = parse_ident("ull"); !r) return std::move(r).error();
      found = describe_null();
      break;
    }
    case 't':
    case 'f': {
      eat();
      // `peek` holds a copy of the byte, so it still tells true from false after eat().
      bool value = *peek == 't';
      if (auto r = parse_ident(value ? "rue" : "alse"); !r) return std::move(r).error();
      found = describe_bool(value);
      break;
    }
    case '"': {
      auto text = parse_string();
      if (!text) return std::move(text).error();
      found = describe_string(*text);
      break;
    }
    // The bracket stays untaken, so fix_position below places the error before it; for the other
    // kinds the error comes after the whole value.
    case '[': found = describe_sequence(); break;
    case '{': found = describe_map(); break;
    default: {
      if (*peek != '-' && !is_digit(*peek)) return error_after_peek(JsonErrorKind::ExpectedValue);
      auto number = parse_number();
      if (!number) return std::move(number).error();
      found = describe_number(*number);
    }
  }
  return fix_position(invalid_type(std::move(found), expected));
}

JsonResult<std::string> JsonReader::read_string() {
  std::optional<char> peek = skip_whitespace();
  if (!peek) return unexpected(error_after_peek(JsonErrorKind::EofWhileParsingValue));
  if (*peek != '"') return unexpected(peek_invalid_type("a string"));
  return parse_string();
}

JsonResult<bool> JsonReader::read_bool() {
  std::optional<char> peek = skip_whitespace();
  if (!peek) return unexpected(error_after_peek(JsonErrorKind::EofWhileParsingValue));
  if (*peek == 't' || *peek == 'f') {
    eat();
    bool value = *peek == 't';
    CMX_TRY(parse_ident(value ? "rue" : "alse"));
    return value;
  }
  return unexpected(peek_invalid_type("a boolean"));
}

// `expected` is used only for the wrong-type message. The token may be an integer or a float, and
// judging the number class is left to the caller.
JsonResult<JsonNumber> JsonReader::read_number_token(std::string_view expected) {
  std::optional<char> peek = skip_whitespace();
  if (!peek) return unexpected(error_after_peek(JsonErrorKind::EofWhileParsingValue));
  if (*peek != '-' && !is_digit(*peek)) return unexpected(peek_invalid_type(expected));
  return parse_number();
}

JsonResult<double> JsonReader::read_f64() {
  CMX_ASSIGN_OR_RETURN(JsonNumber number, read_number_token("f64"));
  return number.to_f64();
}

template <typename T>
JsonResult<T> JsonReader::read_integer(std::string_view expected, JsonResult<T> (*convert)(const JsonNumber&)) {
  CMX_ASSIGN_OR_RETURN(JsonNumber number, read_number_token(expected));
  auto value = convert(number);
  // The token has been taken by now, so an unplaced refusal from `convert` gets the position just
  // after the number.
  if (!value) return unexpected(fix_position(std::move(value).error()));
  return *value;
}

JsonResult<uint32_t> JsonReader::read_u32() { return read_integer<uint32_t>("u32", number_to_u32); }
JsonResult<uint16_t> JsonReader::read_u16() { return read_integer<uint16_t>("u16", number_to_u16); }
JsonResult<uint8_t> JsonReader::read_u8() { return read_integer<uint8_t>("u8", number_to_u8); }
JsonResult<uint64_t> JsonReader::read_u64() { return read_integer<uint64_t>("u64", number_to_u64); }
JsonResult<int64_t> JsonReader::read_i64() { return read_integer<int64_t>("i64", number_to_i64); }

JsonResult<bool> JsonReader::read_null_if_next() {
  std::optional<char> peek = skip_whitespace();
  // At the end of the text this returns false and leaves the error to the read that follows. An
  // "n" settles the matter, since no other JSON value starts with it: "nix" is an error here, not
  // a false.
  if (!peek || *peek != 'n') return false;
  eat();
  CMX_TRY(parse_ident("ull"));
  return true;
}

// --- whole values ----------------------------------------------------------------

JsonResult<JsonValue> JsonReader::read_value(RepeatedNames repeated) {
  JsonValue value;
  CMX_TRY(read_value_into(value, repeated));
  return value;
}

namespace {

// Small objects are searched; larger ones keep a set of their names, so a
// hostile object of many members costs linear time.
class SeenNames {
 public:
  // `name` must already be the key of the last element of `members`; both scans stop one short so
  // that it is not compared with itself. Returns false for a repeat.
  bool insert(const std::vector<JsonMember>& members, const std::string& name) {
    constexpr size_t kScanned = 16;
    if (members.size() <= kScanned) {
      for (size_t i = 0; i + 1 < members.size(); ++i) {
        if (members[i].key == name) return false;
      }
      return true;
    }
    // Runs once, at the 17th member: the 16 earlier keys go into the set, and from then on each
    // call adds just its own name.
    if (names_.empty()) {
      for (size_t i = 0; i + 1 < members.size(); ++i) names_.insert(members[i].key);
    }
    return names_.insert(name).second;
  }

 private:
  cmx::FlatHashSet<std::string> names_;
};

}  // namespace

// `out` must be a fresh value: the null case returns without assigning to it. The callers here
// pass a newly made value, element or member. Recursion is bounded by enter_nesting, which each
// "[" and "{" goes through.
JsonResult<void> JsonReader::read_value_into(JsonValue& out, RepeatedNames repeated) {
  std::optional<char> peek = skip_whitespace();
  if (!peek) return unexpected(error_after_peek(JsonErrorKind::EofWhileParsingValue));
  switch (*peek) {
    case 'n': eat(); return parse_ident("ull");
    case 't': eat(); CMX_TRY(parse_ident("rue")); out = JsonValue(true); return {};
    case 'f': eat(); CMX_TRY(parse_ident("alse")); out = JsonValue(false); return {};
    case '"': return parse_string_impl(&out.emplace_string());
    case '[': {
      CMX_TRY(enter_nesting());
      eat();
      JsonValue::Array& items = out.emplace_array();
      bool first = true;
      while (true) {
        CMX_ASSIGN_OR_RETURN(bool more, next_element(first));
        if (!more) break;
        // Elements are parsed in place inside `out`. The nested call changes only the new element,
        // never `items`, so the reference stays valid while it runs.
        CMX_TRY(read_value_into(items.emplace_back(), repeated));
      }
      leave_nesting();
      return end_array();
    }
    case '{': {
      CMX_TRY(enter_nesting());
      eat();
      std::vector<JsonMember> members;
      members.reserve(8);
      SeenNames seen;
      bool first = true;
      while (true) {
        CMX_ASSIGN_OR_RETURN(bool more, next_member(first));
        if (!more) break;
        JsonMember& member = members.emplace_back();
        CMX_TRY(parse_string_impl(&member.key));
        // The name is checked before its colon and value are read, so a repeat fails without
        // parsing the second value. The key must be stored in `member` first, as SeenNames
        // expects.
        if (repeated == RepeatedNames::Refuse && !seen.insert(members, member.key)) {
          // Moves the read place over whitespace after the name, so the error is placed at the end
          // of that whitespace.
          skip_whitespace();
          return unexpected(fix_position(duplicate_field(member.key)));
        }
        CMX_TRY(expect_colon());
        CMX_TRY(read_value_into(member.value, repeated));
      }
      leave_nesting();
      CMX_TRY(end_object());
      // Members are gathered locally and turned into an object only after "}" was taken. Under
      // LastWins, repeats are still in the list at this point, in document order.
      out = JsonValue(JsonObject::from_document_order(std::move(members)));
      return {};
    }
    default:
      if (*peek == '-' || is_digit(*peek)) {
        CMX_ASSIGN_OR_RETURN(JsonNumber number, parse_number());
        out = JsonValue(number);
        return {};
      }
      return unexpected(error_after_peek(JsonErrorKind::ExpectedValue));
  }
}

JsonResult<Content> JsonReader::read_content() {
  Content content;
  CMX_TRY(read_content_into(content));
  return content;
}

// Follows the same path and error order as read_value_into, and needs a fresh `out` for the same
// reason. Names are not compared: members are appended as they come, repeats included.
JsonResult<void> JsonReader::read_content_into(Content& out) {
  std::optional<char> peek = skip_whitespace();
  if (!peek) return unexpected(error_after_peek(JsonErrorKind::EofWhileParsingValue));
  switch (*peek) {
    case 'n': eat(); return parse_ident("ull");
    case 't': eat(); CMX_TRY(parse_ident("rue")); out = Content(true); return {};
    case 'f': eat(); CMX_TRY(parse_ident("alse")); out = Content(false); return {};
    case '"': return parse_string_impl(&out.emplace_string());
    case '[': {
      CMX_TRY(enter_nesting());
      eat();
      Content::Array& items = out.emplace_array();
      bool first = true;
      while (true) {
        CMX_ASSIGN_OR_RETURN(bool more, next_element(first));
        if (!more) break;
        CMX_TRY(read_content_into(items.emplace_back()));
      }
      leave_nesting();
      return end_array();
    }
    case '{': {
      CMX_TRY(enter_nesting());
      eat();
      Content::Object& members = out.emplace_object();
      bool first = true;
      while (true) {
        CMX_ASSIGN_OR_RETURN(bool more, next_member(first));
        if (!more) break;
        ContentMember& member = members.emplace_back();
        CMX_TRY(parse_string_impl(&member.key));
        CMX_TRY(expect_colon());
        CMX_TRY(read_content_into(member.value));
      }
      leave_nesting();
      return end_object();
    }
    default:
      if (*peek == '-' || is_digit(*peek)) {
        CMX_ASSIGN_OR_RETURN(JsonNumber number, parse_number());
        out = Content(number);
        return {};
      }
      return unexpected(error_after_peek(JsonErrorKind::ExpectedValue));
  }
}

// `first` is the byte at pos_, peeked but not taken. Strings and numbers pass through the same
// grammar checks as when they are read, without storing anything.
JsonResult<void> JsonReader::skip_scalar(char first) {
  switch (first) {
    case 'n': eat(); return parse_ident("ull");
    case 't': eat(); return parse_ident("rue");
    case 'f': eat(); return parse_ident("alse");
    case '"': return parse_string_impl(nullptr);
    default:
      if (first == '-' || is_digit(first)) {
        CMX_TRY(parse_number_impl(/*want_value=*/false));
        return {};
      }
      return unexpected(error_after_peek(JsonErrorKind::ExpectedValue));
  }
}

JsonResult<void> JsonReader::skip_value() {
  // Remote peers send the values that get skipped, so nesting depth is only
  // bounded by the input length: an explicit stack instead of recursion.
  std::vector<bool> open_is_object;
  // Each turn starts at a value, and the stack holds one flag per open container. For [1,{"a":[]}]
  // it grows to two flags; the empty array is closed on the spot, then the inner loop takes "}"
  // and "]" and empties the stack.
  while (true) {
    // A value begins here.
    std::optional<char> peek = skip_whitespace();
    if (!peek) return unexpected(error_after_peek(JsonErrorKind::EofWhileParsingValue));
    bool descended = false;
    if (*peek == '[') {
      eat();
      bool first = true;
      CMX_ASSIGN_OR_RETURN(bool more, next_element(first));
      if (more) {
        open_is_object.push_back(false);
        descended = true;
      } else {
        // next_element left the "]" untaken. An empty container ends here as a finished value and
        // is never pushed.
        eat();
      }
    } else if (*peek == '{') {
      eat();
      bool first = true;
      CMX_ASSIGN_OR_RETURN(bool more, next_member(first));
      if (more) {
        // The first name and its colon are taken now, so that the next turn starts at the member's
        // value.
        CMX_TRY(parse_string_impl(nullptr));
        CMX_TRY(expect_colon());
        open_is_object.push_back(true);
        descended = true;
      } else {
        eat();
      }
    } else {
      CMX_TRY(skip_scalar(*peek));
    }
    if (descended) continue;
    // A value ended: close every container that ends with it.
    while (!open_is_object.empty()) {
      // A container on the stack already has an element, so a comma or the closing bracket must
      // come next.
      bool first = false;
      if (open_is_object.back()) {
        CMX_ASSIGN_OR_RETURN(bool more, next_member(first));
        if (more) {
          CMX_TRY(parse_string_impl(nullptr));
          CMX_TRY(expect_colon());
          break;
        }
      } else {
        CMX_ASSIGN_OR_RETURN(bool more, next_element(first));
        if (more) break;
      }
      eat();  // the closing bracket
      open_is_object.pop_back();
    }
    // Not empty means the inner loop stopped at a further element or member, whose value the next
    // turn reads.
    if (open_is_object.empty()) return {};
  }
}

JsonResult<void> JsonReader::finish() {
  // The stray byte is only peeked at, and the error is placed on it.
  if (skip_whitespace()) return unexpected(error_after_peek(JsonErrorKind::TrailingCharacters));
  return {};
}

// read_json_text supplies the call to finish and the placing of errors; the lambda leaves
// read_value at its LastWins default.
JsonResult<JsonValue> parse_json_value(std::string_view text) {
  return read_json_text(text, [](JsonReader& reader) { return reader.read_value(); });
}

}  // namespace cmx::json
