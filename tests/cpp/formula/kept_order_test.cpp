// A run over every formula keeps its order for the next one: edits of
// values keep it, edits of formulas and array areas drop it, and every run
// gives what a graph built afresh gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/parallel_jobs.h"
#include "formula/graph/engine_state.h"
#include "formula/recalc/kept_order.h"
#include "formula/recalc/recalc.h"
#include "model/sheet_cells.h"

namespace cmx::formula {
namespace {

using model::CellAddress;
using model::CellValue;

constexpr uint32_t kRows = 24;
constexpr uint32_t kCols = 5;

std::string a1(uint32_t row, uint32_t col) {
  return model::format_cell_ref(model::CellRef{row, col, false, false});
}

// A sum of a few cells anywhere in the block (cycles included), a range
// now and then, plus a constant.
std::string random_formula(std::mt19937& rng) {
  std::uniform_int_distribution<uint32_t> row(0, kRows - 1);
  std::uniform_int_distribution<uint32_t> col(0, kCols - 1);
  std::string text = std::to_string(rng() % 7);
  for (uint32_t n = 1 + rng() % 3; n > 0; --n) {
    if (rng() % 5 == 0) {
      const uint32_t top = row(rng);
      text += "+SUM(" + a1(top, 0) + ":" + a1(std::min<uint32_t>(kRows - 1, top + rng() % 6), col(rng)) + ")";
    } else {
      text += "+" + a1(row(rng), col(rng));
    }
  }
  return text;
}

void put(model::WorkbookModel& book, uint32_t row, uint32_t col, std::optional<std::string> text, double value) {
  model::set_sheet_cell(book.sheets[0], row, col,
                        text ? model::SheetCell{{}, SharedString(*text), {}}
                             : model::SheetCell{CellValue::number(value), {}, {}});
}

std::vector<std::string> cell_names(const std::vector<CellAddress>& cells) {
  std::vector<std::string> out;
  for (const CellAddress& a : cells) out.push_back(model::format_cell_ref(a.cell));
  return out;
}

TEST(KeptOrder, RandomEditsGiveWhatAFreshGraphGives) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    model::WorkbookModel book;
    book.sheets.emplace_back();
    book.sheets[0].name = "Sheet1";
    for (uint32_t r = 0; r < kRows; ++r) {
      put(book, r, 0, std::nullopt, r + 1.0);
      for (uint32_t c = 1; c < kCols; ++c) put(book, r, c, random_formula(rng), 0);
    }
    auto [state, first] = recalculate_all(book, std::nullopt);
    uint32_t kept_runs = 0;
    for (int step = 0; step < 40; ++step) {
      const uint32_t row = rng() % kRows;
      const uint32_t col = rng() % 2 == 0 ? 0 : rng() % kCols;
      // Values mostly, so that runs find the order kept; a formula now and then.
      const bool formula = col != 0 && rng() % 3 == 0;
      std::optional<std::string> text;
      if (formula) text = random_formula(rng);
      put(book, row, col, text, static_cast<double>(rng() % 100));
      const bool had_formula = state->formulas.contains(CellKey{0, row, col});
      update_graph_cell(*state, 0, row, col, text ? std::optional<std::string_view>(*text) : std::nullopt);
      // Only a change of formulas drops the order.
      EXPECT_EQ(state->whole_order == nullptr, formula || had_formula) << seed << " " << step;
      kept_runs += state->whole_order != nullptr;
      const RecalcResult run =
          recalculate_every_formula(book, *state, std::nullopt, {}, {CellAddress{0, model::CellRef{row, col}}});
      model::WorkbookModel copy = book;
      auto [fresh, whole] = recalculate_all(copy, std::nullopt);
      for (uint32_t r = 0; r < kRows; ++r) {
        for (uint32_t c = 0; c < kCols; ++c) {
          EXPECT_EQ(model::model_cell_value(book, 0, {r, c}), model::model_cell_value(copy, 0, {r, c}))
              << seed << " " << step << " " << a1(r, c);
        }
      }
      EXPECT_EQ(cell_names(run.cycles), cell_names(whole.cycles)) << seed << " " << step;
      EXPECT_EQ(cell_names(run.limited), cell_names(whole.limited)) << seed << " " << step;
    }
    EXPECT_GT(kept_runs, 8u) << seed;
  }
}

