// Lines under a sheet's grid that say what the grid leaves blank, out or
// uncalculated without a visible cut: hidden rows and columns, formulas whose
// results the file never stored, and formulas showing a writer's placeholder.
// A reader summing a column from the text alone would otherwise get a wrong
// answer without a hint.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "export/listed_words.h"
#include "export/markdown.h"

namespace cmx::exports {

namespace {

using Span = std::pair<uint32_t, uint32_t>;

// Beyond this many ranges a line names the first ones and counts the rest.
constexpr size_t kListedRanges = 20;

template <typename Parse, typename Label>
std::vector<std::string> span_labels(const std::vector<std::string>& texts, Parse parse, Label label) {
  std::vector<Span> spans;
  for (const std::string& text : texts) {
    if (std::optional<Span> span = parse(text)) spans.push_back(*span);
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::string> out;
  for (const Span& span : spans) {
    out.push_back(span.first == span.second ? label(span.first) : label(span.first) + "\u2013" + label(span.second));
  }
  return out;
}

// "row 3" for one line alone, "rows 2\u20134" or "rows 2 and 5" for more.
std::string lines_phrase(std::string_view noun, const std::vector<std::string>& labels) {
  const bool one_line = labels.size() == 1 && labels[0].find("\u2013") == std::string::npos;
  return std::string(noun) + (one_line ? " " : "s ") + join_listed(labels, kListedRanges);
}

std::string row_label(uint32_t row) { return std::to_string(uint64_t{row} + 1); }

// Cells in row-major order become rectangles: runs down each column, then
// runs of neighbouring columns that share the same rows.
std::vector<std::string> rectangles(const std::set<std::pair<uint32_t, uint32_t>>& by_column) {
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> columns_of_run;  // (first, last row) -> columns
  auto it = by_column.begin();
  while (it != by_column.end()) {
    const uint32_t col = it->first;
    const uint32_t first = it->second;
    uint32_t last = first;
    ++it;
    while (it != by_column.end() && it->first == col && it->second == last + 1) {
      last = it->second;
      ++it;
    }
    columns_of_run[{first, last}].push_back(col);
  }
  std::vector<std::pair<model::CellRange, std::string>> found;
  for (const auto& [rows, cols] : columns_of_run) {
    size_t i = 0;
    while (i < cols.size()) {
      size_t j = i;
      while (j + 1 < cols.size() && cols[j + 1] == cols[j] + 1) ++j;
      const model::CellRange range{{rows.first, cols[i], false, false}, {rows.second, cols[j], false, false}};
      found.emplace_back(range, model::format_range(range));
      i = j + 1;
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::pair(a.first.start.row, a.first.start.col) < std::pair(b.first.start.row, b.first.start.col);
  });
  std::vector<std::string> out;
  for (auto& entry : found) out.push_back(std::move(entry.second));
  return out;
}

}  // namespace

void render_sheet_omissions(MarkdownWriter& writer, const json::XlsxExportSheet& sheet, bool include_hidden_rows,
                            bool include_hidden_columns, bool placeholders) {
  if (sheet.kind != json::XlsxSheetKind::Worksheet || !sheet.selected_range) return;
  std::vector<std::string> parts;
  std::vector<std::string> options;
  if (!include_hidden_rows) {
    const std::vector<std::string> rows = span_labels(sheet.hidden_rows, parse_hidden_row_span, row_label);
    if (!rows.empty()) {
      parts.push_back(lines_phrase("row", rows));
      options.emplace_back("includeHiddenRows");
    }
  }
  if (!include_hidden_columns) {
    const std::vector<std::string> cols = span_labels(sheet.hidden_columns, parse_hidden_column_span,
                                                      [](uint32_t col) { return model::column_letters(col); });
    if (!cols.empty()) {
      parts.push_back(lines_phrase("column", cols));
      options.emplace_back("includeHiddenColumns");
    }
  }
  if (!parts.empty()) {
    const bool both = parts.size() == 2;
    const std::string message = "Hidden and left out of this grid: " + (both ? parts[0] + "; " + parts[1] : parts[0]) +
                                ". Set " + (both ? options[0] + " and " + options[1] : options[0]) +
                                " in the export options to show them.";
    push_markdown_note(writer, sheet.anchor, message);
    append_fixed_text(writer, "_" + message + "_\n\n");
  }

  std::set<std::pair<uint32_t, uint32_t>> missing;  // (column, row)
  std::set<std::pair<uint32_t, uint32_t>> stand_ins;
  for (const json::XlsxExportCell& cell : sheet.cells) {
    // An uncertain result that is still empty was never computed either:
    // the file stored none and no calculation has reached the cell since.
    const bool never_computed = cell.formula_result == json::XlsxFormulaResult::Uncertain &&
                                std::holds_alternative<json::XlsxValueEmpty>(cell.value);
    const bool stand_in = placeholders && cell.formula_result == json::XlsxFormulaResult::Unverified;
    if (cell.formula_result != json::XlsxFormulaResult::Missing && !never_computed && !stand_in) continue;
    const auto* anchor = std::get_if<json::XlsxAnchorCell>(&cell.anchor);
    if (anchor == nullptr) continue;
    if (Result<model::CellRef, model::AddrError> ref = model::parse_cell_ref(anchor->a1)) {
      (stand_in ? stand_ins : missing).emplace(ref.value().col, ref.value().row);
    }
  }
  const auto note_cells = [&](const std::set<std::pair<uint32_t, uint32_t>>& cells, std::string_view lead,
                              std::string_view tail) {
    if (cells.empty()) return;
    const std::string message = std::string(lead) + join_listed(rectangles(cells), kListedRanges) + std::string(tail);
    push_markdown_note(writer, sheet.anchor, message);
    append_fixed_text(writer, "_" + message + "_\n\n");
  };
  note_cells(missing, "Formula results not stored in the file: ",
             "; these cells show blank until the workbook is recalculated.");
  note_cells(stand_ins, "Formula results stored as placeholders, not calculated: ",
             "; these cells show their writer's placeholder until the workbook is recalculated.");
}

}  // namespace cmx::exports
