// The deletions an update keeps once the held clocks are taken out of them.
#include "collab/held_deletions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "crdt/crdt.h"

namespace cmx::collab {
namespace {

struct Range {
  uint64_t client;
  uint32_t clock;
  uint32_t len;
};

crdt::DeleteSet set_of(const std::vector<Range>& ranges) {
  crdt::DeleteSet out;
  for (const Range& range : ranges) out.add(range.client, range.clock, range.len);
  out.sort_and_merge();
  return out;
}

std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> listed(const crdt::DeleteSet& set) {
  std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> out;
  for (const auto& [client, ranges] : set.clients()) {
    for (const crdt::DeleteRange& range : ranges) out.emplace_back(client, range.clock, range.len);
  }
  return out;
}

// The same difference clock by clock.
crdt::DeleteSet by_clock(const crdt::DeleteSet& deletions, const crdt::DeleteSet& held) {
  std::set<std::pair<uint64_t, uint32_t>> clocks;
  for (const auto& [client, ranges] : deletions.clients()) {
    for (const crdt::DeleteRange& range : ranges) {
      for (uint32_t clock = range.clock; clock < range.clock + range.len; ++clock) clocks.emplace(client, clock);
    }
  }
  for (const auto& [client, ranges] : held.clients()) {
    for (const crdt::DeleteRange& range : ranges) {
      for (uint32_t clock = range.clock; clock < range.clock + range.len; ++clock) clocks.erase({client, clock});
    }
  }
  crdt::DeleteSet out;
  for (const auto& [client, clock] : clocks) out.add(client, clock, 1);
  out.sort_and_merge();
  return out;
}

TEST(WithoutClocks, TakesOutExactlyTheHeldClocks) {
  struct Case {
    std::string label;
    std::vector<Range> deletions, held, kept;
  };
  const std::vector<Case> cases = {
      {"inside a range", {{1, 0, 10}}, {{1, 3, 2}}, {{1, 0, 3}, {1, 5, 5}}},
      {"the whole range", {{1, 4, 2}}, {{1, 4, 2}}, {}},
      {"over its start", {{1, 5, 5}}, {{1, 2, 5}}, {{1, 7, 3}}},
      {"over its end", {{1, 5, 5}}, {{1, 8, 4}}, {{1, 5, 3}}},
      {"touching on both sides", {{1, 5, 5}}, {{1, 0, 5}, {1, 10, 2}}, {{1, 5, 5}}},
      {"one spanning several ranges",
       {{1, 0, 2}, {1, 4, 2}, {1, 8, 2}, {1, 12, 2}},
       {{1, 1, 12}},
       {{1, 0, 1}, {1, 13, 1}}},
      {"several in one range", {{1, 0, 20}}, {{1, 2, 1}, {1, 5, 3}, {1, 19, 6}}, {{1, 0, 2}, {1, 3, 2}, {1, 8, 11}}},
      {"one reaching into the next range",
       {{1, 0, 5}, {1, 7, 5}},
       {{1, 3, 6}, {1, 10, 1}},
       {{1, 0, 3}, {1, 9, 1}, {1, 11, 1}}},
      {"before and after every range", {{1, 10, 2}, {1, 20, 2}}, {{1, 0, 5}, {1, 14, 4}, {1, 30, 1}},
       {{1, 10, 2}, {1, 20, 2}}},
      {"another client's", {{1, 0, 5}, {2, 0, 5}}, {{2, 1, 1}, {3, 0, 9}}, {{1, 0, 5}, {2, 0, 1}, {2, 2, 3}}},
      {"none", {{1, 0, 5}}, {}, {{1, 0, 5}}},
  };
  for (const Case& c : cases) {
    const crdt::DeleteSet deletions = set_of(c.deletions);
    const crdt::DeleteSet held = set_of(c.held);
    const crdt::DeleteSet kept = without_clocks(deletions, held);
    EXPECT_EQ(listed(kept), listed(set_of(c.kept))) << c.label;
    EXPECT_EQ(listed(kept), listed(by_clock(deletions, held))) << c.label;
  }
}

TEST(WithoutClocks, ManyInterleavedRangesOfSeveralClients) {
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<Range> deletions, held;
    for (uint64_t client : {3, 9, 12}) {
      for (uint32_t at = random() % 4; at < 3000; at += 1 + random() % 9) {
        const uint32_t len = 1 + random() % (round % 2 == 0 ? 3 : 40);
        deletions.push_back({client, at, len});
        at += len;
      }
      // The held clocks are mostly the update's own, as an entry's deletion is.
      for (uint32_t at = random() % 6; at < 3200; at += 1 + random() % 12) {
        const uint32_t len = 1 + random() % (round % 3 == 0 ? 2 : 25);
        held.push_back({client + (random() % 5 == 0 ? 1 : 0), at, len});
        at += len;
      }
    }
    const crdt::DeleteSet deletion_set = set_of(deletions);
    const crdt::DeleteSet held_set = set_of(held);
    const crdt::DeleteSet kept = without_clocks(deletion_set, held_set);
    ASSERT_EQ(listed(kept), listed(by_clock(deletion_set, held_set))) << "round " << round;
    ASSERT_FALSE(kept.empty());
  }
}

}  // namespace
}  // namespace cmx::collab
