// CacheLooks: what a formula evaluated beside others on a helper thread took
// from the recalculation's range cache, which such a thread only looks into
// (nothing there is made, copied, counted or dropped off the calling
// thread). It lists the answers found, each with the work the cache's own
// part of the call added, so that the formula's turn can check that the
// cache, as the formulas before it in the order leave it, gives the same
// and ask for them again there, which changes the cache as asking in order
// does. A question the cache could answer only by changing itself is
// missed, which ends the evaluation: the formula is evaluated again in its
// turn.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formula/eval/evaluator.h"
#include "formula/indexes/match_answer.h"

namespace cmx::formula {

struct CacheLooks {
  struct Look {
    enum class Kind : uint8_t { Index, Recall, Remember, Ordered };
    Kind kind = Kind::Index;
    SheetRange range;  // Index
    std::string key;   // Recall, Remember
    // The index given (its serial), or the rows of the range recalled.
    uint64_t found = 0;
    uint64_t work = 0;
    // Remember: what the turn keeps, over these ranges.
    MatchAnswer answer;
    std::vector<SheetRange> ranges;
    // The cache's changes (stores read, answers kept or dropped) when it was
    // looked into: while they stand, a recall finds the same with the same
    // work, an answer absent stays so, and an answer kept as it stands
    // (`same`) changes nothing.
    uint64_t changes = 0;
    // Recall: no answer under the key at all; Ordered: no order held (a
    // question asked only of orders held).
    bool absent = false;
    bool same = false;    // Remember: the answer kept is this one already
    // The entry found (Recall) or kept as it stands (Remember), and its stamp.
    const void* kept = nullptr;
    uint64_t stamp = 0;
    // Ordered: the order given, held so that no other takes its place.
    std::shared_ptr<const void> entry;
  };
  std::vector<Look> looks;
  bool missed = false;
  // The range whose index this formula was given last: asked again, the
  // cache answers it at once.
  bool indexed = false;
  SheetRange last_indexed;
  // The stores its check counted, which asking it again costs too.
  uint64_t indexed_work = 0;

  void clear() {
    looks.clear();
    missed = false;
    indexed = false;
  }

  // The looks of the formula this thread evaluates beside others; null on
  // the calling thread, which asks the cache itself.
  static CacheLooks* current() { return current_; }
  // Thrown on a helper thread at a question the cache answers only by
  // changing itself: the formula's evaluation ends there, missed.
  struct Missed {};
  // Ends the formula's evaluation on a helper thread (see Missed); does
  // nothing on the calling thread.
  static void refuse() {
    if (current_ == nullptr) return;
    current_->missed = true;
    throw Missed{};
  }

  // While it lives, the thread's cache questions go to `looks` (null: to
  // the cache itself).
  class Scope {
   public:
    explicit Scope(CacheLooks* looks) : saved_(current_) { current_ = looks; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { current_ = saved_; }

   private:
    CacheLooks* saved_;
  };

 private:
  static thread_local CacheLooks* current_;
};

}  // namespace cmx::formula
