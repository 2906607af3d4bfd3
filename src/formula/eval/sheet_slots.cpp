// Filling a registered tree's sheet slots.
#include "formula/eval/sheet_slots.h"

#include <vector>

#include "base/unicode.h"

namespace cmx::formula {
namespace {

// Leaves unqualified nodes and slots already known untouched, so settling a tree twice is
// harmless. The slot can be set through a const reference, which is why a const tree can be
// filled.
void settle_slot(const SheetIndexes& sheets, const std::optional<std::string>& qualifier, const node::SheetSlot& slot) {
  if (!qualifier || slot.known()) return;
  // As the model's lookup finds it: names compared lower-cased, the first
  // of two alike.
  const auto it = sheets.find(unicode::to_lower(*qualifier));
  // A qualifier that matches no sheet is stored as nullopt rather than skipped.
  slot.set(it == sheets.end() ? std::nullopt : std::optional<uint32_t>(it->second));
}

}  // namespace

// The order of the visits does not matter, as each slot depends only on its own qualifier. The
// stack borrows raw pointers from the tree, which must stay unchanged during the walk.
void settle_sheet_slots(const SheetIndexes& sheets, const Expr& tree) {
  // A stack rather than recursion: a chain of operators is as deep as it is long.
  std::vector<const Expr*> stack{&tree};
  while (!stack.empty()) {
    const Expr& e = *stack.back();
    stack.pop_back();
    switch (e.kind()) {
      case Expr::Kind::Ref:
        settle_slot(sheets, e.as<node::Ref>().sheet, e.as<node::Ref>().found);
        break;
      case Expr::Kind::Range:
        settle_slot(sheets, e.as<node::Range>().sheet, e.as<node::Range>().found);
        break;
      case Expr::Kind::ColumnRange:
        settle_slot(sheets, e.as<node::ColumnRange>().sheet, e.as<node::ColumnRange>().found);
        break;
      case Expr::Kind::RowRange:
        settle_slot(sheets, e.as<node::RowRange>().sheet, e.as<node::RowRange>().found);
        break;
      case Expr::Kind::Name:
        settle_slot(sheets, e.as<node::Name>().scope, e.as<node::Name>().found);
        break;
      case Expr::Kind::Array:
        for (const ExprPtr& element : e.as<node::Array>().elements) stack.push_back(element.get());
        break;
      case Expr::Kind::Unary:
        stack.push_back(e.as<node::Unary>().operand.get());
        break;
      case Expr::Kind::Percent:
        stack.push_back(e.as<node::Percent>().operand.get());
        break;
      case Expr::Kind::Binary:
        stack.push_back(e.as<node::Binary>().left.get());
        stack.push_back(e.as<node::Binary>().right.get());
        break;
      case Expr::Kind::RangeOp:
        stack.push_back(e.as<node::RangeOp>().left.get());
        stack.push_back(e.as<node::RangeOp>().right.get());
        break;
      case Expr::Kind::Call:
        for (const ExprPtr& arg : e.as<node::Call>().args) stack.push_back(arg.get());
        break;
      // Other kinds are passed over without looking inside. A new node kind that carries a
      // qualifier or child expressions needs its own case; without one the slots beneath it stay
      // unfilled, and qualified_sheet_of looks those sheets up by name each time.
      default:
        break;
    }
  }
}

}  // namespace cmx::formula
