// The chart legend: entries, wrapping into rows or columns, placement at an edge, and drawing.
#include "chart_layout/legend.h"

#include <algorithm>

#include "base/number_text.h"
#include "chart_layout/geometry.h"

namespace cmx::chart_layout {
namespace {

constexpr double kSideInset = 13;
constexpr double kPlotGap = 12;
constexpr double kOuterInset = 9.5;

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
// (the columns together at most `allowed`); returns that column width.
double into_columns(std::vector<LegendRow>& rows, double room, double allowed) {
  double tallest = 0, column = 0;
  for (const LegendRow& row : rows) {
    tallest = std::max(tallest, row.height);
    column = std::max(column, row.width);
  }
  if (!(tallest > 0) || rows.size() < 2) return 0;
  const size_t per_column = std::max<size_t>(1, static_cast<size_t>(room / tallest));
  const size_t columns = (rows.size() + per_column - 1) / per_column;
  column = std::min(column, allowed / static_cast<double>(columns));
  std::vector<LegendRow> dealt(std::min(per_column, rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    LegendRow& target = dealt[i % per_column];
    for (LegendLine& line : rows[i].entries) target.entries.push_back(std::move(line));
    target.height = tallest;
    target.width = column * static_cast<double>(target.entries.size());
  }
  rows = std::move(dealt);
  return column;
}

// An entry's key: a filled square, or the outline of one.
void emit_key(ChartEmitter& emitter, const LegendLine& entry, double x, double y, double side) {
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
  if (!model.plots.empty()) {
    for (const RenderPlot& plot : model.plots) {
      const bool stock = plot_family(model, plot) == "stock" && plot.series.size() >= kStockSeries;
      for (const RenderSeries& s : plot.series) {
        if (series.size() == kMaxLegendEntries) break;
        series.push_back(&s);
        stock_marks.push_back(stock);
        stock_close.push_back(stock && &s == &plot.series.back());
        const std::string& family = plot_family(model, plot);
        shapes.push_back(family == "bar" || family == "column" || family == "area" || family == "bubble" ||
                         (family == "radar" && plot->radar_style == "filled"));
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
    entries.push_back({s.name() ? *s.name() : "Series " + format_u64(p + 1), std::move(swatch), keyed, outlined});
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
  const std::vector<LegendEntry> entries = build_legend_entries(model, SeriesBudgets{});

  LegendLayout layout;
  layout.horizontal = horizontal;
  if (!horizontal) {
    const double wmax = std::max(frame.width / 3, s + 0.85 * s);
    for (const LegendEntry& entry : entries) {
      LegendLine line;
      line.lines = wrap_chart_text(entry.text, wmax - 0.85 * s, s, sp);
      line.colour = entry.colour;
      line.keyed = entry.keyed;
      line.outlined = entry.outlined;
      line.width = 0.85 * s + widest_line(line.lines, s, sp, 0);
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
    if (rows_height(layout.rows) > room) layout.column_width = into_columns(layout.rows, room, 1.5 * wmax);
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
      if (!(0.85 * s < aw)) return rows;
      rows.emplace_back();
      for (const LegendEntry& entry : entries) {
        LegendLine line;
        line.lines = wrap_chart_text(entry.text, aw - 0.85 * s, s, sp);
        line.colour = entry.colour;
        line.keyed = entry.keyed;
        line.outlined = entry.outlined;
        line.width = 0.85 * s + widest_line(line.lines, s, sp, 13);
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
  const auto left = render::TextAlign::Left;
  double top = layout->y;
  for (const LegendRow& row : layout->rows) {
    if (!layout->horizontal) {
      const bool columns = layout->column_width > 0;
      for (size_t j = 0; j < row.entries.size(); ++j) {
        const LegendLine& entry = row.entries[j];
        const double x = layout->x + static_cast<double>(j) * layout->column_width;
        const double room = columns ? layout->column_width - 0.85 * s : layout->width - 0.85 * s + 13;
        if (entry.keyed) emit_key(emitter, entry, x, top + 0.5 * s, 0.53 * s);
        for (size_t k = 0; k < entry.lines.size(); ++k) {
          emit_text(emitter, entry.lines[k], style, left, x + 0.85 * s,
                    top + 0.765 * s + (0.24 + 1.22 * static_cast<double>(k)) * s, std::max(1.0, room));
        }
      }
    } else {
      const double middle = top + row.height / 2;
      double x = layout->x + std::max(0.0, (layout->width - row.width) / 2);
      for (const LegendLine& entry : row.entries) {
        if (entry.keyed) emit_key(emitter, entry, x, middle - 0.265 * s, 0.53 * s);
        const double lines = static_cast<double>(entry.lines.size());
        for (size_t k = 0; k < entry.lines.size(); ++k) {
          emit_text(emitter, entry.lines[k], style, left, x + 0.85 * s,
                    middle - 0.61 * s * (lines - 1) + 0.24 * s + 1.22 * s * static_cast<double>(k),
                    std::max(1.0, entry.width - 0.85 * s + 13));
        }
        x += entry.width + 0.65 * s;
      }
    }
    top += row.height;
  }
}

}  // namespace cmx::chart_layout
