// Writing a projection after local operations back into the document, touching only the entries that changed.
#include "collab/operation_writer.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/number_text.h"
#include "collab/bootstrap.h"
#include "collab/cell_formats.h"
#include "collab/encoded_formats.h"
#include "collab/layout.h"
#include "collab/projection.h"
#include "crdt/crdt.h"
#include "json/sheet_records.h"

namespace cmx::collab {

using crdt::Any;

std::string_view local_origin_text(LocalOrigin origin) {
  switch (origin) {
    case LocalOrigin::kUser: return "xlsx:user";
    case LocalOrigin::kAgent: return "xlsx:agent";
    case LocalOrigin::kUndo: return "xlsx:undo";
    case LocalOrigin::kRedo: return "xlsx:redo";
  }
  return "xlsx:user";
}

namespace {

using Keys = std::vector<std::string>;

struct KindTraits {
  bool generation = false;
  bool full = false;
};

KindTraits traits_of(const ops::WorkbookOp& op) {
  return std::visit(
      [](const auto& step) -> KindTraits {
        using T = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<T, ops::SetCell> || std::is_same_v<T, ops::SetColumnWidth> ||
                      std::is_same_v<T, ops::SetRowHeight> || std::is_same_v<T, ops::PatchStyle> ||
                      std::is_same_v<T, ops::SetNumberFormat> || std::is_same_v<T, ops::SetCellFormats>) {
          return {false, false};
        } else if constexpr (std::is_same_v<T, ops::SetChartAnchor>) {
          return {false, true};
        } else if constexpr (std::is_same_v<T, ops::MergeCells> || std::is_same_v<T, ops::UnmergeCells> ||
                             std::is_same_v<T, ops::SetFreezePane> || std::is_same_v<T, ops::SetHyperlinks> ||
                             std::is_same_v<T, ops::InsertSheet> || std::is_same_v<T, ops::SetDefinedNames>) {
          return {true, false};
        } else {
          return {true, true};
        }
      },
      op);
}

std::optional<model::CellRange> styled_range(const ops::WorkbookOp& op) {
  if (const auto* patch = std::get_if<ops::PatchStyle>(&op)) return patch->range;
  if (const auto* format = std::get_if<ops::SetNumberFormat>(&op)) return format->range;
  if (const auto* formats = std::get_if<ops::SetCellFormats>(&op)) return formats->range;
  return std::nullopt;
}

std::string fill(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  out.replace(out.find("{}"), 2, value);
  return out;
}

uint64_t masked_client_id(const crdt::Doc& doc) { return doc.client_id() & crdt::kMaxClientId; }

// W2: the new order and the step to record.
Result<std::pair<Keys, StructureStepKind>, std::string> plan_order(Authority& authority, const Keys& current,
                                                                   const std::vector<ops::WorkbookOp>& ops,
                                                                   LocalOrigin origin, size_t sheet_count,
                                                                   StructureStep& step) {
  if (origin == LocalOrigin::kUndo || origin == LocalOrigin::kRedo) {
    const bool undo = origin == LocalOrigin::kUndo;
    const std::vector<StructureStep>& list = undo ? authority.structure_undo : authority.structure_redo;
    const std::string_view word = undo ? "undo" : "redo";
    if (list.empty()) return unexpected("sheet-order " + std::string(word) + " history is empty");
    const StructureStep& last = list.back();
    if ((undo ? last.after : last.before) != current) {
      return unexpected("sheet-order " + std::string(word) + " history does not match current state");
    }
    const Keys& target = undo ? last.before : last.after;
    if (target.size() != sheet_count) {
      return unexpected("sheet-order " + std::string(word) + " result does not match workbook");
    }
    step = last;
    return std::pair{target, undo ? StructureStepKind::kUndo : StructureStepKind::kRedo};
  }
  Keys order = current;
  const std::string client = format_u64(masked_client_id(*authority.doc));
  for (const ops::WorkbookOp& op : ops) {
    if (const auto* insert = std::get_if<ops::InsertSheet>(&op)) {
      if (insert->index > order.size()) {
        return unexpected(fill("sheet insertion index {} is out of range", format_u64(insert->index)));
      }
      order.insert(order.begin() + static_cast<ptrdiff_t>(insert->index),
                   "replica:" + client + ":" + format_u64(authority.replica_sheet_counter++));
    } else if (const auto* remove = std::get_if<ops::RemoveSheet>(&op)) {
      if (remove->index >= order.size()) {
        return unexpected(fill("sheet removal index {} is out of range", format_u64(remove->index)));
      }
      order.erase(order.begin() + static_cast<ptrdiff_t>(remove->index));
    }
  }
  if (order.size() != sheet_count) return unexpected(std::string("sheet order does not match workbook projection"));
  step = StructureStep{current, order};
  return std::pair{std::move(order), StructureStepKind::kNewStep};
}

// The entries an incremental write touches, each keyed by sheet key.
struct DirtySets {
  std::set<std::tuple<std::string, uint32_t, uint32_t>> contents;
  std::set<std::tuple<std::string, uint32_t, uint32_t>> styles;
  std::set<std::pair<std::string, uint32_t>> col_widths;
  std::set<std::pair<std::string, uint32_t>> row_heights;
  std::set<std::string> freeze_panes;
  std::set<std::string> hyperlinks;
  std::set<std::string> merges;
  bool empty() const {
    return contents.empty() && styles.empty() && col_widths.empty() && row_heights.empty() &&
           freeze_panes.empty() && hyperlinks.empty() && merges.empty();
  }
};

// W7: the slots of the sheets as the operations move them, and the entries
// they dirty on sheets that already exist.
Result<DirtySets, std::string> plan_incremental(const Keys& current, const Keys& order,
                                                const std::vector<ops::WorkbookOp>& ops,
                                                const PreOperationStyles& pre_styles) {
  std::vector<std::optional<std::string>> slots(current.begin(), current.end());
  struct Target {
    size_t op;
    std::optional<std::string> key;  // none: a new sheet, written whole
  };
  std::vector<Target> targets;
  for (size_t i = 0; i < ops.size(); ++i) {
    const ops::WorkbookOp& op = ops[i];
    if (const auto* insert = std::get_if<ops::InsertSheet>(&op)) {
      if (insert->index > slots.size()) {
        return unexpected(fill("sheet insertion index {} is out of range", format_u64(insert->index)));
      }
      slots.insert(slots.begin() + static_cast<ptrdiff_t>(insert->index), std::nullopt);
    } else if (const auto* remove = std::get_if<ops::RemoveSheet>(&op)) {
      if (remove->index >= slots.size()) {
        return unexpected(fill("sheet removal index {} is out of range", format_u64(remove->index)));
      }
      slots.erase(slots.begin() + static_cast<ptrdiff_t>(remove->index));
    } else if (auto sheet = ops::op_sheet(op)) {
      if (*sheet >= slots.size()) return unexpected(fill("sheet {} is out of range", format_u64(*sheet)));
      targets.push_back({i, slots[*sheet]});
    }
  }
  if (slots.size() != order.size()) return unexpected(std::string("sheet operation plan does not match final order"));
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] && *slots[i] != order[i]) {
      return unexpected(std::string("sheet operation plan changed retained identity"));
    }
  }

  DirtySets dirty;
  for (const Target& target : targets) {
    if (!target.key) continue;
    const std::string& key = *target.key;
    const ops::WorkbookOp& op = ops[target.op];
    if (const auto* set = std::get_if<ops::SetCell>(&op)) {
      const model::CellRef at = set->address.cell;
      if (!set->style_only) dirty.contents.emplace(key, at.row, at.col);
      auto before = pre_styles.find(StyledCell{set->address.sheet, at.row, at.col});
      const std::optional<uint32_t> old_style = before == pre_styles.end() ? std::nullopt : before->second;
      if (set->cell.style != old_style) dirty.styles.emplace(key, at.row, at.col);
    } else if (auto range = styled_range(op)) {
      for (uint32_t row = range->start.row; row <= range->end.row; ++row) {
        for (uint32_t col = range->start.col; col <= range->end.col; ++col) dirty.styles.emplace(key, row, col);
      }
    } else if (const auto* width = std::get_if<ops::SetColumnWidth>(&op)) {
      dirty.col_widths.emplace(key, width->column);
    } else if (const auto* height = std::get_if<ops::SetRowHeight>(&op)) {
      dirty.row_heights.emplace(key, height->row);
    } else if (std::holds_alternative<ops::MergeCells>(op) || std::holds_alternative<ops::UnmergeCells>(op)) {
      dirty.merges.insert(key);
    } else if (std::holds_alternative<ops::SetFreezePane>(op)) {
      dirty.freeze_panes.insert(key);
    } else if (std::holds_alternative<ops::SetHyperlinks>(op)) {
      dirty.hyperlinks.insert(key);
    } else {
      return unexpected(std::string("semantic operation requires a full sync"));
    }
  }
  return dirty;
}

