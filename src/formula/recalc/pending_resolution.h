// The cells a recalculation's ordering cannot place (cycles through ranges
// and what reads them), evaluated in the order their values need.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "absl/functional/function_ref.h"

#include "formula/eval/limited_cells.h"
#include "formula/graph/engine_state.h"
#include "formula/indexes/range_cache.h"
#include "formula/recalc/cell_eval.h"
#include "formula/recalc/recalc.h"
#include "formula/recalc/stale_results.h"

namespace cmx::formula {

// What the evaluations of pending cells that were thrown away may cost in
// all (a read of a cell not yet resolved, or of one that never will be):
// past it, what is left stays unresolved.
inline constexpr uint64_t kMaxWastedPendingCells = 4'194'304;

// Resolves the ordering's pending cells; answers those that stay unresolved,
// in pending order. `stopped` is kept as the ordered pass keeps it;
// `settled` hears of each cell resolved, with its outcome, before its store.
// `on_cycle` gets the unresolved cells whose values depend on themselves;
// the others only read such cells, or cells that never resolve. `held`:
// cells outside the pending ones, distinct from them, that an earlier wave
// of the run left unresolved and this one does not decide again: a read of
// one is a read of a cell that never resolves, as in a single wave over
// every formula, which would still hold it unresolved.
std::vector<CellKey> resolve_pending(model::WorkbookModel& model, const EngineState& state,
                                     const Ordering& ordering, std::optional<double> now,
                                     const std::shared_ptr<EvalBudget>& budget, RangeCache* ranges,
                                     RecalcLists& lists, LimitedCells& stopped, const StaleRun& stale,
                                     absl::FunctionRef<void(const CellKey&, const EvalOutcome&)> settled,
                                     cmx::FlatHashSet<CellKey>* on_cycle, const std::vector<CellKey>& held = {});

bool has_array_entry(const model::WorkbookModel& model, const CellKey& k);

// The outcome of the formula `entry` at `k` that reads a cell the budget
// stopped.
EvalOutcome not_calculated(const model::WorkbookModel& model, const CellKey& k, const FormulaEntry& entry);

}  // namespace cmx::formula
