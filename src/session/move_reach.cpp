// The formulas a row or column step may give another value, and the recalculation that runs only them and their
// dependents over a graph built for the moved workbook.
#include "session/move_reach.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <string_view>
#include <tuple>
#include <variant>

#include "formula/graph/engine_state.h"
#include "formula/text/builtin_names.h"
#include "formula/text/expr.h"
#include "model/cell_moves.h"
#include "ops/ref_shift.h"
#include "session/exact_calculation.h"
#include "session/recalc_requests.h"
#include "session/views.h"

namespace cmx::session {
namespace {

using formula::Expr;
namespace node = formula::node;

// What a formula's tree lets a move keep.
struct ShapeReach {
  bool known = false;
  // It reads positions or cells by text (ROW, OFFSET, INDIRECT, ...), names,
  // tables or a function the library lacks: every move runs it.
  bool always = false;
  // Each range it reads is an argument of a sum, count or extreme that
  // skips empty cells, so that empty lines taken in or lost leave its value:
  // for row edits, and for column edits.
  bool blanks_rows = true;
  bool blanks_cols = true;
};

// Each reads where its argument or its own cell stands, or cells named by text, or text a move rewrites; the
// graph registers no read of a reference ROW, ROWS, COLUMN, COLUMNS and OFFSET take only the shape of.
constexpr std::string_view kReadsPlaces[] = {"ROW",  "ROWS",  "COLUMN", "COLUMNS",     "OFFSET",     "INDIRECT",
                                             "CELL", "INFO",  "SHEET",  "SHEETS",      "AREAS",      "FORMULATEXT",
                                             "ISREF", "ANCHORARRAY"};
// Each takes every range argument on its own and skips empty cells in it.
constexpr std::string_view kSkipsBlanks[] = {"SUM", "COUNT", "COUNTA", "AVERAGE", "MAX", "MIN"};

bool named_in(std::string_view name, const auto& list) {
  return std::any_of(std::begin(list), std::end(list),
                     [&](std::string_view item) { return model::eq_ignore_ascii_case(name, item); });
}

// Whether argument `index` of a criteria aggregate is one of its ranges,
// paired cell by cell (the others are criteria); none for other calls.
// Each skips empty cells of its value range: a sum adds nothing for one, an
// average, a largest or smallest counts only numbers.
std::optional<bool> criteria_range(std::string_view name, size_t index) {
  for (const std::string_view pairs : {"SUMIFS", "AVERAGEIFS", "MAXIFS", "MINIFS"}) {
    if (model::eq_ignore_ascii_case(name, pairs)) return index == 0 || index % 2 == 1;
  }
  for (const std::string_view single : {"SUMIF", "AVERAGEIF"}) {
    if (model::eq_ignore_ascii_case(name, single)) return index == 0 || index == 2;
  }
  return std::nullopt;
}

void walk(const Expr& expr, ShapeReach& reach);

// A criteria aggregate's ranges stay paired cell by cell over empty lines
// taken in or lost only when every one spans the same lines across the
// edit on the same sheet: whole columns (for a row edit) or rows, or ranges
// written with the same ends the same way.
void walk_criteria_call(const node::Call& call, std::string_view name, ShapeReach& reach) {
  const Expr* first = nullptr;
  for (size_t arg = 0; arg < call.args.size(); ++arg) {
    if (!call.args[arg]) continue;
    const Expr& expr = *call.args[arg];
    if (!*criteria_range(name, arg)) {
      walk(expr, reach);
      continue;
    }
    const Expr::Kind kind = expr.kind();
    if (kind != Expr::Kind::Range && kind != Expr::Kind::ColumnRange && kind != Expr::Kind::RowRange) {
      // A single cell stands for a range from it; anything else is no plain range.
      reach.blanks_rows = reach.blanks_cols = false;
      walk(expr, reach);
      continue;
    }
    if (first == nullptr) {
      first = &expr;
      reach.blanks_rows = reach.blanks_rows && kind != Expr::Kind::RowRange;
      reach.blanks_cols = reach.blanks_cols && kind != Expr::Kind::ColumnRange;
      continue;
    }
    if (kind != first->kind()) {
      reach.blanks_rows = reach.blanks_cols = false;
      continue;
    }
    if (kind == Expr::Kind::ColumnRange) {
      if (expr.as<node::ColumnRange>().sheet != first->as<node::ColumnRange>().sheet) reach.blanks_rows = false;
    } else if (kind == Expr::Kind::RowRange) {
      if (expr.as<node::RowRange>().sheet != first->as<node::RowRange>().sheet) reach.blanks_cols = false;
    } else {
      const node::Range& a = expr.as<node::Range>();
      const node::Range& b = first->as<node::Range>();
      const bool sheet = a.sheet == b.sheet;
      const model::CellRef &as = a.range.start, &ae = a.range.end, &bs = b.range.start, &be = b.range.end;
      reach.blanks_rows = reach.blanks_rows && sheet && as.row == bs.row && ae.row == be.row &&
                          as.abs_row == bs.abs_row && ae.abs_row == be.abs_row;
      reach.blanks_cols = reach.blanks_cols && sheet && as.col == bs.col && ae.col == be.col &&
                          as.abs_col == bs.abs_col && ae.abs_col == be.abs_col;
    }
  }
}

void walk(const Expr& expr, ShapeReach& reach) {
  if (reach.always) return;
  switch (expr.kind()) {
    case Expr::Kind::Range:
    case Expr::Kind::ColumnRange:
    case Expr::Kind::RowRange:
      // Not an argument of a call that skips empty cells (those look at
      // their arguments themselves).
      reach.blanks_rows = reach.blanks_cols = false;
      return;
    case Expr::Kind::TableRef:
    case Expr::Kind::Name:
    case Expr::Kind::RangeOp:
      reach.always = true;
      return;
    case Expr::Kind::Unary:
      walk(*expr.as<node::Unary>().operand, reach);
      return;
    case Expr::Kind::Percent:
      walk(*expr.as<node::Percent>().operand, reach);
      return;
    case Expr::Kind::Binary: {
      std::vector<const node::Binary*> chain;
      walk(formula::binary_chain(expr.as<node::Binary>(), chain), reach);
      for (const node::Binary* link : chain) walk(*link->right, reach);
      return;
    }
    case Expr::Kind::Call: {
      const node::Call& call = expr.as<node::Call>();
      const std::string_view name = formula::builtin_primary_name(call.id);
      if (call.id == formula::kNotBuiltin || named_in(name, kReadsPlaces)) {
        reach.always = true;
        return;
      }
      if (criteria_range(name, 0)) {
        walk_criteria_call(call, name, reach);
        return;
      }
      const bool skips_blanks = named_in(name, kSkipsBlanks);
      for (const formula::ExprPtr& arg : call.args) {
        if (!arg) continue;
        const Expr::Kind kind = arg->kind();
        // A range argument of a sum, count or extreme is taken on its own.
        if (skips_blanks &&
            (kind == Expr::Kind::Range || kind == Expr::Kind::ColumnRange || kind == Expr::Kind::RowRange)) {
          continue;
        }
        walk(*arg, reach);
      }
      return;
    }
    default:
      return;
  }
}

const ShapeReach& reach_of(std::vector<ShapeReach>& known, const formula::EngineState& engine, uint32_t shape) {
  ShapeReach& reach = known[shape];
  if (reach.known) return reach;
  reach.known = true;
  const formula::FormulaShape& held = *engine.shapes[shape];
  if (held.names || held.forms_ranges || !held.tree) {
    reach.always = true;
  } else {
    walk(*held.tree, reach);
  }
  return reach;
}

// How a reference on the edited sheet follows the edit.
enum class Follows : uint8_t {
  kCellForCell,  // every cell to one place, none taken in or lost
  kOverBlanks,   // empty lines taken in or lost besides
  kOtherwise,
};

// The edited sheet as the step finds it: which lines across the edit hold
// content in the deleted band, and the last line along it holding any.
class EditedSheet {
 public:
  EditedSheet(const model::SheetModel& sheet, const model::StructuralShift& shift) : sheet_(sheet), shift_(shift) {}

