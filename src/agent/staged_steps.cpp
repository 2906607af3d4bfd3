// Staging one step of an agent's batch: its target, caps, shape, formulas, overlaps, locks and guards, then its cells.
#include "agent/staged_steps.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "base/echoed_text.h"
#include "base/saturate.h"
#include "formula/text/parser.h"
#include "formula/text/typed_case.h"
#include "model/display_text.h"
#include "session/edit_targets.h"
#include "session/looks_as_stored.h"
#include "session/range_ops.h"
#include "session/typed_input.h"
#include "session/validation.h"

namespace cmx::agent {
namespace {

using model::CellRange;
using model::CellRef;
using model::StylePatchField;

// Serves as the number of fields only while Underline is the last enumerator; `patch_fields` skips
// any cleared field at or past it.
constexpr size_t kStyleFieldCount = static_cast<size_t>(StylePatchField::Underline) + 1;

// UTF-16 code units of UTF-8 text: one per character, two above U+FFFF.
uint64_t utf16_units(std::string_view text) {
  uint64_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Continuation bytes (10xxxxxx) add nothing, so a character counts once, at its lead byte. A
    // lead byte of F0 or more opens a four-byte sequence, which UTF-16 writes as a surrogate pair,
    // hence the second unit. The bytes C3 A9 give 1; F0 9F 98 80 give 2.
    if ((byte & 0xC0) != 0x80) ++units;
    if (byte >= 0xF0) ++units;
  }
  return units;
}

const json::RangeTarget& request_target(const json::EditOperation& operation) {
  // Every alternative of the operation must have a `target` member for this to compile. The result
  // refers into the operation, so the operation has to outlive it.
  return std::visit([](const auto& op) -> const json::RangeTarget& { return op.target; }, operation);
}

std::vector<StylePatchField> patch_fields(const model::StylePatch& patch) {
  // The entries stand in the enumerators' order, because an index is cast back to
  // `StylePatchField` below. A field placed out of order would be reported as another one, and
  // overlaps between style steps would be misjudged.
  bool present[kStyleFieldCount] = {
      patch.bold.has_value(),        patch.italic.has_value(),     patch.strikethrough.has_value(),
      patch.font_family.has_value(), patch.font_size.has_value(),  patch.text_color.has_value(),
      patch.fill_color.has_value(),  patch.border.has_value(),     patch.horizontal_alignment.has_value(),
      patch.vertical_alignment.has_value(), patch.text_wrapping.has_value(), patch.underline.has_value()};
  // Clearing a field writes it as much as setting it does, so both count towards overlaps. A field
  // that is set and also cleared still comes out once, since both paths raise the same flag.
  for (const StylePatchField field : patch.clear) {
    if (static_cast<size_t>(field) < kStyleFieldCount) present[static_cast<size_t>(field)] = true;
  }
  std::vector<StylePatchField> fields;
  for (size_t i = 0; i < kStyleFieldCount; ++i) {
    if (present[i]) fields.push_back(static_cast<StylePatchField>(i));
  }
  return fields;
}

// Says nothing about position: the caller has already found that the two steps share a sheet and
// cells. Content and number format are separate aspects, so one step may fill a cell and another
// format it. Two patches that both touch Bold meet; one with Bold and one with Italic do not.
bool aspects_meet(const StagedStep& a, const StagedStep& b) {
  if (a.writes_content && b.writes_content) return true;
  if (a.writes_number_format && b.writes_number_format) return true;
  for (const StylePatchField field : a.style_fields) {
    if (std::find(b.style_fields.begin(), b.style_fields.end(), field) != b.style_fields.end()) return true;
  }
  return false;
}

// The first aspect of the cell that differs from its guard.
std::optional<std::string_view> guard_mismatch(const model::WorkbookModel& workbook, const model::SheetCell* cell,
                                               const json::CellGuard& guard) {
  // An absent cell is compared as an empty one, so a guard can also require that nothing is stored
  // there.
  const model::SheetCell& held = cell_or_empty(cell);
  if (guard.value && !(*guard.value == held.value)) return "value";
  // Two optionals are nested here: the outer one unset leaves the formula unchecked, the inner one
  // unset demands a cell without a formula. Comparing presence first is what allows `held.formula`
  // to be dereferenced on the next line.
  if (guard.formula) {
    const std::optional<std::string>& expected = *guard.formula;
    if (expected.has_value() != held.formula.has_value()) return "formula";
    if (expected && held.formula->view() != *expected) return "formula";
  }
  if (guard.display_text &&
      model::cell_display_text(workbook.styles, workbook.date_system, held) != *guard.display_text) {
    return "display text";
  }
  return std::nullopt;
}

// Carries the step's number and its target as the request gave it, so that each check can refuse
// with both attached. `given` is a reference into the step, so a context must not outlive that
// step.
struct StepContext {
  uint32_t index;
  const json::RangeTarget& given;
  AgentRefusal refuse(RefusalCode code, std::string message) const {
    return step_refusal(code, std::move(message), index, given);
  }
};

// Both ends of the range are inclusive. For rows 4 to 5 and columns 2 to 4, with "values" passed
// in, the text reads "the values must be 2 rows of 3 cells, one per target cell".
std::string rows_message(std::string_view what, const CellRange& range) {
  return "the " + std::string(what) + " must be " + std::to_string(range.end.row - range.start.row + 1) +
         " rows of " + std::to_string(range.end.col - range.start.col + 1) + " cells, one per target cell";
}

template <typename Rows>
bool shaped_like(const Rows& rows, const CellRange& range) {
  const size_t height = range.end.row - range.start.row + 1;
  const size_t width = range.end.col - range.start.col + 1;
  if (rows.size() != height) return false;
  // Each row's width is checked, not just the first, so ragged input fails. Later loops run over
  // the rows as sent and add their offsets to the range's start; this check keeps those offsets
  // inside the range.
  return std::all_of(rows.begin(), rows.end(), [&](const auto& row) { return row.size() == width; });
}

// Returns a phrase that the caller puts after "the formula for" and the cell's name, or nothing
// when the formula passes. The empty test has to come first, since `front()` is undefined on an
// empty view, and the length limit is applied before the parser runs.
std::optional<std::string> formula_fault(std::string_view formula) {
  if (formula.empty()) return std::string("is empty");
  if (formula.front() == '=') return std::string("starts with `=`; pass the source without it");
  if (formula.size() > session::kMaxFormulaBytes) return std::string("exceeds the formula length limit");
  if (const std::optional<char32_t> cp = session::first_unsavable_character(formula)) {
    return session::unsavable_character_text(*cp);
  }
  auto parsed = formula::parse_formula(formula);
  if (!parsed) return "does not parse: " + parsed.error().display();
  return std::nullopt;
}

// The texts a step writes into its cells (inputs or formulas), if any.
const json::TextRows* step_texts(const json::EditStep& step) {
  // The pointer leads into the step itself. Null marks a format or style step, and `stage_step`
  // derives `writes_content` from that.
  if (const auto* inputs = std::get_if<json::SetCellInputsStep>(&step.operation)) return &inputs->inputs;
  if (const auto* formulas = std::get_if<json::SetFormulasStep>(&step.operation)) return &formulas->formulas;
  return nullptr;
}

// The step's cells and text against the batch's caps, the shape of its
// texts and guards, and what its operation asks amiss.
Result<void, AgentRefusal> check_step_size(const json::EditStep& step, const CellRange& range, const StepContext& at,
                                           BatchTotals& totals) {
  // Each side is widened before the multiplication, as a product of two 32-bit counts can
  // overflow: 1,048,576 rows by 16,384 columns make 2^34 cells.
  const uint64_t rect_cells =
      uint64_t{range.end.row - range.start.row + 1} * uint64_t{range.end.col - range.start.col + 1};
  // A guard counts the whole rectangle a second time, whatever shape was sent, because its shape
  // is checked later. A target of 10 by 5 cells adds 50, or 100 with a guard. The sum saturates,
  // so a huge range stays above the cap instead of wrapping below it.
  totals.cells = saturating_add(totals.cells, step.expect ? saturating_add(rect_cells, rect_cells) : rect_cells);
  if (totals.cells > kMaxBatchCells) {
    return unexpected(at.refuse(RefusalCode::LimitExceeded, "a batch addresses at most " +
                                                                std::to_string(kMaxBatchCells) +
                                                                " target and guard cells"));
  }
  return {};
}

Result<void, AgentRefusal> check_step_text(const json::EditStep& step, const CellRange& range, const StepContext& at,
                                           BatchTotals& totals) {
  uint64_t units = 0;
  // Guard texts are counted as sent, before the guard's shape is known to fit, so this loop goes
  // by the guard's own rows and not by the range. Aspects left unset, and a guard that demands no
  // formula, add nothing.
  if (step.expect) {
    for (const auto& row : step.expect->cells) {
      for (const json::CellGuard& guard : row) {
        if (guard.display_text) units = saturating_add(units, utf16_units(*guard.display_text));
        if (guard.formula && *guard.formula) units = saturating_add(units, utf16_units(**guard.formula));
        if (guard.value && guard.value->is_text()) units = saturating_add(units, utf16_units(guard.value->as_text()));
      }
    }
  }
  const json::TextRows* texts = step_texts(step);
  if (const auto* format = std::get_if<json::SetNumberFormatStep>(&step.operation)) {
    if (format->format.kind == model::NumberFormatMutationKind::Custom && format->format.pattern.empty()) {
      return unexpected(at.refuse(RefusalCode::InvalidStep, "a custom number format needs a pattern"));
    }
  } else if (const auto* patch = std::get_if<json::PatchStyleStep>(&step.operation);
             patch != nullptr && !patch->unknown_members.empty()) {
    return unexpected(at.refuse(RefusalCode::InvalidStep,
                                "unknown style-patch member `" + echoed_text(patch->unknown_members.front()) + "`"));
  }
  if (texts) {
    if (!shaped_like(*texts, range)) {
      return unexpected(at.refuse(RefusalCode::InvalidStep, rows_message("values", range)));
    }
    for (const auto& row : *texts) {
      for (const std::string& text : row) units = saturating_add(units, utf16_units(text));
    }
  }
  // The total runs across the batch, so a step with little text can still be refused for what
  // earlier steps used. The step's share stays in the total even when the step is then refused.
  totals.text_units = saturating_add(totals.text_units, units);
  if (totals.text_units > kMaxBatchTextUnits) {
    return unexpected(at.refuse(RefusalCode::LimitExceeded, "a batch carries at most " +
                                                                std::to_string(kMaxBatchTextUnits) +
                                                                " UTF-16 units of text"));
  }
  // `check_cells` matches guard entry [r][c] with the cell r rows and c columns past the range's
  // start, which holds only for a guard of exactly this shape.
  if (step.expect && !shaped_like(step.expect->cells, range)) {
    return unexpected(at.refuse(RefusalCode::InvalidStep, rows_message("guard", range)));
  }
  // Runs after the text cap, so a batch over it is refused before any of this step's formulas is
  // parsed. The first fault in row order is reported: entry [1][2] of a target starting at row 4,
  // column 1 is named as row 5, column 3.
  if (const auto* formulas = std::get_if<json::SetFormulasStep>(&step.operation)) {
    for (uint32_t r = 0; r < formulas->formulas.size(); ++r) {
      for (uint32_t c = 0; c < formulas->formulas[r].size(); ++c) {
        if (auto fault = formula_fault(formulas->formulas[r][c])) {
          return unexpected(at.refuse(RefusalCode::InvalidStep, "the formula for " +
                                                                    a1_text(range.start.row + r, range.start.col + c) +
                                                                    " " + *fault));
        }
      }
    }
  }
  return {};
}

// An earlier step writing the same aspect of a cell this one writes.
Result<void, AgentRefusal> check_overlaps(const StagedStep& staged, const std::vector<StagedStep>& earlier,
                                          const StepContext& at) {
  for (const StagedStep& before : earlier) {
    // All three must hold for a conflict: same sheet, shared cells and a shared aspect. Both
    // ranges are already widened by merged areas for steps that write no content, so two styles
    // aimed at different cells of one merged area are caught.
    if (before.sheet != staged.sheet || !session::range_intersection(before.range, staged.range) ||
        !aspects_meet(before, staged)) {
      continue;
    }
    AgentRefusal out = at.refuse(RefusalCode::OverlappingSteps,
                                 "step " + std::to_string(at.index) + " writes what step " +
                                     std::to_string(before.step_index) + " already writes in the same cells");
    out.conflicting_step_index = before.step_index;
    return unexpected(std::move(out));
  }
  return {};
}

// Merged and array cells in the step's way, then its guards against the
// live cells. `range` is the cells the step names, which its guard is
// shaped like; a style step styles every merged area they meet whole.
Result<void, AgentRefusal> check_cells(const model::WorkbookModel& live, const StagedStep& staged,
                                       const CellRange& range, session::CoversBySheet& covers,
                                       const json::EditStep& step, const StepContext& at) {
  const model::SheetModel& sheet = live.sheets[staged.sheet];
  const session::TargetCovers& cover = covers.of(staged.sheet);
  // Applies to content alone, as a format or style step takes in the merged area as a whole.
  if (const auto conflict =
          staged.writes_content ? session::merged_conflict(sheet, range, cover.merges) : std::nullopt) {
    return unexpected(at.refuse(RefusalCode::LockedTarget, a1_text(conflict->cell.row, conflict->cell.col) +
                                                               " follows a merged cell"));
  }
  // Looked for whatever the step writes, and over the cells the step names, not the widened range.
  if (const auto conflict = session::array_conflict(sheet, range, cover.arrays)) {
    return unexpected(at.refuse(RefusalCode::LockedTarget, a1_text(conflict->cell.row, conflict->cell.col) +
                                                               " is filled by an array formula"));
  }
  if (!step.expect) return {};
  // Guards are held against the live workbook, not against what earlier steps staged. A guard on a
  // later step therefore describes the cell as it stood before the batch.
  for (uint32_t r = 0; r < step.expect->cells.size(); ++r) {
    for (uint32_t c = 0; c < step.expect->cells[r].size(); ++c) {
      const uint32_t row = range.start.row + r;
      const uint32_t col = range.start.col + c;
      if (auto aspect = guard_mismatch(live, stored_cell(sheet, row, col), step.expect->cells[r][c])) {
        return unexpected(at.refuse(RefusalCode::ContentMismatch, "the " + std::string(*aspect) + " of " +
                                                                      a1_text(row, col) + " does not match its guard"));
      }
    }
  }
  return {};
}

// What the step writes: its cells (inputs read as typed, formulas settled
// in their typed form) where they differ from the live ones, or its format
// or style patch.
Result<void, AgentRefusal> stage_writes(const model::WorkbookModel& live, const json::EditStep& step,
                                        const StepContext& at, StagedStep& staged) {
  // For a content step this is still the range the step names, since `stage_step` widens only the
  // others; the offsets below rely on that.
  const CellRange& range = staged.range;
  const model::SheetModel& sheet = live.sheets[staged.sheet];
  if (const auto* inputs = std::get_if<json::SetCellInputsStep>(&step.operation)) {
    for (uint32_t r = 0; r < inputs->inputs.size(); ++r) {
      for (uint32_t c = 0; c < inputs->inputs[r].size(); ++c) {
        const uint32_t row = range.start.row + r;
        const uint32_t col = range.start.col + c;
        model::SheetCell record = session::parse_typed_cell_input(live, staged.sheet, row, col, inputs->inputs[r][c]);
        if (auto valid = session::validate_cell_input(record); !valid) {
          return unexpected(at.refuse(RefusalCode::InvalidStep, "the input for " + a1_text(row, col) + ": " +
                                                                    session::engine_error_display(valid.error())));
        }
        const model::SheetCell& existing = cell_or_empty(stored_cell(sheet, row, col));
        // With a formula on both sides, just its text and the style decide. Retyping the same
        // formula in the same style is then no change, even if the held record differs in its
        // value.
        const bool same = record.formula && existing.formula
                              ? record.formula->view() == existing.formula->view() && record.style == existing.style
                              : record == existing;
        // Unchanged cells are left out, so `staged.cells` can be shorter than the range, or empty.
        if (!same) staged.cells.emplace_back(CellRef{row, col}, std::move(record));
      }
    }
  } else if (const auto* formulas = std::get_if<json::SetFormulasStep>(&step.operation)) {
    for (uint32_t r = 0; r < formulas->formulas.size(); ++r) {
      for (uint32_t c = 0; c < formulas->formulas[r].size(); ++c) {
        const uint32_t row = range.start.row + r;
        const uint32_t col = range.start.col + c;
        const std::string text = formula::typed_formula_text(formulas->formulas[r][c], live.sheets);
        const model::SheetCell* held = stored_cell(sheet, row, col);
        // The comparison uses the typed form, not the text as sent. The style plays no part here,
        // unlike for inputs.
        if (held && held->formula && held->formula->view() == text) continue;
        model::SheetCell record;
        record.formula = SharedString(text);
        record.typed_formula = true;
        // Parsed anew because the typed form may differ from the text checked earlier. If it fails
        // to parse, the record keeps the text and goes unsettled.
        if (auto tree = formula::parse_formula(text)) {
          session::settle_typed_form(live, staged.sheet, CellRef{row, col}, **tree, record);
        }
        record.style = session::new_input_style(live, staged.sheet, row, col, true);
        staged.cells.emplace_back(CellRef{row, col}, std::move(record));
      }
    }
  } else if (const auto* format = std::get_if<json::SetNumberFormatStep>(&step.operation)) {
    staged.number_format = format->format;
  } else if (!staged.style_fields.empty()) {
    staged.patch = std::get<json::PatchStyleStep>(step.operation).patch;
  }
  return {};
}

}  // namespace

