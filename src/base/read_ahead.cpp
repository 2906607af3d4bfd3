// A byte source filled on a thread of its own while its reader reads what is ready.
#include "base/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/thread_heaps.h"

namespace cmx::base {

// One producer thread and one reader pass buffer slots around through two queues guarded by
// mutex_. produce() takes a slot from free_, fills it from inner_ without holding the lock, and
// queues it on ready_; read() takes it from there, copies out of it, and gives it back once
// emptied. A slot belongs to one side at a time, which is why its bytes need no lock.
ReadAheadSource::ReadAheadSource(ByteSource& inner, size_t buffer_bytes, size_t buffers)
    : inner_(inner), buffers_(std::max<size_t>(buffers, 2)) {
  for (size_t slot = 0; slot < buffers_.size(); ++slot) {
    buffers_[slot].bytes.resize(std::max<size_t>(buffer_bytes, 1));
    free_.push_back(slot);
  }
  try {
    thread_ = EngineThread([this] { produce(); });
  } catch (const std::system_error&) {
    // Without a thread the buffers go unused, because read() then calls inner_ directly.
    buffers_.clear();
  }
}

ReadAheadSource::~ReadAheadSource() {
  if (!thread_.joinable()) return;
  {
    // Setting the flag under the mutex keeps the producer from missing it between testing its
    // condition and going to sleep.
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  freed_.notify_one();
  thread_.join();
}

void ReadAheadSource::produce() {
  while (true) {
    size_t slot = 0;
    {
      std::unique_lock lock(mutex_);
      freed_.wait(lock, [&] { return stop_ || !free_.empty(); });
      if (stop_) return;
      slot = free_.front();
      free_.pop_front();
    }
    Buffer& buffer = buffers_[slot];
    buffer.size = 0;
    bool end = false;
    std::exception_ptr error;
    try {
      while (buffer.size < buffer.bytes.size()) {
        const size_t got = inner_.read(buffer.bytes.data() + buffer.size, buffer.bytes.size() - buffer.size);
        if (got == 0) {
          end = true;
          break;
        }
        buffer.size += got;
      }
    } catch (...) {
      error = std::current_exception();
      end = true;
    }
    {
      const std::lock_guard lock(mutex_);
      // The slot is queued even when the source ended or threw, so bytes gathered before that
      // still reach the reader. The end and the error are published under the same lock, and
      // read() looks at them only once ready_ is empty.
      ready_.push_back(slot);
      ended_ = end;
      error_ = error;
    }
    filled_.notify_one();
    if (end) return;
  }
}

size_t ReadAheadSource::read(char* out, size_t max) {
  if (!thread_.joinable()) return inner_.read(out, max);
  if (max == 0) return 0;
  while (true) {
    if (current_) {
      Buffer& buffer = buffers_[*current_];
      const size_t take = std::min(max, buffer.size - taken_);
      std::memcpy(out, buffer.bytes.data() + taken_, take);
      taken_ += take;
      if (taken_ == buffer.size) {
        {
          const std::lock_guard lock(mutex_);
          free_.push_back(*current_);
        }
        freed_.notify_one();
        current_.reset();
      }
      // Nothing to take means the last buffer came back empty, so the loop goes on to report the
      // end or the error.
      if (take > 0) return take;
    }
    std::unique_lock lock(mutex_);
    filled_.wait(lock, [&] { return !ready_.empty() || ended_; });
    if (ready_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return 0;
    }
    current_ = ready_.front();
    ready_.pop_front();
    taken_ = 0;
  }
}

}  // namespace cmx::base
