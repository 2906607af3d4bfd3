// Evaluating the formulas of a batch side by side, each against a copy of the shared budget.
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

// Past this many cells a range may go through the range cache (lookups
// from the fewest), which one recalculation shares among its formulas.
constexpr uint64_t kSmallRangeCells = kMinCachedLookupCells;

uint64_t range_cells(const model::CellRange& r) {
  return (uint64_t{r.end.row > r.start.row ? r.end.row - r.start.row : r.start.row - r.end.row} + 1) *
         (uint64_t{r.end.col > r.start.col ? r.end.col - r.start.col : r.start.col - r.end.col} + 1);
}

// Numbers compare as numbers (0 and -0 are one value), anything else as values.
bool same_stored_value(const model::CellValue& was, const model::CellValue& now) {
  return was.is_number() && now.is_number() ? was.as_number() == now.as_number() : was == now;
}

bool calls_builtin(const node::Call& call, Builtin builtin) { return call.id == static_cast<BuiltinId>(builtin); }

// How a tree may be evaluated beside others, the most demanding of its
// parts: at any cell of its shape it reads ranges each of one size
// wherever it stands, and calls nothing that forms references, reads a
// clock or a name, or shares state across formulas. Its evaluation then
// depends on the cells it reads alone, and, where a range is big enough
// for the range cache, on what the cache holds, which a helper thread
// only looks into. kDynamic marks a tree calling LET or an array function
// beside the built-ins: as an array formula, whatever area it had, it may
// spill, so it goes in a slice, whose spills land in their turns, never
// piped or ahead.
enum Beside : uint8_t { kPlain = 1, kNever = 2, kLooking = 3, kHow = 3, kDynamic = 4 };

uint8_t most(uint8_t a, uint8_t b) {
  const uint8_t dynamic = (a | b) & kDynamic;
  a &= kHow;
  b &= kHow;
  if (a == kNever || b == kNever) return kNever;
  return static_cast<uint8_t>(std::max(a, b) | dynamic);
}

// `bound`: the names the LETs around the node bind.
uint8_t goes_beside(const Expr& expr, std::vector<std::string_view>& bound) {
  auto of_all = [&](const auto& parts, uint8_t how) {
    for (const auto& e : parts) {
      how = most(how, goes_beside(*e, bound));
      if (how == kNever) break;
    }
    return how;
  };
  switch (expr.kind()) {
    case Expr::Kind::Number:
    case Expr::Kind::Literal:
    case Expr::Kind::Text:
    case Expr::Kind::Bool:
    case Expr::Kind::Error:
    case Expr::Kind::Ref:
      return kPlain;
    case Expr::Kind::Range: {
      const model::CellRange& r = expr.as<node::Range>().range;
      // A range fixed at one end and moving at the other grows with the cell.
      if (r.start.abs_row != r.end.abs_row || r.start.abs_col != r.end.abs_col) return kNever;
      return range_cells(r) < kSmallRangeCells ? kPlain : kLooking;
    }
    case Expr::Kind::Name: {
      // A LET's own name holds what its tree gave; any other is a defined name.
      const auto& name = expr.as<node::Name>();
      return !name.scope && names_bound(bound, name.name) ? kPlain : kNever;
    }
    case Expr::Kind::ColumnRange:
    case Expr::Kind::RowRange:
    case Expr::Kind::TableRef:
    case Expr::Kind::RangeOp:
      return kNever;
    case Expr::Kind::Array:
      return of_all(expr.as<node::Array>().elements, kPlain);
    case Expr::Kind::Unary:
      return goes_beside(*expr.as<node::Unary>().operand, bound);
    case Expr::Kind::Percent:
      return goes_beside(*expr.as<node::Percent>().operand, bound);
    case Expr::Kind::Binary: {
      std::vector<const node::Binary*> chain;
      uint8_t how = goes_beside(binary_chain(expr.as<node::Binary>(), chain), bound);
      for (const node::Binary* link : chain) {
        if (how == kNever) break;
        how = most(how, goes_beside(*link->right, bound));
      }
      return how;
    }
    case Expr::Kind::Call: {
      const auto& call = expr.as<node::Call>();
      if (call.id == kNotBuiltin) {
        if (calls_function(call, "LET")) {
          // Each name is bound for what follows its value: within the value
          // it is still the name around the LET, as evaluation reads it.
          const size_t depth = bound.size();
          uint8_t how = kPlain | kDynamic;
          const node::Name* naming = nullptr;
          for (size_t i = 0; i < call.args.size() && how != kNever; ++i) {
            const auto* name = call.args[i]->get<node::Name>();
            if (i % 2 == 0 && i + 1 < call.args.size() && name != nullptr && !name->scope) {
              naming = name;
              continue;
            }
            how = most(how, goes_beside(*call.args[i], bound));
            if (naming != nullptr) bound.push_back(std::exchange(naming, nullptr)->name);
          }
          bound.resize(depth);
          return how;
        }
        // A lambda, and a call of one, go in order.
        if (calls_function(call, "LAMBDA") || names_bound(bound, call.name) ||
            !array_function_can_move(call.name)) {
          return kNever;
        }
        return of_all(call.args, kPlain | kDynamic);
      }
      for (Builtin b : {Builtin::Indirect, Builtin::Offset, Builtin::Now, Builtin::Today, Builtin::RandBetween,
                        Builtin::Rand, Builtin::SumProduct}) {
        if (calls_builtin(call, b)) return kNever;
      }
      return of_all(call.args, kPlain);
    }
  }
  return kNever;
}

