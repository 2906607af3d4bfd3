// One deflate stream made of blocks deflated side by side, as parallel gzip
// tools make it: the input is cut into blocks of a fixed size, each block is
// deflated on its own with the end of the block before it as its dictionary
// and ends on a byte boundary (a sync flush), the last one ends the stream.
// The blocks joined are one valid stream; its bytes depend on the input
// alone, never on how many threads deflated it.
#pragma once

#include <cstdint>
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
// zlib's level for the blocks; its default.
inline constexpr int kBlockDeflateLevel = 6;

// Deflates what it is given onto the end of `out`, counting the CRC-32 and
// the input's size as it goes. Blocks wait until as many as there are
// threads are full, then are deflated together.
class BlockDeflater {
 public:
  explicit BlockDeflater(std::string& out);
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;
  ~BlockDeflater();

  void write(std::string_view bytes);
  // Deflates what is left and ends the stream; false when zlib reports a
  // fault.
  bool finish();

  uint32_t crc() const { return crc_; }
  uint64_t size() const { return size_; }

 private:
  // Deflates the full blocks waiting, and with `last` the block being
  // filled as the stream's end.
  bool flush(bool last);

  std::string& out_;
  std::vector<std::string> full_;
  std::string filling_;
  // The end of the input before the first block waiting: its dictionary.
  std::string dictionary_;
  size_t batch_;
  std::unique_ptr<base::JobCrew> crew_;
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
  bool failed_ = false;
};

// `bytes` deflated as one stream of blocks onto the end of `out`; false when
// zlib reports a fault.
bool deflate_in_blocks(std::string_view bytes, std::string& out);

}  // namespace cmx::opc
