// Finding the struct that holds a clock in a client's list: whatever the
// lengths, the one holding it and no other.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crdt/crdt.h"

namespace cmx::crdt {
namespace struct_search_test {

// Lays structs end to end from clock 0, so lengths {3, 2} cover clocks 0-2 and 3-4, then looks up
// every clock of each list and expects the index of the struct covering it. Lengths must be at
// least 1, or two structs would share a starting clock.
StructStore::ClientStructs structs_of(const std::vector<uint32_t>& lengths) {
  StructStore::ClientStructs structs;
  uint32_t clock = 0;
  for (uint32_t length : lengths) {
    auto item = std::make_unique<Item>();
    item->id = ID{7, clock};
    item->length = length;
    clock += length;
    structs.push_back(std::move(item));
  }
  return structs;
}

TEST(StructSearch, EveryClockFindsTheStructHoldingIt) {
  // The fixed seed repeats the same lengths on each run; both random cases draw from this one
  // engine, so their order matters.
  std::mt19937 random(97);
  auto lengths_between = [&](size_t count, uint32_t low, uint32_t high) {
    std::uniform_int_distribution<uint32_t> length(low, high);
    std::vector<uint32_t> lengths(count);
    for (uint32_t& l : lengths) l = length(random);
    return lengths;
  };
  std::vector<uint32_t> long_first(200, 1);
  // Skews clock against index: clock 4999 of 5199 is still index 0, though its proportional
  // position is near 192.
  long_first.front() = 5000;
  std::vector<uint32_t> long_last(200, 1);
  long_last.back() = 5000;
  std::vector<uint32_t> long_middle(300, 1);
  // Struct 150 covers clocks 150-849, so struct 151 starts at 850.
  long_middle[150] = 700;
  const struct {
    std::string name;
    std::vector<uint32_t> lengths;
  } cases[] = {
      {"one struct of one clock", {1}},
      {"one long struct", {40}},
      {"one clock each", std::vector<uint32_t>(1000, 1)},
      {"random lengths", lengths_between(500, 1, 30)},
      {"mostly ones, some long", lengths_between(800, 1, 2)},
      {"a long struct first", long_first},
      {"a long struct last", long_last},
      {"a long struct between ones", long_middle},
  };
  for (const auto& c : cases) {
    const StructStore::ClientStructs structs = structs_of(c.lengths);
    for (size_t i = 0; i < structs.size(); ++i) {
      const Item& item = *structs[i];
      // Includes each struct's first and last clock, where an off-by-one would show.
      for (uint32_t clock = item.id.clock; clock < item.id.clock + item.length; ++clock) {
        ASSERT_EQ(StructStore::find_index(structs, clock), i) << c.name << ", clock " << clock;
      }
    }
  }
}

}  // namespace struct_search_test
}  // namespace cmx::crdt
