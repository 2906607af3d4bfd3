// GridMetrics: column and row edges in pixels, automatic row heights from font sizes, and hit testing.
#include "model/grid_metrics.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/saturate.h"
#include "model/workbook.h"

namespace cmx::model {

namespace {

constexpr double kPxPerPoint = 4.0 / 3.0;
constexpr double kFallbackRowPoints = 15.0;

bool positive_finite(std::optional<double> value) { return value && std::isfinite(*value) && *value > 0; }

const Font* default_font(const StyleSheet& styles) {
  if (!styles.cell_xfs.empty()) {
    const std::optional<uint32_t> font = styles.cell_xfs[0].font;
    if (font && *font < styles.fonts.size()) return &styles.fonts[*font];
  }
  return styles.fonts.empty() ? nullptr : &styles.fonts[0];
}

// The font size of a cell format, falling back to the default font's at
// every missing or unusable link.
double style_font_size(const StyleSheet& styles, std::optional<uint32_t> style, double fallback) {
  if (!style || *style >= styles.cell_xfs.size()) return fallback;
  const std::optional<uint32_t> font = styles.cell_xfs[*style].font;
  if (!font || *font >= styles.fonts.size()) return fallback;
  const std::optional<double> size = styles.fonts[*font].size_pt;
  return positive_finite(size) ? layout_font_size(*size) : fallback;
}

bool calibri_or_unnamed(const Font* font) {
  return font == nullptr || !font->name || eq_ignore_ascii_case(*font->name, "calibri");
}

// The factor applied to explicit row heights when the sheet's default height
// was saved for another default font than the one it now has.
std::optional<double> row_scale(const SheetModel& sheet, const StyleSheet& styles) {
  if (sheet.custom_height || !positive_finite(sheet.default_row_height)) return std::nullopt;
  if (!calibri_or_unnamed(default_font(styles))) return std::nullopt;
  const double d = font_row_height(default_font_size(styles));
  if (!std::isfinite(d) || d <= 0 || d == *sheet.default_row_height) return std::nullopt;
  return d / *sheet.default_row_height;
}

std::vector<CellKey> multi_row_merge_corners(const SheetModel& sheet) {
  std::vector<CellKey> corners;
  for (const CellRange& merge : sheet.merges) {
    if (merge.end.row > merge.start.row) corners.push_back(CellKey{merge.start.row, merge.start.col});
  }
  std::sort(corners.begin(), corners.end());
  return corners;
}

// Each cell format's row height in points, measured once: a sheet holds
// many cells and few formats.
std::vector<double> style_row_heights(const StyleSheet& styles, double fallback) {
  std::vector<double> heights;
  heights.reserve(styles.cell_xfs.size());
  for (uint32_t style = 0; style < styles.cell_xfs.size(); ++style) {
    heights.push_back(font_row_height(style_font_size(styles, style, fallback)));
  }
  return heights;
}

}  // namespace

// What the automatic heights are measured from, besides the cells.
struct MeasuredGrid::Inputs {
  std::optional<double> default_row_height;
  bool custom_height = false;
  bool zero_height = false;
  std::vector<CellKey> corners;  // of merges over more than one row, sorted
  double fallback_height = 0;    // of a cell without a usable format
  std::vector<double> style_heights;
  std::optional<double> scale;   // of explicit heights

  Inputs(const SheetModel& sheet, const StyleSheet& styles)
      : default_row_height(sheet.default_row_height),
        custom_height(sheet.custom_height),
        zero_height(sheet.zero_height),
        corners(multi_row_merge_corners(sheet)),
        fallback_height(font_row_height(default_font_size(styles))),
        style_heights(style_row_heights(styles, default_font_size(styles))),
        scale(row_scale(sheet, styles)) {}

  // Whether every row measures as it did under `before`: the same sheet
  // settings, and each format it knew as tall as it was (formats added since
  // are new to every cell but those written).
  bool measure_as(const Inputs& before) const {
    return default_row_height == before.default_row_height && custom_height == before.custom_height &&
           zero_height == before.zero_height && corners == before.corners &&
           fallback_height == before.fallback_height && scale == before.scale &&
           style_heights.size() >= before.style_heights.size() &&
           std::equal(before.style_heights.begin(), before.style_heights.end(), style_heights.begin());
  }

