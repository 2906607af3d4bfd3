// The lookup that tells which merge covers a cell.
#include "model/array_cover.h"

namespace cmx::model {

MergeCover::MergeCover(const SheetModel& sheet) : merges_(sheet.merges) {
  for (uint32_t index = 0; index < merges_.size(); ++index) buckets_.add(merges_[index], index);
}

}  // namespace cmx::model
