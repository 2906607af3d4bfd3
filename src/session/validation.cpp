// The limits a shared or saved workbook model must meet: cells, sheet names, ranges, charts and hyperlinks.
#include "session/validation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/echoed_text.h"
#include "base/hash_tables.h"
#include "base/unicode.h"
#include "collab/cell_formats.h"
#include "model/cell_runs.h"
#include "json/style_records.h"
#include "session/quoted_text.h"

namespace cmx::session {
namespace {

using model::CellRef;
using model::MAX_COLS;
using model::MAX_ROWS;

bool in_grid(const CellRef& cell) { return cell.row < MAX_ROWS && cell.col < MAX_COLS; }

// Equal corners pass, so a single cell is a range. From B5 to C2 fails: the column rises but the
// row falls.
bool in_order(const model::CellRange& range) {
  return range.end.row >= range.start.row && range.end.col >= range.start.col;
}

Result<void, EngineError> fail(std::string text) {
  return unexpected(EngineError::invalid_operation(std::move(text)));
}

// Both corners inside the grid (first corner first), then in order.
Result<void, EngineError> check_range_corners(const model::CellRange& range) {
  if (!in_grid(range.start)) return unexpected(EngineError::cell_out_of_range(range.start));
  if (!in_grid(range.end)) return unexpected(EngineError::cell_out_of_range(range.end));
  if (!in_order(range)) return fail("range start must be above and left of range end");
  return {};
}

// Counts and lengths are tested before names are scanned or set entries made, which bounds the
// work an oversized list can cause. The first chart that breaks a rule ends the walk.
Result<void, EngineError> validate_charts(const model::SheetModel& sheet) {
  if (sheet.charts.size() > kMaxSheetCharts) return fail("sheet contains too many charts");
  // The set holds views into the charts' drawing names, not copies, so the charts must stay
  // unchanged while it lives. Two charts may share a drawing at indexes 0 and 1, but not both at
  // 0.
  cmx::FlatHashSet<std::pair<std::string_view, uint64_t>> anchors;
  for (const model::SheetChart& chart : sheet.charts) {
    if (chart.part.empty() || chart.drawing.empty()) return fail("chart must name its part and drawing");
    if (chart.part.size() > kMaxChartNameBytes || chart.drawing.size() > kMaxChartNameBytes ||
        chart.refs.size() > kMaxChartReferences) {
      return fail("chart exceeds the supported size");
    }
    for (const std::string* name : {&chart.part, &chart.drawing}) {
      if (!is_package_part_path(*name)) return fail("chart names " + echoed_text(*name) + ", which is not a package part path");
    }
    if (chart.anchor_index > kMaxChartAnchorIndex) return fail("chart anchor index is out of range");
    if (!anchors.insert({chart.drawing, chart.anchor_index}).second) {
      return fail("two charts claim the same drawing anchor");
    }
    // Only cell positions are judged here; offsets, extents and the order of the corners belong to
    // check_chart_anchor_values.
    const auto cell_in_grid = [](const model::AnchorCell& cell) { return cell.row < MAX_ROWS && cell.col < MAX_COLS; };
    // Stays true for an absolute anchor, which names no cell that could be off the grid.
    bool on_grid = true;
    if (const auto* two = std::get_if<model::TwoCellAnchor>(&chart.anchor)) {
      on_grid = cell_in_grid(two->from) && cell_in_grid(two->to);
    } else if (const auto* one = std::get_if<model::OneCellAnchor>(&chart.anchor)) {
      on_grid = cell_in_grid(one->from);
    }
    if (!on_grid) return fail("chart anchor is off the sheet grid");
    for (const model::ChartReference& ref : chart.refs) {
      if (ref.formula.size() > kMaxChartNameBytes) return fail("chart reference exceeds the supported length");
      if (first_unsavable_character(ref.formula)) return fail("chart reference contains a character xml cannot carry");
    }
  }
  return {};
}

}  // namespace

std::optional<char32_t> first_unsavable_character(std::string_view text) {
  return unicode::first_unsavable_character(text);
}

std::string unsavable_character_text(char32_t cp) { return unicode::unsavable_character_text(cp); }

// A cell that breaks both a cell limit and the style rule is refused for the limit. With a
// style_count of 3, index 2 passes and 3 fails; a cell without a style passes whatever the count.
std::optional<std::string_view> cell_sharing_refusal(const model::SheetCell& cell, size_t style_count) {
  if (const std::optional<std::string_view> refusal = model::cell_limit_refusal(cell)) return refusal;
  if (cell.style && *cell.style >= style_count) return "workbook contains an invalid cell style index";
  return std::nullopt;
}

Result<void, EngineError> validate_cell_for_sharing(const model::SheetCell& cell, size_t style_count) {
  if (const std::optional<std::string_view> refusal = cell_sharing_refusal(cell, style_count)) {
    return fail(std::string(*refusal));
  }
  return {};
}

namespace {

// Checks from the first iterator up to but not including the second; an empty run passes. It only
// reads the map, which lets several runs of one map be checked at the same time.
Result<void, EngineError> validate_cell_run(model::CellMap::const_iterator from, model::CellMap::const_iterator to,
                                            size_t style_count) {
  for (; from != to; ++from) {
    const auto& [key, cell] = *from;
    if (key.row >= MAX_ROWS || key.col >= MAX_COLS) {
      return unexpected(EngineError::cell_out_of_range(CellRef{key.row, key.col}));
    }
    CMX_TRY(validate_cell_for_sharing(cell, style_count));
  }
  return {};
}

}  // namespace

// One sheet in gives one verdict out, so front has an element to take; it is moved into the return
// value before the temporary vector is destroyed.
Result<void, EngineError> validate_sheet_cells(const model::SheetModel& sheet, size_t style_count,
                                               size_t threaded_from) {
  return std::move(validate_sheets_cells({&sheet}, style_count, threaded_from).front());
}

std::vector<Result<void, EngineError>> validate_sheets_cells(const std::vector<const model::SheetModel*>& sheets,
                                                             size_t style_count, size_t threaded_from) {
  std::vector<const model::CellMap*> maps;
  maps.reserve(sheets.size());
  for (const model::SheetModel* sheet : sheets) maps.push_back(&sheet->cells);
  // Runs of rows checked each alone: the first run that fails holds the
  // first cell that fails.
  std::vector<std::vector<Result<void, EngineError>>> found = model::walk_maps_row_runs(
      maps, threaded_from, [&](size_t, model::CellMap::const_iterator from, model::CellMap::const_iterator to) {
        return validate_cell_run(from, to, style_count);
      });
  // A verdict starts as success and is replaced only by a failure, so a sheet without cells
  // passes.
  std::vector<Result<void, EngineError>> verdicts(sheets.size());
  for (size_t i = 0; i < sheets.size(); ++i) {
    for (Result<void, EngineError>& run : found[i]) {
      // Runs are read here in row order, so the break keeps the earliest failure even when a later
      // run finished first on another thread.
      if (!run) {
        verdicts[i] = std::move(run);
        break;
      }
    }
  }
  return verdicts;
}

namespace {

// `cells`: the verdict on the sheet's cells, when they are checked.
Result<void, EngineError> validate_sheet(const model::SheetModel& sheet, cmx::FlatHashSet<std::string>& lower_names,
                                         Result<void, EngineError>* cells) {
  if (sheet.freeze_pane) {
    const model::FreezePane& pane = *sheet.freeze_pane;
    // Frozen rows and columns are counts, so MAX_ROWS itself is allowed; the top left cell is a
    // position and must lie below the limits.
    if (pane.rows > MAX_ROWS || pane.cols > MAX_COLS || !in_grid(pane.top_left)) {
      return fail("sheet " + echoed_text(sheet.name) + " has an invalid freeze pane");
    }
  }
  if (auto links = validate_hyperlink_list(sheet.hyperlinks); !links) return links;
  if (auto charts = validate_charts(sheet); !charts) return charts;
  if (!is_valid_sheet_name(sheet.name)) return fail("invalid sheet name: " + quote_echoed_text(sheet.name));
  // The set is shared by the sheets of one workbook and holds lower-case names, so Data and DATA
  // clash. The insert both tests and records the name.
  if (!lower_names.insert(unicode::to_lower(sheet.name)).second) return fail("duplicate sheet name: " + echoed_text(sheet.name));
  // Null means the caller skipped the cells. The verdict was worked out earlier but is used only
  // here, so that a pane, link, chart or name error of the same sheet comes first. It is moved
  // out, so it can be used once.
  if (cells != nullptr && !*cells) return std::move(*cells);
  for (const auto& [col, width] : sheet.col_widths) {
    if (col >= MAX_COLS || !model::size_within_limit(true, width)) return fail("workbook contains an invalid column width");
  }
  for (const auto& [row, height] : sheet.row_heights) {
    if (row >= MAX_ROWS || !model::size_within_limit(false, height)) return fail("workbook contains an invalid row height");
  }
  return validate_merged_ranges(sheet.merges);
}

// Counts of open intervals over compressed column positions, with range add
// and range maximum, so that "does any open range cover a column of this
// span" costs a logarithm.
class ColumnCoverage {
 public:
  // The size is at least one because size_ - 1 would wrap round for an empty list. Node 1 is the
  // root and node n has children 2n and 2n + 1, which fits in 4 * size_ entries. size_ must stay
  // declared before the vectors that are sized from it.
  explicit ColumnCoverage(size_t size) : size_(std::max<size_t>(size, 1)), max_(4 * size_), add_(4 * size_) {}
  void add(size_t first, size_t last, int64_t delta) { update(1, 0, size_ - 1, first, last, delta); }
  bool covered(size_t first, size_t last) const { return query(1, 0, size_ - 1, first, last) > 0; }

