// A stream that copies its source's blocks where its content repeats the
// source's: one stream that inflates to exactly the content, with its CRC-32
// and size, the same bytes on any threads; most of an untouched source's
// bits are copied, and a block is copied only where the bytes before it
// repeat the source's too.
#include "opc/deflate_splice.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "raw_deflate.h"

namespace cmx::opc {
namespace deflate_splice_test {

std::span<const uint8_t> stream_bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A step of new content: fresh bytes, or the source's from `from` to `to`.
struct Step {
  std::string fresh;
  size_t from = 0;
  size_t to = 0;
};

struct Spliced {
  std::string stream;
  std::string content;
  uint64_t copied = 0;
};

// The steps written in pieces of `piece` bytes, the source's at their offsets.
Spliced splice(const std::string& source, const DeflateBlockMap& map, const std::vector<Step>& steps, size_t piece) {
  Spliced out;
  out.stream = "lead";  // the archive's bytes before the entry
  SplicingDeflater deflater(out.stream, map);
  for (const Step& step : steps) {
    if (!step.fresh.empty()) {
      deflater.write(step.fresh);
      out.content += step.fresh;
      continue;
    }
    for (size_t at = step.from; at < step.to; at += piece) {
      const size_t take = std::min(piece, step.to - at);
      deflater.write_source(std::string_view(source).substr(at, take), at);
    }
    out.content += source.substr(step.from, step.to - step.from);
  }
  EXPECT_TRUE(deflater.finish());
  EXPECT_EQ(deflater.size(), out.content.size());
  EXPECT_EQ(deflater.crc(), static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(out.content.data()),
                                                        static_cast<uInt>(out.content.size()))));
  EXPECT_EQ(out.stream.substr(0, 4), "lead");
  out.stream.erase(0, 4);
  out.copied = deflater.copied();
  return out;
}

// Random bytes, which zlib keeps in stored blocks.
std::string noise(size_t size) {
  std::mt19937 random(7);
  std::string text(size, '\0');
  for (char& byte : text) byte = static_cast<char>(random());
  return text;
}

TEST(DeflateSplice, MapsEveryBlockStartOfASoundStream) {
  const std::string text = sample(3 << 20);
  const std::string stream = deflated_raw(text, 6);
  const std::optional<DeflateBlockMap> map = map_deflate_blocks(stream_bytes(stream), text.size());
  ASSERT_TRUE(map.has_value());
  ASSERT_GT(map->starts.size(), 10u);
  EXPECT_EQ(map->starts.front(), 0u);
  EXPECT_EQ(map->bits.front(), 0u);
  for (size_t at = 1; at < map->starts.size(); ++at) {
    EXPECT_GT(map->starts[at], map->starts[at - 1]);
    EXPECT_GT(map->bits[at], map->bits[at - 1]);
  }
  // The last block ends the stream and is not whole here.
  EXPECT_EQ(map->copyable.back(), 0);
  // A wrong size, a cut stream or a broken one maps nothing.
  EXPECT_FALSE(map_deflate_blocks(stream_bytes(stream), text.size() + 1).has_value());
  EXPECT_FALSE(map_deflate_blocks(stream_bytes(stream).first(stream.size() / 2), text.size()).has_value());
  std::string broken = stream;
  broken[broken.size() / 3] = static_cast<char>(broken[broken.size() / 3] ^ 0x5A);
  const std::optional<DeflateBlockMap> garbled = map_deflate_blocks(stream_bytes(broken), text.size());
  EXPECT_FALSE(garbled.has_value());
}

TEST(DeflateSplice, OneStreamOfTheContentWhateverIsCopied) {
  const std::string source = sample(1 << 20) + noise(200000) + sample(1 << 20);
  for (const int level : {1, 6, 9}) {
    SCOPED_TRACE(level);
    const std::string stream = deflated_raw(source, level);
    const std::optional<DeflateBlockMap> map = map_deflate_blocks(stream_bytes(stream), source.size());
    ASSERT_TRUE(map.has_value());
    const size_t n = source.size();
    struct Case {
      const char* name;
      std::vector<Step> steps;
      bool copies_most;
    };
    const std::vector<Case> cases = {
        {"the source unchanged", {{"", 0, n}}, true},
        {"a head and a tail around it", {{"<worksheet>"}, {"", 0, n}, {"</worksheet>"}}, true},
        {"one edit in the middle", {{"<head/>"}, {"", 0, 700000}, {"<c><v>4242</v></c>"}, {"", 700100, n}}, true},
        {"edits near the start, in the noise and at the end",
         {{"", 0, 10}, {"x"}, {"", 11, 1300000}, {"y"}, {"", 1300001, n - 5}, {"end"}},
         true},
        {"a stretch left out", {{"", 0, 400000}, {"", 900000, n}}, true},
        {"a stretch twice", {{"", 0, 600000}, {"", 500000, n}}, true},
        {"nothing of the source", {{sample(100000)}}, false},
        {"pieces too short to copy", {{"a"}, {"", 50000, 70000}, {"b"}, {"", 80000, 100000}}, false},
        {"nothing at all", {}, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string first;
      for (const char* threads : {"1", "3"}) {
        setenv("CINDERMANTLE_THREADS", threads, 1);
        for (const size_t piece : {size_t{65536}, size_t{4093}}) {
          const Spliced out = splice(source, *map, c.steps, piece);
          bool ended = false;
          EXPECT_EQ(inflate_raw(out.stream, ended), out.content);
          EXPECT_TRUE(ended);
          if (first.empty()) first = out.stream;
          // The bytes depend on the content and the source alone.
          EXPECT_EQ(out.stream, first) << threads << " threads, pieces of " << piece;
          if (c.copies_most) {
            EXPECT_GT(out.copied, out.content.size() / 2);
          } else {
            EXPECT_EQ(out.copied, 0u);
          }
        }
      }
      unsetenv("CINDERMANTLE_THREADS");
    }
  }
}

// Copied blocks are the source's own bits: the stream is little more than
// the source's, where deflating it again would cost the time the copy saves.
TEST(DeflateSplice, AnUntouchedStretchCostsItsSourceBits) {
  const std::string source = sample(4 << 20);
  const std::string stream = deflated_raw(source, 6);
  const std::optional<DeflateBlockMap> map = map_deflate_blocks(stream_bytes(stream), source.size());
  ASSERT_TRUE(map.has_value());
  const Spliced out = splice(source, *map, {{"<x/>"}, {"", 0, source.size()}, {"<y/>"}}, 65536);
  EXPECT_LT(out.stream.size(), stream.size() + stream.size() / 50 + 1024);
  EXPECT_GT(out.copied, source.size() * 9 / 10);
}

}  // namespace deflate_splice_test
}  // namespace cmx::opc
