// The styles and theme parts streamed into the style tables, the indexed palette and the theme colours.
#include "reader/styles_reader.h"

#include <array>
#include <cmath>

#include "model/colors.h"
#include "model/number_format.h"
#include "xml/attr_values.h"
#include "xml/streaming.h"

namespace cmx::reader {
namespace {

using model::Color;
using xml::PartStream;
using xml::XmlEvent;

using AttrResult = Result<std::optional<std::string_view>, SpreadsheetParseError>;

// Turns the bytes of a styles part and a theme part into style tables, an indexed palette and
// theme colours. The theme is read first; then one reader streams the styles part, where a start
// tag opens a record, its children fill it and its end tag moves it into its table. Element depth
// decides what counts as a table or an entry. Cell formats are kept in two readings, lenient and
// strict about the apply attributes, and the strict one yields a second style sheet only when the
// two differ. A parse error ends the whole read.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Missing, unreadable and too large values all read as absent. The bound lets callers narrow the
// result without loss: with a maximum of 255, "255" passes, while "256", which a cast to uint8_t
// would turn into 0, is dropped.
std::optional<uint32_t> parse_bounded(std::optional<std::string_view> text, uint32_t max) {
  if (!text) return std::nullopt;
  const std::optional<uint32_t> value = xml::parse_u32_attribute(*text);
  if (!value || *value > max) return std::nullopt;
  return value;
}

// A float that is usable as a size or tint. Non-finite values read as
// absent: a NaN size would never compare equal to itself when formats are
// interned, so every edit of such a cell would append another record.
std::optional<double> parse_finite(std::optional<std::string_view> text) {
  const std::optional<double> value = xml::attr_float(text);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

// The colour of a `color` or `fgColor` element; absent when it names none.
Result<std::optional<Color>, SpreadsheetParseError> read_style_color(PartStream& stream) {
  // The attributes are tried in a fixed order: rgb, theme, indexed, auto. The first usable one
  // wins.
  CMX_ASSIGN_OR_RETURN(std::optional<std::string> rgb, stream.attribute_string("rgb"));
  if (rgb) {
    std::optional<std::string> normalized = normalize_hex_color(*rgb);
    // An rgb that is present but unreadable ends the search without a colour. An unusable theme or
    // indexed value instead falls through to the next attribute.
    if (!normalized) return std::optional<Color>();
    return std::optional<Color>(model::RgbColor{std::move(*normalized)});
  }
  CMX_ASSIGN_OR_RETURN(std::optional<std::string> theme, stream.attribute_string("theme"));
  if (const std::optional<uint32_t> idx = parse_bounded(theme, 255)) {
    CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> tint, stream.attribute("tint"));
    // A missing or non-finite tint becomes 0.0, and the theme colour itself is kept.
    return std::optional<Color>(
        model::ThemeColor{static_cast<uint8_t>(*idx), parse_finite(tint).value_or(0.0)});
  }
  CMX_ASSIGN_OR_RETURN(std::optional<std::string> indexed, stream.attribute_string("indexed"));
  if (const std::optional<uint32_t> index = parse_bounded(indexed, 255)) {
    return std::optional<Color>(model::IndexedColor{static_cast<uint8_t>(*index)});
  }
  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> automatic, stream.attribute("auto"));
  if (automatic && *automatic == "1") return std::optional<Color>(model::AutoColor{});
  return std::optional<Color>();
}

// The position of a name here is its index into the theme's colours, so the order must match the
// model's: "dk1" is 0, "accent1" is 4 and "folHlink" is 11.
constexpr std::array<std::string_view, 12> kSchemeSlots = {
    "dk1", "lt1", "dk2", "lt2", "accent1", "accent2", "accent3", "accent4", "accent5", "accent6",
    "hlink", "folHlink"};

// One past the last valid index, so it cannot be mistaken for a slot.
constexpr size_t kNoSlot = kSchemeSlots.size();

size_t scheme_slot(std::string_view local) {
  for (size_t i = 0; i < kSchemeSlots.size(); ++i) {
    if (kSchemeSlots[i] == local) return i;
  }
  return kNoSlot;
}

// Starts from the default colours and overwrites the slots the part gives, so a part without a
// colour scheme, or with a partial one, still yields a full theme. `in_scheme` and `slot` track
// which element the stream is inside.
Result<model::WorkbookTheme, SpreadsheetParseError> read_theme(std::string_view bytes) {
  model::WorkbookTheme theme = model::default_theme_colors();
  PartStream stream(bytes);
  bool in_scheme = false;
  size_t slot = kNoSlot;
  while (true) {
    CMX_ASSIGN_OR_RETURN(const XmlEvent event, stream.next());
    if (event == XmlEvent::Eof) return theme;
    if (event == XmlEvent::EndTag) {
      const std::string_view local = stream.local_name();
      // The end of a slot element closes the slot, and the end of the scheme closes whatever is
      // open. The end of a colour element such as `srgbClr` leaves the slot as it is.
      if (local == "clrScheme" || scheme_slot(local) != kNoSlot) slot = kNoSlot;
      if (local == "clrScheme") in_scheme = false;
      continue;
    }
    if (event != XmlEvent::StartTag) continue;
    const std::string_view local = stream.local_name();
    if (local == "clrScheme") {
      in_scheme = true;
      slot = kNoSlot;
      continue;
    }
    // Slot names and colour elements count only inside the scheme; the same colour elements
    // elsewhere in the theme must not overwrite a slot.
    if (!in_scheme) continue;
    // With no slot open, the element's name may open one, and an unknown name leaves the state
    // unchanged. Colour elements are looked at only after that, so `slot` is a valid index below.
    if (slot == kNoSlot) {
      slot = scheme_slot(local);
      continue;
    }
    if (local == "srgbClr") {
      CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> val, stream.attribute("val"));
      if (val) {
        // An unreadable colour leaves the slot's earlier value, which is the default unless the
        // part has already set it.
        if (std::optional<std::string> color = normalize_hex_color(*val)) theme.colors[slot] = *color;
      }
    } else if (local == "sysClr") {
      CMX_ASSIGN_OR_RETURN(std::optional<std::string> last, stream.attribute_string("lastClr"));
      std::optional<std::string> color = last ? normalize_hex_color(*last) : std::nullopt;
      // Without a usable `lastClr` the system colour's name decides: "window" gives white, and any
      // other name or none gives black. Unlike `srgbClr`, this branch sets the slot in every case.
      if (!color) {
        CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> val, stream.attribute("val"));
        color = (val && *val == "window") ? "#ffffff" : "#000000";
      }
      theme.colors[slot] = std::move(*color);
    }
  }
}

