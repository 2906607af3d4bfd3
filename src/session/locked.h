// Locked<T>: a value that is only reached under its own mutex. A holder that
// unwinds by an exception marks the mutex poisoned; the mark is kept for
// inspection but never consulted: later callers lock and use the value in
// whatever state it is.
#pragma once

#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

namespace cmx::session {

template <typename T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : data_(std::move(value)) {}

  // Runs `fn` on the data under the lock and returns what it returns.
  template <typename Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A call that cannot throw cannot unwind: nothing to watch for.
    if constexpr (std::is_nothrow_invocable_v<Fn, T&>) {
      return std::forward<Fn>(fn)(data_);
    } else {
      PoisonOnUnwind mark(poisoned_);
      return std::forward<Fn>(fn)(data_);
    }
  }

  bool poisoned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

 private:
  struct PoisonOnUnwind {
    explicit PoisonOnUnwind(bool& flag) : flag_(flag), depth_(std::uncaught_exceptions()) {}
    ~PoisonOnUnwind() {
      if (std::uncaught_exceptions() > depth_) flag_ = true;
    }
    bool& flag_;
    int depth_;
  };

  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T data_{};
};

}  // namespace cmx::session
