// The chart drawing operations checked, clipped to the frame and appended to the display list under a budget.
#include "chart_layout/op_sink.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>
#include <utility>

namespace cmx::chart_layout {
namespace {

using render::DrawCommand;
using render::PathElement;
using render::PathOp;

// The test runs on the narrowed value because commands hold 32-bit floats: 1e39 is finite as a
// double but becomes infinite as a float.
bool finite32(double v) { return std::isfinite(static_cast<float>(v)); }
bool finite_positive(double v) { return finite32(v) && v > 0; }
float f32(double v) { return static_cast<float>(v); }

// Looks only at the coordinates each operation uses, so stray values in the unused fields of a
// MoveTo or LineTo are ignored. An empty list passes.
bool elements_finite(const std::vector<PathElement>& elements) {
  for (const PathElement& e : elements) {
    switch (e.op) {
      case PathOp::MoveTo:
      case PathOp::LineTo:
        if (!finite32(e.x) || !finite32(e.y)) return false;
        break;
      case PathOp::QuadTo:
        if (!finite32(e.x1) || !finite32(e.y1) || !finite32(e.x) || !finite32(e.y)) return false;
        break;
      case PathOp::CubicTo:
        if (!finite32(e.x1) || !finite32(e.y1) || !finite32(e.x2) || !finite32(e.y2) || !finite32(e.x) ||
            !finite32(e.y)) {
          return false;
        }
        break;
      case PathOp::Close:
        break;
    }
  }
  return true;
}

// Doubles the capacity (at least four) so a failed allocation is seen here.
bool append(std::vector<DrawCommand>& commands, DrawCommand command) {
  try {
    // Capacities run 4, 8, 16 and so on; the minimum covers an empty vector, where doubling zero
    // would give no room. A reserve that runs out of memory leaves the earlier commands in place.
    if (commands.size() == commands.capacity()) commands.reserve(std::max<size_t>(4, commands.capacity() * 2));
    commands.push_back(std::move(command));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The command of one checked operation; none when it is invalid, an empty
// optional inside when a text falls outside the clip.
struct Converted {
  bool valid = true;
  std::optional<DrawCommand> command;
};

// The operation comes by mutable reference so its strings can be moved into the command, which
// happens only after the checks pass. The rectangle itself is not cut here: the clip travels with
// it. A zero or negative size is invalid, not an empty drawing.
Converted convert(const render::Rect& clip, ChartDrawOp::FillRect& op) {
  if (!finite32(op.x) || !finite32(op.y) || !finite_positive(op.width) || !finite_positive(op.height)) return {false};
  return {true, render::FillRect{f32(op.x), f32(op.y), f32(op.width), f32(op.height), clip, std::move(op.color)}};
}

// Only the stroke width must be positive; the two ends may share an x or a y, as gridlines do.
Converted convert(const render::Rect& clip, ChartDrawOp::Line& op) {
  if (!finite32(op.x1) || !finite32(op.y1) || !finite32(op.x2) || !finite32(op.y2) || !finite_positive(op.width)) {
    return {false};
  }
  return {true, render::Line{f32(op.x1), f32(op.y1), f32(op.x2), f32(op.y2), f32(op.width), clip, std::nullopt,
                             std::move(op.color)}};
}

Converted convert(const render::Rect& clip, ChartDrawOp::Path& op) {
  if (!elements_finite(op.elements)) return {false};
  // A path without a stroke is valid, and its command then keeps the default stroke fields.
  if (op.stroke && !finite_positive(op.stroke->width)) return {false};
  render::Path path;
  path.clip = clip;
  path.fill = std::move(op.fill);
  if (op.stroke) {
    path.stroke = SharedString(op.stroke->color);
    path.stroke_width = f32(op.stroke->width);
  }
  path.elements = std::move(op.elements);
  return {true, std::move(path)};
}

Converted convert(const render::Rect& clip, ChartDrawOp::Text& op) {
  // Multiplying first keeps this in floating point, as 72 / 96 alone is integer zero. A 12 pixel
  // size gives 9 points.
  const double size_pt = op.style.size_px * 72 / 96;
  if (!finite32(op.x) || !finite32(op.y) || !finite_positive(op.max_width) || !finite_positive(op.style.size_px) ||
      !(size_pt > 0)) {
    return {false};
  }
  // An upward text never uses its angle, so a bad one does not reject it.
  if (!op.upward && !finite32(op.angle)) return {false};
  // Upward wins over an angle, the same precedence make_chart_text_command follows; the two must
  // agree or the box would not match the drawn text.
  const TextBox box =
      op.upward        ? place_upward_text_box(clip, f32(op.x), f32(op.y), f32(op.max_width), f32(op.style.size_px))
      : op.angle != 0  ? place_turned_text_box(clip, op.x, op.y, op.max_width, op.angle, op.style.size_px)
                       : place_text_box(clip, f32(op.x), f32(op.y), f32(op.max_width), f32(op.style.size_px));
  if (std::holds_alternative<TextBoxNonFinite>(box)) return {false};
  if (std::holds_alternative<TextBoxOutside>(box)) return {true};
  // The cut box, not the whole frame, becomes the text's clip, so glyphs running past max_width
  // are cut off.
  return {true, make_chart_text_command(std::move(op), f32(size_pt), std::get<render::Rect>(box))};
}

// The box (x, y, width, height) cut by `clip`.
TextBox cut_text_box(const render::Rect& clip, float x, float y, float width, float height) {
  // Edges are summed as doubles so that a large float position plus its width cannot overflow.
  // With a clip from 0 to 100, a box at 90 that is 30 wide keeps 90 to 100.
  const double left = std::max<double>(x, clip.x);
  const double right = std::min(static_cast<double>(x) + width, static_cast<double>(clip.x) + clip.width);
  const double top = std::max<double>(y, clip.y);
  const double bottom = std::min(static_cast<double>(y) + height, static_cast<double>(clip.y) + clip.height);
  // A box that only touches the clip's edge counts as outside. A NaN edge fails both comparisons
  // and is caught by the finiteness test below.
  if (right <= left || bottom <= top) return TextBoxOutside{};
  const render::Rect out{f32(left), f32(top), f32(right - left), f32(bottom - top)};
  if (!std::isfinite(out.x) || !std::isfinite(out.y) || !std::isfinite(out.width) || !std::isfinite(out.height)) {
    return TextBoxNonFinite{};
  }
  return out;
}

}  // namespace

// With the baseline at 100 and size 20, the box runs from 80 to 105.
TextBox place_text_box(const render::Rect& clip, float x, float y, float max_width, float size_px) {
  return cut_text_box(clip, x, y - size_px, max_width, 1.25f * size_px);
}

// With x 50, bottom 200, length 80 and size 20, the box spans 30 to 55 across and 120 to 200 down.
TextBox place_upward_text_box(const render::Rect& clip, float x, float bottom, float length, float size_px) {
  return cut_text_box(clip, x - size_px, bottom - length, 1.25f * size_px, length);
}

// Takes the upright rectangle around the four turned corners. Since y grows downwards, both
// offsets are subtracted from it. At 90 degrees, ending at (50, 50) with length 100 and size 20,
// the box spans 30 to 55 across and 50 to 150 down.
TextBox place_turned_text_box(const render::Rect& clip, double x, double y, double length, double angle,
                              double size_px) {
  const double a = angle * std::numbers::pi / 180;
  const double c = std::cos(a), s = std::sin(a);
  double left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
  // The corners of the upright box, from its start to its end along the
  // baseline and from a quarter size below it to one size above.
  for (const double along : {-length, 0.0}) {
    for (const double up : {-0.25 * size_px, size_px}) {
      const double px = x + along * c - up * s;
      const double py = y - along * s - up * c;
      left = std::min(left, px), right = std::max(right, px);
      top = std::min(top, py), bottom = std::max(bottom, py);
    }
  }
  if (!finite32(left) || !finite32(top) || !finite32(right) || !finite32(bottom)) return TextBoxNonFinite{};
  return cut_text_box(clip, f32(left), f32(top), f32(right - left), f32(bottom - top));
}

// Turns the operation's position into the anchor its alignment needs; the box serves only as the
// clip.
render::Text make_chart_text_command(ChartDrawOp::Text text, float size_pt, const render::Rect& box) {
  render::Text out;
  out.align = text.align;
  out.bold = text.style.weight >= 600;
  const float x = f32(text.x);
  if (!text.upward && text.angle != 0) {
    // Turned about the end of its baseline.
    out.align = render::TextAlign::Right;
    out.angle = f32(text.angle);
    out.x = x;
    out.y = f32(text.y);
  } else if (text.upward) {
    // Centred on the middle of its box, turned about that point.
    out.align = render::TextAlign::Center;
    out.angle = 90;
    out.x = x;
    // A lower end at 200 with length 80 puts the anchor at 160.
    out.y = f32(text.y) - f32(text.max_width) / 2;
  } else {
    // Centred text is anchored at the middle of its width: x 10 and width 60 give 40.
    out.x = text.align == render::TextAlign::Center ? x + f32(text.max_width) / 2 : x;
    out.y = f32(text.y);
  }
  out.size = size_pt;
  out.clip = box;
  out.family = SharedString(text.style.family);
  out.text = SharedString(text.text);
  out.color = SharedString(text.style.color);
  return out;
}

// The first failure sticks: later calls return false at once, spend nothing and leave the status
// as it was.
bool push_chart_op(ChartOpSink& sink, ChartDrawOp operation) {
  if (sink.status != ChartOpSinkStatus::Healthy) return false;
  if (sink.budget == 0) {
    sink.status = ChartOpSinkStatus::BudgetExhausted;
    return false;
  }
  // Taken before the conversion, so an invalid operation costs a unit too. The count is borrowed,
  // so sinks built on the same budget draw it down together.
  --sink.budget;
  // The visit picks the convert overload for the held type; a new alternative in ChartDrawOp needs
  // its own overload to compile.
  Converted converted = std::visit([&](auto& op) { return convert(sink.clip, op); }, operation.op);
  if (!converted.valid) {
    sink.status = ChartOpSinkStatus::InvalidGeometry;
    return false;
  }
  if (!converted.command) return true;
  if (!append(sink.commands, std::move(*converted.command))) {
    sink.status = ChartOpSinkStatus::AllocationFailed;
    return false;
  }
  return true;
}

// Appends the command as given, with no geometry check or clipping. The limit serves only to fill
// in the error.
Result<void, ChartRenderError> push_draw_command(uint64_t& budget, uint64_t limit,
                                                 std::vector<render::DrawCommand>& commands,
                                                 render::DrawCommand command) {
  // Tested before the decrement, since an unsigned zero would wrap to a huge budget.
  if (budget == 0) return unexpected(ChartRenderError{ChartOpBudgetExceeded{limit}});
  --budget;
  if (!append(commands, std::move(command))) return unexpected(ChartRenderError{DisplayListAllocationFailed{}});
  return {};
}

}  // namespace cmx::chart_layout
