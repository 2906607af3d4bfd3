// Staging, accepting and rejecting agents' proposals, with the stale-target and shown-outcome checks of acceptance.
#include "session/proposals.h"

#include "session/looks_as_stored.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "base/echoed_text.h"
#include "base/hash_tables.h"
#include "collab/local_operations.h"
#include "formula/graph/answered_cells.h"
#include "formula/graph/engine_state.h"
#include "formula/recalc/edit_scope.h"
#include "formula/recalc/recalc.h"
#include "model/display_text.h"
#include "model/store_journal.h"
#include "ops/apply.h"
#include "session/cells_in_place.h"
#include "session/edit_targets.h"
#include "session/exact_calculation.h"
#include "session/looks_as_stored.h"
#include "session/model_copies.h"
#include "session/set_cells.h"
#include "session/typed_input.h"
#include "session/views.h"

namespace cmx::session {
namespace {

const model::SheetCell* find_cell(const model::WorkbookModel& workbook, uint32_t sheet, uint32_t row, uint32_t col) {
  if (sheet >= workbook.sheets.size()) return nullptr;
  const model::CellMap& cells = workbook.sheets[sheet].cells;
  const auto found = cells.find(model::CellKey{row, col});
  return found == cells.end() ? nullptr : &found->second;
}

std::string shown_text(const model::WorkbookModel& workbook, uint32_t sheet, uint32_t row, uint32_t col) {
  const model::SheetCell* cell = find_cell(workbook, sheet, row, col);
  return cell ? model::cell_display_text(workbook.styles, workbook.date_system, *cell) : std::string();
}

// The defaulted equality is the comparison wanted: values of one kind with
// IEEE numbers, byte-equal formula texts, the same style.
bool same_record(const model::SheetCell* a, const model::SheetCell* b) {
  static const model::SheetCell empty;
  return (a ? *a : empty) == (b ? *b : empty);
}

model::CellAddress address_of(uint32_t sheet, uint32_t row, uint32_t col) {
  return model::CellAddress{sheet, model::CellRef{row, col}};
}

Result<void, EngineError> check_edit_target(const WorkbookSession& session, uint32_t sheet, model::CellRef cell,
                                            CoversBySheet& covers) {
  CMX_TRY(sheet_at_or_error(session, sheet));
  CMX_TRY(check_editable_worksheet(session, sheet));
  if (cell.row >= model::MAX_ROWS || cell.col >= model::MAX_COLS) {
    return unexpected(EngineError::cell_out_of_range(cell));
  }
  // What an agent batch may not write, a proposal may not either.
  return check_agent_cell_target(session, sheet, cell, covers.of(sheet));
}

// What a proposal's snapshots read: each cell's record before and after its
// edits, and the cells whose records differ, ascending. The style sheet and
// date system are the workbook's on both sides (typed input adds no format).
struct OutcomeView {
  const model::WorkbookModel& workbook;
  std::function<const model::SheetCell*(uint32_t, uint32_t, uint32_t)> before;
  std::function<const model::SheetCell*(uint32_t, uint32_t, uint32_t)> after;
  std::vector<model::CellAddress> changed;
};

OutcomeView copy_view(const model::WorkbookModel& workbook, const model::WorkbookModel& staged) {
  return OutcomeView{workbook,
                     [&workbook](uint32_t sheet, uint32_t row, uint32_t col) {
                       return find_cell(workbook, sheet, row, col);
                     },
                     [&staged](uint32_t sheet, uint32_t row, uint32_t col) { return find_cell(staged, sheet, row, col); },
                     changed_cells_between(workbook, staged)};
}

std::string shown_text(const OutcomeView& view, const model::SheetCell* cell) {
  return cell ? model::cell_display_text(view.workbook.styles, view.workbook.date_system, *cell) : std::string();
}

TargetSnapshot snapshot_of(const OutcomeView& view, uint32_t sheet, uint32_t row, uint32_t col, std::string before,
                           std::string after) {
  TargetSnapshot snapshot{std::move(before), std::move(after), model::CellValue(), sheet, row, col};
  const model::SheetCell* in_copy = view.after(sheet, row, col);
  const model::SheetCell* in_workbook = view.before(sheet, row, col);
  if (in_copy && !in_copy->value.is_empty()) {
    snapshot.value = in_copy->value;
  } else if (in_workbook && !in_workbook->value.is_empty()) {
    snapshot.value = in_workbook->value;
  }
  return snapshot;
}

std::vector<TargetSnapshot> snapshot_proposal_targets(const OutcomeView& view,
                                                      const std::vector<ProposedEditRecord>& edits) {
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> targets;
  std::vector<TargetSnapshot> snapshots;
  for (const ProposedEditRecord& edit : edits) {
    targets.emplace(edit.sheet, edit.row, edit.col);
    snapshots.push_back(snapshot_of(view, edit.sheet, edit.row, edit.col, edit.before, edit.after));
  }
  for (const model::CellAddress& changed : view.changed) {
    const uint32_t sheet = changed.sheet;
    const uint32_t row = changed.cell.row;
    const uint32_t col = changed.cell.col;
    if (targets.contains({sheet, row, col})) continue;
    const model::SheetCell* before = view.before(sheet, row, col);
    const model::SheetCell* after = view.after(sheet, row, col);
    if (!before || !after || !before->formula || !after->formula) continue;
    std::string before_text = shown_text(view, before);
    std::string after_text = shown_text(view, after);
    if (before_text == after_text) continue;
    snapshots.push_back(snapshot_of(view, sheet, row, col, std::move(before_text), std::move(after_text)));
  }
  std::stable_sort(snapshots.begin(), snapshots.end(), [](const TargetSnapshot& a, const TargetSnapshot& b) {
    return std::tie(a.sheet, a.row, a.col) < std::tie(b.sheet, b.row, b.col);
  });
  return snapshots;
}

// The records a proposal's edits leave, seen in place: kept for the staged
// cells and every cell their recalculation stored into, before and after.
struct InPlaceOutcome {
  std::vector<model::CellAddress> read;  // ascending, each once
  std::vector<std::optional<model::SheetCell>> before;  // of each cell read
  std::vector<std::optional<model::SheetCell>> after;
};

OutcomeView in_place_view(const model::WorkbookModel& workbook, const InPlaceOutcome& outcome) {
  // A cell neither staged nor reached reads as the workbook holds it on both sides.
  auto lookup = [&workbook, &outcome](const std::vector<std::optional<model::SheetCell>>& records) {
    return [&records, &workbook, &outcome](uint32_t sheet, uint32_t row, uint32_t col) -> const model::SheetCell* {
      const model::CellAddress at = address_of(sheet, row, col);
      const auto found = std::lower_bound(outcome.read.begin(), outcome.read.end(), at, model::address_less);
      if (found == outcome.read.end() || model::address_less(at, *found)) return find_cell(workbook, sheet, row, col);
      const std::optional<model::SheetCell>& record = records[found - outcome.read.begin()];
      return record ? &*record : nullptr;
    };
  };
  OutcomeView view{workbook, lookup(outcome.before), lookup(outcome.after), {}};
  for (size_t i = 0; i < outcome.read.size(); ++i) {
    const std::optional<model::SheetCell>& before = outcome.before[i];
    const std::optional<model::SheetCell>& after = outcome.after[i];
    if (before.has_value() != after.has_value() || (before && !(*before == *after))) {
      view.changed.push_back(outcome.read[i]);
    }
  }
  return view;
}

// Whether the session's proposals are seen on the live cells (the graph
// then stands, built once if the workbook was opened without one), or on
// a copy, when a test asks for it.
bool sees_in_place(WorkbookSession& session) {
  if (session.proposal_roads.copy_only) return false;
  formula::graph_for_edit(session.engine, session.model);
  return true;
}

// What a recalculation changes in the engine beside the cells, kept by a
// preview to put back with them.
struct EngineBookkeeping {
  formula::LimitedCells limited;
  formula::LimitedCells stale;
  bool budget_ran_out = false;
  std::shared_ptr<const formula::BudgetMarks> budget_marks;
  cmx::FlatHashMap<formula::CellKey, model::CellRange> spill_areas;
  cmx::FlatHashMap<uint32_t, formula::SheetDependents> spill_area_index;
  cmx::FlatHashSet<formula::CellKey> cycle_cells;
  decltype(formula::EngineState::formed_reads) formed_reads;
  cmx::FlatHashSet<formula::CellKey> formed_anywhere;

