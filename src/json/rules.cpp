// The shared reading rules: member lists, required fields, lists, scalars and enumeration words.
#include "json/rules.h"

#include <limits>

#include "base/number_text.h"

namespace cmx::json {

// Checks JSON input against the shapes that record readers declare, and turns mismatches into
// typed errors. One group of functions pulls bytes from a JsonReader, the others walk a Content or
// JsonValue already in memory, and both share the same word lookup and error builders. A field's
// position in its RecordSpec ties the record rules together: find_field yields it, read_record
// sets that bit in a mask, and check_required tests the mask. Tagged records take two passes: the
// tag is split off first, and the rest is kept as Content for a later record read.
size_t find_field(const RecordSpec& spec, std::string_view name) {
  // A linear scan with exact, case-sensitive comparison; the first match wins. The size returned
  // for an unknown name is not a valid index, so callers must compare it before indexing or
  // shifting a mask, as read_record does.
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    if (spec.fields[i].name == name) return i;
  }
  return spec.fields.size();
}

std::string field_name_list(const RecordSpec& spec) {
  std::vector<std::string_view> names;
  names.reserve(spec.fields.size());
  for (const FieldSpec& field : spec.fields) names.push_back(field.name);
  return format_name_list(names);
}

// Walks the spec's order, not the input's, so the same gap gives the same error however the
// members were arranged. With required fields row and col and seen = 0b01, bit 1 is clear and col
// is reported. Optional and Defaulted members are passed over; their readers deal with absence.
// The shift needs i below 64, the width of FieldMask.
JsonResult<void> check_required(const RecordSpec& spec, FieldMask seen) {
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    if (spec.fields[i].presence == Presence::Required && !(seen & (FieldMask{1} << i))) {
      return unexpected(missing_field(spec.fields[i].name));
    }
  }
  return {};
}

// Hands back a pointer to the array inside the content instead of a copy, so the content must
// outlive the caller's use of it. An empty array is a success with a non-null pointer.
JsonResult<const Content::Array*> content_list(const Content& content) {
  if (content.kind() != Content::Kind::Array) {
    return unexpected(invalid_type(describe_content(content), kExpectedSequence));
  }
  return &content.as_array();
}

// The value-tree twin of content_list, with the same borrowing rule.
JsonResult<const JsonValue::Array*> value_list(const JsonValue& value) {
  if (value.kind() != JsonValue::Kind::Array) {
    return unexpected(invalid_type(describe_value(value), kExpectedSequence));
  }
  return &value.as_array();
}

// --- scalars ---------------------------------------------------------------------

namespace {

// The same readers over both in-memory forms, which share their kind names.
template <class Type>
JsonResult<std::string> text_of(const Type& v, std::string (*describe)(const Type&)) {
  // The kind test has to come before as_string(), which is meant for string values only. No
  // conversion is tried, so the number 5 is refused, not turned into "5".
  if (v.kind() != Type::Kind::String) return unexpected(invalid_type(describe(v), "a string"));
  return v.as_string();
}

// Two separate refusals are possible: a value that is no number fails here as an invalid type,
// while a number that does not fit is left to number_to_u32 to judge. The describe function is
// passed in because the two forms name theirs differently.
template <class Type>
JsonResult<uint32_t> u32_of(const Type& v, std::string (*describe)(const Type&)) {
  if (v.kind() != Type::Kind::Number) return unexpected(invalid_type(describe(v), "u32"));
  return number_to_u32(v.as_number());
}

}  // namespace

JsonResult<std::string> content_to_string(const Content& content) { return text_of(content, describe_content); }
JsonResult<std::string> value_to_string(const JsonValue& value) { return text_of(value, describe_value); }
JsonResult<uint32_t> content_to_u32(const Content& content) { return u32_of(content, describe_content); }
JsonResult<uint32_t> value_to_u32(const JsonValue& value) { return u32_of(value, describe_value); }

