// RowWriteLog: the rows cell stores reach while it lives.
#include "model/row_write_log.h"

#include <new>

namespace cmx::model {

namespace {
// Past this many rows a measure of the whole sheet costs about as much.
constexpr size_t kMaxRows = size_t{1} << 16;
}  // namespace

CMX_THREAD_LOCAL RowWriteLog* RowWriteLog::active_ = nullptr;

RowWriteLog::RowWriteLog(const std::vector<SheetModel>& sheets) noexcept : sheets_(sheets), outer_(active_) {
  active_ = this;
}

RowWriteLog::~RowWriteLog() { active_ = outer_; }

void RowWriteLog::keep(uint32_t sheet, uint32_t row) noexcept {
  if (!complete_) return;
  if (!rows_.empty() && rows_.back() == std::pair{sheet, row}) return;
  if (rows_.size() >= kMaxRows) {
    complete_ = false;
    return;
  }
  try {
    rows_.emplace_back(sheet, row);
  } catch (const std::bad_alloc&) {
    complete_ = false;
  }
}

}  // namespace cmx::model
