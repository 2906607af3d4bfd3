// The workbook as the data arguments of SUBTOTAL and AGGREGATE read it:
// cells whose formulas are totals of their own read as empty, so a grand
// total over a column of subtotals counts every value once.
#pragma once

#include <functional>
#include <string_view>

#include "formula/evaluator.h"

namespace cmx::formula {

// Whether a formula calls SUBTOTAL or AGGREGATE anywhere (any case, any
// prefix); a name inside a text or an unknown function is no call.
bool is_nested_total(std::string_view formula);

// Runs `evaluate` with a context that shares everything with `ctx` but
// reads every cell holding a nested total as empty.
void without_nested_totals(EvalContext& ctx, const std::function<void(EvalContext&)>& evaluate);

}  // namespace cmx::formula
