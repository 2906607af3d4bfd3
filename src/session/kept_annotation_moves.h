// Conditional formats, data validations and comments kept from the source
// package, made to follow the row, column and sheet edits since the read:
// their ranges through each sheet's move map, their formulas through the
// same shifts the cell formulas took, their sheet names through renames,
// and the legacy drawing anchors of moved comments. The save writes what
// this gives; undo and redo need nothing, since they put the move maps back.
// Read before: kept_annotations.h, which refuses what cannot follow.
#pragma once

#include <vector>

#include "model/source_moves.h"
#include "model/workbook.h"
#include "reader/source_package.h"
#include "writer/save_into_source.h"

namespace cmx::session {

// The kept parts that differ from the source's once every sheet's moves and
// name are followed; empty when nothing moved or was renamed, so that a save
// copies them byte for byte. `origins` and `move_maps` are index-aligned
// with `model`'s sheets (`move_maps` may be shorter: identity). A range a
// deletion takes whole is dropped with its rules, validation or comment; one
// partly deleted shrinks; a formula reference to a deleted cell reads #REF!.
// A part that does not read is left as read.
writer::KeptPartRewrites follow_kept_annotations(const reader::SourcePackage& source, const model::WorkbookModel& model,
                                                 std::span<const model::SheetOrigin> origins,
                                                 std::span<const std::optional<model::SheetMoveMap>> move_maps);

}  // namespace cmx::session