// One prepared write of a plain entry: a value under the write rule, or a
// removal. `nested` names the sheet's nested map, empty for the sheet map.
struct EntryWrite {
  crdt::MapRef sheet;
  std::string_view nested;
  std::string key;
  std::optional<Any> value;
  // For an undo or redo: the entry it brings back, when already looked up.
  std::optional<crdt::Item*> back;
};

struct SheetTarget {
  crdt::MapRef map;
  const model::SheetModel* sheet;
};

Result<SheetTarget, std::string> resolve_sheet_target(const crdt::MapRef& sheets, const Keys& order,
                                                      const model::WorkbookModel& projection,
                                                      const std::string& key) {
  auto at = std::find(order.begin(), order.end(), key);
  if (at == order.end()) return unexpected(fill("sheet {} is not active", key));
  auto value = sheets.get(key);
  if (!value || value->kind != crdt::ValueKind::kMap) return unexpected(fill("missing sheet {}", key));
  const auto position = static_cast<size_t>(at - order.begin());
  if (position >= projection.sheets.size()) return unexpected(fill("sheet {} is missing from the projection", key));
  return SheetTarget{value->as_map(), &projection.sheets[position]};
}

const model::SheetCell* find_cell(const model::SheetModel& sheet, uint32_t row, uint32_t col) {
  auto found = sheet.cells.find(model::CellKey{row, col});
  return found == sheet.cells.end() ? nullptr : &found->second;
}

