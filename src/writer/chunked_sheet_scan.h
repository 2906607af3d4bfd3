// The first read of a long streamed sheetData for a patch that moves nothing,
// cut into pieces at row ends and read side by side: the same scan and row
// index as one read in order, so the serial part of a save is the inflating.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/byte_source.h"
#include "writer/sheet_data_scan.h"
#include "writer/touched_rows.h"

namespace cmx::writer {

struct IndexedScan {
  Scan scan;
  RowIndex index;
};

// Reads `element` (the sheetData's bytes from its start tag on) to its end.
// None when the pieces cannot stand for one read in order, which the caller
// then makes from a fresh stream: a markup error, a shape the patch cannot
// follow, a row without `r` first in its piece, a comment, instruction or
// CDATA section, a nested sheetData or cols (or the words in any text), a
// piece that finds no row end within eight pieces' length.
std::optional<IndexedScan> scan_in_chunks(ByteSource& element, const std::vector<uint32_t>& touched,
                                          const ChunkedScanOptions& options);

}  // namespace cmx::writer
