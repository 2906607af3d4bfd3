// Evaluating the cells a recalculation's ordering cannot place, each on demand in the order values need.
#include "formula/recalc/pending_resolution.h"

#include <algorithm>
#include <optional>

#include "base/hash_tables.h"
#include "formula/graph/limited_reads.h"
#include "formula/indexes/cell_columns.h"
#include "formula/indexes/pending_scans.h"
#include "formula/recalc/recalc_view.h"

namespace cmx::formula {

bool has_array_entry(const model::WorkbookModel& model, const CellKey& k) {
  return k.sheet < model.sheets.size() &&
         model.sheets[k.sheet].array_ranges.contains(model::CellKey{k.row, k.col});
}

EvalOutcome not_calculated(const model::WorkbookModel& model, const CellKey& k, const FormulaEntry& entry) {
  EvalOutcome out;
  out.limited = true;
  // Not calculated, it answered from nothing known.
  out.answers_known = entry.shape != nullptr && !entry.shape->answer_nodes.empty();
  if (has_array_entry(model, k)) {
    out.kind = EvalOutcome::Kind::LimitedArray;
  } else {
    out.kind = EvalOutcome::Kind::Scalar;
    out.value = model::CellValue::error(model::CellErrorCode::Num);
  }
  return out;
}

namespace {

// The pending cells' staleness is decided again here, as a run of every
// formula decides it from an empty set: a reader settled before the cycle it
// reads must not take a mark that the cycle's own cells are about to lose.
// The marks from before are kept in `marked_before` where `stale` has none.
void unmark_stale(const std::vector<CellKey>& pending, StaleRun& stale,
                  std::optional<LimitedCells>& marked_before) {
  if (stale.cells == nullptr || stale.cells->empty()) return;
  for (const CellKey& k : pending) {
    if (!stale.cells->contains(k)) continue;
    if (!marked_before && stale.before == nullptr) {
      marked_before.emplace(*stale.cells);
      stale.before = &*marked_before;
    }
    stale.cells->remove(k);
  }
}

// One resolution of the pending cells (resolve_pending): the cells the view
// watches, what is known of each, and the stack of cells evaluated on demand.
class PendingPass {
 public:
  PendingPass(model::WorkbookModel& model, const EngineState& state, const Ordering& ordering,
              const std::vector<CellKey>& watched, std::optional<double> now,
              const std::shared_ptr<EvalBudget>& budget, RangeCache* ranges, RecalcLists& lists,
              LimitedCells& stopped, const StaleRun& stale,
              absl::FunctionRef<void(const CellKey&, const EvalOutcome&)> settled, CellKeySet* on_cycle)
      : model_(model),
        state_(state),
        ordering_(ordering),
        pending_(ordering.pending),
        now_(now),
        budget_(budget),
        ranges_(ranges),
        lists_(lists),
        stopped_(stopped),
        stale_(stale),
        settled_(settled),
        on_cycle_(on_cycle),
        open_(watched),
        marks_(pending_.size(), 0),
        settled_array_(watched.size(), 0),
        pending_columns_(watched),
        scans_(watched),
        finger_(model.sheets) {
    // Their stops from before do not hold: each is run again here.
    if (!stopped_.empty()) {
      for (const CellKey& k : pending_) stopped_.remove(k);
    }
    for (auto i = static_cast<uint32_t>(pending_.size()); i < watched.size(); ++i) {
      open_.mark_stuck(i);
      scans_.mark_stuck(i);
    }
  }

  // Component by component, each cell from the start of its own stack.
  void resolve() {
    if (ranges_ != nullptr) {
      ranges_->pass_over(&pending_columns_);
      ranges_->scan_through(&scans_);
    }
    // Pending positions by component in evaluation order, ascending within.
    std::vector<uint32_t> at(pending_.size());
    for (uint32_t i = 0; i < at.size(); ++i) at[i] = i;
    std::stable_sort(at.begin(), at.end(), [&](uint32_t a, uint32_t b) {
      return ordering_.pending_component[a] > ordering_.pending_component[b];
    });
    max_waste_ = std::min<uint64_t>(kMaxWastedPendingCells, budget_->cells / 4);
    for (const uint32_t start : at) {
      if (wasted_ > max_waste_) break;
      if (!open_.open(start) || open_.stuck(start)) continue;
      resolve_from(start);
    }
    if (ranges_ != nullptr) {
      ranges_->pass_over(nullptr);
      ranges_->scan_through(nullptr);
    }
  }

