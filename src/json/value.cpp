// JsonValue and Content, the two in-memory JSON forms, their object lookups, conversions and descriptions.
#include "json/value.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "json/error.h"

namespace cmx::json {

// The check is only for finiteness. A whole-number double keeps the F64 kind, so 3.0 stored here
// does not equal the integer 3 from from_u64.
std::optional<JsonNumber> JsonNumber::from_f64(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  return JsonNumber(Kind::F64, 0, 0, value);
}

// Integers beyond 2^53 may round on the way: 9007199254740993 comes back as 9007199254740992. Use
// the accessor for the kind where exact digits matter.
double JsonNumber::to_f64() const {
  switch (kind_) {
    case Kind::U64: return static_cast<double>(u64_);
    case Kind::I64: return static_cast<double>(i64_);
    case Kind::F64: return f64_;
  }
  return f64_;
}

// The kind is compared first, so an integer 1 and a float 1.0 differ. Equal integers cannot land
// in different kinds, because from_i64 stores non-negative values as U64.
bool JsonNumber::operator==(const JsonNumber& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::U64: return u64_ == other.u64_;
    case Kind::I64: return i64_ == other.i64_;
    // Bitwise, so that -0.0 and 0.0 differ.
    case Kind::F64: return f64_ == other.f64_ && std::signbit(f64_) == std::signbit(other.f64_);
  }
  return false;
}

// The special members are defaulted here and not in the class, because JsonValue is still
// incomplete where JsonObject is declared, and copying or destroying the member vector needs the
// complete type.
JsonObject::JsonObject() = default;
JsonObject::JsonObject(const JsonObject&) = default;
JsonObject::JsonObject(JsonObject&&) noexcept = default;
JsonObject& JsonObject::operator=(const JsonObject&) = default;
JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;
JsonObject::~JsonObject() = default;

namespace {

// std::string_view compares chars as unsigned bytes, so a key starting with byte 0xC3 sorts after
// "z" (0x7A). This order must agree with the sort in from_document_order, or the binary searches
// below would miss keys.
bool key_less(const JsonMember& member, std::string_view key) {
  return std::string_view(member.key) < key;
}

}  // namespace

// Inserting at the lower bound keeps the members sorted and unique, which find and take rely on.
// Each new key shifts the members after it, so from_document_order is the cheaper way to build a
// large object.
void JsonObject::insert(std::string key, JsonValue value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), key_less);
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return;
  }
  // The key is moved only here, after the search and the comparison that still read it.
  members_.insert(it, JsonMember{std::move(key), std::move(value)});
}

// The pointer refers into the member vector, so a later insert, take or take_members on this
// object can leave it dangling.
const JsonValue* JsonObject::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  if (it == members_.end() || it->key != key) return nullptr;
  return &it->value;
}

std::optional<JsonValue> JsonObject::take(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  if (it == members_.end() || it->key != key) return std::nullopt;
  // The value has to leave its slot before erase, which moves the later members down over it.
  JsonValue value = std::move(it->value);
  members_.erase(it);
  return value;
}

std::vector<JsonMember> JsonObject::take_members() {
  std::vector<JsonMember> members = std::move(members_);
  // Clearing makes the empty state explicit instead of leaning on what a moved-from vector holds.
  members_.clear();
  return members;
}

// Both sides are sorted with one member per key, so comparing the vectors in order gives equality
// that does not depend on the order of insertion.
bool JsonObject::operator==(const JsonObject& other) const { return members_ == other.members_; }

