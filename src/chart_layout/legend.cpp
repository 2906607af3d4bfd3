// The chart legend: entries, wrapping into rows or columns, placement at an edge, and drawing.
#include "chart_layout/legend.h"

#include <algorithm>

#include "base/number_text.h"
#include "chart_layout/geometry.h"
#include "chart_layout/label_numbers.h"

namespace cmx::chart_layout {
namespace {

constexpr double kSideInset = 13;
// Texts start this far after a square key, or after a line key, which is
// kLineKeyEm long; all in text sizes.
constexpr double kTextStartEm = 0.85;
constexpr double kLineKeyEm = 1.4;
constexpr double kLineKeyTextStartEm = kLineKeyEm + 0.32;
// Between two columns of a side legend, so that no entry's text meets the
// next column's key.
constexpr double kColumnGapEm = 0.65;
constexpr double kPlotGap = 12;

bool is_pie_like(const std::string& family) {
  return family == "pie" || family == "doughnut" || family == "ofPie";
}

// Keeps the leading rows whose heights add up to at most `available`.
void keep_fitting_rows(std::vector<LegendRow>& rows, double available) {
  double sum = 0;
  size_t kept = 0;
  for (; kept < rows.size(); ++kept) {
    if (sum + rows[kept].height > available) break;
    sum += rows[kept].height;
  }
  rows.resize(kept);
}

double rows_height(const std::vector<LegendRow>& rows) {
  double sum = 0;
  for (const LegendRow& row : rows) sum += row.height;
  return sum;
}

double widest_line(const std::vector<std::string>& lines, double s, double sp, double extra) {
  double widest = 0;
  for (const std::string& line : lines) widest = std::max(widest, measure_text_width(line, s, sp) + extra);
  return widest;
}

// Rows of a stacked area or column plot read bottom-up, as the stack does.
void reverse_stacked_runs(const ChartRenderModel& model, std::vector<LegendRow>& rows) {
  size_t start = 0;
  for (const RenderPlot& plot : model.plots) {
    const size_t end = std::min(start + plot.series.size(), rows.size());
    const std::string& family = plot_family(model, plot);
    const bool stacked = plot->grouping && (*plot->grouping == "stacked" || *plot->grouping == "percentStacked");
    if ((family == "area" || family == "column") && stacked && start < end) {
      std::reverse(rows.begin() + static_cast<std::ptrdiff_t>(start), rows.begin() + static_cast<std::ptrdiff_t>(end));
    }
    start = end;
  }
}

// Deals a side legend's rows that are taller together than `room` into
// columns, top to bottom then left to right, each as wide as the widest entry
// and `gap` apart, the columns together at most `allowed`: where that leaves
// a column narrower than its entries, they wrap within it (texts `start`
// after their keys, as the painter measures them) and are dealt again by
// their new heights. Returns the column width.
double into_columns(std::vector<LegendRow>& rows, double room, double allowed, double gap, double start,
                    const TextStyle& style) {
  const double s = style.size_px, sp = style.spacing_px;
  if (rows.size() < 2) return 0;
  auto tallest_row = [&] {
    double tallest = 0;
    for (const LegendRow& row : rows) tallest = std::max(tallest, row.height);
    return tallest;
  };
  auto widest_row = [&] {
    double widest = 0;
    for (const LegendRow& row : rows) widest = std::max(widest, row.width);
    return widest;
  };
  double column = widest_row();
  size_t per_column = 1;
  // Each wrapping makes entries taller and may need one column more, so a
  // few rounds settle it.
  for (int round = 0; round < 8; ++round) {
    const double tallest = tallest_row();
    if (!(tallest > 0)) return 0;
    per_column = std::max<size_t>(1, static_cast<size_t>(room / tallest));
    const size_t columns = (rows.size() + per_column - 1) / per_column;
    const double fits = std::max((allowed + gap) / static_cast<double>(columns) - gap, start * s + s);
    if (widest_row() <= fits) break;
    column = fits;
    for (LegendRow& row : rows) {
      LegendLine& line = row.entries.front();
      line.lines = wrap_measured_text(line.text, column - start * s, s, sp).lines;
      line.width = std::min(column, start * s + widest_line(line.lines, s, sp, 0));
      line.height = static_cast<double>(std::max<size_t>(line.lines.size(), 1) - 1) * 1.22 * s + 1.53 * s;
      row.width = line.width;
      row.height = line.height;
    }
  }
  column = std::min(column, widest_row());
  const double tallest = tallest_row();
  per_column = std::max<size_t>(1, static_cast<size_t>(room / tallest));
  std::vector<LegendRow> dealt(std::min(per_column, rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    LegendRow& target = dealt[i % per_column];
    for (LegendLine& line : rows[i].entries) target.entries.push_back(std::move(line));
    target.height = tallest;
    const double n = static_cast<double>(target.entries.size());
    target.width = column * n + gap * (n - 1);
  }
  rows = std::move(dealt);
  return column;
}

// An entry's key: a filled square, the outline of one, or a short line
// through the square's middle for a series drawn as a line.
void emit_key(ChartEmitter& emitter, const LegendLine& entry, double x, double y, double side, double s) {
  if (entry.line_width > 0) {
    const double middle = y + side / 2;
    return emit_line(emitter, entry.colour, x, middle, x + kLineKeyEm * s, middle, entry.line_width);
  }
  if (!entry.outlined) return emit_fill_rect(emitter, entry.colour, x, y, side, side);
  emit_line(emitter, entry.colour, x, y, x + side, y, 1);
  emit_line(emitter, entry.colour, x + side, y, x + side, y + side, 1);
  emit_line(emitter, entry.colour, x + side, y + side, x, y + side, 1);
  emit_line(emitter, entry.colour, x, y + side, x, y, 1);
}

}  // namespace

std::vector<LegendEntry> build_legend_entries(const ChartRenderModel& model, SeriesBudgets budgets) {
  std::vector<const RenderSeries*> series;
  // Series a stock plot draws in its grey marks rather than in their colours.
  std::vector<bool> stock_marks;
  std::vector<bool> stock_close;  // the close series, whose tick is its mark
  std::vector<bool> shapes;       // series drawn as filled shapes (bars, areas)
  std::vector<bool> drawn_lines;  // series drawn as lines through their points
  if (!model.plots.empty()) {
    for (const RenderPlot& plot : model.plots) {
      const bool stock = plot_family(model, plot) == "stock" && plot.series.size() >= kStockSeries;
      const std::string& family = plot_family(model, plot);
      const std::optional<std::string>& scatter = plot->scatter_style;
      const bool lines = family == "line" || (family == "stock" && !stock) ||
                         (family == "radar" && plot->radar_style != "filled") ||
                         (family == "scatter" && (!scatter || (*scatter != "marker" && *scatter != "none")));
      for (const RenderSeries& s : plot.series) {
        if (series.size() == kMaxLegendEntries) break;
        series.push_back(&s);
        stock_marks.push_back(stock);
        stock_close.push_back(stock && &s == &plot.series.back());
        shapes.push_back(family == "bar" || family == "column" || family == "area" || family == "bubble" ||
                         (family == "radar" && plot->radar_style == "filled"));
        drawn_lines.push_back(lines);
      }
    }
  } else {
    for (const RenderSeries& s : model.series) {
      if (series.size() == kMaxLegendEntries) break;
      series.push_back(&s);
    }
  }
  bool per_point = is_pie_like(model.chart_family);
  for (const RenderPlot& plot : model.plots) per_point = per_point || is_pie_like(plot->kind);
  if (!per_point && series.size() == 1) {
    for (const RenderPlot& plot : model.plots) {
      const std::string& family = plot_family(model, plot);
      if (!plot_draws_one_colour(*plot.plot, family) && (family == "column" || family == "bar")) per_point = true;
    }
  }
  std::vector<LegendEntry> entries;
  if (per_point) {
    if (series.empty()) return entries;
    const SeriesView view = build_series_view(*series.front(), budgets);
    const uint64_t n = std::min<uint64_t>(series.front()->point_count(), kMaxLegendEntries);
    const std::span<const std::string> categories = series.front()->categories();
    for (uint64_t i = 0; i < n; ++i) {
      // A point without fill has no swatch to show.
      entries.push_back({i < categories.size() ? categories[i] : format_u64(i + 1), point_fill_colour(view, i, i),
                         !point_unfilled(view, i)});
    }
    return entries;
  }
  for (size_t p = 0; p < series.size(); ++p) {
    const RenderSeries& s = *series[p];
    std::string swatch = s.fill().empty() ? palette_colour(p) : normalise_colour_text(s.fill());
    bool keyed = true;
    bool outlined = false;
    if (p < shapes.size() && shapes[p] && s.no_fill()) {
      // Shapes without fill show as their outline, or not at all.
      const std::optional<std::string> outline = series_outline_colour(s);
      keyed = outline.has_value();
      outlined = keyed;
      if (outline) swatch = *outline;
    }
    if (p < stock_marks.size() && stock_marks[p]) {
      swatch = std::string(kStockMarkColour);
      // Only a series drawing markers has a key: the others show as the plot's
      // shared lines and bars.
      keyed = (s.marker.present && s.marker.symbol != MarkerSymbol::None && !s.marker.no_fill) || stock_close[p];
      if (keyed && s.source->marker && s.source->marker->fill) swatch = normalise_colour_text(*s.source->marker->fill);
    }
    double line_width = 0;
    if (p < drawn_lines.size() && drawn_lines[p] && keyed) {
      const SeriesLineStyle line = series_line_style(s);
      if (line.visible) line_width = std::clamp(line.width, 1.0, 3.0);
    }
    entries.push_back(
        {s.name() ? *s.name() : "Series " + format_u64(p + 1), std::move(swatch), keyed, outlined, line_width});
  }
  return entries;
}

LegendPlacement layout_legend(const ChartRenderModel& model, const ChartFrame& frame, const TextStyle& style,
                              double title_block, double extra_top, const ChartMargins& margins,
                              const std::vector<PlotView>& views) {
  LegendPlacement placement;
  if (!model.legend_present) return placement;
  const bool reserve = !model.legend_overlay;
  const std::string position = model.legend_position.value_or("right");
  const bool horizontal = position == "top" || position == "bottom";
  const double s = style.size_px;
  const double sp = style.spacing_px;
  const bool all_round = std::all_of(views.begin(), views.end(), [](const PlotView& v) {
    return is_pie_like(v.family) || v.family == "radar";
  });
  const double h0 = views.empty() || all_round ? 33.5 : 24 + extra_top + margins.top + margins.bottom;
  std::vector<LegendEntry> entries = build_legend_entries(model, SeriesBudgets{});
  if (views.size() == 1 && views.front().family == "surface") {
    // A filled surface colours its cells by value: its legend keys the value
    // bands it draws, not series colours it never uses.
    const std::vector<SurfaceBand> bands = surface_bands_drawn(views.front());
    if (!bands.empty()) entries.clear();
    for (const SurfaceBand& band : bands) {
      entries.push_back({general_label_text(band.low) + "\u2013" + general_label_text(band.high),
                         std::string(band.colour)});
    }
  }

  LegendLayout layout;
  layout.horizontal = horizontal;
  // One start for every text of the legend, so that they line up.
  const bool line_keys = std::any_of(entries.begin(), entries.end(), [](const LegendEntry& e) {
    return e.line_width > 0;
  });
  const double start = layout.text_start_em = line_keys ? kLineKeyTextStartEm : kTextStartEm;
  auto legend_line = [&](const LegendEntry& entry) {
    LegendLine line;
    line.text = entry.text;
    line.colour = entry.colour;
    line.keyed = entry.keyed;
    line.outlined = entry.outlined;
    line.line_width = entry.line_width;
    return line;
  };
  if (!horizontal) {
    const double wmax = std::max(frame.width / 3, s + start * s);
    for (const LegendEntry& entry : entries) {
      LegendLine line = legend_line(entry);
      line.lines = wrap_chart_text(entry.text, wmax - start * s, s, sp);
      line.width = start * s + widest_line(line.lines, s, sp, 0);
      line.height = static_cast<double>(std::max<size_t>(line.lines.size(), 1) - 1) * 1.22 * s + 1.53 * s;
      LegendRow row;
      row.width = line.width;
      row.height = line.height;
      row.entries.push_back(std::move(line));
      layout.rows.push_back(std::move(row));
    }
    reverse_stacked_runs(model, layout.rows);
    const double title_top = frame.y + title_block;
    const double start = position == "topRight" ? title_top + kSideInset : title_top;
    const double room = std::max(0.0, frame.y + frame.height - start);
    // Columns may take up to half the frame's width together.
    if (rows_height(layout.rows) > room) {
      layout.column_gap = kColumnGapEm * s;
      layout.column_width = into_columns(layout.rows, room, 1.5 * wmax, layout.column_gap, start, style);
    }
    keep_fitting_rows(layout.rows, room);
    double widest = 0;
    for (const LegendRow& row : layout.rows) widest = std::max(widest, row.width);
    layout.width = layout.column_width > 0 ? widest : std::min(wmax, widest);
    layout.height = rows_height(layout.rows);
    layout.x = position == "left" ? frame.x + kSideInset : frame.x + frame.width - kSideInset - layout.width;
    layout.y = position == "topRight"
                   ? title_top + kSideInset
                   : std::max(title_top, (title_top + frame.y + frame.height) / 2 - layout.height / 2);
    if (reserve && !layout.rows.empty()) {
      (position == "left" ? placement.reserves.left : placement.reserves.right) = s + kSideInset + layout.width;
    }
  } else {
    const double aw = std::max(0.0, frame.width - 19);
    auto lay_rows = [&](double s) {
      std::vector<LegendRow> rows;
      if (!(start * s < aw)) return rows;
      rows.emplace_back();
      for (const LegendEntry& entry : entries) {
        LegendLine line = legend_line(entry);
        line.lines = wrap_chart_text(entry.text, aw - start * s, s, sp);
        line.width = start * s + widest_line(line.lines, s, sp, 13);
        line.height = (static_cast<double>(std::max<size_t>(line.lines.size(), 1) - 1) * 1.22 + 1.4) * s;
        if (!rows.back().entries.empty() && rows.back().width + 0.65 * s + line.width > aw) rows.emplace_back();
        LegendRow& row = rows.back();
        row.width += (row.entries.empty() ? 0 : 0.65 * s) + line.width;
        row.height = std::max(row.height, line.height);
        row.entries.push_back(std::move(line));
      }
      return rows;
    };
    layout.rows = lay_rows(s);
    const double available = reserve ? std::max(0.0, frame.height - title_block - kPlotGap - h0)
                                     : std::max(0.0, frame.height - title_block - kOuterInset);
    // Rows that do not fit are laid out again in the largest smaller text
    // (down to 40%) in which every entry fits.
    if (available > 0 && layout.rows.size() > 1 && rows_height(layout.rows) > available) {
      double low = 0.4 * s, high = s;
      std::vector<LegendRow> best = lay_rows(low);
      for (int step = 0; step < 8 && rows_height(best) <= available; ++step) {
        const double middle = (low + high) / 2;
        std::vector<LegendRow> tried = lay_rows(middle);
        if (rows_height(tried) <= available) {
          low = middle;
          best = std::move(tried);
        } else {
          high = middle;
        }
      }
      layout.rows = std::move(best);
      layout.size_px = low;
    }
    keep_fitting_rows(layout.rows, available);
    layout.x = frame.x + kOuterInset;
    layout.width = aw;
    layout.height = rows_height(layout.rows);
    layout.y = position == "top" ? frame.y + title_block : frame.y + frame.height - kOuterInset - layout.height;
    if (reserve && layout.height > 0) {
      (position == "top" ? placement.reserves.top : placement.reserves.bottom) = layout.height + kPlotGap;
    }
  }
  placement.layout = std::move(layout);
  return placement;
}

void draw_legend(ChartEmitter& emitter, const std::optional<LegendLayout>& layout, const TextStyle& given) {
  if (!layout || !(layout->width > 0)) return;
  TextStyle style = given;
  if (layout->size_px) style.size_px = *layout->size_px;
  const double s = style.size_px;
  const double start = layout->text_start_em * s;
  const auto left = render::TextAlign::Left;
  double top = layout->y;
  for (const LegendRow& row : layout->rows) {
    if (!layout->horizontal) {
      const bool columns = layout->column_width > 0;
      for (size_t j = 0; j < row.entries.size(); ++j) {
        const LegendLine& entry = row.entries[j];
        const double x = layout->x + static_cast<double>(j) * (layout->column_width + layout->column_gap);
        const double room = columns ? layout->column_width - start : layout->width - start + 13;
        if (entry.keyed) emit_key(emitter, entry, x, top + 0.5 * s, 0.53 * s, s);
        for (size_t k = 0; k < entry.lines.size(); ++k) {
          emit_text(emitter, entry.lines[k], style, left, x + start,
                    top + 0.765 * s + (0.24 + 1.22 * static_cast<double>(k)) * s, std::max(1.0, room));
        }
      }
    } else {
      const double middle = top + row.height / 2;
      double x = layout->x + std::max(0.0, (layout->width - row.width) / 2);
      for (const LegendLine& entry : row.entries) {
        if (entry.keyed) emit_key(emitter, entry, x, middle - 0.265 * s, 0.53 * s, s);
        const double lines = static_cast<double>(entry.lines.size());
        for (size_t k = 0; k < entry.lines.size(); ++k) {
          emit_text(emitter, entry.lines[k], style, left, x + start,
                    middle - 0.61 * s * (lines - 1) + 0.24 * s + 1.22 * s * static_cast<double>(k),
                    std::max(1.0, entry.width - start + 13));
        }
        x += entry.width + 0.65 * s;
      }
    }
    top += row.height;
  }
}

}  // namespace cmx::chart_layout
