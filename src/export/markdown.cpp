// The Markdown writer: sheet headings, anchors, notes, escaping, all under the byte limit.
#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "base/unicode.h"
#include "export/export.h"
#include "export/listed_words.h"
#include "export/markdown.h"
#include "export/walk.h"
#include "model/number_format.h"

namespace cmx::exports {

namespace {

using json::XlsxAnchor;

// Room kept for the stop line, which says where the text stopped and what
// it leaves out, and for the closing of a cut grid.
constexpr uint64_t kMarkdownReserve = 512;

// By enumeration value.
constexpr std::string_view kKindSuffixes[] = {"", " (chartsheet)", " (dialogsheet)", " (macrosheet)",
                                              " (unsupported sheet)"};
// Indexed by the raw value of the enumeration, with no range check, so the order here must follow
// its values and a new enumerator needs its own text.
constexpr std::string_view kVisibilitySuffixes[] = {"", " (hidden)", " (very hidden)", " (visibility unknown)"};
// The same rule holds here: a kind without an entry would index past the end of the array.
constexpr std::string_view kObjectLabels[] = {"Chart",   "Picture",       "Shape", "Group",         "Connector",
                                              "Diagram", "Graphic frame", "Ink",   "Drawing object"};

std::string_view kind_suffix(json::XlsxSheetKind kind) { return kKindSuffixes[static_cast<size_t>(kind)]; }
std::string_view visibility_suffix(json::XlsxSheetVisibility visibility) {
  return kVisibilitySuffixes[static_cast<size_t>(visibility)];
}
std::string_view object_label(json::XlsxObjectKind kind) { return kObjectLabels[static_cast<size_t>(kind)]; }

// Gives the zero-based row of a one-based number, so "12" gives 11. The digit check, the overflow
// error of from_chars and the round trip through to_string together refuse signs, spaces, "007",
// "0" and rows past MAX_ROWS.
std::optional<uint32_t> parse_canonical_row_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (std::to_string(value) != text || value < 1 || value > model::MAX_ROWS) return std::nullopt;
  return value - 1;
}

// Borrows the cell parser by adding row 1, then formats the column back and compares. The round
// trip refuses spellings the parser may accept: "A1" becomes "A11", which is column A, and "A"
// differs from "A1".
std::optional<uint32_t> parse_canonical_column_letters(std::string_view text) {
  Result<model::CellRef, model::AddrError> ref = model::parse_cell_ref(std::string(text) + "1");
  if (!ref || model::column_letters(ref.value().col) != text) return std::nullopt;
  return ref.value().col;
}

// Splits at the first colon and parses both halves with `parse`, so a second colon lands in the
// last half and fails there. Both ends are inclusive: as rows, "3:5" gives 2 and 4, and "3:3" is a
// span of one. A reversed span is refused.
template <typename Parse>
std::optional<std::pair<uint32_t, uint32_t>> parse_span(std::string_view text, Parse parse) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<uint32_t> first = parse(text.substr(0, colon));
  const std::optional<uint32_t> last = parse(text.substr(colon + 1));
  if (!first || !last || *last < *first) return std::nullopt;
  return std::make_pair(*first, *last);
}

// Points into the anchor that was passed, or is null when it is not a sheet anchor. After
// check_content has passed, the anchor of each sheet record gives a pointer that can be followed
// without a test.
const json::XlsxSheetIdentity* anchor_identity(const XlsxAnchor& anchor) {
  if (const auto* sheet = std::get_if<json::XlsxAnchorSheet>(&anchor)) return &sheet->sheet;
  return nullptr;
}

bool same_identity(const json::XlsxSheetIdentity& a, const json::XlsxSheetIdentity& b) {
  return a.index == b.index && a.sheet_id == b.sheet_id && a.name == b.name;
}

// Holds when the anchor is a range, names this very sheet by index, id and name, and spells its
// range canonically; a cell anchor fails even on the right sheet.
bool range_on_sheet(const XlsxAnchor& anchor, const json::XlsxSheetIdentity& sheet) {
  const auto* range = std::get_if<json::XlsxAnchorRange>(&anchor);
  return range != nullptr && same_identity(range->sheet, sheet) && parse_canonical_a1_range(range->a1);
}

// Gives the cell's key when the anchor is a cell on this sheet and its address is spelled
// canonically. Formatting the parsed address without absolute marks and comparing refuses "$B$2".
std::optional<model::CellKey> parse_sheet_cell_anchor(const XlsxAnchor& anchor, const json::XlsxSheetIdentity& sheet) {
  const auto* cell = std::get_if<json::XlsxAnchorCell>(&anchor);
  if (cell == nullptr || !same_identity(cell->sheet, sheet)) return std::nullopt;
  Result<model::CellRef, model::AddrError> ref = model::parse_cell_ref(cell->a1);
  if (!ref) return std::nullopt;
  const model::CellRef plain{ref.value().row, ref.value().col, false, false};
  if (model::format_cell_ref(plain) != cell->a1) return std::nullopt;
  return model::CellKey{plain.row, plain.col};
}

