// Building a viewport's display list: fills, gridlines, borders, cell and hyperlink texts, charts, pane lines.
#include "render/sheet_builder.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "chart_layout/chart_frames.h"
#include "render/embedded_font.h"
#include "render/gridlines.h"
#include "render/number_fit.h"
#include "render/outline_sides.h"
#include "render/range_index.h"
#include "render/spread_text.h"
#include "render/text_wrap.h"
#include "model/address.h"
#include "model/grid_metrics.h"
#include "model/number_format.h"

namespace cmx::render {

namespace {

using model::CellRange;
using model::HorizontalAlignment;
using model::VerticalAlignment;

// Ranges taller than this are looked up by a scan instead of per row.
constexpr uint32_t kIndexedRowSpan = 64;
// Builds the ordered list of drawing commands for one viewport of a sheet. The two axes are first
// laid out as displayed tracks, frozen ones and scrolled ones, and the later steps work on those.
// Merges and hyperlinks are indexed before the stored cells are collected, since collecting drops
// cells hidden by a merge. Commands are painted in list order, so fills come first, then
// gridlines, borders, texts, charts and pane lines. Fills and merges also mark a cover that the
// gridline step reads to decide where lines are left out.
constexpr size_t kMaxIndexEntries = 1048576;
constexpr uint64_t kMergeCoverPasses = 4;

// The last possible index stays as it is instead of wrapping to 0, which would put a range's far
// edge back at the start of the axis.
uint32_t saturating_next(uint32_t index) { return index == UINT32_MAX ? index : index + 1; }

// Halving needs the tracks in ascending index order. Null means the row or column is not
// displayed; otherwise the pointer stays good for the build, because the layouts do not change
// after the constructor.
const DisplayTrack* find_track(const AxisLayout& layout, uint32_t index) {
  auto it = std::lower_bound(layout.tracks.begin(), layout.tracks.end(), index,
                             [](const DisplayTrack& t, uint32_t i) { return t.index < i; });
  if (it == layout.tracks.end() || it->index != index) return nullptr;
  return &*it;
}

// N tracks give N + 1 edges: the visible start of the first, then the end of each. The index list
// is filled just where the indices have a gap: for tracks 0, 1, 5, 6 the third is 5 and not 0 + 2,
// so the list is stored. Without a gap the first index and the edge count say the same. An axis
// without tracks leaves the outputs untouched.
void fill_edges(const AxisLayout& layout, std::vector<float>& edges, std::optional<std::vector<uint32_t>>& indices,
                uint32_t& first) {
  if (layout.tracks.empty()) return;
  edges.reserve(layout.tracks.size() + 1);
  edges.push_back(layout.tracks.front().clip_start);
  bool consecutive = true;
  for (size_t i = 0; i < layout.tracks.size(); ++i) {
    edges.push_back(layout.tracks[i].end);
    if (layout.tracks[i].index != layout.tracks.front().index + i) consecutive = false;
  }
  first = layout.tracks.front().index;
  if (!consecutive) {
    std::vector<uint32_t> list;
    list.reserve(layout.tracks.size());
    for (const DisplayTrack& t : layout.tracks) list.push_back(t.index);
    indices = std::move(list);
  }
}

// Spans exclude their end while first and last are both included. Against the span 10 to 20, the
// range 19-25 meets it because 19 < 20, and 20-25 does not.
bool meets_spans(const std::vector<std::pair<uint32_t, uint32_t>>& spans, uint32_t first, uint32_t last) {
  for (const auto& [begin, end] : spans) {
    if (last >= begin && first < end) return true;
  }
  return false;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The lines of a cell's text: split at its line breaks ("\r\n", "\n" or
// "\r") where the cell wraps; else one line, the breaks left out, since a
// break has no glyph of its own.
std::vector<std::string> text_lines(std::string_view text, bool wrap) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\r' && c != '\n') {
      lines.back() += c;
      continue;
    }
    // The second half of a Windows line break is consumed here, so the pair counts once: a, CR LF,
    // LF, b gives the three lines a, an empty one and b.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    if (wrap) lines.emplace_back();
  }
  return lines;
}

// Two boxes of one cell or merge with the same right and bottom edges. The visible one starts
// where its pane begins to show it, the full one at its real, possibly scrolled-off origin. Clips
// and fills use the first, text positions the second.
struct DrawRects {
  Rect visible;
  Rect full;
};

// The cell pointer refers into the sheet's own table, which therefore must not change while a
// build runs.
struct CollectedCell {
  uint32_t row, col;
  const model::SheetCell* cell;
};

// Everything one build shares between its steps.
class Builder {
 public:
  // The merge and link indexes keep the order of the sheet's lists, so a position found in them
  // can be used directly on those lists. Both axes are laid out here because each step of run
  // reads them.
  Builder(const model::WorkbookModel& model, const model::SheetModel& sheet, const model::GridMetrics& metrics,
          const Rect& viewport, session::WorkbookSession& session, std::string_view sheet_name,
          std::span<const model::SheetChart> unread_charts, FrozenPanes panes)
      : model_(model), sheet_(sheet), viewport_(viewport), session_(session), unread_charts_(unread_charts),
        sheet_name_(sheet_name), frozen_rows_(panes.rows), frozen_cols_(panes.cols),
        styles_(model.styles),
        metrics_(metrics),
        merges_(sheet.merges), links_(link_ranges(sheet)) {
    rows_ = layout_axis(metrics_, true, frozen_rows_, viewport.y, viewport.height);
    cols_ = layout_axis(metrics_, false, frozen_cols_, viewport.x, viewport.width);
    hyperlink_color_ = SharedString(styles_.theme.colors[10]);
  }

