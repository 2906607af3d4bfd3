// The lookups that tell which array formula's range or which merge covers a cell.
#include "model/array_cover.h"

namespace cmx::model {

ArrayCover::ArrayCover(const SheetModel& sheet) {
  for (const auto& entry : sheet.array_ranges) buckets_.add(entry.second, &entry);
}

const std::pair<const CellKey, CellRange>* ArrayCover::at(uint32_t row, uint32_t col) const {
  Entry first = nullptr;
  buckets_.each_near(row, [&](Entry entry) {
    if (first == nullptr && range_covers(entry->second, row, col)) first = entry;
  });
  return first;
}

MergeCover::MergeCover(const SheetModel& sheet) : merges_(sheet.merges) {
  for (uint32_t index = 0; index < merges_.size(); ++index) buckets_.add(merges_[index], index);
}

}  // namespace cmx::model