// Returns the first inconsistency as a message, or nothing when the sheet is sound. The renderer
// follows anchors and pairs sheets by index without testing again, so whatever it relies on has to
// be refused here. `previous_index` carries the last index from sheet to sheet.
std::optional<std::string> check_sheet(const json::XlsxStructuredContent& content, const json::XlsxExportSheet& sheet,
                                       std::optional<uint32_t>& previous_index) {
  const json::XlsxSheetIdentity* identity = anchor_identity(sheet.anchor);
  if (identity == nullptr) return "sheet " + sheet.id + " has no sheet anchor";
  const std::string number = std::to_string(identity->index);
  // Strictly increasing, so a repeated index is refused as well. render_markdown needs this order
  // to slot excluded sheets between the exported ones by index.
  if (previous_index && identity->index <= *previous_index) {
    return std::string("sheets must be in increasing index order");
  }
  previous_index = identity->index;
  if (identity->name.empty()) return "sheet " + number + " has no name";
  if (sheet.truncated && !content.truncated) return "sheet " + number + " is truncated but the content is not";
  std::optional<model::CellRange> selected;
  if (sheet.selected_range) {
    selected = parse_canonical_a1_range(*sheet.selected_range);
    if (!selected) return "sheet " + number + " has an invalid selectedRange";
  }
  if (sheet.used_range && !parse_canonical_a1_range(*sheet.used_range)) {
    return "sheet " + number + " has an invalid usedRange";
  }
  for (const std::string& span : sheet.hidden_rows) {
    if (!parse_hidden_row_span(span)) return "sheet " + number + " has an invalid hidden span";
  }
  for (const std::string& span : sheet.hidden_columns) {
    if (!parse_hidden_column_span(span)) return "sheet " + number + " has an invalid hidden span";
  }
  const std::string elsewhere = "sheet " + number + " has a range record anchored elsewhere";
  for (const auto& merge : sheet.merges) {
    if (!range_on_sheet(merge.anchor, *identity)) return elsewhere;
  }
  for (const auto& table : sheet.tables) {
    if (!range_on_sheet(table.anchor, *identity)) return elsewhere;
  }
  for (const auto& link : sheet.hyperlinks) {
    if (!range_on_sheet(link.anchor, *identity)) return elsewhere;
  }
  for (const auto& object : sheet.objects) {
    // An object may lack an anchor, and is then shown with an unknown position; one that has an
    // anchor must have a range or a cell on this sheet.
    if (object.anchor && !range_on_sheet(*object.anchor, *identity) &&
        !parse_sheet_cell_anchor(*object.anchor, *identity)) {
      return "object " + object.id + " is not anchored on its sheet";
    }
  }
  std::optional<model::CellKey> previous;
  for (const auto& cell : sheet.cells) {
    const std::optional<model::CellKey> key = parse_sheet_cell_anchor(cell.anchor, *identity);
    if (!key) return "cell " + cell.id + " has no cell anchor on its sheet";
    // The comparison is strict, so two records for one cell are refused along with cells out of
    // order.
    if (previous && !(*previous < *key)) return "cells of sheet " + number + " are not in row-major order";
    previous = key;
    // A sheet without a selected range may hold no cells at all, since `!selected` fails the first
    // one. Both corners of the range count as inside.
    if (!selected || key->row < selected->start.row || key->row > selected->end.row ||
        key->col < selected->start.col || key->col > selected->end.col) {
      return "cell " + cell.id + " lies outside the selected range";
    }
    if (cell.merge && !parse_canonical_a1_range(cell.merge->range)) {
      return "cell " + cell.id + " has an invalid merge range";
    }
  }
  return std::nullopt;
}

// Checks the whole document before any text is written, so that an inconsistent one gives an error
// and no partial Markdown. Sheets are checked in document order with one shared `previous`.
std::optional<std::string> check_content(const json::XlsxStructuredContent& content) {
  std::optional<uint32_t> previous;
  for (const json::XlsxExportSheet& sheet : content.sheets) {
    if (std::optional<std::string> message = check_sheet(content, sheet, previous)) return message;
  }
  for (const json::XlsxExportDefinedName& name : content.defined_names) {
    if (!std::holds_alternative<json::XlsxAnchorDefinedName>(name.anchor)) {
      return "defined name " + name.id + " has no defined-name anchor";
    }
  }
  return std::nullopt;
}

// A control character other than a line break: the grid keeps line breaks.
bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Stepping one byte at a time is enough: the later bytes of a longer control character or line
    // break lie between 0x80 and 0xBF, and none of those starts a match of its own.
    if (control_character_length(text, i) > 0 && line_break_length(text, i) == 0) return true;
  }
  return false;
}

