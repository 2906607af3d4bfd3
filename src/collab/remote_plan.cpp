// Planning what a peer's update would do, so that a simple one goes straight into the live document.
#include "collab/remote_plan.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/hash_tables.h"
#include "collab/cell_formats.h"
#include "collab/cell_reading.h"
#include "collab/layout.h"
#include "crdt/lib0.h"

namespace cmx::collab {
namespace {

using crdt::AnyKind;
using crdt::Block;
using crdt::ID;

// Where an entry lives: its map (one of the allowed ones) and its key.
struct EntryPlace {
  const crdt::Branch* map = nullptr;
  std::string_view key;
};

enum class EntryMap : uint8_t { kContents, kStyles, kWidths, kHeights, kCatalog };

// The contents, styles, widths and heights maps of the active sheets: map ->
// (sheet, which); and the format catalog.
class CellMaps {
 public:
  CellMaps(const DocumentLayout& layout, const crdt::Branch* catalog) : layout_(layout), catalog_(catalog) {}
  bool contains(const crdt::Branch* map) const {
    return map != nullptr && (map == catalog_ || layout_.entry_map_index.contains(map));
  }
  std::pair<uint32_t, EntryMap> at(const crdt::Branch* map) const {
    if (map == catalog_) return {0, EntryMap::kCatalog};
    // A paste's entries all land in one map: its answer is kept at hand.
    if (map != last_map_) {
      const auto [sheet, kind] = layout_.entry_map_index.at(map);
      last_map_ = map;
      last_ = {sheet, static_cast<EntryMap>(kind)};
    }
    return last_;
  }

 private:
  const DocumentLayout& layout_;
  const crdt::Branch* catalog_;
  mutable const crdt::Branch* last_map_ = nullptr;
  mutable std::pair<uint32_t, EntryMap> last_{0, EntryMap::kContents};
};
static_assert(static_cast<int>(EntryMap::kContents) == static_cast<int>(EntryMapKind::kContents) &&
              static_cast<int>(EntryMap::kStyles) == static_cast<int>(EntryMapKind::kStyles) &&
              static_cast<int>(EntryMap::kWidths) == static_cast<int>(EntryMapKind::kWidths) &&
              static_cast<int>(EntryMap::kHeights) == static_cast<int>(EntryMapKind::kHeights));

bool same_block(const Block& a, const Block& b) {
  return a.id == b.id && a.length == b.length && a.kind == b.kind && a.origin == b.origin &&
         a.right_origin == b.right_origin && a.parent_name == b.parent_name && a.parent_id == b.parent_id &&
         a.parent_sub == b.parent_sub && a.content == b.content && a.type_ref == b.type_ref && a.values == b.values;
}

// The integration the document library would make of the update, worked
// out on the structs' ids alone: which blocks integrate (their own client's
// predecessor and their origins and parents known, each block of the
// update and each that waited before, until nothing more can), which live
// items the deletions reach, and what waits afterwards.
class Planner {
 public:
  Planner(const crdt::Doc& doc, const crdt::Update& update, const CellMaps& maps, const CellFormatCatalog& catalog,
          uint64_t bootstrap_client, const crdt::Branch* catalog_root)
      : doc_(doc),
        update_(update),
        maps_(maps),
        catalog_(catalog),
        bootstrap_client_(bootstrap_client),
        catalog_root_(catalog_root) {}

