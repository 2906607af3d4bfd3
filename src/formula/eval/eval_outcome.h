// EvalOutcome: what evaluating one formula cell gives the recalculation to
// store (a value, a spill, or the stored result kept), with the reads and
// answers it noted on the way.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "model/cell_address.h"
#include "model/cell_value.h"

namespace cmx::formula {

// Spills cover at most this many cells.
inline constexpr uint64_t kMaxSpillCells = 262'144;

struct SpillPayload {
  std::vector<model::CellValue> values;  // row-major, the anchor's first
  model::CellRange target;               // normalised, flags false
  // A result of one value filling the array's area: where content blocks
  // the area, it shows in the anchor alone rather than #SPILL!, as it does
  // once the area is saved as that one cell and read again.
  bool one_value = false;
  // One value into the anchor alone, whose area was its own cell and stays
  // so (a lookup a file stores as a one-cell array formula): `own_value`
  // holds it, `values` nothing, and it is stored as a plain formula's value.
  bool own_cell = false;
  model::CellValue own_value;
};

struct EvalOutcome {
  enum class Kind : uint8_t { Keep, Scalar, Spill, LimitedArray };
  Kind kind = Kind::Keep;
  model::CellValue value;  // Scalar
  SpillPayload spill;      // Spill
  bool limited = false;
  // Kept the stored result of a formula the engine cannot evaluate (a
  // function it does not know).
  bool kept_stored = false;
  // Showed what a function the engine does not know (or a formula the
  // parser could not read) evaluates to, "#NAME?", where the file stored no
  // result to keep or only a placeholder: not calculated from anything.
  bool uncalculated = false;
  // Kept or left out only for want of a clock (NOW, TODAY): the stored
  // result is as good as it was, only not checked.
  bool clockless = false;
  // Formed a reference while evaluating (INDIRECT, OFFSET, a name), which
  // may reach a cell stopped later in the same recalculation.
  bool formed_reference = false;
  // The references formed, as (sheet, cells); past kMaxFormedRanges of them,
  // `formed_many`.
  std::vector<std::pair<uint32_t, model::CellRange>> formed_ranges;
  bool formed_many = false;
  // The formula has answer arguments (answer_nodes.h): the cells its
  // lookups answered from, unless it read one of their ranges whole.
  bool answers_known = false;
  bool answers_whole = false;
  absl::InlinedVector<std::pair<uint32_t, model::CellRange>, 1> answered;

  // As made, keeping the room its lists took, and touching only what the
  // last formula set: a run evaluates 10^5 formulas into one outcome.
  void reset() {
    kind = Kind::Keep;
    if (!value.is_empty()) value = model::CellValue();
    if (!spill.values.empty()) spill.values.clear();
    spill.target = model::CellRange{};
    spill.one_value = false;
    spill.own_cell = false;
    if (!spill.own_value.is_empty()) spill.own_value = model::CellValue();
    limited = false;
    kept_stored = false;
    uncalculated = false;
    clockless = false;
    formed_reference = false;
    if (!formed_ranges.empty()) formed_ranges.clear();
    formed_many = false;
    answers_known = false;
    answers_whole = false;
    if (!answered.empty()) answered.clear();
  }
};

}  // namespace cmx::formula
