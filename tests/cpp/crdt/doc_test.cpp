// Documents: client ids, roots, map and array edits, merging, collection of
// deleted content, transactions and their observers, state and diffs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "crdt/crdt.h"
#include "test_util.h"

namespace cmx::crdt {
namespace doc_test {

// A client's ranges, to compare with a list.
std::vector<DeleteRange> client_ranges(const DeleteSet& ds, uint64_t client) {
  // The copy into a vector lets a test compare the ranges with a braced list element by element.
  const auto found = ds.ranges_of(client);
  return {found.begin(), found.end()};
}

using Bytes = std::vector<uint8_t>;

// Client 1 is the default because many tests look up that client's structs and clocks directly. A
// failed create ends in cant_fail, so callers get a document and never check for an error.
std::unique_ptr<Doc> new_doc(uint64_t client = 1, bool gc = true) { return cant_fail(Doc::create(client, gc)); }
Any str(const char* text) { return Any::string(text); }

// Reads the plain value of each element as a string, so it suits only arrays that hold nothing but
// strings.
std::vector<std::string> strings(const ArrayRef& array) {
  std::vector<std::string> out;
  for (const Value& value : array.to_vector()) out.emplace_back(value.any.as_string());
  return out;
}

// The limit is inclusive: kMaxClientId itself is accepted and one more is refused. The random ids
// are compared with each other on the expectation that two draws from so wide a range do not
// coincide.
TEST(Doc, ClientIds) {
  EXPECT_TRUE(Doc::create(kMaxClientId).has_value());
  EXPECT_THAT(Doc::create(kMaxClientId + 1), FailsWithKind(CrdtErrorKind::kClientIdTooLarge));
  auto a = Doc::create_random();
  auto b = Doc::create_random();
  EXPECT_LE(a->client_id(), kMaxClientId);
  EXPECT_NE(a->client_id(), b->client_id());
}

// Looking a root up never creates it, while get_or_create makes it on the first call and returns
// an equal handle on the next. The first kind asked for binds the name, so the other kind's lookup
// finds nothing and its create fails.
TEST(Doc, RootsByName) {
  auto doc = new_doc();
  EXPECT_FALSE(doc->find_map("m").has_value());
  EXPECT_EQ(doc->find_root("m"), nullptr);
  // The two failed lookups above must not have left an entry behind.
  EXPECT_TRUE(doc->roots().empty());
  MapRef m = cant_fail(doc->get_or_create_map("m"));
  EXPECT_EQ(cant_fail(doc->get_or_create_map("m")), m);
  ASSERT_TRUE(doc->find_map("m").has_value());
  EXPECT_EQ(*doc->find_map("m"), m);
  EXPECT_FALSE(doc->find_array("m").has_value());
  EXPECT_THAT(doc->get_or_create_array("m"), FailsWithKind(CrdtErrorKind::kRootKindMismatch));
  ArrayRef a = cant_fail(doc->get_or_create_array("a"));
  EXPECT_THAT(doc->get_or_create_map("a"), FailsWithKind(CrdtErrorKind::kRootKindMismatch));
  EXPECT_EQ(*doc->find_array("a"), a);
}

TEST(Doc, EmptyUpdateIsTwoZeroBytes) {
  auto doc = new_doc();
  // The first zero is the number of client groups and the second the number of clients in the
  // delete set. A state vector has only one count, hence its single zero.
  EXPECT_EQ(doc->encode_state_as_update(), (Bytes{0, 0}));
  EXPECT_EQ(doc->encode_state_vector(), (Bytes{0}));
  MapRef m = cant_fail(doc->get_or_create_map("m"));
  {
    Transaction txn(*doc);
    ASSERT_TRUE(m.set(txn, "k", str("v")).has_value());
  }
  // Nothing beyond the document's own state, and nothing deleted.
  EXPECT_EQ(cant_fail(doc->encode_diff(doc->encode_state_vector())), (Bytes{0, 0}));
  // A transaction that writes nothing adds nothing.
  const Bytes before = doc->encode_state_as_update();
  { Transaction txn(*doc, "xlsx:user"); }
  // Opening and committing an empty transaction, even one with an origin, uses no clock, so the
  // encoded bytes stay identical.
  EXPECT_EQ(doc->encode_state_as_update(), before);
}

TEST(Map, SetGetRemoveIterate) {
  auto doc = new_doc();
  MapRef m = cant_fail(doc->get_or_create_map("m"));
  {
    Transaction txn(*doc);
    ASSERT_TRUE(m.set(txn, "b", Any::number(2.5)).has_value());
    ASSERT_TRUE(m.set(txn, "a", Any::integer(-7)).has_value());
    ASSERT_TRUE(m.set(txn, "c", str("x")).has_value());
    ASSERT_TRUE(m.set(txn, "c", str("y")).has_value());
  }
  // Four sets give three keys: size counts live entries, not the items written.
  EXPECT_EQ(m.size(), 3u);
  // The keys were set as b, a, c, so this order comes from sorting and not from insertion.
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(m.get("a")->any == Any::integer(-7));
  EXPECT_TRUE(m.get("b")->any == Any::number(2.5));
  EXPECT_TRUE(m.get("c")->any == str("y"));
  EXPECT_FALSE(m.get("d").has_value());
  {
    Transaction txn(*doc);
    EXPECT_TRUE(m.remove(txn, "a"));
    // Removing reports whether a live entry was there: false both for a key already removed and
    // for one never set.
    EXPECT_FALSE(m.remove(txn, "a"));
    EXPECT_FALSE(m.remove(txn, "zz"));
  }
  EXPECT_FALSE(m.contains("a"));
  std::vector<std::string> seen;
  m.for_each([&](std::string_view key, const Value& value) {
    seen.push_back(std::string(key) + "=" + (value.any.is(AnyKind::kString) ? std::string(value.any.as_string()) : "n"));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"b=n", "c=y"}));
  // Removed and overwritten entries are in the delete set.
  const DeleteSet ds = doc->store().delete_set();
  // The sets took clocks 0 (b), 1 (a), 2 (c = x) and 3 (c = y). Overwriting c deleted clock 2 and
  // removing a deleted clock 1, which join into one range starting at 1 with length 2.
  EXPECT_EQ(client_ranges(ds, 1), (std::vector<DeleteRange>{{1, 2}}));
}

// A key map keeps no key of its own: it finds each key through the item its
// entry points at, which merges and collection may change or free.
TEST(Map, EntriesFollowTheirItemsThroughMergesAndGrowth) {
  auto doc = new_doc();
  MapRef m = cant_fail(doc->get_or_create_map("m"));
  auto key_of = [](int i) { return "key:" + std::to_string(i); };
  // Key i takes clocks 2i and 2i + 1. The second set deletes the first item, so every key starts
  // out with one deleted and one live item.
  for (int i = 0; i < 64; ++i) {
    Transaction txn(*doc);
    ASSERT_TRUE(m.set(txn, key_of(i), Any::integer(i)).has_value());
    ASSERT_TRUE(m.set(txn, key_of(i), Any::integer(-i)).has_value());
  }
  {
    Transaction txn(*doc);
    for (int i = 0; i < 64; i += 2) EXPECT_TRUE(m.remove(txn, key_of(i)));
  }
  // Each removed key's two items merged into the first: its entry moved
  // there, and the second item is gone.
  EXPECT_EQ(doc->store().clients().at(1).size(), 96u);
  {
    // Enough keys to grow the table several times over the merged entries.
    Transaction txn(*doc);
    for (int i = 64; i < 5000; ++i) ASSERT_TRUE(m.set(txn, key_of(i), Any::integer(i)).has_value());
    // Key 0 was removed above, so this write revives a key whose entry points at a merged, deleted
    // item.
    ASSERT_TRUE(m.set(txn, key_of(0), Any::integer(100)).has_value());
  }
  const KeyMap& map = m.branch()->map;
  // Removed keys keep their entries here: 64 early keys and 4936 later ones make 5000, although
  // the 31 even keys from 2 to 62 hold no live value.
  EXPECT_EQ(map.size(), 5000u);
  for (int i = 0; i < 5000; ++i) {
    const std::string key = key_of(i);
    auto found = map.find(key);
    ASSERT_NE(found, map.end()) << key;
    EXPECT_EQ(found->first, key);
    // Looking the item up by its id must give the very same pointer. An entry left on an item that
    // was merged away would fail here.
    EXPECT_EQ(doc->store().find(found->second->id), found->second);
    auto value = m.get(key);
    // Even keys below 64 stay removed, except key 0, which was set again to 100. Odd ones hold the
    // negated second write, so key 5 reads -5, and keys from 64 up hold their own number.
    if (i > 0 && i < 64 && i % 2 == 0) {
      EXPECT_FALSE(value.has_value()) << key;
    } else {
      ASSERT_TRUE(value.has_value()) << key;
      EXPECT_EQ(value->any.as_integer(), i == 0 ? 100 : i < 64 ? -i : i) << key;
    }
  }
  // A replica of the state reads and writes the same.
  auto copy = new_doc(2);
  ASSERT_TRUE(copy->apply_update(doc->encode_state_as_update()).has_value());
  // The replica has its own client id but made no edits, so its encoding must match the source
  // byte for byte.
  EXPECT_EQ(copy->encode_state_as_update(), doc->encode_state_as_update());
  EXPECT_EQ(cant_fail(copy->get_or_create_map("m")).keys(), m.keys());
}

// Walks whose order shows take a map's keys in byte order: keys that share
// their first bytes, prefixes, bytes 0 and above 0x7f, and keys past the 16
// bytes compared as words.
TEST(Map, SortedEntriesFollowTheKeysBytes) {
  auto doc = new_doc();
  MapRef m = cant_fail(doc->get_or_create_map("m"));
  // Keys with a zero byte are built with an explicit length, since a plain literal would end at
  // the first zero. All keys must differ: a repeated one would be walked once but stand twice in
  // the sorted list.
  std::vector<std::string> keys = {"",          "1:0",  "10:0", "1:10", "100:9", "9:9", "12:3", "1",
                                   "1:",        "a",    "ab",   "a\x80", "\xff", "\xff\xff",
                                   std::string("a\0", 2), std::string("a\0b", 3), std::string("a\0\0", 3),
                                   "1048575:16383", "aaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaab",
                                   "aaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaab", "aaaaaaaaaaaaaaaaa\x90", "aaaaaaaab"};
  {
    Transaction txn(*doc);
    for (size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(m.set(txn, keys[i], Any::integer(int64_t(i))).has_value());
  }
  std::vector<std::string> walked;
  for (const auto& [key, item] : sorted_entries(*m.branch())) walked.emplace_back(key);
  // std::string orders bytes as unsigned values and puts a prefix before longer strings, which is
  // the order the walk must match. For example 100:9 comes before 10:0, because the character 0 is
  // below the colon, and the keys starting with 0xff come last.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(walked, keys);
}

TEST(Map, NestedMaps) {
  auto doc = new_doc();
  MapRef root = cant_fail(doc->get_or_create_map("sheets"));
  // An empty handle declared outside the block, so that the map made inside the transaction can
  // still be used after the commit.
  MapRef inner(nullptr);
  {
    Transaction txn(*doc);
    inner = cant_fail(root.get_or_insert_map(txn, "s"));
    // The second call finds the map from the first, even though the transaction that made it is
    // still open.
    EXPECT_EQ(cant_fail(root.get_or_insert_map(txn, "s")), inner);
    ASSERT_TRUE(inner.set(txn, "k", str("v")).has_value());
    MapRef deeper = cant_fail(inner.insert_map(txn, "d"));
    ASSERT_TRUE(deeper.set(txn, "x", Any::boolean(true)).has_value());
  }
  auto value = root.get("s");
  ASSERT_TRUE(value.has_value());
  ASSERT_EQ(value->kind, ValueKind::kMap);
  // Reading the value back gives a handle equal to the one returned on insertion, so both edit the
  // same map.
  EXPECT_EQ(value->as_map(), inner);
  EXPECT_TRUE(inner.get("d")->as_map().get("x")->any == Any::boolean(true));
  // A plain value under the key is replaced by a new map.
  {
    Transaction txn(*doc);
    ASSERT_TRUE(root.set(txn, "p", Any::null()).has_value());
    // The null under p is a value but not a map, so it does not count as an existing one.
    MapRef fresh = cant_fail(root.get_or_insert_map(txn, "p"));
    EXPECT_EQ(fresh.size(), 0u);
  }
  EXPECT_EQ(root.get("p")->kind, ValueKind::kMap);
}

TEST(Map, OverwrittenNestedMapIsCollected) {
  auto doc = new_doc();
  MapRef root = cant_fail(doc->get_or_create_map("m"));
  MapRef inner(nullptr);
  {
    Transaction txn(*doc);
    inner = cant_fail(root.insert_map(txn, "k"));
    ASSERT_TRUE(inner.set(txn, "a", str("one")).has_value());
  }
  {
    Transaction txn(*doc);
    ASSERT_TRUE(root.set(txn, "k", str("gone")).has_value());
  }
  // The handle's branch can still be read after the map was overwritten and its content collected;
  // it is marked as collected and holds no entries.
  EXPECT_TRUE(inner.branch()->collected);
  EXPECT_EQ(inner.size(), 0u);
  // The nested map's entry became a GC struct, the map's item deleted content.
  const auto& structs = doc->store().clients().at(1);
  // Clock 0 is the nested map's item, clock 1 its entry a, and clock 2 the string that replaced
  // the map. The three differ in kind or state, so none of them merge.
  ASSERT_EQ(structs.size(), 3u);
  EXPECT_EQ(structs[0]->content.kind, ContentKind::kDeleted);
  EXPECT_EQ(structs[1]->kind, StructKind::kGc);
  // Writing through a stale handle is harmless: the entry is deleted at once.
  {
    Transaction txn(*doc);
    ASSERT_TRUE(inner.set(txn, "late", str("x")).has_value());
  }
  EXPECT_FALSE(inner.contains("late"));
  EXPECT_TRUE(root.get("k")->any == str("gone"));
}

TEST(Map, ARemovedMapsOlderDeletedEntriesJoinIntoGcRuns) {
  auto doc = new_doc();
  MapRef root = cant_fail(doc->get_or_create_map("m"));
  MapRef inner(nullptr);
  {
    Transaction txn(*doc);
    inner = cant_fail(root.insert_map(txn, "k"));  // clock 0
    ASSERT_TRUE(inner.set(txn, "a", str("one")).has_value());
    ASSERT_TRUE(inner.set(txn, "b", str("two")).has_value());
  }
  {
    Transaction txn(*doc);
    ASSERT_TRUE(root.set(txn, "z", str("stays")).has_value());  // clock 3
  }
  {
    Transaction txn(*doc);
    // These two sets take clocks 4 and 5 and delete clocks 1 and 2 in a transaction of their own,
    // ahead of the removal that follows.
    ASSERT_TRUE(inner.set(txn, "a", str("three")).has_value());
    ASSERT_TRUE(inner.set(txn, "b", str("four")).has_value());
  }
  {
    Transaction txn(*doc);
    // Only clocks 0, 4 and 5 are newly deleted here; clocks 1 and 2 already were.
    EXPECT_TRUE(root.remove(txn, "k"));
  }
  // The entries overwritten before, at clocks 1 and 2, lie beside no range
  // the removal deleted, yet join as the reference joins them.
  const auto& structs = doc->store().clients().at(1);
  ASSERT_EQ(structs.size(), 4u);
  EXPECT_EQ(structs[0]->content.kind, ContentKind::kDeleted);
  // The live entry z at clock 3 separates the two runs, so the list is clock 0, clocks 1 and 2,
  // clock 3, and clocks 4 and 5. Indexes 1 and 3 are the runs of length 2.
  for (size_t at : {1u, 3u}) {
    EXPECT_EQ(structs[at]->kind, StructKind::kGc);
    EXPECT_EQ(structs[at]->length, 2u);
  }
  EXPECT_TRUE(root.get("z")->any == str("stays"));
}

TEST(Map, DeepNestingIsDeletedWithoutRecursion) {
  auto doc = new_doc();
  MapRef root = cant_fail(doc->get_or_create_map("m"));
  {
    Transaction txn(*doc);
    MapRef level = root;
    // Each new map is placed inside the previous one, so clocks 0 to 19999 form a single chain.
    // Deleting it with one call frame per level would need 20000 nested frames.
    for (int depth = 0; depth < 20000; ++depth) level = cant_fail(level.insert_map(txn, "n"));
  }
  {
    Transaction txn(*doc);
    EXPECT_TRUE(root.remove(txn, "n"));
  }
  EXPECT_EQ(root.size(), 0u);
  // One deleted item for the top map, then the collected rest as one GC struct.
  const auto& structs = doc->store().clients().at(1);
  ASSERT_EQ(structs.size(), 2u);
  EXPECT_EQ(structs[1]->kind, StructKind::kGc);
  // Clock 0 stays as a deleted item because its parent, the root, still lives. The other 20000 - 1
  // maps had collected parents and join into one struct.
  EXPECT_EQ(structs[1]->length, 19999u);
}

TEST(Array, InsertDeleteIterate) {
  auto doc = new_doc();
  ArrayRef a = cant_fail(doc->get_or_create_array("a"));
  {
    Transaction txn(*doc);
    ASSERT_TRUE(a.insert(txn, 0, {str("a"), str("b"), str("c"), str("d")}).has_value());
    // Indexes refer to the array as it stands at that moment: x and y go between b and c,
    // splitting the first insert, z goes to the end, and s then shifts everything by one.
    ASSERT_TRUE(a.insert(txn, 2, {str("x"), str("y")}).has_value());
    ASSERT_TRUE(a.push_back(txn, {str("z")}).has_value());
    ASSERT_TRUE(a.insert(txn, 0, {str("s")}).has_value());
  }
  EXPECT_EQ(strings(a), (std::vector<std::string>{"s", "a", "b", "x", "y", "c", "d", "z"}));
  {
    Transaction txn(*doc);
    // The range crosses separate inserts: b ends the left half of the first one, and x and y are
    // the whole second one.
    ASSERT_TRUE(a.remove_range(txn, 2, 3).has_value());  // b x y
    // A length of zero is accepted at a valid index and changes nothing.
    ASSERT_TRUE(a.remove_range(txn, 0, 0).has_value());
  }
  EXPECT_EQ(strings(a), (std::vector<std::string>{"s", "a", "c", "d", "z"}));
  EXPECT_EQ(a.length(), 5u);
  EXPECT_TRUE(a.get(4)->any == str("z"));
  EXPECT_FALSE(a.get(5).has_value());
  {
    Transaction txn(*doc);
    // The array has five elements, so 5 is the last index that can be inserted at and 6 is one too
    // far.
    EXPECT_THAT(a.insert(txn, 6, {str("q")}), FailsWithKind(CrdtErrorKind::kIndexOutOfRange));
    // The start is valid, but 3 + 3 = 6 runs past the five elements. The next call shows that the
    // start is checked even when there is nothing to remove.
    EXPECT_THAT(a.remove_range(txn, 3, 3), FailsWithKind(CrdtErrorKind::kIndexOutOfRange));
    EXPECT_THAT(a.remove_range(txn, 6, 0), FailsWithKind(CrdtErrorKind::kIndexOutOfRange));
    MapRef m = cant_fail(a.insert_map(txn, 1));
    ASSERT_TRUE(m.set(txn, "k", Any::number(1)).has_value());
  }
  // Five elements plus one map make six: the refused calls changed nothing, and a nested map
  // counts as one element.
  EXPECT_EQ(a.length(), 6u);
  EXPECT_EQ(a.get(1)->kind, ValueKind::kMap);
  EXPECT_TRUE(a.get(1)->as_map().get("k")->any == Any::number(1));
}

TEST(Array, AppendsInSeparateTransactionsMergeIntoOneItem) {
  auto doc = new_doc();
  ArrayRef a = cant_fail(doc->get_or_create_array("a"));
  for (const char* text : {"a", "b", "c"}) {
    Transaction txn(*doc);
    ASSERT_TRUE(a.push_back(txn, {str(text)}).has_value());
  }
  const auto& structs = doc->store().clients().at(1);
  // The appends took clocks 0, 1 and 2. Each commit joined the new item to the one before it,
  // leaving a single item of length 3.
  ASSERT_EQ(structs.size(), 1u);
  EXPECT_EQ(structs[0]->length, 3u);
  // Deleting the middle splits the item; deleting the rest merges it again.
  {
    Transaction txn(*doc);
    ASSERT_TRUE(a.remove_range(txn, 1, 1).has_value());
  }
  EXPECT_EQ(doc->store().clients().at(1).size(), 3u);
  {
    Transaction txn(*doc);
    // The range counts live elements only, so it takes a and c and steps over the deleted b
    // between them.
    ASSERT_TRUE(a.remove_range(txn, 0, 2).has_value());
  }
  ASSERT_EQ(doc->store().clients().at(1).size(), 1u);
  EXPECT_EQ(doc->store().clients().at(1)[0]->content.kind, ContentKind::kDeleted);
  EXPECT_EQ(a.length(), 0u);
}

// With client 5, the first transaction writes old at clock 0 and the observed one writes new at
// clock 1. Removing old uses no clock, so the state moves from 1 to 2 and only clock 0 is deleted.
TEST(Transaction, ObserversSeeOriginStateAndChanges) {
  auto doc = new_doc(5);
  MapRef m = cant_fail(doc->get_or_create_map("m"));
  {
    Transaction txn(*doc);
    ASSERT_TRUE(m.set(txn, "old", str("v")).has_value());
  }
  struct Seen {
    std::string origin;
    uint32_t before;
    uint32_t after;
    DeleteSet deleted;
    std::vector<std::string> keys;
  };
  std::vector<Seen> seen;
  const uint64_t id = doc->observe_after_transaction([&](Doc& d, const TransactionEvent& event) {
    // The parts of the event are copied here, so the checks can run after the commit is over.
    Seen entry{event.origin, event.before_state.get(5), event.after_state.get(5), event.delete_set, {}};
    for (const ChangedType& changed : event.changed) {
      // Changed types are told apart by address, by comparing with the root of that name.
      if (changed.type == d.find_root("m")) entry.keys = changed.keys;
    }
    seen.push_back(entry);
  });
  // The explicit length keeps the zero bytes: an origin is a string of bytes and must reach the
  // observer whole.
  const std::string origin("\x00\x00\x00\x00\x00\x00\x00\x05", 8);
  {
    Transaction txn(*doc, origin);
    ASSERT_TRUE(m.set(txn, "new", str("w")).has_value());
    EXPECT_TRUE(m.remove(txn, "old"));
  }
  // The transaction below would add a second report if the observer were still registered; the
  // size check after it relies on this.
  doc->unobserve(id);
  {
    Transaction txn(*doc, "xlsx:user");
    ASSERT_TRUE(m.set(txn, "later", str("x")).has_value());
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].origin, origin);
  EXPECT_EQ(seen[0].before, 1u);
  EXPECT_EQ(seen[0].after, 2u);
  EXPECT_TRUE(seen[0].deleted.contains({5, 0}));
  EXPECT_FALSE(seen[0].deleted.contains({5, 1}));
  EXPECT_EQ(seen[0].keys, (std::vector<std::string>{"new", "old"}));
}

// A nested map changed and then deleted in one transaction leaves the
// report; its parent's keys, changed before and after, stay in one entry.
TEST(Transaction, ChangedKeysFollowTheirTypeWhenAnotherLeavesTheReport) {
  auto doc = new_doc();
  MapRef m = cant_fail(doc->get_or_create_map("m"));
  // The lambda commits its transaction before the observer is registered, so making the map is not
  // reported. It uses EXPECT because ASSERT returns without a value, which a lambda returning a
  // handle does not allow.
  MapRef inner = [&] {
    Transaction txn(*doc);
    MapRef made = cant_fail(m.insert_map(txn, "a"));
    EXPECT_TRUE(made.set(txn, "x", str("1")).has_value());
    return made;
  }();
  std::vector<std::pair<bool, std::vector<std::string>>> seen;
  doc->observe_after_transaction([&](Doc& d, const TransactionEvent& event) {
    for (const ChangedType& changed : event.changed) seen.emplace_back(changed.type == d.find_root("m"), changed.keys);
  });
  {
    Transaction txn(*doc);
    ASSERT_TRUE(inner.set(txn, "x", str("2")).has_value());
    ASSERT_TRUE(m.set(txn, "b", str("3")).has_value());
    EXPECT_TRUE(m.remove(txn, "a"));
    ASSERT_TRUE(m.set(txn, "c", str("4")).has_value());
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].first);
  // The keys were changed in the order b, a, c and are reported sorted. Removing the nested map
  // shows up as a change to its parent's key a.
  EXPECT_EQ(seen[0].second, (std::vector<std::string>{"a", "b", "c"}));
}

