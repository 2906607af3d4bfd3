// Stale results: values a recalculation leaves that are not calculated from
// the current inputs. A stored result the engine cannot compute is kept
// (the file's value is the best there is) until an edit reaches it; from
// then on it, and every formula that reads it, is kept in EngineState::stale
// and listed as limited by each run that evaluates it, until a run
// calculates it from current values again. A formula the engine cannot
// compute with no stored result to keep (none stored, a placeholder, a typed
// formula) is stale from its first run, and so are its readers: a save asks
// for them to be calculated. A result nothing shows to be wrong, only not to
// be checked (an unreadable formula's stored one, and formulas calculated
// from such alone), is stale as unchecked: listed all the same, but a save
// keeps it. A rebuilt graph takes the set over from the one it replaces.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "base/hash_tables.h"
#include "formula/graph/engine_state.h"
#include "formula/recalc/cell_eval.h"

namespace cmx::formula {

// What one run knows of the edit it follows.
struct StaleRun {
  LimitedCells* cells = nullptr;  // the engine's set; none: the run tracks nothing
  // Every formula the run evaluates is reached by the edit (a run over an
  // edit's dependents).
  bool every_reached = false;
  // Else whether the edit reached a formula, if known (a whole run after an
  // edit). Asked only about kept stored results, so it may find the edit's
  // reach when first asked.
  std::function<bool(const CellKey&)> reached;
  // A whole run starts from an empty set; these were stale before it.
  const LimitedCells* before = nullptr;
  // Whether the edit reached a formula through a cell it reads, not only
  // for being volatile; asked only of a result no clock could calculate.
  std::function<bool(const CellKey&)> read_reached;
};

// The formulas an edit reaches through the cells they read, volatility
// left aside: every edit evaluates NOW and TODAY again, and without a clock
// their file's result stays the best there is, unless something the formula
// reads changed. Found when first asked, which only such a formula does.
class ReadReach {
 public:
  ReadReach(const EngineState& state, const std::vector<model::CellAddress>& edited)
      : state_(state), edited_(edited) {}
  ReadReach(const ReadReach&) = delete;
  ReadReach& operator=(const ReadReach&) = delete;

  bool contains(const CellKey& key);
  // The predicate a StaleRun asks; none without an edit.
  std::function<bool(const CellKey&)> predicate();

 private:
  const EngineState& state_;
  const std::vector<model::CellAddress>& edited_;
  std::optional<FormulaMarks> marks_;
};

// Decides whether the value `key` is left with by `outcome` is stale, keeps
// the set, and answers whether it should be listed as limited (outcomes the
// budget limited are listed already).
bool settle_staleness(const EngineState& state, const CellKey& key, const FormulaEntry* entry,
                      const EvalOutcome& outcome, const StaleRun& run);

// A cell left on a cycle takes the cycle's fixed value, which nothing it
// reads decides: it is not stale, whatever it was before, and what reads it
// is calculated from that value.
void settle_cycle_staleness(const StaleRun& run, const CellKey& key);

// Empties the set before a whole run; answers the cells that were stale.
LimitedCells take_stale_cells(LimitedCells& cells);

// The cells of `previous` that still hold a formula in `state`.
LimitedCells carried_stale_cells(const LimitedCells& previous, const EngineState& state);

// Owed results a file names (cells our save marked to be calculated): the
// `left` ones stored no result, the `kept` ones the best there is. Each
// formula among them, and every formula that reads one, joins the set, a
// reader of a left result as one, a reader of kept ones alone as unchecked.
void seed_owed_cells(EngineState& state, const std::vector<CellKey>& left, const std::vector<CellKey>& kept);

// The stale cells an edit's report lists, whichever road its recalculation
// took: `reached`, the stale cells among the formulas the edit reached, and
// every stale formula that reads one of those by the ranges it names (a
// lookup that answered elsewhere in such a range too), and so on. A stale
// cell the edit reaches by no road is not listed: it was listed when it
// turned stale, and recalculate() lists it again.
LimitedCells stale_cells_listed(const EngineState& state, const std::vector<CellKey>& reached);

}  // namespace cmx::formula
