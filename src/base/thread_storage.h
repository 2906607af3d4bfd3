// Thread-local state that never asks for memory after a thread has begun its
// work. The loader allocates a loaded library's thread-local block lazily, on
// a thread's first use, and ends the process when it cannot; so this
// library's own thread-local variables live in the block set up with the
// thread, every other library's blocks are claimed at a call's entry while
// memory is checked to allow it, and a per-thread cache is owned through a
// slot that costs no allocation to register.
#pragma once

#include <memory>

// Every thread-local variable of the engine is declared with this: small,
// trivially destructible, in the thread's initial block.
#define CMX_THREAD_LOCAL __attribute__((tls_model("initial-exec"))) thread_local

namespace cmx::base {

// Claims, for the calling thread, the thread-local block of every loaded
// library that has not yet been claimed on it, after checking that memory
// allows it. False, with nothing touched, when memory is short: the caller
// then reports running out of memory, or does the work on another thread.
bool reserve_thread_storage() noexcept;

// Registers `*slot`, owned by the calling thread, to be freed by `drop` and
// the slot cleared when the thread ends. Registering allocates nothing.
void adopt_thread_object(void** slot, void (*drop)(void*)) noexcept;

// The calling thread's object held in `slot` (a CMX_THREAD_LOCAL pointer),
// made on first use; throws std::bad_alloc when it cannot be made.
template <typename T>
T& thread_object(T*& slot) {
  if (slot == nullptr) {
    auto made = std::make_unique<T>();
    slot = made.release();
    adopt_thread_object(reinterpret_cast<void**>(&slot), [](void* object) { delete static_cast<T*>(object); });
  }
  return *slot;
}

}  // namespace cmx::base
