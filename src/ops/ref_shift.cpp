// Shifting one reference, range, line range, formula tree or anchor for an inserted or deleted row or column.
#include "ops/ref_shift.h"

#include <algorithm>
#include <limits>

#include "base/unicode.h"

namespace cmx::ops {

namespace {

using formula::Expr;
using formula::ExprPtr;
namespace node = formula::node;

// Row and column indexes count from zero, so the last valid one is the grid size minus one.
constexpr uint32_t kLastRow = model::MAX_ROWS - 1;
constexpr uint32_t kLastCol = model::MAX_COLS - 1;

uint32_t axis_limit(StructuralKind kind) { return shifts_rows(kind) ? kLastRow : kLastCol; }

// One index on the edit's axis: the new index, or absent when it is deleted
// or pushed past `limit`.
std::optional<uint32_t> move_index(uint32_t index, const StructuralShift& shift, uint32_t limit) {
  if (index < shift.at) return index;
  if (is_insert(shift.kind)) {
    // The sum is taken in 64 bits; in 32 bits a large count could wrap around and pass the limit
    // check.
    const uint64_t moved = uint64_t{index} + shift.count;
    if (moved > limit) return std::nullopt;
    return static_cast<uint32_t>(moved);
  }
  // The deleted band runs from shift.at up to, but not including, band_end. Deleting 2 at index 3
  // takes 3 and 4, and index 5 becomes 3.
  if (index < band_end(shift)) return std::nullopt;
  return index - shift.count;
}

// Both bounds of a range on the edit's axis: insert moves each bound (none
// may pass `limit` unless `clamp`), delete drops a range wholly inside the
// band and cuts one that reaches into it.
std::optional<std::pair<uint32_t, uint32_t>> move_bounds(uint32_t start, uint32_t end, const StructuralShift& shift,
                                                         uint32_t limit, bool clamp) {
  if (is_insert(shift.kind)) {
    // The bounds move independently, so an insert inside a range widens it. With 3 lines inserted
    // at 4, the range 2 to 6 becomes 2 to 9, while 5 to 6 moves as a whole to 8 to 9 and 1 to 3
    // stays.
    auto bound = [&](uint32_t value) -> std::optional<uint32_t> {
      if (value < shift.at) return value;
      const uint64_t moved = uint64_t{value} + shift.count;
      if (moved > limit) {
        if (!clamp) return std::nullopt;
        return limit;
      }
      return static_cast<uint32_t>(moved);
    };
    auto s = bound(start);
    auto e = bound(end);
    if (!s || !e) return std::nullopt;
    return std::pair{*s, *e};
  }
  const uint32_t stop = band_end(shift);
  if (start >= shift.at && end < stop) return std::nullopt;
  // A start inside the band moves to shift.at, where the first surviving line lands. Deleting 3 at
  // index 4 turns the range 5 to 9 into 4 to 6.
  const uint32_t s = start < shift.at ? start : (start < stop ? shift.at : start - shift.count);
  // An end inside the band falls back to the line before it: deleting 3 at index 4 turns 2 to 5
  // into 2 to 3. The subtraction cannot wrap, because an end in the band gets here only when start
  // is below shift.at, which makes shift.at at least 1.
  const uint32_t e = end < shift.at ? end : (end < stop ? shift.at - 1 : end - shift.count);
  return std::pair{s, e};
}

// A qualifier without a colon is returned twice, so callers can treat one sheet as a span that
// starts and ends on it.
std::pair<std::string_view, std::string_view> split_span(std::string_view qualifier) {
  const size_t colon = qualifier.find(':');
  if (colon == std::string_view::npos) return {qualifier, qualifier};
  return {qualifier.substr(0, colon), qualifier.substr(colon + 1)};
}

// Turns a shift outcome into a tree node. An unchanged outcome returns the original pointer, which
// the parents compare to see whether they must be rebuilt. An invalid one replaces the whole node,
// qualifier included, with a #REF! error, and its value is not read. A moved one copies the node,
// so the qualifier is kept.
template <typename Node, typename Value>
ExprPtr rebuild(const Node& old, ShiftVerdict verdict, Value value, bool& changed, const ExprPtr& original) {
  if (verdict == ShiftVerdict::Unchanged) return original;
  changed = true;
  if (verdict == ShiftVerdict::Invalid) return formula::make_expr(node::Error{model::CellErrorCode::Ref});
  Node out = old;
  if constexpr (std::is_same_v<Node, node::Ref>) {
    out.cell = value;
  } else {
    out.range = value;
  }
  return formula::make_expr(std::move(out));
}

// The first field records the axis; shift_line_range compares it with the edit's axis before
// moving anything.
LineRange to_line(const formula::RowRange& range) {
  return {true, range.start, range.end, range.abs_start, range.abs_end};
}
LineRange to_line(const formula::ColumnRange& range) {
  return {false, range.start, range.end, range.abs_start, range.abs_end};
}
// The axis flag is lost here, so T must be the same kind of range that to_line was given.
template <typename T>
T from_line(const LineRange& line) {
  return T{line.start, line.end, line.abs_start, line.abs_end};
}

// The qualifier of a reference node, if it is one with a qualifier.
std::optional<std::string> sheet_of(const Expr& expr) {
  if (auto ref = expr.get<node::Ref>()) return ref->sheet;
  if (auto range = expr.get<node::Range>()) return range->sheet;
  if (auto rows = expr.get<node::RowRange>()) return rows->sheet;
  if (auto columns = expr.get<node::ColumnRange>()) return columns->sheet;
  // An unqualified reference and a node that is no reference both end up empty, so the caller
  // cannot tell them apart.
  return std::nullopt;
}

// Walks a formula tree and returns it with the references on the edited sheet moved. Nodes are not
// modified in place: a subtree without a change comes back as the same pointer, and a changed one
// gets new nodes up to the root. The members are references, so the shift, the test and the flag
// must outlive the walk.
struct Shifter {
  const StructuralShift& shift;
  const ReferenceTest& test;
  bool& changed;

