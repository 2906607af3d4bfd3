// Checking the blocks of an update that must wait for predecessors, so that the queue holds only acceptable content.
#include "collab/waiting_blocks.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

#include "collab/cell_formats.h"
#include "collab/layout.h"
#include "model/cell_limits.h"

namespace cmx::collab {
namespace {

using crdt::AnyKind;
using crdt::Block;
using crdt::ContentKind;
using crdt::ID;
using crdt::StructKind;

// What a shared type is in the layout.
enum class Role : uint8_t {
  kUnknown,  // cannot be told yet
  kOther,    // no place of the layout
  kMetadata,
  kFormats,
  kSheetOrder,
  kSheets,
  kSheetMap,
  kContents,
  kStyles,
  kWidths,
  kHeights,
};

// A root's name settles its role at once, so this never answers kUnknown. A name outside the four
// gives kOther, which place_of refuses when a block names it as its parent.
Role root_role(std::string_view name) {
  if (name == kMetadataRoot) return Role::kMetadata;
  if (name == kCellFormatsRoot) return Role::kFormats;
  if (name == kSheetOrderRoot) return Role::kSheetOrder;
  if (name == kSheetsRoot) return Role::kSheets;
  return Role::kOther;
}

// One step down the layout. From kSheets, a key gives kSheetMap; from there kStylesKey gives
// kStyles; one step further gives kOther, since nothing in the layout nests deeper. A type without
// a key is a list item and has no place here either.
Role child_role(Role parent, const crdt::OptionalKey& key) {
  // Must come first: the tests below would turn an unknown parent into kOther, and told() reports
  // kUntold for kUnknown alone.
  if (parent == Role::kUnknown) return Role::kUnknown;
  if (parent == Role::kSheets && key) return Role::kSheetMap;
  if (parent != Role::kSheetMap || !key) return Role::kOther;
  const std::string_view k = *key;
  if (k == kContentsKey) return Role::kContents;
  if (k == kStylesKey) return Role::kStyles;
  if (k == kColWidthsKey) return Role::kWidths;
  if (k == kRowHeightsKey) return Role::kHeights;
  return Role::kOther;
}

// Where a block lands: its parent's role and its key, or gone (its parent or
// neighbour is deleted, so the block is deleted as it integrates).
struct Place {
  // When this is set, `parent` and `key` keep their defaults and nobody reads them.
  bool gone = false;
  Role parent = Role::kUnknown;
  crdt::OptionalKey key;
};

// The document library's own refusal of that block.
Result<Place, WaitingRefusal> plain_parent(ID parent) {
  // The leading true marks the refusal as an invalid parent rather than a broken layout rule. The
  // text is built from the parent's client and clock.
  return unexpected(WaitingRefusal{true, crdt::crdt_error_message(crdt::CrdtError{
                                             crdt::CrdtErrorKind::kInvalidParent, parent.client, parent.clock,
                                             static_cast<uint64_t>(ContentKind::kAny)})});
}

// A cell entry as the place that holds it checks it: the layout's reading,
// then the limits every shared cell keeps.
Result<void, std::string> check_cell_entry(const crdt::Any& value) {
  // Decoding comes first because the limits are tested on the decoded cell, not on the raw value.
  CMX_ASSIGN_OR_RETURN(model::SheetCell cell, decode_cell_content(value, EntryAuthor::kReplica));
  if (const std::optional<std::string_view> refusal = model::cell_limit_refusal(cell)) {
    return unexpected(std::string(*refusal));
  }
  return {};
}

// The loose test for a value whose place is unknown or outside the layout. Null, numbers, integers
// and strings pass on kind alone, while an array must read as a cell entry, a merge list or a
// freeze pane. The decoders' own messages are dropped, since none of them is known to be the
// relevant one.
bool acceptable_somewhere(const crdt::Any& value) {
  switch (value.kind()) {
    case AnyKind::kNull:
    case AnyKind::kNumber:
    case AnyKind::kInteger:
    case AnyKind::kString:
      return true;
    case AnyKind::kArray:
      return check_cell_entry(value).has_value() || decode_merges(value).has_value() ||
             decode_freeze_pane(value).has_value();
    default:
      return false;
  }
}

// Indexes the given blocks once, then answers for one block at a time. It keeps references and
// bare pointers, so the document, the style sheet and the blocks must outlive it and stay where
// they are.
class WaitingCheck {
 public:
  WaitingCheck(const crdt::Doc& doc, const model::StyleSheet& base, std::span<const Block* const> waiting,
               std::span<const Block* const> others, const crdt::DeleteSet& deleted, const HeldBlocks* held)
      : doc_(doc), base_(base), held_(held) {
    // Deletions waiting in the document and those passed in go into one set, so that deleted() has
    // a single place to ask.
    deleted_.insert_merged(doc.pending_delete_set());
    deleted_.insert_merged(deleted);
    // Both lists feed the same index because either may hold a block's parent or neighbour. Skips
    // are left out: they describe a gap, so a lookup that falls in one must go on to `held_`.
    for (auto list : {waiting, others}) {
      for (const Block* block : list) {
        if (block->kind != StructKind::kSkip) blocks_[block->id.client].push_back(block);
      }
    }
    // own_block_at relies on both results: the order by starting clock for its binary search, and
    // the longest length to know how far back to walk.
    for (auto& [client, list] : blocks_) {
      std::sort(list.begin(), list.end(), [](const Block* a, const Block* b) { return a->id.clock < b->id.clock; });
      uint64_t& longest = longest_[client];
      for (const Block* block : list) longest = std::max<uint64_t>(longest, block->length);
    }
  }

