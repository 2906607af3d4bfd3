// The rows a sheetData patch that moves nothing touches: changed cells and changed heights, merged.
#include "writer/touched_rows.h"

#include <iterator>

namespace cmx::writer {

// Collects the rows with changed cells and the rows with changed heights as two ascending lists
// and unites them without duplicates. It gives no list at all when strings are not in place or
// something moved.
std::optional<std::vector<uint32_t>> rows_a_patch_touches(const SheetPatchContext& context) {
  if (!context.strings_in_place || !moves_nothing(*context.moves)) return std::nullopt;
  std::vector<uint32_t> rows;
  changed_in_place(context, [&](model::CellKey key, const model::SheetCell*, const model::SheetCell*) {
    // Changes arrive in row order, so comparing with the last row is enough: rows 4, 4, 7 give 4,
    // 7.
    if (rows.empty() || rows.back() != key.row) rows.push_back(key.row);
  });
  // Rows whose height differs, merged in.
  std::vector<uint32_t> heights;
  const auto& base = context.baseline->row_heights;
  const auto& sheet = context.sheet->row_heights;
  auto b = base.begin();
  auto s = sheet.begin();
  while (b != base.end() || s != sheet.end()) {
    if (s == sheet.end() || (b != base.end() && b->first < s->first)) {
      heights.push_back((b++)->first);
    } else if (b == base.end() || s->first < b->first) {
      heights.push_back((s++)->first);
    } else {
      // A height present on one side alone was taken above as added or removed; here both exist
      // and must differ.
      if (!(b->second == s->second)) heights.push_back(s->first);
      ++b;
      ++s;
    }
  }
  std::vector<uint32_t> merged;
  merged.reserve(rows.size() + heights.size());
  std::set_union(rows.begin(), rows.end(), heights.begin(), heights.end(), std::back_inserter(merged));
  return merged;
}

}  // namespace cmx::writer