  ExprPtr operator()(const ExprPtr& expr) {
    const Expr& e = *expr;
    switch (e.kind()) {
      case Expr::Kind::Ref: {
        const auto& ref = e.as<node::Ref>();
        // The test sees only the qualifier; whether an unqualified reference is on the edited
        // sheet is settled by the test the caller built.
        if (!test(ref.sheet)) return expr;
        auto outcome = shift_cell_ref(ref.cell, shift);
        return rebuild(ref, outcome.verdict, outcome.value, changed, expr);
      }
      case Expr::Kind::Range: {
        const auto& range = e.as<node::Range>();
        if (!test(range.sheet)) return expr;
        auto outcome = shift_range(range.range, shift);
        return rebuild(range, outcome.verdict, outcome.value, changed, expr);
      }
      case Expr::Kind::RowRange: {
        const auto& range = e.as<node::RowRange>();
        if (!test(range.sheet)) return expr;
        auto outcome = shift_line_range(to_line(range.range), shift);
        return rebuild(range, outcome.verdict, from_line<formula::RowRange>(outcome.value), changed, expr);
      }
      case Expr::Kind::ColumnRange: {
        const auto& range = e.as<node::ColumnRange>();
        if (!test(range.sheet)) return expr;
        auto outcome = shift_line_range(to_line(range.range), shift);
        return rebuild(range, outcome.verdict, from_line<formula::ColumnRange>(outcome.value), changed, expr);
      }
      case Expr::Kind::RangeOp: return range_op(expr);
      case Expr::Kind::Unary: {
        const auto& unary = e.as<node::Unary>();
        ExprPtr operand = (*this)(unary.operand);
        if (operand == unary.operand) return expr;
        return formula::make_expr(node::Unary{unary.plus, std::move(operand)});
      }
      case Expr::Kind::Percent: {
        const auto& percent = e.as<node::Percent>();
        ExprPtr operand = (*this)(percent.operand);
        if (operand == percent.operand) return expr;
        return formula::make_expr(node::Percent{std::move(operand)});
      }
      case Expr::Kind::Binary: {
        // Rebuilt from the innermost link out, so a long chain costs no recursion.
        std::vector<const node::Binary*> chain;
        // The chain begins with the innermost operation, so its left side is the first operand.
        // For a+b+c it holds a+b, then (a+b)+c.
        formula::binary_chain(e.as<node::Binary>(), chain);
        const ExprPtr& first_ptr = chain.front()->left;
        ExprPtr built = (*this)(first_ptr);
        bool any = built != first_ptr;
        for (size_t i = 0; i < chain.size(); ++i) {
          ExprPtr right = (*this)(chain[i]->right);
          any = any || right != chain[i]->right;
          if (!any) {
            // While nothing has changed, built follows the original nodes, since the left side of
            // the next link is the current link itself. If only c changes in a+b+c, the first pass
            // keeps the old a+b and the second creates one new node. With no change at all the
            // last pass yields expr.
            built = i + 1 < chain.size() ? chain[i + 1]->left : expr;
          } else {
            // After the first change every link further out needs a new node, because its left
            // side is a new pointer.
            built = formula::make_expr(node::Binary{chain[i]->op, std::move(built), std::move(right)});
          }
        }
        return built;
      }
      case Expr::Kind::Call: {
        const auto& call = e.as<node::Call>();
        std::vector<ExprPtr> args;
        args.reserve(call.args.size());
        bool any = false;
        for (const ExprPtr& arg : call.args) {
          args.push_back((*this)(arg));
          // The flag accumulates over the arguments; a single changed one makes the call be
          // rebuilt with the same name and id.
          any = any || args.back() != arg;
        }
        if (!any) return expr;
        return formula::make_expr(node::Call{call.name, call.id, std::move(args)});
      }
      // Other kinds come back untouched, structured references among them; follow_table_name deals
      // with those through break_lost_table_refs afterwards.
      default:
        return expr;
    }
  }

