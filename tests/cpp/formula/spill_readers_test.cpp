// The formulas that read a spilled cell before its last store, searched on
// one thread and in pieces on a crew of four, against the plain rule: a
// formula is found when it reads a stored cell and had seen no more stores
// than that cell's last one. Random stores (cells stored again and again)
// over a book of formulas reading single cells, rows of cells, and one range
// that many formulas share, with random counts noted.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/parallel_jobs.h"
#include "formula/recalc/spill_readers.h"
#include "recalc_book.h"

namespace cmx::formula {
namespace {

using recalc_book::Book;

std::vector<CellKey> sorted(std::vector<CellKey> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(SpillReaders, PiecesOnACrewFindWhatTheRuleFinds) {
  Book book;
  constexpr uint32_t kRows = 300;
  for (uint32_t r = 1; r <= kRows; ++r) {
    const std::string row = std::to_string(r);
    book.formula(0, "F" + row, "=B" + row + "*2");
    book.formula(0, "G" + row, "=SUM(C" + row + ":E" + row + ")");
    // One range, read by every formula of the column: filed as one entry.
    book.formula(0, "H" + row, "=SUM($D$10:$D$40)+" + row);
  }
  std::unique_ptr<EngineState> state = rebuild_graph(book.model);
  std::vector<CellKey> formulas;
  state->formulas.for_each_sorted([&](const CellKey& k, uint32_t) { formulas.push_back(k); });
  const size_t pieces_from = spill_readers_in_pieces_from;
  spill_readers_in_pieces_from = 1;
  base::JobCrew crew(4);
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t bound) { return static_cast<uint32_t>(rng() % bound); };
    std::vector<model::CellAddress> stores;
    const uint32_t count = 200 + pick(3000);
    for (uint32_t i = 0; i < count; ++i) {
      // Columns B to E, often the shared range's rows, cells stored again.
      const uint32_t row = pick(3) == 0 ? 9 + pick(31) : pick(kRows);
      stores.push_back(model::CellAddress{0, model::CellRef{row, 1 + pick(4), false, false}});
    }
    ReadStores read_after(state->formulas);
    std::map<CellKey, uint32_t> seen;
    for (const CellKey& k : formulas) {
      if (pick(3) == 0) continue;
      const uint32_t noted = 1 + pick(count);
      read_after.note(k, noted);
      seen[k] = noted;
    }
    // The rule, store by store.
    std::map<CellKey, uint32_t> last;
    for (uint32_t j = 0; j < stores.size(); ++j) {
      last[CellKey{0, stores[j].cell.row, stores[j].cell.col}] = j;
    }
    std::vector<CellKey> want;
    for (const auto& [cell, last_at] : last) {
      const uint32_t at = last_at;
      dependents_of(*state, cell, [&](const CellKey& d) {
        const auto found = seen.find(d);
        if (found == seen.end() || found->second <= at) want.push_back(d);
      });
    }
    want = sorted(want);
    want.erase(std::unique(want.begin(), want.end()), want.end());
    ASSERT_GT(want.size(), 20u);
    ASSERT_LT(want.size(), formulas.size());
    for (base::JobCrew* on : {static_cast<base::JobCrew*>(nullptr), &crew}) {
      FormulaMarks next(state->formulas);
      std::vector<CellKey> added;
      std::vector<CellKey> stack;
      readers_before_stores(*state, stores, read_after, on, next, added, stack);
      EXPECT_EQ(sorted(added), want) << (on != nullptr ? "crew" : "one thread");
      EXPECT_EQ(sorted(stack), want);
      for (const CellKey& k : want) EXPECT_TRUE(next.contains(k));
    }
  }
  spill_readers_in_pieces_from = pieces_from;
}

}  // namespace
}  // namespace cmx::formula
