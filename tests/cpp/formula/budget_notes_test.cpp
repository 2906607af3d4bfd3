// The notes a recalculation of every formula keeps of where its budget
// stood: kept as falls from one note to the next, they read back exactly as
// noted, whether a fall fits its narrow field, only just does not, or is a
// rise (a cell evaluated with nothing held back, then one with much).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "formula/recalc/budget_marks.h"

namespace cmx::formula {
namespace {

using Note = BudgetNotes::Note;

std::vector<Note> read_back(const BudgetNotes& notes) {
  std::vector<Note> out;
  notes.for_each([&](size_t i, const Note& note) {
    EXPECT_EQ(i, out.size());
    out.push_back(note);
  });
  return out;
}

void expect_same(const std::vector<Note>& noted, const std::vector<Note>& read) {
  ASSERT_EQ(read.size(), noted.size());
  for (size_t i = 0; i < noted.size(); ++i) {
    EXPECT_EQ(read[i].cells_at, noted[i].cells_at) << i;
    EXPECT_EQ(read[i].bytes_at, noted[i].bytes_at) << i;
    EXPECT_EQ(read[i].reserved, noted[i].reserved) << i;
  }
}

TEST(BudgetNotes, ReadBackAsNoted) {
  constexpr uint64_t kTop = UINT64_MAX;
  const struct {
    const char* name;
    std::vector<Note> notes;
  } cases[] = {
      {"none", {}},
      {"one", {{10'000'000, 100'000'000, 4'000}}},
      {"zeros", {{0, 0, 0}, {0, 0, 0}}},
      {"small falls", {{10'006'000, 50, 6'000}, {10'005'990, 50, 4'000}, {10'005'000, 42, 2'000}}},
      {"falls at the field's edge",
       {{200'000, 200'000, 200'000}, {200'000 - 65'534, 200'000 - 65'535, 200'000 - 65'536},
        {200'000 - 2 * 65'534, 200'000 - 65'535, 200'000 - 65'536}}},
      {"rises", {{5, 5, 0}, {5, 5, 4'000}, {6, 7, 0}, {6, 7, 2'000}}},
      {"the widest values", {{kTop, kTop, kTop}, {kTop - 1, 0, kTop}, {0, kTop, 1}, {kTop, 0, 0}}},
      {"a budget spent at once", {{10'000'000, 1'000, 8'000}, {0, 1'000, 6'000}, {0, 0, 4'000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BudgetNotes notes;
    for (const Note& note : c.notes) notes.add(note);
    EXPECT_EQ(notes.size(), c.notes.size());
    expect_same(c.notes, read_back(notes));
  }
}

TEST(BudgetNotes, RandomRunsReadBackAsNoted) {
  // A run's falls: mostly a few cells and no bytes, now and then a whole
  // range or a long text, the reserve falling by one formula's share or
  // starting over from nothing.
  for (uint32_t seed = 0; seed < 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const size_t count = 1 + rng() % 5'000;
    uint64_t cells = rng() >> (rng() % 64);
    uint64_t bytes = rng() >> (rng() % 64);
    uint64_t reserved = count * 2'000;
    std::vector<Note> noted;
    BudgetNotes notes;
    notes.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      noted.push_back(Note{cells, bytes, reserved});
      notes.add(noted.back());
      const uint64_t kind = rng() % 10;
      const uint64_t fall = kind == 0 ? rng() >> (rng() % 64) : rng() % 40;
      cells -= std::min(cells, fall);
      bytes -= std::min(bytes, kind == 1 ? rng() % 200'000 : 0);
      reserved = kind == 2 ? 0 : (reserved == 0 ? (count - i) * 2'000 : reserved - std::min<uint64_t>(reserved, 2'000));
    }
    expect_same(noted, read_back(notes));
  }
}

}  // namespace
}  // namespace cmx::formula