  // The cells left open. A cell stuck on reading stuck cells is on a cycle
  // when a cell of its own loop of references is: it stands in that loop,
  // which its value cannot leave. Otherwise it only reads a cycle, and is
  // calculated from its values.
  std::vector<CellKey> unresolved() {
    std::vector<CellKey> out;
    cmx::FlatHashSet<uint32_t> looped;
    for (size_t i = 0; i < pending_.size(); ++i) {
      const CellKey& k = pending_[i];
      if (!open_.open(static_cast<uint32_t>(i))) continue;
      out.push_back(k);
      // Cells left unread, or stuck for a reason of their own (an array that
      // does not keep its value), go by the references they name.
      if ((marks_[i] & kReadsStuck) == 0 && on_cyclic_list(k)) on_cycle_->insert(k);
      if (on_cycle_->contains(k)) looped.insert(ordering_.pending_component[i]);
    }
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (open_.open(static_cast<uint32_t>(i)) && looped.contains(ordering_.pending_component[i]) &&
          (marks_[i] & kReadsSettledArrays) == 0) {
        on_cycle_->insert(pending_[i]);
      }
    }
    return out;
  }

 private:
  // By position: on the stack, and (of stuck cells) known only to read stuck
  // ones, whose own reads may settle once the cycles they read hold their
  // values; of those, the ones that read only arrays off every loop whose
  // own reads all settled; and (on the stack) the ones that read the cell
  // above them only after a stuck one.
  enum : uint8_t { kOnStack = 1, kReadsStuck = 2, kReadsSettledArrays = 4, kWaitsAfterStuck = 8 };

  bool on_cyclic_list(const CellKey& k) const {
    return std::binary_search(ordering_.cyclic.begin(), ordering_.cyclic.end(), k);
  }

  void pop() {
    marks_[stack_.back()] &= static_cast<uint8_t>(~(kOnStack | kWaitsAfterStuck));
    stack_.pop_back();
  }

  // Evaluates the cell at `start`, and first each cell its evaluation reads
  // that may still settle, until the stack empties or the waste allowed is
  // spent.
  void resolve_from(uint32_t start) {
    stack_.push_back(start);
    marks_[start] |= kOnStack;
    while (!stack_.empty() && wasted_ <= max_waste_) {
      const uint32_t i = stack_.back();
      const CellKey k = pending_[i];
      RecalcView view(model_, open_, &finger_, k);
      view.waiting(&settled_array_);
      std::optional<FormulaEntry> entry = find_formula(state_, k, near_);
      const uint64_t cells_before = budget_->cells;
      EvalOutcome outcome;
      if (entry && !stopped_.empty() && reads_limited(stopped_, state_, k, *entry)) {
        outcome = not_calculated(model_, k, *entry);
      } else if (entry) {
        outcome = evaluate_formula_cell(view, model_, k, *entry, now_, budget_, state_, ranges_, &stopped_);
      }
      const bool settles = outcome.kind == EvalOutcome::Kind::Keep || outcome.kind == EvalOutcome::Kind::Scalar;
      if (view.read_pending() || !settles) {
        wasted_ += cells_before - budget_->cells;
        not_settled(i, k, view, settles);
        continue;
      }
      pop();
      settle(i, k, entry, outcome);
    }
    for (const uint32_t s : stack_) marks_[s] &= static_cast<uint8_t>(~(kOnStack | kWaitsAfterStuck));
    stack_.clear();
  }

  // The cell at `i` read a pending cell, or did not settle: the cell it
  // needs goes on the stack, or, where that waits on it already, the cells
  // between are on a cycle, or it is stuck.
  void not_settled(uint32_t i, const CellKey& k, const RecalcView& view, bool settles) {
    // A cell it read that may still settle is settled first, beside a
    // stuck read too: what it then waits on must not hang on the order
    // the cells were met in.
    const bool waits = settles && view.first_pending().has_value();
    const bool needs = waits && !view.stuck_before_first_pending();
    const uint32_t needed = view.first_pending_at();
    if (waits && (marks_[needed] & kOnStack) == 0) {
      marks_[i] = static_cast<uint8_t>(needs ? marks_[i] & ~kWaitsAfterStuck : marks_[i] | kWaitsAfterStuck);
      stack_.push_back(needed);
      marks_[needed] |= kOnStack;
      return;
    }
    // Every cell from the one needed up holds the next by a read that
    // proves it.
    bool proven = needs;
    for (size_t s = stack_.size() - 1; proven && s-- > 0 && stack_[s + 1] != needed;) {
      if ((marks_[stack_[s]] & kWaitsAfterStuck) != 0) proven = false;
    }
    if (proven) {
      // It needs a cell that waits on it: that cell, it and every cell
      // between them on the stack depend on themselves. (What it reads
      // after a read of a stuck cell, whose value is not its own yet,
      // proves nothing: it waits for that value. What it read before
      // does.)
      for (size_t s = stack_.size(); s-- > 0;) {
        on_cycle_->insert(pending_[stack_[s]]);
        if (stack_[s] == needed) break;
      }
    } else if (settles) {
      marks_[i] |= kReadsStuck;
      if (!waits && !view.read_stuck_waiting()) marks_[i] |= kReadsSettledArrays;
    } else if (!view.read_pending() && !on_cyclic_list(k)) {
      settled_array_[i] = 1;
    }
    // An array anchor resolves here only when it keeps its value.
    open_.mark_stuck(i);
    scans_.mark_stuck(i);
    pop();
  }

