// Opening: the only constructor of a WorkbookSession. Package bytes become a
// complete session or one EngineError, never anything half-built.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "session/error.h"
#include "session/session.h"

namespace cmx::session {

// Reads the archive (Package), refuses a repeated part name (DuplicatePart),
// reads the workbook (Spreadsheet), validates it, checks the client
// identifier (InvalidClientId above 2^53 - 1), builds and projects the
// collaborative document, validates the projection and assembles the
// session. `keep_cached` builds the dependency graph now and keeps the cached
// formula values; otherwise the caller recalculates. A given `client_id`
// makes the session collaborative.
Result<std::unique_ptr<WorkbookSession>, EngineError> bootstrap_session(std::string_view data, bool keep_cached,
                                                                        std::optional<uint64_t> client_id);

// How a session gets its document. kDeferred: a workbook without a client id
// gets it when something first needs it (the model is then the bootstrap's
// projection computed from the workbook itself), a collaborative one at once,
// its replica hydrated straight from the workbook. kEager: at once, through
// the whole round trip of the encoded bootstrap, kept for the tests that
// compare the two. Both give the same session.
enum class DocumentTiming : uint8_t { kDeferred, kEager };
Result<std::unique_ptr<WorkbookSession>, EngineError> bootstrap_session(std::string_view data, bool keep_cached,
                                                                        std::optional<uint64_t> client_id,
                                                                        DocumentTiming timing);

// The first form keeping `data` itself rather than a copy of it: `keeper`
// holds those bytes alive and unchanged for as long as anything holds it
// (a large package need not be held twice). A null keeper copies.
Result<std::unique_ptr<WorkbookSession>, EngineError> bootstrap_session(std::string_view data,
                                                                        std::shared_ptr<const void> keeper,
                                                                        bool keep_cached,
                                                                        std::optional<uint64_t> client_id);

// Builds the document of a session whose document was deferred, from the
// package bytes it keeps, exactly as opening would have; does nothing when
// the session has one. Every reader and writer of `session.authority` calls
// it first. Safe under shared access: one caller builds, the others wait.
// Reading the bytes again fails only for want of memory (std::bad_alloc);
// anything else that fails is returned as opening would have. Either way
// the session stays without a document and a later call tries again.
Result<void, EngineError> ensure_document(const WorkbookSession& session);

// Keeps a local batch of cell writes, an undo or redo step, or a tracked
// batch as kStructure (style indices into `styles`), for ensure_document to
// replay, where the document has not been built and building it can wait:
// nobody listens for the update the write would give, and the write cannot
// fail once replayed (the style tables stay far from their limits). True
// when kept; the caller then changes only the model.
// Replayed writes give the document, its bytes and everything read from it
// exactly as writing them at once would have.
bool defer_local_write(WorkbookSession& session, const ops::Batch& batch, const model::StyleSheet& styles,
                       DeferredWriteKind kind, collab::LocalOrigin origin = collab::LocalOrigin::kUser);
// The same, keeping `batch` itself instead of a copy; the caller must not
// change it afterwards.
bool defer_local_write(WorkbookSession& session, std::shared_ptr<const ops::Batch> batch,
                       const model::StyleSheet& styles, DeferredWriteKind kind,
                       collab::LocalOrigin origin = collab::LocalOrigin::kUser);
// Takes back the write defer_local_write kept last, for a caller whose
// model then ran short of memory before it took the write: the document
// must not take what the model never held.
void withdraw_last_deferred_write(WorkbookSession& session) noexcept;

// The session keeps a lean record of its source package (reader::ReadOptions
// ::lean); a save reads the package bytes again for the complete one, whose
// parts may lie in those bytes until read (reader::ReadOptions::keep_sealed).
// As for ensure_document, that fails only for want of memory (std::bad_alloc)
// or with the error opening would have given.
Result<reader::SourcePackage, EngineError> complete_source_package(const WorkbookSession& session);

}  // namespace cmx::session
