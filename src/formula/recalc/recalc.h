// Recalculation: bring the cached values of formula cells up to date, in
// dependency order, with cycle resolution, spilling and shared budgets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/hash_tables.h"
#include "formula/eval/eval_context.h"
#include "formula/graph/engine_state.h"
#include "formula/indexes/range_cache.h"
#include "formula/recalc/first_values.h"
#include "model/cell_address.h"
#include "model/workbook.h"

namespace cmx::base {
class JobCrew;
}  // namespace cmx::base

namespace cmx::formula {

struct EditedKey;

// Where an edit's reach starts besides its cells, as the state stood before
// the edit's first run: whether an array area changed, and the cells on
// cycles. A run clears the one and settles the other anew, so every further
// run of the same edit starts from what the first one was given.
struct EditStart {
  bool areas_changed = false;
  cmx::FlatHashSet<CellKey> cycles;
  static EditStart of(const EngineState& state) { return EditStart{state.areas_dropped, state.cycle_cells}; }
};

// The first wave included.
inline constexpr int kMaxRecalcWaves = 4;
// Formulas evaluated side by side, on several threads, are this many or
// more that read none of each other, in a run of side_by_side_from formulas
// or more (threads started for fewer cost more than they save), a thread for
// each batch_thread_formulas of a slice (a thread woken for fewer spends more
// CPU warming its caches than it saves); tests lower all three.
inline uint32_t batch_cells_from = 256;
inline size_t side_by_side_from = 16'384;
inline size_t batch_thread_formulas = 1'024;
// Formulas looking into the range cache (a conditional sum or a lookup over
// a table) each cost several plain ones: a run holding at least two shares
// of looking_thread_formulas of them goes side by side however short, a
// thread for each looking_share() of a batch of them.
inline size_t looking_thread_formulas = 256;
// The share of a thread in formulas looking into the range cache: never
// more than a share of plain ones.
inline size_t looking_share() { return std::min(looking_thread_formulas, batch_thread_formulas); }
// An ordering of this many cells or more goes on several threads: it
// searches for the edges among them in blocks of at least order_block_cells
// cells, and the order kept finds its places in stretches (tests lower both).
inline size_t order_blocks_from = 65'536;
inline size_t order_block_cells = 8'192;
// From this many cells an ordering's keys and entries outgrow the caches: a
// walk along the permutation's cycles in place would wait on memory at every
// step, so they are gathered into new arrays instead (four times faster at
// 10^6 cells; tests lower it).
inline size_t order_gathered_from = 262'144;
// From this many nodes (cells, and nodes standing for runs of them) an
// ordering on several threads has a helper follow its queue to find the
// cells' levels and the batches, which the queue's loop would otherwise wait
// on memory for (tests lower it to 1, or raise it to order as one thread
// does).
inline size_t order_trailed_from = 65'536;
// A wave of index_ahead_formulas formulas or more, on several threads,
// indexes the fixed key ranges of index_ahead_cells cells or more that its
// lookups and criteria search, and that none of its formulas can store
// into, while it is being ordered, on a thread otherwise idle: the first
// lookup's turn then finds the index made (tests lower both).
inline size_t index_ahead_formulas = 16'384;
inline uint64_t index_ahead_cells = 8'192;
// An edit whose dependents make at least this share of the formulas (one
// in kWithinWholeShare) takes their order from the order of every formula
// kept from the last run over them, where there is one: a walk over that
// order costs less than ordering them afresh.
inline constexpr size_t kWithinWholeShare = 16;
// An edit of a workbook of kWholeRunMinFormulas formulas or more that reaches
// more than kWholeRunFifths fifths of them runs over every formula instead.
inline constexpr size_t kWholeRunMinFormulas = 1024;
inline constexpr size_t kWholeRunFifths = 4;

// A run over every formula keeps its order for the next one up to this
// many cells (kept_order.h, 4 bytes a cell); past it, the order goes back
// to the allocator. Without it an edit reaching most of a million formulas
// orders them all again.
inline constexpr size_t kKeptOrderCells = size_t{1} << 21;

// How a recalculation reads big ranges. The results are the same either
// way; the copy only saves work (and so budget).
struct RecalcOptions {
  bool range_cache = true;
  uint64_t min_cached_cells = kMinCachedRangeCells;
  // With the copy: calls over the same cells evaluated once and their value
  // shared (shared_calls.h); without, each formula evaluates its own.
  bool shared_calls = true;
  // The shared budget (workbook_budget): the product runs the defaults;
  // tests lower them to run a budget out with less data.
  uint64_t recalc_cells = kRecalcCellBudget;
  uint64_t cells_per_formula = kRecalcCellsPerFormula;
};

struct RecalcResult {
  std::vector<model::CellAddress> changed;  // ascending, no duplicates
  std::vector<model::CellAddress> cycles;   // per wave ascending; may repeat across waves
  std::vector<model::CellAddress> limited;  // in handling order; may repeat across waves
  // What the run took of its shared budget (EvalBudget): cells and text bytes.
  uint64_t budget_cells = 0;
  uint64_t budget_bytes = 0;
  // The shared budget refused a charge (EvalBudget::ran_out).
  bool budget_ran_out = false;
  // Every formula was evaluated, as a whole recalculation evaluates them.
  bool every_formula = false;
  // An array an earlier wave of the run spilled into a new area reads, through
  // other formulas, a cell of that area: the run's order did not know the
  // area, so a cycle through it passed for values.
  bool spill_feedback = false;
  // A wave after the first decided cycles beside cells an earlier wave left
  // unresolved, which it read as settled values: which of its cells stand
  // on a cycle is what a run that holds those cells unresolved decides.
  bool stuck_elsewhere = false;
  // Arrays a cycle through their own area met away from the area and the
  // emptied cells it starts from (cycle_areas.h): what the cycle holds
  // would depend on what came before, so a run from that start decides it.
  std::vector<CellKey> restart_areas;
  // Arrays put on a cycle for feeding their own spills, having spilled from
  // where their cycles start: their areas are that start's.
  std::vector<CellKey> fed_from_start;
  // What cells of `changed` held before the run, where it noted them: a run
  // after this one that puts such a cell back changed nothing there.
  FirstValues began_with;
};

// The evaluation order of a dirty set, the cells it cannot place (cycles
// and what reads them), ascending, and of those the ones on a cycle.
struct Ordering {
  std::vector<CellKey> order;
  std::vector<FormulaEntry> entries;  // of `order`, where it holds formulas
  // Stretches [first, last) of `order` of at least batch_cells_from cells none of
  // which reads another (by the ranges they name): their evaluations may
  // run side by side.
  std::vector<std::pair<uint32_t, uint32_t>> batches;
  // Every cell reads only cells before it by key (and none is pending): the
  // keys' own order is as good an order as `order`. Its positions in
  // `order`, key by key; empty when `order` is the keys' order.
  bool keys_in_order = false;
  std::vector<uint32_t> positions_by_key;
  std::vector<CellKey> pending;
  // Of `pending`: the strongly connected component of each cell, a larger
  // number for a component that comes earlier in evaluation order.
  std::vector<uint32_t> pending_component;
  std::vector<CellKey> cyclic;
};
Ordering order_dirty(const EngineState& state, const cmx::FlatHashSet<CellKey>& dirty);
// The references formulas formed while evaluated (INDIRECT, OFFSET), by the
// formula: an ordering takes them as if the formula named them.
using FormedEdges = cmx::FlatHashMap<CellKey, std::vector<std::pair<uint32_t, model::CellRange>>>;
// The same over keys already sorted, with their entries (empty: looked up),
// and the references `formed` adds. A big ordering runs on `crew` when given
// (the one its evaluation goes on next, whose threads then start warm), else
// on a crew of its own. `keys_read`, when given, is called before the keys
// and entries change or are let go: until then others may read them.
Ordering order_sorted(const EngineState& state, std::vector<CellKey> keys,
                      std::vector<FormulaEntry> entries, const FormedEdges* formed = nullptr,
                      base::JobCrew* crew = nullptr, const std::function<void()>* keys_read = nullptr);

RecalcResult run_recalculation(model::WorkbookModel& model, const EngineState& state,
                               cmx::FlatHashSet<CellKey> dirty, std::optional<double> now,
                               const RecalcOptions& options = {});

// The edited cells, the volatile cells and everything that reads them.
RecalcResult recalculate_after_edit(model::WorkbookModel& model, EngineState& state,
                                    const std::vector<model::CellAddress>& edited,
                                    std::optional<double> now, const RecalcOptions& options = {});

// Lists in the result's limited cells every cell the state keeps stopped,
// reached or not, as a run of every formula lists them: ascending, once each.
void list_every_limited(EngineState& state, RecalcResult& result);

// Every formula of the graph kept: what a full recalculation gives, without
// building the graph again. `edited`: the cells an edit changed before the
// run, whose dependents' kept stored results are then out of date.
RecalcResult recalculate_every_formula(model::WorkbookModel& model, EngineState& state,
                                       std::optional<double> now, const RecalcOptions& options = {},
                                       const std::vector<model::CellAddress>& edited = {});

// The same, where an edit's run of its dependents cannot stand (a budget
// ran out, an array fed itself, a stale or stopped cell came or went under
// a lookup): its report lists the stale results the edit reaches, as that
// run's would, where the first calculation of a workbook's results (above)
// lists every one. `start`: where the edit's reach starts, when a run of the
// same edit came first (none: the state as it stands). `indexes_followed`:
// the kept value indexes follow the edit already (KeptIndexes::begin with
// the edited cells) and the run may take them. `keys`: the edited keys as
// the edit's run of its dependents took them (edited_keys), when it came
// first or the indexes follow the edit; none: found here. The report lists
// the same stale results whichever road ran.
RecalcResult recalculate_every_formula_for_edit(model::WorkbookModel& model, EngineState& state,
                                                std::optional<double> now, const RecalcOptions& options,
                                                const std::vector<model::CellAddress>& edited,
                                                const EditStart* start = nullptr, bool indexes_followed = false,
                                                const std::vector<EditedKey>* keys = nullptr);

// From this many formulas whose ranges file one by one (not with a column
// of their shape), with threads to spare, recalculate_all() files the
// ranges formulas read beside the run, else after it; tests lower it.
inline size_t file_ranges_beside_from = size_t{1} << 16;
// Below that, from this many formulas in all the filing goes beside the
// tail of the run, once its waves are done; tests lower it.
inline size_t file_ranges_beside_tail_from = size_t{1} << 14;

// The same over a graph built afresh; `stale`: the set of the graph it
// replaces (EngineState::stale), kept where the cells still hold formulas.
// `writing`, when given, is set once the run may write values into the
// model: an exception before that left the model as it was.
std::pair<std::unique_ptr<EngineState>, RecalcResult> recalculate_all(
    model::WorkbookModel& model, std::optional<double> now, const RecalcOptions& options = {},
    const std::vector<model::CellAddress>& edited = {}, const LimitedCells* stale = nullptr,
    bool* writing = nullptr);

}  // namespace cmx::formula
