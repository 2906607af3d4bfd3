// The style edits PatchStyle, SetNumberFormat and SetCellFormats: formats derived, interned, then written.
#include "ops/style_edits.h"

#include <tuple>
#include <utility>
#include <vector>

#include "base/hash_tables.h"
#include "base/unicode.h"
#include "model/number_format.h"
#include "model/style_equality.h"
#include "model/style_interning.h"
#include "model/style_words.h"
#include "ops/format_patterns.h"
#include "ops/formatting.h"

namespace cmx::ops {

namespace {

using model::CellFormat;
using model::CellKey;
using model::SheetCell;

OpsError from_intern_error(model::InternError error) {
  switch (error) {
    case model::InternError::NumFmtTableFull:
      return OpsError::of(OpsErrorKind::NumFmtTableFull);
    case model::InternError::StyleTableFull:
      return OpsError::of(OpsErrorKind::StyleTableFull);
  }
  // A value outside the two enumerators is reported as a full style table, so the function returns
  // an error on every path.
  return OpsError::of(OpsErrorKind::StyleTableFull);
}

// True only when nothing at all is set: an explicit font name or size counts as formatting,
// whatever it says. intern_cell_format relies on this to give such a format no index, so a missed
// field here would silently drop that formatting from cells.
bool is_default_format(const CellFormat& format) {
  const model::Font& font = format.font;
  const model::Border& border = format.border;
  return !font.name && !font.size_pt && !font.color && !font.bold && !font.italic && font.underline == model::Underline::None &&
         !font.strike && std::holds_alternative<model::NoFill>(format.fill) && !border.left && !border.right &&
         !border.top && !border.bottom && format.number_format == model::NumberFormat(model::BuiltinNumFmt{0}) &&
         format.alignment == model::Alignment{};
}

// A font name or number format that no saved part could hold would make
// every later save fail, so the edit that brings one in is refused.
Result<void, OpsError> check_savable_texts(const CellFormat& format) {
  // Runs on the derived format before it is interned. Built-in number formats carry no text of
  // their own, so only custom patterns are looked at.
  if (format.font.name) {
    if (const std::optional<char32_t> cp = unicode::first_unsavable_character(*format.font.name)) {
      return unexpected(OpsError::invalid_style("font family " + unicode::unsavable_character_text(*cp)));
    }
  }
  if (const auto* custom = std::get_if<model::CustomPattern>(&format.number_format)) {
    if (const std::optional<char32_t> cp = unicode::first_unsavable_character(custom->pattern)) {
      return unexpected(OpsError::invalid_style("number format " + unicode::unsavable_character_text(*cp)));
    }
  }
  return {};
}

// Where a position lies in its range; border presets pick edges by it.
struct Position {
  // Row and column are places on the sheet, while the flags are relative to the range. In a range
  // of one cell all four flags are true.
  uint32_t row = 0;
  uint32_t col = 0;
  bool first_row = false;
  bool last_row = false;
  bool first_col = false;
  bool last_col = false;
};

// Visits every position of `range` row-major with the record stored there,
// if any; one map search per row.
template <typename Visit>
void walk_range(model::CellMap& cells, const model::CellRange& range, Visit visit) {
  // Both ends are inclusive and the loops stop after visiting the last position instead of testing
  // beforehand. The range must therefore not be reversed, which style_frame checks before it
  // walks.
  for (uint32_t row = range.start.row;; ++row) {
    auto it = cells.lower_bound(CellKey{row, range.start.col});
    for (uint32_t col = range.start.col;; ++col) {
      SheetCell* record = nullptr;
      // The iterator rests on the first record at or after the current position and advances only
      // on a match, so gaps between stored cells yield null without another search.
      if (it != cells.end() && it->first == CellKey{row, col}) {
        record = &it->second;
        ++it;
      }
      visit(Position{row, col, row == range.start.row, row == range.end.row, col == range.start.col,
                     col == range.end.col},
            record);
      if (col == range.end.col) break;
    }
    if (row == range.end.row) break;
  }
}

// The format a cell without a style shows in the file: a stored cell the
// workbook's normal format (the file gives a cell without an index the first
// one, whatever its row or column says); a place without a cell its row's,
// else its column's, else the normal format. A patch to such a cell starts
// from it, so that making it bold keeps its typeface, size and colour.
std::optional<uint32_t> plain_cell_style(const model::StyleSheet& styles, const model::SheetModel& sheet,
                                         const SheetCell* record, uint32_t row, uint32_t col) {
  // A stored record that is_empty_record accepts is treated like a missing cell and takes its
  // row's or column's style. Any other record skips the lines and goes on to the first format.
  if (record == nullptr || model::is_empty_record(*record)) {
    if (const std::optional<uint32_t> line = model::line_style(sheet, row, col)) return line;
  }
  if (!styles.first_format_is_plain) return std::nullopt;
  return 0;
}

// Whether a kind derives the new format from the cell's current one.
enum class Derivation : uint8_t { FromCurrent, Whole };

// The frame shared by the three kinds. `classify` names the positions that
// derive alike (the derivation sees nothing else of a position), so each
// pair of current style and class is derived and interned once.
template <typename Classify, typename Derive>
Result<InverseList, OpsError> style_frame(model::WorkbookModel& model, SheetId sheet_id,
                                          const model::CellRange& range, Derivation kind, Classify classify,
                                          Derive derive) {
  // The work takes two walks over the same range. The first derives and interns the needed formats
  // without touching a cell, and the second writes them. A failure can therefore arise only while
  // the cells are still as they were, and undoing the style tables is enough.
  if (sheet_id >= model.sheets.size()) return unexpected(OpsError::sheet_not_found(sheet_id));
  model::StyleSheet& styles = model.styles;
  model::SheetModel& sheet = model.sheets[sheet_id];
  // Measured before anything is interned, so a failure halfway can cut the style tables back to
  // this length.
  const model::StyleTableLengths mark = model::style_table_lengths(styles);
  if (range.end.row < range.start.row || range.end.col < range.start.col) return InverseList{};
  // Both ends are inclusive, hence the added ones, and the product is taken in 64 bits so that a
  // large range cannot wrap to a small area.
  const uint64_t area =
      (uint64_t{range.end.row} - range.start.row + 1) * (uint64_t{range.end.col} - range.start.col + 1);
  // The walk visits each position, stored or not, so the limit bounds the work even on an empty
  // sheet.
  if (area > kMaxStyleArea) return unexpected(OpsError::invalid_style("style range is too large"));

  // A cell without a style is keyed by the style it starts from, which its
  // row or column decides.
  using StageKey = std::tuple<std::optional<uint32_t>, std::optional<uint32_t>, uint64_t>;
  // Maps a key to the style the cell will get, where an empty value means no style.
  cmx::FlatHashMap<StageKey, std::optional<uint32_t>> staged;
  std::optional<OpsError> failure;
  auto stage_key = [&](const Position& at, const SheetCell* record) {
    // The key holds both the cell's own style and the one it starts from, because equal starts can
    // end differently. A cell with style 5 and an unstyled cell in a row of style 5 start alike,
    // but an unchanged result leaves the second without a style.
    const std::optional<uint32_t> current = record ? record->style : std::nullopt;
    std::optional<uint32_t> start = current;
    // With Derivation::Whole the current look plays no part, so row and column styles are not
    // consulted and unstyled cells with the same class share one key.
    if (!current && kind == Derivation::FromCurrent) start = plain_cell_style(styles, sheet, record, at.row, at.col);
    return StageKey{current, start, classify(at)};
  };
  walk_range(sheet.cells, range, [&](const Position& at, const SheetCell* record) {
    // walk_range has no way to stop early, so after the first failure the remaining visits do
    // nothing and that first error is the one returned.
    if (failure) return;
    const StageKey key = stage_key(at, record);
    // A thousand cells with the same current style, start and class cost one derivation and one
    // interning.
    if (staged.contains(key)) return;
    const auto& [current, start, place] = key;
    const CellFormat start_format = model::resolve_cell_format(styles, start);
    Result<CellFormat, OpsError> derived = derive(start_format, at);
    if (!derived.has_value()) {
      failure = derived.error();
      return;
    }
    if (Result<void, OpsError> savable = check_savable_texts(derived.value()); !savable.has_value()) {
      failure = savable.error();
      return;
    }
    // A patch that leaves a plain cell as it looked leaves it plain.
    if (!current && model::cell_format_eq(derived.value(), start_format)) {
      staged.emplace(key, std::nullopt);
      return;
    }
    Result<std::optional<uint32_t>, OpsError> interned = intern_cell_format(styles, derived.value());
    if (!interned.has_value()) {
      failure = interned.error();
      return;
    }
    staged.emplace(key, interned.value());
  });
  if (failure) {
    // Formats interned for earlier keys are removed again, since no cell has been given their
    // indexes yet.
    model::rollback_stylesheet(styles, mark);
    return unexpected(*failure);
  }

  // Stored records change in place; new and emptied ones wait for the walk
  // to end, since inserting or erasing would move the walk's iterators.
  InverseList inverse;
  std::vector<std::pair<CellKey, uint32_t>> inserts;
  std::vector<CellKey> erases;
  walk_range(sheet.cells, range, [&](const Position& at, SheetCell* record) {
    const std::optional<uint32_t> current = record ? record->style : std::nullopt;
    // The key was staged by the first walk over the same positions, and a record changes only
    // after its own key has been looked up.
    const std::optional<uint32_t> style = staged.at(stage_key(at, record));
    // A cell whose style does not change gets no undo step.
    if (current == style) return;
    const CellAddress address{sheet_id, {at.row, at.col, false, false}};
    // Without a record the current style is empty, so a style that differs from it holds a value
    // and can be dereferenced below. Undoing the new cell means writing an empty one over it.
    if (!record) {
      inverse.push_back(SetCell{SheetCell{}, address});
      inserts.emplace_back(CellKey{at.row, at.col}, *style);
      return;
    }
    // The whole record is copied before the style is replaced, so the undo step holds the old
    // style along with the cell's content.
    inverse.push_back(SetCell{*record, address});
    record->style = style;
    // A record that held nothing but its style becomes empty when the style goes, and is erased so
    // that no blank records stay in the map.
    if (model::is_empty_record(*record)) erases.push_back(CellKey{at.row, at.col});
  });
  for (const CellKey& key : erases) sheet.cells.erase(key);
  for (const auto& [key, style] : inserts) {
    sheet.cells.insert_or_assign(key, SheetCell{model::CellValue{}, std::nullopt, style});
  }
  return inverse;
}

// The colour texts of a patch, parsed once; the checks depend only on the
// patch, in the order the derivation meets them.
struct CheckedPatch {
  std::optional<std::string> text_color;
  std::optional<std::string> fill_color;
  std::optional<std::string> border_color;
};

// The first refusal is returned, in the order font family, font size, text colour, fill colour,
// border colour. Nothing in the workbook has changed by then.
Result<CheckedPatch, OpsError> check_patch(const StylePatch& patch) {
  CheckedPatch out;
  if (patch.font_family) {
    if (std::optional<std::string> refusal = font_family_refusal(*patch.font_family)) {
      return unexpected(OpsError::invalid_style(std::move(*refusal)));
    }
  }
  if (patch.font_size) {
    if (std::optional<std::string> refusal = font_size_refusal(*patch.font_size)) {
      return unexpected(OpsError::invalid_style(std::move(*refusal)));
    }
  }
  // Each pair joins a colour text of the patch with the field that receives its parsed form, so
  // both go through the same parsing. An absent text leaves its field empty, which patch_format
  // reads as no change.
  for (auto [text, parsed] : {std::pair{&patch.text_color, &out.text_color}, std::pair{&patch.fill_color, &out.fill_color}}) {
    if (!*text) continue;
    CMX_ASSIGN_OR_RETURN(*parsed, parse_hex_color(**text));
  }
  if (patch.border && patch.border->color) {
    CMX_ASSIGN_OR_RETURN(out.border_color, parse_hex_color(*patch.border->color));
  }
  return out;
}

void clear_field(CellFormat& format, StylePatchField field) {
  switch (field) {
    case StylePatchField::Bold: format.font.bold = false; break;
    case StylePatchField::Italic: format.font.italic = false; break;
    case StylePatchField::Strikethrough: format.font.strike = false; break;
    case StylePatchField::FontFamily: format.font.name.reset(); break;
    case StylePatchField::FontSize: format.font.size_pt.reset(); break;
    case StylePatchField::TextColor: format.font.color.reset(); break;
    case StylePatchField::FillColor: format.fill = model::NoFill{}; break;
    case StylePatchField::Borders: format.border = model::Border{}; break;
    case StylePatchField::HorizontalAlignment: format.alignment.h.reset(); break;
    case StylePatchField::VerticalAlignment: format.alignment.v.reset(); break;
    case StylePatchField::TextWrapping:
      // Both flags are reset because the wrapping choice in patch_format is stored in the two of
      // them together.
      format.alignment.wrap_text = false;
      format.alignment.shrink_to_fit = false;
      break;
    case StylePatchField::Underline: format.font.underline = model::Underline::None; break;
  }
}

// The enumerator is used as an index, so the order of BorderLine and of kLineStyles must agree,
// and a new line kind needs an entry at the same place.
model::BorderStyle border_style(BorderLine line) { return model::kLineStyles[static_cast<size_t>(line)]; }

struct EdgeChoice {
  bool top = false;
  bool bottom = false;
  bool left = false;
  bool right = false;
};

// The results are listed as top, bottom, left, right. For Inner on a range of two by two, the
// top-left cell gets its bottom and right edges, and its neighbours draw the same lines from their
// side. On a single cell Inner picks nothing and Outer picks all four.
EdgeChoice preset_edges(BorderPreset preset, const Position& at) {
  switch (preset) {
    case BorderPreset::All: return {true, true, true, true};
    case BorderPreset::Inner: return {!at.first_row, !at.last_row, !at.first_col, !at.last_col};
    case BorderPreset::Horizontal: return {!at.first_row, !at.last_row, false, false};
    case BorderPreset::Vertical: return {false, false, !at.first_col, !at.last_col};
    case BorderPreset::Outer: return {at.first_row, at.last_row, at.first_col, at.last_col};
    case BorderPreset::Left: return {false, false, at.first_col, false};
    case BorderPreset::Top: return {at.first_row, false, false, false};
    case BorderPreset::Right: return {false, false, false, at.last_col};
    case BorderPreset::Bottom: return {false, at.last_row, false, false};
    case BorderPreset::None: return {};
  }
  return {};
}

void patch_border(model::Border& border, const BorderPatch& patch, const std::optional<std::string>& color,
                  const Position& at) {
  auto rgb = [&]() -> std::optional<model::Color> {
    if (!color) return std::nullopt;
    return model::Color(model::RgbColor{*color});
  };
  // Without a preset the patch changes only edges that already exist. A missing style or colour
  // leaves that part of the edge as it was, and no new edge appears.
  if (!patch.preset) {
    for (std::optional<model::BorderEdge>* edge : {&border.left, &border.right, &border.top, &border.bottom}) {
      if (!*edge) continue;
      if (patch.style) (*edge)->style = border_style(*patch.style);
      if (color) (*edge)->color = rgb();
    }
    return;
  }
  // None clears the border whatever style or colour the patch gives.
  if (*patch.preset == BorderPreset::None) {
    border = model::Border{};
    return;
  }
  const EdgeChoice chosen = preset_edges(*patch.preset, at);
  // A preset builds its edge afresh: the line is thin when no style is given, and without a colour
  // in the patch the old colour of the edge is not kept. Edges the preset does not choose stay as
  // they are.
  const model::BorderEdge edge{patch.style ? border_style(*patch.style) : model::BorderStyle::Thin, rgb()};
  if (chosen.top) border.top = edge;
  if (chosen.bottom) border.bottom = edge;
  if (chosen.left) border.left = edge;
  if (chosen.right) border.right = edge;
}

CellFormat patch_format(CellFormat format, const StylePatch& patch, const CheckedPatch& checked, const Position& at) {
  // Fields are cleared before the new values are written, so a patch that both clears and sets a
  // field ends with the set value. Clearing Borders together with a preset likewise leaves only
  // the preset's edges.
  for (StylePatchField field : patch.clear) clear_field(format, field);
  if (patch.bold) format.font.bold = *patch.bold;
  if (patch.italic) format.font.italic = *patch.italic;
  if (patch.strikethrough) format.font.strike = *patch.strikethrough;
  if (patch.underline) format.font.underline = *patch.underline;
  if (patch.font_family) format.font.name = *patch.font_family;
  if (patch.font_size) format.font.size_pt = *patch.font_size;
  if (checked.text_color) format.font.color = model::RgbColor{*checked.text_color};
  if (checked.fill_color) format.fill = model::SolidFill{model::RgbColor{*checked.fill_color}};
  if (patch.horizontal_alignment) {
    // Indexed by enumerator, so the table must keep the order of the patch's alignment values. The
    // vertical table below has the same rule.
    format.alignment.h = model::kHorizontalAlignments[static_cast<size_t>(*patch.horizontal_alignment)];
  }
  if (patch.vertical_alignment) {
    format.alignment.v = model::kVerticalAlignments[static_cast<size_t>(*patch.vertical_alignment)];
  }
  if (patch.text_wrapping) {
    // The two flags are written together so that they cannot both be set: Wrap gives true and
    // false, Clip gives false and true, and another choice clears both.
    format.alignment.wrap_text = *patch.text_wrapping == TextWrapping::Wrap;
    format.alignment.shrink_to_fit = *patch.text_wrapping == TextWrapping::Clip;
  }
  if (patch.border) patch_border(format.border, *patch.border, checked.border_color, at);
  return format;
}

}  // namespace

Result<std::optional<uint32_t>, OpsError> intern_cell_format(model::StyleSheet& styles,
                                                             const model::CellFormat& format) {
  // The default format gets no index and adds nothing to the style tables, so the caller stores
  // the cell without a style.
  if (is_default_format(format)) return std::optional<uint32_t>();
  Result<uint32_t, model::InternError> index =
      std::holds_alternative<model::BuiltinNumFmt>(format.number_format)
          ? model::intern_format_builtin_numfmt(styles, format, std::get<model::BuiltinNumFmt>(format.number_format).id)
          : model::intern_format_custom_numfmt(styles, format,
                                               std::get<model::CustomPattern>(format.number_format).pattern);
  if (!index.has_value()) return unexpected(from_intern_error(index.error()));
  return std::optional<uint32_t>(index.value());
}

Result<InverseList, OpsError> apply_patch_style(model::WorkbookModel& model, const PatchStyle& step) {
  const model::CellRange& range = step.range;
  // style_frame repeats these two checks, but here they come before check_patch. An unknown sheet
  // is thus reported ahead of a bad patch, and a reversed range succeeds with nothing to undo.
  if (step.sheet >= model.sheets.size()) return unexpected(OpsError::sheet_not_found(step.sheet));
  if (range.end.row < range.start.row || range.end.col < range.start.col) return InverseList{};
  CMX_ASSIGN_OR_RETURN(const CheckedPatch checked, check_patch(step.patch));
  // Only a border preset tells positions apart: by first and last row and column.
  const bool by_place = step.patch->border && step.patch->border->preset;
  auto classify = [by_place](const Position& at) -> uint64_t {
    if (!by_place) return 0;
    // Each flag has its own bit: the top-left cell of a larger range gives 1 + 4 = 5, an interior
    // cell 0, and a single-cell range 15. A range of at least three by three has nine classes, so
    // a uniform style is derived nine times however large the range is.
    return (at.first_row ? 1u : 0u) | (at.last_row ? 2u : 0u) | (at.first_col ? 4u : 0u) | (at.last_col ? 8u : 0u);
  };
  return style_frame(model, step.sheet, range, Derivation::FromCurrent, classify,
                     [&](const CellFormat& current, const Position& at) -> Result<CellFormat, OpsError> {
                       return patch_format(current, step.patch, checked, at);
                     });
}

Result<InverseList, OpsError> apply_set_number_format(model::WorkbookModel& model, const SetNumberFormat& step) {
  // The pattern is checked once up front, before the sheet and the range are looked at.
  if (step.mutation->kind == NumberFormatMutationKind::Custom) {
    if (std::optional<std::string> refusal = number_format_refusal(model::CustomPattern{step.mutation->pattern})) {
      return unexpected(OpsError::invalid_style(std::move(*refusal)));
    }
  }
  return style_frame(
      model, step.sheet, step.range, Derivation::FromCurrent, [](const Position&) -> uint64_t { return 0; },
      [&](const CellFormat& current, const Position&) -> Result<CellFormat, OpsError> {
        CellFormat out = current;
        out.number_format = number_format_for_mutation(step.mutation, current.number_format);
        return out;
      });
}

Result<InverseList, OpsError> apply_set_cell_formats(model::WorkbookModel& model, const SetCellFormats& step) {
  // Zero rows or columns must be refused because both are used as divisors in grid_index. The
  // product is compared in 64 bits so that large dimensions cannot wrap to a matching size.
  if (step.rows == 0 || step.columns == 0 || uint64_t{step.rows} * step.columns != step.formats.size()) {
    return unexpected(OpsError::invalid_style("captured format dimensions do not match its cells"));
  }
  // The grid tiles from the range's top-left corner.
  auto grid_index = [&](const Position& at) -> uint64_t {
    // Yields the row-major index into `formats`. With a grid of 2 rows by 3 columns and a range
    // starting at row 10, column 4, the position at row 13, column 8 gives (3 % 2) * 3 + 4 % 3 =
    // 4.
    return uint64_t{(at.row - step.range.start.row) % step.rows} * step.columns +
           (at.col - step.range.start.col) % step.columns;
  };
  // The grid index doubles as the class, so positions that repeat the same tile and have the same
  // current style share one interned format.
  return style_frame(model, step.sheet, step.range, Derivation::Whole, grid_index,
                     [&](const CellFormat&, const Position& at) -> Result<CellFormat, OpsError> {
                       return step.formats[grid_index(at)];
                     });
}

std::optional<std::string> font_family_refusal(std::string_view family) {
  // A name made of white space alone counts as empty.
  if (model::trim_unicode_white_space(family).empty()) return std::string("font family must not be empty");
  // The limit counts Unicode characters rather than bytes, so accented or Asian names are not cut
  // short by their longer encoding.
  if (unicode::count_scalars(family) > kMaxFontFamilyChars) {
    return "font family exceeds the limit of " + std::to_string(kMaxFontFamilyChars) + " characters";
  }
  return std::nullopt;
}

std::optional<std::string> font_size_refusal(double size) {
  // Written as a test for what is accepted, so that NaN, which fails both comparisons, is refused
  // too. The limits 1 and 400 themselves are allowed.
  if (size >= 1 && size <= 400) return std::nullopt;
  return std::string("font size must be between 1 and 400");
}

std::optional<std::string> number_format_refusal(const model::NumberFormat& format) {
  // Custom patterns are judged by check_format_pattern, whose error becomes the message. A
  // built-in id passes when builtin_format_code knows a code for it.
  if (const auto* custom = std::get_if<model::CustomPattern>(&format)) {
    auto checked = check_format_pattern(custom->pattern);
    if (!checked) return ops_error_message(checked.error());
    return std::nullopt;
  }
  const uint16_t id = std::get<model::BuiltinNumFmt>(format).id;
  if (model::builtin_format_code(id)) return std::nullopt;
  return "number format id " + std::to_string(id) + " is not a built-in format";
}

}  // namespace cmx::ops
