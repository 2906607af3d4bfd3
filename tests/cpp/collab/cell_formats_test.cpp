// Canonical cell formats: the text and id of a format, format equality, and
// reading a document's catalog back onto a base style sheet.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "collab/cell_formats.h"
#include "crdt/crdt.h"
#include "json/json.h"

namespace cmx::collab {
namespace {

// Pins the rule that a cell format has one exact text and one id made from it, then checks what a
// reader does with a map of such entries. Formats go through encode_cell_format into a Catalog,
// keyed by id, and read_cell_format_catalog turns that map and a base style sheet into a grown
// sheet plus a style index for each id. Expected results are resolved back with
// model::resolve_cell_format and compared by cell_format_eq, so a wrong index, number format id or
// merge shows up. Each Catalog owns its own document, and entries must be set before it is read.
constexpr std::string_view kDefaultText =
    R"({"font":{"name":null,"size_pt":null,"bold":false,"italic":false,"underline":false,"strike":false,"color":null},)"
    R"("fill":"None","border":{"left":null,"right":null,"top":null,"bottom":null},)"
    R"("numberFormat":{"kind":"builtin","id":0},"alignment":{"h":null,"v":null,"wrap_text":false,"shrink_to_fit":false}})";
// Written out as a literal so that a change in the encoder cannot pass unnoticed. Entries are
// stored under their id, and text that the encoder would no longer produce is refused as not
// canonical, so a new value here means default entries already stored stop being readable.
constexpr std::string_view kDefaultId = "5802d628dc7476851ae4aaacb15f3e5b8c59db99416e7578d82d8d7ce7ebefe6";

// Serves as the shared non-default sample. The number format is deliberately a CustomPattern
// although built-in id 10 shows the same "0.00%": the equality cases rely on the two kinds staying
// different, and the append test relies on the pattern needing an id of its own.
model::CellFormat bold_red() {
  model::CellFormat format;
  format.font.name = "Calibri";
  format.font.size_pt = 11.0;
  format.font.bold = true;
  format.font.color = model::RgbColor{"#ff0000"};
  format.number_format = model::CustomPattern{"0.00%"};
  return format;
}

TEST(CellFormats, DefaultFormatTextAndId) {
  EncodedCellFormat encoded = encode_cell_format(default_cell_format());
  EXPECT_EQ(encoded.text, kDefaultText);
  EXPECT_EQ(encoded.text.size(), 299u);
  EXPECT_EQ(encoded.id, kDefaultId);
}

TEST(CellFormats, KeyOrderAndDefaultsGiveOneId) {
  const std::string canonical = encode_cell_format(bold_red()).text;
  const std::string_view variants[] = {
      // Keys in another order, optional members left out, an integer size.
      R"({"alignment":{"shrink_to_fit":false,"wrap_text":false},"numberFormat":{"pattern":"0.00%","kind":"custom"},)"
      R"("border":{},"fill":"None","font":{"strike":false,"underline":false,"italic":false,"bold":true,"size_pt":11,)"
      R"("name":"Calibri","color":{"Rgb":"#ff0000"}}})",
      // Array forms, braced words, whitespace and explicit nulls.
      R"( { "font" : ["Calibri", 11.0, true, false, false, false, {"Rgb": "#ff0000"}], "fill" : {"None": null},
            "border" : [null, null, null, null], "numberFormat" : ["custom", "0.00%"],
            "alignment" : [null, null, false, false] } )",
  };
  for (std::string_view text : variants) {
    SCOPED_TRACE(text);
    auto format = json::parse_cell_format(text);
    ASSERT_TRUE(format.has_value()) << json::json_error_text(format.error());
    EncodedCellFormat encoded = encode_cell_format(*format);
    EXPECT_EQ(encoded.text, canonical);
    EXPECT_EQ(encoded.id, encode_cell_format(bold_red()).id);
  }
  // A real difference gives another id.
  model::CellFormat other = bold_red();
  // Flips a single flag, the smallest difference a format can have, to show that the id covers it.
  other.font.italic = true;
  EXPECT_NE(encode_cell_format(other).id, encode_cell_format(bold_red()).id);
}

