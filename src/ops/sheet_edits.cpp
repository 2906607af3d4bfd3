// Inserting, removing and renaming sheets, with names, tables, chart references and formula texts following.
#include "ops/sheet_edits.h"

#include <algorithm>

#include "model/sheet_cells.h"
#include "ops/formula_rewrite.h"
#include "ops/names_links_charts.h"
#include "ops/sheet_qualifiers.h"
#include "ops/table_follow.h"

namespace cmx::ops {

namespace {

// Applies sheet insertion, removal and rename to the workbook model, each returning the steps that
// undo it. Stored positions (name scopes, table sheets) move with the sheet list, so every
// position has to be read as either before or after the list changes. Removal takes the sheet out
// first, then breaks table references, shifts positions and narrows the other sheets' chart
// references through narrow_piece. Rename rewrites qualifiers in cell formulas, hyperlinks, names
// and charts. The undo lists begin with the step that restores the sheet or its name, since the
// later steps build on it.
std::optional<size_t> position_of(const std::vector<std::string>& names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (same_sheet_name(names[i], name)) return i;
  }
  return std::nullopt;
}

// One piece of a chart reference; absent when it becomes #REF!.
std::optional<std::string> narrow_piece(std::string_view piece, const std::vector<std::string>& old_names,
                                        std::string_view removed) {
  // The result is assembled from untouched stretches of the piece and rewritten qualifiers; copied
  // marks how far the source has been taken over.
  std::string out;
  size_t copied = 0;
  for (const QualifierMention& mention : scan_sheet_qualifiers(piece)) {
    if (!mention.qualifier || mention.external) continue;
    // A single sheet comes from the scan with both ends equal byte for byte. Naming the removed
    // sheet there leaves nothing to point at, so the whole piece is lost.
    if (mention.first == mention.last) {
      if (same_sheet_name(mention.first, removed)) return std::nullopt;
      continue;
    }
    auto first = position_of(old_names, mention.first);
    auto last = position_of(old_names, mention.last);
    // A span with an end that is no sheet cannot be laid over the sheet order. It breaks only when
    // one of its ends is the removed sheet and is otherwise left as it is.
    if (!first || !last) {
      if (same_sheet_name(mention.first, removed) || same_sheet_name(mention.last, removed)) return std::nullopt;
      continue;
    }
    // The ends may be written in either order, so the walk goes from the lower to the higher
    // position.
    const size_t low = std::min(*first, *last);
    const size_t high = std::max(*first, *last);
    std::vector<std::string_view> kept;
    bool covers = false;
    for (size_t i = low; i <= high; ++i) {
      if (same_sheet_name(old_names[i], removed)) {
        covers = true;
      } else {
        kept.push_back(old_names[i]);
      }
    }
    if (!covers) continue;
    // Reached when both ends are the removed sheet in different case, such as jan:Jan, which the
    // byte comparison above does not catch.
    if (kept.empty()) return std::nullopt;
    out.append(piece.substr(copied, mention.start - copied));
    // With sheets Jan, Feb, Mar and Jan removed, Jan:Mar!A1 keeps Feb and Mar and becomes
    // Feb:Mar!A1. A span left with one sheet collapses to a single name, and a reversed span comes
    // out in sheet order.
    out += format_sheet_qualifier(kept.front(), kept.back());
    // Copying resumes at the exclamation mark, so the mark and the cells after it come from the
    // source.
    copied = mention.bang;
  }
  out.append(piece.substr(copied));
  return out;
}

}  // namespace

// Splits the reference into its top-level pieces and narrows each alone, so one lost piece does
// not take the others with it: (Jan!A1,Feb!A1) without Feb becomes (Jan!A1,#REF!). old_names must
// be the list from before the removal, since spans are resolved by position in it.
std::string narrow_chart_ref_for_removed_sheet(std::string_view text, const std::vector<std::string>& old_names,
                                               std::string_view removed) {
  std::string_view work = trim_white_space(text);
  bool wrapped = false;
  work = unwrap_chart_ref(work, wrapped);
  auto pieces = split_top_level_args(work);
  // Text that does not split into pieces is handed back as it came.
  if (!pieces) return std::string(text);
  std::vector<std::string> out;
  bool changed = false;
  for (std::string_view piece : *pieces) {
    std::optional<std::string> narrowed = narrow_piece(piece, old_names, removed);
    if (!narrowed) {
      out.emplace_back("#REF!");
      changed = true;
      continue;
    }
    changed = changed || *narrowed != piece;
    out.push_back(std::move(*narrowed));
  }
  // Returns the input itself and not the joined pieces, so outer white space and parentheses
  // survive when nothing changed.
  if (!changed) return std::string(text);
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined.push_back(',');
    joined += out[i];
  }
  return wrapped ? "(" + joined + ")" : joined;
}

