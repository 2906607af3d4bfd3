// Cell writes staged on the live model: each cell's record before its first write, put back on refusal.
#include "session/cells_in_place.h"

#include <algorithm>

#include "model/row_write_log.h"
#include "session/model_copies.h"

namespace cmx::session {
namespace {

// An empty record counts as absent, the same as a missing key. `out` is set only when the result
// is true, so callers must test that first.
bool holds_content(const model::CellMap& cells, const model::CellKey& key, const model::SheetCell** out) {
  const auto found = cells.find(key);
  if (found == cells.end() || model::is_empty_record(found->second)) return false;
  *out = &found->second;
  return true;
}

}  // namespace

// Up to 8 kept cells are compared one by one. The first call that finds 9 or more builds `seen_`
// from all of `kept_`, and from then on `slot` adds each new key to both, so the index never lags
// behind.
bool CellsInPlace::kept(const Key& tag) {
  if (kept_.size() <= kScanned) {
    return std::any_of(kept_.begin(), kept_.end(), [&](const auto& entry) { return entry.first == tag; });
  }
  if (seen_.empty()) {
    for (const auto& entry : kept_) seen_.insert(entry.first);
  }
  return seen_.contains(tag);
}

model::SheetCell& CellsInPlace::slot(uint32_t sheet, model::CellRef cell) {
  model::CellMap& cells = model_.sheets[sheet].cells;
  const auto found = cells.find(model::CellKey{cell.row, cell.col});
  return slot(sheet, cell, found == cells.end() ? nullptr : &found->second);
}

// `stored` must be the cell's current record in the map, or null if the key is absent: a stale
// pointer would save and overwrite the wrong record. The returned reference is meant for immediate
// assignment, since a later insert may move records.
model::SheetCell& CellsInPlace::slot(uint32_t sheet, model::CellRef cell, model::SheetCell* stored) {
  const Key tag{sheet, cell.row, cell.col};
  model::RowWriteLog::note(model_.sheets, sheet, cell.row);
  if (!kept(tag)) {
    // Kept before the write, so that what was written always goes back.
    where_.emplace_back(stored, inserts_);
    kept_.emplace_back(tag, stored == nullptr ? std::nullopt : std::optional<model::SheetCell>(*stored));
    // While the index is empty nothing is added here, because `kept` will build it from `kept_`,
    // which already holds this cell.
    if (!seen_.empty()) seen_.insert(tag);
  }
  if (stored != nullptr) return *stored;
  // Raising the count marks every pointer noted earlier as out of date. A cell kept at count 0 is
  // searched for again at settling once another key has raised the count to 1.
  ++inserts_;
  return model_.sheets[sheet].cells.insert_or_assign(model::CellKey{cell.row, cell.col}, model::SheetCell{}).first->second;
}

void CellsInPlace::write(uint32_t sheet, model::CellRef cell, model::SheetCell record) {
  slot(sheet, cell) = std::move(record);
}

void CellsInPlace::write(uint32_t sheet, model::CellRef cell, model::SheetCell record, model::SheetCell* stored) {
  slot(sheet, cell, stored) = std::move(record);
}

void CellsInPlace::drop_spilled_value(uint32_t sheet, model::CellRef cell, const model::ArrayCover& cover) {
  if (model::holds_spilled_value(model_.sheets[sheet], cell.row, cell.col, cover)) {
    // Only the value is cleared; the formula and style in the record stay. The whole record was
    // kept by `slot` beforehand, so a restore brings the value back.
    slot(sheet, cell).value = model::CellValue();
    outputs_written_.insert(Key{sheet, cell.row, cell.col});
  }
}

bool CellsInPlace::holds_spilled_value(uint32_t sheet, model::CellRef cell, const model::ArrayCover& cover) {
  // A cell already kept is ruled out first, so the model is only asked about cells this staging
  // has not touched.
  return !kept(Key{sheet, cell.row, cell.col}) &&
         model::holds_spilled_value(model_.sheets[sheet], cell.row, cell.col, cover);
}

// Calling `slot` inside the loop is sound because each tag is already kept: nothing is appended to
// `kept_` while it is being walked. The old record is copied, not moved, so a later `restore`
// still has it.
void CellsInPlace::put_back(const cmx::FlatHashSet<Key>& cells) {
  for (const auto& [tag, before] : kept_) {
    if (!cells.contains(tag)) continue;
    const auto [sheet, row, col] = tag;
    // The key stays, holding the empty record where staging added it:
    // staging removes no key before settle.
    slot(sheet, model::CellRef{row, col}) = before ? *before : model::SheetCell{};
    outputs_written_.erase(tag);
  }
}

bool CellsInPlace::any_change() const {
  if (!outputs_written_.empty()) return true;
  for (const auto& [tag, before] : kept_) {
    const auto [sheet, row, col] = tag;
    const model::SheetCell* now = nullptr;
    const bool stored = holds_content(model_.sheets[sheet].cells, model::CellKey{row, col}, &now);
    const bool was = before && !model::is_empty_record(*before);
    // When both sides hold content, `before` is known to have a value, so dereferencing it is
    // valid. The order of the tests matters for that.
    if (stored != was || (stored && !(*now == *before))) return true;
  }
  return false;
}

namespace {

// Whether a kept cell's record changed (an emptied cell equals one never stored).
bool differs(const std::optional<model::SheetCell>& before, const model::SheetCell* now) {
  const bool stored = now != nullptr && !model::is_empty_record(*now);
  const bool was = before && !model::is_empty_record(*before);
  return stored != was || (stored && !same_cell_content(*now, *before));
}

void sort_addresses(std::vector<model::CellAddress>& cells) {
  std::sort(cells.begin(), cells.end(), [](const model::CellAddress& a, const model::CellAddress& b) {
    return std::tuple(a.sheet, a.cell.row, a.cell.col) < std::tuple(b.sheet, b.cell.row, b.cell.col);
  });
}

}  // namespace

std::vector<model::CellAddress> CellsInPlace::changed() const {
  std::vector<model::CellAddress> out;
  for (const auto& [tag, before] : kept_) {
    const auto [sheet, row, col] = tag;
    const model::CellMap& cells = model_.sheets[sheet].cells;
    const auto found = cells.find(model::CellKey{row, col});
    if (differs(before, found == cells.end() ? nullptr : &found->second)) {
      out.push_back(model::CellAddress{sheet, model::CellRef{row, col}});
    }
  }
  // `kept_` is in order of first write, so the addresses need sorting before they are returned.
  sort_addresses(out);
  return out;
}

void CellsInPlace::settle_where_kept() {
  // A removal below moves records: those kept after it are searched for.
  bool placed = where_.size() == kept_.size();
  for (size_t i = 0; i < kept_.size(); ++i) {
    const auto [sheet, row, col] = kept_[i].first;
    model::CellMap& cells = model_.sheets[sheet].cells;
    // The noted pointer is used only if the key existed when kept, no key was added since, and no
    // record has been erased in this loop. With three kept cells and the second emptied, the first
    // two are read by pointer and the third is searched for.
    const bool known = placed && where_[i].first != nullptr && where_[i].second == inserts_;
    auto found = known ? cells.end() : cells.find(model::CellKey{row, col});
    const model::SheetCell* now = known ? where_[i].first : found == cells.end() ? nullptr : &found->second;
    if (now != nullptr && model::is_empty_record(*now)) {
      // Erasing needs an iterator, so a record reached by pointer is looked up only now, when it
      // has to go.
      if (known) found = cells.find(model::CellKey{row, col});
      cells.erase(found);
      placed = false;
    }
  }
  kept_.clear();
  where_.clear();
  seen_.clear();
  outputs_written_.clear();
}

void CellsInPlace::settle() {
  // This must run before `kept_` is cleared, since the kept keys tell it which cells to look at.
  settle_copy(model_);
  kept_.clear();
  where_.clear();
  seen_.clear();
  outputs_written_.clear();
}

void CellsInPlace::settle_copy(model::WorkbookModel& copy) const {
  for (const auto& [tag, before] : kept_) {
    const auto [sheet, row, col] = tag;
    model::CellMap& cells = copy.sheets[sheet].cells;
    const auto found = cells.find(model::CellKey{row, col});
    // Only kept keys are examined, so empty records elsewhere in the map stay as they are.
    if (found != cells.end() && model::is_empty_record(found->second)) cells.erase(found);
  }
}

void CellsInPlace::restore() noexcept {
  // Every kept key is still stored (staging removes none), so each record
  // moves back into its slot, or the slot staging added leaves.
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    const auto [sheet, row, col] = it->first;
    model::CellMap& cells = model_.sheets[sheet].cells;
    const auto found = cells.find(model::CellKey{row, col});
    // A missing key is skipped rather than inserted, since an insert could allocate and this
    // function must not throw.
    if (found == cells.end()) continue;
    if (it->second) {
      found->second = std::move(*it->second);
    } else {
      cells.erase(found);
    }
  }
  // With the list empty, a second call does nothing, which is also why the destructor leaves a
  // settled edit alone.
  kept_.clear();
  where_.clear();
  seen_.clear();
  outputs_written_.clear();
}

}  // namespace cmx::session
