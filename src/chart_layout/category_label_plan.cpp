// Category labels under a plot planned and drawn: flat, wrapped within their slots, or turned, thinned last.
#include "chart_layout/category_label_plan.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "chart_layout/geometry.h"
#include "chart_layout/layout.h"
#include "model/number_format.h"

namespace cmx::chart_layout {
namespace {

// A text box reaches one size above its baseline and a quarter below.
constexpr double kBoxAboveEm = 1;
constexpr double kBoxBelowEm = 0.25;
// Slots narrower than this many font sizes are not worth wrapping in.
constexpr double kNarrowestWrapEm = 2;
const double kCos = std::cos(kTurnedLabelAngle * std::numbers::pi / 180);

// The label's own lines, trimmed; an empty line keeps its place.
std::vector<std::string_view> own_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const size_t feed = text.find('\n');
    lines.push_back(model::trim_unicode_white_space(text.substr(0, feed)));
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  // A final line feed ends the last line rather than starting an empty one.
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  return lines;
}

// The text a turned label reads: its own lines joined by spaces.
std::string joined_text(std::string_view text) {
  std::string out;
  for (std::string_view line : own_lines(text)) {
    if (line.empty()) continue;
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

double width_of(std::string_view line, const TextStyle& style) {
  return measure_text_width(cut_chart_text(line), style.size_px, style.spacing_px);
}

// Lines a turned label of `text` takes at `length`: at most `max_lines`, the
// last ending in an ellipsis when the text goes on.
std::vector<std::string> turned_lines(std::string_view text, double length, size_t max_lines,
                                      const TextStyle& style) {
  std::vector<std::string> lines =
      wrap_measured_text(joined_text(text), length, style.size_px, style.spacing_px).lines;
  if (lines.size() <= max_lines) return lines;
  lines.resize(max_lines);
  std::string& last = lines.back();
  static constexpr std::string_view kEllipsis = "\u2026";
  // Characters come off the end until the line and its ellipsis fit.
  while (!last.empty() && width_of(last + std::string(kEllipsis), style) > length) {
    size_t cut = last.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(last[cut]) & 0xC0) == 0x80) --cut;
    last.resize(cut);
  }
  last += kEllipsis;
  return lines;
}

// The thickness of a turned label of `lines` lines, across its baseline.
double turned_thickness(size_t lines, double s) {
  return (kBoxAboveEm + kBoxBelowEm) * s + static_cast<double>(lines - 1) * kLabelLineStepEm * s;
}

// The longest line of `lines` lines that stays within `room` below the top.
double turned_length_cap(double room, size_t lines, double s) { return room / kCos - turned_thickness(lines, s); }

// The view's labels measured in `style`, once per view.
std::shared_ptr<const MeasuredCategoryLabels> measured_labels(const PlotView& view, const TextStyle& style,
                                                               uint64_t n) {
  const std::shared_ptr<const MeasuredCategoryLabels>& kept = view.measured_labels;
  if (kept && kept->size_px == style.size_px && kept->spacing_px == style.spacing_px && kept->texts.size() == n) {
    return kept;
  }
  auto fresh = std::make_shared<MeasuredCategoryLabels>();
  fresh->size_px = style.size_px;
  fresh->spacing_px = style.spacing_px;
  fresh->texts.reserve(n);
  fresh->widest.reserve(n);
  fresh->joined.reserve(n);
  for (uint64_t c = 0; c < n; ++c) {
    fresh->texts.push_back(category_label_text(view, c));
    const std::vector<std::string_view> lines = own_lines(fresh->texts.back());
    if (!(lines.size() == 1 && lines[0].empty())) fresh->own_lines = std::max(fresh->own_lines, lines.size());
    double widest = 0;
    for (std::string_view line : lines) widest = std::max(widest, width_of(line, style));
    fresh->widest.push_back(widest);
    // A label of one line reads the same turned.
    fresh->joined.push_back(lines.size() == 1 ? widest : width_of(joined_text(fresh->texts.back()), style));
  }
  view.measured_labels = fresh;
  return fresh;
}

double own_depth(size_t lines, double s) {
  return s + kLabelLineStepEm * s * static_cast<double>(std::max<size_t>(lines, 1) - 1);
}

}  // namespace

double LabelBand::baseline(size_t k, size_t lines) const {
  const double s = size_px;
  if (!above) return edge + 0.6 * s + 7 + 0.75 * s + static_cast<double>(k) * kLabelLineStepEm * s;
  // Upwards, the last line nearest the plot.
  const size_t last = std::max<size_t>(lines, 1) - 1;
  const double below_last = static_cast<double>(last - std::min(k, last));
  return edge - (0.6 * s + 7) - 0.25 * s - below_last * kLabelLineStepEm * s;
}

