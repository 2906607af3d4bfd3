// The part list of a save into the source package, each part replaced, added or removed, and the unreachable pruned.
#include "writer/save_plan.h"

#include <algorithm>
#include <deque>
#include <limits>

#include "base/saturate.h"
#include "charts/drawing.h"
#include "opc/part_names.h"
#include "opc/relationships.h"
#include "reader/source_package.h"

namespace cmx::writer {

namespace {

std::string_view directory_of(std::string_view key) {
  const size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
}

// The internal relationships a relationships part lists, for the walk. A
// part the tree refuses (a document type declaration, more elements than
// its budget) opened through the streaming reader, which the walk then
// uses too, so that no save fails on what opening accepted; a part neither
// reads reaches nothing, which only keeps more parts.
std::vector<xml::Relationship> walked_relationships(std::string_view bytes) {
  // The fallback to the streaming reader runs only when the tree parser reports an error. When
  // both fail, the empty list leads the walk nowhere from this part instead of failing the save.
  if (auto parsed = charts::parse_relationships_part(bytes); parsed.has_value()) return std::move(parsed).value();
  auto lists = reader::read_rels_attribute_lists(bytes);
  if (!lists.has_value()) return {};
  std::vector<xml::Relationship> out;
  for (const opc::AttributeList& attributes : *lists) {
    // The streaming reader gives bare attribute lists, so external targets are dropped here,
    // whatever the letter case of the mode. A relationship without `TargetMode` counts as
    // internal.
    const opc::AttributePair* mode = opc::first_with_local_name(attributes, "TargetMode");
    if (mode != nullptr && opc::ascii_iequal(mode->value, "External")) continue;
    const opc::AttributePair* id = opc::first_with_local_name(attributes, "Id");
    const opc::AttributePair* target = opc::first_with_local_name(attributes, "Target");
    // An entry without an id or a target is skipped on its own and the ones after it still count.
    // A missing type is let through as an empty string, since the walk uses only the target.
    if (id == nullptr || target == nullptr) continue;
    const opc::AttributePair* type = opc::first_with_local_name(attributes, "Type");
    out.push_back(xml::Relationship{id->value, type != nullptr ? type->value : std::string(), target->value});
  }
  return out;
}

}  // namespace

SavePlan::SavePlan(std::span<const opc::PackagePart> source_parts, uint64_t budget_floor) {
  entries_.reserve(source_parts.size());
  index_.reserve(source_parts.size());
  uint64_t total = 0;
  for (const opc::PackagePart& part : source_parts) {
    // A sealed part still lies in its archive and its `bytes` is empty, so its declared size is
    // counted instead.
    total = saturating_add(total, part.sealed ? part.sealed->declared_size() : part.bytes.size());
    index_.insert_or_assign(opc::part_name_key(part.name), entries_.size());
    entries_.push_back(Entry{part.name, part.bytes, nullptr, part.sealed, false, nullptr, true});
  }
  // A small template filled with millions of cells must still save; the ZIP
  // output's inflated-size limit stays the bound on what is written.
  budget_ = std::max(saturating_add(saturating_add(total, total), kSaveBudgetAllowance), budget_floor);
}

void SavePlan::remove(std::string_view name) {
  const auto found = index_.find(opc::part_name_key(name));
  if (found == index_.end()) return;
  // The entry stays in the list as a marked slot, because erasing it would shift the positions
  // that `index_` holds for the entries after it. With its key gone from the index, a later put of
  // the same name appends a new entry at the end.
  entries_[found->second].removed = true;
  index_.erase(found);
}

// Answers an emptied slot for the name, which the caller must fill at once. The reference holds
// only until the next append, which may move the entries.
SavePlan::Entry& SavePlan::entry_for(std::string_view name) {
  std::string key = opc::part_name_key(name);
  const auto found = index_.find(key);
  if (found != index_.end()) {
    Entry& entry = entries_[found->second];
    // An entry has one source of content, so every old one is cleared. A sealed part left here
    // would still be answered by find() in place of the new bytes.
    entry.sealed.reset();
    entry.owned.reset();
    entry.streamed.reset();
    entry.bytes = {};
    entry.untouched = false;
    return entry;
  }
  index_.emplace(std::move(key), entries_.size());
  return entries_.emplace_back(Entry{std::string(name), {}, nullptr, nullptr, false});
}

Result<void, SpreadsheetParseError> SavePlan::put(std::string_view name, std::string bytes) {
  // Checked before the entry is touched, so a put that does not fit leaves both the plan and the
  // budget as they were.
  if (budget_ < bytes.size()) {
    return unexpected(SpreadsheetParseError::unsupported_edit("generated parts exceeded the save budget"));
  }
  budget_ -= bytes.size();
  // The string gets its final place on the heap before it is viewed. `bytes` then stays valid when
  // the entry moves, which a view into a short string held in the entry itself would not.
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  Entry& entry = entry_for(name);
  entry.bytes = *owned;
  entry.owned = std::move(owned);
  return {};
}

Result<void, SpreadsheetParseError> SavePlan::put_streamed(std::string_view name, std::shared_ptr<StreamedPart> part) {
  // The part is asked for its size straight away, so it must not be null. Its entry keeps empty
  // `bytes`, and find() answers an empty view for it.
  const uint64_t size = part->size_hint();
  if (budget_ < size) {
    return unexpected(SpreadsheetParseError::unsupported_edit("generated parts exceeded the save budget"));
  }
  budget_ -= size;
  entry_for(name).streamed = std::move(part);
  return {};
}

bool SavePlan::contains(std::string_view name) const { return index_.contains(opc::part_name_key(name)); }

std::optional<std::string_view> SavePlan::find(std::string_view name) const {
  const auto found = index_.find(opc::part_name_key(name));
  if (found == index_.end()) return std::nullopt;
  const Entry& entry = entries_[found->second];
  // A view of generated bytes lasts until the same part is put again, when entry_for() lets go of
  // the string behind it.
  return entry.sealed ? std::string_view(entry.sealed->bytes()) : entry.bytes;
}

std::vector<PlanPart> SavePlan::live_parts() const {
  std::vector<PlanPart> out;
  out.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    // The list borrows names and pointers from the entries, so it must not be used after a put.
    // Marking entries removed leaves it valid.
    if (!entry.removed) out.push_back(PlanPart{entry.name, entry.bytes, entry.sealed.get(), entry.streamed.get()});
  }
  return out;
}

