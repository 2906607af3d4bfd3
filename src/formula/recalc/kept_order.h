// The order of every formula that a run over them keeps for the next run,
// held as places in the formula table: 4 bytes a formula where the
// ordering it was made as holds 28 (a twelfth of what a workbook of 10^6
// formulas holds open). recalc.h makes and reads the orderings.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "formula/graph/engine_state.h"
#include "formula/recalc/recalc.h"

namespace cmx::formula {

struct KeptOrder {
  // Past a place: a cell the table keeps apart, by its index in `apart`.
  static constexpr uint32_t kApart = uint32_t{1} << 31;
  // The order, a place (FormulaTable::place_of) or kApart + index a cell.
  std::vector<uint32_t> places;
  std::vector<CellKey> apart;
  // The table's place_bases() when kept: the table has not changed since,
  // or the order would have been dropped.
  std::vector<size_t> bases;
  std::vector<std::pair<uint32_t, uint32_t>> batches;
  bool keys_in_order = false;
  // The ordering listed its positions by key (it differed from key order).
  bool by_key = false;
  std::vector<CellKey> pending;
  std::vector<uint32_t> pending_component;
  std::vector<CellKey> cyclic;
  size_t size() const { return places.size(); }
  // The ordering unpacked, held once an edit ran every formula in it: such
  // an edit tends to come again (a rate every formula reads), and then
  // takes it as it is rather than unpacking and sorting its keys anew.
  mutable std::shared_ptr<const Ordering> unpacked;
};

// The ordering as kept; none when a cell of its order is not a formula of
// the table, or when the table has more places than the form can hold. A big
// ordering finds its places on `crew` when given, else on this thread.
std::shared_ptr<const KeptOrder> keep_order(const EngineState& state, const Ordering& ordering,
                                            base::JobCrew* crew = nullptr);

// The ordering kept, whole, as it was made.
Ordering unpack_order(const EngineState& state, const KeptOrder& kept);
// The same, shared: the one held beside `kept` where there is one, else
// unpacked, and held when `hold`.
std::shared_ptr<const Ordering> whole_ordering(const EngineState& state, const KeptOrder& kept, bool hold);

// The order of the marked formulas within `whole`, an order of every
// formula that left none pending: its cells in the whole one's order, which
// every edge among them follows, with its batches and key order.
Ordering order_within(const EngineState& state, const KeptOrder& whole, FormulaMarks& marked, size_t count);

}  // namespace cmx::formula
