// Evaluating one formula cell for the recalculation, storing its value, and spilling array results.
#include "formula/recalc/cell_eval.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "base/thread_storage.h"
#include "base/unicode.h"
#include "formula/eval/array_eval.h"
#include "formula/eval/evaluator.h"
#include "formula/eval/lifted.h"
#include "formula/recalc/cycle_areas.h"
#include "formula/text/static_refs.h"
#include "formula/text/unreadable_reads.h"
#include "model/row_write_log.h"
#include "model/sheet_cells.h"
#include "model/store_journal.h"

namespace cmx::formula {
namespace {

using model::CellRange;
using model::CellRef;
using model::CellValue;

constexpr uint32_t kMaxRowIndex = model::MAX_ROWS - 1;
constexpr uint32_t kMaxColIndex = model::MAX_COLS - 1;

std::optional<CellRange> declared_range(const model::WorkbookModel& model, const CellKey& key) {
  if (key.sheet >= model.sheets.size()) return std::nullopt;
  return model.sheets[key.sheet].array_ranges.range_of(model::CellKey{key.row, key.col});
}

// The range an array formula's result of one value fills: the one the file
// gave it, whatever its results filled since, so that it depends on no
// history; else the range it fills now (a typed one-cell array's).
std::optional<CellRange> one_value_range(const model::WorkbookModel& model, const CellKey& key,
                                         const std::optional<CellRange>& declared) {
  if (!declared || key.sheet >= model.sheets.size()) return declared;
  const model::SheetModel& sheet = model.sheets[key.sheet];
  const std::optional<CellRange> stored = sheet.stored_array_ranges.find(model::CellKey{key.row, key.col});
  // The same range either way (a file's one-cell array formulas): no need
  // to find the cell.
  if (!stored || *stored == *declared) return declared;
  const auto cell = sheet.cells.find(model::CellKey{key.row, key.col});
  if (cell != sheet.cells.end() && cell->second.typed_array) return declared;
  return stored;
}

const model::SheetCell* stored_cell(const std::vector<model::SheetModel>& sheets, const CellKey& key) {
  if (key.sheet >= sheets.size()) return nullptr;
  const auto& cells = sheets[key.sheet].cells;
  auto it = cells.find(model::CellKey{key.row, key.col});
  return it == cells.end() ? nullptr : &it->second;
}

bool is_blank(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (!unicode::is_white_space(unicode::decode_utf8(text, pos))) return false;
  }
  return true;
}

bool has_own_formula(const model::SheetCell& cell) {
  // A fill's text holds a reference: it is never blank.
  return cell.formula && (cell.formula.is_fill() || !is_blank(cell.formula->view()));
}

struct Target {
  uint32_t end_row = 0;
  uint32_t end_col = 0;
};

// The shape of a spill: the result's own, else the declared range's, capped
// to kMaxSpillCells (rows first) and clipped to the sheet.
Target spill_target(uint32_t row, uint32_t col, const std::optional<CellRange>& declared,
                    const EvalResult& result) {
  uint64_t rows = 1;
  uint64_t cols = 1;
  if (result.is_array()) {
    rows = result.as_array().rows;
    cols = result.as_array().cols;
  } else if (declared) {
    rows = uint64_t{std::max(declared->end.row, declared->start.row) - declared->start.row} + 1;
    cols = uint64_t{std::max(declared->end.col, declared->start.col) - declared->start.col} + 1;
  }
  uint64_t capped_rows = rows == 0 ? 1 : std::min(rows, kMaxSpillCells);
  uint64_t capped_cols = cols == 0 ? 1 : std::min(cols, kMaxSpillCells / capped_rows);
  uint64_t end_row = std::min<uint64_t>(uint64_t{row} + capped_rows - 1, UINT32_MAX);
  uint64_t end_col = std::min<uint64_t>(uint64_t{col} + capped_cols - 1, UINT32_MAX);
  return Target{static_cast<uint32_t>(std::min<uint64_t>(end_row, kMaxRowIndex)),
                static_cast<uint32_t>(std::min<uint64_t>(end_col, kMaxColIndex))};
}

CellValue zero_for_empty(CellValue v) {
  return v.is_empty() ? CellValue::number(0) : std::move(v);
}

// The shared part of a cell's contexts, reused from the cell before when
// nothing kept hold of it: a recalculation evaluates 10^5 cells in a row.
// The list of ranges paid for keeps what it allocated: a lookup notes its
// range in every cell.
std::shared_ptr<EvalShared> fresh_shared() {
  CMX_THREAD_LOCAL std::shared_ptr<EvalShared>* kept = nullptr;
  std::shared_ptr<EvalShared>& spare = base::thread_object(kept);
  if (spare && spare.use_count() == 1) {
    spare->reset();
  } else {
    spare = std::make_shared<EvalShared>();
  }
  return spare;
}

// What a LET or a name left in the reused share is dropped as soon as the
// cell is done, not kept until the next cell; a share something else still
// holds (the spare and this context hold two) is left alone.
void release_shared(const std::shared_ptr<EvalShared>& shared) {
  if (shared.use_count() != 2) return;
  if (!shared->name_values.empty() || !shared->scopes.empty() || !shared->name_stack.empty()) *shared = EvalShared{};
}

}  // namespace

