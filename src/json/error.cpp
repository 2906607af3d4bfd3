// JsonError: building each kind of reading error and its message with the place it was found.
#include "json/error.h"

#include "base/echoed_text.h"
#include "base/number_text.h"
#include "json/float_text.h"

namespace cmx::json {

namespace {

// Builds JSON reading errors and words them for people. The builder functions fill kind, found and
// expected through make; as an error leaves nested readers, at_member and at_element put the outer
// step in front of its path. Wording comes in three layers: json_error_message gives the bare
// message, json_error_text adds line and column, and json_error_explained adds where the value
// sits and what it takes. An empty result from syntax_message marks a kind as a record fault, so a
// new syntax kind needs a text here or json_error_explained will treat it as a record fault.
std::string_view syntax_message(JsonErrorKind kind) {
  switch (kind) {
    case JsonErrorKind::EofWhileParsingValue: return "EOF while parsing a value";
    case JsonErrorKind::EofWhileParsingList: return "EOF while parsing a list";
    case JsonErrorKind::EofWhileParsingObject: return "EOF while parsing an object";
    case JsonErrorKind::EofWhileParsingString: return "EOF while parsing a string";
    case JsonErrorKind::ExpectedValue: return "expected value";
    case JsonErrorKind::ExpectedIdent: return "expected ident";
    case JsonErrorKind::ExpectedColon: return "expected `:`";
    case JsonErrorKind::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case JsonErrorKind::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case JsonErrorKind::KeyMustBeAString: return "key must be a string";
    case JsonErrorKind::TrailingComma: return "trailing comma";
    case JsonErrorKind::TrailingCharacters: return "trailing characters";
    case JsonErrorKind::InvalidNumber: return "invalid number";
    case JsonErrorKind::NumberOutOfRange: return "number out of range";
    case JsonErrorKind::InvalidEscape: return "invalid escape";
    case JsonErrorKind::ControlCharacter:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonErrorKind::LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case JsonErrorKind::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case JsonErrorKind::InvalidUtf8: return "invalid unicode code point";
    case JsonErrorKind::RecursionLimitExceeded: return "recursion limit exceeded";
    case JsonErrorKind::InvalidType:
    case JsonErrorKind::InvalidValue:
    case JsonErrorKind::InvalidLength:
    case JsonErrorKind::UnknownVariant:
    case JsonErrorKind::UnknownField:
    case JsonErrorKind::MissingField:
    case JsonErrorKind::DuplicateField:
    case JsonErrorKind::Custom: return {};
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new kind has no case.
  return {};
}

// Leaves line, column, path and takes at their defaults, so a new error has no place until other
// code gives it one.
JsonError make(JsonErrorKind kind, std::string found, std::string expected = {}) {
  JsonError error;
  error.kind = kind;
  error.found = std::move(found);
  error.expected = std::move(expected);
  return error;
}

}  // namespace

std::string json_error_message(const JsonError& error) {
  switch (error.kind) {
    case JsonErrorKind::EofWhileParsingValue:
    case JsonErrorKind::EofWhileParsingList:
    case JsonErrorKind::EofWhileParsingObject:
    case JsonErrorKind::EofWhileParsingString:
    case JsonErrorKind::ExpectedValue:
    case JsonErrorKind::ExpectedIdent:
    case JsonErrorKind::ExpectedColon:
    case JsonErrorKind::ExpectedListCommaOrEnd:
    case JsonErrorKind::ExpectedObjectCommaOrEnd:
    case JsonErrorKind::KeyMustBeAString:
    case JsonErrorKind::TrailingComma:
    case JsonErrorKind::TrailingCharacters:
    case JsonErrorKind::InvalidNumber:
    case JsonErrorKind::NumberOutOfRange:
    case JsonErrorKind::InvalidEscape:
    case JsonErrorKind::ControlCharacter:
    case JsonErrorKind::LoneLeadingSurrogate:
    case JsonErrorKind::UnexpectedEndOfHexEscape:
    case JsonErrorKind::InvalidUtf8:
    case JsonErrorKind::RecursionLimitExceeded: return std::string(syntax_message(error.kind));
    case JsonErrorKind::InvalidType:
      return "invalid type: " + error.found + ", expected " + error.expected;
    case JsonErrorKind::InvalidValue:
      return "invalid value: " + error.found + ", expected " + error.expected;
    case JsonErrorKind::InvalidLength:
      // The count follows without a colon, as in "invalid length 1, expected struct
      // XlsxExportScope with 2 elements".
      return "invalid length " + error.found + ", expected " + error.expected;
    case JsonErrorKind::UnknownVariant:
      // Only the word gets backticks here, because format_name_list already puts them round the
      // names in the list: "unknown variant `x`, expected `a` or `b`".
      return "unknown variant `" + error.found + "`, expected " + error.expected;
    case JsonErrorKind::UnknownField:
      return "unknown field `" + error.found + "`, expected " + error.expected;
    case JsonErrorKind::MissingField: return "missing field `" + error.found + "`";
    case JsonErrorKind::DuplicateField: return "duplicate field `" + error.found + "`";
    case JsonErrorKind::Custom: return error.found;
  }
  return {};
}

std::string json_error_text(const JsonError& error) {
  std::string text = json_error_message(error);
  if (error.has_position()) {
    text += " at line ";
    text += format_u64(error.line);
    text += " column ";
    text += format_u64(error.column);
  }
  return text;
}

namespace {

// substr clamps to the length of the text, so a text shorter than the prefix compares unequal
// instead of reading past its end.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// What an expected text asks for, in the words of someone writing JSON.
std::string plain_expected(const JsonError& error) {
  // The reader's own words win over the table below, which knows only the expected text.
  if (!error.takes.empty()) return error.takes;
  const std::string_view expected = error.expected;
  // These are exact matches, so a reader that changes its expected text loses the plain wording
  // without any failure; the caller then gives only the path.
  if (expected == "u32") return "a whole number from 0 to 4294967295";
  if (expected == "u16") return "a whole number from 0 to 65535";
  if (expected == "i64") return "a whole number";
  if (expected == "f64") return "a number";
  if (expected == "a boolean") return "true or false";
  if (expected == "a string") return "a string";
  if (expected == "a sequence") return "an array";
  if (expected == "unit") return "null";
  if (expected == "variant identifier" || expected == "string or map" || expected == "map with a single key") {
    return "a name, as a string";
  }
  if (starts_with(expected, "struct ")) return "an object of named members";
  if (starts_with(expected, "internally tagged enum ")) return "an object naming its kind";
  // Empty tells json_error_explained that there are no plain words for this text.
  return {};
}

// "struct {} with {} elements": the count, or nothing for another text.
std::string_view element_count(std::string_view expected) {
  if (!starts_with(expected, "struct ")) return {};
  // The last " with " is taken, so the same word inside the struct text does no harm. Skipping its
  // 6 characters and cutting at the next space turns "struct XlsxExportScope with 2 elements" into
  // "2". The result is a view into expected and must not outlive it.
  const size_t with = expected.rfind(" with ");
  if (with == std::string_view::npos) return {};
  std::string_view count = expected.substr(with + 6);
  return count.substr(0, count.find(' '));
}

}  // namespace

std::string json_error_explained(const JsonError& error, std::string_view subject) {
  std::string text = json_error_text(error);
  // at_member puts a dot before every name, so a path that begins with a member loses that first
  // dot: ".scope[0].sheet" reads "scope[0].sheet", while "[0].sheet" stays as it is. An empty path
  // means the whole value, which subject names.
  const std::string where = error.path.empty() ? std::string(subject)
                                               : std::string(error.path.substr(error.path.front() == '.' ? 1 : 0));
  // Syntax: the text is not JSON yet; the place says where.
  if (!syntax_message(error.kind).empty()) return text;
  const bool wrong_value = error.kind == JsonErrorKind::InvalidType || error.kind == JsonErrorKind::InvalidValue;
  if (wrong_value) {
    // With expected "u32" and path ".scope[0].sheet" this adds "; scope[0].sheet takes a whole
    // number from 0 to 4294967295". Without plain words control drops to the path note at the end.
    if (const std::string plain = plain_expected(error); !plain.empty()) return text + "; " + where + " takes " + plain;
  } else if (error.kind == JsonErrorKind::InvalidLength) {
    if (const std::string_view count = element_count(error.expected); !count.empty()) {
      return text + "; " + where + " is an object of named members, or an array of all " + std::string(count) +
             " of them in order";
    }
  } else if (error.kind == JsonErrorKind::UnknownVariant && !error.takes.empty()) {
    return text + "; " + where + " takes " + error.takes;
  }
  // The fallback for the remaining record faults, such as a missing field. The subject alone is
  // not added, since "in options" would say nothing about the place.
  if (!error.path.empty()) text += "; in " + where;
  return text;
}

JsonError at_member(JsonError error, std::string_view name) {
  // Errors travel from the inside out, so each step goes to the front. A fault in sheet of the
  // first scope entry grows from ".sheet" to "[0].sheet" to ".scope[0].sheet"; appending would
  // reverse the path.
  error.path.insert(0, "." + std::string(name));
  return error;
}

JsonError at_element(JsonError error, size_t index) {
  error.path.insert(0, "[" + format_u64(index) + "]");
  return error;
}

JsonError syntax_error(JsonErrorKind kind) { return make(kind, {}); }

JsonError invalid_type(std::string found, std::string_view expected) {
  return make(JsonErrorKind::InvalidType, std::move(found), std::string(expected));
}

JsonError invalid_value(std::string found, std::string_view expected) {
  return make(JsonErrorKind::InvalidValue, std::move(found), std::string(expected));
}

JsonError invalid_length(size_t count, std::string_view expected) {
  return make(JsonErrorKind::InvalidLength, format_u64(count), std::string(expected));
}

JsonError unknown_variant(std::string_view word, std::string_view expected_list) {
  // The word passes through echoed_text before it is stored, while the list is kept as given.
  return make(JsonErrorKind::UnknownVariant, echoed_text(word), std::string(expected_list));
}

JsonError unknown_field(std::string_view name, std::string_view expected_list) {
  return make(JsonErrorKind::UnknownField, echoed_text(name), std::string(expected_list));
}

JsonError missing_field(std::string_view name) {
  return make(JsonErrorKind::MissingField, echoed_text(name));
}

JsonError duplicate_field(std::string_view name) {
  return make(JsonErrorKind::DuplicateField, echoed_text(name));
}

JsonError custom_error(std::string message) {
  // The message must be complete in itself, because json_error_message returns it with no prefix.
  return make(JsonErrorKind::Custom, std::move(message));
}

std::string describe_null() { return "null"; }

std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string describe_u64(uint64_t value) { return "integer `" + format_u64(value) + "`"; }

std::string describe_i64(int64_t value) { return "integer `" + format_i64(value) + "`"; }

std::string describe_f64(double value) { return "floating point `" + format_json_f64(value) + "`"; }

std::string describe_string(std::string_view whole) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view text = echoed_prefix(whole);
  std::string out = "string \"";
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the test for control
    // characters below and give a negative index into kHex.
    auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u{";
          if (byte >= 0x10) out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
          out.push_back('}');
        } else {
          // Bytes from 0x80 up are copied unchanged, which keeps multi-byte UTF-8 characters
          // whole.
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  // The note is made from the whole text, not the prefix, and stands after the closing quote so
  // that it does not read as part of the string.
  return out + echo_cut_note(whole);
}

std::string describe_sequence() { return "sequence"; }

std::string describe_map() { return "map"; }

std::string format_name_list(std::span<const std::string_view> names) {
  std::string out;
  // No names give an empty text, one name stands alone, two are joined by "or", and three or more
  // get this lead and commas.
  if (names.size() >= 3) out += "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out.push_back('`');
    out += names[i];
    out.push_back('`');
  }
  return out;
}

std::string struct_with_elements(std::string_view struct_text, size_t count) {
  std::string out(struct_text);
  // element_count reads this shape back, relying on " with " followed by the count and a space, so
  // both must change together.
  out += " with ";
  out += format_u64(count);
  out += count == 1 ? " element" : " elements";
  return out;
}

std::string elements_in_sequence(size_t count) {
  // Only 1 is singular; zero gives "0 elements in sequence".
  return format_u64(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace cmx::json
