// Lifted calls, tree sizes and tree copies.
#include "formula/eval/lifted.h"

#include <algorithm>
#include <array>

#include "formula/eval/array_eval.h"
#include "formula/text/builtin_names.h"
#include "functions/dispatch.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

// Sorted for binary search. Beyond the first 79, the other built-ins whose
// arguments are single values by nature: stored array formulas apply them
// to ranges element by element.
constexpr std::array<std::string_view, 98> kLiftedEverywhere = {
    "ABS", "ACOS", "ADDRESS", "ASIN", "ATAN", "ATAN2", "CEILING", "CEILING.MATH", "CEILING.PRECISE",
    "CHAR", "CLEAN", "CODE", "CONVERT", "COS", "COSH", "DATE", "DATEDIF", "DATEVALUE", "DAY",
    "DAYS", "DEGREES", "EDATE", "EOMONTH", "EXACT", "EXP", "FIND", "FLOOR", "FLOOR.MATH",
    "FLOOR.PRECISE", "FV", "HOUR", "HYPERLINK", "IFS", "INT", "ISBLANK", "ISERR", "ISERROR",
    "ISEVEN", "ISLOGICAL", "ISNA", "ISNUMBER", "ISO.CEILING", "ISODD", "ISOWEEKNUM", "ISTEXT",
    "LEFT", "LEN", "LN", "LOG", "LOG10", "LOWER", "MID", "MINUTE", "MOD", "MONTH", "MROUND", "N",
    "NORM.DIST", "NORMDIST", "NOT", "NPER", "NUMBERVALUE", "PMT", "POWER", "PROPER", "PV",
    "QUOTIENT", "RADIANS", "REPLACE", "REPT", "RIGHT", "ROUND", "ROUNDDOWN", "ROUNDUP", "SEARCH",
    "SECOND", "SIGN", "SIN", "SINH", "SQRT", "SUBSTITUTE", "SWITCH", "T", "TAN", "TANH", "TEXT",
    "TEXTAFTER", "TEXTBEFORE", "TIME", "TIMEVALUE", "TRIM", "TRUNC", "UPPER", "VALUE", "WEEKDAY",
    "WEEKNUM", "YEAR", "YEARFRAC",
};
// A name added out of place stops the build, where binary_search could silently miss it. The order
// is by character code, in which "." comes before the letters: "ISO.CEILING" stands before
// "ISODD".
static_assert(std::ranges::is_sorted(kLiftedEverywhere));

constexpr std::array<uint32_t, 1> kFirst = {0};
// Positions count from 0. One past the end of a shorter call does no harm, since call_lifted asks
// only about the arguments it was given.
constexpr std::array<uint32_t, 2> kDates = {0, 1};
constexpr std::array<uint32_t, 3> kDatesAndWeekend = {0, 1, 2};
constexpr std::array<uint32_t, 1> kSecond = {1};
// For calls shaped like SUMIFS(sum, range1, criterion1, range2, criterion2): the criteria sit at 2
// and 4, and the ranges between them stay whole. COUNTIFS has no leading range, so its criteria in
// kCountCriteria come one place earlier.
constexpr std::array<uint32_t, 5> kCriteriaAfterRange = {2, 4, 6, 8, 10};
constexpr std::array<uint32_t, 5> kCountCriteria = {1, 3, 5, 7, 9};

struct LiftedPositions {
  std::string_view name;
  std::span<const uint32_t> positions;
};

// Built-ins that mix whole-range parameters with single-value ones; only the single-value
// positions are listed. VLOOKUP over three sought values thus runs three times, each time with the
// same unlifted table argument.
constexpr std::array<LiftedPositions, 23> kLiftedAt = {{
    {"AVERAGEIF", kSecond},
    {"AVERAGEIFS", kCriteriaAfterRange},
    {"COUNTIF", kSecond},
    {"COUNTIFS", kCountCriteria},
    {"HLOOKUP", kFirst},
    {"LARGE", kSecond},
    {"MAXIFS", kCriteriaAfterRange},
    {"MINIFS", kCriteriaAfterRange},
    {"NETWORKDAYS", kDates},
    {"NETWORKDAYS.INTL", kDatesAndWeekend},
    {"PERCENTILE", kSecond},
    {"PERCENTILE.INC", kSecond},
    {"QUARTILE", kSecond},
    {"QUARTILE.INC", kSecond},
    {"RANK", kFirst},
    {"RANK.AVG", kFirst},
    {"RANK.EQ", kFirst},
    {"SMALL", kSecond},
    {"SUMIF", kSecond},
    {"SUMIFS", kCriteriaAfterRange},
    {"VLOOKUP", kFirst},
    {"WORKDAY", kDates},
    {"WORKDAY.INTL", kDatesAndWeekend},
}};