// Only a real boolean passes; the number 1 and the string "true" are both invalid types.
JsonResult<bool> content_to_bool(const Content& content) {
  if (content.kind() != Content::Kind::Bool) return unexpected(invalid_type(describe_content(content), "a boolean"));
  return content.as_bool();
}

// Any number kind is accepted, integers included, since the value goes through to_f64(). Unlike
// the integer readers, nothing after the kind test can refuse it.
JsonResult<double> content_to_f64(const Content& content) {
  if (content.kind() != Content::Kind::Number) return unexpected(invalid_type(describe_content(content), "f64"));
  return content.as_number().to_f64();
}

JsonResult<uint16_t> content_to_u16(const Content& content) {
  if (content.kind() != Content::Kind::Number) return unexpected(invalid_type(describe_content(content), "u16"));
  return number_to_u16(content.as_number());
}

// --- enumeration words -------------------------------------------------------------

JsonResult<size_t> match_word(std::string_view word, std::span<const std::string_view> words) {
  // The result is the word's position in `words`, which callers use as a variant number.
  // Reordering a word list therefore changes what the same text means to them.
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return i;
  }
  return unexpected(unknown_variant(word, format_name_list(words)));
}

// Leaves the reader just past the closing quote for a plain string, or just past the colon for the
// braced form. In the braced form the nesting level entered here stays open on success, so the
// caller must read the value and then call finish_enum_object, which leaves it.
JsonResult<EnumHead> read_enum_head(JsonReader& reader, std::span<const std::string_view> words) {
  std::optional<char> peek = reader.skip_whitespace();
  if (!peek) return unexpected(reader.error_after_peek(JsonErrorKind::EofWhileParsingValue));
  if (*peek == '"') {
    CMX_ASSIGN_OR_RETURN(std::string word, reader.parse_string());
    auto index = match_word(word, words);
    // match_word knows nothing of the text, so its error carries no position until the reader adds
    // one.
    if (!index) return unexpected(reader.fix_position(std::move(index).error()));
    return EnumHead{*index, false};
  }
  if (*peek != '{') return unexpected(reader.error_after_peek(JsonErrorKind::ExpectedValue));
  // The depth is counted before the brace is consumed, so input nested too deeply is refused while
  // the reader still stands on the brace.
  CMX_TRY(reader.enter_nesting());
  reader.eat();
  peek = reader.skip_whitespace();
  if (!peek) return unexpected(reader.error_after_peek(JsonErrorKind::EofWhileParsingValue));
  // An empty object names no variant. It is tested ahead of the quote test, so `{}` is reported as
  // a missing value and not as a key that is no string.
  if (*peek == '}') return unexpected(reader.error_after_peek(JsonErrorKind::ExpectedValue));
  if (*peek != '"') return unexpected(reader.error_after_peek(JsonErrorKind::KeyMustBeAString));
  CMX_ASSIGN_OR_RETURN(std::string word, reader.parse_string());
  auto index = match_word(word, words);
  if (!index) return unexpected(reader.fix_position(std::move(index).error()));
  CMX_TRY(reader.expect_colon());
  return EnumHead{*index, true};
}

JsonResult<void> read_unit_value(JsonReader& reader) {
  std::optional<char> peek = reader.skip_whitespace();
  if (peek && *peek == 'n') {
    // The peeked n is consumed first, which is why only the remaining three letters are matched.
    // No other JSON literal starts with n, so one byte is enough to choose this path.
    reader.eat();
    return reader.parse_ident("ull");
  }
  return unexpected(reader.peek_invalid_type("unit"));
}

JsonResult<void> finish_enum_object(JsonReader& reader) {
  std::optional<char> peek = reader.skip_whitespace();
  // Balances the enter_nesting made in read_enum_head. It runs before the checks so that the depth
  // is restored on the failing returns as well.
  reader.leave_nesting();
  // Placed before the byte found instead of the closing brace.
  if (!peek) return unexpected(reader.error_here(JsonErrorKind::EofWhileParsingObject));
  // A comma lands here too, which is how `{"a": null, "b": null}` is refused after its first
  // member.
  if (*peek != '}') return unexpected(reader.error_here(JsonErrorKind::ExpectedValue));
  reader.eat();
  return {};
}

