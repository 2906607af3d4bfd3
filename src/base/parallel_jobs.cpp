// Threads for one call, and a run of independent jobs over them.
#include "base/parallel_jobs.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/thread_heaps.h"
#include "base/thread_storage.h"

namespace cmx::base {

unsigned worker_threads() {
  // Asked for on every recalculation; the C library reads it from files.
  static const unsigned machine = std::max(1u, std::thread::hardware_concurrency());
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
  std::vector<EngineThread> helpers;
  const unsigned extra = threads > 1 ? threads - 1 : 0;
  helpers.reserve(extra);
  try {
    for (unsigned i = 0; i < extra; ++i) helpers.emplace_back(helper);
  } catch (...) {
    // No thread to be had (none left, or no memory to start one): the ones
    // running, and this one, do the rest.
  }
  const auto started = static_cast<unsigned>(helpers.size());
  for (unsigned seen = settled.load(); seen < started; seen = settled.load()) settled.wait(seen);
  work();
  for (EngineThread& helper : helpers) helper.join();
  if (failed) std::rethrow_exception(failed);
}

struct JobCrew::Shared {
  struct Helper {
    std::condition_variable wake;
    EngineThread thread;
  };
  std::mutex lock;
  std::condition_variable done;
  // One per run; every helper enlisted in a run takes part in it before
  // the next begins, so none can take a job of one run for another's.
  uint64_t generation = 0;
  bool stopping = false;
  const std::function<void(size_t)>* job = nullptr;
  size_t count = 0;
  std::atomic<size_t> next{0};
  size_t enlisted = 0;  // helpers 0 … enlisted - 1 take part in the current run
  size_t departed = 0;  // of those, the ones done with it
  std::exception_ptr failed;
  // Each helper is woken alone, so that the ones a run leaves out sleep on.
  std::vector<std::unique_ptr<Helper>> helpers;
  // Helpers done claiming their thread-local storage.
  std::atomic<size_t> settled{0};

  void work() {
    try {
      for (size_t at = next.fetch_add(1); at < count; at = next.fetch_add(1)) (*job)(at);
    } catch (...) {
      next.store(count);
      const std::lock_guard<std::mutex> hold(lock);
      if (!failed) failed = std::current_exception();
    }
  }
};

JobCrew::JobCrew(unsigned threads) : threads_(std::max(1u, threads)) {}

JobCrew::~JobCrew() {
  if (!shared_) return;
  {
    const std::lock_guard<std::mutex> hold(shared_->lock);
    shared_->stopping = true;
  }
  for (const auto& helper : shared_->helpers) helper->wake.notify_one();
  for (const auto& helper : shared_->helpers) {
    if (helper->thread.joinable()) helper->thread.join();
  }
}

void JobCrew::enlist(size_t helpers) {
  if (!shared_) shared_ = std::make_unique<Shared>();
  Shared& shared = *shared_;
  while (shared.helpers.size() < helpers) {
    const size_t index = shared.helpers.size();
    auto made = std::make_unique<Shared::Helper>();
    Shared::Helper& me = *made;
    auto helper = [&shared, &me, index] {
      // One that finds too little memory for its storage still takes part
      // in each run it is enlisted in, taking no job.
      const bool claimed = reserve_thread_storage();
      shared.settled.fetch_add(1);
      shared.settled.notify_all();
      uint64_t seen = 0;
      std::unique_lock<std::mutex> hold(shared.lock);
      for (;;) {
        me.wake.wait(hold, [&] { return shared.stopping || (shared.generation != seen && index < shared.enlisted); });
        if (shared.stopping) return;
        seen = shared.generation;
        hold.unlock();
        if (claimed) shared.work();
        hold.lock();
        if (++shared.departed == shared.enlisted) shared.done.notify_all();
      }
    };
    try {
      // Listed before it starts, under the lock its loop reads the list by.
      const std::lock_guard<std::mutex> hold(shared.lock);
      shared.helpers.push_back(std::move(made));
      me.thread = EngineThread(helper);
    } catch (...) {
      // No thread to be had (none left, or no memory to start one): the
      // ones running, and this one, do the rest.
      const std::lock_guard<std::mutex> hold(shared.lock);
      if (!shared.helpers.empty() && !shared.helpers.back()->thread.joinable()) shared.helpers.pop_back();
      break;
    }
  }
  // A helper's claim maps memory, which waits while the caller faults in
  // pages in bulk (as a run's first jobs often do): claimed first, the
  // helpers take their share of those pages rather than sleeping through it.
  const size_t started = shared.helpers.size();
  for (size_t seen = shared.settled.load(); seen < started; seen = shared.settled.load()) shared.settled.wait(seen);
}

void JobCrew::run(size_t count, unsigned threads, const std::function<void(size_t)>& job) {
  const size_t wanted = std::min<size_t>({this->threads(), std::max(1u, threads), count}) - (count > 0 ? 1 : 0);
  if (!launch(count, wanted, job)) {
    for (size_t at = 0; at < count; ++at) job(at);
    return;
  }
  shared_->work();
  join();
}

bool JobCrew::launch(size_t count, size_t helpers, const std::function<void(size_t)>& job) {
  const size_t wanted = std::min<size_t>({helpers, count, threads() - 1});
  if (wanted > 0) enlist(wanted);
  const size_t enlisted = shared_ ? std::min(wanted, shared_->helpers.size()) : 0;
  if (enlisted == 0) return false;
  Shared& shared = *shared_;
  {
    const std::lock_guard<std::mutex> hold(shared.lock);
    shared.job = &job;
    shared.count = count;
    shared.next.store(0);
    shared.failed = nullptr;
    shared.departed = 0;
    shared.enlisted = enlisted;
    ++shared.generation;
  }
  for (size_t h = 0; h < enlisted; ++h) shared.helpers[h]->wake.notify_one();
  return true;
}

void JobCrew::take_part_and_join() {
  shared_->work();
  join();
}

void JobCrew::join() {
  Shared& shared = *shared_;
  std::unique_lock<std::mutex> hold(shared.lock);
  shared.done.wait(hold, [&] { return shared.departed == shared.enlisted; });
  shared.job = nullptr;
  if (shared.failed) {
    std::exception_ptr failed = shared.failed;
    shared.failed = nullptr;
    std::rethrow_exception(failed);
  }
}

}  // namespace cmx::base
