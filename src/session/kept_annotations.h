// Conditional formats, data validations and comments the source package
// keeps for its worksheets: the model does not carry them and a save copies
// them as read, so a row or column edit that would move the cells they cover
// or read is refused, naming the first of them, rather than leaving them
// over other cells. Read next: range_ops.cpp, which asks before each edit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/address.h"
#include "model/source_moves.h"
#include "reader/source_package.h"

namespace cmx::session {

// One area a kept part covers or reads, on the source sheet `sheet`, by its
// bottom-right cell: an edit at or before that row (column) moves it.
struct KeptArea {
  uint32_t sheet = 0;
  model::CellRef corner;
  uint32_t label = 0;  // index into KeptAnnotations::labels
  bool named = false;  // read by a formula that names the sheet
};

struct KeptAnnotations {
  std::vector<std::string> labels;  // "conditional formatting on S!B5:B15"
  std::vector<KeptArea> areas;
};

// Read from the source worksheets' conditionalFormatting and dataValidations
// elements and their comments parts. A formula that does not parse, or
// names a sheet the workbook lacks, counts as reading every cell of its own
// sheet.
KeptAnnotations read_kept_annotations(const reader::SourcePackage& source);

// The label of the first kept part a row (`rows`) or column edit at `at` on
// source sheet `sheet` would move; none when it moves none.
std::optional<std::string> kept_annotation_moved(const KeptAnnotations& kept, uint32_t sheet, bool rows,
                                                 uint32_t at);

// The label of the first kept part whose formulas name source sheet
// `sheet`, which a rename would leave naming no sheet; none when none does.
std::optional<std::string> kept_annotation_naming(const KeptAnnotations& kept, uint32_t sheet);

}  // namespace cmx::session
