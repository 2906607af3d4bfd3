// Where the shared budget stood as a recalculation of every formula that ran
// out of it reached each formula, and what each took: a later edit evaluates
// the formulas it reaches against those same budgets, and so stops exactly
// the cells a recalculation of every formula would stop, at the cost of what
// it reaches.
#pragma once

#include <cstdint>
#include <vector>

#include "base/hash_tables.h"
#include "formula/engine_state.h"

namespace cmx::formula {

struct BudgetMark {
  uint64_t cells_at = 0;  // the shared budget as the evaluation began
  uint64_t bytes_at = 0;
  uint64_t cells_used = 0;  // what the evaluation and its store took of it
  uint64_t bytes_used = 0;
  uint64_t reserved = 0;  // what the budget held back for the formulas after it
};

// Where the budget stood as a run came to a formula; what it took is what
// was left for the next one less that.
struct BudgetNote {
  CellKey key;
  uint64_t cells_at = 0;
  uint64_t bytes_at = 0;
  uint64_t reserved = 0;
};

// The marks of the last recalculation of every formula that ran out of its
// budget; empty when it did not, or when it evaluated a formula more than
// once (a cycle, a further wave), which a replay cannot follow.
struct BudgetMarks {
  cmx::FlatHashMap<CellKey, BudgetMark> marks;
};

// One run's use of the marks: a run of every formula notes them; a run after
// an edit replays them and fails when a formula it evaluates has none or
// takes other than it took, since every formula after it would then stand
// at another budget.
struct BudgetTrace {
  bool replay = false;
  const BudgetMarks* marks = nullptr;  // replay: the marks replayed
  std::vector<BudgetNote> noted;  // record: in evaluation order
  bool followable = true;  // record: a single pass with no formula evaluated twice
  bool failed = false;     // replay
};

}  // namespace cmx::formula
