// The cells a budget stopped move with a structural edit and come back with
// its undo: a guard edited afterwards still shows "#NUM!" and is listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "session/range_ops.h"
#include "session/recalc_requests.h"
#include "session/set_cells.h"
#include "session/undo_redo.h"
#include "session_test_util.h"

namespace cmx::session {
namespace {

// B counts each of kRows keys in a range too wide for the index (80
// columns), read cell by cell: kRows × 1,360 cells, past one formula's budget.
constexpr uint32_t kRows = 1100;

// Sheet1: A1:A1100 numbers, B1 the heavy count, C1 = IFERROR(B1,D1), D1 = 0,
// CF1 = 1.
std::string heavy_package() {
  std::string rows;
  for (uint32_t r = 1; r <= kRows; ++r) {
    const std::string n = std::to_string(r);
    rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + std::to_string(r % 13) + "</v></c>";
    if (r == 1) {
      rows += "<c r=\"B1\"><f>SUMPRODUCT(COUNTIF(E1:CF17,A1:A1100))</f><v>5</v></c>"
              "<c r=\"C1\"><f>IFERROR(B1,D1)</f><v>7</v></c><c r=\"D1\"><v>0</v></c>"
              "<c r=\"CF1\"><v>1</v></c>";
    }
    rows += "</row>";
  }
  testing::Package pkg = testing::named_sheets({"Sheet1"});
  pkg.set("xl/worksheets/sheet1.xml", "<worksheet xmlns=\"" + std::string(reader::testing::kMainNs) +
                                          "\"><sheetData>" + rows + "</sheetData></worksheet>");
  return testing::zip(pkg);
}

bool shows_num(const WorkbookSession& s, uint32_t row, uint32_t col) {
  const auto it = s.model.sheets[0].cells.find(model::CellKey{row, col});
  return it != s.model.sheets[0].cells.end() &&
         it->second.value == model::CellValue::error(model::CellErrorCode::Num);
}

bool listed(const EditReport& report, uint32_t row, uint32_t col) {
  return std::any_of(report.limited.begin(), report.limited.end(), [&](const model::CellAddress& a) {
    return a.sheet == 0 && a.cell.row == row && a.cell.col == col;
  });
}

TEST(LimitedCells, FollowAStructuralEditAndItsUndo) {
  auto s = testing::open_session(heavy_package());
  recalculate_workbook(*s, std::nullopt);
  ASSERT_TRUE(shows_num(*s, 0, 1) && shows_num(*s, 0, 2));
  ASSERT_TRUE(apply_range_operation(*s, {ops::InsertRows{0, 0, 2}}, std::nullopt));
  // The guard now in row 3 reads the stopped cell beside it.
  auto moved = set_cell(*s, 0, model::CellRef{2, 3}, "3", std::nullopt);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(shows_num(*s, 2, 2) && listed(*moved, 2, 2));
  ASSERT_TRUE(undo_redo(*s, UndoDirection::Undo, std::nullopt));
  ASSERT_TRUE(undo_redo(*s, UndoDirection::Undo, std::nullopt));
  auto back = set_cell(*s, 0, model::CellRef{0, 3}, "4", std::nullopt);
  ASSERT_TRUE(back);
  EXPECT_TRUE(shows_num(*s, 0, 2) && listed(*back, 0, 2));
  // Row 3 holds no formula now: an edit there is plain.
  auto plain = set_cell(*s, 0, model::CellRef{2, 3}, "5", std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->limited.empty());
}

}  // namespace
}  // namespace cmx::session