// The kept form gives back the ordering it was made from, and the order
// within it of any marked cells, on two sheets with removed slots and
// cells the table keeps apart (registered out of order), found on one
// thread or several.
TEST(KeptOrder, PlacesGiveBackTheOrderingAndTheOrderWithin) {
  enum class Reads { kOwnRow, kAbove, kBelow };
  struct Case {
    std::string_view name;
    Reads reads;   // besides its row's A, each B reads the B above, below or neither
    bool apart;    // cells registered above the last slot of their sheet
    bool removed;  // formulas removed, their slots left empty
  };
  const Case cases[] = {
      {"key order", Reads::kOwnRow, false, false},
      {"ranks by key", Reads::kAbove, false, false},
      {"reading below", Reads::kBelow, false, false},
      {"removed slots", Reads::kAbove, false, true},
      {"cells apart", Reads::kOwnRow, true, false},
      {"cells apart, ranks by key", Reads::kAbove, true, true},
      {"cells apart, reading below", Reads::kBelow, true, true},
  };
  // Orders that differ from the keys' they follow list their positions by
  // key, others not: the cases hold both.
  bool by_key_seen[2] = {false, false};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::WorkbookModel book;
    for (const char* name : {"One", "Two"}) {
      book.sheets.emplace_back();
      book.sheets.back().name = name;
    }
    constexpr uint32_t kBookRows = 300;
    for (uint32_t s = 0; s < 2; ++s) {
      for (uint32_t r = 0; r < kBookRows; ++r) {
        const std::string row = std::to_string(r + 1);
        std::string text = "A" + row + "*2";
        if (c.reads == Reads::kAbove && r > 0) text += "+B" + std::to_string(r);
        if (c.reads == Reads::kBelow && r + 1 < kBookRows) text += "+B" + std::to_string(r + 2);
        if (s == 1) text += "+One!C" + row;
        model::set_sheet_cell(book.sheets[s], r, 0, model::SheetCell{CellValue::number(r), {}, {}});
        model::set_sheet_cell(book.sheets[s], r, 1, model::SheetCell{{}, SharedString(text), {}});
        model::set_sheet_cell(book.sheets[s], r, 2, model::SheetCell{{}, SharedString("A" + row + "+1"), {}});
      }
    }
    auto [state, first] = recalculate_all(book, std::nullopt);
    for (uint32_t r = 5; r < kBookRows && (c.apart || c.removed); r += 37) {
      if (c.removed) update_graph_cell(*state, 0, r, 1, std::nullopt);
      if (c.apart) update_graph_cell(*state, r % 2, r, 3, std::string_view("A1+1"));
    }
    std::vector<CellKey> keys;
    state->formulas.for_each_sorted([&](const CellKey& k, uint32_t) { keys.push_back(k); });
    const Ordering made = order_sorted(*state, keys, {});
    const std::shared_ptr<const KeptOrder> kept = keep_order(*state, made);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->apart.empty(), !c.apart);
    EXPECT_EQ(kept->by_key, !made.positions_by_key.empty());
    by_key_seen[kept->by_key] = true;
    // Ordered and found in stretches on one crew of several threads, as a
    // wave runs them, the order, the places and the cells apart are the
    // ones one thread finds; the crew then runs other jobs as usual.
    const size_t kept_from = order_blocks_from;
    const size_t kept_cells = order_block_cells;
    order_blocks_from = 1;
    order_block_cells = 16;
    for (const unsigned threads : {2u, 4u, 7u}) {
      SCOPED_TRACE(threads);
      base::JobCrew crew(threads);
      const Ordering on_crew = order_sorted(*state, keys, {}, nullptr, &crew);
      EXPECT_EQ(on_crew.order, made.order);
      EXPECT_EQ(on_crew.batches, made.batches);
      EXPECT_EQ(on_crew.positions_by_key, made.positions_by_key);
      const std::shared_ptr<const KeptOrder> beside = keep_order(*state, on_crew, &crew);
      ASSERT_NE(beside, nullptr);
      EXPECT_EQ(beside->places, kept->places);
      EXPECT_EQ(beside->apart, kept->apart);
      std::vector<size_t> ran(64, 0);
      crew.run(ran.size(), [&](size_t j) { ran[j] = j + 1; });
      for (size_t j = 0; j < ran.size(); ++j) EXPECT_EQ(ran[j], j + 1);
    }
    order_blocks_from = kept_from;
    order_block_cells = kept_cells;
    const Ordering back = unpack_order(*state, *kept);
    ASSERT_EQ(back.order, made.order);
    for (size_t i = 0; i < made.order.size(); ++i) {
      EXPECT_EQ(back.entries[i].shape, made.entries[i].shape) << i;
      EXPECT_EQ(back.entries[i].shift_rows, made.entries[i].shift_rows) << i;
      EXPECT_EQ(back.entries[i].shift_cols, made.entries[i].shift_cols) << i;
    }
    EXPECT_EQ(back.batches, made.batches);
    EXPECT_EQ(back.keys_in_order, made.keys_in_order);
    EXPECT_EQ(back.positions_by_key, made.positions_by_key);
    // Within: the marked cells in the whole order, their positions by key
    // their ranks among themselves.
    std::mt19937 rng(7);
    for (const uint32_t share : {2u, 5u}) {
      FormulaMarks marks(state->formulas);
      std::vector<CellKey> marked;
      for (const CellKey& k : made.order) {
        if (rng() % share != 0) continue;
        marks.insert(k);
        marked.push_back(k);
      }
      const Ordering within = order_within(*state, *kept, marks, marked.size());
      EXPECT_EQ(within.order, marked);
      ASSERT_EQ(within.entries.size(), marked.size());
      for (size_t i = 0; i < marked.size(); ++i) {
        EXPECT_EQ(within.entries[i].shape, find_formula(*state, marked[i])->shape) << i;
      }
      std::vector<uint32_t> ranks;
      if (kept->by_key) {
        ranks.resize(marked.size());
        for (uint32_t i = 0; i < ranks.size(); ++i) ranks[i] = i;
        std::sort(ranks.begin(), ranks.end(), [&](uint32_t a, uint32_t b) { return marked[a] < marked[b]; });
      }
      EXPECT_EQ(within.positions_by_key, ranks);
      for (const auto& [from, to] : within.batches) {
        EXPECT_LT(from, to);
        EXPECT_LE(to, marked.size());
      }
    }
  }
  EXPECT_TRUE(by_key_seen[0] && by_key_seen[1]);
}

}  // namespace
}  // namespace cmx::formula
