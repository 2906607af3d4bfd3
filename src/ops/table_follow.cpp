// Tables following row and column edits: their areas, column lists, totals rows and header cells, the tables an
// edit takes, and the structured references that breaks.
#include "ops/table_follow.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "formula/text/parser.h"
#include "formula/text/printer.h"
#include "formula/text/table_ranges.h"
#include "ops/names_links_charts.h"
#include "ops/ref_shift.h"

namespace cmx::ops {
namespace {

using formula::Expr;
using formula::ExprPtr;
namespace node = formula::node;

OpsError table_refusal(const model::WorkbookTable& table, std::string reason) {
  return OpsError::table_not_movable(table.name, std::move(reason));
}

// The first and last line of the table along the edit's axis.
std::pair<uint32_t, uint32_t> table_span_on_axis(const model::WorkbookTable& table, bool rows) {
  return rows ? std::pair{table.range.start.row, table.range.end.row}
              : std::pair{table.range.start.col, table.range.end.col};
}

// The cast to unsigned char matters: tolower is undefined for negative values, which the bytes of
// non-ASCII text can be where char is signed.
std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// An insertion deletes nothing, so it answers false for each line. The band is half open: the line
// at band_end survives, and slides up or left to shift.at.
bool band_deletes(const StructuralShift& shift, uint32_t line) {
  return !is_insert(shift.kind) && line >= shift.at && line < band_end(shift);
}

// "Column1", "Column2", ... : the first not taken by any column, in any case.
std::string fresh_column_name(const std::vector<std::string>& columns) {
  for (uint64_t n = 1;; ++n) {
    std::string name = "Column" + std::to_string(n);
    const bool taken = std::any_of(columns.begin(), columns.end(),
                                   [&](const std::string& c) { return model::eq_ignore_ascii_case(c, name); });
    if (!taken) return name;
  }
}

// Whether a column deletion takes the named column out of `table`.
bool column_deleted(const model::WorkbookTable& table, const StructuralShift& shift, const std::string& name) {
  for (size_t index = 0; index < table.columns.size(); ++index) {
    if (model::eq_ignore_ascii_case(table.columns[index], name)) {
      return band_deletes(shift, table.range.start.col + static_cast<uint32_t>(index));
    }
  }
  return false;
}

// Rewrites a formula tree bottom up. Subtrees without a broken reference come back as the very
// same pointer, and a parent compares pointers to decide whether it must be rebuilt, so a new node
// with equal content would count as a change.
struct TableRefBreaker {
  const LostTableRefs& lost;
  uint32_t home;
  uint32_t row;
  uint32_t col;
  bool& changed;

  // A reference without a table name is resolved by where its cell stands. The lookup runs on the
  // tables from before the edit, so home, row and col have to be the cell's place in that same
  // layout.
  const model::WorkbookTable* table_of(const node::TableRef& ref) const {
    if (ref.table.empty()) return formula::table_holding(lost.tables, home, row, col);
    return model::find_table(lost.tables, ref.table);
  }

  bool breaks(const node::TableRef& ref) const {
    const model::WorkbookTable* table = table_of(ref);
    if (table == nullptr) return false;
    // A taken table is known by name alone: the sheets' places moved with it.
    for (const std::string& name : lost.taken) {
      if (!ref.table.empty() && model::eq_ignore_ascii_case(name, table->name)) return true;
    }
    // Without a shift only the taken names count, and lost.sheet is not read.
    if (lost.shift == nullptr || table->sheet != lost.sheet) return false;
    const StructuralShift& shift = *lost.shift;
    if (edit_takes_table(*table, shift)) return true;
    if (shift.kind != StructuralKind::DeleteColumns) return false;
    const auto& spec = ref.spec;
    // Only the two ends of a column span are looked up. Deleting B out of a span from A to C
    // leaves the reference whole, while deleting A or C breaks it.
    return (spec.first_column && column_deleted(*table, shift, *spec.first_column)) ||
           (spec.last_column && column_deleted(*table, shift, *spec.last_column));
  }

  ExprPtr operator()(const ExprPtr& expr) {
    const Expr& e = *expr;
    switch (e.kind()) {
      case Expr::Kind::TableRef: {
        if (!breaks(e.as<node::TableRef>())) return expr;
        // Only the reference itself becomes the error, so SUM(Sales[Qty])+1 turns into
        // SUM(#REF!)+1. The flag is set here and never cleared, so a caller has to start it at
        // false.
        changed = true;
        return formula::make_expr(node::Error{model::CellErrorCode::Ref});
      }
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
        const auto& binary = e.as<node::Binary>();
        ExprPtr left = (*this)(binary.left);
        // Both sides are visited before either is compared, since each may hold a broken
        // reference.
        ExprPtr right = (*this)(binary.right);
        if (left == binary.left && right == binary.right) return expr;
        return formula::make_expr(node::Binary{binary.op, std::move(left), std::move(right)});
      }
      case Expr::Kind::RangeOp: {
        const auto& op = e.as<node::RangeOp>();
        ExprPtr left = (*this)(op.left);
        ExprPtr right = (*this)(op.right);
        if (left == op.left && right == op.right) return expr;
        return formula::make_expr(node::RangeOp{std::move(left), std::move(right)});
      }
      case Expr::Kind::Call: {
        const auto& call = e.as<node::Call>();
        std::vector<ExprPtr> args;
        args.reserve(call.args.size());
        bool any = false;
        for (const ExprPtr& arg : call.args) {
          args.push_back((*this)(arg));
          any = any || args.back() != arg;
        }
        if (!any) return expr;
        return formula::make_expr(node::Call{call.name, call.id, std::move(args)});
      }
      default:
        return expr;
    }
  }
};

}  // namespace

