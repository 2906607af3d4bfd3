// LookGate: helper threads looking into the range cache while the calling
// thread takes turns that change it. A helper holds the gate across one
// formula's evaluation, so that everything it was given stays as it was
// until it is done; a change waits for the helpers inside to leave, and
// holds off those arriving until it is made. Changes are few beside the
// looks (a turn that stands mostly asks what it was given again), so the
// helpers seldom wait.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace cmx::formula {

class LookGate {
 public:
  // A helper's formula, start to end.
  void enter() {
    Slot& own = slot();
    for (;;) {
      while (changing_.load(std::memory_order_seq_cst)) changing_.wait(true, std::memory_order_seq_cst);
      own.inside.fetch_add(1, std::memory_order_seq_cst);
      if (!changing_.load(std::memory_order_seq_cst)) return;
      leave(own);
    }
  }
  void leave() { leave(slot()); }
  // The calling thread's change, the only one at a time.
  void lock() {
    changing_.store(true, std::memory_order_seq_cst);
    for (Slot& s : slots_) {
      uint32_t n = s.inside.load(std::memory_order_seq_cst);
      for (; n != 0; n = s.inside.load(std::memory_order_seq_cst)) s.inside.wait(n, std::memory_order_seq_cst);
    }
  }
  void unlock() {
    changing_.store(false, std::memory_order_seq_cst);
    changing_.notify_all();
  }

 private:
  // The helpers inside, counted apart by thread on lines of their own: a
  // count every helper moved at every formula would pass its line from
  // core to core twice a formula. Threads past kSlots share slots.
  struct alignas(64) Slot {
    std::atomic<uint32_t> inside{0};
  };
  static constexpr size_t kSlots = 16;
  Slot& slot() {
    static std::atomic<size_t> threads{0};
    static thread_local const size_t own = threads.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slots_[own];
  }
  void leave(Slot& own) {
    if (own.inside.fetch_sub(1, std::memory_order_seq_cst) == 1 && changing_.load(std::memory_order_seq_cst)) {
      own.inside.notify_one();
    }
  }

  alignas(64) std::atomic<bool> changing_{false};
  std::array<Slot, kSlots> slots_;
};

// Holds the gate (null: none) while it lives, entering and leaving as a
// helper's formula or the calling thread's change does.
template <void (LookGate::*Enter)(), void (LookGate::*Leave)()>
class GateHeld {
 public:
  explicit GateHeld(LookGate* gate) : gate_(gate) {
    if (gate_ != nullptr) (gate_->*Enter)();
  }
  GateHeld(const GateHeld&) = delete;
  GateHeld& operator=(const GateHeld&) = delete;
  ~GateHeld() {
    if (gate_ != nullptr) (gate_->*Leave)();
  }

 private:
  LookGate* gate_;
};
using GateLooking = GateHeld<&LookGate::enter, &LookGate::leave>;
using GateChanging = GateHeld<&LookGate::lock, &LookGate::unlock>;

}  // namespace cmx::formula
