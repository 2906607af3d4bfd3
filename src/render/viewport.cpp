// The render viewport: ranges as pixel rectangles, the size and cell caps, and scaling a display list.
#include "render/viewport.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <tuple>
#include <utility>

#include "base/number_text.h"
#include "base/saturate.h"
#include "model/anchor_rect.h"
#include "model/cell_source.h"
#include "model/grid_metrics.h"

namespace cmx::render {

namespace {

// The sides of the largest square image and block of cells the caps allow:
// a cut default viewport keeps at least this much of its shorter side.
constexpr uint64_t kSquareRenderSide = 4096;
constexpr uint64_t kSquareRenderCells = 500;
// Each round of a cut shrinks one side for one cap; a few rounds settle all.
constexpr int kCropRounds = 16;

Rect range_rect(const model::GridMetrics& m, const model::CellRange& range) {
  const double x = model::col_left_px(m, range.start.col);
  const double y = model::row_top_px(m, range.start.row);
  const double right = model::col_left_px(m, range.end.col + 1);
  const double bottom = model::row_top_px(m, range.end.row + 1);
  return Rect{static_cast<float>(x), static_cast<float>(y), static_cast<float>(right - x),
              static_cast<float>(bottom - y)};
}

void scale_rect(Rect& r, float s) {
  r.x *= s;
  r.y *= s;
  r.width *= s;
  r.height *= s;
}

RenderRequestFailure fail(RenderRequestError error, std::string message) {
  return RenderRequestFailure{error, std::move(message)};
}

// Two significant digits, rounded towards the inside of the range so that
// every scale the message names is accepted.
std::string two_digits(double value, bool up) {
  if (!(value > 0) || !std::isfinite(value)) return format_shortest(value);
  const int magnitude = static_cast<int>(std::floor(std::log10(value)));
  const double unit = std::pow(10.0, magnitude - 1);
  const double rounded = (up ? std::ceil(value / unit - 1e-9) : std::floor(value / unit + 1e-9)) * unit;
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rounded, std::chars_format::fixed,
                                       std::max(0, 1 - magnitude));
  return ec == std::errc() ? std::string(buf, end) : format_shortest(rounded);
}

// "from {lowest} to {highest}": the scales that draw `viewport` at least one
// pixel a side and within the size caps.
std::string scale_range_text(const Rect& viewport) {
  const double lowest = 1.0 / std::min(viewport.width, viewport.height);
  const double highest = std::min(double{kMaxRenderSide} / std::max(viewport.width, viewport.height),
                                  std::sqrt(kMaxRenderPixels / (double{viewport.width} * viewport.height)));
  return "from " + two_digits(lowest, true) + " to " + two_digits(highest, false);
}

bool inside_grid(const model::CellRef& cell) { return cell.row < model::MAX_ROWS && cell.col < model::MAX_COLS; }

// ceil(size × scale) in whole pixels, exact however large the scale made it:
// a message must not show a clamped size.
std::string pixel_text(float size, float scale) {
  const uint32_t side = image_side(size, scale);
  if (side < UINT32_MAX) return format_u64(side);
  return format_positional(std::ceil(static_cast<double>(size) * static_cast<double>(scale)));
}

// The pixel caps of steps that adopt or refuse a viewport.
std::optional<RenderRequestFailure> check_image(const Rect& v, float scale) {
  const uint32_t w = image_side(v.width, scale);
  const uint32_t h = image_side(v.height, scale);
  if (w > kMaxRenderSide || h > kMaxRenderSide) {
    RenderRequestFailure failure;
    failure.error = RenderRequestError::TooLarge;
    failure.size = pixel_text(v.width, scale) + "x" + pixel_text(v.height, scale);
    failure.limit = kMaxRenderSide;
    failure.message = "requested render is " + failure.size + "px, exceeds the " + format_u64(kMaxRenderSide) +
                      "px per-side cap; narrow the range or lower scale";
    return failure;
  }
  if (uint64_t{w} * h > kMaxRenderPixels) {
    RenderRequestFailure failure;
    failure.error = RenderRequestError::AreaTooLarge;
    failure.size = format_u64(w) + "x" + format_u64(h);
    failure.limit = kMaxRenderPixels;
    failure.message = "requested render is " + failure.size + "px, exceeds the " + format_u64(kMaxRenderPixels) +
                      "-pixel allocation cap; narrow the range or lower scale";
    return failure;
  }
  return std::nullopt;
}

// Whether a viewport ending at `end` (summed from 32-bit parts) passes the
// grid's edge at `limit`: the parts of a range that ends exactly on the edge
// may round a little past it.
bool past_edge(float start, float size, double limit) {
  const double end = static_cast<double>(start) + static_cast<double>(size);
  return end > limit + std::fabs(limit) * 0x1p-22;
}

// The frozen rows and columns a viewport shows: the band is laid out from
// the sheet's corner only as far as the image reaches, so a pane frozen past
// it (a file may freeze the whole grid) shows no more than that.
std::pair<uint64_t, uint64_t> shown_frozen(const model::SheetModel& sheet, const model::GridMetrics& m,
                                           const Rect& v) {
  if (!sheet.freeze_pane) return {0, 0};
  return {std::min<uint64_t>(sheet.freeze_pane->rows, uint64_t{model::row_at_px(m, v.height)} + 1),
          std::min<uint64_t>(sheet.freeze_pane->cols, uint64_t{model::col_at_px(m, v.width)} + 1)};
}

// The end of a span of rows or columns that a viewport side ending at
// `start + size` covers: a side that falls on the edge where the last one
// starts, as a range's own side does, shows nothing of it, so a range is
// counted as the cells it names.
uint64_t covered_end(uint64_t first, uint64_t end, float start, float size, double last_start) {
  if (end <= first + 1) return end;
  const double side = static_cast<double>(start) + static_cast<double>(size);
  return side <= last_start + std::fabs(last_start) * 0x1p-22 ? end - 1 : end;
}

uint64_t displayed_cells(const model::SheetModel& sheet, const model::GridMetrics& m, const Rect& v) {
  const model::CellSpan span = model::hit_test_grid(m, v.x, v.y, v.width, v.height);
  const auto [frozen_rows, frozen_cols] = shown_frozen(sheet, m, v);
  const uint64_t end_row = covered_end(span.first_row, span.end_row, v.y, v.height,
                                       model::row_top_px(m, span.end_row - 1));
  const uint64_t end_col = covered_end(span.first_col, span.end_col, v.x, v.width,
                                       model::col_left_px(m, span.end_col - 1));
  const uint64_t rows = frozen_rows + (end_row - span.first_row);
  const uint64_t cols = frozen_cols + (end_col - span.first_col);
  uint64_t cells = 0;
  if (__builtin_mul_overflow(rows, cols, &cells)) cells = UINT64_MAX;
  return cells;
}

std::optional<RenderRequestFailure> check_grid(const model::SheetModel& sheet, const model::GridMetrics& m,
                                               const Rect& v) {
  const bool past_cols = past_edge(v.x, v.width, model::col_left_px(m, model::MAX_COLS));
  const bool past_rows = past_edge(v.y, v.height, model::row_top_px(m, model::MAX_ROWS));
  if (past_cols || past_rows) {
    return fail(RenderRequestError::ViewportOutsideGrid, "viewport extends beyond the worksheet grid");
  }
  const uint64_t cells = displayed_cells(sheet, m, v);
  if (cells > kMaxRenderCells) {
    RenderRequestFailure failure =
        fail(RenderRequestError::TooManyCells, "requested viewport spans " + format_u64(cells) +
                                                   " cells, exceeds the " + format_u64(kMaxRenderCells) +
                                                   "-cell display-list cap");
    failure.cells = cells, failure.limit = kMaxRenderCells;
    return failure;
  }
  return std::nullopt;
}

bool finite_positive(const Rect& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.width) && std::isfinite(v.height) &&
         v.width > 0 && v.height > 0 && std::isfinite(v.x + v.width) && std::isfinite(v.y + v.height);
}