// The value an outcome puts into its formula's own cell alone: a plain
// formula's, or an array formula's whose one value fills its own cell.
// Null for anything else, which may write other cells.
model::CellValue* own_cell_value(EvalOutcome& outcome) {
  if (outcome.kind == EvalOutcome::Kind::Scalar) return &outcome.value;
  if (outcome.kind == EvalOutcome::Kind::Spill && outcome.spill.own_cell) return &outcome.spill.own_value;
  return nullptr;
}

// How many turns ahead the outcome of a piped formula is fetched to the
// calling thread's cache.
constexpr uint32_t kTurnsFetchedAhead = 4;

// Fetches every line of an outcome to this thread's cache, to be written:
// the lines another core wrote or read last come while other work is done.
void fetch_lines(const BatchOutcome& o) {
  const char* at = reinterpret_cast<const char*>(&o);
  for (size_t line = 0; line < sizeof(BatchOutcome) + 64; line += 64) __builtin_prefetch(at + line, 1);
}

// Slices in a row that may end early so that a formula's turn makes what
// the helpers' looks would miss.
constexpr uint32_t kMostWarmings = 16;

// A shape's cells look into the range cache until most of this many miss.
constexpr uint16_t kLooksJudged = 64;
// Then this many of its cells go in order, twice as many after each such
// judgement, up to the most.
constexpr uint32_t kLeastLooksHold = 256;
constexpr uint32_t kMostLooksHold = 1 << 20;

// Whether the shape's cell looks into the range cache: not while its looks
// lately missed, most of them (a question the cache answers only by
// changing itself, each cell in turn), which throws away helpers' work.
bool looks_now(const FormulaShape& shape) {
  if (shape.looks_held_off > 0) {
    --shape.looks_held_off;
    return false;
  }
  return true;
}

void judge_looks(const FormulaShape& shape, bool missed) {
  shape.looks_missed += missed ? 1 : 0;
  if (++shape.looks_tried < kLooksJudged) return;
  if (shape.looks_missed * 2 > shape.looks_tried) {
    shape.looks_hold = std::clamp<uint32_t>(shape.looks_hold * 2, kLeastLooksHold, kMostLooksHold);
    shape.looks_held_off = shape.looks_hold;
  } else {
    shape.looks_hold = 0;
  }
  shape.looks_tried = 0;
  shape.looks_missed = 0;
}

}  // namespace

BatchEvaluator::BatchEvaluator(model::WorkbookModel& model, const EngineState& state, std::optional<double> now,
                               uint64_t cached_from)
    : model_(model), state_(state), now_(now), crew_(base::worker_threads()) {
  const bool cache_as_usual = cached_from >= kSmallRangeCells;
  active_ = crew_.threads() >= kSideBySideThreads && cache_as_usual;
  ahead_ = crew_.threads() < kSideBySideThreads && cache_as_usual;
}

