// Calls whose value follows from their arguments alone, each a constant, a
// reference or such a call (AVERAGE($C$2:$C$20001), STDEV.S(...),
// COUNTIF($B$2:$B$9000,"x")), are evaluated at most twice per
// recalculation (a call asked once is not kept) and their value shared by
// every other formula that makes the same call over the same cells. A
// shared value stands until a store into one of the cells its call reads;
// it equals the plain evaluation to the bit, as it is one.
//
// The budgets: a formula that takes a shared value pays its own budgets
// what the evaluation paid them (so that a formula over its own limit is
// still cut, where it was), and the recalculation's shared budget one cell:
// the cells were read once, and paid once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/hash_tables.h"
#include "formula/eval/evaluator.h"

namespace cmx::formula {

class RangeCache;

// Calls of one node asked once in a row before its calls stop being told
// apart each (at first): a table filled row by row this wide or less shows
// its repeats before.
inline constexpr uint32_t kProbedCalls = 256;
// Calls of a node no longer told apart each: one in about so many is.
inline constexpr uint32_t kSampledCalls = 64;
// The longest run of calls asked once that stops a node's calls being told
// apart each, however often that proved wrong.
inline constexpr uint32_t kMaxProbedCalls = uint32_t{1} << 20;

// Whether the call is of that kind, from the tree alone: a built-in that
// reads no clock, draws no random number, forms no reference and answers
// from no single cell of a range (the lookups, which registration files
// apart), whose arguments are constants, references or such calls, one of
// them a range (bounded, of enough cells: evaluate_shared_call decides).
bool call_shares_value(const node::Call& call);

// The call's value, shared or evaluated; the caller has found
// call_shares_value() and a range cache in the context.
model::CellValue evaluate_shared_call(const node::Call& call, EvalContext& ctx);

// The values one recalculation shares, by the call and the cells its
// arguments name.
class SharedCalls {
 public:
  struct Entry {
    model::CellValue value;
    // What the evaluation took from the formula's own budgets.
    uint64_t cells = 0;
    uint64_t elements = 0;
    uint64_t bytes = 0;
    // The ranges its indexes paid for (eval_context.h IndexedCharge).
    std::vector<PaidRange> indexed;
    // The ranges it read, and the cache's stamp when it last found no
    // store into them.
    std::vector<SheetRange> ranges;
    uint64_t stamp = 0;
    // The call met something that depends on the formula evaluating it
    // (an intersected range, a formed reference): never shared.
    bool refused = false;
  };

  // The entry under `key` while no store into its ranges has come, or null.
  const Entry* find(const std::string& key, RangeCache& cache, uint64_t& work);
  // Whether the key, by its hash, was asked for before; notes that it is
  // now. Most calls are asked once (LARGE(range,k) with each row's own k, a
  // running window): only a call asked again is kept, unless its node's
  // calls were asked again before.
  bool asked_before(uint64_t key_hash);
  // Whether a call of this node (one call of one formula shape) is worth
  // telling apart. Each is, until a run of calls told apart were each asked
  // once (a running window's, a row's own); then about one in kSampledCalls,
  // at spread positions, until one of those was asked before (a table
  // filled row by row makes each column's call again a row later): then
  // each again, and the run that stops it becomes twice the longer of the
  // run before and the calls the node made (more than the table's width).
  // Values are the same either way; a call not told apart is evaluated, as
  // one asked the first time is.
  bool worth_asking(const node::Call* call);
  // Notes whether the node's call told apart was asked before; whether a
  // call of the node asked the first time is worth keeping: one of its
  // calls was asked again, and it is telling each apart.
  bool note_asked(const node::Call* call, bool before);
  // Makes room for about this many calls asked (at most kMaxSharedCalls).
  void expect_calls(size_t calls);
  // Keeps the entry while the table has room.
  void keep(std::string key, Entry entry, RangeCache& cache, uint64_t& work);

 private:
  cmx::FlatHashMap<std::string, Entry> entries_;
  uint64_t entry_bytes_ = 0;          // what the entries hold, about
  cmx::FlatHashSet<uint64_t> asked_;  // hashes of the keys asked for
  struct Tally {
    uint32_t calls = 0;                // made
    uint32_t misses = 0;               // told apart since one asked before
    uint32_t patience = kProbedCalls;  // misses that stop telling each apart
    bool sampling = false;             // told apart now and then only
    bool repeats = false;              // one was asked before
  };
  Tally& tally(const node::Call* call);
  cmx::FlatHashMap<const node::Call*, uint32_t> tally_ids_;
  std::vector<Tally> tallies_;
  // The node tallied last: a column of one shape calls it again and again.
  const node::Call* last_call_ = nullptr;
  uint32_t last_tally_ = 0;
};

// Keys one recalculation notes at most (past them every call asked is
// taken for one asked before), and bytes its entries hold at most (a text
// value counted whole).
inline constexpr size_t kMaxSharedCalls = 1 << 20;
inline constexpr uint64_t kMaxSharedCallBytes = uint64_t{64} << 20;

}  // namespace cmx::formula