  bool run(RemoteCellPlan& plan) {
    if (!gather()) return false;
    if (!simulate()) return false;
    // What the encoded state can grow by: the update's new structs (those
    // that wait are encoded too), a new group per new client, and for each
    // integration or deletion the structs that splitting its neighbours adds.
    uint64_t growth = 64;
    // A paste's cells, one block each: what they fill is sized once.
    size_t integrating = 0;
    for (const auto& [client, list] : lists_) {
      for (const Candidate& candidate : list) integrating += candidate.from_update && candidate.integrates ? 1 : 0;
    }
    plan.cells.reserve(integrating);
    plan.written.reserve(integrating);
    plan.contents.reserve(integrating);
    plan.styles.reserve(integrating);
    integrating_ = integrating;
    for (const auto& [client, list] : lists_) {
      bool counted = false;
      const uint32_t stored = doc_.store().get_state(client);
      // Looked up at the client's first integrating block, not at each.
      IntegratingPositions* positions = nullptr;
      const Block* first = nullptr;
      for (size_t at = 0; at < list.size(); ++at) {
        if (at + kValuesAhead < list.size()) prefetch_value(*list[at + kValuesAhead].block);
        const Candidate& candidate = list[at];
        const Block& block = *candidate.block;
        if (candidate.from_update && candidate.integrates) {
          if (positions == nullptr) {
            positions = &plan.integrating[client];
            positions->reserve(list.size() - at);
            first = update_.clients.at(client).data();
          }
          positions->push_back(static_cast<size_t>(&block - first));
        }
        if (candidate.from_update && uint64_t{block.id.clock} + block.length > stored) {
          growth += crdt::encoded_block_size(block);
        }
        if (!candidate.integrates) continue;
        // Integrating splits at most the items its origins fall inside, and
        // deletes at most one item: the entry it replaces, or itself.
        if (block.kind == crdt::StructKind::kItem) {
          growth += (block.origin ? kSplitBytes : 0) + (block.right_origin ? kSplitBytes : 0) + kRangeBytes;
        }
        plan.advances = true;
        if (!counted && stored == 0 && !doc_.store().clients().contains(client)) {
          ++plan.new_clients;
          growth += kGroupBytes;
          counted = true;
        }
        if (block.kind == crdt::StructKind::kGc) continue;
        auto place = place_of_block(block, 0);
        if (!place || !take_entry(*place, block, plan)) return false;
      }
    }
    for (const crdt::DeleteSet* ds : {&update_.delete_set, &doc_.pending_delete_set()}) {
      for (const auto& [client, list] : ds->clients()) {
        for (const crdt::DeleteRange& range : list) {
          if (!delete_range(client, range, plan, growth)) return false;
        }
      }
    }
    for (const auto& [client, list] : update_.delete_set.clients()) plan.reached[client] = known(client);
    for (const auto& [client, list] : lists_) {
      for (const Candidate& candidate : list) {
        const Block& block = *candidate.block;
        if (!candidate.integrates && uint64_t{block.id.clock} + block.length > known(client)) plan.pending = true;
      }
    }
    // A deletion that reaches a live entry integrates even where no cell
    // shows it (a style naming the default format): the state moves with it.
    plan.changed = plan.advances || reaches_live_;
    // The delete set gains at most one group per client.
    growth += kGroupBytes * (doc_.store().clients().size() + plan.new_clients);
    plan.state_growth = growth;
    return true;
  }

 private:
  // A split adds at most an info byte, an origin id and a length; a client
  // group its count, client and clock (a delete set's group its client and
  // count); a deleted range its clock and length, five bytes each at most.
  static constexpr uint64_t kSplitBytes = 32;
  static constexpr uint64_t kGroupBytes = 32;
  static constexpr uint64_t kRangeBytes = 10;

  struct Candidate {
    const Block* block = nullptr;
    bool from_update = false;
    bool integrates = false;
  };
  // A client's candidates: one block for most updates.
  using CandidateList = absl::InlinedVector<Candidate, 2>;

  // A paste's values were decoded long before they are read here, each in
  // blocks of its own: the value some blocks ahead is fetched while the
  // current one is decoded. A cell's array and the array it holds were
  // allocated one after the other, so two lines take both.
  static constexpr size_t kValuesAhead = 8;
  static void prefetch_value(const Block& block) {
    if (block.content != crdt::ContentKind::kAny || block.values.empty()) return;
    const crdt::Any& value = block.values.front();
    if (!value.is(AnyKind::kArray) || value.as_array().empty()) return;
    const auto* bytes = reinterpret_cast<const char*>(value.as_array().data());
    __builtin_prefetch(bytes);
    __builtin_prefetch(bytes + 64);
  }

  uint32_t known(uint64_t client) const {
    auto found = known_.find(client);
    return found != known_.end() ? found->second : doc_.store().get_state(client);
  }

