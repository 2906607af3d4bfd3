// Value indexes made while a wave is ordered: the index a lookup's turn
// takes, the work it counts, and every result, limited cell and budget of a
// recalculation equal those of one that indexes the range at the turn, on
// one thread and on four; a range the wave stores into is never made ahead.
#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "formula/indexes/range_cache.h"
#include "formula/recalc/batch_evaluation.h"
#include "formula/recalc/recalc.h"
#include "model/sheet_cells.h"
#include "recalc_book.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

std::string cell_name(uint32_t col, uint32_t row) {
  return std::string(1, static_cast<char>('A' + col)) + std::to_string(row + 1);
}

void put_value(model::SheetModel& sheet, uint32_t row, uint32_t col, CellValue v) {
  model::set_sheet_cell(sheet, row, col, model::SheetCell{std::move(v), {}, {}});
}

void put_formula(model::SheetModel& sheet, uint32_t row, uint32_t col, const std::string& text) {
  model::set_sheet_cell(sheet, row, col, model::SheetCell{{}, SharedString(text), {}});
}

// Keys of every kind a lookup tells apart, repeated, with stored cells
// holding nothing and values the read check replaces.
CellValue key_value(std::mt19937& rng) {
  static const char* const kTexts[] = {"north", "North", "", "5", "x?z", "TRUE"};
  switch (rng() % 8) {
    case 0:
      return CellValue();
    case 1:
      return CellValue::text(kTexts[rng() % 6]);
    case 2:
      return CellValue::boolean(rng() % 2 == 0);
    case 3:
      return CellValue::error(rng() % 2 == 0 ? CellErrorCode::NA : CellErrorCode::Div0);
    case 4:
      return CellValue::number(rng() % 3 == 0 ? std::numeric_limits<double>::infinity() : -0.0);
    case 5:
      return CellValue::text(std::string(40000, 'k'));
    default:
      return CellValue::number(static_cast<double>(rng() % 40));
  }
}

// What an index says: per id its value and positions, and the positions
// filled with their ids, which the lookups read.
std::vector<std::string> index_contents(const ValueIndex& index) {
  std::vector<std::string> out{"size " + std::to_string(index.size()), "filled " + std::to_string(index.filled())};
  for (uint32_t id = 0; id < index.count(); ++id) {
    const CellValue& v = index.value(id);
    std::string line = std::to_string(id) + ":" + std::to_string(static_cast<int>(v.kind())) + ":";
    if (v.is_number()) line += std::to_string(v.as_number()) + (std::signbit(v.as_number()) ? "-" : "+");
    if (v.is_text()) line += std::string(v.as_text());
    if (v.is_bool()) line += v.as_bool() ? "T" : "F";
    if (v.is_error()) line += std::to_string(static_cast<int>(v.as_error()));
    line += "@";
    for (uint32_t p : index.positions(id)) line += std::to_string(p) + ",";
    out.push_back(line);
  }
  for (size_t i = 0; i < index.filled_positions().size(); ++i) {
    out.push_back(std::to_string(index.filled_positions()[i]) + "=" + std::to_string(index.filled_ids()[i]));
  }
  return out;
}

TEST(IndexAhead, TakenIndexAndWorkEqualThoseMadeAtTheTurn) {
  struct Case {
    const char* name;
    uint32_t rows;
    uint32_t c0, width;
    bool others;  // cells in the columns beside the range, which the walk steps over or seeks past
  };
  const Case cases[] = {
      {"one column", 300, 1, 1, false},
      {"one column among others", 300, 1, 1, true},
      {"three columns among others", 200, 1, 3, true},
      {"a column with gaps", 500, 2, 1, true},
  };
  for (const Case& c : cases) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      model::WorkbookModel model;
      model.sheets.emplace_back();
      model.sheets.back().name = "Sheet1";
      model::SheetModel& sheet = model.sheets[0];
      for (uint32_t r = 0; r < c.rows; ++r) {
        for (uint32_t col = 0; col < 12; ++col) {
          const bool inside = col >= c.c0 && col < c.c0 + c.width;
          if (!inside && !c.others) continue;
          if (rng() % 7 == 0) continue;  // no stored cell
          put_value(sheet, r, col, key_value(rng));
        }
      }
      const SheetRange range{0, model::CellRef{3, c.c0, false, false}, c.rows - 10, c.width};
      const std::vector<model::CellAddress> stores;
      RangeCache at_turn(model, stores);
      uint64_t work_at_turn = 0;
      const std::vector<std::string> made_at_turn = index_contents(at_turn.index(range, work_at_turn));

      RangeCache given(model, stores);
      std::vector<RangeCache::IndexAhead> ahead;
      ahead.push_back(RangeCache::index_ahead(model, range));
      // One made for another range is left alone.
      SheetRange other = range;
      other.height -= 1;
      ahead.push_back(RangeCache::index_ahead(model, other));
      given.offer_ahead(std::move(ahead));
      const uint64_t taken = indexes_taken_ahead.load();
      uint64_t work_given = 0;
      EXPECT_EQ(index_contents(given.index(range, work_given)), made_at_turn);
      EXPECT_EQ(indexes_taken_ahead.load(), taken + 1);
      EXPECT_EQ(work_given, work_at_turn);
      // Asked again, both caches answer from the index they keep.
      uint64_t again_at_turn = 0;
      uint64_t again_given = 0;
      at_turn.index(range, again_at_turn);
      given.index(range, again_given);
      EXPECT_EQ(again_given, again_at_turn);
      EXPECT_EQ(indexes_taken_ahead.load(), taken + 1);
    }
  }
}

