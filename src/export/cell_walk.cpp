// The structured export's walk over a sheet's cells: values, display texts, formulas and source positions.
#include <algorithm>
#include <cmath>
#include <utility>

#include "export/walk.h"
#include "model/display_text.h"
#include "model/format_render.h"
#include "model/move_lookup.h"
#include "session/quoted_text.h"

namespace cmx::exports {

namespace {

using json::XlsxAnchor;
using json::XlsxDiagnosticCode;
using json::XlsxFormulaResult;
using json::XlsxSeverity;

// Exports the cells of one sheet that lie in a selection, row by row, as records appended to the
// shared context. walk_cells picks the cells, jumps over what is outside or hidden and finds the
// merge over each one; CellWalk::cell then builds the record with its diagnostics and commits both
// only if the limits allow. CellWalk keeps what is said once per sheet, while the context carries
// the running totals. A Step that holds a value ends the walk and reports the last cell exported.
const session::SheetMoveMap* usable_move_map(const ExportSource& source, uint32_t index) {
  if (source.sources == nullptr || index >= source.sources->move_maps.size()) return nullptr;
  const std::optional<session::SheetMoveMap>& map = source.sources->move_maps[index];
  // A map with neither rows nor columns counts as no map, so callers have a single null test to
  // make.
  if (!map || (map->rows.empty() && map->cols.empty())) return nullptr;
  return &*map;
}

// An empty result means that the source position is unknown, not that the cell stayed where it
// was.
std::optional<model::CellKey> source_position(const session::SheetMoveMap* map, model::CellKey key) {
  if (map == nullptr) return std::nullopt;
  return model::map_key_to_source(*map, key);
}

json::XlsxExportValue export_value(const model::CellValue& value) {
  switch (value.kind()) {
    case model::CellValue::Kind::Empty:
      return json::XlsxValueEmpty{};
    case model::CellValue::Kind::Number:
      // JSON numbers have no form for NaN or infinity, so such a value becomes an unavailable one
      // with a reason.
      if (!std::isfinite(value.as_number())) return json::XlsxValueUnavailable{"non-finite number"};
      return json::XlsxValueNumber{value.as_number()};
    case model::CellValue::Kind::Text:
      return json::XlsxValueText{std::string(value.as_text())};
    case model::CellValue::Kind::Bool:
      return json::XlsxValueBool{value.as_bool()};
    case model::CellValue::Kind::Error:
      return json::XlsxValueError{value.as_error()};
  }
  return json::XlsxValueEmpty{};
}

// A row's own height wins over the sheet's default: in a sheet with zero_height set, a row with
// height 20 still shows.
bool row_hidden(const model::SheetModel& sheet, uint32_t row) {
  const auto found = sheet.row_heights.find(row);
  if (found != sheet.row_heights.end()) return found->second <= 0;
  return sheet.zero_height;
}

// Columns have no such sheet-wide default here, so one without a width entry counts as visible.
bool column_hidden(const model::SheetModel& sheet, uint32_t col) {
  const auto found = sheet.col_widths.find(col);
  return found != sheet.col_widths.end() && found->second <= 0;
}

// The values index CellWalk::flags, so a new one needs a larger array there.
enum SheetFlag { kFormulaCache, kResultMissing, kCalculationFailure, kValueUnavailable, kApproximate, kRichText };

// State for one walk over one sheet. It refers to the caller's context, sheet and anchor and must
// not outlive them; walk_cells fills the leading fields by position, so their order matters.
struct CellWalk {
  ExportContext& context;
  uint32_t index;
  const model::SheetModel& sheet;
  const XlsxAnchor& anchor;
  const reader::SourceSheet* from_source;
  const session::SheetMoveMap* move_map;
  bool flags[6] = {false, false, false, false, false, false};
  // Empty until a cell of this sheet has been exported. Stops carry it as their place.
  std::optional<model::CellRef> last;

  Step visit() { return count_visit(context, anchor); }