TEST(CellFormats, IdOfStyleIndex) {
  model::StyleSheet styles;
  styles.cell_xfs.push_back(model::CellXf{});
  // Every table index is absent and the sheet has no fonts, fills or borders, yet the number
  // format 14 must still count. The result is the default format with only its number format
  // changed, which is what dated builds below.
  styles.cell_xfs.push_back(model::CellXf{std::nullopt, std::nullopt, std::nullopt, 14, std::nullopt});
  auto zero = cell_format_id_of_style(styles, 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, kDefaultId);
  model::CellFormat dated;
  dated.number_format = model::BuiltinNumFmt{14};
  EXPECT_EQ(cell_format_id_of_style(styles, 1).value(), encode_cell_format(dated).id);
  // The sheet holds indexes 0 and 1, so 2 is the first one past the end and catches an off-by-one
  // in the range check.
  auto out = cell_format_id_of_style(styles, 2);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "cell style index 2 is out of range");
}

TEST(CellFormats, Equality) {
  // NaN is unequal to itself, so the "nan size" case expects two formats built the same way to
  // differ. Equality here is numeric, not bytewise: 0.0 and -0.0 match for the same reason.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Applies one change to a fresh copy of the sample, so the two sides of a case differ only in
  // the field the case names.
  auto with = [](auto&& change) {
    model::CellFormat format = bold_red();
    change(format);
    return format;
  };
  struct Case {
    std::string_view name;
    model::CellFormat a, b;
    bool equal;
  };
  const Case cases[] = {
      {"same", bold_red(), bold_red(), true},
      {"signed zero tints", with([](auto& f) { f.fill = model::SolidFill{model::ThemeColor{3, 0.0}}; }),
       with([](auto& f) { f.fill = model::SolidFill{model::ThemeColor{3, -0.0}}; }), true},
      {"signed zero sizes", with([](auto& f) { f.font.size_pt = 0.0; }), with([](auto& f) { f.font.size_pt = -0.0; }), true},
      {"nan size", with([&](auto& f) { f.font.size_pt = nan; }), with([&](auto& f) { f.font.size_pt = nan; }), false},
      {"size absent and present", with([](auto& f) { f.font.size_pt.reset(); }), bold_red(), false},
      {"rgb case", with([](auto& f) { f.font.color = model::RgbColor{"#FF0000"}; }), bold_red(), false},
      {"edge colour absent", with([](auto& f) { f.border.left = model::BorderEdge{model::BorderStyle::Thin, {}}; }),
       with([](auto& f) { f.border.left = model::BorderEdge{model::BorderStyle::Thin, model::AutoColor{}}; }), false},
      {"edge style", with([](auto& f) { f.border.top = model::BorderEdge{model::BorderStyle::Thin, {}}; }),
       with([](auto& f) { f.border.top = model::BorderEdge{model::BorderStyle::Thick, {}}; }), false},
      {"builtin and custom", with([](auto& f) { f.number_format = model::BuiltinNumFmt{10}; }), bold_red(), false},
      {"general and absent alignment", with([](auto& f) { f.alignment.h = model::HorizontalAlignment::General; }),
       bold_red(), false},
      {"name absent and empty", with([](auto& f) { f.font.name = ""; }), with([](auto& f) { f.font.name.reset(); }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cell_format_eq(c.a, c.b), c.equal);
    // The swapped call catches a comparison that looks at an optional member on one side only, as
    // in "size absent and present".
    EXPECT_EQ(cell_format_eq(c.b, c.a), c.equal);
  }
}

// A document with a catalog map; entries are set in the order given.
class Catalog {
 public:
  // The map handle is taken from doc_, so doc_ has to be initialised first. Members are
  // initialised in the order they are declared, which means doc_ must stay above map_ in the
  // private section.
  Catalog() : doc_(crdt::Doc::create(7).value()), map_(doc_->get_or_create_map("xlsx:cell-formats").value()) {}

  void set(const std::string& key, crdt::Any value) {
    // Each call opens its own transaction, which ends when the function returns. Entries are
    // therefore written one by one, and no transaction is still open when read runs.
    crdt::Transaction txn(*doc_);
    EXPECT_TRUE(map_.set(txn, key, std::move(value)).has_value());
  }
  void set_text(const std::string& key, std::string text) { set(key, crdt::Any::string(std::move(text))); }
  // Stores a format as the writers of the document do.
  std::string add(const model::CellFormat& format) {
    EncodedCellFormat encoded = encode_cell_format(format);
    // The key is derived from the text, so adding an equal-text format twice writes the same entry
    // again rather than a second one.
    set_text(encoded.id, encoded.text);
    return encoded.id;
  }
  // Puts a shared map where a text belongs, a kind of value that set cannot produce from a
  // crdt::Any.
  void set_nested_map(const std::string& key) {
    crdt::Transaction txn(*doc_);
    EXPECT_TRUE(map_.insert_map(txn, key).has_value());
  }
  Result<CellFormatCatalog, std::string> read(const model::StyleSheet& base) const {
    return read_cell_format_catalog(map_, base);
  }
  // Folds success into the word "read" so that a case table can hold one expected string for both
  // outcomes. Without an argument the base is an empty style sheet.
  std::string error(const model::StyleSheet& base = {}) const {
    auto result = read(base);
    return result.has_value() ? "read" : result.error();
  }

 private:
  std::unique_ptr<crdt::Doc> doc_;
  crdt::MapRef map_;
};

// The cases also fix the order of the checks. Size comes before the canonical comparison, and
// parse and colour errors are reported even under the key "k", which is no format's id, so both
// are found before the key is compared with the text's id.
TEST(CellFormats, CatalogRefusals) {
  const std::string id(kDefaultId);
  const std::string text(kDefaultText);
  // Changes the first match only. The searched text must occur in the default text, because
  // std::string::replace throws when find returns npos.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string out = text;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  model::CellFormat sized;
  sized.font.size_pt = 11.0;
  const EncodedCellFormat sized_encoded = encode_cell_format(sized);
  std::string sized_integer = sized_encoded.text;
  // Shortens "11.0" to "11" but keeps the id of the original text. The value parses to the same
  // format, so only the comparison with the canonical spelling can refuse it.
  sized_integer.replace(sized_integer.find("11.0"), 4, "11");
  // Trailing blanks are valid JSON, so padding up to the limit exactly still parses and fails as
  // not canonical. One more blank gives the size error instead, which shows that the limit itself
  // is allowed.
  std::string padded = text + std::string(kMaxCellFormatTextBytes - text.size(), ' ');

  struct Case {
    std::string_view name;
    std::string key;
    std::string value;
    std::string expected;
  };
  // The columns follow from the lengths: 20 bytes are kept in "truncated", and the second value
  // starts right after the 299 bytes of the default text, at column 300. An extra key is not a
  // parse error; it is dropped on parsing and then noticed because the text differs from the
  // canonical one.
  const Case cases[] = {
      {"canonical", id, text, "read"},
      {"blank after a colon", id, replace("\"fill\":", "\"fill\": "), "cell format " + id + " is not canonical"},
      {"keys in another order", id, replace(R"("bold":false,"italic":false)", R"("italic":false,"bold":false)"),
       "cell format " + id + " is not canonical"},
      {"integer size", sized_encoded.id, sized_integer, "cell format " + sized_encoded.id + " is not canonical"},
      {"escape the writer does not use", id, replace("\"None\"", "\"\\u004eone\""), "cell format " + id + " is not canonical"},
      {"extra key", id, replace("\"fill\":", "\"x\":1,\"fill\":"), "cell format " + id + " is not canonical"},
      {"text under another id", sized_encoded.id, text, "cell format " + sized_encoded.id + " is not canonical"},
      {"exactly at the size limit", id, padded, "cell format " + id + " is not canonical"},
      {"one byte over the size limit", id, padded + " ", "cell format " + id + " exceeds its size limit"},
      {"truncated", "k", text.substr(0, 20), "invalid cell format k: EOF while parsing an object at line 1 column 20"},
      {"second value", "k", text + "{}", "invalid cell format k: trailing characters at line 1 column 300"},
      {"short rgb", "k", replace("\"color\":null}", "\"color\":{\"Rgb\":\"#12\"}}"),
       "invalid cell format k: colour \"#12\" is not \"#\" and six lower-case hexadecimal digits"},
      {"upper-case rgb", "k", replace("\"fill\":\"None\"", "\"fill\":{\"Solid\":{\"Rgb\":\"#FF0000\"}}"),
       "invalid cell format k: colour \"#FF0000\" is not \"#\" and six lower-case hexadecimal digits"},
      {"rgb with alpha", "k", replace("\"left\":null", "\"left\":{\"style\":\"Thin\",\"color\":{\"Rgb\":\"#ff00ff00\"}}"),
       "invalid cell format k: colour \"#ff00ff00\" is not \"#\" and six lower-case hexadecimal digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new catalog for each case, since a refused entry left in a shared one would decide the
    // result of the cases after it.
    Catalog catalog;
    catalog.set_text(c.key, c.value);
    EXPECT_EQ(catalog.error(), c.expected);
  }

  Catalog number;
  number.set("k", crdt::Any::number(1.0));
  EXPECT_EQ(number.error(), "cell format k is not a string");
  Catalog nested;
  nested.set_nested_map("k");
  EXPECT_EQ(nested.error(), "cell format k is not a string");

  // A well-formed lower-case colour passes the colour check.
  model::CellFormat red;
  red.fill = model::SolidFill{model::RgbColor{"#0a0b0c"}};
  Catalog fine;
  fine.add(red);
  EXPECT_EQ(fine.error(), "read");
}

// A format no file brought takes only what the style edits take: a font
// family and size set_style takes, a number format set_number_format takes;
// or the file's own family, size or number format, which edits keep.
TEST(CellFormats, EditedFormatsFollowTheStyleEdits) {
  auto repeat = [](std::string_view unit, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out.append(unit);
    return out;
  };
  model::StyleSheet base;
  base.fonts.push_back(model::Font{});
  // No cell format in this base uses fonts 1 and 2, as both point at font 0. The 300-letter family
  // and the 0.5 size still count as the file's own, so the font table itself has to be searched
  // and not just the formats in use.
  base.fonts.push_back(model::Font{std::string(300, 'L')});
  base.fonts.push_back(model::Font{std::nullopt, 0.5});
  base.cell_xfs.push_back(model::CellXf{0, 0, 0, 0, std::nullopt});
  // Id 200 has no entry in num_fmts and appears only here, so the file's own ids must also be
  // gathered from the cell formats. With "[Red" below it is the other way round: that pattern
  // stands only in num_fmts.
  base.cell_xfs.push_back(model::CellXf{0, 0, 0, 200, std::nullopt});
  base.num_fmts.push_back(model::CustomNumFmt{170, "[Red"});
  using Change = void (*)(model::CellFormat&);
  struct Case {
    std::string_view name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    Change change;
    std::string refusal;  // empty: read
  };
  // Static so that a lambda without captures can read it. It is still empty while the table is
  // built and is read only when the case runs, so it must be filled before the loop.
  static std::string family;
  const Case cases[] = {
      {"a family at the limit", [](auto& f) { f.font.name = std::string(255, 'F'); }, ""},
      {"a family one past the limit", [](auto& f) { f.font.name = std::string(256, 'F'); },
       "font family exceeds the limit of 255 characters"},
      {"a family counted in characters", [](auto& f) { f.font.name = family; }, ""},
      {"a blank family", [](auto& f) { f.font.name = "  \t"; }, "font family must not be empty"},
      {"an empty family", [](auto& f) { f.font.name = ""; }, "font family must not be empty"},
      {"the file's own long family", [](auto& f) { f.font.name = std::string(300, 'L'); }, ""},
      {"1 point", [](auto& f) { f.font.size_pt = 1.0; }, ""},
      {"400 points", [](auto& f) { f.font.size_pt = 400.0; }, ""},
      {"-5 points", [](auto& f) { f.font.size_pt = -5.0; }, "font size must be between 1 and 400"},
      {"10^9 points", [](auto& f) { f.font.size_pt = 1e9; }, "font size must be between 1 and 400"},
      {"the file's own half point", [](auto& f) { f.font.size_pt = 0.5; }, ""},
      {"built-in percent", [](auto& f) { f.number_format = model::BuiltinNumFmt{10}; }, ""},
      {"built-in 9999", [](auto& f) { f.number_format = model::BuiltinNumFmt{9999}; },
       "number format id 9999 is not a built-in format"},
      {"built-in 23, which has no code", [](auto& f) { f.number_format = model::BuiltinNumFmt{23}; },
       "number format id 23 is not a built-in format"},
      {"the file's own id 200", [](auto& f) { f.number_format = model::BuiltinNumFmt{200}; }, ""},
      {"a custom pattern", [](auto& f) { f.number_format = model::CustomPattern{"0.000"}; }, ""},
      {"an unclosed custom pattern", [](auto& f) { f.number_format = model::CustomPattern{"[Blue"}; },
       "number format pattern \"[Blue\" has a '[' that is never closed"},
      {"the file's own unclosed pattern", [](auto& f) { f.number_format = model::CustomPattern{"[Red"}; }, ""},
  };
  // The repeated unit is one character of two UTF-8 bytes, giving 255 characters in 510 bytes. A
  // limit counted in bytes would refuse this family.
  family = repeat("\xc3\xa9", 255);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::CellFormat format;
    // Bold keeps the format from equalling a cell format of the base, which all use the plain
    // font. A case such as id 200 must then pass on the rule for the file's own values and not by
    // matching an existing index.
    format.font.bold = true;
    c.change(format);
    Catalog catalog;
    const std::string id = catalog.add(format);
    EXPECT_EQ(catalog.error(base), c.refusal.empty() ? "read" : "invalid cell format " + id + ": " + c.refusal);
    // A waiting entry is checked alike.
    auto text = check_catalog_text(id, encode_cell_format(format).text, base);
    // Only acceptance is compared here, not the wording of the refusal.
    EXPECT_EQ(text.has_value(), c.refusal.empty());
  }
}

// Gives each table a plain entry 0 and four cell formats with two that are equal. Index 3 leaves
// its font absent while index 1 names font 0, a default font, so both resolve to the same format.
model::StyleSheet base_with_default_and_dates() {
  model::StyleSheet base;
  base.fonts.push_back(model::Font{});
  base.fills.push_back(model::NoFill{});
  base.borders.push_back(model::Border{});
  base.cell_xfs.push_back(model::CellXf{0, 0, 0, 0, std::nullopt});          // 0: default
  base.cell_xfs.push_back(model::CellXf{0, 0, 0, 14, std::nullopt});         // 1: a date
  base.cell_xfs.push_back(model::CellXf{0, 0, 0, 10, std::nullopt});         // 2: percent
  base.cell_xfs.push_back(model::CellXf{std::nullopt, 0, 0, 14, std::nullopt});  // 3: equal to 1
  return base;
}

TEST(CellFormats, CatalogKeepsBaseIndexes) {
  model::StyleSheet base = base_with_default_and_dates();
  model::CellFormat dated;
  dated.number_format = model::BuiltinNumFmt{14};
  Catalog catalog;
  std::string date_id = catalog.add(dated);
  std::string default_id = catalog.add(default_cell_format());
  auto read = catalog.read(base);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->style_of.at(date_id), 1u);  // the lowest of the equal 1 and 3
  EXPECT_EQ(read->style_of.at(default_id), 0u);
  EXPECT_EQ(read->styles.cell_xfs, base.cell_xfs);  // nothing interned

  // Without a default cell format in the base, the default has no index.
  model::StyleSheet no_default = base;
  // Erasing the first entry moves the others down by one: the date goes from index 1 to 0 and its
  // equal from 3 to 2.
  no_default.cell_xfs.erase(no_default.cell_xfs.begin());
  auto without = catalog.read(no_default);
  ASSERT_TRUE(without.has_value());
  // The id is still in the map, but with an empty value. The default format is the one that is not
  // appended when the base lacks it, as the unchanged size below confirms.
  EXPECT_EQ(without->style_of.at(default_id), std::nullopt);
  EXPECT_EQ(without->style_of.at(date_id), 0u);
  EXPECT_EQ(without->styles.cell_xfs.size(), no_default.cell_xfs.size());

  // An empty catalog: an unchanged copy and an empty map.
  Catalog empty;
  auto nothing = empty.read(base);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->style_of.empty());
  EXPECT_EQ(json::stylesheet_to_json(nothing->styles), json::stylesheet_to_json(base));
}