// An underline's val names its kind; a bare <u/> is the single line, and a
// boolean val (which some writers put) single or none.
model::Underline underline_kind(std::optional<std::string_view> val) {
  if (!val) return model::Underline::Single;
  // The matching index is cast to the enum, so the name table must stay in the order of the enum's
  // values.
  for (size_t i = 0; i < std::size(model::kUnderlineNames); ++i) {
    if (*val == model::kUnderlineNames[i]) return static_cast<model::Underline>(i);
  }
  return xml::attr_bool(val) ? model::Underline::Single : model::Underline::None;
}

// The tables told apart at the table level. `cellStyleXfs` has its own value so that its `xf`
// entries are not taken for those of `cellXfs`.
enum class StyleList : uint8_t { NumFmts, Fonts, Fills, Borders, CellStyleXfs, CellXfs };

std::optional<StyleList> style_list(std::string_view local) {
  if (local == "numFmts") return StyleList::NumFmts;
  if (local == "fonts") return StyleList::Fonts;
  if (local == "fills") return StyleList::Fills;
  if (local == "borders") return StyleList::Borders;
  if (local == "cellStyleXfs") return StyleList::CellStyleXfs;
  if (local == "cellXfs") return StyleList::CellXfs;
  return std::nullopt;
}

enum class Side : uint8_t { Left, Right, Top, Bottom };

// Accepts "start" and "end" as other names for left and right. Both the start and the end tag
// handler use this, so a side opens and closes under the same rule.
std::optional<Side> border_side(std::string_view local) {
  if (local == "left" || local == "start") return Side::Left;
  if (local == "right" || local == "end") return Side::Right;
  if (local == "top") return Side::Top;
  if (local == "bottom") return Side::Bottom;
  return std::nullopt;
}

// Returns a reference so that the caller can store an edge straight into the border.
std::optional<model::BorderEdge>& side_of(model::Border& border, Side side) {
  switch (side) {
    case Side::Left: return border.left;
    case Side::Right: return border.right;
    case Side::Top: return border.top;
    case Side::Bottom: return border.bottom;
  }
  // Reached only by a value outside the enum; it gives every path a reference to return.
  return border.left;
}

