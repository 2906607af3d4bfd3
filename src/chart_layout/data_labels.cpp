// Data labels and point markers of plotted points: their texts, styles, places and the labels drawn last.
#include <algorithm>
#include <cmath>

#include "chart_layout/geometry.h"
#include "chart_layout/label_numbers.h"
#include "model/colors.h"
#include "model/number_format.h"

namespace cmx::chart_layout {
namespace {

// Works out the text of data labels, measures and places them, and draws them along with the point
// markers. Label settings of a point replace those of its series as a whole; the two are not
// merged. A label is either drawn at once or queued in DeferredLabels, whose draw goes through the
// queue in order and leaves out labels that would overlap a recent one. Both ways end in
// draw_data_label, which builds the text again from the point, so measuring and drawing agree only
// while they share label_text and label_style.
const LabelSettings* label_settings(const SeriesView& series, const PointStyle* record) {
  if (record && record->labels) return &*record->labels;
  if (series.series->labels) return &*series.series->labels;
  return nullptr;
}

// Measuring and drawing both take their style from here, so the measured box fits the drawn text.
TextStyle label_style(const PlotView& view, const LabelSettings* settings) {
  if (!settings) return make_text_style(view.chart_props, 400, 10);
  return make_text_style(merge_text_props(settings->text, view.chart_props), 400, 10);
}

// None when the point shows no text.
std::optional<std::string> label_text(const PlotView& view, const SeriesView& series, const PointStyle* record,
                                      const LabelSettings* settings, uint64_t i, double v, double total) {
  // Runs come before a plain text of the point and before the show flags; the settings lend them
  // only a number format. Even an empty result counts as a text here, not as none.
  if (record && record->label_runs) {
    const std::optional<std::string> code = settings ? settings->number_format : std::nullopt;
    std::string text;
    for (const charts::DataLabelSegment& run : *record->label_runs) {
      if (!run.is_field) {
        text += run.text;
      } else if (run.text == "CATEGORYNAME") {
        text += category_label_text(view, i);  // a date category under its format
      } else {
        text += label_field_text(run.text, view.series, series, i, total, code);
      }
    }
    return text;
  }
  // The point's own text needs no settings, so it is tested before their absence ends the search.
  if (record && record->label_text) return *record->label_text;
  if (!settings) return std::nullopt;
  std::vector<std::string> parts;
  if (settings->show_series_name && series.series->name()) parts.push_back(*series.series->name());
  if (settings->show_category_name) parts.push_back(category_label_text(view, i));
  if (settings->show_value) {
    std::optional<std::string> text;
    // When there is no number format, or it yields no text, the value appears in its general form
    // instead.
    if (settings->number_format) text = format_chart_number(v, *settings->number_format);
    parts.push_back(text ? *text : general_label_text(v));
  }
  // A total of zero gives 0 instead of a division by zero; a value of 3 in a total of 12 gives
  // 0.25.
  if (settings->show_percent) parts.push_back(format_percent_label(total > 0 ? v / total : 0));
  if (settings->show_bubble_size) {
    const std::span<const double> sizes = series.series->bubble_sizes();
    // There may be fewer sizes than points; a missing, non-finite or non-positive size is shown as
    // 0.
    const double size = i < sizes.size() && sizes[i] > 0 && std::isfinite(sizes[i]) ? sizes[i] : 0;
    parts.push_back(format_label_number(size));
  }
  // With every flag off there is no label, and parts[0] below relies on this return.
  if (parts.empty()) return std::nullopt;
  const std::string separator = settings->separator.value_or(", ");
  std::string text = parts[0];
  for (size_t p = 1; p < parts.size(); ++p) text += separator + parts[p];
  return text;
}

// Whether point i could show a label at all; the rest are not held back.
bool may_have_label(const SeriesView& series, uint64_t i) {
  // A cheap test that builds no text: true may still end in no label, for example when the series
  // has settings but shows nothing.
  if (series.series->labels) return true;
  const PointStyle* record = series.record(i);
  return record && (record->labels || record->label_text || record->label_runs);
}

// Where draw_point_label puts point i's label: the box's left, the first
// baseline, the box's width (the text's own), whether the text is centred in
// it, and the text's extent; none when the point shows no text.
struct PointLabelPlace {
  double x = 0, y = 0, width = 0;
  bool centred = false;
  LabelExtent extent;
  bool over_mark = false;  // centred on the marker itself
};

}  // namespace

// Splits and trims lines as draw_data_label does: the widest line gives the width, and each line
// adds 1.2 times the font size to the height, so two lines at size 10 are 24 high. None when the
// point has no value or no text.
std::optional<LabelExtent> data_label_extent(const PlotView& view, const SeriesView& series, uint64_t i,
                                             double total) {
  const std::optional<double> v = point_value(series, i);
  if (!v) return std::nullopt;
  const PointStyle* record = series.record(i);
  const LabelSettings* settings = label_settings(series, record);
  const std::optional<std::string> text = label_text(view, series, record, settings, i, *v, total);
  if (!text) return std::nullopt;
  const TextStyle style = label_style(view, settings);
  LabelExtent extent;
  extent.size_px = style.size_px;
  std::string_view rest = *text;
  // Runs once even for an empty text, so the height is at least one line. On the last line find
  // gives npos, and substr then takes all that is left.
  for (bool more = true; more;) {
    const size_t feed = rest.find('\n');
    more = feed != std::string_view::npos;
    const std::string_view line = model::trim_unicode_white_space(rest.substr(0, feed));
    extent.width = std::max(extent.width, measure_text_width(cut_chart_text(line), style.size_px, style.spacing_px));
    extent.height += 1.2 * style.size_px;
    if (more) rest.remove_prefix(feed + 1);
  }
  return extent;
}

namespace {

// Without a position, or with one not named below, the label stands to the right of the point,
// left-aligned, at half the marker size plus 3: a marker of 6 at x 100 puts it at 106.
std::optional<PointLabelPlace> point_label_place(const PlotView& view, const SeriesView& series, uint64_t i,
                                                 double x, double y, double marker_size, double total) {
  const LabelSettings* settings = label_settings(series, series.record(i));
  const std::optional<LabelExtent> extent = data_label_extent(view, series, i, total);
  if (!extent) return std::nullopt;
  const double s = extent->size_px;
  // The box is the text's own width, beside the marker or centred on it.
  PointLabelPlace place{x, y + 0.35 * s, extent->width + 4, false, *extent, false};
  const double w = place.width;
  const double e = marker_size / 2 + 3;
  place.x = x + e;
  if (settings && settings->position) {
    const std::string& position = *settings->position;
    if (position == "ctr") {
      place.x = x - w / 2, place.centred = true, place.over_mark = true;
    } else if (position == "b") {
      // These offsets move the baseline, so below the marker most of the font size is added for
      // the letters standing on it, and above only a quarter for what hangs under it. With size 10
      // and a marker of 6 the baseline lies 13.5 below y, or 8.5 above it.
      place.x = x - w / 2, place.y = y + e + 0.75 * s, place.centred = true;
    } else if (position == "t") {
      place.x = x - w / 2, place.y = y - e - 0.25 * s, place.centred = true;
    } else if (position == "l") {
      place.x = x - e - w, place.centred = true;
    }
  }
  return place;
}

}  // namespace

// Queues a label whose box the caller has already placed. The queue keeps a pointer to the series,
// which must outlive draw, but its own copy of the backdrop.
void DeferredLabels::data(const SeriesView& series, uint64_t k, uint64_t i, bool centred, double x, double y,
                          double width, double total, std::string_view backdrop) {
  if (may_have_label(series, i)) {
    labels_.push_back(Label{&series, k, i, false, centred, x, y, width, total, std::string(backdrop)});
  }
}

// Queues a label that draw will place beside its marker. The field that holds the box width for
// data holds the marker size here, and beside_marker tells the two apart.
void DeferredLabels::point(const SeriesView& series, uint64_t k, uint64_t i, double x, double y, double marker_size,
                           double total, std::string_view fill) {
  if (may_have_label(series, i)) {
    labels_.push_back(Label{&series, k, i, true, false, x, y, marker_size, total, std::string(fill)});
  }
}

void DeferredLabels::draw(ChartEmitter& emitter, const PlotView& view) const {
  // Labels are laid out in point order, so one that would overprint another
  // meets one of those drawn just before it; it is left out, as a whole
  // label is better than two unreadable ones.
  constexpr size_t kNeighbours = 16;
  struct Box {
    double x0, y0, x1, y1;
  };
  std::vector<Box> drawn;
  for (const Label& l : labels_) {
    if (!emitter.ready()) return;
    std::optional<PointLabelPlace> place;
    if (l.beside_marker) {
      place = point_label_place(view, *l.series, l.i, l.x, l.y, l.extent, l.total);
    } else if (const std::optional<LabelExtent> extent = data_label_extent(view, *l.series, l.i, l.total)) {
      // A label placed by its caller counts as lying on its mark, so its backdrop is passed on
      // when it is drawn.
      place = PointLabelPlace{l.x, l.y, l.extent, l.centred, *extent, true};
    }
    if (!place) continue;
    const LabelExtent& extent = place->extent;
    // The overlap test uses the text's own extent, not the wider box, so centred text has the
    // slack split between both sides.
    const double left = place->centred ? place->x + (place->width - extent.width) / 2 : place->x;
    // Mirrors the lift that draw_data_label gives the first of several lines: two lines at size 10
    // are 24 high, so the top is y - 8 - 6.
    const double top = place->y - 0.8 * extent.size_px - (extent.height - 1.2 * extent.size_px) / 2;
    const Box box{left, top, left + extent.width, top + extent.height};
    const auto from = drawn.end() - static_cast<std::ptrdiff_t>(std::min(drawn.size(), kNeighbours));
    // The comparisons are strict, so boxes that only touch do not count as overlapping.
    if (std::any_of(from, drawn.end(), [&](const Box& b) {
          return box.x0 < b.x1 && b.x0 < box.x1 && box.y0 < b.y1 && b.y0 < box.y1;
        })) {
      continue;
    }
    // Only drawn labels are recorded, so one left out does not block the next. With spans 0 to 10,
    // 8 to 18 and 16 to 26 on one line, the first and third are drawn.
    drawn.push_back(box);
    draw_data_label(emitter, view, *l.series, l.k, l.i, place->centred, place->x, place->y, place->width, l.total,
                    place->over_mark ? std::string_view(l.backdrop) : std::string_view());
  }
}

// Adds magnitudes, so negative values do not cancel others: -3 and 5 give 8. A series without a
// value at this point adds nothing.
double point_total(const PlotView& view, uint64_t i) {
  double total = 0;
  for (const SeriesView& series : view.series) {
    if (const std::optional<double> v = point_value(series, i)) total += std::fabs(*v);
  }
  return total;
}

// The first call within count_ sums every point in one pass over the series, and later calls only
// look up. An empty totals_ can mean "not yet filled" because a count_ of zero never gets past the
// first test.
double PointTotals::operator()(uint64_t i) {
  if (i >= count_) return point_total(view_, i);
  if (totals_.empty()) {
    totals_.assign(count_, 0.0);
    for (const SeriesView& series : view_.series) {
      const std::span<const double> values = series.series->values();
      const uint64_t end = std::min<uint64_t>(values.size(), count_);
      for (uint64_t p = 0; p < end; ++p) {
        // One NaN or infinity would spoil the whole sum of its point.
        if (std::isfinite(values[p])) totals_[p] += std::fabs(values[p]);
      }
    }
  }
  return totals_[i];
}

// White on a dark backdrop, the default text colour on a light one or on one that does not parse.
// #808080 has luminance 128 and gets white; #FFFFFF has 255 and gets the default.
std::string contrasting_text_colour(std::string_view backdrop) {
  const std::optional<std::array<uint8_t, 3>> rgb = model::parse_hex_rgb(backdrop);
  if (!rgb) return std::string(kDefaultChartTextColor);
  // Relative luminance of the backdrop, by the usual weights.
  const double luminance = 0.2126 * (*rgb)[0] + 0.7152 * (*rgb)[1] + 0.0722 * (*rgb)[2];
  return luminance < 140 ? "#FFFFFF" : std::string(kDefaultChartTextColor);
}

void draw_data_label(ChartEmitter& emitter, const PlotView& view, const SeriesView& series, uint64_t k, uint64_t i,
                     bool centred, double x, double y, double width, double total, std::string_view backdrop) {
  const std::optional<double> v = point_value(series, i);
  if (!v) return;
  const PointStyle* record = series.record(i);
  const LabelSettings* settings = label_settings(series, record);
  const std::optional<std::string> text = label_text(view, series, record, settings, i, *v, total);
  if (!text) return;
  // The key spans x - 10 to x - 3, left of the box, and is not part of the extent that
  // data_label_extent measures.
  if (settings && settings->show_legend_key) {
    emit_fill_rect(emitter, point_fill_colour(series, i, k), x - 10, y - 7, 7, 7);
  }
  TextStyle style = label_style(view, settings);
  // A colour stated by the label or the chart wins; contrast decides only when neither states one
  // and a backdrop is given.
  const bool colour_stated = (settings && settings->text.color) || view.chart_props.color;
  if (!backdrop.empty() && !colour_stated) style.color = contrasting_text_colour(backdrop);
  const double s = style.size_px;
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  for (size_t feed; (feed = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(feed + 1)) {
    lines.push_back(rest.substr(0, feed));
  }
  lines.push_back(rest);
  // y is the baseline of a single line, and more lines spread evenly about it: three at size 10
  // start at y - 12 and end at y + 12.
  const double first = y - static_cast<double>(lines.size() - 1) * 1.2 * s / 2;
  const render::TextAlign align = centred ? render::TextAlign::Center : render::TextAlign::Left;
  for (size_t j = 0; j < lines.size(); ++j) {
    emit_text(emitter, model::trim_unicode_white_space(lines[j]), style, align, x,
              first + static_cast<double>(j) * 1.2 * s, width);
  }
}

// Returns the size drawn, or 0 without a symbol, so a label placed with that result moves in to 3
// from the point.
double draw_point_marker(ChartEmitter& emitter, const SeriesView& series, uint64_t k, uint64_t i, double x, double y) {
  const MarkerStyle& style = series.series->marker;
  const bool hollow = style.present && style.no_fill;
  // A marker without fill shows its outline: its own colour, else the
  // point's; nothing when the outline is off too.
  const std::optional<MarkerSymbol> symbol =
      hollow && style.no_line ? std::nullopt : marker_symbol(series, i, k);
  const double size = marker_size_px(series, i);
  // A marker with a fill of its own shows it, else the point's colour.
  const std::optional<std::string>& own = series.series->source->marker ? series.series->source->marker->fill
                                                                         : std::nullopt;
  const PointStyle* record = series.record(i);
  // A fill recorded for this one point outranks the marker's own fill.
  const bool point_fill = record && record->fill && !record->no_fill;
  std::string colour = own && !point_fill ? normalise_colour_text(*own) : point_fill_colour(series, i, k);
  // Must follow the choice above, since a hollow marker's stated outline replaces either fill
  // colour.
  if (hollow && style.outline) colour = normalise_colour_text(*style.outline);
  emit_marker(emitter, symbol, colour, x, y, size, hollow);
  return symbol ? size : 0;
}

// Draws at once, with no overlap test and no backdrop, so even a label centred on its marker keeps
// the colour of its style.
void draw_point_label(ChartEmitter& emitter, const PlotView& view, const SeriesView& series, uint64_t k,
                      uint64_t i, double x, double y, double marker_size, double total) {
  if (const std::optional<PointLabelPlace> place = point_label_place(view, series, i, x, y, marker_size, total)) {
    draw_data_label(emitter, view, series, k, i, place->centred, place->x, place->y, place->width, total);
  }
}

}  // namespace cmx::chart_layout
