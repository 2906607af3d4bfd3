// The batches piped: helpers evaluate batch after batch ahead of the turns
// that take their outcomes in order, within a window of pieces.
#include "formula/recalc/batch_evaluation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>

#include "formula/graph/formula_shapes.h"
#include "formula/indexes/range_cache.h"
#include "model/store_journal.h"

namespace cmx::formula {
namespace {

// How many turns ahead the outcome of a piped formula is fetched to the
// calling thread's cache.
constexpr uint32_t kTurnsFetchedAhead = 4;

// Fetches every line of an outcome to this thread's cache, to be written:
// the lines another core wrote or read last come while other work is done.
void fetch_lines(const BatchOutcome& o) {
  const char* at = reinterpret_cast<const char*>(&o);
  for (size_t line = 0; line < sizeof(BatchOutcome) + 64; line += 64) __builtin_prefetch(at + line, 1);
}

}  // namespace

// The formulas piped: pieces of batches, each batch taken by the crew once
// the one before it is evaluated, and each piece's outcomes awaited in order.
// A helper takes the pieces of its own lane of each batch first (the same
// rows batch after batch, where the cells it reads are the ones it stored),
// then any no other thread took, each once the window has room for it: the
// outcomes of the formulas whose turns are taken make way for the ones
// `window` places on.
struct BatchEvaluator::Pipe {
  struct Piece {
    uint32_t from = 0;
    uint32_t to = 0;
    uint32_t batch = 0;  // among the piped batches
  };
  const Ordering* placed = nullptr;
  uint32_t from = 0;
  uint32_t to = 0;
  // As the budget stood when the piping began: no less than at any turn
  // after, so that an outcome stands as it stands in a slice.
  EvalBudget budget;
  // The outcomes' places, which do not move while the piping runs: the
  // helpers need not read the caller's vector, which lies beside what the
  // calling thread writes at every turn.
  BatchOutcome* slots = nullptr;
  size_t window = 0;
  // The turns before it are taken, their outcomes' places free again.
  std::atomic<uint32_t> released{0};
  const model::CellGrid* grid = nullptr;
  std::vector<Piece> pieces;
  std::vector<uint32_t> batch_pieces;             // each batch's first piece, then the end
  std::unique_ptr<std::atomic<uint32_t>[]> left;  // a batch's pieces not done
  std::unique_ptr<std::atomic<uint8_t>[]> taken;  // a piece some thread evaluates
  std::unique_ptr<std::atomic<uint8_t>[]> done;   // its outcomes ready
  std::atomic<uint32_t> batches_done{0};
  // Moves when a batch is done, the window moves on or the piping stops.
  std::atomic<uint32_t> gate{0};
  std::atomic<bool> halt{false};
  size_t lanes = 1;
  // Measured while it runs, for the pipings after it: every piece's
  // evaluation, and the caller's time from the start other than its waits.
  // The helpers' counts and the caller's own fields each have lines of
  // their own, apart from what every formula reads.
  alignas(64) std::atomic<uint64_t> evaluated{0};
  std::atomic<uint64_t> evaluated_ns{0};
  alignas(64) std::chrono::steady_clock::time_point started;
  uint64_t waited_ns = 0;
  size_t cursor = 0;  // the piece the caller awaits
  uint32_t woken = 0;  // `released` when the helpers were last woken for room
  // Formulas the caller passed lately and those of them the helpers missed:
  // while most looks miss, a turn that does not stand stops the piping, so
  // that it starts again after probes (the turns in order make what the
  // looks lack).
  uint32_t passed = 0;
  uint32_t missed = 0;
  bool failing = false;
  // Formulas looking into the range cache go too, each holding its gate.
  bool looking = false;
  std::function<void(size_t)> job;
  // The caller's, for pieces it evaluates itself.
  std::optional<BesideReader> reader;