// The view points into the argument. A caller that passes a plain anchor makes a temporary
// optional, so it must copy the text within the same expression, as the table and link lines do.
std::optional<std::string_view> anchor_a1(const std::optional<XlsxAnchor>& anchor) {
  if (!anchor) return std::nullopt;
  if (const auto* cell = std::get_if<json::XlsxAnchorCell>(&*anchor)) return std::string_view(cell->a1);
  if (const auto* range = std::get_if<json::XlsxAnchorRange>(&*anchor)) return std::string_view(range->a1);
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Character references decoded the way a browser reads a link's target.
std::string decode_character_references(std::string_view text) {
  static constexpr std::pair<std::string_view, std::u32string_view> kNames[] = {
      {"lt", U"<"},     {"gt", U">"},     {"amp", U"&"},  {"Tab", U"\t"},     {"sol", U"/"},
      {"quot", U"\""},  {"apos", U"'"},   {"plus", U"+"}, {"dash", U"-"},     {"nbsp", U"\u00A0"},
      {"colon", U":"},  {"period", U"."}, {"percnt", U"%"}, {"hyphen", U"-"}, {"NewLine", U"\n"}};
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    size_t j = i + 1;
    std::optional<char32_t> decoded;
    if (j < text.size() && text[j] == '#') {
      ++j;
      const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
      if (hex) ++j;
      const size_t digits = j;
      uint64_t value = 0;
      bool overflow = false;
      while (j < text.size() && (hex ? hex_value(text[j]) >= 0 : (text[j] >= '0' && text[j] <= '9'))) {
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(hex ? hex_value(text[j]) : text[j] - '0');
        // Pins the value just past 32 bits once it is too large, so that a long run of digits
        // cannot wrap the 64-bit sum back into the valid range; the digits are still consumed.
        if (value > 0xFFFFFFFFu) overflow = true, value = 0x100000000u;
        ++j;
      }
      if (j > digits) {
        // Surrogates and values past the last code point cannot be written as UTF-8, so they turn
        // into the replacement character.
        const bool bad = overflow || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF);
        decoded = bad ? U'\uFFFD' : static_cast<char32_t>(value);
      }
    } else {
      while (j < text.size() && is_ascii_alnum(text[j])) ++j;
      const std::string_view name = text.substr(i + 1, j - i - 1);
      for (const auto& [word, replacement] : kNames) {
        if (word == name) {
          decoded = replacement[0];
          break;
        }
      }
    }
    // Reached for an unknown name and for "&#" or "&#x" without digits. Only the ampersand is
    // consumed, so the characters after it are copied by the next rounds.
    if (!decoded) {
      out += text[i++];
      continue;
    }
    unicode::append_utf8(out, *decoded);
    i = j;
    if (i < text.size() && text[i] == ';') ++i;
  }
  return out;
}

