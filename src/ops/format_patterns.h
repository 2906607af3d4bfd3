// The custom number-format patterns an edit may bring in: closed brackets
// and quotes, an escape or a width or fill character after its sign, at
// most four sections, and no unquoted word that is not a format code. Codes
// a file stores are read whatever they hold.
#pragma once

#include <string_view>

#include "base/result.h"
#include "ops/error.h"

namespace cmx::ops {

// A format code holds at most positive;negative;zero;text.
inline constexpr size_t kMaxFormatSections = 4;

// InvalidStyle naming the first problem: "number format pattern is empty",
// or the pattern (echoed) and what is wrong with it: an unclosed "[" or
// quote, a "\", "_" or "*" with no character after it, more sections than
// kMaxFormatSections, two or more letters side by side outside quotes and
// brackets that are no date, time, exponent or General code.
Result<void, OpsError> check_format_pattern(std::string_view pattern);

}  // namespace cmx::ops