  // The order of the calls matters twice. Lookups need finished indexes, and the cover must have
  // received the merges, the column fills and the cell fills before the gridlines are made from
  // it, or lines would run through merged and filled areas.
  Result<DisplayList, chart_layout::ChartRenderError> run() {
    DisplayList out;
    // The background covers the whole viewport and has to stay the first command, since a later
    // one would paint over the cells.
    out.commands.push_back(FillRect{0, 0, viewport_.width, viewport_.height, std::nullopt, background_});
    fill_edges(rows_, out.row_edges, out.row_indices, out.first_row);
    fill_edges(cols_, out.col_edges, out.col_indices, out.first_col);
    link_areas(out.link_areas);
    build_indexes();
    collect_cells();
    GridCover cover(rows_.tracks.size(), cols_.tracks.size());
    cover_merges(cover);
    column_fills(out.commands, cover);
    cell_fills(out.commands, cover);
    std::vector<DrawCommand> gridlines = gridline_commands(rows_, cols_, cover, gridline_, kGridlineWidth);
    std::move(gridlines.begin(), gridlines.end(), std::back_inserter(out.commands));
    borders(out.commands);
    for (const CollectedCell& c : cells_) cell_text(c, out.commands);
    hyperlink_texts(out.commands);
    // Frames whose chart part cannot be read are drawn as placeholders that
    // say why, after the charts drawn.
    std::vector<model::SheetChart> with_unread;
    // The joined list is made just when there are unreadable charts; otherwise the sheet's own
    // list is passed without a copy. It is declared outside this block because the span handed to
    // the chart step points into it.
    if (!unread_charts_.empty()) {
      with_unread.reserve(sheet_.charts.size() + unread_charts_.size());
      with_unread.assign(sheet_.charts.begin(), sheet_.charts.end());
      with_unread.insert(with_unread.end(), unread_charts_.begin(), unread_charts_.end());
    }
    CMX_TRY(chart_layout::render_chart_frames(unread_charts_.empty() ? std::span(sheet_.charts) : std::span(with_unread),
                                              metrics_, viewport_, frozen_rows_, frozen_cols_, out.commands,
                                              out.chart_regions, session_, sheet_name_));
    // Pane lines come last so that neither a chart nor a fill hides them.
    dividers(out.commands);
    out.width = viewport_.width;
    out.height = viewport_.height;
    return out;
  }

 private:
  // One range per hyperlink and in the same order, without skipping any, because link_at uses the
  // position found to index the sheet's hyperlinks.
  static std::vector<CellRange> link_ranges(const model::SheetModel& sheet) {
    std::vector<CellRange> out;
    out.reserve(sheet.hyperlinks.size());
    for (const model::SheetHyperlink& h : sheet.hyperlinks) out.push_back(h.range);
    return out;
  }

  double position(bool rows, uint32_t index) const { return track_position(metrics_, rows, index); }

  // A link is kept when its range meets a displayed row span and a displayed column span. The area
  // reports the whole range, not the part in view.
  void link_areas(std::vector<LinkArea>& out) const {
    for (const model::SheetHyperlink& h : sheet_.hyperlinks) {
      if (!meets_spans(rows_.spans, h.range.start.row, h.range.end.row)) continue;
      if (!meets_spans(cols_.spans, h.range.start.col, h.range.end.col)) continue;
      out.push_back(LinkArea{h.external_target, h.location, h.tooltip, h.range.start.row, h.range.start.col,
                             h.range.end.row, h.range.end.col});
    }
  }

  // Hyperlinks are entered under each of their rows, merges under their first row and the
  // displayed ones. Positions are visited in ascending order, which the wide list needs for its
  // lowest-position answer.
  void build_indexes() {
    for (uint32_t pos = 0; pos < links_.ranges().size(); ++pos) {
      const CellRange& r = links_.ranges()[pos];
      // The order test comes first because the unsigned subtraction would wrap for an inverted
      // range. Rows 0-63 differ by 63 and are indexed; rows 0-64 differ by 64 and go to the wide
      // list.
      const bool short_range = r.end.row >= r.start.row && r.end.row - r.start.row < kIndexedRowSpan;
      // The rows about to be added count against the cap: with 1,048,550 entries present, a 30-row
      // link would make 1,048,580 and is scanned instead. This bounds the memory that many links
      // can take.
      if (short_range && links_.size() + (r.end.row - r.start.row + 1) <= kMaxIndexEntries) {
        for (uint32_t row = r.start.row; row <= r.end.row; ++row) links_.add(row, pos);
      } else {
        links_.add_wide(pos);
      }
    }
    links_.finish();
    const uint32_t shown_first = rows_.tracks.empty() ? 0 : rows_.tracks.front().index;
    const uint32_t shown_last = rows_.tracks.empty() ? 0 : rows_.tracks.back().index;
    for (uint32_t pos = 0; pos < merges_.ranges().size(); ++pos) {
      const CellRange& r = merges_.ranges()[pos];
      // An inverted range lands in the wide list too, where no row can satisfy both of its bounds,
      // so it never matches.
      if (!(r.end.row >= r.start.row && r.end.row - r.start.row < kIndexedRowSpan)) {
        merges_.add_wide(pos);
        continue;
      }
      merges_.add(r.start.row, pos);
      if (rows_.tracks.empty()) continue;
      // The first row is already entered, hence the start one below it. A merge over rows 5-40
      // with rows 20-30 displayed gets 12 entries: row 5 and the eleven from 20 to 30. Rows in a
      // gap between frozen and scrolled tracks are entered as well, since just the outermost
      // displayed indices bound the loop.
      for (uint32_t row = std::max(r.start.row + 1, shown_first); row <= std::min(r.end.row, shown_last); ++row) {
        merges_.add(row, pos);
      }
    }
    merges_.finish();
  }

  // The first merge in the sheet's list wins where merges overlap. Row entries cover the displayed
  // rows, so ask about those; the pointer stays valid for the builder's lifetime.
  const CellRange* merge_at(uint32_t row, uint32_t col) const {
    std::optional<uint32_t> pos = merges_.find(row, col);
    return pos ? &merges_.ranges()[*pos] : nullptr;
  }
  const model::SheetHyperlink* link_at(uint32_t row, uint32_t col) const {
    std::optional<uint32_t> pos = links_.find(row, col);
    return pos ? &sheet_.hyperlinks[*pos] : nullptr;
  }