SpillPayload build_spill_outcome(uint32_t row, uint32_t col, const std::optional<CellRange>& declared,
                                 EvalResult result) {
  Target t = spill_target(row, col, declared, result);
  SpillPayload out;
  out.target = normalized_range(CellRange{CellRef{row, col, false, false},
                                          CellRef{t.end_row, t.end_col, false, false}});
  uint64_t h = uint64_t{out.target.end.row} - out.target.start.row + 1;
  uint64_t w = uint64_t{out.target.end.col} - out.target.start.col + 1;
  if (result.is_array() && result.as_array().rows == h && result.as_array().cols == w) {
    // The array fills its target as it stands: its values move there rather
    // than stand twice in memory while they are copied.
    out.values = std::move(std::get<ArrayValue>(result.value).values);
    for (CellValue& v : out.values) {
      if (v.is_empty()) v = CellValue::number(0);
    }
    return out;
  }
  out.values.reserve(h * w);
  if (result.is_array()) {
    const ArrayValue& a = result.as_array();
    for (uint64_t i = 0; i < h; ++i) {
      for (uint64_t j = 0; j < w; ++j) {
        out.values.push_back(zero_for_empty(array_value_at(a.values, a.rows, a.cols, i, j)));
      }
    }
  } else {
    CellValue v = zero_for_empty(top_left_value(std::move(result)));
    out.values.assign(h * w, v);
    out.one_value = true;
  }
  return out;
}

namespace {

// The bytes of a spill's texts, paid to the cell's and the shared budget.
bool pay_spill_bytes(EvalContext& ctx, uint64_t bytes) {
  EvalShared& shared = *ctx.shared;
  EvalBudget* budget = ctx.shared_budget.get();
  if (shared.bytes_left < bytes || (budget && budget->bytes < bytes)) {
    mark_limited(ctx);
    return false;
  }
  if (budget) budget->bytes -= bytes;
  shared.bytes_left -= bytes;
  return true;
}

bool is_own_cell(const CellRange& range, uint32_t row, uint32_t col) {
  return range.start.row == row && range.end.row == row && range.start.col == col && range.end.col == col;
}

// An array formula whose area is its own cell, as read and as filled since,
// and whose result is one value: the outcome a spill of it would give, paid
// as fit_array_result() pays it, without the spill's machinery. False when
// the result is of another shape.
bool fit_own_cell(EvalContext& ctx, uint32_t row, uint32_t col, EvalResult& result,
                  std::optional<SpillPayload>& spill) {
  CellValue* value = nullptr;
  if (result.is_scalar()) {
    value = &std::get<CellValue>(result.value);
  } else if (result.is_array() && result.as_array().values.size() == 1) {
    value = &std::get<ArrayValue>(result.value).values.front();
  } else {
    return false;
  }
  if (value->is_text() && !pay_spill_bytes(ctx, value->as_text().size())) return true;
  spill.emplace();
  spill->target = CellRange{CellRef{row, col, false, false}, CellRef{row, col, false, false}};
  spill->own_cell = true;
  spill->one_value = result.is_scalar();
  spill->own_value = zero_for_empty(std::move(*value));
  return true;
}

}  // namespace

std::optional<SpillPayload> fit_array_result(EvalContext& ctx, uint32_t row, uint32_t col,
                                             const std::optional<CellRange>& declared,
                                             EvalResult result) {
  Target t = spill_target(row, col, declared, result);
  uint64_t target_cells = (uint64_t{t.end_row} - row + 1) * (uint64_t{t.end_col} - col + 1);
  uint64_t own = 1;
  uint64_t text_bytes = 0;
  if (result.is_array()) {
    own = result.as_array().values.size();
    for (const CellValue& v : result.as_array().values) {
      if (v.is_text()) text_bytes += v.as_text().size();
    }
  } else if (result.is_scalar() && result.as_scalar().is_text()) {
    text_bytes = result.as_scalar().as_text().size();
  }
  EvalShared& shared = *ctx.shared;
  EvalBudget* budget = ctx.shared_budget.get();
  uint64_t extra = target_cells > own ? target_cells - own : 0;
  if (shared.cells_left < extra || (budget && budget->cells < extra)) {
    mark_limited(ctx);
    return std::nullopt;
  }
  if (budget) budget->cells -= extra;
  shared.cells_left -= extra;
  uint64_t divisor = std::max<uint64_t>(own, 1);
  uint64_t copies = std::max<uint64_t>((target_cells + divisor - 1) / divisor, 1);
  if (!pay_spill_bytes(ctx, saturating_mul(text_bytes, copies))) return std::nullopt;
  return build_spill_outcome(row, col, declared, std::move(result));
}