  BatchOutcome& at(uint32_t i) { return slots[(i - from) % window]; }
  // Evaluates [i, to) of those piped on this thread, a helper stopping
  // with the piping (`heed_halt`). The place of the outcome a few on was
  // last the calling thread's, taking its turn a window before: it is
  // fetched while the formulas before it go.
  template <typename One>
  void evaluate_run(uint32_t& i, uint32_t to, bool heed_halt, One&& one) {
    for (; i < to && !(heed_halt && halt.load(std::memory_order_relaxed)); ++i) {
      if (i + kTurnsFetchedAhead < to) fetch_lines(at(i + kTurnsFetchedAhead));
      one(i);
    }
  }
  bool room(size_t p) const {
    return uint64_t{pieces[p].to} <= uint64_t{released.load(std::memory_order_acquire)} + window;
  }
  // Waits until the window has room for piece p; false when the piping stops.
  bool await_room(size_t p) {
    for (;;) {
      const uint32_t seen = gate.load(std::memory_order_acquire);
      if (halt.load(std::memory_order_acquire)) return false;
      if (room(p)) return true;
      gate.wait(seen, std::memory_order_acquire);
    }
  }
  bool take(size_t p) {
    return taken[p].load(std::memory_order_relaxed) == 0 && taken[p].exchange(1, std::memory_order_acq_rel) == 0;
  }
  void open_gate() {
    gate.fetch_add(1, std::memory_order_release);
    gate.notify_all();
  }
  // Formulas [from, to) of those piped count as not evaluated.
  void forget(uint32_t from_i, uint32_t to_i) {
    for (uint32_t i = from_i; i < to_i; ++i) {
      at(i).evaluated = false;
      at(i).stored = false;
    }
  }
  static uint64_t since(std::chrono::steady_clock::time_point from) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - from).count());
  }
  void timed(size_t p, std::chrono::steady_clock::time_point from) {
    evaluated.fetch_add(pieces[p].to - pieces[p].from, std::memory_order_relaxed);
    evaluated_ns.fetch_add(since(from), std::memory_order_relaxed);
  }
  void finish(size_t p) {
    const uint32_t batch = pieces[p].batch;
    if (left[batch].fetch_sub(1, std::memory_order_acq_rel) == 1) {
      batches_done.store(batch + 1, std::memory_order_release);
      open_gate();
    }
    done[p].store(1, std::memory_order_release);
    done[p].notify_all();
  }
};

// Made and ended here, where the piping it holds is a whole type.
BatchEvaluator::BatchEvaluator(model::WorkbookModel& model, const EngineState& state, std::optional<double> now,
                               uint64_t cached_from)
    : model_(model), state_(state), now_(now), crew_(base::worker_threads()) {
  // Below the least a range goes through the cache, it is read as a plain
  // range (goes_beside).
  const bool cache_as_usual = cached_from >= kMinCachedLookupCells;
  active_ = crew_.threads() >= kSideBySideThreads && cache_as_usual;
  ahead_ = crew_.threads() < kSideBySideThreads && cache_as_usual;
}

BatchEvaluator::~BatchEvaluator() {
  // The caller stops its piping; after a failure, the crew at least is
  // stopped before the threads go.
  if (!pipe_) return;
  pipe_->halt.store(true, std::memory_order_release);
  pipe_->open_gate();
  crew_.join();
}

