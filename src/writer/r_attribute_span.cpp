// The `r` attribute's value span in a start tag, read without a full parse.
#include "writer/r_attribute_span.h"

namespace cmx::writer {

// Walks the attributes from left to right after the element name and returns offsets into the tag,
// the end exclusive. In a tag named c followed by one space and r="B2", the value spans 6 to 8.
// Broken attribute syntax gives none.
std::optional<std::pair<size_t, size_t>> r_value_span(std::string_view tag) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t pos = 1;
  while (pos < tag.size() && !blank(tag[pos]) && tag[pos] != '>' && tag[pos] != '/') ++pos;
  std::optional<std::pair<size_t, size_t>> found;
  while (true) {
    while (pos < tag.size() && blank(tag[pos])) ++pos;
    if (pos >= tag.size() || tag[pos] == '>' || tag[pos] == '/') return found;
    const size_t name_start = pos;
    while (pos < tag.size() && tag[pos] != '=' && !blank(tag[pos])) ++pos;
    const std::string_view name = tag.substr(name_start, pos - name_start);
    while (pos < tag.size() && blank(tag[pos])) ++pos;
    if (pos >= tag.size() || tag[pos] != '=') return std::nullopt;
    ++pos;
    while (pos < tag.size() && blank(tag[pos])) ++pos;
    if (pos >= tag.size() || (tag[pos] != '"' && tag[pos] != '\'')) return std::nullopt;
    const char quote = tag[pos++];
    const size_t value_start = pos;
    // Looks for the same quote that opened the value, so a > or the other quote inside it does not
    // end the attribute.
    const size_t close = tag.find(quote, pos);
    if (close == std::string_view::npos) return std::nullopt;
    pos = close + 1;
    const size_t colon = name.find(':');
    const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    if (local != "r") continue;
    // The scan continues after a hit, so a later prefixed or second r still turns the result into
    // none.
    if (name != "r" || found) return std::nullopt;
    found = std::pair(value_start, close);
  }
}

}  // namespace cmx::writer