bool typed_formula_reads_as_array(const model::WorkbookModel& model, uint32_t sheet, model::CellRef cell,
                                  const Expr& formula) {
  const model::ModelCellSource source(model);
  EvalContext ctx = new_context(source, sheet, CellRef{cell.row, cell.col, false, false}, std::nullopt, nullptr,
                                nullptr, model.date_system);
  ctx.implicit_intersection = true;
  ctx.formula_book = &model;
  ctx.formula_sheet = sheet;
  (void)eval_scalar(formula, ctx);
  const bool other_readers_differ = ctx.shared->intersected || ctx.shared->read_whole;
  if (!other_readers_differ || ctx.shared->limit_hits != 0) return false;
  ctx.shared = std::make_shared<EvalShared>();
  ctx.implicit_intersection = false;
  const EvalResult result = eval_array(formula, ctx);
  // Its own budget cannot compute the arrays whole: taken plain it would
  // quietly show one row's part of them, so it is an array formula, which
  // the recalculation cuts and lists.
  if (ctx.shared->limit_hits != 0) return true;
  if (result.is_lambda()) return false;
  return !result.is_array() || result.as_array().values.size() == 1;
}

EvalOutcome evaluate_formula_cell(const model::CellSource& source, const model::WorkbookModel& model,
                                  const CellKey& key, std::optional<double> now,
                                  const std::shared_ptr<EvalBudget>& budget,
                                  const EngineState& state, const LimitedCells* stopped) {
  std::optional<FormulaEntry> entry = find_formula(state, key);
  if (!entry) return EvalOutcome{};
  return evaluate_formula_cell(source, model, key, *entry, now, budget, state, nullptr, stopped);
}

EvalOutcome evaluate_formula_cell(const model::CellSource& source, const model::WorkbookModel& model,
                                  const CellKey& key, const FormulaEntry& entry,
                                  std::optional<double> now,
                                  const std::shared_ptr<EvalBudget>& budget,
                                  const EngineState& state, RangeCache* ranges,
                                  const LimitedCells* stopped, model::CellFinger* finger) {
  EvalOutcome out;
  evaluate_formula_cell_into(out, source, model, key, entry, now, budget, state, ranges, stopped, finger);
  return out;
}