// A style no file should give reads as the thin line, which draws the edge
// the file asked for.
model::BorderStyle border_style(std::string_view style) {
  // As with underlines, the index is the enum value, so names and enum must keep the same order.
  for (size_t i = 0; i < std::size(model::kBorderStyleNames); ++i) {
    if (style == model::kBorderStyleNames[i]) return static_cast<model::BorderStyle>(i);
  }
  return model::BorderStyle::Thin;
}

// Unknown text reads as absent, not as General, so a value the model lacks does not look like an
// explicit choice.
std::optional<model::HorizontalAlignment> horizontal_alignment(std::optional<std::string_view> text) {
  using model::HorizontalAlignment;
  if (!text) return std::nullopt;
  if (*text == "general") return HorizontalAlignment::General;
  if (*text == "left") return HorizontalAlignment::Left;
  if (*text == "center") return HorizontalAlignment::Center;
  if (*text == "right") return HorizontalAlignment::Right;
  if (*text == "fill") return HorizontalAlignment::Fill;
  if (*text == "justify") return HorizontalAlignment::Justify;
  if (*text == "centerContinuous") return HorizontalAlignment::CenterContinuous;
  if (*text == "distributed") return HorizontalAlignment::Distributed;
  return std::nullopt;
}

// Follows the same rule as the horizontal one: missing or unknown text gives no alignment.
std::optional<model::VerticalAlignment> vertical_alignment(std::optional<std::string_view> text) {
  using model::VerticalAlignment;
  if (!text) return std::nullopt;
  if (*text == "top") return VerticalAlignment::Top;
  if (*text == "center") return VerticalAlignment::Center;
  if (*text == "bottom") return VerticalAlignment::Bottom;
  if (*text == "justify") return VerticalAlignment::Justify;
  if (*text == "distributed") return VerticalAlignment::Distributed;
  return std::nullopt;
}

template <typename T>
Result<void, SpreadsheetParseError> append_record(std::vector<T>& table, T record) {
  // The cap is tested before the append, so a table holds at most MAX_STYLE_RECORDS entries and
  // the next one fails the read. Dropping it quietly would leave formats pointing at records that
  // are not there.
  if (table.size() >= MAX_STYLE_RECORDS) {
    return unexpected(SpreadsheetParseError::of(xml::ParseErrorKind::TooManyStyles));
  }
  table.push_back(std::move(record));
  return {};
}

// Two readings of the same `xf`, filled together while it is open and split into two parallel
// tables when it closes.
struct OpenCellFormat {
  model::CellXf main;
  model::CellXf strict;
};

// A state machine over one stream: the optional members say which record is open, start tags set
// and fill them, and end tags empty them. It is built for one part and run once, since the stream
// is read to its end.
class StylesPartReader {
 public:
  explicit StylesPartReader(std::string_view bytes) : stream_(bytes) {}

  // Fills `sheet` as records close and `strict` with one format for each entry of `cell_xfs`.
  // After an error both hold whatever was read so far, so the caller must discard them.
  Result<void, SpreadsheetParseError> run(model::StyleSheet& sheet, std::vector<model::CellXf>& strict) {
    while (true) {
      CMX_ASSIGN_OR_RETURN(const XmlEvent event, stream_.next());
      if (event == XmlEvent::Eof) return {};
      if (event == XmlEvent::StartTag) {
        CMX_TRY(start_tag(sheet));
      } else if (event == XmlEvent::EndTag) {
        CMX_TRY(end_tag(sheet, strict));
      }
    }
  }

