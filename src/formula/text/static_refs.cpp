// The cells a parsed formula reads, found without evaluating it, with static INDEX, OFFSET and ":" ranges.
#include "formula/text/static_refs.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/saturate.h"
#include "formula/text/answer_nodes.h"
#include "model/workbook.h"

namespace cmx::formula {
namespace {

using model::CellRange;
using model::CellRef;

// Rows and columns count from zero here, so these are the last valid indexes, inclusive, and they
// serve both as the ends of whole columns and rows and as clamping limits.
constexpr uint32_t kLastRow = model::MAX_ROWS - 1;
constexpr uint32_t kLastCol = model::MAX_COLS - 1;

bool name_is(std::string_view name, std::string_view upper) {
  return model::eq_ignore_ascii_case(name, upper);
}

// Normalising before the search makes B2:A1 and $A$1:B2 compare as the same corners, so a cell
// block repeated in a formula is listed once. Entries stay in the order they were first met.
void record(std::vector<QualifiedRange>& out, const std::optional<std::string>& sheet,
            const CellRange& range, bool answer = false) {
  QualifiedRange q{sheet, normalized_range(range), answer};
  if (std::find(out.begin(), out.end(), q) == out.end()) out.push_back(std::move(q));
}

// A plain reference: whole, or split when it is a lookup's answer argument.
void record_plain(const Expr& expr, std::span<const AnswerNode> answers, std::vector<QualifiedRange>& out) {
  // Other node kinds have no plain range and leave the list untouched.
  auto q = plain_reference_range(expr);
  if (!q) return;
  // The node is looked up by its address, so `answers` has to describe nodes of this same tree; an
  // equal tree built separately would not match.
  const AnswerNode* answer = answers.empty() ? nullptr : find_answer_node(answers, &expr);
  if (answer == nullptr) {
    record(out, q->sheet, q->range);
    return;
  }
  // Either half of the split may be absent. Only the answers half is recorded with the flag set,
  // which lets a caller tell cells that are searched from cells that are merely returned.
  const AnswerSplit split = split_answer_range(answer->part, normalized_range(q->range));
  if (split.keys) record(out, q->sheet, *split.keys);
  if (split.answers) record(out, q->sheet, *split.answers, true);
}

// Walks the tree depth first, left to right, and appends to `out`. Besides the references written
// in the formula, it adds areas that only ":", OFFSET, SUMIF or AVERAGEIF produce, wherever these
// can be worked out from the tree alone.
void gather_refs(const Expr& expr, std::span<const AnswerNode> answers, std::vector<QualifiedRange>& out) {
  switch (expr.kind()) {
    case Expr::Kind::Ref:
    case Expr::Kind::Range:
    case Expr::Kind::ColumnRange:
    case Expr::Kind::RowRange:
      record_plain(expr, answers, out);
      return;
    case Expr::Kind::Array:
      for (const auto& e : expr.as<node::Array>().elements) gather_refs(*e, answers, out);
      return;
    case Expr::Kind::Unary:
      gather_refs(*expr.as<node::Unary>().operand, answers, out);
      return;
    case Expr::Kind::Percent:
      gather_refs(*expr.as<node::Percent>().operand, answers, out);
      return;
    case Expr::Kind::Binary: {
      // The chain is looped over instead of recursed into, so a very long sum does not deepen the
      // stack. For A1+B1+C1 the call on the first operand records A1, then the links add B1 and
      // C1.
      std::vector<const node::Binary*> chain;
      gather_refs(binary_chain(expr.as<node::Binary>(), chain), answers, out);
      for (const node::Binary* link : chain) gather_refs(*link->right, answers, out);
      return;
    }
    case Expr::Kind::RangeOp: {
      const auto& n = expr.as<node::RangeOp>();
      gather_refs(*n.left, answers, out);
      gather_refs(*n.right, answers, out);
      // An INDEX window's span is its range, which both ends name.
      if (is_index_window(*n.left, *n.right)) return;
      // The operands alone miss the cells between them. In A1:OFFSET(A1,4,0) they give A1 and A5,
      // and this step adds A1:A5. When the span is not static, the operands' own ranges are all
      // that is recorded.
      if (auto q = static_range_op(*n.left, *n.right)) record(out, q->sheet, q->range);
      return;
    }
    case Expr::Kind::Call: {
      const auto& n = expr.as<node::Call>();
      for (size_t i = 0; i < n.args.size(); ++i) {
        // A skipped argument supplies only its position or size, so ROWS(A1:B9) records nothing.
        // The test is made per argument: in OFFSET(A1,C1,0) A1 is skipped but C1 is still
        // gathered, because its value is read.
        if (!is_shape_only_argument(n.name, i, *n.args[i])) gather_refs(*n.args[i], answers, out);
      }
      // This comes on top of the range written in the call, which the loop above has already
      // recorded.
      if (auto widened = widened_sum_range(n.name, n.args)) record(out, widened->sheet, widened->range);
      if (name_is(n.name, "OFFSET")) {
        // A target that is dynamic or off the sheet adds nothing here; only the arguments gathered
        // above remain.
        StaticOffset off = static_offset(n.args);
        if (off.kind == StaticOffsetKind::Range) record(out, off.range.sheet, off.range.range);
      }
      return;
    }
    // Table references and names do stand for cells, but the tree does not say which ones, so they
    // add nothing to the list.
    case Expr::Kind::Number:
    case Expr::Kind::Literal:
    case Expr::Kind::Text:
    case Expr::Kind::Bool:
    case Expr::Kind::Error:
    case Expr::Kind::TableRef:
    case Expr::Kind::Name:
      return;
  }
}

// The span [first, last] of `size` cells counted from `start` (negative
// sizes extend backwards), or none when it leaves [0, limit].
std::optional<std::pair<int64_t, int64_t>> span_of(int64_t start, int64_t size, int64_t limit) {
  // The starting cell counts towards the size, hence the step of one: start 5 with size 3 gives
  // [5, 7], and size -3 gives [3, 5]. A size of zero has no cells. The sum is checked for overflow
  // because the arguments may lie anywhere in the int64_t range.
  int64_t first = 0;
  int64_t last = 0;
  if (size == 0) return std::nullopt;
  if (size > 0) {
    first = start;
    if (__builtin_add_overflow(start, size - 1, &last)) return std::nullopt;
  } else {
    if (__builtin_add_overflow(start, size + 1, &first)) return std::nullopt;
    last = start;
  }
  if (first < 0 || last > limit) return std::nullopt;
  return std::make_pair(first, last);
}

}  // namespace

// Rows and columns are ordered separately, so B1:A2 becomes A1:B2. The "$" flags are not carried
// over, which makes the result fit for comparing areas but not for printing the reference again.
CellRange normalized_range(const CellRange& range) {
  CellRange r;
  r.start.row = std::min(range.start.row, range.end.row);
  r.end.row = std::max(range.start.row, range.end.row);
  r.start.col = std::min(range.start.col, range.end.col);
  r.end.col = std::max(range.start.col, range.end.col);
  return r;
}

// Applies only with all three arguments, since without the third there is no separate range to
// resize. The result takes its sheet from the sum range; the criteria range lends only its shape.
std::optional<QualifiedRange> widened_sum_range(std::string_view call_name, std::span<const ExprPtr> args) {
  if (args.size() != 3 || !(name_is(call_name, "SUMIF") || name_is(call_name, "AVERAGEIF"))) return std::nullopt;
  auto criteria = static_reference_of(*args[0]);
  auto sum = static_reference_of(*args[2]);
  if (!criteria || !sum) return std::nullopt;
  auto widened = widened_sum_cells(criteria->range, sum->range);
  if (!widened) return std::nullopt;
  return QualifiedRange{sum->sheet, *widened};
}

// Keeps the top left cell of `sum` and gives it the height and width of `criteria`: criteria
// A1:A10 with sum B1 yields B1:B10. The outcome can also be smaller than `sum`, and none means the
// shape already matches.
std::optional<CellRange> widened_sum_cells(const CellRange& criteria, const CellRange& sum) {
  const CellRange c = normalized_range(criteria);
  const CellRange s = normalized_range(sum);
  CellRange widened = s;
  // Clamped to the sheet: ten criteria rows against a sum range starting at row 1048570 end at row
  // 1048576, not 1048579.
  widened.end.row = std::min<uint32_t>(kLastRow, s.start.row + (c.end.row - c.start.row));
  widened.end.col = std::min<uint32_t>(kLastCol, s.start.col + (c.end.col - c.start.col));
  if (widened.end.row == s.end.row && widened.end.col == s.end.col) return std::nullopt;
  return widened;
}

std::vector<QualifiedRange> collect_reference_ranges(const Expr& expr, std::span<const AnswerNode> answers) {
  std::vector<QualifiedRange> out;
  gather_refs(expr, answers, out);
  return out;
}

// The position matters only for OFFSET, whose first argument is an anchor. Arguments that are not
// direct references return false even in these calls, so ROWS(INDEX(A1:A9,C1)) still has A1:A9 and
// C1 gathered.
bool is_shape_only_argument(std::string_view call_name, size_t position, const Expr& argument) {
  bool shape_call = name_is(call_name, "ROW") || name_is(call_name, "ROWS") ||
                    name_is(call_name, "COLUMN") || name_is(call_name, "COLUMNS") ||
                    (name_is(call_name, "OFFSET") && position == 0);
  if (!shape_call) return false;
  switch (argument.kind()) {
    case Expr::Kind::Ref:
    case Expr::Kind::Range:
    case Expr::Kind::ColumnRange:
    case Expr::Kind::RowRange:
    case Expr::Kind::TableRef:
    case Expr::Kind::Name:
      return true;
    default:
      return false;
  }
}

// Unlike normalized_range, this keeps the "$" flags. When a cell range has its corners out of
// order, each flag is swapped along with its own row or column.
std::optional<QualifiedRange> plain_reference_range(const Expr& expr) {
  switch (expr.kind()) {
    case Expr::Kind::Ref: {
      const auto& n = expr.as<node::Ref>();
      return QualifiedRange{n.sheet, CellRange{n.cell, n.cell}};
    }
    case Expr::Kind::Range: {
      const auto& n = expr.as<node::Range>();
      CellRange r = n.range;
      if (r.start.row > r.end.row) {
        std::swap(r.start.row, r.end.row);
        std::swap(r.start.abs_row, r.end.abs_row);
      }
      if (r.start.col > r.end.col) {
        std::swap(r.start.col, r.end.col);
        std::swap(r.start.abs_col, r.end.abs_col);
      }
      return QualifiedRange{n.sheet, r};
    }
    case Expr::Kind::ColumnRange: {
      const auto& n = expr.as<node::ColumnRange>();
      // A whole column becomes a range from the first to the last row, so B:C is treated as
      // B1:C1048576. The text has no row part, so the row flags are false.
      return QualifiedRange{n.sheet, CellRange{CellRef{0, n.range.start, false, n.range.abs_start},
                                               CellRef{kLastRow, n.range.end, false, n.range.abs_end}}};
    }
    case Expr::Kind::RowRange: {
      const auto& n = expr.as<node::RowRange>();
      return QualifiedRange{n.sheet, CellRange{CellRef{n.range.start, 0, n.range.abs_start, false},
                                               CellRef{n.range.end, kLastCol, n.range.abs_end, false}}};
    }
    default:
      return std::nullopt;
  }
}

// Gives the area a reference expression may point into, not the exact cell. INDEX is replaced by
// its first argument whatever its positions are, so INDEX(INDEX(A1:C9,2),1) yields A1:C9. OFFSET
// must resolve fully, and other calls yield none.
std::optional<QualifiedRange> static_reference_of(const Expr& start) {
  const Expr* expr = &start;
  for (;;) {
    if (const auto* call = expr->get<node::Call>()) {
      if (name_is(call->name, "INDEX")) {
        if (call->args.empty()) return std::nullopt;
        expr = call->args[0].get();
        continue;
      }
      if (name_is(call->name, "OFFSET")) {
        StaticOffset off = static_offset(call->args);
        if (off.kind != StaticOffsetKind::Range) return std::nullopt;
        return off.range;
      }
      return std::nullopt;
    }
    if (const auto* op = expr->get<node::RangeOp>()) return static_range_op(*op->left, *op->right);
    return plain_reference_range(*expr);
  }
}

// Peels INDEX calls as static_reference_of does, but returns the reference node itself, and null
// for OFFSET and ":". The pointer refers into the caller's tree and must not outlive it.
const Expr* static_reference_node(const Expr& start) {
  const Expr* expr = &start;
  while (const auto* call = expr->get<node::Call>()) {
    if (!name_is(call->name, "INDEX") || call->args.empty()) return nullptr;
    expr = call->args[0].get();
  }
  return plain_reference_range(*expr) ? expr : nullptr;
}

// Builds the smallest rectangle covering both ends: A1:INDEX(B1:B9,3) gives A1:B9, as the chosen
// row is not evaluated. The sheets must be equal, and a sheet named on one end only counts as
// different.
std::optional<QualifiedRange> static_range_op(const Expr& left, const Expr& right) {
  auto l = static_reference_of(left);
  if (!l) return std::nullopt;
  auto r = static_reference_of(right);
  if (!r) return std::nullopt;
  if (l->sheet != r->sheet) return std::nullopt;
  CellRange s;
  s.start.row = std::min(l->range.start.row, r->range.start.row);
  s.start.col = std::min(l->range.start.col, r->range.start.col);
  s.end.row = std::max(l->range.end.row, r->range.end.row);
  s.end.col = std::max(l->range.end.col, r->range.end.col);
  return QualifiedRange{l->sheet, normalized_range(s)};
}

// Three outcomes are kept apart. The default value means a wrong argument count or a target with
// no cells on the sheet; Dynamic means the base is not a plain reference or a number is not
// constant; Range carries the target. OFFSET(A1,2,1) gives B3.
StaticOffset static_offset(std::span<const ExprPtr> args) {
  if (args.size() < 3 || args.size() > 5) return {};
  auto base = plain_reference_range(*args[0]);
  if (!base) return {StaticOffsetKind::Dynamic, {}};
  auto rows = constant_integer(*args[1]);
  auto cols = constant_integer(*args[2]);
  if (!rows || !cols) return {StaticOffsetKind::Dynamic, {}};
  std::optional<int64_t> height;
  std::optional<int64_t> width;
  if (args.size() >= 4) {
    // An argument left empty, as in OFFSET(A1,0,0,,2), is no Number node, so the call counts as
    // dynamic instead of taking the default height.
    height = constant_integer(*args[3]);
    if (!height) return {StaticOffsetKind::Dynamic, {}};
  }
  if (args.size() == 5) {
    width = constant_integer(*args[4]);
    if (!width) return {StaticOffsetKind::Dynamic, {}};
  }
  auto r = offset_range(base->range, *rows, *cols, height, width);
  if (!r) return {};
  return {StaticOffsetKind::Range, QualifiedRange{base->sheet, *r}};
}

// Accepts a number under any run of signs, so --3 gives 3. Arithmetic is not folded: 1+1 and 50%
// yield none.
std::optional<int64_t> constant_integer(const Expr& expr) {
  if (const auto* n = expr.get<node::Number>()) {
    if (!std::isfinite(n->value)) return std::nullopt;
    return saturate_cast<int64_t>(n->value);
  }
  if (const auto* u = expr.get<node::Unary>()) {
    auto v = constant_integer(*u->operand);
    if (!v) return std::nullopt;
    if (u->plus) return v;
    // The smallest int64_t has no positive counterpart, so negating it would overflow.
    if (*v == std::numeric_limits<int64_t>::min()) return std::nullopt;
    return -*v;
  }
  return std::nullopt;
}

// Moves the top left corner of `base`, then measures from there, using the base's own size where
// none is given: B2:C4 moved down one row is B3:C5. A5 with height -3 extends upwards to A3:A5.
// The base must have ordered corners, because its size comes from an unsigned subtraction.
std::optional<CellRange> offset_range(const CellRange& base, int64_t rows, int64_t cols,
                                      std::optional<int64_t> height,
                                      std::optional<int64_t> width) {
  int64_t h = height ? *height
                     : static_cast<int64_t>(static_cast<uint32_t>(base.end.row - base.start.row)) + 1;
  int64_t w = width ? *width
                    : static_cast<int64_t>(static_cast<uint32_t>(base.end.col - base.start.col)) + 1;
  int64_t top = 0;
  int64_t left = 0;
  if (__builtin_add_overflow(static_cast<int64_t>(base.start.row), rows, &top)) return std::nullopt;
  if (__builtin_add_overflow(static_cast<int64_t>(base.start.col), cols, &left)) return std::nullopt;
  auto rspan = span_of(top, h, kLastRow);
  if (!rspan) return std::nullopt;
  auto cspan = span_of(left, w, kLastCol);
  if (!cspan) return std::nullopt;
  // The casts lose nothing, since span_of has already confined both ends to the sheet.
  return CellRange{CellRef{static_cast<uint32_t>(rspan->first), static_cast<uint32_t>(cspan->first), false, false},
                   CellRef{static_cast<uint32_t>(rspan->second), static_cast<uint32_t>(cspan->second), false, false}};
}

}  // namespace cmx::formula
