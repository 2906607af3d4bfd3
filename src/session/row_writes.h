// Which rows an edit wrote, noted for the render's kept grid (RowWrites in
// session.h), and that grid brought up to date from them. Read
// model/row_write_log.h for how the rows are gathered.
#pragma once

#include <cstdint>
#include <memory>

#include "model/grid_metrics.h"
#include "model/row_write_log.h"
#include "session/session.h"

namespace cmx::session {

// Made where an edit of cells on a plain workbook starts, before it changes
// anything; `finish` at its successful end notes the rows its cell writes and
// its recalculation reached. An edit that ends otherwise, one that puts a
// model in place whole, and every other change of the model note nothing:
// the generations they count stay unexplained and the next render measures
// the whole sheet. Only an edit whose changes to the sheets are all cell
// writes through set_sheet_cell or CellsInPlace (and formats added to the
// tables) may finish.
class RowWriteScope {
 public:
  explicit RowWriteScope(WorkbookSession& session) noexcept;
  RowWriteScope(const RowWriteScope&) = delete;
  RowWriteScope& operator=(const RowWriteScope&) = delete;

  // Never throws: rows that cannot be noted leave the generations unexplained.
  void finish() noexcept;

 private:
  WorkbookSession& session_;
  uint64_t from_;
  uint64_t installs_;
  model::RowWriteLog log_;
};

// Counts a model put in place whole (install_model).
void note_model_installed(WorkbookSession& session) noexcept;

// The measured grid of `sheet` on the model as it stands: the kept one when
// nothing changed since, brought up to date when only noted rows did, else
// measured whole; kept for the next render. Renders share it.
std::shared_ptr<const model::MeasuredGrid> measured_sheet_grid(WorkbookSession& session, uint32_t sheet);

}  // namespace cmx::session
