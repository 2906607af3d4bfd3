// Cached views, the model slot, the source record's line moves, and
// recalculation requests.
#include <gtest/gtest.h>

#include "session/open.h"
#include "session/recalc_requests.h"
#include "session/views.h"
#include "session_test_util.h"

namespace cmx::session {
namespace views_test {

using testing::named_sheets;
using testing::Package;
using testing::zip;

// Opens small zipped packages as sessions, calls the session functions directly and checks the
// state they leave behind. The view tests keep one order: fill the cache, collect the touched
// cells' states, change the model by hand, then pass the same ops and states to the update. The
// source record tests hand over op lists and compare the resulting runs, origins and flags. The
// recalculation tests run the same workbook twice and watch revision and generation part ways. A
// test that needs a session opens its own, so nothing carries over between tests.
std::unique_ptr<WorkbookSession> open_basic(const Package& pkg = named_sheets({"One", "Two"})) {
  auto session = bootstrap_session(zip(pkg), true, std::nullopt);
  EXPECT_TRUE(session);
  return std::move(session.value());
}

// Looks into the slot without calling refresh_view_cache, which would fill it and hide whether an
// edit had dropped the view.
bool cached(WorkbookSession& session) {
  return session.view_cache.with([](std::optional<ViewCache>& slot) { return slot.has_value(); });
}

// Only builds the op; the model stays as it is until a test changes it. Indexes count from zero,
// so row 1 and column 1 mean B2, and a default SheetCell stands for clearing.
ops::WorkbookOp set_cell(uint32_t sheet, uint32_t row, uint32_t col, model::SheetCell cell) {
  return ops::SetCell{std::move(cell), {sheet, {row, col}}};
}

TEST(ViewExtent, Boundaries) {
  const model::GridMetrics metrics;
  // With no used range the sheet still gets a minimum size: the left edge of column 26 is the
  // width of columns 0 to 25, and the top of row 50 is the height of rows 0 to 49.
  const ViewExtent empty = compute_view_extent(std::nullopt, std::nullopt, metrics);
  EXPECT_FLOAT_EQ(empty.content_width, static_cast<float>(model::col_left_px(metrics, 26)));
  EXPECT_FLOAT_EQ(empty.content_height, static_cast<float>(model::row_top_px(metrics, 50)));
  // The range ends on the grid's last cell, so the expected edges are one past the last indexes,
  // 1048576 and 16384. Nothing is added beyond them, unlike the spare row an ordinary range gets.
  const ViewExtent last_row =
      compute_view_extent(model::CellRange{{0, 0}, {1048575, 16383}}, std::nullopt, metrics);
  EXPECT_FLOAT_EQ(last_row.content_height, static_cast<float>(model::row_top_px(metrics, 1048576)));
  EXPECT_FLOAT_EQ(last_row.content_width, static_cast<float>(model::col_left_px(metrics, 16384)));
  // Two rows and one column are frozen while the scrolled part starts at row 10, column 4. Scroll
  // is measured from the end of the frozen band, so vertically it covers rows 2 to 9. The used
  // range ends at row 1, yet the height reaches the top of row 12: the scrolled-to row 10 counts
  // as used, plus its own height and one spare row.
  const ViewExtent pane =
      compute_view_extent(model::CellRange{{0, 0}, {1, 1}}, model::FreezePane{2, 1, {10, 4}}, metrics);
  EXPECT_EQ(pane.frozen_rows, 2u);
  EXPECT_EQ(pane.frozen_cols, 1u);
  EXPECT_FLOAT_EQ(pane.scroll_x, static_cast<float>(model::col_left_px(metrics, 4) - model::col_left_px(metrics, 1)));
  EXPECT_FLOAT_EQ(pane.scroll_y, static_cast<float>(model::row_top_px(metrics, 10) - model::row_top_px(metrics, 2)));
  EXPECT_FLOAT_EQ(pane.content_height, static_cast<float>(model::row_top_px(metrics, 12)));
}

TEST(ViewCache, FillsOnceAndRefusesABadActiveSheet) {
  auto session = open_basic();
  auto view = refresh_view_cache(*session);
  ASSERT_TRUE(view);
  EXPECT_EQ(view.value().sheet_keys, (std::vector<std::string>{"sheet:0", "sheet:1"}));
  EXPECT_EQ(view.value().sheet_names, (std::vector<std::string>{"One", "Two"}));
  EXPECT_TRUE(cached(*session));
  // Emptying the slot first makes the next refresh a fresh fill, so the last check can show that a
  // refused fill stores nothing.
  clear_view_cache(*session);
  // Two sheets have indexes 0 and 1, which makes 2 the first index out of range.
  session->active_sheet = 2;
  auto refused = refresh_view_cache(*session);
  ASSERT_FALSE(refused);
  EXPECT_EQ(engine_error_display(refused.error()), "sheet 2 out of range");
  EXPECT_FALSE(cached(*session));
}

TEST(ViewCache, KeptOrDroppedByEdits) {
  model::StyleSheet styles;
  const model::SheetCell plain{model::CellValue::number(5), {}, {}};
  // Same value as plain, but with style index 0 in place of no style. The table expects that
  // difference alone to drop the cache.
  const model::SheetCell styled{model::CellValue::number(5), {}, 0u};
  struct Case {
    std::string_view name;
    std::vector<ops::WorkbookOp> ops;
    bool kept;
  };
  // An op drops the cache when it can change what the cached view was computed from, and sheet 0
  // is the one in view. Clearing B2 leaves the used range as it was, while clearing C3 may shrink
  // it, so only the second drops the view. G7 lies outside the range, but a new cell can widen it
  // in place.
  const Case cases[] = {
      {"value typed into an existing cell", {set_cell(0, 0, 0, plain)}, true},
      {"only the style changes", {set_cell(0, 0, 0, styled)}, false},
      {"a new cell with the default font", {set_cell(0, 6, 6, plain)}, true},
      {"clearing a cell inside the used range", {set_cell(0, 1, 1, {})}, true},
      {"clearing a cell on the used range's border", {set_cell(0, 2, 2, {})}, false},
      {"a cell on another sheet", {set_cell(1, 0, 0, styled)}, true},
      {"a width on another sheet", {ops::SetColumnWidth{1, 0, 20.0}}, true},
      {"a width on the active sheet", {ops::SetColumnWidth{0, 0, 20.0}}, false},
      {"defined names", {ops::SetDefinedNames{}}, true},
      {"a merge on the active sheet", {ops::MergeCells{0, {{0, 0}, {0, 1}}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = open_basic();
    model::SheetModel& sheet = session->model.sheets[0];
    // Seeded before the fill so that the cached used range reaches C3, with B2 inside it and C3 on
    // its border.
    sheet.cells[{1, 1}] = plain;
    sheet.cells[{2, 2}] = plain;
    ASSERT_TRUE(refresh_view_cache(*session));
    // Has to run before the cells change, because the update compares the old states with the
    // model as it stands afterwards.
    const CellStyleStates before = collect_view_cell_states(*session, c.ops);
    // Only SetCell ops are carried out here. For widths, names and merges the model stays
    // untouched, and the update has to decide from the op itself.
    for (const ops::WorkbookOp& op : c.ops) {
      if (const auto* step = std::get_if<ops::SetCell>(&op)) {
        auto& cells = session->model.sheets[step->address.sheet].cells;
        const model::CellKey key{step->address.cell.row, step->address.cell.col};
        // A cleared cell is erased, not stored as a blank record, so it no longer counts among the
        // sheet's cells.
        if (model::is_empty_record(step->cell)) {
          cells.erase(key);
        } else {
          cells[key] = step->cell;
        }
      }
    }
    update_view_cache(*session, c.ops, before);
    EXPECT_EQ(cached(*session), c.kept);
  }
}

TEST(ViewCache, NewCellWidensTheUsedRange) {
  auto session = open_basic();
  ASSERT_TRUE(refresh_view_cache(*session));
  // Row 99 and column 3 are D100, far outside what the basic sheet needs for its first fill.
  const std::vector<ops::WorkbookOp> ops = {set_cell(0, 99, 3, {model::CellValue::number(1), {}, {}})};
  const CellStyleStates before = collect_view_cell_states(*session, ops);
  session->model.sheets[0].cells[{99, 3}] = {model::CellValue::number(1), {}, {}};
  update_view_cache(*session, ops, before);
  // Reads the range straight from the slot, before any refresh, so it shows what the update wrote
  // and not the outcome of a refill.
  const auto used = session->view_cache.with([](std::optional<ViewCache>& slot) { return slot->used_range; });
  ASSERT_TRUE(used);
  EXPECT_EQ(used->end.row, 99u);
  EXPECT_EQ(used->end.col, 3u);
  auto view = refresh_view_cache(*session);
  const model::GridMetrics metrics = model::compute_grid_metrics(session->model.sheets[0], session->model.styles);
  // Row 99 ends at the top of row 100, and one spare row brings the expected height to the top of
  // row 101.
  EXPECT_FLOAT_EQ(view.value().extent.content_height, static_cast<float>(model::row_top_px(metrics, 101)));
}

// Without a cached view there is nothing to keep or drop, so the snapshot comes back empty even
// for an op that names a cell.
TEST(ViewCache, NothingIsCollectedWhileAbsent) {
  auto session = open_basic();
  EXPECT_TRUE(collect_view_cell_states(*session, {set_cell(0, 0, 0, {})}).empty());
}

TEST(InstallModel, CountsAGenerationAndEmptiesTheChartCache) {
  auto session = open_basic();
  // A null chart is enough, since the test only asks whether the entry is gone after the install.
  session->chart_cache.with([](ParsedChartCache& cache) { cache["xl/charts/chart1.xml"] = nullptr; });
  // Edits a copy, so the session's own model keeps its old sheet name until install_model takes
  // the new one.
  model::WorkbookModel next = session->model;
  next.sheets[0].name = "Renamed";
  install_model(*session, std::move(next));
  EXPECT_EQ(session->generation, 1u);
  EXPECT_EQ(session->model.sheets[0].name, "Renamed");
  EXPECT_TRUE(session->chart_cache.with([](ParsedChartCache& cache) { return cache.empty(); }));
}

TEST(SourceTable, MoveMapRuns) {
  // A run reads as first source index, length, first current index. The identity map starts as a
  // single run over the whole grid.
  const std::vector<IndexRun> identity = identity_move_map().rows;
  const auto inserted = move_index_runs(identity, model::MAX_ROWS, /*insert=*/true, 5, 3);
  // Rows 0 to 4 stay and source row 5 now sits at 8. The second run's length is 1048576 - 8,
  // because the last three source rows are pushed off the grid.
  EXPECT_EQ(inserted, (std::vector<IndexRun>{{0, 5, 0}, {5, 1048568, 8}}));
  // Deleting the three inserted rows puts the two runs back side by side, and they join into one.
  // The rows pushed off do not return, so its length is 1048573 and not the full grid.
  const auto deleted = move_index_runs(inserted, model::MAX_ROWS, /*insert=*/false, 5, 3);
  EXPECT_EQ(deleted, (std::vector<IndexRun>{{0, 1048573, 0}}));
  // Deleting inside a run keeps both sides; inserting at 0 moves everything.
  EXPECT_EQ(move_index_runs(std::vector<IndexRun>{{0, 100, 0}}, 100, false, 10, 5),
            (std::vector<IndexRun>{{0, 10, 0}, {15, 85, 10}}));
  EXPECT_EQ(move_index_runs(std::vector<IndexRun>{{0, 100, 0}}, 100, true, 0, 10),
            (std::vector<IndexRun>{{0, 90, 10}}));
}

TEST(SourceTable, CellOriginsMoveWithLines) {
  CellOriginMap map{{{0, 0}, 1}, {{5, 2}, 2}, {{1048575, 0}, 3}};
  move_cell_origins(map, LineAxis::Rows, /*insert=*/true, 3, 1);
  EXPECT_EQ(map, (CellOriginMap{{{0, 0}, 1}, {{6, 2}, 2}}));  // the last row's origin falls off the grid
  // Deleting columns 1 and 2 takes the origin at column 2 with them; the one at column 0 lies
  // before the cut and stays.
  move_cell_origins(map, LineAxis::Columns, /*insert=*/false, 1, 2);
  EXPECT_EQ(map, (CellOriginMap{{{0, 0}, 1}}));
}

TEST(SourceTable, SheetsInsertedAndRemovedKeepListsAligned) {
  auto session = open_basic();
  SheetSourceTable& table = session->sheet_sources;
  insert_source_sheet(table, 1);
  // An index past the end appends: with three sheets in the table, 9 lands at position 3.
  insert_source_sheet(table, 9);
  EXPECT_EQ(table.origins, (std::vector<SheetOrigin>{{1, 0}, {0, 0}, {1, 1}, {0, 0}}));
  EXPECT_EQ(table.added, (std::vector<uint8_t>{0, 1, 0, 1}));
  EXPECT_FALSE(table.move_maps[1].has_value());
  remove_source_sheet(table, 0);
  // Removing past the end does nothing, so three entries remain of the four, and every list must
  // agree on that length.
  remove_source_sheet(table, 7);
  EXPECT_EQ(table.origins.size(), 3u);
  EXPECT_EQ(table.source_maps.size(), 3u);
  EXPECT_EQ(table.move_maps.size(), 3u);
  EXPECT_EQ(table.added, (std::vector<uint8_t>{1, 0, 1}));
}

// Replaces the first sheet's XML with the given rows. Callers write the cached results in the v
// elements themselves, and so choose what a recalculation is compared with.
Package formula_package(const std::string& cells) {
  Package pkg = Package::basic();
  pkg.set("xl/worksheets/sheet1.xml", "<worksheet xmlns=\"" + std::string(reader::testing::kMainNs) +
                                          "\"><sheetData>" + cells + "</sheetData></worksheet>");
  return pkg;
}

TEST(Recalculation, RevisionMovesOnlyWhenResultsChange) {
  auto session = open_basic(formula_package(
      "<row r=\"1\"><c r=\"A1\"><v>2</v></c><c r=\"B1\"><f>A1*3</f><v>6</v></c><c r=\"C1\"><f>NOW()</f><v>1</v></c>"
      "</row>"));
  std::vector<ChangeSource> heard;
  session->listeners->add([&](ChangeEvent event) {
    EXPECT_TRUE(event.update.empty());
    heard.push_back(event.source);
  });
  // The clock is passed in as a serial number, so NOW() has a known result and the second run can
  // repeat it exactly.
  const formula::RecalcResult first = recalculate_workbook(*session, 45000.5);
  EXPECT_EQ(first.changed.size(), 1u);  // NOW() moved; A1*3 kept its cached 6
  EXPECT_EQ(session->revision, 1u);
  EXPECT_EQ(session_version(*session), session->version_id + "-1");
  EXPECT_TRUE(session->calculated);
  EXPECT_EQ(session->generation, 1u);
  EXPECT_EQ(session->model.sheets[0].cells.at({0, 2}).value, model::CellValue::number(45000.5));
  // With the same clock no result differs. The run still counts a generation, but the revision
  // stays at 1 and the listener is not called again.
  const formula::RecalcResult again = recalculate_workbook(*session, 45000.5);
  EXPECT_TRUE(again.changed.empty());
  EXPECT_EQ(session->revision, 1u);
  EXPECT_EQ(session->generation, 2u);
  EXPECT_EQ(heard, (std::vector<ChangeSource>{ChangeSource::Recalculation}));
  EXPECT_EQ(session->last_calculation.changed, 0u);
}

TEST(Recalculation, NoFormulasNoChange) {
  auto session = open_basic();
  const formula::RecalcResult result = recalculate_workbook(*session, std::nullopt);
  EXPECT_TRUE(result.changed.empty() && result.cycles.empty() && result.limited.empty());
  EXPECT_EQ(session->revision, 0u);
  // The engine is built even when there is no formula to work out.
  EXPECT_NE(session->engine, nullptr);
}

TEST(Recalculation, ACycleSetThatChangesCountsOnceThenNot) {
  auto session = open_basic(formula_package(
      "<row r=\"1\"><c r=\"A1\"><f>B1</f><v>0</v></c><c r=\"B1\"><f>A1</f><v>0</v></c></row>"));
  // Both cells are cached as 0. The set of cycles goes from none to one here, and that counts as a
  // change of revision.
  recalculate_workbook(*session, std::nullopt);
  EXPECT_FALSE(session->last_calculation.cycles.empty());
  const uint64_t after_first = session->revision;
  EXPECT_EQ(after_first, 1u);
  // The same cycle is found again, so the set is equal to the last one and the revision stays.
  recalculate_workbook(*session, std::nullopt);
  EXPECT_EQ(session->revision, after_first);
}

TEST(Recalculation, FirstCalculationOfUncachedFormulasCounts) {
  auto session = open_basic(
      formula_package("<row r=\"1\"><c r=\"A1\"><v>2</v></c><c r=\"B1\"><f>A1*0+0</f></c></row>"));
  // The uncached formula's result is Empty, and stays a value that compares
  // as changed or not; the marker alone moves the revision.
  session->model.sheets[0].cells[{0, 1}].value = model::CellValue::number(0);
  // 2*0+0 gives 0, equal to the value set by hand, so no cell is reported as changed although the
  // revision moves.
  const formula::RecalcResult result = recalculate_workbook(*session, std::nullopt);
  EXPECT_TRUE(result.changed.empty());
  EXPECT_EQ(session->revision, 1u);
  recalculate_workbook(*session, std::nullopt);
  EXPECT_EQ(session->revision, 1u);
}

}  // namespace views_test
}  // namespace cmx::session

namespace cmx::session {
namespace views_test {

TEST(ViewCache, SheetListEditsDropItOnAnySheet) {
  // Renaming or removing sheet 1 drops the view of sheet 0 too, because the view holds the names
  // and keys of all sheets. The row insert is here because it hits the active sheet itself.
  const std::vector<ops::WorkbookOp> edits[] = {
      {ops::RenameSheet{1, "Other"}}, {ops::InsertSheet{5, "New"}}, {ops::RemoveSheet{1}}, {ops::InsertRows{0, 3, 1}}};
  for (const auto& ops : edits) {
    auto session = open_basic();
    ASSERT_TRUE(refresh_view_cache(*session));
    update_view_cache(*session, ops, {});
    EXPECT_FALSE(cached(*session));
  }
  auto session = open_basic();
  ASSERT_TRUE(refresh_view_cache(*session));
  // A row insert leaves the sheet list alone, so on a sheet that is not in view it keeps the
  // cache.
  update_view_cache(*session, {ops::InsertRows{1, 3, 1}}, {});
  EXPECT_TRUE(cached(*session));
}

TEST(SourceRecord, FollowsSheetRowAndColumnEdits) {
  auto session = open_basic();
  session->sheet_sources.source_maps[0] = CellOriginMap{{{0, 0}, 7}, {{4, 1}, 8}};
  const std::vector<std::string> before = {"One", "Two"};
  // The ops apply in order. Three rows inserted at 2 move the origin at (4, 1) to (7, 1); deleting
  // column 0 then removes the origin at (0, 0) and shifts the other to (7, 0).
  rebuild_sheet_cell_maps(*session, before,
                          {ops::InsertRows{0, 2, 3}, ops::InsertSheet{1, "Mid"}, ops::DeleteColumns{0, 0, 1}});
  const SheetSourceTable& table = session->sheet_sources;
  EXPECT_EQ(table.origins, (std::vector<SheetOrigin>{{1, 0}, {0, 0}, {1, 1}}));
  EXPECT_EQ(table.added, (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(table.source_maps[0], (CellOriginMap{{{7, 0}, 8}}));
  // Source row 2 now sits at 5, which leaves 1048576 - 5 rows in the second run.
  EXPECT_EQ(table.move_maps[0]->rows, (std::vector<IndexRun>{{0, 2, 0}, {2, 1048571, 5}}));
  EXPECT_EQ(table.move_maps[0]->cols, (std::vector<IndexRun>{{1, 16383, 0}}));
  EXPECT_FALSE(session->retained_refs_moved);  // nothing retained refers to the sheet
  rebuild_sheet_cell_maps(*session, {"One", "Mid", "Two"}, {ops::InsertRows{9, 0, 1}});
  EXPECT_TRUE(session->retained_refs_moved);  // a sheet past the list counts as a hit
  rebuild_sheet_cell_maps(*session, {"One", "Mid", "Two"}, {ops::RemoveSheet{1}});
  EXPECT_EQ(table.origins, (std::vector<SheetOrigin>{{1, 0}, {1, 1}}));
}

TEST(SourceRecord, RetainedReferencesMarkTheMove) {
  auto session = open_basic();
  session->source_package->inventory.push_back(
      {"xl/pivotTables/pivotTable1.xml", std::vector<reader::RetainedCellRef>{}});
  // The reference says "two" while the sheet is "Two", so the column insert below is noticed only
  // if names match regardless of case.
  session->source_package->inventory.back().refs->push_back({"two", {10, 2}});
  rebuild_sheet_cell_maps(*session, {"One", "Two"}, {ops::InsertRows{1, 11, 1}});
  EXPECT_FALSE(session->retained_refs_moved);  // below the referenced row
  // The insert lands on the referenced column 2 itself and pushes it along, which is enough to set
  // the flag.
  rebuild_sheet_cell_maps(*session, {"One", "Two"}, {ops::InsertColumns{1, 2, 1}});
  EXPECT_TRUE(session->retained_refs_moved);
}

}  // namespace views_test
}  // namespace cmx::session