std::vector<SavedPart> SavePlan::close() && {
  std::vector<SavedPart> out;
  out.reserve(entries_.size());
  for (Entry& entry : entries_) {
    if (!entry.removed) {
      out.push_back(SavedPart{std::move(entry.name), entry.bytes, std::move(entry.owned), std::move(entry.sealed),
                              std::move(entry.streamed), entry.untouched});
    }
  }
  entries_.clear();
  index_.clear();
  return out;
}

// A breadth-first walk over part keys, not stored names, so that different spellings of one name
// meet in one entry.
Result<cmx::FlatHashSet<std::string>, SpreadsheetParseError> reachable_part_keys(std::span<const PlanPart> parts) {
  cmx::FlatHashMap<std::string, const PlanPart*> by_key;
  by_key.reserve(parts.size());
  for (const PlanPart& part : parts) by_key.insert_or_assign(opc::part_name_key(part.name), &part);

  cmx::FlatHashSet<std::string> reached;
  reached.insert(opc::part_name_key("[Content_Types].xml"));
  std::deque<std::string> queue;
  auto enqueue_targets = [&](std::string_view rels_bytes, std::string_view base) -> Result<void, SpreadsheetParseError> {
    for (const xml::Relationship& rel : walked_relationships(rels_bytes)) {
      // A target is queued without asking whether such a part exists, so the result may hold keys
      // of absent parts. Callers should test the keys of parts they have, not count the set.
      queue.push_back(opc::part_name_key(opc::resolve_relationship_target(base, rel.target)));
    }
    return {};
  };
  const std::string root_rels = opc::part_name_key("_rels/.rels");
  if (const auto found = by_key.find(root_rels); found != by_key.end()) {
    reached.insert(root_rels);
    CMX_TRY(enqueue_targets(found->second->content(), {}));
  }
  while (!queue.empty()) {
    std::string key = std::move(queue.front());
    queue.pop_front();
    // Parts may refer back to each other; a key already reached is not expanded again, which ends
    // such cycles.
    if (!reached.insert(key).second) continue;
    // The relationships of xl/workbook.xml lie in xl/_rels/workbook.xml.rels. That part is reached
    // only through its owner, so it becomes unreachable along with it.
    std::string rels_key = opc::part_name_key(opc::rels_part_name(key));
    const auto rels = by_key.find(rels_key);
    if (rels == by_key.end()) continue;
    reached.insert(std::move(rels_key));
    // Relative targets are resolved against the directory of the owning part, not that of the
    // relationships part.
    CMX_TRY(enqueue_targets(rels->second->content(), directory_of(key)));
  }
  return reached;
}

Result<std::vector<std::string>, SpreadsheetParseError> prune_unreachable_parts(
    SavePlan& plan, std::span<const opc::PackagePart> source_parts) {
  std::vector<PlanPart> source;
  source.reserve(source_parts.size());
  for (const opc::PackagePart& part : source_parts) source.push_back(PlanPart{part.name, part.bytes, part.sealed.get()});
  // Walked over the source parts rather than the plan, which may have changed by now. A part that
  // nothing referred to even in the source is missing from this set and therefore stays in the
  // save.
  CMX_ASSIGN_OR_RETURN(const cmx::FlatHashSet<std::string> before, reachable_part_keys(source));
  const std::vector<PlanPart> live = plan.live_parts();
  CMX_ASSIGN_OR_RETURN(const cmx::FlatHashSet<std::string> after, reachable_part_keys(live));
  std::vector<std::string> removed;
  for (const PlanPart& part : live) {
    std::string key = opc::part_name_key(part.name);
    // A part added by the save is not removed here if the source did not reach its key, even when
    // nothing refers to it yet.
    if (before.contains(key) && !after.contains(key)) removed.push_back(std::move(key));
  }
  for (const std::string& key : removed) plan.remove(key);
  return removed;
}

}  // namespace cmx::writer
