// Searching a sheet's cell map from where the last search ended.
#include "model/cell_finger.h"

#include <utility>

namespace cmx::model {

bool CellFinger::near(CellMap& cells, CellMap::iterator& it, const CellKey& key) {
  const CellMap::iterator end = cells.end();
  if (it != end && it->first < key) {
    for (int i = 0; i < kSteps; ++i) {
      ++it;
      if (it == end || !(it->first < key)) return true;
    }
    return false;
  }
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
  if (place.era != era_ || !near(cells, place.at, key)) place = Place{cells.lower_bound(key), era_};
  return place.at;
}

CellMap::iterator CellFinger::seek_from(uint32_t sheet, CellMap::iterator from, const CellKey& key) {
  CellMap& cells = (*sheets_)[sheet].cells;
  return near(cells, from, key) ? from : cells.lower_bound(key);
}

CellMap::iterator CellFinger::seek_range_row(uint32_t sheet, const CellKey& key, uint64_t row,
                                             CellMap::iterator before) {
  if (row == 0) {
    std::swap(walking_, walked_);
    walking_.sheet = sheet;
    walking_.first_row = key.row;
    walking_.era = era_;
    walking_.starts.clear();
  }
  // The row's start as the walk before found it, when it walked this row.
  const std::pair<CellKey, CellMap::iterator>* kept = nullptr;
  if (walked_.era == era_ && walked_.sheet == sheet && key.row >= walked_.first_row &&
      key.row - walked_.first_row < walked_.starts.size()) {
    kept = &walked_.starts[key.row - walked_.first_row];
  }
  CellMap::iterator it;
  if (kept != nullptr && kept->first == key) {
    it = kept->second;
  } else if (kept != nullptr) {
    it = seek_from(sheet, kept->second, key);
  } else {
    it = row == 0 ? seek(sheet, key, kRanges) : seek_from(sheet, before, key);
  }
  if (walking_.era == era_ && walking_.sheet == sheet && row == walking_.starts.size() && row < kKeptRows) {
    walking_.starts.emplace_back(key, it);
  }
  return it;
}

}  // namespace cmx::model