TEST(CellFormats, NewFormatsAppendInIdOrder) {
  model::StyleSheet base = base_with_default_and_dates();
  // Ids 164 and 166 leave a gap at 165, so the test can tell filling the lowest free id from
  // counting on after the highest, which would give 167.
  base.num_fmts.push_back(model::CustomNumFmt{164, "0.0"});
  base.num_fmts.push_back(model::CustomNumFmt{166, "#,##0"});
  model::CellFormat a = bold_red();  // custom 0.00%: a new id, 165
  model::CellFormat b;
  b.number_format = model::CustomPattern{"#,##0"};  // reuses 166
  // b and c differ only in the sign of a zero tint, which cell_format_eq ignores. Whichever id
  // sorts first is appended, and the other takes the same index.
  b.fill = model::SolidFill{model::ThemeColor{4, -0.0}};
  model::CellFormat c = b;
  c.fill = model::SolidFill{model::ThemeColor{4, 0.0}};  // numerically equal to b
  std::vector<model::CellFormat> formats{a, b, c};
  std::vector<std::string> ids;
  for (const auto& f : formats) ids.push_back(encode_cell_format(f).id);

  std::string first_text;
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    Catalog catalog;
    // The second round adds the formats from last to first, so i = 0 picks formats[2]. Any
    // dependence on insertion order would change the indexes or the final text.
    for (size_t i = 0; i < formats.size(); ++i) catalog.add(formats[reversed ? formats.size() - 1 - i : i]);
    auto read = catalog.read(base);
    ASSERT_TRUE(read.has_value()) << read.error();
    // a and b are new, c is b's equal; appended in byte order of the ids.
    const model::StyleSheet& styles = read->styles;
    ASSERT_EQ(styles.cell_xfs.size(), base.cell_xfs.size() + 2);
    // The smallest id belongs to a format the base does not have, so it must get the first
    // appended index, 4, after the base's 0 to 3.
    std::string first = std::min(ids[0], std::min(ids[1], ids[2]));
    EXPECT_EQ(read->style_of.at(first), base.cell_xfs.size());
    EXPECT_EQ(read->style_of.at(ids[1]), read->style_of.at(ids[2]));
    for (size_t i = 0; i < formats.size(); ++i) {
      ASSERT_TRUE(read->style_of.at(ids[i]).has_value());
      EXPECT_TRUE(cell_format_eq(model::resolve_cell_format(styles, *read->style_of.at(ids[i])), formats[i]));
    }
    // Two entries come from the base and one is new. "#,##0" is found under 166, so only "0.00%"
    // adds an entry.
    ASSERT_EQ(styles.num_fmts.size(), 3u);
    EXPECT_EQ(styles.num_fmts[2], (model::CustomNumFmt{165, "0.00%"}));
    // Every replica that reads the same catalog onto the same base agrees.
    std::string text = json::stylesheet_to_json(styles);
    if (first_text.empty()) first_text = text; else EXPECT_EQ(text, first_text);
  }
}

