// eval_scalar, eval_reference and the range operator.
#include "formula/eval/evaluator.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "arrayfns/array_lookup.h"
#include "arrayfns/frame.h"
#include "arrayfns/let_lambda.h"
#include "formula/eval/answer_notes.h"
#include "formula/eval/array_eval.h"
#include "formula/eval/limited_cells.h"
#include "formula/eval/sheet_slots.h"
#include "formula/eval/value_coercion.h"
#include "formula/indexes/shared_calls.h"
#include "formula/text/table_ranges.h"
#include "functions/dispatch.h"
#include "functions/numeric_args.h"
#include "functions/references.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

CellValue error(CellErrorCode code) { return CellValue::error(code); }

// The reference form a call stands for where a range is wanted, chosen by
// the name as written; none for every other call.
std::optional<Result<SheetRange, CellErrorCode>> reference_call(const node::Call& call,
                                                                EvalContext& ctx) {
  if (model::eq_ignore_ascii_case(call.name, "INDEX")) return index_reference(call.args, ctx);
  if (model::eq_ignore_ascii_case(call.name, "OFFSET")) return offset_reference(call.args, ctx);
  if (model::eq_ignore_ascii_case(call.name, "INDIRECT")) {
    return indirect_reference(call.args, ctx);
  }
  if (model::eq_ignore_ascii_case(call.name, "CHOOSE")) return choose_reference(call.args, ctx);
  if (call.id == static_cast<BuiltinId>(Builtin::XLookup)) return xlookup_reference(call.args, ctx);
  return std::nullopt;
}

uint32_t shifted(uint32_t index, bool absolute, int32_t by) {
  return absolute ? index : index + static_cast<uint32_t>(by);
}

model::CellRef placed(const model::CellRef& c, const EvalContext& ctx) {
  return model::CellRef{shifted(c.row, c.abs_row, ctx.shift_rows),
                        shifted(c.col, c.abs_col, ctx.shift_cols), c.abs_row, c.abs_col};
}

SheetRange range_of(uint32_t sheet, const model::CellRange& r) {
  return SheetRange{sheet, r.start, uint64_t{r.end.row} - r.start.row + 1,
                    uint64_t{r.end.col} - r.start.col + 1};
}

// A reference without a table name names the table around the formula cell.
const model::WorkbookTable* referenced_table(const node::TableRef& ref, const EvalContext& ctx) {
  if (!ref.table.empty()) return ctx.source->table(ref.table);
  if (ctx.formula_book == nullptr || !ctx.current_cell) return nullptr;
  return table_holding(ctx.formula_book->tables, ctx.formula_sheet, ctx.current_cell->row,
                       ctx.current_cell->col);
}

Result<SheetRange, CellErrorCode> table_range(const node::TableRef& ref, EvalContext& ctx) {
  const model::WorkbookTable* table = referenced_table(ref, ctx);
  if (table == nullptr) return unexpected(CellErrorCode::Ref);
  CMX_ASSIGN_OR_RETURN(model::CellRange cells,
                       table_reference_range(*table, ref.spec, ctx.current_cell));
  return range_of(table->sheet, cells);
}

// A side of ":" as a range, keeping the error that stopped it.
Result<SheetRange, CellErrorCode> range_operand(const Expr& expr, EvalContext& ctx) {
  switch (expr.kind()) {
    case Expr::Kind::Error:
      return unexpected(expr.as<node::Error>().code);
    case Expr::Kind::TableRef:
      return table_range(expr.as<node::TableRef>(), ctx);
    case Expr::Kind::RangeOp: {
      const auto& op = expr.as<node::RangeOp>();
      return range_op_reference(*op.left, *op.right, ctx);
    }
    case Expr::Kind::Call:
      if (auto range = reference_call(expr.as<node::Call>(), ctx)) return std::move(*range);
      break;
    default:
      break;
  }
  std::optional<SheetRange> range = eval_reference(expr, ctx);
  if (!range) return unexpected(CellErrorCode::Ref);
  return *range;
}

CellValue read_single_or_value_error(const Result<SheetRange, CellErrorCode>& range,
                                     EvalContext& ctx) {
  if (!range.has_value()) return error(range.error());
  return single_value_of(*range, ctx);
}