 private:
  // add_ holds what was added to a node's whole span and is not passed down to the children; max_
  // is the highest count in the span, add_ included. Adding 1 to positions 1..2 of 0..3 marks
  // leaves 1 and 2, and the root's maximum becomes 1. A query of 0..0 still finds 0, as leaf 0 was
  // not touched.
  void update(size_t node, size_t lo, size_t hi, size_t first, size_t last, int64_t delta) {
    if (last < lo || hi < first) return;
    if (first <= lo && hi <= last) {
      max_[node] += delta;
      add_[node] += delta;
      return;
    }
    const size_t mid = lo + (hi - lo) / 2;
    update(2 * node, lo, mid, first, last, delta);
    update(2 * node + 1, mid + 1, hi, first, last, delta);
    max_[node] = add_[node] + std::max(max_[2 * node], max_[2 * node + 1]);
  }
  int64_t query(size_t node, size_t lo, size_t hi, size_t first, size_t last) const {
    // A span outside the question must lose to any real count; half the minimum leaves room for
    // the sums made on the way back up.
    if (last < lo || hi < first) return INT64_MIN / 2;
    if (first <= lo && hi <= last) return max_[node];
    const size_t mid = lo + (hi - lo) / 2;
    return add_[node] + std::max(query(2 * node, lo, mid, first, last), query(2 * node + 1, mid + 1, hi, first, last));
  }
  size_t size_;
  std::vector<int64_t> max_;
  std::vector<int64_t> add_;
};

// Whether two ranges share a cell where at least one of them comes before
// `limit` in the list. Ranges out of order hold no cells and take no part.
// A row sweep: a range opens at its first row and closes after its last;
// ranges before `limit` and the others are counted apart, because a pair of
// two later ranges is never compared.
bool overlap_before(std::span<const model::CellRange> merges, size_t limit) {
  struct Event {
    // Wider than a stored row so that the end row plus one cannot wrap to 0: ranges from the limit
    // on have not all passed the grid check.
    uint64_t row;
    bool open;
    size_t index;
  };
  std::vector<Event> events;
  std::vector<uint32_t> cols;
  for (size_t idx = 0; idx < merges.size(); ++idx) {
    const model::CellRange& range = merges[idx];
    if (!in_order(range)) continue;
    events.push_back({range.start.row, true, idx});
    // A range over rows 2 to 4 closes at 5, so one that opens at row 4 meets it and one that opens
    // at row 5 does not.
    events.push_back({uint64_t{range.end.row} + 1, false, idx});
    cols.push_back(range.start.col);
    cols.push_back(range.end.col);
  }
  std::sort(cols.begin(), cols.end());
  // Positions keep the order of the columns, so spans overlap in one exactly when they do in the
  // other. B:D and D:F give columns 1, 3, 5 and spans 0..1 and 1..2, which share position 1.
  cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
  // At one row, ranges that end close before ranges that start open.
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    if (a.row != b.row) return a.row < b.row;
    // Two ranges that open at the same row may come in either order: the second finds the first
    // already counted.
    return a.open < b.open;
  });
  const auto col_pos = [&](uint32_t col) {
    return static_cast<size_t>(std::lower_bound(cols.begin(), cols.end(), col) - cols.begin());
  };
  ColumnCoverage early(cols.size());
  ColumnCoverage late(cols.size());
  for (const Event& event : events) {
    const model::CellRange& range = merges[event.index];
    const size_t first = col_pos(range.start.col);
    const size_t last = col_pos(range.end.col);
    const bool is_early = event.index < limit;
    if (event.open) {
      // The test comes before the range is counted, or it would meet itself. With a limit of 1,
      // range 0 is tested against the later ones, while an overlap of ranges 1 and 2 alone is
      // passed over.
      if (early.covered(first, last)) return true;
      if (is_early && late.covered(first, last)) return true;
    }
    (is_early ? early : late).add(first, last, event.open ? 1 : -1);
  }
  return false;
}

}  // namespace

