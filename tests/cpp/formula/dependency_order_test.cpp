// The evaluation order of dirty cells over tall ranges of formulas (running
// totals, middle spans, whole columns, several columns, cycles through a
// range), checked against the order's definition: each cell comes after
// every dirty cell its ranges hold, and the cells left pending are exactly
// those a removal of the cells with nothing left to wait for never reaches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/hash_tables.h"
#include "formula/graph/engine_state.h"
#include "formula/recalc/recalc.h"
#include "model/address.h"
#include "model/cell_source.h"
#include "model/sheet_cells.h"

namespace cmx::formula {
namespace {

std::string col(uint32_t c) { return model::column_letters(c); }
std::string cell(uint32_t c, uint32_t row) { return col(c) + std::to_string(row + 1); }

// A sheet of `rows` rows: column A numbers and formulas reading a cell of C
// (a cycle now and then), B = A*2, C and D tall ranges over A and B.
model::WorkbookModel random_book(std::mt19937& rng, uint32_t rows) {
  model::WorkbookModel model;
  model.sheets.emplace_back();
  model.sheets.back().name = "Sheet1";
  auto put = [&](uint32_t row, uint32_t c, const std::string& text) {
    model::set_sheet_cell(model.sheets[0], row, c, model::SheetCell{{}, SharedString(text), {}});
  };
  auto pick = [&](uint32_t below) { return static_cast<uint32_t>(rng() % below); };
  const bool cyclic = pick(3) == 0;
  for (uint32_t r = 0; r < rows; ++r) {
    if (pick(4) == 0) {
      put(r, 0, (cyclic && pick(40) == 0 ? cell(2, pick(rows)) : std::to_string(r)) + "+1");
    } else {
      model::set_sheet_cell(model.sheets[0], r, 0, model::SheetCell{model::CellValue::number(r), {}, {}});
    }
    if (pick(5) != 0) put(r, 1, cell(0, r) + "*2");
    for (uint32_t c = 2; c <= 3; ++c) {
      if (pick(3) == 0) continue;
      const std::string from = col(pick(2));
      const std::string to = pick(4) == 0 ? "B" : from;
      switch (pick(4)) {
        case 0:
          put(r, c, "SUM(" + from + "$1:" + to + std::to_string(r + 1) + ")");
          break;
        case 1:
          put(r, c, "SUM(" + from + ":" + to + ")");
          break;
        default: {
          const uint32_t r0 = pick(rows);
          const uint32_t r1 = r0 + pick(rows);
          put(r, c, "COUNT(" + from + std::to_string(r0 + 1) + ":" + to + std::to_string(r1 + 1) + ")");
        }
      }
    }
  }
  return model;
}

// The dirty cells each formula reads, found by scanning every reference.
std::vector<std::vector<uint32_t>> reads(const EngineState& state, const std::vector<CellKey>& keys) {
  std::vector<std::vector<uint32_t>> out(keys.size());
  ReferenceList refs;
  for (size_t i = 0; i < keys.size(); ++i) {
    formula_references(state, keys[i], *find_formula(state, keys[i]), refs);
    for (const ReferencedRange& ref : refs) {
      for (uint32_t j = 0; j < keys.size(); ++j) {
        const CellKey& k = keys[j];
        if (k.sheet == ref.sheet && ref.range.start.row <= k.row && k.row <= ref.range.end.row &&
            ref.range.start.col <= k.col && k.col <= ref.range.end.col) {
          out[i].push_back(j);
        }
      }
    }
  }
  return out;
}

TEST(DependencyOrder, TallRangesOfFormulasFollowEveryCellTheyHold) {
  for (uint32_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    model::WorkbookModel model = random_book(rng, 40 + seed * 3);
    auto state = rebuild_graph(model);
    std::vector<CellKey> keys;
    for (const auto& [k, entry] : state->formulas.sorted()) keys.push_back(k);
    const std::vector<std::vector<uint32_t>> read = reads(*state, keys);

    // Pending by definition: what repeatedly removing ready cells leaves.
    std::vector<bool> done(keys.size(), false);
    for (bool progress = true; progress;) {
      progress = false;
      for (size_t i = 0; i < keys.size(); ++i) {
        if (done[i]) continue;
        if (std::all_of(read[i].begin(), read[i].end(), [&](uint32_t j) { return done[j]; })) {
          done[i] = true;
          progress = true;
        }
      }
    }
    std::vector<CellKey> pending;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!done[i]) pending.push_back(keys[i]);
    }