uint32_t BatchEvaluator::pipe(const Ordering& placed, uint32_t from, size_t batch, const EvalBudget& budget,
                              std::vector<BatchOutcome>& out) {
  if (!active_ || pipe_ || model::StoreJournal::journaling(model_.sheets)) return from;
  auto pipe = std::make_unique<Pipe>();
  uint32_t at = from;
  size_t window = piped_cells;
  // Formulas are checked before the crew starts: after a stop, no more of
  // them than the window holds, so that pipings stopped again and again do
  // not check the same ones again and again.
  uint64_t limit = std::min<uint64_t>(placed.order.size(), uint64_t{from} + windows_ * window);
  for (size_t b = batch; b < placed.batches.size() && at < limit; ++b) {
    const auto [first, last] = placed.batches[b];
    // Formulas between batches go in order.
    if (first > at || last <= at) break;
    auto end = static_cast<uint32_t>(std::min<uint64_t>(last, limit));
    uint32_t plain_to = at;
    while (plain_to < end && eligible(placed.order[plain_to], placed.entries[plain_to])) ++plain_to;
    bool whole = plain_to == end;
    if (!whole && b == batch && plain_to - at >= 2 * batch_thread_formulas) {
      // A long run of formulas that need not look goes piped on its own:
      // were it taken with those after it that look, a look missing would
      // send all of it in order, slice by slice.
      end = plain_to;
      whole = true;
    } else if (!whole && b == batch && ranges_ != nullptr && pipe_looking_formulas) {
      // Formulas looking into the range cache go piped within their batch
      // alone: a turn may evaluate one of them anew, which no formula piped
      // then reads. Their outcomes hold their looks too: no more of them are
      // held at once than a slice holds.
      window = std::min(window, batch_slice_cells);
      limit = std::min<uint64_t>(limit, uint64_t{at} + windows_ * window);
      end = static_cast<uint32_t>(std::min<uint64_t>(end, limit));
      whole = true;
      for (uint32_t i = at; i < end && whole; ++i) whole = eligible(placed.order[i], placed.entries[i], true);
      pipe->looking = whole;
    }
    if (!whole) break;
    // Pieces of what the window holds, not of the whole batch, which may be
    // many times longer.
    const size_t piece = std::min<size_t>(
        window, std::max<size_t>(16, std::min<size_t>(end - at, window) / (size_t{crew_.threads()} * 8)));
    pipe->batch_pieces.push_back(static_cast<uint32_t>(pipe->pieces.size()));
    for (uint32_t p = at; p < end; p = static_cast<uint32_t>(std::min<size_t>(end, p + piece))) {
      pipe->pieces.push_back(Pipe::Piece{p, static_cast<uint32_t>(std::min<size_t>(end, p + piece)),
                                         static_cast<uint32_t>(pipe->batch_pieces.size() - 1)});
    }
    at = end;
    if (end < last || pipe->looking) break;
  }
  // Too few for a second thread, as for a slice.
  const size_t share = pipe->looking ? looking_share() : batch_thread_formulas;
  if (pipe->pieces.size() < 2 || at - from < 2 * share || window < 2 * share) {
    return from;
  }
  // Where the first formula of a looking shape misses, so would most of the
  // rest: slices then end before it, for its turn to make what they lack.
  if (pipe->looking && !looks_hold(placed, from, at, budget)) {
    // The slices that go instead move a slice at a time: the next piping
    // checks no more than a window ahead of them.
    windows_ = 1;
    return from;
  }
  const size_t batches = pipe->batch_pieces.size();
  pipe->batch_pieces.push_back(static_cast<uint32_t>(pipe->pieces.size()));
  pipe->placed = &placed;
  pipe->from = from;
  pipe->to = at;
  pipe->budget = budget;
  pipe->window = window;
  pipe->released.store(from, std::memory_order_relaxed);
  pipe->woken = from;
  pipe->grid = grid_;
  // A helper for each share of formulas that outweighs waking it, and no
  // more than keep pace with this thread taking the outcomes in order (one
  // more for the waits between batches): a helper past those finds its
  // batches done and costs its wake-ups and cold caches for nothing.
  pipe->lanes = std::clamp<size_t>((at - from) / share, 1, crew_.threads() - 1);
  if (pace_.evaluated > 0 && pace_.taken > 0) {
    const double evaluating = static_cast<double>(pace_.evaluated_ns) / static_cast<double>(pace_.evaluated);
    const double taking = std::max(1.0, static_cast<double>(pace_.taken_ns) / static_cast<double>(pace_.taken));
    const double keeping_pace = std::ceil(evaluating / taking) + 1;
    if (keeping_pace < static_cast<double>(pipe->lanes)) pipe->lanes = static_cast<size_t>(keeping_pace);
  }
  pipe->left = std::make_unique<std::atomic<uint32_t>[]>(batches);
  for (size_t b = 0; b < batches; ++b) pipe->left[b].store(pipe->batch_pieces[b + 1] - pipe->batch_pieces[b]);
  pipe->taken = std::make_unique<std::atomic<uint8_t>[]>(pipe->pieces.size());
  pipe->done = std::make_unique<std::atomic<uint8_t>[]>(pipe->pieces.size());
  // Outcomes of earlier pipings are overwritten rather than made anew; a
  // piece no thread took is marked when the piping stops.
  if (out.size() < std::min<size_t>(at - from, window)) out.resize(std::min<size_t>(at - from, window));
  pipe->slots = out.data();
  Pipe& piped = *pipe;
  piped.job = [this, &piped](size_t lane) { work_pipe(piped, lane); };
  piped.started = std::chrono::steady_clock::now();
  if (piped.looking) ranges_->open_gate(true);
  if (!crew_.launch(piped.lanes, piped.lanes, piped.job)) {
    if (piped.looking) ranges_->open_gate(false);
    return from;
  }
  pipe_ = std::move(pipe);
  ring_ = window;
  return at;
}

bool BatchEvaluator::looks_hold(const Ordering& placed, uint32_t from, uint32_t to, const EvalBudget& budget) {
  ranges_->open_for_looks();
  std::vector<const FormulaShape*> probed;
  BesideReader reader(model_, grid_);
  BatchOutcome probe;
  for (uint32_t i = from; i < to; ++i) {
    const FormulaShape* shape = placed.entries[i].shape;
    if ((shape->beside & kHow) != kLooking || std::ranges::find(probed, shape) != probed.end()) continue;
    probed.push_back(shape);
    evaluate_one(placed, i, budget, false, false, reader, probe);
    if (probe.looks.missed) return false;
  }
  return true;
}