void evaluate_formula_cell_into(EvalOutcome& out, const model::CellSource& source, const model::WorkbookModel& model,
                                const CellKey& key, const FormulaEntry& entry, std::optional<double> now,
                                const std::shared_ptr<EvalBudget>& budget, const EngineState& state,
                                RangeCache* ranges, const LimitedCells* stopped, model::CellFinger* finger) {
  if (entry.shape == nullptr) return;
  const ExprPtr& formula = entry.shape->tree;
  std::optional<CellRange> declared = declared_range(model, key);
  EvalContext ctx = new_context(source, key.sheet, CellRef{key.row, key.col, false, false}, now,
                                budget, &state.parse_cache, model.date_system, fresh_shared());
  ctx.shift_rows = entry.shift_rows;
  ctx.shift_cols = entry.shift_cols;
  ctx.range_cache = ranges;
  ctx.stopped = stopped;
  ctx.finger = finger;
  ctx.finger_source = &source;
  // A formula reads the cells of its own row mostly, and its value goes to
  // its own cell: the finger starts there, once, rather than each read
  // searching from where the formula before left it (rows away, when
  // formulas go by levels rather than by rows).
  if (finger != nullptr && key.sheet < finger->sheet_count() && finger->gridded(key.sheet) == nullptr) {
    (void)finger->seek(key.sheet, model::CellKey{key.row, key.col});
  }
  ctx.implicit_intersection = !declared;
  ctx.formula_book = &model;
  ctx.formula_sheet = key.sheet;
  // A graph is built again whenever sheets come or go; this holds while it stands.
  ctx.sheets_settled = state.sheet_count == model.sheets.size();
  ctx.shared->answer_nodes = entry.shape->answer_nodes;
  std::optional<SpillPayload> spill;
  if (!declared) {
    out.kind = EvalOutcome::Kind::Scalar;
    out.value = zero_for_empty(eval_scalar(*formula, ctx));
  } else {
    const std::optional<CellRange> area = one_value_range(model, key, declared);
    EvalResult result = eval_array(*formula, ctx);
    if (!(is_own_cell(*declared, key.row, key.col) && is_own_cell(*area, key.row, key.col) &&
          fit_own_cell(ctx, key.row, key.col, result, spill))) {
      spill = fit_array_result(ctx, key.row, key.col, area, std::move(result));
    }
    if (spill) {
      out.kind = EvalOutcome::Kind::Spill;
      out.spill = std::move(*spill);
    }
  }
  uint64_t limit_hits = ctx.shared->limit_hits;
  uint64_t unknown = ctx.shared->unknown_calls;
  const uint64_t clock = ctx.shared->clock_calls;
  if (declared && !spill) limit_hits = std::max<uint64_t>(limit_hits, 1);
  if (limit_hits != 0) {
    // A result the budget cut short is not shown, and neither is the value
    // an earlier calculation left: "#NUM!" says the cell was not calculated.
    out = EvalOutcome{};
    if (declared) {
      out.kind = EvalOutcome::Kind::LimitedArray;
    } else {
      out.kind = EvalOutcome::Kind::Scalar;
      out.value = CellValue::error(model::CellErrorCode::Num);
    }
  } else if (unknown != 0 || clock != 0) {
    const model::SheetCell* cell = stored_cell(model.sheets, key);
    // A stored result is kept unless the file said its results are
    // placeholders; then the cell shows the "#NAME?" it evaluates to (or,
    // without a clock, the "#VALUE!"), which a save leaves out. What a cycle
    // gave the cell is no stored result: kept, it would take the cell off
    // the cycle it is still on.
    if (cell != nullptr && !cell->value.is_empty() && !model.placeholder_results &&
        !state.cycle_cells.contains(key)) {
      out = EvalOutcome{};
      out.kept_stored = true;
    } else if (declared && unknown != 0) {
      // An unknown function fills the array's area with #NAME? unless the
      // result already has exactly that shape.
      const std::optional<CellRange> area = one_value_range(model, key, declared);
      if (!(out.spill.target == *area)) {
        auto filled = fit_array_result(ctx, key.row, key.col, area, EvalResult::error(model::CellErrorCode::Name));
        out = EvalOutcome{};
        if (filled) {
          out.kind = EvalOutcome::Kind::Spill;
          out.spill = std::move(*filled);
        } else {
          out.kind = EvalOutcome::Kind::LimitedArray;
        }
      }
    }
  }
  out.limited = ctx.shared->limited;
  out.formed_reference = ctx.shared->formed_reference;
  out.uncalculated = !out.kept_stored && (unknown != 0 || clock != 0 || is_unreadable(*formula));
  out.clockless = clock != 0 && unknown == 0;
  if (out.formed_reference) {
    out.formed_ranges = std::move(ctx.shared->formed_ranges);
    out.formed_many = ctx.shared->formed_many;
  }
  if (!entry.shape->answer_nodes.empty()) {
    out.answers_known = true;
    out.answers_whole = ctx.shared->answers_whole;
    out.answered.assign(ctx.shared->answered.begin(), ctx.shared->answered.end());
  } else {
    // An outcome evaluated beside others is a slot used again: what the
    // formula there before answered from is not this one's.
    out.answers_known = false;
    out.answers_whole = false;
    out.answered.clear();
  }
  release_shared(ctx.shared);
}

bool store_cell_value(std::vector<model::SheetModel>& sheets, const CellKey& key, CellValue value) {
  if (key.sheet >= sheets.size()) return false;
  model::SheetModel& sheet = sheets[key.sheet];
  auto it = sheet.cells.find(model::CellKey{key.row, key.col});
  static const CellValue kEmpty;
  const CellValue& old = it == sheet.cells.end() ? kEmpty : it->second.value;
  if (old == value) return false;
  model::StoreJournal::before_cell_store(sheets, key.sheet, model::CellKey{key.row, key.col});
  if (it != sheet.cells.end()) {
    if (value.is_empty() && !it->second.formula && !it->second.style) {
      model::set_sheet_cell(sheet, key.row, key.col, model::SheetCell{});
    } else {
      it->second.value = std::move(value);
    }
  } else {
    model::set_sheet_cell(sheet, key.row, key.col, model::SheetCell{std::move(value), {}, {}});
  }
  return true;
}

