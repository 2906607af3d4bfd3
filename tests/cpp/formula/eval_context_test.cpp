// Evaluation contexts: charges and their refusal, limits shared by clones
// and by the formulas of one recalculation, and the random sequence.
#include <gtest/gtest.h>

#include <string>

#include "eval_harness.h"

namespace cmx::formula {
namespace {

using namespace testing;

TEST(EvalContext, NewContextDefaults) {
  Workbook wb;
  wb.now = 45000.5;
  EvalContext ctx = wb.context(0, "$B$3");
  EXPECT_EQ(ctx.shared->cells_left, 1'100'000u);
  EXPECT_EQ(ctx.shared->elements_left, 16'777'216u);
  EXPECT_EQ(ctx.shared->bytes_left, 67'108'864u);
  EXPECT_FALSE(ctx.shared->limited);
  EXPECT_EQ(ctx.shared->limit_hits, 0u);
  EXPECT_EQ(ctx.shared->unknown_calls, 0u);
  EXPECT_EQ(ctx.now_serial, 45000.5);
  ASSERT_TRUE(ctx.current_cell.has_value());
  EXPECT_EQ(*ctx.current_cell, (model::CellRef{2, 1, false, false}));  // flags dropped
  EXPECT_EQ(EvalBudget{}.cells, 10'000'000u);
  EXPECT_EQ(EvalBudget{}.bytes, 536'870'912u);
}

TEST(EvalContext, ASharedPartResetIsOneMadeAfresh) {
  const ExprPtr number = make_expr(node::Number{1});
  EvalShared used;
  used.cells_left = 3;
  used.bytes_left = 4;
  used.limited = true;
  used.limit_hits = 5;
  used.unknown_calls = 6;
  used.budget_spent = 7;
  used.random_state = 8;
  used.name_stack.push_back(NameKey{0, "n"});
  used.name_values[NameKey{0, "n"}] = NameValue{};
  used.scopes.push_back(ScopeBinding{"x", nullptr, nullptr});
  used.lambda_depth = 2;
  used.eval_depth = 9;
  used.formed_reference = true;
  used.intersected = true;
  used.read_whole = true;
  used.formed_ranges.emplace_back(1, model::CellRange{});
  used.formed_many = true;
  used.indexed_reads.push_back(PaidRange{});
  const AnswerNode answer{number.get(), AnswerPart::Whole};
  used.answer_nodes = std::span<const AnswerNode>(&answer, 1);
  used.answer_scope = number.get();
  used.answers_whole = true;
  used.answered.emplace_back(1, model::CellRange{});
  used.reset();
  const EvalShared fresh;
  EXPECT_EQ(used.cells_left, fresh.cells_left);
  EXPECT_EQ(used.bytes_left, fresh.bytes_left);
  EXPECT_FALSE(used.limited);
  EXPECT_EQ(used.limit_hits, 0u);
  EXPECT_EQ(used.unknown_calls, 0u);
  EXPECT_EQ(used.budget_spent, 0u);
  EXPECT_FALSE(used.random_state.has_value());
  EXPECT_TRUE(used.name_stack.empty());
  EXPECT_TRUE(used.name_values.empty());
  EXPECT_TRUE(used.scopes.empty());
  EXPECT_EQ(used.lambda_depth, 0u);
  EXPECT_EQ(used.eval_depth, 0u);
  EXPECT_FALSE(used.formed_reference || used.intersected || used.read_whole || used.formed_many);
  EXPECT_TRUE(used.formed_ranges.empty());
  EXPECT_TRUE(used.indexed_reads.empty());
  EXPECT_TRUE(used.answer_nodes.empty());
  EXPECT_EQ(used.answer_scope, nullptr);
  EXPECT_FALSE(used.answers_whole);
  EXPECT_TRUE(used.answered.empty());
}

TEST(EvalContext, RefusedChargeSubtractsNothing) {
  Workbook wb;
  EvalContext ctx = wb.context();
  ctx.shared->cells_left = 10;
  EXPECT_FALSE(charge_cells(ctx, 11));
  EXPECT_TRUE(ctx.shared->limited);
  EXPECT_EQ(ctx.shared->limit_hits, 1u);
  EXPECT_EQ(ctx.shared->cells_left, 10u);
  EXPECT_EQ(wb.budget->cells, kRecalcCellBudget);
  // A later, smaller charge still succeeds; the flag stays.
  EXPECT_TRUE(charge_cells(ctx, 10));
  EXPECT_EQ(ctx.shared->cells_left, 0u);
  EXPECT_EQ(wb.budget->cells, kRecalcCellBudget - 10);
  EXPECT_TRUE(ctx.shared->limited);

  // The shared budget refuses on its own; the formula's own is untouched.
  wb.budget->bytes = 5;
  const uint64_t own = ctx.shared->bytes_left;
  EXPECT_FALSE(charge_bytes(ctx, 6));
  EXPECT_EQ(ctx.shared->bytes_left, own);
  EXPECT_EQ(wb.budget->bytes, 5u);
  EXPECT_EQ(ctx.shared->limit_hits, 2u);
  EXPECT_TRUE(charge_bytes(ctx, 5));
  EXPECT_EQ(wb.budget->bytes, 0u);

  // Computed elements have a budget of their own beside the reads and
  // take from the shared budget's cells.
  EvalContext computes = wb.context();
  const uint64_t shared_before = wb.budget->cells;
  computes.shared->elements_left = 7;
  EXPECT_FALSE(charge_elements(computes, 8));
  EXPECT_EQ(computes.shared->elements_left, 7u);
  EXPECT_EQ(wb.budget->cells, shared_before);
  EXPECT_TRUE(charge_elements(computes, 7));
  EXPECT_EQ(computes.shared->elements_left, 0u);
  EXPECT_EQ(computes.shared->cells_left, kFormulaCellBudget);
  EXPECT_EQ(wb.budget->cells, shared_before - 7);
  EXPECT_TRUE(charge_cells(computes, 3));
  EXPECT_EQ(computes.shared->cells_left, kFormulaCellBudget - 3);

  // Counters saturate.
  ctx.shared->limit_hits = UINT64_MAX;
  mark_limited(ctx);
  EXPECT_EQ(ctx.shared->limit_hits, UINT64_MAX);
}

TEST(EvalContext, ClonesShareEverySharedPart) {
  Workbook wb(2);
  EvalContext ctx = wb.context(0, "C7");
  EvalContext clone = clone_for_sheet(ctx, 1);
  EXPECT_EQ(clone.sheet, 1u);
  EXPECT_EQ(clone.current_cell, ctx.current_cell);
  ASSERT_TRUE(charge_cells(clone, 5));
  mark_limited(clone);
  EXPECT_EQ(ctx.shared->cells_left, kFormulaCellBudget - 5);
  EXPECT_TRUE(ctx.shared->limited);
  EXPECT_EQ(ctx.shared->limit_hits, 1u);
  random_draw(clone);
  EXPECT_EQ(ctx.shared->random_state, clone.shared->random_state);
}

TEST(EvalContext, RangeOverEveryBudgetReadsNothing) {
  Workbook wb;
  wb.set(0, "A1", num(1));
  EvalContext ctx = wb.context();
  SheetRange all{0, {}, kGridRows, kGridCols};
  auto read = read_range_values(all, ctx);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), CellErrorCode::Num);
  EXPECT_TRUE(ctx.shared->limited);
  EXPECT_EQ(ctx.shared->cells_left, kFormulaCellBudget);
  // A product past 64 bits is exhausted too.
  SheetRange huge{0, {}, UINT64_MAX / 2, 3};
  EXPECT_FALSE(read_range_values(huge, ctx).has_value());
  EXPECT_EQ(ctx.shared->limit_hits, 2u);
}