  // The update's blocks and those waiting in the document, per client in
  // clock order; skip blocks stand for nothing. A block that both hold
  // counts once; two different blocks over the same clocks are left to the
  // trial.
  bool gather() {
    size_t total = 0;
    for (const auto& [client, blocks] : update_.clients) {
      // Sized once: a paste's list grown step by step would take twice its room.
      CandidateList& list = lists_[client];
      list.reserve(blocks.size());
      for (const Block& block : blocks) {
        if (block.kind != crdt::StructKind::kSkip) list.push_back(Candidate{&block, true});
      }
      total += blocks.size();
    }
    for (const auto& [client, queue] : doc_.pending_structs().clients) {
      CandidateList& list = lists_[client];
      const size_t ours = list.size();
      for (const Block& block : queue.waiting()) {
        if (block.kind != crdt::StructKind::kSkip) list.push_back(Candidate{&block});
      }
      total += queue.waiting().size();
      if (ours == 0 || list.size() == ours) continue;
      std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
        return a.block->id.clock < b.block->id.clock;
      });
      CandidateList merged;
      merged.reserve(list.size());
      for (const Candidate& candidate : list) {
        if (!merged.empty()) {
          const Block& last = *merged.back().block;
          if (candidate.block->id.clock < uint64_t{last.id.clock} + last.length) {
            if (!same_block(last, *candidate.block)) return false;
            continue;
          }
        }
        merged.push_back(candidate);
      }
      list = std::move(merged);
    }
    return total <= kMaxPlannedBlocks;
  }

  // Integrates what can integrate until nothing more can. A block whose
  // first clocks are known already would be sliced: left to the trial.
  bool simulate() {
    // Per client of lists_, in its order: the next candidate to weigh.
    absl::InlinedVector<size_t, 2> next(lists_.size(), 0);
    for (bool progress = true; progress;) {
      progress = false;
      size_t index = 0;
      for (auto& [client, list] : lists_) {
        size_t& at = next[index++];
        // Read once per pass over the client, and kept as it moves: noted
        // for the other clients once the pass leaves it.
        const uint64_t self = client;
        const uint32_t start = known(self);
        uint32_t state = start;
        // The last id found present stays so (what is known only grows):
        // a paste's blocks all name one parent.
        std::optional<ID> present;
        auto missing = [&](const crdt::OptionalId& id) {
          if (!id) return false;
          const ID wanted = *id;
          if (wanted.client == self) return wanted.clock >= state;
          if (present && *present == wanted) return false;
          if (wanted.clock >= known(wanted.client)) return true;
          present = wanted;
          return false;
        };
        while (at < list.size()) {
          const Block& block = *list[at].block;
          if (uint64_t{block.id.clock} + block.length <= state) {
            ++at;
            continue;
          }
          if (block.id.clock > state) break;
          if (block.id.clock < state) return false;
          if (block.kind == crdt::StructKind::kItem &&
              (missing(block.origin) || missing(block.right_origin) || missing(block.parent_id))) {
            break;
          }
          list[at].integrates = true;
          state = block.id.clock + block.length;
          ++at;
          progress = true;
        }
        if (state != start) known_[self] = state;
      }
    }
    return true;
  }

  const Block* integrating_block(ID id) const {
    auto found = lists_.find(id.client);
    if (found == lists_.end()) return nullptr;
    const CandidateList& list = found->second;
    auto after = std::upper_bound(list.begin(), list.end(), id.clock, [](uint32_t clock, const Candidate& c) {
      return clock < c.block->id.clock;
    });
    if (after == list.begin()) return nullptr;
    const Candidate& candidate = *(after - 1);
    const Block& block = *candidate.block;
    if (!candidate.integrates || id.clock >= uint64_t{block.id.clock} + block.length) return nullptr;
    return &block;
  }

  // The map and key of an entry an origin points at, in the document or
  // among the integrating blocks; only items of the allowed maps qualify.
  std::optional<EntryPlace> place_of_id(ID id, int depth) const {
    if (doc_.store().get_state(id.client) > id.clock) {
      const crdt::Item* item = doc_.store().find(id);
      if (item == nullptr || item->kind != crdt::StructKind::kItem || item->parent == nullptr || !item->parent_sub) {
        return std::nullopt;
      }
      if (!maps_.contains(item->parent)) return std::nullopt;
      return EntryPlace{item->parent, *item->parent_sub};
    }
    const Block* block = integrating_block(id);
    if (block == nullptr) return std::nullopt;
    return place_of_block(*block, depth + 1);
  }

