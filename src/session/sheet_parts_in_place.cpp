// Width, height, merge, pane and hyperlink steps staged on a copy of the one sheet part each changes.
#include "session/sheet_parts_in_place.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "ops/apply.h"
#include "session/validation.h"

namespace cmx::session {

// These kinds must match the chain in apply, whose last branch takes whatever is left for a merge
// or unmerge.
bool SheetPartsInPlace::stages(const ops::WorkbookOp& op) {
  return std::holds_alternative<ops::SetColumnWidth>(op) || std::holds_alternative<ops::SetRowHeight>(op) ||
         std::holds_alternative<ops::MergeCells>(op) || std::holds_alternative<ops::UnmergeCells>(op) ||
         std::holds_alternative<ops::SetFreezePane>(op) || std::holds_alternative<ops::SetHyperlinks>(op);
}

bool SheetPartsInPlace::stages_all(const model::WorkbookModel& model, const ops::Batch& batch) {
  // all_of holds for an empty batch, so emptiness is ruled out separately.
  return !batch.empty() && std::all_of(batch.begin(), batch.end(), [&](const ops::WorkbookOp& op) {
    // The kind is tested first, so the sheet is read only from steps that name one.
    return stages(op) && *ops::op_sheet(op) < model.sheets.size();
  });
}

// Only the first call for a sheet and part copies; later ones return early, so the copy stays the
// state before the whole edit. A width going 8, 10, 8 leaves one copy, holding 8.
void SheetPartsInPlace::keep(uint32_t sheet, Part part) {
  const bool kept = std::any_of(kept_.begin(), kept_.end(),
                                [&](const Kept& k) { return k.sheet == sheet && k.part == part; });
  if (kept) return;
  // Room first, so that the copy below is the only thing that may run short.
  kept_.reserve(kept_.size() + 1);
  const model::SheetModel& live = model_.sheets[sheet];
  Kept copy{sheet, part, {}, {}, {}, {}};
  if (part == Part::kColumnWidths) copy.sizes = live.col_widths;
  if (part == Part::kRowHeights) copy.sizes = live.row_heights;
  if (part == Part::kMerges) copy.merges = live.merges;
  if (part == Part::kFreezePane) copy.pane = live.freeze_pane;
  if (part == Part::kHyperlinks) copy.hyperlinks = live.hyperlinks;
  // The entry joins the list only once its copy is complete. If copying throws, restore never
  // meets a half-filled entry that it would move over live data.
  kept_.push_back(std::move(copy));
}

Result<ops::InverseList, ops::OpsError> SheetPartsInPlace::apply(const ops::WorkbookOp& op) {
  const uint32_t sheet = *ops::op_sheet(op);
  // This must come before keep, which indexes the sheets without a check.
  if (sheet >= model_.sheets.size()) return unexpected(ops::OpsError::sheet_not_found(sheet));
  if (std::holds_alternative<ops::SetColumnWidth>(op)) {
    keep(sheet, Part::kColumnWidths);
  } else if (std::holds_alternative<ops::SetRowHeight>(op)) {
    keep(sheet, Part::kRowHeights);
  } else if (std::holds_alternative<ops::SetFreezePane>(op)) {
    keep(sheet, Part::kFreezePane);
  } else if (std::holds_alternative<ops::SetHyperlinks>(op)) {
    keep(sheet, Part::kHyperlinks);
  } else {
    keep(sheet, Part::kMerges);
  }
  // If the step is refused here, its copy stays in the list, and restore still covers whatever the
  // step had changed.
  return ops::apply_op(model_, op);
}

Result<ops::Batch, ops::OpsError> SheetPartsInPlace::apply_batch(const ops::Batch& batch) {
  std::vector<ops::InverseList> inverses;
  inverses.reserve(batch.size());
  for (const ops::WorkbookOp& op : batch) {
    // A refusal returns at once with the earlier steps still on the live model; they stay there
    // until restore runs, at the latest in the destructor.
    CMX_ASSIGN_OR_RETURN(ops::InverseList inverse, apply(op));
    inverses.push_back(std::move(inverse));
  }
  ops::Batch out;
  // Steps are undone last to first, while the order within one step's inverse list is kept: lists
  // [a1, a2] and [b1] give b1, a1, a2.
  for (auto list = inverses.rbegin(); list != inverses.rend(); ++list) {
    for (ops::WorkbookOp& op : *list) out.push_back(std::move(op));
  }
  return out;
}

Result<void, EngineError> SheetPartsInPlace::validate() const {
  std::vector<uint32_t> sheets;
  for (const Kept& k : kept_) sheets.push_back(k.sheet);
  std::sort(sheets.begin(), sheets.end());
  // A sheet with both widths and merges kept has two entries but is checked once.
  sheets.erase(std::unique(sheets.begin(), sheets.end()), sheets.end());
  // The steps' own checks bound every width, height and pane and check a
  // hyperlink list as the whole check does; the merge list is checked as a
  // whole.
  for (const uint32_t sheet : sheets) {
    const bool merges = std::any_of(kept_.begin(), kept_.end(),
                                    [&](const Kept& k) { return k.sheet == sheet && k.part == Part::kMerges; });
    if (merges) CMX_TRY(validate_merged_ranges(model_.sheets[sheet].merges));
  }
  return {};
}

bool SheetPartsInPlace::any_change() const {
  return std::any_of(kept_.begin(), kept_.end(), [&](const Kept& k) {
    const model::SheetModel& live = model_.sheets[k.sheet];
    switch (k.part) {
      case Part::kColumnWidths: return live.col_widths != k.sizes;
      case Part::kRowHeights: return live.row_heights != k.sizes;
      case Part::kMerges: return live.merges != k.merges;
      case Part::kFreezePane: return live.freeze_pane != k.pane;
      case Part::kHyperlinks: return live.hyperlinks != k.hyperlinks;
    }
    // Reached only by a part the switch doesn't name, which counts as changed.
    return true;
  });
}

bool SheetPartsInPlace::changes_row_visibility() const {
  return std::any_of(kept_.begin(), kept_.end(), [&](const Kept& k) {
    if (k.part != Part::kRowHeights) return false;
    const model::SheetModel& live = model_.sheets[k.sheet];
    const auto hidden = [&](const std::map<uint32_t, double>& sizes, uint32_t row) {
      const auto found = sizes.find(row);
      // A row without an entry takes the sheet's own default, the same flag for both maps. With
      // zero_height false, 15 to 0.0 is a difference, 15 to 20 is not.
      return found == sizes.end() ? live.zero_height : found->second == 0.0;
    };
    const auto differs = [&](const std::map<uint32_t, double>& from, const std::map<uint32_t, double>& to) {
      return std::any_of(from.begin(), from.end(),
                         [&](const auto& entry) { return hidden(from, entry.first) != hidden(to, entry.first); });
    };
    // Both directions are needed because each pass visits only the rows of its first map: a row
    // newly set to 0.0 is found only by the second.
    return differs(k.sizes, live.row_heights) || differs(live.row_heights, k.sizes);
  });
}

// With the list empty, the destructor's restore has nothing to put back.
void SheetPartsInPlace::settle() noexcept { kept_.clear(); }

void SheetPartsInPlace::restore() noexcept {
  for (auto k = kept_.rbegin(); k != kept_.rend(); ++k) {
    model::SheetModel& live = model_.sheets[k->sheet];
    switch (k->part) {
      case Part::kColumnWidths: live.col_widths = std::move(k->sizes); break;
      case Part::kRowHeights: live.row_heights = std::move(k->sizes); break;
      case Part::kMerges: live.merges = std::move(k->merges); break;
      case Part::kFreezePane: live.freeze_pane = k->pane; break;
      case Part::kHyperlinks: live.hyperlinks = std::move(k->hyperlinks); break;
    }
  }
  // The copies have been moved from, so a second restore must not find them and move their
  // leftovers into the model.
  kept_.clear();
}

}  // namespace cmx::session