  // Reads the stored cells for each pairing of a row span with a column span, so a frozen pane and
  // a far-scrolled one do not pull in the cells between them.
  void collect_cells() {
    for (const auto& [row_first, row_end] : rows_.spans) {
      for (const auto& [col_first, col_end] : cols_.spans) {
        // Spans exclude their end and the cell range includes it, hence the two subtractions.
        model::CellRangeIter iter(CellRange{model::CellRef{row_first, col_first}, model::CellRef{row_end - 1, col_end - 1}},
                                  sheet_.cells);
        while (std::optional<model::CellRangeItem> item = model::cell_range_iter_next(iter)) {
          cells_.push_back(CollectedCell{item->ref.row, item->ref.col, item->cell});
        }
      }
    }
    // The pairings deliver a row in pieces when columns are frozen, so row order has to be
    // restored. The removal of duplicates below depends on it, as it compares neighbours alone.
    std::sort(cells_.begin(), cells_.end(), [](const CollectedCell& a, const CollectedCell& b) {
      return a.row != b.row ? a.row < b.row : a.col < b.col;
    });
    cells_.erase(std::unique(cells_.begin(), cells_.end(),
                             [](const CollectedCell& a, const CollectedCell& b) { return a.row == b.row && a.col == b.col; }),
                 cells_.end());
    // Only the first cell of a merge keeps its place in the list. The others still matter for the
    // merge's outline, which reads them straight from the sheet's table.
    std::erase_if(cells_, [&](const CollectedCell& c) {
      const CellRange* m = merge_at(c.row, c.col);
      return m && !(m->start.row == c.row && m->start.col == c.col);
    });
  }

  // A stored cell counts even when it is blank. Its own style then decides the fill, not the
  // column's.
  bool has_cell(uint32_t row, uint32_t col) const { return sheet_.cells.contains(model::CellKey{row, col}); }

  // Positions among the displayed tracks of the indices first..last.
  static std::pair<size_t, size_t> track_span(const AxisLayout& layout, uint32_t first, uint32_t last) {
    // The result is a pair of positions with the end excluded: for tracks 0, 1, 10, 11, 12 the
    // indices 1-10 give 1 and 3. Indices that are not displayed give an empty pair.
    auto begin = std::lower_bound(layout.tracks.begin(), layout.tracks.end(), first,
                                  [](const DisplayTrack& t, uint32_t i) { return t.index < i; });
    auto end = std::upper_bound(begin, layout.tracks.end(), last,
                                [](uint32_t i, const DisplayTrack& t) { return i < t.index; });
    return {static_cast<size_t>(begin - layout.tracks.begin()), static_cast<size_t>(end - layout.tracks.begin())};
  }

  // Names every displayed cell of a merged range after the range, the first
  // range in the sheet's list winning where ranges overlap. Overlapping
  // ranges could make this quadratic: past a few passes over the displayed
  // cells the rest keep their gridlines.
  void cover_merges(GridCover& cover) const {
    if (!cover.enabled()) return;
    // The budget is widened to 64 bits before multiplying. For 50 displayed rows and 20 columns it
    // is 4 × 50 × 20 = 4000 visited cells.
    const uint64_t budget = kMergeCoverPasses * uint64_t{rows_.tracks.size()} * cols_.tracks.size();
    uint64_t spent = 0;
    for (uint32_t pos = 0; pos < merges_.ranges().size(); ++pos) {
      const CellRange& m = merges_.ranges()[pos];
      const auto [row_begin, row_end] = track_span(rows_, m.start.row, m.end.row);
      const auto [col_begin, col_end] = track_span(cols_, m.start.col, m.end.col);
      for (size_t r = row_begin; r < row_end; ++r) {
        // A whole row of the merge is charged before it is marked, so marking stops ahead of the
        // row that would exceed the budget.
        spent += col_end - col_begin;
        if (spent > budget) return;
        for (size_t c = col_begin; c < col_end; ++c) {
          // Zero stands for no merge in the cover, so positions are stored one higher. Testing for
          // zero first keeps the earlier merge where two overlap.
          if (cover.merge_at(r, c) == 0) cover.merge(r, c, pos + 1);
        }
      }
    }
  }

  // Marks the displayed cells the fill of (row, col), or of the merged range
  // it starts, covers.
  void cover_fill(GridCover& cover, uint32_t row, uint32_t col) const {
    if (!cover.enabled()) return;
    const CellRange* m = merge_at(row, col);
    const auto [row_begin, row_end] = track_span(rows_, row, m ? m->end.row : row);
    const auto [col_begin, col_end] = track_span(cols_, col, m ? m->end.col : col);
    if (row_begin == row_end || col_begin == col_end) return;
    // The home tracks are those the fill is drawn from. Whether that rectangle reaches another
    // track depends on both being in the same pane or the panes being continuous.
    const DisplayTrack& home_row = rows_.tracks[row_begin];
    const DisplayTrack& home_col = cols_.tracks[col_begin];
    for (size_t r = row_begin; r < row_end; ++r) {
      // Without this test, scrolled cells of a merge that starts in the frozen pane would lose
      // their gridlines although the fill stops at the frozen edge.
      if (!drawn_across(rows_, home_row, rows_.tracks[r])) continue;
      for (size_t c = col_begin; c < col_end; ++c) {
        if (drawn_across(cols_, home_col, cols_.tracks[c])) cover.fill(r, c);
      }
    }
  }

  // Paints a column's style behind cells that are neither stored nor merged, joining consecutive
  // rows into one rectangle. With rows 0-9 displayed and a stored cell in row 4, the column gets
  // two rectangles, rows 0-3 and 5-9.
  void column_fills(std::vector<DrawCommand>& out, GridCover& cover) {
    for (size_t col_pos = 0; col_pos < cols_.tracks.size(); ++col_pos) {
      const DisplayTrack& col = cols_.tracks[col_pos];
      std::optional<uint32_t> xf = column_style_at(sheet_, col.index);
      if (!xf) continue;
      std::shared_ptr<const RenderStyle> style = styles_cache_.resolve(*xf);
      if (!style->fill) continue;
      const DisplayTrack* run_first = nullptr;
      const DisplayTrack* run_last = nullptr;
      // Closes the current run, if there is one, and resets it, so calling it twice in a row does
      // no harm. A run made of zero-height rows emits nothing.
      auto flush = [&] {
        if (run_first) {
          const float y = run_first->clip_start;
          const float height = run_last->end - y;
          if (height > 0) {
            out.push_back(style_fill(*style, col.clip_start, y, std::max(0.0f, col.end - col.clip_start), height));
          }
        }
        run_first = run_last = nullptr;
      };
      for (size_t row_pos = 0; row_pos < rows_.tracks.size(); ++row_pos) {
        const DisplayTrack& row = rows_.tracks[row_pos];
        const bool free = !has_cell(row.index, col.index) && !merge_at(row.index, col.index);
        if (!free) {
          flush();
          continue;
        }
        if (cover.enabled()) cover.fill(row_pos, col_pos);
        // A jump in row numbers, as between the frozen rows and the scrolled ones, ends the run;
        // otherwise one rectangle would be stretched over both panes.
        if (run_last && row.index != run_last->index + 1) flush();
        if (!run_first) run_first = &row;
        run_last = &row;
      }
      // The last run has no blocked cell after it to close it, so it is closed here.
      flush();
    }
  }

