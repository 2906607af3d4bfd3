// The hash tables grown ahead of abseil: asking for a key the table holds
// (try_emplace, operator[], insert_or_assign, insert, emplace) finds it where it
// stands even when the table is full, so that no element moves under
// another thread reading it; a new key still grows the table.
#include <gtest/gtest.h>

#include <string>

#include "base/hash_tables.h"

namespace cmx {
namespace {

TEST(HashTables, AKeyHeldIsAnsweredWhereItStandsAtEveryFill) {
  FlatHashMap<int, std::string> map;
  FlatHashSet<int> set;
  for (int n = 0; n < 300; ++n) {
    SCOPED_TRACE(n);
    map.try_emplace(n, "v" + std::to_string(n));
    set.insert(n);
    const std::string* held = &map.find(0)->second;
    const int* member = &*set.find(0);
    const size_t capacity = map.capacity();
    const size_t set_capacity = set.capacity();
    EXPECT_FALSE(map.try_emplace(0, "again").second);
    EXPECT_FALSE(map.try_emplace(n, "again").second);
    EXPECT_EQ(&map[0], held);
    EXPECT_FALSE(map.insert_or_assign(0, "v0").second);
    EXPECT_FALSE(map.insert({0, "other"}).second);
    EXPECT_FALSE(set.insert(0).second);
    // The other ways of naming a held key: an lvalue, a pair of other types,
    // a key and a value to build it from.
    int zero = 0;
    EXPECT_FALSE(set.insert(zero).second);
    EXPECT_FALSE(set.emplace(zero).second);
    std::pair<int, std::string> entry{0, "other"};
    EXPECT_FALSE(map.insert(entry).second);
    EXPECT_FALSE(map.insert(std::make_pair(0, "other")).second);
    EXPECT_FALSE(map.emplace(0, "other").second);
    EXPECT_EQ(map.capacity(), capacity);
    EXPECT_EQ(set.capacity(), set_capacity);
    EXPECT_EQ(&map.find(0)->second, held);
    EXPECT_EQ(&*set.find(0), member);
    ASSERT_EQ(map.size(), static_cast<size_t>(n) + 1);
    ASSERT_EQ(set.size(), static_cast<size_t>(n) + 1);
  }
  for (int n = 0; n < 300; ++n) EXPECT_EQ(map.at(n), "v" + std::to_string(n));
}

}  // namespace
}  // namespace cmx
