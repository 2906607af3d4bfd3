// Answer arguments: the reference arguments a lookup reads only at the cells
// it answers from (INDEX's range, a VLOOKUP table's columns past its keys, an
// HLOOKUP table's rows past its keys, XLOOKUP's return range). A formula that
// answered from one cell of such a range depends on that cell and on what
// decides the position, not on the rest of the range: registration files the
// rest apart, and each evaluation notes the cells it answered from, which
// answered_cells.h keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "formula/text/expr.h"
#include "model/address.h"

namespace cmx::formula {

// What part of the argument's range the lookup reads only where it answers.
enum class AnswerPart : uint8_t {
  Whole,            // INDEX's range, XLOOKUP's return range
  PastFirstColumn,  // VLOOKUP: the first column holds the keys searched
  PastFirstRow,     // HLOOKUP: the first row holds the keys searched
};

struct AnswerNode {
  const Expr* node = nullptr;
  AnswerPart part = AnswerPart::Whole;
};

// The answer arguments of a tree that are plain references, ascending by
// node address.
std::vector<AnswerNode> find_answer_nodes(const Expr& tree);

// An INDEX window, `INDEX(r,…):INDEX(r,…)` with one plain reference r on
// both sides: the range between the cells its positions pick lies inside r,
// so the formula reads r only where it answered, as INDEX reads its own
// range, and registration files r as an answer range rather than whole.
bool is_index_window(const Expr& left, const Expr& right);

// The entry of `nodes` for `node`, or null.
const AnswerNode* find_answer_node(std::span<const AnswerNode> nodes, const Expr* node);

// A normalised range an answer argument names, split into the cells read
// whole (a table's keys; none for Whole) and those read only where the
// lookup answers (none when the keys are all of it).
struct AnswerSplit {
  std::optional<model::CellRange> keys;
  std::optional<model::CellRange> answers;
};
AnswerSplit split_answer_range(AnswerPart part, const model::CellRange& range);

}  // namespace cmx::formula
