// Which formulas may be evaluated beside others: how a formula's tree may
// go (worked out once a shape), and whether its cell lets it.
#include "formula/recalc/batch_evaluation.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "formula/graph/formula_shapes.h"
#include "formula/indexes/range_cache.h"
#include "formula/text/answer_nodes.h"

namespace cmx::formula {
namespace {

// Past this many cells a range may go through the range cache (lookups
// from the fewest), which one recalculation shares among its formulas.
constexpr uint64_t kSmallRangeCells = kMinCachedLookupCells;

uint64_t range_cells(const model::CellRange& r) {
  return (uint64_t{r.end.row > r.start.row ? r.end.row - r.start.row : r.start.row - r.end.row} + 1) *
         (uint64_t{r.end.col > r.start.col ? r.end.col - r.start.col : r.start.col - r.end.col} + 1);
}

bool calls_builtin(const node::Call& call, Builtin builtin) { return call.id == static_cast<BuiltinId>(builtin); }

uint8_t most(uint8_t a, uint8_t b) {
  const uint8_t dynamic = (a | b) & kDynamic;
  a &= kHow;
  b &= kHow;
  if (a == kNever || b == kNever) return kNever;
  return static_cast<uint8_t>(std::max(a, b) | dynamic);
}

// `bound`: the names the LETs around the node bind.
uint8_t goes_beside(const Expr& expr, std::vector<std::string_view>& bound) {
  auto of_all = [&](const auto& parts, uint8_t how) {
    for (const auto& e : parts) {
      how = most(how, goes_beside(*e, bound));
      if (how == kNever) break;
    }
    return how;
  };
  switch (expr.kind()) {
    case Expr::Kind::Number:
    case Expr::Kind::Literal:
    case Expr::Kind::Text:
    case Expr::Kind::Bool:
    case Expr::Kind::Error:
    case Expr::Kind::Ref:
      return kPlain;
    case Expr::Kind::Range: {
      const model::CellRange& r = expr.as<node::Range>().range;
      // A range fixed at one end and moving at the other grows with the cell.
      if (r.start.abs_row != r.end.abs_row || r.start.abs_col != r.end.abs_col) return kNever;
      return range_cells(r) < kSmallRangeCells ? kPlain : kLooking;
    }
    case Expr::Kind::Name: {
      // A LET's own name holds what its tree gave; any other is a defined name.
      const auto& name = expr.as<node::Name>();
      return !name.scope && names_bound(bound, name.name) ? kPlain : kNever;
    }
    case Expr::Kind::ColumnRange:
    case Expr::Kind::RowRange:
    case Expr::Kind::TableRef:
      return kNever;
    case Expr::Kind::RangeOp: {
      // An INDEX window reads within its range, which its ends name as
      // INDEX's own: it goes as they go. Any other span may reach cells no
      // reference names.
      const auto& op = expr.as<node::RangeOp>();
      if (!is_index_window(*op.left, *op.right)) return kNever;
      return most(goes_beside(*op.left, bound), goes_beside(*op.right, bound));
    }
    case Expr::Kind::Array:
      return of_all(expr.as<node::Array>().elements, kPlain);
    case Expr::Kind::Unary:
      return goes_beside(*expr.as<node::Unary>().operand, bound);
    case Expr::Kind::Percent:
      return goes_beside(*expr.as<node::Percent>().operand, bound);
    case Expr::Kind::Binary: {
      std::vector<const node::Binary*> chain;
      uint8_t how = goes_beside(binary_chain(expr.as<node::Binary>(), chain), bound);
      for (const node::Binary* link : chain) {
        if (how == kNever) break;
        how = most(how, goes_beside(*link->right, bound));
      }
      return how;
    }
    case Expr::Kind::Call: {
      const auto& call = expr.as<node::Call>();
      if (call.id == kNotBuiltin) {
        if (calls_function(call, "LET")) {
          // Each name is bound for what follows its value: within the value
          // it is still the name around the LET, as evaluation reads it.
          const size_t depth = bound.size();
          uint8_t how = kPlain | kDynamic;
          const node::Name* naming = nullptr;
          for (size_t i = 0; i < call.args.size() && how != kNever; ++i) {
            const auto* name = call.args[i]->get<node::Name>();
            if (i % 2 == 0 && i + 1 < call.args.size() && name != nullptr && !name->scope) {
              naming = name;
              continue;
            }
            how = most(how, goes_beside(*call.args[i], bound));
            if (naming != nullptr) bound.push_back(std::exchange(naming, nullptr)->name);
          }
          bound.resize(depth);
          return how;
        }
        // A lambda, and a call of one, go in order.
        if (calls_function(call, "LAMBDA") || names_bound(bound, call.name) ||
            !array_function_can_move(call.name)) {
          return kNever;
        }
        return of_all(call.args, kPlain | kDynamic);
      }
      for (Builtin b : {Builtin::Indirect, Builtin::Offset, Builtin::Now, Builtin::Today, Builtin::RandBetween,
                        Builtin::Rand, Builtin::SumProduct}) {
        if (calls_builtin(call, b)) return kNever;
      }
      return of_all(call.args, kPlain);
    }
  }
  return kNever;
}

// Whether the shape's cell looks into the range cache: not while its looks
// lately missed, most of them (a question the cache answers only by
// changing itself, each cell in turn), which throws away helpers' work.
bool looks_now(const FormulaShape& shape) {
  if (shape.looks_held_off > 0) {
    --shape.looks_held_off;
    return false;
  }
  return true;
}

}  // namespace

uint8_t BatchEvaluator::beside_of(const FormulaShape& shape) {
  uint8_t& beside = shape.beside;
  if (beside == 0) {
    std::vector<std::string_view> bound;
    beside = goes_beside(*shape.tree, bound);
  }
  return beside;
}

bool BatchEvaluator::looks(const FormulaEntry& entry) {
  return entry.shape != nullptr && (beside_of(*entry.shape) & kHow) == kLooking;
}

bool BatchEvaluator::looks_at_least(const Ordering& placed, size_t enough) {
  if (!active_ || ranges_ == nullptr || placed.order.size() < enough) return false;
  size_t seen = 0;
  for (const FormulaEntry& entry : placed.entries) {
    if (looks(entry) && ++seen >= enough) return true;
  }
  return false;
}

bool BatchEvaluator::eligible(const CellKey& k, const FormulaEntry& entry, bool looking, bool spilling) {
  if (entry.shape == nullptr) return false;
  const uint8_t beside = beside_of(*entry.shape);
  const uint8_t how = beside & kHow;
  if (how != kPlain && !(looking && how == kLooking && looks_now(*entry.shape))) return false;
  if (k.sheet >= model_.sheets.size()) return false;
  const model::SheetModel& sheet = model_.sheets[k.sheet];
  if (sheet.array_ranges.empty()) return true;
  const model::CellKey at{k.row, k.col};
  const std::optional<model::CellRange> range = sheet.array_ranges.range_of(at);
  if (!range) return true;
  // In a slice its outcome waits for its turn, which places its spill.
  if (spilling) return true;
  if ((beside & kDynamic) != 0) return false;
  // An array formula whose area is its own cell, as it fills it now and as
  // the file gave it, writes that cell alone while its result is one value;
  // one that turns out to give more is taken in order (reshapes()). Any
  // other array formula spills, which writes other cells.
  const model::CellRange own = model::one_cell_range(at);
  if (!(*range == own)) return false;
  const std::optional<model::CellRange> stored = sheet.stored_array_ranges.find(at);
  return !stored || *stored == own;
}

bool BatchEvaluator::writes_beyond(const CellKey& k) const {
  if (k.sheet >= model_.sheets.size()) return false;
  const model::SheetModel& sheet = model_.sheets[k.sheet];
  return !sheet.array_ranges.empty() && sheet.array_ranges.range_of(model::CellKey{k.row, k.col}).has_value();
}

}  // namespace cmx::formula
