// Resolving a cell's style index through the style tables into a self-contained CellFormat.
#include "model/styles.h"

namespace cmx::model {

bool color_eq(const Color& a, const Color& b) {
  // Past this check both sides hold the same alternative, so no std::get on b below can throw.
  if (a.index() != b.index()) return false;
  if (auto* rgb = std::get_if<RgbColor>(&a)) return rgb->text == std::get<RgbColor>(b).text;
  if (auto* theme = std::get_if<ThemeColor>(&a)) {
    const auto& other = std::get<ThemeColor>(b);
    return theme->idx == other.idx && theme->tint == other.tint;
  }
  if (auto* indexed = std::get_if<IndexedColor>(&a)) {
    return indexed->index == std::get<IndexedColor>(b).index;
  }
  return true;  // both Auto
}

std::optional<size_t> fill_pattern_index(std::string_view type) {
  for (size_t i = 0; i < std::size(kFillPatternTypes); ++i) {
    if (kFillPatternTypes[i] == type) return i;
  }
  return std::nullopt;
}

// The array starts with dk1, while ThemeColor numbers lt1 as 0: idx 0 means colors[1] here, not
// colors[0].
WorkbookTheme default_theme_colors() {
  return WorkbookTheme{{"#000000", "#ffffff", "#44546a", "#e7e6e6", "#4472c4", "#ed7d31",
                        "#a5a5a5", "#ffc000", "#5b9bd5", "#70ad47", "#0563c1", "#954f72"}};
}

namespace {

// Returns a copy, so the resolved format holds no reference into the tables. With three records,
// position 3 already gives T{}.
template <typename T>
T record_at(const std::vector<T>& table, std::optional<uint32_t> position) {
  if (position && *position < table.size()) return table[*position];
  return T{};
}

NumberFormat resolve_number_format(const StyleSheet& styles, std::optional<uint16_t> id) {
  if (!id) return BuiltinNumFmt{0};
  if (*id < kFirstCustomNumFmtId) return BuiltinNumFmt{*id};
  // When an id appears twice the first entry wins, the same entry that first_by_id records.
  for (const CustomNumFmt& entry : styles.num_fmts) {
    if (entry.id == *id) return CustomPattern{entry.code};
  }
  // A custom id without an entry keeps its number, so BuiltinNumFmt can carry an id of 164 or
  // more.
  return BuiltinNumFmt{*id};
}

}  // namespace

CellFormat resolve_cell_format(const StyleSheet& styles, std::optional<uint32_t> style) {
  if (!style || *style >= styles.cell_xfs.size()) return CellFormat{};
  const CellXf& xf = styles.cell_xfs[*style];
  CellFormat out;
  out.font = record_at(styles.fonts, xf.font);
  out.fill = record_at(styles.fills, xf.fill);
  out.border = record_at(styles.borders, xf.border);
  out.number_format = resolve_number_format(styles, xf.num_fmt_id);
  // An absent alignment and a stored default one resolve alike, though CellXf's equality tells
  // them apart.
  out.alignment = xf.alignment.value_or(Alignment{});
  return out;
}

}  // namespace cmx::model
