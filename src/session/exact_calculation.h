// Whether the session's formula values are exactly a full recalculation's,
// so that an edit (local, or a peer's) may recalculate only its dependents.
#pragma once

#include "formula/recalc/recalc.h"
#include "session/session.h"

namespace cmx::session {

// The values are a full recalculation's, and the engine knows the formulas.
bool exact_calculation_holds(const WorkbookSession& session);

// The values are a full recalculation's whose shared budget ran out, every
// run since standing at the budget that one gave each formula, with no
// cycle and nothing stale: the engine's runs keep it so.
bool cut_calculation_holds(const WorkbookSession& session);

// After a full recalculation of the current content: every result is
// calculated from then on.
void note_full_calculation(WorkbookSession& session, const formula::RecalcResult& result);

// After recalculating the dependents of an edit: `held` is whether the
// values were exact before the edit. They stay exact when the run met no
// cycle and cut nothing short, and a full run would not have exhausted its
// budget either (it takes at most what the last full run took plus what
// this one did). Returns whether they are.
bool note_partial_calculation(WorkbookSession& session, bool held, const formula::RecalcResult& result);

// The recalculation a local edit of `edited` takes, the graph already
// holding the edit: its dependents, noted as note_partial_calculation does
// (`exact`: the values were exact before the edit), or every formula while
// some results were never calculated.
formula::RecalcResult recalculate_local_edit(WorkbookSession& session, const std::vector<model::CellAddress>& edited,
                                             bool exact, std::optional<double> now_serial);

}  // namespace cmx::session