// The item an undo or redo brought `copy` back from; null for an entry a
// user wrote. A deleted copy may have merged into a run of deleted entries:
// the run's item is then the one brought back to any of its clocks, the
// nearest left of the run when several were. Sources sit left of their
// copies (a copy is written after every entry of its key).
const crdt::Item* copied_from(const crdt::Item& copy, const crdt::StructStore& store) {
  const std::vector<crdt::Item*> sources = crdt::copy_sources_of(copy, store);
  if (sources.size() < 2) return sources.empty() ? nullptr : sources.front();
  for (const crdt::Item* left = copy.left; left != nullptr; left = left->left) {
    const crdt::OptionalId redone = crdt::redone_of(*left);
    if (!redone) continue;
    const crdt::ID to = *redone;
    if (to.client == copy.id.client && to.clock >= copy.id.clock && to.clock - copy.id.clock < copy.length) return left;
  }
  return nullptr;
}

// The entries a plain workbook's undos deleted (Authority::taken_back), for
// an undo or a redo to tell apart the entries of a run of deleted ones.
struct TakenBack {
  crdt::DeleteSet* entries = nullptr;
  bool redo = false;
  const crdt::StructStore* store = nullptr;
  bool holds(uint64_t client, uint32_t clock) const { return entries->contains(crdt::ID{client, clock}); }
};

// The clock of `item` an undo or redo brings back: its last, but in a run an
// undo's is the newest that no undo deleted (the later ones are entries of
// steps since taken back) and a redo's the newest an undo deleted (a redo
// brings back what the undo of its step deleted).
uint32_t brought_back_clock(const crdt::Item& item, const TakenBack& taken_back) {
  const uint32_t last = item.last_id().clock;
  if (taken_back.entries == nullptr) return last;
  // The set's ranges are merged, so the clock below one is outside the set
  // and the last of one inside: a run is passed a range at a time.
  const std::span<const crdt::DeleteRange> ranges = taken_back.entries->ranges_of(item.id.client);
  const auto after = std::upper_bound(ranges.begin(), ranges.end(), last,
                                      [](uint32_t clock, const crdt::DeleteRange& r) { return clock < r.clock; });
  const crdt::DeleteRange* below = after == ranges.begin() ? nullptr : &*(after - 1);
  const bool last_held = below != nullptr && uint64_t{last} < uint64_t{below->clock} + below->len;
  if (last_held == taken_back.redo) return last;
  if (!taken_back.redo) return below->clock > item.id.clock ? below->clock - 1 : item.id.clock;
  if (below == nullptr) return last;
  const uint64_t held = uint64_t{below->clock} + below->len - 1;
  return held >= item.id.clock ? static_cast<uint32_t>(held) : last;
}

const crdt::Any& brought_back_value(const crdt::Item& item, const TakenBack& taken_back) {
  return item.content.values[brought_back_clock(item, taken_back) - item.id.clock];
}

// The entry of `item`'s key whose run holds the copy an undo or redo made
// of `item`; null when there is none. Found by its id rather than by a walk
// along the key's entries: an undo may pass over every entry a long history
// wrote to the key.
crdt::Item* run_of_copy(const crdt::Item& item, const TakenBack& taken_back) {
  crdt::Item* run = taken_back.store->find(*crdt::redone_of(item));
  if (run == nullptr || run->kind != crdt::StructKind::kItem || run->parent != item.parent ||
      run->parent_sub != item.parent_sub) {
    return nullptr;
  }
  return run;
}

// The newest copy an undo or redo made of `item`, or the item itself. A
// copy since deleted may have merged into the run of deleted entries left
// of it: that run, when the clock it brings back is the copy's.
crdt::Item* newest_copy(crdt::Item* item, const TakenBack& taken_back) {
  while (item != nullptr && item->redone) {
    const crdt::ID next = *crdt::redone_of(*item);
    crdt::Item* right = run_of_copy(*item, taken_back);
    if (right == nullptr) break;
    if (right->id != next && brought_back_clock(*right, taken_back) != next.clock) break;
    item = right;
  }
  return item;
}