 private:
  Result<void, SpreadsheetParseError> start_tag(model::StyleSheet& sheet) {
    const std::string_view local = stream_.local_name();
    const size_t depth = stream_.depth();
    // Tables are the root's children and their entries the tables' own, as
    // a save rewrites them: an entry anywhere else (a dxf's font, a table
    // nested in another) belongs to no table.
    if (depth == kTableDepth) {
      list_ = style_list(local);
      if (list_) return {};
    }
    const bool entry = depth == kTableDepth + 1;
    if (local == "numFmt") {
      CMX_ASSIGN_OR_RETURN(std::optional<std::string> id_text, stream_.attribute_string("numFmtId"));
      const std::optional<uint32_t> id = parse_bounded(id_text, 65535);
      CMX_ASSIGN_OR_RETURN(std::optional<std::string> code, stream_.attribute_string("formatCode"));
      // A number format needs both a usable id and a code. One without either is skipped and does
      // not fail the read.
      if (!id || !code) return {};
      return append_record(sheet.num_fmts, model::CustomNumFmt{static_cast<uint16_t>(*id), std::move(*code)});
    }
    if (entry && local == "font" && list_ == StyleList::Fonts) {
      font_.emplace();
      return {};
    }
    // While a font is open, `color` belongs to it. The border edge gets a `color` only in the
    // other branch.
    if (font_) {
      if (local == "b" || local == "i" || local == "u" || local == "strike") {
        CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> val, stream_.attribute("val"));
        if (local == "u") {
          font_->underline = underline_kind(val);
          return {};
        }
        // A bare element such as `<b/>` switches the property on; with a `val`, the value decides.
        const bool on = !val || xml::attr_bool(val);
        if (local == "b") font_->bold = on;
        else if (local == "i") font_->italic = on;
        else font_->strike = on;
        return {};
      }
      if (local == "sz") {
        CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> val, stream_.attribute("val"));
        // A missing or non-finite size leaves the font's existing value in place.
        if (std::optional<double> size = parse_finite(val)) font_->size_pt = *size;
        return {};
      }
      if (local == "name") {
        CMX_ASSIGN_OR_RETURN(std::optional<std::string> val, stream_.attribute_string("val"));
        if (val) font_->name = std::move(*val);
        return {};
      }
      if (local == "color") {
        CMX_ASSIGN_OR_RETURN(font_->color, read_style_color(stream_));
        return {};
      }
    } else if (local == "color" && edge_) {
      CMX_ASSIGN_OR_RETURN(edge_->second.color, read_style_color(stream_));
      return {};
    }
    if (entry && local == "fill" && list_ == StyleList::Fills) {
      // A fill counts as none until a child says otherwise. The pattern is cleared too, so one
      // left from an earlier fill cannot carry over.
      fill_.emplace(model::NoFill{});
      pattern_.reset();
      return {};
    }
    if (fill_ && local == "patternFill") {
      CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> type, stream_.attribute("patternType"));
      // A missing type also counts as filled. The colour is automatic until an `fgColor` names
      // another.
      if (!type || *type != "none") *fill_ = model::SolidFill{model::AutoColor{}};
      if (type && model::is_fill_pattern_type(*type)) pattern_ = model::FillPattern{std::string(*type), {}, {}};
      return {};
    }
    if (fill_ && local == "fgColor") {
      CMX_ASSIGN_OR_RETURN(std::optional<Color> color, read_style_color(stream_));
      // The fill copies the colour before the next line moves it away, so these two steps must
      // stay in this order.
      if (color) *fill_ = model::SolidFill{*color};
      if (pattern_) pattern_->foreground = std::move(color);
      return {};
    }
    if (fill_ && pattern_ && local == "bgColor") {
      CMX_ASSIGN_OR_RETURN(pattern_->background, read_style_color(stream_));
      return {};
    }
    if (entry && local == "border" && list_ == StyleList::Borders) {
      border_.emplace();
      edge_.reset();
      return {};
    }
    if (border_) {
      if (const std::optional<Side> side = border_side(local)) {
        CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> style, stream_.attribute("style"));
        // A side without a style, or with "none", leaves no open edge, so its end tag stores
        // nothing and the border's side stays absent.
        if (!style || *style == "none") {
          edge_.reset();
        } else {
          // The edge is held here until the side's end tag, because its `color` comes as a child
          // element after this point.
          edge_.emplace(*side, model::BorderEdge{border_style(*style), std::nullopt});
        }
        return {};
      }
    }
    if (entry && local == "xf" && list_ == StyleList::CellXfs) return open_cell_format();
    if (local == "alignment" && xf_ && list_ == StyleList::CellXfs) return read_alignment();
    if (local == "colors" && depth == kTableDepth) {
      // The depth is remembered so that the palette is accepted only as a direct child: `colors`
      // at 2, `indexedColors` at 3, `rgbColor` at 4.
      colors_depth_ = depth;
      return {};
    }
    if (local == "indexedColors" && colors_depth_ && depth == *colors_depth_ + 1) {
      palette_depth_ = depth;
      return {};
    }
    if (local == "rgbColor" && palette_depth_ && depth == *palette_depth_ + 1) {
      // The same cap as for the other tables, tested before the colour is read.
      if (sheet.indexed_colors.size() >= MAX_STYLE_RECORDS) {
        return unexpected(SpreadsheetParseError::of(xml::ParseErrorKind::TooManyStyles));
      }
      CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> rgb, stream_.attribute("rgb"));
      if (!rgb) {
        // An entry without a colour still takes its place. If the third of five entries has none,
        // the fourth must keep index 3.
        sheet.indexed_colors.emplace_back();
        return {};
      }
      std::optional<std::string> color = normalize_hex_color(*rgb);
      // Here an unreadable colour fails the whole read, while in fonts, fills and borders it reads
      // as no colour.
      if (!color) return unexpected(SpreadsheetParseError::xml("invalid indexed palette color"));
      sheet.indexed_colors.push_back(std::move(*color));
    }
    return {};
  }

  Result<void, SpreadsheetParseError> open_cell_format() {
    CMX_ASSIGN_OR_RETURN(std::optional<std::string> num_fmt, stream_.attribute_string("numFmtId"));
    CMX_ASSIGN_OR_RETURN(std::optional<std::string> font, stream_.attribute_string("fontId"));
    CMX_ASSIGN_OR_RETURN(std::optional<std::string> fill, stream_.attribute_string("fillId"));
    CMX_ASSIGN_OR_RETURN(std::optional<std::string> border, stream_.attribute_string("borderId"));
    CMX_ASSIGN_OR_RETURN(std::optional<std::string> apply_font, stream_.attribute_string("applyFont"));
    CMX_ASSIGN_OR_RETURN(std::optional<std::string> apply_fill, stream_.attribute_string("applyFill"));
    CMX_ASSIGN_OR_RETURN(std::optional<std::string> apply_border, stream_.attribute_string("applyBorder"));
    CMX_ASSIGN_OR_RETURN(std::optional<std::string> apply_num_fmt,
                         stream_.attribute_string("applyNumberFormat"));
    OpenCellFormat xf;
    // Main: an index stands unless its apply attribute says no. Strict: only
    // when its apply attribute says yes.
    auto assign = [](auto& main, auto& strict, auto index, const std::optional<std::string>& apply) {
      // With fontId 3, no applyFont sets only main, a true applyFont sets both, and a false one
      // sets neither. A missing or unreadable index also sets neither.
      if (!index) return;
      if (!apply || xml::attr_bool(apply)) main = index;
      if (apply && xml::attr_bool(apply)) strict = index;
    };
    const std::optional<uint32_t> num_fmt_id = parse_bounded(num_fmt, 65535);
    std::optional<uint16_t> num_fmt16;
    // The bound of 65535 above makes this narrowing lossless.
    if (num_fmt_id) num_fmt16 = static_cast<uint16_t>(*num_fmt_id);
    assign(xf.main.font, xf.strict.font, font ? xml::parse_u32_attribute(*font) : std::nullopt, apply_font);
    assign(xf.main.fill, xf.strict.fill, fill ? xml::parse_u32_attribute(*fill) : std::nullopt, apply_fill);
    assign(xf.main.border, xf.strict.border, border ? xml::parse_u32_attribute(*border) : std::nullopt,
           apply_border);
    assign(xf.main.num_fmt_id, xf.strict.num_fmt_id, num_fmt16, apply_num_fmt);
    xf_ = std::move(xf);
    return {};
  }

  // Needs an open `xf`, which the caller has checked.
  Result<void, SpreadsheetParseError> read_alignment() {
    model::Alignment alignment;
    CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> h, stream_.attribute("horizontal"));
    alignment.h = horizontal_alignment(h);
    CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> v, stream_.attribute("vertical"));
    alignment.v = vertical_alignment(v);
    CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> wrap, stream_.attribute("wrapText"));
    alignment.wrap_text = xml::attr_bool(wrap);
    CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> shrink, stream_.attribute("shrinkToFit"));
    alignment.shrink_to_fit = xml::attr_bool(shrink);
    // An alignment that says nothing beyond the defaults is left unset, so such a format equals
    // one without the element.
    if (alignment == model::Alignment{}) return {};
    xf_->main.alignment = alignment;
    // Both readings take the alignment without regard to an apply attribute, so alignment alone
    // cannot make them differ.
    xf_->strict.alignment = alignment;
    return {};
  }

  Result<void, SpreadsheetParseError> end_tag(model::StyleSheet& sheet, std::vector<model::CellXf>& strict) {
    const std::string_view local = stream_.local_name();
    const size_t depth = stream_.depth() + 1;  // the depth the element was opened at
    // Entries close one level deeper, before their table, so the `xf` case below still sees its
    // list.
    if (depth == kTableDepth) list_.reset();
    const bool entry = depth == kTableDepth + 1;
    if (local == "font") {
      // Skips a font that was not opened as a table entry, such as one inside a dxf.
      if (!font_ || !entry) return {};
      model::Font font = std::move(*font_);
      font_.reset();
      return append_record(sheet.fonts, std::move(font));
    }
    if (local == "fill") {
      if (!fill_ || !entry) return {};
      model::Fill fill = std::move(*fill_);
      fill_.reset();
      if (pattern_) {
        // Only a solid fill carries a pattern; for another kind the pattern is dropped. It is
        // attached here because its colours arrive after the fill's start tag.
        if (auto* solid = std::get_if<model::SolidFill>(&fill)) solid->pattern = std::move(*pattern_);
        pattern_.reset();
      }
      return append_record(sheet.fills, std::move(fill));
    }
    if (local == "border") {
      if (!border_ || !entry) return {};
      model::Border border = std::move(*border_);
      border_.reset();
      edge_.reset();
      return append_record(sheet.borders, std::move(border));
    }
    if (border_side(local)) {
      // The side noted at the start tag decides where the edge goes, and "start" has already
      // become left there.
      if (border_ && edge_) side_of(*border_, edge_->first) = std::move(edge_->second);
      edge_.reset();
      return {};
    }
    if (local == "xf") {
      if (list_ != StyleList::CellXfs || !xf_ || !entry) return {};
      OpenCellFormat xf = std::move(*xf_);
      xf_.reset();
      // The main table goes first because it checks the cap. The strict one grows only after that
      // succeeds, so equal indexes in both mean the same `xf`.
      CMX_TRY(append_record(sheet.cell_xfs, std::move(xf.main)));
      strict.push_back(std::move(xf.strict));
      return {};
    }
    if (local == "colors" && colors_depth_ == depth) colors_depth_.reset();
    if (local == "indexedColors" && palette_depth_ == depth) palette_depth_.reset();
    return {};
  }

  // The root is at depth 1.
  static constexpr size_t kTableDepth = 2;

  PartStream stream_;
  // The table the stream is inside, or none between tables and in unknown ones.
  std::optional<StyleList> list_;
  std::optional<model::Font> font_;
  std::optional<model::Fill> fill_;
  // Set only for a recognised pattern type, and merged into the fill when that closes.
  std::optional<model::FillPattern> pattern_;
  std::optional<model::Border> border_;
  // The side being read and its edge so far, kept apart from the border until the side closes.
  std::optional<std::pair<Side, model::BorderEdge>> edge_;
  std::optional<OpenCellFormat> xf_;
  std::optional<size_t> colors_depth_;
  std::optional<size_t> palette_depth_;
};

}  // namespace