    cmx::FlatHashSet<CellKey> dirty(keys.begin(), keys.end());
    const Ordering ordering = order_dirty(*state, dirty);
    EXPECT_EQ(ordering.pending, pending);
    ASSERT_EQ(ordering.order.size() + pending.size(), keys.size());
    cmx::FlatHashMap<CellKey, size_t> place;
    for (size_t i = 0; i < ordering.order.size(); ++i) {
      ASSERT_TRUE(place.emplace(ordering.order[i], i).second);
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      auto me = place.find(keys[i]);
      if (me == place.end()) continue;
      for (uint32_t j : read[i]) {
        auto it = place.find(keys[j]);
        ASSERT_NE(it, place.end());
        EXPECT_LT(it->second, me->second) << cell(keys[i].col, keys[i].row) << " reads "
                                          << cell(keys[j].col, keys[j].row);
      }
    }
  }
}

// Column A: a number, then formulas reading one A cell above (the one just
// above for a chain, else any, or none), B now and then A*2 beside them: a
// chain's order is its keys', any other's seldom.
model::WorkbookModel forward_book(std::mt19937& rng, uint32_t rows, bool chain) {
  model::WorkbookModel model;
  model.sheets.emplace_back();
  model.sheets.back().name = "Sheet1";
  auto put = [&](uint32_t row, uint32_t c, const std::string& text) {
    model::set_sheet_cell(model.sheets[0], row, c, model::SheetCell{{}, SharedString(text), {}});
  };
  model::set_sheet_cell(model.sheets[0], 0, 0, model::SheetCell{model::CellValue::number(1), {}, {}});
  for (uint32_t r = 1; r < rows; ++r) {
    if (chain) {
      put(r, 0, cell(0, r - 1) + "+1");
    } else if (rng() % 5 == 0) {
      put(r, 0, std::to_string(r) + "+1");
    } else {
      put(r, 0, cell(0, static_cast<uint32_t>(rng() % r)) + "+1");
    }
    if (rng() % 3 == 0) put(r, 1, cell(0, r) + "*2");
  }
  return model;
}

// The order by its definition: the ready cells in key order, then the cells
// each evaluation releases (their last wait ended) in key order behind the
// rest; what never gets ready is left out.
std::vector<CellKey> queue_order(const std::vector<CellKey>& keys, const std::vector<std::vector<uint32_t>>& read) {
  std::vector<std::vector<uint32_t>> readers(keys.size());
  std::vector<size_t> waits(keys.size());
  for (uint32_t i = 0; i < keys.size(); ++i) {
    std::vector<uint32_t> from = read[i];
    std::sort(from.begin(), from.end());
    from.erase(std::unique(from.begin(), from.end()), from.end());
    for (uint32_t j : from) readers[j].push_back(i);
    waits[i] = from.size();
  }
  std::vector<uint32_t> queue;
  for (uint32_t i = 0; i < keys.size(); ++i) {
    if (waits[i] == 0) queue.push_back(i);
  }
  std::vector<CellKey> out;
  for (size_t head = 0; head < queue.size(); ++head) {
    out.push_back(keys[queue[head]]);
    std::vector<uint32_t> released;
    for (uint32_t r : readers[queue[head]]) {
      if (--waits[r] == 0) released.push_back(r);
    }
    std::sort(released.begin(), released.end());
    queue.insert(queue.end(), released.begin(), released.end());
  }
  return out;
}

TEST(DependencyOrder, OrderIsTheQueueOfReadyCellsInKeyOrder) {
  // Whether built as a graph or, for cells found in key order already,
  // taken as the keys stand, the order is the queue's: chains, cells that
  // read any cell above, tall ranges and cycles, with every formula dirty
  // or some of them.
  for (uint32_t seed = 0; seed < 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const uint32_t rows = 30 + seed * 2;
    model::WorkbookModel model = seed % 3 == 0 ? random_book(rng, rows) : forward_book(rng, rows, seed % 3 == 1);
    auto state = rebuild_graph(model);
    std::vector<CellKey> keys;
    for (const auto& [k, entry] : state->formulas.sorted()) {
      if (seed % 2 == 0 || rng() % 4 != 0) keys.push_back(k);
    }
    cmx::FlatHashSet<CellKey> dirty(keys.begin(), keys.end());
    EXPECT_EQ(order_dirty(*state, dirty).order, queue_order(keys, reads(*state, keys)));
  }
}

// Two orderings alike in all they tell.
void expect_same_ordering(const Ordering& a, const Ordering& b) {
  EXPECT_EQ(a.order, b.order);
  ASSERT_EQ(a.entries.size(), b.entries.size());
  for (size_t i = 0; i < a.entries.size(); ++i) {
    EXPECT_EQ(a.entries[i].shape, b.entries[i].shape);
    EXPECT_EQ(a.entries[i].shift_rows, b.entries[i].shift_rows);
    EXPECT_EQ(a.entries[i].shift_cols, b.entries[i].shift_cols);
  }
  EXPECT_EQ(a.batches, b.batches);
  EXPECT_EQ(a.keys_in_order, b.keys_in_order);
  EXPECT_EQ(a.positions_by_key, b.positions_by_key);
  EXPECT_EQ(a.pending, b.pending);
  EXPECT_EQ(a.pending_component, b.pending_component);
  EXPECT_EQ(a.cyclic, b.cyclic);
}

