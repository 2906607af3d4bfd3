// Budgets, counters and the random generator of an evaluation context.
#include "formula/eval/eval_context.h"

#include <algorithm>
#include <atomic>

namespace cmx::formula {
namespace {

// Successive formulas start their random sequences from different states.
std::atomic<uint64_t> g_random_counter{0};
// Being odd, the step takes the counter through all 2^64 states before one repeats.
constexpr uint64_t kCounterStep = 0x2545F4914F6CDD1DULL;

// Tests both budgets before taking from either, so a refusal leaves both untouched. Cells are
// measured against shared_room, which respects the reserve, while bytes are compared with the
// plain remainder. Only a shortage in the shared budget sets ran_out; the formula's own shortage
// just marks it limited.
bool charge(EvalContext& ctx, uint64_t& own_left, uint64_t EvalBudget::*shared_left, uint64_t n) {
  if (own_left < n) {
    mark_limited(ctx);
    return false;
  }
  const bool cells = shared_left == &EvalBudget::cells;
  if (ctx.shared_budget && (cells ? shared_room(ctx) : (*ctx.shared_budget).*shared_left) < n) {
    ctx.shared_budget->ran_out = true;
    mark_limited(ctx);
    return false;
  }
  if (cells) {
    spend_shared(ctx, n);
  } else if (ctx.shared_budget) {
    (*ctx.shared_budget).*shared_left -= n;
  }
  own_left -= n;
  return true;
}

}  // namespace

void EvalShared::reset() {
  cells_left = kFormulaCellBudget;
  elements_left = kFormulaElementBudget;
  bytes_left = kFormulaByteBudget;
  limited = false;
  limit_hits = 0;
  unknown_calls = 0;
  clock_calls = 0;
  budget_spent = 0;
  // Left in place, this would make the next formula continue the last one's sequence instead of
  // starting from its seed or the counter.
  random_state.reset();
  name_stack.clear();
  name_values.clear();
  scopes.clear();
  lambda_depth = 0;
  eval_depth = 0;
  formed_reference = false;
  intersected = false;
  read_whole = false;
  formed_ranges.clear();
  formed_many = false;
  indexed_reads.clear();
  answer_nodes = {};
  answer_scope = nullptr;
  answers_whole = false;
  answered.clear();
}

EvalContext clone_for_sheet(const EvalContext& ctx, uint32_t sheet) {
  EvalContext clone = ctx;  // shared_ptr members share, plain ones copy
  clone.sheet = sheet;
  clone.shift_rows = 0;
  clone.shift_cols = 0;
  return clone;
}

bool charge_cells(EvalContext& ctx, uint64_t n) {
  return charge(ctx, ctx.shared->cells_left, &EvalBudget::cells, n);
}

bool charge_cells_whole(EvalContext& ctx, uint64_t n) {
  // The room left falls by at most one a cell paid, so room for n now is
  // room for each of n charges one by one.
  if (ctx.shared->cells_left < n || shared_room(ctx) < n) return false;
  spend_shared(ctx, n);
  ctx.shared->cells_left -= n;
  return true;
}

bool charge_elements(EvalContext& ctx, uint64_t n) {
  return charge(ctx, ctx.shared->elements_left, &EvalBudget::cells, n);
}

bool charge_bytes(EvalContext& ctx, uint64_t n) {
  return charge(ctx, ctx.shared->bytes_left, &EvalBudget::bytes, n);
}

// With 10,000 cells left, 9,000 reserved, a share of 2,000 and 500 already spent, 1,000 stand
// above the reserve and 1,500 remain of the share, so the room is 1,500. The share is capped by
// the cells really left.
uint64_t shared_room(const EvalContext& ctx) {
  const EvalBudget* budget = ctx.shared_budget.get();
  if (budget == nullptr) return UINT64_MAX;
  const uint64_t above = budget->cells > budget->reserved ? budget->cells - budget->reserved : 0;
  const uint64_t spent = ctx.shared->budget_spent;
  const uint64_t share = spent < budget->per_formula ? budget->per_formula - spent : 0;
  return std::max(above, std::min(share, budget->cells));
}

void spend_shared(EvalContext& ctx, uint64_t n) {
  // The cap keeps the unsigned remainder from wrapping below zero. The formula's spending is
  // counted even without a shared budget.
  if (ctx.shared_budget) ctx.shared_budget->cells -= std::min(n, ctx.shared_budget->cells);
  uint64_t& spent = ctx.shared->budget_spent;
  spent = spent > UINT64_MAX - n ? UINT64_MAX : spent + n;
}

bool can_pay_cells(EvalContext& ctx, uint64_t cells, uint64_t elements) {
  // The work is not known yet, so any shared room at all passes here; pay_cells makes the exact
  // test afterwards and may still refuse.
  if (ctx.shared->cells_left >= cells && ctx.shared->elements_left >= elements && shared_room(ctx) > 0) {
    return true;
  }
  if (ctx.shared_budget && shared_room(ctx) == 0) ctx.shared_budget->ran_out = true;
  mark_limited(ctx);
  return false;
}

bool pay_cells(EvalContext& ctx, uint64_t cells, uint64_t work, uint64_t elements) {
  // Never more than the reads one by one pay: building a copy or an index
  // may cost a few passes over the range, and must not make a formula run
  // out where reading it cell by cell would not. Each copy is made once per
  // recalculation, so what the cap leaves unpaid is bounded by the cells
  // the sheets hold.
  const uint64_t general = elements > UINT64_MAX - cells ? UINT64_MAX : cells + elements;
  // For 100 cells and no elements, work of 250 is charged as 100 and work of 0 as 1. The inner max
  // keeps the upper bound from falling below the lower one when both counts are 0, which
  // std::clamp requires.
  work = std::clamp<uint64_t>(work, 1, std::max<uint64_t>(general, 1));
  const bool short_shared = shared_room(ctx) < work;
  if (ctx.shared->cells_left < cells || ctx.shared->elements_left < elements || short_shared) {
    // Unlike in charge, a shared shortage is recorded even when the formula's own budget falls
    // short too.
    if (ctx.shared_budget && short_shared) ctx.shared_budget->ran_out = true;
    mark_limited(ctx);
    return false;
  }
  spend_shared(ctx, work);
  ctx.shared->cells_left -= cells;
  ctx.shared->elements_left -= elements;
  return true;
}

bool pay_probes(EvalContext& ctx, uint64_t probes, uint64_t work) {
  if (ctx.shared->cells_left < probes) {
    // With 30 cells left, 50 probes and ample shared room, 30 are spent from both budgets before
    // the refusal.
    uint64_t spent = std::min(ctx.shared->cells_left, shared_room(ctx));
    spend_shared(ctx, spent);
    ctx.shared->cells_left -= spent;
    mark_limited(ctx);
    return false;
  }
  return pay_cells(ctx, probes, work);
}

IndexedCharge::IndexedCharge(EvalContext& ctx, std::vector<PaidRange> ranges)
    : ctx_(ctx), ranges_(std::move(ranges)) {
  const std::vector<PaidRange>& paid = ctx.shared->indexed_reads;
  // One unpaid range is enough to make the whole answer a first one. The empty test is needed
  // because all_of holds for an empty list. This is settled at construction, so a later payment
  // does not change it for this object.
  repeat_ = !ranges_.empty() && std::all_of(ranges_.begin(), ranges_.end(), [&](const PaidRange& r) {
    return std::find(paid.begin(), paid.end(), r) != paid.end();
  });
}

bool IndexedCharge::pay(uint64_t cells, uint64_t work, bool probes) {
  if (repeat_) {
    // A repeat over 1,000 cells that took 12 steps of work costs 12 in both budgets.
    const uint64_t spent = std::clamp<uint64_t>(work, 1, std::max<uint64_t>(cells, 1));
    return pay_cells(ctx_, spent, spent);
  }
  if (!(probes ? pay_probes(ctx_, cells, work) : pay_cells(ctx_, cells, work))) return false;
  std::vector<PaidRange>& paid = ctx_.shared->indexed_reads;
  for (const PaidRange& r : ranges_) {
    // Ranges left out once the list is full are charged in full again when next asked for.
    if (paid.size() >= kMaxFormedRanges) break;
    if (std::find(paid.begin(), paid.end(), r) == paid.end()) paid.push_back(r);
  }
  return true;
}

void mark_limited(EvalContext& ctx) {
  ctx.shared->limited = true;
  bump(ctx.shared->limit_hits);
}

void count_unknown_call(EvalContext& ctx) { bump(ctx.shared->unknown_calls); }
void count_clock_call(EvalContext& ctx) { bump(ctx.shared->clock_calls); }

// The state lives in the shared part, so cloned contexts draw from one sequence, and a given seed
// yields the same draws each time. The stored state only advances by a fixed step; the mixing
// below shapes the returned value alone.
double random_draw(EvalContext& ctx) {
  uint64_t state = 0;
  if (ctx.shared->random_state) {
    state = *ctx.shared->random_state;
  } else if (ctx.random_seed) {
    state = *ctx.random_seed;
  } else {
    // Relaxed order is enough, since the atomic add alone gives concurrent formulas different
    // starting states.
    state = g_random_counter.fetch_add(kCounterStep, std::memory_order_relaxed);
  }
  state += 0x9E3779B97F4A7C15ULL;
  ctx.shared->random_state = state;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z = z ^ (z >> 31);
  // The top 53 bits fit a double exactly, so the largest draw is 1 - 2^-53 and rounding cannot
  // reach 1.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

}  // namespace cmx::formula
