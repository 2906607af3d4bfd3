// One deflate stream made of blocks deflated side by side, as parallel gzip
// tools make it: the input is cut into blocks of a fixed size, each block is
// deflated on its own with the end of the block before it as its dictionary
// and ends on a byte boundary (a sync flush), the last one ends the stream.
// The blocks joined are one valid stream; its bytes depend on the input
// alone, never on how many threads deflated it.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cmx::base {
class JobCrew;
}

namespace cmx::opc {

// Input per block. Each block costs the stream a few bytes (its flush) and
// starts with the 32 KiB of its dictionary already known.
inline constexpr size_t kDeflateBlockBytes = size_t{1} << 19;
// zlib's level for the blocks: level 6, its default, writes a sheet some 2%
// smaller in nearly twice the time.
inline constexpr int kBlockDeflateLevel = 5;

// Deflates what it is given onto the end of `out`, counting the CRC-32 and
// the input's size as it goes. Blocks wait until as many as there are
// threads are full, then are deflated together, on threads while the next
// ones fill.
// Bits a stream holds before its first block, not yet a whole byte (the
// end of blocks copied from another stream): the first block starts with them.
struct LeadingBits {
  uint32_t value = 0;
  unsigned count = 0;  // below 8
};

class BlockDeflater {
 public:
  explicit BlockDeflater(std::string& out);
  // A stretch of a stream: its first block may reach back into
  // `dictionary` (the stream's bytes just before, up to 32 KiB) and starts
  // with `leading`.
  BlockDeflater(std::string& out, std::string_view dictionary, LeadingBits leading);
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;
  ~BlockDeflater();

  void write(std::string_view bytes);
  // Deflates what is left and ends the stream, or with `last` false ends
  // the stretch on a byte boundary with the stream still open; false when
  // zlib reports a fault.
  bool finish(bool last = true);

  uint32_t crc() const { return crc_; }
  uint64_t size() const { return size_; }

 private:
  struct Batch;
  // Hands the full blocks but the newest over to be deflated.
  bool hand_over();
  // Waits for the batch handed over last and appends it.
  bool collect();
  bool append(std::unique_ptr<Batch> batch);

  std::string& out_;
  std::vector<std::string> full_;
  std::string filling_;
  // The end of the input before the first block waiting: its dictionary.
  std::string dictionary_;
  size_t batch_;
  std::unique_ptr<base::JobCrew> crew_;
  // Declared after the crew, so that it is waited for before the crew goes.
  std::future<std::unique_ptr<Batch>> pending_;
  // Put before the first block deflated, then spent.
  LeadingBits leading_;
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
  bool failed_ = false;
};

// `bytes` deflated as one stream of blocks onto the end of `out`; false when
// zlib reports a fault.
bool deflate_in_blocks(std::string_view bytes, std::string& out);

}  // namespace cmx::opc