// Columns or rows of no width (hidden, or read as 0) show nothing: a
// viewport of them is drawn as an image one pixel across that side.
bool finite_extent(const Rect& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.width) && std::isfinite(v.height) &&
         v.width >= 0 && v.height >= 0 && std::isfinite(v.x + v.width) && std::isfinite(v.y + v.height);
}

bool passes_caps(const model::SheetModel& sheet, const model::GridMetrics& m, const Rect& v, float scale) {
  return finite_extent(v) && !check_image(v, scale) && !check_grid(sheet, m, v);
}

// The largest n in [1, hi] for which `ok` holds (it holds up to some n and
// fails beyond); 1 when none does.
template <typename Ok>
uint32_t largest_passing(uint32_t hi, Ok ok) {
  uint32_t lo = 1;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo + 1) / 2;
    if (ok(mid)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

// A default viewport past the caps, cut to them from its top-left corner in
// whole columns and rows. The longer side gives way first, down to no less
// than the square the cap allows, so a huge sheet shows a block of it rather
// than a sliver.
Rect crop_to_caps(const model::SheetModel& sheet, const model::GridMetrics& m, const Rect& v, float scale) {
  if (passes_caps(sheet, m, v, scale)) return v;
  const uint32_t col0 = model::col_at_px(m, v.x);
  const uint32_t row0 = model::row_at_px(m, v.y);
  const model::CellSpan span = model::hit_test_grid(m, v.x, v.y, v.width, v.height);
  uint32_t cols = std::max<uint32_t>(1, std::min(span.end_col, model::MAX_COLS) - std::min(col0, span.end_col));
  uint32_t rows = std::max<uint32_t>(1, std::min(span.end_row, model::MAX_ROWS) - std::min(row0, span.end_row));
  auto cut = [&](uint32_t c, uint32_t r) {
    Rect out = v;
    out.width = std::min(v.width, static_cast<float>(model::col_left_px(m, std::min(col0 + c, model::MAX_COLS)) - v.x));
    out.height = std::min(v.height, static_cast<float>(model::row_top_px(m, std::min(row0 + r, model::MAX_ROWS)) - v.y));
    return out;
  };
  for (int round = 0; round < kCropRounds; ++round) {
    const Rect now = cut(cols, rows);
    if (passes_caps(sheet, m, now, scale)) return now;
    uint64_t frozen_rows = 0;
    uint64_t frozen_cols = 0;
    std::tie(frozen_rows, frozen_cols) = shown_frozen(sheet, m, now);
    const uint64_t w = image_side(now.width, scale);
    const uint64_t h = image_side(now.height, scale);
    const model::CellSpan shown = model::hit_test_grid(m, now.x, now.y, now.width, now.height);
    const uint64_t shown_cols = frozen_cols + (shown.end_col - shown.first_col);
    const uint64_t shown_rows = frozen_rows + (shown.end_row - shown.first_row);
    bool shrink_cols = false;
    std::function<bool(const Rect&)> within;
    if (w > kMaxRenderSide || h > kMaxRenderSide) {
      shrink_cols = w > kMaxRenderSide;
      within = [&](const Rect& r) {
        return image_side(shrink_cols ? r.width : r.height, scale) <= kMaxRenderSide;
      };
    } else if (w * h > kMaxRenderPixels) {
      shrink_cols = w >= h;
      const uint64_t other = shrink_cols ? h : w;
      const uint64_t target = std::max<uint64_t>(kMaxRenderPixels / other, kSquareRenderSide);
      within = [&, target](const Rect& r) { return image_side(shrink_cols ? r.width : r.height, scale) <= target; };
    } else {
      shrink_cols = shown_cols >= shown_rows;
      const uint64_t other = shrink_cols ? shown_rows : shown_cols;
      const uint64_t target = std::max<uint64_t>(kMaxRenderCells / std::max<uint64_t>(other, 1), kSquareRenderCells);
      within = [&, target](const Rect& r) {
        const model::CellSpan t = model::hit_test_grid(m, r.x, r.y, r.width, r.height);
        return (shrink_cols ? frozen_cols + (t.end_col - t.first_col) : frozen_rows + (t.end_row - t.first_row)) <=
               target;
      };
    }
    // A side that cannot shrink by the rule still loses one track a round.
    uint32_t& side = shrink_cols ? cols : rows;
    const uint32_t next = largest_passing(side, [&](uint32_t n) {
      return within(shrink_cols ? cut(n, rows) : cut(cols, n));
    });
    side = next == side && side > 1 ? side - 1 : next;
  }
  return cut(cols, rows);
}

float smaller(float a, float b) { return b < a ? b : a; }  // NaN in b keeps a
float larger(float a, float b) { return b > a ? b : a; }

}  // namespace

