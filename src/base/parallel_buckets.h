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

// Places items 0 … n - 1 by bucket: bucket_of(i) < buckets. start[b] (for
// each of `buckets` entries) gets the place of bucket b's first item, and
// place(i, at) is called once per item with its place: buckets in
// ascending order, each bucket's items in ascending i. On the crew when
// there is one and the items are many, each thread counting and placing a
// stretch of the items, its places following the stretches before it.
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
