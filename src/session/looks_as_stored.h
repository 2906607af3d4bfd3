// Whether a written cell leaves the cell as it looked: the same content (a
// formula typed again counts as the same), and a style that may be another
// index but resolves to the same format. A replica's document holds formats
// by what they look like, so such a write is no change there; every kind of
// workbook and every road of an edit treats it as none.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "base/hash_tables.h"
#include "model/workbook.h"

namespace cmx::session {

// The defaulted equality (byte-equal formula texts, values of one kind with
// numbers compared numerically, the same style index), except that a cell's
// own formula typed again is no change: the document keeps the entry and
// its result, so no step records it, on a replica or a plain workbook.
bool same_content(const model::SheetCell& typed, const model::SheetCell& stored);

// Two style indices are compared once, however many cells they share.
class LooksAsStored {
 public:
  LooksAsStored(const model::StyleSheet& patched_styles, const model::StyleSheet& stored_styles)
      : patched_styles_(patched_styles), stored_styles_(stored_styles) {}

  // `patched` is read under the first style sheet, `stored` under the
  // second; `patched` is left as it came.
  bool operator()(model::SheetCell& patched, const model::SheetCell& stored);

 private:
  static uint64_t index_key(std::optional<uint32_t> style) { return style ? uint64_t{*style} + 1 : 0; }

  const model::StyleSheet& patched_styles_;
  const model::StyleSheet& stored_styles_;
  cmx::FlatHashMap<std::pair<uint64_t, uint64_t>, bool> looks_;
};

}  // namespace cmx::session
