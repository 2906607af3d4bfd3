// A crew runs every job of a run exactly once, on no more threads than the
// run asks for or the crew has not held back, and stays usable after a job
// throws.
#include "base/parallel_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace cmx::base {
namespace job_crew_test {

TEST(JobCrew, RunsEachJobOnceOnAtMostTheThreadsAsked) {
  JobCrew crew(4);
  struct Case {
    size_t count;
    unsigned threads;
  };
  // Runs asking for fewer threads amid runs asking for all, so that helpers
  // left out of one run are enlisted in a later one.
  for (const Case& c : {Case{100, 1}, Case{0, 4}, Case{1, 4}, Case{200, 2}, Case{7, 4}, Case{500, 3}, Case{300, 1},
                        Case{1000, 4}, Case{64, 9}, Case{2, 2}}) {
    std::vector<std::atomic<int>> runs(c.count);
    std::mutex lock;
    std::set<std::thread::id> threads;
    crew.run(c.count, c.threads, [&](size_t at) {
      runs[at].fetch_add(1);
      const std::lock_guard<std::mutex> hold(lock);
      threads.insert(std::this_thread::get_id());
      // Long enough that woken helpers find jobs left.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    });
    for (size_t at = 0; at < c.count; ++at) EXPECT_EQ(runs[at].load(), 1) << c.count << " " << at;
    EXPECT_LE(threads.size(), std::min<size_t>(c.threads, 4)) << c.count << " " << c.threads;
    if (c.threads == 1 && c.count > 0) {
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

TEST(JobCrew, RunsAndLaunchesOnTheThreadsNotHeldBack) {
  JobCrew crew(4);
  struct Case {
    unsigned held;
    unsigned threads;  // what runs then take at most
  };
  // Held back and given back in turn: the caller's thread always stays.
  for (const Case& c : {Case{1, 3}, Case{0, 4}, Case{3, 1}, Case{9, 1}, Case{2, 2}, Case{0, 4}}) {
    crew.hold_back(c.held);
    EXPECT_EQ(crew.threads(), c.threads) << c.held;
    std::vector<std::atomic<int>> runs(200);
    std::mutex lock;
    std::set<std::thread::id> threads;
    crew.run(runs.size(), [&](size_t at) {
      runs[at].fetch_add(1);
      const std::lock_guard<std::mutex> hold(lock);
      threads.insert(std::this_thread::get_id());
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    });
    for (size_t at = 0; at < runs.size(); ++at) EXPECT_EQ(runs[at].load(), 1) << c.held << " " << at;
    EXPECT_LE(threads.size(), c.threads) << c.held;
    // A launch finds no helper when the caller's thread is all that is left.
    std::atomic<int> launched{0};
    const std::function<void(size_t)> job = [&](size_t) { launched.fetch_add(1); };
    const bool started = crew.launch(8, 8, job);
    EXPECT_EQ(started, c.threads > 1) << c.held;
    if (started) crew.join();
    EXPECT_EQ(launched.load(), started ? 8 : 0) << c.held;
  }
}

TEST(JobCrew, RethrowsAJobsExceptionAndRunsOn) {
  JobCrew crew(3);
  for (const unsigned threads : {3u, 2u, 1u}) {
    std::atomic<int> ran{0};
    EXPECT_THROW(crew.run(50, threads,
                          [&](size_t at) {
                            ran.fetch_add(1);
                            if (at == 10) throw std::runtime_error("job");
                          }),
                 std::runtime_error);
    EXPECT_LE(ran.load(), 50);
    std::atomic<int> after{0};
    crew.run(40, threads, [&](size_t) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), 40);
  }
}

}  // namespace job_crew_test
}  // namespace cmx::base
