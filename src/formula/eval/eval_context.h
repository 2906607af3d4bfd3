// EvalContext: the state of one formula cell's evaluation (where it stands,
// what it reads through, its budgets and counters, the name and binding
// stacks) and EvalBudget, the budget one recalculation shares across cells.
// Read evaluator.h next.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "formula/eval/eval_result.h"
#include "formula/text/answer_nodes.h"
#include "formula/text/expr.h"
#include "model/cell_finger.h"
#include "model/cell_source.h"
#include "model/workbook.h"

namespace cmx::formula {

class LimitedCells;
class ParseCache;
class RangeCache;

// Cells one formula reads: its references and ranges, each range as often
// as the formula reads it.
inline constexpr uint64_t kFormulaCellBudget = 1'100'000;
// Values one formula computes besides: the elements of the arrays it makes
// (sixteen of the largest size), and the work of lambdas and lifted calls.
// Apart from the reads, so that a formula may read its whole budget of
// cells and still compare or multiply them.
inline constexpr uint64_t kFormulaElementBudget = 16'777'216;
inline constexpr uint64_t kFormulaByteBudget = 67'108'864;
inline constexpr uint64_t kRecalcCellBudget = 10'000'000;
// What a recalculation's cell budget grows by per formula cell the workbook
// holds: a workbook of many formulas each reading a few thousand cells is
// ordinary work, and only the per-formula budget bounds a runaway one.
inline constexpr uint64_t kRecalcCellsPerFormula = 2'000;
inline constexpr uint64_t kRecalcByteBudget = 536'870'912;
// Texts hold fewer characters than this.
inline constexpr size_t kMaxTextChars = 32'768;
inline constexpr size_t kMaxNameDepth = 256;
inline constexpr size_t kMaxScopeBindings = 1'024;
inline constexpr uint64_t kMaxLambdaDepth = 64;
// Nested evaluator calls. Trees are at most 100 high, but defined names
// stack one tree on another 256 deep; this keeps that product off the
// thread's stack limit.
inline constexpr uint32_t kMaxEvalDepth = 4'096;
// The references one evaluation keeps of those it forms.
inline constexpr size_t kMaxFormedRanges = 64;
// The cells one evaluation keeps of those its lookups answered from; past
// them it counts as reading their ranges whole.
inline constexpr size_t kMaxAnsweredRanges = 16;

// The budget of one recalculation, shared by every cell it evaluates.
struct EvalBudget {
  uint64_t cells = kRecalcCellBudget;
  uint64_t bytes = kRecalcByteBudget;
  // A charge was refused: which cells stop then depends on which formulas
  // the recalculation ran, not only on the workbook.
  bool ran_out = false;
  // Cells held back for the formulas still to be evaluated, kRecalcCellsPerFormula
  // each, the one being evaluated included: a formula spends beyond its own
  // share only what stands above them, so that one family of costly
  // formulas cannot stop every formula after it.
  uint64_t reserved = 0;
  // Each formula's share of `reserved` (kRecalcCellsPerFormula).
  uint64_t per_formula = kRecalcCellsPerFormula;
};

// What `left` formulas still to be evaluated hold back, `per_formula` each.
inline uint64_t reserved_for(uint64_t left, uint64_t per_formula) {
  uint64_t held = 0;
  return __builtin_mul_overflow(left, per_formula, &held) ? UINT64_MAX : held;
}

// The shared budget of a recalculation in a workbook of `formula_cells`
// formula cells. Tests pass smaller budgets to run them out with less data.
inline EvalBudget workbook_budget(uint64_t formula_cells, uint64_t base = kRecalcCellBudget,
                                  uint64_t per_formula = kRecalcCellsPerFormula) {
  uint64_t extra = 0;
  if (__builtin_mul_overflow(formula_cells, per_formula, &extra)) extra = UINT64_MAX;
  uint64_t cells = 0;
  if (__builtin_add_overflow(base, extra, &cells)) cells = UINT64_MAX;
  return EvalBudget{cells, kRecalcByteBudget, false, 0, per_formula};
}

// A defined name as looked up from one sheet: the name lower-cased.
struct NameKey {
  uint32_t sheet = 0;
  std::string name;
  friend auto operator<=>(const NameKey&, const NameKey&) = default;
};

struct NameValue {
  model::CellValue value;
  bool met_unknown_call = false;
  bool met_clock_call = false;
};

// One live LET or lambda-parameter binding.
struct ScopeBinding {
  std::string name;  // as written where it was bound
  std::shared_ptr<const EvalResult> value;
  ExprPtr reference;  // the bound expression when it was a reference
};

// A range as the formula's budget paid for it.
struct PaidRange {
  uint32_t sheet = 0, row = 0, col = 0;
  uint64_t height = 0, width = 0;
  friend bool operator==(const PaidRange&, const PaidRange&) = default;
};

// Everything the contexts of one formula cell share with each other. A
// field added here is cleared by reset() too.
struct EvalShared {
  uint64_t cells_left = kFormulaCellBudget;
  uint64_t elements_left = kFormulaElementBudget;
  uint64_t bytes_left = kFormulaByteBudget;
  bool limited = false;
  uint64_t limit_hits = 0;     // saturating
  uint64_t unknown_calls = 0;  // saturating
  // NOW() and TODAY() asked with no clock given, saturating. Unlike an
  // unknown function, an error test around them does not take them back:
  // the date a reader would see is not an error.
  uint64_t clock_calls = 0;
  uint64_t budget_spent = 0;   // cells taken from the shared budget, saturating
  std::optional<uint64_t> random_state;
  std::vector<NameKey> name_stack;              // outermost first
  std::map<NameKey, NameValue> name_values;     // values already computed in this formula
  std::vector<ScopeBinding> scopes;             // innermost last
  uint64_t lambda_depth = 0;
  uint32_t eval_depth = 0;  // nested eval_scalar and eval_reference calls
  bool formed_reference = false;  // see note_formed_reference
  // A range of several cells stood for its one cell in the formula's row or
  // column: evaluated as an array the formula may mean something else.
  bool intersected = false;
  // A range of several cells was read whole as an operand that other
  // readers take one value of (an operator's, a lifted argument's) in a
  // plain formula: they would intersect it where this engine does not.
  bool read_whole = false;
  // The references formed, up to kMaxFormedRanges; past them, `formed_many`.
  std::vector<std::pair<uint32_t, model::CellRange>> formed_ranges;  // (sheet, cells)
  bool formed_many = false;
  // Ranges whose cells the formula's budget has paid for an index's answer:
  // asked again (an array of criteria or of lookup values), the index pays
  // only the work it does. Up to kMaxFormedRanges.
  std::vector<PaidRange> indexed_reads;
  // The formula's answer arguments (answer_nodes.h), empty when it has none;
  // the one whose lookup is reading it; whether one was read otherwise (its
  // range then counts whole); and the cells its lookups answered from.
  std::span<const AnswerNode> answer_nodes;
  const Expr* answer_scope = nullptr;
  bool answers_whole = false;
  std::vector<std::pair<uint32_t, model::CellRange>> answered;  // (sheet, cells)