  double height_of(std::optional<uint32_t> style) const {
    return style && *style < style_heights.size() ? style_heights[*style] : fallback_height;
  }

  // The height a stored cell asks of its row, or none when it asks nothing:
  // its row has an explicit height, it is the corner of a tall merge, or,
  // without a default height, its font is no taller than the fallback.
  std::optional<double> cell_height(const SheetModel& sheet, const CellKey& key, const SheetCell& cell) const {
    if (key.row >= MAX_ROWS || sheet.row_heights.contains(key.row)) return std::nullopt;
    if (!corners.empty() && std::binary_search(corners.begin(), corners.end(), key)) return std::nullopt;
    // A stored cell without a format index has the first format, as tall as
    // the fallback, whatever its column's format says.
    const double h = height_of(cell.style);
    if (!default_row_height && !(h > kFallbackRowPoints)) return std::nullopt;
    return h;
  }

  // Whether some cell can make a row grow at all: without a default height
  // only a format taller than the fallback does, so that a sheet whose
  // formats are no taller measures in its formats and stored sizes, not its
  // cells.
  bool cells_count(const SheetModel& sheet) const {
    if (sheet.custom_height) return false;
    if (default_row_height) return true;
    return fallback_height > kFallbackRowPoints ||
           std::any_of(style_heights.begin(), style_heights.end(), [](double h) { return h > kFallbackRowPoints; });
  }