// Decides from a normalised copy whether a target may become a link: references are decoded,
// controls and spaces dropped, the part before the colon percent-decoded and lowercased.
// "HT&#84;P:" and "%68ttp:" both come out as http. The copy serves this decision alone; the link
// is written from the original target.
bool scheme_allowed(std::string_view target) {
  const std::string decoded = decode_character_references(target);
  std::string cleaned;
  for (size_t i = 0; i < decoded.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(decoded[i]);
    // Browsers ignore tabs and line breaks inside an address, so a scheme split by one must be
    // judged by what is left when they are gone.
    if (c < 0x21 || c == 0x7F) continue;
    // U+0080 to U+009F take two bytes in UTF-8, 0xC2 and a byte from 0x80 to 0x9F, so both are
    // skipped together.
    if (c == 0xC2 && i + 1 < decoded.size() && static_cast<unsigned char>(decoded[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(decoded[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    cleaned += decoded[i];
  }
  // Looked for before percent-decoding, so an encoded "%3A" does not count as the end of the
  // scheme. A target without a colon, such as a relative path, is not linked.
  const size_t colon = cleaned.find(':');
  if (colon == std::string::npos) return false;
  const std::string_view before(cleaned.data(), colon);
  std::string scheme;
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i] == '%' && i + 2 < before.size() && hex_value(before[i + 1]) >= 0 && hex_value(before[i + 2]) >= 0) {
      scheme += static_cast<char>(hex_value(before[i + 1]) * 16 + hex_value(before[i + 2]));
      i += 2;
    } else {
      scheme += before[i];
    }
  }
  // Percent-decoding can yield arbitrary bytes, so the result is checked before it is compared.
  if (!unicode::is_valid_utf8(scheme)) return false;
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Makes a target fit between the parentheses of a Markdown link: "a (1)" becomes "a%20%281%29". A
// percent sign passes unchanged, so escapes already in the target are not encoded twice.
std::string escaped_destination(std::string_view target) {
  const std::string_view trimmed = model::trim_unicode_white_space(target);
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < trimmed.size();) {
    const size_t control = control_character_length(trimmed, i);
    if (control > 0) {
      // Encodes each byte of a longer control character by itself, as percent-encoding works on
      // bytes: U+2028 becomes "%E2%80%A8".
      for (size_t k = 0; k < control; ++k) {
        const unsigned char byte = static_cast<unsigned char>(trimmed[i + k]);
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
      }
      i += control;
      continue;
    }
    const char c = trimmed[i];
    switch (c) {
      case ' ': case '"': case '\'': case '(': case ')': case '<': case '>': case '[': case '\\': case ']': case '`':
        out += '%';
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[static_cast<unsigned char>(c) & 15];
        break;
      // Markdown decodes character references inside a destination, so a bare ampersand could
      // change the target; written as a reference it decodes back to itself.
      case '&':
        out += "&amp;";
        break;
      default:
        out += c;
    }
    ++i;
  }
  return out;
}

// Needs `external_target` to be set; the caller tests it. A target with a scheme that is not
// allowed is still shown as escaped text marked "(not linked)", once if the label says the same
// and after the label if it differs.
std::string external_link_part(const json::XlsxExportHyperlink& link) {
  const std::string target = escape_markdown_text(*link.external_target);
  const std::string label = link.display ? escape_markdown_text(*link.display) : target;
  if (scheme_allowed(*link.external_target)) {
    return "[" + label + "](" + escaped_destination(*link.external_target) + ")";
  }
  if (label == target) return label + " (not linked)";
  return label + ": " + target + " (not linked)";
}

// Writes one sheet in fixed order: heading, grid, omissions, tables, links, objects, then notes on
// what lies outside the scope. Running out of room is no error: it sets `writer.stopped` and
// returns success, while an error comes from the grid. `remaining_cells` is one count shared by
// the sheets, whereas the row and column limits are passed anew for each.
Result<void, std::string> render_sheet_markdown(MarkdownWriter& writer, const json::XlsxExportSheet& sheet,
                                                bool include_hidden_rows, bool include_hidden_columns,
                                                uint64_t max_rows, uint64_t max_columns, uint64_t& remaining_cells,
                                                bool placeholders) {
  const json::XlsxSheetIdentity& identity = *anchor_identity(sheet.anchor);
  writer.sheet = &sheet;
  // Reset before the heading is tried, because stop_place reads these fields after a cut. If the
  // heading does not fit, `sheet_started` stays false and the sheet is listed as not rendered.
  writer.sheet_started = writer.grid_done = false;
  writer.last_row.reset();
  writer.objects_written = 0;
  const std::string heading = "## " + escape_markdown_text(identity.name) + std::string(kind_suffix(sheet.kind)) +
                              std::string(visibility_suffix(sheet.visibility)) + "\n\n";
  if (!append_marked_block(writer, sheet.anchor, heading)) return {};
  writer.sheet_started = true;
  CMX_TRY(render_sheet_grid(writer, sheet, include_hidden_rows, include_hidden_columns, max_rows,
                                        max_columns, remaining_cells));
  // True once the grid is complete, so that a later cut in the lists is reported as "after its
  // grid" and not by row.
  writer.grid_done = !writer.stopped;
  if (!writer.stopped) {
    render_sheet_omissions(writer, sheet, include_hidden_rows, include_hidden_columns, placeholders);
  }
  // A line reads like "Table Sales at A1:C9, clipped: 1 header rows, 0 totals rows; columns Item,
  // Qty". The marker is numbered from the current count of anchors, which has to equal the place
  // append_anchored_text gives the anchor.
  for (const json::XlsxExportTable& table : sheet.tables) {
    const std::string line = "- " + markdown_marker(writer.anchors.size()) + " Table " +
                             escape_markdown_text(table.name) + " at " +
                             std::string(anchor_a1(table.anchor).value_or("")) + (table.clipped ? ", clipped" : "") +
                             ": " + std::to_string(table.header_rows) + " header rows, " +
                             std::to_string(table.totals_rows) + " totals rows; columns " + [&] {
                               std::string joined;
                               for (size_t i = 0; i < table.columns.size(); ++i) {
                                 if (i > 0) joined += ", ";
                                 joined += escape_markdown_text(table.columns[i]);
                               }
                               return joined;
                             }() + "\n";
    if (!append_anchored_text(writer, table.anchor, line)) return {};
  }
  // A link can have an external target, a location in the workbook, or both, which are then joined
  // by "; ".
  for (const json::XlsxExportHyperlink& link : sheet.hyperlinks) {
    std::string parts;
    if (link.external_target) parts = external_link_part(link);
    if (link.location) {
      if (!parts.empty()) parts += "; ";
      parts += "in-workbook location " + escape_markdown_text(*link.location);
    }
    const std::string line = "- " + markdown_marker(writer.anchors.size()) + " Link at " +
                             std::string(anchor_a1(link.anchor).value_or("")) + ": " + parts + "\n";
    if (!append_anchored_text(writer, link.anchor, line)) return {};
  }
  for (const json::XlsxExportObject& object : sheet.objects) {
    std::string line = "- " + markdown_marker(writer.anchors.size()) + " " + std::string(object_label(object.kind));
    if (object.name) line += " " + escape_markdown_text(*object.name);
    if (const std::optional<std::string_view> a1 = anchor_a1(object.anchor)) {
      line += " at " + std::string(*a1);
    } else {
      line += " (position unknown)";
    }
    if (object.alt_text) line += "; alt text: " + escape_markdown_text(*object.alt_text);
    if (object.hidden) line += " (hidden)";
    // The chart's description goes into the same string as the object's line, so the two are
    // appended or cut as one.
    line += "\n" + chart_description_lines(object);
    // The anchor falls back in steps: the object's own place, then the package part it came from,
    // and the sheet if neither is known.
    XlsxAnchor target = sheet.anchor;
    if (object.anchor) {
      target = *object.anchor;
    } else if (object.source) {
      target = json::XlsxAnchorSourcePart{*object.source};
    }
    if (!append_anchored_text(writer, std::move(target), line)) return {};
    // Counted after the append has succeeded; stop_place takes the objects from this index on as
    // not listed and counts the charts among them.
    ++writer.objects_written;
  }
  for (const json::XlsxExportDiagnostic& note : writer.diagnostics) {
    // Picks the placeholder notes about this sheet that begin with the outside-scope text. The
    // test for a sheet anchor has to precede the call of anchor_identity, whose result is followed
    // without a null check.
    if (note.code != json::XlsxDiagnosticCode::ObjectPlaceholder || !note.anchor ||
        !note.message.starts_with(kOutsideScopeNote) || !std::holds_alternative<json::XlsxAnchorSheet>(*note.anchor) ||
        anchor_identity(*note.anchor)->index != identity.index) {
      continue;
    }
    // Written without a marker, so it adds no entry to the anchors and leaves their numbering
    // alone.
    if (!append_fixed_text(writer, "- " + escape_markdown_text(note.message) + "\n")) return {};
  }
  if (!sheet.tables.empty() || !sheet.hyperlinks.empty() || !sheet.objects.empty()) append_fixed_text(writer, "\n");
  return {};
}

// A sheet the export left out as hidden: the diagnostic that says so, whose
// sheet has no record in the document.
struct ExcludedSheet {
  // Both pointers lead into the document's diagnostics, so the document must outlive the list.
  const json::XlsxSheetIdentity* identity;
  const json::XlsxExportDiagnostic* diagnostic;
};

// Finds sheets that exist but have no record, going by the diagnostics alone. The result is in
// index order, ready to be merged with the exported sheets.
std::vector<ExcludedSheet> excluded_sheets(const json::XlsxStructuredContent& content) {
  std::set<uint32_t> exported;
  for (const json::XlsxExportSheet& sheet : content.sheets) {
    if (const json::XlsxSheetIdentity* identity = anchor_identity(sheet.anchor)) exported.insert(identity->index);
  }
  std::vector<ExcludedSheet> out;
  for (const json::XlsxExportDiagnostic& diagnostic : content.diagnostics) {
    // Either code can also concern a sheet that was exported, for instance one with hidden rows
    // left out; the index test below drops those.
    if (diagnostic.code != json::XlsxDiagnosticCode::HiddenContentExcluded &&
        diagnostic.code != json::XlsxDiagnosticCode::VisibilityUnknown) {
      continue;
    }
    const json::XlsxSheetIdentity* identity = diagnostic.anchor ? anchor_identity(*diagnostic.anchor) : nullptr;
    // The insertion does two jobs: it fails for an exported sheet, and also for the second
    // diagnostic of a left-out one, so the first diagnostic gives the text and no sheet appears
    // twice.
    if (identity == nullptr || !exported.insert(identity->index).second) continue;
    out.push_back(ExcludedSheet{identity, &diagnostic});
  }
  std::stable_sort(out.begin(), out.end(), [](const ExcludedSheet& a, const ExcludedSheet& b) {
    return a.identity->index < b.identity->index;
  });
  return out;
}

// So that the text itself, not only the diagnostics, says a sheet exists and
// why it is not shown.
void render_excluded_sheet(MarkdownWriter& writer, const ExcludedSheet& sheet) {
  const bool unknown = sheet.diagnostic->code == json::XlsxDiagnosticCode::VisibilityUnknown;
  const std::string& message = sheet.diagnostic->message;
  // The code cannot tell hidden from very hidden, so the opening words of the message decide; any
  // message with another opening reads as hidden.
  const json::XlsxSheetVisibility visibility = unknown ? json::XlsxSheetVisibility::Unknown
                                               : message.starts_with(kVeryHiddenSheetExcluded)
                                                   ? json::XlsxSheetVisibility::VeryHidden
                                                   : json::XlsxSheetVisibility::Hidden;
  std::string charts;
  // Takes the message from the charts note to its end, leading space included, so it follows
  // directly on the sentence before it.
  if (const size_t at = message.find(kHiddenSheetChartsNote); !unknown && at != std::string::npos) {
    charts = escape_markdown_text(message.substr(at));
  }
  const std::string text =
      "## " + escape_markdown_text(sheet.identity->name) + std::string(visibility_suffix(visibility)) + "\n\n_" +
      (unknown ? "This sheet's visibility is unknown, so it is not exported"
               : visibility == json::XlsxSheetVisibility::VeryHidden ? "This sheet is very hidden and not exported"
                                                                     : "This sheet is hidden and not exported") +
      "; set includeHiddenSheets to export it." + charts + "_\n\n";
  append_marked_block(writer, *sheet.diagnostic->anchor, text);
}

// The structured export's own stop, in words, at the end of the text.
std::optional<std::string> export_stop_line(const json::XlsxStructuredContent& content) {
  // Searches from the back, so the latest truncation message speaks for the export; the fixed
  // sentence covers a truncated document without such a diagnostic.
  if (!content.truncated) return std::nullopt;
  for (auto it = content.diagnostics.rbegin(); it != content.diagnostics.rend(); ++it) {
    if (it->code == json::XlsxDiagnosticCode::Truncated) return "_" + escape_markdown_text(it->message) + "_\n\n";
  }
  return std::string("_The structured export stopped early; what it left out is not rendered._\n\n");
}

// Where a cut stopped the text, and the sheets (and defined names) it leaves
// out, in words.
struct StopPlace {
  struct Sheet {
    std::string name;  // escaped
    uint64_t charts = 0;
  };
  std::string where;  // " in sheet Data after row 57", or empty
  std::string own_charts;  // "2 charts of sheet Data": those of the cut sheet not listed, or empty
  std::vector<Sheet> sheets;  // the sheets not rendered, in order
  bool names = false;  // the defined names are not rendered

  // What is left out, its sheets cut to `kept` names; empty for nothing.
  // Sheets with charts keep their names first, since a chart is what a
  // reader asks about and cannot find in the grid; the others are counted
  // with the charts among them.
  std::string left_out(size_t kept) const {
    // Holds sheet indexes with the chart-bearing ones first, each group in its old order. It
    // decides which names survive; the list itself still follows the order of the sheets. With A,
    // B (2 charts) and C cut to one name, the result is "sheets B (2 charts) and 2 more".
    std::vector<size_t> order(sheets.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return (sheets[a].charts > 0) > (sheets[b].charts > 0); });
    std::vector<bool> named(sheets.size(), false);
    // `kept` must not exceed the number of sheets, since it indexes `order` directly.
    for (size_t i = 0; i < kept; ++i) named[order[i]] = true;
    std::vector<std::string> items;
    uint64_t more_charts = 0;
    for (size_t i = 0; i < sheets.size(); ++i) {
      if (named[i]) {
        items.push_back(sheets[i].name +
                        (sheets[i].charts > 0 ? " (" + chart_count_text(sheets[i].charts) + ")" : std::string()));
      } else {
        // The charts of unnamed sheets are summed, so that shortening the list does not hide that
        // charts are missing.
        more_charts += sheets[i].charts;
      }
    }
    if (kept < sheets.size()) {
      items.push_back(std::to_string(sheets.size() - kept) + " more" +
                      (more_charts > 0 ? " (" + chart_count_text(more_charts) + ")" : std::string()));
    }
    const std::string list = join_listed(items);
    std::string out = own_charts;
    if (!sheets.empty()) {
      out += (out.empty() ? "" : ", ") + std::string(sheets.size() == 1 ? "sheet " : "sheets ") + list;
    }
    if (names) out += out.empty() ? "the defined names" : ", and the defined names";
    return out;
  }
  // What follows "stopped at its maxBytes limit" in the stop line, within
  // `room` bytes for the whole line: trailing sheet names give way first.
  std::string line(uint64_t room) const {
    constexpr uint64_t kFixed = 43;  // "\n_Markdown stopped at its maxBytes limit._\n"
    // Tries every name first and drops one at a time down to none. Starting one higher and
    // decrementing in the test lets the body run for zero as well without the unsigned counter
    // wrapping.
    for (size_t kept = sheets.size() + 1; kept-- > 0;) {
      const std::string list = left_out(kept);
      std::string text = where + (list.empty() ? std::string() : "; not rendered: " + list);
      if (text.size() + kFixed <= room) return text;
    }
    // When even the bare count is too long, the list is dropped and the place kept; if that does
    // not fit either, the line stands without details.
    return where.size() + kFixed <= room ? where : std::string();
  }
  // The same for the diagnostic, whole.
  std::string sentence() const {
    std::string out;
    if (!where.empty()) out = " It stopped" + where + ".";
    if (const std::string list = left_out(sheets.size()); !list.empty()) out += " Not rendered: " + list + ".";
    return out;
  }
};

// Works out from the writer's progress fields where the text ended and what is left. A started
// sheet counts as reached and is not listed again, though its unlisted charts are; one whose
// heading did not fit is listed with the rest.
StopPlace stop_place(const json::XlsxStructuredContent& content, const MarkdownWriter& writer) {
  StopPlace stop;
  size_t next = 0;  // the first sheet not rendered
  if (writer.in_names) {
    stop.where = " in the defined names";
    next = content.sheets.size();
  } else if (writer.sheet != nullptr) {
    // Pointer arithmetic gives the index, so `writer.sheet` has to point at an element of this
    // very document and not at a copy. Still null means that no sheet was begun, and then all of
    // them are listed.
    next = static_cast<size_t>(writer.sheet - content.sheets.data());
    if (writer.sheet_started) {
      stop.where = " in sheet " + escape_markdown_text(anchor_identity(writer.sheet->anchor)->name);
      if (writer.grid_done) {
        stop.where += " after its grid";
      } else if (writer.last_row) {
        stop.where += " after row " + std::to_string(*writer.last_row);
      }
      ++next;
    }
  }
  auto charts_from = [](const json::XlsxExportSheet& sheet, size_t first) {
    uint64_t charts = 0;
    for (size_t i = first; i < sheet.objects.size(); ++i) {
      charts += sheet.objects[i].kind == json::XlsxObjectKind::Chart;
    }
    return charts;
  };
  // A cut in the defined names comes after the last sheet, so no sheet has charts left over then.
  if (writer.sheet_started && !writer.in_names) {
    if (const uint64_t left = charts_from(*writer.sheet, writer.objects_written); left > 0) {
      stop.own_charts =
          chart_count_text(left) + " of sheet " + escape_markdown_text(anchor_identity(writer.sheet->anchor)->name);
    }
  }
  for (size_t i = next; i < content.sheets.size(); ++i) {
    stop.sheets.push_back(StopPlace::Sheet{escape_markdown_text(anchor_identity(content.sheets[i].anchor)->name),
                                           charts_from(content.sheets[i], 0)});
  }
  // A cut inside the names is already told by `where`, so they are listed as missing just when
  // they were not begun.
  stop.names = !content.defined_names.empty() && !writer.in_names;
  return stop;
}

}  // namespace