  // As made, keeping the room its lists took: a recalculation evaluates
  // 10^5 cells in a row with one.
  void reset();
};

struct EvalContext {
  EvalContext() = default;
  explicit EvalContext(std::shared_ptr<EvalShared> with) : shared(std::move(with)) {}
  std::optional<double> now_serial;  // 1900-system serial of "now"
  std::optional<uint64_t> random_seed;
  const model::CellSource* source = nullptr;  // borrowed
  std::shared_ptr<EvalShared> shared = std::make_shared<EvalShared>();
  std::shared_ptr<EvalBudget> shared_budget;  // absent: unbounded
  const ParseCache* parse_cache = nullptr;    // borrowed; absent parses directly
  std::optional<model::CellRef> current_cell;
  uint32_t sheet = 0;
  model::DateSystem date_system = model::DateSystem::V1900;
  // How far the cell stands from the one its shared tree was parsed at:
  // the tree's relative references move by it.
  int32_t shift_rows = 0;
  int32_t shift_cols = 0;
  // The recalculation's copy of big ranges, borrowed; absent outside a
  // recalculation's ordered evaluation (and in its passes over cycles, whose
  // view must see every read).
  RangeCache* range_cache = nullptr;
  // A plain formula cell as workbooks store it: a range where one value is
  // wanted stands for its cell in the formula's own row or column.
  bool implicit_intersection = false;
  // When set, the workbook and sheet of the formula cell.
  const model::WorkbookModel* formula_book = nullptr;
  // The tree's sheet slots were filled from this workbook's sheets
  // (sheet_slots.h).
  bool sheets_settled = false;
  uint32_t formula_sheet = 0;
  // Set while a function reads a list argument that is no reference:
  // inside it a range where one value is wanted (an operator's operand, a
  // lifted argument) intersects as well, as stored workbooks were
  // calculated; functions that take arrays read theirs whole.
  bool intersect_in_lists = false;
  // How many operands that want one value each (an operator's, a lifted
  // argument's) the evaluation is inside; see EvalShared::read_whole.
  uint32_t value_operands = 0;
  // Inside a function that reads every argument as an array in any reader
  // (SUMPRODUCT): no range read there counts as read_whole.
  bool arrays_forced = false;
  // The cells a budget stopped, borrowed: a formula that reaches one through
  // a reference it forms while evaluating (INDIRECT, OFFSET, a name) is not
  // calculated either.
  const LimitedCells* stopped = nullptr;
  // The recalculation's finger over the model, borrowed, and the source that
  // reads through it: while `source` is that one, cell reads may walk the
  // finger themselves (a view put in its place is read through).
  model::CellFinger* finger = nullptr;
  const model::CellSource* finger_source = nullptr;
};

// The finger reads may take instead of asking the source, or null.
inline model::CellFinger* reads_finger(const EvalContext& ctx) {
  return ctx.finger != nullptr && ctx.finger_source == ctx.source ? ctx.finger : nullptr;
}

// Sets intersect_in_lists for as long as it lives, then restores it.
class ListArgumentScope {
 public:
  ListArgumentScope(EvalContext& ctx, bool on) : ctx_(ctx), saved_(ctx.intersect_in_lists) {
    ctx.intersect_in_lists = on;
  }
  ~ListArgumentScope() { ctx_.intersect_in_lists = saved_; }
  ListArgumentScope(const ListArgumentScope&) = delete;
  ListArgumentScope& operator=(const ListArgumentScope&) = delete;