// Transactions gather what they changed only for observers that subscribed
// before they opened: one that subscribes meanwhile hears of the next.
TEST(Transaction, AnObserverHearsOfTransactionsOpenedAfterItSubscribed) {
  auto doc = new_doc();
  MapRef m = cant_fail(doc->get_or_create_map("m"));
  std::vector<std::vector<std::string>> seen;
  auto observer = [&](Doc& d, const TransactionEvent& event) {
    // Every report adds an entry, even one that does not mention m, so the size of the list counts
    // the reports.
    seen.emplace_back();
    for (const ChangedType& changed : event.changed) {
      if (changed.type == d.find_root("m")) seen.back() = changed.keys;
    }
  };
  {
    Transaction txn(*doc);
    ASSERT_TRUE(m.set(txn, "a", str("1")).has_value());
    // This subscribes in the middle of a transaction: not even the write of b that follows is
    // reported to it.
    doc->observe_after_transaction(observer);
    ASSERT_TRUE(m.set(txn, "b", str("2")).has_value());
  }
  EXPECT_TRUE(seen.empty());
  {
    Transaction txn(*doc);
    ASSERT_TRUE(m.set(txn, "c", str("3")).has_value());
    ASSERT_TRUE(m.set(txn, "a", str("4")).has_value());
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{"a", "c"}));
}