bool is_package_part_path(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t segment_start = 0;
  // Runs one step past the last character so that the last segment is tested too: xl/charts/ ends
  // in an empty segment and is refused. The end test comes first, so the name is not indexed
  // beyond its end.
  for (size_t pos = 0; pos <= name.size(); ++pos) {
    if (pos == name.size() || name[pos] == '/') {
      const std::string_view segment = name.substr(segment_start, pos - segment_start);
      if (segment.empty() || segment == "." || segment == "..") return false;
      segment_start = pos + 1;
    }
  }
  // A second pass by code point, because a C1 character takes two bytes in UTF-8 and a byte test
  // would also hit parts of other characters. decode_utf8 moves pos on.
  size_t pos = 0;
  while (pos < name.size()) {
    const char32_t cp = unicode::decode_utf8(name, pos);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
    if (cp == '\\' || cp == '"' || cp == '<' || cp == '>') return false;
  }
  return true;
}

bool is_valid_sheet_name(std::string_view name) {
  // The empty name is refused first, as front and back need a character. Length is counted in
  // scalars, so 31 accented letters pass though they take more than 31 bytes.
  if (name.empty() || unicode::count_scalars(name) > kMaxSheetNameChars) return false;
  if (name.front() == '\'' || name.back() == '\'') return false;
  return name.find_first_of("*/:?[\\]") == std::string_view::npos && !unicode::first_unsavable_character(name);
}