// The node evaluators stay out of line: eval_scalar's own frame is what every
// level of nesting pays for.
// A cell's value as read_range_cell reads it (checked, charged), still in
// the cell.
Result<const CellValue*, CellErrorCode> lent_ref(const node::Ref& ref, EvalContext& ctx) {
  std::optional<uint32_t> sheet = qualified_sheet_of(ref.sheet, ref.found, ctx);
  if (!sheet) return unexpected(CellErrorCode::Ref);
  SheetRange range{*sheet, placed(ref.cell, ctx), 1, 1};
  CMX_ASSIGN_OR_RETURN(const CellValue* v, peek_range_cell(range, 0, 0, ctx));
  if (v->is_text() && !charge_bytes(ctx, v->as_text().size())) return unexpected(CellErrorCode::Num);
  return v;
}

// What an operator's operand is on the numeric walk: a number, a truth
// value (0 or 1) or an empty cell (0), which the operators tell apart only
// in comparisons.
struct Plain {
  CellValue::Kind kind = CellValue::Kind::Number;
  double number = 0;
};

// Operators over numbers, truth values, empty cells and one-cell references,
// computed without a CellValue per node. It gives the subtree up, having
// changed nothing, wherever it would not give what the general walk gives:
// a text, an error, a non-finite or undefined result, a depth the general
// walk refuses. The cells it reads are paid together at the end, as the
// general walk pays them one by one when the budget has room for all.
class NumericWalk {
 public:
  explicit NumericWalk(EvalContext& ctx) : ctx_(ctx) {}

  // `depth` is the one the general walk counts while evaluating `expr`.
  bool eval(const Expr& expr, uint32_t depth, Plain& out) {
    if (depth > kMaxEvalDepth) return false;
    if (const auto* ref = expr.get<node::Ref>()) return read(*ref, out);
    if (const auto* number = expr.get<node::Number>()) {
      out = {CellValue::Kind::Number, number->value};
      return std::isfinite(out.number);
    }
    if (const auto* bin = expr.get<node::Binary>()) return binary(*bin, depth, out);
    switch (expr.kind()) {
      case Expr::Kind::Bool:
        out = {CellValue::Kind::Bool, expr.as<node::Bool>().value ? 1.0 : 0.0};
        return true;
      case Expr::Kind::Unary: {
        const auto& unary = expr.as<node::Unary>();
        if (!eval(*unary.operand, depth + 1, out)) return false;
        // Plus leaves the operand as it is, an empty cell or a truth value too.
        if (!unary.plus) out = {CellValue::Kind::Number, -out.number};
        return true;
      }
      case Expr::Kind::Percent:
        if (!eval(*expr.as<node::Percent>().operand, depth + 1, out)) return false;
        out = {CellValue::Kind::Number, out.number / 100};
        return std::isfinite(out.number);
      default:
        return false;
    }
  }

  uint64_t reads() const { return reads_; }

 private:
  bool read(const node::Ref& ref, Plain& out) {
    uint32_t sheet = ctx_.sheet;
    if (ref.sheet) {
      // A qualifier not settled yet is looked up by name on the general walk.
      if (!ctx_.sheets_settled || !ref.found.known()) return false;
      const std::optional<uint32_t> found = ref.found.sheet();
      if (!found) return false;
      sheet = *found;
    }
    const model::CellRef at = placed(ref.cell, ctx_);
    const CellValue& v = stored_value(sheet, at.row, at.col);
    switch (v.kind()) {
      case CellValue::Kind::Number:
        // The read check makes a non-finite number an error.
        if (!std::isfinite(v.as_number())) return false;
        out = {CellValue::Kind::Number, v.as_number()};
        break;
      case CellValue::Kind::Empty:
        out = {CellValue::Kind::Empty, 0.0};
        break;
      case CellValue::Kind::Bool:
        out = {CellValue::Kind::Bool, v.as_bool() ? 1.0 : 0.0};
        break;
      default:
        return false;
    }
    ++reads_;
    return true;
  }

