// Style records as canonical JSON text for the document and fingerprints, and their lenient readers.
#include "json/style_records.h"

#include "json/rules.h"

namespace cmx::json {

namespace {

using model::Alignment;
using model::Border;
using model::BorderEdge;
using model::Color;
using model::Fill;
using model::Font;

// The position of a word is its variant number: the writer picks words by literal index and
// deserialize_color switches on the same numbers (0 Rgb, 1 Theme, 2 Indexed, 3 Auto). Reordering
// the table changes both the text and its reading.
constexpr std::string_view kColorWords[] = {"Rgb", "Theme", "Indexed", "Auto"};
// A patterned fill is its own word, so a plain solid fill keeps its text.
constexpr std::string_view kFillWords[] = {"None", "Solid", "Pattern"};
// Indexed by the numeric value of model::BorderStyle when writing, and cast back from the index
// when reading, so the order here must be the order of the enumerators.
constexpr std::string_view kBorderStyleWords[] = {
    "Thin",         "Medium",  "Thick",         "Dashed",     "Dotted",           "Double",      "Hair",
    "MediumDashed", "DashDot", "MediumDashDot", "DashDotDot", "MediumDashDotDot", "SlantDashDot"};
// This catches a style added to one table and not the other. It compares lengths alone, so two
// swapped words would still compile and swap two styles in the text.
static_assert(std::size(kBorderStyleWords) == std::size(model::kBorderStyleNames));
// An underline is true or false, as every font's text had it before the other
// kinds were kept, and the word of a kind past the single line.
constexpr std::string_view kUnderlineWords[] = {"None", "Single", "Double", "SingleAccounting",
                                                "DoubleAccounting"};
static_assert(std::size(kUnderlineWords) == std::size(model::kUnderlineNames));
// This table and the vertical one follow the order of their model enums. No length check guards
// them here, so a new enumerator needs its word added by hand, or the writer would index past the
// end.
constexpr std::string_view kHorizontalWords[] = {"General", "Left",    "Center",           "Right",
                                                 "Fill",    "Justify", "CenterContinuous", "Distributed"};
constexpr std::string_view kVerticalWords[] = {"Top", "Center", "Bottom", "Justify", "Distributed"};
// Shared by the writer and by kNumberFormatTag, which is why variant 0 in
// deserialize_number_format means builtin.
constexpr std::string_view kNumberFormatWords[] = {"builtin", "custom"};

// Names for the writer. The reader has the same names in the same order in kBorderFields, and a
// side renamed in one place must be renamed in the other.
constexpr std::string_view kBorderSides[] = {"left", "right", "top", "bottom"};

}  // namespace

// --- writers ---------------------------------------------------------------------

template <typename Sink>
void serialize_color(Emitter<Sink>& w, const Color& color) {
  // Auto carries no data and is written as a bare string; the other kinds become an object with
  // one key, such as {"Theme":{"idx":4,"tint":0.5}}. deserialize_color tells the two shapes apart
  // by head.braced.
  if (std::holds_alternative<model::AutoColor>(color)) {
    w.value_str(kColorWords[3]);
    return;
  }
  w.begin_object();
  if (const auto* rgb = std::get_if<model::RgbColor>(&color)) {
    w.field_str(kColorWords[0], rgb->text);
  } else if (const auto* theme = std::get_if<model::ThemeColor>(&color)) {
    w.key(kColorWords[1]);
    w.begin_object();
    w.field_u32("idx", theme->idx);
    w.field_f64("tint", theme->tint);
    w.end_object();
  } else {
    // What is left here must be an IndexedColor, since std::get throws on any other alternative. A
    // new kind of color needs its own branch above this one.
    w.field_u32(kColorWords[2], std::get<model::IndexedColor>(color).index);
  }
  w.end_object();
}

// Writes the key even without a color, with null as its value, so an absent color has one fixed
// text. The readers turn that null back into an empty optional.
template <typename Sink>
void write_field_color(Emitter<Sink>& w, const std::optional<Color>& color) {
  w.key("color");
  if (color) serialize_color(w, *color); else w.value_null();
}

template <typename Sink>
void serialize_fill(Emitter<Sink>& w, const Fill& fill) {
  // The pattern is tested first because a patterned fill is also a SolidFill. In this branch
  // solid->color is not written; the reader derives it again from the foreground, so the two have
  // to agree for a fill to come back unchanged.
  if (const auto* solid = std::get_if<model::SolidFill>(&fill); solid && solid->pattern) {
    w.begin_object();
    w.key(kFillWords[2]);
    w.begin_object();
    w.field_str("type", solid->pattern->type);
    w.key("fg");
    if (solid->pattern->foreground) serialize_color(w, *solid->pattern->foreground); else w.value_null();
    w.key("bg");
    if (solid->pattern->background) serialize_color(w, *solid->pattern->background); else w.value_null();
    w.end_object();
    w.end_object();
  } else if (solid) {
    w.begin_object();
    w.key(kFillWords[1]);
    serialize_color(w, solid->color);
    w.end_object();
  } else {
    w.value_str(kFillWords[0]);
  }
}

// An absent edge is null, while an edge without a color is still an object, as in
// {"style":"Thin","color":null}. The two stay distinct when read back.
template <typename Sink>
void write_field_border_edge(Emitter<Sink>& w, std::string_view name,
                             const std::optional<BorderEdge>& edge) {
  w.key(name);
  if (!edge) {
    w.value_null();
    return;
  }
  w.begin_object();
  // The cast is not range checked, so edge->style has to be a real enumerator before it gets here.
  w.field_str("style", kBorderStyleWords[static_cast<size_t>(edge->style)]);
  write_field_color(w, edge->color);
  w.end_object();
}

template <typename Sink>
void serialize_border(Emitter<Sink>& w, const Border& border) {
  w.begin_object();
  // All four sides are written in this fixed order, set or not, so equal borders give equal text.
  write_field_border_edge(w, kBorderSides[0], border.left);
  write_field_border_edge(w, kBorderSides[1], border.right);
  write_field_border_edge(w, kBorderSides[2], border.top);
  write_field_border_edge(w, kBorderSides[3], border.bottom);
  w.end_object();
}

template <typename Sink>
void serialize_alignment(Emitter<Sink>& w, const Alignment& alignment) {
  w.begin_object();
  // The explicit optional type is needed because a string_view and std::nullopt have no common
  // type for the conditional. The view points into the static word table, so nothing is allocated.
  w.field_optional_string("h", alignment.h ? std::optional<std::string_view>(
                                                 kHorizontalWords[static_cast<size_t>(*alignment.h)])
                                           : std::nullopt);
  w.field_optional_string("v", alignment.v ? std::optional<std::string_view>(
                                                 kVerticalWords[static_cast<size_t>(*alignment.v)])
                                           : std::nullopt);
  w.field_bool("wrap_text", alignment.wrap_text);
  w.field_bool("shrink_to_fit", alignment.shrink_to_fit);
  w.end_object();
}

template <typename Sink>
void serialize_font(Emitter<Sink>& w, const Font& font) {
  w.begin_object();
  w.field_optional_string("name", font.name ? std::optional<std::string_view>(*font.name) : std::nullopt);
  w.key("size_pt");
  // A size that is not finite is written null, as an absent one.
  if (font.size_pt) w.value_f64(*font.size_pt); else w.value_null();
  w.field_bool("bold", font.bold);
  w.field_bool("italic", font.italic);
  // Two of the five kinds stay booleans: None gives false and Single gives true. Double, at index
  // 2, gives the string "Double". The reader tells the forms apart by the opening quote.
  if (font.underline == model::Underline::None || font.underline == model::Underline::Single) {
    w.field_bool("underline", font.underline == model::Underline::Single);
  } else {
    w.field_str("underline", kUnderlineWords[static_cast<size_t>(font.underline)]);
  }
  w.field_bool("strike", font.strike);
  write_field_color(w, font.color);
  w.end_object();
}

template <typename Sink>
void serialize_number_format(Emitter<Sink>& w, const model::NumberFormat& format) {
  w.begin_object();
  // The kind decides which member follows: an id for a builtin format, a pattern string for a
  // custom one. The reader picks its RecordSpec by the same word.
  if (const auto* builtin = std::get_if<model::BuiltinNumFmt>(&format)) {
    w.field_kind(kNumberFormatWords[0]);
    w.field_u32("id", builtin->id);
  } else {
    w.field_kind(kNumberFormatWords[1]);
    w.field_str("pattern", std::get<model::CustomPattern>(format).pattern);
  }
  w.end_object();
}

template <typename Sink>
void serialize_cell_format(Emitter<Sink>& w, const model::CellFormat& format) {
  w.begin_object();
  // Each key must be followed at once by exactly one value, which the nested writer supplies. The
  // names, including the camel case of numberFormat, must match kCellFormatFields, or the reader
  // will not find its fields.
  w.key("font");
  serialize_font(w, format.font);
  w.key("fill");
  serialize_fill(w, format.fill);
  w.key("border");
  serialize_border(w, format.border);
  w.key("numberFormat");
  serialize_number_format(w, format.number_format);
  w.key("alignment");
  serialize_alignment(w, format.alignment);
  w.end_object();
}

template <typename Sink>
void serialize_cell_xf(Emitter<Sink>& w, const model::CellXf& xf) {
  w.begin_object();
  w.field_optional_u32("font", xf.font);
  w.field_optional_u32("fill", xf.fill);
  w.field_optional_u32("border", xf.border);
  w.field_optional_u32("num_fmt_id", xf.num_fmt_id ? std::optional<uint32_t>(*xf.num_fmt_id)
                                                   : std::nullopt);
  w.key("alignment");
  if (xf.alignment) serialize_alignment(w, *xf.alignment); else w.value_null();
  w.end_object();
}

template <typename Sink>
void serialize_stylesheet(Emitter<Sink>& w, const model::StyleSheet& styles) {
  w.begin_object();
  // Lists are written in their stored order, without sorting or dropping duplicates, so the same
  // entries in another order give a different text.
  w.field_list("fonts", styles.fonts, [&](const Font& font) { serialize_font(w, font); });
  w.field_list("fills", styles.fills, [&](const Fill& fill) { serialize_fill(w, fill); });
  w.field_list("borders", styles.borders, [&](const Border& border) { serialize_border(w, border); });
  w.field_list("cell_xfs", styles.cell_xfs, [&](const model::CellXf& xf) { serialize_cell_xf(w, xf); });
  w.field_list("num_fmts", styles.num_fmts, [&](const model::CustomNumFmt& format) {
    // A custom format is a two-element array and not an object, for example [164,"0.00"]. The id
    // comes first, and each element is announced with begin_element before its value.
    w.begin_array();
    w.begin_element();
    w.value_u64(format.id);
    w.begin_element();
    w.value_str(format.code);
    w.end_array();
  });
  w.key("theme");
  w.begin_object();
  w.field_string_list("colors", styles.theme.colors);
  w.end_object();
  // Unlike the lists above, this one is left out when empty. Writing an empty list instead would
  // change the text, and so the fingerprint, of every stylesheet without indexed colors.
  if (!styles.indexed_colors.empty()) w.field_string_list("indexed_colors", styles.indexed_colors);
  w.end_object();
}

// The template bodies live in this source file, so other sources can link only to the
// instantiations made here. A new writer used elsewhere needs a line in this macro, and a new sink
// needs its own use of it below.
#define CMX_STYLE_WRITERS(Sink)                                                                  \
  template void serialize_color(Emitter<Sink>&, const Color&);                                   \
  template void serialize_fill(Emitter<Sink>&, const Fill&);                                     \
  template void serialize_border(Emitter<Sink>&, const Border&);                                 \
  template void serialize_alignment(Emitter<Sink>&, const Alignment&);                           \
  template void serialize_font(Emitter<Sink>&, const Font&);                                     \
  template void serialize_number_format(Emitter<Sink>&, const model::NumberFormat&);             \
  template void serialize_cell_format(Emitter<Sink>&, const model::CellFormat&);                 \
  template void serialize_cell_xf(Emitter<Sink>&, const model::CellXf&);                         \
  template void serialize_stylesheet(Emitter<Sink>&, const model::StyleSheet&);                  \
  template void write_field_border_edge(Emitter<Sink>&, std::string_view,                        \
                                        const std::optional<BorderEdge>&);                       \
  template void write_field_color(Emitter<Sink>&, const std::optional<Color>&);
CMX_STYLE_WRITERS(detail::TextSink)
CMX_STYLE_WRITERS(detail::CountSink)
#undef CMX_STYLE_WRITERS

std::string cell_format_to_json(const model::CellFormat& format) {
  CompactWriter writer;
  serialize_cell_format(writer, format);
  return writer.take();
}

std::string stylesheet_to_json(const model::StyleSheet& styles) {
  CompactWriter writer;
  serialize_stylesheet(writer, styles);
  return writer.take();
}

// --- readers ---------------------------------------------------------------------

namespace {

// A data variant named by a bare string.
JsonError unit_for_data_variant(JsonReader& reader, std::string_view kind) {
  // Reports a bare word such as "Rgb" where the variant needs data with it. The kind names the
  // expected shape: newtype variant for a single value, struct variant for an object.
  return reader.fix_position(invalid_type("unit variant", kind));
}

// An optional member: null gives none, else `read` fills it.
template <typename T, typename F>
JsonResult<void> read_optional_into(JsonReader& reader, std::optional<T>& out, F&& read) {
  // The null test has to come before `read`, which would take null for a value of the wrong type.
  // An absent key never gets this far, so the member then keeps its initial state.
  CMX_ASSIGN_OR_RETURN(bool is_null, reader.read_null_if_next());
  if (is_null) {
    out.reset();
    return {};
  }
  CMX_ASSIGN_OR_RETURN(out, read(reader));
  return {};
}

// The index of the matched word becomes the enum value, so the result depends on which table is
// passed: "Center" is 2 in kHorizontalWords but 1 in kVerticalWords. E and `words` must belong
// together.
template <typename E>
JsonResult<E> read_word_as(JsonReader& reader, std::span<const std::string_view> words) {
  CMX_ASSIGN_OR_RETURN(size_t index, read_word(reader, words));
  return static_cast<E>(index);
}

// In this and the following tables, the position of a field is the index handed to the read_record
// callback. Moving an entry sends its value to another member unless the callback changes too.
constexpr FieldSpec kThemeFields[] = {{"idx"}, {"tint"}};
constexpr RecordSpec kThemeSpec{"struct variant Color::Theme", kThemeFields, /*ignore_unknown=*/true};

// The color may be missing or null, and both give an edge without a color. The style is not marked
// optional.
constexpr FieldSpec kBorderEdgeFields[] = {{"style"}, {"color", Presence::Optional}};
constexpr RecordSpec kBorderEdgeSpec{"struct BorderEdge", kBorderEdgeFields, /*ignore_unknown=*/true};

constexpr FieldSpec kPatternFields[] = {{"type"}, {"fg", Presence::Optional}, {"bg", Presence::Optional}};
constexpr RecordSpec kPatternSpec{"struct variant Fill::Pattern", kPatternFields, /*ignore_unknown=*/true};

// Same order as the `sides` array in deserialize_border, which is indexed directly with the field
// index.
constexpr FieldSpec kBorderFields[] = {{"left", Presence::Optional},
                                       {"right", Presence::Optional},
                                       {"top", Presence::Optional},
                                       {"bottom", Presence::Optional}};
constexpr RecordSpec kBorderSpec{"struct Border", kBorderFields, true};

constexpr FieldSpec kAlignmentFields[] = {
    {"h", Presence::Optional}, {"v", Presence::Optional}, {"wrap_text"}, {"shrink_to_fit"}};
constexpr RecordSpec kAlignmentSpec{"struct Alignment", kAlignmentFields, true};

// deserialize_font relies on these positions twice: in its switch and in the `index - 2` that
// selects a flag. A field inserted before "strike" shifts both.
constexpr FieldSpec kFontFields[] = {{"name", Presence::Optional},
                                     {"size_pt", Presence::Optional},
                                     {"bold"},
                                     {"italic"},
                                     {"underline"},
                                     {"strike"},
                                     {"color", Presence::Optional}};
constexpr RecordSpec kFontSpec{"struct Font", kFontFields, true};

// None of the five parts is marked optional, unlike the members inside them, many of which are.
constexpr FieldSpec kCellFormatFields[] = {
    {"font"}, {"fill"}, {"border"}, {"numberFormat"}, {"alignment"}};
constexpr RecordSpec kCellFormatSpec{"struct CellFormat", kCellFormatFields, true};

// Names the key that holds the variant word and reuses the writer's word table, so both directions
// agree on the spelling.
constexpr TaggedSpec kNumberFormatTag{"NumberFormat", "kind", kNumberFormatWords};
constexpr FieldSpec kBuiltinFields[] = {{"id"}};
constexpr RecordSpec kBuiltinSpec{"struct variant NumberFormat::Builtin", kBuiltinFields, true};
constexpr FieldSpec kCustomFields[] = {{"pattern"}};
constexpr RecordSpec kCustomSpec{"struct variant NumberFormat::Custom", kCustomFields, true};

}  // namespace

JsonResult<Color> deserialize_color(JsonReader& reader) {
  // Accepts either a bare word or an object with the word as its key. In the braced case the
  // reader is left at the value, which the switch below must consume before finish_enum_object
  // closes the object.
  CMX_ASSIGN_OR_RETURN(EnumHead head, read_enum_head(reader, kColorWords));
  if (!head.braced) {
    // Auto is the one word that is complete without braces; the other three are errors here
    // because their data is missing.
    switch (head.variant) {
      case 1: return unexpected(unit_for_data_variant(reader, "struct variant"));
      case 3: return Color(model::AutoColor{});
      default: return unexpected(unit_for_data_variant(reader, "newtype variant"));
    }
  }
  Color color;
  switch (head.variant) {
    case 0: {
      CMX_ASSIGN_OR_RETURN(std::string text, reader.read_string());
      color = model::RgbColor{std::move(text)};
      break;
    }
    case 1: {
      model::ThemeColor theme;
      auto read = read_record(reader, kThemeSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
        if (index == 0) {
          // The 8-bit read bounds the index to 0 through 255, so 256 is an error and does not wrap
          // to 0. The Indexed case has the same bound.
          CMX_ASSIGN_OR_RETURN(theme.idx, r.read_u8());
        } else {
          CMX_ASSIGN_OR_RETURN(theme.tint, r.read_f64());
        }
        return {};
      });
      if (!read) return unexpected(reader.fix_position(std::move(read).error()));
      color = theme;
      break;
    }
    case 2: {
      CMX_ASSIGN_OR_RETURN(uint8_t index, reader.read_u8());
      color = model::IndexedColor{index};
      break;
    }
    default:
      // The object form of Auto is accepted too and gives the same color as the bare word. Writing
      // it again produces the bare word.
      CMX_TRY(read_unit_value(reader));
      color = model::AutoColor{};
  }
  CMX_TRY(finish_enum_object(reader));
  return color;
}