  // The cell at `i` settled: its value is stored and noted.
  void settle(uint32_t i, const CellKey& k, const std::optional<FormulaEntry>& entry, EvalOutcome& outcome) {
    open_.settle(i);
    scans_.settle(i);
    if (outcome.limited) {
      stopped_.add(k);
    } else if (!stopped_.empty()) {
      stopped_.remove(k);
    }
    settled_(k, outcome);
    const bool stale_listed = settle_staleness(state_, k, entry ? &*entry : nullptr, outcome, stale_);
    if (outcome.limited || stale_listed) lists_.limited.push_back(address_of(k));
    if (outcome.kind == EvalOutcome::Kind::Scalar) {
      note_first_value(model_.sheets, k, outcome.value, lists_);
      if (store_cell_value(model_.sheets, k, std::move(outcome.value), finger_)) {
        lists_.changed.push_back(address_of(k));
      }
    }
  }

  model::WorkbookModel& model_;
  const EngineState& state_;
  const Ordering& ordering_;
  const std::vector<CellKey>& pending_;
  const std::optional<double> now_;
  const std::shared_ptr<EvalBudget>& budget_;
  RangeCache* ranges_;
  RecalcLists& lists_;
  LimitedCells& stopped_;
  const StaleRun& stale_;
  absl::FunctionRef<void(const CellKey&, const EvalOutcome&)> settled_;
  CellKeySet* on_cycle_;
  PendingCells open_;
  std::vector<uint8_t> marks_;
  // By position: an array anchor off every loop, stuck only because it
  // cannot spill here, whose reads all settled. It waits on nothing: its
  // readers read what it comes to, as they would had it been a cell that
  // settles.
  std::vector<uint8_t> settled_array_;
  // Reads of big ranges that hold no pending cell may still go through the
  // cache, and so may searches down a column that then show the view the
  // pending cells their scans read; the others go cell by cell through it.
  const CellColumns pending_columns_;
  PendingScans scans_;
  uint64_t max_waste_ = 0;
  uint64_t wasted_ = 0;
  std::vector<uint32_t> stack_;
  // Cells come mostly in key order, each found past the one before.
  FormulaTable::Cursor near_;
  model::CellFinger finger_;
};

}  // namespace

// Component by component, precedents first, each cell in key order is
// evaluated on demand: an evaluation that reads a pending cell not yet
// resolved is thrown away, and that cell is evaluated first (a stack of
// them, as deep as the chain of values). A cell that needs one below it on
// the stack, or reads a cell that never resolves, never resolves either:
// its value depends on itself. So a lookup over a whole column that feeds
// the column it reads costs one evaluation per cell when each reads cells
// above it, and at most three when the order of the values runs otherwise.
std::vector<CellKey> resolve_pending(model::WorkbookModel& model, const EngineState& state,
                                     const Ordering& ordering, std::optional<double> now,
                                     const std::shared_ptr<EvalBudget>& budget, RangeCache* ranges,
                                     RecalcLists& lists, LimitedCells& stopped, const StaleRun& stale_run,
                                     absl::FunctionRef<void(const CellKey&, const EvalOutcome&)> settled,
                                     CellKeySet* on_cycle, const std::vector<CellKey>& held) {
  const std::vector<CellKey>& pending = ordering.pending;
  if (pending.empty()) return {};
  // The cells the view watches: the pending ones, then those held stuck,
  // numbered after them.
  std::vector<CellKey> with_held;
  if (!held.empty()) {
    with_held.reserve(pending.size() + held.size());
    with_held.insert(with_held.end(), pending.begin(), pending.end());
    with_held.insert(with_held.end(), held.begin(), held.end());
  }
  const std::vector<CellKey>& watched = held.empty() ? pending : with_held;
  std::optional<LimitedCells> marked_before;
  StaleRun stale = stale_run;
  unmark_stale(pending, stale, marked_before);
  PendingPass pass(model, state, ordering, watched, now, budget, ranges, lists, stopped, stale, settled, on_cycle);
  pass.resolve();
  return pass.unresolved();
}

}  // namespace cmx::formula
