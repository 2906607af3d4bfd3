// The formulas that read a spilled cell before its last store, searched in pieces side by side.
#include "formula/spill_readers.h"

#include <algorithm>

#include "base/hash_tables.h"
#include "formula/cell_key_sort.h"

namespace cmx::formula {
namespace {

// Pieces a helper takes, so that one slow piece holds the others up little.
constexpr size_t kPiecesPerThread = 4;

}  // namespace

void readers_before_stores(const EngineState& state, const std::vector<model::CellAddress>& stores,
                           ReadStores& read_after, base::JobCrew* crew, FormulaMarks& next,
                           std::vector<CellKey>& added, std::vector<CellKey>& stack) {
  // Each cell's last store, latest first.
  const std::vector<std::pair<CellKey, uint32_t>> last = last_places(stores.size(), [&](size_t j) {
    const model::CellAddress& a = stores[j];
    return CellKey{a.sheet, a.cell.row, a.cell.col};
  });
  read_after.prepare();
  if (last.empty()) return;
  // What the threads read is made before they start: the index of ranges,
  // and that of lookups' answers.
  (void)range_dependents(state);
  if (state.any_answers) answer_readers_of(state, last.front().first, [](const CellKey&) {});
  // The readers of last[from, to) that read before the store: a formula
  // filed with others over one range is met once a piece, at the piece's
  // latest store into the range. A reader found there read before some
  // store, hence before the latest of all; one that read after the latest
  // store read after every other: so the pieces together find the formulas
  // one piece over the whole list finds.
  auto search = [&](size_t from, size_t to, std::vector<CellKey>& found) {
    FormulaTable::Cursor cursor;
    cmx::FlatHashSet<SheetDependents::SharedEntry> met;
    cmx::FlatHashSet<CellKey> seen;
    for (size_t j = from; j < to; ++j) {
      const uint32_t at = last[j].second;
      dependents_of(
          state, last[j].first,
          [&](const CellKey& d) {
            if (read_after.find(d, cursor) > at) return;
            if (seen.insert(d).second) found.push_back(d);
          },
          [&](const SheetDependents::SharedEntry& e) { return met.insert(e).second; });
    }
  };
  const unsigned threads = crew != nullptr ? crew->threads() : 1;
  std::vector<std::vector<CellKey>> pieces;
  if (threads > 1 && last.size() >= spill_readers_in_pieces_from) {
    pieces.resize(std::min(last.size(), size_t{threads} * kPiecesPerThread));
    crew->run(pieces.size(), [&](size_t p) {
      search(last.size() * p / pieces.size(), last.size() * (p + 1) / pieces.size(), pieces[p]);
    });
  } else {
    pieces.resize(1);
    search(0, last.size(), pieces[0]);
  }
  for (const std::vector<CellKey>& piece : pieces) {
    for (const CellKey& d : piece) {
      if (next.insert(d)) {
        added.push_back(d);
        stack.push_back(d);
      }
    }
  }
}

}  // namespace cmx::formula
