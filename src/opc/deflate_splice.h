// A deflate stream written partly from another one's blocks: where an
// entry's new content repeats its source's content over a whole source
// block, and the 32 KiB before that block repeat it too, the block's
// compressed bits are copied as they stand instead of deflated again (a
// block reaches back no further). Everything else is deflated in blocks side
// by side (block_deflate.h), each stretch primed with the bytes before it.
// The stream depends on the two contents and the source stream alone, never
// on the threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "opc/block_deflate.h"
#include "opc/zip_writer.h"

namespace cmx::opc {

// Where the blocks of a raw deflate stream start, in its inflated content
// and in its bits; the block that starts at entry k ends where entry k + 1
// starts, so the stream's last block, which ends the stream, is not among
// them as a whole.
struct DeflateBlockMap {
  std::span<const uint8_t> deflated;
  std::vector<uint64_t> starts;  // inflated offsets, ascending
  std::vector<uint64_t> bits;    // offsets in `deflated`, in bits
  // Whether the block starting at entry k may be copied: it ends at entry
  // k + 1 and holds codes, not stored bytes (whose padding depends on where
  // in a byte it starts).
  std::vector<uint8_t> copyable;
};

// The map of a raw deflate stream that inflates to `inflated_size` bytes;
// none when it does not inflate soundly to exactly that many.
std::optional<DeflateBlockMap> map_deflate_blocks(std::span<const uint8_t> deflated, uint64_t inflated_size);

// Writes one entry's deflate stream onto the end of `out`, counting its
// CRC-32 and size: write() bytes are deflated, write_source() bytes copied
// from `source`'s blocks where they may be.
class SplicingDeflater final : public EntrySink {
 public:
  SplicingDeflater(std::string& out, const DeflateBlockMap& source);
  ~SplicingDeflater() override;

  void write(std::string_view bytes) override;
  void write_source(std::string_view bytes, uint64_t at) override;
  // Ends the stream; false when zlib reports a fault.
  bool finish();

  uint32_t crc() const { return crc_; }
  uint64_t size() const { return size_; }
  // Source bytes taken over as compressed blocks, for tests and benches.
  uint64_t copied() const { return copied_; }

 private:
  void count(std::string_view bytes);
  void deflate(std::string_view bytes);
  void end_stretch();
  void stop_copying();
  void copy_block(size_t block, std::string_view rest_of_block);
  void keep_window(std::string_view bytes);
  void put_bits(uint64_t from, uint64_t to);
  bool copyable(size_t block) const;

  std::string& out_;
  const DeflateBlockMap& source_;
  std::unique_ptr<BlockDeflater> stretch_;
  // The last 32 KiB of the content so far, whatever wrote it.
  std::string window_;
  // Bits past the last whole byte of `out_`.
  LeadingBits pending_;
  // The content's last `run_` bytes are the source's, ending at `run_end_`.
  uint64_t run_ = 0;
  uint64_t run_end_ = 0;
  // While copying: the block whose bytes `held_` begins, not yet whole.
  std::optional<size_t> copying_;
  std::string held_;
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
  uint64_t copied_ = 0;
  bool failed_ = false;
};

}  // namespace cmx::opc