std::string chart_count_text(uint64_t charts) {
  return std::to_string(charts) + (charts == 1 ? " chart" : " charts");
}

// The number is the zero-based place of the entry in the writer's anchors, which carries the same
// marker string, so text and list can be matched.
std::string markdown_marker(size_t number) { return "<!-- xlsx-export:" + std::to_string(number) + " -->"; }

// Appends the whole text with its anchor, or neither. Text that fills the limit exactly still
// fits. After the first refusal `stopped` stays set, so a shorter later piece cannot slip in
// behind a gap. The caller has already put the marker into the text, numbered from the same count
// of anchors.
bool append_anchored_text(MarkdownWriter& writer, XlsxAnchor anchor, std::string_view text) {
  if (writer.stopped || writer.text.size() + text.size() > writer.limit) {
    writer.stopped = true;
    return false;
  }
  writer.text += text;
  writer.anchors.push_back(json::MarkdownAnchor{markdown_marker(writer.anchors.size()), std::move(anchor)});
  return true;
}

// Puts the marker on a line of its own, so that a heading in the text still begins a line. The
// marker counts toward the limit along with the block.
bool append_marked_block(MarkdownWriter& writer, XlsxAnchor anchor, std::string_view text) {
  std::string block = markdown_marker(writer.anchors.size());
  block += '\n';
  block += text;
  return append_anchored_text(writer, std::move(anchor), block);
}

