// A sheet's cells rendered as a Markdown pipe table or an HTML table with merges, cut at its limits.
#include <algorithm>
#include <map>

#include "export/markdown.h"

namespace cmx::exports {

namespace {

using json::XlsxAnchor;
using IndexSpan = std::pair<uint32_t, uint32_t>;

// `more` tells that the cap left out at least one visible index; indices skipped as hidden do not
// set it.
struct Indices {
  std::vector<uint32_t> list;
  bool more = false;
};

// The numbers first..last outside every span, at most `cap` of them.
Indices visible_indices(uint32_t first, uint32_t last, const std::vector<IndexSpan>& spans, uint64_t cap) {
  Indices out;
  if (first > last) return out;
  // The cursor only moves forward, so the spans must be sorted by their start, as read_spans
  // leaves them.
  size_t cursor = 0;
  // Held in 64 bits so that it can pass `last` even when that is the highest 32-bit value; a
  // 32-bit counter would wrap and never end the loop.
  uint64_t number = first;
  while (number <= last) {
    while (cursor < spans.size() && spans[cursor].second < number) ++cursor;
    if (cursor < spans.size() && spans[cursor].first <= number) {
      number = uint64_t{spans[cursor].second} + 1;
      continue;
    }
    // Tested only once a visible number turns up, so a hidden tail does not count as cut. For 0..9
    // with span 2..4 and a cap of 5, the list is 0, 1, 5, 6, 7 and `more` is set on reaching 8.
    if (out.list.size() >= cap) {
      out.more = true;
      return out;
    }
    out.list.push_back(static_cast<uint32_t>(number));
    ++number;
  }
  return out;
}

// Texts that do not parse are dropped, which leaves their rows or columns visible.
template <typename Parse>
std::vector<IndexSpan> read_spans(const std::vector<std::string>& texts, Parse parse) {
  std::vector<IndexSpan> spans;
  for (const std::string& text : texts) {
    if (std::optional<IndexSpan> span = parse(text)) spans.push_back(*span);
  }
  std::sort(spans.begin(), spans.end());
  return spans;
}

// Grid positions before `value` (or at or before it, with `inclusive`).
uint64_t count_before(const std::vector<uint32_t>& list, uint32_t value, bool inclusive) {
  // A start taken without `inclusive` and an end taken with it give a half-open stretch of
  // positions. In the list 2, 3, 7 the range 3..5 gives 1 and 2, which is position 1 alone.
  return static_cast<uint64_t>(inclusive ? std::upper_bound(list.begin(), list.end(), value) - list.begin()
                                         : std::lower_bound(list.begin(), list.end(), value) - list.begin());
}

// Rows and columns here are half-open positions in the lists of visible indices, not sheet
// coordinates; `range` keeps the full merge in sheet coordinates.
struct PlacedMerge {
  uint64_t first_row = 0;
  uint64_t end_row = 0;
  uint64_t first_col = 0;
  uint64_t end_col = 0;
  model::CellRange range;
};

using CellMap = std::map<std::pair<uint32_t, uint32_t>, const json::XlsxExportCell*>;
// Grid position -> the placed merge that covers it.
using PositionMap = std::map<std::pair<uint64_t, uint64_t>, size_t>;

// Null means that no cell was indexed there, which both tables render as blank. The pointer looks
// into the sheet's own records, so it is valid only while they stay unchanged.
const std::string* display_at(const CellMap& cells, uint32_t row, uint32_t col) {
  const auto found = cells.find({row, col});
  return found == cells.end() ? nullptr : &found->second->display_text;
}

// Used when no merge reaches the grid. The header and separator go in as one block, and if that is
// refused no row follows.
void pipe_table(MarkdownWriter& writer, const XlsxAnchor& grid_anchor, const std::vector<uint32_t>& rows,
                const std::vector<uint32_t>& cols, const CellMap& cells) {
  std::string head = "|  |";
  std::string separator = "| ---: |";
  for (const uint32_t col : cols) {
    head += " " + model::column_letters(col) + " |";
    separator += " --- |";
  }
  if (!append_marked_block(writer, grid_anchor, head + "\n" + separator + "\n")) return;
  for (const uint32_t row : rows) {
    std::string line = "| " + std::to_string(uint64_t{row} + 1) + " |";
    for (const uint32_t col : cols) {
      const std::string* text = display_at(cells, row, col);
      line += " " + (text != nullptr ? escape_markdown_cell_text(*text) : std::string()) + " |";
    }
    line += "\n";
    // The whole row is measured before it is added, so a cut falls between rows and last_row names
    // one that is really in the text. A row that lands exactly on the limit still fits.
    if (writer.stopped || writer.text.size() + line.size() > writer.limit) {
      writer.stopped = true;
      break;
    }
    writer.text += line;
    writer.last_row = uint64_t{row} + 1;
  }
  writer.text += "\n";
}

// Emits each merge once, at its first visible position, and lets rowspan and colspan fill the
// rest. `covered` must map every position of every entry in `merges`, because a position missing
// from it gets a cell of its own.
void html_table(MarkdownWriter& writer, const json::XlsxExportSheet& sheet, const XlsxAnchor& grid_anchor,
                const std::vector<uint32_t>& rows, const std::vector<uint32_t>& cols, const CellMap& cells,
                const std::vector<PlacedMerge>& merges, const PositionMap& covered) {
  std::string head = "<table>\n<thead><tr><th></th>";
  for (const uint32_t col : cols) head += "<th>" + model::column_letters(col) + "</th>";
  head += "</tr></thead>\n<tbody>\n";
  if (!append_marked_block(writer, grid_anchor, head)) return;
  bool values_hidden = false;
  bool partial_merge = false;
  for (uint64_t i = 0; i < rows.size(); ++i) {
    bool row_values_hidden = false;
    bool row_partial = false;
    std::string line = "<tr><th>" + std::to_string(uint64_t{rows[i]} + 1) + "</th>";
    for (uint64_t j = 0; j < cols.size(); ++j) {
      const std::string* text = display_at(cells, rows[i], cols[j]);
      const auto found = covered.find({i, j});
      if (found == covered.end()) {
        line += "<td>" + (text != nullptr ? escape_html_cell_text(*text) : std::string()) + "</td>";
        continue;
      }
      const PlacedMerge& merge = merges[found->second];
      // The spans already hold this place, and another cell here would push the rest of the row to
      // the right. Text stored here is lost from the table, so it is remembered for the note.
      if (merge.first_row != i || merge.first_col != j) {
        if (text != nullptr && !text->empty()) row_values_hidden = true;
        continue;
      }
      // The merge's top-left cell may be hidden or outside the grid. The first visible position
      // then names that cell instead of passing off its own text as the merged value.
      const bool origin_here = merge.range.start.row == rows[i] && merge.range.start.col == cols[j];
      std::string cell_text;
      if (origin_here) {
        cell_text = text != nullptr ? escape_html_cell_text(*text) : std::string();
      } else {
        cell_text = "[merged from " +
                    model::format_cell_ref(model::CellRef{merge.range.start.row, merge.range.start.col, false, false}) +
                    "]";
        if (text != nullptr && !text->empty()) row_values_hidden = true;
      }
      // Spans count visible positions, while height and width count sheet rows and columns. With
      // B2:D4 and row 3 hidden, rowspan is 2 against a height of 3, so the merge counts as
      // partial.
      const uint64_t rowspan = merge.end_row - i;
      const uint64_t colspan = merge.end_col - j;
      const uint64_t height = uint64_t{merge.range.end.row} - merge.range.start.row + 1;
      const uint64_t width = uint64_t{merge.range.end.col} - merge.range.start.col + 1;
      if (!(origin_here && rowspan == height && colspan == width)) row_partial = true;
      line += "<td rowspan=\"" + std::to_string(rowspan) + "\" colspan=\"" + std::to_string(colspan) +
              "\" data-merge=\"" + escape_html_text(model::format_range(merge.range)) + "\">" + cell_text + "</td>";
    }
    line += "</tr>\n";
    if (writer.stopped || writer.text.size() + line.size() > writer.limit) {
      writer.stopped = true;
      break;
    }
    writer.text += line;
    writer.last_row = uint64_t{rows[i]} + 1;
    // Taken over only after the row is in the text, so a row dropped at the limit cannot cause a
    // note about itself.
    values_hidden = values_hidden || row_values_hidden;
    partial_merge = partial_merge || row_partial;
  }
  // Written after a cut as well, so that the table is closed either way.
  writer.text += "</tbody>\n</table>\n\n";
  if (values_hidden) {
    push_markdown_note(writer, sheet.anchor,
                       "Values stored in cells a merge covers are not shown in Markdown; the structured export keeps "
                       "them.");
  }
  if (partial_merge) {
    push_markdown_note(writer, sheet.anchor,
                       "Some merged ranges extend past the rendered grid; each shows only its rendered part, and "
                       "data-merge names the full range.");
  }
}

// The line under a grid that a limit cut, so that the text itself says what
// it leaves out; a reader summing a column would otherwise be silently wrong.
std::string cut_grid_line(const model::CellRange& selected, const std::vector<uint32_t>& rows,
                          const std::vector<uint32_t>& cols, const std::vector<std::string>& causes,
                          bool export_stopped) {
  std::string joined;
  for (size_t i = 0; i < causes.size(); ++i) {
    if (i > 0) joined += " and ";
    joined += causes[i];
  }
  const model::CellRange plain{{selected.start.row, selected.start.col, false, false},
                               {selected.end.row, selected.end.col, false, false}};
  // Both lists must be non-empty for front and back; render_sheet_grid returns earlier when either
  // is empty. A row cut reads like "rows 1 to 100 and columns A to H of A1:H5000; the rest is cut
  // off by the maxRows limit".
  return "_Shown: rows " + std::to_string(uint64_t{rows.front()} + 1) + " to " +
         std::to_string(uint64_t{rows.back()} + 1) + " and columns " + model::column_letters(cols.front()) + " to " +
         model::column_letters(cols.back()) + " of " + model::format_range(plain) + "; the rest is cut off by " +
         joined + (export_stopped ? "" : " and stays in the structured export") + "._\n\n";
}

}  // namespace

// Picks the visible columns, then the rows, trims the rows to where the structured export stopped,
// charges the cell budget, indexes the cells and places the merges before it writes a table.
// Overlapping merges are the only error; limits, an unreadable range and an empty grid all return
// success. `remaining_cells` is lowered in place, so passing the same variable for several sheets
// makes them share one budget.
Result<void, std::string> render_sheet_grid(MarkdownWriter& writer, const json::XlsxExportSheet& sheet,
                                            bool include_hidden_rows, bool include_hidden_columns, uint64_t max_rows,
                                            uint64_t max_columns, uint64_t& remaining_cells) {
  const bool worksheet = sheet.kind == json::XlsxSheetKind::Worksheet;
  std::optional<model::CellRange> selected;
  if (sheet.selected_range) {
    if (Result<model::CellRange, model::AddrError> parsed = model::parse_range(*sheet.selected_range)) {
      selected = parsed.value();
    }
  }
  if (!selected) {
    if (worksheet) append_fixed_text(writer, "_No cells._\n\n");
    return {};
  }
  if (!worksheet) return {};
  // std::get throws on any other alternative, so a worksheet that has a selected range must carry
  // a sheet anchor.
  const json::XlsxSheetIdentity& identity = std::get<json::XlsxAnchorSheet>(sheet.anchor).sheet;
  std::optional<std::pair<uint32_t, uint32_t>> last_cell;
  if (sheet.truncated) {
    if (sheet.cells.empty()) {
      append_fixed_text(writer, "_Export stopped before this sheet's cells._\n\n");
      return {};
    }
    // The last exported cell marks how far the export got. If its reference cannot be read,
    // last_cell stays empty and no rows are trimmed.
    if (const auto* cell = std::get_if<json::XlsxAnchorCell>(&sheet.cells.back().anchor)) {
      if (Result<model::CellRef, model::AddrError> ref = model::parse_cell_ref(cell->a1)) {
        last_cell = std::make_pair(ref.value().row, ref.value().col);
      }
    }
  }
  const std::vector<IndexSpan> column_spans =
      include_hidden_columns ? std::vector<IndexSpan>() : read_spans(sheet.hidden_columns, parse_hidden_column_span);
  // Columns come first because the row cap depends on how many of them are shown.
  const Indices cols = visible_indices(selected->start.col, selected->end.col, column_spans, max_columns);
  if (cols.list.empty()) {
    append_fixed_text(writer, "_Every column of the selected range is hidden and excluded._\n\n");
    return {};
  }
  // Only whole rows are allowed: 1000 cells left over 30 columns give 33 rows, unless max_rows is
  // lower. The check above rules out a division by zero.
  const uint64_t row_cap = std::min<uint64_t>(max_rows, remaining_cells / cols.list.size());
  if (row_cap == 0) {
    writer.truncated = true;
    push_markdown_note(writer, sheet.anchor,
                       "The Markdown maxCells limit was reached before sheet " + identity.name +
                           "; its grid is omitted.");
    append_fixed_text(writer, "_Grid omitted: the Markdown maxCells limit was reached._\n\n");
    return {};
  }
  const std::vector<IndexSpan> row_spans =
      include_hidden_rows ? std::vector<IndexSpan>() : read_spans(sheet.hidden_rows, parse_hidden_row_span);
  Indices rows = visible_indices(selected->start.row, selected->end.row, row_spans, row_cap);
  // A limit is named only where it cut what is shown: rows that the
  // structured export's stop ends sooner were not cut by the row cap.
  bool capped = rows.more;
  bool export_stopped = false;
  if (last_cell) {
    // Cells are taken to run row by row, so the last exported row is whole only if its last cell
    // reaches the last shown column. A stop after C10 keeps row 10 when columns A to C are shown,
    // but drops it when A to E are.
    const bool row_complete = last_cell->second >= cols.list.back();
    const size_t before = rows.list.size();
    std::erase_if(rows.list, [&](uint32_t row) {
      return row > last_cell->first || (row == last_cell->first && !row_complete);
    });
    // Any erased row means the stop ended the grid sooner than the row cap did, so it replaces the
    // cap as the named cause.
    if (rows.list.size() != before) {
      rows.more = true;
      capped = false;
      export_stopped = true;
    }
  }
  std::vector<std::string> causes;
  // A row cap below max_rows can only come from the cell budget; when the two are equal, maxRows
  // is named.
  if (capped) causes.emplace_back(row_cap < max_rows ? "the maxCells limit" : "the maxRows limit");
  if (cols.more) causes.emplace_back("the maxColumns limit");
  if (export_stopped) {
    causes.push_back("the structured export's stop after cell " +
                     model::format_cell_ref(model::CellRef{last_cell->first, last_cell->second, false, false}));
  }
  if (rows.list.empty()) {
    append_fixed_text(writer, "_No rows of this sheet are covered._\n\n");
    return {};
  }
  // Charges every grid position, blank ones included, before any text is written, so rows later
  // lost to the byte limit are not given back.
  remaining_cells -= rows.list.size() * cols.list.size();
  if (rows.more || cols.more) {
    writer.truncated = true;
    push_markdown_note(writer, sheet.anchor,
                       "Markdown shows only part of the selected range of sheet " + identity.name +
                           (export_stopped ? "; the structured export stopped inside it, so the rest is in neither."
                                           : "; the rest stays in the structured export."));
  }
  CellMap cells;
  const uint32_t last_row = rows.list.back();
  for (const json::XlsxExportCell& cell : sheet.cells) {
    const auto* anchor = std::get_if<json::XlsxAnchorCell>(&cell.anchor);
    if (anchor == nullptr) continue;
    Result<model::CellRef, model::AddrError> ref = model::parse_cell_ref(anchor->a1);
    if (!ref) continue;
    // Stopping here relies on the cells being in row order; a cell out of order after this point
    // would show as blank.
    if (ref.value().row > last_row) break;
    // Both lists are ascending as visible_indices builds them, which binary search needs.
    if (std::binary_search(rows.list.begin(), rows.list.end(), ref.value().row) &&
        std::binary_search(cols.list.begin(), cols.list.end(), ref.value().col)) {
      // If two cells share a reference, the first one is kept.
      cells.emplace(std::make_pair(ref.value().row, ref.value().col), &cell);
    }
  }
  // Spans the first to the last shown cell, so hidden rows and columns between them still fall
  // inside the anchor's range.
  const model::CellRange grid{{rows.list.front(), cols.list.front(), false, false},
                              {rows.list.back(), cols.list.back(), false, false}};
  const XlsxAnchor grid_anchor = json::XlsxAnchorRange{identity, model::format_range(grid)};

  std::vector<PlacedMerge> placed;
  for (const json::XlsxExportMerge& merge : sheet.merges) {
    std::string_view a1;
    if (const auto* cell = std::get_if<json::XlsxAnchorCell>(&merge.anchor)) a1 = cell->a1;
    else if (const auto* range = std::get_if<json::XlsxAnchorRange>(&merge.anchor)) a1 = range->a1;
    else continue;
    const std::optional<model::CellRange> range = parse_canonical_a1_range(a1);
    if (!range) continue;
    PlacedMerge at{count_before(rows.list, range->start.row, false), count_before(rows.list, range->end.row, true),
                   count_before(cols.list, range->start.col, false), count_before(cols.list, range->end.col, true),
                   *range};
    // A merge that is wholly hidden or outside the grid has an empty stretch and is dropped, so it
    // does not force the HTML form.
    if (at.first_row < at.end_row && at.first_col < at.end_col) placed.push_back(at);
  }
  std::optional<std::string> cut_line;
  if (!causes.empty()) cut_line = cut_grid_line(*selected, rows.list, cols.list, causes, export_stopped);
  // Pipe tables cannot span cells, so a single placed merge is enough to switch the whole grid to
  // HTML.
  if (placed.empty()) {
    pipe_table(writer, grid_anchor, rows.list, cols.list, cells);
    if (cut_line) append_fixed_text(writer, *cut_line);
    return {};
  }
  PositionMap covered;
  for (size_t m = 0; m < placed.size(); ++m) {
    for (uint64_t i = placed[m].first_row; i < placed[m].end_row; ++i) {
      for (uint64_t j = placed[m].first_col; j < placed[m].end_col; ++j) {
        // The insert fails when another merge already holds the position. Overlaps are therefore
        // found only where they are visible, and before any of the table is written.
        if (!covered.emplace(std::make_pair(i, j), m).second) {
          return unexpected("merges on sheet " + std::to_string(identity.index) + " overlap");
        }
      }
    }
  }
  html_table(writer, sheet, grid_anchor, rows.list, cols.list, cells, placed, covered);
  if (cut_line) append_fixed_text(writer, *cut_line);
  return {};
}

}  // namespace cmx::exports
