// Laying out the displayed rows or columns of a viewport: frozen ones in place, scrolled ones offset.
#include "render/axis_layout.h"

#include <algorithm>

namespace cmx::render {

// Turns a scroll position into the tracks to draw along one axis, with grid metrics mapping
// indices to pixels and back. layout_axis places the frozen tracks first, then the scrolled ones
// from behind the frozen band to the viewport's far edge, and finally folds the indices into
// spans.
double track_position(const model::GridMetrics& metrics, bool rows, uint32_t index) {
  return rows ? model::row_top_px(metrics, index) : model::col_left_px(metrics, index);
}

AxisLayout layout_axis(const model::GridMetrics& metrics, bool rows, uint32_t frozen, float offset, float extent) {
  const uint32_t grid = rows ? model::MAX_ROWS : model::MAX_COLS;
  auto pos = [&](uint32_t i) { return track_position(metrics, rows, i); };
  auto index_at = [&](float p) { return rows ? model::row_at_px(metrics, p) : model::col_at_px(metrics, p); };
  AxisLayout out;
  out.offset = offset;
  uint32_t frozen_capped = 0;
  if (frozen > 0) {
    frozen_capped = std::min(frozen, grid);
    out.frozen_count = frozen_capped;
    out.frozen_extent = static_cast<float>(pos(frozen_capped));
    out.offset = std::max(offset, 0.0f);
    for (uint32_t i = 0; i < frozen_capped; ++i) {
      const float top = static_cast<float>(pos(i));
      // Written as a negation so that a NaN extent also ends the loop.
      if (!(top < extent)) break;
      out.tracks.push_back(DisplayTrack{i, top, top, static_cast<float>(pos(i + 1)), true});
    }
  }
  if (frozen_capped < grid && out.frozen_extent < extent) {
    // With 20 px rows, two frozen and offset 30, the lookup at 40 + 30 = 70 gives row 3. It starts
    // at 60 - 30 = 30 but is clipped to 40, below the band.
    const uint32_t first = std::min(std::max(index_at(out.frozen_extent + out.offset), frozen_capped), grid - 1);
    const uint32_t last = std::min(std::max(index_at(out.offset + extent), first), grid - 1);
    for (uint32_t i = first;; ++i) {
      const float start = static_cast<float>(pos(i) - out.offset);
      const float end = static_cast<float>(pos(i + 1) - out.offset);
      const float clip = i == first && frozen > 0 ? std::max(start, out.frozen_extent) : start;
      out.tracks.push_back(DisplayTrack{i, start, clip, end, false});
      if (i == last) break;
    }
  }
  // Scrolling leaves a gap after the frozen tracks: indices 0, 1, 3, 4 become (0, 2) and (3, 5).
  for (const DisplayTrack& t : out.tracks) {
    if (!out.spans.empty() && out.spans.back().second == t.index) {
      ++out.spans.back().second;
    } else {
      out.spans.emplace_back(t.index, t.index + 1);
    }
  }
  out.divider = frozen > 0 && out.frozen_extent < extent;
  return out;
}

}  // namespace cmx::render
