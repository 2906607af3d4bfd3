// The category labels along a category axis: under (or over) line, area and
// column plots, beside horizontal bars, at their dates, and the thinning that
// keeps crowded flat labels from running into each other; labels that wrap or
// turn follow category_label_plan.h.
#include <algorithm>
#include <array>
#include <cmath>

#include "base/number_text.h"
#include "chart_layout/category_label_plan.h"
#include "chart_layout/geometry.h"
#include "model/date_time.h"
#include "model/format_render.h"
#include "model/number_format.h"

namespace cmx::chart_layout {
namespace {

constexpr double kMinLabelBox = 32;
// Date categories placed by their dates, at most; more are spaced evenly.
constexpr uint64_t kMaxDatedCategories = 100000;

// Calls `line(k, text)` for each line of a label, trimmed; empty lines keep
// their number but are not passed.
template <typename Line>
void for_each_label_line(std::string_view text, Line line) {
  for (size_t k = 0;; ++k) {
    const size_t feed = text.find('\n');
    const std::string_view segment = model::trim_unicode_white_space(text.substr(0, feed));
    if (!segment.empty()) line(k, segment);
    if (feed == std::string_view::npos) return;
    text.remove_prefix(feed + 1);
  }
}

double days_in_month(const model::CivilDate& date) {
  static constexpr std::array<double, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (date.year % 4 == 0 && date.year % 100 != 0) || date.year % 400 == 0;
  return date.month == 2 && leap ? 29 : kDays[(date.month + 11) % 12];
}

// A date `months` calendar months after `date`, its day kept within the month.
model::CivilDate add_months(model::CivilDate date, int64_t months) {
  const int64_t index = date.year * 12 + (date.month - 1) + months;
  model::CivilDate out{index / 12, static_cast<uint8_t>(index % 12 + 1), 1};
  out.day = static_cast<uint8_t>(std::min<double>(date.day, days_in_month(out)));
  return out;
}

// The finest calendar period a date code shows: days, months or years, or
// none for a code that shows no date (times alone, or no code at all). An
// "m" run is a minute beside an hour or a second.
enum class ShownPeriod : uint8_t { None, Days, Months, Years };

ShownPeriod shown_period(std::string_view code) {
  const model::ParsedNumberFormat parsed = model::parse_format_cached(code);
  const std::vector<model::FormatToken>& tokens = parsed.section(0).tokens;
  using Kind = model::FormatTokenKind;
  // The nearest date token before (after) position i, skipping literals.
  auto neighbour = [&](size_t i, int direction) -> std::optional<Kind> {
    for (size_t k = i + direction; k < tokens.size(); k += direction) {
      if (model::is_date_token(tokens[k])) return model::token_kind(tokens[k]);
    }
    return std::nullopt;
  };
  bool months = false, years = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    switch (model::token_kind(tokens[i])) {
      case Kind::Day: return ShownPeriod::Days;
      case Kind::Year: years = true; break;
      case Kind::MonthOrMinute: {
        const bool long_run = std::get<model::format_token::MonthOrMinute>(tokens[i]).run >= 3;
        const bool minute = neighbour(i, -1) == Kind::Hour || neighbour(i, 1) == Kind::Second;
        months = months || long_run || !minute;
        break;
      }
      default: break;
    }
  }
  return months ? ShownPeriod::Months : years ? ShownPeriod::Years : ShownPeriod::None;
}

// The dates a date axis labels: the first category's date, then one major
// unit (in days, months or years) after another up to the last category's.
// An axis that states no major unit and whose labels show months or years
// but no day is marked once a month (year), so that thinning the marks
// leaves a whole number of months (years) between labels, where every k'th
// category of dates 45 days apart would read January, February, April;
// empty otherwise, the labels then standing at the categories' own dates.
std::vector<double> major_unit_dates(const PlotView& view, std::span<const double> serials) {
  if (!view.category_axis || view.category_axis->kind != AxisKind::Date || !view.category_format) return {};
  const charts::ChartAxis& axis = *view.category_axis->axis;
  std::optional<std::string> unit_name = axis.major_time_unit ? axis.major_time_unit : axis.base_time_unit;
  double unit = axis.major_unit.value_or(0);
  if (serials.empty()) return {};
  if (!axis.major_unit) {
    switch (shown_period(view.category_format->code)) {
      case ShownPeriod::Months: unit_name = "months"; unit = 1; break;
      case ShownPeriod::Years: unit_name = "years"; unit = 1; break;
      case ShownPeriod::Days:
      case ShownPeriod::None: return {};
    }
  }
  if (!unit_name || !(unit >= 1) || unit > 1e6) return {};
  const auto [low, high] = std::minmax_element(serials.begin(), serials.end());
  if (!(*low >= 61 && *high < 3e6)) return {};
  const int64_t step = static_cast<int64_t>(std::floor(unit));
  const int64_t months = *unit_name == "months" ? step : *unit_name == "years" ? 12 * step : 0;
  if (months == 0 && *unit_name != "days") return {};
  const std::optional<model::SerialDate> first =
      model::serial_day_date(static_cast<int64_t>(*low), view.category_format->date_system);
  if (!first) return {};
  // Serials and calendar days differ by a constant after the 1900 system's
  // fictitious day.
  const int64_t offset =
      static_cast<int64_t>(*low) - model::days_from_civil(first->date.year, first->date.month, first->date.day);
  // More marks than categories would only be thinned away.
  const size_t cap = 4 * serials.size() + 4;
  std::vector<double> out;
  for (int64_t k = 0; out.size() <= cap; ++k) {
    double serial = *low + static_cast<double>(k * step);
    if (months != 0) {
      const model::CivilDate date = add_months(first->date, k * months);
      serial = static_cast<double>(model::days_from_civil(date.year, date.month, date.day) + offset);
    }
    if (serial > *high) break;
    out.push_back(serial);
  }
  return out.size() > cap ? std::vector<double>() : out;
}

// The place of `serial` along the axis, between the places of the categories
// dated around it.
double place_of_date(std::span<const std::pair<double, double>> placed, double serial) {
  const auto after = std::lower_bound(placed.begin(), placed.end(), std::pair<double, double>{serial, -INFINITY});
  if (after == placed.begin()) return placed.front().second;
  if (after == placed.end()) return placed.back().second;
  const auto before = after - 1;
  if (after->first == serial || after->first == before->first) return after->second;
  const double f = (serial - before->first) / (after->first - before->first);
  return before->second + f * (after->second - before->second);
}

// The least k for which labels 0, k, 2k, ... (each [low, high] along the
// axis, in category order) stay `gap` apart: labels thinned at one interval
// rather than wherever one would run into the last one drawn.
uint64_t regular_label_step(std::span<const std::pair<double, double>> extents, double gap) {
  const uint64_t n = extents.size();
  auto apart = [&](const std::pair<double, double>& a, const std::pair<double, double>& b) {
    return !(b.first < a.second + gap) || !(a.first < b.second + gap);
  };
  for (uint64_t k = 1; k < n; ++k) {
    bool clear = true;
    for (uint64_t i = k; i < n && clear; i += k) clear = apart(extents[i - k], extents[i]);
    if (clear) return k;
  }
  return std::max<uint64_t>(n, 1);
}

}  // namespace

