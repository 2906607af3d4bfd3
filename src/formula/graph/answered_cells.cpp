// Where each lookup formula answered from, and the index an edit's reach follows through answer ranges.
#include "formula/graph/answered_cells.h"

#include <algorithm>
#include <array>

#include "base/parallel_sort.h"
#include "formula/eval/eval_outcome.h"

namespace cmx::formula {
namespace {

// Past this many narrowed formulas still filed in the whole index, and more
// than half of it, the index is dropped and built again without them.
constexpr size_t kStaleWholeFiled = 64;

// Only formulas whose shape has answer nodes are followed here; an entry without a shape counts as
// having none.
bool has_answers(const FormulaEntry& entry) { return entry.shape != nullptr && !entry.shape->answer_nodes.empty(); }

bool one_cell(const model::CellRange& r) { return r.start.row == r.end.row && r.start.col == r.end.col; }

}  // namespace

// The one cell answered from, when it is one and packs.
std::optional<CellKey> AnsweredCells::packable_cell(const Cells& cells) {
  if (cells.size() != 1 || !one_cell(cells[0].range)) return std::nullopt;
  const CellKey cell{cells[0].sheet, cells[0].range.start.row, cells[0].range.start.col};
  if (!packable(cell)) return std::nullopt;
  return cell;
}

namespace {

}  // namespace

// Takes in one evaluation's outcome. Unknown answers leave the formula's record as it was; a
// result that is not fully calculated sends the formula back to counting whole; otherwise the
// answered ranges become its record. An empty list is a record as well, meaning that it answered
// from nothing.
void AnsweredCells::settle(const EngineState& state, const CellKey& formula, const EvalOutcome& outcome) {
  if (!outcome.answers_known) return;
  // Each of these flags means the answered ranges may not tell all that the result rests on.
  // Counting whole is the wider choice, so an edit's reach may take in too much but does not miss
  // the formula.
  const bool calculated = (outcome.kind == EvalOutcome::Kind::Scalar || outcome.kind == EvalOutcome::Kind::Spill) &&
                          !outcome.limited && !outcome.kept_stored && !outcome.uncalculated && !outcome.answers_whole;
  if (!calculated) {
    assign(state, formula, std::nullopt);
    return;
  }
  // Collected at an open, the one cell a lookup answered from is noted
  // without a list made and dropped for each formula.
  if (collecting_ && outcome.answered.size() == 1 && one_cell(outcome.answered.front().second)) {
    const auto& [sheet, range] = outcome.answered.front();
    const CellKey cell{sheet, range.start.row, range.start.col};
    // An answer cell past what packs goes on to the list below and is kept as an area.
    if (packable(cell)) {
      if (packable(formula)) collected_.emplace_back(formula, cell);
      return;
    }
  }
  Cells cells;
  // The flag is true here as in answered() and holds(), so that lists built in either place
  // compare equal.
  for (const auto& [sheet, range] : outcome.answered) cells.push_back(ReferencedRange{sheet, range, true});
  assign(state, formula, std::move(cells));
}

void AnsweredCells::widen(const EngineState& state, const CellKey& formula) {
  // With no record and no collecting, every formula already counts whole. While collecting, the
  // widening has to be noted, since it may follow an earlier answer of the same formula.
  if (collecting_ || !narrowed_.empty()) assign(state, formula, std::nullopt);
}

void AnsweredCells::registered(const EngineState& state, const CellKey& formula, const FormulaEntry& entry) {
  // A new formula has no record and so counts whole. While the whole index is not built there is
  // nothing to do: building it will find the formula.
  if (!has_answers(entry) || !wide_built_) return;
  file_whole(state, formula, true);
}

// To be called while the state still holds the formula, because file_whole looks it up there to
// find the ranges to take out.
void AnsweredCells::removing(const EngineState& state, const CellKey& formula, const FormulaEntry& entry) {
  if (!has_answers(entry)) return;
  auto it = packable(formula) ? narrowed_.find(pack(formula)) : narrowed_.end();
  // Whether the whole index holds this formula: if built, it does for one that counts whole, but
  // for a narrowed one only while still_filed_ names it.
  bool filed = wide_built_;
  if (it != narrowed_.end()) {
    // Taken out before areas_ forgets the formula below, as file_answer reads the list of ranges
    // from there.
    file_answer(formula, it->second, false);
    filed = unfile_narrowed(formula);
    narrowed_.erase(it);
    hint_ = std::nullopt;
    narrowed_changed(state, formula, false, &entry);
    areas_.erase(formula);
  }
  if (filed) file_whole(state, formula, false);
}

// Absent means the formula counts whole, while an empty list means it answered from nothing;
// callers must keep the two apart.
std::optional<AnsweredCells::Cells> AnsweredCells::answered(const CellKey& formula) const {
  if (!packable(formula)) return std::nullopt;
  auto it = narrowed_.find(pack(formula));
  if (it == narrowed_.end()) return std::nullopt;
  if (it->second.cell == kPackedNothing) return Cells{};
  if (it->second.cell == kPackedAreas) return areas_.at(formula);
  const CellKey cell = unpack(it->second.cell);
  const model::CellRange one{model::CellRef{cell.row, cell.col, false, false},
                             model::CellRef{cell.row, cell.col, false, false}};
  return Cells{ReferencedRange{cell.sheet, one, true}};
}

AnsweredCells::Narrowed::iterator AnsweredCells::find_narrowed(const CellKey& formula) {
  // A run settles its lookups mostly in key order: the record after the
  // last one found is tried before a search.
  const PackedCell key = pack(formula);
  // The last search may have missed and left the end here, which must not be read. The hint is
  // also reset wherever a record is inserted or erased, since the iterator may not outlive that.
  if (hint_ && *hint_ != narrowed_.end()) {
    if ((*hint_)->first == key) return *hint_;
    auto next = std::next(*hint_);
    if (next != narrowed_.end() && next->first == key) return *(hint_ = next);
  }
  return *(hint_ = narrowed_.find(key));
}

bool AnsweredCells::holds(const CellKey& formula, const Answer& answer, const Cells& cells) const {
  // Compared in place, as answered() would give it, without building a list.
  if (cells.empty()) return answer.cell == kPackedNothing;
  // Both markers are dealt with before unpacking, as they stand for no cell.
  if (answer.cell == kPackedNothing) return false;
  if (answer.cell == kPackedAreas) return areas_.at(formula) == cells;
  const CellKey cell = unpack(answer.cell);
  const model::CellRange one{model::CellRef{cell.row, cell.col, false, false},
                             model::CellRef{cell.row, cell.col, false, false}};
  return cells.size() == 1 && cells[0] == ReferencedRange{cell.sheet, one, true};
}

// Not a plain conversion: a list that is not one packable cell is stored in areas_ here, and the
// marker points to it. file_answer needs that list, so it comes after this call when adding.
AnsweredCells::Answer AnsweredCells::answer_for(const CellKey& formula, const Cells& cells) {
  if (cells.empty()) return Answer{kPackedNothing};
  if (const std::optional<CellKey> cell = packable_cell(cells)) return Answer{pack(*cell)};
  areas_[formula] = cells;
  return Answer{kPackedAreas};
}

// The number of by_cell_ pairs whose cell lies in this sheet and column, with room made on demand:
// sheet 2, column 5 on first use gives three sheets and six counts in the last. The reference
// holds only until a later call makes more room.
uint32_t& AnsweredCells::by_cell_count(const CellKey& cell) {
  if (by_cell_columns_.size() <= cell.sheet) by_cell_columns_.resize(size_t{cell.sheet} + 1);
  std::vector<uint32_t>& columns = by_cell_columns_[cell.sheet];
  if (columns.size() <= cell.col) columns.resize(size_t{cell.col} + 1, 0);
  return columns[cell.col];
}

void AnsweredCells::file_answer(const CellKey& formula, const Answer& answer, bool add) {
  if (answer.cell == kPackedNothing) return;
  if (answer.cell != kPackedAreas) {
    const CellKey cell = unpack(answer.cell);
    if (add) {
      // The count's room first: a pair filed uncounted would go unasked.
      uint32_t& count = by_cell_count(cell);
      // The count moves only when the set really gained or lost the pair, so filing twice or
      // removing what is absent keeps the two in step.
      if (by_cell_.emplace(answer.cell, pack(formula)).second) ++count;
    } else if (by_cell_.erase(std::make_pair(answer.cell, pack(formula))) != 0) {
      --by_cell_count(cell);
    }
    return;
  }
  for (const ReferencedRange& r : areas_.at(formula)) {
    if (add) {
      by_area_[r.sheet].add(r.range, formula);
    } else {
      by_area_[r.sheet].remove(r.range, formula);
    }
  }
}

// Notes the answer as it stands, so it must run before the record changes; absent is noted for a
// formula that counted whole.
void AnsweredCells::journal(const CellKey& formula) {
  if (journal_) journal_->emplace_back(formula, answered(formula));
}

// All changes of a record outside the bulk filing and removal come through here: a list narrows
// the formula to those ranges, and an absent one widens it to the whole. The old answer leaves the
// indexes before the new one enters, because both use the formula's place in areas_.
void AnsweredCells::assign(const EngineState& state, const CellKey& formula, std::optional<Cells> cells) {
  // A key past what a record packs is never narrowed: it counts whole.
  if (!packable(formula)) return;
  // While collecting, no index is touched: the outcome is appended as a pair, with a marker in the
  // sheet's place when it is not a single cell.
  if (collecting_) {
    if (!cells) {
      collected_.emplace_back(formula, CellKey{kWhole, 0, 0});
    } else if (cells->empty()) {
      collected_.emplace_back(formula, CellKey{kNothing, 0, 0});
    } else if (const std::optional<CellKey> cell = packable_cell(*cells)) {
      collected_.emplace_back(formula, *cell);
    } else {
      // The row carries the list's position in collected_areas_: the third list gets row 2.
      collected_.emplace_back(formula, CellKey{kAreas, static_cast<uint32_t>(collected_areas_.size()), 0});
      collected_areas_.push_back(std::move(*cells));
    }
    return;
  }
  auto it = find_narrowed(formula);
  // Whole before and whole after, or the same answer as before: nothing is journaled or filed
  // again.
  if (it == narrowed_.end() && !cells) return;
  if (it != narrowed_.end() && cells && holds(formula, it->second, *cells)) return;
  journal(formula);
  if (it != narrowed_.end()) {
    file_answer(formula, it->second, false);
    if (it->second.cell == kPackedAreas) areas_.erase(formula);
  }
  if (cells) {
    const Answer answer = answer_for(formula, *cells);
    file_answer(formula, answer, true);
    // Only the answer changed. The ranges the formula reads whole are the same, so the indexes
    // over those stay as they are.
    if (it != narrowed_.end()) {
      it->second = answer;
      return;
    }
    // Counted whole until now: filed in the whole index when it is built.
    narrowed_.emplace(pack(formula), answer);
    hint_ = std::nullopt;
    narrowed_changed(state, formula, true);
    if (wide_built_) {
      // Its ranges are left in the whole index, which saves finding them again; readers pass over
      // such entries until there are enough of them to drop the index.
      still_filed_.insert(pack(formula));
      if (stale(still_filed_.size())) drop_wide();
    }
    return;
  }
  const bool filed = unfile_narrowed(formula);
  narrowed_.erase(it);
  hint_ = std::nullopt;
  narrowed_changed(state, formula, false);
  // If its ranges were never taken out of the whole index, filing them again would count the
  // formula twice.
  if (!filed && wide_built_) {
    file_whole(state, formula, true);
  }
}

// Starts only from no records at all and without a journal, since the bulk filing neither replaces
// older answers nor notes them. Otherwise nothing changes, and settlements go on being filed one
// by one.
void AnsweredCells::begin_collecting() {
  if (narrowed_.empty() && !journal_) collecting_ = true;
}

void AnsweredCells::end_collecting() {
  if (!collecting_) return;
  // When the filing was handed out in parts, they must all have run by now, and only the closing
  // step is left.
  if (!filing_) {
    sort_collected();
    file_collected_records();
    file_collected_by_cell();
  }
  collected_filed();
}

// False means nothing was started and end_collecting does all the work itself. After true, the
// caller runs the parts and then calls end_collecting.
bool AnsweredCells::end_collecting_in_parts(std::vector<std::function<void()>>& parts) {
  if (!collecting_ || filing_ || collected_.size() < answers_filed_in_parts_from) return false;
  sort_collected();
  // The two parts can run side by side: both read collected_, but this one writes narrowed_,
  // areas_ and by_area_, and the other by_cell_ and its column counts. Work added to either must
  // keep to its own members.
  parts.emplace_back([this] { file_collected_records(); });
  parts.emplace_back([this] { file_collected_by_cell(); });
  return true;
}

void AnsweredCells::sort_collected() {
  // Set before the sort, so that a run abandoned from here on also clears whatever was filed.
  filing_ = true;
  // The last settlement of each formula stands.
  const auto by_formula = [](const std::pair<CellKey, CellKey>& a, const std::pair<CellKey, CellKey>& b) {
    return a.first < b.first;
  };
  // The order within one formula must survive the sort, as the filing takes the last of its pairs
  // for the latest.
  base::sort_in_runs(collected_, by_formula, base::worker_threads(),
                     [&](auto first, auto last) { std::stable_sort(first, last, by_formula); });
}

void AnsweredCells::file_collected_records() {
  const auto& collected = collected_;
  for (size_t i = 0; i < collected.size(); ++i) {
    // Passes over all but the last pair of a formula: one noted whole and later with a cell keeps
    // the cell.
    if (i + 1 < collected.size() && collected[i + 1].first == collected[i].first) continue;
    const auto& [formula, cell] = collected[i];
    // Counting whole is the lack of a record.
    if (cell.sheet == kWhole) continue;
    Answer answer{kPackedNothing};
    if (cell.sheet == kAreas) {
      areas_[formula] = std::move(collected_areas_[cell.row]);
      answer.cell = kPackedAreas;
      // Only areas are filed in this pass; single cells are left to file_collected_by_cell.
      file_answer(formula, answer, true);
    } else if (cell.sheet != kNothing) {
      answer.cell = pack(cell);
    }
    // The pairs come sorted by formula, so the end is given as the likely place and no search is
    // needed.
    narrowed_.insert(narrowed_.end(), {pack(formula), answer});
  }
}

void AnsweredCells::file_collected_by_cell() {
  const auto& collected = collected_;
  std::vector<std::pair<PackedCell, PackedCell>> by_cell;
  for (size_t i = 0; i < collected.size(); ++i) {
    // The same choice of the last pair as in file_collected_records; were they to differ, the
    // records and the cell index would disagree.
    if (i + 1 < collected.size() && collected[i + 1].first == collected[i].first) continue;
    const auto& [formula, cell] = collected[i];
    if (cell.sheet != kWhole && cell.sheet != kAreas && cell.sheet != kNothing) {
      by_cell.emplace_back(pack(cell), pack(formula));
    }
  }
  // Sorted by answer cell this time, for filling by_cell_ from its end.
  base::sort_in_runs(by_cell, std::less<>(), base::worker_threads(),
                     [](auto first, auto last) { std::sort(first, last); });
  for (const auto& pair : by_cell) {
    uint32_t& count = by_cell_count(unpack(pair.first));
    // Inserting with a place does not tell whether the pair was new, so the size is compared.
    const size_t before = by_cell_.size();
    by_cell_.insert(by_cell_.end(), pair);
    if (by_cell_.size() != before) ++count;
  }
}

void AnsweredCells::collected_filed() {
  collecting_ = false;
  filing_ = false;
  collected_ = {};
  collected_areas_ = {};
  hint_ = std::nullopt;
  narrowed_whole_built_ = false;  // built again from them all when asked for
  // Asked for during the run, the whole index files them all still: it is
  // dropped unless they are few.
  if (wide_built_) {
    if (stale(narrowed_.size())) {
      drop_wide();
    } else {
      for (const auto& [formula, answer] : narrowed_) still_filed_.insert(still_filed_.end(), formula);
    }
  }
}

bool AnsweredCells::stale(size_t narrowed) const {
  // With 65 narrowed formulas, an index of 100 is dropped (130 > 100) and one of 200 is kept; with
  // 64 it is kept whatever its size.
  return narrowed > kStaleWholeFiled && 2 * narrowed > wide_filed_;
}

// The next call of wide() builds the index again. still_filed_ is emptied with it, as it only
// names formulas within that index.
void AnsweredCells::drop_wide() {
  wide_.clear();
  wide_built_ = false;
  wide_filed_ = 0;
  still_filed_.clear();
}

bool AnsweredCells::unfile_narrowed(const CellKey& formula) { return still_filed_.erase(pack(formula)) != 0; }

void AnsweredCells::abandon_collecting() noexcept {
  if (filing_) {
    // Part of it may be filed: none of it stays, as none was before.
    narrowed_.clear();
    areas_.clear();
    by_cell_.clear();
    by_cell_columns_.clear();
    by_area_.clear();
    hint_ = std::nullopt;
    narrowed_whole_built_ = false;
    drop_wide();
  }
  collecting_ = false;
  filing_ = false;
  collected_ = {};
  collected_areas_ = {};
}

void AnsweredCells::file_whole(const EngineState& state, const CellKey& formula, bool add) const {
  std::optional<FormulaEntry> entry = find_formula(state, formula);
  // A formula the state no longer holds is neither filed nor taken out, and the count stays as it
  // was.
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
    // Counts formulas, not ranges, as wide() does when it builds the index.
    ++wide_filed_;
  } else if (wide_filed_ > 0) {
    --wide_filed_;
  }
}