uint8_t BatchEvaluator::beside_of(const FormulaShape& shape) {
  uint8_t& beside = shape.beside;
  if (beside == 0) {
    std::vector<std::string_view> bound;
    beside = goes_beside(*shape.tree, bound);
  }
  return beside;
}

bool BatchEvaluator::looks(const FormulaEntry& entry) {
  return entry.shape != nullptr && (beside_of(*entry.shape) & kHow) == kLooking;
}

bool BatchEvaluator::looks_at_least(const Ordering& placed, size_t enough) {
  if (!active_ || ranges_ == nullptr || placed.order.size() < enough) return false;
  size_t seen = 0;
  for (const FormulaEntry& entry : placed.entries) {
    if (looks(entry) && ++seen >= enough) return true;
  }
  return false;
}

bool BatchEvaluator::eligible(const CellKey& k, const FormulaEntry& entry, bool looking, bool spilling) {
  if (entry.shape == nullptr) return false;
  const uint8_t beside = beside_of(*entry.shape);
  const uint8_t how = beside & kHow;
  if (how != kPlain && !(looking && how == kLooking && looks_now(*entry.shape))) return false;
  if (k.sheet >= model_.sheets.size()) return false;
  const model::SheetModel& sheet = model_.sheets[k.sheet];
  if (sheet.array_ranges.empty()) return true;
  const model::CellKey at{k.row, k.col};
  const std::optional<model::CellRange> range = sheet.array_ranges.range_of(at);
  if (!range) return true;
  // In a slice its outcome waits for its turn, which places its spill.
  if (spilling) return true;
  if ((beside & kDynamic) != 0) return false;
  // An array formula whose area is its own cell, as it fills it now and as
  // the file gave it, writes that cell alone while its result is one value;
  // one that turns out to give more is taken in order (reshapes()). Any
  // other array formula spills, which writes other cells.
  const model::CellRange own = model::one_cell_range(at);
  if (!(*range == own)) return false;
  const std::optional<model::CellRange> stored = sheet.stored_array_ranges.find(at);
  return !stored || *stored == own;
}

bool BatchEvaluator::writes_beyond(const CellKey& k) const {
  if (k.sheet >= model_.sheets.size()) return false;
  const model::SheetModel& sheet = model_.sheets[k.sheet];
  return !sheet.array_ranges.empty() && sheet.array_ranges.range_of(model::CellKey{k.row, k.col}).has_value();
}

