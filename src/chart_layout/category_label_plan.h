// How the labels under a category axis fit their slots: each on its own
// lines, wrapped within its slot, or turned 45 degrees, with every how-many'th
// drawn when even turned ones cannot all fit. The layout sizes the plot by
// the same plan its geometry then draws. Next: geometry.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chart_layout/plot_view.h"

namespace cmx::chart_layout {

// Turned labels read upwards to the right and end under their slot.
inline constexpr double kTurnedLabelAngle = 45;
// Lines a category name may take, wrapped in its slot or turned.
inline constexpr size_t kMaxLabelLines = 3;
// Room kept between two neighbouring labels, and from one line of a label to
// the next, in font sizes.
inline constexpr double kLabelGapEm = 0.5;
inline constexpr double kLabelLineStepEm = 1.2;

enum class LabelShape : uint8_t { Flat, Wrapped, Turned };

struct CategoryLabelPlan {
  LabelShape shape = LabelShape::Flat;
  uint64_t step = 1;  // every step'th category is labelled
  // Wrapped: the width its lines wrap within; turned: the longest a line may be.
  double line_length = 0;
  size_t lines = 1;  // the most lines of a drawn label
  // How far below the labels' top edge they reach; `flat_depth` is what their
  // own lines take upright, the room the plot's margins keep for them.
  double depth = 0;
  double flat_depth = 0;
  // Turned: how far the farthest label reaches left of the plot's left edge.
  double left_reach = 0;
  bool above = false;  // the labels stand over the plot
};

// Where a plot's category labels stand: under it, or over it when its
// category axis stands at the top.
struct LabelBand {
  bool above = false;
  double edge = 0;  // the plot's bottom, or its top
  double size_px = 10;
  // The baseline of line k of a label of `lines` lines: downwards from the
  // edge, or upwards to it.
  double baseline(size_t k, size_t lines) const;
};
LabelBand category_label_band(const PlotView& view, const PlotArea& area, double size_px);
// The lines a category label takes of its own: split at line feeds, a final
// feed ending the last line.
size_t own_line_count(std::string_view text);

struct MeasuredCategoryLabels {
  double size_px = 0, spacing_px = 0;
  std::vector<std::string> texts;  // each category's label text
  std::vector<double> widest;      // the widest of each label's own lines
  std::vector<double> joined;      // each label's lines joined by spaces, as turned
  size_t own_lines = 0;            // the most lines of one label
};

// The slots a plot's category labels are centred in: display position d at
// first + d × slot pixels from the plot's left edge.
struct LabelSlots {
  uint64_t n = 0;
  double slot = 0;
  double first = 0;
};

// The slots of the labels a column, line or area plot (or a scatter over its
// categories) draws under itself in `area`; none for plots whose labels stand
// elsewhere or at their dates, or that draw no category labels.
std::optional<LabelSlots> plot_label_slots(const PlotView& view, const PlotArea& area);

// The plan of n labels in `style` in those slots. Turned labels try, in
// order, one line within `room` pixels below their top edge, one line within
// `deep_room`, two lines within each, then three, and take the first in which
// every label is drawn whole; failing all, they wrap onto as few lines as fit
// `room` (ending in an ellipsis past three) and only those that still cannot
// fit are thinned. Labels over the plot are not turned: those that do not fit
// are thinned.
CategoryLabelPlan plan_category_labels(const PlotView& view, const TextStyle& style, const LabelSlots& slots,
                                       double room, double deep_room, bool may_turn = true);
// The plan of the labels under a plot in `area` (its label room from the
// area); a flat plan of one line for plots without such labels.
CategoryLabelPlan plan_plot_category_labels(const PlotView& view, const PlotArea& area);

// The lines label c is drawn in under a wrapped or turned plan.
std::vector<std::string> planned_label_lines(const PlotView& view, uint64_t c, const CategoryLabelPlan& plan,
                                             const TextStyle& style);
// Draws the labels of a wrapped or turned plan under the plot.
void draw_planned_labels(ChartEmitter& emitter, const PlotView& view, const CategoryLabelPlan& plan,
                         const TextStyle& style, const LabelSlots& slots, const PlotArea& area);

}  // namespace cmx::chart_layout
