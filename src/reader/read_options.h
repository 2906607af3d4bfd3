// What a read of a package is told (ReadOptions), and the threads it takes
// from that for its big sheets and for the row blocks of one sheet. The reads
// themselves run in workbook_reader.cpp and source_package.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "reader/sheet_blocks.h"
#include "xml/streaming.h"

namespace cmx::reader {

// A sheet part below this many bytes reads too quickly for a thread to pay.
inline constexpr size_t kThreadedSheetBytes = size_t{1} << 20;
// Likewise a sheet of fewer cells copies too quickly.
inline constexpr size_t kThreadedSheetCells = 65536;

struct ReadOptions {
  // Threads for the big sheets: 0 picks base::worker_threads(), 1 reads in
  // line.
  unsigned threads = 0;
  // A lean record leaves what only a save needs in the archive: no copy of
  // the model as read, no worksheet bytes, and sheet templates without their
  // sheetData text. A save reads the package again for the complete record.
  bool lean = false;
  // The window that sheets left sealed in the archive are read through;
  // only tests lower it.
  size_t stream_window = xml::kStreamWindow;
  // The caller keeps the archive bytes alive as long as the record: parts
  // left sealed stay so (opc::SealedPart), and a save copies them raw.
  bool keep_sealed = false;
  // The same promise for the parts no reader parses (any but XML, rels and
  // VML): media and embedded binaries stay sealed for the record's life, and
  // only a save, copying them raw, reads their bytes.
  bool keep_sealed_binaries = false;
  // The record is read for one save and then dropped: sheet templates leave
  // their sheetData text in the part, whose bytes the save reads, and the
  // model as read becomes the record's base model instead of a copy of it
  // (OpenedPackage::model is then empty).
  bool for_one_save = false;
  // The rows of one sheet part of at least kRowBlocksFrom such blocks are
  // read in blocks of this many bytes on several threads; only tests lower
  // it.
  size_t sheet_block_bytes = kSheetBlockBytes;
};

// The threads to use for `jobs` big sheets: none below two jobs.
unsigned sheet_threads(const ReadOptions& options, size_t jobs);

// Blocks a sheet part must hold for its rows to be read on several threads.
// Below, the threads gain little, and the memory they leave free in their
// own heaps would serve the calls after the open beyond any limit set at the
// size the open reached.
inline constexpr uint64_t kRowBlocksFrom = 16;

// The threads to read the rows of a sheet part of `part_bytes` with, out of
// `threads` (0: base::worker_threads()): one for a part of fewer than
// kRowBlocksFrom blocks.
unsigned row_block_threads(const ReadOptions& options, unsigned threads, uint64_t part_bytes);


}  // namespace cmx::reader
