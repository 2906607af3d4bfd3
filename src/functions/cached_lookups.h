// Exact lookups over ranges the recalculation's range cache holds: the
// position of a value comes from the range's value index, whose keys narrow
// the values to those compare_values can find equal; compare_values decides.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "formula/range_cache.h"

namespace cmx::formula {

// The first position of the range (row-major; with `last`, the last) whose
// value compare_values finds equal to `wanted`, or none. The range must be
// held by the context's range cache; the work done is added to `work`.
std::optional<uint64_t> cached_equal_position(const SheetRange& range,
                                              const model::CellValue& wanted, bool last,
                                              EvalContext& ctx, uint64_t& work);

// The first equal position as a scan from the first cell finds it, paid as
// that scan pays: the cells up to the hit, or all of them.
Result<std::optional<uint64_t>, model::CellErrorCode> cached_scan_equal(
    const SheetRange& range, const model::CellValue& wanted, EvalContext& ctx);

}  // namespace cmx::formula
