// RecalcView: the workbook as formulas see it while the recalculation
// resolves cycles. It answers exactly as the model does and notes whether an
// evaluation read a cell that is still pending, and which one first.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/hash_tables.h"
#include "formula/graph/engine_state.h"
#include "model/cell_finger.h"
#include "model/cell_source.h"

namespace cmx::formula {

// The cells a resolution of pending cells works through, each open until it
// settles; an open cell may be known stuck, never to resolve.
class PendingCells {
 public:
  // All open; `keys` distinct.
  explicit PendingCells(const std::vector<CellKey>& keys) : state_(keys.size(), kOpen), open_(keys.size()) {
    at_.reserve(keys.size());
    for (uint32_t i = 0; i < keys.size(); ++i) {
      const CellKey& k = keys[i];
      at_.emplace(k, i);
      if (columns_.size() <= k.sheet) columns_.resize(k.sheet + 1);
      std::vector<uint64_t>& bits = columns_[k.sheet];
      if (bits.size() <= k.col / 64) bits.resize(k.col / 64 + 1, 0);
      bits[k.col / 64] |= uint64_t{1} << (k.col % 64);
    }
  }
  // The position among the keys of a cell still open, or none.
  std::optional<uint32_t> open_at(const CellKey& k) const {
    if (open_ == 0) return std::nullopt;
    // Most reads are of inputs, in columns that hold no pending cell.
    if (k.sheet >= columns_.size()) return std::nullopt;
    const std::vector<uint64_t>& bits = columns_[k.sheet];
    if (k.col / 64 >= bits.size() || (bits[k.col / 64] >> (k.col % 64) & 1) == 0) return std::nullopt;
    const auto found = at_.find(k);
    if (found == at_.end() || state_[found->second] == kSettled) return std::nullopt;
    return found->second;
  }
  bool open(uint32_t i) const { return state_[i] != kSettled; }
  bool stuck(uint32_t i) const { return state_[i] == kStuck; }
  void mark_stuck(uint32_t i) { state_[i] = kStuck; }
  void settle(uint32_t i) {
    if (state_[i] != kSettled) --open_;
    state_[i] = kSettled;
  }

 private:
  enum State : uint8_t { kOpen, kStuck, kSettled };
  cmx::FlatHashMap<CellKey, uint32_t> at_;
  // Per sheet, a bit for each column that holds a key.
  std::vector<std::vector<uint64_t>> columns_;
  std::vector<uint8_t> state_;
  size_t open_;
};

class RecalcView final : public model::ModelCellSource {
 public:
  // Reads of stuck cells are noted apart, and are never the first pending
  // read. `finger` (borrowed), when given, is one over the model's sheets
  // that reads of the formula's own row (`home`) go through: the cells
  // beside it, and those the formula before it read and stored.
  RecalcView(const model::WorkbookModel& model, const PendingCells& pending, model::CellFinger* finger = nullptr,
             const CellKey& home = {})
      : ModelCellSource(model), pending_(&pending), finger_(finger), home_(home) {}

  bool read_pending() const { return read_pending_; }
  bool read_stuck() const { return read_stuck_; }
  // Whether a stuck cell was read before the first pending one: what it
  // read after a stuck cell may hang on that cell's value, not yet its own.
  bool stuck_before_first_pending() const { return stuck_before_first_; }
  // Whether it read a stuck cell that waits on a value of its own, rather
  // than one whose reads all settled (`free`, per position, as given to
  // waiting()).
  bool read_stuck_waiting() const { return read_stuck_waiting_; }
  void waiting(const std::vector<uint8_t>* free) { free_ = free; }
  const std::optional<CellKey>& first_pending() const { return first_pending_; }
  // Its position among the pending cells.
  uint32_t first_pending_at() const { return first_at_; }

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
    const CellKey k{sheet, cell.row, cell.col};
    const std::optional<uint32_t> at = pending_->open_at(k);
    if (!at) return;
    read_pending_ = true;
    if (pending_->stuck(*at)) {
      read_stuck_ = true;
      if (free_ == nullptr || (*free_)[*at] == 0) read_stuck_waiting_ = true;
    } else if (!first_pending_) {
      first_pending_ = k;
      first_at_ = *at;
      stuck_before_first_ = read_stuck_;
    }
  }

  const PendingCells* pending_;
  model::CellFinger* finger_;
  CellKey home_;
  mutable bool read_pending_ = false;
  mutable bool read_stuck_ = false;
  mutable bool read_stuck_waiting_ = false;
  mutable bool stuck_before_first_ = false;
  const std::vector<uint8_t>* free_ = nullptr;
  mutable std::optional<CellKey> first_pending_;
  mutable uint32_t first_at_ = 0;
};

}  // namespace cmx::formula