  // Held clocks (values_skipped) are the document's: nothing of them waits.
  Result<void, WaitingRefusal> check(const Block& block) {
    if (block.kind != StructKind::kItem || block.values_skipped) return {};
    CMX_ASSIGN_OR_RETURN(Place place, place_of(block, 0));
    // The place is worked out before this test, so a block that is deleted as it lands is still
    // refused for an unknown root or a plain value named as its parent.
    if (place.gone || deleted(block)) return {};
    return check_entry(block, place);
  }

  // Takes the steps of check(), but answers kUntold for an unknown place without looking at the
  // values. The same block in check() still has to pass acceptable_somewhere.
  WaitingTold told(const Block& block) {
    if (block.kind != StructKind::kItem || block.values_skipped) return WaitingTold::kYes;
    auto place = place_of(block, 0);
    if (!place) return WaitingTold::kBad;
    if (place->gone || deleted(block)) return WaitingTold::kYes;
    if (place->parent == Role::kUnknown) return WaitingTold::kUntold;
    return check_entry(block, *place) ? WaitingTold::kYes : WaitingTold::kBad;
  }

 private:
  // Deleted content, or content that a deletion known here takes out as it
  // lands: no place reads it, as none reads an entry that was overwritten or
  // cleared before its update arrived in order.
  bool deleted(const Block& block) const {
    // The end is exclusive and summed in 64 bits so that it cannot wrap: a block at clock 10 with
    // length 3 asks about 10 up to 13.
    return block.content == ContentKind::kDeleted ||
           deleted_.covers(block.id.client, block.id.clock, uint64_t{block.id.clock} + block.length);
  }

  static Result<void, WaitingRefusal> refuse(std::string text) {
    return unexpected(WaitingRefusal{false, std::move(text)});
  }

  // The store's state for a client is the first clock it lacks: with state 5 it holds clocks 0 to
  // 4, so an id at clock 5 gives null without a search.
  const crdt::Item* stored(ID id) const {
    if (doc_.store().get_state(id.client) <= id.clock) return nullptr;
    return doc_.store().find(id);
  }

  // Blocks given to this check win over those held beside it; `held_` may be null.
  const Block* block_at(ID id) const {
    if (const Block* own = own_block_at(id)) return own;
    return held_ != nullptr ? held_->find(id) : nullptr;
  }