 private:
  EvalContext& ctx_;
  bool saved_;
};

// For as long as it lives: one value operand more (`operand`), or none, for
// a function's own arguments, which it reads as it decides.
class ValueOperandScope {
 public:
  ValueOperandScope(EvalContext& ctx, bool operand) : ctx_(ctx), saved_(ctx.value_operands) {
    ctx.value_operands = operand ? saved_ + 1 : 0;
  }
  ~ValueOperandScope() { ctx_.value_operands = saved_; }
  ValueOperandScope(const ValueOperandScope&) = delete;
  ValueOperandScope& operator=(const ValueOperandScope&) = delete;

 private:
  EvalContext& ctx_;
  uint32_t saved_;
};

// A fresh context for the formula at (sheet, cell), reading through `source`.
// Inline: a recalculation makes one a formula.
inline EvalContext new_context(const model::CellSource& source, uint32_t sheet,
                               std::optional<model::CellRef> cell, std::optional<double> now_serial,
                               std::shared_ptr<EvalBudget> budget, const ParseCache* parse_cache,
                               model::DateSystem date_system, std::shared_ptr<EvalShared> shared = nullptr) {
  EvalContext ctx = shared ? EvalContext(std::move(shared)) : EvalContext();
  ctx.now_serial = now_serial;
  ctx.source = &source;
  ctx.shared_budget = std::move(budget);
  ctx.parse_cache = parse_cache;
  if (cell) ctx.current_cell = model::CellRef{cell->row, cell->col, false, false};
  ctx.sheet = sheet;
  ctx.date_system = date_system;
  return ctx;
}

// The same context standing on another sheet, for a tree of its own (no
// shift); every shared part is shared.
EvalContext clone_for_sheet(const EvalContext& ctx, uint32_t sheet);

// Budget tests, made before the work they pay for. A refused charge
// subtracts nothing, marks the context limited and returns false; the
// caller's result is then "#NUM!".
[[nodiscard]] bool charge_cells(EvalContext& ctx, uint64_t n);
// The same for n values computed (array elements, lambda and lifted work):
// the formula's element budget and the shared budget's cells.
// n cells at once, only when the budgets can pay them all; otherwise
// nothing is charged or marked. Paid, it leaves the budgets as n charges
// of one cell each would.
[[nodiscard]] bool charge_cells_whole(EvalContext& ctx, uint64_t n);
[[nodiscard]] bool charge_elements(EvalContext& ctx, uint64_t n);
[[nodiscard]] bool charge_bytes(EvalContext& ctx, uint64_t n);
void mark_limited(EvalContext& ctx);
// The cells the formula may take from the shared budget now (all of them
// without one): what stands above the budget's reserve, or what is left of
// the formula's own share, whichever is more.
uint64_t shared_room(const EvalContext& ctx);
// Takes n cells (no more than shared_room) from the shared budget.
void spend_shared(EvalContext& ctx, uint64_t n);

// Reads the range cache answers. The formula's own budget pays what reading
// the cells one by one pays (`cells`, all at once, and `elements`, the
// values that evaluation would compute); the shared budget pays the work the
// cache did (`work`, at least 1 and at most `cells` and `elements`), which
// it knows only after doing it. can_pay_cells comes before the work,
// pay_cells after it; each refusal marks the context limited and subtracts
// nothing.
[[nodiscard]] bool can_pay_cells(EvalContext& ctx, uint64_t cells, uint64_t elements = 0);
[[nodiscard]] bool pay_cells(EvalContext& ctx, uint64_t cells, uint64_t work, uint64_t elements = 0);
// The same for `probes` cells read one at a time: when the formula's budget
// cannot pay them all, it is spent as the reads one by one would spend it
// before the refusal.
[[nodiscard]] bool pay_probes(EvalContext& ctx, uint64_t probes, uint64_t work);
void count_unknown_call(EvalContext& ctx);
void count_clock_call(EvalContext& ctx);

// An index's answer over `ranges`, whose scan cell by cell reads `cells`:
// the formula's budget pays those cells the first time the formula asks
// over these ranges, and later only the work the index does (as the
// shared budget always does). due() is what can_pay_cells checks first.
class IndexedCharge {
 public:
  IndexedCharge(EvalContext& ctx, std::vector<PaidRange> ranges);
  uint64_t due(uint64_t cells) const { return repeat_ ? 0 : cells; }
  // pay_cells, or with `probes` pay_probes, for the first answer.
  [[nodiscard]] bool pay(uint64_t cells, uint64_t work, bool probes = false);

 private:
  EvalContext& ctx_;
  std::vector<PaidRange> ranges_;
  bool repeat_ = false;
};

// The next draw of the formula's random sequence, in [0, 1).
double random_draw(EvalContext& ctx);

// Saturating increment of a counter.
inline void bump(uint64_t& counter) {
  if (counter != UINT64_MAX) ++counter;
}

}  // namespace cmx::formula
