// The limits every shared or saved cell, width and height keeps: what a
// peer's entry is checked by where it lands, and also while it waits for
// the entries it follows.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "model/workbook.h"

namespace cmx::model {

inline constexpr size_t kMaxCellTextChars = 32767;
inline constexpr size_t kMaxFormulaBytes = 32768;
inline constexpr double kMaxColumnWidth = 255.0;
inline constexpr double kMaxRowHeight = 409.5;

// The first of these rules a cell breaks, as its message: a finite number
// ("workbook contains a non-finite cell number"), text of at most
// kMaxCellTextChars characters ("workbook contains cell text above the
// 32,767-character length limit"), a formula of at most kMaxFormulaBytes
// bytes ("workbook contains a formula above the length limit"). None when
// it keeps them all.
std::optional<std::string_view> cell_limit_refusal(const SheetCell& cell);

// Whether a column width (a row height) lies within 0 and kMaxColumnWidth
// (kMaxRowHeight); NaN does not.
bool size_within_limit(bool column, double size);

}  // namespace cmx::model
