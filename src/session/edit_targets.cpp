// Cells an edit may not write: merged cells but the top-left one, array-filled cells, cells of protected sheets.
#include "session/edit_targets.h"

#include <algorithm>
#include <optional>
#include <string>

#include "opc/attribute_pair.h"
#include "opc/package_archive.h"
#include "opc/part_names.h"
#include "reader/source_package.h"

namespace cmx::session {
namespace {

using model::CellRange;
using model::CellRef;

// A1 text without "$", whatever flags the stored range carries.
std::string plain_range_text(const CellRange& range) {
  return model::format_range(
      CellRange{CellRef{range.start.row, range.start.col}, CellRef{range.end.row, range.end.col}});
}

std::string plain_cell_text(const CellRef& cell) { return model::format_cell_ref(CellRef{cell.row, cell.col}); }

bool part_protected(const xml::PartTemplate& part) {
  for (const xml::PartTemplateChild& child : part.children) {
    if (child.name != "sheetProtection") continue;
    auto tag = reader::parse_fragment_start_tag(child.text);
    if (!tag) return true;
    for (const opc::AttributePair& attribute : *tag) {
      if (opc::attribute_local_name(attribute.name) != "sheet") continue;
      if (attribute.value == "true" || attribute.value == "1") return true;
    }
    return false;
  }
  return false;
}

CellRange one_cell(CellRef cell) { return CellRange{CellRef{cell.row, cell.col}, CellRef{cell.row, cell.col}}; }

// Whether the source part writes the anchor's cell with cell metadata, which
// marks a dynamic array: a spill that a value typed into its area blocks.
// An array formula without it fills its range as one formula. Looked up only
// for a write into an array's range, which is rare.
bool source_marks_dynamic_array(const WorkbookSession& session, uint32_t sheet, CellRef anchor) {
  if (!session.source_package || sheet >= session.sheet_sources.origins.size()) return false;
  const SheetOrigin& origin = session.sheet_sources.origins[sheet];
  if (origin.tag != 1 || origin.source_index >= session.source_package->sheets.size()) return false;
  const reader::SourceSheet& source = session.source_package->sheets[origin.source_index];
  const xml::PartTemplateChild* data = reader::find_template_child(source.template_, "sheetData");
  if (data == nullptr) return false;
  std::string_view bytes = data->text;
  // A record that left the cells in their part holds no bytes of it: the
  // part is read again from the kept package, inflating that part alone.
  std::vector<opc::PackagePart> parts;
  if (data->left_in_part) {
    bytes = {};
    if (!session.source_bytes) return false;
    auto read = opc::read_package_archive(*session.source_bytes, opc::ArchiveOptions{.seal_worksheets_from = 1,
                                                                                       .seal_from = 1});
    if (!read) return false;
    parts = std::move(read).value();
    const std::string key = opc::part_name_key(source.part_name);
    for (const opc::PackagePart& part : parts) {
      if (opc::part_name_key(part.name) != key) continue;
      const std::string_view whole = opc::part_bytes(part);
      if (data->left_in_part->offset <= whole.size()) {
        bytes = whole.substr(data->left_in_part->offset, data->left_in_part->size);
      }
      break;
    }
  }
  const std::string needle = "r=\"" + plain_cell_text(anchor) + "\"";
  for (size_t at = bytes.find(needle); at != std::string_view::npos; at = bytes.find(needle, at + 1)) {
    const size_t open = bytes.rfind('<', at);
    const size_t close = bytes.find('>', at);
    if (open == std::string_view::npos || close == std::string_view::npos) continue;
    const std::string_view tag = bytes.substr(open, close - open);
    const size_t name_end = tag.find_first_of(" \t\r\n");
    const std::string_view name = tag.substr(1, name_end == std::string_view::npos ? 0 : name_end - 1);
    if (name != "c" && !name.ends_with(":c")) continue;
    return tag.find(" cm=") != std::string_view::npos || tag.find("\tcm=") != std::string_view::npos ||
           tag.find("\ncm=") != std::string_view::npos;
  }
  return false;
}

}  // namespace

std::optional<CellRange> range_intersection(const CellRange& a, const CellRange& b) {
  const CellRef start{std::max(a.start.row, b.start.row), std::max(a.start.col, b.start.col)};
  const CellRef end{std::min(a.end.row, b.end.row), std::min(a.end.col, b.end.col)};
  if (start.row > end.row || start.col > end.col) return std::nullopt;
  return CellRange{start, end};
}

namespace {

uint64_t area_of(const CellRange& range) {
  return uint64_t{range.end.row - range.start.row + 1} * uint64_t{range.end.col - range.start.col + 1};
}

// Visits each cell of the rectangle.
template <typename Visit>
void each_cell(const CellRange& range, Visit&& visit) {
  for (uint32_t row = range.start.row;; ++row) {
    for (uint32_t col = range.start.col;; ++col) {
      visit(row, col);
      if (col == range.end.col) break;
    }
    if (row == range.end.row) break;
  }
}

std::optional<TargetConflict> merge_conflict_with(const CellRange& merge, const CellRange& range) {
  const auto shared = range_intersection(merge, range);
  if (!shared) return std::nullopt;
  if (merge.start.row >= range.start.row && merge.start.col >= range.start.col) {
    if (shared->end.col > shared->start.col) return TargetConflict{CellRef{merge.start.row, merge.start.col + 1}, merge};
    if (shared->end.row > shared->start.row) return TargetConflict{CellRef{merge.start.row + 1, merge.start.col}, merge};
    return std::nullopt;
  }
  return TargetConflict{CellRef{shared->start.row, shared->start.col}, merge};
}

}  // namespace

std::optional<TargetConflict> merged_conflict(const model::SheetModel& sheet, const CellRange& range,
                                              const model::MergeCover& cover) {
  // A rectangle of more cells than the sheet has merges reads the list;
  // a smaller one looks its cells up and keeps the first merge in order.
  if (area_of(range) > sheet.merges.size()) {
    for (const CellRange& merge : sheet.merges) {
      if (auto conflict = merge_conflict_with(merge, range)) return conflict;
    }
    return std::nullopt;
  }
  std::optional<TargetConflict> first;
  uint32_t first_index = 0;
  each_cell(range, [&](uint32_t row, uint32_t col) {
    cover.each_at(row, col, [&](uint32_t index) {
      if (first && index >= first_index) return;
      if (auto conflict = merge_conflict_with(sheet.merges[index], range)) {
        first = conflict;
        first_index = index;
      }
    });
  });
  return first;
}

model::CellRange with_merged_areas(const model::SheetModel& sheet, CellRange range) {
  // Each pass takes in the areas the range meets and drops them and those
  // it holds, until one takes in none.
  std::vector<const CellRange*> left;
  left.reserve(sheet.merges.size());
  for (const CellRange& merge : sheet.merges) left.push_back(&merge);
  bool grew = true;
  while (grew) {
    grew = false;
    std::erase_if(left, [&](const CellRange* merge) {
      if (!range_intersection(*merge, range)) return false;
      if (merge->start.row < range.start.row || merge->start.col < range.start.col ||
          merge->end.row > range.end.row || merge->end.col > range.end.col) {
        range.start.row = std::min(range.start.row, merge->start.row);
        range.start.col = std::min(range.start.col, merge->start.col);
        range.end.row = std::max(range.end.row, merge->end.row);
        range.end.col = std::max(range.end.col, merge->end.col);
        grew = true;
      }
      return true;
    });
  }
  return range;
}

std::optional<TargetConflict> array_conflict(const model::SheetModel& sheet, const CellRange& range,
                                             const model::ArrayCover& cover) {
  auto conflict_with = [&](const CellRange& filled) {
    const auto shared = range_intersection(filled, range);
    return TargetConflict{CellRef{shared->start.row, shared->start.col}, filled};
  };
  if (area_of(range) > sheet.array_ranges.size()) {
    for (const auto& [anchor, filled] : sheet.array_ranges) {
      if (range_intersection(filled, range)) return conflict_with(filled);
    }
    return std::nullopt;
  }
  std::optional<model::ArrayCover::Anchored> first;
  each_cell(range, [&](uint32_t row, uint32_t col) {
    cover.each_at(row, col, [&](const model::ArrayCover::Anchored& entry) {
      if (!first || entry.first < first->first) first = entry;
    });
  });
  if (!first) return std::nullopt;
  return conflict_with(first->second);
}

bool sheet_protected(const WorkbookSession& session, uint32_t sheet) {
  if (!session.source_package || sheet >= session.sheet_sources.origins.size()) return false;
  const SheetOrigin& origin = session.sheet_sources.origins[sheet];
  if (origin.tag != 1 || origin.source_index >= session.source_package->sheets.size()) return false;
  return part_protected(session.source_package->sheets[origin.source_index].template_);
}

Result<void, EngineError> check_merge_target(const model::SheetModel& sheet, model::CellRef cell,
                                             const model::MergeCover& cover) {
  if (const auto conflict = merged_conflict(sheet, one_cell(cell), cover)) {
    return unexpected(EngineError::invalid_operation(
        plain_cell_text(conflict->cell) + " follows a merged cell (" + plain_range_text(conflict->range) +
        "): a merged area takes input in its first cell only; write to " + plain_cell_text(conflict->range.start)));
  }
  return {};
}

Result<void, EngineError> check_agent_cell_target(const WorkbookSession& session, uint32_t sheet, model::CellRef cell,
                                                  const TargetCovers& covers) {
  const model::SheetModel& target = session.model.sheets[sheet];
  if (sheet_protected(session, sheet)) {
    return unexpected(EngineError::invalid_operation("sheet " + target.name + " is protected"));
  }
  CMX_TRY(check_merge_target(target, cell, covers.merges));
  // A proposal's text is read as set reads it, on the cells set takes.
  return check_array_target(session, sheet, cell, covers.arrays);
}

Result<void, EngineError> check_array_target(const WorkbookSession& session, uint32_t sheet, model::CellRef cell,
                                             const model::ArrayCover& cover,
                                             absl::FunctionRef<bool(const model::CellKey&)> replaced) {
  // Every array whose range takes the cell is asked: where a file gave a
  // dynamic array's area a cell of another array formula's range, the
  // dynamic one, first by anchor, would let the write through.
  std::optional<model::ArrayCover::Anchored> refused;
  cover.each_at(cell.row, cell.col, [&](const model::ArrayCover::Anchored& entry) {
    const model::CellKey& anchor = entry.first;
    if (refused || (anchor.row == cell.row && anchor.col == cell.col) || replaced(anchor) ||
        source_marks_dynamic_array(session, sheet, CellRef{anchor.row, anchor.col})) {
      return;
    }
    refused = entry;
  });
  if (!refused) return {};
  return unexpected(EngineError::invalid_operation(plain_cell_text(cell) + " is filled by an array formula (" +
                                                   plain_range_text(refused->second) + ")"));
}

}  // namespace cmx::session
