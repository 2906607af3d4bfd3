// What an evaluation notes of the answer arguments (answer_nodes.h) it
// reads: the cells a lookup answered from, or that the formula read one of
// their ranges whole.
#pragma once

#include "formula/text/answer_nodes.h"
#include "formula/text/expr.h"

namespace cmx::formula {

struct EvalContext;
struct SheetRange;

// While it lives, the evaluation of `arg`, the answer argument of the lookup
// being evaluated, is that lookup's own reading of it: the lookup notes the
// cells it answers from (note_answer) instead.
class AnswerArgumentScope {
 public:
  AnswerArgumentScope(EvalContext& ctx, const Expr& arg);
  ~AnswerArgumentScope();
  AnswerArgumentScope(const AnswerArgumentScope&) = delete;
  AnswerArgumentScope& operator=(const AnswerArgumentScope&) = delete;

 private:
  EvalContext& ctx_;
  const Expr* saved_;
};

// An evaluation of a reference node. When it is an answer argument read by
// anything but its lookup's own reading (a reference form, an array
// context), the formula counts as reading its range whole. Callers test
// that the formula has answer arguments first.
void note_reference_node(const Expr& node, EvalContext& ctx);

// The lookup whose answer argument is `arg` answered from `cells` of it.
void note_answer(const Expr& arg, const SheetRange& cells, EvalContext& ctx);

}  // namespace cmx::formula