bool store_cell_value(std::vector<model::SheetModel>& sheets, const CellKey& key, CellValue value,
                      model::CellFinger& finger, model::SheetCell* at) {
  model::SheetCell* cell = at != nullptr ? at : finger.find(key.sheet, model::CellKey{key.row, key.col});
  if (cell == nullptr || (value.is_empty() && !cell->formula && !cell->style)) {
    if (!store_cell_value(sheets, key, std::move(value))) return false;
    finger.forget();
    return true;
  }
  if (cell->value == value) return false;
  model::StoreJournal::before_cell_store(sheets, key.sheet, model::CellKey{key.row, key.col});
  cell->value = std::move(value);
  return true;
}

bool spill_target_blocked(uint32_t anchor_row, uint32_t anchor_col,
                          const std::optional<CellRange>& old_range,
                          const model::WorkbookModel& model, uint32_t sheet, uint32_t row,
                          uint32_t col) {
  if (row == anchor_row && col == anchor_col) return false;
  if (old_range) {
    CellRange o = normalized_range(*old_range);
    if (o.start.row <= row && row <= o.end.row && o.start.col <= col && col <= o.end.col) return false;
  }
  const model::SheetCell* cell = stored_cell(model.sheets, CellKey{sheet, row, col});
  if (cell == nullptr) return false;
  return has_own_formula(*cell) || !cell->value.is_empty();
}

namespace {

// The cells two normalised areas share.
std::optional<CellRange> shared_cells(const CellRange& a, const CellRange& b) {
  const CellRef start{std::max(a.start.row, b.start.row), std::max(a.start.col, b.start.col), false, false};
  const CellRef end{std::min(a.end.row, b.end.row), std::min(a.end.col, b.end.col), false, false};
  if (start.row > end.row || start.col > end.col) return std::nullopt;
  return CellRange{start, end};
}

bool holds_area(const CellRange& outer, const CellRange& inner) {
  return outer.start.row <= inner.start.row && inner.end.row <= outer.end.row && outer.start.col <= inner.start.col &&
         inner.end.col <= outer.end.col;
}

// Whether another array's area takes a cell of `target` past the anchor and
// outside `before`, the area the anchor filled: that cell is the other
// array's, holding its output or kept emptied on its cycle, and blocks the
// spill as content does. So two spills never come to share a cell, and which
// one shows there does not hang on which was evaluated last.
// Areas put back at their cycles' starts (RecalcLists::held) block as they
// stood before.
bool another_area_blocks(const model::SheetModel& sheet, const CellKey& anchor, const CellRange& target,
                         const std::optional<CellRange>& before,
                         const std::vector<std::pair<CellKey, CellRange>>* held) {
  // A spill within the area it filled meets no cell it did not hold.
  if (target.start == target.end || (before && holds_area(*before, target))) return false;
  auto meets = [&](const CellRange& area) {
    const std::optional<CellRange> shared = shared_cells(area, target);
    if (!shared || (shared->start == shared->end && shared->start.row == anchor.row &&
                    shared->start.col == anchor.col)) {
      return false;
    }
    return !before || !holds_area(*before, *shared);
  };
  if (held != nullptr) {
    for (const auto& [other, area] : *held) {
      if (other.sheet == anchor.sheet && !(other == anchor) && meets(area)) return true;
    }
  }
  const model::CellKey own{anchor.row, anchor.col};
  return sheet.array_ranges.any_spanning_meets(target, [&](const model::ArrayRanges::Anchored& other) {
    return !(other.first == own) && meets(normalized_range(other.second));
  });
}

}  // namespace

bool spill_area_blocked(const CellKey& anchor, const CellRange& area, const std::optional<CellRange>& old_range,
                        const model::WorkbookModel& model, const std::vector<std::pair<CellKey, CellRange>>* held) {
  model::CellRangeIter iter(area, model.sheets[anchor.sheet].cells);
  while (auto item = model::cell_range_iter_next(iter)) {
    if (spill_target_blocked(anchor.row, anchor.col, old_range, model, anchor.sheet, item->ref.row, item->ref.col)) {
      return true;
    }
  }
  const std::optional<CellRange> before = old_range ? std::optional<CellRange>(normalized_range(*old_range))
                                                    : std::nullopt;
  return another_area_blocks(model.sheets[anchor.sheet], anchor, area, before, held);
}

void store_spill_value(std::vector<model::SheetModel>& sheets, const CellKey& key, CellValue value,
                       RecalcLists& lists) {
  const model::SheetCell* cell = stored_cell(sheets, key);
  if (cell != nullptr && has_own_formula(*cell)) return;
  note_first_value(sheets, key, value, lists);
  if (store_cell_value(sheets, key, std::move(value))) {
    lists.changed.push_back(address_of(key));
    lists.spill_changed.push_back(address_of(key));
  }
}