CategoryPositions::CategoryPositions(const PlotView& view, const PlotArea& area, uint64_t count)
    : x(area.x), width(area.width), n(static_cast<double>(count)) {
  on_boundaries = view.value_axis && (*view.value_axis)->cross_between == "midCat";
  // Points on a date axis (or over date categories) stand at their dates.
  if (!view.category_format || count < 2 || count > kMaxDatedCategories) return;
  std::vector<double> dates;
  dates.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const std::optional<ParsedFloat> serial =
        parse_float(model::trim_unicode_white_space(category_label_text(view.series, i)));
    if (!serial || !std::isfinite(serial->value)) return;
    dates.push_back(std::floor(serial->value));
  }
  // The axis counts in its base unit; one that does not say takes the
  // largest unit its dates allow: months when they all fall on one day of
  // their months.
  const std::optional<std::string>& stated =
      view.category_axis ? (*view.category_axis)->base_time_unit : std::optional<std::string>();
  if (stated != "days") {
    const bool years = stated == "years";
    std::vector<double> units;
    std::optional<unsigned> day_of_month;
    for (double serial : dates) {
      if (!(serial >= 0 && serial < 1e9)) break;
      const std::optional<model::SerialDate> date =
          model::serial_day_date(static_cast<int64_t>(serial), view.category_format->date_system);
      if (!date || (!stated && day_of_month && *day_of_month != date->date.day)) break;
      day_of_month = date->date.day;
      // Under a stated unit a date inside its month stands that far along it.
      const double into = stated ? std::max(0.0, static_cast<double>(date->date.day) - 1) / days_in_month(date->date)
                                 : 0;
      const double month = static_cast<double>(date->date.year * 12 + date->date.month - 1) + into;
      units.push_back(years ? month / 12 : month);
    }
    if (units.size() == dates.size()) dates = std::move(units);
  }
  const auto [low, high] = std::minmax_element(dates.begin(), dates.end());
  const double first = *low, last = *high;
  if (!(last > first)) return;
  // Between the axis's ends, each end is padded by half a slot (the room the
  // two closest dates leave, at least one unit), so the first and last marks
  // stand clear of them.
  std::vector<double> sorted = dates;
  std::sort(sorted.begin(), sorted.end());
  double closest = last - first;
  for (size_t j = 1; j < sorted.size(); ++j) {
    if (sorted[j] > sorted[j - 1]) closest = std::min(closest, sorted[j] - sorted[j - 1]);
  }
  closest = std::max(closest, 1.0);
  for (double& d : dates) {
    d = on_boundaries ? (d - first) / (last - first) : (d - first + closest / 2) / (last - first + closest);
  }
  date_fractions = std::move(dates);
  reversed = categories_reversed(view);
}

