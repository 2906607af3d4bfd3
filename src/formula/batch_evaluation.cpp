// Evaluating the formulas of a batch side by side, each against a copy of the shared budget.
#include "formula/batch_evaluation.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "formula/range_cache.h"
#include "model/store_journal.h"

namespace cmx::formula {
namespace {

// Past this many cells a range may go through the range cache (lookups
// from the fewest), which one recalculation shares among its formulas.
constexpr uint64_t kSmallRangeCells = kMinCachedLookupCells;

uint64_t range_cells(const model::CellRange& r) {
  return (uint64_t{r.end.row > r.start.row ? r.end.row - r.start.row : r.start.row - r.end.row} + 1) *
         (uint64_t{r.end.col > r.start.col ? r.end.col - r.start.col : r.start.col - r.end.col} + 1);
}

bool calls_builtin(const node::Call& call, Builtin builtin) { return call.id == static_cast<BuiltinId>(builtin); }

// Whether a tree, at any cell of its shape, reads only ranges too small for
// the range cache, each of one size wherever it stands, and calls nothing
// that forms references, reads a clock or a name, or shares state across
// formulas: its evaluation then depends on the cells it reads alone, and
// may run beside others'.
bool goes_beside(const Expr& expr) {
  switch (expr.kind()) {
    case Expr::Kind::Number:
    case Expr::Kind::Literal:
    case Expr::Kind::Text:
    case Expr::Kind::Bool:
    case Expr::Kind::Error:
    case Expr::Kind::Ref:
      return true;
    case Expr::Kind::Range: {
      const model::CellRange& r = expr.as<node::Range>().range;
      // A range fixed at one end and moving at the other grows with the cell.
      return range_cells(r) < kSmallRangeCells && r.start.abs_row == r.end.abs_row &&
             r.start.abs_col == r.end.abs_col;
    }
    case Expr::Kind::ColumnRange:
    case Expr::Kind::RowRange:
    case Expr::Kind::TableRef:
    case Expr::Kind::Name:
    case Expr::Kind::RangeOp:
      return false;
    case Expr::Kind::Array:
      return std::ranges::all_of(expr.as<node::Array>().elements, [](const ExprPtr& e) { return goes_beside(*e); });
    case Expr::Kind::Unary:
      return goes_beside(*expr.as<node::Unary>().operand);
    case Expr::Kind::Percent:
      return goes_beside(*expr.as<node::Percent>().operand);
    case Expr::Kind::Binary: {
      std::vector<const node::Binary*> chain;
      if (!goes_beside(binary_chain(expr.as<node::Binary>(), chain))) return false;
      return std::ranges::all_of(chain, [](const node::Binary* link) { return goes_beside(*link->right); });
    }
    case Expr::Kind::Call: {
      const auto& call = expr.as<node::Call>();
      if (call.id == kNotBuiltin) return false;
      for (Builtin b : {Builtin::Indirect, Builtin::Offset, Builtin::Now, Builtin::Today, Builtin::RandBetween,
                        Builtin::SumProduct}) {
        if (calls_builtin(call, b)) return false;
      }
      return std::ranges::all_of(call.args, [](const ExprPtr& e) { return goes_beside(*e); });
    }
  }
  return false;
}

}  // namespace

BatchEvaluator::BatchEvaluator(model::WorkbookModel& model, const EngineState& state, std::optional<double> now,
                               uint64_t cached_from)
    : model_(model), state_(state), now_(now), crew_(base::worker_threads()) {
  const bool cache_as_usual = cached_from >= kSmallRangeCells;
  active_ = crew_.threads() >= kSideBySideThreads && cache_as_usual;
  ahead_ = crew_.threads() < kSideBySideThreads && cache_as_usual;
}

bool BatchEvaluator::eligible(const CellKey& k, const FormulaEntry& entry) {
  if (entry.shape == nullptr) return false;
  uint8_t& beside = entry.shape->beside;
  if (beside == 0) beside = goes_beside(*entry.shape->tree) ? 1 : 2;
  if (beside != 1) return false;
  // An array formula spills, which writes other cells.
  if (k.sheet >= model_.sheets.size()) return false;
  const auto& arrays = model_.sheets[k.sheet].array_ranges;
  return arrays.empty() || !arrays.contains(model::CellKey{k.row, k.col});
}

bool BatchEvaluator::evaluate(const Ordering& placed, uint32_t from, uint32_t to, const EvalBudget& budget,
                              std::vector<BatchOutcome>& out) {
  std::vector<uint32_t> picked;
  picked.reserve(to - from);
  for (uint32_t i = from; i < to; ++i) {
    if (eligible(placed.order[i], placed.entries[i])) picked.push_back(i);
  }
  // Too few for a second thread: in order they cost less than held aside.
  if (picked.size() < 2 * batch_thread_formulas) return false;
  out.clear();
  out.resize(to - from);
  // Only formulas of the batch store into it while it is taken in order.
  const bool whole = picked.size() == out.size();
  // A preview journals its stores on this thread: those wait for the order.
  const bool store = whole && !model::StoreJournal::journaling(model_.sheets);
  // A thread for each share of formulas that outweighs waking it.
  const auto threads =
      static_cast<unsigned>(std::clamp<size_t>(picked.size() / batch_thread_formulas, 1, crew_.threads()));
  // Enough pieces that threads finishing early take more.
  const size_t piece = std::max<size_t>(16, picked.size() / (size_t{threads} * 8));
  const size_t pieces = (picked.size() + piece - 1) / piece;
  const uint64_t formulas = placed.order.size();
  crew_.run(pieces, threads, [&](size_t at) {
    model::CellFinger finger(model_.sheets);
    finger.use_grid(grid_);
    FingerSource source(model_, finger);
    auto copy = std::make_shared<EvalBudget>();
    for (size_t p = at * piece; p < std::min(picked.size(), (at + 1) * piece); ++p) {
      const uint32_t i = picked[p];
      // As in order: what the formulas still to come need is held back.
      const uint64_t left = formulas - i;
      *copy = EvalBudget{budget.cells, budget.bytes, false, reserved_for(left, budget.per_formula),
                         budget.per_formula};
      BatchOutcome& o = out[i - from];
      evaluate_formula_cell_into(o.outcome, source, model_, placed.order[i], placed.entries[i], now_, copy, state_,
                                 nullptr, nullptr, &finger);
      o.cells = budget.cells - copy->cells;
      o.bytes = budget.bytes - copy->bytes;
      o.ran_out = copy->ran_out;
      o.evaluated = true;
      if (whole) o.cell = finger.find(placed.order[i].sheet, model::CellKey{placed.order[i].row, placed.order[i].col});
      // A formula cell keeps its record whatever its value: the store
      // writes in place, as it would in order.
      if (store && o.cell != nullptr && o.outcome.kind == EvalOutcome::Kind::Scalar && !o.outcome.limited) {
        o.before = std::exchange(o.cell->value, std::move(o.outcome.value));
        o.stored = true;
      }
    }
  });
  return true;
}

uint32_t BatchEvaluator::ahead_stretch(const Ordering& placed, uint32_t from) {
  uint32_t to = from;
  while (to < placed.order.size() && eligible(placed.order[to], placed.entries[to]) &&
         placed.entries[to].shape->answer_nodes.empty()) {
    ++to;
  }
  return to;
}

bool BatchEvaluator::evaluate_ahead(const Ordering& placed, uint32_t from, uint32_t to, const EvalBudget& budget,
                                    std::vector<AheadOutcome>& out) {
  out.assign(to - from, AheadOutcome{});
  // The stretch's places, key by key: the ordering's own when it is all of
  // it.
  std::vector<uint32_t> by_key;
  if (from == 0 && to == placed.order.size() && !placed.positions_by_key.empty()) {
    by_key = placed.positions_by_key;
  } else {
    by_key.resize(to - from);
    for (uint32_t x = 0; x < by_key.size(); ++x) by_key[x] = from + x;
    if (!placed.positions_by_key.empty()) {
      std::sort(by_key.begin(), by_key.end(), [&](uint32_t a, uint32_t b) { return placed.order[a] < placed.order[b]; });
    }
  }
  std::vector<std::pair<model::SheetCell*, model::CellValue>> before;
  before.reserve(by_key.size());
  model::CellFinger finger(model_.sheets);
  finger.use_grid(grid_);
  FingerSource source(model_, finger);
  auto copy = std::make_shared<EvalBudget>();
  uint64_t cells = 0;
  uint64_t bytes = 0;
  bool stood = true;
  const uint64_t formulas = placed.order.size();
  for (const uint32_t i : by_key) {
    const uint32_t x = i - from;
    const CellKey& k = placed.order[i];
    const uint64_t left = formulas - i;
    *copy = EvalBudget{budget.cells, budget.bytes, false, reserved_for(left, budget.per_formula),
                       budget.per_formula};
    EvalOutcome outcome =
        evaluate_formula_cell(source, model_, k, placed.entries[i], now_, copy, state_, nullptr, nullptr, &finger);
    const uint64_t spent = budget.cells - copy->cells;
    if (outcome.kind != EvalOutcome::Kind::Scalar || outcome.limited || copy->ran_out ||
        spent >= budget.per_formula) {
      stood = false;
      break;
    }
    model::SheetCell* cell = finger.find(k.sheet, model::CellKey{k.row, k.col});
    if (cell == nullptr) {
      stood = false;
      break;
    }
    cells += spent;
    bytes += budget.bytes - copy->bytes;
    before.emplace_back(cell, std::exchange(cell->value, std::move(outcome.value)));
    out[x] = AheadOutcome{static_cast<uint32_t>(spent), static_cast<uint32_t>(budget.bytes - copy->bytes),
                          !(before.back().second == cell->value)};
  }
  // Each took less than its share, and after the ones before it in the
  // order there is more left than it took: every charge it made is paid
  // in its turn too.
  if (stood && cells < budget.cells && bytes <= budget.bytes) return true;
  for (auto it = before.rbegin(); it != before.rend(); ++it) it->first->value = std::move(it->second);
  return false;
}

void BatchEvaluator::unstore(BatchOutcome& beside) {
  if (!beside.stored) return;
  beside.cell->value = std::move(beside.before);
  beside.stored = false;
}

bool BatchEvaluator::stands(const BatchOutcome& beside, const EvalBudget& budget) {
  // Within its own share of the per-formula reserve and what the budget
  // holds, every charge it made is paid in order too, whatever stands
  // above the reserve.
  return beside.evaluated && !beside.ran_out && !beside.outcome.limited &&
         beside.cells < budget.per_formula && beside.cells < budget.cells && beside.bytes <= budget.bytes;
}

}  // namespace cmx::formula
