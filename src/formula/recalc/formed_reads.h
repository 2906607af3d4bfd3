// FormedReads: what the formulas of a recalculation read through references
// they formed while evaluated (INDIRECT, OFFSET, a name), which the ordering
// cannot see, and which of them read a cell before the run computed it.
#pragma once

#include <cstdint>
#include <vector>

#include "base/hash_tables.h"
#include "formula/eval/evaluator.h"
#include "formula/graph/engine_state.h"
#include "formula/recalc/cell_eval.h"
#include "formula/recalc/recalc.h"

namespace cmx::formula {

// The formulas of a run that formed references (INDIRECT, OFFSET, a name),
// which the ordering cannot see: what each read, and what the run computed
// after it, so that a reader whose targets were computed later is evaluated
// again in a further wave, where they hold their new values.
class FormedReads {
 public:
  // A formula evaluated (in order, pending or after a cycle), before its store.
  void evaluated(const CellKey& k, const EvalOutcome& outcome);
  // What each formula formed when last evaluated in the run, which a
  // further wave's ordering takes in beside the references it names.
  const FormedEdges& formed() const { return formed_; }
  // Those that formed more references than are kept: they may read any cell.
  const CellKeySet& formed_many() const { return many_; }
  // The wave now running was ordered with formed().
  void ordered_with_formed(bool ordered) { ordered_ = ordered; }

  // Where the run stands: cells stored from here on come after it.
  uint32_t position() {
    recording_ = true;
    return static_cast<uint32_t>(later_.size());
  }

  // A cell given a cycle's value, evaluated again with the values of the
  // cycles in place (`outcome`, not stored): what it forms then is what it
  // reads. Where that is not what its wave ordered it by, the loop it was put
  // on was found through references it no longer forms, or without ones it
  // does; where it takes in a cell stored after `from`, that cell read the
  // cycle before the loop through it was known. Either way a further wave
  // orders it again.
  void cycle_valued(const CellKey& k, uint32_t from, const EvalOutcome& outcome);

  // Whether cells stored from now on are noted for read_too_early.
  bool recording() const { return recording_; }

  // Another cell the run stored into (a spill, a cycle's value).
  void stored(const model::CellAddress& a) {
    if (recording_) later_.push_back(CellKey{a.sheet, a.cell.row, a.cell.col});
  }

  // At the end of a wave: the readers to evaluate again; the further wave
  // orders them after what they formed (a loop through them is then a
  // cycle). The others are kept, so that a store of a later wave reaches them
  // too; the next wave notes everything it evaluates.
  std::vector<CellKey> read_too_early();

 private:
  struct Read {
    CellKey key;
    uint32_t from = 0;  // cells of later_ before it were computed before it read
    uint32_t first = 0;
    uint32_t count = 0;
    bool many = false;  // formed more references than it kept: any later cell counts
    bool carried = false;
    bool self = false;  // read its own cell
    bool moved = false;  // formed other references than its wave ordered it by
  };
  std::vector<Read> reads_;
  std::vector<SheetRange> ranges_;
  std::vector<CellKey> later_;  // computed since the first reader of the wave
  bool recording_ = false;
  CellKeySet self_seen_;  // readers that read their own cells, evaluated again for it
  void note_many(const CellKey& k, bool many);

  FormedEdges formed_;
  CellKeySet many_;
  bool ordered_ = false;
};

}  // namespace cmx::formula
