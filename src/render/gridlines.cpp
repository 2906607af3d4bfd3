// The sheet's gridline commands, broken along filled cells and inside merged ranges.
#include "render/gridlines.h"

namespace cmx::render {

namespace {

bool shown(const DisplayTrack& t) { return t.end > t.clip_start; }

// The visible top of the first track, then each track's drawn end.
std::vector<float> edges_of(const AxisLayout& layout) {
  std::vector<float> edges;
  if (layout.tracks.empty()) return edges;
  edges.reserve(layout.tracks.size() + 1);
  edges.push_back(layout.tracks.front().clip_start);
  for (const DisplayTrack& t : layout.tracks) edges.push_back(t.end);
  return edges;
}

// For each edge k of an axis, the shown tracks nearest before and after it
// (tracks of zero size are looked through); -1 or the track count when none.
struct EdgeNeighbours {
  std::vector<std::ptrdiff_t> before;
  std::vector<std::ptrdiff_t> after;
};

EdgeNeighbours neighbours_of(const AxisLayout& layout) {
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(layout.tracks.size());
  EdgeNeighbours out;
  out.before.assign(static_cast<size_t>(n + 1), -1);
  out.after.assign(static_cast<size_t>(n + 1), n);
  for (std::ptrdiff_t k = 1; k <= n; ++k) {
    out.before[static_cast<size_t>(k)] = shown(layout.tracks[static_cast<size_t>(k - 1)])
                                             ? k - 1
                                             : out.before[static_cast<size_t>(k - 1)];
  }
  for (std::ptrdiff_t k = n - 1; k >= 0; --k) {
    out.after[static_cast<size_t>(k)] =
        shown(layout.tracks[static_cast<size_t>(k)]) ? k : out.after[static_cast<size_t>(k + 1)];
  }
  return out;
}

// Walks the edges of `across` (the axis the lines cross) and, along each, the
// tracks of `along`, emitting one line per run of unhidden segments.
// `hidden(along_pos, before, after)` tells whether the segment beside track
// `along_pos` is hidden, given the shown neighbours of the edge.
template <typename Hidden, typename Emit>
void walk_edges(const AxisLayout& across, const AxisLayout& along, Hidden hidden, Emit emit) {
  const std::vector<float> cross_edges = edges_of(across);
  const std::vector<float> along_edges = edges_of(along);
  const EdgeNeighbours neighbours = neighbours_of(across);
  const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(across.tracks.size());
  for (size_t k = 0; k < cross_edges.size(); ++k) {
    const std::ptrdiff_t before = neighbours.before[k];
    const std::ptrdiff_t after = neighbours.after[k];
    bool open = false;
    float run_start = 0;
    float run_end = 0;
    for (size_t r = 0; r < along.tracks.size(); ++r) {
      if (!shown(along.tracks[r])) continue;
      if (hidden(r, before, after, count)) {
        if (open) emit(cross_edges[k], run_start, run_end);
        open = false;
        continue;
      }
      if (!open) run_start = along_edges[r];
      run_end = along_edges[r + 1];
      open = true;
    }
    if (open) emit(cross_edges[k], run_start, run_end);
  }
}

}  // namespace

GridCover::GridCover(size_t rows, size_t cols) : cols_(cols) {
  if (rows == 0 || cols == 0 || rows > kMaxCoveredCells / cols) return;
  cells_.resize(rows * cols);
}

void GridCover::fill(size_t row, size_t col) {
  if (enabled()) cells_[row * cols_ + col].filled = true;
}

void GridCover::merge(size_t row, size_t col, uint32_t merge) {
  if (enabled()) cells_[row * cols_ + col].merge = merge;
}

std::vector<DrawCommand> gridline_commands(const AxisLayout& rows, const AxisLayout& cols, const GridCover& cover,
                                           const SharedString& colour, float width) {
  std::vector<DrawCommand> out;
  if (!cover.enabled()) {
    const std::vector<float> row_edges = edges_of(rows);
    const std::vector<float> col_edges = edges_of(cols);
    const float top = row_edges.empty() ? 0 : row_edges.front();
    const float bottom = row_edges.empty() ? 0 : row_edges.back();
    const float left = col_edges.empty() ? 0 : col_edges.front();
    const float right = col_edges.empty() ? 0 : col_edges.back();
    out.reserve(row_edges.size() + col_edges.size());
    for (float x : col_edges) out.push_back(Line{x, top, x, bottom, width, std::nullopt, std::nullopt, colour});
    for (float y : row_edges) out.push_back(Line{left, y, right, y, width, std::nullopt, std::nullopt, colour});
    return out;
  }
  // A segment is hidden by a fill on either side, or inside one merged range.
  auto covered = [&](auto filled, auto merge, std::ptrdiff_t before, std::ptrdiff_t after, std::ptrdiff_t count) {
    const bool has_before = before >= 0;
    const bool has_after = after < count;
    if (has_before && filled(before)) return true;
    if (has_after && filled(after)) return true;
    return has_before && has_after && merge(before) != 0 && merge(before) == merge(after);
  };
  walk_edges(
      cols, rows,
      [&](size_t r, std::ptrdiff_t before, std::ptrdiff_t after, std::ptrdiff_t count) {
        return covered([&](std::ptrdiff_t c) { return cover.filled(r, static_cast<size_t>(c)); },
                       [&](std::ptrdiff_t c) { return cover.merge_at(r, static_cast<size_t>(c)); }, before, after,
                       count);
      },
      [&](float x, float y1, float y2) {
        out.push_back(Line{x, y1, x, y2, width, std::nullopt, std::nullopt, colour});
      });
  walk_edges(
      rows, cols,
      [&](size_t c, std::ptrdiff_t before, std::ptrdiff_t after, std::ptrdiff_t count) {
        return covered([&](std::ptrdiff_t r) { return cover.filled(static_cast<size_t>(r), c); },
                       [&](std::ptrdiff_t r) { return cover.merge_at(static_cast<size_t>(r), c); }, before, after,
                       count);
      },
      [&](float y, float x1, float x2) {
        out.push_back(Line{x1, y, x2, y, width, std::nullopt, std::nullopt, colour});
      });
  return out;
}

}  // namespace cmx::render
