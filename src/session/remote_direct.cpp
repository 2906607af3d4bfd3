// A peer's update whose plan shows its whole effect beforehand goes straight
// into the live document: everything the trial would check is checked
// first, so that a refused update changes nothing, and only the cells it
// touches are projected again.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "collab/cell_writes.h"
#include "collab/update_scan.h"
#include "formula/graph/engine_state.h"
#include "model/ascending_seek.h"
#include "session/local_commit.h"
#include "session/model_copies.h"
#include "session/remote_steps.h"
#include "session/validation.h"
#include "session/views.h"

namespace cmx::session {

namespace {

// Where rewrites in address order stand in one sheet's cells: the cell after
// the one rewritten last and the sheet's last key. A restyled range's next
// cell is then a few steps on, and a paste below the last cell appends,
// neither found by a search from the root. The last key kept is never below
// the sheet's: it is raised by every append (the plan names each cell once).
class RewriteCursor {
 public:
  model::CellMap::iterator find(model::CellMap& cells, const model::CellKey& key) {
    if (cells_ != &cells) {
      cells_ = &cells;
      next_ = cells.end();
      last_ = cells.empty() ? std::nullopt : std::optional<model::CellKey>(cells.rbegin()->first);
    }
    if (next_ != cells.end() && !(key < next_->first) && model::step_to(cells, next_, key, kStepsOn)) {
      return next_ != cells.end() && next_->first == key ? next_ : cells.end();
    }
    return past_last(key) ? cells.end() : cells.find(key);
  }

  // `current` is what find() gave for `key`.
  void store(model::CellMap& cells, model::CellMap::iterator current, const model::CellKey& key,
             model::SheetCell&& cell) {
    if (current != cells.end()) {
      current->second = std::move(cell);
      next_ = std::next(current);
    } else if (past_last(key)) {
      cells.insert(cells.end(), {key, std::move(cell)});
      last_ = key;
      next_ = cells.end();
    } else {
      next_ = std::next(cells.insert(cells.end(), {key, std::move(cell)}));
    }
  }

  void erase(model::CellMap& cells, model::CellMap::iterator current) {
    const bool last = current->first == last_;
    next_ = cells.erase(current);
    if (last) last_ = cells.empty() ? std::nullopt : std::optional<model::CellKey>(cells.rbegin()->first);
  }

