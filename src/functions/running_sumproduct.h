// SUMPRODUCT over ranges that grow with the row: the running sums and first
// errors of the call kept a row above are grown by the new rows. Read
// formula/range_cache.h first.
#pragma once

#include <optional>

#include "formula/evaluator.h"

namespace cmx::formula {

// SUMPRODUCT(args) from what the same call kept over its ranges a few rows
// shorter, or absent when the call is not of a shape followed here exactly
// (the general evaluation answers it then). Followed: operands built from
// ranges of one shape, constants and the operators but "&", with up to
// three comparisons of a range with a single value (a constant or one
// cell), which sort the positions into the combinations of values they
// equal, so that a running "key equals this row's key" sum grows by the
// rows it adds and reads only the sum of its key, and each cell of a pivot
// of such products reads only the sum of its keys.
std::optional<model::CellValue> running_sumproduct(Args args, EvalContext& ctx);

}  // namespace cmx::formula