  // The cell as stored, before the read check; peek_checked's own cell
  // read, with the laid-out sheet looked into here.
  const CellValue& stored_value(uint32_t sheet, uint32_t row, uint32_t col) {
    static const CellValue kEmpty;
    const model::CellKey key{row, col};
    if (model::CellFinger* finger = reads_finger(ctx_)) {
      if (sheet < finger->sheet_count()) {
        if (const model::CellGrid::Table* table = finger->gridded(sheet)) {
          const model::SheetCell* cell = table->at(key);
          return cell != nullptr ? cell->value : kEmpty;
        }
      }
      return finger->value(sheet, key, model::CellFinger::kCells);
    }
    return ctx_.source->peek_cell_value(sheet, model::CellRef{row, col, false, false});
  }

  // Operators as eval_binary walks them: every operand of a chain one level
  // below the chain's top.
  bool binary(const node::Binary& top, uint32_t depth, Plain& out) {
    if (top.left->get<node::Binary>() == nullptr) {
      Plain right;
      return top.op != BinaryOp::Concat && eval(*top.left, depth + 1, out) &&
             eval(*top.right, depth + 1, right) && apply(top.op, out, right);
    }
    ShortChain chain;
    const Expr& first = binary_chain(top, chain);
    for (const node::Binary* link : chain) {
      if (link->op == BinaryOp::Concat) return false;
    }
    if (!eval(first, depth + 1, out)) return false;
    for (const node::Binary* link : chain) {
      Plain right;
      if (!eval(*link->right, depth + 1, right) || !apply(link->op, out, right)) return false;
    }
    return true;
  }

  // binary_operation's arithmetic and compare_values' order on these kinds.
  static bool apply(BinaryOp op, Plain& left, const Plain& right) {
    const double x = left.number;
    const double y = right.number;
    double r = 0;
    switch (op) {
      case BinaryOp::Add:
        r = x + y;
        break;
      case BinaryOp::Sub:
        r = x - y;
        break;
      case BinaryOp::Mul:
        r = x * y;
        break;
      case BinaryOp::Div:
        if (y == 0) return false;
        r = x / y;
        break;
      case BinaryOp::Pow:
        r = std::pow(x, y);
        break;
      case BinaryOp::Concat:
        return false;
      default: {
        const int order = compare(left, right);
        bool holds = false;
        switch (op) {
          case BinaryOp::Eq: holds = order == 0; break;
          case BinaryOp::Ne: holds = order != 0; break;
          case BinaryOp::Lt: holds = order < 0; break;
          case BinaryOp::Le: holds = order <= 0; break;
          case BinaryOp::Gt: holds = order > 0; break;
          default: holds = order >= 0; break;
        }
        left = {CellValue::Kind::Bool, holds ? 1.0 : 0.0};
        return true;
      }
    }
    left = {CellValue::Kind::Number, r};
    return std::isfinite(r);
  }

  // An empty side takes the other side's kind, as 0 or false; numbers come
  // before truth values.
  static int compare(const Plain& a, const Plain& b) {
    using Kind = CellValue::Kind;
    if (a.kind == Kind::Empty && b.kind == Kind::Empty) return 0;
    const Kind ka = a.kind == Kind::Empty ? (b.kind == Kind::Bool ? Kind::Bool : Kind::Number) : a.kind;
    const Kind kb = b.kind == Kind::Empty ? (a.kind == Kind::Bool ? Kind::Bool : Kind::Number) : b.kind;
    if (ka != kb) return ka == Kind::Number ? -1 : 1;
    if (a.number < b.number) return -1;
    return a.number > b.number ? 1 : 0;
  }

  EvalContext& ctx_;
  uint64_t reads_ = 0;
};

// An operator node's value by the numeric walk, when it gives one.
[[gnu::noinline]] bool numeric_value(const Expr& expr, EvalContext& ctx, Plain& value) {
  // Lookups' answer arguments note the references they meet: left to the general walk.
  if (!ctx.shared->answer_nodes.empty()) return false;
  NumericWalk walk(ctx);
  if (!walk.eval(expr, ctx.shared->eval_depth, value)) return false;
  return walk.reads() == 0 || charge_cells_whole(ctx, walk.reads());
}

CellValue plain_value(const Plain& value) {
  switch (value.kind) {
    case CellValue::Kind::Number:
      return CellValue::number(value.number);
    case CellValue::Kind::Bool:
      return CellValue::boolean(value.number != 0);
    default:
      return CellValue();
  }
}