JsonResult<size_t> read_word(JsonReader& reader, std::span<const std::string_view> words) {
  CMX_ASSIGN_OR_RETURN(EnumHead head, read_enum_head(reader, words));
  // A plain string is complete once its head is read. For `{"a": null}` the head stops after the
  // colon, so the null and the closing brace still have to be consumed, in that order.
  if (head.braced) {
    CMX_TRY(read_unit_value(reader));
    CMX_TRY(finish_enum_object(reader));
  }
  return head.variant;
}

JsonResult<size_t> word_from_content(const Content& content,
                                     std::span<const std::string_view> words) {
  switch (content.kind()) {
    case Content::Kind::String: return match_word(content.as_string(), words);
    case Content::Kind::Object: {
      const Content::Object& members = content.as_object();
      // Both the empty object and one with two or more members are refused here, which also makes
      // members[0] valid below.
      if (members.size() != 1) {
        return unexpected(invalid_value(describe_map(), "map with a single key"));
      }
      const Content& inner = members[0].value;
      // Worked out before the word is matched but acted on after it, so `{"nosuch": 5}` reports
      // the unknown word and not the wrong payload.
      bool unit = inner.is_null() ||
                  (inner.kind() == Content::Kind::Object && inner.as_object().empty());
      CMX_ASSIGN_OR_RETURN(size_t index, match_word(members[0].key, words));
      if (!unit) return unexpected(invalid_type(describe_content(inner), "unit"));
      return index;
    }
    // These kinds are listed instead of using a default label, so that a compiler can warn here
    // when a kind is added to the enumeration.
    case Content::Kind::Null:
    case Content::Kind::Bool:
    case Content::Kind::Number:
    case Content::Kind::Array: break;
  }
  return unexpected(invalid_type(describe_content(content), "string or map"));
}

JsonResult<size_t> word_from_value(const JsonValue& value, std::span<const std::string_view> words) {
  switch (value.kind()) {
    case JsonValue::Kind::String: return match_word(value.as_string(), words);
    case JsonValue::Kind::Object: {
      const JsonObject& object = value.as_object();
      if (object.size() != 1) {
        return unexpected(invalid_value(describe_map(), "map with a single key"));
      }
      const JsonMember& member = object.members()[0];
      CMX_ASSIGN_OR_RETURN(size_t index, match_word(member.key, words));
      // Stricter than word_from_content: only null counts as a unit, so `{"a": {}}` is refused
      // from a value tree. As there, the word itself is judged first.
      if (!member.value.is_null()) return unexpected(invalid_type(describe_value(member.value), "unit"));
      return index;
    }
    case JsonValue::Kind::Null:
    case JsonValue::Kind::Bool:
    case JsonValue::Kind::Number:
    case JsonValue::Kind::Array: break;
  }
  return unexpected(invalid_type(describe_value(value), "string or map"));
}

// --- internally tagged records ----------------------------------------------------

