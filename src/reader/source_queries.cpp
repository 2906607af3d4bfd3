// Questions asked of the source package: retained references blocking a row or column edit, sheet states and kinds.
#include "reader/source_queries.h"

#include "opc/part_names.h"
#include "xml/attr_values.h"

namespace cmx::reader {
namespace {

// Answers questions about a source package from what was recorded when it was read, changing
// nothing: a row and a column edit share one search and differ only in the coordinate a callback
// picks from each cell, while the sheet queries take an index past the end as a case with its own
// answer.
template <typename Index>
std::optional<std::string_view> blocking_group(std::span<const RetainedCellRefs> groups, std::string_view sheet,
                                               uint32_t at, Index index_of) {
  for (const RetainedCellRefs& group : groups) {
    // Without a list nothing shows that the group is unaffected, so it blocks whatever the sheet
    // and position.
    if (!group.refs) return std::string_view(group.label);
    for (const RetainedCellRef& ref : *group.refs) {
      // An edit at 5 is blocked by a reference at 5 or 9, not by one at 4. Names are compared only
      // once the position matches.
      if (index_of(ref.cell) >= at && opc::ascii_iequal(ref.sheet, sheet)) return std::string_view(group.label);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> retained_ref_blocking_row_edit(std::span<const RetainedCellRefs> groups,
                                                               std::string_view sheet, uint32_t row) {
  return blocking_group(groups, sheet, row, [](const model::CellRef& cell) { return cell.row; });
}

std::optional<std::string_view> retained_ref_blocking_column_edit(std::span<const RetainedCellRefs> groups,
                                                                  std::string_view sheet, uint32_t column) {
  return blocking_group(groups, sheet, column, [](const model::CellRef& cell) { return cell.col; });
}

SheetState sheet_state_at(std::span<const SourceSheet> sheets, size_t index) {
  if (index >= sheets.size()) return SheetState::NoSheet;
  for (const opc::AttributePair& attr : sheets[index].start_tag) {
    if (opc::attribute_local_name(attr.name) != "state") continue;
    if (attr.value == "visible") return SheetState::Visible;
    if (attr.value == "hidden") return SheetState::Hidden;
    if (attr.value == "veryHidden") return SheetState::VeryHidden;
    // The first `state` decides, even when its value is unknown; later ones are not looked at.
    return SheetState::Other;
  }
  return SheetState::Visible;
}

bool sheet_at_is_worksheet(std::span<const SourceSheet> sheets, size_t index) {
  if (index >= sheets.size()) return true;
  return opc::sheet_type_is_worksheet(sheets[index].rel_type);
}

bool asks_full_calculation(const SourcePackage& source) {
  // Without recorded calculation properties, or without the attribute, this is null and the answer
  // is no.
  const opc::AttributePair* asked =
      source.calc_pr ? opc::first_with_local_name(*source.calc_pr, "fullCalcOnLoad") : nullptr;
  return asked != nullptr && xml::attr_bool(asked->value);
}

}  // namespace cmx::reader
