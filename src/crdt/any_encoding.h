// The pieces of the lib0 Any encoding that the general reader and writer
// (any.cpp) share with the cell value readers (cell_value_read.cpp); not
// for use outside this library.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "crdt/any.h"
#include "crdt/error.h"
#include "crdt/lib0.h"

namespace cmx::crdt {

inline constexpr double kMaxSafeInteger = 9007199254740991.0;

// Within the safe range the conversion truncates as trunc would, without
// the library call (a paste sizes 10^5 numbers).
inline bool is_safe_integer(double value) {
  return std::fabs(value) <= kMaxSafeInteger && static_cast<double>(static_cast<int64_t>(value)) == value &&
         !(value == 0 && std::signbit(value));
}

// The bytes write_var_uint takes.
inline size_t var_uint_size(uint64_t value) {
  size_t count = 1;
  for (; value > 0x7f; value >>= 7) ++count;
  return count;
}

// As write_var_int writes it: six bits in the first byte, then seven a byte.
inline size_t var_int_size(int64_t value) {
  uint64_t magnitude = value < 0 ? (~static_cast<uint64_t>(value) + 1) : static_cast<uint64_t>(value);
  size_t count = 1;
  for (magnitude >>= 6; magnitude > 0; magnitude >>= 7) ++count;
  return count;
}

// As write_number picks the tag.
inline size_t number_size(double value) {
  if (is_safe_integer(value)) return 1 + var_int_size(static_cast<int64_t>(value));
  if (static_cast<double>(static_cast<float>(value)) == value) return 5;
  return 9;
}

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

// A value of a tag other than an array or object.
Result<Any, CrdtError> read_scalar(Decoder& decoder, uint8_t tag);

// The bytes write_any takes for a scalar.
size_t scalar_size(const Any& value);

// A scalar, or an array of scalars and arrays of scalars, read with the
// same length checks as read_any; none for any other value or any fault.
// `claimed`: the bytes that the enclosing arrays' later elements need.
// `encoded` gains the bytes write_any takes for the value, counted while its
// parts are at hand rather than by a second walk over its blocks.
std::optional<Any> read_shallow(Decoder& decoder, size_t& encoded, uint64_t claimed = 0, int depth = 0);

// A cell value in its most common form (an array of up to eight scalars of
// the common kinds, one of them possibly an array of up to eight such),
// read straight from the bytes; none for anything else or anything that
// would need a check, which read_cell_value then reads. `encoded` gains the
// bytes write_any takes for the value.
std::optional<Any> read_common_cell_value(Decoder& decoder, size_t& encoded);

// A cell's value: an array of a few scalars and arrays of scalars, whose
// first inner array shares its container's allocation (a paste decodes 10^5
// of them). None for any other shape or any fault, with the same length
// checks as read_shallow. `encoded` gains the bytes write_any takes for it.
std::optional<Any> read_cell_value(Decoder& decoder, size_t& encoded);

}  // namespace cmx::crdt