[[gnu::noinline]] CellValue eval_ref(const node::Ref& ref, EvalContext& ctx) {
  auto cell = lent_ref(ref, ctx);
  if (!cell.has_value()) return error(cell.error());
  return **cell;
}

// The text a run of "&" links joins so far, made into a value only when
// the run ends: a&"-"&b&"-"&c copies each piece once. Each link charges and
// checks what joining its two sides alone would.
class JoinedRun {
 public:
  bool active() const { return active_; }
  void start(const CellValue& left) {
    std::string digits;
    text_.assign(value_text_view(left, digits).value());
    active_ = true;
  }
  // Joins the right side of one link; the error the link would give, if any.
  std::optional<CellErrorCode> add(std::string_view piece, EvalContext& ctx) {
    if (!charge_bytes(ctx, uint64_t{text_.size()} + piece.size())) return CellErrorCode::Num;
    text_ += piece;
    if (text_too_long(text_)) return CellErrorCode::Value;
    return std::nullopt;
  }
  CellValue take() {
    active_ = false;
    return CellValue::text(text_);
  }

 private:
  std::string text_;
  bool active_ = false;
};

[[gnu::noinline]] CellValue eval_binary(const node::Binary& bin, EvalContext& ctx) {
  if (bin.left->get<node::Binary>() == nullptr) {
    // An operator alone, as most are: no chain to gather.
    CellValue value = eval_scalar(*bin.left, ctx);
    if (value.is_error()) return value;
    CellValue right = eval_scalar(*bin.right, ctx);
    return binary_operation(bin.op, value, right, ctx);
  }
  ShortChain chain;
  CellValue value = eval_scalar(binary_chain(bin, chain), ctx);
  JoinedRun run;
  for (const node::Binary* link : chain) {
    // An error on the left skips the right operand.
    if (!run.active() && value.is_error()) return value;
    if (link->op == BinaryOp::Concat) {
      if (auto literal = lend_literal_text(*link->right, ctx)) {
        if (!literal->has_value()) return error(literal->error());
        if (!run.active()) run.start(value);
        if (auto failed = run.add(**literal, ctx)) return error(*failed);
        continue;
      }
    }
    CellValue right = eval_scalar(*link->right, ctx);
    // With no error on the left, an error on the right is the link's value.
    if (right.is_error()) return right;
    if (link->op == BinaryOp::Concat) {
      if (!run.active()) run.start(value);
      std::string digits;
      if (auto failed = run.add(value_text_view(right, digits).value(), ctx)) return error(*failed);
      continue;
    }
    if (run.active()) value = run.take();
    value = binary_operation(link->op, value, right, ctx);
  }
  return run.active() ? run.take() : value;
}

[[gnu::noinline]] CellValue eval_literal(const node::Literal& literal, EvalContext& ctx) {
  const CellValue& v = literal.value;
  if (v.is_text()) return text_result(v.as_text(), ctx);
  if (v.is_number()) return number_result(v.as_number());
  return v;
}

[[gnu::noinline]] CellValue eval_text(const node::Text& text, EvalContext& ctx) {
  return text_result(text.text, ctx);
}

[[gnu::noinline]] CellValue eval_table_value(const node::TableRef& ref, EvalContext& ctx) {
  return read_single_or_value_error(table_range(ref, ctx), ctx);
}

[[gnu::noinline]] CellValue eval_unary(const node::Unary& unary, EvalContext& ctx) {
  return unary_operation(unary.plus, eval_scalar(*unary.operand, ctx));
}

[[gnu::noinline]] CellValue eval_percent(const node::Percent& percent, EvalContext& ctx) {
  return percent_operation(eval_scalar(*percent.operand, ctx));
}

[[gnu::noinline]] CellValue eval_range_op_value(const node::RangeOp& op, EvalContext& ctx) {
  return read_single_or_value_error(range_op_reference(*op.left, *op.right, ctx), ctx);
}

[[gnu::noinline]] CellValue eval_range_value(const Expr& expr, EvalContext& ctx) {
  if (!intersects_ranges(ctx)) return error(CellErrorCode::Value);
  std::optional<SheetRange> range = eval_reference(expr, ctx);
  if (!range) return error(CellErrorCode::Ref);
  return single_value_of(*range, ctx);
}

