// Regenerated chart caches: the content of a `c:numCache` or `c:strCache`
// rebuilt from the current cells its reference names, or the reason the
// authored cache has to stay. Used when a save writes chart references back
// and when charts are drawn from current cells.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "charts/chart_refs.h"
#include "model/cell_value.h"
#include "model/workbook.h"
#include "xml/parse_error.h"

namespace cmx::charts {

// How many points caches may take, and whether doubtful cells keep the
// authored values. `remaining_points` is shared by the caller's calls.
struct ChartCachePointBudget {
  uint64_t max_points = 0;
  uint64_t remaining_points = std::numeric_limits<uint64_t>::max();
  // Cells that all read as empty or leave a gap keep the authored cache.
  bool keep_authored = false;
  // A reference past the sheet's last stored row is read only up to it (a
  // whole column of a few values is a few points).
  bool clamp_to_cells = false;
  // Set when a reference holds more points than the budget allows.
  bool exceeded = false;
};

// A save writes back up to 65,536 points per cache, without a total.
inline constexpr uint64_t kSaveCachePoints = 65536;
inline ChartCachePointBudget save_cache_budget() { return {kSaveCachePoints, std::numeric_limits<uint64_t>::max(), false}; }

// The styles and date system cell texts are shown in.
struct CellTextFormats {
  const model::StyleSheet& styles;
  model::DateSystem date_system = model::DateSystem::V1900;
};

// The new content of the cache element, written with its prefix. A reference
// without a sheet reads `default_sheet`; sheet names match ignoring ASCII
// case. A union's cells follow one another in the order of its areas. A
// multi-level cache holds one area: a point count of its rows and a level per
// column, the last column first, with points for its non-empty cells.
// UnsupportedEdit when the cache cannot be rebuilt faithfully (an unmodelled
// cache, a reference that is not rows or columns of this workbook, a union
// under a multi-level cache, too many points, a doubtful cache under
// keep_authored) and for a format code XML cannot carry; point texts take the
// escaped-string form.
//
// With `formats`, a non-text cell under a string cache gives the text its
// number format shows (a title read from a date cell shows the date), as
// spreadsheets cache it; without, its plain text.
Result<std::string, SpreadsheetParseError> regenerate_chart_cache(const ChartCacheInfo& cache, std::string_view formula,
                                                                  std::span<const model::SheetModel> sheets,
                                                                  std::string_view default_sheet,
                                                                  ChartCachePointBudget& budget,
                                                                  const CellTextFormats* formats = nullptr);

// What a cache written where a reference has none should be, for drawing a
// chart whose writer left its caches out: a string reference gets a string
// cache; a number reference a number cache under the format code of its first
// number (dates keep their code), or a string cache when it names categories
// and any of its cells holds text. None when the reference does not name rows
// or columns of at most kFreshCacheScan cells of this workbook.
inline constexpr uint64_t kFreshCacheScan = 65536;
struct FreshCache {
  std::string element;  // "numCache" or "strCache"
  std::optional<std::string> format_code;
};
std::optional<FreshCache> fresh_cache_for(std::string_view formula, std::string_view reference_element,
                                          model::ChartReferenceKind kind, std::span<const model::SheetModel> sheets,
                                          const model::StyleSheet& styles, std::string_view default_sheet);

// One cell as the text of a cache point, or none when it gets no point; a
// number, bool or error under a string cache gives its plain text. Never
// fails.
Result<std::optional<std::string>, SpreadsheetParseError> chart_cache_point_text(const model::CellValue& value,
                                                                                 bool numeric);

}  // namespace cmx::charts
