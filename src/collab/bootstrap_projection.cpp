// The projection of a freshly bootstrapped document computed from the workbook itself, building no document.
#include "collab/bootstrap_projection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/echoed_text.h"
#include "base/unicode.h"
#include "collab/cell_formats.h"
#include "collab/content_cells.h"
#include "collab/layout.h"
#include "collab/projection.h"
#include "crdt/id.h"
#include "json/sheet_records.h"
#include "model/ascending_seek.h"
#include "model/cell_runs.h"

namespace cmx::collab {
namespace {

// What one sheet becomes, decided before anything changes.
struct SheetPlan {
  std::vector<model::SheetHyperlink> hyperlinks;
  std::vector<model::SheetChart> charts;
  bool rewrite_cells = false;
};

bool finite_sizes(const std::map<uint32_t, double>& sizes, uint32_t limit) {
  for (const auto& [index, size] : sizes) {
    if (index >= limit || !std::isfinite(size)) return false;
  }
  return true;
}

bool readable_pane(const std::optional<model::FreezePane>& pane) {
  return !pane || (pane->rows <= kSheetRows && pane->cols <= kSheetCols && pane->top_left.row < kSheetRows &&
                   pane->top_left.col < kSheetCols);
}

// The style a cell's index reads back as: the lowest index whose format has
// the same id, or none.
using StyleRemap = std::vector<std::optional<uint32_t>>;

// Checks the cells of one run of rows; counts the document entries they
// make, and notes whether any must be rewritten.
bool plan_cell_run(model::CellMap::const_iterator from, model::CellMap::const_iterator to,
                   const ContentCells& written, const StyleRemap& remap, bool& rewrite, uint64_t& entries) {
  for (; from != to; ++from) {
    const auto& [key, cell] = *from;
    if (key.row >= kSheetRows || key.col >= kSheetCols) return false;
    switch (cell.value.kind()) {
      case model::CellValue::Kind::Number:
        if (!std::isfinite(cell.value.as_number())) return false;
        break;
      case model::CellValue::Kind::Text:
        if (!unicode::is_valid_utf8(cell.value.as_text())) return false;
        break;
      default:
        break;
    }
    const bool content = cell.formula || !cell.value.is_empty();
    if (cell.formula && !unicode::is_valid_utf8(cell.formula->view())) return false;
    entries += written.holds(key, cell) ? 1 : 0;
    if (!cell.style) {
      rewrite |= !content;
      continue;
    }
    if (*cell.style >= remap.size()) return false;
    ++entries;
    const std::optional<uint32_t>& style = remap[*cell.style];
    rewrite |= style != cell.style;
  }
  return true;
}

// A sheet of fewer cells is checked on the calling thread.
constexpr size_t kThreadedPlanCells = 1 << 16;

// Checks every cell; counts the document entries they make. A big sheet's
// runs of rows are checked side by side: the verdict and the counts are
// the same either way.
bool plan_cells(const model::SheetModel& sheet, const StyleRemap& remap, SheetPlan& plan, uint64_t& entries) {
  const ContentCells written(sheet);
  struct Run {
    bool valid = true;
    bool rewrite = false;
    uint64_t entries = 0;
  };
  const std::vector<Run> runs = model::walk_row_runs(
      sheet.cells, kThreadedPlanCells, [&](model::CellMap::const_iterator from, model::CellMap::const_iterator to) {
        Run run;
        run.valid = plan_cell_run(from, to, written, remap, run.rewrite, run.entries);
        return run;
      });
  for (const Run& run : runs) {
    if (!run.valid) return false;
    plan.rewrite_cells |= run.rewrite;
    entries += run.entries;
  }
  return true;
}

void rewrite_cells(model::CellMap& cells, const StyleRemap& remap) {
  for (auto it = cells.begin(); it != cells.end();) {
    model::SheetCell& cell = it->second;
    if (cell.style) cell.style = remap[*cell.style];
    if (!cell.formula && cell.value.is_empty() && !cell.style) {
      it = cells.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

bool project_bootstrap_in_place(model::WorkbookModel& workbook) {
  // The catalog as the bootstrap writes it, read back as the projection does.
  const model::StyleSheet& styles = workbook.styles;
  std::map<CellFormatId, std::string> entries;
  std::vector<CellFormatId> ids;
  ids.reserve(styles.cell_xfs.size());
  EncodedCellFormat fallback = encode_cell_format(default_cell_format());
  entries.emplace(fallback.id, std::move(fallback.text));
  for (size_t i = 0; i < styles.cell_xfs.size(); ++i) {
    if (i > std::numeric_limits<uint32_t>::max()) return false;
    EncodedCellFormat encoded = encode_cell_format(model::resolve_cell_format(styles, static_cast<uint32_t>(i)));
    if (!unicode::is_valid_utf8(encoded.text)) return false;
    ids.push_back(encoded.id);
    entries.emplace(std::move(encoded.id), std::move(encoded.text));
  }
  auto catalog = read_cell_format_texts(entries, styles);
  if (!catalog) return false;
  StyleRemap remap;
  remap.reserve(ids.size());
  for (const CellFormatId& id : ids) remap.push_back(catalog->style_of.at(id));
  // Style 0 without a style sheet is the default format, as the bootstrap writes it.
  if (remap.empty()) remap.push_back(catalog->style_of.at(fallback.id));
  // Every style a cell takes is one the projected sheet holds: the caller
  // then knows the projected cells valid wherever the workbook's were.
  const size_t projected_styles = std::max<size_t>(catalog->styles.cell_xfs.size(), 1);
  for (const std::optional<uint32_t>& style : remap) {
    if (style && *style >= projected_styles) return false;
  }

  // Root entries: the catalog, three metadata keys, the sheet order (one
  // clock per sheet) and one map per sheet.
  uint64_t clocks = entries.size() + 3 + 2 * uint64_t{workbook.sheets.size()};
  std::vector<SheetPlan> plans(workbook.sheets.size());
  for (size_t i = 0; i < workbook.sheets.size(); ++i) {
    const model::SheetModel& sheet = workbook.sheets[i];
    SheetPlan& plan = plans[i];
    if (!unicode::is_valid_utf8(sheet.name)) return false;
    if (!finite_sizes(sheet.col_widths, kSheetCols) || !finite_sizes(sheet.row_heights, kSheetRows)) return false;
    if (!readable_pane(sheet.freeze_pane)) return false;
    const std::string hyperlinks = json::sheet_hyperlinks_to_json(sheet.hyperlinks);
    const std::string charts = json::sheet_charts_to_json(sheet.charts);
    if (!unicode::is_valid_utf8(hyperlinks) || !unicode::is_valid_utf8(charts)) return false;
    auto read_links = json::decode_sheet_hyperlinks(hyperlinks);
    auto read_charts = json::decode_sheet_charts(charts);
    if (!read_links || !read_charts) return false;
    plan.hyperlinks = std::move(*read_links);
    plan.charts = std::move(*read_charts);
    // Nine keys of the sheet map, then its entries.
    clocks += 9 + sheet.col_widths.size() + sheet.row_heights.size();
    if (!plan_cells(sheet, remap, plan, clocks)) return false;
  }
  if (clocks > crdt::kMaxClock) return false;

  // Nothing below can fail.
  workbook.styles = std::move(catalog->styles);
  for (size_t i = 0; i < workbook.sheets.size(); ++i) {
    model::SheetModel& sheet = workbook.sheets[i];
    SheetPlan& plan = plans[i];
    sheet.hyperlinks = std::move(plan.hyperlinks);
    sheet.charts = std::move(plan.charts);
    if (plan.rewrite_cells) rewrite_cells(sheet.cells, remap);
    // Anchors come in ascending order.
    model::AscendingSeek anchors(sheet.cells);
    sheet.array_ranges.erase_if([&](const auto& entry) {
      const model::SheetCell* anchor = anchors.find(entry.first);
      return anchor == nullptr || !anchor->formula;
    });
  }
  unify_shared_chart_anchors(workbook.sheets);
  return true;
}

Result<ReplicaState, std::string> bootstrap_replica_state(const crdt::Doc& replica,
                                                          const model::WorkbookModel& projected) {
  auto lock = replica.read_lock();
  ReplicaState state;
  state.sheet_keys = sheet_key_list(projected.sheets.size());
  append_sheet_structure(state, projected);
  crdt::Branch* sheets = replica.find_root(kSheetsRoot);
  if (sheets == nullptr) return unexpected(std::string("missing sheet map"));
  for (const std::string& key : state.sheet_keys) {
    auto value = crdt::MapRef(sheets).get(key);
    if (!value || value->kind != crdt::ValueKind::kMap) return unexpected("sheet " + echoed_text(key) + " is not a map");
    CMX_ASSIGN_OR_RETURN(SheetMapIds ids, read_sheet_map_ids(value->as_map()));
    state.sheet_map_ids.emplace(key, std::move(ids));
  }
  return state;
}

}  // namespace cmx::collab
