// Work spread over the machine's cores. Every caller gets the same answer on
// one thread as on many; the count only decides how fast it comes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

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

// Helper threads kept through a series of runs of jobs (the batches of one
// recalculation), so that each run costs a wake-up rather than starting
// threads. Started on the first run that asks for them; a thread that
// cannot be started or finds too little memory for its storage is done
// without, and the others do its share.
class JobCrew {
 public:
  // Up to `threads` threads in all, the caller's among them.
  explicit JobCrew(unsigned threads);
  ~JobCrew();
  JobCrew(const JobCrew&) = delete;
  JobCrew& operator=(const JobCrew&) = delete;
  // Runs job(0) … job(count - 1), each exactly once, on the crew and the
  // calling thread, and returns when all are done. The first exception a
  // job throws stops the jobs not yet started and is rethrown here.
  void run(size_t count, const std::function<void(size_t)>& job) { run(count, threads(), job); }
  // The same on up to `threads` of the crew's threads, the caller's among
  // them: the others sleep through the run. A helper woken costs about what
  // a few thousand instructions of work do (its caches start cold), so a
  // small run wakes few.
  void run(size_t count, unsigned threads, const std::function<void(size_t)>& job);
  // Starts job(0) … job(count - 1) on up to `helpers` of the crew's helper
  // threads alone and returns at once (once helpers it had to start have
  // claimed their storage), leaving the calling thread free for other
  // work; join() waits until they are done (the job must outlive that).
  // False, with nothing started, when no helper thread can be had.
  bool launch(size_t count, size_t helpers, const std::function<void(size_t)>& job);
  void join();
  // Takes the launched jobs no helper has started yet on the calling
  // thread, then joins.
  void take_part_and_join();
  // The threads a run takes now, the caller's among them.
  unsigned threads() const { return threads_ > held_back_ ? threads_ - held_back_ : 1; }
  // Runs and launches take `threads` fewer threads (never fewer than the
  // caller's) until this is called again with 0: a thread started beside
  // the crew takes one of the cores it counts on, and a run would wait on
  // whichever of its threads the machine then shares with that one. Only
  // between runs.
  void hold_back(unsigned threads) noexcept { held_back_ = threads; }

 private:
  struct Shared;
  // Starts helpers until `helpers` run (fewer when no more can be had).
  void enlist(size_t helpers);
  unsigned threads_;
  unsigned held_back_ = 0;
  std::unique_ptr<Shared> shared_;
};

}  // namespace cmx::base
