// Full recalculation requests with the session's bookkeeping, and the change detection that moves the revision.
#include "session/recalc_requests.h"

#include <algorithm>
#include <map>
#include <new>
#include <tuple>
#include <variant>
#include <vector>

#include "model/array_cover.h"
#include "session/exact_calculation.h"
#include "session/views.h"

namespace cmx::session {
namespace {

using CellTriple = std::tuple<uint32_t, uint32_t, uint32_t>;

// The cells as a set: ascending (sheet, row, column), each once.
std::vector<CellTriple> cell_set(const std::vector<model::CellAddress>& cells) {
  std::vector<CellTriple> set;
  set.reserve(cells.size());
  for (const model::CellAddress& cell : cells) set.emplace_back(cell.sheet, cell.cell.row, cell.cell.col);
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

// The file left formula cells without a cached value, which a first
// calculation fills in.
bool first_calculation_fills_cells(const WorkbookSession& session) {
  if (session.calculated || !session.source_package) return false;
  return std::any_of(session.source_package->sheets.begin(), session.source_package->sheets.end(),
                     [](const reader::SourceSheet& sheet) { return !sheet.cell_notes.uncached_formula_cells.empty(); });
}

}  // namespace

void bump_generation(WorkbookSession& session) {
  ++session.generation;
  session.chart_cache.with([](ParsedChartCache& cache) { cache.clear(); });
}

formula::RecalcResult recalculate_session(WorkbookSession& session, std::optional<double> now_serial,
                                          const std::vector<model::CellAddress>& edited, bool* writing) {
  bump_generation(session);
  auto [engine, result] = formula::recalculate_all(session.model, now_serial, {}, edited,
                                                   session.engine ? &session.engine->stale : nullptr, writing);
  // Only once the run stands: one that ran out of memory leaves the flag,
  // and the freshness the export reports from it, as they were.
  session.calculated = true;
  session.engine = std::move(engine);
  session.last_calculation = noted_calculation(result);
  note_full_calculation(session, result);
  return result;
}

bool changes_formats_only(const model::WorkbookModel& before, const ops::Batch& steps) {
  std::map<uint32_t, model::ArrayCover> covers;
  auto keeps_content = [&](const ops::SetCell& write) {
    if (write.address.sheet >= before.sheets.size()) return false;
    if (write.style_only) return true;
    const model::SheetModel& sheet = before.sheets[write.address.sheet];
    const model::CellMap& cells = sheet.cells;
    const auto found = cells.find(model::CellKey{write.address.cell.row, write.address.cell.col});
    if (found == cells.end()) return write.cell.value.is_empty() && !write.cell.formula;
    // An array's output is no content: a value written over it is a write.
    if (!sheet.array_ranges.empty() &&
        model::holds_spilled_value(sheet, write.address.cell.row, write.address.cell.col,
                                   covers.try_emplace(write.address.sheet, sheet).first->second)) {
      return write.cell.value.is_empty() && !write.cell.formula;
    }
    return found->second.value == write.cell.value && found->second.formula == write.cell.formula;
  };
  return !steps.empty() && std::all_of(steps.begin(), steps.end(), [&](const ops::WorkbookOp& op) {
    if (const auto* write = std::get_if<ops::SetCell>(&op)) return keeps_content(*write);
    return std::holds_alternative<ops::PatchStyle>(op) || std::holds_alternative<ops::SetNumberFormat>(op) ||
           std::holds_alternative<ops::SetCellFormats>(op);
  });
}

formula::RecalcResult recalculate_after_step(WorkbookSession& session, bool formats_only, bool exact,
                                             std::optional<double> now_serial,
                                             const std::vector<model::CellAddress>& edited) {
  if (!formats_only) return recalculate_session(session, now_serial, edited);
  // Results the file left uncalculated are calculated by the first edit of
  // any kind, a format step too, so that none is shown or saved from them.
  if (session.results_uncalculated) return recalculate_session(session, now_serial, {});
  formula::graph_for_edit(session.engine, session.model);
  bump_generation(session);
  formula::RecalcResult result = recalculate_local_edit(session, {}, exact, now_serial);
  if (!result.changed.empty()) session.calculated = true;
  session.last_calculation = noted_calculation(result);
  return result;
}

formula::RecalcResult recalculate_workbook(WorkbookSession& session, std::optional<double> now_serial) {
  const bool first = first_calculation_fills_cells(session);
  const std::vector<CellTriple> cycles_before = cell_set(session.last_calculation.cycles);
  const std::vector<CellTriple> limited_before = cell_set(session.last_calculation.limited);
  bool writing = false;
  formula::RecalcResult result;
  try {
    result = recalculate_session(session, now_serial, {}, &writing);
  } catch (const std::bad_alloc&) {
    if (!writing) throw;
    // Values may be in the model already: they are no longer those the
    // version stood for. The graph stays: the run changed no formula, and
    // its set of stale results is what the owed run starts from.
    session.results_owed = true;
    session.owed_now = now_serial;
    ++session.revision;
    notify_change_listeners(*session.listeners, ChangeEvent{{}, ChangeSource::Recalculation});
    return formula::RecalcResult{};
  }
  const bool changed = !result.changed.empty() || first || cell_set(result.cycles) != cycles_before ||
                       cell_set(result.limited) != limited_before;
  if (changed) {
    ++session.revision;
    notify_change_listeners(*session.listeners, ChangeEvent{{}, ChangeSource::Recalculation});
  }
  return result;
}

void settle_owed_results(WorkbookSession& session) {
  if (!session.results_owed) return;
  // The edit that left them owed counted its revision and answered with it:
  // finishing its calculation is no change of its own, so that the version
  // it answered with stays current.
  try {
    (void)recalculate_session(session, session.owed_now);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    // Only memory comes back; a broken invariant would fail every call after.
    session.results_owed = false;
    session.owed_now.reset();
    throw;
  }
  session.results_owed = false;
  session.owed_now.reset();
}

}  // namespace cmx::session
