// The save back into the source package: checks, then each part rewritten, added or removed only where it changed.
#include "writer/save_into_source.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "model/colors.h"
#include "model/style_equality.h"
#include "opc/part_names.h"
#include "opc/relationships.h"
#include "writer/cell_map_runs.h"
#include "writer/chart_write_back.h"
#include "writer/table_write_back.h"
#include "writer/control_escapes.h"
#include "writer/format_markup.h"
#include "writer/namespaces.h"
#include "writer/new_package.h"
#include "writer/parts.h"
#include "writer/source_rewrites.h"
#include "writer/source_styles.h"
#include "writer/styles_rewrite.h"
#include "xml/tree_queries.h"

namespace cmx::writer {
namespace {

// The strict form of the DrawingML main namespace. save_theme_part picks it when the workbook's
// own main namespace is the strict one, so that a theme written for a strict package does not mix
// the two forms.
constexpr std::string_view kStrictDrawingMainNs = "http://purl.oclc.org/ooxml/drawingml/main";

// Builds the refusal for a save that would leave a retained reference pointing at the wrong place.
// `label` names the holder of the reference and opens the message. check_retained_references is
// where it is raised.
SpreadsheetParseError references_moved(std::string_view label) {
  return SpreadsheetParseError::unsupported_edit(std::string(label) +
                                                 " references sheets or cells this save would move, and it cannot "
                                                 "be rewritten");
}

// True when the sheet came from the source sheet at `index`. The from_source() test comes first
// because source_index is compared only for a sheet that has a source.
bool from_source_at(const model::SheetOrigin& origin, size_t index) {
  return origin.from_source() && origin.source_index == index;
}

// A sheet with no move map, or with an index past the end of `move_maps`, counts as unmoved, just
// as one whose map is the identity does. The order of the tests matters: the index is checked
// before the entry is read, and the entry before it is dereferenced.
bool part_moves_nothing(const SourceSaveInputs& inputs, size_t index) {
  return index >= inputs.move_maps.size() || !inputs.move_maps[index] ||
         *inputs.move_maps[index] == model::identity_move_map();
}

// The sheets a save writes: a kept sheet with its cells' source style
// indexes back (source_styles.h), every other as the model holds it.
class SavedSheets {
 public:
  // `restored_` gets one slot per model sheet, so at() can take each model index, and a slot left
  // empty means the model's own sheet is used. One StyleMatch between the two style sheets is
  // built up front and shared by the whole loop.
  SavedSheets(const model::WorkbookModel& model, const reader::SourcePackage& source, const SourceSaveInputs& inputs)
      : model_(model), restored_(model.sheets.size()) {
    StyleMatch match(model.styles, source.base_model.styles);
    const std::vector<model::SheetModel>& baselines = source.base_model.sheets;
    for (size_t index = 0; index < model.sheets.size() && index < inputs.origins.size(); ++index) {
      const model::SheetOrigin& origin = inputs.origins[index];
      // A new sheet has no source cells to take style indexes from, and an origin past the
      // baselines has nothing to compare with. Both stay as the model holds them.
      if (!origin.from_source() || origin.source_index >= baselines.size()) continue;
      // Restoring needs the move map to pair a cell with the source cell it came from, so a sheet
      // without one is left alone too.
      if (index >= inputs.move_maps.size() || !inputs.move_maps[index]) continue;
      if (std::optional<model::SheetModel> restored = restore_source_styles(
              model.sheets[index], baselines[origin.source_index], *inputs.move_maps[index], match)) {
        restored_[index] = std::make_shared<const model::SheetModel>(std::move(*restored));
      }
    }
  }

  const model::SheetModel& at(size_t index) const { return restored_[index] ? *restored_[index] : model_.sheets[index]; }

  // Puts the given sheets in place of those held so far and moves them out of `sheets`, whose
  // filled entries must not be read afterwards. An empty entry keeps the current sheet. Pointers
  // taken earlier from at() or all() may dangle after this, because the restored sheet they point
  // to can be released here.
  void replace(std::vector<std::optional<model::SheetModel>>& sheets) {
    for (size_t index = 0; index < sheets.size() && index < restored_.size(); ++index) {
      if (sheets[index]) restored_[index] = std::make_shared<const model::SheetModel>(std::move(*sheets[index]));
    }
  }