  // Two cell references of one sheet joined by ":" move as one range, so
  // that deleting a corner row shrinks the range instead of breaking it.
  ExprPtr range_op(const ExprPtr& expr) {
    const auto& op = expr->as<node::RangeOp>();
    const auto* left = op.left->get<node::Ref>();
    const auto* right = op.right->get<node::Ref>();
    if (left && right && left->sheet == right->sheet) {
      if (!test(left->sheet)) return expr;
      model::CellRange range;
      // The corners may be written in any order, but shift_range needs the smaller index first.
      // B5:A1 is taken as A1:B5, and one row inserted at the top gives A2:B6.
      range.start = {std::min(left->cell.row, right->cell.row), std::min(left->cell.col, right->cell.col),
                     left->cell.abs_row, left->cell.abs_col};
      range.end = {std::max(left->cell.row, right->cell.row), std::max(left->cell.col, right->cell.col),
                   right->cell.abs_row, right->cell.abs_col};
      auto outcome = shift_range(range, shift);
      // Returning expr keeps the corners in the order they were written when the edit does not
      // reach them.
      if (outcome.verdict == ShiftVerdict::Unchanged) return expr;
      changed = true;
      if (outcome.verdict == ShiftVerdict::Invalid) {
        return formula::make_expr(node::Error{model::CellErrorCode::Ref});
      }
      return formula::make_expr(node::RangeOp{formula::make_expr(node::Ref{left->sheet, outcome.value.start}),
                                              formula::make_expr(node::Ref{left->sheet, outcome.value.end})});
    }
    // The parser reads an unquoted span Jan:Mar!A1 as the name Jan, ":" and
    // Mar!A1; the span decides whether the reference moves.
    if (const auto* first = op.left->get<node::Name>(); first && !first->scope) {
      if (std::optional<std::string> last = sheet_of(*op.right)) {
        const std::string span = first->name + ":" + *last;
        // The reference's own qualifier is ignored here, since Mar alone would miss an edit on a
        // sheet between Jan and Mar. The test is asked about "Jan:Mar" instead.
        const ReferenceTest spanned = [&](const std::optional<std::string>&) { return test(span); };
        // A separate flag is needed because changed may already be true from another part of the
        // tree.
        bool moved = false;
        ExprPtr r = Shifter{shift, spanned, moved}(op.right);
        if (!moved) return expr;
        changed = true;
        // A lost reference replaces the whole operation; keeping the left side would leave the
        // first sheet name joined to an error.
        if (r->kind() == Expr::Kind::Error) return r;
        return formula::make_expr(node::RangeOp{op.left, std::move(r)});
      }
    }
    // Any other pair of operands is walked side by side, so one side can move or break without the
    // other.
    ExprPtr l = (*this)(op.left);
    ExprPtr r = (*this)(op.right);
    if (l == op.left && r == op.right) return expr;
    return formula::make_expr(node::RangeOp{std::move(l), std::move(r)});
  }
};

}  // namespace

bool shifts_rows(StructuralKind kind) {
  return kind == StructuralKind::InsertRows || kind == StructuralKind::DeleteRows;
}

bool is_insert(StructuralKind kind) {
  return kind == StructuralKind::InsertRows || kind == StructuralKind::InsertColumns;
}

// One past the last deleted index. The sum is capped at the largest 32-bit value instead of
// wrapping to a small one, which would make the band look empty.
uint32_t band_end(const StructuralShift& shift) {
  const uint64_t end = uint64_t{shift.at} + shift.count;
  return static_cast<uint32_t>(std::min<uint64_t>(end, std::numeric_limits<uint32_t>::max()));
}

ShiftOutcome<model::CellRef> shift_cell_ref(const model::CellRef& cell, const StructuralShift& shift) {
  const bool rows = shifts_rows(shift.kind);
  const uint32_t index = rows ? cell.row : cell.col;
  std::optional<uint32_t> moved = move_index(index, shift, axis_limit(shift.kind));
  // The original cell fills the value of an invalid outcome; callers must look at the verdict
  // first.
  if (!moved) return {ShiftVerdict::Invalid, cell};
  if (*moved == index) return {ShiftVerdict::Unchanged, cell};
  // Copying the cell keeps its absolute markers and the index on the other axis.
  model::CellRef out = cell;
  (rows ? out.row : out.col) = *moved;
  return {ShiftVerdict::Moved, out};
}

ShiftOutcome<model::CellRange> shift_range(const model::CellRange& range, const StructuralShift& shift) {
  const bool rows = shifts_rows(shift.kind);
  const uint32_t start = rows ? range.start.row : range.start.col;
  const uint32_t end = rows ? range.end.row : range.end.col;
  // Without clamping, a range with a bound pushed past the last row or column becomes invalid as a
  // whole.
  auto moved = move_bounds(start, end, shift, axis_limit(shift.kind), false);
  if (!moved) return {ShiftVerdict::Invalid, range};
  if (moved->first == start && moved->second == end) return {ShiftVerdict::Unchanged, range};
  model::CellRange out = range;
  (rows ? out.start.row : out.start.col) = moved->first;
  (rows ? out.end.row : out.end.col) = moved->second;
  return {ShiftVerdict::Moved, out};
}

ShiftOutcome<LineRange> shift_line_range(const LineRange& range, const StructuralShift& shift) {
  // Whole rows span every column, so a column edit cannot move them, and the same holds the other
  // way round.
  if (range.rows != shifts_rows(shift.kind)) return {ShiftVerdict::Unchanged, range};
  // Clamping pins a bound at the edge of the grid, so a range of whole lines that reaches the last
  // one survives an insert. The same insert would make a cell range invalid.
  auto moved = move_bounds(range.start, range.end, shift, axis_limit(shift.kind), true);
  if (!moved) return {ShiftVerdict::Invalid, range};
  if (moved->first == range.start && moved->second == range.end) return {ShiftVerdict::Unchanged, range};
  LineRange out = range;
  out.start = moved->first;
  out.end = moved->second;
  return {ShiftVerdict::Moved, out};
}

namespace {

// One anchor cell index: inserts push it (absent past the grid), deletes
// pull an index inside the band up to the first surviving one.
std::optional<uint32_t> move_anchor_index(uint32_t index, const StructuralShift& shift) {
  if (index < shift.at) return index;
  if (is_insert(shift.kind)) return move_index(index, shift, axis_limit(shift.kind));
  // Unlike a cell reference, an anchor outlives the deletion of its line. Deleting 2 at index 3
  // sends an anchor at 4 to 3, the same index the line at 5 moves to.
  if (index < band_end(shift)) return shift.at;
  return index - shift.count;
}

// Returns a reference, so the same call can read the index and assign it.
uint32_t& anchor_index(model::AnchorCell& cell, bool rows) { return rows ? cell.row : cell.col; }

}  // namespace

// Moves a chart's frame along the edit's axis. The work is done on a copy held in the result, and
// the verdict turns to Moved only if that copy ends up different from the anchor passed in.
AnchorShift shift_anchor_for_structural_op(const model::ChartAnchor& anchor, const StructuralShift& shift) {
  const bool rows = shifts_rows(shift.kind);
  AnchorShift out{AnchorVerdict::Unchanged, anchor};
  // Hands back the anchor as it was given, not the copy that may already have its first corner
  // moved.
  auto leaves = [&] { return AnchorShift{AnchorVerdict::LeavesGrid, anchor}; };
  if (auto* one = std::get_if<model::OneCellAnchor>(&out.anchor)) {
    auto from = move_anchor_index(anchor_index(one->from, rows), shift);
    if (!from) return leaves();
    anchor_index(one->from, rows) = *from;
  } else if (auto* two = std::get_if<model::TwoCellAnchor>(&out.anchor)) {
    // A frame in absolute mode ignores row and column edits.
    if (two->edit_as == model::ChartAnchorEditMode::Absolute) return out;
    const uint32_t old_from = anchor_index(two->from, rows);
    auto from = move_anchor_index(old_from, shift);
    if (!from) return leaves();
    anchor_index(two->from, rows) = *from;
    if (two->edit_as == model::ChartAnchorEditMode::OneCell) {
      // The second corner takes the same step as the first, so the frame keeps its span in cells.
      // With corners 5 and 9, deleting 4 at index 3 moves the first to 3 and the second to 9 + 3 -
      // 5 = 7. Signed 64-bit arithmetic lets the check below catch a result under zero.
      const int64_t to = int64_t{anchor_index(two->to, rows)} + int64_t{*from} - int64_t{old_from};
      if (to < 0 || to > int64_t{axis_limit(shift.kind)}) return leaves();
      anchor_index(two->to, rows) = static_cast<uint32_t>(to);
    } else {
      // Here the corners move separately, so the frame stretches or shrinks with the cells under
      // it. With corners 2 and 6, inserting 2 at index 4 gives 2 and 8.
      auto to = move_anchor_index(anchor_index(two->to, rows), shift);
      if (!to) return leaves();
      anchor_index(two->to, rows) = *to;
    }
  } else {
    return out;
  }
  if (!(out.anchor == anchor)) out.verdict = AnchorVerdict::Moved;
  return out;
}

ShiftContext make_shift_context(const model::WorkbookModel& model, uint32_t edited) {
  ShiftContext context;
  context.names.reserve(model.sheets.size());
  for (uint32_t i = 0; i < model.sheets.size(); ++i) {
    // Keys are lowercased so that qualifiers match in any letter case; find_sheet must lowercase
    // its argument in the same way. The value is the sheet's position, which the span test relies
    // on.
    context.names.insert_or_assign(unicode::to_lower(model.sheets[i].name), i);
  }
  context.edited = edited;
  // An index past the last sheet leaves edited_name at its default instead of reading outside the
  // list.
  if (edited < model.sheets.size()) context.edited_name = model.sheets[edited].name;
  context.sheet_count = model.sheets.size();
  return context;
}

std::optional<uint32_t> find_sheet(const ShiftContext& context, std::string_view name) {
  auto it = context.names.find(unicode::to_lower(name));
  if (it == context.names.end()) return std::nullopt;
  return it->second;
}

// Tells whether a sheet name or a span of sheets includes the edited one, judged by sheet
// positions. With Jan, Feb and Mar at 0, 1 and 2, "Jan:Mar" covers an edit on Feb, and so does
// "Mar:Jan" because the ends are ordered first. If either end is not found, the answer is no.
bool qualifier_covers_edited_sheet(std::string_view qualifier, const ShiftContext& context) {
  auto [first_name, last_name] = split_span(qualifier);
  auto first = find_sheet(context, first_name);
  auto last = find_sheet(context, last_name);
  if (!first || !last) return false;
  return std::min(*first, *last) <= context.edited && context.edited <= std::max(*first, *last);
}

bool sheet_ref_touches_edited_sheet(const std::optional<std::string>& qualifier, uint32_t home,
                                    const ShiftContext& context) {
  if (qualifier) return qualifier_covers_edited_sheet(*qualifier, context);
  // An unqualified reference belongs to the sheet that holds it.
  return home == context.edited;
}

bool name_ref_touches_edited_sheet(const std::optional<std::string>& qualifier, const ShiftContext& context,
                                   bool scoped_to_edited, bool single_sheet) {
  if (qualifier) return qualifier_covers_edited_sheet(*qualifier, context);
  // A defined name has no holding sheet to fall back on, so its scope decides, or the fact that
  // there is just one sheet, at index 0.
  return scoped_to_edited || (single_sheet && context.edited == 0);
}

// The flag is set on a change but not cleared otherwise, so the caller must start it at false and
// may pass it through several steps in a row. An edit of zero lines returns the same tree without
// walking it.
ExprPtr shift_expr_refs(const ExprPtr& expr, const StructuralShift& shift, const ReferenceTest& test,
                        bool& changed) {
  if (shift.count == 0) return expr;
  return Shifter{shift, test, changed}(expr);
}

}  // namespace cmx::ops
