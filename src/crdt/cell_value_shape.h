// The common shape of a cell value, walked straight from its bytes: an
// array of up to eight scalars (a one-byte integer, a float, a BigInt, a
// flag, null, undefined or ASCII text of a one-byte length), one of them
// such an array. The decoder builds the values it meets and the bounded
// scan only steps over and counts them; both walk it here, so that the two
// always take the same values as the common shape. Anything else, or
// anything that would need a check (a longer varint or string, text beyond
// ASCII, bytes running out), is not the common shape and is left to the
// checked readers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "crdt/any.h"

namespace cmx::crdt {

inline constexpr size_t kCommonCellItems = 8;

namespace cell_shape_internal {

// An array of 1 to kCommonCellItems elements: its length, after its tag.
inline bool array(const uint8_t*& at, const uint8_t* end, size_t& length) {
  if (end - at < 2 || at[0] != kTagArray || at[1] == 0 || at[1] > kCommonCellItems) return false;
  length = at[1];
  at += 2;
  return true;
}

// A big-endian word.
template <typename Word>
inline bool load(const uint8_t*& at, const uint8_t* end, Word& out) {
  if (static_cast<size_t>(end - at) < sizeof(Word)) return false;
  std::memcpy(&out, at, sizeof(Word));
  at += sizeof(Word);
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(Word) == 4) out = __builtin_bswap32(out);
    else out = __builtin_bswap64(out);
  }
  return true;
}

template <typename Visit>
inline bool scalar(const uint8_t*& at, const uint8_t* end, Visit& visit) {
  if (at >= end) return false;
  const uint8_t tag = *at++;
  switch (tag) {
    case kTagInteger: {
      if (at >= end || *at >= 0x80) return false;
      const uint8_t first = *at++;
      const auto magnitude = static_cast<double>(first & 0x3f);
      visit.number((first & 0x40) != 0 ? -magnitude : magnitude);
      return true;
    }
    case kTagFloat32: {
      uint32_t bits;
      if (!load(at, end, bits)) return false;
      visit.number(std::bit_cast<float>(bits));
      return true;
    }
    case kTagFloat64: {
      uint64_t bits;
      if (!load(at, end, bits)) return false;
      visit.number(std::bit_cast<double>(bits));
      return true;
    }
    case kTagBigInt: {
      uint64_t bits;
      if (!load(at, end, bits)) return false;
      visit.integer(static_cast<int64_t>(bits));
      return true;
    }
    case kTagString: {
      if (at >= end || *at >= 0x80 || static_cast<size_t>(end - at) <= *at) return false;
      const size_t size = *at++;
      for (size_t i = 0; i < size; ++i) {
        if (at[i] >= 0x80) return false;
      }
      visit.string(std::string_view(reinterpret_cast<const char*>(at), size));
      at += size;
      return true;
    }
    case kTagTrue:
    case kTagFalse:
      visit.flag(tag == kTagTrue);
      return true;
    case kTagNull:
      visit.null();
      return true;
    case kTagUndefined:
      visit.undefined();
      return true;
    default:
      return false;
  }
}

}  // namespace cell_shape_internal

// A visitor of walk_common_cell_value that takes nothing: one that needs
// some parts overrides only those.
struct PassedCellValue {
  void array(size_t) {}
  void inner_array(size_t) {}
  void inner_end() {}
  void number(double) {}
  void integer(int64_t) {}
  void string(std::string_view) {}
  void flag(bool) {}
  void null() {}
  void undefined() {}
};

// Walks a cell value of the common shape from `at`, telling `visit` what it
// meets in order: array(length) for the value's array; for each element
// either one scalar call (number(double), integer(int64_t) for a BigInt,
// string(std::string_view), flag(bool), null(), undefined()) or, for the
// one inner array, inner_array(length), its scalars, then inner_end().
// Returns where the value ends, or null when the bytes are not the common
// shape (`visit` may then have been told of a part of them).
template <typename Visit>
inline const uint8_t* walk_common_cell_value(const uint8_t* at, const uint8_t* end, Visit& visit) {
  using namespace cell_shape_internal;
  size_t length = 0;
  if (!array(at, end, length)) return nullptr;
  visit.array(length);
  bool inner = false;
  for (size_t i = 0; i < length; ++i) {
    if (at < end && *at == kTagArray) {
      size_t inner_length = 0;
      if (inner || !array(at, end, inner_length)) return nullptr;
      inner = true;
      visit.inner_array(inner_length);
      for (size_t k = 0; k < inner_length; ++k) {
        if (!scalar(at, end, visit)) return nullptr;
      }
      visit.inner_end();
    } else if (!scalar(at, end, visit)) {
      return nullptr;
    }
  }
  return at;
}

}  // namespace cmx::crdt
