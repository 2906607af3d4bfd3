// Recalculation requests: a full recalculation of the workbook with the
// session's bookkeeping, and the change detection that moves the revision.
#pragma once

#include <optional>
#include <vector>

#include "formula/recalc/recalc.h"
#include "ops/batch.h"
#include "session/session.h"

namespace cmx::session {

// generation + 1, and the chart cache emptied.
void bump_generation(WorkbookSession& session);

// Recalculates every formula with `now_serial` for NOW and TODAY, keeps the
// new dependency graph and the result as the last calculation. `edited`: the
// cells an edit changed just before, if any.
formula::RecalcResult recalculate_session(WorkbookSession& session, std::optional<double> now_serial,
                                          const std::vector<model::CellAddress>& edited = {},
                                          bool* writing = nullptr);

// Steps that change nothing in `before` but cell formats, which no formula
// reads: style steps, and cell writes that give back the content a cell
// holds (the undo of a style step).
bool changes_formats_only(const model::WorkbookModel& before, const ops::Batch& steps);

// The calculation after an installed step. A step that changes formats only
// recalculates what any edit reaches (the volatile cells, or every formula
// while the file's results are uncalculated), so that results read from the
// file stay as they were; any other step recalculates the whole workbook.
// `exact` is exact_calculation_holds as it stood before the step; `edited`,
// the cells the step changed.
formula::RecalcResult recalculate_after_step(WorkbookSession& session, bool formats_only, bool exact,
                                             std::optional<double> now_serial,
                                             const std::vector<model::CellAddress>& edited);

// recalculate_session, then one revision step and a Recalculation event when
// a value changed, the set of cycle or limited cells differs from the last
// calculation's, or this is the first calculation of a workbook whose file
// left formula cells without cached values. Memory that runs short before
// the run writes a value raises and changes nothing; once it may have
// written one, the call stands: a revision step, the event, the results
// owed (with the same clock) and nothing listed, since the run did not end.
formula::RecalcResult recalculate_workbook(WorkbookSession& session, std::optional<double> now_serial);

// After an edit whose step stood and whose recalculation ran short
// (results_owed), recalculate_session before anything reads, saves or edits
// the workbook, leaving the revision the edit answered with; nothing
// otherwise. It may run short of memory again, and then stays owed; any
// other failure gives the debt up.
void settle_owed_results(WorkbookSession& session);

}  // namespace cmx::session
