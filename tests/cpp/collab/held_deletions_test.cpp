// Which deletions of an update wait for a new entry of their key, and what the update keeps without them.
#include "collab/held_deletions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <memory>
#include <string_view>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "collab/layout.h"
#include "collab/projection.h"
#include "crdt/crdt.h"

namespace cmx::collab {
namespace {

// The clocks of one client from `clock` up to but not including `clock + len`: {1, 3, 2} stands
// for clocks 3 and 4 of client 1.
struct Range {
  uint64_t client;
  uint32_t clock;
  uint32_t len;
};

// Sorting and merging gives equal sets of clocks one form, so a test may list its ranges in any
// order or in touching pieces: {1, 0, 2} and {1, 2, 1} become the one range {1, 0, 3}.
crdt::DeleteSet set_of(const std::vector<Range>& ranges) {
  crdt::DeleteSet out;
  for (const Range& range : ranges) out.add(range.client, range.clock, range.len);
  out.sort_and_merge();
  return out;
}

// Flattens a set into tuples that the test macros can compare and print. Two sets compare as equal
// only if their ranges are split alike, so the expected ones are built with set_of or by_clock,
// which merge them.
std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> listed(const crdt::DeleteSet& set) {
  std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> out;
  for (const auto& [client, ranges] : set.clients()) {
    for (const crdt::DeleteRange& range : ranges) out.emplace_back(client, range.clock, range.len);
  }
  return out;
}

// The same difference clock by clock.
crdt::DeleteSet by_clock(const crdt::DeleteSet& deletions, const crdt::DeleteSet& held) {
  // One element for each deleted clock. This is slow but leaves no range borders to get wrong,
  // which makes it a fit check for the range arithmetic under test.
  std::set<std::pair<uint64_t, uint32_t>> clocks;
  for (const auto& [client, ranges] : deletions.clients()) {
    for (const crdt::DeleteRange& range : ranges) {
      for (uint32_t clock = range.clock; clock < range.clock + range.len; ++clock) clocks.emplace(client, clock);
    }
  }
  for (const auto& [client, ranges] : held.clients()) {
    for (const crdt::DeleteRange& range : ranges) {
      // Erasing a clock that was never deleted does nothing, so held ranges may reach past the
      // deletions or name other clients.
      for (uint32_t clock = range.clock; clock < range.clock + range.len; ++clock) clocks.erase({client, clock});
    }
  }
  crdt::DeleteSet out;
  // Single clocks go in and merging joins the neighbours: 0, 1, 2, 5 and 6 come out as {0, 3} and
  // {5, 2}.
  for (const auto& [client, clock] : clocks) out.add(client, clock, 1);
  out.sort_and_merge();
  return out;
}

TEST(WithoutClocks, TakesOutExactlyTheHeldClocks) {
  struct Case {
    std::string label;
    std::vector<Range> deletions, held, kept;
  };
  // For "inside a range", clocks 0 to 9 lose 3 and 4, which leaves 0 to 2 and 5 to 9. For "one
  // reaching into the next range", clocks 0 to 4 and 7 to 11 lose 3 to 8 and 10, which leaves 0 to
  // 2, 9 and 11.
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
    // Compares with the clock by clock difference too, so a slip in the table's expected ranges
    // shows up as well.
    EXPECT_EQ(listed(kept), listed(by_clock(deletions, held))) << c.label;
  }
}

TEST(WithoutClocks, ManyInterleavedRangesOfSeveralClients) {
  // The fixed seed gives the same ranges on each run, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<Range> deletions, held;
    for (uint64_t client : {3, 9, 12}) {
      // The step after each range is at least 1, so a client's deletions never touch or overlap.
      // Even rounds use lengths of 1 to 3, odd ones 1 to 40, which varies how many ranges one held
      // range can span.
      for (uint32_t at = random() % 4; at < 3000; at += 1 + random() % 9) {
        const uint32_t len = 1 + random() % (round % 2 == 0 ? 3 : 40);
        deletions.push_back({client, at, len});
        at += len;
      }
      // The held clocks are mostly the update's own, as an entry's deletion is.
      for (uint32_t at = random() % 6; at < 3200; at += 1 + random() % 12) {
        const uint32_t len = 1 + random() % (round % 3 == 0 ? 2 : 25);
        // About one held range in five goes to client 4, 10 or 13 instead. Those have no deletions
        // here, so such a range must take nothing out.
        held.push_back({client + (random() % 5 == 0 ? 1 : 0), at, len});
        at += len;
      }
    }
    const crdt::DeleteSet deletion_set = set_of(deletions);
    const crdt::DeleteSet held_set = set_of(held);
    const crdt::DeleteSet kept = without_clocks(deletion_set, held_set);
    ASSERT_EQ(listed(kept), listed(by_clock(deletion_set, held_set))) << "round " << round;
    // Makes sure that the comparison above was not one between two empty sets.
    ASSERT_FALSE(kept.empty());
  }
}