  // Cycles and limits are tested first, so a formula that failed is reported as such even on a
  // sheet that otherwise counts as calculated. After that the answer rests on what is known of the
  // stored result.
  Result<XlsxFormulaResult, ExportStop> formula_result(model::CellKey key, const model::SheetCell& cell) {
    const CellTriple triple{index, key.row, key.col};
    if (context.cycle_cells.contains(triple)) return XlsxFormulaResult::Cycle;
    if (context.limited_cells.contains(triple)) return XlsxFormulaResult::Limited;
    if (context.source->freshness == json::XlsxFreshness::Calculated) return XlsxFormulaResult::Calculated;
    const bool empty = cell.value.is_empty();
    const bool calculated = context.source->calculated;
    if (empty) {
      for (const auto& [start, range] : sheet.array_ranges) {
        // The ranges are searched one after another for each empty formula cell, so every range
        // tried is charged as a visit and a sheet with many of them can stop here.
        if (Step stop = visit()) return unexpected(*stop);
        if (key.row >= range.start.row && key.row <= range.end.row && key.col >= range.start.col &&
            key.col <= range.end.col) {
          return XlsxFormulaResult::Uncertain;
        }
      }
    }
    // The answer when no note speaks against the cell. An empty value is in doubt once the engine
    // has calculated, since it need not be what the file held.
    const XlsxFormulaResult stored =
        empty && calculated ? XlsxFormulaResult::Uncertain : XlsxFormulaResult::Unverified;
    if (from_source == nullptr) return empty ? XlsxFormulaResult::Uncertain : XlsxFormulaResult::Unverified;
    const auto& uncached = from_source->cell_notes.uncached_formula_cells;
    // With no uncached formulas noted the position does not matter, so a sheet without a move map
    // still gets a definite answer.
    if (uncached.empty()) return stored;
    // The notes are keyed by position in the source: a formula now in row 7 that came from row 5
    // has to be looked up at row 5.
    const std::optional<model::CellKey> at = source_position(move_map, key);
    if (!at) return XlsxFormulaResult::Uncertain;
    // Missing is claimed only if nothing was calculated since; otherwise the value may come from
    // the engine, and the result is uncertain.
    if (uncached.contains(*at)) return calculated ? XlsxFormulaResult::Uncertain : XlsxFormulaResult::Missing;
    return stored;
  }

  // Looks for formatting runs behind a cell's text by two routes: the shared string it came from,
  // then the inline strings noted for its source sheet. Comparing the text keeps a cell edited
  // since from matching.
  bool carried_runs(model::CellKey key, std::string_view text) const {
    const ExportSource& source = *context.source;
    if (source.package != nullptr && source.sources != nullptr && index < source.sources->source_maps.size()) {
      const session::CellOriginMap& origins = source.sources->source_maps[index];
      const auto found = origins.find(key);
      // The index is checked against the shared strings before it is used to read one.
      if (found != origins.end() && source.package->rich_string_items.contains(found->second) &&
          found->second < source.model->shared_strings.size() &&
          source.model->shared_strings[found->second] == text) {
        return true;
      }
    }
    if (from_source == nullptr || from_source->cell_notes.rich_inline_strings.empty()) return false;
    // Without a map no cell can be matched to its note, so one rich inline string in the sheet is
    // enough for a yes. The diagnostic speaks of the whole sheet, not of this cell.
    if (move_map == nullptr) return true;
    const std::optional<model::CellKey> at = source_position(move_map, key);
    if (!at) return false;
    const auto found = from_source->cell_notes.rich_inline_strings.find(*at);
    return found != from_source->cell_notes.rich_inline_strings.end() && found->second == text;
  }

  void queue(std::vector<json::XlsxExportDiagnostic>& queued, SheetFlag flag, XlsxDiagnosticCode code,
             XlsxSeverity severity, const XlsxAnchor& cell_anchor, std::string message) {
    if (flags[flag]) return;
    // Set before the cell is known to fit. That holds because a cell that does not fit ends the
    // walk, and the next walk starts with a new CellWalk and cleared flags.
    flags[flag] = true;
    queued.push_back(json::XlsxExportDiagnostic{code, severity, cell_anchor, std::move(message)});
  }