  explicit EngineBookkeeping(const formula::EngineState& engine)
      : limited(engine.limited),
        stale(engine.stale),
        budget_ran_out(engine.budget_ran_out),
        budget_marks(engine.budget_marks),
        spill_areas(engine.spill_areas),
        spill_area_index(engine.spill_area_index),
        cycle_cells(engine.cycle_cells),
        formed_reads(engine.formed_reads),
        formed_anywhere(engine.formed_anywhere) {
    // What the lookups answered from changes only where the run changes
    // it: those changes are noted and taken back.
    engine.answers->begin_journal();
  }
  // Once: a second call finds the sets given back already.
  void put_back(formula::EngineState& engine) {
    if (given) return;
    given = true;
    engine.answers->take_back(engine);
    engine.limited = std::move(limited);
    engine.stale = std::move(stale);
    engine.budget_ran_out = budget_ran_out;
    engine.budget_marks = std::move(budget_marks);
    engine.spill_areas = std::move(spill_areas);
    engine.spill_area_index = std::move(spill_area_index);
    engine.cycle_cells = std::move(cycle_cells);
    engine.formed_reads = std::move(formed_reads);
    engine.formed_anywhere = std::move(formed_anywhere);
    // The spill areas put back are not those the run left.
    ++engine.graph_changes;
    ++engine.formed_changes;
  }
  bool given = false;
};

// Recalculates the workbook with the staged cells as a whole recalculation
// of a copy would, reads the records, and takes back everything it wrote:
// the run's stores (journaled), the staged cells, their registration and
// the engine's bookkeeping. The outcome is what a commit of the cells then
// gives, where the values are a whole run's (exact, or cut by the budget);
// otherwise what the copy would calculate (formula/recalc/edit_scope.h).
InPlaceOutcome outcome_in_place(WorkbookSession& session, CellsInPlace& staged, std::optional<double> now_serial) {
  formula::EngineState& engine = *session.engine;
  const formula::EditScope scope = formula::choose_edit_scope(formula::EditFacts{
      .wants_whole_values = true,
      .values_exact = exact_calculation_holds(session) && engine.stale.empty(),
      .values_cut_by_budget = cut_calculation_holds(session),
  });
  InPlaceOutcome outcome;
  const std::vector<model::CellAddress> edited = staged.changed();
  EngineBookkeeping bookkeeping(engine);
  model::StoreJournal journal(session.model.sheets);
  // What the end of the preview puts back, and where memory runs out part
  // way, the unwinding too; where even that runs short, the graph goes and
  // the results are owed, as after an edit that unwound.
  struct PutBack {
    WorkbookSession& session;
    model::StoreJournal& journal;
    CellsInPlace& staged;
    const std::vector<model::CellAddress>& edited;
    EngineBookkeeping& bookkeeping;
    bool armed = true;
    void operator()() {
      journal.take_back();
      staged.restore();
      register_cells_as_stored(session, edited);
      bookkeeping.put_back(*session.engine);
      formula::rebuild_array_range_index(*session.engine, session.model.sheets);
    }
    ~PutBack() {
      if (!armed) return;
      try {
        (*this)();
        session.engine->kept_indexes.clear();
        return;
      } catch (const std::bad_alloc&) {
      }
      try {
        journal.take_back();
      } catch (const std::bad_alloc&) {
      }
      session.engine.reset();
      session.results_owed = true;
    }
  } put_back{session, journal, staged, edited, bookkeeping};
  register_cells_as_stored(session, edited);
  std::vector<model::CellAddress> reached = edited;
  const std::vector<model::CellAddress> more = give_up_blocked_spill_areas(session.model, edited);
  reached.insert(reached.end(), more.begin(), more.end());
  if (scope == formula::EditScope::kDependents) {
    formula::recalculate_edit(scope, session.model, session.engine, reached, now_serial);
  } else {
    formula::recalculate_as_afresh(session.model, engine, now_serial);
  }
  outcome.read = journal.cells();
  const size_t stored = outcome.read.size();
  outcome.read.insert(outcome.read.end(), edited.begin(), edited.end());
  std::inplace_merge(outcome.read.begin(), outcome.read.begin() + stored, outcome.read.end(), model::address_less);
  outcome.read.erase(std::unique(outcome.read.begin(), outcome.read.end()), outcome.read.end());
  auto keep = [&](std::vector<std::optional<model::SheetCell>>& records) {
    records.reserve(outcome.read.size());
    for (const model::CellAddress& at : outcome.read) {
      const model::SheetCell* cell = find_cell(session.model, at.sheet, at.cell.row, at.cell.col);
      const bool stored = cell != nullptr && !model::is_empty_record(*cell);
      records.push_back(stored ? std::optional<model::SheetCell>(*cell) : std::nullopt);
    }
  };
  keep(outcome.after);
  put_back();
  put_back.armed = false;
  engine.kept_indexes.follow(session.model, outcome.read);
  keep(outcome.before);
  session.proposal_roads.in_place += 1;
  return outcome;
}

// A copy's calculation, over the graph built for it and dropped with it.
void calculate_copy(model::WorkbookModel& copy, std::optional<double> now_serial) {
  std::unique_ptr<formula::EngineState> graph;
  formula::recalculate_edit(formula::choose_edit_scope(formula::EditFacts{.copy = true}), copy, graph, {}, now_serial);
}

bool proposal_snapshots_equal(const std::vector<TargetSnapshot>& a, const std::vector<TargetSnapshot>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].sheet != b[i].sheet || a[i].row != b[i].row || a[i].col != b[i].col || a[i].before != b[i].before ||
        a[i].after != b[i].after || !(a[i].value == b[i].value)) {
      return false;
    }
  }
  return true;
}