AgentRefusal step_refusal(RefusalCode code, std::string message, uint32_t step,
                          std::optional<json::RangeTarget> target) {
  AgentRefusal out = refusal(code, std::move(message));
  out.step_index = step;
  out.target = std::move(target);
  return out;
}

const model::SheetCell* stored_cell(const model::SheetModel& sheet, uint32_t row, uint32_t col) {
  // A found cell is returned as a pointer into the sheet's own map, so it should not be kept
  // across changes to that map.
  const auto found = sheet.cells.find(model::CellKey{row, col});
  return found == sheet.cells.end() ? nullptr : &found->second;
}

const model::SheetCell& cell_or_empty(const model::SheetCell* cell) {
  // One shared constant with static lifetime, so callers may keep the returned reference when the
  // cell is null.
  static const model::SheetCell kEmpty;
  return cell ? *cell : kEmpty;
}

// The checks run from the request inwards: target, cell cap, editability, text, overlaps, live
// cells, then the writes. Nothing changes the session; the outcome is a `StagedStep` holding what
// is to be written.
Result<StagedStep, AgentRefusal> stage_step(const WorkbookSession& session, const SheetKeys& keys,
                                            session::CoversBySheet& covers, const std::vector<StagedStep>& earlier,
                                            const json::EditStep& step, uint32_t index, BatchTotals& totals) {
  const StepContext at{index, request_target(step.operation)};
  auto resolved = resolve_range_target(session, keys, at.given);
  if (!resolved) {
    AgentRefusal out = std::move(resolved).error();
    // The resolver's refusal is passed on as it is, with just the step's number added.
    out.step_index = index;
    return unexpected(std::move(out));
  }
  StagedStep staged;
  staged.step_index = index;
  staged.sheet = resolved->sheet;
  staged.range = resolved->range;
  // Taken before any widening, so it shows the cells the step named and not the merged areas
  // around them.
  staged.target = canonical_range_target(keys, *resolved);
  CMX_TRY(check_step_size(step, staged.range, at, totals));
  if (auto editable = check_sheet_editable(session, staged.sheet); !editable) {
    AgentRefusal out = std::move(editable).error();
    // Rebuilt from code and message so that it also carries the step's number and target.
    return unexpected(at.refuse(out.code, std::move(out.message)));
  }
  CMX_TRY(check_step_text(step, staged.range, at, totals));
  // These flags and `style_fields` have to be set before the overlap check, the cell check and the
  // staging, which all read some of them.
  staged.writes_content = step_texts(step) != nullptr;
  staged.writes_number_format = std::holds_alternative<json::SetNumberFormatStep>(step.operation);
  if (const auto* patch = std::get_if<json::PatchStyleStep>(&step.operation)) {
    staged.style_fields = patch_fields(patch->patch);
  }
  // Keeps the cells as named, which the guard is shaped like. With rows 1 to 2 and columns 1 to 2
  // merged, styling row 1, column 1 widens `staged.range` to all four cells while the guard stays
  // one row of one cell.
  const CellRange named = staged.range;
  if (!staged.writes_content) staged.range = session::with_merged_areas(session.model.sheets[staged.sheet], named);
  CMX_TRY(check_overlaps(staged, earlier, at));
  CMX_TRY(check_cells(session.model, staged, named, covers, step, at));
  CMX_TRY(stage_writes(session.model, step, at, staged));
  return staged;
}

}  // namespace cmx::agent
