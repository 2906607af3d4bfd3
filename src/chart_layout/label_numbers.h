// Number texts of chart labels: the short and percent forms, codes rendered
// by the cells' own number formatter, and the texts of data-label fields.
// Next: axes.h.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "chart_layout/plot_view.h"

namespace cmx::chart_layout {

std::string format_percent_label(double value);
// `step`: the distance between ticks, 0 when unknown. General ticks are
// rounded to the decimals the step needs, so that no two read the same.
std::string tick_label_text(double value, const std::optional<std::string>& code, bool percent, double step = 0);
// The step between the first two ticks, 0 for fewer.
double tick_step(std::span<const double> ticks);
// A General number label: as a General cell shows it, fitted to 11 digits.
std::string general_label_text(double value);
// The text a cell under `code` shows; none for a value that is not finite
// or an empty code, where the caller falls back to the short forms.
std::optional<std::string> format_chart_number(double value, std::string_view code);
// The literal text before and after the digit placeholders of a section.
std::pair<std::string, std::string> split_format_literals(std::string_view section);
std::string group_thousands(std::string_view number);
// One field ("VALUE", "PERCENTAGE", "SERIESNAME", "CATEGORYNAME") of point i.
std::string label_field_text(std::string_view field_type, std::span<const SeriesView> views, const SeriesView& series,
                             uint64_t i, double total, const std::optional<std::string>& code);

}  // namespace cmx::chart_layout