  // The tallest height the cells of `row` ask, or none.
  std::optional<double> row_height(const SheetModel& sheet, uint32_t row) const {
    std::optional<double> tallest;
    if (!cells_count(sheet)) return tallest;
    for (auto it = sheet.cells.lower_bound(CellKey{row, 0}); it != sheet.cells.end() && it->first.row == row; ++it) {
      if (const std::optional<double> h = cell_height(sheet, it->first, it->second)) {
        tallest = tallest ? std::max(*tallest, *h) : *h;
      }
    }
    return tallest;
  }
};

namespace {

// Rows whose cells ask a height of their own, in points, by row. The cells
// come in row order, so each row is appended or raised at the end.
MeasuredGrid::RowHeights automatic_row_heights(const SheetModel& sheet, const MeasuredGrid::Inputs& inputs) {
  MeasuredGrid::RowHeights heights;
  if (!inputs.cells_count(sheet)) return heights;
  for (const auto& [key, cell] : sheet.cells) {
    const std::optional<double> h = inputs.cell_height(sheet, key, cell);
    if (!h) continue;
    if (!heights.empty() && heights.back().first == key.row) {
      heights.back().second = std::max(heights.back().second, *h);
    } else {
      heights.emplace_back(key.row, *h);
    }
  }
  return heights;
}

// Running sums in 32-bit floats; each size is rounded to float first.
template <typename SizeOf>
std::vector<float> running_edges(uint32_t count, SizeOf size_of) {
  std::vector<float> edges;
  edges.reserve(size_t{count} + 1);
  float edge = 0.0f;
  edges.push_back(edge);
  for (uint32_t i = 0; i < count; ++i) {
    edge += static_cast<float>(size_of(i));
    edges.push_back(edge);
  }
  return edges;
}

// One more than the highest key below `limit`, 0 for none.
template <typename Map>
uint32_t extent_below(const Map& map, uint32_t limit) {
  auto it = map.lower_bound(limit);
  if (it == map.begin()) return 0;
  return std::prev(it)->first + 1;
}

uint32_t axis_index(const std::vector<float>& edges, uint32_t count, float size, float p) {
  const float last = edges.empty() ? 0.0f : edges.back();
  if (!edges.empty() && p < last) {
    auto above = std::upper_bound(edges.begin(), edges.end(), p);
    if (above == edges.begin()) return 0;
    return static_cast<uint32_t>(above - edges.begin() - 1);
  }
  if (edges.empty() && p < 0) return 0;
  if (size == 0) return count;
  float k = (p - last) / size;
  if (!(k >= 0)) k = 0;
  return saturate_int<uint32_t>(uint64_t{count} + saturate_cast<uint32_t>(k));
}

uint32_t saturating_next(uint32_t index) { return index == UINT32_MAX ? index : index + 1; }

double edge_at(const std::vector<float>& edges, uint32_t count, float size, uint32_t index) {
  if (edges.empty()) return static_cast<double>(index) * size;
  if (index <= count && index < edges.size()) return edges[index];
  return double{edges.back()} + (static_cast<double>(index) - count) * double{size};
}

}  // namespace

double default_font_size(const StyleSheet& styles) {
  const Font* font = default_font(styles);
  if (font && positive_finite(font->size_pt)) return layout_font_size(*font->size_pt);
  return 11.0;
}

double font_row_height(double size_pt) {
  const double quarters = std::round((size_pt * 1.4615 - 2.0769) * 4.0);
  return std::max(quarters / 4.0, 0.0);
}

double col_width_px(double width) { return std::round((width * 7.0 + 5.0) / 7.0 * 256.0) / 256.0 * 7.0; }

MeasuredGrid::MeasuredGrid(const SheetModel& sheet, const StyleSheet& styles)
    : inputs_(std::make_unique<Inputs>(sheet, styles)), automatic_(automatic_row_heights(sheet, *inputs_)) {
  metrics_.default_row_px = static_cast<float>(sheet.default_row_height.value_or(kFallbackRowPoints) * kPxPerPoint);
  measure_columns(sheet);
  measure_rows_from(sheet, 0);
}

MeasuredGrid::MeasuredGrid(const MeasuredGrid& other)
    : metrics_(other.metrics_), inputs_(std::make_unique<Inputs>(*other.inputs_)), automatic_(other.automatic_) {}

MeasuredGrid::MeasuredGrid(MeasuredGrid&&) noexcept = default;
MeasuredGrid& MeasuredGrid::operator=(MeasuredGrid&&) noexcept = default;
MeasuredGrid::~MeasuredGrid() = default;

void MeasuredGrid::measure_columns(const SheetModel& sheet) {
  metrics_.explicit_cols = extent_below(sheet.col_widths, MAX_COLS);
  auto width = sheet.col_widths.begin();
  metrics_.col_edges = running_edges(metrics_.explicit_cols, [&](uint32_t col) -> double {
    while (width != sheet.col_widths.end() && width->first < col) ++width;
    if (width == sheet.col_widths.end() || width->first != col) return kDefaultColPx;
    return width->second > 0 ? col_width_px(width->second) : 0.0;
  });
}

// The edges above row `first` stay; the rest are summed again from there, so
// that every edge is the sum a whole measure makes.
void MeasuredGrid::measure_rows_from(const SheetModel& sheet, uint32_t first) {
  const std::optional<double>& scale = inputs_->scale;
  metrics_.explicit_rows =
      std::max(extent_below(sheet.row_heights, MAX_ROWS), automatic_.empty() ? 0 : automatic_.back().first + 1);
  std::vector<float>& edges = metrics_.row_edges;
  first = std::min(first, metrics_.explicit_rows);
  edges.resize(std::min<size_t>(edges.size(), size_t{first} + 1));
  if (edges.empty()) edges.push_back(0.0f);
  first = static_cast<uint32_t>(edges.size() - 1);
  edges.reserve(size_t{metrics_.explicit_rows} + 1);
  auto explicit_height = sheet.row_heights.lower_bound(first);
  auto automatic_height = std::lower_bound(automatic_.begin(), automatic_.end(), first,
                                           [](const auto& entry, uint32_t row) { return entry.first < row; });
  float edge = edges.back();
  for (uint32_t row = first; row < metrics_.explicit_rows; ++row) {
    while (explicit_height != sheet.row_heights.end() && explicit_height->first < row) ++explicit_height;
    while (automatic_height != automatic_.end() && automatic_height->first < row) ++automatic_height;
    double height = metrics_.default_row_px;
    if (explicit_height != sheet.row_heights.end() && explicit_height->first == row &&
        std::isfinite(explicit_height->second)) {
      const double v = explicit_height->second;
      height = v <= 0 ? 0.0 : (scale ? std::floor(v * *scale + 0.000000001) : v) * kPxPerPoint;
    } else if (sheet.zero_height) {
      height = 0.0;
    } else if (automatic_height != automatic_.end() && automatic_height->first == row) {
      height = automatic_height->second * kPxPerPoint;
    }
    edge += static_cast<float>(height);
    edges.push_back(edge);
  }
}

void MeasuredGrid::remeasure_rows(const SheetModel& sheet, const StyleSheet& styles, std::span<const uint32_t> rows) {
  auto inputs = std::make_unique<Inputs>(sheet, styles);
  if (!inputs->measure_as(*inputs_)) {
    *this = MeasuredGrid(sheet, styles);
    return;
  }
  inputs_ = std::move(inputs);
  measure_columns(sheet);
  const auto by_row = [](const std::pair<uint32_t, double>& entry, uint32_t row) { return entry.first < row; };
  // Each row's height as it is measured now, where it differs from the kept one.
  std::vector<std::pair<uint32_t, std::optional<double>>> changed;
  size_t moves = 0;  // rows that gain or lose a height
  for (const uint32_t row : rows) {
    const std::optional<double> height = inputs_->row_height(sheet, row);
    const auto at = std::lower_bound(automatic_.begin(), automatic_.end(), row, by_row);
    const bool held = at != automatic_.end() && at->first == row;
    if (held ? (height && at->second == *height) : !height) continue;
    if (held != height.has_value()) ++moves;
    changed.emplace_back(row, height);
  }
  if (changed.empty()) return;
  // A few rows gain or lose a height in place; more are merged in one pass.
  constexpr size_t kMovesInPlace = 16;
  if (moves <= kMovesInPlace) {
    for (const auto& [row, height] : changed) {
      const auto at = std::lower_bound(automatic_.begin(), automatic_.end(), row, by_row);
      if (at != automatic_.end() && at->first == row) {
        if (height) {
          at->second = *height;
        } else {
          automatic_.erase(at);
        }
      } else {
        automatic_.insert(at, {row, *height});
      }
    }
  } else {
    RowHeights merged;
    merged.reserve(automatic_.size() + moves);
    auto kept = automatic_.begin();
    for (const auto& [row, height] : changed) {
      while (kept != automatic_.end() && kept->first < row) merged.push_back(*kept++);
      if (kept != automatic_.end() && kept->first == row) ++kept;
      if (height) merged.emplace_back(row, *height);
    }
    merged.insert(merged.end(), kept, automatic_.end());
    automatic_ = std::move(merged);
  }
  measure_rows_from(sheet, changed.front().first);
}

GridMetrics compute_grid_metrics(const SheetModel& sheet, const StyleSheet& styles) {
  return std::move(MeasuredGrid(sheet, styles)).take_metrics();
}

double col_left_px(const GridMetrics& metrics, uint32_t col) {
  return edge_at(metrics.col_edges, metrics.explicit_cols, metrics.default_col_px, col);
}

double row_top_px(const GridMetrics& metrics, uint32_t row) {
  return edge_at(metrics.row_edges, metrics.explicit_rows, metrics.default_row_px, row);
}

CellSpan hit_test_grid(const GridMetrics& metrics, float x, float y, float width, float height) {
  auto rows = [&](float p) { return axis_index(metrics.row_edges, metrics.explicit_rows, metrics.default_row_px, p); };
  auto cols = [&](float p) { return axis_index(metrics.col_edges, metrics.explicit_cols, metrics.default_col_px, p); };
  return CellSpan{rows(y), saturating_next(rows(y + height)), cols(x), saturating_next(cols(x + width))};
}

uint32_t col_at_px(const GridMetrics& metrics, float p) {
  return axis_index(metrics.col_edges, metrics.explicit_cols, metrics.default_col_px, p);
}

uint32_t row_at_px(const GridMetrics& metrics, float p) {
  return axis_index(metrics.row_edges, metrics.explicit_rows, metrics.default_row_px, p);
}

bool cell_font_needs_taller_row(const SheetModel& sheet, const StyleSheet& styles, const CellRef& cell,
                                std::optional<uint32_t> style) {
  if (sheet.custom_height || sheet.row_heights.contains(cell.row)) return false;
  for (const CellRange& merge : sheet.merges) {
    if (merge.end.row > merge.start.row && merge.start == cell) return false;
  }
  const double size = style_font_size(styles, style, default_font_size(styles));
  return font_row_height(size) > sheet.default_row_height.value_or(kFallbackRowPoints);
}

}  // namespace cmx::model
