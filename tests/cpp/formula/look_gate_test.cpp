// The range cache's gate: helpers inside it never see a change half made,
// and a change waits for the helpers inside and holds off those arriving.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "formula/indexes/look_gate.h"

namespace cmx::formula {
namespace {

// A few helpers, each counted apart, and more helpers than the gate counts
// apart, some sharing a count.
class LookGateHelpers : public ::testing::TestWithParam<int> {};

TEST_P(LookGateHelpers, NeverSeeAChangeHalfMade) {
  const int kHelpers = GetParam();
  constexpr int kChanges = 3000;
  LookGate gate;
  // Every entry holds the same value while no change is being made; a
  // change rewrites them one by one and may grow the list (moving it).
  std::vector<uint64_t> values(64, 0);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> looks{0};
  std::vector<int> torn(kHelpers, 0);
  std::vector<std::thread> helpers;
  for (int h = 0; h < kHelpers; ++h) {
    helpers.emplace_back([&, h] {
      while (!done.load()) {
        const GateLooking looking(&gate);
        const uint64_t first = values.front();
        for (const uint64_t v : values) torn[h] += v != first ? 1 : 0;
        looks.fetch_add(1);
      }
    });
  }
  for (int c = 1; c <= kChanges; ++c) {
    // Changes interleave with looks rather than run before them all.
    while (looks.load() < static_cast<uint64_t>(c)) std::this_thread::yield();
    const GateChanging changing(&gate);
    for (uint64_t& v : values) v = static_cast<uint64_t>(c);
    if (c % 100 == 0) values.push_back(static_cast<uint64_t>(c));
  }
  done.store(true);
  for (std::thread& t : helpers) t.join();
  for (int h = 0; h < kHelpers; ++h) EXPECT_EQ(torn[h], 0) << h;
  EXPECT_EQ(values.back(), static_cast<uint64_t>(kChanges));
  EXPECT_GE(looks.load(), static_cast<uint64_t>(kChanges));
}

INSTANTIATE_TEST_SUITE_P(LookGate, LookGateHelpers, ::testing::Values(4, 21));

}  // namespace
}  // namespace cmx::formula