 private:
  static constexpr int kStepsOn = 8;
  bool past_last(const model::CellKey& key) const { return !last_ || *last_ < key; }
  model::CellMap* cells_ = nullptr;
  model::CellMap::iterator next_;
  std::optional<model::CellKey> last_;
};

}  // namespace

std::optional<collab::RemoteCellPlan> plan_direct(WorkbookSession& session, const crdt::Update& update) {
  if (!live_structure_frozen(session)) return std::nullopt;
  collab::Authority& live = session.authority;
  auto plan = collab::remote_cell_plan(live, update);
  if (!plan) return std::nullopt;
  // Cell entries leave the charts as they are: they must still pass.
  if (!check_chart_repins(session, session.model)) return std::nullopt;
  const size_t style_count = std::max<size_t>(session.model.styles.cell_xfs.size(), 1);
  for (const model::SheetCell& cell : plan->written) {
    if (cell_sharing_refusal(cell, style_count)) return std::nullopt;
  }
  for (const auto& [column, size] : plan->sizes) {
    if (!model::size_within_limit(column, size)) return std::nullopt;
  }
  if (!plan->changed) return plan;
  // The limits: whatever the trial would find must be within them.
  size_t entries = 0;
  {
    auto lock = live.doc->read_lock();
    entries = live.doc->store().state_vector_size();
  }
  const uint64_t state_bound = collab::state_size_bound(live);
  if (entries + plan->new_clients > collab::kMaxStateVectorEntries || state_bound > collab::kMaxCollaborationBytes ||
      plan->state_growth > collab::kMaxCollaborationBytes - state_bound) {
    return std::nullopt;
  }
  return plan;
}

Result<void, EngineError> integrate_directly(WorkbookSession& session, crdt::Update integrable,
                                             const collab::RemoteCellPlan& plan, CallLedger& ledger,
                                             DirectSettle settle) {
  collab::Authority& live = session.authority;
  // Only listeners read what the integration adds (below): with none, the
  // state before it is not read either.
  const bool listened = settle == DirectSettle::kUpdate && !session.listeners->empty();
  // New formats restyle cells this update did not write: found past what it wrote.
  const crdt::StateVector before_vector =
      listened || !plan.formats.empty() ? live_state_vector(session) : crdt::StateVector();
  std::shared_ptr<const collab::CellFormatCatalog> catalog_before;
  if (!plan.formats.empty()) {
    catalog_before = collab::project_catalog(live);
    if (!catalog_before) return unexpected(EngineError::collaborative_state("cell format catalog does not decode"));
  }
  {
    crdt::Transaction txn(*live.doc, std::string(kRemoteOrigin));
    auto applied = txn.apply_update(std::move(integrable));
    txn.commit();
    if (!applied) return unexpected(invalid_update(crdt::crdt_error_message(applied.error())));
  }
  collab::raise_state_size_bound(live, plan.state_growth);
  // The bytes a trial would hand the listeners: the difference against the
  // state before, which carries what still waits and the whole delete set.
  // Only listeners read them: with none, they are not encoded.
  std::vector<uint8_t> integrated;
  if (listened) {
    auto lock = live.doc->read_lock();
    integrated = live.doc->encode_state_as_update(before_vector);
  }
  auto catalog = collab::project_catalog(live);
  if (!catalog) return unexpected(EngineError::collaborative_state("cell format catalog does not decode"));
  auto cells = collab::project_cell_list(live, plan.cells, catalog.get(), &plan);
  if (!cells) return unexpected(EngineError::collaborative_state("remote cells do not decode"));
  // Read back only when the update wrote some: the cells' read above
  // found the sheets' maps already.
  auto sizes = plan.dimensions.empty()
                   ? std::optional<std::vector<std::pair<collab::DimensionAt, std::optional<double>>>>(std::in_place)
                   : collab::project_dimension_list(live, plan.dimensions);
  if (!sizes) return unexpected(EngineError::collaborative_state("remote widths and heights do not decode"));
  std::vector<std::pair<model::CellAddress, std::optional<uint32_t>>> restyled;
  if (catalog_before) {
    auto moved = collab::restyled_cells(live, *catalog_before, *catalog, plan.cells, &before_vector);
    if (!moved) return unexpected(EngineError::collaborative_state("remote cell styles do not decode"));
    restyled = std::move(*moved);
  }

  // As the trial's projection would hold them: the array ranges of
  // unchanged formulas carried over, the formulas registered again.
  model::WorkbookModel& model = session.model;
  ledger.expect_rewrites(cells->size());
  LiveArrayOutputs outputs(model);
  RewriteCursor cursor;
  for (auto& [at, cell] : *cells) {
    model::SheetModel& sheet = model.sheets[at.sheet];
    const model::CellKey key{at.cell.row, at.cell.col};
    const auto current = cursor.find(sheet.cells, key);
    const model::SheetCell* previous = current == sheet.cells.end() ? nullptr : &current->second;
    static const model::SheetCell kEmpty;
    const model::SheetCell& was = previous == nullptr ? kEmpty : *previous;
    const bool holds_output = outputs.holds_output(at, previous);
    // No content where the live cell holds an array's output keeps the
    // output. What an earlier integration of this call wrote is not settled
    // yet: a value it left in an array's range is content, not the output.
    const bool no_content = !cell || (!cell->formula && cell->value.is_empty());
    const bool output_kept = no_content && holds_output && !ledger.rewrote(at);
    if (output_kept) {
      if (!cell) cell.emplace();
      cell->value = previous->value;
    }
    const bool kept_formula = cell && cell->formula && previous != nullptr && same_formula(*previous, *cell);
    // A formula the peer left as it was keeps its result: the document's
    // cached one is no content, and a write of its inputs recalculates it.
    if (kept_formula) cell->value = previous->value;
    // A live array output is no content: a value written over it is a write
    // even when it equals the output.
    const bool restyled =
        output_kept || (cell ? cell->value == was.value && same_formula(was, *cell) && !holds_output
                             : was.value.is_empty() && !was.formula);
    ledger.note_rewrite(at, previous, restyled);
    // An anchor given new content keeps its range until the written cells
    // are settled, which takes the array and its output away (a formula
    // written here was typed, on this replica or a peer). A formula only
    // restyled keeps its mark: one a peer wrote earlier in this call is not
    // settled yet, and a formula typed here keeps its typed form.
    if (cell && cell->formula) cell->typed_formula = !kept_formula || previous->typed_formula;
    if (cell && cell->typed_array) ledger.note_typed_array_written();
    const bool formula_moved = cell ? (previous == nullptr ? cell->formula.has_value() : !same_formula(*previous, *cell))
                                    : previous != nullptr && previous->formula.has_value();
    if (formula_moved && session.engine) {
      formula::update_graph_cell(*session.engine, at.sheet, at.cell.row, at.cell.col,
                                 cell && cell->formula ? std::optional<std::string_view>(cell->formula->view())
                                                       : std::nullopt);
    }
    if (cell) {
      cursor.store(sheet.cells, current, key, std::move(*cell));
    } else if (current != sheet.cells.end()) {
      cursor.erase(sheet.cells, current);
    }
  }
  // The peer's new formats took their places in the catalog's order.
  if (catalog_before) {
    ledger.expect_rewrites(restyled.size());
    for (const auto& [at, style] : restyled) {
      const model::CellMap& cells = model.sheets[at.sheet].cells;
      const auto current = cells.find(model::CellKey{at.cell.row, at.cell.col});
      // Their formats moved, their contents stay.
      ledger.note_rewrite(at, current == cells.end() ? nullptr : &current->second, /*restyled=*/true);
    }
    restyle_cells(model, restyled);
    model.styles = catalog->styles;
    if (!restyled.empty()) clear_view_cache(session);
  }
  for (const auto& [at, size] : *sizes) {
    model::SheetModel& sheet = model.sheets[at.sheet];
    auto& dimension = at.column ? sheet.col_widths : sheet.row_heights;
    if (size) {
      dimension.insert_or_assign(at.index, *size);
    } else {
      dimension.erase(at.index);
    }
  }
  ++session.generation;
  session.chart_cache.with([](ParsedChartCache& cache) { cache.clear(); });
  ledger.note_direct_integration(!sizes->empty());
  if (settle == DirectSettle::kUpdate) settle_remote_integration(session, std::move(integrated));
  return {};
}

}  // namespace cmx::session