  // Where this sheet's formula results come from, said once.
  void queue_formula_source(std::vector<json::XlsxExportDiagnostic>& queued, const XlsxAnchor& cell_anchor) {
    // All cases share one flag, so a sheet gets at most one of these messages, anchored at its
    // first exported formula cell.
    switch (context.source->freshness) {
      case json::XlsxFreshness::Unverified:
        queue(queued, kFormulaCache, XlsxDiagnosticCode::FormulaCacheUnverified, XlsxSeverity::Info, cell_anchor,
              "Formula results on this sheet are the stored values; the export does not recalculate or verify "
              "them.");
        return;
      case json::XlsxFreshness::Calculated:
        queue(queued, kFormulaCache, XlsxDiagnosticCode::FormulaResultsCalculated, XlsxSeverity::Info, cell_anchor,
              "Formula results on this sheet were calculated by the engine since the workbook was opened, not read "
              "from the file; each cell's formulaResult says which it could not calculate.");
        return;
      case json::XlsxFreshness::PartlyCalculated:
        queue(queued, kFormulaCache, XlsxDiagnosticCode::FormulaCacheUnverified, XlsxSeverity::Info, cell_anchor,
              "Formula results on this sheet are the file's stored values, except those the engine calculated "
              "again after edits since the workbook was opened; the export does not verify the stored ones.");
        return;
      case json::XlsxFreshness::Placeholders:
        queue(queued, kFormulaCache, XlsxDiagnosticCode::FormulaCacheUnverified, XlsxSeverity::Info, cell_anchor,
              "Formula results on this sheet are placeholders the file's writer stored without calculating them "
              "(the file asks for a full calculation on load); the export does not recalculate them.");
        return;
    }
  }

