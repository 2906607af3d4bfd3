// One side of a cell outline drawn from the strokes of the cells along it, as
// a merged range's box takes each side from the cells on that side.
#pragma once

#include <span>
#include <vector>

#include "chart_layout/display_list.h"
#include "render/render_style.h"

namespace cmx::render {

// The part of a side one cell owns: from..to along the side (x for a top or
// bottom side, y for a left or right one), and its stroke, none for a gap.
struct SideSegment {
  float from = 0;
  float to = 0;
  const BorderStroke* stroke = nullptr;
};

// Appends the lines of one side lying at `at` (a y for a horizontal side, an
// x for a vertical one). Neighbouring segments with the same stroke become
// one line, so that a dash pattern runs on unbroken across the cells; a
// segment without a stroke or without length leaves a gap.
void append_side_lines(std::span<const SideSegment> segments, bool horizontal, float at,
                       std::vector<DrawCommand>& out);

}  // namespace cmx::render
