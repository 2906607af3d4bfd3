// The one road of a local edit: run the operations on a scratch replica of
// the document and check them (prepare), merge the result into the live
// document with the model, histories and views (integrate), let the caller
// recalculate, then advance the revision and tell the listeners (finish).
#pragma once

#include <cstdint>
#include <memory>
#include <exception>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "base/result.h"
#include "collab/cell_reading.h"
#include "collab/local_operations.h"
#include "formula/recalc/recalc.h"
#include "model/array_cover.h"
#include "model/cell_address.h"
#include "ops/batch.h"
#include "session/cells_in_place.h"
#include "session/error.h"
#include "session/session.h"

namespace cmx::session {

// What an edit did to the formulas: the recalculated cells other than the
// edited ones, the cyclic and budget-limited cells, and whether it applied.
// A peer's queued update that a retry dropped, and the message of the error
// it would have raised had it come on its own.
struct DroppedUpdate {
  std::vector<uint8_t> bytes;
  std::string message;
};

struct EditReport {
  std::vector<model::CellAddress> changed;
  std::vector<model::CellAddress> cycles;
  std::vector<model::CellAddress> limited;
  bool applied = false;
  std::vector<DroppedUpdate> dropped;
};

// The staged model a caller built and the undo entry that reverses it.
struct StagedEdit {
  model::WorkbookModel model;
  ops::Batch undo_entry;
};

struct PreparedCommit {
  ops::Batch operations;
  model::WorkbookModel model;
  ops::Batch undo_entry;
  collab::ScratchOutcome scratch;  // its model is left empty once taken
  bool untracked = false;
  // Kept for the document, which is not built yet (defer_local_write): no
  // scratch run, nothing to merge.
  bool deferred = false;
};

// The checks of a collaborative edit's scratch run: the same frozen
// structure (CollaborativeStructureChanged), the update and the whole state
// within 67,108,864 bytes (CollaborationDataTooLarge), at most 65,536
// state-vector entries (CollaborativeState).
Result<void, EngineError> check_collaborative_outcome(const WorkbookSession& session,
                                                      const collab::ScratchOutcome& outcome);

// Runs `operations` on a scratch replica (built from `base` when given, else
// from the live document); a collaborative workbook also checks the frozen
// structure, the update and state sizes and the state-vector entries, and
// takes the projected model with the live cached results. Nothing of the
// session changes.
Result<PreparedCommit, EngineError> prepare_operation_commit(WorkbookSession& session, ops::Batch operations,
                                                             StagedEdit staged, collab::LocalOrigin origin,
                                                             bool untracked,
                                                             std::optional<std::span<const uint8_t>> base);

// A model projected from the document after a local commit of
// `operations` takes what the document does not hold from the live model:
// the cached formula results, the array ranges, and the values a legacy
// array gave the rest of its range where the document still holds what the
// file cached (the commit wrote no value there, so the live ones stand).
void carry_live_results(const model::WorkbookModel& live, model::WorkbookModel& projected,
                        const ops::Batch& operations);

// Its last part alone: the values of the legacy arrays `projected` keeps,
// but for the cells `written` names.
void carry_array_outputs(const model::WorkbookModel& live, model::WorkbookModel& projected,
                         absl::FunctionRef<bool(uint32_t sheet, model::CellKey key)> written);

// The other cells of the model's legacy arrays as the document holds them
// (the values the file cached there, not the arrays' results), read before
// a step changes the document: a projection afterwards that holds one's
// value and formula as it was did not write it, so the array's value
// stands (carry_array_outputs).
class ArrayOutputs {
 public:
  explicit ArrayOutputs(std::optional<model::WorkbookModel> held) : held_(std::move(held)) {}
  bool written_by_step(const model::WorkbookModel& projected, uint32_t sheet, model::CellKey key) const;

 private:
  std::optional<model::WorkbookModel> held_;
};

ArrayOutputs array_outputs_in_document(const WorkbookSession& session);

// A collaborative batch of SetCell operations written straight into the live
// document as one undo step, when none of the checks of a scratch run can
// refuse it (the same structure, the update, the whole state and the state
// vector within their limits): the model takes the written cells as the
// document now holds them, with the live cached results, exactly as the
// scratch run's projection would give them. None when that cannot be shown
// beforehand; nothing has changed then, and the scratch road decides.
// `tracked` false: an untracked transaction instead of an undo step.
Result<std::optional<std::optional<std::vector<uint8_t>>>, EngineError> commit_cells_in_place(
    WorkbookSession& session, const ops::Batch& operations, const model::StyleSheet& source_styles,
    bool tracked = true);

// No content past an array's anchor is the array's output, which the
// document never holds (no calculated result is there): a cell read from
// the document takes the live output where the live model's array still
// covers it. The model's sheets and arrays must stay as they are meanwhile.
class LiveArrayOutputs {
 public:
  explicit LiveArrayOutputs(const model::WorkbookModel& model) : model_(model) {}
  // Whether the kept output stands in for no content.
  bool keep(const model::CellAddress& at, std::optional<model::SheetCell>& cell);
  // Whether the live cell holds an array's output.
  bool holds_output(const model::CellAddress& at);
  // The same of its live record, found already (null: none).
  bool holds_output(const model::CellAddress& at, const model::SheetCell* live);