namespace {

// The first cell at or after `key`, from `it`, which stands at or before
// it: the few cells between are stepped over rather than searched past
// again from the top.
model::CellMap::iterator seek_forward(model::CellMap& cells, model::CellMap::iterator it, const model::CellKey& key) {
  constexpr int kSteps = 32;
  for (int step = 0; step < kSteps && it != cells.end() && it->first < key; ++step) ++it;
  if (it == cells.end() || !(it->first < key)) return it;
  return cells.lower_bound(key);
}

// Whether a stored cell of a spill's target blocks it: a formula of its own
// or a value, unless it is the anchor or in the area it filled before.
bool blocks_spill(const CellKey& anchor, const std::optional<CellRange>& before, const model::CellKey& at,
                  const model::SheetCell& cell) {
  if (at.row == anchor.row && at.col == anchor.col) return false;
  if (before && before->start.row <= at.row && at.row <= before->end.row && before->start.col <= at.col &&
      at.col <= before->end.col) {
    return false;
  }
  return has_own_formula(cell) || !cell.value.is_empty();
}

// The spill's values past the anchor into its target, row by row: one search
// of the sheet's cells a row rather than several a cell (none for the
// anchor's own row when `after_anchor`, the cell after the anchor's, is
// given), with the effects of store_spill_value() on each cell in turn.
void store_spilled_values(std::vector<model::SheetModel>& sheets, const CellKey& anchor, const CellRange& target,
                          std::vector<CellValue>& values, RecalcLists& lists,
                          std::optional<model::CellMap::iterator> after_anchor) {
  model::CellMap& cells = sheets[anchor.sheet].cells;
  static const CellValue kEmpty;
  size_t next = 1;
  model::CellMap::iterator it;
  for (uint32_t r = target.start.row; r <= target.end.row && next < values.size(); ++r) {
    const uint32_t first = r == anchor.row ? anchor.col + 1 : target.start.col;
    if (r == target.start.row) {
      it = after_anchor ? *after_anchor : cells.lower_bound(model::CellKey{r, first});
    } else {
      it = seek_forward(cells, it, model::CellKey{r, first});
    }
    for (uint32_t c = first; c <= target.end.col && next < values.size(); ++c) {
      const model::CellKey at{r, c};
      CellValue& v = values[next++];
      const bool stored = it != cells.end() && it->first == at;
      if (stored && has_own_formula(it->second)) {
        ++it;
        continue;
      }
      if ((stored ? it->second.value : kEmpty) == v) {
        if (stored) ++it;
        continue;
      }
      const CellKey key{anchor.sheet, r, c};
      note_first_value(sheets, key, v, lists);
      model::StoreJournal::before_cell_store(sheets, anchor.sheet, at);
      if (!stored) {
        model::RowWriteLog::note(sheets[anchor.sheet], r);
        it = std::next(cells.insert(it, {at, model::SheetCell{std::move(v), {}, {}}}));
      } else if (v.is_empty() && !it->second.formula && !it->second.style) {
        model::RowWriteLog::note(sheets[anchor.sheet], r);
        it = cells.erase(it);
      } else {
        it->second.value = std::move(v);
        ++it;
      }
      lists.changed.push_back(address_of(key));
      lists.spill_changed.push_back(address_of(key));
    }
  }
}

}  // namespace

std::optional<bool> settle_cycle_area(model::WorkbookModel& model, const CellKey& anchor, RecalcLists& lists,
                                      bool own_area) {
  if (anchor.sheet >= model.sheets.size()) return std::nullopt;
  const model::CellKey key{anchor.row, anchor.col};
  const auto& ranges = model.sheets[anchor.sheet].array_ranges;
  const auto found = ranges.find(key);
  if (found == ranges.end()) return std::nullopt;
  release_held_area(lists, anchor);
  const CellRange old = normalized_range(found->second);
  const CellRange own{CellRef{anchor.row, anchor.col, false, false}, CellRef{anchor.row, anchor.col, false, false}};
  CellRange target = own_area ? old : cycle_start_area(model.sheets[anchor.sheet], anchor);
  const bool wide = !(target.start.row == target.end.row && target.start.col == target.end.col) &&
                    !spill_area_blocked(anchor, target, old, model, &lists.held);
  // A blocked area is noted as a blocked spill's is, so that clearing it
  // settles the anchor again.
  lists.blocked_spills.emplace_back(anchor, wide ? std::nullopt : std::optional<CellRange>(target));
  if (!wide) target = own;
  std::vector<CellKey> emptied;
  for (const CellRange& area : {old, target}) {
    model::CellRangeIter iter(area, model.sheets[anchor.sheet].cells);
    while (auto item = model::cell_range_iter_next(iter)) {
      if (item->ref.row != anchor.row || item->ref.col != anchor.col) {
        emptied.push_back(CellKey{anchor.sheet, item->ref.row, item->ref.col});
      }
    }
  }
  if (!(old == target) && lists.note_when_areas_move) begin_first_values(lists);
  for (const CellKey& k : emptied) store_spill_value(model.sheets, k, CellValue(), lists);
  if (!(old == target)) lists.resized.push_back(anchor);
  model::StoreJournal::before_range_store(model.sheets, anchor.sheet, key);
  model.sheets[anchor.sheet].array_ranges.insert_or_assign(key, target);
  return wide;
}

