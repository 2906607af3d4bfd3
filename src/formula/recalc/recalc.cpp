// Recalculations of every formula, on the graph kept or on one built afresh; edit_recalc.cpp holds an edit's.
#include "formula/recalc/recalc.h"

#include <algorithm>
#include <functional>
#include <new>
#include <system_error>

#include "base/hash_tables.h"
#include "base/parallel_jobs.h"
#include "base/thread_heaps.h"
#include "base/thread_storage.h"
#include "formula/graph/answered_cells.h"
#include "formula/graph/sought_keys.h"
#include "formula/recalc/budget_marks.h"
#include "formula/recalc/cell_key_sort.h"
#include "formula/recalc/cycle_areas.h"
#include "formula/recalc/dependents_closure.h"
#include "formula/recalc/kept_order.h"
#include "formula/recalc/loops_through_lookups.h"
#include "formula/recalc/stale_results.h"
#include "formula/recalc/wave_run.h"
#include "formula/text/static_refs.h"

namespace cmx::formula {

RecalcResult run_recalculation(model::WorkbookModel& model, const EngineState& state,
                               CellKeySet dirty, std::optional<double> now,
                               const RecalcOptions& options) {
  state.kept_indexes.begin(model, {}, false);
  WaveRequest request;
  request.keys = sorted_keys(std::vector<CellKey>(dirty.begin(), dirty.end()));
  request.now = now;
  request.options = options;
  return run_waves(model, state, std::move(request)).result;
}

namespace {

// Stretches of the formula table listed per thread of a crew.
constexpr size_t kListedPartsPerThread = 4;

// Lists every formula and its entry, ascending by key, on a crew when the
// table is big enough and there are threads to share it: the lists' pages
// are mapped and written side by side rather than faulted in one by one on
// this thread. False, with the lists left empty, otherwise.
template <typename EntryOf>
bool listed_in_parts(const FormulaTable& table, std::vector<CellKey>& keys, std::vector<FormulaEntry>& entries,
                     const EntryOf& entry_of) {
  const size_t n = table.size();
  const unsigned threads = base::worker_threads();
  if (n < formulas_listed_in_parts_from || threads < 2) return false;
  base::JobCrew crew(threads);
  const size_t parts = size_t{threads} * kListedPartsPerThread;
  keys.reserve(n);
  entries.reserve(n);
  crew.run(parts, [&](size_t part) {
    base::populate_pages(keys.data() + n * part / parts, (n * (part + 1) / parts - n * part / parts) * sizeof(CellKey));
    base::populate_pages(entries.data() + n * part / parts,
                         (n * (part + 1) / parts - n * part / parts) * sizeof(FormulaEntry));
  });
  keys.resize(n);
  entries.resize(n);
  if (table.for_each_sorted_in_parts(crew, parts, [&](size_t i, const CellKey& k, uint32_t shape) {
        keys[i] = k;
        entries[i] = entry_of(k, shape);
      })) {
    return true;
  }
  keys.clear();
  entries.clear();
  return false;
}

// How a run of every formula after an edit lists the stale results.
enum class StaleListing : uint8_t {
  Every,    // every one: the first calculation of a workbook's results
  Reached,  // those the edit reaches, as a run of its dependents alone lists them
};

// What a caller starts beside a run: once its first wave is ordered, and
// once its waves are evaluated, beside the run's end and the filing of its
// lookups' answers (done when the run returns).
struct RunHooks {
  std::function<void()> on_ordered;
  std::function<void()> beside_end;
};

// The arrays earlier runs of a recalculation put back where their cycles
// start, and the area each filled before it was first put back.
struct Restarted {
  CellKeySet arrays;
  std::vector<std::pair<CellKey, model::CellRange>> held;
};

// Puts back the arrays of `put_back` where their cycles' areas start, with,
// for a recalculation's first run (`first_run`), those the last run left on
// cycles away from that start: a cycle's cells then hold what the
// workbook's cells give them, whatever came before. Each is noted in
// `restarted`; the lists returned are the run's to start from.
RecalcLists put_arrays_back(model::WorkbookModel& model, const EngineState& state, std::vector<CellKey> put_back,
                            bool first_run, Restarted& restarted) {
  if (first_run) {
    for (const CellKey& k : state.cycle_cells) {
      if (!at_cycle_start(model, k)) put_back.push_back(k);
    }
  }
  std::sort(put_back.begin(), put_back.end());
  put_back.erase(std::unique(put_back.begin(), put_back.end()), put_back.end());
  RecalcLists back;
  for (const CellKey& k : put_back) {
    // The cells its area took stay the array's against other spills until
    // it is evaluated again: it held them first, as a save holding that
    // area gives it them when opened again.
    auto held = std::find_if(restarted.held.begin(), restarted.held.end(),
                             [&](const auto& area) { return area.first == k; });
    if (held == restarted.held.end() && k.sheet < model.sheets.size()) {
      if (const auto area = model.sheets[k.sheet].array_ranges.range_of(model::CellKey{k.row, k.col})) {
        held = restarted.held.insert(held, {k, normalized_range(*area)});
      }
    }
    if (held != restarted.held.end()) back.held.push_back(*held);
    restarted.arrays.insert(k);
    back.noting = true;
    reset_to_cycle_start(model, k, back);
  }
  return back;
}

// The formulas an edit reached, as a run over its dependents finds them,
// found when first asked about: only kept stored results ask. Where it
// starts is taken before the first run moves spills, areas and cycles.
class EditReach {
 public:
  // `start`: where the edit's reach starts, when a run of it came first.
  EditReach(const EngineState& state, model::WorkbookModel& model, const std::vector<model::CellAddress>& edited,
            const EditStart* start, const std::vector<EditedKey>* edit_keys, std::optional<double> now)
      : state_(state), edited_(edited), start_(start) {
    if (edited.empty()) return;
    if (start_ == nullptr) {
      taken_ = EditStart::of(state);
      start_ = &taken_;
    }
    // Seeds read the formulas and volatile cells, which the run leaves as
    // they are, and the spill areas, which it moves: with none spilling
    // they wait until asked for, which a workbook without kept stored
    // results never does (a row inserted over 10^5 formulas seeds every
    // moved cell). Which lookups the keys meet is read from the values
    // before the run.
    seed_later_ = state.spill_area_index.empty() && (edit_keys == nullptr || edit_keys->empty());
    if (seed_later_) return;
    marks_.emplace(state.formulas);
    seed_edit_reach(state, edited, *start_, *marks_, stack_, added_);
    if (edit_keys != nullptr) {
      reach_past_unsought(state, model, *edit_keys, edited.size(), now, stack_, *marks_, added_);
    }
  }
  EditReach(const EditReach&) = delete;
  EditReach& operator=(const EditReach&) = delete;