// An index past the end appends: with 3 sheets, index 9 gives position 3. The undo step carries
// this clamped position and not the requested one.
Result<InverseList, OpsError> apply_insert_sheet(model::WorkbookModel& model, const InsertSheet& step) {
  const uint32_t position = static_cast<uint32_t>(std::min<uint64_t>(step.index, model.sheets.size()));
  model::SheetModel sheet;
  sheet.name = step.name;
  if (const model::TakenArrays* arrays = step.arrays.operator->()) model::put_back_arrays(sheet, *arrays);
  model.sheets.insert(model.sheets.begin() + position, std::move(sheet));
  // Scopes at or after the new position move up by one. Inserting at 1 leaves scope 0 alone and
  // turns scope 1 into 2; workbook-wide names have no scope to move.
  for (model::DefinedName& name : model.defined_names) {
    if (name.local_sheet && *name.local_sheet >= position) ++*name.local_sheet;
  }
  for (model::WorkbookTable& table : model.tables) {
    if (table.sheet >= position) ++table.sheet;
  }
  // When undoing a removal that took tables along, the saved list replaces the shifted one. Its
  // positions date from before the removal, so it must come after the shift above.
  if (const auto* tables = step.tables.operator->(); tables != nullptr && *tables) model.tables = **tables;
  return InverseList{RemoveSheet{position}};
}

// Everything the undo needs is saved before it is overwritten: sheet names, defined names, and the
// table list if the sheet holds tables. The steps between the erase and the return work with
// positions that no longer count the sheet.
Result<InverseList, OpsError> apply_remove_sheet(model::WorkbookModel& model, const RemoveSheet& step) {
  if (step.index >= model.sheets.size()) return unexpected(OpsError::sheet_index_out_of_range(step.index));
  const auto index = static_cast<uint32_t>(step.index);
  // Taken before the erase, because narrowing a span needs the removed sheet's place among its
  // neighbours.
  std::vector<std::string> old_names;
  old_names.reserve(model.sheets.size());
  for (const model::SheetModel& sheet : model.sheets) old_names.push_back(sheet.name);
  std::vector<model::DefinedName> previous_names = model.defined_names;

  // The sheet's tables go with it; references to them elsewhere break.
  std::vector<std::string> taken;
  for (const model::WorkbookTable& table : model.tables) {
    if (table.sheet == index) taken.push_back(table.name);
  }
  std::optional<std::vector<model::WorkbookTable>> previous_tables;
  if (!taken.empty()) previous_tables = model.tables;

  model::SheetModel removed = std::move(model.sheets[index]);
  model.sheets.erase(model.sheets.begin() + index);
  std::vector<SetCell> broken;
  if (previous_tables) {
    auto restores = break_refs_to_taken_tables(model, *previous_tables, std::move(taken));
    if (!restores) {
      // Only the sheet list has been changed here so far, so putting the sheet back at its old
      // index undoes this function's own work before the error is returned.
      model.sheets.insert(model.sheets.begin() + index, std::move(removed));
      return unexpected(restores.error());
    }
    broken = std::move(*restores);
    std::erase_if(model.tables, [&](const model::WorkbookTable& table) { return table.sheet == index; });
  }

  // Names scoped to the sheet go first. After the shift below, a name from the next sheet would
  // hold the same index and could not be told apart.
  std::erase_if(model.defined_names,
                [&](const model::DefinedName& name) { return name.local_sheet && *name.local_sheet == index; });
  for (model::DefinedName& name : model.defined_names) {
    if (name.local_sheet && *name.local_sheet > index) --*name.local_sheet;
  }
  for (model::WorkbookTable& table : model.tables) {
    if (table.sheet > index) --table.sheet;
  }

  std::vector<SetCharts> chart_restores;
  for (uint32_t s = 0; s < model.sheets.size(); ++s) {
    // Works on a copy, so that the old charts can be compared and then handed over whole as the
    // restore.
    std::vector<model::SheetChart> charts = model.sheets[s].charts;
    for (model::SheetChart& chart : charts) {
      for (model::ChartReference& ref : chart.refs) {
        ref.formula = narrow_chart_ref_for_removed_sheet(ref.formula, old_names, removed.name);
      }
    }
    if (charts != model.sheets[s].charts) {
      // The restore runs after the sheet is back, so positions from the removed index on are one
      // higher: with index 1 removed, the sheet now at 1 is restored at 2.
      const uint32_t restored_at = s >= index ? s + 1 : s;
      chart_restores.push_back(SetCharts{restored_at, std::exchange(model.sheets[s].charts, std::move(charts))});
    }
  }

  InverseList inverse;
  // Must stay first: the steps after it address the sheet at this index or count positions with it
  // in place. The arrays are read here, before parts of the removed sheet are moved out below.
  inverse.push_back(InsertSheet{step.index, removed.name, model::arrays_of(removed), std::move(previous_tables)});
  for (const auto& [key, cell] : removed.cells) {
    inverse.push_back(SetCell{cell, CellAddress{index, model::CellRef{key.row, key.col, false, false}}, false, true});
  }
  for (const model::CellRange& merge : removed.merges) inverse.push_back(MergeCells{index, merge});
  for (const auto& [column, width] : removed.col_widths) inverse.push_back(SetColumnWidth{index, column, width});
  for (const auto& [row, height] : removed.row_heights) inverse.push_back(SetRowHeight{index, row, height});
  if (removed.freeze_pane) inverse.push_back(SetFreezePane{index, removed.freeze_pane});
  if (!removed.hyperlinks.empty()) inverse.push_back(SetHyperlinks{index, std::move(removed.hyperlinks)});
  if (!removed.column_styles.empty()) inverse.push_back(SetColumnStyles{index, std::move(removed.column_styles)});
  if (!removed.charts.empty()) inverse.push_back(SetCharts{index, std::move(removed.charts)});
  // The whole list is restored, covering both dropped names and shifted scopes.
  if (previous_names != model.defined_names) inverse.push_back(SetDefinedNames{std::move(previous_names)});
  for (SetCharts& restore : chart_restores) inverse.push_back(std::move(restore));
  // Rewritten while the removed sheet was out: their sheets' places as they stand without it.
  for (SetCell& restore : broken) {
    if (restore.address.sheet >= index) ++restore.address.sheet;
    inverse.push_back(std::move(restore));
  }
  return inverse;
}

