// The rows edits wrote, noted between generations, and the render's kept grid measured again on them alone.
#include "session/row_writes.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

namespace cmx::session {

namespace {

// Past this many rows a measure of the whole sheet costs about as much.
constexpr size_t kMaxNotedRows = size_t{1} << 17;

uint64_t installs_of(WorkbookSession& session) noexcept {
  return session.rendered_metrics.with([](RenderedSheetMetrics& slot) { return slot.installs; });
}

}  // namespace

RowWriteScope::RowWriteScope(WorkbookSession& session) noexcept
    : session_(session), from_(session.generation), installs_(installs_of(session)), log_(session.model.sheets) {}

void RowWriteScope::finish() noexcept {
  const uint64_t to = session_.generation;
  const bool known = log_.complete() && !session_.collaborative();
  session_.rendered_metrics.with([&](RenderedSheetMetrics& slot) {
    RowWrites& writes = slot.writes;
    if (to == from_) return;
    if (!known || slot.installs != installs_) {
      // Nothing explains the generations up to `to`.
      writes.rows.clear();
      writes.since = writes.through = to;
      return;
    }
    if (writes.through != from_) {
      writes.rows.clear();
      writes.since = from_;
    }
    try {
      if (writes.rows.size() + log_.rows().size() > kMaxNotedRows) throw std::bad_alloc();
      writes.rows.insert(writes.rows.end(), log_.rows().begin(), log_.rows().end());
      writes.through = to;
    } catch (const std::bad_alloc&) {
      writes.rows.clear();
      writes.since = writes.through = to;
    }
  });
}

void note_model_installed(WorkbookSession& session) noexcept {
  session.rendered_metrics.with([](RenderedSheetMetrics& slot) { ++slot.installs; });
}

std::shared_ptr<const model::MeasuredGrid> measured_sheet_grid(WorkbookSession& session, uint32_t sheet) {
  const uint64_t generation = session.generation;
  std::shared_ptr<model::MeasuredGrid> kept;
  std::vector<uint32_t> rows;
  const bool current = session.rendered_metrics.with([&](RenderedSheetMetrics& slot) {
    if (!slot.grid || slot.sheet != sheet) return false;
    if (slot.generation == generation) {
      kept = slot.grid;
      return true;
    }
    const RowWrites& writes = slot.writes;
    if (writes.since <= slot.generation && slot.generation <= writes.through && writes.through == generation) {
      for (const auto& [at, row] : writes.rows) {
        if (at == sheet) rows.push_back(row);
      }
      // Taken out, so that no other render measures it meanwhile.
      kept = std::move(slot.grid);
    }
    return false;
  });
  if (current) return kept;
  if (kept) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    // A render still drawing with it keeps it as it was.
    if (kept.use_count() > 1) kept = std::make_shared<model::MeasuredGrid>(*kept);
    kept->remeasure_rows(session.model.sheets[sheet], session.model.styles, rows);
  } else {
    kept = std::make_shared<model::MeasuredGrid>(session.model.sheets[sheet], session.model.styles);
  }
  session.rendered_metrics.with([&](RenderedSheetMetrics& slot) {
    slot.generation = generation;
    slot.sheet = sheet;
    slot.grid = kept;
    // The rows noted up to now are measured; later edits note theirs afresh.
    if (slot.writes.through == generation) {
      slot.writes.rows.clear();
      slot.writes.since = generation;
    }
  });
  return kept;
}

}  // namespace cmx::session
