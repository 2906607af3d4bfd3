#include "model/array_cover.h"

#include <algorithm>

namespace cmx::model {
namespace {

bool covers(const CellRange& range, uint32_t row, uint32_t col) {
  return std::min(range.start.row, range.end.row) <= row && row <= std::max(range.start.row, range.end.row) &&
         std::min(range.start.col, range.end.col) <= col && col <= std::max(range.start.col, range.end.col);
}

}  // namespace

ArrayCover::ArrayCover(const SheetModel& sheet) {
  for (const auto& entry : sheet.array_ranges) {
    const CellRange& range = entry.second;
    const uint32_t top = std::min(range.start.row, range.end.row);
    const uint32_t bottom = std::max(range.start.row, range.end.row);
    if (bottom - top >= kBlockRows) {
      for (uint32_t block = top / kBlockRows; block <= bottom / kBlockRows; ++block) by_block_[block].push_back(&entry);
      continue;
    }
    for (uint32_t row = top;; ++row) {
      by_row_[row].push_back(&entry);
      if (row == bottom) break;
    }
  }
}

const std::pair<const CellKey, CellRange>* ArrayCover::at(uint32_t row, uint32_t col) const {
  if (const auto found = by_row_.find(row); found != by_row_.end()) {
    for (Entry entry : found->second) {
      if (covers(entry->second, row, col)) return entry;
    }
  }
  if (const auto found = by_block_.find(row / kBlockRows); found != by_block_.end()) {
    for (Entry entry : found->second) {
      if (covers(entry->second, row, col)) return entry;
    }
  }
  return nullptr;
}

}  // namespace cmx::model
