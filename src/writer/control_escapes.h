// Characters XML 1.0 cannot carry that a source part held raw: the save
// writes them as "_xHHHH_", which readers of cell text decode back to the
// character, so no saved part is one a peer refuses to parse.
#pragma once

#include "base/result.h"
#include "writer/save_plan.h"

namespace cmx::writer {

// Every live XML part of the plan in UTF-8 that holds a control other than
// tab, line feed and carriage return, or U+FFFE or U+FFFF, is replaced by a
// copy with each such character escaped; a part holding none keeps its bytes
// (a sealed one stays sealed, read through a window to tell). The copies are
// charged to the plan's budget.
Result<void, SpreadsheetParseError> escape_unexpressible_characters(SavePlan& plan);

}  // namespace cmx::writer
