// Cell styles resolved once per build for drawing, and the text and colour each cell shows.
#include "render/render_style.h"

#include "render/fill_patterns.h"

#include "model/colors.h"
#include "model/format_render.h"
#include "model/grid_metrics.h"
#include "model/number_format.h"

namespace cmx::render {

namespace {

// Turns workbook style records into the flat values the painter's commands need. The cache
// resolves a style index on first use by following the format's font, fill, border and alignment
// entries, and hands the same shared result to later callers. Colours go through one helper that
// yields nothing when a colour is absent or cannot be resolved, leaving the fallback to each
// caller. A cell's text is then formatted with the resolved number format and coloured from it.
std::optional<SharedString> color_text(const model::StyleSheet& styles, const std::optional<model::Color>& color) {
  if (!color) return std::nullopt;
  std::optional<std::string> rgb = model::resolve_color_rgb(styles, *color);
  if (!rgb) return std::nullopt;
  return SharedString(*rgb);
}

// Ids from the first custom one upwards are searched in the stylesheet, the first match winning;
// lower ids go to the built-in table. A missing or unknown id falls back to General. The view may
// point into the stylesheet, so the caller copies it.
std::string_view number_format_code(const model::StyleSheet& styles, std::optional<uint16_t> id) {
  if (!id) return "General";
  if (*id >= model::kFirstCustomNumFmtId) {
    for (const model::CustomNumFmt& fmt : styles.num_fmts) {
      if (fmt.id == *id) return fmt.code;
    }
    return "General";
  }
  return model::builtin_format_code(*id).value_or("General");
}

// Each reference is checked against its own list, so a format with a bad font index still gets its
// fill and borders. An index past the formats gives the default style.
RenderStyle resolve_style(const model::StyleSheet& styles, uint32_t index) {
  RenderStyle out;
  if (index >= styles.cell_xfs.size()) return out;
  const model::CellXf& xf = styles.cell_xfs[index];
  out.number_format = SharedString(number_format_code(styles, xf.num_fmt_id));
  if (xf.font && *xf.font < styles.fonts.size()) {
    const model::Font& f = styles.fonts[*xf.font];
    RenderFont font;
    font.size = f.size_pt;
    if (font.size) font.size = model::layout_font_size(*font.size);
    if (f.name) font.family = SharedString(*f.name);
    font.color = color_text(styles, f.color);
    font.bold = f.bold;
    font.italic = f.italic;
    // The double and accounting kinds draw as the single line.
    font.underline = f.underline != model::Underline::None;
    font.strike = f.strike;
    out.font = std::move(font);
  }
  if (xf.fill && *xf.fill < styles.fills.size()) {
    // Fills of another kind leave out.fill empty, and the cell then draws no background.
    if (const auto* solid = std::get_if<model::SolidFill>(&styles.fills[*xf.fill])) {
      if (solid->pattern && fill_pattern_tile(solid->pattern->type)) {
        // Automatic colours: the pattern in the window's text colour over its background.
        out.fill = color_text(styles, solid->pattern->background).value_or(SharedString("#ffffff"));
        out.pattern = SharedString(solid->pattern->type);
        out.pattern_color = color_text(styles, solid->pattern->foreground).value_or(SharedString("#000000"));
      } else {
        // A pattern without a tile is drawn as its plain colour, and an unresolved colour means no
        // fill at all.
        out.fill = color_text(styles, solid->color);
      }
    }
  }
  if (xf.border && *xf.border < styles.borders.size()) {
    const model::Border& b = styles.borders[*xf.border];
    out.borders = true;
    if (b.top) out.top = border_stroke(*b.top, styles);
    if (b.left) out.left = border_stroke(*b.left, styles);
    if (b.bottom) out.bottom = border_stroke(*b.bottom, styles);
    if (b.right) out.right = border_stroke(*b.right, styles);
  }
  if (xf.alignment) {
    out.wrap = xf.alignment->wrap_text || xf.alignment->shrink_to_fit;
    out.wrap_text = xf.alignment->wrap_text;
    out.vertical = xf.alignment->v;
    out.horizontal = xf.alignment->h;
  }
  return out;
}

}  // namespace

std::optional<uint32_t> column_style_at(const model::SheetModel& sheet, uint32_t col) {
  // Walking from the back lets a later run override an earlier one: with columns 0-5 as format 3
  // followed by 2-2 as format 7, column 2 gives 7.
  for (auto it = sheet.column_styles.rbegin(); it != sheet.column_styles.rend(); ++it) {
    if (it->first <= col && col <= it->last) return it->xf;
  }
  return std::nullopt;
}

RenderStyleCache::RenderStyleCache(const model::StyleSheet& styles)
    : styles_(styles), default_(std::make_shared<const RenderStyle>()) {}

std::shared_ptr<const RenderStyle> RenderStyleCache::resolve(std::optional<uint32_t> style) {
  // A stored cell without a format index shows the first format, whatever
  // its row or column says.
  if (!style && styles_.first_format_is_plain) style = 0;
  if (!style) return default_;
  // The insertion leaves a null pointer that the next line fills, so the lookup is done once and
  // each index is resolved on its first request.
  auto [it, inserted] = cache_.try_emplace(*style);
  if (inserted) it->second = std::make_shared<const RenderStyle>(resolve_style(styles_, *style));
  return it->second;
}

BorderStroke border_stroke(const model::BorderEdge& edge, const model::StyleSheet& styles) {
  BorderStroke out;
  out.color = color_text(styles, edge.color).value_or(SharedString("#000000"));
  // A stroke without a style name is a solid line. The dashed, dotted and double kinds keep the
  // default width of 1.
  switch (edge.style) {
    case model::BorderStyle::Thin: out.width = 1; break;
    // The medium dashed kinds draw as the medium line, the thin ones as dashes.
    case model::BorderStyle::MediumDashed:
    case model::BorderStyle::MediumDashDot:
    case model::BorderStyle::MediumDashDotDot:
    case model::BorderStyle::Medium: out.width = 2; break;
    case model::BorderStyle::Thick: out.width = 3; break;
    case model::BorderStyle::DashDot:
    case model::BorderStyle::DashDotDot:
    case model::BorderStyle::SlantDashDot:
    case model::BorderStyle::Dashed: out.style = SharedString("dashed"); break;
    case model::BorderStyle::Dotted:
    case model::BorderStyle::Hair: out.style = SharedString("dotted"); break;
    case model::BorderStyle::Double: out.style = SharedString("double"); break;
  }
  return out;
}

std::optional<CellText> cell_text_and_color(const RenderStyle& style, model::DateSystem system,
                                            const model::SheetCell& cell, const SharedString& default_color) {
  if (cell.value.is_empty()) return std::nullopt;
  model::FormattedText formatted = model::format_cell_value(cell.value, style.number_format.view(), system);
  if (formatted.text.empty()) return std::nullopt;
  SharedString color = default_color;
  // A colour chosen by the number format's section outranks the font's: a negative number under a
  // [Red] section is red even in a blue font.
  if (formatted.color) {
    color = SharedString(*formatted.color);
  } else if (style.font && style.font->color) {
    color = *style.font->color;
  }
  return CellText{SharedString(formatted.text), std::move(color)};
}

}  // namespace cmx::render
