// One big worksheet's rows read on several threads: a single thread inflates
// the part and cuts the content of its sheetData into blocks at row start
// tags, worker threads parse the blocks, and the results are joined in
// order. Inflating is sequential by nature; the parse is what spreads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "xml/streaming.h"

namespace cmx::reader {

// About this many bytes of rows go to one block.
inline constexpr size_t kSheetBlockBytes = size_t{512} << 10;

// A block that reaches this many times block_bytes without a row start to
// cut at is cut where it stands, so that no stretch of markup between rows
// (white space, a comment) is ever held whole.
inline constexpr size_t kMaxBlockFactor = 8;

// Cuts the content of a sheetData element that `stream` has just entered.
// The cuts are found by their bytes, without reading the markup around
// them: a cut that falls inside a comment, a CDATA section, a tag or an
// element leaves a block that does not read whole on its own, which the
// block's parse reports, and the caller then reads the part in one pass.
// A cut inside white space between rows leaves two blocks that read as the
// whole does.
class RowBlockCutter {
 public:
  RowBlockCutter(xml::PartStream& stream, size_t block_bytes)
      : stream_(stream), block_bytes_(block_bytes == 0 ? 1 : block_bytes) {}

  // Appends to `out` the content from here on, up to the first row start
  // tag after block_bytes of it (or wherever it stands after
  // kMaxBlockFactor times that), or up to the first tag that looks like the
  // sheetData end tag; the stream moves past those bytes. False, with `out`
  // untouched, when nothing is left before that end.
  bool next(std::string& out);

 private:
  xml::PartStream& stream_;
  size_t block_bytes_;
  bool ended_ = false;
};

// Runs cut(bytes) until it returns false, parse(index, slot, bytes) for each
// block cut (index counts blocks from 0; slot is where its result lives, one
// of `slots`), and join(slot) for each parsed block in cut order, on up to
// `threads` threads. At most `slots` blocks are cut and not yet joined.
// cut and join run on one thread at a time, in order; parse on any. Returns
// false as soon as a join returns false. An exception from any of them is
// rethrown here once every thread has stopped.
bool run_row_blocks(unsigned threads, size_t slots, const std::function<bool(std::string& bytes)>& cut,
                    const std::function<void(size_t index, size_t slot, std::string& bytes)>& parse,
                    const std::function<bool(size_t slot)>& join);

}  // namespace cmx::reader
