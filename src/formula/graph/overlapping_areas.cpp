// Whether two array areas of a sheet share a cell, swept row by row.
#include "formula/graph/overlapping_areas.h"

#include <algorithm>
#include <map>
#include <utility>

#include "formula/text/static_refs.h"

namespace cmx::formula {

bool areas_overlap(const std::vector<ArrayAnchor>& anchors) {
  if (anchors.size() < 2) return false;
  std::vector<model::CellRange> areas;
  areas.reserve(anchors.size());
  for (const ArrayAnchor& a : anchors) areas.push_back(normalized_range(a.range));
  auto by_top = [](const model::CellRange& a, const model::CellRange& b) { return a.start.row < b.start.row; };
  // Anchors come by row, and an area starts at its anchor's row.
  if (!std::is_sorted(areas.begin(), areas.end(), by_top)) std::stable_sort(areas.begin(), areas.end(), by_top);
  // The areas holding the row reached, by first column: while none overlap,
  // their columns do not either, so each new area meets only its neighbour.
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> open;  // first column -> last column, last row
  for (const model::CellRange& area : areas) {
    for (auto it = open.upper_bound(area.end.col); it != open.begin();) {
      const auto before = std::prev(it);
      if (before->second.second < area.start.row) {
        open.erase(before);  // ended above
        continue;
      }
      if (before->second.first >= area.start.col) return true;
      break;
    }
    open.insert_or_assign(area.start.col, std::make_pair(area.end.col, area.end.row));
  }
  return false;
}

}  // namespace cmx::formula
