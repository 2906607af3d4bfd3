// Where each lookup formula answered from, and the index an edit's reach follows through answer ranges.
#include "formula/answered_cells.h"

#include "formula/cell_eval.h"

namespace cmx::formula {
namespace {

// Past this many narrowed formulas still filed in the whole index, and more
// than half of it, the index is dropped and built again without them.
constexpr size_t kStaleWholeFiled = 64;

bool has_answers(const FormulaEntry& entry) { return entry.shape != nullptr && !entry.shape->answer_nodes.empty(); }

}  // namespace

// Narrows the formula to the ranges it answered from, or sends it back to counting whole when the
// evaluation can't vouch for them. An outcome without known answers leaves the record as it stood.
// A calculated outcome with no answered ranges still gets a record: an empty list, so no cell
// reaches the formula through an answer range.
void AnsweredCells::settle(const EngineState& state, const CellKey& formula, const EvalOutcome& outcome) {
  if (!outcome.answers_known) return;
  const bool calculated = (outcome.kind == EvalOutcome::Kind::Scalar || outcome.kind == EvalOutcome::Kind::Spill) &&
                          !outcome.limited && !outcome.kept_stored && !outcome.unread && !outcome.answers_whole;
  if (!calculated) {
    assign(state, formula, std::nullopt);
    return;
  }
  Cells cells;
  for (const auto& [sheet, range] : outcome.answered) cells.push_back(ReferencedRange{sheet, range, true});
  assign(state, formula, std::move(cells));
}

// With nothing narrowed every formula already counts whole, so the lookup is spared.
void AnsweredCells::widen(const EngineState& state, const CellKey& formula) {
  if (!narrowed_.empty()) assign(state, formula, std::nullopt);
}

// A new formula has no record and so counts whole. It is filed now only if the whole index stands;
// otherwise the next build picks it up.
void AnsweredCells::registered(const EngineState& state, const CellKey& formula, const FormulaEntry& entry) {
  if (!has_answers(entry) || wide_build_ == 0) return;
  file_whole(state, formula, true);
}

// Call while the state still holds the formula: file_whole looks it up again to learn its ranges,
// and would leave them in the index if it were gone.
void AnsweredCells::removing(const EngineState& state, const CellKey& formula, const FormulaEntry& entry) {
  if (!has_answers(entry)) return;
  auto it = narrowed_.find(formula);
  // Without a record the formula is in the whole index whenever that is built; with one, only if
  // the record dates from the current build.
  bool filed = wide_build_ != 0;
  if (it != narrowed_.end()) {
    for (const ReferencedRange& r : it->second.cells) readers_[r.sheet].remove(r.range, formula);
    filed = filed_whole(it->second);
    if (filed) --wide_narrowed_;
    narrowed_.erase(it);
  }
  if (filed) file_whole(state, formula, false);
}

// Moves a formula between its two states: `cells` narrows it to those ranges, nullopt makes it
// count whole. No change means no journal entry.
void AnsweredCells::assign(const EngineState& state, const CellKey& formula, std::optional<Cells> cells) {
  auto it = narrowed_.find(formula);
  if (it == narrowed_.end() && !cells) return;
  if (it != narrowed_.end() && cells && it->second.cells == *cells) return;
  // The earlier state is noted before anything changes; nullopt stands for counted whole.
  if (journal_) {
    journal_->emplace_back(formula, it == narrowed_.end() ? std::nullopt : std::optional<Cells>(it->second.cells));
  }
  if (it != narrowed_.end()) {
    for (const ReferencedRange& r : it->second.cells) readers_[r.sheet].remove(r.range, formula);
  }
  if (cells) {
    for (const ReferencedRange& r : *cells) readers_[r.sheet].add(r.range, formula);
    // Already narrowed: the record keeps its build number, since what the whole index files for it
    // hasn't changed.
    if (it != narrowed_.end()) {
      it->second.cells = std::move(*cells);
      return;
    }
    // Counted whole until now: filed in the whole index when it is built.
    narrowed_.emplace(formula, Record{std::move(*cells), wide_build_});
    if (wide_build_ != 0) {
      ++wide_narrowed_;
      // With 65 stale formulas, 129 filed drops the index (130 > 129) and 130 filed keeps it. The
      // next call of wide() rebuilds it.
      if (wide_narrowed_ > kStaleWholeFiled && 2 * wide_narrowed_ > wide_filed_) {
        wide_.clear();
        wide_build_ = 0;
        wide_filed_ = 0;
        wide_narrowed_ = 0;
      }
    }
    return;
  }
  // Back to counting whole. If the index still files the formula, erasing the record is enough for
  // readers to report it again; an index built without it must have it added.
  if (filed_whole(it->second)) {
    --wide_narrowed_;
  } else if (wide_build_ != 0) {
    narrowed_.erase(it);
    file_whole(state, formula, true);
    return;
  }
  narrowed_.erase(it);
}

// Adds or removes all the formula's answer ranges, yet counts the formula once in wide_filed_, the
// figure the stale check compares against.
void AnsweredCells::file_whole(const EngineState& state, const CellKey& formula, bool add) const {
  std::optional<FormulaEntry> entry = find_formula(state, formula);
  if (!entry) return;
  ReferenceList refs;
  formula_references(state, formula, *entry, refs);
  for (const ReferencedRange& r : refs) {
    if (!r.answer) continue;
    if (add) {
      wide_[r.sheet].add(r.range, formula);
    } else {
      wide_[r.sheet].remove(r.range, formula);
    }
  }
  if (add) {
    ++wide_filed_;
  } else if (wide_filed_ > 0) {
    --wide_filed_;
  }
}

// Built on first use and kept until assign drops it. Zero in wide_build_ means no index stands.
const cmx::FlatHashMap<uint32_t, SheetDependents>& AnsweredCells::wide(const EngineState& state) const {
  if (wide_build_ != 0) return wide_;
  wide_.clear();
  wide_filed_ = 0;
  // The formulas counted whole and the ranges they read only where they
  // answer, filed in bulk as the graph files every range; after a run of
  // every formula, mostly none.
  std::vector<std::pair<CellKey, uint32_t>> whole;
  // As many records as answer formulas means none counts whole, so the walk is skipped.
  if (narrowed_.size() < state.answer_formulas) {
    state.formulas.for_each_sorted([&](const CellKey& key, uint32_t shape) {
      if (!state.shapes[shape]->answer_nodes.empty() && !narrowed_.contains(key)) whole.emplace_back(key, shape);
    });
  }
  ReferenceList refs;
  auto each_range = [&](auto&& fn) {
    for (const auto& [key, shape] : whole) {
      formula_references(state, key, formula_entry(state, key, shape), refs);
      for (const ReferencedRange& r : refs) {
        if (r.answer) fn(key, r);
      }
    }
  };
  // Two passes over the same ranges: the bulk filing needs its room reserved before any range is
  // added. References are worked out again in the second pass rather than held.
  each_range([&](const CellKey&, const ReferencedRange& r) { wide_[r.sheet].reserve_bulk(r.range); });
  for (auto& [sheet, index] : wide_) index.begin_bulk();
  each_range([&](const CellKey& key, const ReferencedRange& r) { wide_[r.sheet].add(r.range, key); });
  for (auto& [sheet, index] : wide_) index.finish_bulk();
  wide_filed_ = whole.size();
  // Builds are told apart so that a record knows whether this one files it.
  wide_build_ = ++builds_;
  // Zero is kept for "not built", so a counter that wraps around steps past it.
  if (wide_build_ == 0) wide_build_ = ++builds_;
  return wide_;
}

// Narrowed formulas come from readers_, the rest from the whole index. `fn` must not settle or
// widen formulas, as assign edits the indexes being walked.
void AnsweredCells::readers(const EngineState& state, const CellKey& cell,
                            absl::FunctionRef<void(const CellKey&)> fn) const {
  if (auto found = readers_.find(cell.sheet); found != readers_.end()) {
    found->second.for_each_containing(cell.row, cell.col, [&](const RangeDependent& e) { fn(e.dependent); });
  }
  const auto& whole = wide(state);
  if (auto found = whole.find(cell.sheet); found != whole.end()) {
    found->second.for_each_containing(cell.row, cell.col, [&](const RangeDependent& e) {
      // A narrowed formula may still be filed here under its whole ranges; reporting it would undo
      // the narrowing. With no stale ones the lookup is spared.
      if (wide_narrowed_ == 0 || !narrowed_.contains(e.dependent)) fn(e.dependent);
    });
  }
}

void AnsweredCells::readers_meeting(const EngineState& state, uint32_t sheet, const model::CellRange& area,
                                    absl::FunctionRef<void(const RangeDependent&)> fn) const {
  if (auto found = readers_.find(sheet); found != readers_.end()) {
    found->second.for_each_intersecting(area, [&](const RangeDependent& e) { fn(e); });
  }
  const auto& whole = wide(state);
  if (auto found = whole.find(sheet); found != whole.end()) {
    found->second.for_each_intersecting(area, [&](const RangeDependent& e) {
      if (wide_narrowed_ == 0 || !narrowed_.contains(e.dependent)) fn(e);
    });
  }
}

// Null means counted whole, unlike an empty list, which means narrowed to nothing. The pointer
// holds only until the records next change.
const AnsweredCells::Cells* AnsweredCells::answered(const CellKey& formula) const {
  auto it = narrowed_.find(formula);
  return it == narrowed_.end() ? nullptr : &it->second.cells;
}

void AnsweredCells::begin_journal() { journal_.emplace(); }

// Undoes every assign since begin_journal, and ends the journal.
void AnsweredCells::take_back(const EngineState& state) {
  if (!journal_) return;
  // The journal is taken out first, or the assigns below would write to it again.
  auto entries = std::move(*journal_);
  journal_.reset();
  // Newest first, so the oldest state wins: a formula taken from A to B to C noted A, then B, and
  // goes back through B to A.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::optional<FormulaEntry> entry = find_formula(state, it->first);
    if (entry && has_answers(*entry)) assign(state, it->first, std::move(it->second));
  }
}

}  // namespace cmx::formula
