// Which rows a sheetData patch touches when nothing moved: the cells that
// differ between the baseline and the sheet, walked in order, and the index
// a first read of the source element keeps of the rows the patch reads again.
// The rows between are copied as they stand.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "writer/cell_map_runs.h"
#include "writer/sheet_data_scan.h"

namespace cmx::writer {

inline bool moves_nothing(const model::SheetMoveMap& moves) { return moves == model::identity_move_map(); }

// The cells that differ between the baseline and the sheet when nothing
// moved, or are owed a calculation, walking both in order (in runs of rows
// side by side on a long sheet, the changes then told in order):
// on_change(key, baseline cell or null, current cell or null).
template <class OnChange>
void changed_in_place(const SheetPatchContext& context, OnChange&& on_change) {
  struct Change {
    model::CellKey key;
    const model::SheetCell* base = nullptr;
    const model::SheetCell* cur = nullptr;
  };
  const auto owed = [&](const model::CellKey& key) { return context.owed != nullptr && context.owed->contains(key); };
  const std::vector<std::vector<Change>> runs =
      walk_row_runs(context.baseline->cells, context.sheet->cells, [&](const CellMapRun& run) {
        std::vector<Change> changes;
        auto b = run.a_begin;
        auto s = run.b_begin;
        while (b != run.a_end || s != run.b_end) {
          if (s == run.b_end || (b != run.a_end && b->first < s->first)) {
            changes.push_back({b->first, &b->second, nullptr});
            ++b;
          } else if (b == run.a_end || s->first < b->first) {
            changes.push_back({s->first, nullptr, &s->second});
            ++s;
          } else {
            if (!(b->second == s->second) || owed(s->first)) changes.push_back({s->first, &b->second, &s->second});
            ++b;
            ++s;
          }
        }
        return changes;
      });
  for (const std::vector<Change>& changes : runs) {
    for (const Change& change : changes) on_change(change.key, change.base, change.cur);
  }
}

// What a first read keeps for a patch that moves nothing: the rows it must
// read again (those whose cells or tag change, and those that hold formula
// cells, whose groups it may rewrite) and the rows before which it writes
// new ones, each with where it stands. The rows between are copied as they
// stand and never read again.
struct RowIndex {
  struct Row {
    uint32_t row = 0;
    uint32_t formulas_before = 0;  // formula cells before it in the element
    uint32_t formula_cells = 0;
    bool patch = false;  // its cells or tag change, formulas aside
    size_t gap_start = 0;
    size_t start = 0;
    size_t end = 0;
  };
  std::vector<Row> rows;
  // The rows the patch writes that the element lacks, ascending.
  std::vector<uint32_t> fresh;
};

// A scan's row visitor that builds the index, given the rows the patch
// touches (ascending): those whose cells or height changed, new rows among
// them.
class RowIndexer {
 public:
  // What the index needs of a source row.
  struct Summary {
    uint32_t row = 0;
    uint32_t formula_cells = 0;
    bool rewritten = false;  // written again whatever the edit
    bool has_ref = true;
    size_t gap_start = 0;
    size_t start = 0;
    size_t end = 0;
  };

  explicit RowIndexer(std::vector<uint32_t> touched) : touched_(std::move(touched)) {}

  static Summary summarize(const SourceRow& row, std::span<const SourceCell> cells) {
    Summary summary{row.row, 0, false, row.has_ref, row.gap_start, row.start, row.end};
    uint32_t first = UINT32_MAX;
    uint32_t last = 0;
    for (const SourceCell& cell : cells) {
      // A reference written with $ signs is written again without.
      summary.rewritten = summary.rewritten || cell.abs_row || cell.abs_col;
      if (cell.formula != kNoFormula) ++summary.formula_cells;
      first = std::min(first, cell.col + 1);
      last = std::max(last, cell.col + 1);
    }
    // Spans its cells run past are written again.
    if (!cells.empty() && row.has_spans && (first < row.spans_first || row.spans_last < last)) {
      summary.rewritten = true;
    }
    return summary;
  }

  Result<void, SpreadsheetParseError> operator()(const SourceRow& row, std::span<const SourceCell> cells) {
    add(summarize(row, cells));
    return {};
  }

  // The rows in the element's order.
  void add(const Summary& row) {
    // Touched rows the element lacks are new, written before this one.
    bool before_fresh = false;
    while (next_ < touched_.size() && touched_[next_] < row.row) {
      index_.fresh.push_back(touched_[next_++]);
      before_fresh = true;
    }
    bool patch = next_ < touched_.size() && touched_[next_] == row.row;
    if (patch) ++next_;
    patch = patch || row.rewritten;
    if (patch || before_fresh || row.formula_cells != 0) {
      index_.rows.push_back(
          RowIndex::Row{row.row, formulas_, row.formula_cells, patch, row.gap_start, row.start, row.end});
    }
    formulas_ += row.formula_cells;
  }

  RowIndex finish() && {
    while (next_ < touched_.size()) index_.fresh.push_back(touched_[next_++]);
    return std::move(index_);
  }

 private:
  std::vector<uint32_t> touched_;
  size_t next_ = 0;
  uint32_t formulas_ = 0;
  RowIndex index_;
};

}  // namespace cmx::writer
