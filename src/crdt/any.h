// Any: the plain values that Yjs stores in items (JSON-like values plus
// undefined, 64-bit integers and byte buffers) and their lib0 encoding.
// Read next: id.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "crdt/error.h"
#include "crdt/lib0.h"

namespace cmx::crdt {

// Values at this depth or deeper are refused by decoding; the top value is at
// depth 0, the elements of a container one deeper than the container.
inline constexpr size_t kMaxAnyDepth = 64;

// The tag byte that leads each value in the lib0 encoding.
enum AnyTag : uint8_t {
  kTagBuffer = 116,
  kTagArray = 117,
  kTagObject = 118,
  kTagString = 119,
  kTagTrue = 120,
  kTagFalse = 121,
  kTagBigInt = 122,
  kTagFloat64 = 123,
  kTagFloat32 = 124,
  kTagInteger = 125,
  kTagNull = 126,
  kTagUndefined = 127,
};

// Numbers (64-bit floats) and integers (64-bit signed) are distinct kinds.
enum class AnyKind : uint8_t {
  kUndefined,
  kNull,
  kBool,
  kNumber,
  kInteger,
  kString,
  kBuffer,
  kArray,
  kObject,
};

class AnyBlock;

// An immutable value of 16 bytes. Short strings are held inline; longer
// strings, buffers, arrays and objects live in one reference-counted block
// each, shared on copy, so a copy never allocates (and never fails). A
// replica holds one per cell: a decoded cell value's array and the array it
// holds share one allocation, counted on the container's block (see
// AnyBlock::array_holding_array).
class Any {
 public:
  // Builders: the factories take these and move their elements in.
  using Array = std::vector<Any>;
  // Members keep their order: the encoding writes them as given.
  using Member = std::pair<std::string, Any>;
  using Object = std::vector<Member>;
  using Buffer = std::vector<uint8_t>;

  Any() noexcept = default;  // undefined
  Any(const Any& other) noexcept { copy_from(other); }
  Any(Any&& other) noexcept { take_from(other); }
  // The new value is held before the old one is let go: it may live inside
  // the old one's block (an element assigned over its container).
  Any& operator=(const Any& other) noexcept {
    Any held(other);
    release();
    take_from(held);
    return *this;
  }
  Any& operator=(Any&& other) noexcept {
    Any held(std::move(other));
    release();
    take_from(held);
    return *this;
  }
  ~Any() { release(); }

  static Any undefined() { return Any(); }
  static Any null() { return Any(AnyKind::kNull); }
  static Any boolean(bool value) { return with_payload(AnyKind::kBool, value); }
  static Any number(double value) { return with_payload(AnyKind::kNumber, value); }
  static Any integer(int64_t value) { return with_payload(AnyKind::kInteger, value); }
  static Any string(std::string_view value);
  static Any buffer(std::span<const uint8_t> value);
  static Any array(Array values);
  static Any object(Object members);

  AnyKind kind() const { return static_cast<AnyKind>(raw_[kKindByte]); }
  bool is(AnyKind kind) const { return this->kind() == kind; }

  // Accessors require the matching kind. A view lives as long as this value,
  // unassigned: a short string's view points into the value itself.
  bool as_bool() const { return payload<bool>(); }
  double as_number() const { return payload<double>(); }
  int64_t as_integer() const { return payload<int64_t>(); }
  std::string_view as_string() const;
  std::span<const uint8_t> as_buffer() const;
  std::span<const Any> as_array() const;
  std::span<const Member> as_object() const;

  // Values compare as values: kinds must match, numbers compare with ==
  // (NaN equals NaN so that an unchanged value is recognised as such).
  friend bool operator==(const Any& lhs, const Any& rhs);

 private:
  friend class AnyBlock;
  // Bytes 0-7 hold a scalar or the block's address; an inline string fills
  // bytes 0-13 and gives its size in byte 14; byte 15 is the kind.
  static constexpr size_t kInlineText = 14;
  static constexpr size_t kTextSizeByte = 14;
  static constexpr size_t kKindByte = 15;
  // Arrays: bytes 8-11 hold owner_offset().
  static constexpr size_t kOwnerOffsetByte = 8;
  static constexpr uint8_t kInBlock = 0xff;

  explicit Any(AnyKind kind) noexcept { raw_[kKindByte] = static_cast<char>(kind); }
  template <typename T>
  static Any with_payload(AnyKind kind, T value) noexcept {
    Any any(kind);
    std::memcpy(any.raw_, &value, sizeof(T));
    return any;
  }
  template <typename T>
  T payload() const noexcept {
    T value;
    std::memcpy(&value, raw_, sizeof(T));
    return value;
  }
  // The block of a string held out of line, a buffer, an array or an
  // object; null for inline strings, scalars and empty containers.
  AnyBlock* block() const noexcept;
  // The block whose count this value holds: its own, or for an array that
  // lives inside its container's allocation, the container's.
  AnyBlock* counted_block() const noexcept;
  // How far an array's block lies past its container's block (0: it is
  // not inside one).
  uint32_t owner_offset() const noexcept {
    if (kind() != AnyKind::kArray) return 0;
    uint32_t offset;
    std::memcpy(&offset, raw_ + kOwnerOffsetByte, sizeof(offset));
    return offset;
  }
  void copy_from(const Any& other) noexcept;
  void take_from(Any& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof(raw_));
    std::memset(other.raw_, 0, sizeof(other.raw_));
  }
  void release() noexcept;

