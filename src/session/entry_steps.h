// Range operations of widths, heights, merges, frozen panes and hyperlinks
// on a workbook that is not collaborative, committed without a copy of the
// model: staged on the live sheet parts (sheet_parts_in_place.h), written
// into the document entry by entry (or kept for it until it is built),
// recalculated without rebuilding the graph when the results were exact. Read range_ops.cpp for the road it
// shortens.
#pragma once

#include <optional>

#include "base/result.h"
#include "collab/local_operations.h"
#include "ops/batch.h"
#include "session/error.h"
#include "session/local_commit.h"
#include "session/session.h"

namespace cmx::session {

// Writes `steps` into the built document of a workbook that is not
// collaborative, keeping what it overwrites. When memory runs out after the
// write reached the document, `inverse` is written back (untracked, outside
// the structure history) before the error goes on, so that the document
// holds again what the model is put back to.
Result<collab::LocalWrite, collab::AuthorityError> write_entries_or_put_back(WorkbookSession& session,
                                                                             const ops::Batch& steps,
                                                                             const ops::Batch& inverse,
                                                                             collab::LocalOrigin origin,
                                                                             const collab::LocalWriteOptions& options);

// What apply_range_operation does with such a batch, with the same checks,
// refusals, report, undo step and document; none when the batch holds
// another kind of step or the session is collaborative (nothing has changed
// then, and the whole road decides).
Result<std::optional<EditReport>, EngineError> apply_entry_steps(WorkbookSession& session,
                                                                 const ops::Batch& operations,
                                                                 std::optional<double> now_serial);

}  // namespace cmx::session
