// Helper threads looking into the range cache without changing it, and the
// calling thread checking and asking again what they took, formula by
// formula in the order.
#include <algorithm>

#include "formula/indexes/range_cache.h"
#include "formula/indexes/range_cache_reads.h"

namespace cmx::formula {

thread_local CacheLooks* CacheLooks::current_ = nullptr;

namespace {

// Looks that did not pay put off the next openings, twice as many each
// time, up to this many.
constexpr uint32_t kMaxLooksSkipped = 64;

// The rows noted for a recall that found no answer.
constexpr uint64_t kNotKept = UINT64_MAX;

bool same_rect(const SheetRange& a, const SheetRange& b) {
  return a.sheet == b.sheet && a.start.row == b.start.row && a.start.col == b.start.col && a.height == b.height &&
         a.width == b.width;
}

}  // namespace

bool RangeCache::quiet() const {
  if (columns_.empty()) return true;
  for (size_t i = synced_; i < stores_.size(); ++i) {
    const model::CellAddress& a = stores_[i];
    const uint32_t col = a.cell.col;
    if (a.sheet >= cached_bits_.size() || cached_bits_[a.sheet].empty() || col >= model::MAX_COLS ||
        ((cached_bits_[a.sheet][col / 64] >> (col % 64)) & 1) == 0) {
      continue;
    }
    const Column* c = peek_column(a.sheet, col);
    if (c != nullptr && a.cell.row >= c->lo && a.cell.row < c->hi) return false;
  }
  return true;
}

const ValueIndex* RangeCache::held_index(const Rect& r, bool at_once, uint64_t memo_work, uint64_t& work) const {
  auto it = indexes_.find(r);
  if (it == indexes_.end() || !it->second.second) return nullptr;
  const auto& [seq, held] = it->second;
  if (at_once) {
    work += memo_work;
    return held.get();
  }
  // Watching the range must cost nothing: its rows are watched already.
  for (uint32_t col = r.c0; col <= r.c1; ++col) {
    const Column* c = peek_column(r.sheet, col);
    if (c == nullptr || c->lo > r.r0 || c->hi <= r.r1) return nullptr;
  }
  if (changed_since(r, seq, work)) return nullptr;
  return held.get();
}

const RangeCache::Kept* RangeCache::held_answer(const std::string& key, uint64_t& work) const {
  auto it = kept_.find(key);
  if (it == kept_.end()) return nullptr;
  const Kept& kept = *it->second;
  for (const Rect& r : kept.rects) {
    if (changed_since(r, kept.seq, work)) return nullptr;
  }
  return &kept;
}

uint64_t RangeCache::kept_rows(const Kept& kept) {
  return kept.rects.empty() ? 0 : uint64_t{kept.rects.front().r1} - kept.rects.front().r0 + 1;
}

const ValueIndex& RangeCache::look_index(const SheetRange& range, uint64_t& work, CacheLooks& looks) const {
  // The same range asked again by the formula is answered at once in its
  // turn, its index given by the first ask.
  const bool again = looks.indexed && same_rect(looks.last_indexed, range);
  uint64_t spent = 0;
  const ValueIndex* held =
      looks_quiet_ ? held_index(rect_of(range), again, again ? looks.indexed_work : 0, spent) : nullptr;
  if (held == nullptr) CacheLooks::refuse();
  looks.looks.push_back(CacheLooks::Look{CacheLooks::Look::Kind::Index, range, {}, held->serial(), spent});
  looks.indexed = true;
  looks.last_indexed = range;
  looks.indexed_work = spent;
  work += spent;
  return *held;
}

std::optional<MatchAnswer> RangeCache::look_recall(const std::string& key, uint64_t& work, uint64_t* rows,
                                                   CacheLooks& looks) const {
  if (!looks_quiet_) CacheLooks::refuse();
  uint64_t spent = 0;
  const Kept* kept = held_answer(key, spent);
  looks.looks.push_back(
      CacheLooks::Look{CacheLooks::Look::Kind::Recall, {}, key, kept != nullptr ? kept_rows(*kept) : kNotKept, spent});
  looks.looks.back().changes = changes();
  looks.looks.back().absent = kept == nullptr && !kept_.contains(key);
  if (kept != nullptr) {
    looks.looks.back().kept = kept;
    looks.looks.back().stamp = kept->stamp;
  }
  work += spent;
  if (kept == nullptr) return std::nullopt;
  if (rows != nullptr) *rows = kept_rows(*kept);
  return kept->answer;
}

std::shared_ptr<const OrderedPositions> RangeCache::look_ordered(const std::string& key, uint64_t& work,
                                                                 CacheLooks& looks) const {
  if (!looks_quiet_) CacheLooks::refuse();
  auto it = orders_.find(key);
  if (it == orders_.end() || it->second.order == nullptr) CacheLooks::refuse();
  const KeptOrder& kept = it->second;
  uint64_t spent = 0;
  for (const Rect& r : kept.rects) {
    if (changed_since(r, kept.seq, spent)) CacheLooks::refuse();
  }
  CacheLooks::Look look;
  look.kind = CacheLooks::Look::Kind::Ordered;
  look.key = key;
  look.entry = kept.order;
  look.work = spent;
  look.changes = changes();
  looks.looks.push_back(std::move(look));
  work += spent;
  return kept.order;
}

std::shared_ptr<const OrderedPositions> RangeCache::look_held_ordered(const std::string& key, uint64_t& work,
                                                                      CacheLooks& looks) const {
  if (!looks_quiet_) CacheLooks::refuse();
  CacheLooks::Look look;
  look.kind = CacheLooks::Look::Kind::Ordered;
  look.key = key;
  look.changes = changes();
  look.absent = true;
  if (const KeptOrder* kept = order_standing(key, look.work)) {
    look.entry = kept->order;
    look.absent = false;
  }
  work += look.work;
  looks.looks.push_back(std::move(look));
  return std::static_pointer_cast<const OrderedPositions>(looks.looks.back().entry);
}

void RangeCache::note_missed(uint64_t missed) { looks_failed_ += missed; }

void RangeCache::open_for_looks() {
  looks_quiet_ = quiet();
  looked_ = true;
}

bool RangeCache::looks_pay() {
  if (looked_) {
    // Most looks falling through (the indexes not made yet, answers the
    // cache would make or change) cost their helpers' work for nothing.
    looked_ = false;
    looks_skip_ = looks_failed_ > looks_stood_ ? std::clamp<uint32_t>(looks_skip_ * 2, 1, kMaxLooksSkipped) : 0;
    looks_skipped_ = 0;
    looks_stood_ = 0;
    looks_failed_ = 0;
  }
  if (looks_skipped_ < looks_skip_) {
    ++looks_skipped_;
    return false;
  }
  return true;
}

bool RangeCache::replay(const CacheLooks& looks) {
  // Checking changes nothing, so helpers may go on looking meanwhile.
  if (!replay_check(looks)) {
    ++looks_failed_;
    return false;
  }
  // The check found the cache quiet: every store not read yet falls outside
  // the rows watched, and reading them would move nothing but the count.
  synced_ = stores_.size();
  if (gated_ && !replay_keeps(looks)) {
    const GateChanging changing(&gate_);
    replay_apply(looks);
  } else {
    replay_apply(looks);
  }
  ++looks_stood_;
  return true;
}

bool RangeCache::replay_keeps(const CacheLooks& looks) const {
  // Stores outside the rows watched (replay_check found none inside) move
  // only the count of stores read, the calling thread's own.
  const uint64_t now = changes();
  for (const CacheLooks::Look& look : looks.looks) {
    switch (look.kind) {
      case CacheLooks::Look::Kind::Index:
        // An index held and true, over rows watched already: asking for it
        // again moves only the calling thread's own memos (the tables find
        // its range and columns where they stand, growing for no key held).
        break;
      case CacheLooks::Look::Kind::Recall:
        if (look.found == kNotKept && !(look.absent && look.changes == now)) return false;
        break;
      case CacheLooks::Look::Kind::Remember:
        if (!look.same) return false;
        break;
      case CacheLooks::Look::Kind::Ordered:
        break;
    }
  }
  return true;
}

bool RangeCache::replay_check(const CacheLooks& looks) const {
  if (!quiet()) {
    return false;
  }
  // Checked first, changing nothing: the formula's turn asks the same
  // questions of the cache as it stands now, each after the ones before it
  // (the first reads the stores, and an index given is remembered).
  // An answer the formula keeps and asks for again is not the one noted.
  std::vector<const std::string*> kept_here;
  // The memos as the questions before leave them: quiet, the stores not
  // read yet fall outside the rows watched, and reading them moves none.
  Memos memos = memos_;
  size_t memo_next = memo_next_;
  // The turns before this one changed nothing its answers depend on: each
  // recall finds what it found with the same work, without asking by key.
  const uint64_t now = changes();
  auto stands = [&](const CacheLooks::Look& look) { return look.changes == now; };
  for (const CacheLooks::Look& look : looks.looks) {
    uint64_t spent = 0;
    if (look.kind == CacheLooks::Look::Kind::Index) {
      const Rect r = rect_of(look.range);
      // Answered at once or checked, a question costs the stores the check
      // counts: a store beside the range (in its columns, not its rows)
      // leaves the look standing.
      const Memo* memo = memo_of(memos, r, seq_);
      if (memo != nullptr) spent = memo->checked;
      const ValueIndex* held = memo != nullptr ? memo->answer : held_index(r, false, 0, spent);
      if (held == nullptr || held->serial() != look.found || spent != look.work) {
        return false;
      }
      memorize(memos, memo_next, Memo{r, seq_, held, spent});
    } else if (look.kind == CacheLooks::Look::Kind::Ordered && look.absent) {
      // No order held: none may have been made, taken or kept true since.
      if (!stands(look) && order_standing(look.key, spent) != nullptr) return false;
    } else if (look.kind == CacheLooks::Look::Kind::Ordered) {
      // The order given, held still and true to the cells.
      if (!stands(look)) {
        auto it = orders_.find(look.key);
        if (it == orders_.end() || it->second.order != look.entry) return false;
        bool changed = false;
        for (const Rect& r : it->second.rects) changed = changed || changed_since(r, it->second.seq, spent);
        if (changed || spent != look.work) return false;
      }
    } else if (look.kind == CacheLooks::Look::Kind::Remember) {
      // An answer kept as it stands changes nothing, unless it no longer
      // stands so.
      if (look.same && (!stands(look) || !kept_here.empty())) {
        // Still kept as it was: the same entry, not kept again since, and
        // no store read since.
        auto it = kept_.find(look.key);
        if (it == kept_.end() || it->second.get() != look.kept || it->second->stamp != look.stamp ||
            it->second->seq != seq_ ||
            std::ranges::any_of(kept_here, [&](const std::string* k) { return *k == look.key; })) {
          return false;
        }
      }
      if (!look.same) kept_here.push_back(&look.key);
    } else if (!stands(look) || !kept_here.empty()) {
      const Kept* kept = held_answer(look.key, spent);
      // An answer found must be the one found then, not kept again since.
      if ((kept != nullptr ? kept_rows(*kept) : kNotKept) != look.found || spent != look.work ||
          (kept != nullptr && (kept != look.kept || kept->stamp != look.stamp)) ||
          std::ranges::any_of(kept_here, [&](const std::string* k) { return *k == look.key; })) {
        return false;
      }
    }
  }
  return true;
}

void RangeCache::replay_apply(const CacheLooks& looks) {
  // Asked again where asking changes the cache: an index given is
  // remembered and confirmed, a stale answer dropped, an answer kept. The
  // stores are read as the first question would have read them.
  const uint64_t now = changes();
  uint64_t work = 0;
  sync(work);
  for (const CacheLooks::Look& look : looks.looks) {
    switch (look.kind) {
      case CacheLooks::Look::Kind::Index:
        index(look.range, work);
        break;
      case CacheLooks::Look::Kind::Recall:
        // An answer found stays as it is, and one absent while nothing was
        // kept since stays absent.
        if (look.found == kNotKept && !(look.absent && look.changes == now)) recall(look.key, work);
        break;
      case CacheLooks::Look::Kind::Remember:
        if (!look.same) remember(look.key, look.answer, look.ranges);
        break;
      case CacheLooks::Look::Kind::Ordered:
        // Asked for while it stands, it stays as it is.
        break;
    }
  }
}

}  // namespace cmx::formula