bool edit_takes_table(const model::WorkbookTable& table, const StructuralShift& shift) {
  if (is_insert(shift.kind)) return false;
  const bool rows = shifts_rows(shift.kind);
  const auto [first, last] = table_span_on_axis(table, rows);
  // The band is one unbroken run, so if it holds both the first and the last line it holds the
  // whole table.
  if (band_deletes(shift, first) && band_deletes(shift, last)) return true;
  // Losing the first row takes only a table that has a header. One without a header just shrinks,
  // as does a table that loses its first column but not its last.
  return rows && table.header_rows > 0 && band_deletes(shift, first);
}

// Judges by the tables alone and reads no formula, so true means that references to such a column
// or table would break, not that one exists.
bool edit_breaks_table_refs(const std::vector<model::WorkbookTable>& tables, uint32_t sheet,
                            const StructuralShift& shift) {
  if (is_insert(shift.kind)) return false;
  for (const model::WorkbookTable& table : tables) {
    if (table.sheet != sheet) continue;
    if (edit_takes_table(table, shift)) return true;
    // An overlap test between the half-open band and the table's inclusive columns. For columns 3
    // to 5, a band of 5 to 6 overlaps, while one that starts at 6 or ends with column 2 does not.
    if (shift.kind == StructuralKind::DeleteColumns && shift.at <= table.range.end.col &&
        band_end(shift) > table.range.start.col) {
      return true;
    }
  }
  return false;
}

Result<void, OpsError> check_tables_follow(const model::WorkbookModel& model, uint32_t sheet,
                                           const StructuralShift& shift) {
  // A deletion only moves tables towards the start of the sheet, so it can't push one off.
  if (!is_insert(shift.kind)) return {};
  const bool rows = shifts_rows(shift.kind);
  for (const model::WorkbookTable& table : model.tables) {
    if (table.sheet != sheet) continue;
    const uint32_t last = table_span_on_axis(table, rows).second;
    const uint64_t limit = rows ? model::MAX_ROWS : model::MAX_COLS;
    // Lines count from zero, so the moved last line must stay below the limit. The sum is taken in
    // 64 bits because a huge count would wrap in 32 bits and pass. A table wholly before the
    // insertion stays put and isn't tested.
    if (shift.at <= last && uint64_t{last} + shift.count >= limit) {
      return unexpected(table_refusal(table, std::string("it would be pushed off the sheet; insert fewer ") +
                                          (rows ? "rows" : "columns")));
    }
  }
  return {};
}