const cmx::FlatHashMap<uint32_t, SheetDependents>& AnsweredCells::wide(const EngineState& state) const {
  if (wide_built_) return wide_;
  wide_.clear();
  wide_filed_ = 0;
  // The formulas counted whole and the ranges they read only where they
  // answer, filed in bulk as the graph files every range; after a run of
  // every formula, mostly none.
  std::vector<std::pair<CellKey, uint32_t>> whole;
  // When every answering formula is narrowed there is none left to file, and the walk over all
  // formulas is spared.
  if (narrowed_.size() < state.answer_formulas) {
    state.formulas.for_each_sorted([&](const CellKey& key, uint32_t shape) {
      if (!state.shapes[shape]->answer_nodes.empty() && !is_narrowed(key)) whole.emplace_back(key, shape);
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
  // The ranges are walked twice, first to reserve room and then to add. Both walks must give the
  // same ranges, so they share each_range.
  each_range([&](const CellKey&, const ReferencedRange& r) { wide_[r.sheet].reserve_bulk(r.range); });
  for (auto& [sheet, index] : wide_) index.begin_bulk();
  each_range([&](const CellKey& key, const ReferencedRange& r) { wide_[r.sheet].add(r.range, key); });
  for (auto& [sheet, index] : wide_) index.finish_bulk();
  wide_filed_ = whole.size();
  wide_built_ = true;
  return wide_;
}

// Files each distinct range once, under a number, and keeps the formulas reading it in a list of
// that number. A thousand lookups over one table column make one entry in the index and one list
// of a thousand.
void AnsweredCells::file_narrowed_whole(const EngineState& state, const CellKey& formula, const FormulaEntry& entry,
                                        bool add) const {
  ReferenceList refs;
  formula_references(state, formula, entry, refs);
  for (const ReferencedRange& r : refs) {
    if (!r.answer) continue;
    const std::array<uint32_t, 5> at{r.sheet, r.range.start.row, r.range.start.col, r.range.end.row, r.range.end.col};
    auto [it, added] = narrowed_range_ids_.try_emplace(at, static_cast<uint32_t>(narrowed_readers_.size()));
    if (added) narrowed_readers_.emplace_back();
    CellRuns& readers = narrowed_readers_[it->second];
    // Not a formula's key: the row holds the range's number, which narrowed_meeting reads back.
    const CellKey filed{r.sheet, it->second, 0};
    if (add) {
      // The range enters the index with its first reader and leaves with its last. Its number is
      // kept, so a range that returns gets its old list.
      if (readers.empty()) narrowed_whole_[r.sheet].add(r.range, filed);
      readers.insert(formula);
    } else if (readers.erase(formula) != 0 && readers.empty()) {
      narrowed_whole_[r.sheet].remove(r.range, filed);
    }
  }
}

void AnsweredCells::narrowed_changed(const EngineState& state, const CellKey& formula, bool narrowed,
                                     const FormulaEntry* entry) {
  // Nothing to keep up yet: the first call of narrowed_meeting files all records there are by
  // then.
  if (!narrowed_whole_built_) return;
  std::optional<FormulaEntry> found;
  if (entry == nullptr) {
    found = find_formula(state, formula);
    if (!found) return;
    entry = &*found;
  }
  file_narrowed_whole(state, formula, *entry, narrowed);
}

void AnsweredCells::narrowed_meeting(const EngineState& state, uint32_t sheet, const model::CellRange& area,
                                     absl::FunctionRef<bool(uint32_t)> fresh,
                                     absl::FunctionRef<void(const CellKey&)> fn) const {
  if (narrowed_.empty()) return;
  // Built when first asked for, then kept as formulas narrow or widen one
  // by one. A range many lookups read whole (a table's column, filled down)
  // is filed once.
  if (!narrowed_whole_built_) {
    narrowed_whole_.clear();
    narrowed_readers_.clear();
    narrowed_range_ids_.clear();
    for (const auto& [packed, answer] : narrowed_) {
      const CellKey formula = unpack(packed);
      const std::optional<FormulaEntry> entry = find_formula(state, formula);
      if (entry) file_narrowed_whole(state, formula, *entry, true);
    }
    narrowed_whole_built_ = true;
  }
  auto index = narrowed_whole_.find(sheet);
  if (index == narrowed_whole_.end()) return;
  index->second.for_each_intersecting(area, [&](const RangeDependent& e) {
    // Asked with the range's number, so a caller that goes over several areas can take each
    // range's readers once.
    if (!fresh(e.dependent.row)) return;
    narrowed_readers_[e.dependent.row].for_each([&](const CellKey& formula) { fn(formula); });
  });
}

void AnsweredCells::readers(const EngineState& state, const CellKey& cell,
                            absl::FunctionRef<void(const CellKey&)> fn) const {
  readers(state, cell, fn, [](const SheetDependents::SharedEntry&) { return true; });
}

// Gathers readers from three places: formulas that answered from just this cell, those that
// answered from areas holding it, and those that count whole. A formula may be given more than
// once, for instance when two of its areas hold the cell.
void AnsweredCells::readers(const EngineState& state, const CellKey& cell, absl::FunctionRef<void(const CellKey&)> fn,
                            absl::FunctionRef<bool(const SheetDependents::SharedEntry&)> fresh) const {
  if (column_answered(cell) && packable(cell)) {
    const PackedCell at = pack(cell);
    // Pairs are ordered by cell and then by formula, so those of one cell stand together,
    // beginning here.
    for (auto it = by_cell_.lower_bound({at, PackedCell{}}); it != by_cell_.end() && it->first == at; ++it) {
      fn(unpack(it->second));
    }
  }
  // Entries of these indexes are told apart from those of other indexes
  // the same closure meets, whose formulas they need not share.
  auto tagged = [&](uint32_t tag) {
    // The tag takes one of the two top bits of the sheet number, which relies on sheets staying
    // below 2^30: sheet 3 shows as 0x80000003 for areas and 0x40000003 for the whole index.
    return [&fresh, tag](const SheetDependents::SharedEntry& e) {
      return fresh(SheetDependents::SharedEntry{e.rows, e.cols, e.sheet | tag});
    };
  };
  if (auto found = by_area_.find(cell.sheet); found != by_area_.end()) {
    found->second.for_each_containing(
        cell.row, cell.col, [&](const RangeDependent& e) { fn(e.dependent); }, tagged(1u << 31));
  }
  const auto& whole = wide(state);
  if (auto found = whole.find(cell.sheet); found != whole.end()) {
    // Which formulas are narrowed holds while a closure runs: an entry
    // passed by once stays passed by.
    found->second.for_each_containing(
        cell.row, cell.col,
        [&](const RangeDependent& e) {
          // A narrowed formula may still be filed here, but its readers were found above by its
          // answer. The lookup is skipped when no such formula is left.
          if (still_filed_.empty() || !is_narrowed(e.dependent)) fn(e.dependent);
        },
        tagged(1u << 30));
  }
}

void AnsweredCells::readers_meeting(const EngineState& state, uint32_t sheet, const model::CellRange& area,
                                    absl::FunctionRef<void(const RangeDependent&)> fn) const {
  // Cells past what packs are not filed here.
  const CellKey first{sheet, area.start.row, area.start.col};
  // The far corner is cut to the last row and column, so an area running past the sheet can still
  // be packed.
  const CellKey last{sheet, std::min(area.end.row, model::MAX_ROWS - 1), std::min(area.end.col, model::MAX_COLS - 1)};
  if (packable(first) && packable(last)) {
    const PackedCell last_packed = pack(last);
    for (auto it = by_cell_.lower_bound({pack(first), PackedCell{}});
         it != by_cell_.end() && !(last_packed < it->first); ++it) {
      const CellKey at = unpack(it->first);
      // Cells are walked row by row, so those between the corners but outside the columns come up
      // too: for B2:C4, D2 and A3 are passed over.
      if (at.col < area.start.col || at.col > area.end.col) continue;
      fn(RangeDependent{model::CellRange{model::CellRef{at.row, at.col, false, false},
                                         model::CellRef{at.row, at.col, false, false}},
                        unpack(it->second)});
    }
  }
  if (auto found = by_area_.find(sheet); found != by_area_.end()) {
    found->second.for_each_intersecting(area, [&](const RangeDependent& e) { fn(e); });
  }
  const auto& whole = wide(state);
  if (auto found = whole.find(sheet); found != whole.end()) {
    found->second.for_each_intersecting(area, [&](const RangeDependent& e) {
      if (still_filed_.empty() || !is_narrowed(e.dependent)) fn(e);
    });
  }
}

// Starts from an empty journal, dropping one already begun.
void AnsweredCells::begin_journal() { journal_.emplace(); }

void AnsweredCells::take_back(const EngineState& state) {
  if (!journal_) return;
  auto entries = std::move(*journal_);
  // Ended before the answers are put back, or assign would journal the undoing as well.
  journal_.reset();
  // Goes backwards so that the oldest note wins: after whole, then A1, then A2, the notes are
  // whole and A1, and undoing sets A1 and then whole.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::optional<FormulaEntry> entry = find_formula(state, it->first);
    // A formula since removed, or replaced by one without answer nodes, has no record to restore.
    if (entry && has_answers(*entry)) assign(state, it->first, std::move(it->second));
  }
}

}  // namespace cmx::formula
