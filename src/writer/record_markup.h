// What a font or border written for an edited cell keeps of the source record
// its cell had. The model reads a font as seven fields and a border as four
// edges; the source record may hold more (a vertical alignment, a double
// underline, an outline, a shadow, a character set, a colour's alpha, a
// diagonal, an edge's exact line style). A record an edit changed is saved as
// the source record with only the fields the edit changed rewritten, in the
// source's form; format_markup.h decides which cells need one.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "model/styles.h"
#include "xml/parse_error.h"

namespace cmx::writer {

using xml::SpreadsheetParseError;

// A record appended for a save: the listed source record whose markup it
// keeps, and the model's reading of the cell's record before the edit (the
// fields where that differs from the appended record are the edit's).
template <typename T>
struct RecordOrigin {
  size_t source = 0;
  T before;
};

// Appended entries of the style tables mapped to the source entries whose
// markup they keep: cell formats (merge_format_markup), fonts and borders.
struct CarriedMarkup {
  std::map<size_t, size_t> formats;
  std::map<size_t, RecordOrigin<model::Font>> fonts;
  std::map<size_t, RecordOrigin<model::Border>> borders;
};

// The source `font` element with each field where `before` and `after`
// differ (bold, italic, underline, strike, size, colour, name) written from
// `after`; a new name also drops the scheme, family and character set that
// went with the old typeface. `fresh` (the font as the model writes it) when
// the source element is in a prefixed form.
Result<std::string, SpreadsheetParseError> patch_font_markup(std::string_view source_font, const model::Font& before,
                                                             const model::Font& after, std::string_view fresh);

// The source `border` element with each edge where `before` and `after`
// differ written from `after`; its diagonal, its attributes and every edge
// the edit left alone stay as written. `fresh` when the source element is in
// a prefixed form.
Result<std::string, SpreadsheetParseError> patch_border_markup(std::string_view source_border,
                                                               const model::Border& before, const model::Border& after,
                                                               std::string_view fresh);

}  // namespace cmx::writer