JsonResult<Fill> deserialize_fill(JsonReader& reader) {
  CMX_ASSIGN_OR_RETURN(EnumHead head, read_enum_head(reader, kFillWords));
  if (!head.braced) {
    if (head.variant == 1) return unexpected(unit_for_data_variant(reader, "newtype variant"));
    if (head.variant == 2) return unexpected(unit_for_data_variant(reader, "struct variant"));
    return Fill(model::NoFill{});
  }
  // A braced None assigns nothing below, so this default value is what gets returned. That relies
  // on NoFill being what a default-constructed Fill holds.
  Fill fill;
  if (head.variant == 1) {
    CMX_ASSIGN_OR_RETURN(Color color, deserialize_color(reader));
    fill = model::SolidFill{std::move(color), std::nullopt};
  } else if (head.variant == 2) {
    model::FillPattern pattern;
    CMX_TRY(read_record(reader, kPatternSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
      if (index == 0) {
        CMX_ASSIGN_OR_RETURN(pattern.type, r.read_string());
        // An unknown pattern name is refused as soon as it is read, so it never reaches the model
        // through this reader.
        if (!model::is_fill_pattern_type(pattern.type)) {
          return unexpected(r.fix_position(invalid_value("string \"" + pattern.type + "\"", "a fill pattern type")));
        }
        return {};
      }
      // Both arms are lvalues of the same type, so the conditional yields a reference and the
      // color lands in the chosen member: index 1 is "fg", index 2 is "bg".
      return read_optional_into(r, index == 1 ? pattern.foreground : pattern.background, deserialize_color);
    }));
    // The plain color mirrors the foreground, or is Auto when "fg" is null or missing. value_or
    // copies here, so the foreground is still in place when the pattern is moved into the fill on
    // the next line.
    Color color = pattern.foreground.value_or(Color(model::AutoColor{}));
    fill = model::SolidFill{std::move(color), std::move(pattern)};
  } else {
    CMX_TRY(read_unit_value(reader));
  }
  CMX_TRY(finish_enum_object(reader));
  return fill;
}