// Where the range was read before (a fold over its rows), the turn reads
// the copy made then and counts other work: the index made ahead is left.
TEST(IndexAhead, RangeReadBeforeIsIndexedFromItsCopy) {
  std::mt19937 rng(9);
  model::WorkbookModel model;
  model.sheets.emplace_back();
  model.sheets.back().name = "Sheet1";
  for (uint32_t r = 0; r < 400; ++r) put_value(model.sheets[0], r, 0, key_value(rng));
  const SheetRange range{0, model::CellRef{0, 0, false, false}, 400, 1};
  const std::vector<model::CellAddress> stores;
  RangeCache at_turn(model, stores);
  RangeCache given(model, stores);
  uint64_t w1 = 0;
  uint64_t w2 = 0;
  at_turn.for_each_filled(range, w1, [](uint32_t, const CellValue&) {});
  given.for_each_filled(range, w2, [](uint32_t, const CellValue&) {});
  std::vector<RangeCache::IndexAhead> ahead;
  ahead.push_back(RangeCache::index_ahead(model, range));
  given.offer_ahead(std::move(ahead));
  const uint64_t taken = indexes_taken_ahead.load();
  EXPECT_EQ(index_contents(given.index(range, w2)), index_contents(at_turn.index(range, w1)));
  EXPECT_EQ(w2, w1);
  EXPECT_EQ(indexes_taken_ahead.load(), taken);
}