  // The allowed map a parent id names, or null. A paste's blocks all name
  // the same one: the last answer is kept.
  const crdt::Branch* entry_map_of(ID parent) const {
    if (last_parent_ && *last_parent_ == parent) return last_map_;
    const crdt::Branch* map = nullptr;
    if (doc_.store().get_state(parent.client) > parent.clock) {
      const crdt::Item* holder = doc_.store().find(parent);
      if (holder != nullptr && holder->kind == crdt::StructKind::kItem &&
          holder->content.kind == crdt::ContentKind::kType && holder->content.type != nullptr &&
          maps_.contains(holder->content.type)) {
        map = holder->content.type;
      }
    }
    last_parent_ = parent;
    last_map_ = map;
    return map;
  }

  std::optional<EntryPlace> place_of_block(const Block& block, int depth) const {
    // Chains of the update's own blocks are short for cell edits; a long one
    // is left to the trial. Map entries have no right origin.
    if (depth > 64 || block.kind != crdt::StructKind::kItem || block.right_origin) return std::nullopt;
    if (block.content != crdt::ContentKind::kAny && block.content != crdt::ContentKind::kDeleted) {
      return std::nullopt;
    }
    if (block.parent_id) {
      const crdt::Branch* map = entry_map_of(*block.parent_id);
      if (map == nullptr || !block.parent_sub) return std::nullopt;
      return EntryPlace{map, *block.parent_sub};
    }
    if (block.parent_name) {
      // A peer's new format: an entry of the catalog root.
      if (catalog_root_ == nullptr || *block.parent_name != kCellFormatsRoot || !block.parent_sub) return std::nullopt;
      return EntryPlace{catalog_root_, *block.parent_sub};
    }
    if (block.origin) return place_of_id(*block.origin, depth);
    return std::nullopt;
  }

  // The cell's position in plan.cells (kNoCell for a width or height).
  static constexpr uint32_t kNoCell = UINT32_MAX;
  // Below this many noted cells, no table of them is kept.
  static constexpr size_t kFewCells = 8;
  bool note_cell(const EntryPlace& place, RemoteCellPlan& plan, uint32_t* cell = nullptr) {
    const auto [sheet, which] = maps_.at(place.map);
    // A deletion of a format is left to the trial.
    if (which == EntryMap::kCatalog) return false;
    if (which == EntryMap::kWidths || which == EntryMap::kHeights) {
      const bool column = which == EntryMap::kWidths;
      auto index = dimension_key_index(place.key, column ? kSheetCols : kSheetRows);
      if (!index) return false;
      if (dimensions_seen_.emplace(sheet, column, *index).second) {
        plan.dimensions.push_back(DimensionAt{sheet, column, *index});
      }
      return true;
    }
    auto ref = read_cell_key(place.key);
    if (!ref) return false;
    // Rows and columns of a sheet fit 20 and 14 bits.
    auto pack = [](uint32_t s, uint32_t row, uint32_t col) { return (uint64_t{s} << 34) | (uint64_t{row} << 14) | col; };
    const uint64_t packed = pack(sheet, ref->row, ref->col);
    uint32_t at = static_cast<uint32_t>(plan.cells.size());
    if (ordered_ && (plan.cells.empty() || packed > last_packed_)) {
      // Past every cell noted so far (a paste's keys come in order): new,
      // known without a search.
      last_packed_ = packed;
    } else {
      ordered_ = false;
      if (plan.cells.size() < kFewCells) {
        // A few cells are looked for in the list itself: a one-cell update
        // needs no table.
        for (uint32_t i = 0; i < plan.cells.size(); ++i) {
          const model::CellAddress& noted = plan.cells[i];
          if (noted.sheet == sheet && noted.cell.row == ref->row && noted.cell.col == ref->col) {
            at = i;
            break;
          }
        }
      } else {
        if (seen_.empty()) {
          if (integrating_ >= kFewCells) seen_.reserve(std::max(integrating_, plan.cells.size()));
          for (uint32_t i = 0; i < plan.cells.size(); ++i) {
            const model::CellAddress& noted = plan.cells[i];
            seen_.emplace(pack(noted.sheet, noted.cell.row, noted.cell.col), i);
          }
        }
        at = seen_.try_emplace(packed, at).first->second;
      }
    }
    if (at == plan.cells.size()) {
      plan.cells.push_back(model::CellAddress{sheet, model::CellRef{ref->row, ref->col}});
      plan.contents.emplace_back();
      plan.styles.emplace_back();
    }
    if (cell != nullptr) *cell = at;
    return true;
  }