// Whether undos deleted `item`, or the newest copy an undo or redo made of
// it: an entry whose removal an undo took back, and whose copy a later undo
// deleted, is as much an entry of a step since taken back.
bool taken_back_entry(const crdt::Item& item, const TakenBack& taken_back) {
  if (!item.redone) {
    return taken_back.entries->covers(item.id.client, item.id.clock, uint64_t{item.id.clock} + item.length);
  }
  const crdt::Item* at = &item;
  crdt::ID newest = item.id;
  while (at->redone) {
    newest = *crdt::redone_of(*at);
    const crdt::Item* run = run_of_copy(*at, taken_back);
    if (run == nullptr || run->id != newest) break;
    at = run;
  }
  return taken_back.holds(newest.client, newest.clock);
}

// `item` when an undo or redo can bring it back.
crdt::Item* restorable(crdt::Item* item) {
  if (item == nullptr || !item->deleted || item->redone || item->kind != crdt::StructKind::kItem) return nullptr;
  return item;
}

// The entry of `key` that a history's undo or redo writing the key again
// brings back, as a replica's undo manager does: the entry the step it
// reverses removed. That is the one the live entry replaced, or the latest
// when the key holds none. For a content write (`restores` says which entry
// holds the content the step restores) the live entry may be a copy an undo
// or redo made, down a chain of copies to the entry a user wrote: an undo
// takes back the step that wrote that original, which replaced the entry
// left of it, and a redo repeats a step whose undo copied an entry back,
// which replaced the entry left of that copy; so an undo looks from the
// original up, a redo from the live entry down. An entry brought back
// before comes back from its newest copy. The history marks it as brought
// back, which keeps it from merging with its neighbours; a plain workbook's
// undo marks it alike so that both documents encode the same. An undo passes
// over the deleted entries undos deleted (entries of later steps, since taken
// back) to the one the step removed.
crdt::Item* entry_brought_back(const crdt::MapRef& map, const std::string& key,
                               const std::function<bool(const crdt::Item&)>& restores, const TakenBack& taken_back) {
  const bool redo = taken_back.redo;
  const auto found = map.branch()->map.find(key);
  if (found == map.branch()->map.end() || found->second == nullptr) return nullptr;
  crdt::Item* latest = found->second;
  crdt::Item* removed = latest;
  while (!redo && taken_back.entries != nullptr && removed != nullptr && removed->deleted &&
         taken_back_entry(*removed, taken_back)) {
    removed = removed->left;
  }
  crdt::Item* nearest = restorable(latest->deleted ? removed : latest->left);
  // A redo brings back what an undo deleted: an entry a redo deleted (one
  // an undo had brought back) is not it, though it holds the same content.
  auto undone = [&](const crdt::Item& item) {
    return !redo || taken_back.entries == nullptr || taken_back.holds(item.id.client, brought_back_clock(item, taken_back));
  };
  if (!restores) return nearest;
  if (latest->deleted && nearest != nullptr && undone(*nearest) && restores(*nearest)) return nearest;
  std::vector<const crdt::Item*> copies;
  for (const crdt::Item* written = latest; written != nullptr; written = copied_from(*written, *taken_back.store)) {
    copies.push_back(written);
  }
  if (!redo) std::reverse(copies.begin(), copies.end());
  for (const crdt::Item* written : copies) {
    crdt::Item* further = restorable(newest_copy(written->left, taken_back));
    if (further != nullptr && undone(*further) && restores(*further)) return further;
  }
  return nearest != nullptr && restores(*nearest) ? nearest : nullptr;
}

// Whether the entry of `item` an undo or redo brings back holds the content
// `cell` has: its formula, or its value.
bool holds_cell_content(const crdt::Item& item, const model::SheetCell& cell, const TakenBack& taken_back) {
  if (item.content.kind != crdt::ContentKind::kAny || item.content.values.size() != item.length) return false;
  auto decoded = decode_cell_content(brought_back_value(item, taken_back));
  if (!decoded) return false;
  if (decoded->formula || cell.formula) {
    return decoded->formula && cell.formula && *decoded->formula == *cell.formula &&
           decoded->typed_array == cell.typed_array;
  }
  return decoded->value == cell.value;
}

// Prepares the content entry of one cell; nothing when the stored entry
// already says what the model says (a formula with the same text keeps its
// stored cached result). `restoring`: the origin of an undo or redo, which brings the
// removed entry back with its content (a formula's cached result included),
// as a replica's history restores the entry itself.
Result<std::optional<EntryWrite>, std::string> content_write(const SheetTarget& target, uint32_t row, uint32_t col,
                                                             const std::optional<TakenBack>& restoring) {
  std::string key = format_cell_key(row, col);
  const model::SheetCell* cell = find_cell(*target.sheet, row, col);
  auto value = target.map.get(kContentsKey);
  std::optional<crdt::Value> stored;
  if (value && value->kind == crdt::ValueKind::kMap) stored = value->as_map().get(key);
  if (cell == nullptr) return EntryWrite{target.map, kContentsKey, std::move(key), std::nullopt};
  if (stored) {
    if (stored->kind != crdt::ValueKind::kAny) return unexpected(fill("cell content {} is not an atomic value", key));
    auto decoded = decode_cell_content(stored->any);
    if (!decoded) return unexpected(std::move(decoded).error());
    if (!decoded->formula && !cell->formula && decoded->value == cell->value) return std::nullopt;
    if (decoded->formula && cell->formula && *decoded->formula == *cell->formula &&
        decoded->typed_array == cell->typed_array) {
      return std::nullopt;
    }
  }
  EntryWrite write{target.map, kContentsKey, key, encode_cell_content(*cell)};
  if (restoring && value && value->kind == crdt::ValueKind::kMap) {
    crdt::Item* back = entry_brought_back(
        value->as_map(), key, [&](const crdt::Item& item) { return holds_cell_content(item, *cell, *restoring); },
        *restoring);
    if (back != nullptr && cell->formula) write.value = brought_back_value(*back, *restoring);
    write.back = back;
  }
  return write;
}

