// Refusing an update whose document was built from another workbook file.
#include "collab/foreign_base.h"

#include <algorithm>

#include "collab/layout.h"

namespace cmx::collab {
namespace {

bool accepted(const AuthoredBase& base, std::string_view fingerprint) {
  return std::any_of(base.accepted_fingerprints.begin(), base.accepted_fingerprints.end(), [&](const auto& version) {
    return std::find(version.second.begin(), version.second.end(), fingerprint) != version.second.end();
  });
}

}  // namespace

std::optional<std::string> foreign_base_refusal(const crdt::Update& update, const AuthoredBase& base) {
  for (const auto& [client, blocks] : update.clients) {
    for (const crdt::Block& block : blocks) {
      if (block.kind != crdt::StructKind::kItem || !block.parent_name || *block.parent_name != kMetadataRoot ||
          !block.parent_sub || *block.parent_sub != kBaseFingerprintKey) {
        continue;
      }
      for (const crdt::Any& value : block.values) {
        if (!value.is(crdt::AnyKind::kString) || accepted(base, value.as_string())) continue;
        return std::string(
            "workbook base fingerprint does not match shared state: the update carries a document built from another "
            "workbook file than this replica's; open a room's replicas from the file the room began with, and restart "
            "a service from that file and the room's kept state (see \"Restarting a service\" in docs/collaboration.md)");
      }
    }
  }
  return std::nullopt;
}

}  // namespace cmx::collab