  bool take_entry(const EntryPlace& place, const Block& block, RemoteCellPlan& plan) {
    if (maps_.at(place.map).second == EntryMap::kCatalog) {
      if (block.content != crdt::ContentKind::kAny || block.length != 1 || block.values.size() != 1 ||
          !block.values.front().is(AnyKind::kString)) {
        return false;
      }
      plan.formats.insert_or_assign(std::string(place.key), std::string(block.values.front().as_string()));
      return true;
    }
    uint32_t cell_at = kNoCell;
    if (!note_cell(place, plan, &cell_at)) return false;
    if (block.content == crdt::ContentKind::kDeleted) return true;
    if (block.length != 1 || block.values.size() != 1) return false;
    const crdt::Any& value = block.values.front();
    switch (maps_.at(place.map).second) {
      case EntryMap::kContents: {
        auto cell = decode_cell_content(value, entry_author(block.id.client, bootstrap_client_));
        if (!cell) return false;
        // Of several blocks for one key, the last noted: whichever shows,
        // the reader checks that it is this one.
        plan.contents[cell_at] = {block.id, static_cast<uint32_t>(plan.written.size())};
        plan.written.push_back(std::move(*cell));
        return true;
      }
      case EntryMap::kStyles: {
        if (!value.is(AnyKind::kString)) return false;
        // A restyle names one format for all its cells: its id is resolved once.
        const std::string_view id = value.as_string();
        if (!style_resolved_ || id != style_id_) {
          style_ = resolve_style_entry(catalog_.style_of, id);
          style_id_ = id;
          style_resolved_ = true;
        }
        const std::optional<std::optional<uint32_t>>& style = style_;
        if (!style) return false;
        plan.styles[cell_at] = {block.id, static_cast<uint32_t>(plan.written.size())};
        plan.written.push_back(model::SheetCell{model::CellValue(), OptionalSharedString(), *style});
        return true;
      }
      case EntryMap::kCatalog:
        return false;
      case EntryMap::kWidths:
      case EntryMap::kHeights: {
        const bool column = maps_.at(place.map).second == EntryMap::kWidths;
        auto entry = decode_dimension_entry(place.key, crdt::Value{crdt::ValueKind::kAny, value, nullptr},
                                            column ? kSheetCols : kSheetRows, column ? "column width" : "row height");
        if (!entry) return false;
        plan.sizes.emplace_back(column, entry->second);
        return true;
      }
    }
    return false;
  }

  // The live items a deletion reaches in the document must be cell entries;
  // what lies among the integrating blocks was placed already, and what
  // lies beyond them waits.
  bool delete_range(uint64_t client, const crdt::DeleteRange& range, RemoteCellPlan& plan, uint64_t& growth) {
    const uint64_t end = uint64_t{range.clock} + range.len;
    const uint64_t stored_end = std::min<uint64_t>(end, doc_.store().get_state(client));
    if (end > known(client)) plan.pending = true;
    // Peers send every deletion again with each update: one the store holds
    // already adds nothing.
    const bool held = range.clock >= stored_end || doc_.store().delete_set().covers(client, range.clock, stored_end);
    if (held && end <= stored_end) return true;
    growth += 2 * kSplitBytes + kRangeBytes;
    if (held) return true;
    const auto found = doc_.store().clients().find(client);
    if (found == doc_.store().clients().end()) return false;
    const crdt::StructStore::ClientStructs& structs = found->second;
    for (size_t i = crdt::StructStore::find_index(structs, range.clock); i < structs.size(); ++i) {
      const crdt::Item& item = *structs[i];
      if (item.id.clock >= stored_end) break;
      if (item.kind == crdt::StructKind::kSkip) return false;
      if (item.is_deleted()) continue;
      if (item.parent == nullptr || !item.parent_sub || !maps_.contains(item.parent)) return false;
      if (!note_cell(EntryPlace{item.parent, *item.parent_sub}, plan)) return false;
      reaches_live_ = true;
    }
    return true;
  }

