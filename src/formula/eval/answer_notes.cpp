// Noting what an evaluation read of a formula's answer arguments.
#include "formula/eval/answer_notes.h"

#include <algorithm>

#include "formula/eval/eval_context.h"
#include "formula/eval/evaluator.h"

namespace cmx::formula {

// Keeps, in the evaluation's shared state, a record of how a formula's answer arguments were read.
// The scope marks the one argument a lookup is reading itself, note_reference_node turns another
// read of an answer argument into answers_whole, and note_answer lists the ranges answered from.
// Once answers_whole is set, both note functions return at once.
AnswerArgumentScope::AnswerArgumentScope(EvalContext& ctx, const Expr& arg)
    : ctx_(ctx), saved_(ctx.shared->answer_scope) {
  ctx.shared->answer_scope = &arg;
}

AnswerArgumentScope::~AnswerArgumentScope() { ctx_.shared->answer_scope = saved_; }

void note_reference_node(const Expr& node, EvalContext& ctx) {
  EvalShared& shared = *ctx.shared;
  if (shared.answers_whole || &node == shared.answer_scope) return;
  if (find_answer_node(shared.answer_nodes, &node) != nullptr) shared.answers_whole = true;
}

void note_answer(const Expr& arg, const SheetRange& cells, EvalContext& ctx) {
  EvalShared& shared = *ctx.shared;
  if (shared.answers_whole || find_answer_node(shared.answer_nodes, &arg) == nullptr) return;
  if (cells.height == 0 || cells.width == 0) return;
  // Tested before the search for duplicates, so with a full list even a repeated range sets
  // answers_whole.
  if (shared.answered.size() >= kMaxAnsweredRanges) {
    shared.answers_whole = true;
    return;
  }
  // Last row and column are inclusive: start row 10 with height 5 ends at 14. The empty return
  // above keeps the -1 from landing before the start.
  const uint64_t last_row = std::min<uint64_t>(cells.start.row + cells.height, model::MAX_ROWS) - 1;
  const uint64_t last_col = std::min<uint64_t>(cells.start.col + cells.width, model::MAX_COLS) - 1;
  const model::CellRange area{model::CellRef{cells.start.row, cells.start.col, false, false},
                              model::CellRef{static_cast<uint32_t>(last_row), static_cast<uint32_t>(last_col),
                                             false, false}};
  for (const auto& [sheet, seen] : shared.answered) {
    if (sheet == cells.sheet && seen == area) return;
  }
  shared.answered.emplace_back(cells.sheet, area);
}

}  // namespace cmx::formula