// Rows of an analyst's table: numbers in A, then formulas in B to F that
// read cells a few rows around them (now and then below, so that some wait
// on later rows or close a cycle), short windows over one to three columns,
// a row or two across every column, and lookups over the whole table; the
// table starts `left` columns to the right of A.
model::WorkbookModel window_book(std::mt19937& rng, uint32_t rows, uint32_t left = 0) {
  model::WorkbookModel model;
  model.sheets.emplace_back();
  model.sheets.back().name = "Sheet1";
  auto pick = [&](uint32_t below) { return static_cast<uint32_t>(rng() % below); };
  auto near = [&](uint32_t r) { return r + 3 > pick(9) + (pick(12) == 0 ? 0 : 3) ? r + 3 - pick(9) : 0; };
  const std::string a_col = col(left);
  for (uint32_t r = 0; r < rows; ++r) {
    model::set_sheet_cell(model.sheets[0], r, left, model::SheetCell{model::CellValue::number(r), {}, {}});
    for (uint32_t c = 1; c <= 5; ++c) {
      if (pick(6) == 0) continue;
      std::string text;
      const uint32_t a = near(r);
      const uint32_t b = near(r);
      switch (pick(5)) {
        case 0:
          text = cell(left + pick(6), a) + "+" + cell(left + pick(c + 1), r);
          break;
        case 1: {
          const uint32_t from = pick(c + 1);
          text = "SUM(" + cell(left + from, std::min(a, b)) + ":" +
                 cell(left + std::min(from + pick(3), 5u), std::max(a, b)) + ")";
          break;
        }
        case 2:
          text = "SUM(" + cell(left, a) + ":" + cell(left + 5, a + pick(2)) + ")";
          break;
        case 3:
          text = "VLOOKUP(" + cell(left, r) + ",$" + a_col + "$1:$" + col(left + 2) + "$" + std::to_string(rows) +
                 ",2,FALSE)";
          break;
        default:
          text = cell(left + c - 1, r) + "*2";
      }
      model::set_sheet_cell(model.sheets[0], r, left + c, model::SheetCell{{}, SharedString(text), {}});
    }
  }
  return model;
}

// Short ranges are searched column by column or walked by rows, whichever
// costs less: either way the order, the pending cells and those on a cycle
// are the definition's, with every formula dirty or some of them. A table
// far to the right finds its columns by a search rather than in a table of
// every column up to it.
TEST(DependencyOrder, ShortWindowsAndWideRowsOrderAsTheDefinitionSays) {
  for (uint32_t seed = 0; seed < 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    model::WorkbookModel model = window_book(rng, 20 + seed * 3, seed % 4 == 3 ? 9'000 + seed : seed % 4);
    auto state = rebuild_graph(model);
    std::vector<CellKey> keys;
    for (const auto& [k, entry] : state->formulas.sorted()) {
      if (seed % 2 == 0 || rng() % 4 != 0) keys.push_back(k);
    }
    const std::vector<std::vector<uint32_t>> read = reads(*state, keys);
    const std::vector<CellKey> expected = queue_order(keys, read);
    cmx::FlatHashSet<CellKey> dirty(keys.begin(), keys.end());
    const Ordering ordering = order_dirty(*state, dirty);
    EXPECT_EQ(ordering.order, expected);
    std::vector<CellKey> pending;
    for (const CellKey& k : keys) {
      if (std::find(expected.begin(), expected.end(), k) == expected.end()) pending.push_back(k);
    }
    EXPECT_EQ(ordering.pending, pending);
  }
}

TEST(DependencyOrder, RunningTotalsComeInRowOrderAfterTheirColumn) {
  model::WorkbookModel model;
  model.sheets.emplace_back();
  model.sheets.back().name = "Sheet1";
  for (uint32_t r = 0; r < 100; ++r) {
    model::set_sheet_cell(model.sheets[0], r, 0, model::SheetCell{model::CellValue::number(r), {}, {}});
    model::set_sheet_cell(model.sheets[0], r, 1, model::SheetCell{{}, SharedString(cell(0, r) + "*2"), {}});
    model::set_sheet_cell(model.sheets[0], r, 2,
                          model::SheetCell{{}, SharedString("SUM(B$1:" + cell(1, r) + ")"), {}});
  }
  auto state = rebuild_graph(model);
  cmx::FlatHashSet<CellKey> dirty;
  for (const auto& [k, entry] : state->formulas.sorted()) dirty.insert(k);
  const Ordering ordering = order_dirty(*state, dirty);
  ASSERT_EQ(ordering.order.size(), 200u);
  for (uint32_t r = 0; r < 100; ++r) {
    EXPECT_EQ(ordering.order[r], (CellKey{0, r, 1}));
    EXPECT_EQ(ordering.order[100 + r], (CellKey{0, r, 2}));
  }
}

}  // namespace
}  // namespace cmx::formula

