// The chart legend: its entries (series, or points of pie-like and
// vary-colour charts), their wrapping and placement at one edge of the frame,
// the room they take from the plot area, and their drawing. Next: layout.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "chart_layout/axes.h"

namespace cmx::chart_layout {

// Entries beyond this many are left out; those kept are all laid out, in as
// many columns as the frame's height needs.
inline constexpr size_t kMaxLegendEntries = 256;
// Between the chart's frame and the title or legend along it.
inline constexpr double kOuterInset = 9.5;

struct LegendEntry {
  std::string text;
  std::string colour;
  bool keyed = true;  // false: the entry's series draws no mark to show
  bool outlined = false;  // the key is the outline of a square, not a square
  double line_width = 0;  // the key is a short line this wide, not a square
};

struct LegendLine {
  std::string text;  // the entry's whole text
  std::vector<std::string> lines;
  std::string colour;
  bool keyed = true;
  bool outlined = false;
  double line_width = 0;
  double width = 0;
  double height = 0;
};

struct LegendRow {
  std::vector<LegendLine> entries;
  double width = 0;
  double height = 0;
};

struct LegendLayout {
  std::vector<LegendRow> rows;
  double x = 0, y = 0, width = 0, height = 0;
  bool horizontal = false;
  double column_width = 0;  // a side legend's column, when it has several
  double column_gap = 0;    // between two such columns
  double text_start_em = 0.85;  // where entry texts start after their keys, in text sizes
  std::optional<double> size_px;  // a smaller text size the entries needed to fit
};

struct LegendReserves {
  double left = 0, right = 0, top = 0, bottom = 0;
};

struct LegendPlacement {
  std::optional<LegendLayout> layout;
  LegendReserves reserves;
};

struct ChartFrame {
  double x = 0, y = 0, width = 0, height = 0;
};

std::vector<LegendEntry> build_legend_entries(const ChartRenderModel& model, SeriesBudgets budgets);
// A surface's entries: each value band its cells are drawn in, lowest first,
// reading the values it stands for; a wireframe's series, keyed by its grey
// line.
std::vector<LegendEntry> surface_legend_entries(const PlotView& view);
// `title_block` and `extra_top` are the layout's T and E.
LegendPlacement layout_legend(const ChartRenderModel& model, const ChartFrame& frame, const TextStyle& style,
                              double title_block, double extra_top, const ChartMargins& margins,
                              const std::vector<PlotView>& views);
void draw_legend(ChartEmitter& emitter, const std::optional<LegendLayout>& layout, const TextStyle& style);

}  // namespace cmx::chart_layout
