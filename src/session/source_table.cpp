// Where each sheet, cell, row and column came from in the source package, moved along with structural edits.
#include "session/source_table.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/saturate.h"

namespace cmx::session {
namespace {

// Keeps four lists under one shared sheet index and rewrites their cell keys and line runs as the
// workbook is edited. Building fills them, sheet inserts and removals shift them together, and
// move_source_lines passes a row or column edit to one sheet's key map and runs. A run says that
// len lines now at current_start came from source_start, so a line in no run has no source.
// Rewritten runs go through push_run, which drops empty ones, so callers may clip a length to
// zero.
uint32_t sat_sub(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

// Appends a run, merged into the previous one when they meet on both sides;
// empty runs are not kept.
void push_run(std::vector<IndexRun>& out, IndexRun run) {
  if (run.len == 0) return;
  if (!out.empty()) {
    IndexRun& last = out.back();
    if (saturating_add(last.source_start, last.len) == run.source_start &&
        saturating_add(last.current_start, last.len) == run.current_start) {
      last.len = saturating_add(last.len, run.len);
      return;
    }
  }
  out.push_back(run);
}

// The part of a run that stays where it is, cut to the bound.
void keep_before(std::vector<IndexRun>& out, const IndexRun& run, uint32_t end, uint32_t bound) {
  // Tested first because the unsigned bound - current_start below would wrap.
  if (run.current_start >= bound) return;
  push_run(out, {run.source_start, std::min(end - run.current_start, bound - run.current_start), run.current_start});
}

}  // namespace

SheetSourceTable build_sheet_sources(reader::SourcePackage* source, size_t sheet_count) {
  SheetSourceTable table;
  table.origins.reserve(sheet_count);
  for (size_t idx = 0; idx < sheet_count; ++idx) {
    const bool taken = source != nullptr && idx < source->sheets.size();
    table.origins.push_back(taken ? SheetOrigin{1, static_cast<uint32_t>(idx)} : SheetOrigin{});
    table.source_maps.push_back(taken ? std::move(source->sheets[idx].shared_string_cells) : CellOriginMap());
    // With a package, even a sheet past its worksheet count gets an identity map, though its
    // origin stays blank.
    table.move_maps.push_back(source != nullptr ? std::optional(identity_move_map()) : std::nullopt);
    table.added.push_back(0);
  }
  return table;
}

void insert_source_sheet(SheetSourceTable& table, size_t index) {
  // All four lists must gain an entry at the same place, or later sheets would be paired with
  // another sheet's data.
  table.origins.insert(table.origins.begin() + std::min(index, table.origins.size()), SheetOrigin{});
  table.source_maps.insert(table.source_maps.begin() + std::min(index, table.source_maps.size()), CellOriginMap());
  table.move_maps.insert(table.move_maps.begin() + std::min(index, table.move_maps.size()), std::nullopt);
  table.added.insert(table.added.begin() + std::min(index, table.added.size()), 1);
}

void remove_source_sheet(SheetSourceTable& table, size_t index) {
  if (index < table.origins.size()) table.origins.erase(table.origins.begin() + index);
  if (index < table.source_maps.size()) table.source_maps.erase(table.source_maps.begin() + index);
  if (index < table.move_maps.size()) table.move_maps.erase(table.move_maps.begin() + index);
  if (index < table.added.size()) table.added.erase(table.added.begin() + index);
}

void move_cell_origins(CellOriginMap& map, LineAxis axis, bool insert, uint32_t at, uint32_t count) {
  const uint64_t last_line = axis == LineAxis::Rows ? model::MAX_ROWS - 1 : model::MAX_COLS - 1;
  std::vector<std::pair<model::CellKey, uint64_t>> moved;
  moved.reserve(map.size());
  for (const auto& [key, value] : map) {
    model::CellKey next = key;
    uint32_t& line = axis == LineAxis::Rows ? next.row : next.col;
    if (insert) {
      if (line >= at) {
        // Summed in 64 bits so that a large count cannot wrap back into the grid.
        if (uint64_t{line} + count > last_line) continue;
        line += count;
      }
    } else if (line >= at) {
      if (uint64_t{line} < uint64_t{at} + count) continue;
      line -= count;
    }
    moved.emplace_back(next, value);
  }
  std::sort(moved.begin(), moved.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  map = CellOriginMap(moved.begin(), moved.end());
}

std::vector<IndexRun> move_index_runs(std::span<const IndexRun> runs, uint32_t bound, bool insert, uint32_t at,
                                      uint32_t count) {
  std::vector<IndexRun> out;
  const uint32_t band_end = saturating_add(at, count);
  for (const IndexRun& run : runs) {
    const uint32_t end = saturating_add(run.current_start, run.len);
    if (end <= at) {
      keep_before(out, run, end, bound);
      continue;
    }
    if (insert) {
      if (run.current_start < at) {
        keep_before(out, run, at, bound);
        const uint32_t done = at - run.current_start;
        if (band_end < bound) {
          push_run(out, {run.source_start + done, std::min(run.len - done, bound - band_end), band_end});
        }
      } else {
        const uint32_t moved = saturating_add(run.current_start, count);
        if (moved < bound) push_run(out, {run.source_start, std::min(run.len, bound - moved), moved});
      }
      continue;
    }
    if (run.current_start >= band_end) {
      // Cannot underflow, as the run starts at or past the band's end. Deleting 2 at 4 turns
      // {4,6,6} into {4,6,4}, which push_run joins to {0,4,0} as {0,10,0}.
      const uint32_t moved = run.current_start - count;
      push_run(out, {run.source_start, std::min(run.len, sat_sub(bound, moved)), moved});
      continue;
    }
    if (run.current_start < at) keep_before(out, run, at, bound);
    if (end > band_end) {
      // Counted from the run's start, so it includes lines kept before the band: deleting 2 at 4
      // from {0,10,0} skips 6 and adds {6,4,4}.
      const uint32_t skipped = band_end - run.current_start;
      push_run(out, {run.source_start + skipped, std::min(run.len - skipped, sat_sub(bound, at)), at});
    }
  }
  return out;
}

void move_source_lines(SheetSourceTable& table, size_t sheet, LineAxis axis, bool insert, uint32_t at,
                       uint32_t count) {
  if (sheet < table.source_maps.size()) move_cell_origins(table.source_maps[sheet], axis, insert, at, count);
  // An inserted sheet has no move map, so its runs are skipped.
  if (sheet < table.move_maps.size() && table.move_maps[sheet]) {
    SheetMoveMap& map = *table.move_maps[sheet];
    if (axis == LineAxis::Rows) {
      map.rows = move_index_runs(map.rows, map.row_bound, insert, at, count);
    } else {
      map.cols = move_index_runs(map.cols, map.col_bound, insert, at, count);
    }
  }
}

}  // namespace cmx::session
