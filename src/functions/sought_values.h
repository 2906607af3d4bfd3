// Whether an edited key meets what a lookup or a criterion seeks: the one
// test the edit's reach puts where the formula's own search would.
#pragma once

#include <cstdint>
#include <optional>

#include "model/cell_value.h"

namespace cmx::formula {

// How the formula tests each key against what it seeks.
enum class SoughtTest : uint8_t {
  Exact,          // equal as an exact lookup finds it, texts never patterns
  ExactPatterns,  // the same, a wanted text with wildcards a pattern
  Criterion,      // passes the criterion the sought value makes
};

// Whether a formula seeking `sought` by `test` may answer differently once a
// key goes from `before` to `after`: either of them is found by its search
// (or passes its criterion), or the test may find the empty cells a range
// holds past its used part, which any edit may move.
bool key_change_meets(SoughtTest test, const model::CellValue& sought, const model::CellValue& before,
                      const model::CellValue& after, std::optional<double> now, int64_t date_shift);

}  // namespace cmx::formula