Rect range_pixel_rect(const model::SheetModel& sheet, const model::StyleSheet& styles, const model::CellRange& range) {
  return range_rect(model::compute_grid_metrics(sheet, styles), range);
}

uint32_t image_side(float size, float scale) {
  const float product = size * scale;
  return std::max<uint32_t>(1, saturate_cast<uint32_t>(std::ceil(static_cast<double>(product))));
}

DisplayList scale_display_list(DisplayList list, float s) {
  const double s64 = s;
  for (DrawCommand& command : list.commands) {
    std::visit(
        [&](auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, FillRect>) {
            c.x *= s, c.y *= s, c.width *= s, c.height *= s, c.pattern_unit *= s;
            if (c.clip) scale_rect(*c.clip, s);
          } else if constexpr (std::is_same_v<T, Line>) {
            c.x1 *= s, c.y1 *= s, c.x2 *= s, c.y2 *= s, c.width *= s;
            if (c.clip) scale_rect(*c.clip, s);
          } else if constexpr (std::is_same_v<T, Path>) {
            c.stroke_width *= s;
            if (c.clip) scale_rect(*c.clip, s);
            for (PathElement& e : c.elements) {
              e.x1 *= s64, e.y1 *= s64, e.x2 *= s64, e.y2 *= s64, e.x *= s64, e.y *= s64;
            }
          } else {
            c.x *= s, c.y *= s, c.size *= s;
            scale_rect(c.clip, s);
          }
        },
        command);
  }
  for (float& e : list.row_edges) e *= s;
  for (float& e : list.col_edges) e *= s;
  list.width *= s;
  list.height *= s;
  for (ChartRegion& region : list.chart_regions) {
    scale_rect(region.frame, s);
    scale_rect(region.clip, s);
  }
  return list;
}

