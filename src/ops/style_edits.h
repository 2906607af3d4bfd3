// The three style kinds: PatchStyle, SetNumberFormat and SetCellFormats.
// Each derives a new format for every position of its range, interns them
// all, and only then writes style indices into the cells.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "model/workbook.h"
#include "ops/error.h"
#include "ops/workbook_op.h"

namespace cmx::ops {

// The most positions one style step may visit: the most cells a worksheet
// may hold and still be read back.
inline constexpr uint64_t kMaxStyleArea = 10000000;
// A typeface name longer than any installed one; far inside what the
// collaborative catalog keeps of one cell format.
inline constexpr size_t kMaxFontFamilyChars = 255;

// The refusal a style edit gives a font family ("font family must not be
// empty" for one of white space alone, "font family exceeds the limit of
// 255 characters"), or none.
std::optional<std::string> font_family_refusal(std::string_view family);
// The refusal a style edit gives a font size ("font size must be between 1
// and 400"), or none.
std::optional<std::string> font_size_refusal(double size);
// The refusal a number-format edit gives a format: a custom pattern that
// check_format_pattern refuses (its message), or a built-in id with no code
// ("number format id {} is not a built-in format"), which a save would
// write without a definition. None for the formats an edit can give.
std::optional<std::string> number_format_refusal(const model::NumberFormat& format);

// No style index for the default format (nothing interned); otherwise the
// index of an equal cell format. Errors: NumFmtTableFull, StyleTableFull.
Result<std::optional<uint32_t>, OpsError> intern_cell_format(model::StyleSheet& styles,
                                                             const model::CellFormat& format);

// The inverse list is one SetCell per changed position, row-major; a range
// whose end lies above or left of its start changes and checks nothing past
// the sheet. On a refusal the style tables are cut back and no cell has
// changed. Errors: SheetNotFound (for SetCellFormats after its grid check),
// InvalidStyle, NumFmtTableFull, StyleTableFull; InvalidStyle "style range
// is too large" for a range of more than kMaxStyleArea positions.
Result<InverseList, OpsError> apply_patch_style(model::WorkbookModel& model, const PatchStyle& step);
Result<InverseList, OpsError> apply_set_number_format(model::WorkbookModel& model, const SetNumberFormat& step);
Result<InverseList, OpsError> apply_set_cell_formats(model::WorkbookModel& model, const SetCellFormats& step);

}  // namespace cmx::ops
