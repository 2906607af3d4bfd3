// The engine's threads counted, and the heaps they leave handed back to the system.
#include "base/thread_heaps.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace cmx::base {

namespace {

std::atomic<unsigned> g_alive{0};
std::atomic<unsigned> g_most_alive{0};

#if defined(__GLIBC__)
// The trim point settle_allocator fixes, and the allocator's own top pad,
// stated so that a return of memory may lower both for a moment and put
// them back.
constexpr int kTrimThreshold = 4 << 20;
constexpr int kTopPad = 128 << 10;

// The allocator makes no more heaps than this (eight per core), so more
// threads than this would find none of their own.
unsigned most_heaps() {
  static const unsigned most = 8 * std::max(1u, std::thread::hardware_concurrency());
  return most;
}

// The trim walk gives back the free blocks amid every heap but never the
// free top of a helper thread's heap, which shrinks only when a block of
// 64 KB or more is freed into it. Threads started together each take a heap
// no thread holds, those the engine's threads left, so each frees such a
// block into one (starting them costs well under a millisecond beside a
// drop of 20-70 ms).
void trim_helper_heap_tops(unsigned heaps) noexcept {
  // Each takes its heap once all have started and keeps it until all have
  // freed their block: a thread that ended would hand its heap to another.
  std::atomic<unsigned> arrived{0};
  std::atomic<unsigned> freed{0};
  auto meet = [heaps](std::atomic<unsigned>& count) {
    count.fetch_add(1);
    for (unsigned seen = count.load(); seen < heaps; seen = count.load()) count.wait(seen);
    count.notify_all();
  };
  auto poke = [&] {
    meet(arrived);
    void* block = malloc(96 << 10);
    __asm__ volatile("" : : "r"(block) : "memory");
    free(block);
    meet(freed);
  };
  // Not engine threads: each finds a heap left free, or makes one it
  // leaves trimmed.
  std::vector<std::thread> pokers;
  try {
    pokers.reserve(heaps);
    for (unsigned i = 0; i < heaps; ++i) pokers.emplace_back(poke);
  } catch (...) {
    // Fewer threads trim fewer heaps; the ones started must not wait for more.
    arrived.store(heaps);
    arrived.notify_all();
    freed.store(heaps);
    freed.notify_all();
  }
  for (std::thread& poker : pokers) poker.join();
}
#endif

// Whether the program tuned the allocator itself (through the environment
// the C library reads at start): its settings are then left as they are,
// and a return of memory only walks the heaps.
bool host_tuned_allocator() {
  static const bool tuned = [] {
    for (const char* name : {"MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_"}) {
      if (std::getenv(name) != nullptr) return true;
    }
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr;
  }();
  return tuned;
}

// Fixes the allocator's trimming so that a helper thread's heap gives back
// its free top as the memory is freed. The allocator's own rule raises the
// trim point to twice the largest block it has freed (up to 64 MB), and
// nothing but such a free trims a helper heap's top: a dropped workbook of
// 10^6 cells left about 55 MB resident on six threads, 7 MB on one. Only
// the first call changes anything, so a process that never starts an engine
// thread keeps the allocator's own rule.
void settle_allocator() noexcept {
#if defined(__GLIBC__)
  static std::once_flag settled;
  std::call_once(settled, [] {
    if (host_tuned_allocator()) return;
    // Fixing one point fixes both: large blocks keep coming from the heaps,
    // as the allocator's rule lets them once it has freed a large one, and a
    // heap's free top above 4 MB goes back (opening 10^6 cells took about 5%
    // more page faults so, and the same CPU time within the noise).
    (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
    (void)mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    (void)mallopt(M_TOP_PAD, kTopPad);
  });
#endif
}

}  // namespace

void count_thread_started() noexcept {
  settle_allocator();
  const unsigned alive = g_alive.fetch_add(1) + 1;
  for (unsigned most = g_most_alive.load(); alive > most && !g_most_alive.compare_exchange_weak(most, alive);) {
  }
}

void count_thread_ended() noexcept { g_alive.fetch_sub(1); }

EngineThread::EngineThread(std::function<void()> body) {
  count_thread_started();
  try {
    thread_ = std::thread(std::move(body));
  } catch (...) {
    count_thread_ended();
    throw;
  }
}

EngineThread& EngineThread::operator=(EngineThread&& other) noexcept {
  if (this == &other) return *this;
  // Joining a thread of ours that is running can fail only for a fault of
  // the program's own, as a std::thread assigned over would end it.
  join();
  thread_ = std::move(other.thread_);
  return *this;
}

EngineThread::~EngineThread() { join(); }

void EngineThread::join() {
  if (!thread_.joinable()) return;
  thread_.join();
  // Counted until here, not until its body returns: the thread gives its
  // heap up as it ends, and a thread started before that would make another.
  count_thread_ended();
}

unsigned most_engine_threads_alive() noexcept { return g_most_alive.load(); }

void return_free_thread_memory() noexcept {
#if defined(__GLIBC__)
  if (const unsigned heaps = most_engine_threads_alive(); heaps > 0) {
    // Freeing a large block trims a helper heap's top only down to the trim
    // point and the top pad, so a top under 4 MB stayed resident whole
    // (3-9 MB of a dropped workbook of 10^6 cells on six threads). While the
    // threads below free their blocks, both are nothing and every top goes
    // back; two returns at once must not put them back under each other.
    // A program that tuned the allocator keeps its own points.
    static std::mutex trimming;
    const std::lock_guard<std::mutex> hold(trimming);
    const bool lower = !host_tuned_allocator();
    if (lower) {
      (void)mallopt(M_TRIM_THRESHOLD, 0);
      (void)mallopt(M_TOP_PAD, 0);
    }
    trim_helper_heap_tops(std::min(heaps, most_heaps()));
    if (lower) {
      (void)mallopt(M_TOP_PAD, kTopPad);
      (void)mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    }
  }
  (void)malloc_trim(0);
#endif
}

void populate_pages(void* data, size_t size) noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  constexpr uintptr_t kPage = 4096;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + size) & ~(kPage - 1);
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace cmx::base