Result<Rect, RenderRequestFailure> render_viewport(const model::WorkbookModel& model, uint32_t sheet_index,
                                                   const RenderOptions& options) {
  return render_viewport(model, sheet_index, model::compute_grid_metrics(model.sheets.at(sheet_index), model.styles),
                         options);
}

Result<Rect, RenderRequestFailure> render_viewport(const model::WorkbookModel& model, uint32_t sheet_index,
                                                   const model::GridMetrics& metrics, const RenderOptions& options) {
  const float scale = options.scale;
  if (!(std::isfinite(scale) && scale > 0)) {
    return unexpected(fail(RenderRequestError::BadScale,
                           "scale must be a positive number, got " + format_shortest(scale)));
  }
  const model::SheetModel& sheet = model.sheets.at(sheet_index);
  Rect viewport;
  if (options.range) {
    const model::CellRange& r = *options.range;
    for (const model::CellRef& corner : {r.start, r.end}) {
      if (inside_grid(corner)) continue;
      RenderRequestFailure failure =
          fail(RenderRequestError::CellOutOfRange, "range corner is outside the worksheet grid");
      failure.cell = corner;
      return unexpected(std::move(failure));
    }
    if (r.start.row > r.end.row || r.start.col > r.end.col) {
      return unexpected(fail(RenderRequestError::InvertedRange, "range start must be above and left of range end"));
    }
    viewport = range_rect(metrics, r);
  } else {
    const model::CellRange used = model::sheet_used_range(sheet).value_or(
        model::CellRange{model::CellRef{0, 0}, model::CellRef{49, 25}});
    viewport = range_rect(metrics, used);
    const uint32_t frozen_rows = sheet.freeze_pane ? sheet.freeze_pane->rows : 0;
    const uint32_t frozen_cols = sheet.freeze_pane ? sheet.freeze_pane->cols : 0;
    bool first = options.chart_sheet;
    for (const model::SheetChart& chart : sheet.charts) {
      // A chart sheet's picture starts from its first chart's frame, not its grid.
      if (first) {
        first = false;
        auto anchor = model::anchor_pixel_rect(chart.anchor, metrics, frozen_rows, frozen_cols);
        if (!anchor.has_value()) continue;
        const Rect own{static_cast<float>(anchor->x), static_cast<float>(anchor->y),
                       static_cast<float>(anchor->width), static_cast<float>(anchor->height)};
        if (!check_image(own, scale) && finite_positive(own) && !check_grid(sheet, metrics, own)) viewport = own;
        continue;
      }
      auto anchor = model::anchor_pixel_rect(chart.anchor, metrics, frozen_rows, frozen_cols);
      if (!anchor.has_value()) continue;
      const float left = smaller(viewport.x, static_cast<float>(anchor->x));
      const float top = smaller(viewport.y, static_cast<float>(anchor->y));
      const float right = larger(viewport.x + viewport.width, static_cast<float>(anchor->x + anchor->width));
      const float bottom = larger(viewport.y + viewport.height, static_cast<float>(anchor->y + anchor->height));
      const Rect joined{left, top, right - left, bottom - top};
      if (check_image(joined, scale) || !finite_positive(joined) || check_grid(sheet, metrics, joined)) continue;
      viewport = joined;
    }
    viewport = crop_to_caps(sheet, metrics, viewport, scale);
  }
  const Rect uncut = viewport;
  if (options.max_width) viewport.width = std::min(viewport.width, *options.max_width / scale);
  if (options.max_height) viewport.height = std::min(viewport.height, *options.max_height / scale);
  // A crop to nothing asks for no image; a range of no extent shows one.
  const bool cut_to_nothing = (viewport.width <= 0 && uncut.width > 0) || (viewport.height <= 0 && uncut.height > 0);
  if (!finite_extent(viewport) || cut_to_nothing) {
    return unexpected(fail(RenderRequestError::BadViewport, "viewport must have finite positive dimensions"));
  }
  // A scale that leaves less than one pixel a side draws nothing worth an
  // image: name the scales that draw this range. No scale draws a range
  // that shows nothing any larger.
  const bool shows_nothing = viewport.width == 0 || viewport.height == 0;
  if (!shows_nothing && (!(viewport.width * scale >= 1) || !(viewport.height * scale >= 1))) {
    return unexpected(fail(RenderRequestError::BadScale, scale_range_text(uncut)));
  }
  if (auto failure = check_image(viewport, scale)) return unexpected(std::move(*failure));
  if (auto failure = check_grid(sheet, metrics, viewport)) return unexpected(std::move(*failure));
  return viewport;
}

}  // namespace cmx::render
