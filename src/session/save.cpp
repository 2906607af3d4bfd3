// Saving the session as .xlsx bytes: patched into the source package, or written as a fresh one.
#include "session/save.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "session/kept_annotation_moves.h"
#include "session/open.h"
#include "session/validation.h"
#include "writer/new_package.h"
#include "writer/save_into_source.h"
#include "writer/vouched_results.h"

namespace cmx::session {
namespace {

std::optional<std::string_view> source_archive(const WorkbookSession& session) {
  if (!session.source_bytes) return std::nullopt;
  return std::string_view(*session.source_bytes);
}

template <typename Parts>
Result<std::string, EngineError> zip_parts(const WorkbookSession& session, const Parts& parts) {
  auto archive = writer::write_package_archive(std::span(parts), source_archive(session));
  if (!archive) return unexpected(EngineError::package(std::move(archive).error()));
  return std::move(archive).value();
}

Result<std::string, EngineError> save_new_package(const WorkbookSession& session) {
  const bool has_charts = std::any_of(session.model.sheets.begin(), session.model.sheets.end(),
                                      [](const model::SheetModel& sheet) { return !sheet.charts.empty(); });
  if (has_charts) {
    return unexpected(EngineError::invalid_operation(
        "charts can only be preserved from a source package, and this workbook has none"));
  }
  auto parts = writer::write_new_package(session.model, session.active_sheet);
  if (!parts) return unexpected(EngineError::from_spreadsheet(std::move(parts).error()));
  return zip_parts(session, parts.value());
}

// The results a save cannot vouch for: those not calculated from their
// current inputs (stale, cut short by a budget, never calculated) and the
// formulas reading them, with the cells an owed array anchor fills; and
// those it cannot check (an unreadable formula's stored result, and what is
// calculated from such alone).
struct OwedResults {
  bool any = false;
  std::vector<writer::OwedCells> cells;  // per sheet
};

OwedResults owed_results(const WorkbookSession& session) {
  OwedResults owed;
  if (!session.calculated) return owed;
  // No calculation since the file's placeholders were read (an edit always
  // takes one, so this is a safeguard): the file's own request stands.
  if (session.results_uncalculated || !session.engine) {
    owed.any = true;
    return owed;
  }
  const std::vector<model::SheetModel>& sheets = session.model.sheets;
  owed.cells.resize(sheets.size());
  // A result nothing shows to be wrong, only not to be checked, is saved as
  // it stands, the best there is; a cell owed on both counts is left out.
  const auto note = [&](const formula::CellKey& key, writer::OwedResult result) {
    if (key.sheet >= sheets.size()) return;
    writer::OwedCells& cells = owed.cells[key.sheet];
    const auto mark = [&](const model::CellKey& cell) {
      if (result == writer::OwedResult::Left) {
        cells.insert_or_assign(cell, result);
      } else {
        cells.try_emplace(cell, result);
      }
    };
    mark(model::CellKey{key.row, key.col});
    const auto array = sheets[key.sheet].array_ranges.find(model::CellKey{key.row, key.col});
    if (array == sheets[key.sheet].array_ranges.end()) return;
    const model::CellRange& range = array->second;
    const model::CellMap& stored = sheets[key.sheet].cells;
    for (auto it = stored.lower_bound({range.start.row, range.start.col});
         it != stored.end() && it->first.row <= range.end.row; ++it) {
      if (it->first.col >= range.start.col && it->first.col <= range.end.col) mark(it->first);
    }
  };
  const formula::LimitedCells& stale = session.engine->stale;
  stale.for_each([&](const formula::CellKey& key) {
    note(key, stale.unchecked(key) ? writer::OwedResult::Kept : writer::OwedResult::Left);
  });
  session.engine->limited.for_each([&](const formula::CellKey& key) { note(key, writer::OwedResult::Left); });
  owed.any = std::any_of(owed.cells.begin(), owed.cells.end(),
                         [](const writer::OwedCells& cells) { return !cells.empty(); });
  return owed;
}

Result<std::string, EngineError> save_into_source_package(const WorkbookSession& session) {
  const SheetSourceTable& sources = session.sheet_sources;
  const reader::SourcePackage& kept = *session.source_package;
  // The parts of the complete record are views the saved parts borrow, so it
  // lives until the archive is written.
  std::optional<reader::SourcePackage> complete;
  if (kept.lean) {
    CMX_ASSIGN_OR_RETURN(complete, complete_source_package(session));
  }
  const reader::SourcePackage& source = complete ? *complete : kept;
  const OwedResults owed = owed_results(session);
  // Only a value the file stored is kept; with every kept one still the
  // file's, nothing was calculated from inputs the file did not have.
  const writer::VouchedResults vouched = writer::vouch_owed_results(session.model, source.base_model, sources.origins,
                                                                    owed.cells, sources.move_maps);
  const bool calculation_owed = owed.any && (owed.cells.empty() || vouched.any_left);
  const writer::KeptPartRewrites kept_rewrites =
      follow_kept_annotations(source, session.model, sources.origins, sources.move_maps);
  const writer::SourceSaveInputs inputs{sources.origins,
                                        sources.source_maps,
                                        sources.move_maps,
                                        session.calculated,
                                        calculation_owed,
                                        vouched.cells,
                                        session.retained_refs_moved,
                                        session.active_sheet,
                                        &kept_rewrites};
  auto parts = writer::save_into_source(session.model, source, inputs);
  if (!parts) return unexpected(EngineError::from_spreadsheet(std::move(parts).error()));
  Result<std::string, EngineError> archive = zip_parts(session, parts.value());
  if (archive) return archive;
  // A part written while the archive was fails as the save into the source
  // would have had it been written first.
  for (const writer::SavedPart& part : parts.value()) {
    if (part.streamed && part.streamed->failure()) return unexpected(EngineError::from_spreadsheet(*part.streamed->failure()));
  }
  return archive;
}

// Nothing changed the workbook since it was read (every change bumps the
// generation, a recalculation also sets `calculated`) and the active tab is
// the file's: the model passed the sharing checks at open and the save
// would keep the source, so its bytes are the answer, unread.
bool unchanged_since_open(const WorkbookSession& session) {
  return session.source_package && session.source_bytes && session.generation == 0 && !session.calculated &&
         !session.retained_refs_moved && session.active_sheet == session.source_package->active_tab;
}

}  // namespace

Result<std::string, EngineError> save_workbook(const WorkbookSession& session) {
  if (unchanged_since_open(session)) {
    std::optional<std::string> same = writer::source_archive_as_read(session.source_package->parts, *session.source_bytes);
    if (same) return std::move(*same);
  }
  CMX_TRY(validate_workbook_for_sharing(session.model));
  return session.source_package ? save_into_source_package(session) : save_new_package(session);
}

}  // namespace cmx::session
