// WorkbookSession: everything the engine keeps about one open workbook, built
// only by opening (open.h) and changed only by the session operations. Also
// the version text, the change listeners and their broadcast.
// Read next: open.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash_tables.h"
#include "collab/operation_writer.h"
#include "formula/graph/engine_state.h"
#include "formula/recalc/recalc.h"
#include "model/grid_metrics.h"
#include "model/workbook.h"
#include "ops/batch.h"
#include "reader/source_package.h"
#include "session/document.h"
#include "session/file_arrays.h"
#include "session/locked.h"
#include "session/pending_queue.h"
#include "session/source_table.h"

namespace cmx::session {

enum class ChangeSource : uint8_t {
  Local = 0,          // a commit made by this session
  Remote = 1,         // an update from a peer, integrated
  Recalculation = 2,  // a recalculation request that changed results
};

struct ChangeEvent {
  std::vector<uint8_t> update;  // empty for a recalculation
  ChangeSource source = ChangeSource::Local;
};

using ChangeCallback = std::function<void(ChangeEvent)>;

// Listener id -> callback, walked in ascending id order.
class ChangeListeners {
 public:
  uint64_t add(ChangeCallback callback);
  void remove(uint64_t id);
  // Whether any callback is registered now.
  bool empty() const;
  // Each callback gets its own copy of the event; none runs under the lock,
  // so a callback may add or remove listeners.
  void notify(ChangeEvent event);

