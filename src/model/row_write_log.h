// The rows of a workbook's sheets whose cells were stored into or removed
// while a RowWriteLog lives on this thread: what a kept measure of the grid
// must measure again (session/row_writes.h). Read store_journal.h beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "base/thread_storage.h"
#include "model/workbook.h"

namespace cmx::model {

class RowWriteLog {
 public:
  // (sheet, row) pairs in the order written, the same pair not twice in a row.
  using Rows = std::vector<std::pair<uint32_t, uint32_t>>;

  // Logs the writes into `sheets` made on this thread while it lives (writes
  // into another model pass by). Allocates nothing.
  explicit RowWriteLog(const std::vector<SheetModel>& sheets) noexcept;
  ~RowWriteLog();
  RowWriteLog(const RowWriteLog&) = delete;
  RowWriteLog& operator=(const RowWriteLog&) = delete;

  // False when a row could not be kept (memory ran short, or too many rows
  // to be worth keeping): the rows are then not all known.
  bool complete() const { return complete_; }
  const Rows& rows() const { return rows_; }

  // Called by each store of a cell record and each removal of one. Never
  // throws: a row that cannot be kept marks the log incomplete.
  static void note(const std::vector<SheetModel>& sheets, uint32_t sheet, uint32_t row) noexcept {
    if (active_ != nullptr && &active_->sheets_ == &sheets) active_->keep(sheet, row);
  }
  static void note(const SheetModel& sheet, uint32_t row) noexcept {
    if (active_ == nullptr) return;
    const std::vector<SheetModel>& sheets = active_->sheets_;
    const std::less<const SheetModel*> before;
    if (sheets.empty() || before(&sheet, sheets.data()) || !before(&sheet, sheets.data() + sheets.size())) return;
    active_->keep(static_cast<uint32_t>(&sheet - sheets.data()), row);
  }

 private:
  void keep(uint32_t sheet, uint32_t row) noexcept;

  static CMX_THREAD_LOCAL RowWriteLog* active_;
  const std::vector<SheetModel>& sheets_;
  RowWriteLog* outer_;
  Rows rows_;
  bool complete_ = true;
};

}  // namespace cmx::model
