// Work spread over the machine's cores. Every caller gets the same answer on
// one thread as on many; the count only decides how fast it comes.
#pragma once

#include <cstddef>
#include <functional>

namespace cmx::base {

// The threads one call may use: CINDERMANTLE_THREADS when it holds a
// positive number (1 keeps every call on the caller's thread), else the
// machine's cores. Read on each call, so a program may change it between
// calls.
unsigned worker_threads();

// Runs job(0) … job(count - 1) on up to `threads` threads (the caller's
// among them), each exactly once, and returns when all are done. The first
// exception a job throws stops the jobs not yet started and is rethrown here.
void run_jobs(size_t count, unsigned threads, const std::function<void(size_t)>& job);

// Hands the free pages of every allocator heap back to the system. Memory a
// helper thread freed stays in that thread's heap, where the caller's own
// later allocations never reuse it: after a run of jobs that built much and
// kept part of it, that memory would stay resident for the process's life.
void return_free_thread_memory() noexcept;

}  // namespace cmx::base
