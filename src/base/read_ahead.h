// A byte source read on a thread of its own a few buffers ahead of its
// reader, so that producing the bytes (inflating a part) and using them
// (parsing, copying, deflating) go side by side. The reader gets the same
// bytes in the same order as from the source itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "base/thread_heaps.h"

namespace cmx::base {

class ReadAheadSource final : public ByteSource {
 public:
  // Reads `inner` in buffers of `buffer_bytes`, at most `buffers` of them
  // filled ahead. Where no thread can be started, reads go straight to
  // `inner` on the caller's thread. `inner` must outlive this, and is read
  // by nothing else until this is gone.
  explicit ReadAheadSource(ByteSource& inner, size_t buffer_bytes = size_t{1} << 18, size_t buffers = 4);
  ~ReadAheadSource() override;
  ReadAheadSource(const ReadAheadSource&) = delete;
  ReadAheadSource& operator=(const ReadAheadSource&) = delete;

  // An exception the source threw is thrown here once the bytes before it
  // are read.
  size_t read(char* out, size_t max) override;

 private:
  struct Buffer {
    std::string bytes;
    size_t size = 0;
  };
  void produce();

  ByteSource& inner_;
  std::vector<Buffer> buffers_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::condition_variable filled_;
  std::deque<size_t> free_;
  std::deque<size_t> ready_;
  bool ended_ = false;
  bool stop_ = false;
  std::exception_ptr error_;
  // The buffer being read and how far.
  std::optional<size_t> current_;
  size_t taken_ = 0;
  EngineThread thread_;
};

}  // namespace cmx::base