Result<void, EngineError> validate_hyperlink_list(std::span<const model::SheetHyperlink> hyperlinks) {
  if (hyperlinks.size() > kMaxSheetHyperlinks) return fail("sheet contains too many hyperlinks");
  for (const model::SheetHyperlink& link : hyperlinks) {
    if (auto corners = check_range_corners(link.range); !corners) return corners;
    // A text that is present but empty counts as no destination; one of the two is enough.
    const bool has_target = link.external_target && !link.external_target->empty();
    const bool has_location = link.location && !link.location->empty();
    if (!has_target && !has_location) return fail("hyperlink must have a destination");
    for (const auto* field : {&link.external_target, &link.location, &link.tooltip, &link.display}) {
      if (*field && (*field)->size() > kMaxHyperlinkFieldBytes) return fail("hyperlink field exceeds its length limit");
    }
  }
  return {};
}

// Two passes give the answer of a range-by-range check. Take A1:B2, a range off the grid, then
// B2:C3: the corner loop stops at index 1, the sweep with limit 1 finds that ranges 0 and 2 share
// B2, and the overlap is reported instead of the bad corner.
Result<void, EngineError> validate_merged_ranges(std::span<const model::CellRange> merges) {
  size_t first_bad = merges.size();
  Result<void, EngineError> corner_failure;
  for (size_t idx = 0; idx < merges.size(); ++idx) {
    corner_failure = check_range_corners(merges[idx]);
    if (!corner_failure) {
      first_bad = idx;
      break;
    }
  }
  // Checked range by range, an overlap is reported at the earlier range of
  // the pair; it wins when that range comes before the first bad one.
  if (overlap_before(merges, first_bad)) return fail("workbook contains overlapping merged ranges");
  // Holds the first bad corner's error, or success when every range passed or the list was empty.
  return corner_failure;
}

Result<void, EngineError> validate_cell_format_sizes(const model::StyleSheet& styles) {
  for (size_t index = 0; index < styles.cell_xfs.size(); ++index) {
    const model::CellFormat format = model::resolve_cell_format(styles, static_cast<uint32_t>(index));
    if (json::cell_format_to_json(format).size() > collab::kMaxCellFormatTextBytes) {
      return fail("workbook contains a cell format above its size limit");
    }
  }
  return {};
}