void apply_limited_anchor(model::WorkbookModel& model, const CellKey& anchor, RecalcLists& lists) {
  release_held_area(lists, anchor);
  // The area the anchor filled before, capped as every spill is; inside it
  // nothing can block.
  SpillPayload fill = build_spill_outcome(anchor.row, anchor.col, declared_range(model, anchor),
                                          EvalResult::error(model::CellErrorCode::Num));
  size_t next = 0;
  for (uint32_t r = fill.target.start.row; r <= fill.target.end.row; ++r) {
    for (uint32_t c = fill.target.start.col; c <= fill.target.end.col; ++c) {
      const CellKey k{anchor.sheet, r, c};
      CellValue v = std::move(fill.values[next++]);
      if (k == anchor) {
        note_first_value(model.sheets, k, v, lists);
        if (store_cell_value(model.sheets, k, std::move(v))) lists.changed.push_back(address_of(k));
      } else {
        store_spill_value(model.sheets, k, std::move(v), lists);
      }
    }
  }
}

void apply_spill(model::WorkbookModel& model, const CellKey& anchor, SpillPayload spill,
                 bool limited_mark, EvalBudget* budget, RecalcLists& lists, model::CellFinger* finger) {
  release_held_area(lists, anchor);
  // Its area was its own cell when it was evaluated, in this turn: nothing
  // can block or is left to clear, and the range stays.
  if (spill.own_cell && anchor.sheet < model.sheets.size()) {
    lists.blocked_spills.emplace_back(anchor, std::nullopt);
    note_first_value(model.sheets, anchor, spill.own_value, lists);
    const bool changed = finger != nullptr ? store_cell_value(model.sheets, anchor, std::move(spill.own_value), *finger)
                                           : store_cell_value(model.sheets, anchor, std::move(spill.own_value));
    if (changed) lists.changed.push_back(address_of(anchor));
    return;
  }
  std::optional<CellRange> old = declared_range(model, anchor);
  CellRange target = normalized_range(spill.target);
  const size_t spilled_before = lists.spill_changed.size();
  // One value into the anchor's own cell, which it filled before (a lookup
  // written as an array formula): nothing can block or is left to clear,
  // and the range stays.
  const CellRange own{CellRef{anchor.row, anchor.col, false, false}, CellRef{anchor.row, anchor.col, false, false}};
  if (old && target == own && *old == own && anchor.sheet < model.sheets.size()) {
    lists.blocked_spills.emplace_back(anchor, std::nullopt);
    if (spill.values.empty()) return;
    note_first_value(model.sheets, anchor, spill.values[0], lists);
    const bool changed = finger != nullptr
                             ? store_cell_value(model.sheets, anchor, std::move(spill.values[0]), *finger)
                             : store_cell_value(model.sheets, anchor, std::move(spill.values[0]));
    if (changed) lists.changed.push_back(address_of(anchor));
    return;
  }
  if (finger != nullptr) finger->forget();
  std::optional<CellRange> blocked;
  std::vector<CellValue> values = std::move(spill.values);
  // Only stored cells can block, so the test walks those alone, a search a
  // row. The one landing on the anchor (the target's first cell) serves
  // again to store it and the cells after it in its row, while no cell is
  // inserted or removed between.
  std::optional<model::CellMap::iterator> at_anchor;
  if (anchor.sheet < model.sheets.size()) {
    model::CellMap& cells = model.sheets[anchor.sheet].cells;
    const std::optional<CellRange> before = old ? std::optional<CellRange>(normalized_range(*old)) : std::nullopt;
    const CellRange area = target;
    auto it = cells.lower_bound(model::CellKey{area.start.row, area.start.col});
    if (it != cells.end() && it->first == model::CellKey{anchor.row, anchor.col}) at_anchor = it;
    auto block = [&] {
      // Either way the area is noted, so that clearing it runs the anchor again.
      blocked = target;
      if (!spill.one_value) {
        values.assign(1, CellValue::error(model::CellErrorCode::Spill));
      } else {
        values.resize(1);
      }
      target = CellRange{CellRef{anchor.row, anchor.col, false, false}, CellRef{anchor.row, anchor.col, false, false}};
    };
    for (uint32_t r = area.start.row; r <= area.end.row && !blocked; ++r) {
      if (r != area.start.row) it = seek_forward(cells, it, model::CellKey{r, area.start.col});
      for (; it != cells.end() && it->first.row == r && it->first.col <= area.end.col; ++it) {
        if (!blocks_spill(anchor, before, it->first, it->second)) continue;
        block();
        break;
      }
    }
    if (!blocked && another_area_blocks(model.sheets[anchor.sheet], anchor, area, before, &lists.held)) block();
  }
  lists.blocked_spills.emplace_back(anchor, blocked);
  if (lists.note_when_areas_move && (!old || !(normalized_range(*old) == target))) begin_first_values(lists);
  auto inside = [](const CellRange& r, uint32_t row, uint32_t col) {
    return r.start.row <= row && row <= r.end.row && r.start.col <= col && col <= r.end.col;
  };
  std::vector<CellKey> to_clear;
  if (old && anchor.sheet < model.sheets.size()) {
    CellRange o = normalized_range(*old);
    bool covered = inside(target, o.start.row, o.start.col) && inside(target, o.end.row, o.end.col);
    if (!covered) {
      uint64_t charge = 2 * uint64_t{o.end.row - o.start.row} + 3;
      bool exhausted = false;
      if (budget) {
        if (budget->cells < charge) {
          exhausted = true;
        } else {
          budget->cells -= charge;
        }
      }
      if (!exhausted) {
        model::CellRangeIter iter(o, model.sheets[anchor.sheet].cells);
        while (auto item = model::cell_range_iter_next(iter)) {
          if (budget) {
            if (budget->cells == 0) {
              exhausted = true;
              break;
            }
            budget->cells -= 1;
          }
          uint32_t r = item->ref.row;
          uint32_t c = item->ref.col;
          if ((r == anchor.row && c == anchor.col) || inside(target, r, c)) continue;
          to_clear.push_back(CellKey{anchor.sheet, r, c});
        }
      }
      if (exhausted) {
        if (!limited_mark) lists.limited.push_back(address_of(anchor));
        apply_limited_anchor(model, anchor, lists);
        return;
      }
    }
  }
  // Clearing may remove cells, which moves the others.
  if (!to_clear.empty()) at_anchor.reset();
  for (const CellKey& k : to_clear) store_spill_value(model.sheets, k, CellValue(), lists);
  lists.spill_cleared.insert(lists.spill_cleared.end(), to_clear.begin(), to_clear.end());
  if (!values.empty()) {
    // The target's first cell is the anchor.
    CellValue v = std::move(values.front());
    note_first_value(model.sheets, anchor, v, lists);
    model::SheetCell* cell = at_anchor ? &(*at_anchor)->second : nullptr;
    if (cell != nullptr && (!v.is_empty() || cell->formula || cell->style)) {
      // Stored in place: nothing is inserted or removed.
      if (!(cell->value == v)) {
        model::StoreJournal::before_cell_store(model.sheets, anchor.sheet, model::CellKey{anchor.row, anchor.col});
        cell->value = std::move(v);
        lists.changed.push_back(address_of(anchor));
      }
    } else {
      at_anchor.reset();
      if (store_cell_value(model.sheets, anchor, std::move(v))) lists.changed.push_back(address_of(anchor));
    }
  }
  if (anchor.sheet < model.sheets.size() && values.size() > 1) {
    std::optional<model::CellMap::iterator> after_anchor;
    if (at_anchor) after_anchor = std::next(*at_anchor);
    store_spilled_values(model.sheets, anchor, target, values, lists, after_anchor);
  }
  if (anchor.sheet < model.sheets.size()) {
    if (!old || !(normalized_range(*old) == target) || lists.spill_changed.size() > spilled_before) {
      lists.resized.push_back(anchor);
    }
    model::StoreJournal::before_range_store(model.sheets, anchor.sheet, model::CellKey{anchor.row, anchor.col});
    model.sheets[anchor.sheet].array_ranges.insert_or_assign(model::CellKey{anchor.row, anchor.col}, target);
  }
}

}  // namespace cmx::formula