double CategoryPositions::narrowest() const {
  if (date_fractions.empty()) return spacing();
  std::vector<double> sorted = date_fractions;
  std::sort(sorted.begin(), sorted.end());
  double least = std::numeric_limits<double>::infinity();
  for (size_t j = 1; j < sorted.size(); ++j) {
    if (sorted[j] > sorted[j - 1]) least = std::min(least, sorted[j] - sorted[j - 1]);
  }
  return std::isfinite(least) ? least * width : width;
}

uint64_t category_label_step(const PlotView& view, uint64_t n, const TextStyle& style, double slot, bool across,
                             double widest_allowed) {
  if (n <= 1) return 1;
  if (!(slot > 0) || !std::isfinite(slot)) return n;
  const double s = style.size_px;
  double extent = 0;
  for (uint64_t c = 0; c < n; ++c) {
    const std::string text = category_label_text(view, c);
    if (across) {
      for_each_label_line(text, [&](size_t, std::string_view line) {
        extent = std::max(extent, measure_text_width(cut_chart_text(line), s, style.spacing_px));
      });
    } else {
      const double lines = static_cast<double>(std::count(text.begin(), text.end(), '\n') + 1);
      extent = std::max(extent, lines * kLabelLineStepEm * s);
    }
  }
  extent = std::min(extent, widest_allowed);
  if (extent <= 0) return 1;
  const double step = std::ceil((extent + kLabelGapEm * s) / slot);
  if (!(step > 1)) return 1;
  return step >= static_cast<double>(n) ? n : static_cast<uint64_t>(step);
}

void draw_category_labels(ChartEmitter& emitter, const PlotView& view, const PlotArea& area, uint64_t n) {
  const TextStyle style = category_label_style(view);
  const double s = style.size_px;
  const CategoryPositions x_of(view, area, n);
  const uint64_t step = category_label_step(view, n, style, x_of.spacing(), true);
  // A label of a lone slot may reach past it; one that stands for several
  // slots gets exactly their width.
  const double slot = step == 1 ? std::max(x_of.spacing(), kMinLabelBox) : x_of.spacing() * static_cast<double>(step);
  const bool reversed = categories_reversed(view);
  const LabelBand band = category_label_band(view, area, s);
  if (!x_of.date_fractions.empty()) {
    // Labels under points at their dates, or at the axis's own major unit
    // when it states one: each drawn unless it would run into the one drawn
    // before it.
    std::vector<std::pair<double, double>> placed;  // (serial, x) of each category
    std::vector<double> serials;
    for (uint64_t i = 0; i < n; ++i) {
      const std::optional<ParsedFloat> serial =
          parse_float(model::trim_unicode_white_space(category_label_text(view.series, i)));
      serials.push_back(serial ? std::floor(serial->value) : NAN);
      placed.emplace_back(serials.back(), x_of(reversed ? n - 1 - i : i));
    }
    std::vector<double> marks = major_unit_dates(view, serials);
    std::sort(placed.begin(), placed.end());
    const uint64_t count = marks.empty() ? n : marks.size();
    struct Placed {
      std::string text;
      double centre = 0, width = 0;
    };
    std::vector<Placed> labels;  // in category (or mark) order
    std::vector<std::pair<double, double>> extents;
    labels.reserve(count);
    extents.reserve(count);
    for (uint64_t m = 0; m < count; ++m) {
      Placed label;
      label.text = marks.empty() ? category_label_text(view, m)
                                 : model::format_value(view.category_format->code, view.category_format->date_system,
                                                       marks[m]).text;
      for_each_label_line(label.text, [&](size_t, std::string_view line) {
        label.width = std::max(label.width, measure_text_width(cut_chart_text(line), s, style.spacing_px));
      });
      label.centre = marks.empty() ? x_of(display_position(m, n, reversed)) : place_of_date(placed, marks[m]);
      extents.emplace_back(label.centre - label.width / 2, label.centre + label.width / 2);
      labels.push_back(std::move(label));
    }
    const uint64_t every = regular_label_step(extents, kLabelGapEm * s);
    for (uint64_t m = 0; m < count; m += every) {
      if (!emitter.ready()) return;
      const Placed& label = labels[m];
      const size_t lines = own_line_count(label.text);
      for_each_label_line(label.text, [&](size_t k, std::string_view line) {
        emit_text(emitter, line, style, render::TextAlign::Center, label.centre - (label.width + 4) / 2,
                  band.baseline(k, lines), label.width + 4);
      });
    }
    return;
  }
  // Labels that do not fit side by side wrap or turn.
  if (const std::optional<LabelSlots> slots = plot_label_slots(view, area)) {
    const CategoryLabelPlan plan =
        plan_category_labels(view, style, *slots, area.label_room, area.deep_label_room, !band.above);
    if (plan.shape != LabelShape::Flat) return draw_planned_labels(emitter, view, plan, style, *slots, area);
  }
  for (uint64_t c = 0; c < n; c += step) {
    if (!emitter.ready()) return;
    const double x = x_of(display_position(c, n, reversed)) - slot / 2;
    const std::string text = category_label_text(view, c);
    const size_t lines = own_line_count(text);
    for_each_label_line(text, [&](size_t k, std::string_view line) {
      emit_text(emitter, line, style, render::TextAlign::Center, x, band.baseline(k, lines), slot);
    });
  }
}

