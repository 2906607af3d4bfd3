// Cell values read from a peer's update with as few steps as their common
// shapes allow: a paste brings 10^5 of them.
#include "crdt/any_encoding.h"
#include "crdt/cell_value_shape.h"

#include <algorithm>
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
  static constexpr size_t kCapacity = kCommonCellItems;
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

// Builds the values of a cell value of the common shape as the walk meets
// them, sized as write_any writes them: what is built is what
// read_cell_value would read, counted as it counts.
class CellBuilder {
 public:
  void array(size_t) { encoded += 2; }
  void inner_array(size_t) {
    encoded += 2;
    inner_at = items.size();
    items.push(Any());
    into_ = &inner;
  }
  void inner_end() { into_ = &items; }
  void number(double value) {
    into_->make([value] { return Any::number(value); });
    encoded += number_size(value);
  }
  void integer(int64_t value) {
    into_->push(Any::integer(value));
    encoded += 9;
  }
  void string(std::string_view text) {
    into_->push(Any::string(text));
    encoded += 2 + text.size();
  }
  void flag(bool value) {
    into_->push(Any::boolean(value));
    encoded += 1;
  }
  void null() {
    into_->push(Any::null());
    encoded += 1;
  }
  void undefined() {
    into_->push(Any());
    encoded += 1;
  }

  CellSlots items;
  CellSlots inner;
  // Where the inner array sits among the items; kCapacity without one.
  size_t inner_at = CellSlots::kCapacity;
  size_t encoded = 0;

 private:
  CellSlots* into_ = &items;
};

}  // namespace

std::optional<Any> read_common_cell_value(Decoder& decoder, size_t& encoded) {
  const std::span<const uint8_t> bytes = decoder.unread();
  CellBuilder built;
  const uint8_t* const end = walk_common_cell_value(bytes.data(), bytes.data() + bytes.size(), built);
  if (end == nullptr) return std::nullopt;
  Any value;
  if (built.inner_at == CellSlots::kCapacity) {
    BlockFiller<Any> filled(built.items.size());
    for (Any& item : built.items.span()) filled.emplace(std::move(item));
    value = std::move(filled).finish();
  } else {
    value = AnyBlock::array_holding_array(built.items.span(), built.inner_at, built.inner.span());
  }
  built.items.moved_out();
  built.inner.moved_out();
  decoder.step(static_cast<size_t>(end - bytes.data()));
  encoded += built.encoded;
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
