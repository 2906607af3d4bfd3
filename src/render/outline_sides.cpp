// Lines of an outline's side, joined across the cells that share a stroke.
#include "render/outline_sides.h"

namespace cmx::render {

namespace {

bool same_stroke(const BorderStroke& a, const BorderStroke& b) {
  // Styles are compared by their text, and a missing style matches only another missing one.
  const bool styles_match =
      a.style.has_value() == b.style.has_value() && (!a.style || a.style->view() == b.style->view());
  return a.width == b.width && styles_match && a.color.view() == b.color.view();
}

}  // namespace

// Holds one pending run and emits it when a segment cannot extend it. The run keeps a pointer to
// the caller's stroke, so strokes must live until the call returns.
void append_side_lines(std::span<const SideSegment> segments, bool horizontal, float at,
                       std::vector<DrawCommand>& out) {
  const BorderStroke* run_stroke = nullptr;
  float run_from = 0;
  float run_to = 0;
  auto flush = [&] {
    if (run_stroke == nullptr || !(run_to > run_from)) return;
    const BorderStroke& s = *run_stroke;
    if (horizontal) {
      out.push_back(Line{run_from, at, run_to, at, s.width, std::nullopt, s.style, s.color});
    } else {
      out.push_back(Line{at, run_from, at, run_to, s.width, std::nullopt, s.style, s.color});
    }
  };
  for (const SideSegment& segment : segments) {
    if (segment.stroke == nullptr || !(segment.to > segment.from)) continue;
    // The ends must be exactly equal: a skipped segment leaves run_to behind the next start, which
    // breaks the line there.
    if (run_stroke != nullptr && segment.from == run_to && same_stroke(*run_stroke, *segment.stroke)) {
      run_to = segment.to;
      continue;
    }
    flush();
    run_stroke = segment.stroke;
    run_from = segment.from;
    run_to = segment.to;
  }
  // Nothing follows the last run to push it out.
  flush();
}

}  // namespace cmx::render