// Gives "#" and six lower-case digits, so equal colours compare equal as text: "FF1F497D" becomes
// "#1f497d". Anything but six or eight hex digits after trimming gives none.
std::optional<std::string> normalize_hex_color(std::string_view text) {
  text = model::trim_unicode_white_space(text);
  if (text.size() != 6 && text.size() != 8) return std::nullopt;
  for (char c : text) {
    if (!is_hex_digit(c)) return std::nullopt;
  }
  // In the eight-digit form the first two digits are alpha, which is not kept.
  if (text.size() == 8) text.remove_prefix(2);
  std::string out = "#";
  // Upper and lower case letters lie 32 apart in ASCII: 'A' is 65 and 'a' is 97.
  for (char c : text) out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c);
  return out;
}

Result<StylesRead, SpreadsheetParseError> read_styles_part(std::optional<std::string_view> styles_part,
                                                           std::optional<std::string_view> theme_part) {
  // Without a theme part these defaults stand, so the styles have a theme in either case.
  model::WorkbookTheme theme = model::default_theme_colors();
  if (theme_part) {
    CMX_ASSIGN_OR_RETURN(theme, read_theme(*theme_part));
  }
  StylesRead read;
  std::vector<model::CellXf> strict;
  if (styles_part) {
    StylesPartReader reader(*styles_part);
    CMX_TRY(reader.run(read.styles, strict));
  }
  // The theme and the flag below are set before the copy is made, so both style sheets carry them.
  read.styles.theme = std::move(theme);
  read.styles.first_format_is_plain = !read.styles.cell_xfs.empty();
  // The two lists have the same length, so they differ only where an apply attribute changed an
  // index. Without a styles part both are empty and no copy is made.
  if (strict != read.styles.cell_xfs) {
    read.style_copy = read.styles;
    // The copy shares the fonts, fills, borders and other tables and differs only in its cell
    // formats, so indexes mean the same in both.
    read.style_copy->cell_xfs = std::move(strict);
  }
  return read;
}

}  // namespace cmx::reader
