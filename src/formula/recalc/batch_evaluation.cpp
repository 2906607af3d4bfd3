// Evaluating the formulas of a batch side by side, each against a copy of the
// shared budget, a slice at a time or a stretch ahead in key order
// (batch_eligibility.cpp says which formulas may go, batch_pipe.cpp pipes
// batch after batch).
#include "formula/recalc/batch_evaluation.h"

#include <algorithm>
#include <utility>

#include "formula/graph/formula_shapes.h"
#include "formula/indexes/range_cache.h"
#include "model/store_journal.h"

namespace cmx::formula {
namespace {

// Numbers compare as numbers (0 and -0 are one value), anything else as values.
bool same_stored_value(const model::CellValue& was, const model::CellValue& now) {
  return was.is_number() && now.is_number() ? was.as_number() == now.as_number() : was == now;
}

// The value an outcome puts into its formula's own cell alone: a plain
// formula's, or an array formula's whose one value fills its own cell.
// Null for anything else, which may write other cells.
model::CellValue* own_cell_value(EvalOutcome& outcome) {
  if (outcome.kind == EvalOutcome::Kind::Scalar) return &outcome.value;
  if (outcome.kind == EvalOutcome::Kind::Spill && outcome.spill.own_cell) return &outcome.spill.own_value;
  return nullptr;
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