// Strict "<" also refuses a name listed twice, whose second entry liftable_args would never reach.
constexpr bool lifted_at_sorted() {
  for (size_t i = 1; i < kLiftedAt.size(); ++i) {
    if (!(kLiftedAt[i - 1].name < kLiftedAt[i].name)) return false;
  }
  return true;
}
static_assert(lifted_at_sorted());

// Joins lambdas into one visitor for std::visit. A lambda naming a node type is preferred to the
// `const auto&` one, which therefore receives just the kinds without a lambda of their own.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// An absent child stays absent in the copy.
ExprPtr clone_ptr(const ExprPtr& expr) { return expr ? clone_expr(*expr) : nullptr; }

// Numeric built-ins whose call of single values charges nothing itself.
bool plain_numeric(BuiltinId id) {
  switch (static_cast<Builtin>(id)) {
    case Builtin::Abs: case Builtin::Sign: case Builtin::Round: case Builtin::RoundUp:
    case Builtin::RoundDown: case Builtin::Quotient: case Builtin::Int: case Builtin::Trunc:
    case Builtin::Mod: case Builtin::Power: case Builtin::Sqrt:
      return true;
    default:
      return false;
  }
}

// Bounds the recursion of one_value_tree: the argument itself is level 1 and a ninth level is
// refused. Refusal costs no correctness, as call_lifted then evaluates the argument with
// eval_array.
constexpr uint32_t kOneValueDepth = 8;

// Whether the tree gives a single value in array context whatever the cells
// hold (literals, cell references, arithmetic and plain numeric calls of
// such), adding to `charge` what its evaluation there charges: each lifted
// call in it pays the nodes of its arguments.
bool one_value_tree(const Expr& expr, uint64_t& charge, uint32_t depth) {
  if (depth == 0) return false;
  switch (expr.kind()) {
    case Expr::Kind::Number:
    case Expr::Kind::Literal:
    case Expr::Kind::Text:
    case Expr::Kind::Bool:
    case Expr::Kind::Error:
    case Expr::Kind::Ref:
      return true;
    case Expr::Kind::Unary:
      return one_value_tree(*expr.as<node::Unary>().operand, charge, depth - 1);
    case Expr::Kind::Percent:
      return one_value_tree(*expr.as<node::Percent>().operand, charge, depth - 1);
    case Expr::Kind::Binary: {
      // "&" charges the bytes it joins.
      const auto& bin = expr.as<node::Binary>();
      // When the right side fails after the left passed, `charge` keeps what the left added. The
      // sum has meaning only when the whole tree returns true; call_lifted ignores it otherwise.
      return bin.op != BinaryOp::Concat && one_value_tree(*bin.left, charge, depth - 1) &&
             one_value_tree(*bin.right, charge, depth - 1);
    }
    case Expr::Kind::Call: {
      const auto& call = expr.as<node::Call>();
      // The id is tested first because plain_numeric casts it to Builtin.
      if (call.id == kNotBuiltin || !plain_numeric(call.id)) return false;
      for (const ExprPtr& arg : call.args) {
        if (!one_value_tree(*arg, charge, depth - 1)) return false;
        // Each nested call adds its arguments' nodes, so inner trees count once per enclosing
        // call. For SIN(ROUND(ABS(A1),2)), ABS adds 1 for A1, then ROUND adds 2 for ABS(A1) and 1
        // for the 2, making 4. call_once adds the 4 nodes of SIN's own argument and pays 8.
        charge = saturating_add(charge, expr_node_count(*arg));
      }
      return true;
    }
    default:
      return false;
  }
}

// A lifted call whose arguments are single values: the built-in once, its
// arguments' nodes (and `charged` more) paid first.
void call_once(EvalResult& out, BuiltinId id, Args args, EvalContext& ctx, uint64_t charged) {
  // A stop already recorded in the shared state ends this call before anything is charged or
  // evaluated.
  if (ctx.shared->limited) {
    mark_limited(ctx);
    out = EvalResult::error(CellErrorCode::Num);
    return;
  }
  // Sums saturate, so a huge tree asks for UINT64_MAX elements instead of wrapping round to a
  // small, affordable number.
  uint64_t nodes = charged;
  for (const ExprPtr& arg : args) nodes = saturating_add(nodes, expr_node_count(*arg));
  if (!charge_elements(ctx, nodes)) {
    out = EvalResult::error(CellErrorCode::Num);
    return;
  }
  CellValue value;
  // The built-in gets the argument trees unevaluated and reads them itself, which is why their
  // nodes had to be paid for above.
  call_builtin(value, id, args, ctx);
  out = EvalResult::scalar(std::move(value));
}

}  // namespace

