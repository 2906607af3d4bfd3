// Moving cells and array anchors for row and column insertions and deletions.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "model/cell_moves.h"

namespace cmx::model {
namespace cell_moves_test {

// Checks what a row or column insertion or deletion does to a sheet's cells and to the ranges of
// its array formulas. Small helpers build a sheet from A1 names and numbers and turn the result
// back into text, so that a case reads as cells before, an edit, and cells after. The shift
// changes the sheet in place and returns the cells that were deleted or pushed off the grid. Fixed
// tables cover the edges, one test undoes a deletion, and random edits are compared with a simple
// model that moves one key at a time.
SheetCell number_cell(double value) { return SheetCell{CellValue::number(value), std::nullopt, std::nullopt}; }

// Any $ in the text is lost, since the key is built from the row and column alone.
CellKey at(const char* a1) {
  CellRef ref = parse_cell_ref(a1).value();
  return CellKey{ref.row, ref.col};
}

std::string a1(CellKey key) { return format_cell_ref(CellRef{key.row, key.col, false, false}); }

// The cells as "A1=1" texts in map order, numbers as their value.
std::vector<std::string> listing(const CellMap& cells) {
  // The texts follow the map's order, by row and then by column, so B1 comes before A2 and
  // expected lists have to be written that way. Values are cut to int, so cases should use whole
  // numbers.
  std::vector<std::string> out;
  for (const auto& [key, cell] : cells) out.push_back(a1(key) + "=" + std::to_string(int(cell.value.as_number())));
  return out;
}

SheetModel sheet_with(const std::vector<std::pair<CellKey, double>>& cells) {
  SheetModel sheet;
  // Cells may be given in any order, and a key given twice keeps its last value.
  for (const auto& [key, value] : cells) sheet.cells.insert_or_assign(key, number_cell(value));
  return sheet;
}

// Indices are zero-based, so kLastRow is printed as row 1048576 and kLastCol as XFD.
constexpr uint32_t kLastRow = MAX_ROWS - 1;
constexpr uint32_t kLastCol = MAX_COLS - 1;

TEST(ShiftCellsForStructuralOp, Table) {
  struct Case {
    const char* name;
    std::vector<std::pair<CellKey, double>> before;
    // Holds the kind, the zero-based first line and the count. {InsertRows, 3, 2} opens two rows
    // above row 4, so A4 moves to A6 and B10 to B12, while A1 stays.
    StructuralShift shift;
    std::vector<std::string> after;
    // Names are those from before the edit. When a column is inserted at XFC, the old XFD1 is
    // removed and the old XFC1 takes its name, so XFD1 appears both here and in the cells after.
    std::vector<std::string> removed;
  };
  // Counts of UINT32_MAX guard the end of the deleted band: from row index 2, a 32-bit sum of
  // start and count would wrap to 1, and A5 would seem to lie outside the band.
  const Case cases[] = {
      // main paths
      {"insert rows inside", {{at("A1"), 1}, {at("A4"), 2}, {at("B10"), 3}}, {StructuralKind::InsertRows, 3, 2},
       {"A1=1", "A6=2", "B12=3"}, {}},
      {"delete rows band", {{at("A2"), 1}, {at("A4"), 2}, {at("A7"), 3}}, {StructuralKind::DeleteRows, 2, 3},
       {"A2=1", "A4=3"}, {"A4"}},
      {"delete columns B:C",
       {{at("A1"), 1}, {at("B1"), 2}, {at("D1"), 3}, {at("A2"), 4}, {at("C2"), 5}, {at("E2"), 6}},
       {StructuralKind::DeleteColumns, 1, 2},
       {"A1=1", "B1=3", "A2=4", "C2=6"}, {"B1", "C2"}},
      {"insert columns interleaving rows", {{at("A1"), 1}, {at("C1"), 2}, {at("A2"), 3}, {at("B2"), 4}},
       {StructuralKind::InsertColumns, 1, 3}, {"A1=1", "F1=2", "A2=3", "E2=4"}, {}},
      // edges of the grid
      {"insert rows pushes the last rows off",
       {{at("A1"), 1}, {CellKey{kLastRow - 1, 0}, 2}, {CellKey{kLastRow, 3}, 3}},
       {StructuralKind::InsertRows, 0, 5}, {"A6=1"}, {"A1048575", "D1048576"}},
      {"insert rows at the last row", {{CellKey{kLastRow, 0}, 1}, {at("A2"), 2}},
       {StructuralKind::InsertRows, kLastRow, 1}, {"A2=2"}, {"A1048576"}},
      {"insert one row keeps row 1048575", {{CellKey{kLastRow - 1, 0}, 1}},
       {StructuralKind::InsertRows, 0, 1}, {"A1048576=1"}, {}},
      {"insert columns pushes XFD off", {{CellKey{0, kLastCol}, 1}, {CellKey{0, kLastCol - 1}, 2}},
       {StructuralKind::InsertColumns, kLastCol - 1, 1}, {"XFD1=2"}, {"XFD1"}},
      {"insert columns at A", {{at("A1"), 1}, {at("A2"), 2}}, {StructuralKind::InsertColumns, 0, 2},
       {"C1=1", "C2=2"}, {}},
      {"delete the last row", {{CellKey{kLastRow, 0}, 1}, {at("A1"), 2}}, {StructuralKind::DeleteRows, kLastRow, 1},
       {"A1=2"}, {"A1048576"}},
      {"delete a band reaching past the grid", {{at("A1"), 1}, {at("A5"), 2}},
       {StructuralKind::DeleteRows, 2, UINT32_MAX}, {"A1=1"}, {"A5"}},
      {"delete columns with saturating end", {{at("A1"), 1}, {at("Z1"), 2}},
       {StructuralKind::DeleteColumns, UINT32_MAX, UINT32_MAX}, {"A1=1", "Z1=2"}, {}},
      {"delete row 1", {{at("A1"), 1}, {at("B2"), 2}, {at("C3"), 3}}, {StructuralKind::DeleteRows, 0, 1},
       {"B1=2", "C2=3"}, {"A1"}},
      // nothing to do
      {"count 0", {{at("A1"), 1}, {at("B2"), 2}}, {StructuralKind::InsertRows, 0, 0}, {"A1=1", "B2=2"}, {}},
      {"insert below every cell", {{at("A1"), 1}, {at("B2"), 2}}, {StructuralKind::InsertRows, 9, 4},
       {"A1=1", "B2=2"}, {}},
      {"delete right of every cell", {{at("A1"), 1}, {at("B2"), 2}}, {StructuralKind::DeleteColumns, 5, 4},
       {"A1=1", "B2=2"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SheetModel sheet = sheet_with(c.before);
    auto removed = shift_cells_for_structural_op(sheet, c.shift);
    EXPECT_EQ(listing(sheet.cells), c.after);
    std::vector<std::string> removed_names;
    for (const auto& [ref, cell] : removed) {
      // Returned references carry no $ flags, so their names are plain A1 texts.
      EXPECT_FALSE(ref.abs_row || ref.abs_col);
      removed_names.push_back(format_cell_ref(ref));
    }
    // Comparing whole lists also fixes the order of the removed cells, which is the map order they
    // had before the edit.
    EXPECT_EQ(removed_names, c.removed);
  }
}

TEST(ShiftCellsForStructuralOp, EmptyRecordsAreDroppedNotReturned) {
  struct Case {
    const char* name;
    StructuralShift shift;
  };
  // Deleting rows 1 to 3 takes B3 out, so the one real cell is found among the removed ones; the
  // other edits leave it in the sheet. The case with count 0 shows that empty records go even when
  // nothing moves.
  const Case cases[] = {
      {"insert rows", {StructuralKind::InsertRows, 0, 2}},
      {"delete rows", {StructuralKind::DeleteRows, 0, 3}},
      {"insert columns", {StructuralKind::InsertColumns, 0, 1}},
      {"delete columns", {StructuralKind::DeleteColumns, 0, 1}},
      {"count 0 columns", {StructuralKind::InsertColumns, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SheetModel sheet = sheet_with({{at("B3"), 7}});
    sheet.cells.insert_or_assign(at("A1"), SheetCell{});
    sheet.cells.insert_or_assign(at("C5"), SheetCell{});
    auto removed = shift_cells_for_structural_op(sheet, c.shift);
    for (const auto& [ref, cell] : removed) EXPECT_FALSE(is_empty_record(cell)) << format_cell_ref(ref);
    for (const auto& [key, cell] : sheet.cells) EXPECT_FALSE(is_empty_record(cell)) << a1(key);
    // Two of the three records are empty, so exactly one may remain, either in the sheet or among
    // the removed cells.
    EXPECT_EQ(sheet.cells.size() + removed.size(), 1u);
  }
}

TEST(ShiftCellsForStructuralOp, ArrayRangesMoveWithTheirAnchor) {
  struct Case {
    const char* name;
    CellKey anchor;
    CellRange range;
    StructuralShift shift;
    // Empty when the edit deletes the anchor itself, in which case the whole range goes with it.
    std::optional<CellKey> new_anchor;
    std::string new_range;
  };
  auto range = [](const char* text) { return parse_range(text).value(); };
  // Both ends move like cells, with two exceptions. An end inside a deleted band falls back to the
  // line before it: B2:C5 without rows 4 to 7 becomes B2:C3. An end pushed past the grid is
  // clamped to its last line, so columns 16380 to 16383 moved by 2 become XFC1:XFD1. A range whose
  // corners are inverted counts as its anchor cell alone.
  const Case cases[] = {
      {"rows above", at("B2"), range("B2:C5"), {StructuralKind::InsertRows, 0, 3}, at("B5"), "B5:C8"},
      // The area moves with its cells: lines inserted or deleted inside it grow or shrink it, so that a value
      // moved in from below is never taken for one of its results.
      {"rows inside grow it", at("B2"), range("B2:C5"), {StructuralKind::InsertRows, 3, 2}, at("B2"), "B2:C7"},
      {"rows after it leave it", at("B2"), range("B2:C5"), {StructuralKind::InsertRows, 5, 2}, at("B2"), "B2:C5"},
      {"rows deleted inside shrink it", at("B2"), range("B2:C5"), {StructuralKind::DeleteRows, 2, 1}, at("B2"),
       "B2:C4"},
      {"rows deleted through its end", at("B2"), range("B2:C5"), {StructuralKind::DeleteRows, 3, 4}, at("B2"),
       "B2:C3"},
      {"columns inside grow it", at("B2"), range("B2:C5"), {StructuralKind::InsertColumns, 2, 1}, at("B2"), "B2:D5"},
      {"columns deleted inside shrink it", at("B2"), range("B2:D5"), {StructuralKind::DeleteColumns, 2, 1}, at("B2"),
       "B2:C5"},
      {"end clamped", CellKey{1048500, 0}, CellRange{{1048500, 0}, {1048599, 0}}, {StructuralKind::InsertRows, 0, 10},
       CellKey{1048510, 0}, "A1048511:A1048576"},
      {"columns clamped", CellKey{0, 16380}, CellRange{{0, 16380}, {0, 16383}}, {StructuralKind::InsertColumns, 0, 2},
       CellKey{0, 16382}, "XFC1:XFD1"},
      {"anchor deleted", at("B2"), range("B2:C5"), {StructuralKind::DeleteRows, 1, 1}, std::nullopt, ""},
      {"inverted range is one cell", at("C3"), CellRange{{5, 5}, {1, 1}}, {StructuralKind::DeleteColumns, 0, 1},
       at("B3"), "B3"},
      {"one cell into the next 64 rows", at("D64"), range("D64"), {StructuralKind::InsertRows, 0, 1}, at("D65"), "D65"},
      {"one cell far right", CellKey{70000, 16383}, range("XFD70001"), {StructuralKind::DeleteRows, 5, 2},
       CellKey{69998, 16383}, "XFD69999"},
      {"one cell deleted", at("D64"), range("D64"), {StructuralKind::DeleteRows, 63, 1}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SheetModel sheet;
    sheet.array_ranges.emplace(c.anchor, c.range);
    // The file's ranges, one-cell ones kept apart, move the same way.
    sheet.stored_array_ranges.insert_or_assign(c.anchor, c.range);
    (void)shift_cells_for_structural_op(sheet, c.shift);
    // With the anchor gone there is no new key to look up, so the case ends before the optional is
    // read.
    if (!c.new_anchor) {
      EXPECT_TRUE(sheet.array_ranges.empty());
      EXPECT_TRUE(sheet.stored_array_ranges.empty());
      continue;
    }
    // A fatal check, because the lines below read the first entry and would have none to read in
    // an empty map.
    ASSERT_EQ(sheet.array_ranges.size(), 1u);
    EXPECT_EQ(a1(sheet.array_ranges.begin()->first), a1(*c.new_anchor));
    EXPECT_EQ(format_range(sheet.array_ranges.begin()->second), c.new_range);
    // Lookup by key is tested apart from iteration, and in both containers, since each has to
    // answer under the new anchor.
    for (const std::optional<CellRange>& found :
         {sheet.array_ranges.range_of(*c.new_anchor), sheet.stored_array_ranges.find(*c.new_anchor)}) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(format_range(*found), c.new_range);
    }
    // A moved range must not answer under its old key as well. When the anchor stays where it was,
    // the old key is the right one, so the check is skipped.
    if (c.anchor != *c.new_anchor) {
      EXPECT_FALSE(sheet.array_ranges.range_of(c.anchor).has_value());
      EXPECT_FALSE(sheet.stored_array_ranges.find(c.anchor).has_value());
    }
  }
}

// An area a deletion cut into is handed back whole, for its undo to put back
// however its result filled it since; one the deletion only moved is not.
TEST(ShiftCellsForStructuralOp, AreasCutIntoAreTakenWhole) {
  auto range = [](const char* text) { return parse_range(text).value(); };
  SheetModel sheet;
  sheet.array_ranges.emplace(at("B2"), range("B2:B5"));
  sheet.array_ranges.emplace(at("D8"), range("D8:D9"));
  // Rows 3 and 4 go. B2:B5 loses two of its rows and is recorded, while D8:D9 lies below the band
  // and merely moves up to D6:D7.
  TakenArrays taken;
  (void)shift_cells_for_structural_op(sheet, {StructuralKind::DeleteRows, 2, 2}, &taken);
  ASSERT_EQ(taken.ranges.size(), 1u);
  EXPECT_EQ(a1(taken.ranges[0].first), "B2");
  // The recorded range has its extent from before the deletion, not the shortened B2:B3.
  EXPECT_EQ(format_range(taken.ranges[0].second), "B2:B5");
  (void)shift_cells_for_structural_op(sheet, {StructuralKind::InsertRows, 2, 2});
  // The rows must be opened again first, because the recorded ranges use positions from before the
  // deletion.
  put_back_arrays(sheet, taken);
  EXPECT_EQ(format_range(*sheet.array_ranges.range_of(at("B2"))), "B2:B5");
  // This range was not recorded, so the insertion alone has to bring it back from D6:D7.
  EXPECT_EQ(format_range(*sheet.array_ranges.range_of(at("D8"))), "D8:D9");
}

// Random sheets and edits against a model that moves every key on its own.
TEST(ShiftCellsForStructuralOp, MatchesKeyByKeyModel) {
  std::mt19937 rng(18);
  const StructuralKind kinds[] = {StructuralKind::InsertRows, StructuralKind::DeleteRows,
                                  StructuralKind::InsertColumns, StructuralKind::DeleteColumns};
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    // Keys near both ends of the grid so that pushes past the edge happen.
    auto coord = [&](uint32_t limit) {
      // Gives 0 to 11 or the last twelve indices below the limit, so keys crowd both ends and
      // often collide with the edited lines.
      uint32_t v = rng() % 12;
      return rng() % 2 ? v : limit - 1 - v;
    };
    SheetModel sheet;
    std::map<CellKey, double> expected_cells;
    const int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      const CellKey key{coord(MAX_ROWS), coord(MAX_COLS)};
      // A key drawn twice keeps the later number, so the sheet may hold fewer than n cells.
      // Numbers are unique among the stored cells, which lets the final comparison notice two
      // cells that changed places.
      sheet.cells.insert_or_assign(key, number_cell(i));
    }
    // The position's limit is drawn apart from the kind. A column edit may therefore start beyond
    // the last column and change nothing, and a row edit may start near row 16384, between the two
    // groups of keys. Counts run from 0 to 13.
    const StructuralShift shift{kinds[rng() % 4], coord(rng() % 2 ? MAX_ROWS : MAX_COLS),
                                  static_cast<uint32_t>(rng() % 14)};
    std::vector<std::string> expected_removed;
    // The expectation has to be worked out before the shift, which changes this same map. Walking
    // it in order also puts the removed names in the order the result is compared with.
    for (const auto& [key, cell] : sheet.cells) {
      const bool rows = shift.kind == StructuralKind::InsertRows || shift.kind == StructuralKind::DeleteRows;
      // Signed 64-bit values keep the sums below from wrapping and let a difference go below zero.
      const int64_t index = rows ? key.row : key.col;
      const int64_t limit = rows ? MAX_ROWS : MAX_COLS;
      int64_t moved = index;
      bool gone = false;
      if (index >= shift.at) {
        if (shift.kind == StructuralKind::InsertRows || shift.kind == StructuralKind::InsertColumns) {
          moved = index + shift.count;
          // The limit itself is already off the grid: column 16380 moved by 4 gives 16384 and is
          // gone, while moved by 3 it becomes the last column.
          gone = moved >= limit;
        } else {
          gone = index < int64_t{shift.at} + shift.count;
          // This may be negative for a deleted index, as with index 3 in a band of 5 starting at
          // 2, but the value is used only for cells that survive.
          moved = index - shift.count;
        }
      }
      if (gone) {
        expected_removed.push_back(a1(key));
        continue;
      }
      CellKey to = rows ? CellKey{uint32_t(moved), key.col} : CellKey{key.row, uint32_t(moved)};
      // Two survivors cannot land on one key: those past the edit all move by the same count, and
      // a deletion first clears the lines they move into.
      expected_cells[to] = cell.value.as_number();
    }
    auto removed = shift_cells_for_structural_op(sheet, shift);
    std::vector<std::string> removed_names;
    for (const auto& [ref, cell] : removed) removed_names.push_back(format_cell_ref(ref));
    EXPECT_EQ(removed_names, expected_removed);
    std::map<CellKey, double> got;
    // Copied into an ordered map of plain numbers so that positions and values are compared in one
    // step.
    for (const auto& [key, cell] : sheet.cells) got[key] = cell.value.as_number();
    EXPECT_EQ(got, expected_cells);
  }
}

}  // namespace cell_moves_test
}  // namespace cmx::model