// Whether the entry of `item` an undo or redo brings back holds `value`.
bool holds_value(const crdt::Item& item, const crdt::Any& value, const TakenBack& taken_back) {
  return item.content.kind == crdt::ContentKind::kAny && item.content.values.size() == item.length &&
         brought_back_value(item, taken_back) == value;
}

// A replica's undo brings entries back in the order of their ids (client,
// then clock; an entry's is the clock brought back of the run it was merged
// into), each taking the next clock; a plain workbook's undo writes them in
// that order too. Writes that bring nothing back go first. An entry other
// than a cell's content (a format, a size, a pane) comes back as the one
// holding the value the step restores, found down the chain of copies as a
// content's is: the live entry may be a copy an undo made, and the entry
// left of it one that a later undo deleted, not the one the step replaced.
void order_restorations(std::vector<EntryWrite>& writes, const TakenBack& taken_back) {
  for (EntryWrite& write : writes) {
    if (write.back || !write.value) continue;
    std::optional<crdt::MapRef> map = write.sheet;
    if (!write.nested.empty()) map = nested_map(write.sheet, write.nested);
    if (!map) {
      write.back = nullptr;
      continue;
    }
    const crdt::Any& value = *write.value;
    crdt::Item* back = entry_brought_back(
        *map, write.key, [&](const crdt::Item& item) { return holds_value(item, value, taken_back); }, taken_back);
    write.back = back != nullptr ? back : entry_brought_back(*map, write.key, {}, taken_back);
  }
  auto rank = [&](const EntryWrite& write) {
    const crdt::Item* back = write.back.value_or(nullptr);
    return back == nullptr ? std::tuple(false, uint64_t{0}, uint32_t{0})
                           : std::tuple(true, back->id.client, brought_back_clock(*back, taken_back));
  };
  std::stable_sort(writes.begin(), writes.end(),
                   [&](const EntryWrite& a, const EntryWrite& b) { return rank(a) < rank(b); });
}

Result<EntryWrite, std::string> style_write(const SheetTarget& target, const model::StyleSheet& styles, uint32_t row,
                                            uint32_t col) {
  EntryWrite write{target.map, kStylesKey, format_cell_key(row, col), std::nullopt};
  const model::SheetCell* cell = find_cell(*target.sheet, row, col);
  if (cell != nullptr && cell->style) {
    auto id = cell_format_id_of_style(styles, *cell->style);
    if (!id) return unexpected(std::move(id).error());
    write.value = Any::string(std::move(*id));
  }
  return write;
}

EntryWrite dimension_write(const SheetTarget& target, std::string_view nested, const std::map<uint32_t, double>& dims,
                           uint32_t index) {
  EntryWrite write{target.map, nested, format_u64(index), std::nullopt};
  if (auto found = dims.find(index); found != dims.end()) write.value = Any::number(found->second);
  return write;
}

// Every style a whole sheet write will turn into a format id must exist, so
// that the write cannot stop halfway through.
Result<void, std::string> check_sheet_styles(const model::SheetModel& sheet, const model::StyleSheet& styles) {
  for (const auto& [key, cell] : sheet.cells) {
    if (cell.style && *cell.style >= styles.cell_xfs.size()) {
      return unexpected(fill("cell style index {} is out of range", format_u64(*cell.style)));
    }
  }
  return {};
}