LabelBand category_label_band(const PlotView& view, const PlotArea& area, double size_px) {
  const bool above = view.family != "bar" && category_axis_at_far_end(view);
  return LabelBand{above, above ? area.y : area.y + area.height, size_px};
}

size_t own_line_count(std::string_view text) { return own_lines(text).size(); }

std::optional<LabelSlots> plot_label_slots(const PlotView& view, const PlotArea& area) {
  if (!view.draws_axes || (view.category_axis && (*view.category_axis)->deleted)) return std::nullopt;
  const uint64_t n = plot_category_count(view);
  if (n == 0 || view.series.empty()) return std::nullopt;
  const CategoryPositions positions(view, area, n);
  if (!positions.date_fractions.empty()) return std::nullopt;
  switch (plot_geometry(view.family)) {
    case PlotGeometry::VerticalBars: {
      const double slot = area.width / static_cast<double>(n);
      return LabelSlots{n, slot, slot / 2};
    }
    case PlotGeometry::Stock:
      if (view.series.size() >= kStockSeries) return std::nullopt;
      break;
    case PlotGeometry::Line:
    case PlotGeometry::Area:
      break;
    case PlotGeometry::ScatterBubbleSurface:
      if (!view.on_category_axis) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  const double spacing = positions.spacing();
  return LabelSlots{n, spacing, positions.on_boundaries ? 0 : spacing / 2};
}

CategoryLabelPlan plan_category_labels(const PlotView& view, const TextStyle& style, const LabelSlots& slots,
                                       double room, double deep_room, bool may_turn) {
  const double s = style.size_px;
  const uint64_t n = slots.n;
  CategoryLabelPlan plan;
  const std::shared_ptr<const MeasuredCategoryLabels> measured = measured_labels(view, style, n);
  const std::vector<std::string>& texts = measured->texts;
  const size_t own = measured->own_lines;
  const double widest = n > 0 ? *std::max_element(measured->widest.begin(), measured->widest.end()) : 0;
  plan.flat_depth = plan.depth = own_depth(own, s);
  plan.lines = std::max<size_t>(own, 1);
  const double slot = slots.slot;
  if (!(slot > 0) || !std::isfinite(slot)) {
    plan.step = std::max<uint64_t>(n, 1);
    return plan;
  }
  if (n <= 1 || widest + kLabelGapEm * s <= slot) return plan;

  // Wrapped within the slot, whole words only.
  const double box = slot - kLabelGapEm * s;
  if (box >= kNarrowestWrapEm * s) {
    size_t most = 0;
    bool fits = true;
    for (uint64_t c = 0; c < n && fits; ++c) {
      size_t count = 0;
      for (std::string_view line : own_lines(texts[c])) {
        const WrappedLines wrapped = wrap_measured_text(line, box, s, style.spacing_px);
        fits = fits && !wrapped.split_word;
        count += std::max<size_t>(wrapped.lines.size(), 1);
      }
      fits = fits && count <= std::max(kMaxLabelLines, own);
      most = std::max(most, count);
    }
    if (fits) {
      plan.shape = LabelShape::Wrapped;
      plan.line_length = box;
      plan.lines = most;
      plan.depth = own_depth(most, s);
      return plan;
    }
  }

  if (!may_turn) return plan;
  // Turned, on as few lines as the room allows.
  plan.shape = LabelShape::Turned;
  const std::vector<double>& lengths = measured->joined;
  const double longest = *std::max_element(lengths.begin(), lengths.end());
  // Every label whole on at most `lines` lines of at most `cap` pixels.
  auto all_fit = [&](size_t lines, double cap) {
    for (uint64_t c = 0; c < n; ++c) {
      if (lengths[c] <= cap) continue;
      if (lines == 1 || wrap_measured_text(joined_text(texts[c]), cap, s, style.spacing_px).lines.size() > lines) {
        return false;
      }
    }
    return true;
  };
  // Every how-many'th label the slots hold when turned on `lines` lines.
  auto step_for = [&](size_t lines) {
    const double step = std::ceil(turned_thickness(lines, s) / (slot * kCos) - 1e-9);
    return step >= static_cast<double>(n) ? n : static_cast<uint64_t>(std::max(step, 1.0));
  };
  // Thinning is the last resort: first every layout that draws all labels
  // whole, thinnest first, the labels taking more depth before more lines.
  size_t lines = 0;
  double reach = room;
  for (size_t tried = 1; tried <= kMaxLabelLines && lines == 0 && step_for(tried) == 1; ++tried) {
    for (const double r : {room, std::max(room, deep_room)}) {
      if (all_fit(tried, turned_length_cap(r, tried, s))) {
        lines = tried, reach = r;
        break;
      }
    }
  }
  if (lines == 0) {
    lines = 1;
    while (lines < kMaxLabelLines && longest > turned_length_cap(room, lines, s)) {
      // More lines only help while every label then fits.
      ++lines;
      if (all_fit(lines, turned_length_cap(room, lines, s))) break;
    }
  }
  plan.lines = lines;
  plan.line_length = std::max(turned_length_cap(reach, lines, s), s);
  plan.step = step_for(lines);
  // The depth and reach of the labels drawn.
  const bool reversed = categories_reversed(view);
  double drop = 0;
  plan.left_reach = -INFINITY;
  for (uint64_t c = 0; c < n; c += plan.step) {
    const std::vector<std::string> drawn = lines == 1 && lengths[c] <= plan.line_length
                                               ? std::vector<std::string>{joined_text(texts[c])}
                                               : turned_lines(texts[c], plan.line_length, lines, style);
    const double middle = kFigureMiddleEm * s - static_cast<double>(drawn.size() - 1) * kLabelLineStepEm * s / 2;
    double reach = 0;
    for (size_t j = 0; j < drawn.size(); ++j) {
      const double w = lines == 1 ? lengths[c] : width_of(drawn[j], style);
      drop = std::max(drop, kCos * (w + turned_thickness(j + 1, s)));
      reach = std::max(reach, kCos * (w + kBoxAboveEm * s - static_cast<double>(j) * kLabelLineStepEm * s - middle));
    }
    const double centre = slots.first + static_cast<double>(display_position(c, n, reversed)) * slot;
    plan.left_reach = std::max(plan.left_reach, reach - centre);
  }
  plan.depth = drop;
  return plan;
}

CategoryLabelPlan plan_plot_category_labels(const PlotView& view, const PlotArea& area) {
  const TextStyle style = category_label_style(view);
  const bool above = category_label_band(view, area, style.size_px).above;
  CategoryLabelPlan plan;
  if (const std::optional<LabelSlots> slots = plot_label_slots(view, area)) {
    plan = plan_category_labels(view, style, *slots, area.label_room, area.deep_label_room, !above);
  } else {
    plan.depth = plan.flat_depth = style.size_px;
  }
  plan.above = above;
  return plan;
}

std::vector<std::string> planned_label_lines(const PlotView& view, uint64_t c, const CategoryLabelPlan& plan,
                                             const TextStyle& style) {
  const std::string text = category_label_text(view, c);
  if (plan.shape == LabelShape::Turned) return turned_lines(text, plan.line_length, plan.lines, style);
  std::vector<std::string> lines;
  for (std::string_view line : own_lines(text)) {
    if (plan.shape == LabelShape::Flat) {
      lines.emplace_back(line);
      continue;
    }
    std::vector<std::string> wrapped =
        wrap_measured_text(line, plan.line_length, style.size_px, style.spacing_px).lines;
    if (wrapped.empty()) wrapped.emplace_back();
    for (std::string& piece : wrapped) lines.push_back(std::move(piece));
  }
  return lines;
}

void draw_planned_labels(ChartEmitter& emitter, const PlotView& view, const CategoryLabelPlan& plan,
                         const TextStyle& style, const LabelSlots& slots, const PlotArea& area) {
  const double s = style.size_px;
  const LabelBand band = category_label_band(view, area, s);
  // Where turned labels start, past the tick marks.
  const double top = area.y + area.height + 0.6 * s + 7;
  const bool reversed = categories_reversed(view);
  for (uint64_t c = 0; c < slots.n; c += plan.step) {
    if (!emitter.ready()) return;
    const double centre =
        area.x + slots.first + static_cast<double>(display_position(c, slots.n, reversed)) * slots.slot;
    const std::vector<std::string> lines = planned_label_lines(view, c, plan, style);
    if (plan.shape != LabelShape::Turned) {
      const double box = plan.shape == LabelShape::Wrapped ? plan.line_length : slots.slot;
      for (size_t j = 0; j < lines.size(); ++j) {
        emit_text(emitter, lines[j], style, render::TextAlign::Center, centre - box / 2,
                  band.baseline(j, lines.size()), box);
      }
      continue;
    }
    // Each line ends under the slot's centre, the block's middle on it and its
    // top corner at the labels' top; later lines lie below and right.
    const double middle = kFigureMiddleEm * s - static_cast<double>(lines.size() - 1) * kLabelLineStepEm * s / 2;
    const double end_y = top + kCos * (kBoxAboveEm * s - middle);
    for (size_t j = 0; j < lines.size(); ++j) {
      const double along = static_cast<double>(j) * kLabelLineStepEm * s + middle;
      emit_turned_text(emitter, lines[j], style, centre + kCos * along, end_y + kCos * along,
                       width_of(lines[j], style) + 1, kTurnedLabelAngle);
    }
  }
}

}  // namespace cmx::chart_layout