bool BatchEvaluator::evaluate(const Ordering& placed, uint32_t from, uint32_t& to, const EvalBudget& budget,
                              std::vector<BatchOutcome>& out) {
  ring_ = 0;
  std::vector<uint32_t> picked;
  picked.reserve(to - from);
  // Formulas reading big ranges look into the range cache, while that pays.
  const bool looking = ranges_ != nullptr && ranges_->looks_pay();
  size_t looking_picked = 0;
  for (uint32_t i = from; i < to; ++i) {
    if (eligible(placed.order[i], placed.entries[i], looking, /*spilling=*/true)) {
      picked.push_back(i);
      looking_picked += looking && looks(placed.entries[i]) ? 1 : 0;
      continue;
    }
    // An array formula taken in order may spill into cells the formulas
    // after it read: the slice ends before it, or, first, just after it,
    // so that those are evaluated once its spill has landed.
    if (writes_beyond(placed.order[i])) {
      to = i == from ? i + 1 : i;
      break;
    }
  }
  // A thread for each share of formulas that outweighs waking it: fewer
  // where most of them look into the range cache, each costing several.
  const size_t share = 2 * looking_picked >= picked.size() ? looking_share() : batch_thread_formulas;
  // Too few for a second thread: in order they cost less than held aside.
  if (picked.size() < 2 * share) {
    // Held from looking for a while, formulas that would look go in order
    // in short slices, so that the looks are asked for again soon: the
    // turns in order make what they lacked (an edit of a range every
    // formula reads makes each answer afresh once).
    if (!looking && ranges_ != nullptr && to - from > 2 * batch_thread_formulas &&
        std::any_of(placed.entries.begin() + from, placed.entries.begin() + to,
                    [](const FormulaEntry& e) { return e.shape != nullptr && (e.shape->beside & kHow) == kLooking; })) {
      to = static_cast<uint32_t>(from + 2 * batch_thread_formulas);
    }
    return false;
  }
  // Outcomes of earlier slices are overwritten rather than made anew, the
  // slice's the first to - from of them (a shorter slice leaves the others
  // be, for the next longer one); one not evaluated here counts as not
  // evaluated.
  if (out.size() < to - from) out.resize(to - from);
  // What an outcome looked at is read only where it was evaluated, and is
  // dropped by the thread evaluating it anew, in parallel.
  for (uint32_t x = 0; x < to - from; ++x) {
    out[x].evaluated = false;
    out[x].stored = false;
  }
  // Only formulas of the batch store into it while it is taken in order.
  bool whole = picked.size() == to - from;
  // A preview journals its stores on this thread: those wait for the order.
  bool store = whole && !model::StoreJournal::journaling(model_.sheets);
  if (looking) {
    ranges_->open_for_looks();
    if (!probe_looks(placed, from, to, budget, whole, store, picked, out)) {
      // In order after all, as the probes' cells stood.
      for (uint32_t x = 0; x < to - from; ++x) unstore(out[x]);
      return false;
    }
    store = store && whole;
  }
  const auto threads = static_cast<unsigned>(std::clamp<size_t>(picked.size() / share, 1, crew_.threads()));
  // Enough pieces that threads finishing early take more.
  const size_t piece = std::max<size_t>(16, picked.size() / (size_t{threads} * 8));
  const size_t pieces = (picked.size() + piece - 1) / piece;
  crew_.run(pieces, threads, [&](size_t at) {
    BesideReader reader(model_, grid_);
    for (size_t p = at * piece; p < std::min(picked.size(), (at + 1) * piece); ++p) {
      evaluate_one(placed, picked[p], budget, whole, store, reader, out[picked[p] - from]);
    }
  });
  if (looking) {
    uint64_t missed = 0;
    for (const uint32_t i : picked) {
      const FormulaShape& shape = *placed.entries[i].shape;
      if ((shape.beside & kHow) != kLooking) continue;
      missed += out[i - from].looks.missed ? 1 : 0;
      judge_looks(shape, out[i - from].looks.missed);
    }
    ranges_->note_missed(missed);
  }
  // An array's spill lands in its turn, and a formula after it that read
  // a cell a spill of the slice changed is evaluated again in its own.
  return true;
}

bool BatchEvaluator::probe_looks(const Ordering& placed, uint32_t from, uint32_t& to, const EvalBudget& budget,
                                 bool& whole, bool store, std::vector<uint32_t>& picked,
                                 std::vector<BatchOutcome>& out) {
  // The first formula of each looking shape goes on this thread before the
  // helpers: where its looks miss, so would most of theirs.
  std::vector<const FormulaShape*> probed;
  std::vector<uint32_t> held;
  BesideReader reader(model_, grid_);
  for (size_t p = 0; p < picked.size(); ++p) {
    const uint32_t i = picked[p];
    const FormulaShape* shape = placed.entries[i].shape;
    if ((shape->beside & kHow) != kLooking || std::ranges::find(probed, shape) != probed.end()) continue;
    probed.push_back(shape);
    BatchOutcome& probe = out[i - from];
    evaluate_one(placed, i, budget, whole, store, reader, probe);
    if (!probe.looks.missed) {
      held.push_back(i);
      continue;
    }
    judge_looks(*shape, true);
    ranges_->note_missed(1);
    if (warmings_ < kMostWarmings) {
      // Most likely the cache has stores to read or something to make,
      // which this formula's turn does in order: the slice ends before it
      // (or just after it, when it comes first), and the next one finds it.
      ++warmings_;
      to = i == from ? from + 1 : i;
      picked.resize(p);
    } else {
      // Missed again and again: the looking formulas of this slice go in
      // order, the probes too (a turn in order may move the cells they
      // found), and the next slice tries again.
      std::erase_if(picked, [&](uint32_t k) { return (placed.entries[k].shape->beside & kHow) == kLooking; });
      for (const uint32_t k : held) {
        unstore(out[k - from]);
        out[k - from].evaluated = false;
      }
      held.clear();
    }
    break;
  }
  if (held.size() == probed.size()) warmings_ = 0;
  // Those evaluated here are not evaluated again.
  std::erase_if(picked, [&](uint32_t k) { return std::ranges::binary_search(held, k); });
  whole = whole && picked.size() + held.size() == to - from;
  return picked.size() >= 2 * batch_thread_formulas;
}