// CONCAT shares CONCATENATE's id but takes its ranges whole in every cell,
// as TEXTJOIN does; CONCATENATE takes one value of each in a plain cell.
bool joins_whole_ranges(const node::Call& call) {
  if (call.id != static_cast<BuiltinId>(Builtin::Concatenate)) return false;
  std::optional<FunctionName> upper = normalise_function_name(call.name);
  return upper && upper->view() == "CONCAT";
}

enum : uint8_t { kRouteKnown = 1, kRouteArrayName = 2, kRouteArray = 4 };

// Whether the call's name is an array function's, and whether it goes to
// the array evaluation: both follow from the tree.
uint8_t call_route(const node::Call& call) {
  uint8_t route = call.route.get();
  if (route != 0) return route;
  route = kRouteKnown;
  if (is_array_function_name(call.name)) {
    route |= kRouteArrayName;
    if (call.id == kNotBuiltin || std::ranges::any_of(call.args, [](const ExprPtr& arg) {
          return uses_array_function(*arg, kArrayFunctionSearchDepth);
        })) {
      route |= kRouteArray;
    }
  }
  call.route.set(route);
  return route;
}

// An array function's call in a scalar place stands for the top-left value
// of its array-context result. A built-in that is also an array function
// goes there only when an argument reaches an array-only function.
[[gnu::noinline]] CellValue eval_call(const Expr& expr, EvalContext& ctx) {
  const auto& call = expr.as<node::Call>();
  if (joins_whole_ranges(call)) return top_left_value(eval_array(expr, ctx));
  const uint8_t route = call_route(call);
  if (call.id == kNotBuiltin && (route & kRouteArrayName) == 0) {
    if (auto result = call_named_lambda(call, ctx)) return top_left_value(std::move(*result));
    count_unknown_call(ctx);
    return error(CellErrorCode::Name);
  }
  if ((route & kRouteArray) != 0) return top_left_value(eval_array(expr, ctx));
  if (ctx.range_cache != nullptr && call_shares_value(call)) return evaluate_shared_call(call, ctx);
  CellValue out;
  call_builtin(out, call.id, call.args, ctx);
  return out;
}

}  // namespace

const CellValue& read_check(const CellValue& value, CellValue& storage) {
  if (value.is_text() && text_too_long(value.as_text())) {
    storage = error(CellErrorCode::Value);
    return storage;
  }
  if (value.is_number() && !std::isfinite(value.as_number())) {
    storage = error(CellErrorCode::Num);
    return storage;
  }
  return value;
}

CellValue binary_operation(BinaryOp op, const CellValue& left, const CellValue& right,
                           EvalContext& ctx) {
  if (left.is_error()) return left;
  if (right.is_error()) return right;
  switch (op) {
    case BinaryOp::Add:
    case BinaryOp::Sub:
    case BinaryOp::Mul:
    case BinaryOp::Div:
    case BinaryOp::Pow: {
      auto a = value_to_number(left);
      if (!a.has_value()) return error(a.error());
      auto b = value_to_number(right);
      if (!b.has_value()) return error(b.error());
      double x = *a, y = *b;
      switch (op) {
        case BinaryOp::Add:
          return number_result(x + y);
        case BinaryOp::Sub:
          return number_result(x - y);
        case BinaryOp::Mul:
          return number_result(x * y);
        case BinaryOp::Div:
          if (y == 0) return error(CellErrorCode::Div0);
          return number_result(x / y);
        default:
          return number_result(std::pow(x, y));
      }
    }
    case BinaryOp::Concat: {
      // Neither side is an error here, so both convert.
      std::string left_digits;
      std::string right_digits;
      const std::string_view a = value_text_view(left, left_digits).value();
      const std::string_view b = value_text_view(right, right_digits).value();
      if (!charge_bytes(ctx, uint64_t{a.size()} + b.size())) return error(CellErrorCode::Num);
      std::string joined;
      joined.reserve(a.size() + b.size());
      joined.append(a).append(b);
      return text_within_limit(joined);
    }
    case BinaryOp::Eq:
      return CellValue::boolean(compare_values(left, right) == 0);
    case BinaryOp::Ne:
      return CellValue::boolean(compare_values(left, right) != 0);
    case BinaryOp::Lt:
      return CellValue::boolean(compare_values(left, right) < 0);
    case BinaryOp::Le:
      return CellValue::boolean(compare_values(left, right) <= 0);
    case BinaryOp::Gt:
      return CellValue::boolean(compare_values(left, right) > 0);
    case BinaryOp::Ge:
      return CellValue::boolean(compare_values(left, right) >= 0);
  }
  return error(CellErrorCode::Value);
}