  // Gives nothing when the row or column is not displayed. The far edges are computed from the
  // grid's metrics, not looked up among the tracks, so a merge ending beyond the viewport keeps
  // its true size and its text stays centred on the whole of it.
  std::optional<DrawRects> draw_rects(uint32_t row, uint32_t col) const {
    uint32_t last_row = row;
    uint32_t last_col = col;
    if (const CellRange* m = merge_at(row, col)) {
      last_row = m->end.row;
      last_col = m->end.col;
    }
    const DisplayTrack* ct = find_track(cols_, col);
    const DisplayTrack* rt = find_track(rows_, row);
    if (!ct || !rt) return std::nullopt;
    const float right = far_edge(*ct, false, last_col);
    const float bottom = far_edge(*rt, true, last_row);
    // For a column starting at -30, visible from 0 and ending at 50, the visible box is x 0, width
    // 50 and the full box x -30, width 80.
    return DrawRects{Rect{ct->clip_start, rt->clip_start, right - ct->clip_start, bottom - rt->clip_start},
                     Rect{ct->start, rt->start, right - ct->start, bottom - rt->start}};
  }

  // The fill of a style that has one, its pattern over it.
  static FillRect style_fill(const RenderStyle& style, float x, float y, float width, float height) {
    // The style must have a fill, since the optional is read unchecked; both callers test it
    // first.
    FillRect fill{x, y, width, height, std::nullopt, *style.fill};
    fill.pattern = style.pattern;
    fill.pattern_color = style.pattern_color;
    return fill;
  }

  void cell_fills(std::vector<DrawCommand>& out, GridCover& cover) {
    for (const CollectedCell& c : cells_) {
      std::shared_ptr<const RenderStyle> style = styles_cache_.resolve(c.cell->style);
      // A stored cell without a fill keeps its gridlines and shows the background, even in a
      // column whose style has one.
      if (!style->fill) continue;
      if (std::optional<DrawRects> rects = draw_rects(c.row, c.col)) {
        const Rect& v = rects->visible;
        out.push_back(style_fill(*style, v.x, v.y, v.width, v.height));
        cover_fill(cover, c.row, c.col);
      }
    }
  }

  // Whether the stored cell at (row, col) has a style with a border on the given side.
  template <typename Side>
  bool neighbour_has(uint32_t row, uint32_t col, Side side) {
    // The lookup goes to the sheet's table, not the collected cells, so a neighbour outside the
    // viewport or inside a merge is seen too. A cell that is not stored has no border.
    auto it = sheet_.cells.find(model::CellKey{row, col});
    if (it == sheet_.cells.end()) return false;
    std::shared_ptr<const RenderStyle> style = styles_cache_.resolve(it->second.style);
    return style->borders && (style.get()->*side).has_value();
  }

  // Draws a single cell's four sides itself and hands a merge to merged_outline. Sides lie on the
  // full box but run along the visible one, so a line stops where its pane does.
  void borders(std::vector<DrawCommand>& out) {
    auto edge = [&](const BorderStroke& s, float x1, float y1, float x2, float y2) {
      out.push_back(Line{x1, y1, x2, y2, s.width, std::nullopt, s.style, s.color});
    };
    for (const CollectedCell& c : cells_) {
      std::shared_ptr<const RenderStyle> style = styles_cache_.resolve(c.cell->style);
      // A merged range's box comes from the cells along its sides, whatever
      // its first cell's own style.
      const CellRange* merged = merge_at(c.row, c.col);
      if (!style->borders && !merged) continue;
      std::optional<DrawRects> rects = draw_rects(c.row, c.col);
      if (!rects) continue;
      if (merged) {
        merged_outline(*merged, *rects, out);
        continue;
      }
      const Rect& v = rects->visible;
      const Rect& r = rects->full;
      const float r_bottom = r.y + r.height;
      const float r_right = r.x + r.width;
      // A side is drawn just when its position falls within the visible box. For a row scrolled to
      // start at -5 with its visible part from 0, the top line at -5 is left out.
      if (style->top && v.y <= r.y && r.y <= v.y + v.height) edge(*style->top, v.x, r.y, v.x + v.width, r.y);
      if (style->left && v.x <= r.x && r.x <= v.x + v.width) edge(*style->left, r.x, v.y, r.x, v.y + v.height);
      // Two cells can each define the line between them. The lower cell's top wins over this
      // bottom, and below the right-hand cell's left wins over this right, so two different
      // strokes are not laid on each other. The index test keeps the addition from wrapping.
      if (style->bottom && v.y <= r_bottom && r_bottom <= v.y + v.height &&
          !(c.row < UINT32_MAX && neighbour_has(c.row + 1, c.col, &RenderStyle::top))) {
        edge(*style->bottom, v.x, r_bottom, v.x + v.width, r_bottom);
      }
      if (style->right && v.x <= r_right && r_right <= v.x + v.width &&
          !(c.col < UINT32_MAX && neighbour_has(c.row, c.col + 1, &RenderStyle::left))) {
        edge(*style->right, r_right, v.y, r_right, v.y + v.height);
      }
    }
  }

  // The style of the stored cell at (row, col) when it has borders.
  std::shared_ptr<const RenderStyle> bordered_style(uint32_t row, uint32_t col) {
    auto it = sheet_.cells.find(model::CellKey{row, col});
    if (it == sheet_.cells.end()) return nullptr;
    std::shared_ptr<const RenderStyle> style = styles_cache_.resolve(it->second.style);
    return style->borders ? style : nullptr;
  }

