// The allocator's heaps that the engine's threads leave behind, and handing
// their free memory back to the system. Threads themselves: parallel_jobs.h.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <thread>
#include <utility>

namespace cmx::base {

// A thread of the engine's own. Each takes a heap of the allocator when it
// first allocates and leaves that heap behind, with what it freed in it,
// when it ends; so every thread the engine starts is one of these or an
// engine_async task, counted from its start until it is joined, and the
// most alive at once says how many such heaps a return of memory must
// reach. Starting the first fixes the allocator's trimming for the
// process. Joined when dropped or assigned over.
class EngineThread {
 public:
  EngineThread() = default;
  // Starts `body`; throws as std::thread does when no thread can be had.
  explicit EngineThread(std::function<void()> body);
  EngineThread(EngineThread&& other) noexcept = default;
  EngineThread& operator=(EngineThread&& other) noexcept;
  ~EngineThread();
  bool joinable() const { return thread_.joinable(); }
  void join();

 private:
  std::thread thread_;
};

// Counts a thread of the engine's from before it starts until it has ended
// or will allocate no more (EngineThread and engine_async keep the count).
void count_thread_started() noexcept;
void count_thread_ended() noexcept;

// std::async(std::launch::async, job) on a thread counted as an
// EngineThread is, until `job` returns. Throws as std::async does when no
// thread can be had.
template <typename Job>
auto engine_async(Job job) {
  count_thread_started();
  struct Ended {
    ~Ended() { count_thread_ended(); }
  };
  try {
    return std::async(std::launch::async, [job = std::move(job)]() mutable {
      const Ended ended;
      return job();
    });
  } catch (...) {
    count_thread_ended();
    throw;
  }
}

// The most of the engine's threads that were alive at once so far.
unsigned most_engine_threads_alive() noexcept;

// Hands the free pages of every allocator heap back to the system,
// including the free tops of the heaps the engine's threads left, which the
// allocator's own trimming never gives back below its trim point: memory a
// helper freed stays in its heap, where the caller's later allocations never
// reuse it, so without this it would stay resident for the process's life.
void return_free_thread_memory() noexcept;

// From this many cells a workbook's freed memory is worth handing back: a
// smaller one leaves too little for the walk over the heaps, and the pages
// handed back are touched afresh by its next call (a loop opening and
// dropping small workbooks, a replica taking update after update).
constexpr size_t kReturnMemoryFromCells = size_t{1} << 14;

// Maps the whole pages inside [data, data + size) at once, as a first write
// to each would one fault at a time: called on a helper thread for room the
// calling thread is about to fill, it takes those faults off that thread.
// What the room holds is left as it is; a kernel without the call (or a
// failure) leaves the pages to fault as before.
void populate_pages(void* data, size_t size) noexcept;

}  // namespace cmx::base