// A document lends each transaction the lists it gathers changes in and
// takes them back emptied: every report names only its own transaction's
// types and keys, whatever came before (many keys, a type deleted, a
// transaction unwound by an exception, one that changed nothing).
TEST(Transaction, EachReportListsOnlyItsOwnChanges) {
  auto doc = new_doc();
  MapRef m = cant_fail(doc->get_or_create_map("m"));
  MapRef n = cant_fail(doc->get_or_create_map("n"));
  MapRef inner = [&] {
    Transaction txn(*doc);
    return cant_fail(m.insert_map(txn, "inner"));
  }();
  // Per report, each changed type's name ("m", "n" or "inner") and its keys.
  using Report = std::vector<std::pair<std::string, std::vector<std::string>>>;
  std::vector<Report> seen;
  doc->observe_after_transaction([&](Doc& d, const TransactionEvent& event) {
    Report report;
    for (const ChangedType& changed : event.changed) {
      // The document has only three types that change here, so anything that is neither root must
      // be the nested map.
      const std::string name = changed.type == d.find_root("m")   ? "m"
                               : changed.type == d.find_root("n") ? "n"
                                                                  : "inner";
      report.emplace_back(name, changed.keys);
    }
    seen.push_back(report);
  });
  std::vector<std::string> many;
  // The numbers run from 1000 to 1099, all four digits wide, so the order they are built in is
  // also their byte order and the list can serve as the expected keys.
  for (int i = 0; i < 100; ++i) many.push_back("k" + std::to_string(1000 + i));
  struct Step {
    const char* what;
    std::function<void(Transaction&)> edit;
    bool unwound;
    Report expected;
  };
  // The steps share one document and run in order, so each one also checks that nothing is carried
  // over from those before it. Reports are compared as lists, which makes the order of types and
  // keys count.
  const std::vector<Step> steps = {
      {"one key", [&](Transaction& txn) { ASSERT_TRUE(m.set(txn, "a", str("1")).has_value()); }, false,
       {{"m", {"a"}}}},
      {"another type", [&](Transaction& txn) { ASSERT_TRUE(n.set(txn, "b", str("2")).has_value()); }, false,
       {{"n", {"b"}}}},
      {"many keys",
       [&](Transaction& txn) {
         for (const std::string& key : many) ASSERT_TRUE(n.set(txn, key, str("3")).has_value());
       },
       false, {{"n", many}}},
      {"after many", [&](Transaction& txn) { ASSERT_TRUE(m.set(txn, "c", str("4")).has_value()); }, false,
       {{"m", {"c"}}}},
      {"two types", [&](Transaction& txn) {
         ASSERT_TRUE(inner.set(txn, "x", str("5")).has_value());
         ASSERT_TRUE(n.set(txn, "d", str("6")).has_value());
       }, false, {{"inner", {"x"}}, {"n", {"d"}}}},
      {"unwound", [&](Transaction& txn) {
         ASSERT_TRUE(n.set(txn, "e", str("7")).has_value());
         // The exception leaves with the transaction still open, so its destructor runs during
         // unwinding, after a change was already gathered.
         throw std::runtime_error("unwound");
       }, true, {}},
      {"after the unwound", [&](Transaction& txn) { ASSERT_TRUE(m.set(txn, "f", str("8")).has_value()); }, false,
       {{"m", {"f"}}}},
      {"a type deleted with its keys", [&](Transaction& txn) {
         // The map is changed and then removed within one transaction, so only its parent's key
         // may be reported.
         ASSERT_TRUE(inner.set(txn, "y", str("9")).has_value());
         EXPECT_TRUE(m.remove(txn, "inner"));
       }, false, {{"m", {"inner"}}}},
      {"nothing", [](Transaction&) {}, false, {}},
      {"last", [&](Transaction& txn) { ASSERT_TRUE(n.set(txn, "g", str("10")).has_value()); }, false,
       {{"n", {"g"}}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    seen.clear();
    try {
      // The transaction ends with the try block, on the normal path and on the exception alike, so
      // the commit and its report are over before the checks below.
      Transaction txn(*doc);
      step.edit(txn);
    } catch (const std::runtime_error&) {
      EXPECT_TRUE(step.unwound);
    }
    if (step.unwound) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    // Even the step that changes nothing must give exactly one report, with no types in it.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], step.expected);
  }
}

TEST(Transaction, KeptItemsKeepTheirContent) {
  auto doc = new_doc();
  MapRef m = cant_fail(doc->get_or_create_map("m"));
  {
    Transaction txn(*doc);
    ASSERT_TRUE(m.set(txn, "k", str("first")).has_value());
  }
  doc->observe_after_transaction([](Doc& d, const TransactionEvent& event) {
    for (const auto& [client, ranges] : event.delete_set.clients()) {
      // Observers run before deleted content is collected, so setting keep at this point still
      // spares the item. Looking up the first clock of the range is enough here, since the only
      // deleted range covers the single item at clock 0.
      for (const DeleteRange& range : ranges) d.store().find({client, range.clock})->keep = true;
    }
  });
  {
    Transaction txn(*doc);
    ASSERT_TRUE(m.set(txn, "k", str("second")).has_value());
  }
  const Item* first = doc->store().find({1, 0});
  EXPECT_TRUE(first->deleted);
  // Without keep, the commit would have replaced the overwritten string with deleted content. The
  // item still counts as deleted; only its value survives.
  ASSERT_EQ(first->content.kind, ContentKind::kAny);
  EXPECT_TRUE(first->content.values[0] == str("first"));
}

// Values of a nested array deleted in an earlier transaction are offered for
// merging when the array itself goes; once collected, the right one merges
// into two left neighbours at once, and the commit must not then merge at a
// position past the shortened list.
TEST(Transaction, CollectedChildrenMergingTwiceCommitSafely) {
  auto doc = new_doc(7);
  MapRef m = cant_fail(doc->get_or_create_map("m"));
  ArrayRef array(nullptr);
  MapRef nested(nullptr);
  {
    Transaction txn(*doc);
    array = cant_fail(m.insert_array(txn, "a"));
    ASSERT_TRUE(array.insert(txn, 0, {str("0")}).has_value());
    // Clock 0 is the array, clock 1 the string and clock 2 this map, which is placed in front of
    // the string. Order in the array and order of clocks therefore differ.
    nested = cant_fail(array.insert_map(txn, 0));
  }
  {
    Transaction txn(*doc);
    ASSERT_TRUE(array.remove_range(txn, 0, 2).has_value());
    // The nested map was deleted by the line above, so this entry takes clock 3 but is deleted as
    // soon as it is written.
    ASSERT_TRUE(nested.set(txn, "d", Any::number(1)).has_value());
  }
  {
    Transaction txn(*doc);
    EXPECT_TRUE(m.remove(txn, "a"));
  }
  EXPECT_FALSE(m.contains("a"));
  uint32_t clock = 0;
  // The structs must cover the client's clocks without gaps or overlaps, each one starting where
  // the last ended. The total of 4 shows that merging lost no clock.
  for (const auto& item : doc->store().clients().at(7)) {
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->id.clock, clock);
    clock += item->length;
  }
  EXPECT_EQ(clock, 4u);
  auto copy = new_doc(2);
  ASSERT_TRUE(copy->apply_update(doc->encode_state_as_update()).has_value());
  EXPECT_EQ(copy->encode_state_as_update(), doc->encode_state_as_update());
}

TEST(Transaction, WithoutCollectionDeletedValuesStayInUpdates) {
  auto collected = new_doc(1, /*gc=*/true);
  auto kept = new_doc(1, /*gc=*/false);
  // Both documents use the same client id and get the same edits, so collection is the only
  // difference between their updates.
  for (Doc* doc : {collected.get(), kept.get()}) {
    MapRef m = cant_fail(doc->get_or_create_map("m"));
    Transaction txn(*doc);
    ASSERT_TRUE(m.set(txn, "k", str("secret")).has_value());
    ASSERT_TRUE(m.set(txn, "k", str("v")).has_value());
  }
  // Strings are written into an update as their plain bytes, so a search of the raw bytes shows
  // whether the value is still there.
  auto contains = [](const Bytes& bytes, const std::string& text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
  };
  EXPECT_FALSE(contains(collected->encode_state_as_update(), "secret"));
  EXPECT_TRUE(contains(kept->encode_state_as_update(), "secret"));
}

// Builds an update from a fixed series of edits that depends on nothing but the client id, so two
// runs can be compared byte for byte.
Bytes scripted_update(uint64_t client) {
  auto doc = new_doc(client);
  MapRef m = cant_fail(doc->get_or_create_map("m"));
  ArrayRef a = cant_fail(doc->get_or_create_array("a"));
  for (int round = 0; round < 20; ++round) {
    Transaction txn(*doc, "xlsx:user");
    // Seven keys over twenty rounds means keys are reused with changing kinds. Key 2 holds an
    // integer in round 2, a nested map in round 9 and an integer again in round 16.
    const std::string key = std::to_string(round % 7);
    if (round % 3 == 0) {
      MapRef inner = cant_fail(m.get_or_insert_map(txn, key));
      EXPECT_TRUE(inner.set(txn, std::to_string(round), Any::number(round * 0.5)).has_value());
    } else {
      EXPECT_TRUE(m.set(txn, key, Any::integer(round)).has_value());
    }
    // Taking the round modulo length + 1 keeps the index between 0 and the length, so appending at
    // the end is included and the empty array of round 0 gives index 0.
    EXPECT_TRUE(a.insert(txn, static_cast<size_t>(round) % (a.length() + 1), {Any::number(round)}).has_value());
    // Rounds 3, 7, 11, 15 and 19 remove the first element. The insert just above makes sure there
    // is one.
    if (round % 4 == 3) {
      EXPECT_TRUE(a.remove_range(txn, 0, 1).has_value());
    }
  }
  return doc->encode_state_as_update();
}

TEST(Encoding, SameEditsSameBytes) {
  const Bytes first = scripted_update(77);
  EXPECT_EQ(scripted_update(77), first);
  // The client id is part of the encoded bytes, so the same edits under another id must differ.
  EXPECT_NE(scripted_update(78), first);
}

TEST(Encoding, DiffSlicesTheFirstStruct) {
  auto doc = new_doc(3);
  ArrayRef a = cant_fail(doc->get_or_create_array("a"));
  {
    Transaction txn(*doc);
    ASSERT_TRUE(a.insert(txn, 0, {str("p"), str("q"), str("r")}).has_value());
  }
  StateVector since;
  // State 1 means the receiver has clock 0, the p. The diff must start inside the single stored
  // item, at q, and name the p as the origin of what remains.
  since.set(3, 1);
  // One group of one struct from clock 1: an Any item with origin (3, 0).
  const Bytes expected = {1, 1, 3, 1, 0x88, 3, 0, 2, 119, 1, 'q', 119, 1, 'r', 0};
  EXPECT_EQ(doc->encode_state_as_update(since), expected);
  // Passing the same state in encoded form must lead to the same bytes as the decoded one.
  EXPECT_EQ(cant_fail(doc->encode_diff(encode_state_vector(since))), expected);
  // A state vector that knows everything, or more, gives the empty update.
  since.set(3, 9);
  EXPECT_EQ(doc->encode_state_as_update(since), (Bytes{0, 0}));
  // The bytes announce one client and give its id, 3, but end before its clock.
  EXPECT_THAT(doc->encode_diff(Bytes{1, 3}), FailsWithKind(CrdtErrorKind::kLengthExceedsPayload));
}

}  // namespace doc_test
}  // namespace cmx::crdt

