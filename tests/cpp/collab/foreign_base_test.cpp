// Which updates carry a document built from another workbook file.
#include "collab/foreign_base.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "collab/layout.h"

namespace cmx::collab {
namespace {

using crdt::Any;
using crdt::Block;

const std::string kCurrent(64, 'a');
const std::string kOlder(64, 'b');
const std::string kForeign(64, 'c');

AuthoredBase base_accepting() {
  AuthoredBase base;
  base.accepted_fingerprints[6] = {kCurrent};
  base.accepted_fingerprints[4] = {kOlder};
  return base;
}

Block entry(std::string_view root, std::string_view key, std::vector<Any> values) {
  Block block;
  block.id = crdt::ID{9, 0};
  block.length = static_cast<uint32_t>(values.size());
  block.content = crdt::ContentKind::kAny;
  block.parent_name = std::string(root);
  block.parent_sub = std::string(key);
  block.values.assign(values.begin(), values.end());
  return block;
}

TEST(ForeignBase, AnUpdateOfAnotherFileIsToldByItsFingerprint) {
  struct Case {
    const char* name;
    Block block;
    bool refused;
  };
  const Case cases[] = {
      {"this file's fingerprint", entry(kMetadataRoot, kBaseFingerprintKey, {Any::string(kCurrent)}), false},
      // A peer's older document of the same file migrates to this one.
      {"an older version's fingerprint of this file", entry(kMetadataRoot, kBaseFingerprintKey, {Any::string(kOlder)}),
       false},
      {"another file's fingerprint", entry(kMetadataRoot, kBaseFingerprintKey, {Any::string(kForeign)}), true},
      {"another file's, overwritten by this one's in one run",
       entry(kMetadataRoot, kBaseFingerprintKey, {Any::string(kForeign), Any::string(kCurrent)}), true},
      // The projection refuses a fingerprint that is no text; this check tells files apart only.
      {"a fingerprint that is no text", entry(kMetadataRoot, kBaseFingerprintKey, {Any::number(1)}), false},
      {"another file's text under another key", entry(kMetadataRoot, kSchemaVersionKey, {Any::string(kForeign)}),
       false},
      {"another file's text under another root", entry(kSheetsRoot, kBaseFingerprintKey, {Any::string(kForeign)}),
       false},
  };
  const AuthoredBase base = base_accepting();
  const auto doc = crdt::Doc::create(5).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    crdt::Update update;
    update.clients[9].push_back(c.block);
    const auto refusal = foreign_base_refusal(update, base, *doc);
    ASSERT_EQ(refusal.has_value(), c.refused);
    if (c.refused) {
      EXPECT_EQ(refusal->rfind("workbook base fingerprint does not match shared state: ", 0), 0u) << *refusal;
      EXPECT_NE(refusal->find("\"Restarting a service\" in docs/collaboration.md"), std::string::npos);
    }
  }
}

// An entry set over an existing key carries its origin alone: it writes the
// key its origin holds, whether the origin comes in the same update or sits in
// the document already.
Block over(crdt::ID id, crdt::ID origin, std::string_view value) {
  Block block;
  block.id = id;
  block.length = 1;
  block.content = crdt::ContentKind::kAny;
  block.origin = origin;
  block.values.push_back(Any::string(value));
  return block;
}

TEST(ForeignBase, AnEntryCarryingOnlyItsOriginIsPlacedThroughIt) {
  const AuthoredBase base = base_accepting();
  const auto doc = crdt::Doc::create(5).value();
  {
    crdt::Transaction txn(*doc);
    crdt::MapRef metadata = doc->get_or_create_map(kMetadataRoot).value();
    ASSERT_TRUE(metadata.set(txn, kBaseFingerprintKey, Any::string(kCurrent)));
    ASSERT_TRUE(metadata.set(txn, kSchemaVersionKey, Any::number(6)));
    txn.commit();
  }
  // The document's own entries, in the order set.
  const crdt::ID held{5, 0};
  const crdt::ID other_key{5, 1};
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    bool refused;
  };
  Block first = entry(kMetadataRoot, kBaseFingerprintKey, {Any::string(kCurrent)});
  Block elsewhere = entry(kSheetsRoot, "order", {Any::string(kForeign)});
  const Case cases[] = {
      {"another file's, over this document's entry", {over({9, 0}, held, kForeign)}, true},
      {"this file's, over this document's entry", {over({9, 0}, held, kCurrent)}, false},
      {"another file's, over this document's entry of another key", {over({9, 0}, other_key, kForeign)}, false},
      {"another file's, over an entry of the same update", {first, over({9, 1}, {9, 0}, kForeign)}, true},
      {"another file's, two overwrites down", {first, over({9, 1}, {9, 0}, kCurrent), over({9, 2}, {9, 1}, kForeign)},
       true},
      {"another file's text, over an entry of another root", {elsewhere, over({9, 1}, {9, 0}, kForeign)}, false},
      {"an origin neither the update nor the document holds", {over({9, 0}, {7, 3}, kForeign)}, false},
      // Only a crafted update loops; it is placed nowhere, and the check ends.
      {"origins that loop", {over({9, 0}, {9, 1}, kForeign), over({9, 1}, {9, 0}, kForeign)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    crdt::Update update;
    update.clients[9] = c.blocks;
    EXPECT_EQ(foreign_base_refusal(update, base, *doc).has_value(), c.refused);
  }
}

// Blocks of updates queued beside the one checked.
class Queued final : public HeldBlocks {
 public:
  explicit Queued(std::vector<Block> blocks) : blocks_(std::move(blocks)) {}
  const Block* find(crdt::ID id) const override {
    for (const Block& block : blocks_) {
      if (block.id.client == id.client && block.id.clock <= id.clock && id.clock < block.id.clock + block.length) {
        return &block;
      }
    }
    return nullptr;
  }
  std::vector<const Block*> all() const {
    std::vector<const Block*> out;
    for (const Block& block : blocks_) out.push_back(&block);
    return out;
  }

 private:
  std::vector<Block> blocks_;
};

// A queued block places the update's entries; it refuses the update only as
// one it would let in, and only while the update shows no fingerprint of
// this file.
TEST(ForeignBase, QueuedBlocksPlaceEntriesAndCountOnlyWhileTheUpdateShowsNoOwnFingerprint) {
  const AuthoredBase base = base_accepting();
  const auto doc = crdt::Doc::create(5).value();
  Block deleted = entry(kMetadataRoot, kBaseFingerprintKey, {});
  deleted.content = crdt::ContentKind::kDeleted;
  deleted.length = 1;
  const Block shown = entry(kMetadataRoot, kBaseFingerprintKey, {Any::string(kCurrent)});
  // Another file's fingerprint set over the update's entry {9, 0}.
  const Queued waiting({over({7, 0}, {9, 0}, kForeign)});
  Block queued_entry = entry(kMetadataRoot, kBaseFingerprintKey, {Any::string(kCurrent)});
  queued_entry.id = {7, 0};
  const Queued placing({queued_entry});
  struct Case {
    const char* name;
    Block block;
    const Queued* queued;
    bool released;
    bool refused;
  };
  const Case cases[] = {
      {"a deleted entry another file's waits on, released", deleted, &waiting, true, true},
      {"this file's entry another file's waits on, released", shown, &waiting, true, false},
      {"a deleted entry another file's waits on, not released", deleted, &waiting, false, false},
      {"another file's, over a queued entry", over({9, 0}, {7, 0}, kForeign), &placing, false, true},
      {"this file's, over a queued entry", over({9, 0}, {7, 0}, kCurrent), &placing, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    crdt::Update update;
    update.clients[9].push_back(c.block);
    const std::vector<const Block*> released = c.released ? c.queued->all() : std::vector<const Block*>{};
    EXPECT_EQ(foreign_base_refusal(update, base, *doc, c.queued, released).has_value(), c.refused);
  }
}

}  // namespace
}  // namespace cmx::collab