// W11: edits the array in place by keeping, deleting and inserting.
Result<void, std::string> sync_sheet_order(crdt::Transaction& txn, crdt::ArrayRef array, Keys copy,
                                           const Keys& order) {
  constexpr size_t kIndexLimit = std::numeric_limits<uint32_t>::max();
  auto fail = [](const crdt::CrdtError& error) { return unexpected(write_failure(error)); };
  size_t p = 0;
  while (p < order.size()) {
    while (p < order.size() && p < copy.size() && copy[p] == order[p]) ++p;
    if (p >= order.size()) break;
    if (p > kIndexLimit) return unexpected(std::string(kSheetOrderRangeRefusal));
    auto found = std::find(copy.begin() + static_cast<ptrdiff_t>(p), copy.end(), order[p]);
    if (p < copy.size() && found != copy.end()) {
      const size_t k = static_cast<size_t>(found - copy.begin()) - p;
      if (k > kIndexLimit) return unexpected(std::string(kSheetOrderRangeRefusal));
      if (auto removed = array.remove_range(txn, p, k); !removed) return fail(removed.error());
      copy.erase(copy.begin() + static_cast<ptrdiff_t>(p), found);
    } else {
      if (auto inserted = array.insert(txn, p, {Any::string(order[p])}); !inserted) return fail(inserted.error());
      copy.insert(copy.begin() + static_cast<ptrdiff_t>(p), order[p]);
      ++p;
    }
  }
  if (copy.size() > order.size()) {
    if (order.size() > kIndexLimit || copy.size() - order.size() > kIndexLimit) {
      return unexpected(std::string(kSheetOrderRangeRefusal));
    }
    if (auto removed = array.remove_range(txn, order.size(), copy.size() - order.size()); !removed) {
      return fail(removed.error());
    }
  }
  return {};
}

// What an operation writes, planned under the document's read lock: every
// refusal happens while planning, before the transaction opens.
struct OperationPlan {
  Keys current;
  Keys order;
  StructureStep step;
  StructureStepKind step_kind = StructureStepKind::kNewStep;
  bool full = false;
  uint64_t weight = 0;
  DirtySets dirty;
  std::optional<int64_t> generation;
  std::vector<EntryWrite> writes;
  std::vector<std::pair<std::string, const model::SheetModel*>> whole;  // sheets written whole
  std::optional<crdt::MapRef> sheets;
  std::optional<crdt::MapRef> catalog;
  std::optional<crdt::MapRef> metadata;
  std::optional<crdt::ArrayRef> order_array;
  // Nothing to write: the step alone is recorded.
  bool unchanged = false;
  // An undo's or redo's: the entries undos deleted, which an undo adds to.
  crdt::DeleteSet* taken_back = nullptr;
  bool redo = false;
  const crdt::StructStore* store = nullptr;
  TakenBack restoring() const { return TakenBack{taken_back, redo, store}; }
};

// The sheet order now and after the operation, with the sheet maps both name.
Result<void, std::string> plan_sheet_order(crdt::Doc& doc, Authority& authority,
                                           const std::vector<ops::WorkbookOp>& ops, LocalOrigin origin,
                                           size_t sheet_count, OperationPlan& plan) {
  plan.order_array = doc.find_array(kSheetOrderRoot);
  if (!plan.order_array) return unexpected(std::string("missing sheet order"));
  auto read = read_sheet_order(*plan.order_array);
  if (!read) return unexpected(std::move(read).error());
  plan.current = std::move(*read);

  auto planned = plan_order(authority, plan.current, ops, origin, sheet_count, plan.step);
  if (!planned) return unexpected(std::move(planned).error());
  plan.order = std::move(planned->first);
  plan.step_kind = planned->second;

  plan.sheets = doc.find_map(kSheetsRoot);
  if (!plan.sheets) return unexpected(std::string("missing sheet map"));
  for (const std::string& key : plan.current) {
    auto value = plan.sheets->get(key);
    if (!value) return unexpected(fill("missing sheet {}", key));
    if (value->kind != crdt::ValueKind::kMap) return unexpected(fill("sheet {} is not a map", key));
  }
  for (const std::string& key : plan.order) {
    auto value = plan.sheets->get(key);
    if (value && value->kind != crdt::ValueKind::kMap) return unexpected(fill("sheet {} is not a map", key));
  }
  return {};
}

// Whether the operation rewrites every sheet whole, and how far it moves the
// structure generation.
void weigh_ops(const std::vector<ops::WorkbookOp>& ops, OperationPlan& plan) {
  bool has_insert = false;
  bool has_set_cell = false;
  for (const ops::WorkbookOp& op : ops) {
    const KindTraits traits = traits_of(op);
    plan.full = plan.full || traits.full;
    if (traits.generation) ++plan.weight;
    has_insert = has_insert || std::holds_alternative<ops::InsertSheet>(op);
    has_set_cell = has_set_cell || std::holds_alternative<ops::SetCell>(op);
  }
  plan.full = plan.full || (has_insert && has_set_cell);
}

Result<void, std::string> read_generation(crdt::Doc& doc, OperationPlan& plan) {
  plan.metadata = doc.find_map(kMetadataRoot);
  if (!plan.metadata) return unexpected(std::string("missing workbook metadata"));
  plan.generation = read_metadata_integer(*plan.metadata, kStructureGenerationKey);
  if (!plan.generation) return unexpected(std::string("missing structure generation"));
  if (*plan.generation < 0) return unexpected(std::string("structure generation is negative"));
  if (*plan.generation > std::numeric_limits<int64_t>::max() - static_cast<int64_t>(plan.weight)) {
    return unexpected(std::string("structure generation overflow"));
  }
  return {};
}

