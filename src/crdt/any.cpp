// Any values and their lib0 encoding; both directions walk with an explicit
// stack so that nesting never deepens the call stack.
#include "crdt/any.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <optional>

#include "absl/container/inlined_vector.h"
#include "crdt/any_encoding.h"
#include "crdt/cell_value_shape.h"

namespace cmx::crdt {

namespace {

// Picks the smallest form that gives the number back exactly: 3 goes out as an integer, 0.5 as a
// 32-bit float, and 0.1, which a 32-bit float would alter, as a 64-bit one.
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

// Expects both values to be of the same kind. For arrays and objects it compares only the sizes,
// leaving the elements to operator==.
bool scalar_equal(const Any& lhs, const Any& rhs) {
  switch (lhs.kind()) {
    case AnyKind::kUndefined:
    case AnyKind::kNull:
      return true;
    case AnyKind::kBool:
      return lhs.as_bool() == rhs.as_bool();
    case AnyKind::kNumber:
      // NaN differs from itself under ==, so it is matched separately; otherwise a value holding
      // NaN would not equal its own copy.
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

// Header and elements share one allocation. The block comes back with one holder, for the value
// that will adopt it, and with size 0: the caller builds the elements and then sets the size.
AnyBlock* AnyBlock::allocate(size_t count, size_t element_size) {
  if (count > AnyBlock::kMaxSize) throw std::bad_alloc();
  auto* block = static_cast<AnyBlock*>(::operator new(sizeof(AnyBlock) + count * element_size));
  new (&block->holders) std::atomic<uint32_t>(1);
  block->size = 0;
  return block;
}

// Takes over the holder the block was created with and adds none, so a block is adopted once.
Any AnyBlock::adopt(AnyKind kind, AnyBlock* block) noexcept {
  Any value = Any::with_payload(kind, block);
  // The byte that gives the length of a short text carries a marker here instead, which tells
  // readers that the text lies in a block.
  if (kind == AnyKind::kString) value.raw_[Any::kTextSizeByte] = static_cast<char>(Any::kInBlock);
  return value;
}

// The block does not record what it holds, so `kind` must be the one it was adopted under. Strings
// and buffers are plain bytes and need no destruction of elements.
void AnyBlock::destroy(AnyKind kind, AnyBlock* block) noexcept {
  if (kind == AnyKind::kArray) {
    for (Any& item : std::span<Any>(block->items<Any>(), block->size)) {
      // An inner array in this allocation holds no count of its own: its
      // elements go with it, and nothing is released for it.
      if (item.owner_offset() != 0 && item.counted_block() == block) {
        AnyBlock* inner = item.block();
        std::destroy_n(inner->items<Any>(), inner->size);
        inner->holders.~atomic();
        // The slot's destructor is not run, so its bytes are cleared to leave no pointer to the
        // inner block behind.
        std::memset(item.raw_, 0, sizeof(item.raw_));
      } else {
        item.~Any();
      }
    }
  } else if (kind == AnyKind::kObject) {
    std::destroy_n(block->items<Any::Member>(), block->size);
  }
  // The memory goes in one piece, together with an inner array that was laid out behind the
  // elements.
  block->holders.~atomic();
  ::operator delete(block);
}

// Builds an array and one array inside it in a single allocation: outer header, outer elements,
// inner header, inner elements. Position `at` of the result holds the inner array, and whatever
// `items` has there is ignored. The other inputs are moved from.
Any AnyBlock::array_holding_array(std::span<Any> items, size_t at, std::span<Any> inner) {
  const size_t inner_at = sizeof(AnyBlock) + items.size() * sizeof(Any);
  auto* outer = static_cast<AnyBlock*>(::operator new(inner_at + sizeof(AnyBlock) + inner.size() * sizeof(Any)));
  auto* nested = reinterpret_cast<AnyBlock*>(reinterpret_cast<char*>(outer) + inner_at);
  new (&outer->holders) std::atomic<uint32_t>(1);
  outer->size = static_cast<uint32_t>(items.size());
  // The inner block counts no holders of its own; the outer count, started at 1 for the returned
  // value, keeps both alive.
  new (&nested->holders) std::atomic<uint32_t>(0);
  nested->size = static_cast<uint32_t>(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) new (nested->items<Any>() + i) Any(std::move(inner[i]));
  Any held = AnyBlock::adopt(AnyKind::kArray, nested);
  const auto offset = static_cast<uint32_t>(inner_at);
  // The inner array's handle records how far its block lies behind the outer one, so that the
  // counted block can be found from it. destroy() recognises the inner array by this offset.
  std::memcpy(held.raw_ + Any::kOwnerOffsetByte, &offset, sizeof(offset));
  for (size_t i = 0; i < items.size(); ++i) {
    new (outer->items<Any>() + i) Any(i == at ? std::move(held) : std::move(items[i]));
  }
  return AnyBlock::adopt(AnyKind::kArray, outer);
}

// A text of up to kInlineText bytes lies in the value itself with its length beside it and
// allocates nothing; a longer one is copied into a block.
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
  // An empty buffer is its kind alone, without a block. Empty arrays and objects are built the
  // same way.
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
  // Set only after the elements exist, since destroy() destroys exactly `size` of them.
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

// Walks both values with one stack of pairs, so deep nesting costs heap and not call depth. The
// first difference ends it.
bool operator==(const Any& lhs, const Any& rhs) {
  std::vector<std::pair<const Any*, const Any*>> pending{{&lhs, &rhs}};
  while (!pending.empty()) {
    auto [a, b] = pending.back();
    pending.pop_back();
    // This also compares container sizes, which is what lets the loops below index both sides by
    // the size of one.
    if (a->kind() != b->kind() || !scalar_equal(*a, *b)) return false;
    if (a->is(AnyKind::kArray)) {
      const auto& xs = a->as_array();
      const auto& ys = b->as_array();
      for (size_t idx = 0; idx < xs.size(); ++idx) pending.emplace_back(&xs[idx], &ys[idx]);
    } else if (a->is(AnyKind::kObject)) {
      const auto& xs = a->as_object();
      const auto& ys = b->as_object();
      for (size_t idx = 0; idx < xs.size(); ++idx) {
        // Members are compared by position, so two objects with the same members in a different
        // order are unequal.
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
      // A tag and eight bytes, whatever the value; the size functions below count 9 for it.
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
    // A key is written without a tag, unlike a string value, and its value is the next task on the
    // stack.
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
        // Pushed from last to first, because the stack gives back the latest task: the elements
        // then come out in their own order.
        for (size_t idx = items.size(); idx-- > 0;) tasks.push_back({&items[idx], nullptr});
        break;
      }
      case AnyKind::kObject: {
        const auto& members = value.as_object();
        encoder.write_u8(kTagObject);
        encoder.write_var_uint(members.size());
        for (size_t idx = members.size(); idx-- > 0;) {
          // The value goes on before its key so that the key is taken off first. For {a: 1, b: 2}
          // the pushes are 2, b, 1, a, and the bytes come out as a, 1, b, 2.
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
        // Tag, length prefix and bytes: a text of 5 bytes takes 1 + 1 + 5 = 7, and one of 200
        // bytes takes 1 + 2 + 200 = 203, as the prefix carries seven bits per byte.
        size += 1 + var_uint_size(value.as_string().size()) + value.as_string().size();
        break;
      case AnyKind::kBuffer:
        size += 1 + var_uint_size(value.as_buffer().size()) + value.as_buffer().size();
        break;
      case AnyKind::kArray: {
        const auto& items = value.as_array();
        size += 1 + var_uint_size(items.size());
        // The order does not matter for a sum, so the elements are pushed as they come.
        for (const Any& item : items) pending.push_back(&item);
        break;
      }
      case AnyKind::kObject: {
        const auto& members = value.as_object();
        size += 1 + var_uint_size(members.size());
        for (const auto& [key, member] : members) {
          // A key has no tag byte, so only its length prefix and its bytes count.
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

// Must give the same sums as stacked_size, and both must follow write_any: a change to the
// encoding of a kind belongs in all three.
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
        // Values at depths 0, 1 and 2 are sized by recursion. The elements of an array at depth 2
        // go to stacked_size, which bounds the call depth however deep the value is.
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

// The caller has already read the tag. Array and object tags end in the default case as unexpected
// values, so callers must deal with containers before calling this.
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

size_t scalar_size(const Any& value) {
  return value.is(AnyKind::kNumber) ? number_size(value.as_number()) : shallow_size(value, 0);
}

// Reads a scalar, or arrays at most two deep: [[1, 2], 3] reads, [[[1]]] does not. An empty result
// covers both a fault and another shape, without saying which. By then the decoder and `encoded`
// may have moved on, so the caller passes copies it can throw away.
std::optional<Any> read_shallow(Decoder& decoder, size_t& encoded, uint64_t claimed, int depth) {
  constexpr int kArrayLevels = 2;
  auto tag = decoder.read_u8();
  if (!tag || *tag == kTagObject || (*tag == kTagArray && depth >= kArrayLevels)) return std::nullopt;
  if (*tag != kTagArray) {
    auto value = read_scalar(decoder, *tag);
    if (!value) return std::nullopt;
    // Counted from the value and not from the bytes read, as the sender may have chosen a longer
    // form than write_any would.
    encoded += scalar_size(*value);
    return std::move(*value);
  }
  auto length = decoder.read_var_uint();
  if (!length) return std::nullopt;
  // `claimed` is what the later elements of the enclosing arrays need at one byte each. The
  // minimum keeps the subtraction from wrapping when less than that is left. With 10 bytes
  // remaining and 3 claimed, this array may declare 7 elements at most.
  const uint64_t free = decoder.remaining() - std::min<uint64_t>(claimed, decoder.remaining());
  if (*length > free) return std::nullopt;
  encoded += 1 + var_uint_size(*length);
  if (*length == 0) return Any::array({});
  BlockFiller<Any> items(*length);
  for (uint64_t left = *length; left > 0; --left) {
    // While one element is read, its later siblings claim a byte each. In an array of three, the
    // first element is read with two more bytes claimed.
    auto item = read_shallow(decoder, encoded, claimed + left - 1, depth + 1);
    if (!item) return std::nullopt;
    items.emplace(std::move(*item));
  }
  return std::move(items).finish();
}

namespace {

// The length of an array or object: every element needs at least one byte
// (two for a member) beyond the `claimed` bytes that the open containers'
// later elements need.
Result<uint64_t, CrdtError> read_container_length(Decoder& decoder, uint8_t tag, uint64_t claimed) {
  CMX_ASSIGN_OR_RETURN(uint64_t length, decoder.read_var_uint());
  const uint64_t free = decoder.remaining() - std::min<uint64_t>(claimed, decoder.remaining());
  // A member takes at least a length byte for its key and a tag for its value, so 10 free bytes
  // allow 10 elements but only 5 members.
  const uint64_t room = tag == kTagArray ? free : free / 2;
  if (length > room) return unexpected(CrdtError{CrdtErrorKind::kLengthExceedsPayload, length, decoder.remaining()});
  return length;
}

// A value inside `depth` open containers.
Result<void, CrdtError> check_nesting(size_t depth) {
  // With kMaxAnyDepth containers open, the next value is refused even if it is a scalar.
  if (depth >= kMaxAnyDepth) return unexpected(CrdtError{CrdtErrorKind::kNestingTooDeep, kMaxAnyDepth});
  return {};
}

// Any value, by the general loop.
Result<Any, CrdtError> read_any_loop(Decoder& decoder);
Result<void, CrdtError> skip_any_loop(Decoder& decoder);

}  // namespace

size_t encoded_string_size(std::string_view text) { return 1 + var_uint_size(text.size()) + text.size(); }

// The tag and the count alone; the sizes of the elements have to be added to it.
size_t encoded_array_head_size(size_t count) { return 1 + var_uint_size(count); }

Result<Any, CrdtError> read_any(Decoder& decoder) {
  size_t encoded = 0;
  return read_any_counted(decoder, encoded);
}

// Tries the narrow readers first and the general loop last. `encoded` is added to, not set, so a
// caller can sum over several values. Each attempt must leave the decoder and the count as they
// were when it fails, since the next one starts from the same place.
Result<Any, CrdtError> read_any_counted(Decoder& decoder, size_t& encoded) {
  // Cell values are arrays of scalars and of arrays of scalars: read
  // without the general loop's frames; any other shape, or any fault, is
  // read again by the loop, which says what is wrong.
  if (auto value = read_common_cell_value(decoder, encoded)) return std::move(*value);
  // A style entry's format id: a text alone.
  if (const std::span<const uint8_t> bytes = decoder.unread(); !bytes.empty() && bytes.front() == kTagString) {
    // Works on a copy, so a text that fails to read leaves the decoder on its tag and the loop can
    // report the fault.
    Decoder text = decoder;
    text.step(1);
    if (auto read = text.read_string_view()) {
      decoder = text;
      encoded += 1 + var_uint_size(read->size()) + read->size();
      return Any::string(*read);
    }
  }
  {
    Decoder cell = decoder;
    if (auto value = read_cell_value(cell, encoded)) {
      decoder = cell;
      return std::move(*value);
    }
  }
  {
    Decoder shallow = decoder;
    // A separate count, because read_shallow may add to it before it gives up; it joins `encoded`
    // only on success.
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

// Steps over one value without building it, with the same order of attempts: the common cell
// shape, a lone text, then the general loop, which also supplies the error.
Result<void, CrdtError> skip_any(Decoder& decoder) {
  const std::span<const uint8_t> bytes = decoder.unread();
  PassedCellValue passed;
  if (const uint8_t* end = walk_common_cell_value(bytes.data(), bytes.data() + bytes.size(), passed)) {
    decoder.step(static_cast<size_t>(end - bytes.data()));
    return {};
  }
  // A map entry's text (a format id): stepped over when it reads.
  if (!bytes.empty() && bytes.front() == kTagString) {
    Decoder text = decoder;
    text.step(1);
    if (text.read_string_view()) {
      decoder = text;
      return {};
    }
  }
  return skip_any_loop(decoder);
}

namespace {

Result<Any, CrdtError> read_any_loop(Decoder& decoder) {
  // An open container: its elements so far and how many are still to come.
  struct Frame {
    // Decides which of the two fillers is in use; the other stays empty.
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
  // Each pass reads one value. For [[1, 2], 3] the outer array sets `claimed` to 1 and the inner
  // one raises it to 2. Reading 1 lowers it to 1; reading 2 completes the inner array, which goes
  // to the outer one and lowers it to 0; reading 3 completes the outer array and returns it.
  for (;;) {
    Any value;
    CMX_TRY(check_nesting(stack.size()));
    if (!stack.empty() && stack.back().is_object) {
      // Kept in the frame until the member's value is finished, which may take many passes if that
      // value is itself a container.
      CMX_ASSIGN_OR_RETURN(stack.back().key, decoder.read_string());
    }
    CMX_ASSIGN_OR_RETURN(uint8_t tag, decoder.read_u8());
    switch (tag) {
      case kTagArray:
      case kTagObject: {
        CMX_ASSIGN_OR_RETURN(uint64_t length, read_container_length(decoder, tag, claimed));
        // An empty container is a finished value and gets no frame: with `left` at 0, the
        // countdown below would wrap.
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
        // The next element is about to be read, so its byte is no longer set aside for later.
        --claimed;
        break;
      }
      // Takes the finished container out of the frame before the frame is popped; the value then
      // goes to the container around it on the next turn.
      value = top.is_object ? std::move(top.members).finish() : std::move(top.items).finish();
      stack.pop_back();
    }
  }
}

// read_any_loop's walk with its checks, keeping nothing.
Result<void, CrdtError> skip_any_loop(Decoder& decoder) {
  struct Frame {
    bool is_object;
    uint64_t left;
  };
  absl::InlinedVector<Frame, 4> stack;
  uint64_t claimed = 0;
  for (;;) {
    CMX_TRY(check_nesting(stack.size()));
    // The key is dropped but still has to read, so a bad key fails here as it does in
    // read_any_loop.
    if (!stack.empty() && stack.back().is_object) CMX_TRY(decoder.read_string_view());
    CMX_ASSIGN_OR_RETURN(uint8_t tag, decoder.read_u8());
    switch (tag) {
      case kTagArray:
      case kTagObject: {
        CMX_ASSIGN_OR_RETURN(uint64_t length, read_container_length(decoder, tag, claimed));
        if (length > 0) {
          stack.push_back(Frame{tag == kTagObject, length});
          claimed += length - 1;
          continue;
        }
        break;
      }
      case kTagString:
        // Texts and buffers are only viewed, because read_scalar would copy them into a value. The
        // remaining scalars hold no bytes of their own, so they can go through it, which also
        // refuses unknown tags.
        CMX_TRY(decoder.read_string_view());
        break;
      case kTagBuffer:
        CMX_TRY(decoder.read_var_bytes());
        break;
      default:
        CMX_TRY(read_scalar(decoder, tag));
        break;
    }
    for (;;) {
      if (stack.empty()) return {};
      Frame& top = stack.back();
      // The same countdown as in read_any_loop: `claimed` must shrink in step, or the length check
      // would refuse later containers that the reader accepts.
      if (--top.left > 0) {
        --claimed;
        break;
      }
      stack.pop_back();
    }
  }
}

}  // namespace

}  // namespace cmx::crdt