// A code under an id an earlier entry already carries resolves to that
// entry's code, so it cannot be reused: the format gets a fresh id.
TEST(CellFormats, ShadowedNumberFormatIsNotReused) {
  model::StyleSheet base = base_with_default_and_dates();
  base.num_fmts.push_back(model::CustomNumFmt{164, "0.0"});
  base.num_fmts.push_back(model::CustomNumFmt{164, "0.000"});
  model::CellFormat format;
  format.number_format = model::CustomPattern{"0.000"};
  Catalog catalog;
  std::string id = catalog.add(format);
  auto read = catalog.read(base);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->style_of.at(id).has_value());
  // Resolving is the real check: had the format been given id 164, it would come back as "0.0",
  // the code of the first entry.
  EXPECT_EQ(model::resolve_cell_format(read->styles, *read->style_of.at(id)).number_format, format.number_format);
  ASSERT_EQ(read->styles.num_fmts.size(), 3u);
  EXPECT_EQ(read->styles.num_fmts[2], (model::CustomNumFmt{165, "0.000"}));
}

TEST(CellFormats, FullNumberFormatTable) {
  model::StyleSheet base = base_with_default_and_dates();
  // Fills every id from 164 to 65534. Since the table then counts as full, 65534 is the last id
  // that is handed out and 65535 is not used.
  for (uint32_t id = 164; id < 65535; ++id) {
    base.num_fmts.push_back(model::CustomNumFmt{static_cast<uint16_t>(id), "code" + std::to_string(id)});
  }
  Catalog reused;
  model::CellFormat known;
  // A pattern already in the table needs no new id, so a full table must not stop it from being
  // read.
  known.number_format = model::CustomPattern{"code300"};
  std::string id = reused.add(known);
  auto read = reused.read(base);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(model::resolve_cell_format(read->styles, *read->style_of.at(id)).number_format, known.number_format);

  Catalog full;
  // "0.00%" is not among the codes in the table and needs an id that no longer exists. The whole
  // read then fails, with a message that names the table and not the entry.
  full.add(bold_red());
  EXPECT_EQ(full.error(base), "number format table is full");
}

