// The formulas that read a spilled cell before its last store, searched in pieces side by side.
#include "formula/recalc/spill_readers.h"

#include <algorithm>

#include "base/hash_tables.h"
#include "formula/recalc/cell_key_sort.h"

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
  // The readers of last[from, to) that read before the store. An entry
  // standing for many formulas over one range is not listed here but noted
  // with the piece's latest store into its range (the first met, the list
  // going latest first): listing it in every piece that meets it would cost
  // its size once a piece.
  struct Shared {
    SheetDependents::SharedEntry entry;
    CellKey cell;
    uint32_t at = 0;
  };
  struct Piece {
    std::vector<CellKey> found;
    std::vector<Shared> shared;
  };
  auto search = [&](size_t from, size_t to, Piece& piece) {
    FormulaTable::Cursor cursor;
    cmx::FlatHashSet<SheetDependents::SharedEntry> met;
    cmx::FlatHashSet<CellKey> seen;
    for (size_t j = from; j < to; ++j) {
      const CellKey cell = last[j].first;
      const uint32_t at = last[j].second;
      dependents_of(
          state, cell,
          [&](const CellKey& d) {
            if (read_after.find(d, cursor) > at) return;
            if (seen.insert(d).second) piece.found.push_back(d);
          },
          [&](const SheetDependents::SharedEntry& e) {
            if (met.insert(e).second) piece.shared.push_back(Shared{e, cell, at});
            return false;
          });
    }
  };
  const unsigned threads = crew != nullptr ? crew->threads() : 1;
  std::vector<Piece> pieces;
  if (threads > 1 && last.size() >= spill_readers_in_pieces_from) {
    pieces.resize(std::min(last.size(), size_t{threads} * kPiecesPerThread));
    crew->run(pieces.size(), [&](size_t p) {
      search(last.size() * p / pieces.size(), last.size() * (p + 1) / pieces.size(), pieces[p]);
    });
  } else {
    pieces.resize(1);
    search(0, last.size(), pieces[0]);
  }
  auto take = [&](const CellKey& d) {
    if (next.insert(d)) {
      added.push_back(d);
      stack.push_back(d);
    }
  };
  for (const Piece& piece : pieces) {
    for (const CellKey& d : piece.found) take(d);
  }
  // Each shared entry listed once, against the latest store into its range:
  // that of the earliest piece that met it. Its cell's other readers come
  // again, against the same store as in its piece.
  cmx::FlatHashSet<SheetDependents::SharedEntry> listed;
  FormulaTable::Cursor cursor;
  for (const Piece& piece : pieces) {
    for (const Shared& s : piece.shared) {
      if (!listed.insert(s.entry).second) continue;
      dependents_of(
          state, s.cell,
          [&](const CellKey& d) {
            if (read_after.find(d, cursor) <= s.at) take(d);
          },
          [&](const SheetDependents::SharedEntry& e) { return e == s.entry; });
    }
  }
}

}  // namespace cmx::formula