// The entries an incremental write sets in the sheets it keeps, and the new
// sheets it writes whole.
Result<void, std::string> plan_entry_writes(const model::WorkbookModel& projection, bool restoring,
                                            OperationPlan& plan) {
  const Keys& order = plan.order;
  const DirtySets& dirty = plan.dirty;
  std::vector<EntryWrite>& writes = plan.writes;
  for (size_t i = 0; i < order.size(); ++i) {
    if (std::find(plan.current.begin(), plan.current.end(), order[i]) == plan.current.end()) {
      plan.whole.emplace_back(order[i], &projection.sheets[i]);
    }
  }
  auto target = [&](const std::string& key) { return resolve_sheet_target(*plan.sheets, order, projection, key); };
  for (const auto& [key, row, col] : dirty.contents) {
    auto resolved = target(key);
    if (!resolved) return unexpected(std::move(resolved).error());
    auto write = content_write(*resolved, row, col, restoring ? std::optional(plan.restoring()) : std::nullopt);
    if (!write) return unexpected(std::move(write).error());
    if (*write) writes.push_back(std::move(**write));
  }
  for (const auto& [key, row, col] : dirty.styles) {
    auto resolved = target(key);
    if (!resolved) return unexpected(std::move(resolved).error());
    auto write = style_write(*resolved, projection.styles, row, col);
    if (!write) return unexpected(std::move(write).error());
    writes.push_back(std::move(*write));
  }
  for (const auto& [key, col] : dirty.col_widths) {
    auto resolved = target(key);
    if (!resolved) return unexpected(std::move(resolved).error());
    writes.push_back(dimension_write(*resolved, kColWidthsKey, resolved->sheet->col_widths, col));
  }
  for (const auto& [key, row] : dirty.row_heights) {
    auto resolved = target(key);
    if (!resolved) return unexpected(std::move(resolved).error());
    writes.push_back(dimension_write(*resolved, kRowHeightsKey, resolved->sheet->row_heights, row));
  }
  // In the order a whole sheet's write takes them.
  for (const std::string& key : dirty.freeze_panes) {
    auto resolved = target(key);
    if (!resolved) return unexpected(std::move(resolved).error());
    writes.push_back(
        EntryWrite{resolved->map, {}, std::string(kFreezePaneKey), encode_freeze_pane(resolved->sheet->freeze_pane)});
  }
  for (const std::string& key : dirty.hyperlinks) {
    auto resolved = target(key);
    if (!resolved) return unexpected(std::move(resolved).error());
    writes.push_back(EntryWrite{resolved->map, {}, std::string(kHyperlinksKey),
                                Any::string(json::sheet_hyperlinks_to_json(resolved->sheet->hyperlinks))});
  }
  for (const std::string& key : dirty.merges) {
    auto resolved = target(key);
    if (!resolved) return unexpected(std::move(resolved).error());
    writes.push_back(EntryWrite{resolved->map, {}, std::string(kMergesKey), encode_merges(resolved->sheet->merges)});
  }
  return {};
}

Result<OperationPlan, std::string> plan_operation(Authority& authority, const model::WorkbookModel& projection,
                                                  const std::vector<ops::WorkbookOp>& ops, LocalOrigin origin,
                                                  const PreOperationStyles& pre_styles, bool restoring) {
  crdt::Doc& doc = *authority.doc;
  OperationPlan plan;
  if (restoring) plan.taken_back = &authority.taken_back;
  plan.store = &doc.store();
  plan.redo = origin == LocalOrigin::kRedo;
  auto lock = doc.read_lock();
  CMX_TRY(plan_sheet_order(doc, authority, ops, origin, projection.sheets.size(), plan));
  weigh_ops(ops, plan);
  if (!plan.full) {
    auto planned_dirty = plan_incremental(plan.current, plan.order, ops, pre_styles);
    if (!planned_dirty) return unexpected(std::move(planned_dirty).error());
    plan.dirty = std::move(*planned_dirty);
    if (plan.order == plan.current && plan.weight == 0 && plan.dirty.empty()) {
      plan.unchanged = true;
      return plan;
    }
  }
  plan.catalog = doc.find_map(kCellFormatsRoot);
  if (!plan.catalog) return unexpected(std::string("missing cell format catalog"));
  if (plan.weight > 0) CMX_TRY(read_generation(doc, plan));
  if (plan.full) {
    for (size_t i = 0; i < plan.order.size(); ++i) plan.whole.emplace_back(plan.order[i], &projection.sheets[i]);
  } else {
    CMX_TRY(plan_entry_writes(projection, restoring, plan));
  }
  for (const auto& [key, sheet] : plan.whole) CMX_TRY(check_sheet_styles(*sheet, projection.styles));
  if (restoring) order_restorations(plan.writes, plan.restoring());
  return plan;
}

