// Carrying tables that followed row and column edits back into the source
// package: a table part's area, its filter's and sort's areas and columns,
// its column list and totals row, as span edits of the part, every other
// byte kept; and a worksheet's parts for tables the workbook no longer holds
// dropped from its tableParts and relationships.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "opc/attribute_pair.h"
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

// The source worksheet `sheet` with the parts of its tables the workbook no
// longer holds taken out: its tableParts element rewritten (none: it goes)
// and the relationship ids to drop. Absent when every table stands.
struct DroppedTableParts {
  std::optional<std::string> table_parts;
  std::set<std::string> relationship_ids;
};
Result<std::optional<DroppedTableParts>, SpreadsheetParseError> drop_taken_table_parts(
    const model::WorkbookModel& model, const reader::SourceSheet& sheet, size_t source_index,
    const reader::SourcePackage& source);

// Whether a table read from the source sheet at `source_index` is gone.
bool source_sheet_lost_tables(const model::WorkbookModel& model, const reader::SourcePackage& source,
                              size_t source_index);

}  // namespace cmx::writer
