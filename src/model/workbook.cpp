// Workbook and sheet equality, and the shared lookups of sheets, defined names, tables and chart frames.
#include "model/workbook.h"

#include <algorithm>

#include "base/number_text.h"
#include "base/unicode.h"
#include "model/style_equality.h"

namespace cmx::model {

// Drawing "d1" with anchor index 2 gives "d1#2"; the index separates charts that share one
// drawing.
std::string chart_frame_key(const SheetChart& chart) {
  return chart.drawing + "#" + format_u64(chart.anchor_index);
}

namespace {

// Field by field but the rows' own formats, which are read and never
// written: a replica that never saw them holds the same sheet.
bool sheet_value_eq(const SheetModel& a, const SheetModel& b) {
  return a.name == b.name && a.default_row_height == b.default_row_height && a.custom_height == b.custom_height &&
         a.zero_height == b.zero_height && a.cells == b.cells && a.hyperlinks == b.hyperlinks &&
         a.merges == b.merges && a.col_widths == b.col_widths && a.row_heights == b.row_heights &&
         a.column_styles == b.column_styles && a.charts == b.charts && a.array_ranges == b.array_ranges &&
         a.freeze_pane == b.freeze_pane;
}

}  // namespace

// Counts the entries of each cell map, not the area they span: two cells at opposite corners count
// as two.
size_t stored_cells(const WorkbookModel& model) {
  size_t cells = 0;
  for (const SheetModel& sheet : model.sheets) cells += sheet.cells.size();
  return cells;
}

bool workbook_eq(const WorkbookModel& a, const WorkbookModel& b) {
  // The four-iterator form also compares lengths, so an extra sheet on either side makes the
  // workbooks unequal; sheets are paired by position, so their order counts too.
  return std::equal(a.sheets.begin(), a.sheets.end(), b.sheets.begin(), b.sheets.end(), sheet_value_eq) &&
         a.defined_names == b.defined_names && a.shared_strings == b.shared_strings &&
         stylesheet_eq(a.styles, b.styles) && a.tables == b.tables && a.date_system == b.date_system;
}

// Brings the array range keyed at this cell in line with the cell's present content, so it has to
// run after the cell is changed.
void settle_typed_array_range(SheetModel& sheet, const CellKey& key) {
  const auto cell = sheet.cells.find(key);
  if (cell != sheet.cells.end() && cell->second.formula && cell->second.typed_array) {
    sheet.array_ranges.insert_or_assign(key, one_cell_range(key));
    return;
  }
  // A formula with neither typed flag falls through both tests and keeps whatever range is
  // recorded at its key. Erasing a key that has no range does nothing.
  if (cell == sheet.cells.end() || !cell->second.formula || cell->second.typed_formula) sheet.array_ranges.erase(key);
}

// Only A to Z are folded, as 'A' (65) to 'a' (97). Bytes of 128 and up must match exactly, so
// accented letters in different case stay different.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::optional<uint32_t> find_sheet_index_ci(const std::vector<SheetModel>& sheets,
                                            std::string_view name) {
  std::string wanted = unicode::to_lower(name);
  for (size_t i = 0; i < sheets.size(); ++i) {
    const std::string& candidate = sheets[i].name;
    // The byte comparison spares a lowered copy of each ASCII name; if either side has other
    // characters, both are compared in Unicode lower case. The first match wins.
    bool equal = unicode::is_ascii(candidate) && unicode::is_ascii(wanted)
                     ? eq_ignore_ascii_case(candidate, wanted)
                     : unicode::to_lower(candidate) == wanted;
    if (equal) return static_cast<uint32_t>(i);
  }
  return std::nullopt;
}

// Two passes let a name local to the sheet win over a workbook-wide one even when it comes later
// in the list. The result points into `names`, so changing that vector can leave it dangling.
const DefinedName* find_defined_name(const std::vector<DefinedName>& names, uint32_t sheet,
                                     std::string_view name) {
  for (const DefinedName& entry : names) {
    if (entry.local_sheet == sheet && eq_ignore_ascii_case(entry.name, name)) return &entry;
  }
  for (const DefinedName& entry : names) {
    if (!entry.local_sheet && eq_ignore_ascii_case(entry.name, name)) return &entry;
  }
  return nullptr;
}

const WorkbookTable* find_table(const std::vector<WorkbookTable>& tables, std::string_view name) {
  for (const WorkbookTable& table : tables) {
    if (eq_ignore_ascii_case(table.name, name)) return &table;
  }
  return nullptr;
}

// Yields the stored cells of the rectangle row by row, one a call, skipping positions with no
// entry. `iter.next` is the smallest key still wanted and carries the progress between calls; the
// map position is local, so each call that gets past the end check starts with a new search.
std::optional<CellRangeItem> cell_range_iter_next(CellRangeIter& iter) {
  const CellKey last{iter.range.end.row, iter.range.end.col};
  const uint32_t c0 = iter.range.start.col;
  const uint32_t c1 = iter.range.end.col;
  // Cells a search landed on outside the rectangle's columns (the rest of a
  // row, the start of the next) are stepped over to the next place sought
  // while they are few, rather than searched past again from the top.
  constexpr int kSteps = 32;
  CellMap::const_iterator found;
  bool landed = false;
  while (iter.active) {
    if (last < iter.next) return std::nullopt;
    if (landed) {
      for (int step = 0; step < kSteps && found != iter.cells->end() && found->first < iter.next; ++step) ++found;
      // The position is kept only if the walk reached the wanted key, went past it or hit the end;
      // otherwise the search below runs again.
      landed = found == iter.cells->end() || !(found->first < iter.next);
    }
    if (!landed) {
      ++iter.probes;
      found = iter.cells->lower_bound(iter.next);
      landed = true;
    }
    if (found == iter.cells->end() || last < found->first) {
      iter.active = false;
      return std::nullopt;
    }
    const CellKey key = found->first;
    // For columns 1 to 2, landing on row 5, column 0 moves the target to row 5, column 1; landing
    // on row 5, column 7 moves it to row 6, column 1.
    if (key.col < c0) {
      iter.next = CellKey{key.row, c0};
      continue;
    }
    if (key.col > c1) {
      if (key.row < last.row) {
        iter.next = CellKey{key.row + 1, c0};
        continue;
      }
      iter.active = false;
      return std::nullopt;
    }
    // The target moves past this cell before it is returned, or the next call would yield it
    // again. Each increment happens only below the range's end, so it cannot wrap.
    if (key.col < c1) {
      iter.next = CellKey{key.row, key.col + 1};
    } else if (key.row < last.row) {
      iter.next = CellKey{key.row + 1, c0};
    } else {
      iter.active = false;
    }
    return CellRangeItem{CellRef{key.row, key.col, false, false}, &found->second};
  }
  return std::nullopt;
}

// Compares part and anchor, not the drawing and anchor index that chart_frame_key joins.
bool chart_frame_matches(const SheetChart& chart, std::string_view part,
                         const ChartAnchor& anchor) {
  return chart.part == part && chart.anchor == anchor;
}

// A row's format takes precedence over a column's. Runs include both ends, so one from 2 to 4
// covers columns 2, 3 and 4; where runs overlap, the first listed wins.
std::optional<uint32_t> line_style(const SheetModel& sheet, uint32_t row, uint32_t col) {
  if (const auto found = sheet.row_styles.find(row); found != sheet.row_styles.end()) return found->second;
  for (const ColumnStyle& run : sheet.column_styles) {
    if (run.first <= col && col <= run.last) return run.xf;
  }
  return std::nullopt;
}

}  // namespace cmx::model