  // A merged range's box: each side from the cells along that side, as the
  // file stores it (a writer puts the right edge on the right-hand cells and
  // the bottom edge on the bottom ones), each cell's part of the side over its
  // own track. The bottom and right sides give way where the cell beyond has
  // the facing edge, as a single cell's do.
  void merged_outline(const CellRange& m, const DrawRects& rects, std::vector<DrawCommand>& out) {
    const Rect& v = rects.visible;
    const Rect& r = rects.full;
    const float r_bottom = r.y + r.height;
    const float r_right = r.x + r.width;
    std::vector<SideSegment> segments;
    // Collects one side's strokes. A horizontal side fixes the row and walks the columns, a
    // vertical one the reverse; at is the coordinate the line is drawn on. Without a beyond index,
    // as for top and left, no facing edge is looked at and the side does not give way.
    auto side = [&](bool horizontal, float at, uint32_t fixed, uint32_t first, uint32_t last,
                    std::optional<BorderStroke> RenderStyle::*edge, std::optional<BorderStroke> RenderStyle::*facing,
                    std::optional<uint32_t> beyond) {
      const AxisLayout& layout = horizontal ? cols_ : rows_;
      const float low = horizontal ? v.x : v.y;
      const float high = horizontal ? v.x + v.width : v.y + v.height;
      // One buffer serves all four sides, so it is emptied at the start of each.
      segments.clear();
      const auto [begin, end] = track_span(layout, first, last);
      for (size_t pos = begin; pos < end; ++pos) {
        const DisplayTrack& t = layout.tracks[pos];
        const uint32_t row = horizontal ? fixed : t.index;
        const uint32_t col = horizontal ? t.index : fixed;
        std::shared_ptr<const RenderStyle> style = bordered_style(row, col);
        if (!style || !(style.get()->*edge)) continue;
        if (beyond) {
          std::shared_ptr<const RenderStyle> next =
              horizontal ? bordered_style(*beyond, col) : bordered_style(row, *beyond);
          if (next && next.get()->*facing) continue;
        }
        // A track's part is cut to the merge's visible box, because the walk also meets tracks in
        // a pane that the box does not reach.
        const float from = std::max(t.clip_start, low);
        const float to = std::min(t.end, high);
        // The style cache keeps the style, and so the stroke, for the whole build.
        segments.push_back(SideSegment{from, to, &*(style.get()->*edge)});
      }
      append_side_lines(segments, horizontal, at, out);
    };
    // At the last possible index there is no cell beyond, and adding one would wrap to row or
    // column 0.
    const std::optional<uint32_t> below =
        m.end.row < UINT32_MAX ? std::optional<uint32_t>(m.end.row + 1) : std::nullopt;
    const std::optional<uint32_t> beside =
        m.end.col < UINT32_MAX ? std::optional<uint32_t>(m.end.col + 1) : std::nullopt;
    if (v.y <= r.y && r.y <= v.y + v.height) {
      side(true, r.y, m.start.row, m.start.col, m.end.col, &RenderStyle::top, nullptr, std::nullopt);
    }
    if (v.x <= r.x && r.x <= v.x + v.width) {
      side(false, r.x, m.start.col, m.start.row, m.end.row, &RenderStyle::left, nullptr, std::nullopt);
    }
    // For a merge over rows 0-1 and columns 0-1 this reads the bottom edges of cells (1,0) and
    // (1,1), each dropped if the cell under it in row 2 has a top edge.
    if (v.y <= r_bottom && r_bottom <= v.y + v.height) {
      side(true, r_bottom, m.end.row, m.start.col, m.end.col, &RenderStyle::bottom, &RenderStyle::top,
           below);
    }
    if (v.x <= r_right && r_right <= v.x + v.width) {
      side(false, r_right, m.end.col, m.start.row, m.end.row, &RenderStyle::right, &RenderStyle::left,
           beside);
    }
  }

  // A link's display text belongs to the first cell of its range, so its other cells count as
  // having none. The pointer may be null.
  bool link_starts_here_with_text(const model::SheetHyperlink* h, uint32_t row, uint32_t col) const {
    return h && h->range.start.row == row && h->range.start.col == col && h->display && !h->display->empty();
  }

  // Decides whether a neighbour's long text may run over this cell. A merge blocks it, and so does
  // shown text or the display text of a link starting here; a blank cell with just a fill or a
  // border does not.
  bool overflow_cell_is_free(uint32_t row, uint32_t col) {
    if (merge_at(row, col)) return false;
    auto it = sheet_.cells.find(model::CellKey{row, col});
    if (it != sheet_.cells.end()) {
      std::shared_ptr<const RenderStyle> style = styles_cache_.resolve(it->second.style);
      // The same formatting call that draws the cell is asked here, so a value whose number format
      // shows nothing leaves the cell free. The colour passed in has no effect on the answer.
      if (cell_text_and_color(*style, model_.date_system, it->second, black_)) return false;
    }
    return !link_starts_here_with_text(link_at(row, col), row, col);
  }

  // Where the track `last` ends when drawn from track `t`: a frozen track
  // stops at the frozen band's edge, a scrolled one moves with the offset.
  // An unscrolled pane continues the frozen one, so a range that crosses
  // the frozen line is drawn whole; a scrolled pane hides what lies behind it.
  float far_edge(const DisplayTrack& t, bool rows, uint32_t last) const {
    const AxisLayout& layout = rows ? rows_ : cols_;
    // The end of a track is the position of the next one.
    const uint32_t k = saturating_next(last);
    if (t.frozen && !continues_frozen(layout)) {
      // With 2 frozen rows, a scrolled pane and a merge ending in row 4, the smaller of 5 and 2 is
      // taken, so the box stops at the start of row 2, the frozen band's edge.
      return static_cast<float>(position(rows, std::min(k, layout.frozen_count)));
    }
    // The offset is taken off in double precision and the result narrowed afterwards; narrowing
    // first would lose fractions of a pixel far down a long sheet.
    return static_cast<float>(position(rows, k) - layout.offset);
  }

  static bool continues_frozen(const AxisLayout& layout) { return layout.offset == 0; }

  // Whether a range drawn from track `home` reaches the displayed track `t`.
  static bool drawn_across(const AxisLayout& layout, const DisplayTrack& home, const DisplayTrack& t) {
    return home.frozen == t.frozen || continues_frozen(layout);
  }