CellValue unary_operation(bool plus, CellValue operand) {
  if (plus) return operand;
  auto n = value_to_number(operand);
  if (!n.has_value()) return error(n.error());
  return CellValue::number(-*n);
}

CellValue percent_operation(const CellValue& operand) {
  auto n = value_to_number(operand);
  if (!n.has_value()) return error(n.error());
  return number_result(*n / 100);
}

Result<SheetRange, CellErrorCode> table_reference(const node::TableRef& ref, EvalContext& ctx) {
  return table_range(ref, ctx);
}

bool intersects_ranges(const EvalContext& ctx) {
  return ctx.implicit_intersection && ctx.current_cell;
}

CellValue single_value_of(const SheetRange& range, EvalContext& ctx) {
  uint64_t row_offset = 0;
  uint64_t col_offset = 0;
  if (range.height != 1 || range.width != 1) {
    if (!intersects_ranges(ctx)) return error(CellErrorCode::Value);
    ctx.shared->intersected = true;
    // The formula's own row picks from a column, its own column from a
    // row; a block needs both.
    const uint64_t row = ctx.current_cell->row;
    const uint64_t col = ctx.current_cell->col;
    if (range.height != 1) {
      if (row < range.start.row || row - range.start.row >= range.height) {
        return error(CellErrorCode::Value);
      }
      row_offset = row - range.start.row;
    }
    if (range.width != 1) {
      if (col < range.start.col || col - range.start.col >= range.width) {
        return error(CellErrorCode::Value);
      }
      col_offset = col - range.start.col;
    }
  }
  auto cell = read_range_cell(range, row_offset, col_offset, ctx);
  if (!cell.has_value()) return error(cell.error());
  return std::move(cell).value();
}

std::optional<Result<const CellValue*, CellErrorCode>> lend_ref_value(const Expr& expr, EvalContext& ctx) {
  const auto* ref = expr.get<node::Ref>();
  if (ref == nullptr) return std::nullopt;
  EvalDepthGuard depth(ctx);
  if (depth.refused()) return unexpected(CellErrorCode::Num);
  if (!ctx.shared->answer_nodes.empty()) note_reference_node(expr, ctx);
  return lent_ref(*ref, ctx);
}

std::optional<Result<std::string_view, CellErrorCode>> lend_literal_text(const Expr& expr, EvalContext& ctx) {
  std::string_view text;
  if (const auto* node = expr.get<node::Text>()) {
    text = node->text;
  } else if (const auto* literal = expr.get<node::Literal>(); literal != nullptr && literal->value.is_text()) {
    text = literal->value.as_text();
  } else {
    return std::nullopt;
  }
  // As eval_scalar would: one level deeper, the length checked, the bytes charged.
  EvalDepthGuard depth(ctx);
  if (depth.refused()) return unexpected(CellErrorCode::Num);
  if (text_too_long(text)) return unexpected(CellErrorCode::Value);
  if (!charge_bytes(ctx, text.size())) return unexpected(CellErrorCode::Num);
  return text;
}

CellValue charged_copy(const CellValue& value, EvalContext& ctx) {
  if (value.is_text() && !charge_bytes(ctx, value.as_text().size())) {
    return error(CellErrorCode::Num);
  }
  return value;
}