bool BatchEvaluator::piping_within(uint32_t end) const {
  return pipe_ != nullptr && pipe_->looking && !pipe_->failing && pipe_->to <= end;
}

void BatchEvaluator::evaluate_piece(Pipe& pipe, size_t piece, BesideReader& reader) {
  const Pipe::Piece& p = pipe.pieces[piece];
  uint32_t i = p.from;
  try {
    pipe.evaluate_run(i, p.to, /*heed_halt=*/false, [&](uint32_t at) { piped_one(pipe, at, reader); });
  } catch (...) {
    // The places not reached hold outcomes of a window before, taken in
    // their turns already: stopping the piping must not put them back.
    pipe.forget(i, p.to);
    pipe.finish(piece);
    throw;
  }
}

void BatchEvaluator::piped_one(Pipe& pipe, uint32_t i, BesideReader& reader) {
  // Whatever looks into the range cache holds the gate, a tree calling LET
  // or an array function as well: evaluate_one lets it look.
  const GateLooking looking(
      pipe.looking && (pipe.placed->entries[i].shape->beside & kHow) == kLooking ? ranges_->gate() : nullptr);
  evaluate_one(*pipe.placed, i, pipe.budget, true, true, reader, pipe.at(i));
}

void BatchEvaluator::work_pipe(Pipe& pipe, size_t lane) {
  // Nothing leaves a helper: the caller joins the crew while unwinding too.
  try {
    work_lane(pipe, lane);
  } catch (...) {
    pipe.halt.store(true, std::memory_order_release);
    pipe.open_gate();
  }
}

void BatchEvaluator::work_lane(Pipe& pipe, size_t lane) {
  BesideReader reader(model_, pipe.grid);
  auto run = [&](size_t p) {
    if (!pipe.take(p)) return;
    const auto from = std::chrono::steady_clock::now();
    uint32_t i = pipe.pieces[p].from;
    try {
      pipe.evaluate_run(i, pipe.pieces[p].to, /*heed_halt=*/true, [&](uint32_t at) { piped_one(pipe, at, reader); });
    } catch (...) {
      // Out of memory: the formulas left are evaluated in order, where the
      // failure is met again and reported.
      pipe.halt.store(true, std::memory_order_release);
      pipe.open_gate();
    }
    pipe.forget(i, pipe.pieces[p].to);
    pipe.timed(p, from);
    pipe.finish(p);
  };
  const size_t batches = pipe.batch_pieces.size() - 1;
  for (uint32_t b = 0; b < batches && !pipe.halt.load(std::memory_order_acquire); ++b) {
    // A batch reads the values of the ones before it.
    for (;;) {
      const uint32_t seen = pipe.gate.load(std::memory_order_acquire);
      if (pipe.batches_done.load(std::memory_order_acquire) >= b || pipe.halt.load(std::memory_order_acquire)) break;
      pipe.gate.wait(seen, std::memory_order_acquire);
    }
    // Its own lane's next piece while that is near the first no thread
    // took, else that first one: a helper held up leaves its pieces to the
    // others rather than to the caller.
    const size_t last = pipe.batch_pieces[b + 1];
    size_t own = pipe.batch_pieces[b] + lane;
    size_t next = pipe.batch_pieces[b];
    for (;;) {
      while (own < last && pipe.taken[own].load(std::memory_order_relaxed) != 0) own += pipe.lanes;
      while (next < last && pipe.taken[next].load(std::memory_order_relaxed) != 0) ++next;
      if (next >= last) break;
      const size_t p = own < last && own < next + 2 * pipe.lanes && pipe.room(own) ? own : next;
      if (!pipe.await_room(p)) return;
      run(p);
    }
  }
}

