// Searching a parsed formula's tree for a node, as the rewrites for row and
// column edits ask whether a formula holds a kind of reference.
#pragma once

#include <vector>

#include "formula/text/expr.h"

namespace cmx::ops {

// Calls `visit` on every node of the tree until it returns true.
template <typename Visit>
bool any_node(const formula::Expr& expr, const Visit& visit) {
  if (visit(expr)) return true;
  switch (expr.kind()) {
    case formula::Expr::Kind::Unary: return any_node(*expr.as<formula::node::Unary>().operand, visit);
    case formula::Expr::Kind::Percent: return any_node(*expr.as<formula::node::Percent>().operand, visit);
    case formula::Expr::Kind::Binary: {
      // Down the chain without recursing, then its right operands.
      std::vector<const formula::node::Binary*> links;
      const formula::Expr* operand = &expr;
      while (const auto* link = operand->get<formula::node::Binary>()) {
        links.push_back(link);
        operand = link->left.get();
        if (operand->kind() == formula::Expr::Kind::Binary && visit(*operand)) return true;
      }
      if (any_node(*operand, visit)) return true;
      for (auto it = links.rbegin(); it != links.rend(); ++it) {
        if (any_node(*(*it)->right, visit)) return true;
      }
      return false;
    }
    case formula::Expr::Kind::RangeOp: {
      const auto& op = expr.as<formula::node::RangeOp>();
      return any_node(*op.left, visit) || any_node(*op.right, visit);
    }
    case formula::Expr::Kind::Call:
      for (const formula::ExprPtr& arg : expr.as<formula::node::Call>().args) {
        if (any_node(*arg, visit)) return true;
      }
      return false;
    case formula::Expr::Kind::Array:
      for (const formula::ExprPtr& element : expr.as<formula::node::Array>().elements) {
        if (any_node(*element, visit)) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace cmx::ops