TEST(CellFormats, RandomCatalogsResolveBack) {
  // A fixed seed repeats the same catalogs on every run of a build, so a failure can be
  // reproduced. The distribution's results may differ between standard libraries.
  std::mt19937 rng(104);
  // Gives a number from 0 to n - 1. n must be at least 1, because n - 1 wraps around for an
  // unsigned zero.
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  const std::string_view rgbs[] = {"#000000", "#ff0000", "#0a0b0c"};
  for (int round = 0; round < 30; ++round) {
    Catalog catalog;
    std::vector<std::pair<std::string, model::CellFormat>> added;
    // Draws 0 to 11 formats, so empty catalogs occur as well. The values stay inside what the
    // style edits accept, for example sizes 8 to 11, since one refused entry would fail the whole
    // read.
    for (uint32_t n = pick(12); n > 0; --n) {
      model::CellFormat f;
      if (pick(2)) f.font.name = pick(2) ? "Calibri" : "Arial";
      if (pick(2)) f.font.size_pt = 8.0 + pick(4);
      f.font.bold = pick(2);
      if (pick(2)) f.font.color = model::RgbColor{std::string(rgbs[pick(3)])};
      if (pick(2)) f.fill = model::SolidFill{model::ThemeColor{static_cast<uint8_t>(pick(3)), pick(2) ? 0.5 : -0.0}};
      if (pick(2)) f.border.bottom = model::BorderEdge{static_cast<model::BorderStyle>(pick(7)), std::nullopt};
      if (pick(2)) {
        // The built-in formats a number-format edit can give: those with a code.
        const uint16_t builtins[] = {0, 1, 2, 3, 4, 9, 10, 11, 12, 13, 14, 20, 22, 37, 45, 49};
        f.number_format = model::BuiltinNumFmt{builtins[pick(std::size(builtins))]};
      } else {
        // Gives "0." with none to three zeros. Few distinct patterns make formats share a number
        // format often, which exercises reuse next to fresh ids.
        f.number_format = model::CustomPattern{"0." + std::string(pick(4), '0')};
      }
      if (pick(2)) f.alignment.h = static_cast<model::HorizontalAlignment>(pick(8));
      // The same format may be drawn twice. The catalog then holds one entry while added keeps
      // both pairs, and each is checked against the same index.
      added.emplace_back(catalog.add(f), f);
    }
    model::StyleSheet base = base_with_default_and_dates();
    auto read = catalog.read(base);
    ASSERT_TRUE(read.has_value()) << read.error();
    for (const auto& [id, format] : added) {
      // The optional index is passed on as it is, because an id may map to no index and
      // resolve_cell_format accepts that.
      std::optional<uint32_t> style = read->style_of.at(id);
      EXPECT_TRUE(cell_format_eq(model::resolve_cell_format(read->styles, style), format));
    }
    // Reading again onto the grown sheet interns nothing more.
    auto again = catalog.read(read->styles);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->styles.cell_xfs.size(), read->styles.cell_xfs.size());
    // Formats appended by the first read are now part of the base, so each must be found again at
    // the very index it was given.
    EXPECT_EQ(again->style_of, read->style_of);
  }
}

}  // namespace
}  // namespace cmx::collab