  static TextAlign text_align(const RenderStyle& style, const model::CellValue& value) {
    switch (style.horizontal.value_or(HorizontalAlignment::General)) {
      case HorizontalAlignment::Left:
      case HorizontalAlignment::Fill:
      case HorizontalAlignment::Justify: return TextAlign::Left;
      case HorizontalAlignment::Center:
      case HorizontalAlignment::CenterContinuous:
      case HorizontalAlignment::Distributed: return TextAlign::Center;
      case HorizontalAlignment::Right: return TextAlign::Right;
      case HorizontalAlignment::General: break;
    }
    // Without an explicit alignment the value's type decides: numbers right, booleans centred, the
    // rest left.
    if (value.is_number()) return TextAlign::Right;
    if (value.is_bool()) return TextAlign::Center;
    return TextAlign::Left;
  }

  // Settles the text and its colour, then the box, font and alignment, then the lines, and emits
  // one command per visible line or per spread word. Horizontal and vertical positions come from
  // the full box, so a text does not shift while its cell is partly scrolled away; the visible box
  // is the clip.
  void cell_text(const CollectedCell& c, std::vector<DrawCommand>& out) {
    const model::SheetHyperlink* h = link_at(c.row, c.col);
    std::shared_ptr<const RenderStyle> style = styles_cache_.resolve(c.cell->style);
    std::optional<CellText> text = cell_text_and_color(*style, model_.date_system, *c.cell, black_);
    bool force_underline = false;
    bool own_text = true;
    // A link over a cell with text of its own recolours and underlines that text. A cell that
    // shows none takes the link's display text if the link starts there, and otherwise draws
    // nothing.
    if (text && h) {
      text->color = hyperlink_color_;
      force_underline = true;
    } else if (!text) {
      if (!link_starts_here_with_text(h, c.row, c.col)) return;
      text = CellText{SharedString(*h->display), hyperlink_color_};
      force_underline = true;
      // Remembers that the text is the link's: a number hidden by its format must not have its
      // digits fitted in place of the display text.
      own_text = false;
    }
    std::optional<DrawRects> rects = draw_rects(c.row, c.col);
    if (!rects) return;
    const Rect& v = rects->visible;
    const Rect& r = rects->full;
    // A hidden column or row shows nothing, and lends nothing to overflow.
    if (!(r.width > 0) || !(r.height > 0)) return;
    const RenderFont* font = style->font ? &*style->font : nullptr;
    const float size = font && font->size ? static_cast<float>(*font->size) : kDefaultFontPt;
    const float size_px = size * kPxPerPt;
    const TextAlign align = text_align(*style, c.cell->value);
    const float x = align == TextAlign::Left    ? r.x + kTextInsetPx
                    : align == TextAlign::Right ? r.x + r.width - kTextInsetPx
                                                : r.x + r.width / 2;
    // Overflow further down is for text values, so a number has to fit its own cell. The room is
    // the full width less the inset on both sides.
    if (own_text && c.cell->value.is_number()) {
      const double room = static_cast<double>(r.width) - 2 * kTextInsetPx;
      text->text = SharedString(fit_number_text(c.cell->value.as_number(), text->text.view(),
                                                model::is_general_code(style->number_format.view()), room,
                                                [size](std::string_view t) { return text_width_px(t, size); }));
    }
    const double room = static_cast<double>(r.width) - 2 * kTextInsetPx;
    const float step = static_cast<float>(model::font_row_height(size)) * kPxPerPt;
    const VerticalAlignment vertical = style->vertical.value_or(VerticalAlignment::Bottom);
    // A top-aligned text shows its first lines only: the rest are not made.
    size_t max_lines = kMaxWrappedLines;
    if (vertical == VerticalAlignment::Top) {
      // Counts the steps from the first baseline to one step below the visible bottom, plus two to
      // spare. With the box at 0, height 100, step 20 and a 16-pixel font it is (120 - 13.2) / 20
      // + 2 = 7.34, so 7 lines are made.
      const double shown = (double{v.y} + v.height + step - (double{r.y} + 2 + 0.7 * size_px)) / step + 2;
      // A negative, huge or NaN result fails the test and keeps the general limit, so the
      // conversion to an integer is applied to values in range.
      if (shown >= 0 && shown < static_cast<double>(kMaxWrappedLines)) max_lines = static_cast<size_t>(shown);
    }
    // Justified and distributed texts break at the cell's width as a wrapping one does, and never overflow.
    const HorizontalAlignment horizontal = style->horizontal.value_or(HorizontalAlignment::General);
    const bool spreads = horizontal == HorizontalAlignment::Justify || horizontal == HorizontalAlignment::Distributed;
    // The pointer refers to the one remembered wrapping and holds until the next call of wrap.
    // Values that are not text are not wrapped, whatever the style says.
    const WrappedText* wrapped = (style->wrap_text || spreads) && c.cell->value.is_text()
                                     ? &wrap(text->text.view(), room, size, max_lines)
                                     : nullptr;
    const bool wraps = wrapped && wrapped->wraps;
    const bool broken = wraps || has_line_break(text->text.view());
    // Wrapped text uses its measured lines, text with breaks of its own is split, and the rest
    // gets a single empty entry as a placeholder. That entry makes the line count 1; the text
    // itself is taken from text->text in the unbroken path.
    const std::vector<std::string> lines =
        wraps ? wrapped->lines
        : broken ? text_lines(text->text.view(), style->wrap)
                 : std::vector<std::string>(1);
    // The aligned line's baseline, and the first line's place in steps from
    // it: each line is placed from the aligned edge, so that the lines a long
    // text shows land where those of a short one do.
    const double last_line = static_cast<double>(lines.size() - 1);
    float y = 0;
    double first_line = 0;
    // For three lines, bottom alignment sets the first at -2 steps, so they fall at -2, -1 and 0
    // from the baseline. Centring sets it at -1, giving one line above, one on and one below. Top
    // alignment starts at 0 and grows downwards.
    switch (vertical) {
      case VerticalAlignment::Top: y = r.y + 2 + 0.7f * size_px; break;
      case VerticalAlignment::Center:
      case VerticalAlignment::Justify:
      case VerticalAlignment::Distributed:
        y = r.y + r.height / 2 + size_px / 4;
        first_line = -last_line / 2;
        break;
      case VerticalAlignment::Bottom:
        y = r.y + r.height - 2 - 0.2f * size_px;
        first_line = -last_line;
        break;
    }
    Rect clip = v;
    // Merged, wrapping and spread texts stay inside their own box; the remaining text values may
    // show over free neighbours.
    if (c.cell->value.is_text() && !merge_at(c.row, c.col) && !style->wrap && !spreads) {
      widen_for_overflow(c, align, clip);
    }

    Text cmd;
    cmd.align = align;
    if (font) {
      cmd.bold = font->bold;
      cmd.italic = font->italic;
      cmd.underline = font->underline;
      cmd.strike = font->strike;
      cmd.family = font->family;
    }
    cmd.underline = cmd.underline || force_underline;
    cmd.x = x;
    cmd.size = size;
    cmd.clip = clip;
    cmd.color = std::move(text->color);
    // Justified lines reach both edges but a paragraph's last; distributed
    // ones all do. A line that cannot be spread stands as aligned.
    const bool justify = horizontal == HorizontalAlignment::Justify && wraps;
    const bool distributed = horizontal == HorizontalAlignment::Distributed && c.cell->value.is_text();
    const std::vector<bool> ends = justify ? paragraph_ends(text->text.view(), lines) : std::vector<bool>();
    // Emits one left-aligned command per word, each a copy of the line's font, colour and clip.
    // False means nothing was emitted and the caller must draw the line whole; an empty word list
    // counts as that.
    auto push_spread = [&](const Text& line, std::string_view words_of, bool spread) {
      const std::vector<SpreadWord> words = spread ? spread_words(words_of, room, size) : std::vector<SpreadWord>();
      if (words.empty()) return false;
      for (const SpreadWord& w : words) {
        Text word = line;
        word.align = TextAlign::Left;
        word.x = static_cast<float>(double{r.x} + kTextInsetPx + w.x);
        word.text = SharedString(w.text);
        out.push_back(std::move(word));
      }
      return true;
    };
    // A text in one piece is drawn straight at the aligned baseline, and its string can be moved,
    // as nothing reads it afterwards.
    if (!broken) {
      cmd.y = y;
      if (push_spread(cmd, text->text.view(), distributed)) return;
      cmd.text = std::move(text->text);
      out.push_back(std::move(cmd));
      return;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      // An empty line emits nothing but still takes up its step, because positions come from the
      // index i.
      if (lines[i].empty()) continue;
      Text line = cmd;
      line.y = static_cast<float>(double{y} + double{step} * (first_line + static_cast<double>(i)));
      // Lines wholly outside the clip draw nothing: a long wrapped text costs
      // only the lines its cell shows.
      if (line.y + step < clip.y || line.y - step > clip.y + clip.height) continue;
      // The ends flags are read just for justified text; in other cases the list is empty and must
      // not be indexed.
      if (push_spread(line, lines[i], distributed || (justify && !ends[i]))) continue;
      line.text = SharedString(lines[i]);
      out.push_back(std::move(line));
    }
  }