bool lifted_over_every_argument(std::string_view upper_name) {
  return std::ranges::binary_search(kLiftedEverywhere, upper_name);
}

// The spans view constexpr arrays of static storage and never expire. Absent here means "no list",
// whereas absent `positions` in call_lifted means "lift every argument", so a missing result must
// not be passed on without first asking lifted_over_every_argument.
std::optional<std::span<const uint32_t>> liftable_args(std::string_view upper_name) {
  for (const LiftedPositions& entry : kLiftedAt) {
    if (entry.name == upper_name) return entry.positions;
  }
  return std::nullopt;
}

// Takes one of three ways: one call when the trees alone prove single values, one call when
// evaluation turns out 1 by 1, else a call per element. On the last way all charges are made
// before the first element call, so a refused budget costs no partial work.
void call_lifted(EvalResult& out, BuiltinId id, Args args, EvalContext& ctx,
                 std::optional<std::span<const uint32_t>> positions) {
  auto is_lifted = [&](size_t i) {
    return !positions || std::ranges::find(*positions, i) != positions->end();
  };
  // Lifted arguments that give one value whatever the cells hold make one
  // call: the built-in reads them itself, so they are not evaluated twice;
  // what their evaluation here would have charged is charged instead.
  uint64_t nested = 0;
  // Stays true when no argument is lifted, as in a call without arguments, which then also takes
  // the single call.
  bool one_value = true;
  for (size_t i = 0; i < args.size() && one_value; ++i) {
    if (is_lifted(i)) one_value = one_value_tree(*args[i], nested, kOneValueDepth);
  }
  if (one_value) {
    call_once(out, id, args, ctx, nested);
    return;
  }
  // Runs parallel to `args`; an empty slot marks an argument that is not lifted, and the loops
  // below test that instead of asking is_lifted again.
  std::vector<std::optional<EvalResult>> lifted(args.size());
  uint64_t rows = 1;
  uint64_t cols = 1;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!is_lifted(i)) continue;
    ValueOperandScope scope(ctx, /*operand=*/true);
    lifted[i] = eval_array(*args[i], ctx);
    // The result takes the largest height and the largest width separately: a 3 by 1 column with a
    // 1 by 2 row gives 3 by 2, six calls.
    rows = std::max(rows, lifted[i]->rows());
    cols = std::max(cols, lifted[i]->cols());
  }

  // The trees could not prove a single value but evaluation found one. The results are released
  // and the built-in reads the original trees; nothing extra is passed to charge, since eval_array
  // has already done its own charging.
  if (rows == 1 && cols == 1) {
    lifted.clear();
    call_once(out, id, args, ctx, 0);
    return;
  }

  // The product is checked for overflow before it is compared with the cap, and both before any
  // memory is sized by it.
  uint64_t cells = 0;
  if (__builtin_mul_overflow(rows, cols, &cells) || cells > kMaxArrayCells) {
    out = EvalResult::error(CellErrorCode::Num);
    return;
  }
  // Every element call re-evaluates the arguments that are not lifted.
  uint64_t size = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    // A lifted argument counts 1 because each element call sees a literal in its place.
    size = saturating_add(size, lifted[i] ? 1 : expr_node_count(*args[i]));
  }
  // With one lifted argument and others of 7, 1 and 1 nodes, size is 10; over 3 cells the cost is
  // (10 - 8) * 3 = 6. Up to 8 nodes the cost is 0.
  const uint64_t cost = saturating_mul(size > kFreeLiftedNodes ? size - kFreeLiftedNodes : 0,
                                       cells);
  if (!charge_elements(ctx, cost)) {
    out = EvalResult::error(CellErrorCode::Num);
    return;
  }
  // Trees never change once built, so sharing the arguments that stay is as
  // good as copying them; only the lifted slots are replaced per element.
  std::vector<ExprPtr> working(args.begin(), args.end());
  // The result cells are paid for separately, so even a call whose arguments are free per element
  // pays one per cell.
  if (!charge_elements(ctx, cells)) {
    out = EvalResult::error(CellErrorCode::Num);
    return;
  }
  ArrayBuilder builder(ctx, cells);
  // Row by row, the order in which make_array is handed the elements.
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t c = 0; c < cols; ++c) {
      for (size_t i = 0; i < args.size(); ++i) {
        // The element goes in as a finished value, so the lifted argument is not evaluated again
        // for each cell.
        if (lifted[i]) working[i] = make_expr(node::Literal{array_element_at(*lifted[i], r, c)});
      }
      CellValue value;
      call_builtin(value, id, working, ctx);
      // One refused element gives up the whole array with that error.
      auto pushed = push_array_value(builder, std::move(value));
      if (!pushed.has_value()) {
        out = EvalResult::error(pushed.error());
        return;
      }
      // Checked after every element: a built-in that ran into the budget still returns a value,
      // and an array containing it must not get out.
      if (ctx.shared->limited) {
        mark_limited(ctx);
        out = EvalResult::error(CellErrorCode::Num);
        return;
      }
    }
  }
  out = make_array(rows, cols, std::move(builder));
}