// The same limit and lasting stop as for anchored text, for pieces that need no place in the
// anchor list.
bool append_fixed_text(MarkdownWriter& writer, std::string_view text) {
  if (writer.stopped || writer.text.size() + text.size() > writer.limit) {
    writer.stopped = true;
    return false;
  }
  writer.text += text;
  return true;
}

// Diagnostics do not count toward the text limit, so a note can still be added after the text has
// stopped.
void push_markdown_note(MarkdownWriter& writer, std::optional<XlsxAnchor> anchor, std::string message) {
  writer.diagnostics.push_back(json::XlsxExportDiagnostic{json::XlsxDiagnosticCode::MarkdownLossy,
                                                          json::XlsxSeverity::Info, std::move(anchor),
                                                          std::move(message)});
}

// Gives the length in bytes of the control character starting at `i`, or 0 if there is none: one
// byte for ASCII controls, two for U+0080 to U+009F, three for the line and paragraph separators.
// `i` must lie inside the text; a sequence cut off by its end gives 0.
size_t control_character_length(std::string_view text, size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < text.size()) {
    const unsigned char next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
    const unsigned char last = static_cast<unsigned char>(text[i + 2]);
    if (last == 0xA8 || last == 0xA9) return 3;
  }
  return 0;
}

size_t line_break_length(std::string_view text, size_t i) {
  const char c = text[i];
  // A carriage return with its line feed counts as one break of two bytes, so a Windows line end
  // becomes one "<br>" and not two.
  if (c == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
  if (c == '\n') return 1;
  const size_t control = control_character_length(text, i);
  // U+0085, U+2028 and U+2029 end lines too.
  if (control == 3 || (control == 2 && static_cast<unsigned char>(text[i + 1]) == 0x85)) return control;
  return 0;
}

namespace {

// The text with each control character a space (each line break "<br>" with
// `breaks`) and every other byte put through `escape`, which appends it or
// its escaped form.
template <class Escape>
std::string escaped_text(std::string_view text, Escape escape, bool breaks = false) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Must come before the control test, since line breaks are control characters too and would
    // turn into spaces. Without `breaks`, a carriage return and line feed become two spaces.
    if (const size_t line_break = breaks ? line_break_length(text, i) : 0) {
      out += "<br>";
      i += line_break;
      continue;
    }
    if (const size_t control = control_character_length(text, i)) {
      out += ' ';
      i += control;
      continue;
    }
    // Works byte by byte, which leaves UTF-8 whole: both escape functions change ASCII characters
    // alone, and no byte of a longer sequence is ASCII.
    escape(out, text[i++]);
  }
  return out;
}

}  // namespace

