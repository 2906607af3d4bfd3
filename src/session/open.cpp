// Opening a workbook session from package bytes: read, bootstrap the document and views, or one EngineError.
#include "session/open.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <variant>

#include "base/hash_tables.h"
#include "base/room_for_one.h"
#include "collab/bootstrap_projection.h"
#include "collab/cell_reading.h"
#include "collab/cell_writes.h"
#include "collab/hydration.h"
#include "collab/local_operations.h"
#include "collab/undo_history.h"
#include "formula/graph/fill_texts.h"
#include "formula/recalc/stale_results.h"
#include "opc/attribute_pair.h"
#include "opc/package_archive.h"
#include "ops/cell_blocks.h"
#include "reader/source_package.h"
#include "reader/source_queries.h"
#include "session/document.h"
#include "session/local_commit.h"
#include "session/model_copies.h"
#include "session/validation.h"

namespace cmx::session {
namespace {

// Whether the package is read for the first time, or read again by a session
// that opened it.
enum class Reading : uint8_t { kFirst, kAgain };

// The archive step's error. Bytes that opened once can fail again only for
// want of memory, which the ZIP reader reports as a value: read again, that
// is the allocation failure it stands for.
EngineError package_failure(const opc::PackageError& error, Reading reading) {
  if (reading == Reading::kAgain && error.out_of_memory) throw std::bad_alloc();
  return EngineError::from_package(error);
}

// Steps shared by opening and by a deferred document: the archive, its part
// names and the workbook.
Result<reader::OpenedPackage, EngineError> read_workbook(std::string_view data, const reader::ReadOptions& options,
                                                         Reading reading) {
  // A lean record keeps no worksheet bytes, so big ones need never be held.
  const opc::ArchiveOptions archive{.seal_worksheets_from = options.lean ? opc::kSealWorksheetsFrom : 0,
                                     .seal_from = options.keep_sealed || options.keep_sealed_binaries
                                                      ? opc::kSealPartsFrom
                                                      : 0};
  auto parts = opc::read_package_archive(data, archive);
  if (!parts) return unexpected(package_failure(parts.error(), reading));
  std::vector<std::shared_ptr<opc::SealedPart>> sealed;
  for (const opc::PackagePart& part : parts.value()) {
    if (part.sealed) sealed.push_back(part.sealed);
  }
  // A broken sealed entry is the error reading the archive whole reports,
  // before anything the parts' contents lead to.
  auto broken = [&]() -> std::optional<EngineError> {
    if (std::optional<opc::PackageError> error = opc::first_sealed_failure(sealed)) {
      return package_failure(*error, reading);
    }
    return std::nullopt;
  };
  {
    cmx::FlatHashSet<std::string_view> names;
    for (const opc::PackagePart& part : parts.value()) {
      if (!names.insert(part.name).second) {
        if (std::optional<EngineError> error = broken()) return unexpected(std::move(*error));
        return unexpected(EngineError::with_text(EngineErrorKind::DuplicatePart, part.name));
      }
    }
  }
  std::optional<opc::PackageError> foreign = opc::open_document_package(parts.value());
  if (!foreign) foreign = opc::other_office_package(parts.value());
  if (foreign) {
    if (std::optional<EngineError> error = broken()) return unexpected(std::move(*error));
    return unexpected(EngineError::from_package(*foreign));
  }
  auto opened = reader::open_source_package(std::move(parts.value()), options);
  if (std::optional<EngineError> error = broken()) return unexpected(std::move(*error));
  if (!opened) return unexpected(EngineError::from_spreadsheet(std::move(opened.error())));
  return std::move(opened.value());
}

// The session keeps the bytes it read, so media need never be inflated.
constexpr reader::ReadOptions kLeanRecord{.threads = 0, .lean = true, .keep_sealed_binaries = true};

// A write replayed into the document interns the cell's format into the
// style sheet the document projects, which holds no more formats than the
// session's own; below this many, no table of it can be full.
constexpr size_t kDeferredStyleRecords = 60000;

// The write `set`, `set_many`, a structure edit, an accepted proposal, an undo
// or a redo would have made at once.
Result<void, EngineError> replay_write(collab::Authority& authority, const DeferredWrite& write) {
  collab::LocalWriteOptions options;
  // Nobody listened when the write was kept: its bytes go nowhere.
  options.encode_update = false;
  if (write.kind == DeferredWriteKind::kStructure) {
    options.transaction_origin = collab::kUntrackedOrigin;
  } else if (write.kind == DeferredWriteKind::kBatch) {
    options.transaction_origin = collab::kUntrackedOrigin;
    options.partial_only = true;
  } else {
    options.transaction_origin = collab::local_origin_text(write.origin);
  }
  const crdt::ScopedObserver keeper(*authority.doc, collab::keep_deleted_content);
  // The document takes a block of cells as the cell writes it amounts to.
  std::optional<ops::Batch> cells;
  if (ops::holds_cell_block(*write.batch)) cells = ops::expand_cell_blocks(*write.batch, nullptr);
  auto written =
      collab::apply_local_operation(authority, cells ? *cells : *write.batch, write.origin, *write.styles, options);
  if (!written) return unexpected(from_authority_error(written.error()));
  // Cell writes into a document built from a workbook the projection vouched
  // for always read their cells partially.
  if (!written->written) return unexpected(EngineError::collaborative_state("a kept cell write did not replay"));
  return {};
}

bool styles_far_from_limits(const model::StyleSheet& styles) {
  for (const size_t size : {styles.fonts.size(), styles.fills.size(), styles.borders.size(), styles.cell_xfs.size(),
                            styles.num_fmts.size()}) {
    if (size >= kDeferredStyleRecords) return false;
  }
  return true;
}

// Whether `kept` is still the session's style sheet. Typing only appends
// formats, so equal tables of the same lengths show it.
bool same_style_sheet(const model::StyleSheet& kept, const model::StyleSheet& now) {
  return kept.fonts.size() == now.fonts.size() && kept.fills.size() == now.fills.size() &&
         kept.borders.size() == now.borders.size() && kept.cell_xfs == now.cell_xfs &&
         kept.num_fmts == now.num_fmts && kept.theme == now.theme && kept.indexed_colors == now.indexed_colors &&
         kept.first_format_is_plain == now.first_format_is_plain;
}

}  // namespace

namespace {

// The bytes `keeper` holds, else a copy of them.
SourceBytes keep_source_bytes(std::string_view data, std::shared_ptr<const void> keeper) {
  if (keeper) {
    auto lent = std::make_shared<std::pair<std::shared_ptr<const void>, std::string_view>>(std::move(keeper), data);
    return SourceBytes(lent, &lent->second);
  }
  auto owned = std::make_shared<std::pair<std::string, std::string_view>>(std::string(data), std::string_view());
  owned->second = owned->first;
  return SourceBytes(owned, &owned->second);
}

Result<std::unique_ptr<WorkbookSession>, EngineError> bootstrap_kept(SourceBytes source_bytes, bool keep_cached,
                                                                     std::optional<uint64_t> client_id,
                                                                     DocumentTiming timing);

}  // namespace

Result<std::unique_ptr<WorkbookSession>, EngineError> bootstrap_session(std::string_view data, bool keep_cached,
                                                                        std::optional<uint64_t> client_id) {
  return bootstrap_session(data, keep_cached, client_id, DocumentTiming::kDeferred);
}

Result<std::unique_ptr<WorkbookSession>, EngineError> bootstrap_session(std::string_view data, bool keep_cached,
                                                                        std::optional<uint64_t> client_id,
                                                                        DocumentTiming timing) {
  return bootstrap_kept(keep_source_bytes(data, nullptr), keep_cached, client_id, timing);
}

Result<std::unique_ptr<WorkbookSession>, EngineError> bootstrap_session(std::string_view data,
                                                                        std::shared_ptr<const void> keeper,
                                                                        bool keep_cached,
                                                                        std::optional<uint64_t> client_id) {
  return bootstrap_kept(keep_source_bytes(data, std::move(keeper)), keep_cached, client_id, DocumentTiming::kDeferred);
}

namespace {

// A file that asks for a full calculation on load and marks the cells owed
// one, as our saves do: only those and their readers are owed it.
bool names_owed_cells(const reader::SourcePackage& source) {
  if (!reader::asks_full_calculation(source)) return false;
  return std::any_of(source.sheets.begin(), source.sheets.end(), [](const reader::SourceSheet& sheet) {
    return !sheet.cell_notes.calculation_marked_cells.empty();
  });
}

// Formula cells without a result, or a workbook whose results are
// placeholders (its writer asked for a full calculation on load and named no
// cell owed one).
bool results_left_uncalculated(const model::WorkbookModel& model, const reader::SourcePackage& source) {
  if (model.placeholder_results) return true;
  if (names_owed_cells(source)) return false;
  return std::any_of(source.sheets.begin(), source.sheets.end(), [](const reader::SourceSheet& sheet) {
    return !sheet.cell_notes.uncached_formula_cells.empty();
  });
}

// The owed cells of such a file go into the engine's stale set, so that an
// edit recalculates what it reaches and a save marks them again: a marked
// cell without a result (or any formula the file left without one) as one
// owed a calculation, a marked cell with its result as one kept unchecked.
void seed_file_owed_cells(formula::EngineState& engine, const model::WorkbookModel& model,
                          const reader::SourcePackage& source) {
  std::vector<formula::CellKey> left;
  std::vector<formula::CellKey> kept;
  const size_t sheets = std::min(model.sheets.size(), source.sheets.size());
  for (uint32_t index = 0; index < sheets; ++index) {
    const model::CellMap& cells = model.sheets[index].cells;
    const reader::CellTextNotes& notes = source.sheets[index].cell_notes;
    for (const model::CellKey& key : notes.calculation_marked_cells) {
      const auto found = cells.find(key);
      if (found == cells.end() || !found->second.formula) continue;
      (found->second.value.is_empty() ? left : kept).push_back(formula::CellKey{index, key.row, key.col});
    }
    for (const model::CellKey& key : notes.uncached_formula_cells) {
      left.push_back(formula::CellKey{index, key.row, key.col});
    }
  }
  formula::seed_owed_cells(engine, left, kept);
}

// The document holds no array's values past its anchor: the projection
// takes the ones the file cached, as a plain open shows them.
void carry_file_array_outputs(const model::WorkbookModel& file, model::WorkbookModel& projected) {
  carry_array_outputs(file, projected, [](uint32_t, model::CellKey) { return false; });
}

Result<std::unique_ptr<WorkbookSession>, EngineError> bootstrap_kept(SourceBytes source_bytes, bool keep_cached,
                                                                     std::optional<uint64_t> client_id,
                                                                     DocumentTiming timing) {
  // Parts left sealed borrow these bytes, which the session keeps.
  CMX_ASSIGN_OR_RETURN(reader::OpenedPackage package, read_workbook(*source_bytes, kLeanRecord, Reading::kFirst));
  if (auto valid = validate_workbook_for_sharing(package.model); !valid) return unexpected(std::move(valid.error()));
  CMX_TRY(validate_cell_format_sizes(package.model.styles));
  // The reader records a source package for everything it opens, so the rule
  // that charts need one cannot fail here; saving applies it.
  const uint32_t sheet_count = static_cast<uint32_t>(package.model.sheets.size());
  const uint32_t active_sheet = package.active_tab < sheet_count ? package.active_tab : 0;
  if (client_id && *client_id > kMaxClientId) {
    return unexpected(EngineError::with_numbers(EngineErrorKind::InvalidClientId, *client_id, kMaxClientId));
  }

  auto session = std::make_unique<WorkbookSession>();
  for (model::SheetModel& sheet : package.model.sheets) {
    for (const auto& [anchor, range] : sheet.array_ranges) sheet.stored_array_ranges.insert_or_assign(anchor, range);
  }
  // Without a client id nothing but the model is needed yet. A workbook that
  // the projection computed in place cannot vouch for takes the round trip,
  // which gives the error the document would raise.
  // The projection in place changes no cell but its style, which it keeps
  // within the projected style sheet: the cells checked above stay valid.
  SharingCells projected_cells = SharingCells::kCheck;
  const bool in_place =
      !client_id && timing == DocumentTiming::kDeferred && collab::project_bootstrap_in_place(package.model);
  // The texts their fills render are dropped once the projection has read
  // them, and before the file's arrays share them: a text still shared
  // stays held.
  if (in_place) {
    formula::drop_fill_texts(package.model.sheets);
  }
  session->file_arrays = file_arrays_of(package.model);
  if (in_place) {
    projected_cells = SharingCells::kKnownValid;
    session->deferred = std::make_unique<DeferredDocument>();
    session->deferred->replica_client_id = crdt::Doc::random_client_id();
    session->model = std::move(package.model);
  } else if (client_id && timing == DocumentTiming::kDeferred) {
    auto document =
        open_collaborative_document(package.model, package.source_dimensions, package.style_copy, *client_id);
    if (!document) return unexpected(std::move(document.error()));
    copy_sheets_for_staging(package.model.sheets, document->projected.sheets);
    carry_file_array_outputs(package.model, document->projected);
    session->replica = std::move(document->replica);
    session->authority = std::move(document->authority);
    session->model = std::move(document->projected);
  } else {
    auto document = open_document(package.model, package.source_dimensions, package.style_copy, client_id);
    if (!document) return unexpected(std::move(document.error()));
    OpenedDocument& built = document.value();
    copy_sheets_for_staging(package.model.sheets, built.projected.sheets);
    carry_file_array_outputs(package.model, built.projected);
    session->replica = std::move(built.replica);
    session->authority = std::move(built.authority);
    session->model = std::move(built.projected);
  }
  if (auto valid = validate_workbook_for_sharing(session->model, projected_cells); !valid) {
    return unexpected(std::move(valid.error()));
  }

  if (session->replica) {
    // Every peer update and typed cell reads the format catalog: decoded
    // now, so that the first costs what the later ones do.
    auto lock = session->authority.doc->read_lock();
    (void)collab::memo_catalog(session->authority);
  }
  // A projection copied from the document holds texts of its own.
  if (!in_place) {
    formula::drop_fill_texts(session->model.sheets);
  }
  session->pinned_charts = collect_pinned_chart_anchors(session->model);
  if (keep_cached) {
    session->engine = formula::rebuild_graph(session->model);
    if (names_owed_cells(package.source)) seed_file_owed_cells(*session->engine, session->model, package.source);
  }
  session->sheet_sources = build_sheet_sources(&package.source, session->model.sheets.size());
  note_sources_changed(*session);
  session->version_id = new_version_id();
  session->results_uncalculated = results_left_uncalculated(session->model, package.source);
  session->source_package = std::move(package.source);
  session->source_bytes = std::move(source_bytes);
  if (session->deferred) session->deferred->package = session->source_bytes;
  session->active_sheet = active_sheet;
  return session;
}

}  // namespace

Result<void, EngineError> ensure_document(const WorkbookSession& session) {
  DeferredDocument* deferred = session.deferred.get();
  if (deferred == nullptr) return {};
  std::lock_guard lock(deferred->mutex);
  if (deferred->built) return {};
  // The same bytes read the same workbook, which opening already saw through
  // every check; what fails now leaves the session as it was, to try again.
  CMX_ASSIGN_OR_RETURN(reader::OpenedPackage package, read_workbook(*deferred->package, kLeanRecord, Reading::kAgain));
  auto authority = collab::open_unprojected_replica(package.model, declared_dimensions(package.source_dimensions),
                                                    package.style_copy, deferred->replica_client_id);
  if (!authority) return unexpected(from_authority_error(authority.error()));
  for (const DeferredWrite& write : deferred->writes) CMX_TRY(replay_write(*authority, write));
  // Sessions are made only by opening, never const: the document is the one
  // field a shared reader may fill in, under the mutex.
  const_cast<WorkbookSession&>(session).authority = std::move(*authority);
  deferred->built = true;
  deferred->writes.clear();
  deferred->writes.shrink_to_fit();
  return {};
}

namespace {

// `keep` gives what the list holds, made only once the write is sure to be kept.
template <typename Keep>
bool defer_write(WorkbookSession& session, const ops::Batch& batch, const Keep& keep, const model::StyleSheet& styles,
                 DeferredWriteKind kind, collab::LocalOrigin origin) {
  DeferredDocument* deferred = session.deferred.get();
  if (deferred == nullptr || batch.empty()) return false;
  // An undo or redo writes its step straight into the document, as it would
  // at once: whatever the step holds, as long as the write cannot be refused.
  const bool history_step = origin == collab::LocalOrigin::kUndo || origin == collab::LocalOrigin::kRedo;
  const bool blocks = std::all_of(batch.begin(), batch.end(), [](const ops::WorkbookOp& op) {
    return std::holds_alternative<ops::SetCellBlock>(op);
  });
  // A structure step waits whatever it holds: a sheet added, removed or
  // renamed too, since the document checks no more of it than the model has
  // (the sheet's place in the order), so its replay cannot be refused, and
  // building the document for it would make adding a sheet cost what the
  // workbook holds.
  if (kind != DeferredWriteKind::kStructure && !history_step && !blocks && !collab::only_entry_writes(batch)) {
    return false;
  }
  if (!session.listeners->empty() || !styles_far_from_limits(styles)) return false;
  std::lock_guard lock(deferred->mutex);
  if (deferred->built) return false;
  std::shared_ptr<const model::StyleSheet> kept;
  if (!deferred->writes.empty() && same_style_sheet(*deferred->writes.back().styles, styles)) {
    kept = deferred->writes.back().styles;
  } else {
    kept = std::make_shared<const model::StyleSheet>(styles);
  }
  // Room first, so that nothing fails once `keep` has taken the batch.
  base::room_for_one(deferred->writes);
  deferred->writes.push_back(DeferredWrite{keep(), std::move(kept), kind, origin});
  return true;
}

}  // namespace

bool defer_local_write(WorkbookSession& session, const ops::Batch& batch, const model::StyleSheet& styles,
                       DeferredWriteKind kind, collab::LocalOrigin origin) {
  return defer_write(session, batch, [&] { return std::make_shared<const ops::Batch>(batch); }, styles, kind, origin);
}

bool defer_local_write(WorkbookSession& session, std::shared_ptr<const ops::Batch> batch,
                       const model::StyleSheet& styles, DeferredWriteKind kind, collab::LocalOrigin origin) {
  return defer_write(session, *batch, [&] { return std::move(batch); }, styles, kind, origin);
}

void withdraw_last_deferred_write(WorkbookSession& session) noexcept {
  DeferredDocument* deferred = session.deferred.get();
  if (deferred == nullptr) return;
  std::lock_guard lock(deferred->mutex);
  if (!deferred->writes.empty()) deferred->writes.pop_back();
}

Result<reader::SourcePackage, EngineError> complete_source_package(const WorkbookSession& session) {
  if (!session.source_bytes) fail_invariant("a session with a source package keeps its bytes");
  // The session keeps the bytes, so what the save leaves untouched need
  // never be inflated: it is copied raw.
  CMX_ASSIGN_OR_RETURN(reader::OpenedPackage package,
                       read_workbook(*session.source_bytes, reader::ReadOptions{.keep_sealed = true, .for_one_save = true}, Reading::kAgain));
  return std::move(package.source);
}

}  // namespace cmx::session
