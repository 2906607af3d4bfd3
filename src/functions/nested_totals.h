// The workbook as the data arguments of SUBTOTAL and AGGREGATE read it:
// cells whose formulas are totals of their own read as empty, so a grand
// total over a column of subtotals counts every value once; the codes that
// leave out hidden rows read those as empty too, and every code leaves out
// the rows a filter hid.
#pragma once

#include <functional>
#include <string_view>

#include "formula/eval/evaluator.h"

namespace cmx::formula {

// Whether a formula calls SUBTOTAL or AGGREGATE anywhere (any case, any
// prefix); a name inside a text or an unknown function is no call.
bool is_nested_total(std::string_view formula);

// Which hidden rows read as empty: none, those a filter hid (hidden inside
// the sheet's filter range or a table whose filter has criteria), or all.
enum class HiddenRows { Kept, Filtered, LeftOut };

// Runs `evaluate` with a context that shares everything with `ctx` but
// reads as empty every cell holding a nested total (directly or through a
// name) when `nested`, and the cells of the hidden rows `rows` names.
void totals_view(EvalContext& ctx, bool nested, HiddenRows rows, const std::function<void(EvalContext&)>& evaluate);

}  // namespace cmx::formula