namespace {

// Punctuation gets a backslash, so "a|b" becomes "a\|b" and does not split a table cell.
// Ampersands and angle brackets become references, so cell text cannot form a tag or an entity.
void escape_markdown_byte(std::string& out, char c) {
    switch (c) {
      case '!': case '#': case '$': case '(': case ')': case '*': case '[': case '\\': case ']': case '_':
      case '`': case '{': case '|': case '}': case '~':
        out += '\\';
        out += c;
        break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
  }
}

// Escapes both kinds of quote as well, so the result also fits inside a quoted attribute value.
void escape_html_byte(std::string& out, char c) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
  }
}

}  // namespace

std::string escape_markdown_text(std::string_view text) { return escaped_text(text, escape_markdown_byte); }
std::string escape_html_text(std::string_view text) { return escaped_text(text, escape_html_byte); }
std::string escape_markdown_cell_text(std::string_view text) {
  return escaped_text(text, escape_markdown_byte, true);
}
std::string escape_html_cell_text(std::string_view text) { return escaped_text(text, escape_html_byte, true); }

// Accepts a range only if it is spelled as the formatter would write it. The corners are put in
// order and stripped of absolute marks, then formatted and compared, so "B2:A1" fails because it
// comes back as "A1:B2". Callers can thus rely on start not exceeding end.
std::optional<model::CellRange> parse_canonical_a1_range(std::string_view text) {
  Result<model::CellRange, model::AddrError> parsed = model::parse_range(text);
  if (!parsed) return std::nullopt;
  const model::CellRange& r = parsed.value();
  const model::CellRange plain{{std::min(r.start.row, r.end.row), std::min(r.start.col, r.end.col), false, false},
                               {std::max(r.start.row, r.end.row), std::max(r.start.col, r.end.col), false, false}};
  if (model::format_range(plain) != text) return std::nullopt;
  return plain;
}

std::optional<std::pair<uint32_t, uint32_t>> parse_hidden_row_span(std::string_view text) {
  return parse_span(text, parse_canonical_row_number);
}

std::optional<std::pair<uint32_t, uint32_t>> parse_hidden_column_span(std::string_view text) {
  return parse_span(text, parse_canonical_column_letters);
}