void BatchEvaluator::evaluate_one(const Ordering& placed, uint32_t i, const EvalBudget& budget, bool find_cell,
                                  bool store, BesideReader& reader, BatchOutcome& o) {
  o.evaluated = false;
  o.stored = false;
  o.looks.clear();
  // The slot held another formula's outcome, whose flags and lists this
  // formula's evaluation does not all set.
  o.outcome.reset();
  // As in order: what the formulas still to come need is held back.
  const uint64_t left = placed.order.size() - i;
  EvalBudget& copy = *reader.copy;
  copy = EvalBudget{budget.cells, budget.bytes, false, reserved_for(left, budget.per_formula), budget.per_formula};
  const bool looking = (placed.entries[i].shape->beside & kHow) == kLooking;
  try {
    const CacheLooks::Scope scope(looking ? &o.looks : nullptr);
    evaluate_formula_cell_into(o.outcome, reader.source, model_, placed.order[i], placed.entries[i], now_,
                               reader.copy, state_, looking ? ranges_ : nullptr, nullptr, &reader.finger);
  } catch (const CacheLooks::Missed&) {
    // Evaluated in its turn.
    return;
  }
  o.cells = budget.cells - copy.cells;
  o.bytes = budget.bytes - copy.bytes;
  o.ran_out = copy.ran_out;
  o.evaluated = true;
  o.cell = nullptr;
  if (find_cell) {
    o.cell = reader.finger.find(placed.order[i].sheet, model::CellKey{placed.order[i].row, placed.order[i].col});
  }
  // A formula cell keeps its record whatever its value: the store
  // writes in place, as it would in order.
  model::CellValue* value = own_cell_value(o.outcome);
  if (store && o.cell != nullptr && value != nullptr && !o.outcome.limited) {
    o.before = std::exchange(o.cell->value, std::move(*value));
    o.stored = true;
    o.changed = !same_stored_value(o.before, o.cell->value);
  }
}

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

uint32_t BatchEvaluator::ahead_stretch(const Ordering& placed, uint32_t from) {
  uint32_t to = from;
  while (to < placed.order.size() && eligible(placed.order[to], placed.entries[to]) &&
         placed.entries[to].shape->answer_nodes.empty()) {
    ++to;
  }
  return to;
}

