// Conditional formats, data validations and comments the source package
// keeps for its worksheets, which the model does not carry: the areas they
// cover or read, so that a row or column edit knows whether it moves one.
// The save makes them follow (kept_annotation_moves.h), but not one whose
// formula does not read or that lies in the extension list: an edit that
// would move such a part is refused, naming it, rather than leaving it over
// other cells. Read next: range_ops.cpp, which asks before each edit.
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
  bool follows = true;  // the save can make it follow a move
};

struct KeptAnnotations {
  // "conditional formatting on S!B5:B15 (its formula SUM( does not read)"
  std::vector<std::string> labels;
  std::vector<KeptArea> areas;
};

// Read from the source worksheets' conditionalFormatting and dataValidations
// elements and their comments parts. A formula that does not parse counts
// as reading every cell of its own sheet and cannot follow.
KeptAnnotations read_kept_annotations(const reader::SourcePackage& source);

// The label of the first kept part that cannot follow and that a row
// (`rows`) or column edit at `at` on source sheet `sheet` would move; none
// when it moves none.
std::optional<std::string> kept_annotation_moved(const KeptAnnotations& kept, uint32_t sheet, bool rows,
                                                 uint32_t at);

// Whether that edit moves a kept part the save makes follow: it changes the
// saved workbook even when it moves no cell.
bool kept_annotation_follows(const KeptAnnotations& kept, uint32_t sheet, bool rows, uint32_t at);

}  // namespace cmx::session