  const crdt::Doc& doc_;
  const crdt::Update& update_;
  const CellMaps& maps_;
  const CellFormatCatalog& catalog_;
  uint64_t bootstrap_client_;
  const crdt::Branch* catalog_root_;
  std::map<uint64_t, CandidateList> lists_;
  cmx::FlatHashMap<uint64_t, uint32_t> known_;
  cmx::FlatHashMap<uint64_t, uint32_t> seen_;
  // Every cell noted so far came after the one before it, the last being
  // last_packed_: none is in seen_, which is filled once that stops.
  bool ordered_ = true;
  uint64_t last_packed_ = 0;
  // The update's blocks that integrate: what seen_ is sized for.
  size_t integrating_ = 0;
  std::set<std::tuple<uint32_t, bool, uint32_t>> dimensions_seen_;
  // A deletion reaches a live entry.
  bool reaches_live_ = false;
  // The style id resolved last (a view into its block's value) and its answer.
  bool style_resolved_ = false;
  std::string_view style_id_;
  std::optional<std::optional<uint32_t>> style_;
  mutable std::optional<ID> last_parent_;
  mutable const crdt::Branch* last_map_ = nullptr;
};

// Whether the catalog with the new entries still decodes, as the
// projection after the integration would read it.
bool catalog_takes(const crdt::MapRef& catalog, const model::StyleSheet& base,
                   const std::map<std::string, std::string, std::less<>>& added) {
  std::map<CellFormatId, std::string> entries;
  bool plain = true;
  catalog.for_each([&](std::string_view key, const crdt::Value& value) {
    if (value.kind != crdt::ValueKind::kAny || !value.any.is(AnyKind::kString)) {
      plain = false;
      return;
    }
    entries.emplace(std::string(key), std::string(value.any.as_string()));
  });
  if (!plain) return false;
  for (const auto& [id, text] : added) entries.insert_or_assign(id, text);
  return read_cell_format_texts(entries, base).has_value();
}

}  // namespace

std::optional<RemoteCellPlan> remote_cell_plan(const Authority& authority, const crdt::Update& update) {
  const crdt::Doc& doc = *authority.doc;
  auto lock = doc.read_lock();
  // Anything but the current schema under the base's own fingerprint is
  // migrated by the trial, which writes.
  const std::shared_ptr<const DocumentLayout> layout = memo_layout(authority);
  if (!layout->current_schema) return std::nullopt;
  auto catalog = memo_catalog(authority);
  if (!catalog || !layout->sheets) return std::nullopt;
  for (const auto& maps : layout->entry_maps) {
    if (std::find(maps.begin(), maps.end(), nullptr) != maps.end()) return std::nullopt;
  }
  crdt::Branch* catalog_root = collab::catalog_root(authority);
  const CellMaps maps(*layout, catalog_root);
  RemoteCellPlan plan;
  Planner planner(doc, update, maps, *catalog, authority.base->bootstrap_client_id, catalog_root);
  if (!planner.run(plan)) return std::nullopt;
  if (!plan.formats.empty() && !catalog_takes(crdt::MapRef(catalog_root), authority.base->base_styles, plan.formats)) {
    return std::nullopt;
  }
  return plan;
}

namespace {

// The integrable part, its blocks moved out of an update the caller gives
// up and copied out of one it keeps.
// Every block of the update integrates and every deletion reaches only
// clocks the document will hold: the update is its own integrable part.
bool integrates_whole(const crdt::Update& update, const RemoteCellPlan& plan) {
  if (plan.integrating.size() != update.clients.size()) return false;
  for (const auto& [client, blocks] : update.clients) {
    auto found = plan.integrating.find(client);
    if (found == plan.integrating.end() || found->second.size() != blocks.size()) return false;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (found->second[i] != i) return false;
    }
  }
  for (const auto& [client, ranges] : update.delete_set.clients()) {
    auto found = plan.reached.find(client);
    const uint64_t reached = found == plan.reached.end() ? 0 : found->second;
    for (const crdt::DeleteRange& range : ranges) {
      if (range.len == 0 || uint64_t{range.clock} + range.len > reached) return false;
    }
  }
  return true;
}

