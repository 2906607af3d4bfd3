// A chart frame's drawing anchor placed as a rectangle of sheet pixels, or the AnchorError that refuses it.
#include "model/anchor_rect.h"

#include <cmath>

namespace cmx::model {

namespace {

// Places an anchor in two stages. First place picks the branch for the anchor's kind, checks its
// raw cells, offsets and extents, and converts them to pixels through the grid metrics. Then
// anchor_pixel_rect checks the resulting rectangle for finite numbers and for fit within the
// sheet. The first check that fails decides the error, so the order of the checks is part of the
// result.
bool inside_grid(const AnchorCell& cell) { return cell.col < MAX_COLS && cell.row < MAX_ROWS; }

std::optional<AnchorError> check_cell(const AnchorCell& cell) {
  if (!inside_grid(cell)) return AnchorError::CellOutOfBounds;
  if (cell.colOff < 0 || cell.rowOff < 0) return AnchorError::NegativeOffset;
  return std::nullopt;
}

double cell_x(const GridMetrics& metrics, const AnchorCell& cell) {
  return col_left_px(metrics, cell.col) + emu_to_px(cell.colOff);
}
double cell_y(const GridMetrics& metrics, const AnchorCell& cell) {
  return row_top_px(metrics, cell.row) + emu_to_px(cell.rowOff);
}

// Raw values are checked before the metrics are asked for a cell's position. A far edge beyond the
// sheet is not noticed here; that is left to anchor_pixel_rect.
Result<AnchorPixelRect, AnchorError> place(const ChartAnchor& anchor, const GridMetrics& metrics,
                                           uint32_t frozen_rows, uint32_t frozen_cols) {
  AnchorPixelRect out;
  if (const auto* two = std::get_if<TwoCellAnchor>(&anchor)) {
    if (auto error = check_cell(two->from)) return unexpected(*error);
    if (auto error = check_cell(two->to)) return unexpected(*error);
    const double x1 = cell_x(metrics, two->from);
    const double x2 = cell_x(metrics, two->to);
    // Corners are compared in pixels, not by cell, so both may lie in one column if their offsets
    // differ: 0 and 12700 EMU there give a width of about 1.33 pixels. A NaN makes this comparison
    // false and is caught by the later finite check.
    if (x1 >= x2) return unexpected(AnchorError::InvertedCorners);
    const double y1 = cell_y(metrics, two->from);
    const double y2 = cell_y(metrics, two->to);
    if (y1 >= y2) return unexpected(AnchorError::InvertedCorners);
    // Only the first corner decides the frozen flags, each axis by itself. With frozen_cols at 2,
    // a frame starting in column index 1 counts as frozen even if it ends far to the right.
    out = AnchorPixelRect{x1, y1, x2 - x1, y2 - y1, two->from.col < frozen_cols, two->from.row < frozen_rows};
  } else if (const auto* one = std::get_if<OneCellAnchor>(&anchor)) {
    // The extent is tested before the cell, so an anchor wrong in both reports NonPositiveExtent.
    if (one->extent.cx <= 0 || one->extent.cy <= 0) return unexpected(AnchorError::NonPositiveExtent);
    if (auto error = check_cell(one->from)) return unexpected(*error);
    out = AnchorPixelRect{cell_x(metrics, one->from),      cell_y(metrics, one->from),
                          emu_to_px(one->extent.cx),       emu_to_px(one->extent.cy),
                          one->from.col < frozen_cols,     one->from.row < frozen_rows};
  } else {
    const auto& absolute = std::get<AbsoluteAnchor>(anchor);
    if (absolute.pos.x < 0 || absolute.pos.y < 0) return unexpected(AnchorError::NegativeOffset);
    if (absolute.extent.cx <= 0 || absolute.extent.cy <= 0) return unexpected(AnchorError::NonPositiveExtent);
    // An absolute position names no cell to compare with the frozen counts, so both flags stay
    // false.
    out = AnchorPixelRect{emu_to_px(absolute.pos.x), emu_to_px(absolute.pos.y), emu_to_px(absolute.extent.cx),
                          emu_to_px(absolute.extent.cy), false, false};
  }
  return out;
}

}  // namespace

// The return after the switch answers for a value that matches no enumerator.
std::string_view anchor_error_message(AnchorError error) {
  switch (error) {
    case AnchorError::CellOutOfBounds:
      return "anchor cell is outside the worksheet grid";
    case AnchorError::NegativeOffset:
      return "anchor has a negative cell offset or position";
    case AnchorError::NonPositiveExtent:
      return "anchor extent must be positive";
    case AnchorError::InvertedCorners:
      return "anchor corners are inverted or coincident";
    case AnchorError::OutsideGrid:
      return "anchor extends beyond the worksheet grid";
    case AnchorError::NonFinite:
      return "anchor does not resolve to finite pixel geometry";
  }
  return "anchor error";
}

// Converted to double before dividing, so fractions of a pixel survive: 9525 EMU is 0.75 point, or
// 1 pixel.
double emu_to_px(int64_t emu) { return static_cast<double>(emu) / 12700.0 * (4.0 / 3.0); }

Result<AnchorPixelRect, AnchorError> anchor_pixel_rect(const ChartAnchor& anchor, const GridMetrics& metrics,
                                                       uint32_t frozen_rows, uint32_t frozen_cols) {
  CMX_ASSIGN_OR_RETURN(AnchorPixelRect rect, place(anchor, metrics, frozen_rows, frozen_cols));
  const double right = rect.x + rect.width;
  const double bottom = rect.y + rect.height;
  // The far edges are tested too, since a sum of finite numbers can still overflow. This must
  // precede the bounds test, where every comparison with a NaN is false and would let it through.
  for (double v : {rect.x, rect.y, rect.width, rect.height, right, bottom}) {
    if (!std::isfinite(v)) return unexpected(AnchorError::NonFinite);
  }
  // MAX_COLS and MAX_ROWS are one past the last index, so their left and top positions are the
  // sheet's right and bottom edges. A rectangle that just touches them is accepted.
  if (rect.width <= 0 || rect.height <= 0 || rect.x < 0 || rect.y < 0 || right > col_left_px(metrics, MAX_COLS) ||
      bottom > row_top_px(metrics, MAX_ROWS)) {
    return unexpected(AnchorError::OutsideGrid);
  }
  return rect;
}

}  // namespace cmx::model
