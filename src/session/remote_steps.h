// The steps of merging a peer's update, shared by remote_updates.cpp (the
// entry and the queue), remote_trial.cpp (the trial on a scratch replica and
// the adoption of a peer's whole document) and remote_direct.cpp (an update
// whose effect its plan shows, integrated straight into the live document).
// Read next: remote_updates.h.
#pragma once

#include <map>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "base/hash_tables.h"
#include "base/result.h"
#include "collab/projection.h"
#include "collab/remote_plan.h"
#include "collab/waiting_blocks.h"
#include "crdt/crdt.h"
#include "formula/recalc/recalc.h"
#include "model/workbook.h"
#include "session/error.h"
#include "session/local_commit.h"
#include "session/remote_updates.h"
#include "session/session.h"

namespace cmx::session {

inline constexpr std::string_view kRemoteOrigin = "xlsx:remote";

EngineError invalid_update(std::string text);

// What a block that must wait breaks: a plain value named as its parent
// (InvalidUpdate, the library's refusal) or a layout rule (CollaborativeState).
EngineError waiting_refusal(collab::WaitingRefusal refusal);

crdt::StateVector live_state_vector(const WorkbookSession& session);

// Refuses an update that carries a document built from another workbook file
// than this replica's (CollaborativeState, naming how to rejoin the room).
// The queued updates it would let in count with it: the whole chain waiting
// behind it, or, for a queued update tried again (`retried`), those waiting
// on its own clocks alone, since the rest are tried after it in turn and
// reading the whole chain again at each of its links costs its square.
Result<void, EngineError> check_same_base(const WorkbookSession& session, const crdt::Update& update,
                                          bool retried = false);

// What one apply_update call has changed so far, so that the call
// recalculates once and reports against the workbook as it found it: the
// cells direct integrations rewrote (with their records before the call),
// and the sheets before the call once an integration installed a whole
// model.
class CallLedger {
 public:
  CallLedger(const WorkbookSession& session, std::optional<double> now);

  std::optional<double> now() const { return now_; }
  bool integrated() const { return integrated_; }

  // Before a direct integration rewrites `count` cells, each once.
  void expect_rewrites(size_t count);
  // Before a direct integration rewrites `at`, whose record is `current`;
  // `restyled` when the new record keeps its value and formula, which is no
  // write into an array's range.
  void note_rewrite(const model::CellAddress& at, const model::SheetCell* current, bool restyled = false);
  // Whether an earlier direct integration of this call rewrote `at`: its
  // arrays are not settled yet, so a value it holds in one is no output.
  bool rewrote(const model::CellAddress& at) const;
  // A rewritten cell's new content is a typed array formula: its range must
  // be settled even on a sheet that had no arrays.
  void note_typed_array_written() { typed_arrays_written_ = true; }
  // After a direct integration; `layout` when it changed widths or heights.
  void note_direct_integration(bool layout = false) {
    integrated_ = true;
    looks_ = looks_ || layout;
  }
  // Before an integration installs a whole model: keeps the sheets as the
  // call found them (those rewritten so far put back).
  void keep_sheets_before(const WorkbookSession& session);
  // The cells direct integrations wrote contents into since the last whole
  // integration (a cell only restyled writes none): their array areas are
  // not settled yet, and a whole integration settles them with its own.
  const std::vector<model::CellAddress>& unsettled_writes() const { return unrecalculated_; }
  // After an integration that installed a whole model, settled the cells of
  // unsettled_writes() and recalculated it.
  void note_whole_integration(const WorkbookSession& session);
  // A queued update the call dropped, with the error it met. Memory running
  // out here loses only the note: the retry goes on, as the integrations
  // before it stand.
  void note_dropped(std::span<const uint8_t> bytes, const EngineError& error) noexcept {
    try {
      dropped_.push_back(DroppedUpdate{std::vector<uint8_t>(bytes.begin(), bytes.end()), engine_error_display(error)});
    } catch (const std::bad_alloc&) {
    }
  }

  // Recalculates what direct integrations left (the dependents of the
  // cells they rewrote, or everything when the values were not exact) and
  // builds the report of the call.
  EditReport finish(WorkbookSession& session);