JsonResult<model::BorderStyle> deserialize_border_style(JsonReader& reader) {
  return read_word_as<model::BorderStyle>(reader, kBorderStyleWords);
}

JsonResult<std::optional<BorderEdge>> deserialize_border_edge(JsonReader& reader) {
  // Null is a valid result here, not an error: it means that the side has no edge. An object, even
  // one with no color, gives an edge.
  CMX_ASSIGN_OR_RETURN(bool is_null, reader.read_null_if_next());
  if (is_null) return std::optional<BorderEdge>();
  BorderEdge edge;
  CMX_TRY(read_record(reader, kBorderEdgeSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    if (index == 0) {
      CMX_ASSIGN_OR_RETURN(edge.style, deserialize_border_style(r));
      return {};
    }
    return read_optional_into(r, edge.color, deserialize_color);
  }));
  return std::optional<BorderEdge>(std::move(edge));
}

JsonResult<Border> deserialize_border(JsonReader& reader) {
  Border border;
  // Maps the field index to its side, in the order of kBorderFields. A side whose key is absent is
  // never assigned and stays empty.
  std::optional<BorderEdge>* sides[] = {&border.left, &border.right, &border.top, &border.bottom};
  CMX_TRY(read_record(reader, kBorderSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    CMX_ASSIGN_OR_RETURN(*sides[index], deserialize_border_edge(r));
    return {};
  }));
  return border;
}

