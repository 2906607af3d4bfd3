// Searching a sheet's cell map from where the last search ended.
#include "model/cell_finger.h"

namespace cmx::model {

std::optional<CellMap::iterator> CellFinger::near(CellMap& cells, CellMap::iterator it, const CellKey& key) {
  if (it != cells.end() && it->first < key) {
    for (int i = 0; i < kSteps; ++i) {
      ++it;
      if (it == cells.end() || !(it->first < key)) return it;
    }
    return std::nullopt;
  }
  // At or before `it`: it is the answer once the cell before it lies below
  // the key.
  for (int i = 0; i <= kSteps; ++i) {
    if (it != cells.end() && it->first == key) return it;
    if (it == cells.begin()) return it;
    const CellMap::iterator before = std::prev(it);
    if (before->first < key) return it;
    it = before;
  }
  return std::nullopt;
}

CellMap::iterator CellFinger::seek(uint32_t sheet, const CellKey& key, Walk walk) {
  CellMap& cells = (*sheets_)[sheet].cells;
  const size_t at = size_t{sheet} * kWalks + walk;
  if (places_.size() <= at) places_.resize(at + 1);
  Place& place = places_[at];
  std::optional<CellMap::iterator> found;
  if (place.era == era_) found = near(cells, place.at, key);
  place = Place{found ? *found : cells.lower_bound(key), era_};
  return place.at;
}

CellMap::iterator CellFinger::seek_from(uint32_t sheet, CellMap::iterator from, const CellKey& key) {
  CellMap& cells = (*sheets_)[sheet].cells;
  std::optional<CellMap::iterator> found = near(cells, from, key);
  return found ? *found : cells.lower_bound(key);
}

}  // namespace cmx::model