  // Some cell of lines [from, to] across the edit holds content in the band.
  bool band_holds(uint32_t from, uint32_t to) {
    scan();
    const auto found = std::lower_bound(band_lines_.begin(), band_lines_.end(), from);
    return found != band_lines_.end() && *found <= to;
  }
  // Some cell holds content at or past `line` along the edit.
  bool holds_from(uint32_t line) {
    scan();
    return any_ && last_ >= line;
  }

 private:
  static bool holds_content(const model::SheetCell& cell) { return cell.formula || !cell.value.is_empty(); }

  void scan() {
    if (scanned_) return;
    scanned_ = true;
    const bool rows = ops::shifts_rows(shift_.kind);
    const bool deletes = !ops::is_insert(shift_.kind);
    const uint32_t stop = ops::band_end(shift_);
    if (rows) {
      // Cells go row by row: the last row is the last cell's (held for
      // content whatever it holds), and the band's cells lie together.
      if (sheet_.cells.empty()) return;
      any_ = true;
      last_ = std::prev(sheet_.cells.end())->first.row;
      if (!deletes) return;
      for (auto at = sheet_.cells.lower_bound(model::CellKey{shift_.at, 0});
           at != sheet_.cells.end() && at->first.row < stop; ++at) {
        if (holds_content(at->second)) band_lines_.push_back(at->first.col);
      }
      std::sort(band_lines_.begin(), band_lines_.end());
      band_lines_.erase(std::unique(band_lines_.begin(), band_lines_.end()), band_lines_.end());
      return;
    }
    for (const auto& [key, cell] : sheet_.cells) {
      if (!holds_content(cell)) continue;
      const uint32_t along = rows ? key.row : key.col;
      const uint32_t across = rows ? key.col : key.row;
      any_ = true;
      last_ = std::max(last_, along);
      if (deletes && along >= shift_.at && along < stop) band_lines_.push_back(across);
    }
    std::sort(band_lines_.begin(), band_lines_.end());
    band_lines_.erase(std::unique(band_lines_.begin(), band_lines_.end()), band_lines_.end());
  }

