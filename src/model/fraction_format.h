// Number sections with a fraction slash ("# ?/?", "# ??/??", "?/8"): a whole
// part, then the nearest fraction whose denominator the placeholders allow
// or the one the code fixes. Used by format_render.cpp.
#pragma once

#include <optional>
#include <string>

#include "model/number_format.h"

namespace cmx::model {

// Denominators of more placeholder digits than this are searched no
// further: the search is bounded and such codes do not occur in practice.
inline constexpr int kMaxFractionDenominatorDigits = 7;

// The text of the magnitude `a` under a section holding a FractionSlash;
// absent when the section is laid out in a way this renderer does not draw
// as a fraction (a decimal point, a percent, an exponent, grouping, a second
// slash, a denominator of no digits, or a value too large to split), for
// which callers show the General text.
std::optional<std::string> render_fraction_section(const FormatSection& section, double a);

}  // namespace cmx::model
