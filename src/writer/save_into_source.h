// A save back into the package a workbook was read from: every part starts
// as the source part, and only what the model no longer matches is
// rewritten, added or removed. The rewrites of single parts live beside it
// (source_rewrites.h, styles_rewrite.h, chart_write_back.h); this is the
// driver that checks, plans and runs them in order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "model/source_moves.h"
#include "model/workbook.h"
#include "reader/source_package.h"
#include "writer/part_plans.h"
#include "writer/parts.h"
#include "writer/record_markup.h"
#include "writer/save_plan.h"
#include "xml/parse_error.h"
#include "xml/template_render.h"

namespace cmx::writer {

// Kept parts the model does not carry (conditional formats, data
// validations, comments and their drawings) as row, column and sheet edits
// left them, made by the session; only what changed is listed.
struct KeptPartRewrites {
  // Per sheet, index-aligned with the model's (may be shorter): worksheet
  // children replacing every child of the same local name, none to drop it.
  std::vector<std::vector<xml::TemplateEdit>> worksheet_edits;
  // Whole parts by name with their new bytes.
  std::vector<std::pair<std::string, std::string>> parts;
  bool empty() const {
    for (const auto& edits : worksheet_edits) {
      if (!edits.empty()) return false;
    }
    return parts.empty();
  }
};

// What a session hands to a save into its source package. The three lists
// are index-aligned with the model's sheets; `move_maps` may be shorter
// (a missing entry counts as none).
struct SourceSaveInputs {
  std::span<const model::SheetOrigin> origins;
  std::span<const model::CellStringIndexMap> string_indexes;
  std::span<const std::optional<model::SheetMoveMap>> move_maps;
  // Cells were edited or recalculated since the package was read.
  bool recalculated = false;
  // Some result is not calculated from its current inputs (it is stale, a
  // budget cut it short, or it was never calculated): the save asks for a
  // full calculation on load. Without it a recalculated workbook asks none.
  bool calculation_owed = false;
  // Per sheet (the list may be shorter), the cells owed a calculation, which
  // are saved without a result and marked to be calculated.
  std::span<const OwedCells> owed_cells;
  // A row or column edit moved cells that a retained part references.
  bool retained_references_moved = false;
  uint32_t active_sheet = 0;
  // None: every kept part stays as read.
  const KeptPartRewrites* kept_rewrites = nullptr;
};

// The saved package's parts, in archive order; unchanged parts view the
// source package's bytes, which must outlive the list, and so must the model
// and the inputs, which a big sheet's part written while the archive is
// still reads. With no edit and the
// source's active sheet this is the source parts, nothing parsed. Errors:
// Malformed "indexed palette color at index {} must be …", "sheet origin
// count does not match workbook"; UnsupportedEdit "{label} references sheets
// or cells this save would move, and it cannot be rewritten", "chart {} was
// dropped from sheet {}, and …", "sheet {} carries the anchor holding chart
// {} twice, and one anchor cannot hold two"; and the errors of the plans and
// rewrites it runs, unchanged.
Result<std::vector<SavedPart>, SpreadsheetParseError> save_into_source(const model::WorkbookModel& model,
                                                                       const reader::SourcePackage& source,
                                                                       const SourceSaveInputs& inputs);

// Keeps, removes, rewrites or writes the styles part of a save: removed when
// the save writes none, written whole when the source has no template,
// patched otherwise (rewrite_styles_part), and put under `styles_part`.
Result<void, SpreadsheetParseError> save_styles_part(SavePlan& plan, const std::optional<std::string>& source_styles_part,
                                                     const std::optional<std::string>& styles_part,
                                                     const reader::SourcePackage& source,
                                                     const model::StyleSheet& styles, std::string_view main_ns,
                                                     const CarriedMarkup& carried = {});

}  // namespace cmx::writer
