// Placing items by bucket on a crew gives what a stable sort by bucket on one
// thread gives, with each bucket's start, for any count of threads, buckets
// left empty, and stretches of unequal length.
#include "base/parallel_buckets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace cmx::base {
namespace parallel_buckets_test {

TEST(PlaceInBuckets, GivesTheStableOrderAndStartsOnAnyCountOfThreads) {
  struct Case {
    size_t size;
    size_t buckets;
    unsigned threads;  // 0: no crew
  };
  for (const Case& c : {Case{0, 3, 4}, Case{1, 1, 0}, Case{1000, 7, 4}, Case{kBucketItemsPerThread * 2, 5, 2},
                        Case{kBucketItemsPerThread * 3 + 17, 100'003, 3},
                        Case{kBucketItemsPerThread * 4 + 3, 2, 4}, Case{kBucketItemsPerThread * 5 + 1, 97, 0},
                        Case{kBucketItemsPerThread * 4, 1, 7},
                        // More buckets than items, then the fewest buckets
                        // placed by ranges of buckets rather than by stretches
                        // of items, and one fewer.
                        Case{kBucketItemsPerThread * 2 + 5, kBucketItemsPerThread * 3, 3},
                        Case{kBucketItemsPerThread * 4, kBucketItemsPerThread / kItemsPerBucketRead, 4},
                        Case{kBucketItemsPerThread * 4, kBucketItemsPerThread / kItemsPerBucketRead - 1, 4}}) {
    // Buckets drawn unevenly, the odd ones from a third of the range, so
    // that some stay empty and ties abound.
    std::vector<uint32_t> bucket(c.size);
    uint64_t state = 88172645463325252ULL;
    for (size_t i = 0; i < c.size; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      const auto drawn = static_cast<uint32_t>(state % c.buckets);
      bucket[i] = drawn % 2 == 1 ? drawn / 3 : drawn;
    }
    std::vector<uint32_t> expected(c.size);
    for (uint32_t i = 0; i < c.size; ++i) expected[i] = i;
    std::stable_sort(expected.begin(), expected.end(),
                     [&](uint32_t a, uint32_t b) { return bucket[a] < bucket[b]; });
    std::vector<uint32_t> expected_start(c.buckets);
    for (size_t b = 0; b < c.buckets; ++b) {
      expected_start[b] = static_cast<uint32_t>(
          std::lower_bound(expected.begin(), expected.end(), b,
                           [&](uint32_t i, size_t want) { return bucket[i] < want; }) -
          expected.begin());
    }
    std::optional<JobCrew> crew;
    if (c.threads != 0) crew.emplace(c.threads);
    std::vector<uint32_t> placed(c.size, UINT32_MAX);
    std::vector<uint32_t> start(c.buckets, UINT32_MAX);
    place_in_buckets(
        c.size, c.buckets, start.data(), [&](size_t i) { return bucket[i]; },
        [&](size_t i, uint32_t at) { placed[at] = static_cast<uint32_t>(i); }, crew ? &*crew : nullptr);
    EXPECT_EQ(placed, expected) << c.size << " items in " << c.buckets << " buckets on " << c.threads;
    EXPECT_EQ(start, expected_start) << c.size << " items in " << c.buckets << " buckets on " << c.threads;
  }
}

}  // namespace parallel_buckets_test
}  // namespace cmx::base