  const model::SheetModel& sheet_;
  model::StructuralShift shift_;
  bool scanned_ = false;
  bool any_ = false;
  uint32_t last_ = 0;
  std::vector<uint32_t> band_lines_;
};

Follows follows(const model::CellRange& range, const model::StructuralShift& shift, EditedSheet& sheet) {
  const bool rows = ops::shifts_rows(shift.kind);
  const uint32_t limit = rows ? model::MAX_ROWS : model::MAX_COLS;
  const uint32_t lo = rows ? range.start.row : range.start.col;
  const uint32_t hi = rows ? range.end.row : range.end.col;
  const uint32_t across_lo = rows ? range.start.col : range.start.row;
  const uint32_t across_hi = rows ? range.end.col : range.end.row;
  if (hi < shift.at) return Follows::kCellForCell;
  if (ops::is_insert(shift.kind)) {
    // Whole lines keep their length: the lines pushed past the grid's end
    // go, which must be empty.
    if (lo == 0 && hi + 1 >= limit) {
      return sheet.holds_from(limit - shift.count) ? Follows::kOtherwise : Follows::kOverBlanks;
    }
    if (uint64_t{hi} + shift.count >= limit) return Follows::kOtherwise;
    return lo >= shift.at ? Follows::kCellForCell : Follows::kOverBlanks;
  }
  const uint32_t stop = ops::band_end(shift);
  if (lo >= stop) return Follows::kCellForCell;
  // A range wholly inside the band becomes #REF!.
  if (lo >= shift.at && hi < stop) return Follows::kOtherwise;
  return sheet.band_holds(across_lo, across_hi) ? Follows::kOtherwise : Follows::kOverBlanks;
}

std::optional<std::pair<uint32_t, model::StructuralShift>> shift_of(const ops::WorkbookOp& op) {
  using model::StructuralKind;
  if (const auto* edit = std::get_if<ops::InsertRows>(&op)) {
    return std::pair(edit->sheet, model::StructuralShift{StructuralKind::InsertRows, edit->at, edit->count});
  }
  if (const auto* edit = std::get_if<ops::DeleteRows>(&op)) {
    return std::pair(edit->sheet, model::StructuralShift{StructuralKind::DeleteRows, edit->at, edit->count});
  }
  if (const auto* edit = std::get_if<ops::InsertColumns>(&op)) {
    return std::pair(edit->sheet, model::StructuralShift{StructuralKind::InsertColumns, edit->at, edit->count});
  }
  if (const auto* edit = std::get_if<ops::DeleteColumns>(&op)) {
    return std::pair(edit->sheet, model::StructuralShift{StructuralKind::DeleteColumns, edit->at, edit->count});
  }
  return std::nullopt;
}

// Steps beside a row or column edit that write no cell content and no
// formula (layout, formats, merges, charts, names: a formula reading a
// name runs at every move).
bool writes_no_content(const ops::WorkbookOp& op) {
  return std::holds_alternative<ops::SetColumnWidth>(op) || std::holds_alternative<ops::SetRowHeight>(op) ||
         std::holds_alternative<ops::SetFreezePane>(op) || std::holds_alternative<ops::SetHyperlinks>(op) ||
         std::holds_alternative<ops::SetColumnStyles>(op) || std::holds_alternative<ops::SetCharts>(op) ||
         std::holds_alternative<ops::SetChartAnchor>(op) || std::holds_alternative<ops::MergeCells>(op) ||
         std::holds_alternative<ops::UnmergeCells>(op) || std::holds_alternative<ops::PatchStyle>(op) ||
         std::holds_alternative<ops::SetNumberFormat>(op) || std::holds_alternative<ops::SetCellFormats>(op) ||
         std::holds_alternative<ops::SetDefinedNames>(op);
}

// The same tree but for where its references point.
bool same_but_places(const Expr& a, const Expr& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Expr::Kind::Ref:
      return a.as<node::Ref>().sheet == b.as<node::Ref>().sheet;
    case Expr::Kind::Range:
      return a.as<node::Range>().sheet == b.as<node::Range>().sheet;
    case Expr::Kind::ColumnRange:
      return a.as<node::ColumnRange>().sheet == b.as<node::ColumnRange>().sheet;
    case Expr::Kind::RowRange:
      return a.as<node::RowRange>().sheet == b.as<node::RowRange>().sheet;
    case Expr::Kind::Unary:
      return a.as<node::Unary>().plus == b.as<node::Unary>().plus &&
             same_but_places(*a.as<node::Unary>().operand, *b.as<node::Unary>().operand);
    case Expr::Kind::Percent:
      return same_but_places(*a.as<node::Percent>().operand, *b.as<node::Percent>().operand);
    case Expr::Kind::Binary: {
      std::vector<const node::Binary*> left_chain;
      std::vector<const node::Binary*> right_chain;
      const Expr& left = formula::binary_chain(a.as<node::Binary>(), left_chain);
      const Expr& right = formula::binary_chain(b.as<node::Binary>(), right_chain);
      if (left_chain.size() != right_chain.size() || !same_but_places(left, right)) return false;
      for (size_t link = 0; link < left_chain.size(); ++link) {
        if (left_chain[link]->op != right_chain[link]->op ||
            !same_but_places(*left_chain[link]->right, *right_chain[link]->right)) {
          return false;
        }
      }
      return true;
    }
    case Expr::Kind::Call: {
      const node::Call& x = a.as<node::Call>();
      const node::Call& y = b.as<node::Call>();
      if (x.id != y.id || x.name != y.name || x.args.size() != y.args.size()) return false;
      for (size_t arg = 0; arg < x.args.size(); ++arg) {
        if (!x.args[arg] || !y.args[arg]) {
          if (x.args[arg] || y.args[arg]) return false;
          continue;
        }
        if (!same_but_places(*x.args[arg], *y.args[arg])) return false;
      }
      return true;
    }
    case Expr::Kind::TableRef:
    case Expr::Kind::Name:
    case Expr::Kind::RangeOp:
      return false;
    default:
      return a == b;
  }
}

// Each reference of a movable shape at the cell, depth first, repeats kept.
void place_each(const formula::FormulaShape& shape, const formula::FormulaEntry& entry, uint32_t sheet,
                std::vector<formula::ReferencedRange>& out) {
  const auto dr = static_cast<uint32_t>(entry.shift_rows);
  const auto dc = static_cast<uint32_t>(entry.shift_cols);
  out.clear();
  for (const formula::FormulaShape::Reference& r : shape.references) {
    formula::ReferencedRange placed{r.sheet == formula::kOwnSheet ? sheet : r.sheet, r.range, r.answer};
    if (r.rows_move) placed.range.start.row += dr;
    if (r.end_rows_move) placed.range.end.row += dr;
    if (r.cols_move) placed.range.start.col += dc;
    if (r.end_cols_move) placed.range.end.col += dc;
    out.push_back(placed);
  }
}

// A shape whose every reference is among its placed ones.
bool reads_placed_only(const formula::FormulaShape& shape) {
  return shape.moves && !shape.names && !shape.forms_ranges && shape.spans.empty() && shape.tree;
}

}  // namespace