// A store into the range after its index was offered, inside it or at
// its edges, leaves the index made ahead behind the cells: the turn makes
// its own from the cells as they are; one beside the range leaves it taken.
TEST(IndexAhead, StoreIntoTheRangeAfterTheOfferDropsTheIndexMadeAhead) {
  struct Case {
    const char* name;
    uint32_t row, col;
    bool taken;
  };
  const Case cases[] = {
      {"inside", 50, 1, false},
      {"first row", 0, 1, false},
      {"last row", 199, 1, false},
      {"below", 200, 1, true},
      {"the column beside", 50, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::WorkbookModel model;
    model.sheets.emplace_back();
    model.sheets.back().name = "Sheet1";
    for (uint32_t r = 0; r < 220; ++r) {
      put_value(model.sheets[0], r, 1, CellValue::number(static_cast<double>(r % 30)));
      put_value(model.sheets[0], r, 2, CellValue::number(static_cast<double>(r)));
    }
    const SheetRange range{0, model::CellRef{0, 1, false, false}, 200, 1};
    std::vector<model::CellAddress> stores;
    RangeCache given(model, stores);
    std::vector<RangeCache::IndexAhead> ahead;
    ahead.push_back(RangeCache::index_ahead(model, range));
    given.offer_ahead(std::move(ahead));
    put_value(model.sheets[0], c.row, c.col, CellValue::text("stored"));
    stores.push_back(model::CellAddress{0, model::CellRef{c.row, c.col}});
    const std::vector<model::CellAddress> none;
    RangeCache fresh(model, none);
    uint64_t work_fresh = 0;
    uint64_t work_given = 0;
    const uint64_t taken = indexes_taken_ahead.load();
    EXPECT_EQ(index_contents(given.index(range, work_given)), index_contents(fresh.index(range, work_fresh)));
    EXPECT_EQ(indexes_taken_ahead.load(), taken + (c.taken ? 1 : 0));
  }
}

// Keys on the sheet's left and on a second sheet that no formula stores
// into, a key column of formulas and one a spill reaches, with lookups of
// every kind over them to the right: exact and approximate, criteria, and
// plain formulas between them.
model::WorkbookModel lookup_book(std::mt19937& rng, uint32_t rows) {
  model::WorkbookModel model;
  for (const char* name : {"Sheet1", "Keys"}) {
    model.sheets.emplace_back();
    model.sheets.back().name = name;
  }
  model::SheetModel& sheet = model.sheets[0];
  model::SheetModel& keys = model.sheets[1];
  const std::string n = std::to_string(rows);
  auto any_row = [&] { return std::to_string(rng() % rows + 1); };
  for (uint32_t r = 0; r < rows; ++r) {
    const std::string row = std::to_string(r + 1);
    put_value(sheet, r, 0, CellValue::number(static_cast<double>(rng() % 60)));
    put_value(sheet, r, 1, key_value(rng));
    // C: keys the wave computes, holding other values before it; D: keys,
    // the first rows left empty for a spill from C.
    if (r >= 8) {
      model::set_sheet_cell(sheet, r, 2, model::SheetCell{CellValue::number(-1), SharedString("A" + row + "+1"), {}});
      put_value(sheet, r, 3, CellValue::number(static_cast<double>(rng() % 60)));
    }
    put_value(keys, r, 0, CellValue::number(static_cast<double>(rng() % 60)));
    put_value(keys, r, 1, key_value(rng));
    for (uint32_t col = 5; col < 11; ++col) {
      std::string text;
      switch (rng() % 11) {
        case 0:
          text = "VLOOKUP(A" + any_row() + ",$A$1:$B$" + n + ",2,FALSE)";
          break;
        case 1:
          text = "MATCH(B" + any_row() + ",$B$1:$B$" + n + ",0)";
          break;
        case 2:
          text = "XMATCH(A" + any_row() + ",$C$1:$C$" + n + ")";
          break;
        case 3:
          text = "XLOOKUP(A" + any_row() + ",Keys!$A$1:$A$" + n + ",Keys!$B$1:$B$" + n + ",\"none\")";
          break;
        case 4:
          text = "COUNTIF($B$1:$B$" + n + ",B" + any_row() + ")";
          break;
        case 5:
          text = "SUMIFS($A$1:$A$" + n + ",Keys!$A$1:$A$" + n + ",A" + any_row() + ")";
          break;
        case 6: {
          // Seeks what D holds, or what the spill puts there.
          const std::string sought = rng() % 2 == 0 ? "A" + any_row() : std::to_string(100 + rng() % 8);
          text = "MATCH(" + sought + ",$D$1:$D$" + n + ",0)";
          break;
        }
        case 7:
          text = "MATCH(A" + any_row() + ",$A$1:$A$" + n + ",1)";
          break;
        case 8:
          text = "VLOOKUP(A" + any_row() + ",$C$1:$D$" + n + ",2,FALSE)";
          break;
        default:
          text = "A" + row + "*2+" + cell_name(col - 1, r);
      }
      put_formula(sheet, r, col, text);
    }
  }
  // Spills into D's empty rows from the left of them, before any lookup's
  // turn.
  put_formula(sheet, 0, 2, "SEQUENCE(8,2,100)");
  return model;
}

unsigned cores_to_run_on() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

struct Outcome {
  model::WorkbookModel model;
  std::vector<RecalcResult> results;
};

using recalc_book::same_recalc_result;

// A recalculation of every formula, an edit of some keys, and a run over
// every formula again.
Outcome run_on(const model::WorkbookModel& book, uint32_t rows, const char* threads, const RecalcOptions& options,
               uint32_t seed) {
  ::setenv("CINDERMANTLE_THREADS", threads, 1);
  Outcome out{book, {}};
  auto [state, first] = recalculate_all(out.model, 45000.0, options);
  out.results.push_back(first);
  std::mt19937 rng(seed);
  std::vector<model::CellAddress> edited;
  for (int i = 0; i < 4; ++i) {
    const uint32_t row = static_cast<uint32_t>(rng() % rows);
    put_value(out.model.sheets[0], row, 0, CellValue::number(static_cast<double>(rng() % 60)));
    edited.push_back(model::CellAddress{0, model::CellRef{row, 0}});
  }
  out.results.push_back(recalculate_after_edit(out.model, *state, edited, 45000.0, options));
  auto [again, whole] = recalculate_all(out.model, 45000.0, options);
  out.results.push_back(whole);
  ::unsetenv("CINDERMANTLE_THREADS");
  return out;
}

void expect_same_runs(const Outcome& a, const Outcome& b) {
  ASSERT_EQ(a.results.size(), b.results.size());
  for (size_t i = 0; i < a.results.size(); ++i) EXPECT_TRUE(same_recalc_result(a.results[i], b.results[i])) << i;
  for (uint32_t s = 0; s < a.model.sheets.size(); ++s) {
    for (const auto& [key, cell] : a.model.sheets[s].cells) {
      const auto other = b.model.sheets[s].cells.find(key);
      ASSERT_NE(other, b.model.sheets[s].cells.end());
      EXPECT_EQ(cell.value, other->second.value) << s << "!" << cell_name(key.col, key.row);
    }
  }
}

// Lowers the sizes from which a wave indexes ahead, and from which formulas
// go beside others, and puts them back however the test ends.
struct SmallThresholds {
  size_t formulas = index_ahead_formulas;
  uint64_t cells = index_ahead_cells;
  uint32_t batch = batch_cells_from;
  size_t runs = side_by_side_from;
  size_t share = batch_thread_formulas;
  explicit SmallThresholds(bool ahead) {
    if (ahead) {
      index_ahead_formulas = 1;
      index_ahead_cells = 1;
    }
    batch_cells_from = 2;
    side_by_side_from = 2;
    batch_thread_formulas = 1;
  }
  ~SmallThresholds() {
    index_ahead_formulas = formulas;
    index_ahead_cells = cells;
    batch_cells_from = batch;
    side_by_side_from = runs;
    batch_thread_formulas = share;
  }
};

TEST(IndexAhead, RecalculationsGiveWhatIndexingAtTheTurnGives) {
  struct Case {
    const char* name;
    uint64_t recalc_cells;
    uint64_t per_formula;
    uint32_t seed;
  };
  const Case cases[] = {
      {"the whole budget", kRecalcCellBudget, kRecalcCellsPerFormula, 4},
      {"the whole budget", kRecalcCellBudget, kRecalcCellsPerFormula, 17},
      {"a budget that runs out in the lookups", 1500, 4, 4},
      {"a budget that runs out early", 300, 2, 17},
  };
  for (const Case& c : cases) {
    {
      const uint32_t seed = c.seed;
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      RecalcOptions options;
      options.recalc_cells = c.recalc_cells;
      options.cells_per_formula = c.per_formula;
      std::mt19937 rng(seed);
      const uint32_t rows = 160;
      const model::WorkbookModel book = lookup_book(rng, rows);
      Outcome at_turn_one;
      Outcome at_turn_four;
      {
        const SmallThresholds small(false);
        at_turn_one = run_on(book, rows, "1", options, seed);
        at_turn_four = run_on(book, rows, "4", options, seed);
      }
      const SmallThresholds small(true);
      const uint64_t taken = indexes_taken_ahead.load();
      const Outcome ahead_one = run_on(book, rows, "1", options, seed);
      EXPECT_EQ(indexes_taken_ahead.load(), taken);  // one thread has none to spare
      // A helper the machine starts late leaves the turns to index, as they
      // may: runs are repeated until one took an index ahead, and each one
      // must give what indexing at the turn gives. On one core the helper
      // never runs beside the ordering.
      const bool whole_budget = c.recalc_cells == kRecalcCellBudget;
      const int tries = whole_budget ? 20 : 1;
      bool took = false;
      for (int run = 0; run < tries && !took; ++run) {
        const uint64_t before = indexes_taken_ahead.load();
        expect_same_runs(at_turn_one, run_on(book, rows, "4", options, seed));
        took = indexes_taken_ahead.load() > before;
      }
      if (whole_budget && cores_to_run_on() > 1) EXPECT_TRUE(took);
      expect_same_runs(at_turn_one, at_turn_four);
      expect_same_runs(at_turn_one, ahead_one);
      EXPECT_EQ(at_turn_one.results.front().budget_ran_out, c.recalc_cells < kRecalcCellBudget);
    }
  }
}

}  // namespace
}  // namespace cmx::formula