 private:
  using CellTriple = std::tuple<uint32_t, uint32_t, uint32_t>;
  // The rewritten cells that differ from the call's start, and `recalculated`
  // but for rewritten cells, in address order, each once.
  std::vector<model::CellAddress> changed_since_start(const WorkbookSession& session,
                                                      const std::vector<model::CellAddress>& recalculated) const;
  std::optional<double> now_;
  // A rewritten cell and its record before the rewrite: an index into
  // records_, or kNoRecord where the cell was empty (a paste's new cells
  // take 16 bytes each here).
  static constexpr uint32_t kNoRecord = UINT32_MAX;
  struct Rewrite {
    CellTriple at;
    uint32_t record = kNoRecord;
  };
  const model::SheetCell* record_of(const Rewrite& rewrite) const {
    return rewrite.record == kNoRecord ? nullptr : &records_[rewrite.record];
  }
  // In rewrite order, a cell again for each integration that rewrote it:
  // its first record is the call's start. A paste rewrites 10^5 cells at
  // once, so they are appended here and sorted once, by finish.
  std::vector<Rewrite> before_;
  std::vector<model::SheetCell> records_;
  // The cells of before_'s first rewritten_upto_ entries, made on the first
  // question whether one was rewritten (a peer's clearing inside a spill
  // asks for each cell) and brought up to date by the next: a paste that
  // never asks pays nothing for it.
  mutable cmx::FlatHashSet<CellTriple> rewritten_;
  mutable size_t rewritten_upto_ = 0;
  // The rewrites of integrations before the current one.
  size_t earlier_rewrites_ = 0;
  std::vector<model::CellAddress> unrecalculated_;
  bool typed_arrays_written_ = false;
  // The values were a full recalculation's before `unrecalculated_`.
  bool exact_ = false;
  std::optional<std::vector<model::SheetModel>> sheets_before_;
  std::vector<DroppedUpdate> dropped_;
  bool integrated_ = false;
  // Widths, heights or formats changed: no value depends on them, but values
  // that were not exact are calculated again, as a whole integration would.
  bool looks_ = false;
};

// A decoded update that the plan can show: the plan, after the session's
// own checks (the frozen structure, the sharing rules for every value it
// writes, the charts, the size limits). None: the trial decides.
std::optional<collab::RemoteCellPlan> plan_direct(WorkbookSession& session, const crdt::Update& update);

// What follows a direct integration: a peer's update settles as every
// integrated update does (settle_remote_integration); an adopted document
// leaves that to the adoption, which tells the listeners of the whole.
enum class DirectSettle : uint8_t { kUpdate, kByCaller };

// Integrates the integrable part of a planned update (integrable_part)
// straight into the live document and rewrites its cells in the model; the
// recalculation waits for the ledger's finish.
Result<void, EngineError> integrate_directly(WorkbookSession& session, crdt::Update integrable,
                                             const collab::RemoteCellPlan& plan, CallLedger& ledger,
                                             DirectSettle settle = DirectSettle::kUpdate);

// The trial of an update already decoded and checked against this replica.
Result<RemoteTrial, EngineError> run_trial(const WorkbookSession& session, crdt::Update update,
                                           std::optional<std::span<const uint8_t>> base_state);

// What every integrated peer update leaves: no local history (its steps no
// longer fit the document), and the listeners told of `update`.
void settle_remote_integration(WorkbookSession& session, std::vector<uint8_t> update);

// integrate_remote_update inside a call.
Result<bool, EngineError> integrate_trial(WorkbookSession& session, RemoteTrial trial, CallLedger& ledger);

// The adoption of a peer's document that holds every struct of the live
// one (its bootstrap): it differs from it only by what the peer wrote since,
// which goes straight into the live document when the plan shows all of it,
// so that only the cells it writes are projected and recalculated. False,
// with nothing changed and `update` untouched, when it cannot: the whole
// adoption then takes it.
Result<bool, EngineError> adopt_in_place(WorkbookSession& session, crdt::Update& update, CallLedger& ledger);

// Adoption of a peer's whole document by a replica in its bootstrap state:
// none when the update is no complete workbook document (the normal path
// then takes it). `scanned` is set once the update passed the remote
// limits' scan.
Result<bool, EngineError> adopt_remote_document(WorkbookSession& session, std::span<const uint8_t> update,
                                                const collab::ReplicaState& expected, CallLedger& ledger,
                                                bool& scanned);

}  // namespace cmx::session