std::optional<MoveReach> move_reach(const WorkbookSession& session, const ops::Batch& step,
                                    const model::WorkbookModel& after) {
  const formula::EngineState* engine = session.engine.get();
  // Only values the engine calculated stand: a file's cached results may
  // be anything (a writer's zeros), and the step's run calculates them all,
  // as one that stands stale, stopped or on a cycle.
  if (engine == nullptr || !session.results_calculated || session.results_uncalculated || session.results_owed ||
      !engine->stale.empty() ||
      !engine->limited.empty() || !engine->cycle_cells.empty() || engine->budget_ran_out ||
      after.sheets.size() != session.model.sheets.size()) {
    return std::nullopt;
  }
  // One row or column edit, cell writes after it (an undo's contents put
  // back), and steps that write no content anywhere.
  std::optional<std::pair<uint32_t, model::StructuralShift>> edit;
  std::vector<const ops::SetCell*> writes;
  for (const ops::WorkbookOp& op : step) {
    if (const auto shift = shift_of(op)) {
      if (edit) return std::nullopt;
      edit = shift;
    } else if (const auto* write = std::get_if<ops::SetCell>(&op)) {
      if (!edit) return std::nullopt;
      if (!write->style_only) writes.push_back(write);
    } else if (!writes_no_content(op)) {
      return std::nullopt;
    }
  }
  if (!edit || edit->first >= after.sheets.size()) return std::nullopt;
  const uint32_t edited = edit->first;
  const model::StructuralShift shift = edit->second;
  const bool rows = ops::shifts_rows(shift.kind);
  const bool inserts = ops::is_insert(shift.kind);
  EditedSheet sheet(session.model.sheets[edited], shift);
  MoveReach reach;
  auto place_after = [&](const formula::CellKey& key) -> std::optional<model::CellAddress> {
    if (key.sheet != edited) return model::CellAddress{key.sheet, model::CellRef{key.row, key.col}};
    const std::optional<model::CellKey> moved = model::shifted_cell_key(shift, model::CellKey{key.row, key.col});
    if (!moved) return std::nullopt;
    return model::CellAddress{edited, model::CellRef{moved->row, moved->col}};
  };
  // Where a cell after the step stood before it; none for one in inserted lines.
  auto place_before = [&](const model::CellAddress& at) -> std::optional<formula::CellKey> {
    uint32_t row = at.cell.row;
    uint32_t col = at.cell.col;
    if (at.sheet == edited) {
      uint32_t& along = rows ? row : col;
      if (inserts) {
        if (along >= shift.at + shift.count) {
          along -= shift.count;
        } else if (along >= shift.at) {
          return std::nullopt;
        }
      } else if (along >= shift.at) {
        along += shift.count;
      }
    }
    return formula::CellKey{at.sheet, row, col};
  };
  auto holds_formula = [&](const model::CellAddress& at) {
    const model::CellMap& cells = after.sheets[at.sheet].cells;
    const auto found = cells.find(model::CellKey{at.cell.row, at.cell.col});
    return found != cells.end() && found->second.formula;
  };

  std::vector<ShapeReach> known(engine->shapes.size());
  formula::ReferenceList references;
  size_t formulas_kept = 0;
  bool understood = true;
  engine->formulas.for_each_sorted([&](const formula::CellKey& key, uint32_t shape) {
    if (!understood) return;
    if (shape >= known.size()) {
      understood = false;
      return;
    }
    const std::optional<model::CellAddress> place = place_after(key);
    if (!place) return;  // deleted with its line
    ++formulas_kept;
    const ShapeReach& shape_reach = reach_of(known, *engine, shape);
    bool runs = shape_reach.always || !holds_formula(*place);
    if (!runs) {
      formula::formula_references(*engine, key, formula::formula_entry(*engine, key, shape), references);
      const bool blanks = rows ? shape_reach.blanks_rows : shape_reach.blanks_cols;
      // A lookup's table is registered in parts (its keys, the cells it
      // answers from): the parts move alike only where the table moves
      // one for one.
      const bool parted = !engine->shapes[shape]->answer_nodes.empty();
      std::optional<int64_t> parts_move;
      for (const formula::ReferencedRange& read : references) {
        if (read.sheet != edited) continue;
        const Follows how = follows(read.range, shift, sheet);
        if (how == Follows::kOtherwise || (how == Follows::kOverBlanks && !blanks)) {
          runs = true;
          break;
        }
        if (parted) {
          const int64_t moves = how != Follows::kCellForCell ? -1
                                : (rows ? read.range.start.row : read.range.start.col) < shift.at ? 0
                                                                                                   : 1;
          if (moves < 0 || (parts_move && *parts_move != moves)) {
            runs = true;
            break;
          }
          parts_move = moves;
        }
      }
    }
    if (runs) reach.reached.push_back(*place);
  });
  if (!understood) return std::nullopt;

  // A write of a formula over one that reads, one for one, what it will:
  // checked once the graph of the moved workbook stands. Any other write
  // starts the run.
  size_t written_formulas = 0;
  std::vector<formula::ReferencedRange> placed;
  for (const ops::SetCell* write : writes) {
    if (write->cell.formula) ++written_formulas;
    const model::CellAddress& at = write->address;
    const std::optional<formula::CellKey> was = write->cell.formula ? place_before(at) : std::nullopt;
    const std::optional<formula::FormulaEntry> entry =
        was && at.sheet < after.sheets.size() ? formula::find_formula(*engine, *was) : std::nullopt;
    bool kept = entry && reads_placed_only(*entry->shape);
    bool blanks = false;
    if (kept) {
      const ShapeReach& shape_reach = reach_of(known, *engine, *engine->formulas.find(*was));
      kept = !shape_reach.always;
      blanks = rows ? shape_reach.blanks_rows : shape_reach.blanks_cols;
    }
    if (kept) {
      // The write carries the result its record held, which must be the
      // one the formula it replaces shows.
      const model::CellMap& cells = session.model.sheets[was->sheet].cells;
      const auto found = cells.find(model::CellKey{was->row, was->col});
      kept = found != cells.end() && found->second.value == write->cell.value;
    }
    if (kept) {
      place_each(*entry->shape, *entry, was->sheet, placed);
      for (formula::ReferencedRange& read : placed) {
        if (read.sheet != edited) continue;
        const Follows how = follows(read.range, shift, sheet);
        if (how == Follows::kOtherwise || (how == Follows::kOverBlanks && !blanks)) {
          kept = false;
          break;
        }
        const ops::ShiftOutcome<model::CellRange> moved = ops::shift_range(read.range, shift);
        if (moved.verdict == ops::ShiftVerdict::Invalid) {
          kept = false;
          break;
        }
        read.range = moved.value;
      }
    }
    if (kept) {
      reach.written.push_back(WrittenFormula{at, entry->shape->tree, placed});
    } else {
      reach.reached.push_back(at);
    }
  }

  // Content come into inserted lines otherwise than written, and every
  // array's anchor: its area may meet other cells where it now stands.
  size_t formulas_after = 0;
  const uint32_t inserted_end = shift.at + shift.count;
  for (uint32_t index = 0; index < after.sheets.size(); ++index) {
    const model::SheetModel& held = after.sheets[index];
    for (const auto& [key, cell] : held.cells) {
      const uint32_t along = rows ? key.row : key.col;
      if (cell.formula) ++formulas_after;
      if (index == edited && inserts && along >= shift.at && along < inserted_end &&
          (cell.formula || !cell.value.is_empty())) {
        reach.reached.push_back(model::CellAddress{index, model::CellRef{key.row, key.col}});
      }
    }
    for (const auto& [anchor, range] : held.array_ranges) {
      reach.reached.push_back(model::CellAddress{index, model::CellRef{anchor.row, anchor.col}});
    }
  }
  // Formulas the step brought that neither the registered ones nor its
  // writes account for: the whole workbook is recalculated.
  if (formulas_after > formulas_kept + written_formulas) return std::nullopt;
  for (const auto& [anchor, area] : engine->spill_areas) {
    if (const std::optional<model::CellAddress> place = place_after(anchor)) reach.reached.push_back(*place);
  }
  return reach;
}