  // Builds the record and its diagnostics aside, checks the limits, and only then adds to the
  // content and totals, so a refused cell leaves no partial output.
  Step cell(model::CellKey key, const model::SheetCell& stored, const KeptMerge* merge) {
    // Tested before any work on the record: with a maximum of 100, the cell after the hundredth
    // stops here.
    if (context.cells_exported >= context.max_cells) return stop_with(anchor, StopReason::MaxCells, last);
    const model::WorkbookModel& model = *context.source->model;
    const model::CellRef ref{key.row, key.col, false, false};
    const std::string a1 = model::format_cell_ref(ref);
    // The anchor must be a sheet anchor, as std::get throws on any other alternative.
    const json::XlsxSheetIdentity& identity = std::get<json::XlsxAnchorSheet>(anchor).sheet;
    json::XlsxExportCell record;
    // Cell B5 on the sheet with index 2 gets the id "s2!B5", so equal addresses on different
    // sheets stay distinct.
    record.id = "s" + std::to_string(index) + "!" + a1;
    record.anchor = json::XlsxAnchorCell{identity, a1};
    record.value = export_value(stored.value);
    if (stored.formula) record.formula = std::string(stored.formula->view());
    record.display_text = model::cell_display_text(model.styles, model.date_system, stored);
    record.number_format = model::cell_format_code(model.styles, stored.style);
    if (stored.formula) {
      Result<XlsxFormulaResult, ExportStop> result = formula_result(key, stored);
      if (!result) {
        ExportStop stop = result.error();
        // The stop came from counting visits, which knows only the sheet's anchor, so the last
        // exported cell is filled in here.
        stop.place = last;
        return stop;
      }
      record.formula_result = result.value();
    }
    if (merge != nullptr) {
      // The flag is true only for the merge's top left cell; the other cells it covers get the
      // same range text with false.
      record.merge = json::XlsxCellMerge{merge->text,
                                         merge->range.start.row == key.row && merge->range.start.col == key.col};
    }
    std::vector<json::XlsxExportDiagnostic> queued;
    if (stored.formula) queue_formula_source(queued, record.anchor);
    if (record.formula_result == XlsxFormulaResult::Missing || record.formula_result == XlsxFormulaResult::Uncertain) {
      queue(queued, kResultMissing, XlsxDiagnosticCode::FormulaResultMissing, XlsxSeverity::Warning, record.anchor,
            "This formula has no stored result, or none that can be confirmed; its value is what the engine holds, "
            "not a result the file stored. Each cell's formulaResult says which formulas this applies to.");
    }
    if (record.formula_result == XlsxFormulaResult::Cycle || record.formula_result == XlsxFormulaResult::Limited) {
      queue(queued, kCalculationFailure, XlsxDiagnosticCode::CalculationFailure, XlsxSeverity::Warning,
            record.anchor,
            "The last calculation left this formula in a circular reference or at an evaluation limit; each cell's "
            "formulaResult says which.");
    }
    if (std::holds_alternative<json::XlsxValueUnavailable>(record.value)) {
      queue(queued, kValueUnavailable, XlsxDiagnosticCode::ValueUnavailable, XlsxSeverity::Warning, record.anchor,
            "This cell holds a value JSON cannot carry.");
    }
    if (const auto* number = std::get_if<json::XlsxValueNumber>(&record.value)) {
      // The flag is tested first so that the format check ends for the sheet once one approximated
      // format has been reported.
      if (!flags[kApproximate] && model::format_is_approximated(record.number_format, number->value)) {
        queue(queued, kApproximate, XlsxDiagnosticCode::FormattingApproximate, XlsxSeverity::Info, record.anchor,
              "The number format " + session::quote_text(record.number_format) +
                  " is only approximated, so displayText falls back to General here and wherever this sheet uses "
                  "it.");
      }
    }
    if (const auto* text = std::get_if<json::XlsxValueText>(&record.value)) {
      // Here too the flag comes first, sparing later text cells the lookups in carried_runs.
      if (!flags[kRichText] && carried_runs(key, text->value)) {
        queue(queued, kRichText, XlsxDiagnosticCode::RichTextOmitted, XlsxSeverity::Info, record.anchor,
              "Text formatting runs inside cells on this sheet are not exported; the text is.");
      }
    }
    // A cell whose diagnostics do not all fit is refused whole rather than exported without them.
    // Reaching the maximum exactly is allowed.
    if (context.content.diagnostics.size() + queued.size() > kMaxDiagnostics) {
      return stop_with(anchor, StopReason::Diagnostic, last);
    }
    uint64_t cost = 0;
    json::count_export_cell_bytes(record, cost);
    // One byte is charged on top of the record and of each diagnostic. A record of 120 with one
    // diagnostic of 80 costs 202, so with a limit of 1000 it fits at 798 bytes used but not at
    // 799.
    cost += 1;
    for (const json::XlsxExportDiagnostic& diagnostic : queued) {
      json::count_export_diagnostic_bytes(diagnostic, cost);
      cost += 1;
    }
    if (context.bytes_used + cost > context.byte_limit) {
      // What was queued for this cell was not written, so it may be raised later.
      return stop_with(anchor, StopReason::MaxBytes, last);
    }
    context.bytes_used += cost;
    for (json::XlsxExportDiagnostic& diagnostic : queued) context.content.diagnostics.push_back(std::move(diagnostic));
    context.cells_exported += 1;
    // The caller must have appended this sheet's entry to the content already, since cells go to
    // whichever sheet is last.
    context.content.sheets.back().cells.push_back(std::move(record));
    last = ref;
    return std::nullopt;
  }
};

}  // namespace

// `index` must be a valid sheet of the model, as it is used unchecked. The selection includes both
// of its corners.
Step walk_cells(ExportContext& context, uint32_t index, const model::CellRange& selection,
                const std::vector<KeptMerge>& merges, const XlsxAnchor& anchor) {
  const model::SheetModel& sheet = context.source->model->sheets[index];
  const reader::SourceSheet* from_source = source_sheet_of(*context.source, index);
  CellWalk walk{context, index, sheet, anchor, from_source, usable_move_map(*context.source, index)};
  const bool skip_rows = !context.content.included.hidden_rows;
  // Without width entries no column can be hidden, so the lookup per cell is dropped altogether.
  const bool skip_cols = !context.content.included.hidden_columns && !sheet.col_widths.empty();

  // Sorts pointers by top left corner, leaving the caller's list as it is, so that merges can be
  // taken up in step with the rows.
  std::vector<const KeptMerge*> ordered;
  ordered.reserve(merges.size());
  for (const KeptMerge& merge : merges) ordered.push_back(&merge);
  std::sort(ordered.begin(), ordered.end(), [](const KeptMerge* a, const KeptMerge* b) {
    return std::tie(a->range.start.row, a->range.start.col) < std::tie(b->range.start.row, b->range.start.col);
  });
  size_t next_merge = 0;
  std::vector<const KeptMerge*> active;
  uint32_t active_row = 0;
  bool any_row = false;

  const uint32_t c0 = selection.start.col;
  const uint32_t c1 = selection.end.col;
  const model::CellKey last_key{selection.end.row, c1};
  // The first search is charged as a visit, like each later one in reposition.
  if (Step stop = walk.visit()) return stop;
  auto it = sheet.cells.lower_bound(model::CellKey{selection.start.row, c0});
  while (it != sheet.cells.end() && !(last_key < it->first)) {
    const model::CellKey key = it->first;
    // Charged for every cell reached, including those skipped below, so a long hidden stretch
    // still counts towards the visits.
    if (Step stop = walk.visit()) {
      stop->place = walk.last;
      return stop;
    }
    auto reposition = [&](model::CellKey at) -> Step {
      if (Step stop = walk.visit()) {
        stop->place = walk.last;
        return stop;
      }
      it = sheet.cells.lower_bound(at);
      return std::nullopt;
    };
    // Left of the selection: with columns C to E selected, meeting A5 jumps straight to C5 or the
    // next cell after it.
    if (key.col < c0) {
      if (Step stop = reposition(model::CellKey{key.row, c0})) return stop;
      continue;
    }
    // Nothing more in this row can be exported, so the search goes on at the next one: with B2:D9
    // selected, F4 leads to B5.
    if (key.col > c1 || (skip_rows && row_hidden(sheet, key.row))) {
      // In the last selected row there is no next row to search, and leaving here also keeps
      // key.row + 1 within range.
      if (key.row >= selection.end.row) break;
      if (Step stop = reposition(model::CellKey{key.row + 1, c0})) return stop;
      continue;
    }
    // Steps by a single cell, since visible columns may follow in the same row.
    if (skip_cols && column_hidden(sheet, key.col)) {
      ++it;
      continue;
    }
    // any_row is needed because active_row starts at 0: without it a first cell in row 0 would not
    // look like a new row, and its merges would be missed.
    if (!any_row || key.row != active_row) {
      any_row = true;
      active_row = key.row;
      // Rows without exported cells are passed over, so merges that began in them are caught up
      // here: one over rows 3 to 6 is taken up at row 5 if that is the next row met.
      while (next_merge < ordered.size() && ordered[next_merge]->range.start.row <= key.row) {
        active.push_back(ordered[next_merge++]);
      }
      // Done after the additions, so that a merge lying wholly within passed rows is dropped at
      // once.
      std::erase_if(active, [&](const KeptMerge* merge) { return merge->range.end.row < key.row; });
    }
    const KeptMerge* covering = nullptr;
    // The active merges already span this row, so only the columns are compared.
    for (const KeptMerge* merge : active) {
      if (merge->range.start.col <= key.col && key.col <= merge->range.end.col) {
        covering = merge;
        break;
      }
    }
    if (Step stop = walk.cell(key, it->second, covering)) return stop;
    ++it;
  }
  return std::nullopt;
}

}  // namespace cmx::exports
