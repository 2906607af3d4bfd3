// Whether an edited key meets what a lookup or a criterion seeks: the one
// test the edit's reach puts where the formula's own search would.
#pragma once

#include <cstdint>
#include <optional>

#include "formula/sought_keys.h"
#include "model/cell_value.h"

namespace cmx::formula {

// Whether a formula seeking `sought` by `test` may answer differently once a
// key goes from `before` to `after`: either of them is found by its search
// (or passes its criterion), or the test may find the empty cells a range
// holds past its used part, which any edit may move.
bool key_change_meets(SoughtTest test, const model::CellValue& sought, const model::CellValue& before,
                      const model::CellValue& after, std::optional<double> now, int64_t date_shift);

}  // namespace cmx::formula