namespace cmx::crdt {
namespace doc_test {

TEST(Encoding, GcAndSkipStructsAndTheirSlices) {
  Item gc;
  gc.id = {4, 10};
  gc.length = 5;
  gc.kind = StructKind::kGc;
  // The copy shares the id and length of the GC struct, so the expected bytes differ only in the
  // leading kind byte.
  Item skip = gc;
  skip.kind = StructKind::kSkip;
  struct Case {
    const char* name;
    const Item* item;
    uint32_t offset;
    Bytes bytes;
  };
  // Each struct is written as its kind and the length left after the offset: 5 - 3 = 2 for the GC
  // slice and 5 - 4 = 1 for the skip slice. The starting clock is not part of these bytes.
  const Case cases[] = {
      {"gc", &gc, 0, {0, 5}},
      {"gc slice", &gc, 3, {0, 2}},
      {"skip", &skip, 0, {10, 5}},
      {"skip slice", &skip, 4, {10, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder encoder;
    write_struct(encoder, *c.item, c.offset);
    EXPECT_EQ(encoder.take(), c.bytes);
  }
}

TEST(Encoding, DiffSlicesCollectedStructs) {
  auto doc = new_doc(2);
  MapRef m = cant_fail(doc->get_or_create_map("m"));
  {
    Transaction txn(*doc);
    MapRef inner = cant_fail(m.insert_map(txn, "k"));
    for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(inner.set(txn, key, str("v")).has_value());
  }
  {
    Transaction txn(*doc);
    EXPECT_TRUE(m.remove(txn, "k"));
  }
  StateVector since;
  // In the expected bytes below, one group with one struct for client 2 starts at clock 2 and
  // holds a GC struct of length 4 - 2 = 2. The delete set is not sliced: it still lists one range
  // from clock 0 with length 4.
  since.set(2, 2);
  // The GC struct of clocks 1..3 sliced at clock 2, then the delete set.
  EXPECT_EQ(doc->encode_state_as_update(since), (Bytes{1, 1, 2, 2, 0, 2, 1, 2, 1, 0, 4}));
}

}  // namespace doc_test
}  // namespace cmx::crdt

namespace cmx::crdt {
namespace doc_test {

TEST(Doc, ReadLockIsFreeOutsideTransactions) {
  auto doc = new_doc();
  MapRef m = cant_fail(doc->get_or_create_map("m"));
  {
    // The lock is held only inside this block, so it is released before the transaction below
    // opens.
    auto lock = doc->read_lock();
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_EQ(doc->encode_state_vector(), (Bytes{0}));
  }
  {
    Transaction txn(*doc);
    // The document points at the open transaction itself and goes back to null once it has ended.
    EXPECT_EQ(doc->active_transaction(), &txn);
    ASSERT_TRUE(m.set(txn, "k", str("v")).has_value());
  }
  EXPECT_EQ(doc->active_transaction(), nullptr);
  auto lock = doc->read_lock();
  // One client, id 1, with state 1: the transaction wrote a single item.
  EXPECT_EQ(doc->encode_state_vector(), (Bytes{1, 1, 1}));
}

}  // namespace doc_test
}  // namespace cmx::crdt

namespace cmx::crdt {
namespace doc_test {

TEST(Doc, UntypedRootsTakeTheirFirstKind) {
  auto doc = new_doc();
  // Asking for a root by name alone creates it without a kind and returns the same branch on later
  // calls.
  Branch* open = doc->root("r");
  EXPECT_EQ(open->type_ref, TypeRef::kUnknown);
  EXPECT_EQ(doc->root("r"), open);
  // Untyped roots are visible to both lookups until one kind is asked for.
  EXPECT_TRUE(doc->find_map("r").has_value());
  EXPECT_TRUE(doc->find_array("r").has_value());
  // Giving the root a kind changes the existing branch in place, so pointers taken while it was
  // untyped stay valid. From here on the map lookups treat it like any other array root.
  EXPECT_EQ(cant_fail(doc->get_or_create_array("r")).branch(), open);
  EXPECT_EQ(open->type_ref, TypeRef::kArray);
  EXPECT_FALSE(doc->find_map("r").has_value());
  EXPECT_THAT(doc->get_or_create_map("r"), FailsWithKind(CrdtErrorKind::kRootKindMismatch));
}

}  // namespace doc_test
}  // namespace cmx::crdt
