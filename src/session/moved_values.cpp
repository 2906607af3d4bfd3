// Following the cells a row, column or sheet step writes back or moves, to list those whose values it changes.
#include "session/moved_values.h"

#include <algorithm>
#include <optional>
#include <variant>

#include "model/cell_moves.h"

namespace cmx::session {
namespace {

using model::StructuralKind;

// The shift a row or column step makes, or its opposite (which takes a
// place after the step back to the place before it).
std::optional<std::pair<uint32_t, model::StructuralShift>> shift_of(const ops::WorkbookOp& op, bool backward) {
  auto make = [&](uint32_t sheet, StructuralKind kind, StructuralKind opposite, uint32_t at, uint32_t count) {
    return std::optional(std::pair(sheet, model::StructuralShift{backward ? opposite : kind, at, count}));
  };
  if (const auto* rows = std::get_if<ops::InsertRows>(&op)) {
    return make(rows->sheet, StructuralKind::InsertRows, StructuralKind::DeleteRows, rows->at, rows->count);
  }
  if (const auto* rows = std::get_if<ops::DeleteRows>(&op)) {
    return make(rows->sheet, StructuralKind::DeleteRows, StructuralKind::InsertRows, rows->at, rows->count);
  }
  if (const auto* cols = std::get_if<ops::InsertColumns>(&op)) {
    return make(cols->sheet, StructuralKind::InsertColumns, StructuralKind::DeleteColumns, cols->at, cols->count);
  }
  if (const auto* cols = std::get_if<ops::DeleteColumns>(&op)) {
    return make(cols->sheet, StructuralKind::DeleteColumns, StructuralKind::InsertColumns, cols->at, cols->count);
  }
  return std::nullopt;
}

// Where `op` takes a cell (`backward`: where the cell stood before it); none
// for a cell it takes out (or, backward, brings in).
std::optional<model::CellAddress> follow(const ops::WorkbookOp& op, model::CellAddress at, bool backward) {
  if (const auto shift = shift_of(op, backward)) {
    if (shift->first != at.sheet) return at;
    const std::optional<model::CellKey> key = model::shifted_cell_key(shift->second, {at.cell.row, at.cell.col});
    if (!key) return std::nullopt;
    at.cell.row = key->row;
    at.cell.col = key->col;
    return at;
  }
  // A sheet added at `index` (or, backward, one removed there) moves the
  // sheets from it on one place on; the other way, one place back.
  const auto* added = std::get_if<ops::InsertSheet>(&op);
  const auto* removed = std::get_if<ops::RemoveSheet>(&op);
  if (added == nullptr && removed == nullptr) return at;
  const uint64_t index = added != nullptr ? added->index : removed->index;
  const bool inserts = (added != nullptr) != backward;
  if (inserts) {
    if (at.sheet >= index) ++at.sheet;
    return at;
  }
  if (at.sheet == index) return std::nullopt;
  if (at.sheet > index) --at.sheet;
  return at;
}

// Whether `follow` can take a cell anywhere but where it is.
bool moves_cells(const ops::WorkbookOp& op) {
  return shift_of(op, false).has_value() || std::holds_alternative<ops::InsertSheet>(op) ||
         std::holds_alternative<ops::RemoveSheet>(op);
}

const model::SheetCell* cell_at(const model::WorkbookModel& model, const model::CellAddress& at) {
  if (at.sheet >= model.sheets.size()) return nullptr;
  const model::CellMap& cells = model.sheets[at.sheet].cells;
  const auto found = cells.find(model::CellKey{at.cell.row, at.cell.col});
  return found == cells.end() ? nullptr : &found->second;
}

}  // namespace

std::optional<model::CellAddress> follow_step(const ops::Batch& step, model::CellAddress at) {
  std::optional<model::CellAddress> to = at;
  for (size_t index = 0; index < step.size() && to; ++index) to = follow(step[index], *to, /*backward=*/false);
  return to;
}

std::vector<FormulaShown> outputs_moved(const model::WorkbookModel& before, const ops::Batch& step) {
  std::vector<bool> moves(before.sheets.size(), false);
  bool any = false;
  for (const ops::WorkbookOp& op : step) {
    if (const auto shift = shift_of(op, /*backward=*/false)) {
      if (shift->first < moves.size()) moves[shift->first] = any = true;
    } else if (std::holds_alternative<ops::InsertSheet>(op) || std::holds_alternative<ops::RemoveSheet>(op)) {
      std::fill(moves.begin(), moves.end(), true);
      any = true;
    }
  }
  std::vector<FormulaShown> outputs;
  if (!any) return outputs;
  ops::Batch moving;
  for (const ops::WorkbookOp& op : step) {
    if (moves_cells(op)) moving.push_back(op);
  }
  for (uint32_t sheet = 0; sheet < before.sheets.size(); ++sheet) {
    if (!moves[sheet]) continue;
    const model::SheetModel& held = before.sheets[sheet];
    for (const auto& [anchor, range] : held.array_ranges) {
      model::CellRangeIter iter(range, held.cells);
      while (auto item = model::cell_range_iter_next(iter)) {
        if ((item->ref.row == anchor.row && item->ref.col == anchor.col) || item->cell->formula) continue;
        const std::optional<model::CellAddress> to =
            follow_step(moving, model::CellAddress{sheet, model::CellRef{item->ref.row, item->ref.col}});
        if (to) outputs.push_back(FormulaShown{*to, item->cell->value});
      }
    }
  }
  std::sort(outputs.begin(), outputs.end(),
            [](const FormulaShown& a, const FormulaShown& b) { return model::address_less(a.at, b.at); });
  return outputs;
}

void drop_outputs_kept(const model::WorkbookModel& after, const std::vector<FormulaShown>& outputs,
                       std::vector<model::CellAddress>& changed) {
  if (outputs.empty()) return;
  static const model::CellValue kEmpty;
  std::erase_if(changed, [&](const model::CellAddress& at) {
    const auto found = std::lower_bound(outputs.begin(), outputs.end(), at, [](const FormulaShown& a,
                                                                                const model::CellAddress& b) {
      return model::address_less(a.at, b);
    });
    if (found == outputs.end() || model::address_less(at, found->at)) return false;
    const model::SheetCell* now = cell_at(after, at);
    if (now != nullptr && now->formula) return false;
    return (now == nullptr ? kEmpty : now->value) == found->value;
  });
}

std::vector<FormulaShown> formulas_written_over(const model::WorkbookModel& before, const ops::Batch& step) {
  // An undo of a row edit writes back one formula per formula it rewrote:
  // each is followed through the few steps that move cells only, not
  // through every other write, which would make the walk quadratic.
  std::vector<size_t> moving;
  for (size_t index = 0; index < step.size(); ++index) {
    if (moves_cells(step[index])) moving.push_back(index);
  }
  std::vector<FormulaShown> shown;
  for (size_t index = 0; index < step.size(); ++index) {
    const auto* set = std::get_if<ops::SetCell>(&step[index]);
    if (set == nullptr || set->style_only || !set->cell.formula) continue;
    const auto split = std::lower_bound(moving.begin(), moving.end(), index);
    std::optional<model::CellAddress> was = set->address;
    for (auto earlier = split; earlier != moving.begin() && was;) was = follow(step[*--earlier], *was, true);
    if (!was || was->sheet >= before.sheets.size()) continue;
    const model::CellMap& cells = before.sheets[was->sheet].cells;
    const auto found = cells.find(model::CellKey{was->cell.row, was->cell.col});
    if (found == cells.end() || !found->second.formula) continue;
    std::optional<model::CellAddress> to = set->address;
    for (auto later = split; later != moving.end() && to; ++later) to = follow(step[*later], *to, false);
    if (to) shown.push_back(FormulaShown{*to, found->second.value});
  }
  return shown;
}

std::vector<model::CellAddress> formulas_shown_otherwise(const model::WorkbookModel& after,
                                                         const std::vector<FormulaShown>& shown) {
  std::vector<model::CellAddress> out;
  for (const FormulaShown& cell : shown) {
    if (cell.at.sheet >= after.sheets.size()) continue;
    const model::CellMap& cells = after.sheets[cell.at.sheet].cells;
    const auto now = cells.find(model::CellKey{cell.at.cell.row, cell.at.cell.col});
    if (now != cells.end() && now->second.formula && !(now->second.value == cell.value)) out.push_back(cell.at);
  }
  std::sort(out.begin(), out.end(), model::address_less);
  return out;
}

}  // namespace cmx::session