std::vector<model::CellAddress> edit_cells(const ProposalRecord& record) {
  std::vector<model::CellAddress> cells;
  cells.reserve(record.edits.size());
  for (const ProposedEditRecord& edit : record.edits) cells.push_back(address_of(edit.sheet, edit.row, edit.col));
  return cells;
}

ProposalRecord* find_proposal_by_id(WorkbookSession& session, std::string_view id) {
  for (const std::shared_ptr<ProposalRecord>& record : session.proposals) {
    if (record->id == id) return record.get();
  }
  return nullptr;
}

}  // namespace

std::vector<model::CellAddress> changed_cells_between(const model::WorkbookModel& a, const model::WorkbookModel& b) {
  std::vector<model::CellAddress> changed;
  static const model::CellMap none;
  const size_t count = std::max(a.sheets.size(), b.sheets.size());
  for (size_t index = 0; index < count; ++index) {
    const model::CellMap& left = index < a.sheets.size() ? a.sheets[index].cells : none;
    const model::CellMap& right = index < b.sheets.size() ? b.sheets[index].cells : none;
    const uint32_t sheet = static_cast<uint32_t>(index);
    auto l = left.begin();
    auto r = right.begin();
    while (l != left.end() || r != right.end()) {
      if (r == right.end() || (l != left.end() && l->first < r->first)) {
        changed.push_back(address_of(sheet, l->first.row, l->first.col));
        ++l;
      } else if (l == left.end() || r->first < l->first) {
        changed.push_back(address_of(sheet, r->first.row, r->first.col));
        ++r;
      } else {
        if (!(l->second == r->second)) changed.push_back(address_of(sheet, l->first.row, l->first.col));
        ++l;
        ++r;
      }
    }
  }
  return changed;
}

