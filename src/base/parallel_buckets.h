// A stable counting sort spread over a crew: items placed by bucket, each
// bucket's in their own order, the same places on any number of threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/parallel_jobs.h"

namespace cmx::base {

// Items below this many go on the calling thread: a helper woken costs more
// than it would place.
inline constexpr size_t kBucketItemsPerThread = 1 << 16;

// Counts kept per stretch for every bucket are cleared, summed and mapped
// afresh on each call; reading every item again on each thread costs less
// once those counts number a quarter of the items or more (a graph's
// successor lists: a bucket per node, a few items in each).
inline constexpr size_t kItemsPerBucketRead = 4;

// place_in_buckets() over `parts` ranges of the buckets side by side: each
// part reads every item, but counts and places only its own buckets' (from
// the back, so that each bucket's count ends at its first place). No
// count per stretch is kept, which many buckets would make as big as the
// items, and no two threads write the same count or place.
template <typename BucketOf, typename Place>
void place_by_bucket_ranges(size_t n, size_t buckets, uint32_t* start, BucketOf& bucket_of, Place& place,
                            JobCrew& crew, size_t parts) {
  auto bucket_from = [&](size_t p) { return buckets * p / parts; };
  std::vector<uint32_t> part_items(parts + 1, 0);
  crew.run(parts, static_cast<unsigned>(parts), [&](size_t p) {
    const size_t lo = bucket_from(p);
    const size_t width = bucket_from(p + 1) - lo;
    uint32_t* count = start + lo;
    std::fill(count, count + width, 0);
    for (size_t i = 0; i < n; ++i) {
      // Buckets below the range wrap past its width.
      const size_t b = static_cast<size_t>(bucket_of(i)) - lo;
      if (b < width) ++count[b];
    }
    // Each bucket's count becomes the end of its places within the part.
    uint32_t sum = 0;
    for (size_t b = 0; b < width; ++b) count[b] = sum += count[b];
    part_items[p + 1] = sum;
  });
  for (size_t p = 0; p < parts; ++p) part_items[p + 1] += part_items[p];
  crew.run(parts, static_cast<unsigned>(parts), [&](size_t p) {
    const size_t lo = bucket_from(p);
    const size_t width = bucket_from(p + 1) - lo;
    uint32_t* next = start + lo;
    const uint32_t first = part_items[p];
    for (size_t i = n; i-- > 0;) {
      const size_t b = static_cast<size_t>(bucket_of(i)) - lo;
      if (b < width) place(i, first + --next[b]);
    }
    for (size_t b = 0; b < width; ++b) next[b] += first;
  });
}

// Places items 0 … n - 1 by bucket: bucket_of(i) < buckets. start[b] (for
// each of `buckets` entries) gets the place of bucket b's first item, and
// place(i, at) is called once per item with its place: buckets in
// ascending order, each bucket's items in ascending i. On the crew when
// there is one and the items are many, each thread counting and placing a
// stretch of the items, its places following the stretches before it, or,
// with many buckets, the items of a range of the buckets.
template <typename BucketOf, typename Place>
void place_in_buckets(size_t n, size_t buckets, uint32_t* start, BucketOf&& bucket_of, Place&& place,
                      JobCrew* crew) {
  const size_t stretches =
      crew != nullptr ? std::clamp<size_t>(n / kBucketItemsPerThread, 1, crew->threads()) : 1;
  if (stretches == 1) {
    std::fill(start, start + buckets, 0);
    for (size_t i = 0; i < n; ++i) ++start[bucket_of(i)];
    for (size_t b = 1; b < buckets; ++b) start[b] += start[b - 1];
    // Placed from the back, each bucket's end moves down to its start.
    for (size_t i = n; i-- > 0;) place(i, --start[bucket_of(i)]);
    return;
  }
  if (buckets * stretches >= n / kItemsPerBucketRead) {
    place_by_bucket_ranges(n, buckets, start, bucket_of, place, *crew, stretches);
    return;
  }
  auto from = [&](size_t s) { return n * s / stretches; };
  // Per stretch, its count in each bucket, then its next place there; the
  // room taken on this thread, filled on the helpers.
  std::vector<std::unique_ptr<uint32_t[]>> counts(stretches);
  for (auto& count : counts) count.reset(new uint32_t[buckets]);
  crew->run(stretches, static_cast<unsigned>(stretches), [&](size_t s) {
    uint32_t* count = counts[s].get();
    std::fill(count, count + buckets, 0);
    for (size_t i = from(s), end = from(s + 1); i < end; ++i) ++count[bucket_of(i)];
  });
  // The buckets in as many spans: each span's items summed side by side,
  // the spans' starts one after another, then each span's places.
  const size_t spans = stretches;
  auto span_from = [&](size_t p) { return buckets * p / spans; };
  std::vector<uint32_t> span_items(spans + 1, 0);
  crew->run(spans, static_cast<unsigned>(spans), [&](size_t p) {
    uint32_t sum = 0;
    for (size_t b = span_from(p), end = span_from(p + 1); b < end; ++b) {
      for (size_t s = 0; s < stretches; ++s) sum += counts[s][b];
    }
    span_items[p + 1] = sum;
  });
  for (size_t p = 0; p < spans; ++p) span_items[p + 1] += span_items[p];
  crew->run(spans, static_cast<unsigned>(spans), [&](size_t p) {
    uint32_t at = span_items[p];
    for (size_t b = span_from(p), end = span_from(p + 1); b < end; ++b) {
      start[b] = at;
      for (size_t s = 0; s < stretches; ++s) at += std::exchange(counts[s][b], at);
    }
  });
  crew->run(stretches, static_cast<unsigned>(stretches), [&](size_t s) {
    uint32_t* next = counts[s].get();
    for (size_t i = from(s), end = from(s + 1); i < end; ++i) place(i, next[bucket_of(i)]++);
  });
}

}  // namespace cmx::base
