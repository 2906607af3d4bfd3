// A chart part as the current cells would have it: the caches of its cell
// references rebuilt, so that a chart reads what its cells hold now.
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
std::optional<std::string> regenerate_chart_part(std::string_view bytes, std::span<const model::SheetModel> sheets,
                                                 const model::StyleSheet& styles, std::string_view sheet_name,
                                                 bool* over_budget = nullptr);

}  // namespace cmx::charts
