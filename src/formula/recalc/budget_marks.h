// Where the shared budget stood as a recalculation of every formula that ran
// out of it reached each formula, and what each took: a later edit evaluates
// the formulas it reaches against those same budgets, and so stops exactly
// the cells a recalculation of every formula would stop, at the cost of what
// it reaches.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/hash_tables.h"
#include "formula/graph/engine_state.h"

namespace cmx::formula {

struct BudgetMark {
  uint64_t cells_at = 0;  // the shared budget as the evaluation began
  uint64_t bytes_at = 0;
  uint64_t cells_used = 0;  // what the evaluation and its store took of it
  uint64_t bytes_used = 0;
  uint64_t reserved = 0;  // what the budget held back for the formulas after it
};

// Where the budget stood as a run came to each formula, in evaluation order;
// what one took is what was left for the next less that. A run of 10^6
// formulas notes every one before it knows whether the budget runs out, so
// each note is kept as its fall from the one before, in 16 bits a field
// (most formulas read a few cells), and only a fall that does not fit is
// kept whole beside.
class BudgetNotes {
 public:
  struct Note {
    uint64_t cells_at = 0;
    uint64_t bytes_at = 0;
    uint64_t reserved = 0;
  };
  void reserve(size_t count) { falls_.reserve(count); }
  size_t size() const { return falls_.size(); }
  void add(const Note& note) {
    const std::array<uint64_t, 3> at{note.cells_at, note.bytes_at, note.reserved};
    std::array<uint16_t, 3> fall{};
    for (size_t f = 0; f < 3; ++f) {
      if (at[f] <= last_[f] && last_[f] - at[f] < kWhole) {
        fall[f] = static_cast<uint16_t>(last_[f] - at[f]);
      } else {
        fall[f] = kWhole;
        whole_.push_back(at[f]);
      }
    }
    last_ = at;
    falls_.push_back(fall);
  }
  // fn(index, note) for each note in order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    std::array<uint64_t, 3> at{};
    size_t next_whole = 0;
    for (size_t i = 0; i < falls_.size(); ++i) {
      for (size_t f = 0; f < 3; ++f) {
        if (falls_[i][f] != kWhole) {
          at[f] -= falls_[i][f];
        } else {
          at[f] = whole_[next_whole++];
        }
      }
      fn(i, Note{at[0], at[1], at[2]});
    }
  }

 private:
  static constexpr uint16_t kWhole = UINT16_MAX;
  std::vector<std::array<uint16_t, 3>> falls_;
  std::vector<uint64_t> whole_;  // by note, then field
  std::array<uint64_t, 3> last_{};  // falls are taken from zero at first
};

// The marks of the last recalculation of every formula that ran out of its
// budget; empty when it did not, or when it evaluated a formula more than
// once (a cycle, a further wave), which a replay cannot follow.
struct BudgetMarks {
  cmx::FlatHashMap<CellKey, BudgetMark> marks;
};

// One run's use of the marks: a run of every formula notes them; a run after
// an edit replays them and fails when a formula it evaluates has none or
// takes other than it took, since every formula after it would then stand
// at another budget.
struct BudgetTrace {
  bool replay = false;
  const BudgetMarks* marks = nullptr;  // replay: the marks replayed
  BudgetNotes noted;  // record
  // record: the formulas noted, in order, taken only when a single pass
  // ran out of the budget: a run that did not needs no marks
  std::vector<CellKey> noted_keys;
  bool followable = true;  // record: a single pass with no formula evaluated twice
  bool failed = false;     // replay
};

}  // namespace cmx::formula