namespace cmx::formula {
namespace {

// Cells of the sorted table, one removed from it and two registered out of
// order (kept apart): asked for ascending, shuffled or twice, the cursor's
// answers are find()'s, and a mark is new exactly once, in a book of a few
// formulas and in one whose marks outgrow the few kept hashed.
TEST(DependencyOrder, FormulaCellsFoundPastTheCursorAndMarkedOnce) {
  for (const uint32_t rows : {200u, 2'000u}) {
    std::mt19937 rng(7);
    model::WorkbookModel model = random_book(rng, rows);
    auto state = rebuild_graph(model);
    update_graph_cell(*state, 0, 50, 1, std::nullopt);
    update_graph_cell(*state, 0, 3, 7, std::string_view("A1+1"));
    update_graph_cell(*state, 0, rows + 700, 0, std::string_view("B2*3"));
    std::vector<CellKey> keys;
    for (uint32_t r = 0; r < rows + 800; ++r) {
      for (uint32_t c = 0; c < 8; ++c) keys.push_back(CellKey{0, r, c});
    }
    if (rows > 1'000) {
      ASSERT_GT(state->formulas.size(), 4'096u);
    }
    for (int round = 0; round < 2; ++round) {
      FormulaTable::Cursor cursor;
      FormulaMarks marks(state->formulas);
      cmx::FlatHashSet<CellKey> seen;
      for (int pass = 0; pass < 2; ++pass) {
        for (const CellKey& k : keys) {
          ASSERT_EQ(state->formulas.find(k, cursor), state->formulas.find(k)) << k.row << "," << k.col;
          ASSERT_EQ(marks.insert(k), seen.insert(k).second) << rows << ": " << k.row << "," << k.col;
        }
      }
      std::shuffle(keys.begin(), keys.end(), rng);
    }
  }
}

// The dependency index and the order built on one thread and on several
// are the same: every cell's dependents in the same order, the same order
// of the dirty cells, the same cells pending and on a cycle.
TEST(DependencyOrder, GraphAndOrderAreTheSameOnOneThreadAndMany) {
  const size_t kept_threshold = SheetDependents::parallel_sort_entries;
  SheetDependents::parallel_sort_entries = 0;
  for (uint32_t seed : {3u, 11u, 29u}) {
    std::mt19937 rng(seed);
    model::WorkbookModel model = random_book(rng, 300);
    struct Built {
      std::vector<std::vector<CellKey>> dependents;
      Ordering ordering;
    };
    auto build = [&](const char* threads) {
      ::setenv("CINDERMANTLE_THREADS", threads, 1);
      auto state = rebuild_graph(model);
      Built out;
      for (uint32_t r = 0; r < 320; ++r) {
        for (uint32_t c = 0; c < 5; ++c) {
          out.dependents.emplace_back();
          dependents_of(*state, CellKey{0, r, c}, [&](const CellKey& d) { out.dependents.back().push_back(d); });
        }
      }
      cmx::FlatHashSet<CellKey> dirty;
      for (const auto& [k, entry] : state->formulas.sorted()) dirty.insert(k);
      out.ordering = order_dirty(*state, dirty);
      return out;
    };
    const Built one = build("1");
    const Built many = build("4");
    EXPECT_EQ(one.dependents, many.dependents) << seed;
    EXPECT_EQ(one.ordering.order, many.ordering.order) << seed;
    EXPECT_EQ(one.ordering.pending, many.ordering.pending) << seed;
    EXPECT_EQ(one.ordering.cyclic, many.ordering.cyclic) << seed;
    EXPECT_FALSE(one.ordering.order.empty());
  }
  ::unsetenv("CINDERMANTLE_THREADS");
  SheetDependents::parallel_sort_entries = kept_threshold;
}

// Sheets reading each other row by row (the sheet before and the one after,
// now and then a cycle through them), beside running totals, middle spans
// and whole columns over their own formulas.
model::WorkbookModel sheets_book(std::mt19937& rng, uint32_t sheets, uint32_t rows) {
  model::WorkbookModel model;
  auto pick = [&](uint32_t below) { return static_cast<uint32_t>(rng() % below); };
  for (uint32_t s = 0; s < sheets; ++s) {
    model.sheets.emplace_back();
    model.sheets.back().name = "S" + std::to_string(s);
  }
  for (uint32_t s = 0; s < sheets; ++s) {
    const std::string before = "S" + std::to_string((s + sheets - 1) % sheets) + "!";
    const std::string after = "S" + std::to_string((s + 1) % sheets) + "!";
    model::SheetModel& sheet = model.sheets[s];
    auto put = [&](uint32_t row, uint32_t c, const std::string& text) {
      model::set_sheet_cell(sheet, row, c, model::SheetCell{{}, SharedString(text), {}});
    };
    for (uint32_t r = 0; r < rows; ++r) {
      model::set_sheet_cell(sheet, r, 0, model::SheetCell{model::CellValue::number(r), {}, {}});
      put(r, 1, (s == 0 ? cell(0, r) : before + cell(1, r)) + "*2");
      put(r, 2, after + cell(0, r) + "+" + (pick(50) == 0 ? after + cell(3, r) : cell(1, r)));
      if (pick(3) != 0) put(r, 3, "SUM(" + cell(2, r > 2 ? r - 2 : 0) + ":" + cell(2, r) + ")");
      switch (pick(4)) {
        case 0:
          put(r, 4, "SUM(C$1:" + cell(2, r) + ")");
          break;
        case 1:
          put(r, 4, "COUNT(" + cell(1, pick(rows)) + ":" + cell(3, rows - 1) + ")");
          break;
        case 2:
          put(r, 4, "SUM(D:D)+" + before + cell(4, r));
          break;
        default:
          break;
      }
    }
  }
  return model;
}

// Holds the ordering's thresholds as a test lowers them, and the thread
// count it sets, and puts them back when it ends, however it ends.
struct OrderingThresholdsHeld {
  size_t blocks_from = order_blocks_from;
  size_t block_cells = order_block_cells;
  uint32_t batch_from = batch_cells_from;
  size_t trailed_from = order_trailed_from;
  ~OrderingThresholdsHeld() {
    ::unsetenv("CINDERMANTLE_THREADS");
    order_blocks_from = blocks_from;
    order_block_cells = block_cells;
    batch_cells_from = batch_from;
    order_trailed_from = trailed_from;
  }
};

// The edges among many dirty cells are searched in blocks on several
// threads and put together in the dependents' order, and the cells are
// gathered into their order: the order and all it tells (batches, key
// order, pending cells, their components, cycles) is what one search gives, for books of tall ranges, short windows and
// lookups, sheets reading each other, chains in key order and cells reading
// any above, with every formula dirty or some.
TEST(DependencyOrder, EdgesSearchedInBlocksGiveTheOrderOfOneSearch) {
  const OrderingThresholdsHeld held;
  order_blocks_from = 1;
  order_block_cells = 7;
  batch_cells_from = 4;
  for (uint32_t seed = 0; seed < 32; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const uint32_t rows = 60 + seed * 5;
    model::WorkbookModel model = seed % 4 == 0   ? random_book(rng, rows)
                                 : seed % 4 == 1 ? window_book(rng, rows)
                                 : seed % 4 == 2 ? sheets_book(rng, 2 + seed % 3, rows / 2)
                                                 : forward_book(rng, rows, seed % 8 == 3);
    auto state = rebuild_graph(model);
    cmx::FlatHashSet<CellKey> dirty;
    for (const auto& [k, entry] : state->formulas.sorted()) {
      if (seed % 2 == 0 || rng() % 5 != 0) dirty.insert(k);
    }
    auto order = [&](const char* threads) {
      ::setenv("CINDERMANTLE_THREADS", threads, 1);
      return order_dirty(*state, dirty);
    };
    const Ordering one = order("1");
    for (const char* threads : {"2", "4", "7"}) {
      SCOPED_TRACE(threads);
      // Gathered into their order, where the one search moved them along
      // the permutation's cycles.
      const size_t kept_gathered = order_gathered_from;
      order_gathered_from = 1;
      const Ordering many = order(threads);
      order_gathered_from = kept_gathered;
      expect_same_ordering(one, many);
    }
    EXPECT_FALSE(one.order.empty());
  }
  // A chain down a column, but for one cell that starts afresh: the order
  // is the keys' only where no cell waits on less than the one before it,
  // wherever a block boundary falls.
  const uint32_t chain = 40;
  for (uint32_t fresh = 1; fresh < chain; ++fresh) {
    SCOPED_TRACE(fresh);
    model::WorkbookModel model;
    model.sheets.emplace_back();
    model.sheets.back().name = "Sheet1";
    model::set_sheet_cell(model.sheets[0], 0, 0, model::SheetCell{model::CellValue::number(1), {}, {}});
    for (uint32_t r = 1; r <= chain; ++r) {
      const std::string text = r == fresh ? "1+1" : cell(0, r - 1) + "+1";
      model::set_sheet_cell(model.sheets[0], r, 0, model::SheetCell{{}, SharedString(text), {}});
    }
    auto state = rebuild_graph(model);
    std::vector<CellKey> keys;
    for (const auto& [k, entry] : state->formulas.sorted()) keys.push_back(k);
    const cmx::FlatHashSet<CellKey> dirty(keys.begin(), keys.end());
    const std::vector<CellKey> queue = queue_order(keys, reads(*state, keys));
    for (const char* threads : {"1", "3", "4"}) {
      ::setenv("CINDERMANTLE_THREADS", threads, 1);
      EXPECT_EQ(order_dirty(*state, dirty).order, queue) << threads;
    }
  }
}

// Rows of the arithmetic mix: C from A and B, D a short window over C, E a
// lookup over a table holding C (one node for the column, releasing every
// E at once), F reading C and E twice each (repeated edges); now and then
// a C reads an F further down, a cycle through the lookups.
model::WorkbookModel mix_book(std::mt19937& rng, uint32_t rows) {
  model::WorkbookModel model;
  model.sheets.emplace_back();
  model.sheets.back().name = "Sheet1";
  auto put = [&](uint32_t row, uint32_t c, const std::string& text) {
    model::set_sheet_cell(model.sheets[0], row, c, model::SheetCell{{}, SharedString(text), {}});
  };
  const bool cyclic = rng() % 2 == 0;
  const std::string table = "$A$1:$C$" + std::to_string(rows);
  for (uint32_t r = 0; r < rows; ++r) {
    model::set_sheet_cell(model.sheets[0], r, 0, model::SheetCell{model::CellValue::number(r), {}, {}});
    model::set_sheet_cell(model.sheets[0], r, 1, model::SheetCell{model::CellValue::number(r % 7), {}, {}});
    const bool loop = cyclic && rng() % 30 == 0;
    put(r, 2, cell(0, r) + "*2+" + (loop ? cell(5, static_cast<uint32_t>(rng() % rows)) : cell(1, r)));
    put(r, 3, "SUM(" + cell(2, r > 3 ? r - 3 : 0) + ":" + cell(2, r) + ")");
    if (rng() % 5 != 0) put(r, 4, "VLOOKUP(" + cell(0, r) + "+1," + table + ",3,FALSE)");
    put(r, 5, "IF(" + cell(2, r) + ">" + cell(4, r) + "," + cell(2, r) + "," + cell(4, r) + ")");
  }
  return model;
}

// A queue followed by a helper that finds the levels and batches gives the
// ordering the queue alone gives, with all it tells, for books with cycles,
// runs of cells standing for columns, repeated edges, some cells dirty or
// none; on one thread the queue goes alone either way.
TEST(DependencyOrder, QueueFollowedByAHelperGivesTheOrderOfTheQueueAlone) {
  const OrderingThresholdsHeld held;
  order_blocks_from = 1;
  order_block_cells = 7;
  batch_cells_from = 3;
  size_t batched = 0;
  size_t pending = 0;
  for (uint32_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const uint32_t rows = 30 + seed * 4;
    model::WorkbookModel model = seed % 5 == 0   ? random_book(rng, rows)
                                 : seed % 5 == 1 ? window_book(rng, rows)
                                 : seed % 5 == 2 ? sheets_book(rng, 2 + seed % 3, rows / 2)
                                 : seed % 5 == 3 ? forward_book(rng, rows, seed % 10 == 3)
                                                 : mix_book(rng, rows);
    auto state = rebuild_graph(model);
    cmx::FlatHashSet<CellKey> dirty;
    if (seed % 13 != 12) {
      for (const auto& [k, entry] : state->formulas.sorted()) {
        if (seed % 2 == 0 || rng() % 4 != 0) dirty.insert(k);
      }
    }
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(threads);
      ::setenv("CINDERMANTLE_THREADS", threads, 1);
      order_trailed_from = SIZE_MAX;
      const Ordering alone = order_dirty(*state, dirty);
      order_trailed_from = 1;
      const Ordering followed = order_dirty(*state, dirty);
      expect_same_ordering(alone, followed);
      EXPECT_EQ(alone.order.size() + alone.pending.size(), dirty.size());
      batched += alone.batches.empty() ? 0 : 1;
      pending += alone.pending.empty() ? 0 : 1;
    }
  }
  // Batches were found, and cells left pending, in many orderings.
  EXPECT_GE(batched, 20u);
  EXPECT_GE(pending, 6u);
}

// A whole recalculation whose ordering goes in blocks stores, lists as
// changed, leaves on cycles and cuts for its budget what one on one thread
// does, with the default budget and one that runs out partway.
TEST(DependencyOrder, WholeRecalculationsInBlocksCutAndCycleAsOnOneThread) {
  const OrderingThresholdsHeld held;
  order_blocks_from = 1;
  order_block_cells = 5;
  struct Run {
    RecalcResult result;
    std::vector<std::vector<std::pair<model::CellKey, model::CellValue>>> values;
  };
  size_t cut = 0;
  size_t cycled = 0;
  for (uint32_t seed = 0; seed < 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const uint32_t rows = 80 + seed * 7;
    const model::WorkbookModel model = seed % 3 == 0   ? random_book(rng, rows)
                                       : seed % 3 == 1 ? window_book(rng, rows)
                                                       : sheets_book(rng, 3, rows / 2);
    for (const uint64_t cells : {kRecalcCellBudget, uint64_t{rows} * 6}) {
      SCOPED_TRACE(cells);
      RecalcOptions options;
      options.recalc_cells = cells;
      options.cells_per_formula = 0;
      auto run = [&](const char* threads) {
        ::setenv("CINDERMANTLE_THREADS", threads, 1);
        model::WorkbookModel copy = model;
        Run out;
        out.result = recalculate_all(copy, std::nullopt, options).second;
        for (const model::SheetModel& sheet : copy.sheets) {
          out.values.emplace_back();
          for (const auto& [pos, c] : sheet.cells) out.values.back().emplace_back(pos, c.value);
        }
        return out;
      };
      const Run one = run("1");
      for (const char* threads : {"4", "7"}) {
        SCOPED_TRACE(threads);
        const Run many = run(threads);
        EXPECT_EQ(one.result.changed, many.result.changed);
        EXPECT_EQ(one.result.cycles, many.result.cycles);
        EXPECT_EQ(one.result.limited, many.result.limited);
        EXPECT_EQ(one.result.budget_ran_out, many.result.budget_ran_out);
        EXPECT_EQ(one.result.budget_cells, many.result.budget_cells);
        EXPECT_EQ(one.values, many.values);
      }
      EXPECT_FALSE(one.result.changed.empty());
      cut += one.result.budget_ran_out ? 1 : 0;
      cycled += one.result.cycles.empty() ? 0 : 1;
    }
  }
  // The budgets ran out, and cycles were met, in some runs.
  EXPECT_GE(cut, 3u);
  EXPECT_GE(cycled, 3u);
}

}  // namespace
}  // namespace cmx::formula

namespace cmx::formula {
namespace {

// Every cell's dependents, each list sorted: an index edited in place and
// one filed at once may list a cell's readers in different orders.
std::vector<std::vector<CellKey>> sorted_dependents(const EngineState& state, uint32_t rows, uint32_t cols) {
  std::vector<std::vector<CellKey>> out;
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      out.emplace_back();
      dependents_of(state, CellKey{0, r, c}, [&](const CellKey& d) { out.back().push_back(d); });
      std::sort(out.back().begin(), out.back().end());
    }
  }
  return out;
}

// The ranges are filed when first asked for: asked before the edits, at
// the first edit, or only after them, the index answers as one built from
// the edited sheet, and a formula edited in is filed once, not again by a
// later filing of the whole table.
TEST(DependencyOrder, RangesFiledWhenFirstAskedAnswerAsTheEditedSheetsGraph) {
  for (uint32_t seed = 0; seed < 24; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const uint32_t rows = 40 + seed * 5;
    model::WorkbookModel model = seed % 2 == 0 ? random_book(rng, rows) : forward_book(rng, rows, seed % 4 == 1);
    auto state = rebuild_graph(model);
    const uint32_t asked = seed % 3;  // 0: before the edits, 1: never until after them, 2: between
    if (asked == 0) (void)sorted_dependents(*state, 2, 2);
    const char* texts[] = {"A1+1", "SUM(A1:B9)", "C3*2", "SUM(D:D)", "COUNT(A$2:B20)"};
    for (int edit = 0; edit < 12; ++edit) {
      if (asked == 2 && edit == 6) (void)sorted_dependents(*state, 2, 2);
      const uint32_t r = static_cast<uint32_t>(rng() % (rows + 5));
      const uint32_t c = static_cast<uint32_t>(rng() % 5);
      if (rng() % 3 == 0) {
        model::set_sheet_cell(model.sheets[0], r, c, model::SheetCell{model::CellValue::number(r), {}, {}});
        update_graph_cell(*state, 0, r, c, std::nullopt);
      } else {
        const char* text = texts[rng() % 5];
        model::set_sheet_cell(model.sheets[0], r, c, model::SheetCell{{}, SharedString(text), {}});
        update_graph_cell(*state, 0, r, c, std::string_view(text));
      }
    }
    const auto rebuilt = rebuild_graph(model);
    EXPECT_EQ(sorted_dependents(*state, rows + 25, 6), sorted_dependents(*rebuilt, rows + 25, 6));
  }
}

}  // namespace
}  // namespace cmx::formula

