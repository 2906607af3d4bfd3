// Width, height, merge, frozen-pane and hyperlink steps staged on the live
// model instead of a copy of it, so that they cost what they touch however
// many cells the workbook holds: the one part of a sheet a step changes (its
// width map, height map, merge list, pane or hyperlink list) is copied
// before its first change, a refused edit
// moves the copies back, which allocates nothing, and the copies tell
// whether anything changed. Read entry_steps.cpp and undo_redo.cpp for its
// users.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/result.h"
#include "model/workbook.h"
#include "ops/batch.h"
#include "ops/error.h"
#include "ops/workbook_op.h"
#include "session/error.h"

namespace cmx::session {

class SheetPartsInPlace {
 public:
  explicit SheetPartsInPlace(model::WorkbookModel& model) : model_(model) {}
  // Whatever was not settled goes back.
  ~SheetPartsInPlace() { restore(); }
  SheetPartsInPlace(const SheetPartsInPlace&) = delete;
  SheetPartsInPlace& operator=(const SheetPartsInPlace&) = delete;

  // Whether the step is one this stages: a width, a height, a merge, an
  // unmerge, a frozen pane or a hyperlink list.
  static bool stages(const ops::WorkbookOp& op);
  // Whether every step of the batch is one, on a sheet that exists.
  static bool stages_all(const model::WorkbookModel& model, const ops::Batch& batch);

  // apply_op on the live model, the part the step changes kept first.
  Result<ops::InverseList, ops::OpsError> apply(const ops::WorkbookOp& op);
  // What ops::apply_batch does with such a batch: the inverse batch.
  Result<ops::Batch, ops::OpsError> apply_batch(const ops::Batch& batch);

  // What validate_workbook_for_sharing finds in the changed parts, sheet by
  // sheet in its order: the rest of the model was valid and did not change.
  Result<void, EngineError> validate() const;

  // Whether some kept part differs from the live one.
  bool any_change() const;

  // Whether a staged height hides a row that showed or shows one that was
  // hidden.
  bool changes_row_visibility() const;

  // The edit stands: the copies go.
  void settle() noexcept;

  // Every kept part as it was; nothing is allocated.
  void restore() noexcept;

 private:
  enum class Part : uint8_t { kColumnWidths, kRowHeights, kMerges, kFreezePane, kHyperlinks };
  struct Kept {
    uint32_t sheet = 0;
    Part part = Part::kColumnWidths;
    std::map<uint32_t, double> sizes;
    std::vector<model::CellRange> merges;
    std::optional<model::FreezePane> pane;
    std::vector<model::SheetHyperlink> hyperlinks;
  };
  void keep(uint32_t sheet, Part part);

  model::WorkbookModel& model_;
  std::vector<Kept> kept_;
};

}  // namespace cmx::session
