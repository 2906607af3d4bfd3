// Sorting in runs side by side gives what a stable sort on one thread gives,
// for any count of runs, odd or even, and runs of unequal length.
#include "base/parallel_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace cmx::base {
namespace parallel_sort_test {

TEST(SortInRuns, GivesTheStableOrderOnAnyCountOfThreads) {
  struct Case {
    size_t size;
    unsigned threads;
  };
  for (const Case& c : {Case{0, 4}, Case{1, 4}, Case{1000, 4}, Case{kSortRunFrom * 2, 2},
                        Case{kSortRunFrom * 3 + 17, 3}, Case{kSortRunFrom * 5 + 1, 5}, Case{kSortRunFrom * 4, 7},
                        Case{kSortRunFrom * 4 + 3, 1}}) {
    // Few keys, so that many items tie, each carrying its first place: a
    // merge that took a later run's item first among equals would show.
    std::vector<std::pair<uint32_t, uint32_t>> items(c.size);
    uint64_t state = 88172645463325252ULL;
    for (size_t i = 0; i < c.size; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      items[i] = {static_cast<uint32_t>(state % 97), static_cast<uint32_t>(i)};
    }
    const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::vector<std::pair<uint32_t, uint32_t>> expected = items;
    std::stable_sort(expected.begin(), expected.end(), by_key);
    sort_in_runs(items, by_key, c.threads, [&](auto first, auto last) {
      std::stable_sort(first, last, by_key);
    });
    EXPECT_EQ(items, expected) << c.size << " items on " << c.threads << " threads";
  }
}

TEST(SortInRuns, LeavesASortedListAsItIs) {
  // Sorted already, ties among them: no run is sorted and nothing moves.
  // One item out of place at the end still sorts the whole.
  struct Case {
    const char* name;
    bool last_out_of_place;
  };
  for (const Case& c : {Case{"sorted", false}, Case{"last out of place", true}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<uint32_t, uint32_t>> items(kSortRunFrom * 3);
    for (size_t i = 0; i < items.size(); ++i) items[i] = {static_cast<uint32_t>(i / 5), static_cast<uint32_t>(i)};
    if (c.last_out_of_place) items.back().first = 0;
    const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::vector<std::pair<uint32_t, uint32_t>> expected = items;
    std::stable_sort(expected.begin(), expected.end(), by_key);
    std::atomic<size_t> runs_sorted{0};
    sort_in_runs(items, by_key, 3, [&](auto first, auto last) {
      ++runs_sorted;
      std::stable_sort(first, last, by_key);
    });
    EXPECT_EQ(items, expected);
    EXPECT_EQ(runs_sorted.load(), c.last_out_of_place ? 3u : 0u);
  }
}

}  // namespace parallel_sort_test
}  // namespace cmx::base