// Checks options and document first, then writes excluded and exported sheets in index order, the
// defined names and the closing lines. An error means bad options, an inconsistent document or a
// failed grid; text that outgrows the limit is still a result, with `truncated` set.
Result<json::MarkdownExport, std::string> render_markdown(const json::XlsxStructuredContent& content,
                                                          const json::XlsxMarkdownOptions& options) {
  Result<json::ResolvedMarkdownOptions, json::ExportRefusal> resolved = json::validate_markdown_options(options);
  if (!resolved) return unexpected(resolved.error().message);
  if (std::optional<std::string> message = check_content(content)) return unexpected(std::move(*message));

  MarkdownWriter writer;
  // Starts from a copy of the document's own diagnostics, so the result carries them ahead of the
  // notes added here.
  writer.diagnostics = content.diagnostics;
  // A cut of the structured export is the only word on the sheets it left
  // out, so its line keeps room even when the Markdown is cut too; a line
  // longer than a quarter of the text (only a document written by hand
  // has one) is given up instead.
  const uint64_t max_bytes = resolved.value().max_bytes;
  std::optional<std::string> export_stop = export_stop_line(content);
  if (export_stop && export_stop->size() > max_bytes / 4) export_stop.reset();
  // The limit for ordinary text, below the real maximum so that the closing lines have room. With
  // 100000 bytes and no export stop it is 99488. The subtraction is unsigned, so the maximum must
  // be larger than what is held back.
  writer.limit = max_bytes - kMarkdownReserve - (export_stop ? export_stop->size() : 0);
  writer.truncated = content.truncated;
  // Set once, outside the loop, and passed on by reference, so the sheets draw on one allowance.
  uint64_t remaining_cells = resolved.value().max_cells;

  // Scans all cells beforehand, so each note appears at most once for the whole document however
  // many cells call for it.
  bool typed = false;
  bool controls = false;
  for (const json::XlsxExportSheet& sheet : content.sheets) {
    for (const json::XlsxExportCell& cell : sheet.cells) {
      typed = typed || cell.formula || !std::holds_alternative<json::XlsxValueText>(cell.value);
      controls = controls || has_control_character(cell.display_text);
    }
  }
  if (typed) {
    push_markdown_note(writer, std::nullopt,
                       "Markdown shows each cell's display text; formulas, typed values and number formats stay in "
                       "the structured export.");
  }
  if (controls) {
    push_markdown_note(writer, std::nullopt,
                       "Control characters inside cell text are shown as spaces; line breaks are shown as <br>.");
  }
  const std::vector<ExcludedSheet> excluded = excluded_sheets(content);
  size_t next_excluded = 0;
  for (const json::XlsxExportSheet& sheet : content.sheets) {
    const uint32_t index = anchor_identity(sheet.anchor)->index;
    // Merges two lists that are both in index order: left-out sheets with a lower index go before
    // this one, and those after the last exported sheet follow once the loop is done.
    while (!writer.stopped && next_excluded < excluded.size() && excluded[next_excluded].identity->index < index) {
      render_excluded_sheet(writer, excluded[next_excluded++]);
    }
    if (writer.stopped) break;
    CMX_TRY(render_sheet_markdown(writer, sheet, content.included.hidden_rows,
                                              content.included.hidden_columns, resolved.value().max_rows,
                                              resolved.value().max_columns, remaining_cells,
                                              content.freshness == json::XlsxFreshness::Placeholders));
  }
  while (!writer.stopped && next_excluded < excluded.size()) render_excluded_sheet(writer, excluded[next_excluded++]);
  if (!content.defined_names.empty() && !writer.stopped) {
    // Set before the heading is tried, so that a cut at the heading itself is already reported as
    // being in the defined names.
    writer.in_names = true;
    if (append_fixed_text(writer, "## Defined names\n\n")) {
      for (const json::XlsxExportDefinedName& name : content.defined_names) {
        std::string line = "- " + markdown_marker(writer.anchors.size()) + " " + escape_markdown_text(name.name);
        if (name.local_sheet) line += " (" + escape_markdown_text(name.local_sheet->name) + ")";
        if (name.hidden) line += " (hidden)";
        line += ": " + escape_markdown_text(name.formula) + "\n";
        if (!append_anchored_text(writer, name.anchor, line)) break;
      }
    }
  }
  // Built anew because `export_stop` may have been given up as too long to reserve room for; it is
  // still tried here under the ordinary limit. This append can itself stop the writer, so it has
  // to precede the test below.
  if (const std::optional<std::string> line = export_stop_line(content); line && !writer.stopped) {
    append_fixed_text(writer, *line);
  }
  if (writer.stopped) {
    writer.truncated = true;
    const StopPlace stop = stop_place(content, writer);
    // Counts the text plus the export's line and the line break before it. Capping it at the
    // maximum keeps the room from wrapping below zero. With 100000 bytes, 99400 of them used and
    // no export line, the stop line may take 600.
    const uint64_t used = writer.text.size() + (export_stop ? export_stop->size() + 1 : 0);
    // Added directly, since the append functions refuse all text once the writer has stopped;
    // these lines use the bytes held back from the limit.
    writer.text += "\n_Markdown stopped at its maxBytes limit" +
                   stop.line(max_bytes - std::min<uint64_t>(used, max_bytes)) + "._\n";
    if (export_stop) writer.text += "\n" + *export_stop;
    // The diagnostic lies outside the byte limit, so it names every sheet left out even where the
    // line in the text had to shorten its list.
    writer.diagnostics.push_back(json::XlsxExportDiagnostic{
        json::XlsxDiagnosticCode::Truncated, json::XlsxSeverity::Warning, std::nullopt,
        "Markdown stopped at its maxBytes limit; later content is not rendered." + stop.sentence()});
  }
  return json::MarkdownExport{std::move(writer.text), std::move(writer.anchors), std::move(writer.diagnostics),
                              writer.truncated};
}

}  // namespace cmx::exports
