// Threads for one call, and a run of independent jobs over them.
#include "base/parallel_jobs.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/thread_storage.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace cmx::base {

unsigned worker_threads() {
  const unsigned machine = std::max(1u, std::thread::hardware_concurrency());
  const char* set = std::getenv("CINDERMANTLE_THREADS");
  if (set == nullptr) return machine;
  const std::string_view text(set);
  unsigned wanted = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), wanted);
  if (error != std::errc() || end != text.data() + text.size() || wanted == 0) return machine;
  return std::min(wanted, 256u);
}

void run_jobs(size_t count, unsigned threads, const std::function<void(size_t)>& job) {
  std::atomic<size_t> next{0};
  std::mutex failed_lock;
  std::exception_ptr failed;
  // An exception (memory exhausted) must not end the process from a helper
  // thread: it stops the work and is rethrown on the caller's thread.
  auto work = [&] {
    try {
      for (size_t at = next.fetch_add(1); at < count; at = next.fetch_add(1)) job(at);
    } catch (...) {
      next.store(count);
      const std::lock_guard<std::mutex> hold(failed_lock);
      if (!failed) failed = std::current_exception();
    }
  };
  // A helper claims its thread-local blocks before any work starts, while
  // the memory checked for them is still there; one that finds too little
  // does nothing, and the others do its share.
  std::atomic<unsigned> settled{0};
  auto helper = [&] {
    const bool claimed = reserve_thread_storage();
    settled.fetch_add(1);
    settled.notify_all();
    if (claimed) work();
  };
  std::vector<std::thread> helpers;
  const unsigned extra = threads > 1 ? threads - 1 : 0;
  helpers.reserve(extra);
  try {
    for (unsigned i = 0; i < extra; ++i) helpers.emplace_back(helper);
  } catch (const std::system_error&) {
    // No thread to be had: the ones running, and this one, do the rest.
  }
  const auto started = static_cast<unsigned>(helpers.size());
  for (unsigned seen = settled.load(); seen < started; seen = settled.load()) settled.wait(seen);
  work();
  for (std::thread& helper : helpers) helper.join();
  if (failed) std::rethrow_exception(failed);
}

void return_free_thread_memory() noexcept {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace cmx::base