namespace {

// The proposal's outcome staged in place when `in_place` (none if it could
// not be seen so; nothing changed then), else on `copy`.
Result<std::optional<InPlaceOutcome>, EngineError> stage_proposal(WorkbookSession& session,
                                                                  const std::vector<ProposalEdit>& edits,
                                                                  bool in_place, model::WorkbookModel& copy,
                                                                  std::optional<double> now_serial) {
  model::WorkbookModel& staged = in_place ? session.model : copy;
  CellsInPlace staged_cells(session.model);
  CoversBySheet covers(session.model);
  for (const ProposalEdit& edit : edits) {
    CMX_TRY(check_edit_target(session, edit.sheet, edit.cell, covers));
    model::SheetCell content =
        parse_typed_cell_input(staged, edit.sheet, edit.cell.row, edit.cell.col, edit.text);
    CMX_TRY(validate_cell_input(content));
    const model::SheetCell* stored = find_cell(staged, edit.sheet, edit.cell.row, edit.cell.col);
    const model::SheetCell previous = stored && !model::is_empty_record(*stored) ? *stored : model::SheetCell{};
    if (auto header = ops::check_table_header(staged, edit.sheet, edit.cell, previous, content); !header) {
      return unexpected(EngineError::from_ops(std::move(header.error())));
    }
    if (in_place) {
      staged_cells.write(edit.sheet, edit.cell, std::move(content));
    } else if (model::is_empty_record(content)) {
      copy.sheets[edit.sheet].cells.erase(model::CellKey{edit.cell.row, edit.cell.col});
    } else {
      copy.sheets[edit.sheet].cells.insert_or_assign(model::CellKey{edit.cell.row, edit.cell.col}, std::move(content));
    }
  }
  if (!in_place) {
    // Typed array formulas take their ranges before the run, as a commit gives them.
    std::vector<model::CellAddress> edited;
    edited.reserve(edits.size());
    for (const ProposalEdit& edit : edits) edited.push_back(model::CellAddress{edit.sheet, edit.cell});
    give_up_blocked_spill_areas(copy, edited);
    calculate_copy(copy, now_serial);
    session.proposal_roads.copies += 1;
    return std::optional<InPlaceOutcome>();
  }
  return std::optional<InPlaceOutcome>(outcome_in_place(session, staged_cells, now_serial));
}

// Whether a staged record leaves the cell as it is: the same formula text
// and style, or without formulas the same value and style.
bool unchanged_by(const model::SheetCell& content, const model::SheetCell& current) {
  return content.formula || current.formula
             ? (content.formula && current.formula && content.formula->str() == current.formula->str() &&
                content.style == current.style)
             : (content.value == current.value && content.style == current.style);
}

// accept_proposal seen in place: the edits staged on the live cells,
// checked against the proposal's snapshots in place, and committed as they
// stand.
Result<EditReport, EngineError> accept_in_place(WorkbookSession& session, const ProposalRecord& record, bool force,
                                                std::optional<double> now_serial) {
  const bool exact = exact_calculation_holds(session);
  ops::Batch targets;
  for (const ProposedEditRecord& edit : record.edits) {
    targets.push_back(ops::SetCell{model::SheetCell{}, address_of(edit.sheet, edit.row, edit.col)});
  }
  const CellStyleStates states = collect_view_cell_states(session, targets);
  CellsInPlace staged(session.model);
  TypedCells typed;
  auto& [forward, inverses, edited, edited_formulas] = typed;
  CoversBySheet covers(session.model);
  for (const ProposedEditRecord& edit : record.edits) {
    const model::CellRef cell{edit.row, edit.col};
    CMX_TRY(check_edit_target(session, edit.sheet, cell, covers));
    model::SheetCell content =
        parse_typed_cell_input(session.model, edit.sheet, edit.row, edit.col, edit.input);
    CMX_TRY(validate_cell_input(content));
    const model::SheetCell* stored = find_cell(session.model, edit.sheet, edit.row, edit.col);
    model::SheetCell current = stored && !model::is_empty_record(*stored) ? *stored : model::SheetCell{};
    // A spilled value is no content, as for set; a cell written earlier in
    // the proposal holds what was typed there instead.
    const model::ArrayCover& cover = covers.of(edit.sheet).arrays;
    const bool spilled = staged.holds_spilled_value(edit.sheet, cell, cover);
    if (spilled) current.value = model::CellValue();
    if (unchanged_by(content, current)) continue;
    if (auto header = ops::check_table_header(session.model, edit.sheet, cell, current, content); !header) {
      return unexpected(EngineError::from_ops(std::move(header.error())));
    }
    if (spilled) staged.drop_spilled_value(edit.sheet, cell, cover);
    edited.push_back(address_of(edit.sheet, edit.row, edit.col));
    edited_formulas.push_back(content.formula.shared());
    staged.write(edit.sheet, cell, content);
    inverses.push_back(ops::SetCell{current, address_of(edit.sheet, edit.row, edit.col)});
    forward.push_back(ops::SetCell{std::move(content), address_of(edit.sheet, edit.row, edit.col)});
  }
  drop_cells_typed_back(staged, typed);
  if (forward.empty() || !staged.any_change()) {
    staged.restore();
    reject_proposal(session, record.id);
    return EditReport{};
  }
  if (!force) {
    const InPlaceOutcome outcome = outcome_in_place(session, staged, now_serial);
    const OutcomeView view = in_place_view(session.model, outcome);
    ProposalRecord fresh = record;
    for (ProposedEditRecord& edit : fresh.edits) {
      edit.after = shown_text(view, view.after(edit.sheet, edit.row, edit.col));
    }
    fresh.targets = snapshot_proposal_targets(view, fresh.edits);
    if (!proposal_snapshots_equal(fresh.targets, record.targets)) {
      std::vector<model::CellAddress> cells = edit_cells(fresh);
      if (ProposalRecord* kept = find_proposal_by_id(session, record.id)) *kept = std::move(fresh);
      return unexpected(EngineError::stale_proposal(std::move(cells)));
    }
    // The check put the cells back: they are staged again as written.
    for (const ops::WorkbookOp& op : forward) {
      const auto& set = std::get<ops::SetCell>(op);
      staged.write(set.address.sheet, set.address.cell, set.cell);
    }
  }
  // The proposal goes once the step stands, before the step's
  // recalculation, which may run short of memory.
  const std::string id = record.id;
  CMX_ASSIGN_OR_RETURN(StagedCommit committed,
                       commit_staged_cells(session, staged, std::move(forward), std::move(inverses), edited,
                                           edited_formulas, states, collab::LocalOrigin::kAgent, exact,
                                           now_serial,
                                           [&] { reject_proposal(session, id); }));
  finish_local_commit(session, std::move(committed.update));
  return std::move(committed.report);
}

}  // namespace