TEST(EvalContext, ManySingleReadsExhaustTheFormulaBudget) {
  Workbook wb;
  wb.set(0, "A1", num(7));
  EvalContext ctx = wb.context();
  auto tree = parse_formula("A1").value();
  // 1,100,000 reads succeed, the next one is refused.
  for (uint64_t i = 0; i < kFormulaCellBudget; ++i) {
    CellValue v = eval_scalar(*tree, ctx);
    if (!v.is_number()) FAIL() << "read " << i << " gave " << show(v);
  }
  EXPECT_FALSE(ctx.shared->limited);
  EXPECT_TRUE(same_value(eval_scalar(*tree, ctx), err(CellErrorCode::Num)));
  EXPECT_TRUE(ctx.shared->limited);
  EXPECT_EQ(ctx.shared->limit_hits, 1u);
}

TEST(EvalContext, FormulasShareTheRecalculationBudget) {
  // Each formula reads 6,000,000 cells in total would exceed its own budget,
  // so the shared budget is spent by several formulas of 1,000,000 cells
  // each: the first ten fit, the eleventh is refused without reading.
  Workbook wb;
  wb.set(0, "A1000000", num(2));
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EvalContext ctx = wb.context();
    EXPECT_TRUE(same_value(wb.eval("SUM(A1:A1000000)", ctx), num(2)));
    EXPECT_FALSE(ctx.shared->limited);
    EXPECT_EQ(ctx.shared->cells_left, kFormulaCellBudget - 1'000'000);
  }
  EXPECT_EQ(wb.budget->cells, 0u);
  EvalContext last = wb.context();
  EXPECT_TRUE(same_value(wb.eval("SUM(A1:A1000000)", last), err(CellErrorCode::Num)));
  EXPECT_TRUE(last.shared->limited);
  EXPECT_EQ(last.shared->cells_left, kFormulaCellBudget);
  // A formula without reads is unaffected.
  EvalContext other = wb.context();
  EXPECT_TRUE(same_value(wb.eval("1+1", other), num(2)));
  EXPECT_FALSE(other.shared->limited);
}