bool BatchEvaluator::evaluate_ahead(const Ordering& placed, uint32_t from, uint32_t to, const EvalBudget& budget,
                                    std::vector<AheadOutcome>& out, std::vector<model::CellValue>* kept_before) {
  out.assign(to - from, AheadOutcome{});
  // The stretch's places, key by key: the ordering's own when it is all of
  // it.
  const std::vector<uint32_t>* by_key = &placed.positions_by_key;
  std::vector<uint32_t> own_places;
  if (from != 0 || to != placed.order.size() || placed.positions_by_key.empty()) {
    own_places.resize(to - from);
    for (uint32_t x = 0; x < own_places.size(); ++x) own_places[x] = from + x;
    if (!placed.positions_by_key.empty()) {
      std::sort(own_places.begin(), own_places.end(),
                [&](uint32_t a, uint32_t b) { return placed.order[a] < placed.order[b]; });
    }
    by_key = &own_places;
  }
  std::vector<std::pair<model::SheetCell*, model::CellValue>>& before = before_ahead_;
  before.clear();
  before.reserve(by_key->size());
  BesideReader reader(model_, grid_);
  EvalBudget& copy = *reader.copy;
  uint64_t cells = 0;
  uint64_t bytes = 0;
  bool stood = true;
  const uint64_t formulas = placed.order.size();
  // One outcome serves every formula of the stretch: its value goes to the
  // cell and the rest is cleared, rather than made and dropped 10^5 times.
  EvalOutcome& outcome = ahead_outcome_;
  const size_t count = by_key->size();
  for (size_t n = 0; n < count; ++n) {
    const uint32_t i = (*by_key)[n];
    // Positions taken by key jump through an order that goes by levels: the
    // places of the formula after next are fetched while this one is
    // evaluated.
    if (n + 2 < count) {
      const uint32_t later = (*by_key)[n + 2];
      __builtin_prefetch(&placed.order[later]);
      __builtin_prefetch(&placed.entries[later]);
      __builtin_prefetch(&out[later - from], 1);
    }
    const uint32_t x = i - from;
    const CellKey& k = placed.order[i];
    const uint64_t left = formulas - i;
    copy = EvalBudget{budget.cells, budget.bytes, false, reserved_for(left, budget.per_formula), budget.per_formula};
    outcome.reset();
    evaluate_formula_cell_into(outcome, reader.source, model_, k, placed.entries[i], now_, reader.copy, state_,
                               nullptr, nullptr, &reader.finger);
    const uint64_t spent = budget.cells - copy.cells;
    model::CellValue* value = own_cell_value(outcome);
    if (value == nullptr || outcome.limited || copy.ran_out || spent >= budget.per_formula) {
      stood = false;
      break;
    }
    model::SheetCell* cell = reader.finger.find(k.sheet, model::CellKey{k.row, k.col});
    if (cell == nullptr) {
      stood = false;
      break;
    }
    cells += spent;
    bytes += budget.bytes - copy.bytes;
    // A preview takes back only what its journal saw: a store ahead of its
    // turn is one too, kept even if the stretch is put back (the record
    // kept is then the one put back).
    const bool changed = !(cell->value == *value);
    if (changed) model::StoreJournal::before_cell_store(model_.sheets, k.sheet, model::CellKey{k.row, k.col});
    before.emplace_back(cell, std::move(cell->value));
    cell->value = std::move(*value);
    out[x] = AheadOutcome{static_cast<uint32_t>(spent), static_cast<uint32_t>(budget.bytes - copy.bytes), changed,
                          outcome.kind == EvalOutcome::Kind::Spill};
  }
  // Each took less than its share, and after the ones before it in the
  // order there is more left than it took: every charge it made is paid
  // in its turn too.
  if (stood && cells < budget.cells && bytes <= budget.bytes) {
    // What each held before, by its place in the stretch, where asked for.
    if (kept_before != nullptr) {
      kept_before->assign(to - from, model::CellValue());
      for (size_t n = 0; n < before.size(); ++n) (*kept_before)[(*by_key)[n] - from] = std::move(before[n].second);
    }
    before.clear();
    return true;
  }
  for (auto it = before.rbegin(); it != before.rend(); ++it) it->first->value = std::move(it->second);
  before.clear();
  return false;
}

void BatchEvaluator::unstore(BatchOutcome& beside) {
  if (!beside.stored) return;
  beside.cell->value = std::move(beside.before);
  beside.stored = false;
}

bool BatchEvaluator::reshapes(const BatchOutcome& beside) {
  const EvalOutcome& o = beside.outcome;
  return beside.evaluated &&
         (o.kind == EvalOutcome::Kind::LimitedArray || (o.kind == EvalOutcome::Kind::Spill && !o.spill.own_cell));
}

bool BatchEvaluator::stands(const BatchOutcome& beside, const EvalBudget& budget) {
  // Within its own share of the per-formula reserve and what the budget
  // holds, every charge it made is paid in order too, whatever stands
  // above the reserve.
  return beside.evaluated && !beside.ran_out && !beside.outcome.limited &&
         beside.cells < budget.per_formula && beside.cells < budget.cells && beside.bytes <= budget.bytes;
}

}  // namespace cmx::formula
