// A number in a cell too narrow for its text: spreadsheets never show part of
// a number. General numbers lose digits (rounded, then in scientific form);
// every other text, and a General one that still does not fit, becomes "#"s.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cmx::render {

// A text's width in pixels.
using MeasureText = std::function<double(std::string_view)>;

// The shorter General texts of `value`, longest first: the positional form
// with fewer decimals (never rounded to zero), then the scientific form with
// five mantissa decimals down to none. Empty for NaN and infinities.
std::vector<std::string> general_shortenings(double value);

// What a number whose formatted text is `text` shows in `width` pixels:
// `text` when it fits; under General the first shortening that fits; else as
// many "#" as fit, at least one.
std::string fit_number_text(double value, std::string_view text, bool general, double width,
                            const MeasureText& measure);

}  // namespace cmx::render