 private:
  const model::ArrayCover& cover_of(uint32_t sheet, const model::SheetModel& model);
  const model::WorkbookModel& model_;
  std::map<uint32_t, model::ArrayCover> covers_;
  // The cover asked for last: a range's cells ask for one sheet's in a row.
  const model::ArrayCover* last_cover_ = nullptr;
  uint32_t last_sheet_ = 0;
};

// Cells as the document projects them after a write or an undo step.
using ProjectedCells = std::vector<std::pair<model::CellAddress, std::optional<model::SheetCell>>>;

// The cells staged on the live model as a projection carried through
// refresh_formula_cache_targets and copy_sheets_for_staging would have them:
// a formula that stays keeps its cached result, and an anchor given other
// content loses its array once the cells are settled
// (give_up_blocked_spill_areas). The sheets must exist. A caller that
// looked the cells up before `staged` wrote anything passes their records
// (`stored[i]` for cells[i], null when absent), which serve until staging
// adds a key.
void stage_projected_cells(const model::WorkbookModel& model, ProjectedCells& cells, CellsInPlace& staged,
                           std::span<model::SheetCell* const> stored = {});

// The cells a format's arrival restyled (collab::restyled_cells) take
// their new style; a record left with nothing goes.
void restyle_cells(model::WorkbookModel& model,
                   const std::vector<std::pair<model::CellAddress, std::optional<uint32_t>>>& cells);

// Whether the live document still has the frozen sheet order and structure
// generation of the session's replica state.
bool live_structure_frozen(const WorkbookSession& session);
// The same over a structure the caller read from the live document.
bool structure_frozen_as(const WorkbookSession& session, const collab::FrozenStructure& frozen);

// Merges the prepared update into the live document and installs the model,
// the views, the histories and the source record. Returns the update to
// broadcast, none for the empty update. A failure changes nothing.
Result<std::optional<std::vector<uint8_t>>, EngineError> integrate_prepared_commit(WorkbookSession& session,
                                                                                   PreparedCommit commit);

// Revision + 1, and a Local event when there is an update.
void finish_local_commit(WorkbookSession& session, std::optional<std::vector<uint8_t>> update);

// Held from just before an edit, local or a peer's update, reaches the
// document and the model until it is finished. An edit left by an exception
// (memory running out while it recalculates) may already be in both: it
// still counts as a change of the revision (once, also when it was finished
// before the exception), its dependency graph, which may lag the model, is
// built again from the model, and its results are owed
// (settle_owed_results). An edit taken back whole before it reached the
// model (which every change of the model notes in the generation) is no
// change: the revision stays, so that a caller's next batch is not stale.
class CommitInFlight {
 public:
  explicit CommitInFlight(WorkbookSession& session)
      : session_(session),
        unwinding_from_(std::uncaught_exceptions()),
        generation_(session.generation),
        revision_(session.revision) {}
  ~CommitInFlight() {
    if (std::uncaught_exceptions() <= unwinding_from_ || session_.generation == generation_) return;
    if (session_.revision == revision_) ++session_.revision;
    session_.engine.reset();
    session_.results_owed = true;
    session_.stood_short = true;
  }
  CommitInFlight(const CommitInFlight&) = delete;
  CommitInFlight& operator=(const CommitInFlight&) = delete;

 private:
  WorkbookSession& session_;
  int unwinding_from_;
  uint64_t generation_;
  uint64_t revision_;
};

// The one rule of a call that runs short of memory: either it changed
// nothing and raises, or its step stood (a CommitInFlight saw it reach the
// model) and it answers as applied, with `stood()`, its results owed and
// calculated by the next call. `stood` must not allocate, or must have
// allocated what it answers with before the step. Wraps a whole call:
// only the outermost use decides.
template <typename Edit, typename Stood>
auto answer_once_stood(WorkbookSession& session, Edit&& edit, Stood&& stood) -> decltype(edit()) {
  session.stood_short = false;
  try {
    return std::forward<Edit>(edit)();
  } catch (const std::bad_alloc&) {
    if (!std::exchange(session.stood_short, false)) throw;
    return std::forward<Stood>(stood)();
  }
}

// The answer of an edit whose step stood before memory ran short: applied,
// nothing listed, since its recalculation did not end.
inline EditReport applied_with_results_owed() noexcept {
  EditReport report;
  report.applied = true;
  return report;
}

// Keeps the whole calculation as the last one; reports it without the
// edited cells among the changed ones.
EditReport build_edit_report(WorkbookSession& session, const formula::RecalcResult& calculation,
                             const std::vector<model::CellAddress>& edited);

// The two zero bytes of an update that carries nothing.
bool is_empty_update(std::span<const uint8_t> update);

}  // namespace cmx::session
