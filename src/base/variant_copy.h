// Copying a variant so that running out of memory midway leaves nothing
// half-built. libstdc++ 12 takes a variant whose alternatives are all
// strings, shared pointers or trivially copyable values to be one that can
// never lose its value, so when copying the held string throws, its copy
// constructor goes on to destroy an alternative it never built. A copy whose
// alternative is built in place either completes or never existed.
#pragma once

#include <cstddef>
#include <utility>
#include <variant>

namespace cmx {

template <typename Variant, size_t kIndex = 0>
Variant copy_variant(const Variant& from) {
  if constexpr (kIndex + 1 < std::variant_size_v<Variant>) {
    if (from.index() != kIndex) return copy_variant<Variant, kIndex + 1>(from);
  }
  return Variant(std::in_place_index<kIndex>, std::get<kIndex>(from));
}

}  // namespace cmx