Result<ProposalRecord, EngineError> propose(WorkbookSession& session, std::string agent_id,
                                            const std::vector<ProposalEdit>& edits, std::optional<std::string> note,
                                            std::optional<double> now_serial) {
  model::WorkbookModel copy;
  std::optional<InPlaceOutcome> outcome;
  if (sees_in_place(session)) {
    CMX_ASSIGN_OR_RETURN(outcome, stage_proposal(session, edits, true, copy, now_serial));
  }
  if (!outcome) {
    copy = clone_workbook_model(session.model);
    CMX_ASSIGN_OR_RETURN(outcome, stage_proposal(session, edits, false, copy, now_serial));
  }
  const OutcomeView view = outcome ? in_place_view(session.model, *outcome) : copy_view(session.model, copy);

  ProposalRecord record;
  record.agent_id = std::move(agent_id);
  record.note = std::move(note);
  record.edits.reserve(edits.size());
  for (const ProposalEdit& edit : edits) {
    ProposedEditRecord entry{edit.sheet, edit.cell.row, edit.cell.col, edit.text, {}, {}, std::nullopt};
    if (const model::SheetCell* stored = find_cell(session.model, edit.sheet, edit.cell.row, edit.cell.col)) {
      entry.previous = *stored;
    }
    entry.before = shown_text(view, view.before(edit.sheet, edit.cell.row, edit.cell.col));
    entry.after = shown_text(view, view.after(edit.sheet, edit.cell.row, edit.cell.col));
    record.edits.push_back(std::move(entry));
  }
  record.targets = snapshot_proposal_targets(view, record.edits);
  // The count moves only once the proposal is kept: one that runs out of
  // memory on the way leaves the next one its number.
  record.id = "p" + std::to_string(session.proposal_counter + 1);
  session.proposals.push_back(std::make_shared<ProposalRecord>(record));
  session.proposal_counter += 1;
  return record;
}

