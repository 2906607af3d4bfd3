// room_for_one: makes room for one more element before anything is built for it, growing by doubling.
#pragma once

#include <algorithm>
#include <cstddef>

namespace cmx::base {

// After it, one push_back cannot fail for want of memory, so a caller may
// reserve first and then commit to work that must not be undone. Doubles
// where a reserve of size()+1 would allocate exactly one more each time and
// move the whole list on every call (10^5 edits took seconds so).
template <typename Vector>
void room_for_one(Vector& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<size_t>(16, 2 * v.capacity()));
}

}  // namespace cmx::base
