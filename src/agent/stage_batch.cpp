// Staging an agent's batch: the request checked, its steps staged, their operations applied to a frame or a copy.
#include <algorithm>
#include <cstdint>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>

#include "agent/batch.h"
#include "agent/staged_steps.h"
#include "collab/bootstrap.h"
#include "collab/cell_formats.h"
#include "collab/cell_writes.h"
#include "collab/update_scan.h"
#include "collab/undo_history.h"
#include "ops/apply.h"
#include "session/edit_targets.h"
#include "session/looks_as_stored.h"
#include "session/model_copies.h"
#include "session/open.h"
#include "session/range_ops.h"
#include "session/validation.h"

namespace cmx::agent {
namespace {

using model::CellRange;
using model::CellRef;

struct TaggedOp {
  uint32_t step = 0;
  ops::WorkbookOp op;
};

// The sheet and range of each operation of a batch (cell writes and format steps).
std::vector<std::pair<uint32_t, CellRange>> areas_of(const std::vector<TaggedOp>& operations) {
  std::vector<std::pair<uint32_t, CellRange>> areas;
  areas.reserve(operations.size());
  for (const TaggedOp& tagged : operations) {
    std::visit(
        [&](const auto& op) {
          using Op = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<Op, ops::SetCell>) {
            const CellRef at{op.address.cell.row, op.address.cell.col};
            areas.emplace_back(op.address.sheet, CellRange{at, at});
          } else if constexpr (std::is_same_v<Op, ops::SetNumberFormat> || std::is_same_v<Op, ops::PatchStyle>) {
            areas.emplace_back(op.sheet, op.range);
          }
        },
        tagged.op);
  }
  return areas;
}

// The cell writes a batch staged on its frame amounts to: each cell an
// inverse names, once, as the frame holds it now, where it no longer looks as
// the live cell does; the undo entry puts back those cells alone.
FramedCommit framed_commit(const model::WorkbookModel& live, model::WorkbookModel frame, const ops::Batch& inverses,
                           bool untracked) {
  FramedCommit commit;
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> written;
  session::LooksAsStored looks_as_stored(frame.styles, live.styles);
  for (const ops::WorkbookOp& inverse : inverses) {
    const auto& set = std::get<ops::SetCell>(inverse);
    const uint32_t sheet = set.address.sheet;
    const CellRef at{set.address.cell.row, set.address.cell.col};
    if (!written.emplace(sheet, at.row, at.col).second) continue;
    model::SheetCell now = cell_or_empty(stored_cell(frame.sheets[sheet], at.row, at.col));
    const model::SheetCell& before = cell_or_empty(stored_cell(live.sheets[sheet], at.row, at.col));
    if (looks_as_stored(now, before)) continue;
    // A cell whose content stays is restyled: its style alone is written, so
    // that an array's output never becomes content.
    const bool restyle = now.value == before.value && session::same_formula(now, before);
    commit.undo_entry.push_back(ops::SetCell{before, model::CellAddress{sheet, at}, restyle});
    commit.writes.push_back(ops::SetCell{std::move(now), model::CellAddress{sheet, at}, restyle});
  }
  // In the order the batch wrote them, as the undo entry reverses it.
  std::reverse(commit.writes.begin(), commit.writes.end());
  commit.styles = std::move(frame.styles);
  commit.untracked = untracked;
  return commit;
}

// Each step's changed cells without those the commit does not write.
void keep_written(std::vector<std::vector<CellRef>>& changed, const std::vector<StagedStep>& steps,
                  const ops::Batch& writes) {
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> written;
  for (const ops::WorkbookOp& op : writes) {
    const auto& set = std::get<ops::SetCell>(op);
    written.emplace(set.address.sheet, set.address.cell.row, set.address.cell.col);
  }
  for (size_t i = 0; i < changed.size(); ++i) {
    std::erase_if(changed[i],
                  [&](const CellRef& cell) { return !written.contains({steps[i].sheet, cell.row, cell.col}); });
  }
}

// What refuses a request before any step is read: a stale version, too many
// steps, and updates received that are not integrated yet.
std::optional<BatchStop> refuse_request(WorkbookSession& session, const json::EditRequest& request,
                                        const std::string& version) {
  if (request.expect_version != version) {
    return refusal(RefusalCode::StaleVersion, "the workbook changed since the expected version");
  }
  if (request.steps.size() > kMaxBatchSteps) {
    return refusal(RefusalCode::LimitExceeded, "a batch has at most " + std::to_string(kMaxBatchSteps) + " steps");
  }
  if (auto built = session::ensure_document(session); !built) return BatchStop(std::move(built).error());
  // An update waiting in the session's queue was received too, and nothing
  // of it is in the document until its predecessors arrive.
  bool pending = !session.pending_updates.empty();
  if (!pending) {
    auto lock = session.authority.doc->read_lock();
    pending = session.authority.doc->has_pending();
  }
  if (pending) return refusal(RefusalCode::Unsupported, "the workbook holds updates that are not integrated yet");
  return std::nullopt;
}

// The steps' operations, tagged with their step: every cell write first,
// then number formats, then style patches, each in step order.
std::vector<TaggedOp> batch_operations(const StagedBatch& batch) {
  std::vector<TaggedOp> operations;
  for (const StagedStep& step : batch.steps) {
    for (const auto& [cell, record] : step.cells) {
      operations.push_back({step.step_index, ops::SetCell{record, model::CellAddress{step.sheet, cell}}});
    }
  }
  for (const StagedStep& step : batch.steps) {
    if (step.number_format) {
      operations.push_back({step.step_index, ops::SetNumberFormat{step.sheet, step.range, *step.number_format}});
    }
  }
  for (const StagedStep& step : batch.steps) {
    if (step.patch) operations.push_back({step.step_index, ops::PatchStyle{step.sheet, step.range, *step.patch}});
  }
  return operations;
}

// The document's whole state for a scratch replica, within what a batch may
// stage on.
Result<std::vector<uint8_t>, BatchStop> staging_state(const WorkbookSession& session) {
  std::vector<uint8_t> state = collab::encode_document_state(*session.authority.doc);
  if (state.size() <= kMaxStagedStateBytes) return state;
  return unexpected(BatchStop(refusal(RefusalCode::LimitExceeded, "the workbook is too large to stage a batch: " +
                                                                      std::to_string(state.size()) + " bytes")));
}

// Each operation applied to `copy` in order: the steps' changed cells into
// the batch, and the undo entry of them all.
Result<ops::Batch, BatchStop> apply_operations(model::WorkbookModel& copy, const std::vector<TaggedOp>& operations,
                                               StagedBatch& batch) {
  std::vector<std::set<std::pair<uint32_t, uint32_t>>> changed(batch.steps.size());
  session::LooksAsStored looks_as_before(copy.styles, copy.styles);
  std::vector<ops::InverseList> inverses;
  inverses.reserve(operations.size());
  for (const TaggedOp& tagged : operations) {
    const StagedStep& step = batch.steps[tagged.step];
    if (auto valid = session::validate_operation(copy, tagged.op); !valid) {
      return unexpected(BatchStop(valid.error()));
    }
    const size_t formats_before = copy.styles.cell_xfs.size();
    auto applied = ops::apply_op(copy, tagged.op);
    if (!applied) {
      const ops::OpsError& error = applied.error();
      // What the step itself asks amiss comes back as a refusal of that step.
      if (error.kind == ops::OpsErrorKind::NumFmtTableFull || error.kind == ops::OpsErrorKind::InvalidStyle ||
          error.kind == ops::OpsErrorKind::TableHeaderNotRenamable) {
        return unexpected(BatchStop(step_refusal(error.kind == ops::OpsErrorKind::NumFmtTableFull
                                                     ? RefusalCode::LimitExceeded
                                                     : RefusalCode::InvalidStep,
                                                 ops::ops_error_message(error), step.step_index, step.target)));
      }
      return unexpected(BatchStop(EngineError::from_ops(error)));
    }
    for (size_t xf = formats_before; xf < copy.styles.cell_xfs.size(); ++xf) {
      const collab::EncodedCellFormat encoded =
          collab::encode_cell_format(model::resolve_cell_format(copy.styles, static_cast<uint32_t>(xf)));
      if (encoded.text.size() > collab::kMaxCellFormatTextBytes) {
        return unexpected(BatchStop(step_refusal(RefusalCode::LimitExceeded,
                                                 "a resulting cell format exceeds the size a workbook can share",
                                                 step.step_index, step.target)));
      }
    }
    // A format step's cell that looks as it did is no change of that step.
    const bool format_step = !std::holds_alternative<ops::SetCell>(tagged.op);
    for (const ops::WorkbookOp& inverse : applied.value()) {
      if (const auto* set = std::get_if<ops::SetCell>(&inverse)) {
        const CellRef at{set->address.cell.row, set->address.cell.col};
        if (format_step) {
          model::SheetCell now = cell_or_empty(stored_cell(copy.sheets[set->address.sheet], at.row, at.col));
          if (looks_as_before(now, set->cell)) continue;
        }
        changed[tagged.step].emplace(at.row, at.col);
      }
    }
    inverses.push_back(std::move(applied).value());
  }
  for (size_t i = 0; i < changed.size(); ++i) {
    batch.changed[i].clear();
    for (const auto& [row, col] : changed[i]) batch.changed[i].push_back(CellRef{row, col});
  }
  ops::Batch undo_entry;
  for (auto list = inverses.rbegin(); list != inverses.rend(); ++list) {
    for (ops::WorkbookOp& op : *list) undo_entry.push_back(std::move(op));
  }
  return undo_entry;
}

// A batch staged on a copy of the model, prepared as a commit whose update a
// scratch replica of the document (`state`) takes.
Result<void, BatchStop> prepare_on_copy(WorkbookSession& session, const json::EditRequest& request,
                                        std::vector<TaggedOp>& operations, model::WorkbookModel copy,
                                        ops::Batch undo_entry, const std::vector<uint8_t>& state, StagedBatch& batch) {
  session::StagedEdit staged_edit{std::move(copy), std::move(undo_entry)};
  ops::Batch forward;
  forward.reserve(operations.size());
  for (TaggedOp& tagged : operations) forward.push_back(std::move(tagged.op));
  auto prepared = session::prepare_operation_commit(session, std::move(forward), std::move(staged_edit),
                                                    collab::LocalOrigin::kUser,
                                                    request.history == json::HistoryMode::None,
                                                    std::span<const uint8_t>(state));
  if (!prepared) {
    if (prepared.error().kind == session::EngineErrorKind::CollaborationDataTooLarge) {
      return unexpected(
          BatchStop(refusal(RefusalCode::LimitExceeded, session::engine_error_display(prepared.error()))));
    }
    return unexpected(BatchStop(prepared.error()));
  }
  auto replayed = collab::stage_update_untracked(*session.authority.doc, state, prepared->scratch.update);
  if (!replayed) return unexpected(BatchStop(session::from_authority_error(replayed.error())));
  if (!replayed.value()) {
    return unexpected(BatchStop(
        EngineError::collaborative_state("a staged edit batch does not integrate into this replica")));
  }
  batch.commit = std::move(prepared).value();
  return {};
}

}  // namespace

