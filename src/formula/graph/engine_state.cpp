// The engine state's own records: a cell's formula entry and the ranges it
// reads, and a cell's formula removed or replaced. Registering formulas is
// in cell_registration.cpp, the reverse index of areas in
// array_area_index.cpp.
#include "formula/graph/engine_state.h"

#include <algorithm>
#include <utility>

#include "base/unicode.h"
#include "formula/graph/answered_cells.h"

namespace cmx::formula {

FormulaEntry formula_entry(const EngineState& state, const CellKey& key, uint32_t index) {
  const FormulaShape* shape = state.shapes[index].get();
  if (!shape->moves) return FormulaEntry{shape, 0, 0};
  return FormulaEntry{shape, static_cast<int32_t>(key.row - shape->row),
                      static_cast<int32_t>(key.col - shape->col)};
}

std::optional<FormulaEntry> find_formula(const EngineState& state, const CellKey& key) {
  std::optional<uint32_t> index = state.formulas.find(key);
  if (!index) return std::nullopt;
  return formula_entry(state, key, *index);
}

// The cursor is only a hint: slot_near() compares row and column before it answers and otherwise
// searches, so cells asked for out of order cost time, not correctness.
std::optional<FormulaEntry> find_formula(const EngineState& state, const CellKey& key,
                                         FormulaTable::Cursor& cursor) {
  std::optional<uint32_t> index = state.formulas.find(key, cursor);
  if (!index) return std::nullopt;
  return formula_entry(state, key, *index);
}

// A fixed shape's ranges come straight from fixed_references; a movable shape's are worked out
// from the shape and the cell's shifts, so nothing is stored per cell except what names read.
void formula_references(const EngineState& state, const CellKey& key, const FormulaEntry& entry,
                        ReferenceList& out) {
  out.clear();
  if (!entry.shape->moves) {
    auto it = state.fixed_references.find(key);
    if (it != state.fixed_references.end()) out.assign(it->second.begin(), it->second.end());
    return;
  }
  // Back to unsigned so that a negative shift wraps as it is added: -3 becomes 2^32 - 3, and row 9
  // moves to row 6.
  auto dr = static_cast<uint32_t>(entry.shift_rows);
  auto dc = static_cast<uint32_t>(entry.shift_cols);
  // Leaves `answer` out of the comparison, so that a range read both ways becomes one record
  // rather than two.
  auto same = [](const ReferencedRange& a, const ReferencedRange& b) {
    return a.sheet == b.sheet && a.range.start.row == b.range.start.row &&
           a.range.start.col == b.range.start.col && a.range.end.row == b.range.end.row &&
           a.range.end.col == b.range.end.col;
  };
  auto place = [&](const FormulaShape::Reference& r) {
    ReferencedRange placed{r.sheet == kOwnSheet ? key.sheet : r.sheet, r.range, r.answer};
    if (r.rows_move) placed.range.start.row += dr;
    if (r.end_rows_move) placed.range.end.row += dr;
    if (r.cols_move) placed.range.start.col += dc;
    if (r.end_cols_move) placed.range.end.col += dc;
    return placed;
  };
  auto add = [&](const ReferencedRange& placed) {
    bool seen = false;
    for (ReferencedRange& o : out) {
      if (!same(o, placed)) continue;
      // Read anywhere but where a lookup answers, it counts whole.
      o.answer = o.answer && placed.answer;
      seen = true;
    }
    if (!seen) out.push_back(placed);
  };
  for (const FormulaShape::Reference& r : entry.shape->references) add(place(r));
  // Ends that move differently can cross, so the corners are taken afresh after placing: ends at
  // (row 8, col 0) and (row 4, col 1) give rows 4 to 8, columns 0 to 1. The result has `answer`
  // false, so it also clears the flag of an equal range already listed.
  for (const FormulaShape::Span& span : entry.shape->spans) {
    const ReferencedRange first = place(span.first);
    const ReferencedRange second = place(span.second);
    model::CellRange both;
    both.start.row = std::min(first.range.start.row, second.range.start.row);
    both.start.col = std::min(first.range.start.col, second.range.start.col);
    both.end.row = std::max(first.range.end.row, second.range.end.row);
    both.end.col = std::max(first.range.end.col, second.range.end.col);
    add(ReferencedRange{first.sheet, both});
  }
  if (entry.shape->names) {
    auto it = state.fixed_references.find(key);
    if (it != state.fixed_references.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
}

EngineState::EngineState() : answers(std::make_unique<AnsweredCells>()) {}

// A qualifier that matches no sheet gives nothing rather than falling back to `own`.
std::optional<uint32_t> qualified_sheet(const EngineState& state, const std::optional<std::string>& qualifier,
                                        uint32_t own) {
  if (!qualifier) return own;
  auto it = state.sheet_map.find(unicode::to_lower(*qualifier));
  if (it == state.sheet_map.end()) return std::nullopt;
  return it->second;
}

// Defined here because the header only declares AnsweredCells, and destroying the unique_ptr needs
// the complete type.
EngineState::~EngineState() = default;

bool EngineState::holds_nothing() const {
  return formulas.empty() && volatile_cells.empty() && limited.empty() && stale.empty() && !budget_ran_out &&
         !budget_marks && cycle_cells.empty() && array_anchor_ranges.empty() && array_ranges_by_sheet.empty() &&
         spill_areas.empty() && !areas_dropped && kept_indexes.empty();
}

void graph_for_edit(std::unique_ptr<EngineState>& engine, const model::WorkbookModel& model) {
  if (!engine) engine = rebuild_graph(model);
  (void)range_dependents(*engine);
}

void note_touched(const EngineState& state, const CellKey& key) {
  // Past this many, the reach is worked out again: as cheap as following them.
  constexpr size_t kMaxTouched = 4'096;
  if (!state.unsettled_reach || state.touched_past) return;
  // A cell edited repeatedly takes an entry each time, so the limit counts notes, not distinct
  // cells.
  if (state.touched_cells.size() >= kMaxTouched) {
    state.touched_past = true;
    state.touched_cells = {};
    return;
  }
  state.touched_cells.push_back(key);
}

// Takes out everything kept for the old formula before registering the new one; without `text` the
// cell is only cleared.
void update_graph_cell(EngineState& state, uint32_t sheet, uint32_t row, uint32_t col,
                       std::optional<std::string_view> text) {
  CellKey key{sheet, row, col};
  if (auto entry = find_formula(state, key)) {
    state.whole_order.reset();
    ++state.graph_changes;
    ++state.graph_touches;
    note_touched(state, key);
    // Before the first filing there is nothing to take out: range_dependents() will file from the
    // formulas registered by then.
    if (state.ranges_filed.load(std::memory_order_acquire)) {
      ReferenceList refs;
      formula_references(state, key, *entry, refs);
      for (const ReferencedRange& r : refs) {
        // Ranges read only for answers are left to state.answers, which is told below.
        if (r.answer) continue;
        auto sd = state.filed_ranges.find(r.sheet);
        if (sd != state.filed_ranges.end()) sd->second.remove(r.range, key);
      }
    }
    // Told while the formula is still registered and its fixed references still stand; the
    // erasures follow.
    if (!entry->shape->answer_nodes.empty()) {
      state.answers->removing(state, key, *entry);
      --state.answer_formulas;
    }
    state.formulas.erase(key);
    state.fixed_references.erase(key);
  }
  // Tables a workbook without volatile or array formulas leaves empty are
  // not searched.
  if (!state.volatile_cells.empty()) state.volatile_cells.erase(key);
  if (!state.formed_reads.empty() && state.formed_reads.erase(key) != 0) {
    ++state.formed_changes;
    ++state.formed_touches;
    note_touched(state, key);
  }
  // Raises formed_changes but not formed_touches: following the touched cells does not cover this
  // change.
  if (!state.formed_anywhere.empty() && state.formed_anywhere.erase(key) != 0) ++state.formed_changes;
  if (!state.spill_areas.empty()) set_spill_area(state, key, std::nullopt);
  // Counted apart from the formula: removing an array formula raises graph_changes by two here and
  // above, but graph_touches by one.
  if (!state.array_anchor_ranges.empty() && state.array_anchor_ranges.erase(key) != 0) {
    state.areas_dropped = true;
    ++state.graph_changes;  // an area, beyond the formula's own reads
  }
  if (!state.array_ranges_by_sheet.empty()) {
    auto list = state.array_ranges_by_sheet.find(sheet);
    if (list != state.array_ranges_by_sheet.end()) {
      std::erase_if(list->second, [&](const ArrayAnchor& a) { return a.anchor == key; });
    }
  }
  if (text) register_formula(state, key, *text);
}

}  // namespace cmx::formula
