// A journal of a recalculation's stores takes back every value, spilled
// cell and array range the run wrote, and only the model it was opened on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formula/graph/engine_state.h"
#include "formula/recalc/recalc.h"
#include "model/sheet_cells.h"
#include "model/store_journal.h"

namespace cmx::formula {
namespace {
namespace journal_test {

using model::CellValue;

// Each case recalculates a small one-sheet workbook and compares its cells and array ranges with a
// copy taken between the edit and the run. sample() fills the sheet through put_cell(), and the
// edits change it through put_cell() or erase(). None of these touch the engine, so the test
// itself must report every edited cell to the graph. The journal is opened after the copy and
// before the run, because that copy is the state take_back() has to restore. A second test runs
// another model while a journal is open on the first.
model::CellRef at_a1(std::string_view a1) { return model::parse_cell_ref(a1).value(); }

// With array set, the cell gets a range covering only itself. Without it, put_cell() leaves an
// entry already in array_ranges alone, as when the blocking edit writes SEQUENCE(5) over C1.
void put_cell(model::WorkbookModel& model, std::string_view a1, CellValue value, std::string_view formula = {},
         bool array = false) {
  const model::CellRef r = at_a1(a1);
  model::set_sheet_cell(model.sheets[0], r.row, r.col,
                        model::SheetCell{std::move(value), formula.empty() ? OptionalSharedString()
                                                                           : OptionalSharedString(SharedString(formula)),
                                         {}});
  if (array) model.sheets[0].array_ranges.insert_or_assign({r.row, r.col}, model::CellRange{r, r});
}

void erase(model::WorkbookModel& model, std::string_view a1) {
  const model::CellRef r = at_a1(a1);
  model.sheets[0].cells.erase(model::CellKey{r.row, r.col});
}

// A1:A3 numbers; B1 sums them; C1 spills SEQUENCE(A1); E1 spills
// SEQUENCE(3) into E3's text unless it is cleared; F1 cycles with F2.
model::WorkbookModel sample() {
  model::WorkbookModel model;
  model.sheets.emplace_back();
  model.sheets.back().name = "Sheet1";
  for (int i = 1; i <= 3; ++i) put_cell(model, "A" + std::to_string(i), CellValue::number(i));
  put_cell(model, "B1", {}, "SUM(A1:A3)");
  put_cell(model, "C1", {}, "SEQUENCE(A1)", true);
  put_cell(model, "E1", {}, "SEQUENCE(3)", true);
  put_cell(model, "E3", CellValue::text("block"));
  put_cell(model, "F1", {}, "F2+A2");
  put_cell(model, "F2", {}, "F1+1");
  // Results are stored before the model is handed out, so an edit starts from computed values and
  // existing spills, not from formulas with empty values.
  recalculate_all(model, std::nullopt);
  return model;
}

struct JournalEdit {
  const char* name;
  void (*apply)(model::WorkbookModel&);
  // Must name every cell that apply changes: the graph updates and the run after the edit learn of
  // changes only from this list. The blocking edit writes two cells and so lists C1 and C4.
  std::vector<std::string_view> edited;
};

TEST(StoreJournal, TakesBackWhatARecalculationStored) {
  const JournalEdit edits[] = {
      {"a sum's input", [](model::WorkbookModel& m) { put_cell(m, "A2", CellValue::number(20)); }, {"A2"}},
      {"a spill grows", [](model::WorkbookModel& m) { put_cell(m, "A1", CellValue::number(4)); }, {"A1"}},
      {"a spill shrinks", [](model::WorkbookModel& m) { put_cell(m, "A1", CellValue::number(0)); }, {"A1"}},
      {"a spill unblocked", [](model::WorkbookModel& m) { erase(m, "E3"); }, {"E3"}},
      {"a spill blocked", [](model::WorkbookModel& m) { put_cell(m, "C1", {}, "SEQUENCE(5)"); put_cell(m, "C4", CellValue::text("x")); },
       {"C1", "C4"}},
      {"a cycle broken", [](model::WorkbookModel& m) { put_cell(m, "F2", CellValue::number(1)); }, {"F2"}},
  };
  for (const JournalEdit& edit : edits) {
    SCOPED_TRACE(edit.name);
    for (const bool whole : {false, true}) {
      SCOPED_TRACE(whole ? "every formula" : "after the edit");
      model::WorkbookModel model = sample();
      auto engine = rebuild_graph(model);
      recalculate_every_formula(model, *engine, std::nullopt);
      edit.apply(model);
      // Taken after the edit, so taking back undoes the run but not the edit: in the first case A2
      // stays 20 while B1 returns from 24 to 6.
      const model::WorkbookModel staged = model;
      std::vector<model::CellAddress> edited;
      for (std::string_view a1 : edit.edited) {
        edited.push_back(model::CellAddress{0, at_a1(a1)});
        // Stays null for an erased cell such as E3. The graph is then told that there is no
        // formula, the same as for a cell holding a plain value.
        const model::SheetCell* cell = nullptr;
        const auto found = model.sheets[0].cells.find(model::CellKey{at_a1(a1).row, at_a1(a1).col});
        if (found != model.sheets[0].cells.end()) cell = &found->second;
        update_graph_cell(*engine, 0, at_a1(a1).row, at_a1(a1).col,
                          cell && cell->formula ? std::optional<std::string_view>(cell->formula->view()) : std::nullopt);
      }
      model::StoreJournal journal(model.sheets);
      const RecalcResult run = whole ? recalculate_every_formula(model, *engine, std::nullopt)
                                     : recalculate_after_edit(model, *engine, edited, std::nullopt);
      ASSERT_FALSE(run.changed.empty());
      // The run must have altered something, or the equality after take_back() would hold without
      // anything having been taken back.
      ASSERT_FALSE(model.sheets[0].cells == staged.sheets[0].cells &&
                   model.sheets[0].array_ranges == staged.sheets[0].array_ranges);
      for (const model::CellAddress& at : run.changed) {
        const std::vector<model::CellAddress> kept = journal.cells();
        // The search needs the journal's cells sorted by address_less. The check goes one way
        // only: the journal may keep more cells than the run reports as changed.
        EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), at, model::address_less))
            << model::format_cell_ref(at.cell);
      }
      journal.take_back();
      EXPECT_TRUE(model.sheets[0].cells == staged.sheets[0].cells);
      EXPECT_TRUE(model.sheets[0].array_ranges == staged.sheets[0].array_ranges);
      EXPECT_TRUE(journal.cells().empty());
    }
  }
}

TEST(StoreJournal, KeepsOnlyItsOwnModel) {
  model::WorkbookModel mine = sample();
  model::WorkbookModel other = sample();
  const model::WorkbookModel before = other;
  {
    // Nothing writes to mine while this journal is open, so an entry could come only from the run
    // on other.
    model::StoreJournal journal(mine.sheets);
    // Raising A1 from 1 to 3 gives that run real stores to make: B1 goes from 6 to 8 and C1 asks
    // for three rows.
    put_cell(other, "A1", CellValue::number(3));
    recalculate_all(other, std::nullopt);
    EXPECT_TRUE(journal.cells().empty());
    journal.take_back();
  }
  EXPECT_FALSE(other.sheets[0].cells == before.sheets[0].cells);
}

}  // namespace journal_test
}  // namespace
}  // namespace cmx::formula