// Sorts by key, then folds equal neighbours into one. For b:1, a:2, b:3 the sort gives a:2, b:1,
// b:3 and the fold leaves a:2, b:3.
JsonObject JsonObject::from_document_order(std::vector<JsonMember> members) {
  // Stable, so that among equal keys document order survives and the last
  // one can be kept. Records are small: insertion sort avoids stable_sort's
  // buffer for them.
  auto less = [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; };
  constexpr size_t kInsertionSortMax = 16;
  if (members.size() <= kInsertionSortMax) {
    for (size_t i = 1; i < members.size(); ++i) {
      // The comparison is strict, so a member equal to its predecessor stays behind it; that keeps
      // this sort stable. Input already in order is passed over without a move.
      if (!less(members[i], members[i - 1])) continue;
      JsonMember moving = std::move(members[i]);
      size_t j = i;
      while (j > 0 && less(moving, members[j - 1])) {
        members[j] = std::move(members[j - 1]);
        --j;
      }
      members[j] = std::move(moving);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), less);
  }
  JsonObject object;
  object.members_.reserve(members.size());
  for (auto& member : members) {
    // Equal keys are adjacent after the sort, so looking at the last kept member finds every
    // repeat. Overwriting its value lets the later one win.
    if (!object.members_.empty() && object.members_.back().key == member.key) {
      object.members_.back().value = std::move(member.value);
    } else {
      object.members_.push_back(std::move(member));
    }
  }
  return object;
}

// JSON has no spelling for a non-finite number, so the absent result becomes null and the caller
// sees no error.
JsonValue JsonValue::f64(double value) {
  auto number = JsonNumber::from_f64(value);
  if (!number) return JsonValue();
  return JsonValue(*number);
}

Content Content::array(Array value) {
  Content content;
  // Alternative 4 of the variant is the array. kind() casts the variant index straight to Kind, so
  // the alternatives and the enumerators must keep the same order.
  content.data_.emplace<4>(std::move(value));
  return content;
}

Content Content::object(Object value) {
  Content content;
  content.data_.emplace<5>(std::move(value));
  return content;
}

// Copies the whole tree, recursing once per nesting level. Repeated keys cannot appear in the
// result, since the source object holds one member per key.
Content content_from_value(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: return Content();
    case JsonValue::Kind::Bool: return Content(value.as_bool());
    case JsonValue::Kind::Number: return Content(value.as_number());
    case JsonValue::Kind::String: return Content(value.as_string());
    case JsonValue::Kind::Array: {
      Content::Array items;
      items.reserve(value.as_array().size());
      for (const auto& item : value.as_array()) items.push_back(content_from_value(item));
      return Content::array(std::move(items));
    }
    case JsonValue::Kind::Object: {
      Content::Object members;
      members.reserve(value.as_object().size());
      for (const auto& member : value.as_object().members()) {
        members.push_back(ContentMember{member.key, content_from_value(member.value)});
      }
      return Content::object(std::move(members));
    }
  }
  return Content();
}

// Consumes the source: strings are moved out, an object is left empty, and an array keeps its
// length but holds elements that have been consumed in turn.
Content content_from_value(JsonValue&& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: return Content();
    case JsonValue::Kind::Bool: return Content(value.as_bool());
    case JsonValue::Kind::Number: return Content(value.as_number());
    case JsonValue::Kind::String: return Content(std::move(value.as_string()));
    case JsonValue::Kind::Array: {
      Content::Array items;
      items.reserve(value.as_array().size());
      // Without std::move the named item would bind to the copying overload, and everything below
      // it would be copied.
      for (JsonValue& item : value.as_array()) items.push_back(content_from_value(std::move(item)));
      return Content::array(std::move(items));
    }
    case JsonValue::Kind::Object: {
      // members() gives only const access, so the members must be taken out of the object before
      // their keys and values can be moved.
      std::vector<JsonMember> taken = value.as_object().take_members();
      Content::Object members;
      members.reserve(taken.size());
      for (JsonMember& member : taken) {
        members.push_back(ContentMember{std::move(member.key), content_from_value(std::move(member.value))});
      }
      return Content::object(std::move(members));
    }
  }
  return Content();
}

// The accessor has to match the kind, because the as_ functions return their field unchecked:
// as_u64() on a negative number gives 0.
std::string describe_number(const JsonNumber& number) {
  switch (number.kind()) {
    case JsonNumber::Kind::U64: return describe_u64(number.as_u64());
    case JsonNumber::Kind::I64: return describe_i64(number.as_i64());
    case JsonNumber::Kind::F64: return describe_f64(number.as_f64());
  }
  return {};
}

