// Regenerating a chart reference's number, string or multi-level cache from the current cells, or why it must stay.
#include "charts/chart_cache.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/number_text.h"
#include "model/display_text.h"
#include "model/number_format.h"
#include "xml/start_tag.h"
#include "xml/text_escaping.h"

namespace cmx::charts {
namespace {

SpreadsheetParseError refuse(std::string text) { return SpreadsheetParseError::unsupported_edit(std::move(text)); }

SpreadsheetParseError refuse_reference(std::string_view formula, std::string_view reason) {
  return refuse("chart reference " + std::string(formula) + " " + std::string(reason));
}

// Non-finite numbers cannot be written into a cache, and a chart draws them as 0.
std::string cache_number_text(double value) {
  if (!std::isfinite(value)) return "0";
  return format_positional(value);
}

const model::SheetModel* find_sheet(std::span<const model::SheetModel> sheets, std::string_view name) {
  for (const model::SheetModel& sheet : sheets) {
    if (model::eq_ignore_ascii_case(sheet.name, name)) return &sheet;
  }
  return nullptr;
}

// The sheet and the cell range a trimmed, non-empty reference names.
struct ReferencedArea {
  const model::SheetModel* sheet = nullptr;
  model::CellRange range;
};

// The areas a trimmed, non-empty reference names, in order; a member an edit
// cut away ("Data!#REF!") names none.
Result<std::vector<ReferencedArea>, SpreadsheetParseError> resolve_reference(std::string_view trimmed,
                                                                             std::span<const model::SheetModel> sheets,
                                                                             std::string_view default_sheet) {
  const std::optional<std::vector<ChartSheetArea>> split = split_chart_areas(trimmed);
  if (!split) return unexpected(refuse_reference(trimmed, "is not a list of same-workbook areas"));
  std::vector<ReferencedArea> areas;
  for (const ChartSheetArea& member : *split) {
    if (member.area == "#REF!") continue;
    const std::string_view sheet_name = member.sheet ? std::string_view(*member.sheet) : default_sheet;
    const model::SheetModel* sheet = find_sheet(sheets, sheet_name);
    if (sheet == nullptr) return unexpected(refuse_reference(trimmed, "names a sheet this workbook does not hold"));
    const std::optional<model::CellRange> range = parse_chart_area_or_lines(member.area);
    if (!range) return unexpected(refuse_reference(trimmed, "is not a cell range"));
    areas.push_back(ReferencedArea{sheet, *range});
  }
  return areas;
}

// A reference an edit cut away ("#REF!", or "Data!#REF!" once its cells were
// deleted) names no cells: its cache holds no points, as a spreadsheet shows it.
bool names_no_cells(std::string_view trimmed) {
  if (trimmed.empty() || trimmed == "#REF!") return true;
  const std::optional<ChartSheetArea> split = split_chart_reference(trimmed);
  return split && split->area == "#REF!";
}

// The range as far as cells are stored, when the budget asks: cells are held
// in row order, so the last one names the last row.
model::CellRange clamp_range(const ReferencedArea& area, const ChartCachePointBudget& budget) {
  model::CellRange clamped = area.range;
  if (budget.clamp_to_cells) {
    const uint32_t last_row = area.sheet->cells.empty() ? 0 : area.sheet->cells.rbegin()->first.row;
    if (clamped.end.row > last_row) clamped.end.row = std::max(clamped.start.row, last_row);
  }
  return clamped;
}

// One cell as a category text: shown as its format shows it when `formats`
// are given.
Result<std::optional<std::string>, SpreadsheetParseError> category_text(const model::SheetCell* cell,
                                                                        const CellTextFormats* formats) {
  if (cell == nullptr || cell->value.is_empty()) return std::optional<std::string>();
  if (formats != nullptr && !cell->value.is_text()) {
    return std::optional<std::string>(model::cell_display_text(formats->styles, formats->date_system, *cell));
  }
  return chart_cache_point_text(cell->value, false);
}

void append_point(std::string& out, const std::string& p, uint64_t idx, std::string_view text) {
  out += "<" + p + "pt idx=\"" + format_u64(idx) + "\"><" + p + "v>";
  // Point texts are escaped strings: a control character travels as
  // "_xHHHH_", as in the cells it was read from.
  xml::append_escaped(out, text, xml::TextForm::EscapedString);
  out += "</" + p + "v></" + p + "pt>";
}

// A multi-level category cache over one area: a point count of its rows and
// one level per column, the innermost (the last column) first, each with
// points for its non-empty cells only, as spreadsheets write it; the same
// with rows and columns swapped for levels that lie in rows.
Result<std::string, SpreadsheetParseError> multi_level_cache(const ChartCacheInfo& cache, std::string_view trimmed,
                                                             std::span<const model::SheetModel> sheets,
                                                             std::string_view default_sheet,
                                                             ChartCachePointBudget& budget,
                                                             const CellTextFormats* formats) {
  if (cache.unmodelled) {
    return unexpected(refuse("a chart cache that carries content beyond points and a format code cannot be regenerated"));
  }
  std::optional<ReferencedArea> area;
  if (!names_no_cells(trimmed)) {
    CMX_ASSIGN_OR_RETURN(std::vector<ReferencedArea> areas, resolve_reference(trimmed, sheets, default_sheet));
    if (areas.size() > 1) {
      return unexpected(refuse_reference(trimmed, "is a union, which a multi-level cache cannot hold"));
    }
    if (!areas.empty()) area = areas.front();
  }
  const std::string& p = cache.prefix;
  if (!area) return "<" + p + "ptCount val=\"0\"/>";
  const model::CellRange range = clamp_range(*area, budget);
  const uint64_t rows = uint64_t{range.end.row} - range.start.row + 1;
  const uint64_t cols = uint64_t{range.end.col} - range.start.col + 1;
  if (rows * cols > std::min(budget.max_points, budget.remaining_points)) {
    budget.exceeded = true;
    return unexpected(refuse_reference(trimmed, "would hold more points than a chart can carry"));
  }
  budget.remaining_points -= rows * cols;
  // Levels run across the columns, or down the rows for categories laid across.
  const bool in_rows = cache.levels_in_rows;
  const uint64_t levels = in_rows ? rows : cols;
  const uint64_t points = in_rows ? cols : rows;
  std::string out = "<" + p + "ptCount val=\"" + format_u64(points) + "\"/>";
  for (uint64_t level = 0; level < levels; ++level) {
    out += "<" + p + "lvl>";
    for (uint64_t point = 0; point < points; ++point) {
      const uint32_t row = static_cast<uint32_t>(in_rows ? range.end.row - level : range.start.row + point);
      const uint32_t col = static_cast<uint32_t>(in_rows ? range.start.col + point : range.end.col - level);
      const auto found = area->sheet->cells.find(model::CellKey{row, col});
      const model::SheetCell* cell = found == area->sheet->cells.end() ? nullptr : &found->second;
      CMX_ASSIGN_OR_RETURN(std::optional<std::string> text, category_text(cell, formats));
      if (text) append_point(out, p, point, *text);
    }
    out += "</" + p + "lvl>";
  }
  return out;
}

}  // namespace

std::optional<FreshCache> fresh_cache_for(std::string_view formula, std::string_view reference_element,
                                          model::ChartReferenceKind kind, std::span<const model::SheetModel> sheets,
                                          const model::StyleSheet& styles, std::string_view default_sheet) {
  const std::string_view trimmed = model::trim_unicode_white_space(formula);
  if (trimmed.empty()) return std::nullopt;
  if (reference_element == "strRef") return FreshCache{"strCache", std::nullopt};
  if (reference_element != "numRef") return std::nullopt;
  const auto areas = resolve_reference(trimmed, sheets, default_sheet);
  if (!areas) return std::nullopt;
  std::optional<std::string> code;
  uint64_t scanned = 0;
  for (const ReferencedArea& area : *areas) {
    model::CellRange r = area.range;
    // Past the sheet's last stored row there is nothing to scan.
    const uint32_t last_row = area.sheet->cells.empty() ? 0 : area.sheet->cells.rbegin()->first.row;
    if (r.end.row > last_row) r.end.row = std::max(r.start.row, last_row);
    // A one-row or one-column range is all a cache can hold; scan no more.
    if (r.end.row != r.start.row && r.end.col != r.start.col) return std::nullopt;
    scanned += uint64_t{r.end.row} - r.start.row + uint64_t{r.end.col} - r.start.col + 1;
    if (scanned > kFreshCacheScan) return std::nullopt;
    for (uint32_t row = r.start.row; row <= r.end.row; ++row) {
      for (uint32_t col = r.start.col; col <= r.end.col; ++col) {
        const auto found = area.sheet->cells.find(model::CellKey{row, col});
        if (found == area.sheet->cells.end()) continue;
        const model::CellValue& value = found->second.value;
        // Category texts cannot sit in a number cache.
        if (value.is_text() && kind == model::ChartReferenceKind::Categories) {
          return FreshCache{"strCache", std::nullopt};
        }
        if (value.is_number() && !code) code = model::cell_format_code(styles, found->second.style);
      }
    }
  }
  if (code && model::is_general_code(*code)) code.reset();
  return FreshCache{"numCache", std::move(code)};
}

Result<std::optional<std::string>, SpreadsheetParseError> chart_cache_point_text(const model::CellValue& value,
                                                                                 bool numeric) {
  using Kind = model::CellValue::Kind;
  const Kind kind = value.kind();
  if (kind == Kind::Empty) return std::optional<std::string>();
  if (numeric) {
    if (kind != Kind::Number) return std::optional<std::string>();
    return std::optional<std::string>(cache_number_text(value.as_number()));
  }
  if (kind == Kind::Text) return std::optional<std::string>(std::string(value.as_text()));
  // A title or label read from a number cell shows the number as text.
  switch (kind) {
    case Kind::Number: return std::optional<std::string>(cache_number_text(value.as_number()));
    case Kind::Bool: return std::optional<std::string>(value.as_bool() ? "TRUE" : "FALSE");
    case Kind::Error: return std::optional<std::string>(std::string(model::error_code_text(value.as_error())));
    case Kind::Empty:
    case Kind::Text: break;
  }
  return std::optional<std::string>();
}

Result<std::string, SpreadsheetParseError> regenerate_chart_cache(const ChartCacheInfo& cache, std::string_view formula,
                                                                  std::span<const model::SheetModel> sheets,
                                                                  std::string_view default_sheet,
                                                                  ChartCachePointBudget& budget,
                                                                  const CellTextFormats* formats) {
  const std::string_view trimmed = model::trim_unicode_white_space(formula);
  if (cache.element == "multiLvlStrCache") {
    return multi_level_cache(cache, trimmed, sheets, default_sheet, budget, formats);
  }
  if (cache.unmodelled) {
    return unexpected(refuse("a chart cache that carries content beyond points and a format code cannot be regenerated"));
  }
  const bool numeric = cache.element == "numCache";

  // A union's cells follow one another in the order of its areas.
  std::vector<model::CellValue> values;
  std::vector<const model::SheetCell*> cells;
  if (!names_no_cells(trimmed)) {
    CMX_ASSIGN_OR_RETURN(const std::vector<ReferencedArea> areas, resolve_reference(trimmed, sheets, default_sheet));
    std::vector<model::CellRange> ranges;
    uint64_t total = 0;
    for (const ReferencedArea& area : areas) {
      const model::CellRange range = clamp_range(area, budget);
      const uint64_t rows = uint64_t{range.end.row} - range.start.row + 1;
      const uint64_t cols = uint64_t{range.end.col} - range.start.col + 1;
      if (rows >= 2 && cols >= 2) return unexpected(refuse_reference(trimmed, "spans more than one row and column"));
      total += rows * cols;
      ranges.push_back(range);
    }
    // Tested on the ranges' size before a single cell is read.
    if (total > std::min(budget.max_points, budget.remaining_points)) {
      budget.exceeded = true;
      return unexpected(refuse_reference(trimmed, "would hold more points than a chart can carry"));
    }
    values.reserve(total);
    for (size_t idx = 0; idx < areas.size(); ++idx) {
      const model::SheetModel* sheet = areas[idx].sheet;
      const model::CellRange& range = ranges[idx];
      for (uint32_t row = range.start.row; row <= range.end.row; ++row) {
        for (uint32_t col = range.start.col; col <= range.end.col; ++col) {
          const auto found = sheet->cells.find(model::CellKey{row, col});
          values.push_back(found == sheet->cells.end() ? model::CellValue() : found->second.value);
          cells.push_back(found == sheet->cells.end() ? nullptr : &found->second);
        }
      }
    }
  }
  budget.remaining_points -= values.size();

  if (budget.keep_authored && cache.point_count > 0) {
    bool all_empty = true;
    for (const model::CellValue& value : values) all_empty = all_empty && value.is_empty();
    if (all_empty) {
      return unexpected(refuse("a chart cache over cells the grid reads as empty keeps its authored values"));
    }
  }

  std::vector<std::optional<std::string>> points;
  points.reserve(values.size());
  for (size_t idx = 0; idx < values.size(); ++idx) {
    const model::CellValue& value = values[idx];
    if (formats != nullptr && !numeric && !value.is_empty() && !value.is_text()) {
      points.push_back(model::cell_display_text(formats->styles, formats->date_system, *cells[idx]));
      continue;
    }
    CMX_ASSIGN_OR_RETURN(std::optional<std::string> point, chart_cache_point_text(value, numeric));
    points.push_back(std::move(point));
  }
  // A cache written where none was authored has no values to keep.
  if (budget.keep_authored && cache.point_count > 0) {
    bool missing_before = false;
    for (const std::optional<std::string>& point : points) {
      if (point && missing_before) {
        return unexpected(refuse("a chart cache with a gap between points keeps its authored values"));
      }
      missing_before = missing_before || !point;
    }
  }

  const std::string& p = cache.prefix;
  std::string out;
  if (cache.format_code) {
    CMX_ASSIGN_OR_RETURN(const std::string code, xml::escape_xml_value(*cache.format_code));
    out += "<" + p + "formatCode>" + code + "</" + p + "formatCode>";
  }
  out += "<" + p + "ptCount val=\"" + format_u64(points.size()) + "\"/>";
  for (size_t idx = 0; idx < points.size(); ++idx) {
    if (points[idx]) append_point(out, p, idx, *points[idx]);
  }
  return out;
}

}  // namespace cmx::charts
