// XmlPartWriter and the shared forms of generated XML: escaping, number text, cell references and colours.
#include "writer/xml_part_writer.h"

#include <array>
#include <cmath>
#include <cstring>

#include "base/number_text.h"
#include "opc/part_names.h"
#include "writer/namespaces.h"

namespace cmx::writer {

namespace {

std::string code_point_hex(char32_t cp) {
  std::string out;
  xml::append_hex4(out, cp);
  return out;
}

}  // namespace

SpreadsheetParseError unexpressible_character(char32_t cp) {
  return SpreadsheetParseError::unsupported_edit("a rewrite carries U+" + code_point_hex(cp) +
                                                 ", which xml cannot express");
}

// The digits come out lowest first, so 407 is stored as 7, 0, 4 and then popped in reverse.
// Testing the value after the first digit makes zero give "0" rather than nothing.
void append_u64(std::string& out, uint64_t value) {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits.
  char digits[20];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) out.push_back(digits[--count]);
}

void append_xml_number(std::string& out, double value) {
  // The bound keeps the cast to int64_t in range and the negation below free of overflow. Negative
  // zero passes the test and becomes the integer 0, which gets no sign.
  if (std::isfinite(value) && std::fabs(value) < 1e15 && value == std::trunc(value)) {
    const auto integer = static_cast<int64_t>(value);
    if (integer < 0) out.push_back('-');
    append_u64(out, integer < 0 ? static_cast<uint64_t>(-integer) : static_cast<uint64_t>(integer));
    return;
  }
  // These are the XML Schema spellings of the special doubles, which have no digits to format.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-INF" : "INF";
  } else {
    out += format_positional(value);
  }
}

std::string format_xml_number(double value) {
  std::string out;
  append_xml_number(out, value);
  return out;
}

void append_cell_ref(std::string& out, uint32_t row, uint32_t col) {
  char letters[8];
  size_t count = 0;
  // Letters count in base 26 without a zero digit, hence the subtraction of one in each round.
  // Column 27 starts as n = 28: d = 27 gives "B" and leaves n = 1, then d = 0 gives "A", and
  // reversing yields "AB". The 64-bit type keeps the largest column from wrapping to 0, and seven
  // letters are enough for it.
  uint64_t n = static_cast<uint64_t>(col) + 1;
  while (n > 0) {
    const uint64_t d = n - 1;
    letters[count++] = static_cast<char>('A' + d % 26);
    n = d / 26;
  }
  while (count > 0) out.push_back(letters[--count]);
  // Rows are zero-based here and one-based in the text. Widening comes before the addition so the
  // largest row cannot wrap to 0.
  append_u64(out, static_cast<uint64_t>(row) + 1);
}

