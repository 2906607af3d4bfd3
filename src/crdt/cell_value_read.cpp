// Cell values read from a peer's update with as few steps as their common
// shapes allow: a paste brings 10^5 of them.
#include "crdt/any_encoding.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>

namespace cmx::crdt {

namespace {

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

}  // namespace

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

}  // namespace cmx::crdt
