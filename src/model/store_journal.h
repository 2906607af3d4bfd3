// What is stored into a workbook's cells and array ranges while a
// StoreJournal lives, kept so that it can all be taken back: each cell's
// record and each anchor's range as they stood before a store changed them.
// A preview recalculates the live model and then puts every result back, at
// the cost of what the run stored rather than of a copy of the workbook.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/thread_storage.h"
#include "model/cell_address.h"
#include "model/workbook.h"

namespace cmx::model {

class StoreJournal {
 public:
  // Journals the stores into `sheets` made on this thread while it lives
  // (stores into another model pass by).
  explicit StoreJournal(std::vector<SheetModel>& sheets) noexcept;
  ~StoreJournal();
  StoreJournal(const StoreJournal&) = delete;
  StoreJournal& operator=(const StoreJournal&) = delete;

  // Every journaled cell and range as it was, the latest store undone first;
  // the journal is empty after.
  void take_back();
  // The cells stored into, ascending, each once.
  std::vector<CellAddress> cells() const;

  // Whether stores into `sheets` made on this thread are journaled now.
  static bool journaling(const std::vector<SheetModel>& sheets) {
    return active_ != nullptr && &active_->sheets_ == &sheets;
  }

  // Called by each store into a cell or an anchor's range, before it writes.
  static void before_cell_store(const std::vector<SheetModel>& sheets, uint32_t sheet, CellKey key) {
    if (active_ != nullptr && &active_->sheets_ == &sheets) active_->keep_cell(sheet, key);
  }
  static void before_range_store(const std::vector<SheetModel>& sheets, uint32_t sheet, CellKey anchor) {
    if (active_ != nullptr && &active_->sheets_ == &sheets) active_->keep_range(sheet, anchor);
  }

 private:
  void keep_cell(uint32_t sheet, CellKey key);
  void keep_range(uint32_t sheet, CellKey anchor);

  static CMX_THREAD_LOCAL StoreJournal* active_;
  std::vector<SheetModel>& sheets_;
  StoreJournal* outer_;
  std::vector<std::pair<CellAddress, std::optional<SheetCell>>> cells_;
  std::vector<std::pair<CellAddress, std::optional<CellRange>>> ranges_;
};

}  // namespace cmx::model
