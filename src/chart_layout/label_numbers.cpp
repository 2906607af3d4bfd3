// Number texts of chart labels: short and percent forms, a subset of format codes, and tick label texts.
#include "chart_layout/label_numbers.h"

#include <algorithm>
#include <cmath>

#include "model/format_render.h"
#include "model/number_format.h"


namespace cmx::chart_layout {

namespace {

// Turns the numbers and fields of chart labels into text. A format code that is given and usable
// decides the text through the shared number formatter; without one, tick and field texts fall
// back to a percent or General form. Axis ticks pass their step along, which sets how far General
// ticks are rounded. No state is kept between calls.
bool is_placeholder_mark(char c) { return c == '#' || c == '%' || c == ',' || c == '.' || c == '0' || c == '?'; }

}  // namespace

std::string format_percent_label(double value) {
  double p = value * 100;
  const double nearest = std::round(p);
  // Multiplying by 100 can leave binary noise: 0.07 gives 7.000000000000001, which is snapped to 7
  // before it is written.
  if (std::fabs(p - nearest) <= 1e-6) p = nearest;
  return format_label_number(p) + "%";
}

std::string general_label_text(double value) {
  if (value == 0) return "0";
  return model::format_general(value);
}

double tick_step(std::span<const double> ticks) {
  if (ticks.size() < 2) return 0;
  const double step = std::fabs(ticks[1] - ticks[0]);
  return std::isfinite(step) ? step : 0;
}

std::string tick_label_text(double value, const std::optional<std::string>& code, bool percent, double step) {
  // A General code is skipped here so that such ticks reach the step rounding below.
  if (code && !model::is_general_code(*code)) {
    if (std::optional<std::string> text = format_chart_number(value, *code)) return *text;
  }
  if (percent) return format_percent_label(value);
  if (step > 0 && std::isfinite(value)) {
    // The fewest decimals that write the step exactly; the tick is rounded
    // to them, so sums like 0.1 + 0.2 read as the step says.
    int decimals = 0;
    double scaled = step;
    // A step of 0.25 goes 0.25, 2.5, 25 and so needs 2 decimals. The tolerance grows with the
    // scaled step, and 12 decimals is the limit for steps with no short decimal form.
    while (decimals < 12 && std::fabs(scaled - std::round(scaled)) > 1e-9 * std::max(1.0, scaled)) {
      scaled *= 10;
      ++decimals;
    }
    const double unit = std::pow(10.0, decimals);
    const double rounded = std::round(value * unit) / unit;
    // A huge value times the unit can overflow to infinity; it is then written unrounded below.
    if (std::isfinite(rounded)) return general_label_text(rounded);
  }
  return general_label_text(value);
}

std::optional<std::string> format_chart_number(double value, std::string_view code) {
  if (!std::isfinite(value) || code.empty()) return std::nullopt;
  // A label reads as the cell under the same code does: scaling commas,
  // conditions, fractions and dates included.
  return model::format_value(code, model::DateSystem::V1900, value).text;
}

std::pair<std::string, std::string> split_format_literals(std::string_view section) {
  std::string before;
  std::string after;
  bool past = false;
  for (size_t i = 0; i < section.size(); ++i) {
    const char c = section[i];
    std::string& out = past ? after : before;
    if (c == '"') {
      const size_t end = section.find('"', i + 1);
      const size_t stop = end == std::string_view::npos ? section.size() : end;
      out += section.substr(i + 1, stop - i - 1);
      i = stop;
    } else if (is_placeholder_mark(c)) {
      // The mark itself is dropped, and literals from here on go to the second text: "$"0.0" kg"
      // splits into "$" and " kg".
      past = true;
    } else if (c == '*' || c == '_') {
      ++i;
    } else if (c == '\\') {
      if (i + 1 < section.size()) out += section[++i];
    } else {
      out += c;
    }
  }
  return {before, after};
}

std::string group_thousands(std::string_view number) {
  const size_t point = std::min(number.find('.'), number.size());
  std::string out;
  for (size_t i = 0; i < point; ++i) {
    // Counts from the decimal point leftwards: in 1234567 commas go in before i = 1 and i = 4,
    // giving 1,234,567.
    if (i > 0 && (point - i) % 3 == 0) out += ',';
    out += number[i];
  }
  out += number.substr(point);
  return out;
}

std::string label_field_text(std::string_view field_type, std::span<const SeriesView> views, const SeriesView& series,
                             uint64_t i, double total, const std::optional<std::string>& code) {
  const double v = point_value(series, i).value_or(0);
  if (field_type == "VALUE") {
    if (code) {
      if (auto text = format_chart_number(v, *code)) return *text;
    }
    return general_label_text(v);
  }
  if (field_type == "PERCENTAGE") {
    // Without a positive total the share is 0, so nothing is divided by zero.
    const double p = total > 0 ? v / total : 0;
    if (code) {
      if (auto text = format_chart_number(p, *code)) return *text;
    }
    return format_percent_label(p);
  }
  if (field_type == "SERIESNAME") return series.series->name().value_or("");
  if (field_type == "CATEGORYNAME") return category_label_text(views, i);
  return "";
}

}  // namespace cmx::chart_layout
