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

// The formula text of a cell, or none.
std::optional<std::string_view> formula_at(const model::SheetModel* sheet, uint32_t row, uint32_t col) {
  if (sheet == nullptr) return std::nullopt;
  const auto found = sheet->cells.find(model::CellKey{row, col});
  if (found == sheet->cells.end() || !found->second.formula) return std::nullopt;
  return found->second.formula->view();
}

// The rows a column's own formulas stand for: its first data row (the
// calculated column formula) and its totals row (the totals formula); none
// where the table has no such row.
std::optional<uint32_t> first_data_row(const model::WorkbookTable& table) {
  const uint64_t row = uint64_t{table.range.start.row} + table.header_rows;
  if (row + table.totals_rows > table.range.end.row) return std::nullopt;
  return static_cast<uint32_t>(row);
}
std::optional<uint32_t> totals_row(const model::WorkbookTable& table) {
  if (table.totals_rows == 0) return std::nullopt;
  return table.range.end.row;
}

// The sheets the tables stand on, as read and as they are now.
struct TableSheets {
  const model::SheetModel* read = nullptr;
  const model::SheetModel* now = nullptr;
};

// A column's own formula (its calculated column formula, its totals
// formula) follows the cells it was read from: when the part's text is the
// formula its first data row (totals row) held, it becomes the formula that
// row holds now, where every data row of the column holds it. Other texts
// stay as read.
void follow_column_formulas(const std::string& text, const xml::XmlElement& column, size_t read_index,
                            size_t now_index, const model::WorkbookTable& read, const model::WorkbookTable& table,
                            const TableSheets& sheets, std::vector<xml::SpanEdit>& edits) {
  const std::pair<std::string_view, std::optional<uint32_t> (*)(const model::WorkbookTable&)> kinds[] = {
      {"calculatedColumnFormula", first_data_row}, {"totalsRowFormula", totals_row}};
  for (const auto& [local, row_of] : kinds) {
    const xml::XmlElement* element = xml::find_child_element(column.children, local);
    if (element == nullptr || element->self_closing) continue;
    const std::optional<uint32_t> was_row = row_of(read);
    const std::optional<uint32_t> now_row = row_of(table);
    if (!was_row || !now_row) continue;
    const auto was = formula_at(sheets.read, *was_row, read.range.start.col + static_cast<uint32_t>(read_index));
    const auto now = formula_at(sheets.now, *now_row, table.range.start.col + static_cast<uint32_t>(now_index));
    std::string written;
    xml::collect_tree_text(*element, written);
    if (!was || !now || written != *was || *now == *was) continue;
    // A calculated column is one formula down every data row: one cell
    // typed over is an exception to it, not the column's formula.
    if (row_of == first_data_row) {
      const uint32_t col = table.range.start.col + static_cast<uint32_t>(now_index);
      bool same = true;
      for (uint64_t row = *now_row; same && row + table.totals_rows <= table.range.end.row; ++row) {
        same = formula_at(sheets.now, static_cast<uint32_t>(row), col) == now;
      }
      if (!same) continue;
    }
    edits.push_back(xml::SpanEdit{element->content_start, element->content_end,
                                  xml::RawMarkup{escape_table_attribute(*now)}});
  }
}

// `edits` inside [start, end) applied to that span of `text`, in order.
std::string spliced(const std::string& text, const TagSpan& whole, std::vector<xml::SpanEdit> edits) {
  std::stable_sort(edits.begin(), edits.end(),
                   [](const xml::SpanEdit& a, const xml::SpanEdit& b) { return a.start < b.start; });
  std::string out;
  uint64_t from = whole.start;
  for (const xml::SpanEdit& edit : edits) {
    out.append(text, from, edit.start - from);
    out.append(std::get<xml::RawMarkup>(edit.replacement).text);
    from = edit.end;
  }
  out.append(text, from, whole.end - from);
  return out;
}

