// Owed results a save keeps only while the model holds the file's own value.
#include "writer/vouched_results.h"

#include "model/move_lookup.h"

namespace cmx::writer {
namespace {

// The file's record at the source place of `key`, if the file stored one
// and the cell was not moved out of the grid since.
const model::SheetCell* file_record(const model::SheetModel& baseline, const model::SheetMoveMap* moves,
                                    model::CellKey key) {
  if (moves != nullptr) return model::source_cell(baseline, *moves, key);
  const auto found = baseline.cells.find(key);
  return found == baseline.cells.end() ? nullptr : &found->second;
}

}  // namespace

VouchedResults vouch_owed_results(const model::WorkbookModel& model, const model::WorkbookModel& baseline,
                                  std::span<const model::SheetOrigin> origins, std::span<const OwedCells> owed,
                                  std::span<const std::optional<model::SheetMoveMap>> moves) {
  VouchedResults vouched;
  vouched.cells.assign(owed.begin(), owed.end());
  for (size_t sheet_idx = 0; sheet_idx < vouched.cells.size(); ++sheet_idx) {
    const bool from_file = sheet_idx < origins.size() && sheet_idx < model.sheets.size() &&
                           origins[sheet_idx].from_source() && origins[sheet_idx].source_index < baseline.sheets.size();
    const model::SheetMoveMap* sheet_moves =
        sheet_idx < moves.size() && moves[sheet_idx] ? &*moves[sheet_idx] : nullptr;
    for (auto& [key, result] : vouched.cells[sheet_idx]) {
      if (result == OwedResult::Kept) {
        // A kept result is the file's: one the session calculated anew (its
        // inputs changed, or a clock it no longer has gave it) is not.
        const model::SheetCell* read =
            from_file ? file_record(baseline.sheets[origins[sheet_idx].source_index], sheet_moves, key) : nullptr;
        const model::CellMap& cells = model.sheets[sheet_idx].cells;
        const auto now = from_file ? cells.find(key) : cells.end();
        const bool same = read != nullptr && now != cells.end() && read->value == now->second.value;
        if (!same) result = OwedResult::Left;
      }
      if (result == OwedResult::Left) vouched.any_left = true;
    }
  }
  return vouched;
}

}  // namespace cmx::writer