Result<EditReport, EngineError> accept_proposal(WorkbookSession& session, std::string_view id, bool force,
                                                std::optional<double> now_serial) {
  const ProposalRecord* found = find_proposal_by_id(session, id);
  if (!found) return unexpected(EngineError::with_text(EngineErrorKind::ProposalNotFound, echoed_text(id)));
  const ProposalRecord record = *found;
  const std::string record_id = record.id;
  if (record.edits.empty()) {
    reject_proposal(session, record_id);
    return EditReport{};
  }
  if (!force) {
    std::vector<model::CellAddress> stale;
    for (const ProposedEditRecord& edit : record.edits) {
      const model::SheetCell* now = find_cell(session.model, edit.sheet, edit.row, edit.col);
      if (!same_record(edit.previous ? &*edit.previous : nullptr, now)) {
        stale.push_back(address_of(edit.sheet, edit.row, edit.col));
      }
    }
    if (!stale.empty()) return unexpected(EngineError::stale_proposal(std::move(stale)));
  }
  if (sees_in_place(session)) return accept_in_place(session, record, force, now_serial);
  session.proposal_roads.copies += 1;

  StagedEdit staged{clone_workbook_model(session.model), {}};
  ops::Batch forward;
  std::vector<ops::InverseList> inverses;
  std::vector<model::CellAddress> edited;
  std::vector<OptionalSharedString> edited_formulas;
  CoversBySheet covers(session.model);
  // Cells the proposal wrote so far: they hold what was typed there.
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> written;
  // Cells whose spilled values were written over: content there blocks the
  // spill even where it equals the value.
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> over_outputs;
  for (const ProposedEditRecord& edit : record.edits) {
    const model::CellRef cell{edit.row, edit.col};
    CMX_TRY(check_edit_target(session, edit.sheet, cell, covers));
    model::SheetCell content =
        parse_typed_cell_input(staged.model, edit.sheet, edit.row, edit.col, edit.input);
    CMX_TRY(validate_cell_input(content));
    const model::SheetCell* stored = find_cell(staged.model, edit.sheet, edit.row, edit.col);
    model::SheetCell current = stored ? *stored : model::SheetCell{};
    // A spilled value is no content, as for set; a cell written earlier in
    // the proposal holds what was typed there instead.
    const model::ArrayCover& cover = covers.of(edit.sheet).arrays;
    const bool spilled = !written.contains({edit.sheet, edit.row, edit.col}) &&
                         model::holds_spilled_value(session.model.sheets[edit.sheet], edit.row, edit.col, cover);
    if (spilled) current.value = model::CellValue();
    if (unchanged_by(content, current)) continue;
    if (spilled) {
      drop_spilled_value(staged.model, edit.sheet, cell, cover);
      over_outputs.emplace(edit.sheet, edit.row, edit.col);
    }
    written.emplace(edit.sheet, edit.row, edit.col);
    edited.push_back(address_of(edit.sheet, edit.row, edit.col));
    edited_formulas.push_back(content.formula.shared());
    ops::WorkbookOp op = ops::SetCell{std::move(content), address_of(edit.sheet, edit.row, edit.col)};
    auto applied = ops::apply_op(staged.model, op);
    if (!applied) return unexpected(EngineError::from_ops(applied.error()));
    inverses.push_back(std::move(applied).value());
    forward.push_back(std::move(op));
  }
  // A cell typed more than once that ends as it was is no change, as in place.
  {
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> seen;
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> back;
    for (const model::CellAddress& at : edited) {
      const std::tuple<uint32_t, uint32_t, uint32_t> key{at.sheet, at.cell.row, at.cell.col};
      if (seen.insert(key).second || back.contains(key)) continue;
      const model::SheetCell* was = find_cell(session.model, at.sheet, at.cell.row, at.cell.col);
      const model::SheetCell* now = find_cell(staged.model, at.sheet, at.cell.row, at.cell.col);
      static const model::SheetCell empty;
      // Its content as it was: a spilled value set aside.
      model::SheetCell content = was ? *was : empty;
      if (model::holds_spilled_value(was, at.cell.row, at.cell.col, covers.of(at.sheet).arrays)) {
        content.value = model::CellValue();
      }
      if (same_content(now ? *now : empty, content)) back.insert(key);
    }
    for (size_t i = edited.size(); i-- > 0;) {
      const model::CellAddress at = edited[i];
      if (!back.contains({at.sheet, at.cell.row, at.cell.col})) continue;
      model::CellMap& cells = staged.model.sheets[at.sheet].cells;
      if (const model::SheetCell* was = find_cell(session.model, at.sheet, at.cell.row, at.cell.col)) {
        cells.insert_or_assign(model::CellKey{at.cell.row, at.cell.col}, *was);
      } else {
        cells.erase(model::CellKey{at.cell.row, at.cell.col});
      }
      edited.erase(edited.begin() + static_cast<ptrdiff_t>(i));
      edited_formulas.erase(edited_formulas.begin() + static_cast<ptrdiff_t>(i));
      inverses.erase(inverses.begin() + static_cast<ptrdiff_t>(i));
      forward.erase(forward.begin() + static_cast<ptrdiff_t>(i));
    }
  }
  const bool over_an_output = std::any_of(edited.begin(), edited.end(), [&](const model::CellAddress& at) {
    return over_outputs.contains({at.sheet, at.cell.row, at.cell.col});
  });
  if (forward.empty() || (!over_an_output && workbook_models_equal(staged.model, session.model))) {
    reject_proposal(session, record_id);
    return EditReport{};
  }
  if (!force) {
    model::WorkbookModel outcome = clone_workbook_model(staged.model);
    give_up_blocked_spill_areas(outcome, edited);
    calculate_copy(outcome, now_serial);
    ProposalRecord fresh = record;
    for (ProposedEditRecord& edit : fresh.edits) edit.after = shown_text(outcome, edit.sheet, edit.row, edit.col);
    fresh.targets = snapshot_proposal_targets(copy_view(session.model, outcome), fresh.edits);
    if (!proposal_snapshots_equal(fresh.targets, record.targets)) {
      std::vector<model::CellAddress> cells = edit_cells(fresh);
      if (ProposalRecord* stored = find_proposal_by_id(session, record_id)) *stored = std::move(fresh);
      return unexpected(EngineError::stale_proposal(std::move(cells)));
    }
  }

  for (auto list = inverses.rbegin(); list != inverses.rend(); ++list) {
    for (ops::WorkbookOp& op : *list) staged.undo_entry.push_back(std::move(op));
  }
  formula::graph_for_edit(session.engine, session.model);
  CMX_ASSIGN_OR_RETURN(PreparedCommit commit,
                       prepare_operation_commit(session, std::move(forward), std::move(staged),
                                                collab::LocalOrigin::kAgent, false, std::nullopt));
  const CommitInFlight in_flight(session);
  CMX_ASSIGN_OR_RETURN(std::optional<std::vector<uint8_t>> update,
                       integrate_prepared_commit(session, std::move(commit)));
  // The step stands: the proposal goes with it before its recalculation,
  // which may run short.
  reject_proposal(session, record_id);
  EditReport report = reregister_and_recalculate(session, edited, edited_formulas, now_serial);
  finish_local_commit(session, std::move(update));
  return report;
}

bool reject_proposal(WorkbookSession& session, std::string_view id) {
  const size_t before = session.proposals.size();
  std::erase_if(session.proposals, [&](const std::shared_ptr<ProposalRecord>& record) { return record->id == id; });
  return session.proposals.size() != before;
}

void withdraw_last_proposal(WorkbookSession& session) noexcept {
  if (session.proposals.empty()) return;
  session.proposals.pop_back();
  session.proposal_counter -= 1;
}

void clear_proposals(WorkbookSession& session) { session.proposals.clear(); }

}  // namespace cmx::session
