// The limits of shared and saved cells, widths and heights.
#include "model/cell_limits.h"

#include <cmath>

#include "base/unicode.h"

namespace cmx::model {

std::optional<std::string_view> cell_limit_refusal(const SheetCell& cell) {
  if (cell.value.is_number() && !std::isfinite(cell.value.as_number())) {
    return "workbook contains a non-finite cell number";
  }
  if (cell.value.is_text()) {
    const std::string_view text = cell.value.as_text();
    // A text of at most the limit in bytes is short enough without counting.
    if (text.size() > kMaxCellTextChars && unicode::count_scalars(text) > kMaxCellTextChars) {
      return "workbook contains cell text above the 32,767-character length limit";
    }
  }
  if (cell.formula && cell.formula.size() > kMaxFormulaBytes) {
    return "workbook contains a formula above the length limit";
  }
  return std::nullopt;
}

bool size_within_limit(bool column, double size) { return size >= 0.0 && size <= (column ? kMaxColumnWidth : kMaxRowHeight); }

}  // namespace cmx::model