  const Block* own_block_at(ID id) const {
    auto found = blocks_.find(id.client);
    if (found == blocks_.end()) return nullptr;
    const auto& list = found->second;
    // Finds the first block that starts after the wanted clock, so that only blocks before it can
    // cover the id.
    auto after = std::upper_bound(list.begin(), list.end(), id.clock,
                                  [](uint32_t clock, const Block* b) { return clock < b->id.clock; });
    // `waiting` and `others` may cut the same clocks into blocks differently:
    // every block starting within the longest's length before `id` may cover it.
    const uint64_t longest = longest_.at(id.client);
    // Example: blocks at 0 (length 10) and 4 (length 2), wanted clock 8. The block at 4 ends at 6
    // and misses, but 4 + 10 is past 8, so the walk goes on and finds the block at 0.
    while (after != list.begin()) {
      const Block* block = *--after;
      // Starts only get smaller going back, so once even the longest length falls short from here,
      // no earlier block can reach the id.
      if (uint64_t{block->id.clock} + longest <= id.clock) break;
      if (id.clock < uint64_t{block->id.clock} + block->length) return block;
    }
    return nullptr;
  }

  // The role of a shared type the document holds.
  Role role_of(const crdt::Branch* branch, int depth) const {
    // The layout needs two steps up at most, from a sheet's inner map through the sheet map to the
    // root. The bound stops the recursion on deeper nesting, which then counts as unknown.
    if (branch == nullptr || depth > 8) return Role::kUnknown;
    if (branch->is_root()) return root_role(branch->root_name);
    const crdt::Item* holder = branch->item;
    if (holder == nullptr) return Role::kUnknown;
    // Works from the root down as the calls return: kSheets, then kSheetMap for the sheet's key,
    // then kContents for kContentsKey.
    return child_role(role_of(holder->parent, depth + 1), holder->parent_sub);
  }

  // The place of a block: from its parent, else from its origin's.
  Result<Place, WaitingRefusal> place_of(const Block& block, int depth) {
    // Waiting blocks can form long chains of origins and parents, or name each other in a circle.
    // Past the bound the place is unknown and the loose value test applies.
    if (depth > 64) return Place{};
    if (block.parent_name) {
      const Role role = root_role(*block.parent_name);
      if (role == Role::kOther) {
        return unexpected(WaitingRefusal{false, "update writes under an unknown root " + std::string(*block.parent_name)});
      }
      return Place{false, role, block.parent_sub};
    }
    if (block.parent_id) {
      const ID parent = *block.parent_id;
      if (const crdt::Item* holder = stored(parent)) {
        // A collected parent takes the block with it; any other kind that is not an item leaves
        // the place unknown.
        if (holder->kind != StructKind::kItem) return Place{holder->kind == StructKind::kGc};
        switch (holder->content.kind) {
          case ContentKind::kDeleted:
            return Place{true};
          case ContentKind::kAny:
            return plain_parent(parent);
          case ContentKind::kType:
            return Place{false, role_of(holder->content.type, 0), block.parent_sub};
        }
      }
      if (const Block* holder = block_at(parent)) {
        if (holder->kind == StructKind::kGc) return Place{true};
        if (holder->kind != StructKind::kItem) return Place{};
        switch (holder->content) {
          case ContentKind::kDeleted:
            return Place{true};
          case ContentKind::kAny:
            return plain_parent(parent);
          case ContentKind::kType: {
            // The parent is itself still a block, so its own place comes first. If it sits under
            // kSheetsRoot with a key, its children are in a kSheetMap; a type inside that one
            // under kContentsKey makes its children cells.
            CMX_ASSIGN_OR_RETURN(Place outer, place_of(*holder, depth + 1));
            if (outer.gone) return outer;
            return Place{false, child_role(outer.parent, outer.key), block.parent_sub};
          }
        }
      }
      return Place{};
    }
    // The first neighbour present decides, as each branch below returns. The right origin
    // therefore counts only for a block without a left one. Neighbours share a parent, so either
    // can tell the place.
    for (const crdt::OptionalId& neighbour : {block.origin, block.right_origin}) {
      if (!neighbour) continue;
      if (const crdt::Item* item = stored(*neighbour)) {
        if (item->kind != StructKind::kItem) return Place{item->kind == StructKind::kGc};
        if (item->parent == nullptr) return Place{true};
        // The key is inherited along with the parent: a map entry that overwrites another names it
        // as its origin and does not repeat the key.
        return Place{false, role_of(item->parent, 0), item->parent_sub};
      }
      if (const Block* other = block_at(*neighbour)) {
        if (other->kind == StructKind::kGc) return Place{true};
        if (other->kind != StructKind::kItem) return Place{};
        return place_of(*other, depth + 1);
      }
      return Place{};
    }
    return Place{};
  }