// When from equals the number of formats, nothing was added and the check passes. Formats below
// from are not measured again.
Result<void, EngineError> check_added_format_sizes(const model::StyleSheet& styles, size_t from) {
  for (size_t xf = from; xf < styles.cell_xfs.size(); ++xf) {
    const collab::EncodedCellFormat encoded =
        collab::encode_cell_format(model::resolve_cell_format(styles, static_cast<uint32_t>(xf)));
    if (encoded.text.size() > collab::kMaxCellFormatTextBytes) {
      return unexpected(EngineError::from_ops(ops::OpsError::invalid_style(
          "a resulting cell format exceeds the " + std::to_string(collab::kMaxCellFormatTextBytes) +
          "-byte size a workbook can share")));
    }
  }
  return {};
}

Result<void, EngineError> validate_workbook_for_sharing(const model::WorkbookModel& workbook) {
  return validate_workbook_for_sharing(workbook, SharingCells::kCheck);
}

Result<void, EngineError> validate_workbook_for_sharing(const model::WorkbookModel& workbook, SharingCells cells) {
  if (workbook.sheets.empty()) return unexpected(EngineError::of(EngineErrorKind::NoSheets));
  for (const model::DefinedName& name : workbook.defined_names) {
    if (name.local_sheet && *name.local_sheet >= workbook.sheets.size()) {
      return fail("defined name " + echoed_text(name.name) + " has an invalid sheet scope");
    }
    if (name.formula.size() > kMaxFormulaBytes) {
      return fail("defined name " + echoed_text(name.name) + " has a formula above the length limit");
    }
  }
  // An empty table of cell formats still has the default format.
  const size_t style_count = std::max<size_t>(workbook.styles.cell_xfs.size(), 1);
  // Every sheet's cells are checked before the sheets are taken in order,
  // so that many middling sheets spread over the threads as one big one
  // does; the first sheet that fails still gives the error.
  std::vector<Result<void, EngineError>> verdicts;
  if (cells == SharingCells::kCheck) {
    std::vector<const model::SheetModel*> sheets;
    sheets.reserve(workbook.sheets.size());
    for (const model::SheetModel& sheet : workbook.sheets) sheets.push_back(&sheet);
    verdicts = validate_sheets_cells(sheets, style_count);
  }
  cmx::FlatHashSet<std::string> lower_names;
  for (size_t i = 0; i < workbook.sheets.size(); ++i) {
    // An empty list can only mean the cells were skipped, because a workbook without sheets has
    // already returned.
    Result<void, EngineError>* verdict = verdicts.empty() ? nullptr : &verdicts[i];
    if (auto result = validate_sheet(workbook.sheets[i], lower_names, verdict); !result) return result;
  }
  return {};
}

Result<void, std::string_view> check_chart_anchor_values(const model::ChartAnchor& anchor) {
  constexpr int64_t kMaxEmu = int64_t{1} << 40;
  constexpr std::string_view kOffset = "anchor offset is out of range";
  constexpr std::string_view kExtent = "anchor extent is not positive";
  auto extent_ok = [&](const model::AnchorExtent& extent) {
    return extent.cx >= 1 && extent.cx <= kMaxEmu && extent.cy >= 1 && extent.cy <= kMaxEmu;
  };
  if (const auto* two = std::get_if<model::TwoCellAnchor>(&anchor)) {
    for (const model::AnchorCell* cell : {&two->from, &two->to}) {
      if (cell->colOff > kMaxEmu || cell->rowOff > kMaxEmu) return unexpected(kOffset);
    }
    // Pairs compare the column first and the offset only when the columns are equal. After column
    // 3 offset 100 come column 3 offset 200 and column 4 offset 0; an equal corner fails, so the
    // anchor must have both width and height.
    const bool cols_after = std::pair(two->to.col, two->to.colOff) > std::pair(two->from.col, two->from.colOff);
    const bool rows_after = std::pair(two->to.row, two->to.rowOff) > std::pair(two->from.row, two->from.rowOff);
    if (!cols_after || !rows_after) return unexpected(std::string_view("anchor corners are inverted or coincident"));
  } else if (const auto* one = std::get_if<model::OneCellAnchor>(&anchor)) {
    if (one->from.colOff > kMaxEmu || one->from.rowOff > kMaxEmu) return unexpected(kOffset);
    if (!extent_ok(one->extent)) return unexpected(kExtent);
  } else {
    const auto& absolute = std::get<model::AbsoluteAnchor>(anchor);
    if (absolute.pos.x > kMaxEmu || absolute.pos.y > kMaxEmu) return unexpected(kOffset);
    if (!extent_ok(absolute.extent)) return unexpected(kExtent);
  }
  return {};
}

}  // namespace cmx::session