// Scalars are described with their value; arrays and objects only by their type.
std::string describe_value(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: return describe_null();
    case JsonValue::Kind::Bool: return describe_bool(value.as_bool());
    case JsonValue::Kind::Number: return describe_number(value.as_number());
    case JsonValue::Kind::String: return describe_string(value.as_string());
    case JsonValue::Kind::Array: return describe_sequence();
    case JsonValue::Kind::Object: return describe_map();
  }
  return {};
}

// Uses the same helpers as describe_value, so a message reads the same for either in-memory form.
std::string describe_content(const Content& value) {
  switch (value.kind()) {
    case Content::Kind::Null: return describe_null();
    case Content::Kind::Bool: return describe_bool(value.as_bool());
    case Content::Kind::Number: return describe_number(value.as_number());
    case Content::Kind::String: return describe_string(value.as_string());
    case Content::Kind::Array: return describe_sequence();
    case Content::Kind::Object: return describe_map();
  }
  return {};
}

namespace {

// Shared check behind the unsigned conversions; expected is the type name put into the message.
JsonResult<uint64_t> unsigned_in_range(const JsonNumber& number, uint64_t max,
                                       std::string_view expected) {
  switch (number.kind()) {
    case JsonNumber::Kind::U64:
      // The limit itself is accepted: for u16, 65535 passes and 65536 is an invalid value.
      if (number.as_u64() > max) return unexpected(invalid_value(describe_number(number), expected));
      return number.as_u64();
    // The I64 kind holds only negative numbers, so no comparison is needed to refuse it.
    case JsonNumber::Kind::I64: return unexpected(invalid_value(describe_number(number), expected));
    case JsonNumber::Kind::F64: break;
  }
  // Only floats get here. They are refused by type even when whole, so 3.0 does not convert to 3.
  return unexpected(invalid_type(describe_number(number), expected));
}

}  // namespace

JsonResult<uint32_t> number_to_u32(const JsonNumber& number) {
  CMX_ASSIGN_OR_RETURN(uint64_t value,
                       unsigned_in_range(number, std::numeric_limits<uint32_t>::max(), "u32"));
  // The value is at most the u32 maximum here, so the narrowing cast loses nothing; the u16 and u8
  // versions below work the same way.
  return static_cast<uint32_t>(value);
}

JsonResult<uint16_t> number_to_u16(const JsonNumber& number) {
  CMX_ASSIGN_OR_RETURN(uint64_t value,
                       unsigned_in_range(number, std::numeric_limits<uint16_t>::max(), "u16"));
  return static_cast<uint16_t>(value);
}

JsonResult<uint8_t> number_to_u8(const JsonNumber& number) {
  CMX_ASSIGN_OR_RETURN(uint64_t value,
                       unsigned_in_range(number, std::numeric_limits<uint8_t>::max(), "u8"));
  return static_cast<uint8_t>(value);
}

JsonResult<uint64_t> number_to_u64(const JsonNumber& number) {
  // The limit is the full range of the type, so only negative numbers and floats can fail.
  return unsigned_in_range(number, std::numeric_limits<uint64_t>::max(), "u64");
}

JsonResult<int64_t> number_to_i64(const JsonNumber& number) {
  switch (number.kind()) {
    case JsonNumber::Kind::U64:
      // The comparison is done in unsigned form before the cast. 9223372036854775807 passes, while
      // 9223372036854775808 is refused instead of turning negative.
      if (number.as_u64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return unexpected(invalid_value(describe_number(number), "i64"));
      }
      return static_cast<int64_t>(number.as_u64());
    case JsonNumber::Kind::I64: return number.as_i64();
    case JsonNumber::Kind::F64: break;
  }
  return unexpected(invalid_type(describe_number(number), "i64"));
}

}  // namespace cmx::json
