// Finding the answer arguments of a tree.
#include "formula/text/answer_nodes.h"

#include <algorithm>

#include "formula/text/static_refs.h"

namespace cmx::formula {
namespace {

// Finds the lookup arguments that are read only where the lookup answers, and splits their ranges
// into keys and answers. find_answer_nodes walks the tree and sorts what it finds by node address,
// the order find_answer_node needs for its binary search. Only plain references count, and calls
// with an argument count outside the accepted ones are passed over. The entries point into the
// tree, so they are valid only as long as it is.
bool plain_reference(const Expr& e) {
  switch (e.kind()) {
    case Expr::Kind::Ref:
    case Expr::Kind::Range:
    case Expr::Kind::ColumnRange:
    case Expr::Kind::RowRange:
      return true;
    default:
      return false;
  }
}

bool is(const node::Call& call, Builtin builtin) { return call.id == static_cast<BuiltinId>(builtin); }

// INDEX with the arity whose range is an answer argument.
const Expr* index_range(const Expr& e) {
  const auto* call = e.get<node::Call>();
  // The argument count is tested before the first argument is read.
  if (call == nullptr || !is(*call, Builtin::Index) || (call->args.size() != 2 && call->args.size() != 3)) {
    return nullptr;
  }
  return plain_reference(*call->args[0]) ? call->args[0].get() : nullptr;
}

}  // namespace

bool is_index_window(const Expr& left, const Expr& right) {
  const Expr* a = index_range(left);
  const Expr* b = index_range(right);
  // Both sides must be the same kind of reference, since the casts below read the right side by
  // the left side's kind.
  if (a == nullptr || b == nullptr || a->kind() != b->kind()) return false;
  // Compared as written, without copying out the sheet's name: each window
  // asks this on every evaluation.
  auto same = [&](const auto& x, const auto& y) { return x.range == y.range && x.sheet == y.sheet; };
  switch (a->kind()) {
    case Expr::Kind::Ref:
      return a->as<node::Ref>().cell == b->as<node::Ref>().cell && a->as<node::Ref>().sheet == b->as<node::Ref>().sheet;
    case Expr::Kind::Range:
      return same(a->as<node::Range>(), b->as<node::Range>());
    case Expr::Kind::ColumnRange:
      return same(a->as<node::ColumnRange>(), b->as<node::ColumnRange>());
    case Expr::Kind::RowRange:
      return same(a->as<node::RowRange>(), b->as<node::RowRange>());
    default:
      return false;
  }
}

std::vector<AnswerNode> find_answer_nodes(const Expr& tree) {
  std::vector<AnswerNode> out;
  walk_read_nodes(tree, [&](const Expr& e) {
    const auto* call = e.get<node::Call>();
    if (call == nullptr) return;
    const size_t n = call->args.size();
    // Callers test the argument count first, so at is within args.
    auto take = [&](size_t at, AnswerPart part) {
      if (plain_reference(*call->args[at])) out.push_back(AnswerNode{call->args[at].get(), part});
    };
    if (is(*call, Builtin::Index) && (n == 2 || n == 3)) {
      take(0, AnswerPart::Whole);
    } else if (is(*call, Builtin::VLookup) && (n == 3 || n == 4)) {
      take(1, AnswerPart::PastFirstColumn);
    } else if (is(*call, Builtin::HLookup) && (n == 3 || n == 4)) {
      take(1, AnswerPart::PastFirstRow);
    } else if (is(*call, Builtin::XLookup) && n >= 3 && n <= 6) {
      take(2, AnswerPart::Whole);
    }
  });
  std::sort(out.begin(), out.end(), [](const AnswerNode& a, const AnswerNode& b) { return a.node < b.node; });
  return out;
}

// nodes must be in the order find_answer_nodes leaves them.
const AnswerNode* find_answer_node(std::span<const AnswerNode> nodes, const Expr* node) {
  auto it = std::lower_bound(nodes.begin(), nodes.end(), node,
                             [](const AnswerNode& a, const Expr* n) { return a.node < n; });
  return it != nodes.end() && it->node == node ? &*it : nullptr;
}

// For a VLOOKUP over B2:D9 the keys are B2:B9 and the answers C2:D9.
AnswerSplit split_answer_range(AnswerPart part, const model::CellRange& range) {
  AnswerSplit out;
  if (part == AnswerPart::Whole) {
    out.answers = range;
    return out;
  }
  // The keys are the first column (row) of the table, the answers the rest.
  auto first = [&](model::CellRef& c) -> uint32_t& { return part == AnswerPart::PastFirstColumn ? c.col : c.row; };
  model::CellRange keys = range;
  first(keys.end) = first(keys.start);
  out.keys = keys;
  model::CellRange rest = range;
  // A table of one column, or one row for HLOOKUP, has keys only; without this test its answers
  // would start past their own end.
  if (first(rest.end) > first(rest.start)) {
    first(rest.start) += 1;
    out.answers = rest;
  }
  return out;
}

}  // namespace cmx::formula
