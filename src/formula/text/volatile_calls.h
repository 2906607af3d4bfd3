// The functions whose every call makes its formula volatile.
#pragma once

#include <algorithm>
#include <string_view>

#include "model/workbook.h"

namespace cmx::formula {

// Each gives another value at each run, or reads cells no argument names.
// Matched by the name as written, in any case: a prefixed name is another.
inline constexpr std::string_view kVolatileCalls[] = {"NOW", "TODAY", "RAND", "RANDBETWEEN", "INDIRECT"};

inline bool is_volatile_call(std::string_view name) {
  return std::any_of(std::begin(kVolatileCalls), std::end(kVolatileCalls),
                     [&](std::string_view v) { return model::eq_ignore_ascii_case(name, v); });
}

}  // namespace cmx::formula
