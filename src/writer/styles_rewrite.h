// Saving the style tables back into the styles part a workbook was read
// from: the five tables the model holds and the palette are patched, every
// unchanged entry keeps its source text, and everything else of the part
// (cell styles, differential formats, table styles, extensions, foreign
// markup) stays byte for byte.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/styles.h"
#include "xml/parse_error.h"
#include "xml/part_template.h"
#include "writer/parts.h"
#include "writer/record_markup.h"

namespace cmx::writer {

using xml::SpreadsheetParseError;

// Place of a `styleSheet` child in the schema order; none for other names.
std::optional<uint64_t> stylesheet_child_rank(std::string_view local);
// `indexedColors` first, any other child of `colors` after it.
uint64_t colors_child_rank(std::string_view local);

// A whole `colors` element holding `indexedColors`, and `indexedColors` alone.
std::string write_colors_fragment(const std::vector<std::string>& palette);
std::string write_indexed_colors_fragment(const std::vector<std::string>& palette);

// The styles part rebuilt from its template so that its tables hold `styles`.
// An entry equal to the baseline's at its index keeps its source text when
// the table lists as many entries as the baseline read from it; a number
// format keeps its text when a listed `numFmt` carries its id and code, and
// a listed one the reader could not use stays.
// Number formats read from outside `numFmts` (differential formats) are
// not copied into it unless a cell format has come to need them there.
// Errors: UnsupportedEdit for a root other than `styleSheet`; Xml,
// DepthExceeded, Malformed from reading the tables, UnsupportedEdit "{name}
// lives inside an mc:AlternateContent branch" and a character XML cannot
// carry.
// `carried` maps cell formats, fonts and borders written afresh to the
// listed source entries whose markup they keep (format_markup.h); `seeded`
// names the tables that start with the records readers assume, written
// whole, and the normal cell style added where the part has none.
Result<std::string, SpreadsheetParseError> rewrite_styles_part(const model::StyleSheet& styles,
                                                               const model::StyleSheet& baseline,
                                                               const xml::PartTemplate& styles_template,
                                                               const CarriedMarkup& carried = {},
                                                               SeededDefaults seeded = {});

}  // namespace cmx::writer
