// Carrying tables that followed row and column edits back into the source
// package: a table part's area, its filter's area and filtered columns, and
// its column list, as span edits of the part, every other byte kept.
#pragma once

#include "base/result.h"
#include "model/workbook.h"
#include "reader/source_package.h"
#include "writer/save_plan.h"
#include "xml/parse_error.h"

namespace cmx::writer {

// Puts every table part whose table's area or columns differ from the
// source's into the plan; writes nothing when every table stands as read.
// A kept column keeps its markup (calculated formula, totals function); a
// new one is written with its name and the next free id. Refuses with
// UnsupportedEdit a table the package no longer holds.
Result<void, SpreadsheetParseError> write_back_tables(const model::WorkbookModel& model,
                                                      const reader::SourcePackage& source, SavePlan& plan);

}  // namespace cmx::writer
