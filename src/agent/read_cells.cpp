// The agent's read_cells request: each cell's value, formula and display text over the asked ranges, capped.
#include <utility>
#include <vector>

#include "agent/requests.h"
#include "agent/targets.h"
#include "model/display_text.h"

namespace cmx::agent {
namespace {

// Reads rectangular ranges of cells into nested JSON rows, along with a list of the workbook's
// sheets and the outcome of the last calculation. It works in two passes: the first resolves all
// ranges and totals their cells, the second walks the stored cells and builds the records. A
// running byte count, shared by all ranges through a reference, stops the read when the text grows
// too large. One bad range or exceeded cap refuses the whole request; partial results are not
// returned.
json::JsonObject read_cell_record(const model::WorkbookModel& workbook, const model::SheetCell* cell, uint32_t row,
                                  uint32_t col, size_t& text_bytes) {
  json::JsonObject record;
  record.insert("a1", json::JsonValue(a1_text(row, col)));
  // A position with no stored cell still gets a full record, so each row keeps the width of its
  // range. It adds nothing to the byte count.
  if (cell == nullptr) {
    record.insert("value", json::cell_value_to_json_value(model::CellValue()));
    record.insert("formula", json::JsonValue());
    record.insert("displayText", json::JsonValue(std::string()));
    return record;
  }
  std::string display = model::cell_display_text(workbook.styles, workbook.date_system, *cell);
  // Each text that goes into the record is counted separately: a text cell holding "abc" and shown
  // as "abc" adds 6 bytes, and a formula adds its own length on top.
  text_bytes += display.size();
  if (cell->formula) text_bytes += cell->formula->view().size();
  if (cell->value.is_text()) text_bytes += cell->value.as_text().size();
  record.insert("value", json::cell_value_to_json_value(cell->value));
  record.insert("formula", cell->formula ? json::JsonValue(cell->formula->str()) : json::JsonValue());
  record.insert("displayText", json::JsonValue(std::move(display)));
  return record;
}

json::JsonValue::Array sheet_entries(const WorkbookSession& session, const SheetKeys& keys) {
  json::JsonValue::Array sheets;
  for (uint32_t i = 0; i < session.model.sheets.size(); ++i) {
    json::JsonObject entry;
    // The bounds test keeps a sheet without a key in the list instead of reading past the end of
    // `keys`.
    entry.insert("sheetId", json::JsonValue(i < keys.size() ? keys[i] : std::string()));
    entry.insert("name", json::JsonValue(session.model.sheets[i].name));
    entry.insert("editable", json::JsonValue(check_sheet_editable(session, i).has_value()));
    sheets.push_back(json::JsonValue(std::move(entry)));
  }
  return sheets;
}

AgentRefusal with_version(AgentRefusal out, const std::string& version) {
  out.version = version;
  return out;
}

}  // namespace

Result<std::string, EngineError> run_read_cells_request(const WorkbookSession& session, std::string_view request) {
  if (request_too_long(request)) return request_too_long_answer(session);
  CMX_ASSIGN_OR_RETURN(json::ReadRequest read, parse_read_request(request));
  const std::string version = session::session_version(session);
  const SheetKeys keys = agent_sheet_keys(session);

  // Resolving everything first means a refusal for a bad target or too many cells comes before any
  // cell is rendered.
  std::vector<ResolvedTarget> targets;
  targets.reserve(read.ranges.size());
  size_t cells = 0;
  for (const json::RangeTarget& target : read.ranges) {
    auto resolved = resolve_range_target(session, keys, target);
    if (!resolved) return cap_answer(session, refusal_text(with_version(std::move(resolved).error(), version)));
    // Both ends are inclusive, so rows 2 to 4 count as 3. The subtraction is unsigned and relies
    // on the start not lying past the end.
    const size_t rows = resolved->range.end.row - resolved->range.start.row + 1;
    const size_t cols = resolved->range.end.col - resolved->range.start.col + 1;
    // rows * cols is below 2^35, so the sum cannot wrap before it is tested.
    cells += rows * cols;
    // The sum runs across ranges, and overlapping ranges count their shared cells again. Exactly
    // `kMaxReadCells` is accepted.
    if (cells > kMaxReadCells) {
      AgentRefusal out = refusal(RefusalCode::LimitExceeded,
                                 "a read returns at most " + std::to_string(kMaxReadCells) + " cells");
      // Names the range that took the sum over the cap, as the request wrote it.
      out.target = target;
      return cap_answer(session, refusal_text(with_version(std::move(out), version)));
    }
    targets.push_back(*resolved);
  }

  const model::WorkbookModel& workbook = session.model;
  json::JsonValue::Array ranges;
  ranges.reserve(targets.size());
  size_t text_bytes = 0;
  for (const ResolvedTarget& target : targets) {
    const model::CellMap& stored = workbook.sheets[target.sheet].cells;
    json::JsonValue::Array rows;
    for (uint32_t row = target.range.start.row; row <= target.range.end.row; ++row) {
      json::JsonValue::Array records;
      // One lookup per row, then the iterator moves in step with the columns. With cells stored at
      // columns 2 and 4 and a range over columns 1 to 4, it waits at 2 while column 1 is emitted
      // empty, advances to 4, and waits again through column 3.
      auto it = stored.lower_bound(model::CellKey{row, target.range.start.col});
      for (uint32_t col = target.range.start.col; col <= target.range.end.col; ++col) {
        const model::SheetCell* cell = nullptr;
        // The row must be compared too: past the last stored cell of this row the iterator points
        // into a later row, where the column alone could match.
        if (it != stored.end() && it->first.row == row && it->first.col == col) {
          cell = &it->second;
          ++it;
        }
        records.push_back(json::JsonValue(read_cell_record(workbook, cell, row, col, text_bytes)));
        // Tested after each cell, so the count overshoots the cap by at most one cell's text
        // before the read stops.
        if (text_bytes > kMaxAnswerTextBytes) {
          return cap_answer(session, refusal_text(with_version(
                                         refusal(RefusalCode::LimitExceeded, "a read returns at most " +
                                                                                 std::to_string(kMaxAnswerTextBytes) +
                                                                                 " bytes of text"),
                                         version)));
        }
      }
      rows.push_back(json::JsonValue(std::move(records)));
    }
    json::JsonObject entry;
    // The answer gives the range in canonical form, which may differ from the target as it was
    // asked.
    json::value_map_insert_range_target(entry, canonical_range_target(keys, target));
    entry.insert("cells", json::JsonValue(std::move(rows)));
    ranges.push_back(json::JsonValue(std::move(entry)));
  }

  // These come from the session's last calculation and cover the whole workbook, not just the
  // ranges read; nothing is recalculated here.
  auto [cycles, cycles_cut] = cell_locations_capped(keys, session.last_calculation.cycles);
  auto [limited, limited_cut] = cell_locations_capped(keys, session.last_calculation.limited);
  json::JsonObject calculation;
  json::value_map_insert_cell_locations(calculation, "cycleCells", cycles);
  json::value_map_insert_cell_locations(calculation, "limitedCells", limited);
  // One flag serves both lists, so true does not tell which of them was cut.
  calculation.insert("truncated", json::JsonValue(cycles_cut || limited_cut));

  json::JsonObject answer;
  answer.insert("version", json::JsonValue(version));
  answer.insert("sheets", json::JsonValue(sheet_entries(session, keys)));
  answer.insert("ranges", json::JsonValue(std::move(ranges)));
  answer.insert("calculation", json::JsonValue(std::move(calculation)));
  return cap_answer(session, success_text(std::move(answer)));
}

}  // namespace cmx::agent