  // Judges an entry by its role: the loose test where no role is known, then the sheet order,
  // which is a list, then the maps. For a map the key decides whether a nested type or plain
  // values belong there.
  Result<void, WaitingRefusal> check_entry(const Block& block, const Place& place) {
    const Role role = place.parent;
    if (role == Role::kUnknown || role == Role::kOther) {
      for (const crdt::Any& value : block.values) {
        if (!acceptable_somewhere(value)) return refuse("update holds a value no entry of a workbook takes");
      }
      return {};
    }
    if (role == Role::kSheetOrder) {
      if (place.key) return refuse("sheet order entry has a key");
      if (block.content == ContentKind::kType) return refuse("sheet order entry is not a sheet key");
      for (const crdt::Any& value : block.values) {
        if (!value.is(AnyKind::kString)) return refuse("sheet order entry is not a sheet key");
      }
      return {};
    }
    if (!place.key) return refuse("update inserts a list item into a map");
    const std::string_view key = *place.key;
    // True for the entries that must be maps themselves: each sheet under kSheets, and the four
    // inner maps of a sheet. The two tests that follow use it both ways, so a plain value is
    // refused here and a nested type everywhere else.
    const bool nested_allowed = role == Role::kSheets ||
                                (role == Role::kSheetMap && (key == kContentsKey || key == kStylesKey ||
                                                             key == kColWidthsKey || key == kRowHeightsKey));
    if (block.content == ContentKind::kType) {
      if (!nested_allowed || block.type_ref != crdt::TypeRef::kMap) {
        return refuse("entry " + std::string(key) + " must not hold a nested type");
      }
      return {};
    }
    if (nested_allowed) return refuse("entry " + std::string(key) + " must be a nested map");
    // Several values under one key are a run of entries, each overwriting the
    // one before: a client's undo manager keeps the items it deleted, and
    // Yjs merges such a run into one item. Every entry of it must be one the
    // key takes.
    for (const crdt::Any& value : block.values) CMX_TRY(check_map_value(role, key, value));
    return {};
  }