void draw_bar_category_labels(ChartEmitter& emitter, const PlotView& view, const PlotArea& area, uint64_t n,
                              double slot, const CategoryPositions* dated) {
  const bool horizontal = view.family == "bar";
  const TextStyle style = category_label_style(view);
  const double s = style.size_px;
  const LabelBand band = category_label_band(view, area, s);
  // Beside bars, on the side their category axis stands.
  const bool right = horizontal && category_axis_at_far_end(view);
  // Columns' labels wrap or turn when they do not fit side by side.
  const std::optional<LabelSlots> slots = horizontal || dated ? std::nullopt : plot_label_slots(view, area);
  if (slots) {
    const CategoryLabelPlan plan =
        plan_category_labels(view, style, *slots, area.label_room, area.deep_label_room, !band.above);
    if (plan.shape != LabelShape::Flat) return draw_planned_labels(emitter, view, plan, style, *slots, area);
  }
  const uint64_t step = dated ? 1 : category_label_step(view, n, style, slot, !horizontal);
  const double box = static_cast<double>(step) * slot;
  const bool reversed = categories_reversed(view);
  // Dated labels stand at their dates, each as high as its lines; every
  // how-many'th is drawn so that none runs into the next.
  auto dated_extent = [&](uint64_t c, const std::string& text) {
    const double centre = (*dated)(display_position(c, n, reversed)) - area.y;
    const double half = static_cast<double>(std::count(text.begin(), text.end(), '\n') + 1) * kLabelLineStepEm * s / 2;
    return std::pair<double, double>(centre - half, centre + half);
  };
  uint64_t every = 1;
  if (dated) {
    std::vector<std::pair<double, double>> extents;
    extents.reserve(n);
    for (uint64_t c = 0; c < n; ++c) extents.push_back(dated_extent(c, category_label_text(view, c)));
    every = regular_label_step(extents, kLabelGapEm * s);
  }
  for (uint64_t c = 0; c < n; c += dated ? every : step) {
    if (!emitter.ready()) return;
    const uint64_t display = display_position(c, n, reversed);
    const std::string text = category_label_text(view, c);
    const double feeds = static_cast<double>(std::count(text.begin(), text.end(), '\n'));
    // The slot's place, in slots from the start.
    double d = static_cast<double>(display);
    if (dated) {
      const auto [low, high] = dated_extent(c, text);
      d = slot > 0 ? (low + high) / 2 / slot - 0.5 : 0;
    }
    for_each_label_line(text, [&](size_t line_index, std::string_view segment) {
      if (!emitter.ready()) return;
      const double k = static_cast<double>(line_index);
      if (!horizontal) {
        // Centred on its own slot, over the slots of the labels left out.
        emit_text(emitter, segment, style, render::TextAlign::Center, area.x + (d + 0.5) * slot - box / 2 + 2,
                  band.baseline(line_index, static_cast<size_t>(feeds) + 1), box - 4);
      } else {
        const std::string_view cut = cut_chart_text(segment);
        const double w = measure_text_width(cut, s, style.spacing_px) + 1;
        const double step = kLabelLineStepEm * s;
        emit_text(emitter, cut, style, render::TextAlign::Left,
                  right ? area.x + area.width + 0.6 * s + 7 : area.x - (0.6 * s + 7) - w,
                  area.y + d * slot + slot / 2 + 0.25 * s - feeds * step / 2 + k * step, w);
      }
    });
  }
}

}  // namespace cmx::chart_layout