  // The first four fields are the key of the remembered call and the last two its result. A text
  // that needed no wrapping is remembered as well, with wraps false and no lines.
  struct WrappedText {
    std::string text;
    double room = 0;
    float size = 0;
    size_t max_lines = 0;
    bool wraps = false;
    std::vector<std::string> lines;
  };

  // The last wrapping measured: cells sharing one long text and width
  // measure and break it once per build.
  const WrappedText& wrap(std::string_view text, double room, float size, size_t max_lines) {
    // The numbers are compared first and the possibly long text last. The line limit is part of
    // the key because a top-aligned cell may have asked for fewer lines than the next cell needs.
    if (last_wrap_ && last_wrap_->room == room && last_wrap_->size == size && last_wrap_->max_lines == max_lines &&
        last_wrap_->text == text) {
      return *last_wrap_;
    }
    last_wrap_.reset();
    // The text is copied, since the remembered entry outlives the caller's string.
    WrappedText out{std::string(text), room, size, max_lines, false, {}};
    if (std::optional<std::vector<std::string>> lines = wrap_wider_text(text, room, size, max_lines)) {
      out.wraps = true;
      out.lines = std::move(*lines);
    }
    last_wrap_ = std::move(out);
    return *last_wrap_;
  }

  // Widens the clip over neighbouring columns as far as they are free, without measuring the text.
  // Left-aligned text grows to the right, right-aligned to the left, centred both ways, and each
  // side stops at its first blocked column.
  void widen_for_overflow(const CollectedCell& c, TextAlign align, Rect& clip) {
    auto it = std::lower_bound(cols_.tracks.begin(), cols_.tracks.end(), c.col,
                               [](const DisplayTrack& t, uint32_t i) { return t.index < i; });
    if (it == cols_.tracks.end() || it->index != c.col) return;
    const size_t home = static_cast<size_t>(it - cols_.tracks.begin());
    size_t left = home;
    size_t right = home;
    auto can_move = [&](size_t from, size_t to) {
      const DisplayTrack& a = cols_.tracks[from];
      const DisplayTrack& b = cols_.tracks[to];
      const bool adjacent = to > from ? b.index == a.index + 1 : b.index + 1 == a.index;
      // Both columns have to be in the same pane and next to each other in the sheet. From a
      // frozen column 1 to a scrolled column 8 the text does not continue, though their tracks are
      // neighbours in the list.
      return b.frozen == a.frozen && adjacent && overflow_cell_is_free(c.row, b.index);
    };
    if (align != TextAlign::Left) {
      while (left > 0 && can_move(left, left - 1)) --left;
    }
    if (align != TextAlign::Right) {
      while (right + 1 < cols_.tracks.size() && can_move(right, right + 1)) ++right;
    }
    if (left == home && right == home) return;
    clip.x = cols_.tracks[left].clip_start;
    // The right edge comes from far_edge, as for the cell itself, so the widened clip ends exactly
    // at the last free column.
    clip.width = far_edge(cols_.tracks[right], false, cols_.tracks[right].index) - clip.x;
  }

