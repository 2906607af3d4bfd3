// Agent targets resolved to sheet coordinates, the editable-sheet test, and canonical target forms.
#include "agent/targets.h"

#include <string_view>

#include "base/echoed_text.h"
#include "reader/source_package.h"
#include "session/edit_targets.h"

namespace cmx::agent {
namespace {

// Turns the sheet key and address of a request into a sheet index and a rectangle, and turns such
// results back into keys and A1 text for answers. resolve_range_target looks up the key first and
// then parses the address; its result can go to canonical_range_target as long as the same key
// list is passed. Resolving does not ask whether the sheet may be edited: check_sheet_editable is
// a separate step that consults the package the workbook was read from.
std::string outside_sheet(const json::CellPosition& at) {
  return "row " + std::to_string(at.row) + " column " + std::to_string(at.col) + " is outside the sheet";
}

bool inside_sheet(const json::CellPosition& at) { return at.row < model::MAX_ROWS && at.col < model::MAX_COLS; }

}  // namespace

std::string a1_text(uint32_t row, uint32_t col) { return model::format_cell_ref(model::CellRef{row, col}); }

SheetKeys agent_sheet_keys(const WorkbookSession& session) {
  if (session.replica) return session.replica->sheet_keys;
  // These keys come from the sheet count alone and so name positions; a list taken before sheets
  // are added or removed must not be kept.
  return session::sheet_key_list(session.model.sheets.size());
}

Result<model::CellRange, std::string> parse_cell_or_range_target(const json::RangeAddress& address) {
  const auto* positions = std::get_if<json::RangeAddressRowCol>(&address);
  if (positions == nullptr) return model::parse_cell_or_range_target(std::get<json::RangeAddressA1>(address).a1);
  if (!inside_sheet(positions->start)) return unexpected(outside_sheet(positions->start));
  if (!inside_sheet(positions->end)) return unexpected(outside_sheet(positions->end));
  const model::CellRange range{model::CellRef{positions->start.row, positions->start.col},
                               model::CellRef{positions->end.row, positions->end.col}};
  // Swapped corners are refused, not reordered: rows 4 to 2 fail here, while equal corners pass as
  // a single cell.
  if (range.start.row > range.end.row || range.start.col > range.end.col) {
    return unexpected(std::string("a range must run from its top-left to its bottom-right corner"));
  }
  return range;
}

std::optional<uint32_t> sheet_of_key(const WorkbookSession& session, const SheetKeys& keys, std::string_view id) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != id) continue;
    // The key list can be longer than the model's sheets, and the result is used as an index into
    // them.
    if (i >= session.model.sheets.size()) return std::nullopt;
    return static_cast<uint32_t>(i);
  }
  return std::nullopt;
}

Result<ResolvedTarget, AgentRefusal> resolve_range_target(const WorkbookSession& session, const SheetKeys& keys,
                                                         const json::RangeTarget& target) {
  // With both the key and the address bad, the missing sheet is what gets reported.
  const std::optional<uint32_t> sheet = sheet_of_key(session, keys, target.sheet_id);
  if (!sheet) {
    AgentRefusal out =
        refusal(RefusalCode::MissingTarget, unknown_sheet_id_message(session, keys, target.sheet_id));
    out.target = target;
    return unexpected(std::move(out));
  }
  auto range = parse_cell_or_range_target(target.range);
  if (!range) {
    AgentRefusal out = refusal(RefusalCode::InvalidStep, std::move(range).error());
    out.target = target;
    return unexpected(std::move(out));
  }
  return ResolvedTarget{*sheet, *range};
}

Result<void, AgentRefusal> check_sheet_editable(const WorkbookSession& session, uint32_t sheet) {
  if (!session.source_package || sheet >= session.sheet_sources.origins.size()) return {};
  const session::SheetOrigin& origin = session.sheet_sources.origins[sheet];
  // Only an origin with tag 1 whose source_index lies within the package is looked up; the rest
  // pass without the protection test.
  if (origin.tag != 1 || origin.source_index >= session.source_package->sheets.size()) return {};
  const reader::SourceSheet& source = session.source_package->sheets[origin.source_index];
  const std::string& name = session.model.sheets[sheet].name;
  // Asked before protection, so a protected sheet that is no worksheet is reported as Unsupported.
  if (!reader::is_editable_worksheet(source)) {
    return unexpected(refusal(RefusalCode::Unsupported, "sheet " + name + " is not a worksheet"));
  }
  if (session::sheet_protected(session, sheet)) {
    return unexpected(refusal(RefusalCode::LockedTarget, "sheet " + name + " is protected"));
  }
  return {};
}

json::RangeTarget canonical_range_target(const SheetKeys& keys, const ResolvedTarget& target) {
  // Rebuilding the corners from row and column alone drops absolute markers, so $B$2:$C$3 and
  // B2:C3 give the same text.
  model::CellRange plain{model::CellRef{target.range.start.row, target.range.start.col},
                         model::CellRef{target.range.end.row, target.range.end.col}};
  return json::RangeTarget{keys[target.sheet], json::RangeAddressA1{model::format_range(plain)}};
}

// The sheet index is not checked here: it must be below keys.size(), as cell_locations_capped
// ensures before calling.
json::CellLocation cell_location_of(const SheetKeys& keys, uint32_t sheet, uint32_t row, uint32_t col) {
  return json::CellLocation{keys[sheet], row, col, a1_text(row, col)};
}

std::pair<std::vector<json::CellLocation>, bool> cell_locations_capped(const SheetKeys& keys,
                                                                       std::span<const model::CellAddress> cells) {
  std::vector<json::CellLocation> out;
  for (const model::CellAddress& cell : cells) {
    if (out.size() == kMaxListedCells) break;
    if (cell.sheet >= keys.size()) continue;
    out.push_back(cell_location_of(keys, cell.sheet, cell.cell.row, cell.cell.col));
  }
  // Compares the size of the input, not of the output: 10,001 addresses, five of them on sheets
  // without a key, list 9,996 and still set the flag.
  return {std::move(out), cells.size() > kMaxListedCells};
}

}  // namespace cmx::agent
