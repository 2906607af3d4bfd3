// A chart part as the current model would have it: its references as the
// model holds them now and their caches rebuilt from the current cells, so
// that a render and an export read what a save would write.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/styles.h"
#include "model/workbook.h"

namespace cmx::charts {

// The part with the caches of its cell references rebuilt from the current
// cells (references without a sheet read `sheet_name`), and caches written
// from them where a reference has none (`styles` give their format codes);
// none when nothing is rebuilt or any step cannot be taken, and the part is
// read as authored. `over_budget` is set when a reference holds more points
// than a render rebuilds: its cache may be stale, so the chart is not drawn.
//
// `refs` are the chart's references as the model holds them, in the part's
// order (empty: as the part holds them). One that an edit rewrote replaces
// the part's text and takes a cache of exactly the cells it now names, as a
// save writes it: none of its authored points is kept, and a "#REF!" names
// no cells. When they cannot all be carried (their count differs from the
// part's, a self-closing reference or cache, a cache that cannot be rebuilt)
// the part is read as authored.
std::optional<std::string> regenerate_chart_part(std::string_view bytes, std::span<const model::SheetModel> sheets,
                                                 const model::StyleSheet& styles, std::string_view sheet_name,
                                                 bool* over_budget = nullptr,
                                                 std::span<const model::ChartReference> refs = {});

}  // namespace cmx::charts
