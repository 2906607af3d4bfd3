// The displayed rows (or columns) of a viewport: frozen ones first at their
// own positions, then the scrolled ones moved by the viewport's offset.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "model/grid_metrics.h"

namespace cmx::render {

// One displayed row (or column).
struct DisplayTrack {
  uint32_t index = 0;
  float start = 0;       // where its top is drawn
  float clip_start = 0;  // where its visible part begins (below a frozen band)
  float end = 0;
  bool frozen = false;
};

struct AxisLayout {
  std::vector<DisplayTrack> tracks;  // frozen first, then scrolled; ascending index
  std::vector<std::pair<uint32_t, uint32_t>> spans;  // runs of consecutive indices, end exclusive
  bool divider = false;
  float frozen_extent = 0;
  uint32_t frozen_count = 0;
  float offset = 0;
};

// Lays out one axis: `frozen` is the sheet's frozen count, `offset` the
// scroll offset and `extent` the viewport's size along the axis.
AxisLayout layout_axis(const model::GridMetrics& metrics, bool rows, uint32_t frozen, float offset, float extent);

// The position of row (column) `index`, the default size past the measured ones.
double track_position(const model::GridMetrics& metrics, bool rows, uint32_t index);

}  // namespace cmx::render