namespace {

constexpr std::string_view kVariantIdentifier = "variant identifier";

std::string tagged_expected(const TaggedSpec& spec) {
  return "internally tagged enum " + std::string(spec.enum_name);
}

// The "invalid type" of a value that is no tagged record, with what it takes.
JsonError tagged_refusal(JsonError error, const TaggedSpec& spec) {
  error.takes = "an object whose `" + std::string(spec.tag) + "` is " + format_name_list(spec.words) +
                ", with that kind's members";
  return error;
}

// The tag's value from text: a string naming a word.
JsonResult<size_t> read_tag_word(JsonReader& reader, const TaggedSpec& spec) {
  std::optional<char> peek = reader.skip_whitespace();
  if (!peek) return unexpected(reader.error_after_peek(JsonErrorKind::EofWhileParsingValue));
  // From text the tag must be a string even when spec.allow_index is set; numeric tags are taken
  // only by tag_word_from_content.
  if (*peek != '"') return unexpected(reader.peek_invalid_type(kVariantIdentifier));
  CMX_ASSIGN_OR_RETURN(std::string word, reader.parse_string());
  auto index = match_word(word, spec.words);
  if (!index) return unexpected(reader.fix_position(std::move(index).error()));
  return index;
}

JsonResult<size_t> tag_word_from_content(const Content& content, const TaggedSpec& spec) {
  if (content.kind() == Content::Kind::String) return match_word(content.as_string(), spec.words);
  // Only numbers held as U64 can be an index; other number kinds fall through to the invalid type
  // error. With three words, 2 selects the last one, while 3 is refused as an invalid value.
  if (spec.allow_index && content.kind() == Content::Kind::Number &&
      content.as_number().kind() == JsonNumber::Kind::U64) {
    uint64_t index = content.as_number().as_u64();
    if (index >= spec.words.size()) {
      return unexpected(invalid_value(describe_u64(index),
                                      "variant index 0 <= i < " + format_u64(spec.words.size())));
    }
    // The range test above bounds the index by a size_t, so this cast cannot lose bits.
    return static_cast<size_t>(index);
  }
  return unexpected(invalid_type(describe_content(content), kVariantIdentifier));
}

}  // namespace

// In an object the tag may stand anywhere, so members met before it cannot be interpreted yet and
// are buffered in input order. In an array the tag must be the first element. A value of any other
// type is refused without being consumed.
JsonResult<TaggedContent> read_tagged(JsonReader& reader, const TaggedSpec& spec) {
  std::optional<char> peek = reader.skip_whitespace();
  if (!peek) return unexpected(reader.error_after_peek(JsonErrorKind::EofWhileParsingValue));
  if (*peek == '{') {
    return read_in_object(reader, [&]() -> JsonResult<TaggedContent> {
      // Kept optional because 0 is a valid variant: emptiness means that no tag has been seen.
      std::optional<size_t> variant;
      Content::Object rest;
      bool first = true;
      while (true) {
        CMX_ASSIGN_OR_RETURN(bool more, reader.next_member(first));
        if (!more) break;
        CMX_ASSIGN_OR_RETURN(std::string name, reader.read_key());
        if (name == spec.tag) {
          // Only the tag is checked for repeats here. Other repeated names go into `rest` as they
          // are, and read_record over Content refuses those that the variant knows.
          if (variant) return unexpected(duplicate_field(spec.tag));
          CMX_TRY(reader.expect_colon());
          CMX_ASSIGN_OR_RETURN(variant, read_tag_word(reader, spec));
          continue;
        }
        CMX_TRY(reader.expect_colon());
        CMX_ASSIGN_OR_RETURN(Content value, reader.read_content());
        rest.push_back(ContentMember{std::move(name), std::move(value)});
      }
      // Absence can be known only once the whole object has been read, so an error in any other
      // member is reported ahead of a missing tag.
      if (!variant) return unexpected(missing_field(spec.tag));
      return TaggedContent{*variant, Content::object(std::move(rest))};
    });
  }
  if (*peek == '[') {
    return read_in_array(reader, [&]() -> JsonResult<TaggedContent> {
      bool first = true;
      CMX_ASSIGN_OR_RETURN(bool more, reader.next_element(first));
      if (!more) return unexpected(missing_field(spec.tag));
      CMX_ASSIGN_OR_RETURN(size_t variant, read_tag_word(reader, spec));
      Content::Array rest;
      while (true) {
        CMX_ASSIGN_OR_RETURN(more, reader.next_element(first));
        if (!more) break;
        CMX_ASSIGN_OR_RETURN(Content value, reader.read_content());
        rest.push_back(std::move(value));
      }
      return TaggedContent{variant, Content::array(std::move(rest))};
    });
  }
  return unexpected(tagged_refusal(reader.peek_invalid_type(tagged_expected(spec)), spec));
}