template <typename Source>
crdt::Update take_integrable(Source&& update, const RemoteCellPlan& plan) {
  if constexpr (!std::is_const_v<std::remove_reference_t<Source>>) {
    if (integrates_whole(update, plan)) {
      crdt::Update taken = std::move(update);
      taken.delete_set.sort_and_merge();
      return taken;
    }
  }
  crdt::Update taken;
  for (const auto& [client, positions] : plan.integrating) {
    auto& blocks = update.clients.at(client);
    std::vector<Block>& out = taken.clients[client];
    if constexpr (!std::is_const_v<std::remove_reference_t<Source>>) {
      // Every block integrates (a paste): the list moves whole.
      bool whole = positions.size() == blocks.size();
      for (size_t i = 0; whole && i < positions.size(); ++i) whole = positions[i] == i;
      if (whole) {
        out = std::move(blocks);
        continue;
      }
    }
    out.reserve(positions.size());
    for (size_t at : positions) {
      if constexpr (std::is_const_v<std::remove_reference_t<Source>>) {
        out.push_back(blocks[at]);
      } else {
        out.push_back(std::move(blocks[at]));
      }
    }
  }
  for (const auto& [client, ranges] : update.delete_set.clients()) {
    auto found = plan.reached.find(client);
    const uint64_t reached = found == plan.reached.end() ? 0 : found->second;
    for (const crdt::DeleteRange& range : ranges) {
      const uint64_t end = std::min<uint64_t>(uint64_t{range.clock} + range.len, reached);
      if (end > range.clock) taken.delete_set.add(client, range.clock, static_cast<uint32_t>(end - range.clock));
    }
  }
  taken.delete_set.sort_and_merge();
  return taken;
}

}  // namespace

crdt::Update integrable_part(crdt::Update&& update, const RemoteCellPlan& plan) {
  return take_integrable(update, plan);
}

crdt::Update integrable_part(const crdt::Update& update, const RemoteCellPlan& plan) {
  return take_integrable(update, plan);
}

UpdateWaits update_waits(const crdt::Doc& doc, const crdt::Update& update) {
  std::map<uint64_t, uint32_t> lowest;
  auto await = [&](uint64_t client, uint32_t clock) {
    if (clock < doc.store().get_state(client)) return;
    auto [at, inserted] = lowest.emplace(client, clock);
    if (!inserted) at->second = std::min(at->second, clock);
  };
  for (const auto& [client, blocks] : update.clients) {
    const uint32_t state = doc.store().get_state(client);
    bool first = true;
    for (const Block& block : blocks) {
      if (block.kind == crdt::StructKind::kSkip || uint64_t{block.id.clock} + block.length <= state) continue;
      if (first && block.id.clock > state) await(client, block.id.clock - 1);
      first = false;
      if (block.kind != crdt::StructKind::kItem) continue;
      for (const crdt::OptionalId& id : {block.origin, block.right_origin, block.parent_id}) {
        if (id) await((*id).client, (*id).clock);
      }
    }
  }
  UpdateWaits waits;
  waits.structs.assign(lowest.begin(), lowest.end());
  for (const auto& [client, ranges] : update.delete_set.clients()) {
    const uint32_t state = doc.store().get_state(client);
    for (const crdt::DeleteRange& range : ranges) {
      const uint64_t end = uint64_t{range.clock} + range.len;
      if (end <= state) continue;
      const uint32_t from = std::max(range.clock, state);
      waits.deletions.emplace_back(client, crdt::DeleteRange{from, static_cast<uint32_t>(end - from)});
    }
  }
  return waits;
}

bool waits_could_progress(const crdt::Doc& doc, const UpdateWaits& waits) {
  for (const auto& [client, clock] : waits.structs) {
    if (doc.store().get_state(client) > clock) return true;
  }
  for (const auto& [client, range] : waits.deletions) {
    const uint64_t held = std::min<uint64_t>(uint64_t{range.clock} + range.len, doc.store().get_state(client));
    if (held > range.clock && !doc.store().delete_set().covers(client, range.clock, held)) return true;
  }
  return false;
}

UpdateWaits remaining_waits(const crdt::Doc& doc, UpdateWaits waits) {
  std::vector<std::pair<uint64_t, crdt::DeleteRange>> kept;
  for (const auto& [client, range] : waits.deletions) {
    const uint64_t end = uint64_t{range.clock} + range.len;
    const uint32_t state = doc.store().get_state(client);
    if (end <= state) continue;
    const uint32_t from = std::max(range.clock, state);
    kept.emplace_back(client, crdt::DeleteRange{from, static_cast<uint32_t>(end - from)});
  }
  waits.deletions = std::move(kept);
  return waits;
}

}  // namespace cmx::collab