void XmlPartWriter::declaration() { out_ += R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"; }

void XmlPartWriter::escape(std::string_view text, TextForm form) {
  // A refusal does not stop the writing: later calls go on appending, and only the first refused
  // character is kept for finish() to report. Callers therefore need no check after each piece.
  const std::optional<char32_t> refused = append_escaped(out_, text, form);
  if (refused && !refused_) refused_ = refused;
}

// The name is copied without escaping, so it must already be a valid XML name. The tag stays
// unfinished until close() or close_empty(), and only attributes may be added in between.
void XmlPartWriter::open(std::string_view name) {
  out_.push_back('<');
  out_ += name;
}

void XmlPartWriter::attribute(std::string_view name, std::string_view value) {
  open_attribute(name);
  escape(value, TextForm::Attribute);
  out_.push_back('"');
}

void XmlPartWriter::attribute_u64(std::string_view name, uint64_t value) {
  open_attribute(name);
  append_u64(out_, value);
  out_.push_back('"');
}

// The number text holds no character that needs escaping, so it bypasses escape() and can never
// cause a refusal.
void XmlPartWriter::attribute_number(std::string_view name, double value) {
  open_attribute(name);
  append_xml_number(out_, value);
  out_.push_back('"');
}

void XmlPartWriter::open_attribute(std::string_view name) {
  out_.push_back(' ');
  out_ += name;
  out_ += "=\"";
}

void XmlPartWriter::start_tag(std::string_view name, std::initializer_list<Attribute> attributes) {
  open(name);
  for (const Attribute& attr : attributes) attribute(attr.first, attr.second);
  close();
}

void XmlPartWriter::empty_tag(std::string_view name, std::initializer_list<Attribute> attributes) {
  open(name);
  for (const Attribute& attr : attributes) attribute(attr.first, attr.second);
  close_empty();
}

void XmlPartWriter::end_tag(std::string_view name) {
  out_ += "</";
  out_ += name;
  out_.push_back('>');
}

// Call this last and once, because success moves the buffer out of the writer. Bytes added through
// raw() or buffer() never pass escape(), so a bad character among them is not reported here.
Result<std::string, SpreadsheetParseError> XmlPartWriter::finish() {
  if (refused_) return unexpected(unexpressible_character(*refused_));
  return std::move(out_);
}

void write_text_element(XmlPartWriter& writer, std::string_view name,
                        std::initializer_list<Attribute> attributes, std::string_view text) {
  writer.start_tag(name, attributes);
  writer.text(text);
  writer.end_tag(name);
}

void write_preserved_text(XmlPartWriter& writer, std::string_view text) {
  // Without this attribute a consumer may drop leading and trailing spaces of the text.
  writer.raw(R"(<t xml:space="preserve">)");
  writer.escaped_string(text);
  writer.raw("</t>");
}

std::string upper_hex_without_hash(std::string_view text) {
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  std::string out(text);
  for (char& ch : out) {
    // Only ASCII letters change, whatever the locale. Nothing checks that the text is hexadecimal.
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

void write_color_element(XmlPartWriter& writer, std::string_view name, const model::Color& color) {
  writer.open(name);
  if (const auto* rgb = std::get_if<model::RgbColor>(&color)) {
    // The attribute is written with alpha first, and "FF" is fully opaque: "#1a2b3c" becomes
    // "FF1A2B3C".
    writer.attribute("rgb", "FF" + upper_hex_without_hash(rgb->text));
  } else if (const auto* theme = std::get_if<model::ThemeColor>(&color)) {
    writer.attribute_u64("theme", theme->idx);
    // A zero tint of either sign is left out, while NaN compares unequal to zero and is written.
    if (!(theme->tint == 0.0)) {
      writer.attribute("tint", std::isfinite(theme->tint) ? format_positional(theme->tint)
                                                            : format_xml_number(theme->tint));
    }
  } else if (const auto* indexed = std::get_if<model::IndexedColor>(&color)) {
    writer.attribute_u64("indexed", indexed->index);
  } else {
    writer.attribute("auto", "1");
  }
  writer.close_empty();
}

std::string next_free_relationship_id(std::set<std::string>& in_use) {
  for (uint64_t n = 1;; ++n) {
    std::string candidate = "rId" + format_u64(n);
    // The insertion both tests and claims the id, so successive calls with the same set never
    // return the same one. Counting restarts at 1 and fills gaps: with rId1 and rId3 taken, the
    // next two are rId2 and rId4.
    if (in_use.insert(candidate).second) return candidate;
  }
}

opc::AttributeList relationship_attributes(std::string_view id, std::string_view type,
                                           std::string_view target) {
  return {{"Id", std::string(id)}, {"Type", std::string(type)}, {"Target", std::string(target)}};
}

std::string relationship_target_for_part(std::string_view part_name, std::string_view folder) {
  while (!part_name.empty() && part_name.front() == '/') part_name.remove_prefix(1);
  // The slash test keeps a name that merely begins with the folder's letters, such as
  // "xlsx/a.xml", whole. "/xl/worksheets/sheet1.xml" becomes "worksheets/sheet1.xml".
  if (!folder.empty() && part_name.size() > folder.size() && part_name.starts_with(folder) &&
      part_name[folder.size()] == '/') {
    part_name.remove_prefix(folder.size() + 1);
  }
  return std::string(part_name);
}

namespace {
// The result points into the given list and is valid only while that list is alive and unchanged.
// Comparing local names lets a prefixed attribute match too.
const opc::AttributePair* first_type(const opc::AttributeList& attributes) {
  for (const opc::AttributePair& pair : attributes) {
    if (opc::attribute_local_name(pair.name) == "Type") return &pair;
  }
  return nullptr;
}
}  // namespace

std::string relationship_type_for(const std::vector<opc::AttributeList>& relationships,
                                  std::string_view word, std::string_view default_type) {
  // The whole list is searched for the wanted kind before a type is derived from another kind, so
  // an exact match wins even when it comes last.
  for (const opc::AttributeList& rel : relationships) {
    if (opc::relationship_type_is(rel, word)) return first_type(rel)->value;
  }
  for (const opc::AttributeList& rel : relationships) {
    const opc::AttributePair* type = first_type(rel);
    if (type == nullptr) continue;
    const size_t slash = type->value.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string_view base = std::string_view(type->value).substr(0, slash);
    // A type ending in "/officeDocument/relationships/styles" with the word "theme" gives the same
    // base followed by "/theme". Transitional types have a year between those two segments, so
    // they fail this test and lead to the default.
    if (base.ends_with("/officeDocument/relationships")) return std::string(base) + "/" + std::string(word);
  }
  return std::string(default_type);
}

void push_package_part(std::vector<opc::PackagePart>& parts, std::string name, std::string bytes) {
  parts.push_back(opc::PackagePart{std::move(name), std::move(bytes)});
}

Result<std::string, SpreadsheetParseError> write_relationships_part(
    const std::vector<opc::AttributeList>& relationships) {
  XmlPartWriter writer;
  writer.declaration();
  writer.start_tag("Relationships", {{"xmlns", kPackageRelNs}});
  for (const opc::AttributeList& rel : relationships) {
    writer.open("Relationship");
    // Values are escaped here, so the lists must hold them unescaped. A character that XML cannot
    // carry makes finish() return an error for the whole part.
    for (const opc::AttributePair& pair : rel) writer.attribute(pair.name, pair.value);
    writer.close_empty();
  }
  writer.end_tag("Relationships");
  return writer.finish();
}

}  // namespace cmx::writer
