// Dropping the texts that a cell's fill renders exactly.
#include "formula/graph/fill_texts.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/parallel_jobs.h"
#include "formula/graph/formula_shapes.h"

namespace cmx::formula {
namespace {

// A fill as the walk down a column sees it.
struct Run {
  std::shared_ptr<const model::ShapeText> shape;
  // Holds the fill's stretch while no cell does yet.
  model::CellFormula held;
  // The cell the shape was made from, turned when a second cell matches:
  // a text alone keeps its own, which costs less than a fill.
  model::SheetCell* first = nullptr;
  uint32_t first_row = 0;
};

// A column's fill, and a shape made from a text that broke it: a text
// written otherwise in the middle of a fill leaves the fill to go on.
struct ColumnFill {
  Run current;
  Run candidate;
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

// Turns the cell into one of the run's fill when the run renders its text.
bool join(Run& run, model::SheetCell& cell, const model::CellKey& key, std::string_view text) {
  if (!run.shape || !shape_text_matches(*run.shape, text, key.row, key.col)) return false;
  const model::FormulaFill* fill = run.held ? &run.held.fill() : nullptr;
  if (fill == nullptr || key.row < fill->row || key.row - fill->row >= model::CellFormula::kFillRows) {
    // The first stretch starts at the cell the shape was made from.
    const bool from_first = fill == nullptr && run.first != nullptr && key.row - run.first_row < model::CellFormula::kFillRows;
    run.held = new_fill(run.shape, from_first ? run.first_row : key.row, key.col);
    if (!run.held) return true;  // matched, but kept as written
    fill = &run.held.fill();
  }
  if (run.first != nullptr) {
    if (run.first_row >= fill->row) run.first->formula = model::CellFormula::of_fill(*fill, run.first_row - fill->row);
    run.first = nullptr;
  }
  cell.formula = model::CellFormula::of_fill(*fill, key.row - fill->row);
  return true;
}

// A sheet's rows in stripes of this many, each walked alone: a fill never
// spans two, so the stripes of every sheet go side by side, and the fills
// made are the same on any number of threads. A fill starting afresh at a
// stripe costs one shape; a fill's stretch runs kFillRows at most anyway.
// Short enough that a sheet of some 10^5 rows makes dozens, which spread
// evenly over the threads: with a handful, one thread walks the last alone.
constexpr uint32_t kStripeRows = uint32_t{1} << 12;
// From this many cells in all the stripes go on several threads.
constexpr size_t kThreadedCells = size_t{1} << 16;

using CellIt = model::CellMap::iterator;

void drop_in_stripe(CellIt from, CellIt to) {
  std::vector<ColumnFill> columns;
  std::string scratch;
  for (auto it = from; it != to; ++it) {
    const model::CellKey& key = it->first;
    model::SheetCell& cell = it->second;
    if (!cell.formula || cell.formula.is_fill()) continue;
    if (columns.size() <= key.col) columns.resize(key.col + 1);
    ColumnFill& column = columns[key.col];
    const std::string_view text = cell.formula.view_in(scratch);  // held: the scratch stays unused
    if (text.empty()) continue;
    if (join(column.current, cell, key, text)) {
      column.misses = 0;
      continue;
    }
    if (join(column.candidate, cell, key, text)) {
      column.current = std::move(column.candidate);
      column.candidate = Run{};
      column.misses = 0;
      continue;
    }
    ++column.misses;
    if ((column.misses & (column.misses - 1)) != 0) continue;
    std::optional<ShapeText> made = shape_text(text, key.row, key.col);
    // A text with no reference is the same in every cell; and a fill's
    // text is never blank.
    if (!made || made->pieces.size() < 2) continue;
    Run fresh;
    fresh.shape = std::make_shared<const model::ShapeText>(std::move(*made));
    fresh.first = &cell;
    fresh.first_row = key.row;
    // A fill that more than one cell joined goes on past the text that
    // broke it; a shape no second cell matched gives way.
    const bool established = column.current.shape && column.current.first == nullptr;
    (established ? column.candidate : column.current) = std::move(fresh);
  }
}

struct Stripe {
  CellIt from;
  CellIt to;
};

void add_stripes(model::CellMap& cells, std::vector<Stripe>& out) {
  if (cells.empty()) return;
  const uint32_t last = std::prev(cells.end())->first.row;
  CellIt from = cells.begin();
  for (uint32_t row = from->first.row / kStripeRows * kStripeRows; from != cells.end();) {
    // The last stripe ends with the map, past the bottom row too.
    const bool final = last / kStripeRows == row / kStripeRows;
    const CellIt to = final ? cells.end() : cells.lower_bound(model::CellKey{row + kStripeRows, 0});
    if (from != to) out.push_back(Stripe{from, to});
    from = to;
    if (!final) row += kStripeRows;
  }
}

}  // namespace

void drop_fill_texts(model::SheetModel& sheet) {
  std::vector<Stripe> stripes;
  add_stripes(sheet.cells, stripes);
  for (const Stripe& stripe : stripes) drop_in_stripe(stripe.from, stripe.to);
}

void drop_fill_texts(std::vector<model::SheetModel>& sheets) {
  std::vector<Stripe> stripes;
  size_t cells = 0;
  for (model::SheetModel& sheet : sheets) {
    add_stripes(sheet.cells, stripes);
    cells += sheet.cells.size();
  }
  // Each stripe writes only its own cells, and reads no other's.
  const unsigned threads = cells >= kThreadedCells ? base::worker_threads() : 1;
  base::run_jobs(stripes.size(), threads, [&](size_t at) { drop_in_stripe(stripes[at].from, stripes[at].to); });
}

}  // namespace cmx::formula
