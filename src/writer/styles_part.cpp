// Writing a whole styles part from the model's style tables: number formats, fonts, fills, borders and cell formats.
#include <array>

#include "writer/parts.h"

namespace cmx::writer {

namespace {

// Turns the model's style tables into styles markup, either as a whole part or as single tables
// and records that the rewriting of a source part reuses. Most tables go through write_collection,
// which leaves out an empty table and otherwise writes the count and the entries in vector order.
// That order matters, since cell formats name fonts, fills and borders by position. The seeded
// variants put fixed default records in place of certain entries without changing the count or the
// positions.
std::string_view border_style_text(model::BorderStyle style) {
  return model::kBorderStyleNames[static_cast<size_t>(style)];
}

// The enumerator's value indexes the array unchecked, so the texts must stay in the enum's order,
// and a new enumerator needs its text here.
std::string_view horizontal_text(model::HorizontalAlignment h) {
  static constexpr std::array<std::string_view, 8> kTexts = {
      "general", "left", "center", "right", "fill", "justify", "centerContinuous", "distributed"};
  return kTexts[static_cast<size_t>(h)];
}

std::string_view vertical_text(model::VerticalAlignment v) {
  static constexpr std::array<std::string_view, 5> kTexts = {"top", "center", "bottom", "justify",
                                                             "distributed"};
  return kTexts[static_cast<size_t>(v)];
}

template <typename T, typename Write>
void write_collection(XmlPartWriter& writer, std::string_view name, const std::vector<T>& items,
                      Write write_one) {
  // An empty table writes no element at all, so callers need no check of their own.
  if (items.empty()) return;
  writer.open(name);
  writer.attribute_u64("count", items.size());
  writer.close();
  for (const T& item : items) write_one(writer, item);
  writer.end_tag(name);
}

}  // namespace

// Each entry carries its own id, so unlike fonts or fills these are not found by position.
void write_num_fmts(XmlPartWriter& writer, const std::vector<model::CustomNumFmt>& formats) {
  write_collection(writer, "numFmts", formats, [](XmlPartWriter& w, const model::CustomNumFmt& fmt) {
    w.open("numFmt");
    w.attribute_u64("numFmtId", fmt.id);
    w.attribute("formatCode", fmt.code);
    w.close_empty();
  });
}

namespace {

// Writes the children only, so that write_default_font can append its own after the name. Unset
// options leave no element behind.
void write_font_children(XmlPartWriter& writer, const model::Font& font) {
  if (font.bold) writer.empty_tag("b");
  if (font.italic) writer.empty_tag("i");
  // A bare <u/> is the single line, as most writers put it.
  if (font.underline == model::Underline::Single) {
    writer.empty_tag("u");
  } else if (font.underline != model::Underline::None) {
    writer.open("u");
    // None and Single are dealt with above, so only the other underline kinds are looked up by
    // their enum value.
    writer.attribute("val", model::kUnderlineNames[static_cast<size_t>(font.underline)]);
    writer.close_empty();
  }
  if (font.strike) writer.empty_tag("strike");
  if (font.size_pt) {
    writer.open("sz");
    writer.attribute_number("val", *font.size_pt);
    writer.close_empty();
  }
  if (font.color) write_color_element(writer, "color", *font.color);
  if (font.name) writer.empty_tag("name", {{"val", *font.name}});
}

}  // namespace

// The separate end tag is needed even for a font without children: the styles rewrite inserts
// typeface children before the last "</" of this text.
void write_font(XmlPartWriter& writer, const model::Font& font) {
  writer.start_tag("font");
  write_font_children(writer, font);
  writer.end_tag("font");
}

// The family and scheme are fixed values rather than model data; the minor scheme ties the font to
// the theme's body font.
void write_default_font(XmlPartWriter& writer, const model::Font& font) {
  writer.start_tag("font");
  write_font_children(writer, font);
  writer.empty_tag("family", {{"val", "2"}});
  writer.empty_tag("scheme", {{"val", "minor"}});
  writer.end_tag("font");
}

void write_default_second_fill(XmlPartWriter& writer) {
  writer.start_tag("fill");
  writer.empty_tag("patternFill", {{"patternType", "gray125"}});
  writer.end_tag("fill");
}

// The single base record that the "Normal" cell style points to through xfId 0. Its own ids refer
// to entry 0 of the fonts, fills and borders.
void write_normal_style_formats(XmlPartWriter& writer) {
  writer.start_tag("cellStyleXfs", {{"count", "1"}});
  writer.empty_tag("xf", {{"numFmtId", "0"}, {"fontId", "0"}, {"fillId", "0"}, {"borderId", "0"}});
  writer.end_tag("cellStyleXfs");
}

void write_normal_cell_styles(XmlPartWriter& writer) {
  writer.start_tag("cellStyles", {{"count", "1"}});
  writer.empty_tag("cellStyle", {{"name", "Normal"}, {"xfId", "0"}, {"builtinId", "0"}});
  writer.end_tag("cellStyles");
}

// The counter is captured by reference and follows the entries in order. With three seeded fonts,
// index 0 gets the default markup while 1 and 2 go through write_font.
void write_seeded_fonts(XmlPartWriter& writer, const std::vector<model::Font>& fonts, bool seeded) {
  size_t index = 0;
  write_collection(writer, "fonts", fonts, [&](XmlPartWriter& w, const model::Font& font) {
    if (index++ == 0 && seeded) return write_default_font(w, font);
    write_font(w, font);
  });
}

// The fixed gray125 pattern replaces whatever the model holds at index 1. With a single fill the
// index never gets there, so no second entry is added.
void write_seeded_fills(XmlPartWriter& writer, const std::vector<model::Fill>& fills, bool seeded) {
  size_t index = 0;
  write_collection(writer, "fills", fills, [&](XmlPartWriter& w, const model::Fill& fill) {
    if (index++ == 1 && seeded) return write_default_second_fill(w);
    write_pattern_fill(w, fill);
  });
}

void write_fonts(XmlPartWriter& writer, const std::vector<model::Font>& fonts) {
  write_collection(writer, "fonts", fonts, write_font);
}

void write_pattern_fill(XmlPartWriter& writer, const model::Fill& fill) {
  writer.start_tag("fill");
  const auto* solid = std::get_if<model::SolidFill>(&fill);
  // A stored pattern takes precedence over the plain colour, which is then not written.
  if (solid != nullptr && solid->pattern) {
    writer.start_tag("patternFill", {{"patternType", solid->pattern->type}});
    if (solid->pattern->foreground) write_color_element(writer, "fgColor", *solid->pattern->foreground);
    if (solid->pattern->background) write_color_element(writer, "bgColor", *solid->pattern->background);
    writer.end_tag("patternFill");
  } else if (solid != nullptr && std::holds_alternative<model::AutoColor>(solid->color)) {
    // What a pattern without a type or colour reads as; written back so, a
    // default fill does not turn into a solid one in the automatic colour.
    writer.empty_tag("patternFill");
  } else if (solid != nullptr) {
    writer.start_tag("patternFill", {{"patternType", "solid"}});
    // In a solid pattern the visible colour is the foreground one.
    write_color_element(writer, "fgColor", solid->color);
    writer.end_tag("patternFill");
  } else {
    writer.empty_tag("patternFill", {{"patternType", "none"}});
  }
  writer.end_tag("fill");
}

void write_fills(XmlPartWriter& writer, const std::vector<model::Fill>& fills) {
  write_collection(writer, "fills", fills, write_pattern_fill);
}

void write_border_edge(XmlPartWriter& writer, std::string_view name,
                       const std::optional<model::BorderEdge>& edge) {
  // A side without an edge still gets its empty element, so all four sides appear in every border.
  if (!edge) {
    writer.empty_tag(name);
    return;
  }
  writer.start_tag(name, {{"style", border_style_text(edge->style)}});
  if (edge->color) write_color_element(writer, "color", *edge->color);
  writer.end_tag(name);
}

void write_border(XmlPartWriter& writer, const model::Border& border) {
  writer.start_tag("border");
  write_border_edge(writer, "left", border.left);
  write_border_edge(writer, "right", border.right);
  write_border_edge(writer, "top", border.top);
  write_border_edge(writer, "bottom", border.bottom);
  writer.empty_tag("diagonal");
  writer.end_tag("border");
}

void write_borders(XmlPartWriter& writer, const std::vector<model::Border>& borders) {
  write_collection(writer, "borders", borders, write_border);
}

// For example, font 3 with no fill gives fontId="3" applyFont="1" and fillId="0" applyFill="0".
void write_cell_xf(XmlPartWriter& writer, const model::CellXf& xf) {
  writer.open("xf");
  writer.attribute_u64("numFmtId", xf.num_fmt_id.value_or(0));
  writer.attribute_u64("fontId", xf.font.value_or(0));
  writer.attribute_u64("fillId", xf.fill.value_or(0));
  writer.attribute_u64("borderId", xf.border.value_or(0));
  // An absent index is written as "0" and flagged as not applied, so that
  // readers take the default record rather than entry 0 of the table.
  writer.attribute("applyNumberFormat", xf.num_fmt_id ? "1" : "0");
  writer.attribute("applyFont", xf.font ? "1" : "0");
  writer.attribute("applyFill", xf.fill ? "1" : "0");
  writer.attribute("applyBorder", xf.border ? "1" : "0");
  if (!xf.alignment) {
    writer.close_empty();
    return;
  }
  // Attributes have to come before close(), which ends the start tag; the alignment element
  // follows as a child.
  writer.attribute("applyAlignment", "1");
  writer.close();
  const model::Alignment& align = *xf.alignment;
  writer.open("alignment");
  if (align.h) writer.attribute("horizontal", horizontal_text(*align.h));
  if (align.v) writer.attribute("vertical", vertical_text(*align.v));
  if (align.wrap_text) writer.attribute("wrapText", "1");
  if (align.shrink_to_fit) writer.attribute("shrinkToFit", "1");
  writer.close_empty();
  writer.end_tag("xf");
}

void write_cell_xfs(XmlPartWriter& writer, const std::vector<model::CellXf>& xfs) {
  write_collection(writer, "cellXfs", xfs, write_cell_xf);
}

void write_rgb_colors(XmlPartWriter& writer, const std::vector<std::string>& palette) {
  writer.start_tag("indexedColors");
  for (const std::string& entry : palette) {
    // Palette colours are found by position, so an empty entry keeps its place with a bare
    // element; skipping it would shift every later colour. A filled entry such as "#1a2b3c"
    // becomes "FF1A2B3C", with full opacity in front.
    if (entry.empty()) {
      writer.empty_tag("rgbColor");
      continue;
    }
    // The palette check has left one optional "#" and six digits.
    writer.empty_tag("rgbColor", {{"rgb", "FF" + upper_hex_without_hash(entry)}});
  }
  writer.end_tag("indexedColors");
}

// The inner list has its own function because a rewrite may replace just indexedColors inside an
// existing colors element.
void write_indexed_colors(XmlPartWriter& writer, const std::vector<std::string>& palette) {
  writer.start_tag("colors");
  write_rgb_colors(writer, palette);
  writer.end_tag("colors");
}

// The calls follow the child order of a styleSheet, the same one stylesheet_child_rank lists, so a
// new table must be added at its ranked place.
Result<std::string, SpreadsheetParseError> write_styles_part(const model::StyleSheet& styles,
                                                             std::string_view main_ns, SeededDefaults seeded) {
  XmlPartWriter writer;
  writer.declaration();
  writer.start_tag("styleSheet", {{"xmlns", main_ns}});
  write_num_fmts(writer, styles.num_fmts);
  write_seeded_fonts(writer, styles.fonts, seeded.font);
  write_seeded_fills(writer, styles.fills, seeded.fills);
  write_borders(writer, styles.borders);
  // The same flag guards the cell styles below, since their xfId needs this record to exist.
  if (seeded.cell_style) write_normal_style_formats(writer);
  write_cell_xfs(writer, styles.cell_xfs);
  if (seeded.cell_style) write_normal_cell_styles(writer);
  // Unlike the tables above, this writer would put out its wrapper elements even for an empty
  // palette.
  if (!styles.indexed_colors.empty()) write_indexed_colors(writer, styles.indexed_colors);
  writer.end_tag("styleSheet");
  return writer.finish();
}

}  // namespace cmx::writer