  // Draws display texts of links whose first cell is not stored. Stored cells are left to
  // cell_text, so no link is written twice.
  void hyperlink_texts(std::vector<DrawCommand>& out) {
    for (const model::SheetHyperlink& h : sheet_.hyperlinks) {
      const uint32_t row = h.range.start.row;
      const uint32_t col = h.range.start.col;
      if (has_cell(row, col) || !h.display || h.display->empty()) continue;
      if (!find_track(rows_, row) || !find_track(cols_, col)) continue;
      std::optional<DrawRects> rects = draw_rects(row, col);
      if (!rects) continue;
      const Rect& r = rects->full;
      Text cmd;
      cmd.align = TextAlign::Left;
      cmd.underline = true;
      cmd.x = r.x + kTextInsetPx;
      // The same baseline as a bottom-aligned cell text in the default font, so link texts line up
      // with ordinary cells in their row.
      cmd.y = r.y + r.height - 2 - 0.2f * (kDefaultFontPt * kPxPerPt);
      cmd.size = kDefaultFontPt;
      cmd.clip = rects->visible;
      cmd.text = SharedString(*h.display);
      cmd.color = hyperlink_color_;
      out.push_back(std::move(cmd));
    }
  }

  // Each line runs along the end of the frozen band over the full height or width of the viewport,
  // and is drawn where the axis layout asks for one.
  void dividers(std::vector<DrawCommand>& out) const {
    if (cols_.divider) {
      out.push_back(Line{cols_.frozen_extent, 0, cols_.frozen_extent, viewport_.height, kDividerWidth, std::nullopt,
                         std::nullopt, divider_});
    }
    if (rows_.divider) {
      out.push_back(Line{0, rows_.frozen_extent, viewport_.width, rows_.frozen_extent, kDividerWidth, std::nullopt,
                         std::nullopt, divider_});
    }
  }

  // The model, sheet, session and metrics are held by reference and the sheet name and unread
  // charts as views, so they must all outlive the builder.
  const model::WorkbookModel& model_;
  const model::SheetModel& sheet_;
  Rect viewport_;
  session::WorkbookSession& session_;
  std::span<const model::SheetChart> unread_charts_;
  std::string_view sheet_name_;
  uint32_t frozen_rows_;
  uint32_t frozen_cols_;
  const model::StyleSheet& styles_;
  const model::GridMetrics& metrics_;
  AxisLayout rows_;
  AxisLayout cols_;
  RangeIndex merges_;
  RangeIndex links_;
  // Built from styles_, which has to stay declared above it, because members are initialised in
  // declaration order.
  RenderStyleCache styles_cache_{styles_};
  std::vector<CollectedCell> cells_;
  std::optional<WrappedText> last_wrap_;
  SharedString background_{"#ffffff"};
  SharedString black_{"#000000"};
  SharedString gridline_{"#d4d4d4"};
  SharedString divider_{"#8a8a8a"};
  SharedString hyperlink_color_;
};

}  // namespace

// A sheet without a freeze pane gives zero frozen rows and columns.
FrozenPanes sheet_panes(const model::SheetModel& sheet) {
  return sheet.freeze_pane ? FrozenPanes{sheet.freeze_pane->rows, sheet.freeze_pane->cols} : FrozenPanes{};
}

// Frozen tracks are kept just where the range begins at the sheet's edge. On a sheet freezing 1
// row and 2 columns, C1:F20 keeps the row, as it starts in row 0, and drops the columns, as it
// starts in column 2.
FrozenPanes range_panes(const model::SheetModel& sheet, const model::CellRange& range) {
  const FrozenPanes own = sheet_panes(sheet);
  return FrozenPanes{range.start.row == 0 ? own.rows : 0, range.start.col == 0 ? own.cols : 0};
}

// Nothing is returned for a request without a range, which makes the build fall back on the
// sheet's own panes.
std::optional<FrozenPanes> request_panes(const model::SheetModel& sheet, const std::optional<model::CellRange>& range) {
  return range ? std::optional<FrozenPanes>(range_panes(sheet, *range)) : std::nullopt;
}

Result<DisplayList, chart_layout::ChartRenderError> build_display_list(const model::WorkbookModel& model,
                                                                       uint32_t sheet, const Rect& viewport,
                                                                       session::WorkbookSession& session,
                                                                       std::string_view sheet_name) {
  // A bad index is passed on with empty metrics, since measuring would index past the sheets and
  // the overload below returns before reading them.
  if (sheet >= model.sheets.size()) return build_display_list(model, sheet, {}, viewport, session, sheet_name);
  return build_display_list(model, sheet, model::compute_grid_metrics(model.sheets[sheet], model.styles), viewport,
                            session, sheet_name);
}

Result<DisplayList, chart_layout::ChartRenderError> build_display_list(const model::WorkbookModel& model,
                                                                       uint32_t sheet,
                                                                       const model::GridMetrics& metrics,
                                                                       const Rect& viewport,
                                                                       session::WorkbookSession& session,
                                                                       std::string_view sheet_name,
                                                                       std::optional<FrozenPanes> panes) {
  // An unknown sheet is not an error here: the result is a white page of the viewport's size.
  if (sheet >= model.sheets.size()) {
    DisplayList out;
    out.commands.push_back(FillRect{0, 0, viewport.width, viewport.height, std::nullopt, SharedString("#ffffff")});
    out.width = viewport.width;
    out.height = viewport.height;
    return out;
  }
  std::span<const model::SheetChart> unread;
  const session::SheetSourceTable& sources = session.sheet_sources;
  // A sheet's place in the model need not be its place in the source package, so the package's
  // entry is reached through the recorded origin. Each index is checked before use, and a sheet
  // without such an origin has no unread charts.
  if (session.source_package && sheet < sources.origins.size() && sources.origins[sheet].tag == 1 &&
      sources.origins[sheet].source_index < session.source_package->sheets.size()) {
    unread = session.source_package->sheets[sources.origins[sheet].source_index].unread_charts;
  }
  const model::SheetModel& shown = model.sheets[sheet];
  // Panes passed by the caller win over those stored in the sheet.
  return Builder(model, shown, metrics, viewport, session, sheet_name, unread, panes.value_or(sheet_panes(shown))).run();
}

}  // namespace cmx::render
