// Building the session's collaborative document from an opened workbook, and the limits a replica's state keeps.
#include "session/document.h"

#include <string>

#include "collab/bootstrap.h"
#include "collab/bootstrap_blocks.h"
#include "collab/bootstrap_projection.h"
#include "collab/cell_writes.h"
#include "collab/hydration.h"
#include "collab/update_scan.h"
#include "session/model_copies.h"

namespace cmx::session {

std::vector<std::string> sheet_key_list(size_t count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (size_t idx = 0; idx < count; ++idx) keys.push_back("sheet:" + std::to_string(idx));
  return keys;
}

EngineError from_authority_error(const collab::AuthorityError& error) {
  switch (error.kind) {
    case collab::AuthorityError::Kind::kClientIdConflict:
      return EngineError::with_numbers(EngineErrorKind::ClientIdConflict, error.client_id);
    case collab::AuthorityError::Kind::kInvalidStateVector:
      return EngineError::with_text(EngineErrorKind::InvalidStateVector, error.text);
    case collab::AuthorityError::Kind::kInvalidUpdate:
      return EngineError::with_text(EngineErrorKind::InvalidUpdate, error.text);
    case collab::AuthorityError::Kind::kCollaborativeState:
      return EngineError::collaborative_state(error.text);
  }
  return EngineError::collaborative_state(error.text);
}

std::vector<collab::DeclaredDimensions> declared_dimensions(const std::vector<reader::SourceDimensions>& declared) {
  std::vector<collab::DeclaredDimensions> dimensions;
  dimensions.reserve(declared.size());
  for (const reader::SourceDimensions& sheet : declared) {
    dimensions.push_back({collab::DimensionMap(sheet.column_widths.begin(), sheet.column_widths.end()),
                          collab::DimensionMap(sheet.row_heights.begin(), sheet.row_heights.end())});
  }
  return dimensions;
}

namespace {

// The limits a collaborative replica's state must keep. The length found
// becomes the state's bound, which later edits and peers' updates raise.
// `measured`: the length, found before the document was built.
Result<void, EngineError> check_collaborative_state(collab::Authority& authority,
                                                    std::optional<uint64_t> measured = std::nullopt) {
  const uint64_t state_bytes = measured ? *measured : collab::encode_document_state(*authority.doc).size();
  collab::note_state_size(authority, state_bytes);
  if (state_bytes > kMaxCollaborationBytes) {
    return unexpected(
        EngineError::with_numbers(EngineErrorKind::CollaborationDataTooLarge, state_bytes, kMaxCollaborationBytes));
  }
  const size_t entries = collab::state_vector_entry_count(authority);
  if (entries > collab::kMaxStateVectorEntries) {
    return unexpected(EngineError::collaborative_state(collab::state_vector_limit_message(entries)));
  }
  return {};
}

// From this many cells on, the state a collaborative open would encode is
// measured before the document is built: a few kilobytes of repeated cells
// make a document far beyond the cap, and building it first costs gigabytes.
// Below it the document costs little, and the state is measured once built.
inline constexpr uint64_t kMeasuredStateFromCells = 65536;

uint64_t stored_cell_count(const model::WorkbookModel& workbook) {
  uint64_t cells = 0;
  for (const model::SheetModel& sheet : workbook.sheets) cells += sheet.cells.size();
  return cells;
}

// Refuses a collaborative open whose state would pass the cap, before the
// document is built. Returns the length measured, if it was.
Result<std::optional<uint64_t>, EngineError> charge_state_before_building(const model::WorkbookModel& workbook,
                                                                          const collab::AuthoredBase& base) {
  if (stored_cell_count(workbook) < kMeasuredStateFromCells) return std::optional<uint64_t>();
  // None: hydration refuses the workbook and the encoded route says why.
  const std::optional<uint64_t> bytes = collab::bootstrap_state_bytes(workbook, base);
  if (bytes && *bytes > kMaxCollaborationBytes) {
    return unexpected(EngineError::with_numbers(EngineErrorKind::CollaborationDataTooLarge, *bytes,
                                                kMaxCollaborationBytes));
  }
  return bytes;
}

}  // namespace

Result<OpenedDocument, EngineError> open_document(const model::WorkbookModel& workbook,
                                                  const std::vector<reader::SourceDimensions>& declared,
                                                  const std::optional<model::StyleSheet>& declared_styles,
                                                  std::optional<uint64_t> client_id) {
  auto opened = collab::open_replica(workbook, declared_dimensions(declared), declared_styles, client_id);
  if (!opened) return unexpected(from_authority_error(opened.error()));
  collab::OpenedReplica& replica = opened.value();
  if (client_id) CMX_TRY(check_collaborative_state(replica.authority));
  OpenedDocument out;
  out.authority = std::move(replica.authority);
  out.projected = std::move(replica.projection.model);
  if (client_id) out.replica = std::move(replica.projection.replica);
  return out;
}

Result<OpenedDocument, EngineError> open_collaborative_document(model::WorkbookModel& workbook,
                                                                const std::vector<reader::SourceDimensions>& declared,
                                                                const std::optional<model::StyleSheet>& declared_styles,
                                                                uint64_t client_id) {
  auto base = collab::shared_base(workbook, declared_dimensions(declared), declared_styles);
  if (!base) return unexpected(from_authority_error(base.error()));
  std::optional<uint64_t> measured;
  if (client_id != (*base)->bootstrap_client_id) {
    CMX_ASSIGN_OR_RETURN(measured, charge_state_before_building(workbook, **base));
  }
  auto opened = collab::open_replica_direct(workbook, std::move(*base), client_id);
  if (!opened) return unexpected(from_authority_error(opened.error()));
  OpenedDocument out;
  out.authority = std::move(opened.value());
  // A workbook the computed projection cannot vouch for is decoded, which
  // gives the decoder's error.
  if (collab::project_bootstrap_in_place(workbook)) {
    CMX_TRY(check_collaborative_state(out.authority, measured));
    auto replica = collab::bootstrap_replica_state(*out.authority.doc, workbook);
    if (!replica) return unexpected(EngineError::collaborative_state(std::move(replica).error()));
    out.projected = std::move(workbook);
    out.replica = std::move(*replica);
    return out;
  }
  auto projection = collab::decode_document(out.authority, /*strict=*/true);
  if (!projection) return unexpected(EngineError::collaborative_state(std::move(projection).error()));
  CMX_TRY(check_collaborative_state(out.authority, measured));
  out.projected = std::move(projection->model);
  out.replica = std::move(projection->replica);
  copy_sheets_for_staging(workbook.sheets, out.projected.sheets);
  return out;
}

}  // namespace cmx::session
