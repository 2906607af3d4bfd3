// Searching a sheet's cell map from where the last search ended.
#include "model/cell_finger.h"

namespace cmx::model {

CellMap::iterator CellFinger::seek(uint32_t sheet, const CellKey& key) {
  CellMap& cells = (*sheets_)[sheet].cells;
  if (places_.size() <= sheet) places_.resize(sheet + 1);
  Place& place = places_[sheet];
  auto land = [&](CellMap::iterator it) {
    place = Place{it, era_};
    return it;
  };
  if (place.era != era_) return land(cells.lower_bound(key));
  CellMap::iterator it = place.at;
  if (it != cells.end() && it->first < key) {
    for (int i = 0; i < kSteps; ++i) {
      ++it;
      if (it == cells.end() || !(it->first < key)) return land(it);
    }
    return land(cells.lower_bound(key));
  }
  // At or before the remembered cell: it is the answer once the cell before
  // it lies below the key.
  for (int i = 0; i <= kSteps; ++i) {
    if (it != cells.end() && it->first == key) return land(it);
    if (it == cells.begin()) return land(it);
    const CellMap::iterator before = std::prev(it);
    if (before->first < key) return land(it);
    it = before;
  }
  return land(cells.lower_bound(key));
}

}  // namespace cmx::model
