// Taking back the last step and applying it again: a workbook that is not
// collaborative replays its own inverse steps; a collaborative replica pops
// its document's undo manager. Either ends with a full recalculation, but
// for a local step that changed cell formats only.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "session/error.h"
#include "session/local_commit.h"
#include "session/session.h"

namespace cmx::session {

enum class UndoDirection : uint8_t { Undo, Redo };

// How a replica takes a step back or again: reading back only the cells it
// wrote where the step reaches cell entries alone, else reading the whole
// document back into a new model; or always the whole document, which the
// tests compare the first road with; or the first road only,
// with applied false and nothing changed where that road declines, which the
// tests use to show the road a step takes. A plain workbook has one road.
enum class UndoRoad : uint8_t { kInPlaceFirst, kCopyingOnly, kInPlaceOnly };

// Applied false, and nothing changes, when there is nothing to take back.
Result<EditReport, EngineError> undo_redo(WorkbookSession& session, UndoDirection direction,
                                          std::optional<double> now_serial,
                                          UndoRoad road = UndoRoad::kInPlaceFirst);

struct HistoryDepths {
  uint64_t undo = 0;
  uint64_t redo = 0;
};
HistoryDepths history_depths(const WorkbookSession& session);

}  // namespace cmx::session
