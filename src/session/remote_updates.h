// Merging updates from peers into a collaborative replica. An update whose
// effect its plan shows beforehand (cell entries only) is checked first and
// goes straight into the live document, with only its cells projected again
// and their dependents recalculated; any other is tried on a scratch replica
// built from the live document, checked there (frozen structure, size
// limits, pinned charts), and only then applied to the live document,
// recalculated and installed. Either way a refused update changes nothing.
// Updates that wait for predecessors are queued and tried again once an
// integration may have unblocked them; a replica still in its bootstrap
// state adopts a peer's whole document instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "collab/projection.h"
#include "formula/recalc/recalc.h"
#include "model/workbook.h"
#include "session/error.h"
#include "session/local_commit.h"
#include "session/session.h"

namespace cmx::session {

// Most updates the pending queue holds.
inline constexpr uint64_t kMaxPendingUpdates = 4096;

// A trial that passed every check: what the live document still has to
// apply, and the workbook it would then project into.
struct RemoteTrial {
  std::vector<uint8_t> update;  // against the live state vector before the trial
  model::WorkbookModel model;
  collab::ReplicaState replica;
  uint64_t state_size = 0;
  uint64_t state_vector_entries = 0;
  bool changed = false;
  bool pending = false;  // something still waits for missing predecessors
  // An item integrates or the deletions move: a cell entry may be written
  // or removed. Without, the update only takes clocks (garbage-collected
  // ranges a peer sends), changes no cell and recalculates nothing.
  bool rewrites_entries = true;
};

// The session operation behind Workbook.apply_update. Errors:
// NotCollaborative, InvalidUpdate, CollaborativeState,
// CollaborativeStructureChanged, CollaborationDataTooLarge,
// CollaborationPendingUpdatesTooMany, each before anything changed (a
// queued update's removal aside). Queued updates that fail when tried again
// are dropped without failing the call.
Result<EditReport, EngineError> apply_update(WorkbookSession& session, std::span<const uint8_t> update,
                                             std::optional<double> now_serial);

// How apply_update takes updates: planned where a plan shows their effect,
// else through the trial; or always through the trial, which the tests
// compare the planned road with.
enum class RemoteRoad : uint8_t { kPlanned, kTrialOnly };
Result<EditReport, EngineError> apply_update(WorkbookSession& session, std::span<const uint8_t> update,
                                             std::optional<double> now_serial, RemoteRoad road);

// Applies a changed trial to the live document and installs its model.
// Returns the recalculation and whether anything was integrated.
// `unsettled`: cells an earlier integration of the same call wrote into the
// live model without settling the array areas they meet; the trial's model
// holds them as the live one does, so only this list names them.
Result<std::pair<formula::RecalcResult, bool>, EngineError> integrate_remote_update(
    WorkbookSession& session, RemoteTrial trial, std::optional<double> now_serial,
    const std::vector<model::CellAddress>& unsettled = {});

// The whole state's size, then the state vector's entry count.
Result<void, EngineError> check_update_limits(uint64_t state_size, uint64_t state_vector_entries);

// The sharing rules, and every chart not at its pinned anchor moved to a
// valid one.
Result<void, EngineError> check_remote_repins(const WorkbookSession& session, const model::WorkbookModel& candidate);
// Its chart part alone: charts need a source package, and every chart whose
// anchor is not the pinned one must have valid anchor values.
Result<void, EngineError> check_chart_repins(const WorkbookSession& session, const model::WorkbookModel& candidate);

// Each list of the table brought to `sheet_count` entries (new ones empty).
void resize_sheet_sources(SheetSourceTable& table, size_t sheet_count);

}  // namespace cmx::session
