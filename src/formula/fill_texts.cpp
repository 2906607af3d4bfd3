// Dropping the texts that a cell's fill renders exactly.
#include "formula/fill_texts.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formula/formula_shapes.h"

namespace cmx::formula {
namespace {

// A column's fill as the walk down it last saw it.
struct ColumnFill {
  // Holds the fill while no cell does yet; absent before the first.
  model::CellFormula held;
  std::shared_ptr<const model::ShapeText> shape;
  // The cell the shape was made from, turned when a second cell matches:
  // a text alone keeps its own, which costs less than a fill.
  model::SheetCell* first = nullptr;
  uint32_t first_row = 0;
  // Cells since the last that matched: a new shape is tried at the 1st,
  // 2nd, 4th, ... so that a column of unrelated texts is lexed a few
  // times, not once a cell.
  uint32_t misses = 0;
};

// A fill of `shape` whose distances count from `row`.
model::CellFormula new_fill(const std::shared_ptr<const model::ShapeText>& shape, uint32_t row, uint32_t col) {
  auto* fill = new model::FormulaFill;
  fill->row = row;
  fill->col = col;
  fill->shape = shape;
  if (!model::CellFormula::fits(*fill)) {
    delete fill;
    return {};
  }
  return model::CellFormula::of_fill(*fill, 0);
}

}  // namespace

void drop_fill_texts(model::SheetModel& sheet) {
  std::vector<ColumnFill> columns;
  std::string scratch;
  for (auto& [key, cell] : sheet.cells) {
    if (!cell.formula || cell.formula.is_fill()) continue;
    if (columns.size() <= key.col) columns.resize(key.col + 1);
    ColumnFill& column = columns[key.col];
    const std::string_view text = cell.formula.view_in(scratch);  // held: the scratch stays unused
    if (text.empty()) continue;
    if (column.shape && shape_text_matches(*column.shape, text, key.row, key.col)) {
      column.misses = 0;
      const model::FormulaFill* fill = column.held ? &column.held.fill() : nullptr;
      if (fill == nullptr || key.row - fill->row >= model::CellFormula::kFillRows) {
        column.held = new_fill(column.shape, key.row, key.col);
        if (!column.held) continue;
        fill = &column.held.fill();
      }
      if (column.first != nullptr) {
        if (column.first_row >= fill->row) {
          column.first->formula = model::CellFormula::of_fill(*fill,
                                                              column.first_row - fill->row);
        }
        column.first = nullptr;
      }
      cell.formula = model::CellFormula::of_fill(*fill, key.row - fill->row);
      continue;
    }
    ++column.misses;
    if ((column.misses & (column.misses - 1)) != 0) continue;
    std::optional<ShapeText> made = shape_text(text, key.row, key.col);
    // A text with no reference is the same in every cell; and a fill's
    // text is never blank.
    if (!made || made->pieces.size() < 2) continue;
    column.shape = std::make_shared<const model::ShapeText>(std::move(*made));
    column.held = new_fill(column.shape, key.row, key.col);
    column.first = &cell;
    column.first_row = key.row;
  }
}

}  // namespace cmx::formula
