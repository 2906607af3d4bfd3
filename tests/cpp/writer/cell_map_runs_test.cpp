// The walks a save makes over a long sheet beside the sheet as read go in
// runs of rows side by side: the runs cover each cell once, cut between
// rows, and every walk finds what one walk in order finds, on one thread or
// many.
#include "writer/cell_map_runs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "source_fixture.h"
#include "writer/source_rewrites.h"
#include "writer/source_styles.h"
#include "writer/touched_rows.h"

namespace cmx::writer {
namespace cell_map_runs_test {

// Runs `check` with CINDERMANTLE_THREADS at each count ("" leaves the machine's).
void on_threads(const std::function<void()>& check) {
  const char* had = std::getenv("CINDERMANTLE_THREADS");
  const std::string kept = had != nullptr ? had : "";
  for (const char* threads : {"1", "3", ""}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    if (*threads != '\0') {
      setenv("CINDERMANTLE_THREADS", threads, 1);
    } else if (had != nullptr) {
      setenv("CINDERMANTLE_THREADS", kept.c_str(), 1);
    } else {
      unsetenv("CINDERMANTLE_THREADS");
    }
    check();
  }
  if (had != nullptr) {
    setenv("CINDERMANTLE_THREADS", kept.c_str(), 1);
  } else {
    unsetenv("CINDERMANTLE_THREADS");
  }
}

model::SheetCell number(double value, std::optional<uint32_t> style = std::nullopt) {
  return {model::CellValue::number(value), {}, style ? model::OptionalStyleIndex(*style) : model::OptionalStyleIndex()};
}

// Rows `from`..`to` of ten cells, every `skip`-th row left out.
model::CellMap block(uint32_t from, uint32_t to, uint32_t skip) {
  model::CellMap cells;
  for (uint32_t row = from; row <= to; ++row) {
    if (skip != 0 && row % skip == 0) continue;
    for (uint32_t col = 0; col < 10; ++col) cells[{row, col}] = number(row * 10.0 + col);
  }
  return cells;
}

TEST(CellMapRuns, CoverEachCellOnceCutBetweenRows) {
  const std::vector<std::pair<model::CellMap, model::CellMap>> pairs = {
      {block(0, 7999, 0), block(0, 7999, 0)},
      {block(5, 900, 7), block(300, 12000, 3)},
      {model::CellMap(), block(2, 40, 0)},
      {block(100, 100, 0), block(100, 100, 0)},
      {block(0, 3, 0), block(1000000, 1000003, 0)},
  };
  for (size_t at = 0; at < pairs.size(); ++at) {
    const auto& [a, b] = pairs[at];
    for (size_t asked : {1, 2, 7, 24, 100000}) {
      SCOPED_TRACE(::testing::Message() << "pair " << at << ", runs " << asked);
      const std::vector<CellMapRun> runs = paired_row_runs(a, b, asked);
      ASSERT_FALSE(runs.empty());
      EXPECT_LE(runs.size(), asked);
      EXPECT_TRUE(runs.front().a_begin == a.begin() && runs.front().b_begin == b.begin());
      EXPECT_TRUE(runs.back().a_end == a.end() && runs.back().b_end == b.end());
      std::optional<uint32_t> last_row;
      size_t a_cells = 0;
      size_t b_cells = 0;
      for (size_t run = 0; run < runs.size(); ++run) {
        if (run > 0) EXPECT_TRUE(runs[run].a_begin == runs[run - 1].a_end && runs[run].b_begin == runs[run - 1].b_end);
        std::optional<uint32_t> first_row;
        uint32_t run_last = 0;
        for (auto it = runs[run].a_begin; it != runs[run].a_end; ++it, ++a_cells) {
          first_row = std::min(first_row.value_or(it->first.row), it->first.row);
          run_last = std::max(run_last, it->first.row);
        }
        for (auto it = runs[run].b_begin; it != runs[run].b_end; ++it, ++b_cells) {
          first_row = std::min(first_row.value_or(it->first.row), it->first.row);
          run_last = std::max(run_last, it->first.row);
        }
        // No row of either map is cut between two runs.
        if (first_row && last_row) EXPECT_GT(*first_row, *last_row);
        if (first_row) last_row = run_last;
      }
      EXPECT_EQ(a_cells, a.size());
      EXPECT_EQ(b_cells, b.size());
    }
  }
}

// A sheet of 90,000 cells, walked in runs, and the same sheet as read with
// scattered changes: values, cells added and removed, styles, whole rows.
struct EditedSheet {
  model::SheetModel baseline;
  model::SheetModel sheet;
  std::set<uint32_t> changed_rows;
};

EditedSheet edited_sheet(uint32_t seed) {
  EditedSheet out;
  out.baseline.cells = block(0, 8999, 0);
  out.sheet.cells = out.baseline.cells;
  std::mt19937 random(seed);
  for (int edit = 0; edit < 60; ++edit) {
    const model::CellKey key{static_cast<uint32_t>(random() % 9500), static_cast<uint32_t>(random() % 12)};
    switch (random() % 4) {
      case 0: out.sheet.cells[key] = number(-1.0 - edit); break;
      case 1: out.sheet.cells.erase(key); break;
      case 2: out.sheet.cells[key] = number(key.row * 10.0 + key.col, 3); break;
      default: out.sheet.cells[key] = out.baseline.cells.contains(key) ? out.baseline.cells[key] : number(5); break;
    }
  }
  for (const auto& [key, cell] : out.baseline.cells) {
    const auto found = out.sheet.cells.find(key);
    if (found == out.sheet.cells.end() || !(found->second == cell)) out.changed_rows.insert(key.row);
  }
  for (const auto& [key, cell] : out.sheet.cells) {
    if (!out.baseline.cells.contains(key)) out.changed_rows.insert(key.row);
  }
  return out;
}

TEST(CellMapRuns, TouchedRowsAreThoseOfOneWalk) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    EditedSheet edited = edited_sheet(seed);
    // A cell owed a calculation is touched though it holds what it held.
    OwedCells owed{{{4500, 3}, OwedResult::Left}, {{8999, 9}, OwedResult::Left}};
    std::set<uint32_t> wanted = edited.changed_rows;
    wanted.insert({4500, 8999});
    const model::SheetMoveMap moves = model::identity_move_map();
    const model::WorkbookModel model;
    const TextLookup lookup;
    const CellStringIndexMap strings;
    const SheetPatchContext context{&edited.sheet, &edited.baseline, &moves, &model, &lookup, &strings,
                                    nullptr,       &owed,            true};
    on_threads([&] {
      const std::optional<std::vector<uint32_t>> touched = rows_a_patch_touches(context);
      ASSERT_TRUE(touched.has_value());
      EXPECT_EQ(*touched, std::vector<uint32_t>(wanted.begin(), wanted.end()));
      // An unchanged sheet matches its baseline; a changed one does not, on every run.
      EXPECT_FALSE(sheet_matches_baseline(edited.sheet, edited.baseline));
      EXPECT_TRUE(sheet_matches_baseline(edited.baseline, edited.baseline));
    });
  }
}

TEST(CellMapRuns, OneDifferenceAnywhereTellsTheSheetsApart) {
  model::SheetModel baseline;
  baseline.cells = block(0, 8999, 0);
  for (const model::CellKey key : {model::CellKey{0, 0}, model::CellKey{4321, 5}, model::CellKey{8999, 9}}) {
    SCOPED_TRACE(::testing::Message() << key.row << "," << key.col);
    model::SheetModel sheet = baseline;
    sheet.cells[key].style = 2;
    model::SheetModel moved = baseline;
    moved.cells.erase(key);
    moved.cells[{key.row, 11}] = baseline.cells.at(key);
    on_threads([&] {
      EXPECT_FALSE(sheet_matches_baseline(sheet, baseline));
      EXPECT_FALSE(sheet_matches_baseline(moved, baseline));
    });
  }
}

}  // namespace cell_map_runs_test
}  // namespace cmx::writer
