// The recalculation view read through a finger over the sheets: every read
// answers as the model does, wherever the formula stands and whatever was
// read or stored before, and still notes reads of pending cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "formula/recalc/cell_eval.h"
#include "formula/recalc/recalc_view.h"
#include "model/address.h"
#include "model/cell_source.h"
#include "model/sheet_cells.h"

namespace cmx::formula {
namespace recalc_view_test {

using model::CellValue;

CellKey at(uint32_t sheet, std::string_view a1) {
  const auto r = model::parse_cell_ref(a1);
  EXPECT_TRUE(r.has_value()) << a1;
  return CellKey{sheet, r->row, r->col};
}

model::CellRef ref_of(const CellKey& k) { return model::CellRef{k.row, k.col, false, false}; }

TEST(RecalcViewFinger, ReadsAnswerAsTheModelWhereverTheFormulaStands) {
  model::WorkbookModel book;
  book.sheets.resize(2);
  // Two sheets of a few rows of values, with gaps, so reads land on stored
  // cells, absent ones between them and past the last.
  std::mt19937 rng(11);
  for (uint32_t s = 0; s < 2; ++s) {
    for (uint32_t row = 0; row < 60; ++row) {
      for (uint32_t col = 0; col < 9; ++col) {
        if (rng() % 4 == 0) continue;
        model::set_sheet_cell(book.sheets[s], row, col,
                              model::SheetCell{CellValue::number(s * 1000 + row * 10 + col), {}, {}});
      }
    }
  }
  const std::vector<CellKey> pending_keys{at(0, "C7"), at(0, "H40"), at(1, "B3")};
  const PendingCells pending(pending_keys);
  const PendingCells none({});
  model::CellFinger finger(book.sheets);
  // Formulas evaluated one after another, each at its own cell (home),
  // reading cells of its row, of rows far away, of the other sheet and of a
  // sheet that does not exist; now and then a store through the finger adds
  // a cell, as a pending formula's first value does.
  for (int round = 0; round < 400; ++round) {
    const CellKey home{static_cast<uint32_t>(rng() % 2), static_cast<uint32_t>(rng() % 62),
                       static_cast<uint32_t>(rng() % 10)};
    const bool with_pending = round % 3 != 0;
    RecalcView view(book, with_pending ? pending : none, &finger, home);
    bool read_pending = false;
    for (int read = 0; read < 6; ++read) {
      CellKey k;
      switch (rng() % 4) {
        case 0:
        case 1:
          k = CellKey{home.sheet, home.row, static_cast<uint32_t>(rng() % 10)};
          break;
        case 2:
          k = CellKey{static_cast<uint32_t>(rng() % 2), static_cast<uint32_t>(rng() % 64),
                      static_cast<uint32_t>(rng() % 10)};
          break;
        default:
          k = CellKey{static_cast<uint32_t>(rng() % 4), home.row, static_cast<uint32_t>(rng() % 10)};
          break;
      }
      if (rng() % 8 == 0) k = rng() % 2 ? at(0, "C7") : at(1, "B3");
      read_pending = read_pending || (with_pending && std::find(pending_keys.begin(), pending_keys.end(), k) != pending_keys.end());
      const CellValue& want = model::model_peek_cell_value(book, k.sheet, ref_of(k));
      EXPECT_EQ(view.peek_cell_value(k.sheet, ref_of(k)), want) << round;
      EXPECT_EQ(view.cell_value(k.sheet, ref_of(k)), want) << round;
    }
    EXPECT_EQ(view.read_pending(), read_pending) << round;
    if (rng() % 5 == 0) {
      const CellKey stored{home.sheet, home.row, home.col};
      const CellValue value = CellValue::number(-1.0 - round);
      store_cell_value(book.sheets, stored, value, finger);
      EXPECT_EQ(model::model_peek_cell_value(book, stored.sheet, ref_of(stored)), value);
    }
  }
}

}  // namespace recalc_view_test
}  // namespace cmx::formula