namespace {

// Renames `old_name` to `new_name` in every hyperlink location; gives the
// restores, one per changed sheet.
std::vector<SetHyperlinks> rename_sheet_in_locations(model::WorkbookModel& model, std::string_view old_name,
                                                     std::string_view new_name) {
  std::vector<SetHyperlinks> restores;
  for (uint32_t s = 0; s < model.sheets.size(); ++s) {
    // Edits a copy of the links; the model's list is swapped for it only if a location changed,
    // and the old list then becomes the restore.
    std::vector<model::SheetHyperlink> links = model.sheets[s].hyperlinks;
    bool any = false;
    for (model::SheetHyperlink& link : links) {
      if (!link.location) continue;
      const std::string& location = *link.location;
      // A leading # is set aside for the rewrite and put back. It does not end a name in the scan,
      // so #Jan!A1 would otherwise be read as a sheet called #Jan.
      std::string renamed =
          location.starts_with('#')
              ? "#" + rename_sheet_in_formula_text(std::string_view(location).substr(1), old_name, new_name).text
              : rename_sheet_in_formula_text(location, old_name, new_name).text;
      if (renamed == location) continue;
      link.location = std::move(renamed);
      any = true;
    }
    if (any) restores.push_back(SetHyperlinks{s, std::exchange(model.sheets[s].hyperlinks, std::move(links))});
  }
  return restores;
}

}  // namespace