 private:
  struct Registry {
    uint64_t next_id = 1;
    std::map<uint64_t, std::shared_ptr<const ChangeCallback>> callbacks;
  };
  mutable Locked<Registry> registry_;
  // How many callbacks the registry holds, set under its lock: an event
  // nobody listens to takes no lock.
  std::atomic<size_t> count_{0};
};

// Broadcasts `event` to every registered listener.
void notify_change_listeners(ChangeListeners& listeners, ChangeEvent event);

// 32 lowercase hexadecimal digits of a random version-4 UUID: the 13th digit
// is "4", the 17th one of "8", "9", "a", "b".
std::string new_version_id();

// Parsed chart parts of the renderer; the session only empties and drops it.
struct ParsedChart;
using ParsedChartCache = cmx::FlatHashMap<std::string, std::shared_ptr<const ParsedChart>>;
// Package part name -> SHA-256 (lowercase hex) of each part the structured
// export named.
using ExportTextCache = std::map<std::string, std::string>;

// "{drawing}#{anchor index}" -> the chart's anchor, over every sheet.
using PinnedChartAnchors = std::map<std::string, model::ChartAnchor>;
PinnedChartAnchors collect_pinned_chart_anchors(const model::WorkbookModel& workbook);

struct ViewExtent {
  float content_width = 0.0f;
  float content_height = 0.0f;
  uint32_t frozen_rows = 0;
  uint32_t frozen_cols = 0;
  float scroll_x = 0.0f;
  float scroll_y = 0.0f;
  friend bool operator==(const ViewExtent&, const ViewExtent&) = default;
};

struct ViewCache {
  std::vector<std::string> sheet_keys;
  std::vector<std::string> sheet_names;
  uint32_t active_sheet = 0;
  ViewExtent extent;
  model::GridMetrics metrics;
  std::optional<model::CellRange> used_range;
};

// The rows that cell writes reached from generation `since` through
// generation `through`: between the two the model changed only by those
// writes (and formats added to its tables), as the edits that made them
// noted (row_writes.h).
struct RowWrites {
  uint64_t since = 0;
  uint64_t through = 0;
  std::vector<std::pair<uint32_t, uint32_t>> rows;  // (sheet, row)
};

// The measured grid of the sheet rendered last, on the model of generation
// `generation`: a render of a few cells need not measure every row of a big
// sheet again while nothing changed, nor after edits more than the rows they
// wrote. `installs` counts the models put in place whole, which no row list
// describes.
struct RenderedSheetMetrics {
  uint64_t generation = 0;
  uint32_t sheet = 0;
  std::shared_ptr<model::MeasuredGrid> grid;
  RowWrites writes;
  uint64_t installs = 0;
};

// A snapshot of the source record before and after one local edit. Most
// edits leave the record as it was, so the snapshots are shared: a run of
// such edits holds one copy of it beside the live one, not two per edit.
using SharedSources = std::shared_ptr<const SheetSourceTable>;
using SourceSnapshot = std::pair<SharedSources, SharedSources>;

// The formula values are what a full recalculation of the current content
// gives, with no cycle and no cell cut short by the budget; `cells` and
// `bytes` bound what of its shared budget such a recalculation takes. It
// holds while the session's generation is `generation`: recalculating only
// the dependents of an edit then gives exactly a full recalculation's values.
struct ExactCalculation {
  uint64_t generation = 0;
  uint64_t cells = 0;
  uint64_t bytes = 0;
};

// Opaque to this library: staged proposals.
struct ProposalRecord;

// How a deferred write reaches the document: as `set` writes one cell or an
// undo or redo writes its step (straight in, under the write's origin), as
// `set_many` writes its batch in place (untracked, partial projection), or
// as a plain workbook's row, column or sheet edit merges its scratch run
// (untracked, one structure step).
enum class DeferredWriteKind : uint8_t { kSingle, kBatch, kStructure };

// Which road the proposals of a session took: seen on the live cells, or on
// a copy of the workbook. `copy_only` sends them all to the copy, so that a
// test can hold the two side by side.
struct ProposalRoads {
  uint64_t in_place = 0;
  uint64_t copies = 0;
  bool copy_only = false;
};

// A write made before the document was built, with the style sheet its
// style indices refer to (shared by writes that saw the same one).
struct DeferredWrite {
  // Shared with the step that made it where it can be: a bulk write's steps
  // are then held once rather than twice.
  std::shared_ptr<const ops::Batch> batch;
  std::shared_ptr<const model::StyleSheet> styles;
  DeferredWriteKind kind = DeferredWriteKind::kSingle;
  // Whose write a single one is: the user's, or an undo or redo of a step.
  collab::LocalOrigin origin = collab::LocalOrigin::kUser;
};

// A workbook opened without a client id gets its document when something
// first needs it (ensure_document, open.h): until then `authority` is empty
// and the replica id drawn at open waits here, with the local cell writes
// that building the document replays in order (defer_local_write).
// The package bytes a session keeps: its own copy, or bytes its caller lent
// together with whatever keeps them alive and unchanged.
using SourceBytes = std::shared_ptr<const std::string_view>;

struct DeferredDocument {
  std::mutex mutex;
  // The package the document is built from (shared with source_bytes).
  SourceBytes package;
  uint64_t replica_client_id = 0;
  std::vector<DeferredWrite> writes;
  bool built = false;
};

// What the last recalculation did, as callers ask for it: how many cells it
// changed but not which (a recalculation of every formula changes them all,
// and a list of them would be held as long as the workbook), and the cells
// it left on cycles or stopped by the budget.
struct LastCalculation {
  size_t changed = 0;
  std::vector<model::CellAddress> cycles;
  std::vector<model::CellAddress> limited;
};

struct WorkbookSession {
  // Read only after ensure_document (open.h).
  SessionDocument authority;
  std::unique_ptr<DeferredDocument> deferred;
  PendingUpdateQueue pending_updates;
  // Set when the live document changed under the queue (a peer's document
  // adopted, a retry cut short): the next retry tries every entry.
  bool pending_retry_due = false;
  std::optional<ExactCalculation> exact_calculation;
  model::WorkbookModel model;
  // Changed only where note_sources_changed() follows.
  SheetSourceTable sheet_sources;
  // A snapshot known to equal sheet_sources, or null: an edit that leaves
  // the record as it was (a cell's value typed) takes it rather than
  // comparing the record, whose cell maps grow with the workbook.
  SharedSources sources_snapshot;
  std::vector<SourceSnapshot> source_undo;
  std::vector<SourceSnapshot> source_redo;
  ops::LocalHistory local_history;
  std::vector<std::shared_ptr<ProposalRecord>> proposals;
  uint64_t proposal_counter = 0;
  ProposalRoads proposal_roads;
  LastCalculation last_calculation;
  std::string version_id;
  std::optional<ReplicaSnapshot> replica;  // present exactly when collaborative
  std::optional<reader::SourcePackage> source_package;
  FileArrays file_arrays;
  std::unique_ptr<formula::EngineState> engine;
  std::shared_ptr<ChangeListeners> listeners = std::make_shared<ChangeListeners>();
  SourceBytes source_bytes;
  PinnedChartAnchors pinned_charts;
  Locked<std::optional<ViewCache>> view_cache;
  uint64_t generation = 0;
  uint64_t revision = 0;
  Locked<ParsedChartCache> chart_cache;
  Locked<RenderedSheetMetrics> rendered_metrics;
  Locked<ExportTextCache> export_text_cache;
  uint32_t active_sheet = 0;
  bool calculated = false;
  // Every formula result was calculated by the engine since the workbook was
  // opened: a full calculation ran, and every later edit recalculated what
  // it reached.
  bool results_calculated = false;
  // Some formula results were never calculated: the file left cells without
  // one, or asked for a full calculation on load. The first recalculation
  // an edit takes covers every formula, so no value is computed from them.
  bool results_uncalculated = false;
  // An edit unwound (memory ran out) after it reached the model: results may
  // no longer follow from their inputs until every formula is calculated.
  bool results_owed = false;
  // The clock a recalculate() that ran short was given, for the owed
  // results; none for an edit's.
  std::optional<double> owed_now;
  // Set when memory ran out after the current call's step stood, so that
  // the call answers as applied rather than raising (answer_once_stood).
  bool stood_short = false;
  bool retained_refs_moved = false;

  bool collaborative() const { return replica.has_value(); }
};

// "{version_id}-{revision}".
// The live source record as a snapshot: `same` or the last undo step's
// after-snapshot when either holds what it holds, else a copy.
SharedSources snapshot_sources(WorkbookSession& session, const SharedSources& same = nullptr);
// After any change of the live source record.
inline void note_sources_changed(WorkbookSession& session) { session.sources_snapshot.reset(); }
// Records a local edit's undo step: the record before it and the live one.
void push_source_step(WorkbookSession& session, SharedSources before);

std::string session_version(const WorkbookSession& session);

// The sheet at `index`, or SheetOutOfRange with it.
Result<const model::SheetModel*, EngineError> sheet_at_or_error(const WorkbookSession& session, uint32_t index);

}  // namespace cmx::session
