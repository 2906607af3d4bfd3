// A run over every formula keeps its order for the next one: edits of
// values keep it, edits of formulas and array areas drop it, and every run
// gives what a graph built afresh gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "formula/engine_state.h"
#include "formula/recalc.h"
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

}  // namespace
}  // namespace cmx::formula