TEST(EvalContext, PerFormulaBudgetBeforeTheShared) {
  // One formula may read 1,000,000 cells once but not twice.
  Workbook wb;
  EvalContext ctx = wb.context();
  EXPECT_TRUE(same_value(wb.eval("SUM(A1:A1000000)+SUM(B1:B1000000)", ctx),
                         err(CellErrorCode::Num)));
  EXPECT_TRUE(ctx.shared->limited);
  EXPECT_EQ(ctx.shared->cells_left, kFormulaCellBudget - 1'000'000);
  EXPECT_EQ(wb.budget->cells, kRecalcCellBudget - 1'000'000);
}

TEST(EvalContext, ConcatChargesThenRefusesLongText) {
  Workbook wb;
  std::string twenty_k(20'000, 'y');
  wb.set(0, "A1", txt(twenty_k));
  EvalContext ctx = wb.context();
  const uint64_t before = ctx.shared->bytes_left;
  EXPECT_TRUE(same_value(wb.eval("A1&A1", ctx), err(CellErrorCode::Value)));
  EXPECT_FALSE(ctx.shared->limited);
  // Two reads copy 20,000 bytes each, then the join charges 40,000.
  EXPECT_EQ(before - ctx.shared->bytes_left, 80'000u);
}

TEST(RandomDraw, SplitMix64Sequence) {
  Workbook wb;
  EvalContext ctx = wb.context();
  ctx.random_seed = 0;
  // SplitMix64 from state 0: the first two outputs, as 53-bit fractions.
  const uint64_t first = 0xE220A8397B1DCDAFULL;
  const uint64_t second = 0x6E789E6AA1B965F4ULL;
  EXPECT_EQ(random_draw(ctx), static_cast<double>(first >> 11) * 0x1.0p-53);
  EXPECT_EQ(random_draw(ctx), static_cast<double>(second >> 11) * 0x1.0p-53);
  EXPECT_EQ(ctx.shared->random_state, 2 * 0x9E3779B97F4A7C15ULL);

  // Without a seed, formulas start from different states and each continues
  // its own sequence.
  EvalContext a = wb.context();
  EvalContext b = wb.context();
  double a1 = random_draw(a);
  double b1 = random_draw(b);
  EXPECT_NE(a1, b1);
  double a2 = random_draw(a);
  EXPECT_NE(a1, a2);
  for (int i = 0; i < 1000; ++i) {
    double d = random_draw(a);
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
  }
}

}  // namespace
}  // namespace cmx::formula