CellValue eval_scalar(const Expr& expr, EvalContext& ctx) {
  EvalDepthGuard depth(ctx);
  if (depth.refused()) return error(CellErrorCode::Num);
  switch (expr.kind()) {
    case Expr::Kind::Number:
      return number_result(expr.as<node::Number>().value);
    case Expr::Kind::Literal:
      return eval_literal(expr.as<node::Literal>(), ctx);
    case Expr::Kind::Array:
      return top_left_value(eval_array(expr, ctx));
    case Expr::Kind::Text:
      return eval_text(expr.as<node::Text>(), ctx);
    case Expr::Kind::Bool:
      return CellValue::boolean(expr.as<node::Bool>().value);
    case Expr::Kind::Error:
      return error(expr.as<node::Error>().code);
    case Expr::Kind::Ref:
      // Ranges are read through eval_reference, which notes them.
      if (!ctx.shared->answer_nodes.empty()) note_reference_node(expr, ctx);
      return eval_ref(expr.as<node::Ref>(), ctx);
    case Expr::Kind::Range:
    case Expr::Kind::ColumnRange:
    case Expr::Kind::RowRange:
      return eval_range_value(expr, ctx);
    case Expr::Kind::TableRef:
      return eval_table_value(expr.as<node::TableRef>(), ctx);
    case Expr::Kind::Name:
      return eval_name_value(expr.as<node::Name>(), ctx);
    case Expr::Kind::Unary:
    case Expr::Kind::Binary:
    case Expr::Kind::Percent: {
      if (Plain value; numeric_value(expr, ctx, value)) return plain_value(value);
      if (expr.kind() == Expr::Kind::Unary) return eval_unary(expr.as<node::Unary>(), ctx);
      if (expr.kind() == Expr::Kind::Binary) return eval_binary(expr.as<node::Binary>(), ctx);
      return eval_percent(expr.as<node::Percent>(), ctx);
    }
    case Expr::Kind::RangeOp:
      return eval_range_op_value(expr.as<node::RangeOp>(), ctx);
    case Expr::Kind::Call:
      return eval_call(expr, ctx);
  }
  return error(CellErrorCode::Value);
}

std::optional<SheetRange> eval_reference(const Expr& expr, EvalContext& ctx) {
  EvalDepthGuard depth(ctx);
  if (depth.refused()) return std::nullopt;
  if (!ctx.shared->answer_nodes.empty()) note_reference_node(expr, ctx);
  switch (expr.kind()) {
    case Expr::Kind::Ref: {
      const auto& ref = expr.as<node::Ref>();
      std::optional<uint32_t> sheet = qualified_sheet_of(ref.sheet, ref.found, ctx);
      if (!sheet) return std::nullopt;
      return SheetRange{*sheet, placed(ref.cell, ctx), 1, 1};
    }
    case Expr::Kind::Range: {
      const auto& ref = expr.as<node::Range>();
      std::optional<uint32_t> sheet = qualified_sheet_of(ref.sheet, ref.found, ctx);
      if (!sheet) return std::nullopt;
      return range_of(*sheet, model::CellRange{placed(ref.range.start, ctx), placed(ref.range.end, ctx)});
    }
    case Expr::Kind::ColumnRange: {
      const auto& ref = expr.as<node::ColumnRange>();
      std::optional<uint32_t> sheet = qualified_sheet_of(ref.sheet, ref.found, ctx);
      if (!sheet) return std::nullopt;
      uint32_t start = shifted(ref.range.start, ref.range.abs_start, ctx.shift_cols);
      uint32_t end = shifted(ref.range.end, ref.range.abs_end, ctx.shift_cols);
      return SheetRange{*sheet, model::CellRef{0, start, false, ref.range.abs_start}, kGridRows,
                        uint64_t{end} - start + 1};
    }
    case Expr::Kind::RowRange: {
      const auto& ref = expr.as<node::RowRange>();
      std::optional<uint32_t> sheet = qualified_sheet_of(ref.sheet, ref.found, ctx);
      if (!sheet) return std::nullopt;
      uint32_t start = shifted(ref.range.start, ref.range.abs_start, ctx.shift_rows);
      uint32_t end = shifted(ref.range.end, ref.range.abs_end, ctx.shift_rows);
      return SheetRange{*sheet, model::CellRef{start, 0, ref.range.abs_start, false},
                        uint64_t{end} - start + 1, kGridCols};
    }
    case Expr::Kind::TableRef: {
      auto range = table_range(expr.as<node::TableRef>(), ctx);
      if (!range.has_value()) return std::nullopt;
      return *range;
    }
    case Expr::Kind::Name:
      return eval_name_reference(expr.as<node::Name>(), ctx);
    case Expr::Kind::RangeOp: {
      const auto& op = expr.as<node::RangeOp>();
      auto range = range_op_reference(*op.left, *op.right, ctx);
      if (!range.has_value()) return std::nullopt;
      return *range;
    }
    case Expr::Kind::Call: {
      auto range = reference_call(expr.as<node::Call>(), ctx);
      if (!range || !range->has_value()) return std::nullopt;
      return **range;
    }
    default:
      return std::nullopt;
  }
}