JsonResult<TaggedContent> tagged_from_content(const Content& content, const TaggedSpec& spec) {
  switch (content.kind()) {
    case Content::Kind::Object: {
      std::optional<size_t> variant;
      Content::Object rest;
      for (const ContentMember& member : content.as_object()) {
        if (member.key == spec.tag) {
          if (variant) return unexpected(duplicate_field(spec.tag));
          CMX_ASSIGN_OR_RETURN(variant, tag_word_from_content(member.value, spec));
          continue;
        }
        // Copied, not moved, because the source content is const and stays usable by the caller.
        rest.push_back(member);
      }
      if (!variant) return unexpected(missing_field(spec.tag));
      return TaggedContent{*variant, Content::object(std::move(rest))};
    }
    case Content::Kind::Array: {
      const Content::Array& items = content.as_array();
      if (items.empty()) return unexpected(missing_field(spec.tag));
      CMX_ASSIGN_OR_RETURN(size_t variant, tag_word_from_content(items[0], spec));
      // Dropping the tag shifts the rest down by one, so the variant's first field is read from
      // index 0 of the new array. The begin() + 1 relies on the empty case having returned
      // already.
      return TaggedContent{variant, Content::array(Content::Array(items.begin() + 1, items.end()))};
    }
    case Content::Kind::Null:
    case Content::Kind::Bool:
    case Content::Kind::Number:
    case Content::Kind::String: break;
  }
  return unexpected(tagged_refusal(invalid_type(describe_content(content), tagged_expected(spec)), spec));
}

JsonResult<TaggedContent> tagged_from_value(const JsonValue& value, const TaggedSpec& spec) {
  // A tree holds no repeated names and no variant index; its members come in
  // byte order. The rest is built straight from the tree, copied once.
  auto tag_word = [&](const JsonValue& tag) -> JsonResult<size_t> {
    if (tag.kind() != JsonValue::Kind::String) {
      return unexpected(invalid_type(describe_value(tag), kVariantIdentifier));
    }
    return match_word(tag.as_string(), spec.words);
  };
  switch (value.kind()) {
    case JsonValue::Kind::Object: {
      std::optional<size_t> variant;
      Content::Object rest;
      rest.reserve(value.as_object().size());
      for (const JsonMember& member : value.as_object().members()) {
        if (member.key == spec.tag) {
          CMX_ASSIGN_OR_RETURN(variant, tag_word(member.value));
          continue;
        }
        rest.push_back(ContentMember{member.key, content_from_value(member.value)});
      }
      if (!variant) return unexpected(missing_field(spec.tag));
      return TaggedContent{*variant, Content::object(std::move(rest))};
    }
    case JsonValue::Kind::Array: {
      const JsonValue::Array& items = value.as_array();
      if (items.empty()) return unexpected(missing_field(spec.tag));
      CMX_ASSIGN_OR_RETURN(size_t variant, tag_word(items[0]));
      Content::Array rest;
      // The subtraction cannot wrap around to a huge size, since an empty array was refused above.
      rest.reserve(items.size() - 1);
      for (size_t i = 1; i < items.size(); ++i) rest.push_back(content_from_value(items[i]));
      return TaggedContent{variant, Content::array(std::move(rest))};
    }
    case JsonValue::Kind::Null:
    case JsonValue::Kind::Bool:
    case JsonValue::Kind::Number:
    case JsonValue::Kind::String: break;
  }
  return unexpected(tagged_refusal(invalid_type(describe_value(value), tagged_expected(spec)), spec));
}

JsonResult<void> read_unit_variant(const Content& rest) {
  // The tag is already gone from `rest`: an input such as `["a", 5]` arrives as `[5]` and fails
  // with length 1 against 0, while `["a"]` arrives empty and passes.
  if (rest.kind() == Content::Kind::Array && !rest.as_array().empty()) {
    return unexpected(invalid_length(rest.as_array().size(), elements_in_sequence(0)));
  }
  return {};
}

}  // namespace cmx::json