// One planned entry set (or removed); an undo or redo links the entry it
// brings back to the one it replaces, and an undo notes the entry it deletes.
Result<void, std::string> write_entry(crdt::Transaction& txn, EntryWrite& entry,
                                      const std::optional<TakenBack>& restoring) {
  crdt::MapRef map = entry.sheet;
  if (!entry.nested.empty()) {
    auto nested = fetch_or_create_map(txn, entry.sheet, entry.nested);
    if (!nested) return unexpected(std::move(nested).error());
    map = *nested;
  }
  const auto live = map.branch()->map.find(entry.key);
  const crdt::Item* replaced = live == map.branch()->map.end() || live->second->deleted ? nullptr : live->second;
  const std::optional<crdt::ID> replaced_id = replaced ? std::optional(replaced->id) : std::nullopt;
  const uint32_t replaced_length = replaced ? replaced->length : 0;
  crdt::DeleteSet* undone = restoring && !restoring->redo ? restoring->entries : nullptr;
  auto note_taken_back = [&] {
    if (undone != nullptr && replaced_id) undone->insert_merged(replaced_id->client, replaced_id->clock, replaced_length);
  };
  if (!entry.value) {
    if (map.remove(txn, entry.key)) note_taken_back();
    return {};
  }
  crdt::Item* back = nullptr;
  if (restoring) back = entry.back ? *entry.back : entry_brought_back(map, entry.key, {}, *restoring);
  // Entries merged into one run come apart around the one brought back, as
  // a history's undo splits them.
  if (back != nullptr && back->length > 1) {
    const crdt::ID at{back->id.client, brought_back_clock(*back, *restoring)};
    if (back->id.clock < at.clock) back = txn.clean_start(at);
    if (back->length > 1) txn.clean_start(crdt::ID{at.client, at.clock + 1});
  }
  CMX_ASSIGN_OR_RETURN(bool wrote, write_plain(txn, map, entry.key, std::move(*entry.value)));
  if (wrote) note_taken_back();
  if (wrote && back != nullptr) {
    if (crdt::Journal* journal = txn.doc().journal()) journal->note_item(back);
    crdt::set_redone(*back, map.branch()->map.find(entry.key)->second->id);
  }
  return {};
}

Result<void, std::string> write_plan(crdt::Transaction& txn, const Authority& authority, OperationPlan& plan,
                                     const model::WorkbookModel& projection, bool restoring) {
  const MissingFormats formats = missing_formats(authority, *plan.catalog, projection.styles);
  for (size_t i : formats.missing) {
    const EncodedCellFormat& entry = (*formats.entries)[i];
    CMX_TRY(write_plain(txn, *plan.catalog, entry.id, Any::string(entry.text)));
  }
  if (plan.generation) {
    const auto next = static_cast<uint64_t>(*plan.generation) + plan.weight;
    CMX_TRY(write_plain(txn, *plan.metadata, kStructureGenerationKey, encode_structure_generation(next)));
  }
  if (plan.order != plan.current) CMX_TRY(sync_sheet_order(txn, *plan.order_array, plan.current, plan.order));
  for (const auto& [key, sheet] : plan.whole) {
    auto value = plan.sheets->get(key);
    auto sheet_map = value && value->kind == crdt::ValueKind::kMap
                         ? Result<crdt::MapRef, crdt::CrdtError>(value->as_map())
                         : plan.sheets->insert_map(txn, key);
    if (!sheet_map) return unexpected(write_failure(sheet_map.error()));
    CMX_TRY(encode_sheet_map(txn, *sheet_map, *sheet, projection.styles));
  }
  for (EntryWrite& entry : plan.writes) {
    CMX_TRY(write_entry(txn, entry, restoring ? std::optional(plan.restoring()) : std::nullopt));
  }
  return {};
}

}  // namespace

Result<void, std::string> write_operation(Authority& authority, const model::WorkbookModel& projection,
                                          const std::vector<ops::WorkbookOp>& ops, LocalOrigin origin,
                                          const PreOperationStyles& pre_styles) {
  return write_operation(authority, projection, ops, origin, pre_styles, local_origin_text(origin), true);
}

Result<void, std::string> write_operation(Authority& authority, const model::WorkbookModel& projection,
                                          const std::vector<ops::WorkbookOp>& ops, LocalOrigin origin,
                                          const PreOperationStyles& pre_styles, std::string_view transaction_origin,
                                          bool record_step) {
  const bool restoring = origin == LocalOrigin::kUndo || origin == LocalOrigin::kRedo;
  CMX_ASSIGN_OR_RETURN(OperationPlan plan, plan_operation(authority, projection, ops, origin, pre_styles, restoring));
  if (!plan.unchanged) {
    crdt::Transaction txn(*authority.doc, std::string(transaction_origin));
    auto written = write_plan(txn, authority, plan, projection, restoring);
    txn.commit();
    if (!written) return unexpected(std::move(written).error());
  }
  if (record_step) record_structure_step(authority, std::move(plan.step), plan.step_kind);
  return {};
}

}  // namespace cmx::collab