void note_formed_reference(const SheetRange& range, EvalContext& ctx) {
  ctx.shared->formed_reference = true;
  if (range.height == 0 || range.width == 0) return;
  const uint64_t last_row = std::min<uint64_t>(range.start.row + range.height, model::MAX_ROWS) - 1;
  const uint64_t last_col = std::min<uint64_t>(range.start.col + range.width, model::MAX_COLS) - 1;
  const model::CellRange cells{model::CellRef{range.start.row, range.start.col, false, false},
                               model::CellRef{static_cast<uint32_t>(last_row),
                                              static_cast<uint32_t>(last_col), false, false}};
  // The recalculation evaluates a reader again when it computed one of these
  // cells after the reader read it.
  if (ctx.shared->formed_ranges.size() < kMaxFormedRanges) {
    ctx.shared->formed_ranges.emplace_back(range.sheet, cells);
  } else {
    ctx.shared->formed_many = true;
  }
  if (ctx.stopped == nullptr || ctx.stopped->empty()) return;
  if (ctx.stopped->holds_any(range.sheet, cells)) mark_limited(ctx);
}

namespace {

// One end of an INDEX window: its range read as the answer argument it is.
Result<SheetRange, CellErrorCode> index_window_end(const node::Call& call, EvalContext& ctx) {
  std::optional<SheetRange> range;
  {
    const AnswerArgumentScope answering(ctx, *call.args[0]);
    range = eval_reference(*call.args[0], ctx);
  }
  if (!range) return arg_reference(call.args, 0, ctx);  // its own error, as index_reference gives
  return index_within(*range, call.args, ctx);
}

}  // namespace

Result<SheetRange, CellErrorCode> range_op_reference(const Expr& left, const Expr& right,
                                                     EvalContext& ctx) {
  // An INDEX window reads its range only between the cells its ends pick:
  // noted as where it answered, an edit elsewhere in the range passes it by.
  const bool window = !ctx.shared->answer_nodes.empty() && is_index_window(left, right);
  SheetRange a;
  SheetRange b;
  if (window) {
    CMX_ASSIGN_OR_RETURN(a, index_window_end(left.as<node::Call>(), ctx));
    CMX_ASSIGN_OR_RETURN(b, index_window_end(right.as<node::Call>(), ctx));
  } else {
    CMX_ASSIGN_OR_RETURN(a, range_operand(left, ctx));
    CMX_ASSIGN_OR_RETURN(b, range_operand(right, ctx));
  }
  if (a.sheet != b.sheet) return unexpected(CellErrorCode::Ref);
  uint64_t top = std::min<uint64_t>(a.start.row, b.start.row);
  uint64_t left_col = std::min<uint64_t>(a.start.col, b.start.col);
  uint64_t bottom = std::max(a.start.row + a.height - 1, b.start.row + b.height - 1);
  uint64_t right_col = std::max(a.start.col + a.width - 1, b.start.col + b.width - 1);
  const SheetRange span{a.sheet,
                        model::CellRef{static_cast<uint32_t>(top), static_cast<uint32_t>(left_col), false, false},
                        bottom - top + 1, right_col - left_col + 1};
  if (window) note_answer(*left.as<node::Call>().args[0], span, ctx);
  return span;
}

SheetRange clip_to_used(const SheetRange& range, const EvalContext& ctx) {
  SheetRange clipped = range;
  if (range.height >= kGridRows) {
    uint64_t used = ctx.source->used_rows(range.sheet);
    clipped.height = used > range.start.row ? used - range.start.row : 0;
    if (clipped.height == 0) clipped.height = 1;
  }
  if (range.width >= kGridCols) {
    uint64_t used = ctx.source->used_cols(range.sheet);
    clipped.width = used > range.start.col ? used - range.start.col : 0;
    if (clipped.width == 0) clipped.width = 1;
  }
  return clipped;
}

}  // namespace cmx::formula
