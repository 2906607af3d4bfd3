// Whether the address space still has room for some work, asked before
// the work starts changing anything: a step that cannot be undone cheaply
// (a write into a shared document) checks first that what it will allocate
// fits, and fails whole when it does not.
#pragma once

#include <cstddef>

namespace cmx::base {

// Maps and unmaps `bytes` of address space without touching it. False when
// the mapping is refused (an address-space limit, or strict overcommit).
bool memory_room_for(size_t bytes) noexcept;

}  // namespace cmx::base
