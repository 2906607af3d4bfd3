// A source read ahead on its own thread gives its reader the source's bytes
// in order, whatever the buffers and the reads, then the source's error.
#include "base/read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>

namespace cmx::base {
namespace read_ahead_test {

// Hands out `text` a few bytes a read, and throws once `fail_at` bytes are out.
class Pieces final : public ByteSource {
 public:
  Pieces(std::string text, size_t step, size_t fail_at = std::string::npos)
      : text_(std::move(text)), step_(step), fail_at_(fail_at) {}
  size_t read(char* out, size_t max) override {
    if (at_ >= fail_at_) throw std::bad_alloc();
    const size_t take = std::min({max, step_, text_.size() - at_, fail_at_ - at_});
    text_.copy(out, take, at_);
    at_ += take;
    return take;
  }

 private:
  std::string text_;
  size_t step_;
  size_t fail_at_;
  size_t at_ = 0;
};

std::string sample(size_t size) {
  std::string text(size, '\0');
  for (size_t at = 0; at < size; ++at) text[at] = static_cast<char>('a' + (at * 7 + at / 13) % 26);
  return text;
}

std::string read_all(ByteSource& source, size_t step) {
  std::string out;
  std::string piece(step, '\0');
  while (const size_t got = source.read(piece.data(), piece.size())) out.append(piece, 0, got);
  return out;
}

TEST(ReadAhead, GivesTheSourcesBytesInOrder) {
  struct Case {
    size_t size, source_step, buffer, buffers, read_step;
  };
  for (const Case& c : {Case{0, 3, 4, 2, 5}, Case{1, 1, 1, 2, 1}, Case{1000, 7, 16, 2, 5}, Case{1000, 64, 5, 3, 64},
                        Case{4096, 4096, 1024, 4, 1}, Case{100003, 997, 4093, 4, 65536}}) {
    const std::string text = sample(c.size);
    Pieces inner(text, c.source_step);
    ReadAheadSource ahead(inner, c.buffer, c.buffers);
    EXPECT_EQ(read_all(ahead, c.read_step), text) << c.size << " " << c.buffer << " " << c.read_step;
    // The end stays the end.
    char byte = 0;
    EXPECT_EQ(ahead.read(&byte, 1), 0u);
  }
}

TEST(ReadAhead, ThrowsTheSourcesErrorAfterTheBytesBeforeIt) {
  const std::string text = sample(5000);
  Pieces inner(text, 333, 3001);
  ReadAheadSource ahead(inner, 256, 3);
  std::string out;
  std::string piece(100, '\0');
  EXPECT_THROW(
      {
        while (const size_t got = ahead.read(piece.data(), piece.size())) out.append(piece, 0, got);
      },
      std::bad_alloc);
  EXPECT_EQ(out, text.substr(0, 3001));
}

TEST(ReadAhead, LetsGoOfASourceItStoppedReading) {
  // Its thread has filled every buffer and waits: dropping the reader ends it.
  const std::string text = sample(1 << 16);
  for (size_t read_first : {0, 10, 300}) {
    Pieces inner(text, 50);
    {
      ReadAheadSource ahead(inner, 64, 2);
      std::string piece(read_first, '\0');
      size_t got = 0;
      while (got < read_first) got += ahead.read(piece.data() + got, read_first - got);
      EXPECT_EQ(piece, text.substr(0, read_first));
    }
  }
}

}  // namespace read_ahead_test
}  // namespace cmx::base
