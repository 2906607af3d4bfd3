// The unsettled pending cells of each column, and the reads a scan makes.
#include "formula/indexes/pending_scans.h"

#include <algorithm>

namespace cmx::formula {
// Groups the keys by column, sorts each group by row and gives every key a place among its
// column's rows. A chain of links runs over those places: one that points to itself is open, and
// closing it points it one further, so that a scan jumps over closed stretches. settle() and
// mark_stuck() both close a key and differ in whether its row ends in the stuck set; read_scan()
// then needs one search of each structure.
PendingScans::PendingScans(const std::vector<CellKey>& keys) : places_(keys.size()) {
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> rows;  // per column: (row, key)
  for (uint32_t i = 0; i < keys.size(); ++i) {
    const CellKey& k = keys[i];
    auto [it, inserted] = column_ids_.try_emplace(scan_column_key(k.sheet, k.col), static_cast<uint32_t>(columns_.size()));
    if (inserted) {
      columns_.emplace_back();
      sheets_.push_back(k.sheet);
      rows.emplace_back();
    }
    rows[it->second].emplace_back(k.row, i);
  }
  for (uint32_t c = 0; c < columns_.size(); ++c) {
    std::sort(rows[c].begin(), rows[c].end());
    Column& column = columns_[c];
    const auto n = static_cast<uint32_t>(rows[c].size());
    column.rows.reserve(n);
    // One entry more than there are rows: the last keeps pointing to itself, so next_open() stops
    // there when nothing is open, and callers check its result against the row count.
    column.next.resize(n + 1);
    for (uint32_t at = 0; at < n; ++at) {
      column.rows.push_back(rows[c][at].first);
      column.next[at] = at;
      places_[rows[c][at].second] = Place{c, at};
    }
    column.next[n] = n;
  }
}

// With rows 3, 7, 9 and row 7 closed, next is 0, 2, 2, 3: a start at place 1 ends at place 2, row
// 9. The walk shortens the chain as it goes, writing to next although the column is const.
uint32_t PendingScans::next_open(const Column& column, uint32_t at) const {
  while (column.next[at] != at) {
    column.next[at] = column.next[column.next[at]];
    at = column.next[at];
  }
  return at;
}

void PendingScans::close(uint32_t i) {
  const Place place = places_[i];
  Column& column = columns_[place.column];
  // A place closed before is left alone, since its link may already skip further than one place.
  if (column.next[place.at] == place.at) column.next[place.at] = place.at + 1;
}

void PendingScans::settle(uint32_t i) {
  close(i);
  const Place place = places_[i];
  Column& column = columns_[place.column];
  // A key marked stuck earlier leaves the stuck set here; for any other the erase does nothing.
  column.stuck_rows.erase(column.rows[place.at]);
}

void PendingScans::mark_stuck(uint32_t i) {
  close(i);
  const Place place = places_[i];
  Column& column = columns_[place.column];
  column.stuck_rows.insert(column.rows[place.at]);
}

void PendingScans::read_scan(uint32_t sheet, uint32_t col, uint32_t first_row, uint32_t last_row,
                             const model::CellSource& source) const {
  auto found = column_ids_.find(scan_column_key(sheet, col));
  if (found == column_ids_.end() || first_row > last_row) return;
  const Column& column = columns_[found->second];
  auto stuck = column.stuck_rows.lower_bound(first_row);
  // The value read is dropped: the read itself is what the source is to see.
  if (stuck != column.stuck_rows.end() && *stuck <= last_row) {
    (void)source.peek_cell_value(sheet, model::CellRef{*stuck, col, false, false});
  }
  const auto from = static_cast<uint32_t>(
      std::lower_bound(column.rows.begin(), column.rows.end(), first_row) - column.rows.begin());
  const uint32_t at = next_open(column, from);
  if (at < column.rows.size() && column.rows[at] <= last_row) {
    (void)source.peek_cell_value(sheet, model::CellRef{column.rows[at], col, false, false});
  }
}

}  // namespace cmx::formula