namespace cmx::formula {
namespace {

// A whole recalculation with threads to spare files the ranges beside its
// run, from its ordering (many formulas filed one by one) or from the end
// of its waves (few): the values, the changed, cycle and
// limited lists, and every cell's dependents in their order are those of a
// run on one thread, which files them after its run.
TEST(DependencyOrder, RangesFiledBesideAWholeRunChangeNothingItAnswers) {
  const size_t kept = file_ranges_beside_from;
  const size_t kept_tail = file_ranges_beside_tail_from;
  for (const auto& [seed, at_order] : std::vector<std::pair<uint32_t, bool>>{
           {2, true}, {5, true}, {17, true}, {23, true}, {2, false}, {5, false}, {17, false}, {23, false}}) {
    SCOPED_TRACE(::testing::Message() << seed << (at_order ? " from the ordering" : " beside the tail"));
    file_ranges_beside_from = at_order ? 0 : SIZE_MAX;
    file_ranges_beside_tail_from = 0;
    std::mt19937 rng(seed);
    const model::WorkbookModel book = seed % 2 == 0 ? random_book(rng, 120) : window_book(rng, 120);
    struct Run {
      model::WorkbookModel model;
      RecalcResult result;
      std::unique_ptr<EngineState> state;
      bool filed = false;
    };
    auto run = [&](const char* threads) {
      ::setenv("CINDERMANTLE_THREADS", threads, 1);
      Run out{book, {}, nullptr};
      auto [state, result] = recalculate_all(out.model, 45000.0);
      out.filed = state->ranges_filed.load();
      out.state = std::move(state);
      out.result = std::move(result);
      return out;
    };
    const Run one = run("1");
    const Run many = run("4");
    ::unsetenv("CINDERMANTLE_THREADS");
    EXPECT_TRUE(one.filed);
    EXPECT_TRUE(many.filed);
    EXPECT_EQ(one.result.changed, many.result.changed);
    EXPECT_EQ(one.result.cycles, many.result.cycles);
    EXPECT_EQ(one.result.limited, many.result.limited);
    EXPECT_FALSE(one.result.changed.empty());
    for (uint32_t r = 0; r < 125; ++r) {
      for (uint32_t c = 0; c < 6; ++c) {
        EXPECT_EQ(model::model_peek_cell_value(one.model, 0, model::CellRef{r, c}),
                  model::model_peek_cell_value(many.model, 0, model::CellRef{r, c}));
        std::vector<CellKey> a;
        std::vector<CellKey> b;
        dependents_of(*one.state, CellKey{0, r, c}, [&](const CellKey& d) { a.push_back(d); });
        dependents_of(*many.state, CellKey{0, r, c}, [&](const CellKey& d) { b.push_back(d); });
        EXPECT_EQ(a, b) << r << "," << c;
      }
    }
  }
  file_ranges_beside_from = kept;
  file_ranges_beside_tail_from = kept_tail;
}

}  // namespace
}  // namespace cmx::formula

