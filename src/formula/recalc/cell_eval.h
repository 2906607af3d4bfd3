// Evaluating one registered formula cell for the recalculation, storing
// values into the model, and spilling array results over the sheet.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "base/hash_tables.h"
#include "formula/eval/eval_context.h"
#include "formula/eval/eval_outcome.h"
#include "formula/eval/eval_result.h"
#include "formula/graph/engine_state.h"
#include "formula/recalc/first_values.h"
#include "model/cell_address.h"
#include "model/cell_finger.h"
#include "model/cell_source.h"

namespace cmx::formula {


EvalOutcome evaluate_formula_cell(const model::CellSource& source, const model::WorkbookModel& model,
                                  const CellKey& key, std::optional<double> now,
                                  const std::shared_ptr<EvalBudget>& budget,
                                  const EngineState& state, const LimitedCells* stopped = nullptr);
// The same for an entry already found; one without a shape keeps its cell.
// `ranges` (borrowed) answers big range reads when the source is the model;
// `stopped` (borrowed) holds the cells a budget stopped; `finger`
// (borrowed), when given, is the one `source` reads the model through.
EvalOutcome evaluate_formula_cell(const model::CellSource& source, const model::WorkbookModel& model,
                                  const CellKey& key, const FormulaEntry& entry,
                                  std::optional<double> now,
                                  const std::shared_ptr<EvalBudget>& budget,
                                  const EngineState& state, RangeCache* ranges = nullptr,
                                  const LimitedCells* stopped = nullptr, model::CellFinger* finger = nullptr);
// The same into `out`, which holds a default EvalOutcome: a run of many
// formulas fills the outcome it keeps instead of moving a whole one there.
void evaluate_formula_cell_into(EvalOutcome& out, const model::CellSource& source, const model::WorkbookModel& model,
                                const CellKey& key, const FormulaEntry& entry, std::optional<double> now,
                                const std::shared_ptr<EvalBudget>& budget, const EngineState& state,
                                RangeCache* ranges = nullptr, const LimitedCells* stopped = nullptr,
                                model::CellFinger* finger = nullptr);

// Whether a formula typed at `cell` means a one-cell array formula: its plain
// reading (ranges intersected, as every reader takes a plain stored formula)
// stood a range for one of its cells, or read one whole where other readers
// of a plain formula take one of its cells (INDEX(A1:A3*10,2)), and evaluated
// as an array it gives one value. A user typing it means the arrays whole; a formula whose arrays give
// several values stays plain (typed formulas do not spill). Settled once,
// when typed, from the workbook as it stands. Arrays its own budget cannot
// compute whole make it an array formula (the recalculation then cuts and
// lists it). Only its own budget bounds the trials, so the form never depends
// on what other formulas typed in the same edit cost.
bool typed_formula_reads_as_array(const model::WorkbookModel& model, uint32_t sheet, model::CellRef cell,
                                  const Expr& formula);

std::optional<SpillPayload> fit_array_result(EvalContext& ctx, uint32_t row, uint32_t col,
                                             const std::optional<model::CellRange>& declared,
                                             EvalResult result);
SpillPayload build_spill_outcome(uint32_t row, uint32_t col,
                                 const std::optional<model::CellRange>& declared,
                                 EvalResult result);

// True when the stored value changed. A sheet index out of range changes
// nothing and answers false.
bool store_cell_value(std::vector<model::SheetModel>& sheets, const CellKey& key,
                      model::CellValue value);

// The same through a finger over `sheets`, which it leaves on the stored
// cell: the next formula in key order stores beside it and reads the cells
// near it. An insertion or removal makes the finger forget. With `at`, the
// stored cell of `key`, already found, the finger is not moved.
bool store_cell_value(std::vector<model::SheetModel>& sheets, const CellKey& key,
                      model::CellValue value, model::CellFinger& finger, model::SheetCell* at = nullptr);

// The lists a recalculation builds as it stores.
struct RecalcLists {
  std::vector<model::CellAddress> changed;
  std::vector<model::CellAddress> limited;
  std::vector<model::CellAddress> spill_changed;  // this wave's
  // The cells this wave's spills gave up (shrank, moved or were blocked).
  std::vector<CellKey> spill_cleared;
  // Each spill's anchor and, when the spill was blocked, the area it meant
  // to fill.
  std::vector<std::pair<CellKey, std::optional<model::CellRange>>> blocked_spills;
  // The anchors whose area this wave grew, shrank or gave up, or whose
  // spill changed a cell of it.
  std::vector<CellKey> resized;
  // What changed cells held before the run, once noting began, when
  // `changed` held `first_noted` cells.
  bool noting = false;
  FirstValues first_values;
  size_t first_noted = 0;
  // Noting begins once a spill area moves: a run that may go again then
  // tells the cells the next run puts back from those changed.
  bool note_when_areas_move = false;
  // The areas arrays put back where their cycles start filled before, by
  // anchor: each still takes its cells from other spills past the areas
  // those filled, as the array holding them first, until its own array is
  // evaluated again; `released` then takes it, for the spills it blocked.
  std::vector<std::pair<CellKey, model::CellRange>> held;
  std::vector<std::pair<CellKey, model::CellRange>> released;
};

// The anchor's array is evaluated again: the area it held gives way to the
// one it now takes.
inline void release_held_area(RecalcLists& lists, const CellKey& anchor) {
  if (lists.held.empty()) return;
  for (auto it = lists.held.begin(); it != lists.held.end(); ++it) {
    if (it->first == anchor) {
      lists.released.push_back(*it);
      lists.held.erase(it);
      return;
    }
  }
}

// Notes first values from here on, if not already.
inline void begin_first_values(RecalcLists& lists) {
  if (lists.noting) return;
  lists.noting = true;
  lists.first_noted = lists.changed.size();
}

// Called before a store of `value` whose change goes into `changed`; only a
// store that changes the cell is noted.
inline void note_first_value(const std::vector<model::SheetModel>& sheets, const CellKey& key,
                             const model::CellValue& value, RecalcLists& lists) {
  if (!lists.noting || key.sheet >= sheets.size()) return;
  const model::CellMap& cells = sheets[key.sheet].cells;
  const auto found = cells.find(model::CellKey{key.row, key.col});
  static const model::CellValue kEmpty;
  const model::CellValue& old = found == cells.end() ? kEmpty : found->second.value;
  if (old != value) lists.first_values.noted.emplace_back(key, old);
}

bool spill_target_blocked(uint32_t anchor_row, uint32_t anchor_col,
                          const std::optional<model::CellRange>& old_range,
                          const model::WorkbookModel& model, uint32_t sheet, uint32_t row,
                          uint32_t col);
// Whether any cell of `area` blocks the anchor's spill, the area it fills
// now being `old_range`: content, or another array's area, the areas
// `held` among them.
bool spill_area_blocked(const CellKey& anchor, const model::CellRange& area,
                        const std::optional<model::CellRange>& old_range, const model::WorkbookModel& model,
                        const std::vector<std::pair<CellKey, model::CellRange>>* held = nullptr);
void store_spill_value(std::vector<model::SheetModel>& sheets, const CellKey& key,
                       model::CellValue value, RecalcLists& lists);
// With `finger`, a result of one value into the anchor's own cell, which it
// filled before, stores through the finger (which is kept); any other spill
// makes it forget.
void apply_spill(model::WorkbookModel& model, const CellKey& anchor, SpillPayload spill,
                 bool limited_mark, EvalBudget* budget, RecalcLists& lists,
                 model::CellFinger* finger = nullptr);
// An array's anchor on a cycle. Its area, the one it starts a cycle from
// (cycle_areas.h), gives up whatever its results left there, so that the
// cells past the anchor hold the same whatever was calculated before:
// emptied, unless content in the area keeps the array to its anchor.
// Answers whether the array still fills more than its anchor (none when
// `anchor` anchors no array). `own_area`: the cycle runs through the
// array's area, which is then the area it keeps; a run that meets it away
// from its start runs again from there (WaveOutcome::restart).
std::optional<bool> settle_cycle_area(model::WorkbookModel& model, const CellKey& anchor, RecalcLists& lists,
                                      bool own_area = false);
// An anchor the budget stopped: it and the area it filled before receive
// "#NUM!" (cells holding formulas of their own excepted), never the values
// of an earlier calculation.
void apply_limited_anchor(model::WorkbookModel& model, const CellKey& anchor, RecalcLists& lists);

}  // namespace cmx::formula
