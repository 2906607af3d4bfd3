// Undo and redo: a plain workbook replays its inverse steps, a replica pops its document's undo manager.
#include "session/undo_redo.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "base/room_for_one.h"
#include "collab/bootstrap.h"
#include "collab/cell_reading.h"
#include "collab/cell_writes.h"
#include "collab/hydration.h"
#include "collab/local_operations.h"
#include "collab/undo_history.h"
#include "formula/graph/engine_state.h"
#include "formula/recalc/edit_scope.h"
#include "formula/recalc/recalc.h"
#include "model/array_cover.h"
#include "model/cell_address.h"
#include "ops/apply.h"
#include "ops/batch.h"
#include "ops/cell_blocks.h"
#include "session/cells_in_place.h"
#include "session/edit_targets.h"
#include "session/entry_steps.h"
#include "session/exact_calculation.h"
#include "session/local_commit.h"
#include "session/model_copies.h"
#include "session/moved_values.h"
#include "session/open.h"
#include "session/proposals.h"
#include "session/range_ops.h"
#include "session/move_reach.h"
#include "session/recalc_requests.h"
#include "session/rectangle_writes.h"
#include "session/set_cells.h"
#include "session/sheet_parts_in_place.h"
#include "session/views.h"

namespace cmx::session {
namespace {

std::optional<std::string> active_sheet_name(const WorkbookSession& session) {
  if (session.active_sheet >= session.model.sheets.size()) return std::nullopt;
  return session.model.sheets[session.active_sheet].name;
}

// Whether a cell's value and formula are the same on both sides (an absent
// cell holds neither).
bool same_contents(const model::SheetCell* a, const model::SheetCell* b) {
  if (a == nullptr || b == nullptr) {
    const model::SheetCell* present = a == nullptr ? b : a;
    return present == nullptr || (present->value.is_empty() && !present->formula);
  }
  return a->value == b->value && a->formula == b->formula;
}

// Whether the cell holds the same value and formula in both models (its
// style aside); the sheet must be in both.
bool keeps_cell_content(const model::WorkbookModel& before, const model::WorkbookModel& after,
                        const model::CellAddress& at) {
  const model::CellKey key{at.cell.row, at.cell.col};
  const model::CellMap& was = before.sheets[at.sheet].cells;
  const model::CellMap& now = after.sheets[at.sheet].cells;
  const auto a = was.find(key);
  const auto b = now.find(key);
  return same_contents(a == was.end() ? nullptr : &a->second, b == now.end() ? nullptr : &b->second);
}

// Whether the cells that changed between two models kept their values and
// formulas, on sheets that kept their names: a step that changed formats alone.
bool keeps_cell_contents(const model::WorkbookModel& before, const model::WorkbookModel& after,
                         const std::vector<model::CellAddress>& changed) {
  if (before.sheets.size() != after.sheets.size()) return false;
  for (size_t index = 0; index < before.sheets.size(); ++index) {
    if (before.sheets[index].name != after.sheets[index].name) return false;
  }
  return std::all_of(changed.begin(), changed.end(), [&](const model::CellAddress& at) {
    return at.sheet < before.sheets.size() && keeps_cell_content(before, after, at);
  });
}

// Whether `at` is among `rewritten` (in address order).
bool rewrote(std::span<const model::CellAddress> rewritten, const model::CellAddress& at) {
  return std::binary_search(rewritten.begin(), rewritten.end(), at, model::address_less);
}

// What an undo or redo reports on either road: the cells whose values its
// recalculation changed, never those whose contents the step itself rewrote
// (`rewritten`, in address order). A cell it only restyled is no rewrite:
// its value moved with the others it reads.
std::vector<model::CellAddress> other_cells(const std::vector<model::CellAddress>& changed,
                                            std::span<const model::CellAddress> rewritten) {
  std::vector<model::CellAddress> out;
  out.reserve(changed.size());
  for (const model::CellAddress& at : changed) {
    if (!rewrote(rewritten, at)) out.push_back(at);
  }
  return out;
}

// The cells of `changed` that held a value `before` and whose contents the
// step did not rewrite (`rewritten`, in address order): outputs the step
// took out with their array, which a copy of the document drops with it.
// Those left empty are listed, as the edit the step repeats or takes back
// lists them.
std::vector<model::CellAddress> outputs_taken_out(const model::WorkbookModel& before,
                                                  const std::vector<model::CellAddress>& changed,
                                                  const std::vector<model::CellAddress>& rewritten) {
  std::vector<model::CellAddress> out;
  for (const model::CellAddress& at : changed) {
    if (rewrote(rewritten, at) || at.sheet >= before.sheets.size()) continue;
    const model::CellMap& cells = before.sheets[at.sheet].cells;
    const auto was = cells.find(model::CellKey{at.cell.row, at.cell.col});
    if (was != cells.end() && !was->second.formula && !was->second.value.is_empty()) out.push_back(at);
  }
  return out;
}

// What an undo or redo reports: its calculation's, but for the cells the
// step itself rewrote.
EditReport report_of(const formula::RecalcResult& calculation, std::span<const model::CellAddress> rewritten) {
  return EditReport{other_cells(calculation.changed, rewritten), calculation.cycles, calculation.limited, true};
}

// Cell writes to sheets that exist, which can be staged in place.
bool only_cell_writes_to(const model::WorkbookModel& model, const ops::Batch& step) {
  return std::all_of(step.begin(), step.end(), [&](const ops::WorkbookOp& op) {
    const auto* set = std::get_if<ops::SetCell>(&op);
    return set != nullptr && set->address.sheet < model.sheets.size();
  });
}

// What ops::apply_batch does with such a step, staged: the inverse step. A
// value an array left in a written cell is its output, not content: the
// inverse leaves the cell empty for the array to fill again, as the document
// does. A table's header is not checked: the step puts back what stood
// there, or what an accepted edit wrote, and a refusal would leave the
// history stuck on it.
Result<ops::Batch, ops::OpsError> stage_cell_writes(CellsInPlace& staged, const model::WorkbookModel& model,
                                                    const ops::Batch& step) {
  ops::Batch inverse;
  inverse.reserve(step.size());
  std::map<uint32_t, model::ArrayCover> covers;
  for (const ops::WorkbookOp& op : step) {
    const ops::SetCell& set = std::get<ops::SetCell>(op);
    const model::SheetModel& sheet = model.sheets[set.address.sheet];
    const model::CellMap& cells = sheet.cells;
    const auto found = cells.find(model::CellKey{set.address.cell.row, set.address.cell.col});
    model::SheetCell previous =
        found == cells.end() || model::is_empty_record(found->second) ? model::SheetCell{} : found->second;
    if (!set.style_only && !sheet.array_ranges.empty() &&
        model::holds_spilled_value(sheet, set.address.cell.row, set.address.cell.col,
                                   covers.try_emplace(set.address.sheet, sheet).first->second)) {
      previous.value = model::CellValue();
    }
    if (set.style_only) {
      model::SheetCell restyled = previous;
      restyled.style = set.cell.style;
      staged.write(set.address.sheet, set.address.cell, std::move(restyled));
      inverse.push_back(ops::SetCell{std::move(previous), set.address, true});
      continue;
    }
    model::SheetCell cell = set.cell;
    // An anchor given another formula loses its array once the cells are
    // settled, as a replica's does (the file's array comes back with the
    // file's formula).
    if (cell.formula && !same_formula(previous, cell)) cell.typed_formula = true;
    staged.write(set.address.sheet, set.address.cell, std::move(cell));
    inverse.push_back(
        ops::SetCell{std::move(previous), set.address, false, set.restores, ops::ArrayExtent::at(sheet, set.address.cell)});
  }
  std::reverse(inverse.begin(), inverse.end());
  return inverse;
}

// A cell the step only restyled is no write into an array's range: its
// content, an array's output included, stays as it stands.
void drop_restyled_only(const ops::Batch& step, std::vector<model::CellAddress>& edited) {
  // Most steps restyle nothing: a row edit's undo holds a write per formula.
  const bool restyles = std::any_of(step.begin(), step.end(), [](const ops::WorkbookOp& op) {
    const auto* set = std::get_if<ops::SetCell>(&op);
    return set != nullptr && set->style_only;
  });
  if (!restyles) return;
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> restyled;
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> written;
  for (const ops::WorkbookOp& op : step) {
    const auto* set = std::get_if<ops::SetCell>(&op);
    if (set == nullptr) continue;
    const auto key = std::tuple(set->address.sheet, set->address.cell.row, set->address.cell.col);
    (set->style_only ? restyled : written).insert(key);
  }
  if (restyled.empty()) return;
  std::erase_if(edited, [&](const model::CellAddress& at) {
    const auto key = std::tuple(at.sheet, at.cell.row, at.cell.col);
    return restyled.contains(key) && !written.contains(key);
  });
}

// Whether an undone or redone cell step recalculates as an edit of its
// cells does, over the graph kept: unless its workbook was copied, or no
// graph was built, which the edit policy builds afresh. Over results a
// budget cut, the cut cells stay cut as after any edit. The arrays it
// reaches are settled before, and the spills it blocked or freed are among
// the cells to calculate.
bool incremental_undo(const WorkbookSession& session, bool copied, bool formats_only) {
  const formula::EditFacts facts{.copy = copied || !session.engine};
  return !formats_only && formula::choose_edit_scope(facts) != formula::EditScope::kEveryFormulaAfresh;
}

// The written cells registered again and what they reach recalculated, as
// an edit of them is (`exact`: the values were exact before the step).
formula::RecalcResult recalculate_undone_cells(WorkbookSession& session, const std::vector<model::CellAddress>& edited,
                                               bool exact, std::optional<double> now_serial) {
  register_cells_as_stored(session, edited);
  session.calculated = true;
  formula::RecalcResult result = recalculate_local_edit(session, edited, exact, now_serial);
  // Over results a budget cut, the step lists every cell left cut, as a
  // recalculation of every formula would.
  if (!exact && session.engine) formula::list_every_limited(*session.engine, result);
  session.last_calculation = noted_calculation(result);
  return result;
}

// The cells a step writes that hold a typed one-cell array formula now.
std::vector<model::CellAddress> typed_array_cells(const model::WorkbookModel& model, const ops::Batch& step) {
  std::vector<model::CellAddress> cells;
  for (const ops::WorkbookOp& op : step) {
    const auto* set = std::get_if<ops::SetCell>(&op);
    if (set == nullptr || set->address.sheet >= model.sheets.size()) continue;
    const model::CellMap& map = model.sheets[set->address.sheet].cells;
    const auto found = map.find(model::CellKey{set->address.cell.row, set->address.cell.col});
    if (found != map.end() && found->second.typed_array) cells.push_back(set->address);
  }
  return cells;
}

// A row, column or sheet step: its cells move with their rows, columns or
// sheets, and the arrays they belong to move (or come back) with them.
bool moves_cells(const ops::Batch& step) {
  return std::any_of(step.begin(), step.end(), [](const ops::WorkbookOp& op) {
    return std::holds_alternative<ops::InsertRows>(op) || std::holds_alternative<ops::DeleteRows>(op) ||
           std::holds_alternative<ops::InsertColumns>(op) || std::holds_alternative<ops::DeleteColumns>(op) ||
           ops::changes_sheet_list(op);
  });
}

// `more` listed among `changed`, in address order, once each.
void list_more_cells(std::vector<model::CellAddress>& changed, std::vector<model::CellAddress> more) {
  if (more.empty()) return;
  changed.insert(changed.end(), more.begin(), more.end());
  std::sort(changed.begin(), changed.end(), model::address_less);
  changed.erase(std::unique(changed.begin(), changed.end(),
                            [](const model::CellAddress& a, const model::CellAddress& b) {
                              return !model::address_less(a, b) && !model::address_less(b, a);
                            }),
                changed.end());
}

// A typed array formula a step takes back leaves its one-cell range with
// it, though the formula it brings back came from the file: a replica's
// projection gives that formula no range either.
void drop_untyped_array_ranges(model::WorkbookModel& model, const std::vector<model::CellAddress>& typed) {
  for (const model::CellAddress& at : typed) {
    model::SheetModel& sheet = model.sheets[at.sheet];
    const model::CellKey key{at.cell.row, at.cell.col};
    const auto cell = sheet.cells.find(key);
    if (cell != sheet.cells.end() && cell->second.typed_array) continue;
    const auto range = sheet.array_ranges.find(key);
    if (range != sheet.array_ranges.end() && range->second == model::one_cell_range(key)) sheet.array_ranges.erase(range);
  }
}

// The source record as the step leaves it: its snapshot moved to the
// opposite stack, or, without one, brought in step with the step's operations.
void move_source_step(WorkbookSession& session, bool undo, const std::vector<std::string>& names_before,
                      const ops::Batch& step) {
  std::vector<SourceSnapshot>& sources = undo ? session.source_undo : session.source_redo;
  std::vector<SourceSnapshot>& other_sources = undo ? session.source_redo : session.source_undo;
  if (!sources.empty()) {
    SourceSnapshot pair = std::move(sources.back());
    sources.pop_back();
    session.sheet_sources = undo ? *pair.first : *pair.second;
    session.sources_snapshot = undo ? pair.first : pair.second;
    other_sources.push_back(std::move(pair));
  } else {
    rebuild_sheet_cell_maps(session, names_before, step);
  }
}

// A step that is one block of cells, taken back or made again as a block
// where the block road takes it (rectangle_writes.h): one pass over the cells it
// lists, its opposite a block again, the document's write kept for it. None
// (nothing changed) otherwise, for the road of single cells.
Result<std::optional<EditReport>, EngineError> undo_redo_cell_block(WorkbookSession& session, bool undo,
                                                                    const std::optional<std::string>& active_name,
                                                                    const std::vector<std::string>& names_before,
                                                                    std::optional<double> now_serial) {
  using Declined = std::optional<EditReport>;
  std::vector<ops::Batch>& stack = undo ? session.local_history.undo_stack : session.local_history.redo_stack;
  std::vector<ops::Batch>& opposite = undo ? session.local_history.redo_stack : session.local_history.undo_stack;
  const ops::Batch& top = stack.back();
  const auto* block = top.size() == 1 ? std::get_if<ops::SetCellBlock>(&top.front()) : nullptr;
  if (block == nullptr || block->sheet >= session.model.sheets.size() ||
      block_needs_single_cells(session, block->sheet, block->range) || !ops::check_cell_block(session.model, *block)) {
    return Declined();
  }
  const bool exact = exact_calculation_holds(session);
  formula::graph_for_edit(session.engine, session.model);
  base::room_for_one(opposite);
  const collab::LocalOrigin origin = undo ? collab::LocalOrigin::kUndo : collab::LocalOrigin::kRedo;
  const auto step = std::make_shared<const ops::Batch>(top);
  if (!defer_local_write(session, step, session.model.styles, DeferredWriteKind::kSingle, origin)) return Declined();
  const CommitInFlight in_flight(session);
  auto inverse = apply_kept_block(session, *block);
  if (!inverse) fail_invariant("a checked block applies");
  note_model_changed(session);
  const ops::SetCellBlock done = *block;
  stack.pop_back();
  opposite.push_back(std::move(inverse).value());
  update_view_cache(session, *step, {});
  move_source_step(session, undo, names_before, *step);
  reselect_active_sheet(session, active_name);

  // Only the formulas the block put in or took out change the graph.
  const ops::BlockCells& taken = *std::get<ops::SetCellBlock>(opposite.back().front()).cells;
  std::vector<model::CellAddress> formulas;
  for (const ops::BlockCells* list : {done.cells.get(), &taken}) {
    if (list == nullptr) continue;
    for (const auto& [key, cell] : *list) {
      if (cell.formula) formulas.push_back(model::CellAddress{done.sheet, model::CellRef{key.row, key.col}});
    }
  }
  register_cells_as_stored(session, formulas);
  session.calculated = true;
  const std::vector<model::CellAddress> edited = block_edited_cells(session, done.sheet, done.range);
  formula::RecalcResult calculation = recalculate_local_edit(session, edited, exact, now_serial);
  if (!exact && session.engine) formula::list_every_limited(*session.engine, calculation);
  session.last_calculation = noted_calculation(calculation);
  finish_local_commit(session, std::nullopt);
  return Declined(report_of(calculation, edited));
}

// The model step is staged before the document is written (in place for
// cell writes, else on a copy), so a refused step leaves the document, its
// structure history and the model as they were, and a retry cannot write
// the step twice. None when the top step no longer changed anything and was
// dropped.
Result<std::optional<EditReport>, EngineError> undo_redo_local_step(WorkbookSession& session, UndoDirection direction,
                                                                    std::optional<double> now_serial) {
  const bool undo = direction == UndoDirection::Undo;
  std::vector<ops::Batch>& stack = undo ? session.local_history.undo_stack : session.local_history.redo_stack;
  std::vector<ops::Batch>& opposite = undo ? session.local_history.redo_stack : session.local_history.undo_stack;
  const std::optional<std::string> active_name = active_sheet_name(session);
  std::vector<std::string> names_before;
  for (const model::SheetModel& sheet : session.model.sheets) names_before.push_back(sheet.name);
  if (stack.empty()) return EditReport{};
  CMX_ASSIGN_OR_RETURN(std::optional<EditReport> as_block,
                       undo_redo_cell_block(session, undo, active_name, names_before, now_serial));
  if (as_block) return std::move(*as_block);

  // A block of cells goes back as the cell writes it amounts to, staged
  // like any other step of cells. Shared with the document's list when the
  // write waits for it: a step of 10^5 restores is held once more, not twice.
  const auto kept_step = std::make_shared<const ops::Batch>(
      ops::holds_cell_block(stack.back()) ? ops::expand_cell_blocks(stack.back(), &session.model) : stack.back());
  const ops::Batch& step = *kept_step;
  const std::vector<model::CellAddress> typed_arrays = typed_array_cells(session.model, step);
  const bool exact = exact_calculation_holds(session);
  const bool formats_only = changes_formats_only(session.model, step);
  const CellStyleStates states = collect_view_cell_states(session, step);
  // A step of cell writes, or of widths, heights, merges, panes and
  // hyperlinks, is staged on the live model and goes back if refused; any
  // other step runs on a copy.
  std::optional<model::WorkbookModel> changed;
  CellsInPlace in_place(session.model);
  SheetPartsInPlace parts(session.model);
  const bool sheet_parts = SheetPartsInPlace::stages_all(session.model, step);
  if (!sheet_parts && !only_cell_writes_to(session.model, step)) changed = clone_workbook_model(session.model);
  model::WorkbookModel& target = changed ? *changed : session.model;
  // Each sheet's arrays indexed once; a copy holds the same arrays.
  std::map<uint32_t, model::ArrayCover> covers;
  // Content written over an array's output: a write even where it equals it.
  std::vector<model::CellAddress> over_outputs;
  for (const ops::WorkbookOp& op : step) {
    const auto* set = std::get_if<ops::SetCell>(&op);
    if (set == nullptr || set->style_only || set->address.sheet >= session.model.sheets.size()) continue;
    // A sheet without arrays holds no output to write over or refuse.
    if (session.model.sheets[set->address.sheet].array_ranges.empty()) continue;
    const model::ArrayCover& cover =
        covers.try_emplace(set->address.sheet, session.model.sheets[set->address.sheet]).first->second;
    if ((set->cell.formula || !set->cell.value.is_empty()) &&
        model::holds_spilled_value(session.model.sheets[set->address.sheet], set->address.cell.row,
                                   set->address.cell.col, cover)) {
      over_outputs.push_back(set->address);
    }
    if (check_array_target(session, set->address.sheet, set->address.cell, cover)) {
      if (changed) {
        drop_spilled_value(*changed, set->address.sheet, set->address.cell, cover);
      } else {
        in_place.drop_spilled_value(set->address.sheet, set->address.cell, cover);
      }
    }
  }
  auto inverse = changed       ? ops::apply_batch_on_copy(*changed, step)
                 : sheet_parts ? parts.apply_batch(step)
                               : stage_cell_writes(in_place, session.model, step);
  if (!inverse) return unexpected(EngineError::from_ops(inverse.error()));
  const bool stores_what_stands =
      changed ? inverse->empty() : sheet_parts ? !parts.any_change() : !in_place.any_change();
  if (stores_what_stands && over_outputs.empty()) {
    // Every operation stored what stands already (an edit kept out of the
    // history put the workbook there): the step goes with its sources, as
    // the document's undo manager drops such a step, and is never replayed;
    // what was staged in place goes back.
    std::vector<SourceSnapshot>& sources = undo ? session.source_undo : session.source_redo;
    if (!sources.empty()) sources.pop_back();
    stack.pop_back();
    return std::nullopt;
  }
  // Read before the model changes: the formulas a row, column or sheet step
  // writes back and the arrays' outputs it moves, with the values they show
  // until it stands.
  const bool moved = moves_cells(step);
  const std::vector<FormulaShown> shown =
      moved ? formulas_written_over(session.model, step) : std::vector<FormulaShown>();
  const std::vector<FormulaShown> outputs = moved ? outputs_moved(session.model, step) : std::vector<FormulaShown>();
  // A row shown or hidden changes what the visible-row totals read.
  const bool shows_or_hides_rows = sheet_parts && parts.changes_row_visibility();
  // A row or column step recalculates what it moves otherwise than one for
  // one and what reads that, as the edit it takes back did.
  std::optional<MoveReach> reached =
      changed && moved && !formats_only ? move_reach(session, step, *changed) : std::nullopt;
  std::vector<model::CellAddress> edited;
  if (!formats_only && !reached) {
    edited = changed ? changed_cells_of_step(session.model.sheets, target.sheets) : in_place.changed();
    drop_restyled_only(step, edited);
    for (const model::CellAddress& at : over_outputs) {
      const bool listed = std::any_of(edited.begin(), edited.end(), [&](const model::CellAddress& e) {
        return e.sheet == at.sheet && e.cell.row == at.cell.row && e.cell.col == at.cell.col;
      });
      if (!listed) edited.push_back(at);
    }
  }
  const collab::LocalOrigin origin = undo ? collab::LocalOrigin::kUndo : collab::LocalOrigin::kRedo;
  // Room for the history first: nothing after the write may run short
  // before the model follows it.
  base::room_for_one(opposite);
  // The step waits, as the edit it takes back did, for the document to be
  // built: an undo costs what it reaches, not a projection of the document.
  const bool deferred =
      defer_local_write(session, kept_step, session.model.styles, DeferredWriteKind::kSingle, origin);
  if (!deferred) CMX_TRY(ensure_document(session));
  const CommitInFlight in_flight(session);
  Result<std::optional<std::vector<uint8_t>>, collab::AuthorityError> written = std::nullopt;
  // A cell step's write is journaled until the model has followed it, so
  // that memory running short halfway takes the document back whole.
  std::optional<crdt::Journal> journal;
  // The entries this workbook's undos took back follow the document: a step
  // that fails after noting some leaves the list as it found it.
  std::optional<crdt::DeleteSet> taken_back_before;
  if (!deferred) taken_back_before = session.authority.taken_back;
  struct PutBack {
    crdt::DeleteSet& live;
    std::optional<crdt::DeleteSet>& before;
    ~PutBack() {
      if (before) live = std::move(*before);
    }
  } put_back{session.authority.taken_back, taken_back_before};
  if (deferred) {
    // Written when the document is built, with nobody listening for it now.
  } else if (sheet_parts) {
    auto entries = write_entries_or_put_back(session, step, *inverse, origin,
                                             collab::LocalWriteOptions{collab::local_origin_text(origin)});
    if (!entries) return unexpected(from_authority_error(entries.error()));
    written = std::move(entries->update);
  } else {
    journal.emplace(*session.authority.doc);
    const crdt::ScopedObserver keeper(*session.authority.doc, collab::keep_deleted_content);
    written = collab::apply_local_operation(session.authority, step, origin, session.model.styles);
  }
  if (!written) return unexpected(from_authority_error(written.error()));

  if (changed) {
    install_model(session, std::move(*changed));
  } else {
    in_place.settle();
    parts.settle();
    note_model_changed(session);
  }
  if (journal) journal->accept();
  taken_back_before.reset();
  stack.pop_back();
  opposite.push_back(std::move(inverse).value());
  update_view_cache(session, step, states);

  move_source_step(session, undo, names_before, step);
  reselect_active_sheet(session, active_name);
  if (std::any_of(step.begin(), step.end(), is_structural_op)) clear_proposals(session);
  if (moved) {
    session.file_arrays = file_arrays_after(session.file_arrays, session.model,
                                            [&](const model::CellAddress& at) { return follow_step(step, at); });
  }

  // A redone value in a spill area blocks the spill again, as its write did.
  // Cells a row, column or sheet step moved or brought back were not
  // written: the arrays they came from moved or came back with them, and
  // their outputs are still theirs. The file's arrays sit where the file had
  // them, which such a step leaves behind.
  std::vector<model::CellAddress> calculate = edited;
  std::vector<model::CellAddress> emptied;
  const std::vector<model::CellAddress> blocked =
      moved ? std::vector<model::CellAddress>()
            : give_up_blocked_spill_areas(session.model, edited, /*typed_arrays_written=*/true, &emptied);
  drop_untyped_array_ranges(session.model, typed_arrays);
  if (!moved) {
    // The arrays the step's writes carry back first: they are what stood.
    restore_carried_arrays(step, session.model, edited);
    restore_file_arrays(session.file_arrays, session.model, edited);
  }
  calculate.insert(calculate.end(), blocked.begin(), blocked.end());
  const formula::RecalcResult calculation =
      incremental_undo(session, changed.has_value() || shows_or_hides_rows, formats_only)
          ? recalculate_undone_cells(session, calculate, exact, now_serial)
      : reached ? recalculate_moved_step(session, std::move(*reached), exact, now_serial)
                : recalculate_after_step(session, formats_only, exact, now_serial, calculate);
  std::optional<std::vector<uint8_t>> update = std::move(written).value();
  if (update && is_empty_update(*update)) update.reset();
  finish_local_commit(session, std::move(update));
  // A row, column or sheet step lists what its recalculation changed, as the
  // edit itself does: a formula it rewrote (a reference to a sheet it brings
  // back) changes value as any other.
  EditReport report = moved ? report_of(calculation, {}) : report_of(calculation, edited);
  list_emptied_cells(session.model, report.changed, emptied);
  // What the recalculation does not tell: formulas written back that show
  // another value, outputs moved that show the same.
  list_more_cells(report.changed, formulas_shown_otherwise(session.model, shown));
  drop_outputs_kept(session.model, outputs, report.changed);
  return report;
}

// The cells a step edited, once the proposals follow it: a value the step
// puts back into a spill area blocks the spill, as its write did, and the
// outputs that settling takes out go to `emptied`.
std::vector<model::CellAddress> settle_step_cells(WorkbookSession& session, std::vector<model::CellAddress> changed,
                                                  bool formats_only, std::vector<model::CellAddress>& emptied,
                                                  bool typed_arrays_written = true) {
  clear_proposals(session);
  if (formats_only) return changed;
  return settle_written_arrays(session.file_arrays, session.model, std::move(changed), typed_arrays_written, &emptied);
}

// Whether a read-back cell keeps the live cell's value and formula, as
// keeps_cell_contents compares them once a formula that stays has taken its
// live result back.
bool keeps_contents(const model::SheetCell* was, const std::optional<model::SheetCell>& cell) {
  if (cell && cell->formula && was != nullptr && same_formula(*was, *cell)) return true;
  return same_contents(was, cell ? &*cell : nullptr);
}

// A replica's undo or redo of cell entries, taken on the live document
// under a journal and read back only where it wrote: it costs what the
// step touched. The arrays the written cells reach are settled as the
// copying road settles them: an anchor that keeps its formula keeps its
// array, one given other content loses it (and the file's array comes back
// with the file's formula), a value in a spill area blocks the spill and
// its removal frees it, a typed array formula holds its one cell. Everything
// that may fail happens before the journal is accepted, so that a failure
// leaves the document, its history and the model as they were. None
// (nothing changed) when the step reaches beyond cell entries.
Result<std::optional<EditReport>, EngineError> undo_redo_cells_in_place(WorkbookSession& session, bool redo,
                                                                        std::optional<double> now_serial) {
  using Declined = std::optional<EditReport>;
  // Read once for the structure check, the pop and the read-back, which
  // change no structure (the whole road takes a step that does).
  std::shared_ptr<const collab::DocumentLayout> layout;
  {
    auto lock = session.authority.doc->read_lock();
    layout = collab::memo_layout(session.authority);
  }
  if (!structure_frozen_as(session, layout->frozen)) return Declined();
  const bool exact = exact_calculation_holds(session);
  crdt::Journal journal(*session.authority.doc);
  // The bytes go to listeners alone; the size bound needs only their length.
  auto popped = collab::pop_undo_in_place(session.authority, redo, !session.listeners->empty(), *layout);
  if (!popped) return unexpected(from_authority_error(popped.error()));
  if (!*popped) return Declined();
  collab::UndoneCells& step = **popped;
  auto keep_history = [&] { step.history.keep(); };
  if (!step.applied) {
    journal.accept();
    keep_history();
    return Declined(EditReport{});
  }
  bool contents_kept = true;
  std::map<uint32_t, model::ArrayCover> covers;
  LiveArrayOutputs outputs(session.model);
  // The cells whose contents the step changed: a cell it only restyled is
  // no write into an array's range.
  std::vector<model::CellAddress> rewritten;
  // Each cell's record as it stands, for staging to write in place.
  absl::InlinedVector<model::SheetCell*, 4> stored;
  stored.reserve(step.cells.size());
  for (auto& [at, cell] : step.cells) {
    if (at.sheet >= session.model.sheets.size()) return Declined();
    const model::SheetModel& sheet = session.model.sheets[at.sheet];
    model::CellMap& cells = session.model.sheets[at.sheet].cells;
    const auto live = cells.find(model::CellKey{at.cell.row, at.cell.col});
    stored.push_back(live == cells.end() ? nullptr : &live->second);
    // A value the document holds past an array's anchor may be what the file
    // cached there rather than a write of this step (a restyle reads it back
    // too): only the copying road tells the two apart.
    if (cell && !cell->formula && !cell->value.is_empty() && !sheet.array_ranges.empty()) {
      const model::ArrayCover& cover = covers.try_emplace(at.sheet, sheet).first->second;
      const auto covering = cover.at(at.cell.row, at.cell.col);
      if (covering && !(covering->first.row == at.cell.row && covering->first.col == at.cell.col)) {
        return Declined();
      }
    }
    const bool output_kept = outputs.keep(at, cell);
    // Content brought back over an array's output is a write even where it
    // equals the output.
    const bool over_output =
        !output_kept && cell && (cell->formula || !cell->value.is_empty()) && outputs.holds_output(at);
    if (over_output || !keeps_contents(live == cells.end() ? nullptr : &live->second, cell)) {
      contents_kept = false;
      rewritten.push_back(at);
    }
  }

  // Whether a typed array formula comes back, which settling must range.
  const bool typed_arrays = std::any_of(step.cells.begin(), step.cells.end(), [](const auto& entry) {
    return entry.second && entry.second->formula && entry.second->typed_array;
  });
  // The document holds no results calculated since cells were written: the
  // live ones stand where a formula stays, as on the whole road.
  CellsInPlace staged(session.model);
  stage_projected_cells(session.model, step.cells, staged, stored);
  staged.settle_where_kept();

  // Nothing below fails before the step stands.
  journal.accept();
  keep_history();
  const CommitInFlight in_flight(session);
  note_model_changed(session);
  collab::raise_state_size_bound(session.authority, step.update_size);
  clear_view_cache(session);
  // An undone format step calculates what it would in a plain workbook.
  const bool formats_only = session.results_uncalculated && contents_kept;
  if (!formats_only) session.calculated = true;
  std::sort(rewritten.begin(), rewritten.end(), model::address_less);
  // The sheets stand as they were (the structure is frozen and only cells
  // were written): so does the active sheet.
  // Settling appends the cells the arrays reach after those rewritten.
  const size_t rewritten_count = rewritten.size();
  std::vector<model::CellAddress> emptied;
  const std::vector<model::CellAddress> edited =
      settle_step_cells(session, std::move(rewritten), formats_only, emptied, typed_arrays);
  formula::RecalcResult calculation;
  if (formats_only) {
    calculation = recalculate_after_step(session, /*formats_only=*/true, /*exact=*/false, now_serial, {});
  } else if (incremental_undo(session, /*copied=*/false, formats_only)) {
    // The dependents of the written cells, the arrays they settled and the
    // spills they blocked or freed are what changes.
    calculation = recalculate_undone_cells(session, edited, exact, now_serial);
  } else {
    calculation = recalculate_session(session, now_serial, edited);
  }
  EditReport report = report_of(calculation, std::span(edited).first(rewritten_count));
  list_emptied_cells(session.model, report.changed, emptied);
  std::optional<std::vector<uint8_t>> update;
  if (!step.update.empty() && !is_empty_update(step.update)) update = std::move(step.update);
  finish_local_commit(session, std::move(update));
  return Declined(std::move(report));
}

// A step that changes nothing is dropped and the one below it taken, so
// that neither stack keeps a step that does nothing.
Result<EditReport, EngineError> undo_redo_local(WorkbookSession& session, UndoDirection direction,
                                                std::optional<double> now_serial) {
  while (true) {
    CMX_ASSIGN_OR_RETURN(std::optional<EditReport> report, undo_redo_local_step(session, direction, now_serial));
    if (report) return std::move(*report);
  }
}

Result<EditReport, EngineError> undo_redo_collaborative(WorkbookSession& session, UndoDirection direction,
                                                        std::optional<double> now_serial, UndoRoad road) {
  if (!session.replica) return unexpected(EngineError::of(EngineErrorKind::NotCollaborative));
  const bool redo = direction == UndoDirection::Redo;
  if (road != UndoRoad::kCopyingOnly) {
    CMX_ASSIGN_OR_RETURN(std::optional<EditReport> in_place, undo_redo_cells_in_place(session, redo, now_serial));
    if (in_place) return std::move(*in_place);
    if (road == UndoRoad::kInPlaceOnly) return EditReport{};
  }
  // Memory may run out halfway through the pop, and a pop may be refused:
  // the journal takes the document back and the lease the history, each
  // at the cost of what the pop changed, however long the history.
  crdt::Journal journal(*session.authority.doc);
  std::optional<collab::UndoLease> history;

  const CommitInFlight in_flight(session);
  // Everything that may run short of memory before the model is installed
  // happens before the journal is accepted.
  const std::optional<std::string> active_name = active_sheet_name(session);
  const model::WorkbookModel before = clone_workbook_model(session.model);
  const ArrayOutputs outputs = array_outputs_in_document(session);
  auto popped = collab::pop_undo_and_reproject(session.authority, redo, &history);
  if (!popped) return unexpected(from_authority_error(popped.error()));
  if (!popped->has_value()) {
    journal.accept();
    return EditReport{};
  }
  collab::UndoneStep& step = **popped;
  if (!collab::replica_state_eq(step.projection.replica, *session.replica)) {
    return unexpected(EngineError::of(EngineErrorKind::CollaborativeStructureChanged));
  }
  copy_sheets_for_staging(session.model.sheets, step.projection.model.sheets);

  // The document holds no results calculated since cells were written: the
  // live ones stand where a formula stays, so that the recalculation changes
  // what the step changes, as on the local road.
  refresh_formula_cache_targets(before.sheets, step.projection.model.sheets);
  // The cells whose contents the step changed, read before the arrays'
  // outputs are carried over: a cell it only restyled is no write into an
  // array's range, content over an output is.
  const std::vector<model::CellAddress> rewritten =
      rewritten_cells_between(before.sheets, step.projection.model.sheets);
  carry_array_outputs(before, step.projection.model, [&](uint32_t sheet, model::CellKey key) {
    return outputs.written_by_step(step.projection.model, sheet, key);
  });
  journal.accept();
  history->keep();
  install_model(session, std::move(step.projection.model));
  clear_view_cache(session);
  const std::vector<model::CellAddress> changed = changed_cells_between(before.sheets, session.model.sheets);
  // An undone format step calculates what it would in a plain workbook.
  const bool formats_only = session.results_uncalculated && keeps_cell_contents(before, session.model, changed);
  if (!formats_only) session.calculated = true;
  reselect_active_sheet(session, active_name);
  std::vector<model::CellAddress> emptied = outputs_taken_out(before, changed, rewritten);
  const std::vector<model::CellAddress> edited =
      settle_step_cells(session, formats_only ? changed : rewritten, formats_only, emptied);
  const formula::RecalcResult calculation =
      formats_only ? recalculate_after_step(session, /*formats_only=*/true, /*exact=*/false, now_serial, {})
                   : recalculate_session(session, now_serial, edited);
  EditReport report = report_of(calculation, rewritten);
  list_emptied_cells(session.model, report.changed, emptied);
  std::optional<std::vector<uint8_t>> update;
  if (!is_empty_update(step.update)) update = std::move(step.update);
  finish_local_commit(session, std::move(update));
  return report;
}

}  // namespace

Result<EditReport, EngineError> undo_redo(WorkbookSession& session, UndoDirection direction,
                                          std::optional<double> now_serial, UndoRoad road) {
  if (session.replica) return undo_redo_collaborative(session, direction, now_serial, road);
  return undo_redo_local(session, direction, now_serial);
}

HistoryDepths history_depths(const WorkbookSession& session) {
  if (session.replica) return HistoryDepths{session.authority.history.undo.size(), session.authority.history.redo.size()};
  return HistoryDepths{session.local_history.undo_stack.size(), session.local_history.redo_stack.size()};
}

}  // namespace cmx::session
