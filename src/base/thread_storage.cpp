// Thread-local storage reserved before a thread works, so that no thread-local access allocates later.
#include "base/thread_storage.h"

#include <link.h>
#include <pthread.h>

#include <cstdlib>

#include "base/memory_room.h"

// The loader's entry for a thread-local address (the one a compiler emits
// calls to); it allocates the calling thread's block on first use.
extern "C" void* __tls_get_addr(void* index);

namespace cmx::base {
namespace {

struct TlsIndex {
  unsigned long module;
  unsigned long offset;
};

struct Adopted {
  void** slot;
  void (*drop)(void*);
};

// A few caches in all; more is a programming error caught by the test suite.
constexpr int kMaxAdopted = 16;
CMX_THREAD_LOCAL Adopted t_adopted[kMaxAdopted];
CMX_THREAD_LOCAL int t_adopted_count = 0;
// The loader's count of libraries loaded when this thread last claimed the
// blocks; a library loaded since may have added one.
CMX_THREAD_LOCAL unsigned long long t_claimed_adds = 0;

void release_adopted(void*) {
  while (t_adopted_count > 0) {
    const Adopted adopted = t_adopted[--t_adopted_count];
    void* object = *adopted.slot;
    *adopted.slot = nullptr;
    adopted.drop(object);
  }
}

// Made when the library loads, while memory is plentiful; a key's value is
// set without allocating for the first keys of a process.
const pthread_key_t* release_key() {
  static const pthread_key_t* key = [] {
    static pthread_key_t made;
    return pthread_key_create(&made, release_adopted) == 0 ? &made : nullptr;
  }();
  return key;
}
[[maybe_unused]] const pthread_key_t* const kKeyAtLoad = release_key();

unsigned long long loaded_adds() {
  unsigned long long adds = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        *static_cast<unsigned long long*>(out) = info->dlpi_adds;
        return 1;
      },
      &adds);
  return adds;
}

// Room for the blocks, a grown module table and this thread's first heap:
// far more than they take, so that what is checked stays there.
bool memory_allows_claim() {
  if (!memory_room_for(size_t{1} << 20)) return false;
  // Left in this thread's heap, where the loader's small allocations find it.
  void* heap = std::malloc(size_t{64} << 10);
  if (heap == nullptr) return false;
  std::free(heap);
  return true;
}

}  // namespace

bool reserve_thread_storage() noexcept {
  const unsigned long long adds = loaded_adds();
  if (adds == t_claimed_adds) return true;
  if (!memory_allows_claim()) return false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) {
        if (info->dlpi_tls_modid != 0 && info->dlpi_tls_data == nullptr) {
          TlsIndex index{info->dlpi_tls_modid, 0};
          __tls_get_addr(&index);
        }
        return 0;
      },
      nullptr);
  t_claimed_adds = adds;
  return true;
}

void adopt_thread_object(void** slot, void (*drop)(void*)) noexcept {
  if (t_adopted_count == kMaxAdopted) std::abort();
  t_adopted[t_adopted_count++] = Adopted{slot, drop};
  if (const pthread_key_t* key = release_key()) pthread_setspecific(*key, &t_adopted_count);
}

}  // namespace cmx::base
