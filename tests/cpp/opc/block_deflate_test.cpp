// Deflating in blocks side by side: one stream that zlib inflates to its end,
// its CRC-32 the input's, and the same bytes whatever the threads and
// however the input arrives; a part held whole deflates as one written in
// pieces.
#include "opc/block_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

#include "raw_deflate.h"

namespace cmx::opc {
namespace {

std::string streamed(const std::string& text, size_t piece, uint32_t& crc, uint64_t& size) {
  std::string out;
  BlockDeflater deflater(out);
  for (size_t at = 0; at < text.size(); at += piece) deflater.write(std::string_view(text).substr(at, piece));
  EXPECT_TRUE(deflater.finish());
  crc = deflater.crc();
  size = deflater.size();
  return out;
}

// Deflates `text` on each thread count, streamed in each size of piece and
// held whole: one stream, the same bytes every time, with the text's CRC and
// length, inflating back to the text. Returns that stream.
std::string one_stream_everywhere(const std::string& text, std::initializer_list<const char*> thread_counts,
                                  std::initializer_list<size_t> pieces) {
  std::string first;
  for (const char* threads : thread_counts) {
    setenv("CINDERMANTLE_THREADS", threads, 1);
    for (const size_t piece : pieces) {
      if (text.size() > 3 * kDeflateBlockBytes && piece < 8192) continue;
      uint32_t crc = 0;
      uint64_t length = 0;
      const std::string out = streamed(text, std::max<size_t>(piece, 1), crc, length);
      if (first.empty()) first = out;
      EXPECT_EQ(out, first) << threads << " threads, pieces of " << piece;
      EXPECT_EQ(length, text.size());
      EXPECT_EQ(crc, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()),
                                                 static_cast<uInt>(text.size()))));
    }
    std::string whole;
    EXPECT_TRUE(deflate_in_blocks(text, whole));
    EXPECT_EQ(whole, first) << threads << " threads, held whole";
  }
  unsetenv("CINDERMANTLE_THREADS");
  bool ended = false;
  EXPECT_EQ(inflate_raw(first, ended), text);
  EXPECT_TRUE(ended);
  return first;
}

TEST(BlockDeflate, OneStreamTheSameOnAnyThreadsAndInAnyPieces) {
  const size_t block = kDeflateBlockBytes;
  for (const size_t size : {size_t{0}, size_t{1}, block - 1, block, block + 1, 2 * block, 5 * block + 17}) {
    SCOPED_TRACE(size);
    one_stream_everywhere(sample(size), {"1", "2", "3", "8"}, {size_t{1} << 20, size_t{4093}, block});
  }
}

TEST(BlockDeflate, ABlockCostsLittleBesideOneStream) {
  const std::string text = sample(6 * kDeflateBlockBytes);
  std::string blocks;
  ASSERT_TRUE(deflate_in_blocks(text, blocks));
  const std::string one = deflated_raw(text, kBlockDeflateLevel);
  EXPECT_LT(blocks.size(), one.size() + one.size() / 100 + 64);
}

// Blocks of white space alone, between others: the same stream on any
// threads, as small as one stream.
TEST(BlockDeflate, BlocksOfOneByteRepeated) {
  const size_t block = kDeflateBlockBytes;
  const std::string text = sample(block + 100) + std::string(3 * block + 5, ' ') + sample(block) +
                           std::string(2 * block, '\n');
  const std::string first = one_stream_everywhere(text, {"1", "8"}, {size_t{1} << 20});
  const std::string one = deflated_raw(text, kBlockDeflateLevel);
  EXPECT_LT(first.size(), one.size() + one.size() / 100 + 64);
}

}  // namespace
}  // namespace cmx::opc
