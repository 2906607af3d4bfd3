// Which updates carry a document built from another workbook file.
#include "collab/foreign_base.h"

#include <gtest/gtest.h>

#include <string>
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    crdt::Update update;
    update.clients[9].push_back(c.block);
    const auto refusal = foreign_base_refusal(update, base);
    ASSERT_EQ(refusal.has_value(), c.refused);
    if (c.refused) {
      EXPECT_EQ(refusal->rfind("workbook base fingerprint does not match shared state: ", 0), 0u) << *refusal;
      EXPECT_NE(refusal->find("\"Restarting a service\" in docs/collaboration.md"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace cmx::collab
