// Any values and their lib0 encoding; both directions walk with an explicit
// stack so that nesting never deepens the call stack.
#include "crdt/any.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>

#include "absl/container/inlined_vector.h"

namespace cmx::crdt {

namespace {

constexpr double kMaxSafeInteger = 9007199254740991.0;

// Within the safe range the conversion truncates as trunc would, without
// the library call (a paste sizes 10^5 numbers).
bool is_safe_integer(double value) {
  return std::fabs(value) <= kMaxSafeInteger && static_cast<double>(static_cast<int64_t>(value)) == value &&
         !(value == 0 && std::signbit(value));
}

void write_number(Encoder& encoder, double value) {
  if (is_safe_integer(value)) {
    encoder.write_u8(kTagInteger);
    encoder.write_var_int(static_cast<int64_t>(value));
  } else if (static_cast<double>(static_cast<float>(value)) == value) {
    encoder.write_u8(kTagFloat32);
    encoder.write_f32(static_cast<float>(value));
  } else {
    encoder.write_u8(kTagFloat64);
    encoder.write_f64(value);
  }
}

size_t var_uint_size(uint64_t value) {
  size_t count = 1;
  for (; value > 0x7f; value >>= 7) ++count;
  return count;
}

// As write_var_int writes it: six bits in the first byte, then seven a byte.
size_t var_int_size(int64_t value) {
  uint64_t magnitude = value < 0 ? (~static_cast<uint64_t>(value) + 1) : static_cast<uint64_t>(value);
  size_t count = 1;
  for (magnitude >>= 6; magnitude > 0; magnitude >>= 7) ++count;
  return count;
}

// As write_number picks the tag.
size_t number_size(double value) {
  if (is_safe_integer(value)) return 1 + var_int_size(static_cast<int64_t>(value));
  if (static_cast<double>(static_cast<float>(value)) == value) return 5;
  return 9;
}

bool scalar_equal(const Any& lhs, const Any& rhs) {
  switch (lhs.kind()) {
    case AnyKind::kUndefined:
    case AnyKind::kNull:
      return true;
    case AnyKind::kBool:
      return lhs.as_bool() == rhs.as_bool();
    case AnyKind::kNumber:
      return lhs.as_number() == rhs.as_number() ||
             (std::isnan(lhs.as_number()) && std::isnan(rhs.as_number()));
    case AnyKind::kInteger:
      return lhs.as_integer() == rhs.as_integer();
    case AnyKind::kString:
      return lhs.as_string() == rhs.as_string();
    case AnyKind::kBuffer:
      return std::ranges::equal(lhs.as_buffer(), rhs.as_buffer());
    case AnyKind::kArray:
      return lhs.as_array().size() == rhs.as_array().size();
    case AnyKind::kObject:
      return lhs.as_object().size() == rhs.as_object().size();
  }
  return false;
}

}  // namespace

AnyBlock* AnyBlock::allocate(size_t count, size_t element_size) {
  if (count > AnyBlock::kMaxSize) throw std::bad_alloc();
  auto* block = static_cast<AnyBlock*>(::operator new(sizeof(AnyBlock) + count * element_size));
  new (&block->holders) std::atomic<uint32_t>(1);
  block->size = 0;
  return block;
}

Any AnyBlock::adopt(AnyKind kind, AnyBlock* block) noexcept {
  Any value = Any::with_payload(kind, block);
  if (kind == AnyKind::kString) value.raw_[Any::kTextSizeByte] = static_cast<char>(Any::kInBlock);
  return value;
}

void AnyBlock::destroy(AnyKind kind, AnyBlock* block) noexcept {
  if (kind == AnyKind::kArray) {
    for (Any& item : std::span<Any>(block->items<Any>(), block->size)) {
      // An inner array in this allocation holds no count of its own: its
      // elements go with it, and nothing is released for it.
      if (item.owner_offset() != 0 && item.counted_block() == block) {
        AnyBlock* inner = item.block();
        std::destroy_n(inner->items<Any>(), inner->size);
        inner->holders.~atomic();
        std::memset(item.raw_, 0, sizeof(item.raw_));
      } else {
        item.~Any();
      }
    }
  } else if (kind == AnyKind::kObject) {
    std::destroy_n(block->items<Any::Member>(), block->size);
  }
  block->holders.~atomic();
  ::operator delete(block);
}

Any AnyBlock::array_holding_array(std::span<Any> items, size_t at, std::span<Any> inner) {
  const size_t inner_at = sizeof(AnyBlock) + items.size() * sizeof(Any);
  auto* outer = static_cast<AnyBlock*>(::operator new(inner_at + sizeof(AnyBlock) + inner.size() * sizeof(Any)));
  auto* nested = reinterpret_cast<AnyBlock*>(reinterpret_cast<char*>(outer) + inner_at);
  new (&outer->holders) std::atomic<uint32_t>(1);
  outer->size = static_cast<uint32_t>(items.size());
  new (&nested->holders) std::atomic<uint32_t>(0);
  nested->size = static_cast<uint32_t>(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) new (nested->items<Any>() + i) Any(std::move(inner[i]));
  Any held = AnyBlock::adopt(AnyKind::kArray, nested);
  const auto offset = static_cast<uint32_t>(inner_at);
  std::memcpy(held.raw_ + Any::kOwnerOffsetByte, &offset, sizeof(offset));
  for (size_t i = 0; i < items.size(); ++i) {
    new (outer->items<Any>() + i) Any(i == at ? std::move(held) : std::move(items[i]));
  }
  return AnyBlock::adopt(AnyKind::kArray, outer);
}

namespace {

// Fills a new block element by element; a block dropped unfinished (an
// error, or memory running out midway) destroys what it holds.
template <typename T>
class BlockFiller {
 public:
  BlockFiller() = default;
  explicit BlockFiller(size_t count) : block_(count == 0 ? nullptr : AnyBlock::allocate(count, sizeof(T))) {}
  BlockFiller(BlockFiller&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  BlockFiller& operator=(BlockFiller&& other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~BlockFiller() {
    if (block_ != nullptr) AnyBlock::destroy(kKind, block_);
  }
  template <typename... Args>
  void emplace(Args&&... args) {
    new (block_->items<T>() + block_->size) T(std::forward<Args>(args)...);
    ++block_->size;
  }
  Any finish() && { return AnyBlock::adopt(kKind, std::exchange(block_, nullptr)); }

 private:
  static constexpr AnyKind kKind = std::is_same_v<T, Any> ? AnyKind::kArray : AnyKind::kObject;
  AnyBlock* block_ = nullptr;
};

}  // namespace

Any Any::string(std::string_view value) {
  Any any(AnyKind::kString);
  if (value.size() <= kInlineText) {
    std::memcpy(any.raw_, value.data(), value.size());
    any.raw_[kTextSizeByte] = static_cast<char>(value.size());
    return any;
  }
  AnyBlock* block = AnyBlock::allocate(value.size(), 1);
  std::memcpy(block->items<char>(), value.data(), value.size());
  block->size = static_cast<uint32_t>(value.size());
  return AnyBlock::adopt(AnyKind::kString, block);
}

Any Any::buffer(std::span<const uint8_t> value) {
  if (value.empty()) return Any(AnyKind::kBuffer);
  AnyBlock* block = AnyBlock::allocate(value.size(), 1);
  std::memcpy(block->items<uint8_t>(), value.data(), value.size());
  block->size = static_cast<uint32_t>(value.size());
  return AnyBlock::adopt(AnyKind::kBuffer, block);
}

Any Any::array(Array values) {
  if (values.empty()) return Any(AnyKind::kArray);
  AnyBlock* block = AnyBlock::allocate(values.size(), sizeof(Any));
  std::uninitialized_move(values.begin(), values.end(), block->items<Any>());
  block->size = static_cast<uint32_t>(values.size());
  return AnyBlock::adopt(AnyKind::kArray, block);
}

Any Any::object(Object members) {
  if (members.empty()) return Any(AnyKind::kObject);
  AnyBlock* block = AnyBlock::allocate(members.size(), sizeof(Member));
  // Moving a member cannot fail: its string and value move without allocating.
  std::uninitialized_move(members.begin(), members.end(), block->items<Member>());
  block->size = static_cast<uint32_t>(members.size());
  return AnyBlock::adopt(AnyKind::kObject, block);
}

bool operator==(const Any& lhs, const Any& rhs) {
  std::vector<std::pair<const Any*, const Any*>> pending{{&lhs, &rhs}};
  while (!pending.empty()) {
    auto [a, b] = pending.back();
    pending.pop_back();
    if (a->kind() != b->kind() || !scalar_equal(*a, *b)) return false;
    if (a->is(AnyKind::kArray)) {
      const auto& xs = a->as_array();
      const auto& ys = b->as_array();
      for (size_t idx = 0; idx < xs.size(); ++idx) pending.emplace_back(&xs[idx], &ys[idx]);
    } else if (a->is(AnyKind::kObject)) {
      const auto& xs = a->as_object();
      const auto& ys = b->as_object();
      for (size_t idx = 0; idx < xs.size(); ++idx) {
        if (xs[idx].first != ys[idx].first) return false;
        pending.emplace_back(&xs[idx].second, &ys[idx].second);
      }
    }
  }
  return true;
}

namespace {

// Writes a value that is not a container; returns false for containers.
bool write_scalar(Encoder& encoder, const Any& value) {
  switch (value.kind()) {
    case AnyKind::kUndefined:
      encoder.write_u8(kTagUndefined);
      return true;
    case AnyKind::kNull:
      encoder.write_u8(kTagNull);
      return true;
    case AnyKind::kBool:
      encoder.write_u8(value.as_bool() ? kTagTrue : kTagFalse);
      return true;
    case AnyKind::kNumber:
      write_number(encoder, value.as_number());
      return true;
    case AnyKind::kInteger:
      encoder.write_u8(kTagBigInt);
      encoder.write_i64(value.as_integer());
      return true;
    case AnyKind::kString:
      encoder.write_u8(kTagString);
      encoder.write_string(value.as_string());
      return true;
    case AnyKind::kBuffer:
      encoder.write_u8(kTagBuffer);
      encoder.write_var_bytes(value.as_buffer());
      return true;
    case AnyKind::kArray:
    case AnyKind::kObject:
      return false;
  }
  return false;
}

}  // namespace

void write_any(Encoder& encoder, const Any& root) {
  // Plain values, by far the most common, need no stack.
  if (write_scalar(encoder, root)) return;
  // A task is a value to write, or (when `key` is set) an object key.
  struct Task {
    const Any* value;
    const std::string* key;
  };
  // Cell values nest two deep: their tasks stay out of the heap.
  absl::InlinedVector<Task, 8> tasks{{&root, nullptr}};
  while (!tasks.empty()) {
    Task task = tasks.back();
    tasks.pop_back();
    if (task.key != nullptr) {
      encoder.write_string(*task.key);
      continue;
    }
    const Any& value = *task.value;
    if (write_scalar(encoder, value)) continue;
    switch (value.kind()) {
      case AnyKind::kArray: {
        const auto& items = value.as_array();
        encoder.write_u8(kTagArray);
        encoder.write_var_uint(items.size());
        for (size_t idx = items.size(); idx-- > 0;) tasks.push_back({&items[idx], nullptr});
        break;
      }
      case AnyKind::kObject: {
        const auto& members = value.as_object();
        encoder.write_u8(kTagObject);
        encoder.write_var_uint(members.size());
        for (size_t idx = members.size(); idx-- > 0;) {
          tasks.push_back({&members[idx].second, nullptr});
          tasks.push_back({nullptr, &members[idx].first});
        }
        break;
      }
      default:
        break;
    }
  }
}

namespace {

// Any depth, without recursion: values built here may nest without bound.
size_t stacked_size(const Any& root) {
  size_t size = 0;
  absl::InlinedVector<const Any*, 8> pending{&root};
  while (!pending.empty()) {
    const Any& value = *pending.back();
    pending.pop_back();
    switch (value.kind()) {
      case AnyKind::kUndefined:
      case AnyKind::kNull:
      case AnyKind::kBool:
        size += 1;
        break;
      case AnyKind::kNumber:
        size += number_size(value.as_number());
        break;
      case AnyKind::kInteger:
        size += 9;
        break;
      case AnyKind::kString:
        size += 1 + var_uint_size(value.as_string().size()) + value.as_string().size();
        break;
      case AnyKind::kBuffer:
        size += 1 + var_uint_size(value.as_buffer().size()) + value.as_buffer().size();
        break;
      case AnyKind::kArray: {
        const auto& items = value.as_array();
        size += 1 + var_uint_size(items.size());
        for (const Any& item : items) pending.push_back(&item);
        break;
      }
      case AnyKind::kObject: {
        const auto& members = value.as_object();
        size += 1 + var_uint_size(members.size());
        for (const auto& [key, member] : members) {
          size += var_uint_size(key.size()) + key.size();
          pending.push_back(&member);
        }
        break;
      }
    }
  }
  return size;
}

// A paste sizes 10^5 cell contents, which nest two deep: the first levels
// by recursion, anything deeper by the stack.
constexpr size_t kShallowDepth = 3;

size_t shallow_size(const Any& value, size_t depth) {
  switch (value.kind()) {
    case AnyKind::kUndefined:
    case AnyKind::kNull:
    case AnyKind::kBool:
      return 1;
    case AnyKind::kNumber:
      return number_size(value.as_number());
    case AnyKind::kInteger:
      return 9;
    case AnyKind::kString:
      return 1 + var_uint_size(value.as_string().size()) + value.as_string().size();
    case AnyKind::kBuffer:
      return 1 + var_uint_size(value.as_buffer().size()) + value.as_buffer().size();
    case AnyKind::kArray: {
      const auto& items = value.as_array();
      size_t size = 1 + var_uint_size(items.size());
      for (const Any& item : items) {
        size += depth + 1 < kShallowDepth ? shallow_size(item, depth + 1) : stacked_size(item);
      }
      return size;
    }
    case AnyKind::kObject: {
      const auto& members = value.as_object();
      size_t size = 1 + var_uint_size(members.size());
      for (const auto& [key, member] : members) {
        size += var_uint_size(key.size()) + key.size();
        size += depth + 1 < kShallowDepth ? shallow_size(member, depth + 1) : stacked_size(member);
      }
      return size;
    }
  }
  return 0;
}

}  // namespace

size_t encoded_any_size(const Any& root) { return shallow_size(root, 0); }

namespace {

// A value of a tag other than an array or object.
Result<Any, CrdtError> read_scalar(Decoder& decoder, uint8_t tag) {
  switch (tag) {
    case kTagUndefined:
      return Any();
    case kTagNull:
      return Any::null();
    case kTagInteger: {
      CMX_ASSIGN_OR_RETURN(double number, decoder.read_var_int_number());
      return Any::number(number);
    }
    case kTagFloat32: {
      CMX_ASSIGN_OR_RETURN(float number, decoder.read_f32());
      return Any::number(number);
    }
    case kTagFloat64: {
      CMX_ASSIGN_OR_RETURN(double number, decoder.read_f64());
      return Any::number(number);
    }
    case kTagBigInt: {
      CMX_ASSIGN_OR_RETURN(int64_t number, decoder.read_i64());
      return Any::integer(number);
    }
    case kTagFalse:
      return Any::boolean(false);
    case kTagTrue:
      return Any::boolean(true);
    case kTagString: {
      CMX_ASSIGN_OR_RETURN(std::string_view text, decoder.read_string_view());
      return Any::string(text);
    }
    case kTagBuffer: {
      CMX_ASSIGN_OR_RETURN(auto bytes, decoder.read_var_bytes());
      return Any::buffer(bytes);
    }
    default:
      return unexpected(CrdtError{CrdtErrorKind::kUnexpectedValue});
  }
}

// The bytes write_any takes for a scalar.
size_t scalar_size(const Any& value) {
  return value.is(AnyKind::kNumber) ? number_size(value.as_number()) : shallow_size(value, 0);
}

// A scalar, or an array of scalars and arrays of scalars, read with the
// same length checks as read_any; none for any other value or any fault.
// `claimed`: the bytes that the enclosing arrays' later elements need.
// `encoded` gains the bytes write_any takes for the value, counted while its
// parts are at hand rather than by a second walk over its blocks.
std::optional<Any> read_shallow(Decoder& decoder, size_t& encoded, uint64_t claimed = 0, int depth = 0) {
  constexpr int kArrayLevels = 2;
  auto tag = decoder.read_u8();
  if (!tag || *tag == kTagObject || (*tag == kTagArray && depth >= kArrayLevels)) return std::nullopt;
  if (*tag != kTagArray) {
    auto value = read_scalar(decoder, *tag);
    if (!value) return std::nullopt;
    encoded += scalar_size(*value);
    return std::move(*value);
  }
  auto length = decoder.read_var_uint();
  if (!length) return std::nullopt;
  const uint64_t free = decoder.remaining() - std::min<uint64_t>(claimed, decoder.remaining());
  if (*length > free) return std::nullopt;
  encoded += 1 + var_uint_size(*length);
  if (*length == 0) return Any::array({});
  BlockFiller<Any> items(*length);
  for (uint64_t left = *length; left > 0; --left) {
    auto item = read_shallow(decoder, encoded, claimed + left - 1, depth + 1);
    if (!item) return std::nullopt;
    items.emplace(std::move(*item));
  }
  return std::move(items).finish();
}

// Up to eight values built in place, to be moved into the block they end
// in: only those built and not moved out are destroyed.
class CellSlots {
 public:
  static constexpr size_t kCapacity = 8;
  CellSlots() = default;
  CellSlots(const CellSlots&) = delete;
  CellSlots& operator=(const CellSlots&) = delete;
  ~CellSlots() { std::destroy_n(data(), size_); }
  Any* data() noexcept { return std::launder(reinterpret_cast<Any*>(raw_)); }
  size_t size() const noexcept { return size_; }
  void push(Any&& value) noexcept {
    new (data() + size_) Any(std::move(value));
    ++size_;
  }
  // A value made in its slot, leaving no temporary to release.
  template <typename Make>
  void make(Make&& made) noexcept {
    new (data() + size_) Any(made());
    ++size_;
  }
  std::span<Any> span() noexcept { return {data(), size_}; }
  // The values were moved out: what is left holds nothing.
  void moved_out() noexcept { size_ = 0; }

