// Tables that followed row and column edits written back into their parts: area, filter and columns.
#include "writer/table_write_back.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/address.h"
#include "reader/tables.h"
#include "xml/element_tree.h"
#include "xml/part_decoding.h"
#include "xml/span_rewrite.h"
#include "xml/tree_queries.h"

namespace cmx::writer {
namespace {

SpreadsheetParseError table_refusal(std::string text) { return SpreadsheetParseError::unsupported_edit(std::move(text)); }

struct TagSpan {
  uint64_t start = 0;
  uint64_t end = 0;
};

// The element's whole markup: its start tag through its end tag. No "<"
// stands inside an attribute value, so the start tag begins at the last one
// before its content.
TagSpan element_markup(const std::string& text, const xml::XmlElement& element) {
  const uint64_t tag_end = element.self_closing ? element.content_start : element.content_start;
  const uint64_t start = text.rfind('<', tag_end == 0 ? 0 : tag_end - 1);
  if (element.self_closing) return {start, element.content_start};
  const uint64_t close = text.find('>', element.content_end);
  return {start, close == std::string::npos ? text.size() : close + 1};
}

// The value of attribute `name` in the start tag of `element`, as a span.
std::optional<TagSpan> attribute_value_span(const std::string& text, const xml::XmlElement& element, std::string_view name) {
  const TagSpan whole = element_markup(text, element);
  const uint64_t tag_end = element.content_start;
  uint64_t pos = whole.start + 1;
  // Past the element's own name.
  while (pos < tag_end && text[pos] != ' ' && text[pos] != '\t' && text[pos] != '\r' && text[pos] != '\n') ++pos;
  while (pos < tag_end) {
    while (pos < tag_end && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n')) ++pos;
    const uint64_t name_start = pos;
    while (pos < tag_end && text[pos] != '=' && text[pos] != ' ' && text[pos] != '>' && text[pos] != '/') ++pos;
    const std::string_view found(text.data() + name_start, pos - name_start);
    while (pos < tag_end && text[pos] != '=') {
      if (text[pos] == '>') return std::nullopt;
      ++pos;
    }
    ++pos;
    while (pos < tag_end && text[pos] != '"' && text[pos] != '\'') ++pos;
    if (pos >= tag_end) return std::nullopt;
    const char quote = text[pos];
    const uint64_t value_start = pos + 1;
    const uint64_t value_end = text.find(quote, value_start);
    if (value_end == std::string::npos || value_end >= tag_end) return std::nullopt;
    if (xml::tree_local_name(found) == name) return TagSpan{value_start, value_end};
    pos = value_end + 1;
  }
  return std::nullopt;
}

std::vector<const xml::XmlElement*> table_children_named(const xml::XmlElement& element, std::string_view local) {
  std::vector<const xml::XmlElement*> out;
  for (const xml::XmlNode& node : element.children) {
    const xml::XmlElement* child = node.element();
    if (child != nullptr && xml::tree_local_name(child->name) == local) out.push_back(child);
  }
  return out;
}

std::string escape_table_attribute(std::string_view value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void replace_attribute_value(std::vector<xml::SpanEdit>& edits, const std::optional<TagSpan>& span, std::string value) {
  if (span) edits.push_back(xml::SpanEdit{span->start, span->end, xml::RawMarkup{std::move(value)}});
}

// The table part as `table` has it, edited from the part read as `read`.
Result<std::string, SpreadsheetParseError> rewrite_table_part(std::string_view bytes,
                                                              const model::WorkbookTable& read,
                                                              const model::WorkbookTable& table) {
  CMX_ASSIGN_OR_RETURN(xml::DecodedPart decoded, xml::decode_part(bytes));
  CMX_ASSIGN_OR_RETURN(xml::XmlTree tree, xml::parse_xml_tree(decoded.text, xml::STANDARD_ELEMENT_BUDGET));
  const std::string& text = decoded.text;
  const xml::XmlElement& root = tree.root;
  std::vector<xml::SpanEdit> edits;
  replace_attribute_value(edits, attribute_value_span(text, root, "ref"), model::format_range(table.range));

  // Where each column read stands now; none when deleted.
  std::vector<std::optional<size_t>> now(read.columns.size());
  for (size_t index = 0; index < read.columns.size(); ++index) {
    for (size_t at = 0; at < table.columns.size(); ++at) {
      if (table.columns[at] == read.columns[index]) now[index] = at;
    }
  }

  if (const xml::XmlElement* filter = xml::find_child_element(root.children, "autoFilter")) {
    model::CellRange area = table.range;
    area.end.row -= std::min(table.totals_rows, area.end.row - area.start.row);
    replace_attribute_value(edits, attribute_value_span(text, *filter, "ref"), model::format_range(area));
    for (const xml::XmlElement* column : table_children_named(*filter, "filterColumn")) {
      const std::optional<TagSpan> id = attribute_value_span(text, *column, "colId");
      if (!id) continue;
      const std::string written = text.substr(id->start, id->end - id->start);
      const uint64_t position = std::strtoull(written.c_str(), nullptr, 10);
      if (position >= now.size()) continue;
      if (!now[position]) {
        const TagSpan whole = element_markup(text, *column);
        edits.push_back(xml::SpanEdit{whole.start, whole.end, xml::RawMarkup{}});
      } else if (*now[position] != position) {
        replace_attribute_value(edits, id, std::to_string(*now[position]));
      }
    }
  }

  if (table.columns != read.columns) {
    const xml::XmlElement* list = xml::find_child_element(root.children, "tableColumns");
    if (list == nullptr || list->self_closing) return unexpected(table_refusal("a table part lists no columns to rewrite"));
    const std::vector<const xml::XmlElement*> columns = table_children_named(*list, "tableColumn");
    if (columns.size() != read.columns.size()) {
      return unexpected(table_refusal("table " + table.name + " lists columns its part does not hold"));
    }
    uint64_t next_id = 1;
    for (const xml::XmlElement* column : columns) {
      if (const auto id = attribute_value_span(text, *column, "id")) {
        next_id = std::max<uint64_t>(next_id, std::strtoull(text.substr(id->start, id->end - id->start).c_str(),
                                                             nullptr, 10) + 1);
      }
    }
    const std::string_view qualified = columns.empty() ? std::string_view("tableColumn") : columns[0]->name;
    std::string markup;
    for (const std::string& name : table.columns) {
      const auto kept = std::find(read.columns.begin(), read.columns.end(), name);
      if (kept != read.columns.end()) {
        const TagSpan whole = element_markup(text, *columns[kept - read.columns.begin()]);
        markup.append(text, whole.start, whole.end - whole.start);
      } else {
        markup += "<" + std::string(qualified) + " id=\"" + std::to_string(next_id++) + "\" name=\"" +
                  escape_table_attribute(name) + "\"/>";
      }
    }
    replace_attribute_value(edits, attribute_value_span(text, *list, "count"), std::to_string(table.columns.size()));
    edits.push_back(xml::SpanEdit{list->content_start, list->content_end, xml::RawMarkup{std::move(markup)}});
  }
  std::stable_sort(edits.begin(), edits.end(),
                   [](const xml::SpanEdit& a, const xml::SpanEdit& b) { return a.start < b.start; });
  return xml::apply_span_rewrites(decoded, edits);
}

bool may_hold_table(std::string_view part) {
  std::string lower(part);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("table") != std::string::npos && lower.ends_with(".xml");
}

}  // namespace

Result<void, SpreadsheetParseError> write_back_tables(const model::WorkbookModel& model,
                                                      const reader::SourcePackage& source, SavePlan& plan) {
  const std::vector<model::WorkbookTable>& read = source.base_model.tables;
  std::map<std::string, std::pair<const model::WorkbookTable*, const model::WorkbookTable*>> changed;
  for (const model::WorkbookTable& table : model.tables) {
    const model::WorkbookTable* was = model::find_table(read, table.name);
    if (was == nullptr) return unexpected(table_refusal("table " + table.name + " is not one the package holds"));
    if (was->range == table.range && was->columns == table.columns) continue;
    std::string key = table.name;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    changed.emplace(std::move(key), std::pair{was, &table});
  }
  if (changed.empty()) return {};
  for (const opc::PackagePart& part : source.parts) {
    if (!may_hold_table(part.name)) continue;
    const std::optional<std::string_view> bytes = opc::find_package_part(source.parts, part.name);
    if (!bytes) continue;
    auto parsed = reader::read_table_part(*bytes, 0);
    if (!parsed || !*parsed) continue;
    std::string key = (*parsed)->name;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto found = changed.find(key);
    if (found == changed.end()) continue;
    CMX_ASSIGN_OR_RETURN(std::string written, rewrite_table_part(*bytes, *found->second.first, *found->second.second));
    CMX_TRY(put_plan_part(plan, part.name, std::move(written)));
    changed.erase(found);
  }
  if (!changed.empty()) {
    return unexpected(table_refusal("table " + changed.begin()->second.second->name + " has no part in the package to rewrite"));
  }
  return {};
}

}  // namespace cmx::writer