  // Checks one plain value. Entries that must be nested maps never get here, as check_entry has
  // accepted or refused them already.
  Result<void, WaitingRefusal> check_map_value(Role role, std::string_view key, const crdt::Any& value) {
    switch (role) {
      case Role::kContents: {
        if (auto ref = parse_cell_key(key); !ref) return refuse(std::move(ref).error());
        if (auto cell = check_cell_entry(value); !cell) return refuse(std::move(cell).error());
        return {};
      }
      case Role::kStyles:
        if (auto ref = parse_cell_key(key); !ref) return refuse(std::move(ref).error());
        if (!value.is(AnyKind::kString)) return refuse("style entry " + std::string(key) + " is not a format id");
        // Every catalog id has this form, so no entry that may come names another.
        if (!is_cell_format_id(value.as_string())) {
          return refuse("cell style " + std::string(key) + " references an unknown format");
        }
        return {};
      case Role::kWidths:
      case Role::kHeights: {
        const bool column = role == Role::kWidths;
        // The decoder takes a document value, so the plain one is wrapped. It reads the key
        // against the sheet's column or row count; the size itself is tested separately below.
        auto entry = decode_dimension_entry(key, crdt::Value{crdt::ValueKind::kAny, value, nullptr},
                                            column ? kSheetCols : kSheetRows, column ? "column width" : "row height");
        if (!entry) return refuse(std::move(entry).error());
        if (!model::size_within_limit(column, entry->second)) {
          return refuse(column ? "workbook contains an invalid column width" : "workbook contains an invalid row height");
        }
        return {};
      }
      case Role::kFormats:
        if (!value.is(AnyKind::kString)) return refuse("cell format " + std::string(key) + " is not JSON text");
        if (auto entry = check_catalog_text(std::string(key), value.as_string(), base_); !entry) {
          return refuse(std::move(entry).error());
        }
        return {};
      case Role::kMetadata:
        if (key != kBaseFingerprintKey && key != kSchemaVersionKey && key != kStructureGenerationKey) {
          return refuse("unknown workbook metadata key " + std::string(key));
        }
        return {};
      case Role::kSheetMap:
        if (key == kNameKey || key == kHyperlinksKey || key == kChartsKey) {
          if (!value.is(AnyKind::kString)) return refuse("sheet " + std::string(key) + " is not text");
          return {};
        }
        if (key == kMergesKey) {
          if (auto merges = decode_merges(value); !merges) return refuse(std::move(merges).error());
          return {};
        }
        if (key == kFreezePaneKey) {
          if (auto pane = decode_freeze_pane(value); !pane) return refuse(std::move(pane).error());
          return {};
        }
        // The keys of the four inner maps cannot arrive here, so whatever is left is no key of a
        // sheet.
        return refuse("unknown sheet map key " + std::string(key));
      default:
        return {};
    }
  }

  const crdt::Doc& doc_;
  const model::StyleSheet& base_;
  // Null when no updates wait beside this one.
  const HeldBlocks* held_;
  // The blocks belong to the caller. Each list is sorted by starting clock and holds no skips.
  std::map<uint64_t, std::vector<const Block*>> blocks_;
  // client -> the longest of its blocks in `blocks_`.
  std::map<uint64_t, uint64_t> longest_;
  crdt::DeleteSet deleted_;
};

}  // namespace

Result<void, WaitingRefusal> check_waiting_blocks(const crdt::Doc& doc, const model::StyleSheet& base,
                                                  std::span<const crdt::Block* const> waiting,
                                                  std::span<const crdt::Block* const> others,
                                                  const crdt::DeleteSet& deleted, const HeldBlocks* held) {
  WaitingCheck check(doc, base, waiting, others, deleted, held);
  // Stops at the first refusal, so the order of `waiting` decides which message the caller sees.
  for (const crdt::Block* block : waiting) CMX_TRY(check.check(*block));
  return {};
}

std::vector<WaitingTold> waiting_told(const crdt::Doc& doc, const model::StyleSheet& base,
                                     std::span<const crdt::Block* const> waiting) {
  // No other blocks, deletions or held updates are given; deletions waiting in the document still
  // count, as the constructor adds them.
  WaitingCheck check(doc, base, waiting, {}, {}, nullptr);
  std::vector<WaitingTold> told;
  told.reserve(waiting.size());
  for (const crdt::Block* block : waiting) told.push_back(check.told(*block));
  return told;
}

Result<void, WaitingRefusal> check_pending_blocks(const crdt::Doc& doc, const model::StyleSheet& base,
                                                  const HeldBlocks* held) {
  std::vector<const crdt::Block*> waiting;
  for (const auto& [client, queue] : doc.pending_structs().clients) {
    // The pointers lead into the document's own queue, so the document must not change until the
    // check is done.
    for (const crdt::Block& block : queue.waiting()) waiting.push_back(&block);
  }
  if (waiting.empty()) return {};
  return check_waiting_blocks(doc, base, waiting, {}, {}, held);
}

}  // namespace cmx::collab
