// Searching a sheet's cell map from where the last search ended.
#include "model/cell_finger.h"

#include "model/ascending_seek.h"

namespace cmx::model {

bool CellFinger::near(CellMap& cells, CellMap::iterator& it, const CellKey& key) {
  const CellMap::iterator end = cells.end();
  if (it != end && it->first < key) return step_to(cells, it, key, kSteps);
  // At or before `it`: it is the answer once the cell before it lies below
  // the key.
  const CellMap::iterator begin = cells.begin();
  for (int i = 0; i <= kSteps; ++i) {
    if (it == begin || (it != end && it->first == key)) return true;
    const CellMap::iterator before = std::prev(it);
    if (before->first < key) return true;
    it = before;
  }
  return false;
}

CellMap::iterator CellFinger::seek(uint32_t sheet, const CellKey& key, Walk walk) {
  CellMap& cells = (*sheets_)[sheet].cells;
  const size_t at = size_t{sheet} * kWalks + walk;
  if (places_.size() <= at) places_.resize(at + 1);
  Place& place = places_[at];
  if (walk == kCells) {
    // The cell itself, else the nearest sought in its row: the walk starts
    // there.
    const Recent* nearest = nullptr;
    uint32_t nearest_cols = UINT32_MAX;
    for (const Recent& r : recent_) {
      if (r.era != era_ || r.sheet != sheet || r.key.row != key.row) continue;
      if (r.key == key) {
        place = Place{r.at, era_};
        return place.at;
      }
      const uint32_t cols = r.key.col > key.col ? r.key.col - key.col : key.col - r.key.col;
      if (cols < nearest_cols) {
        nearest = &r;
        nearest_cols = cols;
      }
    }
    if (nearest != nullptr) place = Place{nearest->at, era_};
  }
  // Two rows or more away the walk would mostly give up: descend at once.
  const bool far = place.era == era_ && place.at != cells.end() &&
                   (place.at->first.row > key.row + 1 || key.row > place.at->first.row + 1);
  if (place.era != era_ || far || !near(cells, place.at, key)) place = Place{cells.lower_bound(key), era_};
  if (walk == kCells) {
    recent_[next_recent_] = Recent{sheet, key, place.at, era_};
    next_recent_ = (next_recent_ + 1) % kRecent;
  }
  return place.at;
}

CellMap::iterator CellFinger::seek_from(uint32_t sheet, CellMap::iterator from, const CellKey& key) {
  CellMap& cells = (*sheets_)[sheet].cells;
  return near(cells, from, key) ? from : cells.lower_bound(key);
}

void CellFinger::begin_range(uint32_t sheet, uint32_t first_row) {
  walked_ ^= 1;
  RangeRows& walked = rows_[walked_];
  walked.usable = walked.era == era_ && walked.sheet == sheet;
  RangeRows& walking = rows_[walked_ ^ 1];
  walking.sheet = sheet;
  walking.first_row = first_row;
  walking.era = era_;
  walking.starts.clear();
}

CellMap::iterator CellFinger::seek_range_row_far(uint32_t sheet, const CellKey& key, uint64_t row,
                                                 CellMap::iterator before) {
  const RangeRows& walked = rows_[walked_];
  const uint32_t back = key.row - walked.first_row;
  if (walked.usable && back < walked.starts.size()) return seek_from(sheet, walked.starts[back].second, key);
  return row == 0 ? seek(sheet, key, kRanges) : seek_from(sheet, before, key);
}

}  // namespace cmx::model
