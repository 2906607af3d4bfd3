// memory_room_for: whether the address space has room for the work about to start.
#include "base/memory_room.h"

#include <sys/mman.h>

namespace cmx::base {

bool memory_room_for(size_t bytes) noexcept {
  if (bytes == 0) return true;
  void* room = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return false;
  munmap(room, bytes);
  return true;
}

}  // namespace cmx::base
