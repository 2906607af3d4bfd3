// What a cell format keeps of the source entry its cell had. The model
// holds a format's font, fill, border, number format and four alignment
// fields; the source entry may hold more (protection, a text prefix,
// rotation, indent, a named cell style, extensions). A cell whose format an
// edit changed is saved with a format entry that is the edited one over its
// source entry's markup, so that the edit changes only what it names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/workbook.h"
#include "reader/source_package.h"
#include "writer/record_markup.h"
#include "writer/save_into_source.h"
#include "xml/parse_error.h"

namespace cmx::writer {

using xml::SpreadsheetParseError;

// Whether a source `xf` element holds markup the model does not read.
Result<bool, SpreadsheetParseError> carries_unmodelled_markup(std::string_view xf);

// The source `xf` element with the fields the model holds taken from
// `fresh` (an `xf` as the model writes it) and everything else kept; `fresh`
// itself when the source element is in a prefixed form.
Result<std::string, SpreadsheetParseError> merge_format_markup(std::string_view source_xf, std::string_view fresh);

struct CarriedFormats {
  model::StyleSheet styles;  // with one entry appended per carried pair
  std::vector<std::optional<model::SheetModel>> sheets;  // by index, where a cell took a carried entry
  CarriedMarkup markup;  // appended entries → the source entries whose markup they keep
};

// For each kept sheet that changed, every cell whose format differs from
// its source cell's (for a new cell, its row's, else its column's, else the
// normal format) and is not itself a source entry, while the source entry
// carries markup the model does not hold or names records its apply
// attributes hid or the edit left alone: such cells take a new entry (their
// format over that markup, naming the source's records for what the edit
// did not change, and its font and border over the source's records for
// what it did). None when no cell needs one.
Result<std::optional<CarriedFormats>, SpreadsheetParseError> carry_source_formats(
    std::span<const model::SheetModel* const> sheets, const model::StyleSheet& styles,
    const reader::SourcePackage& source, const SourceSaveInputs& inputs);

}  // namespace cmx::writer
