// State vectors and delete sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "crdt/id.h"

namespace cmx::crdt {
namespace id_test {

using Bytes = std::vector<uint8_t>;

// A client's ranges, to compare with a list.
std::vector<DeleteRange> client_ranges(const DeleteSet& ds, uint64_t client) {
  const auto found = ds.ranges_of(client);
  return {found.begin(), found.end()};
}

// What read_delete_set makes of the set's bytes, every byte read.
DeleteSet read_back(const DeleteSet& ds) {
  Encoder encoder;
  write_delete_set(encoder, ds);
  Decoder decoder(encoder.data());
  auto back = read_delete_set(decoder);
  EXPECT_TRUE(back.has_value());
  EXPECT_TRUE(decoder.at_end());
  return back.has_value() ? *back : DeleteSet();
}

TEST(StateVector, EncodesHighestClientFirst) {
  StateVector sv;
  sv.set(1, 5);
  sv.set(300, 2);
  EXPECT_EQ(encode_state_vector(sv), (Bytes{2, 0xac, 0x02, 2, 1, 5}));
  EXPECT_EQ(encode_state_vector(StateVector{}), (Bytes{0}));
  auto back = decode_state_vector(encode_state_vector(sv));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, sv);
}

TEST(StateVector, DecodeChecks) {
  struct Case {
    const char* name;
    Bytes bytes;
    CrdtErrorKind kind;
  };
  const Case cases[] = {
      {"empty", {}, CrdtErrorKind::kUnexpectedEnd},
      {"count beyond the payload", {2, 1, 1}, CrdtErrorKind::kLengthExceedsPayload},
      {"huge count", {0xff, 0xff, 0xff, 0xff, 0x0f}, CrdtErrorKind::kLengthExceedsPayload},
      {"duplicate client", {2, 1, 1, 1, 2}, CrdtErrorKind::kStateVectorDuplicateClient},
      {"client 2^53", {1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10, 0}, CrdtErrorKind::kClientIdTooLarge},
      {"clock beyond 32 bits", {1, 1, 0x80, 0x80, 0x80, 0x80, 0x10}, CrdtErrorKind::kClockTooLarge},
      {"trailing bytes", {1, 1, 1, 0}, CrdtErrorKind::kStateVectorTrailingBytes},
      {"non-canonical count", {0x81, 0x00, 1, 1}, CrdtErrorKind::kVarint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_state_vector(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
  }
  // The largest client id passes.
  auto max_client = decode_state_vector(Bytes{1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f, 3});
  ASSERT_TRUE(max_client.has_value());
  EXPECT_EQ(max_client->get(kMaxClientId), 3u);
}

TEST(DeleteSet, MergesOverlappingAndTouchingRanges) {
  DeleteSet ds;
  ds.add(7, 10, 2);
  ds.add(7, 0, 3);
  ds.add(7, 3, 1);
  ds.add(7, 11, 4);
  ds.add(7, 20, 1);
  ds.add(2, 5, 1);
  ds.add(2, 9, 0);
  ds.sort_and_merge();
  EXPECT_EQ(client_ranges(ds, 7), (std::vector<DeleteRange>{{0, 4}, {10, 5}, {20, 1}}));
  EXPECT_EQ(client_ranges(ds, 2), (std::vector<DeleteRange>{{5, 1}}));
  EXPECT_TRUE(ds.contains({7, 14}));
  EXPECT_FALSE(ds.contains({7, 15}));
  EXPECT_FALSE(ds.contains({7, 4}));
  EXPECT_FALSE(ds.contains({3, 0}));
  Encoder encoder;
  write_delete_set(encoder, ds);
  EXPECT_EQ(Bytes(encoder.data().begin(), encoder.data().end()), (Bytes{2, 7, 3, 0, 4, 10, 5, 20, 1, 2, 1, 5, 1}));
}

// Sets that come sorted and merged (as decoded ones do), sorted but touching
// or overlapping, and in any order: each ends as the runs of the clocks it
// names.
TEST(DeleteSet, SortAndMergeGivesTheRunsOfItsClocks) {
  std::mt19937 random(97);
  for (int round = 0; round < 400; ++round) {
    DeleteSet ds;
    std::set<uint32_t> clocks;
    const int shape = round % 3;
    uint32_t at = random() % 4;
    const int count = 1 + static_cast<int>(random() % 8);
    std::vector<DeleteRange> ranges;
    for (int i = 0; i < count; ++i) {
      const uint32_t len = 1 + random() % 3;
      // Shape 0 leaves a gap after each range, shape 1 may touch or overlap
      // the one before, shape 2 is shuffled below.
      ranges.push_back({at, len});
      at += shape == 0 ? len + 1 + random() % 3 : random() % (len + 2);
    }
    if (shape == 2) std::shuffle(ranges.begin(), ranges.end(), random);
    for (const DeleteRange& range : ranges) {
      ds.add(5, range.clock, range.len);
      for (uint32_t c = range.clock; c < range.clock + range.len; ++c) clocks.insert(c);
    }
    std::vector<DeleteRange> runs;
    for (uint32_t c : clocks) {
      if (!runs.empty() && runs.back().clock + runs.back().len == c) {
        ++runs.back().len;
      } else {
        runs.push_back({c, 1});
      }
    }
    ds.sort_and_merge();
    SCOPED_TRACE(round);
    EXPECT_EQ(client_ranges(ds, 5), runs);
    ds.sort_and_merge();
    EXPECT_EQ(client_ranges(ds, 5), runs);
  }
}

}  // namespace id_test
}  // namespace cmx::crdt

namespace cmx::crdt {
namespace id_test {

TEST(DeleteSet, ReadsWhatItWrites) {
  DeleteSet ds;
  ds.add(9, 4, 2);
  ds.add(1, 0, 1);
  ds.add(9, 0, 1);
  ds.sort_and_merge();
  EXPECT_EQ(read_back(ds), ds);

  DeleteSet other;
  other.add(9, 1, 3);
  ds.merge(other);
  ds.sort_and_merge();
  EXPECT_EQ(client_ranges(ds, 9), (std::vector<DeleteRange>{{0, 6}}));
}

TEST(DeleteSet, ReadChecks) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    CrdtErrorKind kind;
  };
  const Case cases[] = {
      {"client count beyond the payload", {3, 1, 0}, CrdtErrorKind::kLengthExceedsPayload},
      {"range count beyond the payload", {1, 1, 2, 0, 1}, CrdtErrorKind::kLengthExceedsPayload},
      {"empty range", {1, 1, 1, 0, 0}, CrdtErrorKind::kEmptyDeleteRange},
      {"range past 2^32", {1, 1, 1, 0xff, 0xff, 0xff, 0xff, 0x0f, 1}, CrdtErrorKind::kClockTooLarge},
      {"client 2^53", {1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10, 0}, CrdtErrorKind::kClientIdTooLarge},
      {"cut", {1, 1, 1, 0}, CrdtErrorKind::kLengthExceedsPayload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder decoder(c.bytes);
    auto r = read_delete_set(decoder);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
  }
  // A client entry with no ranges is accepted.
  std::vector<uint8_t> no_ranges = {1, 5, 0};
  Decoder decoder(no_ranges);
  EXPECT_TRUE(read_delete_set(decoder).has_value());
}

// The clocks each client's runs name, client by client: what a sorted,
// merged set must hold whatever order its ranges came in.
using ClockSets = std::map<uint64_t, std::set<uint32_t>>;

ClockSets clocks_of(const DeleteSet& ds) {
  ClockSets out;
  uint64_t previous = 0;
  bool first = true;
  for (const auto& [client, ranges] : ds.clients()) {
    EXPECT_TRUE(first || client > previous) << "clients out of order or repeated at " << client;
    first = false;
    previous = client;
    for (size_t idx = 0; idx < ranges.size(); ++idx) {
      EXPECT_GT(ranges[idx].len, 0u);
      // Merged: a gap between neighbours.
      if (idx > 0) EXPECT_GT(ranges[idx].clock, ranges[idx - 1].clock + ranges[idx - 1].len);
      for (uint32_t c = ranges[idx].clock; c < ranges[idx].clock + ranges[idx].len; ++c) out[client].insert(c);
    }
  }
  return out;
}

// Clients in no order, some named in several runs apart, below and above
// the count up to which they are put in place at once: the set ends sorted
// with each client once, reads back as written and answers contains() as
// the clocks do; merged into another set of many clients it holds both.
TEST(DeleteSet, ManyClientsInAnyOrder) {
  std::mt19937 random(114);
  for (const size_t clients : {1, 2, 31, 32, 33, 300}) {
    SCOPED_TRACE(clients);
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < clients; ++i) ids.push_back(1 + i * 7919 % 100003);
    DeleteSet ds;
    ClockSets expected;
    for (int pass = 0; pass < 3; ++pass) {
      std::shuffle(ids.begin(), ids.end(), random);
      for (uint64_t client : ids) {
        const uint32_t clock = random() % 40;
        const uint32_t len = 1 + random() % 4;
        ds.add(client, clock, len);
        for (uint32_t c = clock; c < clock + len; ++c) expected[client].insert(c);
      }
    }
    ds.sort_and_merge();
    EXPECT_EQ(clocks_of(ds), expected);
    for (int probe = 0; probe < 200; ++probe) {
      const uint64_t client = ids[random() % ids.size()] + (probe % 5 == 0);
      const uint32_t clock = random() % 50;
      const auto found = expected.find(client);
      EXPECT_EQ(ds.contains({client, clock}), found != expected.end() && found->second.contains(clock));
    }
    EXPECT_EQ(read_back(ds), ds);

    // Into a set that holds other clients and some of the same, one range
    // at a time and as a whole set, unsorted.
    DeleteSet held;
    DeleteSet loose;
    ClockSets both = expected;
    for (uint64_t i = 0; i < 2 * clients; ++i) {
      const uint64_t client = i % 2 == 0 ? ids[i / 2] : 200000 + i;
      held.insert_merged(client, 45, 2);
      both[client].insert({45, 46});
    }
    DeleteSet one_by_one = held;
    for (uint64_t client : ids) {
      loose.add(client, 0, 1);
      one_by_one.insert_merged(client, 0, 1);
      for (const DeleteRange range : ds.ranges_of(client)) {
        loose.add(client, range.clock, range.len);
        one_by_one.insert_merged(client, range.clock, range.len);
      }
      both[client].insert(0);
    }
    held.insert_merged(loose);
    EXPECT_EQ(clocks_of(held), both);
    EXPECT_EQ(held, one_by_one);
  }
}

// State vectors as peers write them (highest client first), in the other
// order, shuffled, and with a client repeated at every place the reader's
// order check may meet it.
TEST(StateVector, ReadsManyClientsInAnyOrder) {
  auto encode = [](const std::vector<uint64_t>& clients) {
    Encoder encoder;
    encoder.write_var_uint(clients.size());
    for (uint64_t client : clients) {
      encoder.write_var_uint(client);
      encoder.write_var_uint(client % 13);
    }
    return Bytes(encoder.data().begin(), encoder.data().end());
  };
  std::vector<uint64_t> descending;
  for (uint64_t client = 500; client > 0; --client) descending.push_back(client * 3);
  std::vector<uint64_t> ascending(descending.rbegin(), descending.rend());
  std::vector<uint64_t> shuffled = descending;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
  StateVector expected;
  for (uint64_t client : shuffled) expected.set(client, static_cast<uint32_t>(client % 13));
  for (const auto* clients : {&descending, &ascending, &shuffled}) {
    auto read = decode_state_vector(encode(*clients));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, expected);
    EXPECT_EQ(encode_state_vector(*read), encode(descending));
  }
  const std::vector<std::vector<uint64_t>> repeated = {
      {4, 4},        {9, 4, 9},     {4, 9, 4},    {9, 7, 5, 7}, {1, 3, 5, 3},
      {9, 7, 5, 10, 7}, {9, 7, 5, 10, 11, 9}, {5, 1, 2, 3, 4, 5},
  };
  for (const auto& clients : repeated) {
    SCOPED_TRACE(::testing::PrintToString(clients));
    auto read = decode_state_vector(encode(clients));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, CrdtErrorKind::kStateVectorDuplicateClient);
  }
}

}  // namespace id_test
}  // namespace cmx::crdt