  // Where the edit's reach starts; as given when there is no edit.
  const EditStart* start() const { return start_; }

  // What a run asks of each kept stored result; none without an edit.
  std::function<bool(const CellKey&)> reached() {
    if (edited_.empty()) return {};
    return [this](const CellKey& key) { return marks().contains(key); };
  }

  // The formulas reached, each once.
  const std::vector<CellKey>& added() {
    marks();
    return added_;
  }

 private:
  // The marks hold what `added_` lists, once closed: asked about each kept
  // result, they answer from a flag rather than a hashed copy.
  FormulaMarks& marks() {
    if (!closed_) {
      if (seed_later_) {
        marks_.emplace(state_.formulas);
        seed_edit_reach(state_, edited_, *start_, *marks_, stack_, added_, /*spills=*/false);
      }
      close_over_dependents(state_, std::move(stack_), *marks_, added_);
      close_over_cycles_read(state_, start_->cycles, *marks_, added_);
      closed_ = true;
    }
    return *marks_;
  }

  const EngineState& state_;
  const std::vector<model::CellAddress>& edited_;
  const EditStart* start_;
  EditStart taken_;
  bool seed_later_ = false;
  bool closed_ = false;
  std::optional<FormulaMarks> marks_;
  std::vector<CellKey> stack_;
  std::vector<CellKey> added_;
};

// Every formula and its entry, in key order as the table holds them.
void list_every_formula(const EngineState& state, std::vector<CellKey>& keys, std::vector<FormulaEntry>& entries) {
  auto entry_of = [&](const CellKey& k, uint32_t index) {
    const FormulaShape* shape = state.shapes[index].get();
    return shape->moves ? FormulaEntry{shape, static_cast<int32_t>(k.row - shape->row),
                                       static_cast<int32_t>(k.col - shape->col)}
                        : FormulaEntry{shape, 0, 0};
  };
  if (listed_in_parts(state.formulas, keys, entries, entry_of)) return;
  keys.reserve(state.formulas.size());
  entries.reserve(state.formulas.size());
  state.formulas.for_each_sorted([&](const CellKey& k, uint32_t index) {
    keys.push_back(k);
    entries.push_back(entry_of(k, index));
  });
}

// Runs the waves with what the lookups answer collected as they go: a
// graph with no lookup narrowed yet files it at the end, beside the run's
// end where the crew's helpers are idle. The caller's hooks go with the run.
RecalcResult run_collecting_answers(model::WorkbookModel& model, EngineState& state, WaveRequest request,
                                    const RunHooks& hooks) {
  struct Collecting {
    AnsweredCells& answers;
    ~Collecting() { answers.abandon_collecting(); }
  } collecting{*state.answers};
  if (state.any_answers) state.answers->begin_collecting();
  request.on_ordered = hooks.on_ordered;
  if (hooks.beside_end || (state.any_answers && base::worker_threads() >= 2)) {
    request.beside_end = [&state, &hooks](std::vector<std::function<void()>>& parts) {
      if (state.any_answers && base::worker_threads() >= 2) state.answers->end_collecting_in_parts(parts);
      if (hooks.beside_end) parts.push_back(hooks.beside_end);
    };
  }
  RecalcResult result = run_and_note(model, state, std::move(request));
  state.answers->end_collecting();
  return result;
}

// An edit lists the stale cells it reached and their readers, as a run of
// its dependents alone does: not those that stay stale beside it.
void list_reached_stale(const EngineState& state, EditReach& reach, RecalcResult& result) {
  // The reach holds each cell once: walked, it asks the stale set about
  // the cells reached rather than the reach about every stale cell.
  std::vector<CellKey> stale_reached;
  for (const CellKey& k : reach.added()) {
    if (state.stale.contains(k)) stale_reached.push_back(k);
  }
  const LimitedCells listed = stale_cells_listed(state, stale_reached);
  std::erase_if(result.limited, [&](const model::CellAddress& a) {
    const CellKey k{a.sheet, a.cell.row, a.cell.col};
    return state.stale.contains(k) && !state.limited.contains(k) && !listed.contains(k);
  });
}

// Where the run's budget ran out, what each formula took of it, from where
// `record` noted it standing (budget_marks.h); none when it did not run
// out or the notes cannot be followed.
void keep_budget_marks(EngineState& state, BudgetTrace& record, const RecalcResult& result,
                       const EvalBudget& initial) {
  state.budget_marks = nullptr;
  if (!result.budget_ran_out || !record.followable || record.noted_keys.size() != record.noted.size()) return;
  auto marks = std::make_shared<BudgetMarks>();
  marks->marks.reserve(record.noted.size());
  // What each took is where it stood less where the next one stood.
  std::optional<std::pair<size_t, BudgetNotes::Note>> before;
  auto mark = [&](uint64_t cells_after, uint64_t bytes_after) {
    const BudgetNotes::Note& at = before->second;
    const BudgetMark made{at.cells_at, at.bytes_at, at.cells_at - cells_after, at.bytes_at - bytes_after,
                          at.reserved};
    if (!marks->marks.emplace(record.noted_keys[before->first], made).second) record.followable = false;
  };
  record.noted.for_each([&](size_t i, const BudgetNotes::Note& at) {
    if (before) mark(at.cells_at, at.bytes_at);
    before.emplace(i, at);
  });
  if (before) mark(initial.cells - result.budget_cells, initial.bytes - result.budget_bytes);
  if (record.followable) state.budget_marks = std::move(marks);
}

// `hooks`: called once the first wave is ordered, and once the waves are
// done. `again`: a run that meets an array feeding itself through an area
// its order did not know, or whose later wave decided cycles beside cells
// an earlier one left unresolved, is followed by one more, whose order
// takes the areas as they now stand and whose first wave holds those cells
// unresolved.
// `start`: where the edit's reach starts, when a run of it came first.
// `put_back`: arrays to put back where a cycle's area starts (cycle_areas.h)
// before the run, those of `from_start` among them put back again;
// `from_start`: those put back before an earlier run of the same
// recalculation, none for its first. `edit_keys`: the edited keys with
// what they held before, whose reach passes by the lookups they cannot meet,
// as the edit's run of its dependents does.
RecalcResult every_formula(model::WorkbookModel& model, EngineState& state, std::optional<double> now,
                           const RecalcOptions& options, const std::vector<model::CellAddress>& edited,
                           const RunHooks& hooks, StaleListing listing = StaleListing::Every,
                           bool again = true, const EditStart* start = nullptr, bool indexes_followed = false,
                           std::vector<CellKey> put_back = {}, const Restarted* from_start = nullptr,
                           const std::vector<EditedKey>* edit_keys = nullptr) {
  Restarted restarted = from_start != nullptr ? *from_start : Restarted{};
  RecalcLists back = put_arrays_back(model, state, std::move(put_back), from_start == nullptr, restarted);
  if (back.noting) {
    rebuild_array_range_index(state, model.sheets);
    indexes_followed = false;
  }
  if (!indexes_followed) state.kept_indexes.begin(model, {}, false);
  const LimitedCells stale_before = take_stale_cells(state.stale);
  EditReach reach(state, model, edited, start, edit_keys, now);
  start = reach.start();
  // Every formula, in key order as the table holds them, unless the last
  // run over them left their order, which an edit holds unpacked for the
  // next.
  std::shared_ptr<const Ordering> ordered;
  if (state.whole_order) ordered = whole_ordering(state, *state.whole_order, !edited.empty());
  std::vector<CellKey> keys;
  std::vector<FormulaEntry> entries;
  if (!ordered) list_every_formula(state, keys, entries);
  BudgetTrace record;
  record.noted.reserve(state.formulas.size());
  const EvalBudget initial = workbook_budget(state.formulas.size(), options.recalc_cells, options.cells_per_formula);
  WaveRequest request;
  request.keys = std::move(keys);
  request.entries = std::move(entries);
  request.now = now;
  request.options = options;
  ReadReach read_reach(state, edited);
  request.stale = StaleRun{&state.stale, false, reach.reached(), &stale_before, read_reach.predicate()};
  request.trace = &record;
  request.ordered = std::move(ordered);
  request.keep_order = true;
  // An edit's changes are those it leaves, whatever a run gave up on the way.
  request.note_area_moves = !edited.empty();
  if (!restarted.arrays.empty()) {
    request.from_start = &restarted.arrays;
    request.put_back = std::move(back);
  }
  RecalcResult result = run_collecting_answers(model, state, std::move(request), hooks);
  // A run that goes again below counts the lookups whole, as a run from the
  // file does: where this one narrowed them is what it met from the areas
  // it started from, and which cells the next holds on a cycle must not
  // depend on that.
  auto count_whole_again = [&] { count_lookups_whole(model, state, state.cycle_cells); };
  if (indexes_followed && result.budget_ran_out) {
    count_whole_again();
    // The indexes kept spared the shared budget what building them costs:
    // which cells the budget stops is what a run that builds them says.
    return after_first(model, result,
                       every_formula(model, state, now, options, edited, {}, listing, again, start,
                                     /*indexes_followed=*/false, {}, nullptr, edit_keys));
  }
  result.every_formula = true;
  if (listing == StaleListing::Reached && !edited.empty() && !state.stale.empty()) {
    list_reached_stale(state, reach, result);
  }
  keep_budget_marks(state, record, result, initial);
  if (!result.restart_areas.empty()) {
    // The run from there decides them, and those it meets away from their
    // start in turn. Those put back before go back with them, whatever area
    // they spilled into since: a cycle through several arrays is decided
    // from where all of them start at once, as a file holding them there
    // opens, which may go again once from the areas they feed themselves.
    // Each round puts back one array more, so the rounds end.
    std::vector<CellKey> arrays = std::move(result.restart_areas);
    arrays.insert(arrays.end(), restarted.arrays.begin(), restarted.arrays.end());
    count_whole_again();
    return after_first(model, result,
                       every_formula(model, state, now, options, edited, {}, listing, /*again=*/true, start,
                                     /*indexes_followed=*/false, std::move(arrays), &restarted, edit_keys));
  }
  if ((result.spill_feedback || result.stuck_elsewhere) && again) {
    count_whole_again();
    // An array that fed itself from its start stands there with the area it
    // spilled into: the next run orders its cycle with that area.
    restarted.arrays.insert(result.fed_from_start.begin(), result.fed_from_start.end());
    return after_first(model, result,
                       every_formula(model, state, now, options, edited, {}, listing, /*again=*/false, start,
                                     /*indexes_followed=*/false, {}, &restarted, edit_keys));
  }
  return result;
}

}  // namespace

RecalcResult recalculate_every_formula(model::WorkbookModel& model, EngineState& state,
                                       std::optional<double> now, const RecalcOptions& options,
                                       const std::vector<model::CellAddress>& edited) {
  if (sync_array_range_index(state, model.sheets, edited)) state.areas_dropped = true;
  return every_formula(model, state, now, options, edited, {});
}

RecalcResult recalculate_every_formula_for_edit(model::WorkbookModel& model, EngineState& state,
                                                std::optional<double> now, const RecalcOptions& options,
                                                const std::vector<model::CellAddress>& edited,
                                                const EditStart* start, bool indexes_followed,
                                                const std::vector<EditedKey>* keys) {
  if (sync_array_range_index(state, model.sheets, edited)) state.areas_dropped = true;
  // Called first for the edit: the indexes tell what its keys held, before
  // the run drops them.
  std::vector<EditedKey> own_keys;
  if (keys == nullptr && !indexes_followed && !edited.empty()) {
    state.kept_indexes.begin(model, edited, true);
    own_keys = edited_keys(state, edited);
    keys = &own_keys;
  }
  return every_formula(model, state, now, options, edited, {}, StaleListing::Reached, /*again=*/true, start,
                       indexes_followed, {}, nullptr, keys);
}

std::pair<std::unique_ptr<EngineState>, RecalcResult> recalculate_all(
    model::WorkbookModel& model, std::optional<double> now, const RecalcOptions& options,
    const std::vector<model::CellAddress>& edited, const LimitedCells* stale, bool* writing) {
  auto state = rebuild_graph(model);
  if (stale != nullptr && !stale->empty()) state->stale = carried_stale_cells(*stale, *state);
  if (writing != nullptr) *writing = true;
  const bool at_order = state->cells_filed_alone >= file_ranges_beside_from;
  if (base::worker_threads() < 2 || (!at_order && state->formulas.size() < file_ranges_beside_tail_from)) {
    RecalcResult result = every_formula(model, *state, now, options, edited, {});
    // The first edit finds the ranges filed too: a column of one shape
    // files as one entry per range, so this costs little beside the run,
    // and after it, nothing the run holds is held beside the filing.
    try {
      (void)range_dependents(*state);
    } catch (const std::bad_alloc&) {
      // Filed when first asked for.
    }
    keep_unsettled_reach(model, *state);
    if (model::stored_cells(model) >= base::kReturnMemoryFromCells) base::return_free_thread_memory();
    return {std::move(state), std::move(result)};
  }
  // The run orders every formula from its own references and only reads
  // the formulas, so once the order is made, and the room it took given
  // back, another thread files the ranges: the next edit finds them filed.
  // The run stays on this thread, with its warm memory; a filing that runs
  // short of memory, or finds no thread, leaves them to be filed when first
  // asked for. Where most formulas file with a column of their shape, the
  // filing is short and waits until the waves are evaluated: it then goes on
  // an idle helper of the run's crew, beside the run's end and the filing of
  // the lookups' answers, rather than taking a core from the evaluation;
  // below some ten thousand formulas it goes after the run, where waking a
  // helper would cost more than it hides.
  std::optional<base::EngineThread> filer;
  struct Join {
    std::optional<base::EngineThread>& thread;
    ~Join() {
      if (thread) thread->join();
    }
  } join{filer};
  auto file_beside = [&, filed = state.get()] {
    try {
      filer.emplace([filed] {
        if (!base::reserve_thread_storage()) return;
        try {
          (void)range_dependents(*filed);
        } catch (const std::bad_alloc&) {
        }
      });
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
  };
  RunHooks hooks;
  if (at_order) {
    hooks.on_ordered = file_beside;
  } else {
    hooks.beside_end = [filed = state.get()] {
      try {
        (void)range_dependents(*filed);
      } catch (const std::bad_alloc&) {
      }
    };
  }
  RecalcResult result = every_formula(model, *state, now, options, edited, hooks);
  if (filer) {
    filer->join();
    filer.reset();
  }
  keep_unsettled_reach(model, *state);
  if (!at_order && model::stored_cells(model) >= base::kReturnMemoryFromCells) base::return_free_thread_memory();
  return {std::move(state), std::move(result)};
}

}  // namespace cmx::formula
