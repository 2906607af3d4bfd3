// The syntax tree's operator and table-band texts, tree equality, and flattening binary chains.
#include "formula/text/expr.h"

#include <algorithm>

namespace cmx::formula {

// The leading "#" is part of the text, as is the space inside "#This Row".
std::string_view table_band_text(TableBand band) {
  switch (band) {
    case TableBand::All: return "#All";
    case TableBand::Headers: return "#Headers";
    case TableBand::Data: return "#Data";
    case TableBand::Totals: return "#Totals";
    case TableBand::ThisRow: return "#This Row";
  }
  return "#All";
}

std::string_view binary_op_text(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add: return "+";
    case BinaryOp::Sub: return "-";
    case BinaryOp::Mul: return "*";
    case BinaryOp::Div: return "/";
    case BinaryOp::Pow: return "^";
    case BinaryOp::Concat: return "&";
    case BinaryOp::Eq: return "=";
    case BinaryOp::Ne: return "<>";
    case BinaryOp::Lt: return "<";
    case BinaryOp::Le: return "<=";
    case BinaryOp::Gt: return ">";
    case BinaryOp::Ge: return ">=";
  }
  return "+";
}

// Identical pointers count as equal without a walk, which covers two nulls and makes shared
// subtrees cheap. Past that test at most one side can be null.
bool same_tree(const ExprPtr& a, const ExprPtr& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

namespace {
bool same_trees(const std::vector<ExprPtr>& a, const std::vector<ExprPtr>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same_tree(a[i], b[i])) return false;
  }
  return true;
}
}  // namespace

namespace node {
// The width matters as well as the elements: {1,2;3,4} and {1,2,3,4} hold the same four, but have
// 2 and 4 columns.
bool operator==(const Array& a, const Array& b) {
  return a.columns == b.columns && same_trees(a.elements, b.elements);
}
bool operator==(const Unary& a, const Unary& b) {
  return a.plus == b.plus && same_tree(a.operand, b.operand);
}
// Walks both left spines in step and recurses only into right operands, so stack use does not grow
// with the chain's length.
bool operator==(const Binary& a, const Binary& b) {
  const Binary* x = &a;
  const Binary* y = &b;
  while (true) {
    if (x->op != y->op || !same_tree(x->right, y->right)) return false;
    // From here down both chains share the same links, or both have no left operand.
    if (x->left == y->left) return true;
    if (!x->left || !y->left) return false;
    const Binary* next_x = x->left->get<Binary>();
    const Binary* next_y = y->left->get<Binary>();
    // At least one chain has ended. If only one has, the node kinds differ and the comparison is
    // false at once; otherwise the leftmost operands are compared.
    if (!next_x || !next_y) return *x->left == *y->left;
    x = next_x;
    y = next_y;
  }
}

Binary::~Binary() {
  // Leaving this to the member destructors would nest one call per link and could exhaust the
  // stack on a long chain.
  ExprPtr next = std::move(left);
  // Only a link nobody else holds is taken apart; a shared one stays whole.
  while (next && next.use_count() == 1) {
    const Binary* link = next->get<Binary>();
    if (!link) break;
    // The left pointer is taken out before next is reassigned, because that assignment frees link.
    // The freed link then has no left, so its own destructor has nothing to loop over.
    ExprPtr after = std::move(link->left);
    next = std::move(after);
  }
}
bool operator==(const Percent& a, const Percent& b) { return same_tree(a.operand, b.operand); }
bool operator==(const RangeOp& a, const RangeOp& b) {
  return same_tree(a.left, b.left) && same_tree(a.right, b.right);
}
// Names compare as written, so SUM and sum differ despite their equal id. The cached routes are
// left out.
bool operator==(const Call& a, const Call& b) {
  return a.name == b.name && a.id == b.id && same_trees(a.args, b.args);
}
}  // namespace node

namespace {

template <typename Chain>
const Expr& gather_chain(const node::Binary& top, Chain& chain) {
  chain.clear();
  chain.push_back(&top);
  // Every link needs a non-null left operand, as it is dereferenced unchecked.
  const Expr* operand = top.left.get();
  while (const auto* link = operand->get<node::Binary>()) {
    chain.push_back(link);
    operand = link->left.get();
  }
  // Links were collected from the top down: A1+A2+A3 gives the + before A3, then the + before A2.
  // Reversed, they stand in evaluation order, with A1 returned.
  std::reverse(chain.begin(), chain.end());
  return *operand;
}

}  // namespace

// The pointers and the returned reference point into the tree, so it must outlive them.
const Expr& binary_chain(const node::Binary& top, std::vector<const node::Binary*>& chain) {
  return gather_chain(top, chain);
}

const Expr& binary_chain(const node::Binary& top, ShortChain& chain) { return gather_chain(top, chain); }

}  // namespace cmx::formula