JsonResult<Alignment> deserialize_alignment(JsonReader& reader) {
  Alignment alignment;
  CMX_TRY(read_record(reader, kAlignmentSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    switch (index) {
      // The two word members need lambdas because read_optional_into calls its reader with the
      // JsonReader alone, while read_word_as also needs the table for that axis.
      case 0:
        return read_optional_into(r, alignment.h, [](JsonReader& in) {
          return read_word_as<model::HorizontalAlignment>(in, kHorizontalWords);
        });
      case 1:
        return read_optional_into(r, alignment.v, [](JsonReader& in) {
          return read_word_as<model::VerticalAlignment>(in, kVerticalWords);
        });
      case 2: { CMX_ASSIGN_OR_RETURN(alignment.wrap_text, r.read_bool()); return {}; }
      default: { CMX_ASSIGN_OR_RETURN(alignment.shrink_to_fit, r.read_bool()); return {}; }
    }
  }));
  return alignment;
}

namespace {

JsonResult<model::Underline> deserialize_underline(JsonReader& reader) {
  // This looks at the next character without consuming it, so the chosen read still sees the whole
  // value. At the end of the input there is no character, and read_bool reports the failure.
  const std::optional<char> next = reader.skip_whitespace();
  if (next && *next == '"') return read_word_as<model::Underline>(reader, kUnderlineWords);
  CMX_ASSIGN_OR_RETURN(bool on, reader.read_bool());
  return on ? model::Underline::Single : model::Underline::None;
}

}  // namespace

