// Cell values as display text under a number-format code: the dispatch over
// value kinds, text sections, the General style, digit placeholders and
// scientific notation. Date sections are rendered by date_time.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/cell_value.h"
#include "model/number_format.h"
#include "model/workbook.h"

namespace cmx::model {

struct FormattedText {
  std::string text;
  // The chosen section's colour, "#" and six upper-case hex digits; absent
  // for General, booleans, errors, empty cells and text without a text section.
  std::optional<std::string> color;
  friend bool operator==(const FormattedText&, const FormattedText&) = default;
};

// Never fails: every value and every code gives some text.
FormattedText format_cell_value(const CellValue& value, std::string_view code, DateSystem system);

// A number under a code; an empty or "General" code (white space around it
// ignored) renders format_general without colour.
FormattedText format_value(std::string_view code, DateSystem system, double value);

// True when the display of `value` under `code` is only approximated: the
// section the value selects asks for a fraction this renderer does not draw
// as one, so the General text stands in for it.
bool format_is_approximated(std::string_view code, double value);

// A number's magnitude under one section of a parsed code that has no date
// tokens, without the minus sign format_value puts in front.
std::string format_number_section(const FormatSection& section, double magnitude);

// At most 11 significant digits, positional for exponents -4 to 10 and
// "1.23457E+11" otherwise; "NaN", "INF" and "-INF" for the non-finite values.
std::string format_general(double value);

}  // namespace cmx::model