// The table part as `table` has it, edited from the part read as `read`.
Result<std::optional<std::string>, SpreadsheetParseError> rewrite_table_part(std::string_view bytes,
                                                                             const model::WorkbookTable& read,
                                                                             const model::WorkbookTable& table,
                                                                             const TableSheets& sheets) {
  CMX_ASSIGN_OR_RETURN(xml::DecodedPart decoded, xml::decode_part(bytes));
  CMX_ASSIGN_OR_RETURN(xml::XmlTree tree, xml::parse_xml_tree(decoded.text, xml::STANDARD_ELEMENT_BUDGET));
  const std::string& text = decoded.text;
  const xml::XmlElement& root = tree.root;
  std::vector<xml::SpanEdit> edits;
  if (table.range != read.range) {
    replace_attribute_value(edits, attribute_value_span(text, root, "ref"), model::format_range(table.range));
  }

  // Where each column read stands now; none when deleted.
  std::vector<std::optional<size_t>> now(read.columns.size());
  for (size_t index = 0; index < read.columns.size(); ++index) {
    for (size_t at = 0; at < table.columns.size(); ++at) {
      if (table.columns[at] == read.columns[index]) now[index] = at;
    }
  }

  const xml::XmlElement* filter = xml::find_child_element(root.children, "autoFilter");
  if (filter != nullptr && table.range != read.range) {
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

  const xml::XmlElement* list = xml::find_child_element(root.children, "tableColumns");
  const std::vector<const xml::XmlElement*> columns =
      list == nullptr ? std::vector<const xml::XmlElement*>() : table_children_named(*list, "tableColumn");
  // Each kept column's formula edits, by its place as read.
  std::vector<std::vector<xml::SpanEdit>> column_edits(columns.size());
  if (columns.size() == read.columns.size()) {
    for (size_t index = 0; index < columns.size(); ++index) {
      if (now[index]) {
        follow_column_formulas(text, *columns[index], index, *now[index], read, table, sheets, column_edits[index]);
      }
    }
  }
  if (table.columns == read.columns) {
    for (std::vector<xml::SpanEdit>& list_edits : column_edits) {
      for (xml::SpanEdit& edit : list_edits) edits.push_back(std::move(edit));
    }
  } else {
    if (list == nullptr || list->self_closing) return unexpected(table_refusal("a table part lists no columns to rewrite"));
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
        const size_t index = static_cast<size_t>(kept - read.columns.begin());
        markup += spliced(text, element_markup(text, *columns[index]), std::move(column_edits[index]));
      } else {
        markup += "<" + std::string(qualified) + " id=\"" + std::to_string(next_id++) + "\" name=\"" +
                  escape_table_attribute(name) + "\"/>";
      }
    }
    replace_attribute_value(edits, attribute_value_span(text, *list, "count"), std::to_string(table.columns.size()));
    edits.push_back(xml::SpanEdit{list->content_start, list->content_end, xml::RawMarkup{std::move(markup)}});
  }
  if (edits.empty()) return std::optional<std::string>();
  std::stable_sort(edits.begin(), edits.end(),
                   [](const xml::SpanEdit& a, const xml::SpanEdit& b) { return a.start < b.start; });
  CMX_ASSIGN_OR_RETURN(std::string written, xml::apply_span_rewrites(decoded, edits));
  return std::optional<std::string>(std::move(written));
}

// Whether a column's own formula may have to follow: a formula in the
// table's first data row or totals row that differs from the one read.
bool column_formulas_moved(const model::WorkbookTable& read, const model::WorkbookTable& table,
                           const TableSheets& sheets) {
  for (size_t index = 0; index < read.columns.size(); ++index) {
    const auto at = std::find(table.columns.begin(), table.columns.end(), read.columns[index]);
    if (at == table.columns.end()) continue;
    const auto now_col = table.range.start.col + static_cast<uint32_t>(at - table.columns.begin());
    const auto was_col = read.range.start.col + static_cast<uint32_t>(index);
    for (auto row_of : {first_data_row, totals_row}) {
      const std::optional<uint32_t> was_row = row_of(read);
      const std::optional<uint32_t> now_row = row_of(table);
      if (!was_row || !now_row) continue;
      const auto was = formula_at(sheets.read, *was_row, was_col);
      if (was && formula_at(sheets.now, *now_row, now_col) != was) return true;
    }
  }
  return false;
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
  auto sheet_of = [](const std::vector<model::SheetModel>& list, uint32_t index) {
    return index < list.size() ? &list[index] : nullptr;
  };
  std::map<std::string, std::pair<const model::WorkbookTable*, const model::WorkbookTable*>> changed;
  std::map<std::string, TableSheets> sheets;
  for (const model::WorkbookTable& table : model.tables) {
    const model::WorkbookTable* was = model::find_table(read, table.name);
    if (was == nullptr) return unexpected(table_refusal("table " + table.name + " is not one the package holds"));
    const TableSheets on{sheet_of(source.base_model.sheets, was->sheet), sheet_of(model.sheets, table.sheet)};
    if (was->range == table.range && was->columns == table.columns && !column_formulas_moved(*was, table, on)) {
      continue;
    }
    std::string key = table.name;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    sheets.emplace(key, on);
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
    CMX_ASSIGN_OR_RETURN(std::optional<std::string> written,
                         rewrite_table_part(*bytes, *found->second.first, *found->second.second, sheets.at(key)));
    if (written) CMX_TRY(put_plan_part(plan, part.name, std::move(*written)));
    changed.erase(found);
  }
  if (!changed.empty()) {
    return unexpected(table_refusal("table " + changed.begin()->second.second->name + " has no part in the package to rewrite"));
  }
  return {};
}

}  // namespace cmx::writer
