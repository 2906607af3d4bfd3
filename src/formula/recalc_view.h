// RecalcView: the workbook as formulas see it while the recalculation
// resolves cycles. It answers exactly as the model does and notes whether an
// evaluation read a cell that is still pending, and which one first.
#pragma once

#include <optional>

#include "base/hash_tables.h"
#include "formula/engine_state.h"
#include "model/cell_finger.h"
#include "model/cell_source.h"

namespace cmx::formula {

class RecalcView final : public model::ModelCellSource {
 public:
  // `stuck`: pending cells known never to resolve; a read of one is noted
  // apart, and is never the first pending read. `finger` (borrowed), when
  // given, is one over the model's sheets that reads of the formula's own
  // row (`home`) go through: the cells beside it, and those the formula
  // before it read and stored.
  RecalcView(const model::WorkbookModel& model, const cmx::FlatHashSet<CellKey>& pending,
             const cmx::FlatHashSet<CellKey>* stuck = nullptr, model::CellFinger* finger = nullptr,
             const CellKey& home = {})
      : ModelCellSource(model), pending_(&pending), stuck_(stuck), finger_(finger), home_(home) {}

  bool read_pending() const { return read_pending_; }
  bool read_stuck() const { return read_stuck_; }
  const std::optional<CellKey>& first_pending() const { return first_pending_; }

  model::CellValue cell_value(uint32_t sheet, const model::CellRef& cell) const override {
    return peek_cell_value(sheet, cell);
  }
  const model::CellValue& peek_cell_value(uint32_t sheet, const model::CellRef& cell) const override {
    note(sheet, cell);
    // A read away from the formula's row finds its cell from the root.
    if (finger_ == nullptr || sheet != home_.sheet || cell.row != home_.row) {
      return model::model_peek_cell_value(model(), sheet, cell);
    }
    return finger_->value(sheet, model::CellKey{cell.row, cell.col});
  }

 private:
  void note(uint32_t sheet, const model::CellRef& cell) const {
    if (pending_->empty()) return;
    const CellKey k{sheet, cell.row, cell.col};
    if (!pending_->contains(k)) return;
    read_pending_ = true;
    if (stuck_ != nullptr && stuck_->contains(k)) {
      read_stuck_ = true;
    } else if (!first_pending_) {
      first_pending_ = k;
    }
  }

  const cmx::FlatHashSet<CellKey>* pending_;
  const cmx::FlatHashSet<CellKey>* stuck_;
  model::CellFinger* finger_;
  CellKey home_;
  mutable bool read_pending_ = false;
  mutable bool read_stuck_ = false;
  mutable std::optional<CellKey> first_pending_;
};

}  // namespace cmx::formula