 private:
  alignas(Any) unsigned char raw_[kCapacity * sizeof(Any)];
  size_t size_ = 0;
};

// A number of the kinds cells hold, read, sized (as write_any writes it)
// and kept without the general scalar path: a paste reads 10^5 of them.
enum class CellNumber : uint8_t { kOther, kKept, kFailed };
CellNumber read_cell_number(Decoder& decoder, uint8_t tag, size_t& encoded, CellSlots& into) {
  double number;
  if (tag == kTagFloat64) {
    auto read = decoder.read_f64();
    if (!read) return CellNumber::kFailed;
    number = *read;
  } else if (tag == kTagFloat32) {
    auto read = decoder.read_f32();
    if (!read) return CellNumber::kFailed;
    number = *read;
  } else if (tag == kTagInteger) {
    auto read = decoder.read_var_int_number();
    if (!read) return CellNumber::kFailed;
    number = *read;
  } else {
    return CellNumber::kOther;
  }
  encoded += number_size(number);
  into.push(Any::number(number));
  return CellNumber::kKept;
}

// A cell value in its most common form, read straight from the bytes: an
// array of up to eight scalars of the kinds below (numbers, BigInts,
// short ASCII strings, booleans, null, undefined), one of them an array of
// up to eight such scalars. Anything else, or anything that would need a
// check (a longer varint or string, text beyond ASCII, bytes running out),
// gives none and is read by read_cell_value, which answers for every input:
// what is read here is what it would read, counted as it counts.
class CellBytes {
 public:
  explicit CellBytes(std::span<const uint8_t> bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  size_t taken(std::span<const uint8_t> bytes) const { return static_cast<size_t>(at_ - bytes.data()); }

  // The length of an array of 1 to 8 elements after its tag.
  bool array(size_t& length) {
    if (end_ - at_ < 2 || at_[0] != kTagArray || at_[1] == 0 || at_[1] > CellSlots::kCapacity) return false;
    length = at_[1];
    at_ += 2;
    return true;
  }
  bool array_next() const { return at_ < end_ && *at_ == kTagArray; }

  bool scalar(CellSlots& into, size_t& encoded) {
    if (at_ >= end_) return false;
    const uint8_t tag = *at_++;
    switch (tag) {
      case kTagInteger: {
        if (at_ >= end_ || *at_ >= 0x80) return false;
        const uint8_t first = *at_++;
        const auto magnitude = static_cast<double>(first & 0x3f);
        return number((first & 0x40) != 0 ? -magnitude : magnitude, into, encoded);
      }
      case kTagFloat32: {
        uint32_t bits;
        if (!load(bits)) return false;
        return number(std::bit_cast<float>(bits), into, encoded);
      }
      case kTagFloat64: {
        uint64_t bits;
        if (!load(bits)) return false;
        return number(std::bit_cast<double>(bits), into, encoded);
      }
      case kTagBigInt: {
        uint64_t bits;
        if (!load(bits)) return false;
        into.push(Any::integer(static_cast<int64_t>(bits)));
        encoded += 9;
        return true;
      }
      case kTagString: {
        if (at_ >= end_ || *at_ >= 0x80 || static_cast<size_t>(end_ - at_) <= *at_) return false;
        const size_t size = *at_++;
        for (size_t i = 0; i < size; ++i) {
          if (at_[i] >= 0x80) return false;
        }
        into.push(Any::string(std::string_view(reinterpret_cast<const char*>(at_), size)));
        at_ += size;
        encoded += 2 + size;
        return true;
      }
      case kTagTrue:
      case kTagFalse:
        into.push(Any::boolean(tag == kTagTrue));
        encoded += 1;
        return true;
      case kTagNull:
        into.push(Any::null());
        encoded += 1;
        return true;
      case kTagUndefined:
        into.push(Any());
        encoded += 1;
        return true;
      default:
        return false;
    }
  }

 private:
  // A big-endian word.
  template <typename Word>
  bool load(Word& out) {
    if (static_cast<size_t>(end_ - at_) < sizeof(Word)) return false;
    std::memcpy(&out, at_, sizeof(Word));
    at_ += sizeof(Word);
    if constexpr (std::endian::native == std::endian::little) {
      if constexpr (sizeof(Word) == 4) out = __builtin_bswap32(out);
      else out = __builtin_bswap64(out);
    }
    return true;
  }
  static bool number(double value, CellSlots& into, size_t& encoded) {
    into.make([value] { return Any::number(value); });
    encoded += number_size(value);
    return true;
  }

  const uint8_t* at_;
  const uint8_t* end_;
};

std::optional<Any> read_common_cell_value(Decoder& decoder, size_t& encoded) {
  const std::span<const uint8_t> bytes = decoder.unread();
  CellBytes in(bytes);
  size_t length = 0;
  if (!in.array(length)) return std::nullopt;
  size_t counted = 2;
  CellSlots items;
  CellSlots inner;
  size_t inner_at = CellSlots::kCapacity;
  for (size_t i = 0; i < length; ++i) {
    if (in.array_next()) {
      size_t inner_length = 0;
      if (inner_at != CellSlots::kCapacity || !in.array(inner_length)) return std::nullopt;
      counted += 2;
      for (size_t k = 0; k < inner_length; ++k) {
        if (!in.scalar(inner, counted)) return std::nullopt;
      }
      inner_at = items.size();
      items.push(Any());
    } else if (!in.scalar(items, counted)) {
      return std::nullopt;
    }
  }
  Any value;
  if (inner_at == CellSlots::kCapacity) {
    BlockFiller<Any> filled(items.size());
    for (Any& item : items.span()) filled.emplace(std::move(item));
    value = std::move(filled).finish();
  } else {
    value = AnyBlock::array_holding_array(items.span(), inner_at, inner.span());
  }
  items.moved_out();
  inner.moved_out();
  decoder.step(in.taken(bytes));
  encoded += counted;
  return value;
}

// A cell's value: an array of a few scalars and arrays of scalars, whose
// first inner array shares its container's allocation (a paste decodes 10^5
// of them). None for any other shape or any fault, with the same length
// checks as read_shallow.
std::optional<Any> read_cell_value(Decoder& decoder, size_t& encoded) {
  constexpr size_t kMostItems = CellSlots::kCapacity;
  auto tag = decoder.read_u8();
  if (!tag || *tag != kTagArray) return std::nullopt;
  auto length = decoder.read_var_uint();
  if (!length || *length == 0 || *length > kMostItems || *length > decoder.remaining()) return std::nullopt;
  size_t counted = 1 + var_uint_size(*length);
  CellSlots items;
  CellSlots inner;
  size_t inner_at = kMostItems;
  for (uint64_t left = *length; left > 0; --left) {
    const uint64_t claimed = left - 1;
    Decoder probe = decoder;
    auto element_tag = probe.read_u8();
    if (!element_tag) return std::nullopt;
    if (*element_tag != kTagArray && *element_tag != kTagObject) {
      // A scalar, as read_shallow reads it at this depth.
      const CellNumber number = read_cell_number(probe, *element_tag, counted, items);
      if (number == CellNumber::kFailed) return std::nullopt;
      if (number == CellNumber::kOther) {
        auto value = read_scalar(probe, *element_tag);
        if (!value) return std::nullopt;
        counted += scalar_size(*value);
        items.push(std::move(*value));
      }
      decoder = probe;
      continue;
    }
    if (*element_tag == kTagArray && inner_at == kMostItems) {
      auto inner_length = probe.read_var_uint();
      if (!inner_length) return std::nullopt;
      const uint64_t free = probe.remaining() - std::min<uint64_t>(claimed, probe.remaining());
      if (*inner_length > free) return std::nullopt;
      if (*inner_length > 0 && *inner_length <= kMostItems) {
        counted += 1 + var_uint_size(*inner_length);
        for (uint64_t i = 0; i < *inner_length; ++i) {
          auto scalar_tag = probe.read_u8();
          if (!scalar_tag || *scalar_tag == kTagArray || *scalar_tag == kTagObject) return std::nullopt;
          const CellNumber number = read_cell_number(probe, *scalar_tag, counted, inner);
          if (number == CellNumber::kFailed) return std::nullopt;
          if (number == CellNumber::kKept) continue;
          auto value = read_scalar(probe, *scalar_tag);
          if (!value) return std::nullopt;
          counted += scalar_size(*value);
          inner.push(std::move(*value));
        }
        decoder = probe;
        inner_at = items.size();
        items.push(Any());
        continue;
      }
    }
    auto item = read_shallow(decoder, counted, claimed, 1);
    if (!item) return std::nullopt;
    items.push(std::move(*item));
  }
  encoded += counted;
  if (inner_at == kMostItems) {
    BlockFiller<Any> filled(items.size());
    for (Any& item : items.span()) filled.emplace(std::move(item));
    items.moved_out();
    return std::move(filled).finish();
  }
  Any value = AnyBlock::array_holding_array(items.span(), inner_at, inner.span());
  items.moved_out();
  inner.moved_out();
  return value;
}

// Any value, by the general loop.
Result<Any, CrdtError> read_any_loop(Decoder& decoder);

}  // namespace

Result<Any, CrdtError> read_any(Decoder& decoder) {
  size_t encoded = 0;
  return read_any_counted(decoder, encoded);
}

Result<Any, CrdtError> read_any_counted(Decoder& decoder, size_t& encoded) {
  // Cell values are arrays of scalars and of arrays of scalars: read
  // without the general loop's frames; any other shape, or any fault, is
  // read again by the loop, which says what is wrong.
  if (auto value = read_common_cell_value(decoder, encoded)) return std::move(*value);
  {
    Decoder cell = decoder;
    if (auto value = read_cell_value(cell, encoded)) {
      decoder = cell;
      return std::move(*value);
    }
  }
  {
    Decoder shallow = decoder;
    size_t counted = 0;
    if (auto value = read_shallow(shallow, counted)) {
      decoder = shallow;
      encoded += counted;
      return std::move(*value);
    }
  }
  CMX_ASSIGN_OR_RETURN(Any value, read_any_loop(decoder));
  encoded += encoded_any_size(value);
  return value;
}

namespace {

Result<Any, CrdtError> read_any_loop(Decoder& decoder) {
  // An open container: its elements so far and how many are still to come.
  struct Frame {
    bool is_object;
    uint64_t left;
    BlockFiller<Any> items;
    BlockFiller<Any::Member> members;
    std::string key;
  };
  // Cell values nest two deep: their frames stay out of the heap.
  absl::InlinedVector<Frame, 2> stack;
  // Bytes that the open containers' elements after the current ones need
  // (one each): a new container may claim only what is left beyond them, so
  // that all reservations together stay within the input.
  uint64_t claimed = 0;
  for (;;) {
    Any value;
    if (stack.size() >= kMaxAnyDepth) {
      return unexpected(CrdtError{CrdtErrorKind::kNestingTooDeep, kMaxAnyDepth});
    }
    if (!stack.empty() && stack.back().is_object) {
      CMX_ASSIGN_OR_RETURN(stack.back().key, decoder.read_string());
    }
    CMX_ASSIGN_OR_RETURN(uint8_t tag, decoder.read_u8());
    switch (tag) {
      case kTagArray:
      case kTagObject: {
        CMX_ASSIGN_OR_RETURN(uint64_t length, decoder.read_var_uint());
        // Every element needs at least one byte (two for a member).
        const uint64_t free = decoder.remaining() - std::min<uint64_t>(claimed, decoder.remaining());
        const uint64_t room = tag == kTagArray ? free : free / 2;
        if (length > room) {
          return unexpected(CrdtError{CrdtErrorKind::kLengthExceedsPayload, length, decoder.remaining()});
        }
        if (length > 0) {
          Frame frame{tag == kTagObject, length, {}, {}, {}};
          if (frame.is_object) frame.members = BlockFiller<Any::Member>(length);
          else frame.items = BlockFiller<Any>(length);
          stack.push_back(std::move(frame));
          claimed += length - 1;
          continue;
        }
        value = tag == kTagArray ? Any::array({}) : Any::object({});
        break;
      }
      default: {
        CMX_ASSIGN_OR_RETURN(value, read_scalar(decoder, tag));
        break;
      }
    }
    // Hand the finished value to its container, closing every container it
    // completes.
    for (;;) {
      if (stack.empty()) return value;
      Frame& top = stack.back();
      if (top.is_object) top.members.emplace(std::move(top.key), std::move(value));
      else top.items.emplace(std::move(value));
      if (--top.left > 0) {
        --claimed;
        break;
      }
      value = top.is_object ? std::move(top.members).finish() : std::move(top.items).finish();
      stack.pop_back();
    }
  }
}

}  // namespace

}  // namespace cmx::crdt