  // All zero: undefined.
  alignas(8) char raw_[16] = {};
};
static_assert(sizeof(Any) == 16);

// The block behind a long string, a buffer, an array or an object: how many
// values hold it and how many elements (bytes, values or members) follow it.
// Eight bytes: a decoded cell value of two arrays of two takes one
// allocation of 88 (array_holding_array).
class AnyBlock {
 public:
  // A block once held this many times is never freed, so that the count
  // cannot wrap (it would take 48 GiB of values holding one block).
  static constexpr uint32_t kPinned = 0xC0000000u;
  // Elements beyond this many are refused as memory running out.
  static constexpr size_t kMaxSize = UINT32_MAX;
  std::atomic<uint32_t> holders;
  uint32_t size;

  template <typename T>
  T* items() noexcept {
    return reinterpret_cast<T*>(this + 1);
  }
  // A block for `count` elements of `element_size` bytes, held once; its
  // elements are the caller's to build, up to `size` (0 until then).
  static AnyBlock* allocate(size_t count, size_t element_size);
  // A value of `kind` holding the block (which it takes over).
  static Any adopt(AnyKind kind, AnyBlock* block) noexcept;
  // Destroys the built elements of a block of `kind` and frees it.
  static void destroy(AnyKind kind, AnyBlock* block) noexcept;
  // An array of `items` whose element `at` is an array of `inner`, both in
  // one allocation (both spans' values are moved in). The inner array holds
  // no count of its own: every value of it counts on the container, so the
  // allocation lives while either is held.
  static Any array_holding_array(std::span<Any> items, size_t at, std::span<Any> inner);
};
static_assert(sizeof(AnyBlock) == 8);

inline AnyBlock* Any::block() const noexcept {
  switch (kind()) {
    case AnyKind::kString:
      if (static_cast<uint8_t>(raw_[kTextSizeByte]) != kInBlock) return nullptr;
      [[fallthrough]];
    case AnyKind::kBuffer:
    case AnyKind::kArray:
    case AnyKind::kObject:
      return payload<AnyBlock*>();
    default:
      return nullptr;
  }
}

inline AnyBlock* Any::counted_block() const noexcept {
  AnyBlock* own = block();
  const uint32_t offset = owner_offset();
  if (offset == 0) return own;
  return reinterpret_cast<AnyBlock*>(reinterpret_cast<char*>(own) - offset);
}

inline void Any::copy_from(const Any& other) noexcept {
  std::memcpy(raw_, other.raw_, sizeof(raw_));
  AnyBlock* shared = counted_block();
  if (shared != nullptr && shared->holders.fetch_add(1, std::memory_order_relaxed) >= AnyBlock::kPinned) {
    shared->holders.store(AnyBlock::kPinned, std::memory_order_relaxed);
  }
}

inline void Any::release() noexcept {
  AnyBlock* shared = counted_block();
  if (shared != nullptr && shared->holders.load(std::memory_order_relaxed) < AnyBlock::kPinned &&
      shared->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // A container's count is held for an inner array too: it is an array.
    AnyBlock::destroy(kind(), shared);
  }
}

inline std::string_view Any::as_string() const {
  const auto size = static_cast<uint8_t>(raw_[kTextSizeByte]);
  if (size != kInBlock) return std::string_view(raw_, size);
  AnyBlock* shared = payload<AnyBlock*>();
  return std::string_view(shared->items<char>(), shared->size);
}

inline std::span<const uint8_t> Any::as_buffer() const {
  AnyBlock* shared = payload<AnyBlock*>();
  if (shared == nullptr) return {};
  return std::span<const uint8_t>(shared->items<uint8_t>(), shared->size);
}

inline std::span<const Any> Any::as_array() const {
  AnyBlock* shared = payload<AnyBlock*>();
  if (shared == nullptr) return {};
  return std::span<const Any>(shared->items<Any>(), shared->size);
}

inline std::span<const Any::Member> Any::as_object() const {
  AnyBlock* shared = payload<AnyBlock*>();
  if (shared == nullptr) return {};
  return std::span<const Member>(shared->items<Member>(), shared->size);
}

// Writes a value with its lib0 tag. A number is written as an integer (125)
// when it is a safe integer, as a float32 (124) when that holds it exactly,
// else as a float64 (123); negative zero keeps its sign as a float32.
void write_any(Encoder& encoder, const Any& value);

// The bytes write_any takes for a value, counted without writing it.
size_t encoded_any_size(const Any& value);
// The same for a text, and for the head of an array of `count` values,
// without making either value.
size_t encoded_string_size(std::string_view text);
size_t encoded_array_head_size(size_t count);

// Reads one tagged value. Container lengths are checked against the bytes
// left before anything is reserved; nesting beyond kMaxAnyDepth fails.
Result<Any, CrdtError> read_any(Decoder& decoder);
// The same, adding to `encoded` the bytes write_any takes for the value (what
// encoded_any_size answers), counted as it is read.
Result<Any, CrdtError> read_any_counted(Decoder& decoder, size_t& encoded);
// Steps over one tagged value, refusing what read_any refuses.
Result<void, CrdtError> skip_any(Decoder& decoder);

}  // namespace cmx::crdt