formula::RecalcResult recalculate_moved_step(WorkbookSession& session, MoveReach reach, bool exact,
                                             std::optional<double> now_serial) {
  // The registrations of the workbook before the step stand at old places:
  // a graph built for the moved one takes over, the values staying.
  session.engine.reset();
  formula::graph_for_edit(session.engine, session.model);
  const formula::EngineState& engine = *session.engine;
  std::map<std::pair<const Expr*, uint32_t>, bool> same_trees;
  std::vector<formula::ReferencedRange> placed;
  for (const WrittenFormula& written : reach.written) {
    const formula::CellKey key{written.at.sheet, written.at.cell.row, written.at.cell.col};
    const std::optional<uint32_t> shape = engine.formulas.find(key);
    bool kept = shape.has_value() && reads_placed_only(*engine.shapes[*shape]);
    if (kept) {
      const auto [found, fresh] = same_trees.try_emplace(std::pair(written.was_tree.get(), *shape), false);
      if (fresh) found->second = same_but_places(*written.was_tree, *engine.shapes[*shape]->tree);
      kept = found->second;
    }
    if (kept) {
      place_each(*engine.shapes[*shape], formula::formula_entry(engine, key, *shape), key.sheet, placed);
      kept = placed == written.reads;
    }
    if (!kept) reach.reached.push_back(written.at);
  }
  std::vector<model::CellAddress>& reached = reach.reached;
  auto key_of = [](const model::CellAddress& a) { return std::tuple(a.sheet, a.cell.row, a.cell.col); };
  std::sort(reached.begin(), reached.end(), [&](const auto& a, const auto& b) { return key_of(a) < key_of(b); });
  reached.erase(std::unique(reached.begin(), reached.end(),
                            [&](const auto& a, const auto& b) { return key_of(a) == key_of(b); }),
                reached.end());
  // Past half the formulas a run of every one costs less than finding
  // their dependents.
  if (reached.size() * 2 > engine.formulas.size()) return recalculate_session(session, now_serial, reached);
  bump_generation(session);
  formula::RecalcResult result = recalculate_local_edit(session, reached, exact, now_serial);
  session.calculated = true;
  session.last_calculation = noted_calculation(result);
  return result;
}

}  // namespace cmx::session