Result<StagedBatch, BatchStop> stage_batch(WorkbookSession& session, const json::EditRequest& request,
                                           bool on_copy) {
  const std::string version = session::session_version(session);
  auto stop = [&](BatchStop out) -> Unexpected<BatchStop> {
    if (auto* refused = std::get_if<AgentRefusal>(&out)) refused->version = version;
    return unexpected(std::move(out));
  };
  if (std::optional<BatchStop> refused = refuse_request(session, request, version)) return stop(std::move(*refused));

  StagedBatch batch;
  batch.version = version;
  batch.keys = agent_sheet_keys(session);
  batch.source = request.source;
  session::CoversBySheet covers(session.model);
  BatchTotals totals;
  for (uint32_t index = 0; index < request.steps.size(); ++index) {
    auto staged = stage_step(session, batch.keys, covers, batch.steps, request.steps[index], index, totals);
    if (!staged) return stop(std::move(staged).error());
    batch.steps.push_back(std::move(staged).value());
  }
  std::vector<TaggedOp> operations = batch_operations(batch);
  batch.changed.resize(batch.steps.size());
  if (operations.empty()) return batch;

  // A batch is staged on the cells it names and written straight into the
  // live workbook and document when applied. A replica's batch whose update
  // might pass the document's limits runs on a copy and a scratch replica
  // instead, whose checks decide it.
  const bool framed = !on_copy;
  std::vector<uint8_t> state;
  if (!framed) {
    auto encoded = staging_state(session);
    if (!encoded) return stop(std::move(encoded).error());
    state = std::move(encoded).value();
  }
  model::WorkbookModel copy = framed ? session::frame_of_areas(session.model, areas_of(operations))
                                     : session::clone_workbook_model(session.model);
  auto staged_entry = apply_operations(copy, operations, batch);
  if (!staged_entry) return stop(std::move(staged_entry).error());
  ops::Batch undo_entry = std::move(staged_entry).value();
  const bool any_change =
      std::any_of(batch.changed.begin(), batch.changed.end(), [](const auto& cells) { return !cells.empty(); });
  if (!any_change) return batch;
  if (auto valid = session::validate_workbook_for_sharing(copy); !valid) return stop(BatchStop(valid.error()));
  if (framed) {
    FramedCommit commit =
        framed_commit(session.model, std::move(copy), undo_entry, request.history == json::HistoryMode::None);
    keep_written(batch.changed, batch.steps, commit.writes);
    if (commit.writes.empty()) return batch;
    if (!session.collaborative() ||
        (session::live_structure_frozen(session) &&
         collab::cell_write_fits(session.authority, commit.writes, commit.styles, collab::kMaxCollaborationBytes,
                                 collab::kMaxStateVectorEntries))) {
      batch.framed = std::move(commit);
      return batch;
    }
    // The scratch replica decides what the direct write cannot show it may take.
    auto encoded = staging_state(session);
    if (!encoded) return stop(std::move(encoded).error());
    state = std::move(encoded).value();
    copy = session::clone_workbook_model(session.model);
    auto again = apply_operations(copy, operations, batch);
    if (!again) return stop(std::move(again).error());
    undo_entry = std::move(again).value();
  }
  if (auto prepared = prepare_on_copy(session, request, operations, std::move(copy), std::move(undo_entry), state,
                                      batch);
      !prepared) {
    return stop(std::move(prepared).error());
  }
  return batch;
}

}  // namespace cmx::agent