std::optional<std::vector<model::WorkbookTable>> follow_tables(model::WorkbookModel& model, uint32_t sheet,
                                                               const StructuralShift& shift) {
  std::optional<std::vector<model::WorkbookTable>> before;
  const bool rows = shifts_rows(shift.kind);
  for (size_t index = 0; index < model.tables.size(); ++index) {
    model::WorkbookTable& table = model.tables[index];
    if (table.sheet != sheet) continue;
    if (edit_takes_table(table, shift)) {
      // The copy is taken before the first change to any table and only once, so it shows the
      // whole list as it stood, other sheets' tables included.
      if (!before) before = model.tables;
      // Stepping the index back makes the loop visit the table that slid into this slot. At index
      // 0 it wraps, and the loop's increment brings it back to 0. The reference table no longer
      // names the erased entry, hence the immediate continue.
      model.tables.erase(model.tables.begin() + static_cast<std::ptrdiff_t>(index--));
      continue;
    }
    const auto [first, last] = table_span_on_axis(table, rows);
    model::WorkbookTable moved = table;
    uint32_t& start = rows ? moved.range.start.row : moved.range.start.col;
    uint32_t& end = rows ? moved.range.end.row : moved.range.end.col;
    if (is_insert(shift.kind)) {
      if (shift.at > last) continue;
      // An insertion at the first line moves the whole table; one inside it grows the table.
      if (shift.at <= first) start += shift.count;
      end += shift.count;
      if (!rows && shift.at > first) {
        // This iterator stays valid through the loop because the new names gather in a separate
        // list, and moved.columns is touched only once they are all known.
        const auto position = moved.columns.begin() + (shift.at - first);
        std::vector<std::string> added;
        for (uint32_t n = 0; n < shift.count; ++n) {
          // Names already added count as taken too. Inserting two columns into Column1, Sales
          // gives Column2 and then Column3, not Column2 twice.
          std::vector<std::string> taken = moved.columns;
          taken.insert(taken.end(), added.begin(), added.end());
          added.push_back(fresh_column_name(taken));
        }
        moved.columns.insert(position, added.begin(), added.end());
      }
    } else {
      const uint32_t band_last = band_end(shift) - 1;
      if (shift.at > last) continue;
      if (band_last < first) {
        start -= shift.count;
        end -= shift.count;
      } else {
        // The deleted lines the table holds.
        const uint32_t from = std::max(first, shift.at);
        const uint32_t to = std::min(last, band_last);
        const uint32_t inside = to - from + 1;
        // When the band starts before the table, what is left slides to shift.at. Take columns 3
        // to 7 and a band of 2 to 4: from is 3, to is 4 and inside is 2, so the table becomes
        // columns 2 to 4 and drops its first two names.
        if (shift.at < first) start = shift.at;
        end = start + (last - first) - inside;
        // A table without its totals row is one without totals.
        if (rows && moved.totals_rows > 0 && band_deletes(shift, last)) moved.totals_rows = 0;
        if (!rows) {
          moved.columns.erase(moved.columns.begin() + (from - first), moved.columns.begin() + (to - first + 1));
        } else if (end + 1 < start + moved.header_rows + moved.totals_rows + 1) {
          // No data row left: the table keeps one, empty, as the row after its header.
          end = start + moved.header_rows + moved.totals_rows;
        }
      }
    }
    if (moved == table) continue;
    if (!before) before = model.tables;
    table = std::move(moved);
    // A new column's header cell holds its name, as every header does.
    if (!rows && is_insert(shift.kind) && table.header_rows > 0 && shift.at > first) {
      model::SheetModel& edited = model.sheets[sheet];
      for (uint32_t n = 0; n < shift.count; ++n) {
        const uint32_t column = shift.at + n;
        model::SheetCell cell;
        cell.value = model::CellValue::text(table.columns[column - table.range.start.col]);
        edited.cells.insert_or_assign(model::CellKey{table.range.start.row, column}, std::move(cell));
      }
    }
  }
  return before;
}

ExprPtr break_lost_table_refs(const ExprPtr& expr, const LostTableRefs& lost, uint32_t home, uint32_t row,
                              uint32_t col, bool& changed) {
  // With no tables, no reference can resolve to one, so the walk is skipped.
  if (lost.tables.empty()) return expr;
  return TableRefBreaker{lost, home, row, col, changed}(expr);
}

// Works in two passes: the first collects the old cells and the new texts, the second writes. A
// refusal in the first pass therefore leaves each formula as it was.
Result<std::vector<SetCell>, OpsError> break_refs_to_taken_tables(model::WorkbookModel& model,
                                                                  const std::vector<model::WorkbookTable>& tables,
                                                                  std::vector<std::string> taken) {
  std::vector<SetCell> restores;
  if (taken.empty()) return restores;
  const LostTableRefs lost{tables, 0, nullptr, std::move(taken)};
  std::vector<std::string> names;
  for (const std::string& name : lost.taken) names.push_back(lowered(name));
  // The cell pointers stay good until the second pass because no cell is added or removed in
  // between.
  std::vector<std::pair<model::SheetCell*, std::string>> texts;
  std::string scratch;
  for (uint32_t s = 0; s < model.sheets.size(); ++s) {
    for (auto& [key, cell] : model.sheets[s].cells) {
      if (!cell.formula) continue;
      const std::string_view text = cell.formula.view_in(scratch);
      if (text.find('[') == std::string_view::npos) continue;
      // A reference without a table name reads the cell's own table, which stands where the cell does.
      const std::string lower = lowered(text);
      // A cheap filter that spares most parsing and may let too much through: Sales is also found
      // inside SalesOld[Qty]. The parsed tree then decides. Both sides are lowered because table
      // names match in any case.
      if (std::none_of(names.begin(), names.end(),
                       [&](const std::string& name) { return lower.find(name) != std::string::npos; })) {
        continue;
      }
      auto parsed = formula::parse_formula(text);
      // A formula that doesn't parse is left as it stands.
      if (!parsed) continue;
      bool changed = false;
      const ExprPtr broken = break_lost_table_refs(*parsed, lost, s, key.row, key.col, changed);
      if (!changed) continue;
      std::string printed = formula::expr_to_formula(*broken);
      const model::CellRef ref{key.row, key.col, false, false};
      // The new text must keep within the length limit and parse again; otherwise the whole edit
      // is refused, naming this cell.
      if (printed.size() > kMaxRewrittenFormula || !formula::parse_formula(printed)) {
        return unexpected(OpsError::formula_not_rewritable(s, model.sheets[s].name, ref));
      }
      // The record is copied while the cell still holds its old formula, so it can serve as the
      // undo step.
      restores.push_back(SetCell{cell, CellAddress{s, ref}});
      texts.emplace_back(&cell, std::move(printed));
    }
  }
  for (auto& [cell, text] : texts) cell->formula = SharedString(text);
  return restores;
}

}  // namespace cmx::ops
