// Helper threads looking into the range cache at once, as formulas evaluated
// beside others do: each is given what the cache holds, notes it, misses
// whatever would change the cache, and the turns in order stand only where
// the cache as it stands then gives the same; and lookups and criteria so
// evaluated on four and on seven threads give the values, lists and budgets
// of one.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "eval_harness.h"
#include "formula/indexes/range_cache.h"
#include "formula/recalc/batch_evaluation.h"
#include "formula/recalc/recalc.h"
#include "model/sheet_cells.h"

namespace cmx::formula {
namespace {

using model::CellValue;

model::WorkbookModel keyed_sheet(uint32_t rows) {
  model::WorkbookModel model;
  model.sheets.emplace_back();
  model.sheets.back().name = "Sheet1";
  for (uint32_t r = 0; r < rows; ++r) {
    model::set_sheet_cell(model.sheets[0], r, 0, model::SheetCell{CellValue::number(r % 97), {}, {}});
  }
  return model;
}

SheetRange column_a(uint32_t rows) { return SheetRange{0, model::CellRef{0, 0, true, true}, rows, 1}; }

// The keys' index held (asked twice), then a helper's look at it, and at
// `question`'s answer remembered over the keys when one is given.
CacheLooks looked_at_held_index(RangeCache& cache, const SheetRange& keys, const char* question = nullptr) {
  uint64_t work = 0;
  cache.index(keys, work);
  cache.index(keys, work);
  if (question != nullptr) cache.remember(question, MatchAnswer{}, std::span<const SheetRange>(&keys, 1));
  cache.open_for_looks();
  CacheLooks looks;
  {
    const CacheLooks::Scope scope(&looks);
    uint64_t spent = 0;
    cache.index(keys, spent);
    if (question != nullptr) EXPECT_TRUE(cache.recall(question, spent).has_value());
  }
  EXPECT_FALSE(looks.missed);
  return looks;
}

// A formula before the turn stores `value` at (row, col) of the first sheet.
void store_number(model::WorkbookModel& model, std::vector<model::CellAddress>& stores, uint32_t row, uint32_t col,
                  double value) {
  model::set_sheet_cell(model.sheets[0], row, col, model::SheetCell{CellValue::number(value), {}, {}});
  stores.push_back(model::CellAddress{0, model::CellRef{row, col}});
}

TEST(CacheLooks, ThreadsLookingAtOnceAreGivenWhatTheCacheHolds) {
  constexpr uint32_t kRows = 2000;
  const model::WorkbookModel model = keyed_sheet(kRows);
  std::vector<model::CellAddress> stores;
  RangeCache cache(model, stores);
  const SheetRange keys = column_a(kRows);
  const SheetRange fewer = column_a(kRows / 2);
  uint64_t work = 0;
  // Asked twice, the index is kept; its orders are made on the calling thread.
  cache.index(keys, work);
  const ValueIndex& held = cache.index(keys, work);
  (void)held.number_order();
  MatchAnswer kept;
  kept.matched = 21;
  kept.sum = 5.5;
  cache.remember("question", kept, std::span<const SheetRange>(&keys, 1));

  cache.open_for_looks();
  constexpr int kThreads = 4;
  std::vector<CacheLooks> looks(kThreads);
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      const CacheLooks::Scope scope(&looks[t]);
      for (int round = 0; round < 500; ++round) {
        looks[t].clear();
        uint64_t spent = 0;
        const ValueIndex& index = cache.index(keys, spent);
        const auto* at = index.numbers(static_cast<double>((round + t) % 97));
        if (at == nullptr || index.positions(*at->begin()).front() != static_cast<uint32_t>((round + t) % 97)) {
          ++wrong[t];
        }
        if (index.number_order().ids.size() != 97) ++wrong[t];
        std::optional<MatchAnswer> answer = cache.recall("question", spent);
        if (!answer || answer->matched != 21 || answer->sum != 5.5) ++wrong[t];
        if (cache.recall("never asked", spent)) ++wrong[t];
        if (looks[t].missed || looks[t].looks.size() != 3) ++wrong[t];
      }
      // What would make or change something is missed, which ends the
      // evaluation: an index of other rows, a fold, an order not made.
      uint64_t spent = 0;
      auto missed = [&](auto&& ask) {
        looks[t].clear();
        try {
          ask();
        } catch (const CacheLooks::Missed&) {
          return looks[t].missed;
        }
        return false;
      };
      if (!missed([&] { cache.index(fewer, spent); })) ++wrong[t];
      if (!missed([&] { cache.fold(keys, spent); })) ++wrong[t];
      if (!missed([&] { (void)cache.index(keys, spent).lookup_order(spent); })) ++wrong[t];
      looks[t].clear();
      cache.index(keys, spent);
      cache.remember("question", kept, std::span<const SheetRange>(&keys, 1));
      if (looks[t].missed || looks[t].looks.size() != 2) ++wrong[t];
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << t;

  // In order, each turn finds what its thread was given.
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(cache.replay(looks[t])) << t;
}

TEST(CacheLooks, RangesAskedInTurnFollowAStoreIntoOneOfThem) {
  // Lookups over five ranges taking turns, more than the cache answers at
  // once: each asked again gets its index unchanged at the work a check
  // counts, until a store read since falls into it, and a turn whose look
  // was given an index before that store does not stand.
  constexpr uint32_t kRows = 500;
  model::WorkbookModel model = keyed_sheet(kRows);
  std::vector<model::CellAddress> stores;
  RangeCache cache(model, stores);
  std::vector<SheetRange> ranges;
  for (uint32_t k = 0; k < 5; ++k) ranges.push_back(SheetRange{0, model::CellRef{k, 0, true, true}, kRows - 2 * k, 1});
  std::vector<uint64_t> serials;
  std::vector<uint64_t> checks;
  for (const SheetRange& r : ranges) {
    uint64_t work = 0;
    cache.index(r, work);
    work = 0;
    serials.push_back(cache.index(r, work).serial());
    checks.push_back(work);
  }
  for (int round = 0; round < 3; ++round) {
    for (size_t k = 0; k < ranges.size(); ++k) {
      uint64_t work = 0;
      EXPECT_EQ(cache.index(ranges[k], work).serial(), serials[k]);
      EXPECT_EQ(work, checks[k]);
    }
  }
  uint64_t asked = 0;
  EXPECT_EQ(cache.index(ranges[0], asked).serial(), serials[0]);
  // A helper looks at the first range, given its index as it stands.
  cache.open_for_looks();
  CacheLooks looks;
  {
    const CacheLooks::Scope scope(&looks);
    uint64_t spent = 0;
    cache.index(ranges[0], spent);
  }
  ASSERT_FALSE(looks.missed);
  // A store into the one row only the first range holds, read by the
  // question after it, over another range, which stands: the first is made
  // again.
  store_number(model, stores, 0, 0, 1000);
  EXPECT_EQ(cache.index(ranges[4], asked).serial(), serials[4]);
  EXPECT_FALSE(cache.replay(looks));
  const ValueIndex& first = cache.index(ranges[0], asked);
  EXPECT_NE(first.serial(), serials[0]);
  EXPECT_NE(first.numbers(1000), nullptr);
  for (size_t k = 1; k < ranges.size(); ++k) EXPECT_EQ(cache.index(ranges[k], asked).serial(), serials[k]);
}

TEST(CacheLooks, ATurnAfterAStoreIntoTheRangeDoesNotStand) {
  constexpr uint32_t kRows = 500;
  model::WorkbookModel model = keyed_sheet(kRows);
  std::vector<model::CellAddress> stores;
  RangeCache cache(model, stores);
  const SheetRange keys = column_a(kRows);
  const CacheLooks looks = looked_at_held_index(cache, keys, "question");
  // A formula before it in the order stored into the keys.
  store_number(model, stores, 7, 0, 1000);
  EXPECT_FALSE(cache.replay(looks));
  // Asked in order, the index follows the store and the answer is gone.
  uint64_t spent = 0;
  const auto* at = cache.index(keys, spent).numbers(1000);
  ASSERT_NE(at, nullptr);
  EXPECT_FALSE(cache.recall("question", spent).has_value());
}

// Stores outside the columns watched leave a look standing, and its turn
// passes over them without reading them again; a store into the range after
// that turn is still read: the next turn's look does not stand, and the
// index asked in order follows the store.
TEST(CacheLooks, StoresPassedOverByAQuietTurnLeaveLaterStoresToRead) {
  constexpr uint32_t kRows = 500;
  model::WorkbookModel model = keyed_sheet(kRows);
  std::vector<model::CellAddress> stores;
  RangeCache cache(model, stores);
  const SheetRange keys = column_a(kRows);
  const CacheLooks looks = looked_at_held_index(cache, keys);
  for (uint32_t r = 0; r < 3; ++r) store_number(model, stores, r, 1, 1000);
  EXPECT_TRUE(cache.replay(looks));
  store_number(model, stores, 7, 0, 1000);
  EXPECT_FALSE(cache.replay(looks));
  uint64_t spent = 0;
  const auto* at = cache.index(keys, spent).numbers(1000);
  ASSERT_NE(at, nullptr);
}

// A store into the watched column but outside the range's rows changes
// nothing a look at the range read: the look stands, whether the turn's
// question is answered at once or checked, and costs what asking in order
// costs.
TEST(CacheLooks, AStoreBesideTheRangeLeavesTheLookStanding) {
  constexpr uint32_t kRows = 2000;
  for (const bool answered_at_once : {true, false}) {
    model::WorkbookModel model = keyed_sheet(kRows);
    std::vector<model::CellAddress> stores;
    RangeCache cache(model, stores);
    const SheetRange keys = column_a(kRows);
    const SheetRange fewer = column_a(kRows / 2);
    uint64_t work = 0;
    cache.index(keys, work);
    cache.index(fewer, work);
    cache.index(fewer, work);
    store_number(model, stores, 1500, 0, 1000);
    // The turn before reads the store and asks for this range, or another.
    cache.index(fewer, work);
    if (!answered_at_once) cache.index(keys, work);
    cache.open_for_looks();
    CacheLooks looks;
    uint64_t looked = 0;
    std::thread helper([&] {
      const CacheLooks::Scope scope(&looks);
      cache.index(fewer, looked);
      cache.index(fewer, looked);
    });
    helper.join();
    ASSERT_FALSE(looks.missed);
    EXPECT_TRUE(cache.replay(looks)) << answered_at_once;
    uint64_t in_order = 0;
    cache.index(fewer, in_order);
    cache.index(fewer, in_order);
    EXPECT_EQ(looked, in_order) << answered_at_once;
    EXPECT_GT(looked, 0u);
  }
}

// Helpers holding the gate look at one range's index again and again while
// the calling thread's turns take it as it was given, which they do beside
// the helpers, and between those turns index other ranges, holding the gate:
// the table of indexes grows through every size, and no turn that only asks
// again moves it under a helper's look.
TEST(CacheLooks, TurnsAskingAgainMoveNothingHelpersLookAt) {
  constexpr uint32_t kRows = 400;
  constexpr uint32_t kOthers = 300;
  model::WorkbookModel model = keyed_sheet(kRows);
  for (uint32_t r = 0; r < kRows; ++r) {
    model::set_sheet_cell(model.sheets[0], r, 1, model::SheetCell{CellValue::number(r % 13), {}, {}});
  }
  std::vector<model::CellAddress> stores;
  RangeCache cache(model, stores);
  const SheetRange keys = column_a(kRows);
  uint64_t work = 0;
  cache.index(keys, work);
  cache.index(keys, work);
  cache.open_for_looks();
  cache.open_gate(true);
  CacheLooks given;
  {
    const CacheLooks::Scope scope(&given);
    cache.index(keys, work);
  }
  ASSERT_FALSE(given.missed);
  std::atomic<bool> done{false};
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> helpers;
  for (size_t t = 0; t < wrong.size(); ++t) {
    helpers.emplace_back([&, t] {
      CacheLooks looks;
      while (!done.load(std::memory_order_relaxed)) {
        const GateLooking looking(cache.gate());
        looks.clear();
        const CacheLooks::Scope scope(&looks);
        uint64_t spent = 0;
        try {
          if (cache.index(keys, spent).numbers(static_cast<double>(t + 5)) == nullptr) ++wrong[t];
        } catch (const CacheLooks::Missed&) {
          ++wrong[t];
        }
      }
    });
  }
  int stood = 0;
  for (uint32_t k = 0; k < kOthers; ++k) {
    {
      // Ranges down column B, each from its own row, so that none takes
      // over another's index.
      const GateChanging changing(cache.gate());
      cache.index(SheetRange{0, model::CellRef{k, 1, true, true}, 20, 1}, work);
    }
    stood += cache.replay(given) ? 1 : 0;
  }
  done.store(true);
  for (std::thread& helper : helpers) helper.join();
  cache.open_gate(false);
  EXPECT_EQ(stood, static_cast<int>(kOthers));
  for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << t;
}

// A conditional sum whose comparison with numbers an order the cache holds
// answers is asked by no key of its own, and nothing is kept for it: a
// helper's look notes the order alone, and the turn asking it again leaves
// the cache as the helpers still looking found it. The answers are the
// scan's, cell by cell.
TEST(CacheLooks, AnswersFromAnOrderHeldAreNeitherSoughtNorKept) {
  testing::Workbook wb;
  constexpr uint32_t kRows = 60;
  for (uint32_t r = 1; r <= kRows; ++r) {
    const std::string row = std::to_string(r);
    wb.set(0, "A" + row, CellValue::text("c" + std::to_string(r % 5)));
    wb.set(0, "B" + row, CellValue::number(r));
    wb.set(0, "C" + row, CellValue::number((r * 7) % 50));
  }
  std::vector<model::CellAddress> stores;
  RangeCache cache(wb.model, stores);
  auto sum_to = [&](int ceiling, RangeCache* through) {
    EvalContext ctx = wb.context();
    ctx.range_cache = through;
    return wb.eval("SUMIFS($B$1:$B$60,$A$1:$A$60,\"c1\",$C$1:$C$60,\"<=\"&" + std::to_string(ceiling) + ")",
                   ctx);
  };
  // Asked in order three times, the order is made.
  for (int ceiling : {10, 20, 30}) EXPECT_TRUE(testing::same_value(sum_to(ceiling, &cache), sum_to(ceiling, nullptr)));
  cache.open_for_looks();
  for (int ceiling : {5, 25, 45}) {
    SCOPED_TRACE(ceiling);
    CacheLooks looks;
    CellValue looked;
    {
      const CacheLooks::Scope scope(&looks);
      looked = sum_to(ceiling, &cache);
    }
    ASSERT_FALSE(looks.missed);
    EXPECT_TRUE(testing::same_value(looked, sum_to(ceiling, nullptr)));
    ASSERT_EQ(looks.looks.size(), 1U);
    EXPECT_EQ(looks.looks[0].kind, CacheLooks::Look::Kind::Ordered);
    EXPECT_TRUE(cache.replay_check(looks));
    EXPECT_TRUE(cache.replay_keeps(looks));
  }
}

// Orders and answers kept, looked into by four threads at once; the turns in
// order then stand without asking by key while nothing they found has
// changed, keep what the helpers found to keep, and stand no longer once an
// answer kept in order or a store has changed what they found.
TEST(CacheLooks, TurnsStandWhileWhatTheirThreadsFoundStands) {
  constexpr uint32_t kRows = 800;
  model::WorkbookModel model = keyed_sheet(kRows);
  std::vector<model::CellAddress> stores;
  RangeCache cache(model, stores);
  const SheetRange keys = column_a(kRows);
  const std::span<const SheetRange> over(&keys, 1);
  auto order = std::make_shared<OrderedPositions>();
  for (uint32_t k = 0; k < 97; ++k) order->keys.push_back(k);
  uint64_t work = 0;
  // The keys' rows watched, as the index an order is made from watches them.
  cache.index(keys, work);
  bool worth = false;
  ASSERT_EQ(cache.ordered("order", work, worth), nullptr);
  cache.keep_ordered("order", order, over);
  MatchAnswer kept;
  kept.matched = 8;
  kept.sum = -0.0;
  cache.remember("kept", kept, over);

  cache.open_for_looks();
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  // Per thread and round: the order and the answer found, the same answer
  // kept again, and a new answer kept under a key of its own.
  std::vector<std::vector<CacheLooks>> looks(kThreads, std::vector<CacheLooks>(kRounds));
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        CacheLooks& mine = looks[t][round];
        const CacheLooks::Scope scope(&mine);
        uint64_t spent = 0;
        bool worth_making = false;
        std::shared_ptr<const OrderedPositions> found = cache.ordered("order", spent, worth_making);
        if (found == nullptr || found->keys.size() != 97) ++wrong[t];
        std::optional<MatchAnswer> answer = cache.recall("kept", spent);
        if (!answer || answer->matched != 8 || !std::signbit(answer->sum)) ++wrong[t];
        cache.remember("kept", kept, over);
        MatchAnswer mine_kept;
        mine_kept.matched = static_cast<uint64_t>(t * kRounds + round);
        cache.remember("new " + std::to_string(t) + " " + std::to_string(round), mine_kept, over);
        if (mine.missed || mine.looks.size() != 4) ++wrong[t];
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << t;

  // An answer kept as it stands, kept again with a sum of +0, is another.
  MatchAnswer plus = kept;
  plus.sum = 0.0;
  {
    CacheLooks other;
    const CacheLooks::Scope scope(&other);
    cache.remember("kept", plus, over);
    ASSERT_EQ(other.looks.size(), 1u);
    EXPECT_FALSE(other.looks[0].same);
  }

  // Each turn stands and keeps its new answer, which a recall in order finds.
  for (int t = 0; t < kThreads; ++t) {
    for (int round = 0; round < 50; ++round) {
      ASSERT_TRUE(cache.replay(looks[t][round])) << t << " " << round;
      uint64_t spent = 0;
      std::optional<MatchAnswer> again = cache.recall("new " + std::to_string(t) + " " + std::to_string(round), spent);
      ASSERT_TRUE(again.has_value()) << t << " " << round;
      EXPECT_EQ(again->matched, static_cast<uint64_t>(t * kRounds + round));
    }
  }
  // In order, the kept answer changes: a turn that found it as it was does
  // not stand.
  MatchAnswer changed = kept;
  changed.matched = 9;
  cache.remember("kept", changed, over);
  EXPECT_FALSE(cache.replay(looks[0][50]));
  // Nor, after a store into the range, does one that was given the order.
  CacheLooks given;
  {
    const CacheLooks::Scope scope(&given);
    uint64_t spent = 0;
    bool worth_making = false;
    ASSERT_NE(cache.ordered("order", spent, worth_making), nullptr);
  }
  EXPECT_TRUE(cache.replay_check(given));
  store_number(model, stores, 3, 0, 500);
  EXPECT_FALSE(cache.replay(given));
  EXPECT_EQ(cache.ordered("order", work, worth), nullptr);
}

// A sheet of keys, categories and amounts, a table of categories with
// ceilings, and per row an exact lookup of another row's key, a lookup of
// the next smaller ceiling, conditional sums and counts over the table with
// the row's category and amount, a match and a formula over them; now and
// then a cycle.
model::WorkbookModel lookup_book(std::mt19937& rng, uint32_t rows, uint32_t table) {
  model::WorkbookModel model;
  model.sheets.emplace_back();
  model.sheets.back().name = "Sheet1";
  model.sheets.emplace_back();
  model.sheets.back().name = "Table";
  auto put = [&](uint32_t sheet, uint32_t row, uint32_t col, const std::string& text) {
    model::set_sheet_cell(model.sheets[sheet], row, col, model::SheetCell{{}, SharedString(text), {}});
  };
  auto value = [&](uint32_t sheet, uint32_t row, uint32_t col, CellValue v) {
    model::set_sheet_cell(model.sheets[sheet], row, col, model::SheetCell{std::move(v), {}, {}});
  };
  const std::string last = std::to_string(rows);
  const std::string tlast = std::to_string(table);
  for (uint32_t k = 0; k < table; ++k) {
    value(1, k, 0, CellValue::text("c" + std::to_string(k % 9)));
    value(1, k, 1, CellValue::number(static_cast<double>(rng() % 50)));
    value(1, k, 2, CellValue::number(k * 2.5));
  }
  for (uint32_t r = 0; r < rows; ++r) {
    const std::string row = std::to_string(r + 1);
    value(0, r, 0, CellValue::number(r + 1));
    value(0, r, 1, CellValue::text("c" + std::to_string(rng() % 10)));
    value(0, r, 2, CellValue::number(static_cast<double>(rng() % 60)));
    put(0, r, 3, "XLOOKUP(MOD(A" + row + "*7," + last + ")+1,$A$1:$A$" + last + ",$C$1:$C$" + last + ",\"none\")");
    put(0, r, 4, "COUNTIFS(Table!$A$1:$A$" + tlast + ",B" + row + ",Table!$B$1:$B$" + tlast + ",\"<\"&C" + row + ")");
    put(0, r, 5, "SUMIFS(Table!$B$1:$B$" + tlast + ",Table!$A$1:$A$" + tlast + ",B" + row +
                     ",Table!$C$1:$C$" + tlast + ",\"<=\"&C" + row + ")");
    put(0, r, 6, "XLOOKUP(C" + row + ",Table!$C$1:$C$" + tlast + ",Table!$B$1:$B$" + tlast + ",0,-1)");
    put(0, r, 7, "IFERROR(MATCH(C" + row + "+1,$A$1:$A$" + last + ",0),-1)+VLOOKUP(B" + row + ",Table!$A$1:$B$" +
                     tlast + ",2,FALSE)");
    put(0, r, 8, "IF(E" + row + ">F" + row + ",D" + row + ",E" + row + "+H" + row + ")");
  }
  if (rng() % 2 == 0) {
    put(0, 2, 9, "J4+1");
    put(0, 3, 9, "J3+COUNTIFS(Table!$A$1:$A$" + tlast + ",\"c1\")");
  }
  return model;
}

struct LookupRuns {
  model::WorkbookModel model;
  std::vector<RecalcResult> results;
  std::vector<std::vector<std::pair<model::CellKey, CellValue>>> fresh;
};

std::vector<std::pair<model::CellKey, CellValue>> values_of(const model::WorkbookModel& model) {
  std::vector<std::pair<model::CellKey, CellValue>> out;
  for (const auto& [key, cell] : model.sheets[0].cells) out.emplace_back(key, cell.value);
  return out;
}

// A whole calculation, then edits of amounts, categories, table cells and
// keys, each an edit's recalculation on `threads`, with the values a fresh
// calculation of the edited workbook gives.
LookupRuns run_edits(const model::WorkbookModel& book, const char* threads, uint32_t seed, const RecalcOptions& options,
              uint32_t rows, uint32_t table) {
  ::setenv("CINDERMANTLE_THREADS", threads, 1);
  LookupRuns out{book, {}, {}};
  auto [state, first] = recalculate_all(out.model, 45000.0, options);
  out.results.push_back(first);
  std::mt19937 rng(seed);
  for (int edit = 0; edit < 8; ++edit) {
    std::vector<model::CellAddress> at;
    for (int n = 0; n < 1 + edit % 3; ++n) {
      const bool in_table = rng() % 3 == 0;
      const uint32_t sheet = in_table ? 1 : 0;
      const uint32_t row = static_cast<uint32_t>(rng() % (in_table ? table : rows));
      const uint32_t col = static_cast<uint32_t>(rng() % 3);
      CellValue value = col == 0 && !in_table ? CellValue::number(static_cast<double>(rng() % (rows + 5)))
                        : col == (in_table ? 0u : 1u) ? CellValue::text("c" + std::to_string(rng() % 10))
                                                      : CellValue::number(static_cast<double>(rng() % 60));
      model::set_sheet_cell(out.model.sheets[sheet], row, col, model::SheetCell{std::move(value), {}, {}});
      at.push_back(model::CellAddress{sheet, model::CellRef{row, col}});
    }
    out.results.push_back(recalculate_after_edit(out.model, *state, at, 45000.0, options));
    model::WorkbookModel fresh = out.model;
    recalculate_all(fresh, 45000.0, options);
    out.fresh.push_back(values_of(fresh));
  }
  ::unsetenv("CINDERMANTLE_THREADS");
  return out;
}

bool same_result(const RecalcResult& a, const RecalcResult& b) {
  return a.changed == b.changed && a.cycles == b.cycles && a.limited == b.limited &&
         a.budget_cells == b.budget_cells && a.budget_bytes == b.budget_bytes && a.budget_ran_out == b.budget_ran_out;
}

TEST(CacheLooks, LookupsAndCriteriaOnThreeFourAndSevenThreadsGiveWhatOneGives) {
  struct Case {
    const char* name;
    uint64_t recalc_cells;
    uint64_t per_formula;
    size_t piped;  // the window of outcomes a piping holds
    std::vector<uint32_t> seeds;
  };
  const Case cases[] = {
      // Seeds 3 and 6 give a formula without lookups a slot a lookup held
      // before it, in a slice and in a piping's window.
      {"a budget to spare", kRecalcCellBudget, kRecalcCellsPerFormula, piped_cells, {3, 4, 6, 11}},
      // The lookups' indexes and the criteria's answers are made by
      // formulas the budget may stop: it runs out partway.
      {"a budget that runs out", 8'000, 4, piped_cells, {4, 11}},
      {"a budget that runs out early", 3'000, 4, piped_cells, {4, 11}},
      // Pipings whose window of outcomes, shorter than a slice, is taken
      // over again and again before they end.
      {"short windows", kRecalcCellBudget, kRecalcCellsPerFormula, 24, {5}},
      {"short windows, a budget that runs out", 8'000, 4, 24, {11}},
  };
  // Small sizes take the roads of big books: slices of a few formulas.
  const uint32_t batch = batch_cells_from;
  const size_t runs = side_by_side_from;
  const size_t share = batch_thread_formulas;
  const size_t slice = batch_slice_cells;
  const size_t piped = piped_cells;
  batch_cells_from = 2;
  side_by_side_from = 2;
  batch_thread_formulas = 8;
  batch_slice_cells = 64;
  constexpr uint32_t kRows = 600;
  constexpr uint32_t kTable = 40;
  for (const Case& c : cases) {
    for (uint32_t seed : c.seeds) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      RecalcOptions options;
      options.recalc_cells = c.recalc_cells;
      options.cells_per_formula = c.per_formula;
      piped_cells = c.piped;
      std::mt19937 rng(seed);
      const model::WorkbookModel book = lookup_book(rng, kRows, kTable);
      const LookupRuns one = run_edits(book, "1", seed, options, kRows, kTable);
      EXPECT_EQ(one.results.front().budget_ran_out, c.recalc_cells < kRecalcCellBudget);
      for (const char* threads : {"3", "4", "7"}) {
        SCOPED_TRACE(threads);
        const LookupRuns many = run_edits(book, threads, seed, options, kRows, kTable);
        ASSERT_EQ(one.results.size(), many.results.size());
        for (size_t i = 0; i < one.results.size(); ++i) EXPECT_TRUE(same_result(one.results[i], many.results[i])) << i;
        EXPECT_EQ(values_of(one.model), values_of(many.model));
        EXPECT_EQ(one.fresh, many.fresh);
        // With budget to spare, the edits end where a fresh calculation does.
        if (c.recalc_cells == kRecalcCellBudget) {
          EXPECT_EQ(values_of(many.model), many.fresh.back());
        }
      }
    }
  }
  batch_cells_from = batch;
  side_by_side_from = runs;
  batch_thread_formulas = share;
  batch_slice_cells = slice;
  piped_cells = piped;
}

}  // namespace
}  // namespace cmx::formula