  // The sheet, kept alive past the save for a part written later: the
  // model's own sheets live as long as `model_owner` (none: as the caller's
  // model does anyway).
  std::shared_ptr<const model::SheetModel> shared(size_t index, const std::shared_ptr<const void>& model_owner) const {
    if (restored_[index]) return restored_[index];
    // This is the aliasing constructor of shared_ptr: the result points at the model's sheet but
    // shares ownership of `model_owner`. With a null owner it owns nothing, and the pointer is
    // valid only while the caller's model lives.
    return std::shared_ptr<const model::SheetModel>(model_owner, &model_.sheets[index]);
  }

  // Gives one pointer per model sheet, in model order, as at() would return it. The pointers do
  // not own their sheets and hold until replace() is called or this object goes away.
  std::vector<const model::SheetModel*> all() const {
    std::vector<const model::SheetModel*> out;
    out.reserve(restored_.size());
    for (size_t index = 0; index < restored_.size(); ++index) out.push_back(&at(index));
    return out;
  }

 private:
  const model::WorkbookModel& model_;
  std::vector<std::shared_ptr<const model::SheetModel>> restored_;
};

// The model's shared strings begin with the source's, each at its index,
// and the plan, if any, writes them there.
bool strings_in_place(const TextTable& strings, const TextTable& read, const SharedStringPlan* plan) {
  // Strings may be appended but not dropped. With [a, b] read, a model holding [a, b, c] passes
  // this test and the loop below, while [a] fails here and [b, a] fails in the loop. The test also
  // keeps the loop's index within `strings`.
  if (strings.size() < read.size()) return false;
  for (size_t index = 0; index < read.size(); ++index) {
    if (!(strings[index] == read[index])) return false;
  }
  // With no plan, or an identity plan, strings keep their model index when written, so the
  // comparison above already settles the answer.
  if (plan == nullptr || plan->identity) return true;
  // A plan that covers fewer strings than were read cannot vouch for the rest, and the loop below
  // would run past its end. For two strings read, a mapping that starts [0, 1] passes and one that
  // starts [1, 0] does not.
  if (plan->source_to_written.size() < read.size()) return false;
  for (size_t index = 0; index < read.size(); ++index) {
    if (plan->source_to_written[index] != index) return false;
  }
  return true;
}

// The source's sheets in the source's order, nothing moved, the same active
// sheet, and a workbook that still equals the one read: the source package
// is the answer. Edits that touch no cell (a sheet renamed, a width or a
// style changed) leave the recalculation flag clear and would otherwise be
// lost, hence the comparison.
bool keeps_source(const model::WorkbookModel& model, const SavedSheets& sheets, const model::StyleSheet& styles,
                  const reader::SourcePackage& source, const SourceSaveInputs& inputs) {
  const model::WorkbookModel& base = source.base_model;
  // These counts make the indexing below valid. The caller has already checked that there are as
  // many origins as model sheets, so one index serves the origins, the saved sheets and the
  // source's sheets alike.
  if (inputs.origins.size() != source.sheets.size() || model.sheets.size() != base.sheets.size()) return false;
  if (inputs.active_sheet != source.active_tab) return false;
  for (size_t index = 0; index < inputs.origins.size(); ++index) {
    // Position matters as well as origin: two swapped source sheets give origins 1 and 0, and the
    // first of them already fails at index 0.
    if (!from_source_at(inputs.origins[index], index) || !part_moves_nothing(inputs, index)) return false;
    if (inputs.kept_rewrites != nullptr && !inputs.kept_rewrites->empty()) return false;
    // The rows' own formats are read, never written: they decide nothing here.
    const model::SheetModel& sheet = sheets.at(index);
    const model::SheetModel& read = base.sheets[index];
    if (!(sheet.name == read.name && sheet.default_row_height == read.default_row_height &&
          sheet.custom_height == read.custom_height && sheet.zero_height == read.zero_height &&
          cell_maps_equal_by(sheet.cells, read.cells, std::equal_to<model::SheetCell>()) && sheet.hyperlinks == read.hyperlinks && sheet.merges == read.merges &&
          sheet.col_widths == read.col_widths && sheet.row_heights == read.row_heights &&
          sheet.column_styles == read.column_styles && sheet.charts == read.charts &&
          sheet.array_ranges == read.array_ranges && sheet.freeze_pane == read.freeze_pane)) {
      return false;
    }
  }
  // `styles` is the style sheet after unused appended entries were dropped, so a format that was
  // added and then abandoned does not force a rewrite.
  return model.defined_names == base.defined_names && model.shared_strings == base.shared_strings &&
         model::stylesheet_eq(styles, base.styles) && model.tables == base.tables &&
         model.date_system == base.date_system;
}

// Source sheets that were removed, renamed or reordered against the other
// kept ones; a sheet inserted between them disturbs nothing.
std::vector<std::string_view> disturbed_sheet_names(const model::WorkbookModel& model,
                                                    const reader::SourcePackage& source,
                                                    std::span<const model::SheetOrigin> origins) {
  // A source sheet counts as in order when its place in `kept` equals its place in the sorted
  // list. Take sources A, B, C. With B removed, `kept` is [0, 2] and so is `sorted`, so only B is
  // disturbed. With A and B swapped, `kept` is [1, 0, 2] against [0, 1, 2], so A and B are
  // disturbed and C is not.
  std::vector<uint32_t> kept;
  for (const model::SheetOrigin& origin : origins) {
    if (origin.from_source()) kept.push_back(origin.source_index);
  }
  std::vector<uint32_t> sorted = kept;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string_view> disturbed;
  const std::vector<model::SheetModel>& source_sheets = source.base_model.sheets;
  for (size_t index = 0; index < source_sheets.size(); ++index) {
    const std::string& name = source_sheets[index].name;
    const auto first = std::find(kept.begin(), kept.end(), index);
    // The search result is tested before it is used as an offset, since a removed sheet is not in
    // `kept`. `sorted` has the same length as `kept`, so the offset is valid in both.
    bool intact = first != kept.end() && sorted[first - kept.begin()] == index && !model.sheets.empty();
    if (intact) {
      // If several sheets come from the same source sheet, one of them still bearing the old name
      // is enough. The comparison is exact, so a change of letter case alone counts as a rename.
      bool same_name = false;
      for (size_t sheet_idx = 0; sheet_idx < origins.size() && sheet_idx < model.sheets.size(); ++sheet_idx) {
        if (from_source_at(origins[sheet_idx], index) && model.sheets[sheet_idx].name == name) same_name = true;
      }
      intact = same_name;
    }
    if (!intact) disturbed.push_back(name);
  }
  return disturbed;
}

// Refuses the save when a reference in the package's inventory might no longer mean what it did.
// Two things can cause that: cells moved under a reference, which the caller reports in the
// inputs, or a sheet was removed, renamed or reordered and a group refers to it. An empty
// inventory leaves nothing to check.
Result<void, SpreadsheetParseError> check_retained_references(const model::WorkbookModel& model,
                                                              const reader::SourcePackage& source,
                                                              const SourceSaveInputs& inputs) {
  const reader::PackageInventory& groups = source.inventory;
  if (groups.empty()) return {};
  // The flag does not say which group was hit, so the first group's label stands in the message.
  // Reading front() relies on the empty test above.
  if (inputs.retained_references_moved) return unexpected(references_moved(groups.front().label));
  for (std::string_view name : disturbed_sheet_names(model, source, inputs.origins)) {
    for (const reader::RetainedCellRefs& group : groups) {
      // A group with no list of references might refer to whichever sheet was disturbed, so a
      // single disturbed sheet is enough to refuse. A group that has an empty list passes.
      if (!group.refs) return unexpected(references_moved(group.label));
      for (const reader::RetainedCellRef& ref : *group.refs) {
        // The match ignores ASCII letter case because sheet names in references are not case
        // sensitive: a reference to `data` is one to the sheet `Data`.
        if (model::eq_ignore_ascii_case(ref.sheet, name)) return unexpected(references_moved(group.label));
      }
    }
  }
  return {};
}

// Every chart must be one the package holds, and every chart the package
// holds must still be on its sheet, once.
Result<void, SpreadsheetParseError> check_charts(const model::WorkbookModel& model, const reader::SourcePackage& source,
                                                 std::span<const model::SheetOrigin> origins) {
  for (size_t sheet_idx = 0; sheet_idx < model.sheets.size() && sheet_idx < origins.size(); ++sheet_idx) {
    const model::SheetModel& sheet = model.sheets[sheet_idx];
    // The charts are checked in both directions against this list. First each chart of the sheet
    // must match one in it, then each one in it must be held by exactly one chart of the sheet. A
    // count of charts alone would miss one chart dropped and another doubled.
    const std::span<const model::SheetChart> source_charts = source_charts_of(origins[sheet_idx], source);
    for (const model::SheetChart& chart : sheet.charts) {
      CMX_TRY(match_chart_origin(chart, sheet.name, source_charts));
    }
    for (const model::SheetChart& source_chart : source_charts) {
      // A chart is identified by its drawing and its anchor's index in that drawing, so a chart
      // whose other fields were edited still counts as the same one.
      const auto holders = std::count_if(sheet.charts.begin(), sheet.charts.end(), [&](const model::SheetChart& chart) {
        return chart.drawing == source_chart.drawing && chart.anchor_index == source_chart.anchor_index;
      });
      if (holders == 0) {
        return unexpected(SpreadsheetParseError::unsupported_edit(
            "chart " + source_chart.part + " was dropped from sheet " + sheet.name +
            ", and saving cannot delete a chart from the package"));
      }
      if (holders > 1) {
        return unexpected(SpreadsheetParseError::unsupported_edit("sheet " + sheet.name +
                                                                  " carries the anchor holding chart " +
                                                                  source_chart.part + " twice, and one anchor cannot hold two"));
      }
    }
  }
  return {};
}

// Compares just the last segment of the relationship type, so the transitional and strict forms
// both pass although their prefixes differ. A type ending in `/worksheet` is accepted and one
// ending in `/chartsheet` is not. A record with no type is taken for a worksheet.
bool is_worksheet_record(const reader::SourceSheet& record) {
  if (!record.rel_type) return true;
  const std::string_view type = *record.rel_type;
  const size_t slash = type.rfind('/');
  return (slash == std::string_view::npos ? type : type.substr(slash + 1)) == "worksheet";
}

// What save_worksheet needs and what stays the same from sheet to sheet. The references and string
// views point into locals of save_into_source and into its arguments, so the context must not
// outlive that call. The string plan and the model's owner are shared pointers because a streamed
// part can need them later.
struct SheetContext {
  const model::WorkbookModel& model;
  const SavedSheets& sheets;
  const reader::SourcePackage& source;
  const SourceSaveInputs& inputs;
  std::string_view main_ns;
  std::string_view rel_ns;
  std::string_view hyperlink_type;
  std::shared_ptr<const SharedStringPlan> string_plan;
  // The model's shared strings equal the source's exactly. It is one of the conditions for leaving
  // a worksheet unwritten, since otherwise the string indexes in its text may be out of date.
  bool strings_unchanged;
  // The model's shared strings begin with the source's (SheetPatchContext).
  bool strings_in_place;
  // Keeps a model made for this save alive for cells written while the
  // archive is; none for the caller's model.
  std::shared_ptr<const void> model_owner;
};

// An unchanged worksheet is rewritten only when the active sheet moved and
// its tab's selection no longer agrees.
Result<void, SpreadsheetParseError> select_source_tab(SavePlan& plan, const SheetContext& context, size_t sheet_idx,
                                                      std::string_view source_name, std::string_view part_name) {
  // The same active sheet index means the tab selections in the source are still right, and the
  // part already in the plan stands.
  if (context.inputs.active_sheet == context.source.active_tab) return {};
  // The bytes are read under the source's name for the part but stored under the name planned for
  // this save.
  const std::optional<std::string_view> bytes = opc::find_package_part(context.source.parts, source_name);
  if (!bytes) return {};
  CMX_ASSIGN_OR_RETURN(std::optional<std::string> selected,
                       with_tab_selection(*bytes, sheet_idx == context.inputs.active_sheet));
  if (!selected) return {};
  return put_plan_part(plan, part_name, std::move(*selected));
}

// Saves one sheet in one of three ways. A source sheet that is not a worksheet, or one that is
// unchanged, gets at most a new tab selection. A changed source worksheet is rewritten from its
// source record, either as text or as a streamed part. A sheet with no source record is written
// whole. The last two then settle the sheet's relationships part.
Result<void, SpreadsheetParseError> save_worksheet(SavePlan& plan, const SheetContext& context, size_t sheet_idx,
                                                   const SheetPartPlan& part_plan) {
  const model::SheetModel& sheet = context.sheets.at(sheet_idx);
  const std::span<const OwedCells> owed_cells = context.inputs.owed_cells;
  // Owed cells are optional per sheet: a missing or empty entry becomes null, which the test for
  // an unchanged sheet below relies on.
  const OwedCells* owed =
      sheet_idx < owed_cells.size() && !owed_cells[sheet_idx].empty() ? &owed_cells[sheet_idx] : nullptr;
  std::string text;
  std::optional<std::vector<opc::AttributeList>> relationships;
  bool streamed = false;
  if (part_plan.from_source && part_plan.source_index < context.source.sheets.size()) {
    const reader::SourceSheet& record = context.source.sheets[part_plan.source_index];
    // A chart sheet, for example, has no cell grid to rewrite, so its part is kept and only its
    // tab selection may change.
    if (!is_worksheet_record(record)) {
      return select_source_tab(plan, context, sheet_idx, record.part_name, part_plan.part_name);
    }
    const std::vector<model::SheetModel>& baselines = context.source.base_model.sheets;
    const model::SheetModel* baseline =
        part_plan.source_index < baselines.size() ? &baselines[part_plan.source_index] : nullptr;
    std::span<const xml::TemplateEdit> kept_edits;
    if (const KeptPartRewrites* kept = context.inputs.kept_rewrites;
        kept != nullptr && sheet_idx < kept->worksheet_edits.size()) {
      kept_edits = kept->worksheet_edits[sheet_idx];
    }
    // Equal cells are not enough to keep the source text. It must also have valid string indexes,
    // no owed cells, no kept edits waiting to be applied and no table that was lost from the
    // sheet. If one of these fails, the part goes through the full rewrite.
    if (context.strings_unchanged && baseline != nullptr && owed == nullptr && kept_edits.empty() &&
        sheet_matches_baseline(sheet, *baseline) &&
        !source_sheet_lost_tables(context.model, context.source, part_plan.source_index)) {
      return select_source_tab(plan, context, sheet_idx, record.part_name, part_plan.part_name);
    }
    const model::SheetMoveMap* moves = nullptr;
    if (sheet_idx < context.inputs.move_maps.size() && context.inputs.move_maps[sheet_idx]) {
      moves = &*context.inputs.move_maps[sheet_idx];
    }
    // The tab selection is set on the whole text, so such a part is not
    // streamed.
    const bool stream = context.inputs.active_sheet == context.source.active_tab;
    // A streamed part produces its cells while the archive is written, after this function has
    // returned. These owners keep the sheet, the string plan and a model made for this save alive
    // until then.
    const WorksheetStreaming owners{context.sheets.shared(sheet_idx, context.model_owner), context.string_plan,
                                    context.model_owner};
    CMX_ASSIGN_OR_RETURN(WorksheetRewrite rewrite,
                         rewrite_worksheet_part(sheet, context.model, baseline, record, context.source,
                                                context.inputs.string_indexes[sheet_idx], context.string_plan.get(),
                                                moves, owed, stream ? &owners : nullptr, context.strings_in_place,
                                                kept_edits));
    // A streamed part enters the plan here. The flag then stops the put further down, which would
    // otherwise store `text` under the same name.
    if (rewrite.streamed) {
      CMX_TRY(plan.put_streamed(part_plan.part_name, std::move(rewrite.streamed)));
      streamed = true;
    }
    text = std::move(rewrite.text);
    relationships = std::move(rewrite.relationships);
  } else {
    // A newly written sheet has no source relationships to preserve, hence the empty list. The
    // links are planned before the sheet is written because its hyperlinks refer to the planned
    // relationships.
    const HyperlinkRelationshipPlan links = plan_hyperlink_relationships(sheet.hyperlinks, {}, context.hyperlink_type);
    CMX_ASSIGN_OR_RETURN(text, write_worksheet_part(sheet, context.model, context.main_ns, context.rel_ns, links,
                                                    nullptr, context.string_plan.get(), owed));
    relationships = links.relationships;
  }
  // When the active sheet differs, `stream` above was false, so `text` holds the entire part and
  // its selection can be corrected here.
  if (part_plan.from_source && context.inputs.active_sheet != context.source.active_tab) {
    CMX_ASSIGN_OR_RETURN(std::optional<std::string> selected,
                         with_tab_selection(text, sheet_idx == context.inputs.active_sheet));
    if (selected) text = std::move(*selected);
  }
  if (!streamed) CMX_TRY(put_plan_part(plan, part_plan.part_name, std::move(text)));
  // Unset and empty differ here. Unset leaves the relationships part in the plan as it is, while
  // an empty list means the sheet needs none and removes that part.
  if (!relationships) return {};
  const std::string rels_name = opc::rels_part_name(part_plan.part_name);
  if (relationships->empty()) {
    remove_plan_part(plan, rels_name);
    return {};
  }
  CMX_ASSIGN_OR_RETURN(std::string rels, write_relationships_part(*relationships));
  return put_plan_part(plan, rels_name, std::move(rels));
}

// Writes the theme only when it must. With no plan nothing is touched, and a source theme under
// the same name with equal content is left as read. If the planned name differs, the old part is
// removed and the theme is written under the new name even when its content is equal.
Result<void, SpreadsheetParseError> save_theme_part(SavePlan& plan, const reader::SourcePackage& source,
                                                    const model::WorkbookModel& model,
                                                    const std::optional<PartRelationshipPlan>& theme_plan,
                                                    std::string_view main_ns) {
  if (!theme_plan) return {};
  if (source.theme_part) {
    if (theme_plan->part_name == source.theme_part->name) {
      if (model.styles.theme == source.base_model.styles.theme) return {};
    } else {
      remove_plan_part(plan, source.theme_part->name);
    }
  }
  const std::string_view drawing_ns = main_ns == xml::kSpreadsheetMainStrictNs ? kStrictDrawingMainNs : kDrawingMainNs;
  CMX_ASSIGN_OR_RETURN(std::string theme, write_theme_part(model.styles, drawing_ns));
  return put_plan_part(plan, theme_plan->part_name, std::move(theme));
}

}  // namespace

// Settles the styles part in one of three ways: with no planned name it removes the source's part,
// with a source template it rewrites that template, and otherwise it writes a whole new part.
// Unlike its neighbours it is outside the unnamed namespace, so other source files can link to it.
Result<void, SpreadsheetParseError> save_styles_part(SavePlan& plan, const std::optional<std::string>& source_styles_part,
                                                     const std::optional<std::string>& styles_part,
                                                     const reader::SourcePackage& source,
                                                     const model::StyleSheet& styles, std::string_view main_ns,
                                                     const CarriedMarkup& carried) {
  if (!styles_part) {
    if (source_styles_part) remove_plan_part(plan, *source_styles_part);
    return {};
  }
  // A part that changes its name must lose the old entry, or the package would hold two styles
  // parts.
  if (source_styles_part && *source_styles_part != *styles_part) remove_plan_part(plan, *source_styles_part);
  // A workbook whose cell formats started empty has had the records
  // readers assume put in front of its tables (with_plain_first_format).
  const model::StyleSheet& base = source.base_model.styles;
  SeededDefaults seeded;
  // The flags say which tables had the assumed records put in front: fonts and fills only if the
  // source had none, cell formats in each case that gets here. A source with two fonts, no fills
  // and no cell formats gives false, true, true.
  if (base.cell_xfs.empty() && styles.first_format_is_plain && !styles.cell_xfs.empty()) {
    seeded = SeededDefaults{base.fonts.empty(), base.fills.empty(), true};
  }
  std::string bytes;
  CMX_ASSIGN_OR_RETURN(const std::optional<xml::PartTemplate> styles_template, reader::read_styles_template(source));
  if (styles_template) {
    CMX_ASSIGN_OR_RETURN(bytes, rewrite_styles_part(styles, base, *styles_template, carried, seeded));
  } else {
    CMX_ASSIGN_OR_RETURN(bytes, write_styles_part(styles, main_ns, seeded));
  }
  return put_plan_part(plan, *styles_part, std::move(bytes));
}

namespace {

// `model_owner` keeps `model` alive when the caller's own does not outlive
// the archive's writing.
Result<std::vector<SavedPart>, SpreadsheetParseError> save_into_source(const model::WorkbookModel& model,
                                                                       const reader::SourcePackage& source,
                                                                       const SourceSaveInputs& inputs,
                                                                       const std::shared_ptr<const void>& model_owner) {
  if (source.lean) fail_invariant("a lean source record was saved into");
  CMX_TRY(check_indexed_palette(model.styles.indexed_colors));
  // The code below indexes origins and string indexes by the model's sheet position, so a mismatch
  // in length has to end the save here.
  if (inputs.origins.size() != model.sheets.size() || inputs.string_indexes.size() != model.sheets.size()) {
    return unexpected(SpreadsheetParseError::malformed("sheet origin count does not match workbook"));
  }
  // Source style indexes are restored before unused styles are dropped. The trimming looks at the
  // sheets as they will be saved, so an appended format that no restored cell uses any more can
  // go.
  SavedSheets sheets(model, source, inputs);
  const std::optional<model::StyleSheet> trimmed =
      drop_unused_appended_styles(model.styles, source.base_model.styles, sheets.all());
  const model::StyleSheet& kept_styles = trimmed ? *trimmed : model.styles;
  if (const std::optional<model::WorkbookModel> seeded =
          with_plain_first_format(model, kept_styles, source.base_model.styles)) {
    // The save starts over with the seeded model, so that everything derived from the old one is
    // computed again. The new model is passed both as the model and as its own owner, which lets
    // streamed parts keep it alive after this call returns. The restart ends only if
    // with_plain_first_format gives nothing for a model it has already seeded.
    auto owned = std::make_shared<const model::WorkbookModel>(std::move(*seeded));
    return save_into_source(*owned, source, inputs, owned);
  }
  // Every cell, results included, is as read: whatever was calculated
  // since agreed with the file, so its calculation chain and its own
  // request (or none) to calculate on load still hold, and the file is
  // given back as it was.
  if (keeps_source(model, sheets, kept_styles, source, inputs)) {
    SavePlan kept_plan = new_save_plan(source.parts);
    CMX_TRY(escape_unexpressible_characters(kept_plan));
    return close_part_plan(std::move(kept_plan));
  }
  CMX_ASSIGN_OR_RETURN(std::optional<CarriedFormats> carried,
                       carry_source_formats(sheets.all(), kept_styles, source, inputs));
  // From here on the sheets' cells use indexes into the carried style sheet. The replacement must
  // therefore come before a sheet is written, and `styles` below must be the carried one as well.
  if (carried) sheets.replace(carried->sheets);
  const model::StyleSheet& styles = carried ? carried->styles : kept_styles;
  // Both checks come before the plan is made, so an edit that cannot be saved is refused before
  // parts are rewritten. They are skipped for an unchanged workbook, which has already returned.
  CMX_TRY(check_retained_references(model, source, inputs));
  CMX_TRY(check_charts(model, source, inputs.origins));

  const std::string main_ns = spreadsheet_main_namespace(source);
  CMX_ASSIGN_OR_RETURN(const std::string rel_ns, choose_relationship_namespace(source));
  const RelationshipTypes types = choose_relationship_types(source);
  // One set of allocators serves the sheets, shared strings, styles and theme, so that new
  // relationship ids do not collide. Changing the order of these planning calls can change which
  // part gets which id.
  PlanAllocators allocators = make_plan_allocators(source);
  CMX_ASSIGN_OR_RETURN(const std::vector<SheetPartPlan> sheet_plans,
                       collect_sheet_part_plans(inputs.origins, model.sheets, source, allocators, types.worksheet));

  std::optional<PartRelationshipPlan> strings_plan;
  if (!model.shared_strings.empty()) {
    strings_plan = plan_shared_strings_relationship(source, types.shared_strings, allocators.relationship_ids);
  }
  std::shared_ptr<const SharedStringPlan> string_plan;
  // Without a source layout the plan stays null, and strings_in_place then goes by the string
  // tables alone.
  if (source.shared_strings_layout) {
    const uint64_t items = source.shared_strings_layout->items.size();
    CMX_ASSIGN_OR_RETURN(SharedStringPlan built, build_shared_string_plan(source.base_model.shared_strings, items,
                                                                          model, inputs.string_indexes));
    string_plan = std::make_shared<const SharedStringPlan>(std::move(built));
  }
  const bool default_styles = model::stylesheet_is_default(styles);
  std::optional<PartRelationshipPlan> styles_plan;
  // Default styles need no part of their own, but a part the source already has keeps its plan,
  // since without one save_styles_part would remove it.
  if (!default_styles || source.styles_part) {
    styles_plan = plan_styles_relationship(source, types.styles, allocators.relationship_ids);
  }
  std::optional<PartRelationshipPlan> theme_plan;
  // A theme is added only along with a first styles part. A source that has styles but no theme is
  // not given one.
  if (source.theme_part || (!source.styles_part && !default_styles)) {
    theme_plan = plan_theme_relationship(source, types.theme, allocators.relationship_ids);
  }

  SavePlan plan = new_save_plan(source.parts);
  // A dropped sheet loses its own part and its relationships part here. Parts that only it led to
  // are left for prune_unreachable_parts.
  const std::set<uint32_t> kept = kept_source_sheet_indices(sheet_plans);
  for (size_t index = 0; index < source.sheets.size(); ++index) {
    if (kept.contains(static_cast<uint32_t>(index))) continue;
    remove_plan_part(plan, source.sheets[index].part_name);
    remove_plan_part(plan, opc::rels_part_name(source.sheets[index].part_name));
  }
  // A calculation chain lists cells in the order they were calculated, so it may not hold after a
  // recalculation. The same flag goes to the workbook relationships and content types below, which
  // have to agree with the removal.
  if (inputs.recalculated) {
    for (const reader::RelatedPart& chain : source.calc_chain) {
      remove_plan_part(plan, chain.name);
      remove_plan_part(plan, opc::rels_part_name(chain.name));
    }
  }
  CMX_TRY(write_back_charts(model, source, inputs.origins, plan));
  CMX_TRY(write_back_tables(model, source, plan));

  // This is filled by position, so the order must follow the fields of SheetContext. Adjacent
  // fields of the same type, such as the two booleans, would swap without a compile error.
  const SheetContext context{model,
                             sheets,
                             source,
                             inputs,
                             main_ns,
                             rel_ns,
                             types.hyperlink,
                             string_plan,
                             model.shared_strings == source.base_model.shared_strings,
                             strings_in_place(model.shared_strings, source.base_model.shared_strings,
                                              string_plan.get()),
                             model_owner};
  const size_t sheet_count = std::min(sheet_plans.size(), inputs.string_indexes.size());
  for (size_t sheet_idx = 0; sheet_idx < sheet_count; ++sheet_idx) {
    CMX_TRY(save_worksheet(plan, context, sheet_idx, sheet_plans[sheet_idx]));
  }

  // These are whole parts supplied by the caller. The edits to worksheets from the same source
  // were handed to save_worksheet above.
  if (inputs.kept_rewrites != nullptr) {
    for (const auto& [name, bytes] : inputs.kept_rewrites->parts) {
      CMX_TRY(put_plan_part(plan, name, std::string(bytes)));
    }
  }

  // Without a recalculation the file's own request stands, whatever `calculation_owed` says. After
  // one, that flag decides between asking for a full calculation on load and asking for none.
  const LoadCalculation load = !inputs.recalculated       ? LoadCalculation::AsRead
                               : inputs.calculation_owed ? LoadCalculation::Full
                                                         : LoadCalculation::NotOwed;
  if (!workbook_part_as_read(model, source, sheet_plans, load, inputs.active_sheet)) {
    CMX_ASSIGN_OR_RETURN(std::string workbook,
                         rewrite_workbook_part(model, source, sheet_plans, load, inputs.active_sheet));
    CMX_TRY(put_plan_part(plan, source.workbook.part, std::move(workbook)));
  }
  // The plan holds plain pointers into the three optionals above, with null for a part this save
  // does not plan, so those optionals must stay in place until the last use.
  const PackagePartPlans part_plans{strings_plan ? &*strings_plan : nullptr, styles_plan ? &*styles_plan : nullptr,
                                    theme_plan ? &*theme_plan : nullptr};
  CMX_ASSIGN_OR_RETURN(std::optional<std::string> workbook_rels,
                       rewrite_workbook_relationships(source, sheet_plans, part_plans, inputs.recalculated));
  if (workbook_rels) CMX_TRY(put_plan_part(plan, source.workbook.rels, std::move(*workbook_rels)));
  CMX_ASSIGN_OR_RETURN(std::optional<std::string> root_rels,
                       rewrite_package_relationships(source.root_relationships, source.workbook.part));
  if (root_rels) CMX_TRY(put_plan_part(plan, "_rels/.rels", std::move(*root_rels)));
  // Pruning waits until the workbook and package relationships are in the plan, because they
  // decide what can still be reached. Its list of removed parts is needed by the content types,
  // which are therefore rewritten after it.
  CMX_ASSIGN_OR_RETURN(const std::vector<std::string> removed, prune_unreachable_parts(plan, source.parts));
  CMX_ASSIGN_OR_RETURN(std::optional<std::string> content_types,
                       rewrite_content_types(source, sheet_plans, part_plans, inputs.recalculated, removed));
  if (content_types) CMX_TRY(put_plan_part(plan, "[Content_Types].xml", std::move(*content_types)));
  CMX_TRY(save_shared_strings_part(plan, model.shared_strings, source, strings_plan ? &*strings_plan : nullptr, main_ns,
                                   context.string_plan.get()));

  const std::optional<std::string> source_styles =
      source.styles_part ? std::optional<std::string>(source.styles_part->name) : std::nullopt;
  const std::optional<std::string> styles_name =
      styles_plan ? std::optional<std::string>(styles_plan->part_name) : std::nullopt;
  // With no styles part in the source this is false even for default styles. save_styles_part then
  // finds neither name set and does nothing.
  const bool styles_unchanged =
      source_styles && styles_name == source_styles && model::stylesheet_eq(styles, source.base_model.styles);
  if (!styles_unchanged) {
    CMX_TRY(save_styles_part(plan, source_styles, styles_name, source, styles, main_ns,
                             carried ? carried->markup : CarriedMarkup{}));
  }
  CMX_TRY(save_theme_part(plan, source, model, theme_plan, main_ns));
  // This comes after the last part is put, since a part added later would miss the escaping.
  CMX_TRY(escape_unexpressible_characters(plan));
  return close_part_plan(std::move(plan));
}

}  // namespace

// The null owner means the model is borrowed. A returned part may be streamed and still read the
// model's sheets, so the caller must keep the model alive until the archive has been written.
Result<std::vector<SavedPart>, SpreadsheetParseError> save_into_source(const model::WorkbookModel& model,
                                                                       const reader::SourcePackage& source,
                                                                       const SourceSaveInputs& inputs) {
  return save_into_source(model, source, inputs, nullptr);
}

}  // namespace cmx::writer