void BatchEvaluator::await(uint32_t i) {
  Pipe& pipe = *pipe_;
  if (pipe.pieces[pipe.cursor].to <= i) {
    while (pipe.pieces[pipe.cursor].to <= i) {
      pass_piece(pipe, pipe.cursor);
      ++pipe.cursor;
    }
    // The turns before the piece are taken: their places take the outcomes
    // a window further on. Helpers waiting for them are woken once a
    // quarter of the window is free, to work through it at a stretch.
    pipe.released.store(pipe.pieces[pipe.cursor].from, std::memory_order_release);
    if (pipe.pieces[pipe.cursor].from - pipe.woken >= pipe.window / 4) {
      pipe.woken = pipe.pieces[pipe.cursor].from;
      pipe.open_gate();
    }
  }
  const size_t p = pipe.cursor;
  if (pipe.done[p].load(std::memory_order_acquire) != 0) {
    fetch_ahead(pipe, i);
    return;
  }
  const auto from = std::chrono::steady_clock::now();
  // Every piece before it is taken in order already, so its batch may be
  // evaluated: it is evaluated here if no helper took it, and while a helper
  // evaluates it, so are the pieces of its batch no helper took yet, one
  // at a time until it is done: this thread would otherwise sit idle there
  // (formulas looking into the range cache too, whose turns cost more than
  // a plain formula's, so that the helpers still take most of them; a
  // helper held up by the machine's other work then holds back the turns
  // of its own piece alone).
  const size_t last = pipe.batch_pieces[pipe.pieces[p].batch + 1];
  for (size_t q = p; q < last && pipe.done[p].load(std::memory_order_acquire) == 0 && pipe.room(q); ++q) {
    if (!pipe.take(q)) continue;
    if (!pipe.reader) pipe.reader.emplace(model_, pipe.grid);
    const auto piece_from = std::chrono::steady_clock::now();
    evaluate_piece(pipe, q, *pipe.reader);
    pipe.timed(q, piece_from);
    pipe.finish(q);
  }
  while (pipe.done[p].load(std::memory_order_acquire) == 0) pipe.done[p].wait(0, std::memory_order_acquire);
  pipe.waited_ns += Pipe::since(from);
  fetch_ahead(pipe, i);
}

void BatchEvaluator::fetch_ahead(Pipe& pipe, uint32_t i) {
  // Another core wrote the outcome a few turns on, every line of it: those
  // lines are fetched while this turn is taken. Only within the piece done,
  // whose outcomes no helper writes any more.
  const uint32_t later = i + kTurnsFetchedAhead;
  if (later < pipe.pieces[pipe.cursor].to) fetch_lines(pipe.at(later));
}

void BatchEvaluator::pass_piece(Pipe& pipe, size_t p) {
  // Judged once a window of them has passed.
  for (uint32_t i = pipe.pieces[p].from; i < pipe.pieces[p].to; ++i) pipe.missed += pipe.at(i).evaluated ? 0 : 1;
  pipe.passed += pipe.pieces[p].to - pipe.pieces[p].from;
  if (pipe.passed < pipe.window) return;
  pipe.failing = pipe.missed * 2 > pipe.passed;
  pipe.passed = 0;
  pipe.missed = 0;
}

uint32_t BatchEvaluator::stop_pipe(uint32_t keep_to) {
  if (!pipe_) return UINT32_MAX;
  Pipe& pipe = *pipe_;
  const uint64_t elapsed = Pipe::since(pipe.started);
  pipe.halt.store(true, std::memory_order_release);
  pipe.open_gate();
  crew_.join();
  if (pipe.looking) ranges_->open_gate(false);
  pace_.taken += std::clamp(keep_to, pipe.from, pipe.to) - pipe.from;
  pace_.taken_ns += elapsed > pipe.waited_ns ? elapsed - pipe.waited_ns : 0;
  pace_.evaluated += pipe.evaluated.load(std::memory_order_relaxed);
  pace_.evaluated_ns += pipe.evaluated_ns.load(std::memory_order_relaxed);
  // The window holds the outcomes from the turns not taken yet to `reach`;
  // no helper evaluated any past it, and a piece no thread took holds none.
  const uint32_t released = pipe.released.load(std::memory_order_relaxed);
  const bool ran_to_end = keep_to >= pipe.to && pipe.cursor + 1 == pipe.pieces.size();
  windows_ = ran_to_end ? std::min(windows_ * 2, kMostWindowsPiped) : 1;
  const auto reach = static_cast<uint32_t>(std::min<uint64_t>(pipe.to, uint64_t{released} + pipe.window));
  for (size_t p = pipe.cursor; p < pipe.pieces.size() && pipe.pieces[p].from < reach; ++p) {
    if (pipe.taken[p].load(std::memory_order_relaxed) == 0) {
      pipe.forget(std::max(pipe.pieces[p].from, released), std::min(pipe.pieces[p].to, reach));
    }
  }
  for (uint32_t i = std::max(keep_to, released); i < reach; ++i) {
    unstore(pipe.at(i));
    pipe.at(i).evaluated = false;
  }
  pipe_.reset();
  return reach;
}

}  // namespace cmx::formula
