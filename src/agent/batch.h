// Agent batches: staged on the cells they name, or, for a replica's batch
// the direct write may not take, on a copy of the model and a scratch
// replica of the document; then either described (validation) or committed
// (apply).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/targets.h"
#include "json/edit_request.h"
#include "model/style_patch.h"
#include "session/local_commit.h"

namespace cmx::agent {

inline constexpr size_t kMaxBatchSteps = 128;
inline constexpr uint64_t kMaxBatchCells = 100000;
inline constexpr uint64_t kMaxBatchTextUnits = 1048576;
inline constexpr size_t kMaxStagedStateBytes = 268435456;

struct StagedStep {
  std::vector<std::pair<model::CellRef, model::SheetCell>> cells;  // row-major
  std::optional<model::NumberFormatMutation> number_format;
  std::optional<model::StylePatch> patch;  // only with at least one style field
  json::RangeTarget target;                // canonical
  std::vector<model::StylePatchField> style_fields;
  bool writes_content = false;
  bool writes_number_format = false;
  uint32_t sheet = 0;
  model::CellRange range;
  uint32_t step_index = 0;
};

// A batch staged on the frame of the cells it names: the
// cell writes it amounts to (the final record of each changed cell), the
// style sheet they index, and the undo entry of the batch's own steps.
struct FramedCommit {
  ops::Batch writes;
  ops::Batch undo_entry;
  model::StyleSheet styles;
  bool untracked = false;  // no undo step
};

struct StagedBatch {
  std::string version;
  SheetKeys keys;
  std::vector<StagedStep> steps;
  std::vector<std::vector<model::CellRef>> changed;  // per step, row then column
  std::optional<session::PreparedCommit> commit;  // on a copy and a scratch replica
  std::optional<FramedCommit> framed;              // on the frame
  bool would_apply() const { return commit.has_value() || framed.has_value(); }
  json::EditSource source = json::EditSource::Host;
};

// Why a batch goes no further: a refusal to answer or an error to raise.
using BatchStop = std::variant<AgentRefusal, EngineError>;

// `on_copy`: a replica's batch runs on a copy and a scratch replica even
// when the direct write could take it (the road when that write declined).
Result<StagedBatch, BatchStop> stage_batch(WorkbookSession& session, const json::EditRequest& request,
                                           bool on_copy = false);

// The answer texts of the two batch methods; the request cap included.
Result<std::string, EngineError> run_validate_edits_request(WorkbookSession& session, std::string_view request);

// Called just before a batch is written with the answer it gives should
// memory run short once it stands (applied, its calculation cut short), so
// that a caller can make what it hands on ahead; it may throw std::bad_alloc,
// which leaves everything as it was.
using BeforeWrite = std::function<void(std::string_view owed_answer)>;

// Raises only what changed nothing: memory running short once the batch
// stands answers the batch applied, with no cells listed and `truncated`.
Result<std::string, EngineError> run_apply_edits_request(WorkbookSession& session, std::string_view request);
// The same, calling `before_write` first.
Result<std::string, EngineError> run_apply_edits_request_before_write(WorkbookSession& session,
                                                                      std::string_view request,
                                                                      const BeforeWrite& before_write);

}  // namespace cmx::agent