namespace cmx::formula {
namespace {

std::string column_name(uint32_t c) {
  std::string name;
  for (uint32_t n = c + 1; n > 0; n = (n - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
  return name;
}

// Forty array formulas down F, each filling `width` columns of its row, and a
// formula over forty rows of one column of those areas: it comes after every
// anchor, whichever way the areas are found (by the columns they cover, or
// one by one when wide).
TEST(DependencyOrder, TallRangesOverArrayAreasComeAfterTheirAnchors) {
  struct Case {
    const char* name;
    uint32_t width;
    uint32_t read;  // the column read, from F
  };
  const Case cases[] = {
      {"the middle column of narrow areas", 3, 1},
      {"the anchors' own column", 3, 0},
      {"a column of areas wider than most ranges", 70, 66},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::WorkbookModel model;
    model.sheets.emplace_back();
    model.sheets.back().name = "Sheet1";
    model::SheetModel& sheet = model.sheets[0];
    const uint32_t anchor_col = 5;
    for (uint32_t r = 1; r <= 40; ++r) {
      model::set_sheet_cell(sheet, r, 0, model::SheetCell{model::CellValue::number(r), {}, {}});
      model::set_sheet_cell(sheet, r, anchor_col, model::SheetCell{{}, SharedString("A" + std::to_string(r + 1) + "*2"), {}});
      sheet.array_ranges.insert_or_assign(model::CellKey{r, anchor_col},
                                          model::CellRange{{r, anchor_col}, {r, anchor_col + c.width - 1}});
    }
    const std::string read = column_name(anchor_col + c.read);
    model::set_sheet_cell(sheet, 0, anchor_col + c.width + 1,
                          model::SheetCell{{}, SharedString("SUM(" + read + "2:" + read + "41)"), {}});
    auto state = rebuild_graph(model);
    std::vector<CellKey> keys;
    for (const auto& [k, entry] : state->formulas.sorted()) keys.push_back(k);
    ASSERT_EQ(keys.size(), 41u);
    const Ordering ordering = order_dirty(*state, cmx::FlatHashSet<CellKey>(keys.begin(), keys.end()));
    ASSERT_EQ(ordering.order.size(), 41u);
    EXPECT_EQ(ordering.order.back(), (CellKey{0, 0, anchor_col + c.width + 1}));
  }
}

}  // namespace
}  // namespace cmx::formula