JsonResult<Font> deserialize_font(JsonReader& reader) {
  Font font;
  // Indexed by field index minus 2: bold 2 to 0, italic 3 to 1, strike 5 to 3. Slot 2 belongs to
  // underline, which is not a bool; its null is never dereferenced because case 4 handles that
  // field first.
  bool* flags[] = {&font.bold, &font.italic, nullptr, &font.strike};
  CMX_TRY(read_record(reader, kFontSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    switch (index) {
      case 0: return read_optional_into(r, font.name, [](JsonReader& in) { return in.read_string(); });
      case 1: return read_optional_into(r, font.size_pt, [](JsonReader& in) { return in.read_f64(); });
      case 4: { CMX_ASSIGN_OR_RETURN(font.underline, deserialize_underline(r)); return {}; }
      case 6: return read_optional_into(r, font.color, deserialize_color);
      default: { CMX_ASSIGN_OR_RETURN(*flags[index - 2], r.read_bool()); return {}; }
    }
  }));
  return font;
}

JsonResult<model::NumberFormat> deserialize_number_format(JsonReader& reader) {
  // The members are buffered while the kind is looked for, so the callbacks below receive Content
  // and not a JsonReader, and convert it with the content_to functions.
  CMX_ASSIGN_OR_RETURN(TaggedContent tagged, read_tagged(reader, kNumberFormatTag));
  // Errors in the buffered content are placed by the enclosing reader.
  if (tagged.variant == 0) {
    model::BuiltinNumFmt builtin;
    CMX_TRY(read_record(tagged.rest, kBuiltinSpec, [&](size_t, const Content& value) -> JsonResult<void> {
      // The id must fit 16 bits, so 65535 is the highest accepted. The callback ignores the index
      // because the spec has a single field.
      CMX_ASSIGN_OR_RETURN(builtin.id, content_to_u16(value));
      return {};
    }));
    return model::NumberFormat(builtin);
  }
  model::CustomPattern custom;
  CMX_TRY(read_record(tagged.rest, kCustomSpec, [&](size_t, const Content& value) -> JsonResult<void> {
    CMX_ASSIGN_OR_RETURN(custom.pattern, content_to_string(value));
    return {};
  }));
  return model::NumberFormat(std::move(custom));
}

JsonResult<model::CellFormat> deserialize_cell_format(JsonReader& reader) {
  model::CellFormat format;
  // Each part is read by its own reader, and the first failure ends the whole read, so a partly
  // filled format is never returned.
  CMX_TRY(read_record(reader, kCellFormatSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    switch (index) {
      case 0: { CMX_ASSIGN_OR_RETURN(format.font, deserialize_font(r)); return {}; }
      case 1: { CMX_ASSIGN_OR_RETURN(format.fill, deserialize_fill(r)); return {}; }
      case 2: { CMX_ASSIGN_OR_RETURN(format.border, deserialize_border(r)); return {}; }
      case 3: { CMX_ASSIGN_OR_RETURN(format.number_format, deserialize_number_format(r)); return {}; }
      default: { CMX_ASSIGN_OR_RETURN(format.alignment, deserialize_alignment(r)); return {}; }
    }
  }));
  return format;
}

JsonResult<model::CellFormat> parse_cell_format(std::string_view text) {
  return read_json_text(text, [](JsonReader& reader) { return deserialize_cell_format(reader); });
}

}  // namespace cmx::json