// Dereferences every child, so unlike clone_expr it needs a tree with no absent operands.
uint64_t expr_node_count(const Expr& expr) {
  return std::visit(
      Overloaded{
          [](const node::Array& a) {
            uint64_t n = 1;
            for (const ExprPtr& e : a.elements) n = saturating_add(n, expr_node_count(*e));
            return n;
          },
          [](const node::Unary& u) { return saturating_add(1, expr_node_count(*u.operand)); },
          [](const node::Percent& p) { return saturating_add(1, expr_node_count(*p.operand)); },
          [](const node::Binary& b) {
            // An operator alone, as most are: no chain to gather.
            if (b.left->get<node::Binary>() == nullptr) {
              return saturating_add(1, saturating_add(expr_node_count(*b.left), expr_node_count(*b.right)));
            }
            ShortChain chain;
            // A run of left-nested operators is gathered in a loop, sparing one recursion per
            // operator. For a+b+c+d the leftmost operand gives 1, the three links 3 and their
            // right sides 3, making 7.
            uint64_t n = expr_node_count(binary_chain(b, chain));
            n = saturating_add(n, chain.size());
            for (const node::Binary* link : chain) n = saturating_add(n, expr_node_count(*link->right));
            return n;
          },
          [](const node::RangeOp& b) {
            return saturating_add(1, saturating_add(expr_node_count(*b.left),
                                                    expr_node_count(*b.right)));
          },
          [](const node::Call& call) {
            uint64_t n = 1;
            for (const ExprPtr& e : call.args) n = saturating_add(n, expr_node_count(*e));
            return n;
          },
          [](const auto&) { return uint64_t{1}; },
      },
      expr.node);
}

// Builds new nodes all the way down, sharing none with the source tree.
ExprPtr clone_expr(const Expr& expr) {
  return std::visit(
      Overloaded{
          [](const node::Array& a) {
            node::Array copy{{}, a.columns};
            copy.elements.reserve(a.elements.size());
            for (const ExprPtr& e : a.elements) copy.elements.push_back(clone_ptr(e));
            return make_expr(std::move(copy));
          },
          [](const node::Unary& u) { return make_expr(node::Unary{u.plus, clone_ptr(u.operand)}); },
          [](const node::Percent& p) { return make_expr(node::Percent{clone_ptr(p.operand)}); },
          [](const node::Binary& b) {
            std::vector<const node::Binary*> chain;
            ExprPtr built = clone_expr(binary_chain(b, chain));
            // The links come innermost first: a-b-c is rebuilt as a-b, then that minus c, which
            // keeps the grouping.
            for (const node::Binary* link : chain) {
              built = make_expr(node::Binary{link->op, std::move(built), clone_ptr(link->right)});
            }
            return built;
          },
          [](const node::RangeOp& b) {
            return make_expr(node::RangeOp{clone_ptr(b.left), clone_ptr(b.right)});
          },
          [](const node::Call& call) {
            // The resolved id is copied with the name, so the copy needs no new look-up.
            node::Call copy{call.name, call.id, {}};
            copy.args.reserve(call.args.size());
            for (const ExprPtr& e : call.args) copy.args.push_back(clone_ptr(e));
            return make_expr(std::move(copy));
          },
          [](const auto& leaf) { return make_expr(leaf); },
      },
      expr.node);
}

}  // namespace cmx::formula