// A document with the workbook metadata, a sheet map with every key it may
// hold and a cell, an entry of the name written over, and a sheet map
// replaced whole (its entries are no sheet's any more).
struct Document {
  Document() : doc(cant_fail(crdt::Doc::create(1))) {
    crdt::MapRef metadata = cant_fail(doc->get_or_create_map(kMetadataRoot));
    crdt::MapRef sheets = cant_fail(doc->get_or_create_map(kSheetsRoot));
    crdt::Transaction txn(*doc, "test");
    EXPECT_TRUE(metadata.set(txn, kBaseFingerprintKey, crdt::Any::string("f")).has_value());
    EXPECT_TRUE(metadata.set(txn, kSchemaVersionKey, crdt::Any::number(kSchemaVersion)).has_value());
    EXPECT_TRUE(metadata.set(txn, kStructureGenerationKey, crdt::Any::number(0)).has_value());
    EXPECT_TRUE(metadata.set(txn, "other", crdt::Any::number(0)).has_value());
    crdt::MapRef sheet = cant_fail(sheets.insert_map(txn, "sheet:0"));
    EXPECT_TRUE(sheet.set(txn, kNameKey, crdt::Any::string("Old")).has_value());
    // The id has to be read now: once the name is set again, the map leads to the newer entry and
    // this one can no longer be found by its key.
    old_name = sheet.branch()->map.find(kNameKey)->second->id;
    for (std::string_view key : sheet_key_set(kSchemaVersion).required) {
      EXPECT_TRUE(sheet.set(txn, key, crdt::Any::number(0)).has_value());
    }
    // Written after the loop over the required keys, so this entry is the live one for the name,
    // while the "Old" entry has been written over.
    EXPECT_TRUE(sheet.set(txn, kNameKey, crdt::Any::string("Data")).has_value());
    EXPECT_TRUE(sheet.set(txn, kChartsKey, crdt::Any::number(0)).has_value());
    crdt::MapRef contents = cant_fail(sheet.insert_map(txn, kContentsKey));
    EXPECT_TRUE(contents.set(txn, "0:0", crdt::Any::number(1)).has_value());
    cell = contents.branch()->map.find("0:0")->second->id;
    crdt::MapRef replaced = cant_fail(sheets.insert_map(txn, "sheet:1"));
    EXPECT_TRUE(replaced.set(txn, kNameKey, crdt::Any::string("Gone")).has_value());
    // Read before the next set replaces the whole map under "sheet:1". The entry is the last one
    // of its key, but its map no longer belongs to a sheet.
    replaced_name = replaced.branch()->map.find(kNameKey)->second->id;
    EXPECT_TRUE(sheets.set(txn, "sheet:1", crdt::Any::number(0)).has_value());
    txn.commit();
    // Collected after the last write, so each id is that of the entry now standing under its key.
    // Keys that are not required are left out, since deleting them is not expected to be held.
    for (const auto& [key, item] : sheet.branch()->map) {
      if (std::find(sheet_key_set(kSchemaVersion).required.begin(), sheet_key_set(kSchemaVersion).required.end(),
                    key) != sheet_key_set(kSchemaVersion).required.end()) {
        live.emplace_back(item->id, std::string(key));
      }
    }
    for (std::string_view key : kMetadataKeys) {
      // The prefix keeps a metadata key from being mistaken for a sheet key of the same name, as
      // when the test looks up "name".
      live.emplace_back(metadata.branch()->map.find(key)->second->id, "xlsx." + std::string(key));
    }
  }
  std::unique_ptr<crdt::Doc> doc;
  // Three entries whose deletion must not be held: a name written over, a cell's entry, and the
  // name in a replaced sheet map.
  crdt::ID old_name, cell, replaced_name;
  // The live required entries: sheet:0's keys, and the metadata's as "xlsx.key".
  std::vector<std::pair<crdt::ID, std::string>> live;
};

TEST(RequiredEntriesDeleted, OnlyTheLiveEntriesOfRequiredKeysAreHeld) {
  Document fixture;
  const crdt::Doc& doc = *fixture.doc;
  // The clock that client 1 would use next, so a range from 0 with this length covers everything
  // the client has written.
  const uint32_t state = doc.store().get_state(1);
  std::vector<crdt::ID> all_live;
  for (const auto& [id, key] : fixture.live) all_live.push_back(id);
  // The result is dereferenced without a check, so the fixture must have a live entry under
  // "name".
  const crdt::ID name =
      std::find_if(fixture.live.begin(), fixture.live.end(), [](const auto& e) { return e.second == "name"; })->first;
  struct Case {
    std::string label;
    std::vector<Range> deletions;
    std::vector<crdt::ID> held;
  };
  const std::vector<Case> cases = {
      {"every clock", {{1, 0, state}}, all_live},
      {"every clock but one in each range", {{1, 0, name.clock}, {1, name.clock + 1, state - name.clock - 1}},
       [&] {
         std::vector<crdt::ID> out;
         for (const crdt::ID& id : all_live) {
           if (!(id == name)) out.push_back(id);
         }
         return out;
       }()},
      {"the name and a cell", {{1, name.clock, 1}, {1, fixture.cell.clock, 1}}, {name}},
      {"an entry written over, a replaced sheet's name, a cell",
       {{1, fixture.old_name.clock, 1}, {1, fixture.replaced_name.clock, 1}, {1, fixture.cell.clock, 1}},
       {}},
      {"another client's clocks", {{2, 0, 50}}, {}},
  };
  for (const Case& c : cases) {
    // The deletions are only passed in and never applied to the document, which is const here, so
    // one fixture serves all the cases.
    const crdt::DeleteSet held = required_entries_deleted(doc, set_of(c.deletions));
    std::vector<Range> clocks;
    for (const crdt::ID& id : c.held) clocks.push_back({id.client, id.clock, 1});
    // The expected ids go through set_of as well, because entries written one after another have
    // neighbouring clocks and would otherwise be listed as separate ranges.
    EXPECT_EQ(listed(held), listed(set_of(clocks))) << c.label;
  }
  // Eight keys of the sheet and three of the metadata.
  EXPECT_EQ(all_live.size(), sheet_key_set(kSchemaVersion).required.size() + std::size(kMetadataKeys));
}

}  // namespace
}  // namespace cmx::collab