// Cell formulas are handled in two passes: the first computes each new text and may refuse, the
// second writes them. A refusal for an overlong formula thus leaves the model untouched. Links,
// names and charts are changed only after that point.
Result<InverseList, OpsError> apply_rename_sheet(model::WorkbookModel& model, const RenameSheet& step) {
  if (step.sheet >= model.sheets.size()) return unexpected(OpsError::sheet_not_found(step.sheet));
  const std::string old_name = model.sheets[step.sheet].name;
  std::vector<std::pair<CellAddress, model::SheetCell>> previous;
  std::vector<SharedString> texts;
  // The comparison is exact, so a rename that changes only case still rewrites the formulas.
  if (old_name != step.name) {
    for (uint32_t s = 0; s < model.sheets.size(); ++s) {
      for (const auto& [key, cell] : model.sheets[s].cells) {
        if (!cell.formula) continue;
        // This copy of the handle lives as long as the view taken from it on the next line.
        const SharedString held = *cell.formula;
        const std::string_view text = held.view();
        RenamedText renamed = rename_sheet_in_formula_text(text, old_name, step.name);
        if (renamed.text == text) continue;
        const model::CellRef ref{key.row, key.col, false, false};
        if (renamed.text.size() > kMaxRewrittenFormula) {
          return unexpected(OpsError::formula_not_rewritable(s, model.sheets[s].name, ref));
        }
        previous.emplace_back(CellAddress{s, ref}, cell);
        texts.emplace_back(renamed.text);
      }
    }
  }
  // previous and texts run in parallel: entry i of one belongs to entry i of the other.
  for (size_t i = 0; i < previous.size(); ++i) {
    const CellAddress& at = previous[i].first;
    // The lookup is used without an end test because the keys were read from these same maps and
    // no cell has been added or erased since.
    model.sheets[at.sheet].cells.find(model::CellKey{at.cell.row, at.cell.col})->second.formula = texts[i];
  }
  std::vector<SetHyperlinks> links = rename_sheet_in_locations(model, old_name, step.name);
  std::optional<SetDefinedNames> names = rename_sheet_in_defined_names(model, old_name, step.name);
  std::vector<SetCharts> charts = rename_sheet_in_chart_refs(model, old_name, step.name);
  model.sheets[step.sheet].name = step.name;

  InverseList inverse;
  // Carries the old cells whole, since renaming back would not always give the old text: 'Jan'!A1
  // renamed to Feb and back comes out as Jan!A1.
  inverse.push_back(RenameSheetWithCells{step.sheet, old_name, std::move(previous)});
  for (SetHyperlinks& restore : links) inverse.push_back(std::move(restore));
  if (names) inverse.push_back(std::move(*names));
  for (SetCharts& restore : charts) inverse.push_back(std::move(restore));
  return inverse;
}

// Renames the sheet and puts given cells in place instead of rewriting formulas. Its own inverse
// has the same form, holding the cells it replaced, so undo and redo can alternate.
Result<InverseList, OpsError> apply_rename_sheet_with_cells(model::WorkbookModel& model,
                                                            const RenameSheetWithCells& step) {
  if (step.sheet >= model.sheets.size()) return unexpected(OpsError::sheet_not_found(step.sheet));
  // All addresses are checked before the first change, so a bad one leaves the model as it was.
  for (const auto& [address, cell] : step.cells) {
    if (address.sheet >= model.sheets.size()) return unexpected(OpsError::sheet_not_found(address.sheet));
  }
  const std::string old_name = model.sheets[step.sheet].name;
  std::vector<std::pair<CellAddress, model::SheetCell>> previous;
  previous.reserve(step.cells.size());
  for (const auto& [address, cell] : step.cells) {
    const auto& cells = model.sheets[address.sheet].cells;
    auto it = cells.find(model::CellKey{address.cell.row, address.cell.col});
    // An address without a cell is recorded as an empty cell, so that the inverse still has an
    // entry for it.
    previous.emplace_back(address, it == cells.end() ? model::SheetCell{} : it->second);
  }
  std::optional<SetDefinedNames> names = rename_sheet_in_defined_names(model, old_name, step.name);
  std::vector<SetCharts> charts = rename_sheet_in_chart_refs(model, old_name, step.name);
  model.sheets[step.sheet].name = step.name;
  for (const auto& [address, cell] : step.cells) {
    model::set_sheet_cell(model.sheets[address.sheet], address.cell.row, address.cell.col, cell);
  }
  InverseList inverse;
  inverse.push_back(RenameSheetWithCells{step.sheet, old_name, std::move(previous)});
  if (names) inverse.push_back(std::move(*names));
  for (SetCharts& restore : charts) inverse.push_back(std::move(restore));
  return inverse;
}

}  // namespace cmx::ops
