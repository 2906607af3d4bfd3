// A return of memory gives back the free top a thread of the engine's left in
// its heap, and the engine's threads alive at once are counted to reach them.
#include "base/thread_heaps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <vector>

#include "test_util.h"

namespace cmx::base {
namespace thread_heaps_test {

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Starts `threads` engine threads and `tasks` engine tasks that all wait
// until every one is running.
void meet_on_threads(unsigned threads, unsigned tasks) {
  const unsigned count = threads + tasks;
  std::atomic<unsigned> arrived{0};
  auto meet = [&arrived, count] {
    arrived.fetch_add(1);
    arrived.notify_all();
    for (unsigned seen = arrived.load(); seen < count; seen = arrived.load()) arrived.wait(seen);
  };
  std::vector<EngineThread> started;
  std::vector<std::future<void>> launched;
  for (unsigned i = 0; i < threads; ++i) started.emplace_back(meet);
  for (unsigned i = 0; i < tasks; ++i) launched.push_back(engine_async(meet));
  for (EngineThread& thread : started) thread.join();
  for (std::future<void>& task : launched) task.get();
}

TEST(EngineThreads, TheMostAliveAtOnceAreCounted) {
  const unsigned most = most_engine_threads_alive() + 4;
  meet_on_threads(most - 2, 2);
  EXPECT_EQ(most_engine_threads_alive(), most);
  // Ended threads and tasks count no more: as many again, or one, leave the
  // most as it was.
  meet_on_threads(most, 0);
  meet_on_threads(0, most);
  meet_on_threads(1, 0);
  EXPECT_EQ(most_engine_threads_alive(), most);
}

TEST(ThreadHeaps, TheFreeTopAnEngineThreadLeftGoesBack) {
  if (CMX_UNDER_ASAN) GTEST_SKIP() << "the sanitizer's allocator keeps heaps of its own";
#if !defined(__GLIBC__)
  GTEST_SKIP() << "trims the heaps of the GNU C library's allocator";
#endif
  return_free_thread_memory();
  // 3 MB in small blocks, written and freed in turn: they join the free top
  // of the thread's heap, below the trim point, where freeing leaves them.
  constexpr size_t kBlock = 1024;
  constexpr size_t kBlocks = 3 * 1024;
  EngineThread([] {
    std::vector<void*> blocks(kBlocks);
    for (void*& block : blocks) {
      block = std::malloc(kBlock);
      if (block != nullptr) std::memset(block, 1, kBlock);
    }
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
  }).join();
  const size_t left = resident_bytes();
  return_free_thread_memory();
  const size_t after = resident_bytes();
  EXPECT_GT(left, after + (size_t{5} << 19)) << left << " bytes resident before the return, " << after << " after";
}

}  // namespace thread_heaps_test
}  // namespace cmx::base
