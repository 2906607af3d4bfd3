// Writing what a user types: one cell, or many cells of one sheet as one
// undo step. Each applies nothing when no cell would change; otherwise the
// edit goes through the document, the model, the views and the histories
// together, the written cells are re-registered and recalculated, and the
// report lists what else the recalculation changed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/shared_string.h"
#include "model/address.h"
#include "model/array_cover.h"
#include "ops/batch.h"
#include "session/cells_in_place.h"
#include "session/error.h"
#include "session/local_commit.h"
#include "session/session.h"
#include "session/views.h"

namespace cmx::session {

// The most cells one set_many or one proposal may write, as an agent batch
// and a style edit may: each costs its undo entry and its recalculation.
inline constexpr size_t kMaxTypedCells = 100000;

struct CellEdit {
  model::CellRef cell;
  std::string text;
};

// InvalidOperation "sheet {} is not an editable worksheet", naming the sheet
// in quotes, when the sheet
// came from a package part whose relationship type is not a worksheet's.
Result<void, EngineError> check_editable_worksheet(const WorkbookSession& session, uint32_t sheet);

// A cell's whole content as the caller built it (a value, no formula, the
// style the cell is to show), written without reading it as typed text.
struct ContentEdit {
  model::CellRef cell;
  model::SheetCell content;
};

// Errors: SheetOutOfRange, the worksheet refusal, CellOutOfRange, a cell a
// merge covers, the typed input's limits, and those of the document; none of
// these changes anything.
// After cells were written: each written cell's array range follows its
// content (settle_typed_array_range), then a value now in a dynamic array's
// spill area makes the spill give its area up but for its anchor. Answers the anchors
// and the spilled cells emptied, to calculate besides the written cells.
// `typed_arrays_written` false: the caller knows that no written cell holds a
// typed array formula, so a sheet without arrays has nothing to settle.
// `emptied`, when given, takes the cells whose outputs were taken out.
std::vector<model::CellAddress> give_up_blocked_spill_areas(model::WorkbookModel& model,
                                                            const std::vector<model::CellAddress>& edited,
                                                            bool typed_arrays_written = true,
                                                            std::vector<model::CellAddress>* emptied = nullptr);

// An edit's report lists the cells it emptied beside those typed
// (`emptied`: the rest of an array's range cleared with its anchor, outputs
// the settling took out) that hold nothing now; `changed` stays in address
// order, each cell once.
void list_emptied_cells(const model::WorkbookModel& model, std::vector<model::CellAddress>& changed,
                        const std::vector<model::CellAddress>& emptied);

// After cells were written into `model`: their arrays settled
// (give_up_blocked_spill_areas), then the file's legacy arrays a write
// takes back brought back (restore_file_arrays). Answers the cells to
// calculate: the written ones and those the settling emptied or must run.
// Without `typed_arrays_written` no written cell holds a typed array formula.
// `emptied`, when given, takes the cells whose outputs were taken out.
std::vector<model::CellAddress> settle_written_arrays(const FileArrays& file_arrays, model::WorkbookModel& model,
                                                      std::vector<model::CellAddress> edited,
                                                      bool typed_arrays_written = true,
                                                      std::vector<model::CellAddress>* emptied = nullptr);

// A spilled cell's value is its anchor's output, not content: a write into
// it takes the value out first, so that undoing the write leaves the cell
// empty for the spill to fill again. Only for cells of dynamic arrays: writes
// into a legacy array's range are refused before this. `cover` indexes the
// sheet's arrays (of this sheet or of a copy holding the same arrays).
void drop_spilled_value(model::WorkbookModel& model, uint32_t sheet, model::CellRef cell,
                        const model::ArrayCover& cover);

// The typed writes of one edit, staged in place in order: each write, its
// inverse (the cell before it), the cell and its formula text.
struct TypedCells {
  ops::Batch forward;
  ops::Batch inverses;
  std::vector<model::CellAddress> edited;
  // The cells' own texts, shared: a copy per cell took 40 bytes, for
  // nothing on a value write.
  std::vector<OptionalSharedString> formulas;
};

// A cell typed more than once that ends as it was before the first write
// (its own formula typed again included) is no change: its writes go and the
// cell is put back, so that no undo step records it on either kind of
// workbook (a replica's document takes nothing from it).
void drop_cells_typed_back(CellsInPlace& staged, TypedCells& typed);

Result<EditReport, EngineError> set_cell(WorkbookSession& session, uint32_t sheet, model::CellRef cell,
                                         std::string_view text, std::optional<double> now_serial);

// All edits are checked as staged on the live cells before anything reaches
// the document; a failure anywhere applies none of them.
Result<EditReport, EngineError> set_many_cells(WorkbookSession& session, uint32_t sheet,
                                               const std::vector<CellEdit>& edits,
                                               std::optional<double> now_serial);

// As set_many_cells, each cell taking its content as given: a text that
// looks like a number or a formula stays text. No cell may be named twice.
// The same checks, none of which changes anything.
Result<EditReport, EngineError> set_cell_contents(WorkbookSession& session, uint32_t sheet,
                                                  const std::vector<ContentEdit>& edits,
                                                  std::optional<double> now_serial);

// A batch of cell writes staged in place (forward, with the inverses in the
// order they were staged) committed as one undo step of `origin`: written
// into the live document (or kept for it, where it waits), with the histories,
// views and source record, the written cells registered again and
// recalculated (`exact`: the values were exact before the edit). A
// replica's staged cells go back first and its document takes the batch as
// one undo step, the model the cells as the document then holds them. A
// batch the document's direct write declines takes the scratch road.
// A failure puts the staged cells back and changes nothing. The caller
// finishes the commit with the update (finish_local_commit). `stood`, when
// given, runs once the step stands, before its recalculation, which may
// still run short of memory. `cleared` as for reregister_and_recalculate.
struct StagedCommit {
  EditReport report;
  std::optional<std::vector<uint8_t>> update;
};
Result<StagedCommit, EngineError> commit_staged_cells(WorkbookSession& session, CellsInPlace& staged, ops::Batch forward,
                                                    ops::Batch inverses, const std::vector<model::CellAddress>& edited,
                                                    const std::vector<OptionalSharedString>& edited_formulas,
                                                    const CellStyleStates& states, collab::LocalOrigin origin,
                                                    bool exact, std::optional<double> now_serial,
                                                    const std::function<void()>& stood = {},
                                                    const std::vector<model::CellAddress>& cleared = {});

// A batch of format steps (PatchStyle, SetNumberFormat, SetCellFormats)
// written as the cell writes it amounts to: staged on the cells of its
// ranges alone rather than on a copy of the workbook, so that its cost
// follows the cells it touches. None (nothing changed) when the batch holds
// any other step. Errors as the general road gives them; none changes
// anything.
Result<std::optional<EditReport>, EngineError> apply_format_steps(WorkbookSession& session,
                                                                  const ops::Batch& operations,
                                                                  std::optional<double> now_serial);

// The cells registered again in the formula graph as the model now holds
// them (a formula's text, else nothing).
void register_cells_as_stored(WorkbookSession& session, const std::vector<model::CellAddress>& cells);

// After a committed edit: the edited cells registered again in order (the
// last text of a cell wins), recalculated, and reported. `exact`: the
// values were exact before the edit. `cleared`: the cells of `edited` the
// step emptied beside those typed (an array's range with its anchor), which
// the report lists as it lists the outputs the settling took out.
EditReport reregister_and_recalculate(WorkbookSession& session, const std::vector<model::CellAddress>& edited,
                                      const std::vector<OptionalSharedString>& formulas,
                                      std::optional<double> now_serial, bool exact = false,
                                      const std::vector<model::CellAddress>& cleared = {});

}  // namespace cmx::session
