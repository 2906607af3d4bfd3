// Tables that followed row and column edits written back into their parts: area, filter, sort, columns and totals
// row; and the parts of tables an edit took dropped from their worksheets.
#include "writer/table_write_back.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/address.h"
#include "opc/part_names.h"
#include "opc/relationships.h"
#include "reader/tables.h"
#include "xml/pull_reader.h"
#include "xml/element_tree.h"
#include "xml/part_decoding.h"
#include "xml/span_rewrite.h"
#include "xml/tree_queries.h"

namespace cmx::writer {
namespace {

// Each use below is a table that cannot be matched with its part or with the columns listed there;
// returning the error ends the write-back instead of leaving a part that disagrees with the model.
SpreadsheetParseError table_refusal(std::string text) { return SpreadsheetParseError::unsupported_edit(std::move(text)); }

// Half-open offsets [start, end) into the decoded text of a part, not into its raw bytes.
struct TagSpan {
  uint64_t start = 0;
  uint64_t end = 0;
};

// The element's whole markup: its start tag through its end tag. No "<"
// stands inside an attribute value, so the start tag begins at the last one
// before its content.
TagSpan element_markup(const std::string& text, const xml::XmlElement& element) {
  const uint64_t tag_end = element.self_closing ? element.content_start : element.content_start;
  // `content_start` is the offset just past the start tag, so the backward search begins on the
  // tag's own last character; the zero case keeps the subtraction from wrapping.
  const uint64_t start = text.rfind('<', tag_end == 0 ? 0 : tag_end - 1);
  if (element.self_closing) return {start, element.content_start};
  // `content_end` is where the end tag begins, so the next ">" closes the element. If none is
  // found the span runs to the end of the text.
  const uint64_t close = text.find('>', element.content_end);
  return {start, close == std::string::npos ? text.size() : close + 1};
}

// The value of attribute `name` in the start tag of `element`, as a span.
std::optional<TagSpan> attribute_value_span(const std::string& text, const xml::XmlElement& element, std::string_view name) {
  // Scans the source text because an edit needs offsets. The span leaves out the quotes and covers
  // the value as written, with entities still escaped; for ref="A1:C5" it covers just A1:C5.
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
    // Skips blanks between a name and its "=". Meeting ">" first means the tag has no further
    // attribute, which is also how the "/" of a self-closing tag ends the scan.
    while (pos < tag_end && text[pos] != '=') {
      if (text[pos] == '>') return std::nullopt;
      ++pos;
    }
    ++pos;
    while (pos < tag_end && text[pos] != '"' && text[pos] != '\'') ++pos;
    if (pos >= tag_end) return std::nullopt;
    const char quote = text[pos];
    const uint64_t value_start = pos + 1;
    // The value ends at the same kind of quote that opened it, so the other kind may stand inside.
    // An end at or past `tag_end` would belong to later markup and counts as not found.
    const uint64_t value_end = text.find(quote, value_start);
    if (value_end == std::string::npos || value_end >= tag_end) return std::nullopt;
    // Prefixes are ignored in the comparison, and the first attribute with a matching local name
    // wins.
    if (xml::tree_local_name(found) == name) return TagSpan{value_start, value_end};
    pos = value_end + 1;
  }
  return std::nullopt;
}

// Looks at direct children only and keeps document order, which callers rely on to pair a column
// element with its index. The pointers go into the tree and last only as long as it does.
std::vector<const xml::XmlElement*> table_children_named(const xml::XmlElement& element, std::string_view local) {
  std::vector<const xml::XmlElement*> out;
  for (const xml::XmlNode& node : element.children) {
    const xml::XmlElement* child = node.element();
    if (child != nullptr && xml::tree_local_name(child->name) == local) out.push_back(child);
  }
  return out;
}

// Serves both double-quoted attribute values and element text, since formulas go through it too.
// An apostrophe needs no escape in either place.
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

// The value goes in as raw markup between the existing quotes, so the caller must have escaped
// whatever needs it. A missing attribute is left missing: without a span no edit is made.
void replace_attribute_value(std::vector<xml::SpanEdit>& edits, const std::optional<TagSpan>& span, std::string value) {
  if (span) edits.push_back(xml::SpanEdit{span->start, span->end, xml::RawMarkup{std::move(value)}});
}

// The formula text of a cell, or none.
std::optional<std::string_view> formula_at(const model::SheetModel* sheet, uint32_t row, uint32_t col) {
  // The view returned points into the sheet's cell, so the sheet must outlive it. A null sheet, an
  // absent cell and a cell without a formula all give none.
  if (sheet == nullptr) return std::nullopt;
  const auto found = sheet->cells.find(model::CellKey{row, col});
  if (found == sheet->cells.end() || !found->second.formula) return std::nullopt;
  return found->second.formula->view();
}

// The rows a column's own formulas stand for: its first data row (the
// calculated column formula) and its totals row (the totals formula); none
// where the table has no such row.
std::optional<uint32_t> first_data_row(const model::WorkbookTable& table) {
  // With rows 0 to 4, one header row and one totals row, the first data row is 1. With rows 0 to 1
  // it would also be 1, but 1 + 1 exceeds 1, so there is no data row. The 64-bit sum cannot wrap.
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
  // Either pointer is null when the table's sheet index lies outside its list; `formula_at` then
  // finds no formula and the column's own formulas stay as read.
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
  // Pairs each child element with the function that finds its row, so both kinds share the loop
  // below. The function pointer is also compared later to tell the two apart.
  const std::pair<std::string_view, std::optional<uint32_t> (*)(const model::WorkbookTable&)> kinds[] = {
      {"calculatedColumnFormula", first_data_row}, {"totalsRowFormula", totals_row}};
  for (const auto& [local, row_of] : kinds) {
    const xml::XmlElement* element = xml::find_child_element(column.children, local);
    if (element == nullptr || element->self_closing) continue;
    const std::optional<uint32_t> was_row = row_of(read);
    const std::optional<uint32_t> now_row = row_of(table);
    if (!was_row || !now_row) continue;
    // The two lookups use different columns on purpose: `read_index` counts from the left edge of
    // the table as read, `now_index` from its present left edge, and either may have moved.
    const auto was = formula_at(sheets.read, *was_row, read.range.start.col + static_cast<uint32_t>(read_index));
    const auto now = formula_at(sheets.now, *now_row, table.range.start.col + static_cast<uint32_t>(now_index));
    std::string written;
    xml::collect_tree_text(*element, written);
    // The part's text must equal the old cell's formula exactly. A column formula that already
    // differed from its cell has no cell to follow, and an unchanged formula needs no edit.
    if (!was || !now || written != *was || *now == *was) continue;
    // A calculated column is one formula down every data row: one cell
    // typed over is an exception to it, not the column's formula.
    if (row_of == first_data_row) {
      const uint32_t col = table.range.start.col + static_cast<uint32_t>(now_index);
      bool same = true;
      // Walks the data rows and stops before the totals rows. The optionals are compared whole, so
      // a data cell without a formula also counts as different and leaves the column formula
      // alone.
      for (uint64_t row = *now_row; same && row + table.totals_rows <= table.range.end.row; ++row) {
        same = formula_at(sheets.now, static_cast<uint32_t>(row), col) == now;
      }
      if (!same) continue;
    }
    // Only the content between the tags is replaced, so attributes on the formula element survive.
    edits.push_back(xml::SpanEdit{element->content_start, element->content_end,
                                  xml::RawMarkup{escape_table_attribute(*now)}});
  }
}

// `edits` inside [start, end) applied to that span of `text`, in order.
std::string spliced(const std::string& text, const TagSpan& whole, std::vector<xml::SpanEdit> edits) {
  // Offsets in `edits` count from the start of `text`, not of the span. The copy loop needs them
  // ascending and not overlapping, and expects raw markup as each replacement.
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
  // The tree's offsets refer to `decoded.text`, so every span and edit below does too; offsets
  // into `bytes` could differ after decoding.
  CMX_ASSIGN_OR_RETURN(xml::XmlTree tree, xml::parse_xml_tree(decoded.text, xml::STANDARD_ELEMENT_BUDGET));
  const std::string& text = decoded.text;
  const xml::XmlElement& root = tree.root;
  std::vector<xml::SpanEdit> edits;
  if (table.range != read.range) {
    replace_attribute_value(edits, attribute_value_span(text, root, "ref"), model::format_range(table.range));
  }

  // Where each column read stands now; none when deleted.
  std::vector<std::optional<size_t>> now(read.columns.size());
  // Columns are matched by exact name. One whose name changed therefore counts as a deleted column
  // plus a new one, and its old markup is not carried over.
  for (size_t index = 0; index < read.columns.size(); ++index) {
    for (size_t at = 0; at < table.columns.size(); ++at) {
      if (table.columns[at] == read.columns[index]) now[index] = at;
    }
  }

  const xml::XmlElement* filter = xml::find_child_element(root.children, "autoFilter");
  if (filter != nullptr && table.range != read.range) {
    model::CellRange area = table.range;
    // The filter covers the header and data but not the totals: a table over rows 0 to 9 with one
    // totals row gets a filter ending at row 8. The minimum keeps the end from passing above the
    // start row.
    area.end.row -= std::min(table.totals_rows, area.end.row - area.start.row);
    replace_attribute_value(edits, attribute_value_span(text, *filter, "ref"), model::format_range(area));
    for (const xml::XmlElement* column : table_children_named(*filter, "filterColumn")) {
      const std::optional<TagSpan> id = attribute_value_span(text, *column, "colId");
      if (!id) continue;
      const std::string written = text.substr(id->start, id->end - id->start);
      // `colId` is a zero-based position among the table's columns as read. When the middle one of
      // three columns is deleted, the filter on 1 is removed and the filter on 2 is renumbered to
      // 1.
      const uint64_t position = std::strtoull(written.c_str(), nullptr, 10);
      // A position beyond the columns read cannot be mapped, so that entry stays as written.
      if (position >= now.size()) continue;
      if (!now[position]) {
        const TagSpan whole = element_markup(text, *column);
        edits.push_back(xml::SpanEdit{whole.start, whole.end, xml::RawMarkup{}});
      } else if (*now[position] != position) {
        replace_attribute_value(edits, id, std::to_string(*now[position]));
      }
    }
  }

  // A table that lost its totals row is written as one without totals.
  if (read.totals_rows > 0 && table.totals_rows == 0) {
    if (const auto count = attribute_value_span(text, root, "totalsRowCount")) {
      // The attribute with the blank before it.
      const uint64_t name_start = text.rfind("totalsRowCount", count->start);
      uint64_t from = name_start;
      while (from > 0 && (text[from - 1] == ' ' || text[from - 1] == '\t' || text[from - 1] == '\r' ||
                          text[from - 1] == '\n')) {
        --from;
      }
      edits.push_back(xml::SpanEdit{from, count->end + 1, xml::RawMarkup{}});
    }
    if (const auto shown = attribute_value_span(text, root, "totalsRowShown")) {
      replace_attribute_value(edits, shown, "0");
    } else if (const auto ref = attribute_value_span(text, root, "ref")) {
      // `ref->end` is the closing quote, so one past it is the first place a new attribute can
      // stand. Equal start and end make this edit an insertion.
      edits.push_back(xml::SpanEdit{ref->end + 1, ref->end + 1, xml::RawMarkup{" totalsRowShown=\"0\""}});
    }
  }

  // The sort follows the table as its filter does: each edge keeps its place
  // from the table's data edge, and a condition keeps its column or goes with it.
  const xml::XmlElement* sort = xml::find_child_element(root.children, "sortState");
  if (sort != nullptr && table.range != read.range) {
    // Maps a range written against the old table to the present one, or gives none when it does
    // not parse, has an edge outside the old table, or has no kept column left.
    auto moved_range = [&](std::string_view written) -> std::optional<std::string> {
      const auto range = model::parse_range(written);
      if (!range) return std::nullopt;
      const int64_t read_top = int64_t{read.range.start.row};
      const int64_t read_bottom = int64_t{read.range.end.row} - read.totals_rows;
      const int64_t top = int64_t{table.range.start.row};
      const int64_t bottom = int64_t{table.range.end.row} - table.totals_rows;
      model::CellRange out = *range;
      // The start keeps its distance from the top and the end its distance from the last data row.
      // If a table over rows 0 to 9 grows to 0 to 11 without totals, a sort over rows 1 to 9
      // becomes 1 to 11.
      const int64_t first = top + (int64_t{range->start.row} - read_top);
      const int64_t last = bottom - (read_bottom - int64_t{range->end.row});
      // Removed rows can push either edge outside the data or past the other, even below zero,
      // hence the signed arithmetic. The end is clamped against the start already settled, so the
      // range cannot turn upside down.
      out.start.row = static_cast<uint32_t>(std::clamp<int64_t>(first, top, bottom));
      out.end.row = static_cast<uint32_t>(std::clamp<int64_t>(last, int64_t{out.start.row}, bottom));
      // Columns by the table's columns they stand on.
      auto column = [&](uint32_t col, bool from_start) -> std::optional<uint32_t> {
        if (col < read.range.start.col || col > read.range.end.col) return std::nullopt;
        const size_t index = col - read.range.start.col;
        if (index >= now.size()) return std::nullopt;
        if (now[index]) return table.range.start.col + static_cast<uint32_t>(*now[index]);
        // A deleted edge column: the nearest kept one inward.
        if (from_start) {
          for (size_t at = index; at < now.size(); ++at) {
            if (now[at]) return table.range.start.col + static_cast<uint32_t>(*now[at]);
          }
        } else {
          // Begins at `index` itself and walks left down to 0; the decrement inside the condition
          // lets the unsigned counter stop there without wrapping.
          for (size_t at = index + 1; at-- > 0;) {
            if (now[at]) return table.range.start.col + static_cast<uint32_t>(*now[at]);
          }
        }
        return std::nullopt;
      };
      const auto left = column(range->start.col, true);
      const auto right = column(range->end.col, false);
      // Crossed edges mean that nothing between them was kept. If B and C are deleted from a table
      // over A to D, a range over B to C finds D on the left and A on the right, and so has no new
      // place.
      if (!left || !right || *left > *right) return std::nullopt;
      // The columns as read between them, new ones included.
      out.start.col = range->start.col == read.range.start.col ? table.range.start.col : *left;
      out.end.col = range->end.col == read.range.end.col ? table.range.end.col : *right;
      return model::format_range(out);
    };
    if (const auto ref = attribute_value_span(text, *sort, "ref")) {
      // When the sort's own range cannot be moved, its `ref` stays as written; conditions are
      // treated differently below and are removed.
      if (auto moved = moved_range(std::string_view(text).substr(ref->start, ref->end - ref->start))) {
        replace_attribute_value(edits, ref, std::move(*moved));
      }
    }
    for (const xml::XmlElement* condition : table_children_named(*sort, "sortCondition")) {
      const auto ref = attribute_value_span(text, *condition, "ref");
      if (!ref) continue;
      const std::string_view written = std::string_view(text).substr(ref->start, ref->end - ref->start);
      const auto range = model::parse_range(written);
      // A condition on a deleted column goes with it.
      bool kept = range.has_value();
      if (range) {
        // A single deleted column inside the condition is enough to drop it, although
        // `moved_range` alone would have shrunk the range to the kept columns. Columns outside the
        // old table are passed over here and left for `moved_range` to reject.
        for (uint32_t col = range->start.col; kept && col <= range->end.col; ++col) {
          if (col < read.range.start.col || col > read.range.end.col) continue;
          const size_t index = col - read.range.start.col;
          kept = index < now.size() && now[index].has_value();
        }
      }
      auto moved = kept ? moved_range(written) : std::nullopt;
      // Also reached for a `ref` that does not parse, since `kept` starts false then. The whole
      // element is removed, not just its range.
      if (!moved) {
        const TagSpan whole = element_markup(text, *condition);
        edits.push_back(xml::SpanEdit{whole.start, whole.end, xml::RawMarkup{}});
      } else {
        replace_attribute_value(edits, ref, std::move(*moved));
      }
    }
  }

  const xml::XmlElement* list = xml::find_child_element(root.children, "tableColumns");
  const std::vector<const xml::XmlElement*> columns =
      list == nullptr ? std::vector<const xml::XmlElement*>() : table_children_named(*list, "tableColumn");
  // Each kept column's formula edits, by its place as read.
  std::vector<std::vector<xml::SpanEdit>> column_edits(columns.size());
  // Column elements and names are paired by index, which holds only when the counts agree. With
  // differing counts no formula is followed, and a changed column list is refused further down.
  if (columns.size() == read.columns.size()) {
    for (size_t index = 0; index < columns.size(); ++index) {
      if (now[index]) {
        follow_column_formulas(text, *columns[index], index, *now[index], read, table, sheets, column_edits[index]);
      }
    }
  }
  // With the same columns in the same order, the list stays as written and only the formula edits
  // inside it are applied. Otherwise the whole content is replaced by one edit, and separate
  // formula edits would overlap it, so they are spliced into each column's markup first.
  if (table.columns == read.columns) {
    for (std::vector<xml::SpanEdit>& list_edits : column_edits) {
      for (xml::SpanEdit& edit : list_edits) edits.push_back(std::move(edit));
    }
  } else {
    if (list == nullptr || list->self_closing) return unexpected(table_refusal("a table part lists no columns to rewrite"));
    if (columns.size() != read.columns.size()) {
      return unexpected(table_refusal("table " + table.name + " lists columns its part does not hold"));
    }
    // New ids start above the highest id in the part, deleted columns included, so an id is not
    // handed to a different column. Ids 1, 2 and 5 make the first new column 6.
    uint64_t next_id = 1;
    for (const xml::XmlElement* column : columns) {
      if (const auto id = attribute_value_span(text, *column, "id")) {
        next_id = std::max<uint64_t>(next_id, std::strtoull(text.substr(id->start, id->end - id->start).c_str(),
                                                             nullptr, 10) + 1);
      }
    }
    // Takes the name with its prefix from an existing column, so that new elements land in the
    // same namespace as their siblings.
    const std::string_view qualified = columns.empty() ? std::string_view("tableColumn") : columns[0]->name;
    std::string markup;
    // The order comes from the model, so moved columns are written in their new places. Kept ones
    // bring their own source markup, formula edits included, while new ones get only an id and a
    // name.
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
  // No edits gives none rather than an identical copy, and the caller then puts nothing in the
  // plan for this part.
  if (edits.empty()) return std::optional<std::string>();
  // The edits were gathered by subject, not by position: the root's attributes, for example, may
  // be edited after the filter's. They are put in text order before being applied.
  std::stable_sort(edits.begin(), edits.end(),
                   [](const xml::SpanEdit& a, const xml::SpanEdit& b) { return a.start < b.start; });
  CMX_ASSIGN_OR_RETURN(std::string written, xml::apply_span_rewrites(decoded, edits));
  return std::optional<std::string>(std::move(written));
}

// Whether a column's own formula may have to follow: a formula in the
// table's first data row or totals row that differs from the one read.
bool column_formulas_moved(const model::WorkbookTable& read, const model::WorkbookTable& table,
                           const TableSheets& sheets) {
  // Compares cells only, without opening the part, so it may say yes where the part's own text
  // turns out not to follow. That costs a parse in `rewrite_table_part`, which then returns none.
  // Deleted columns are skipped, and so are rows that held no formula when read.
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

// A cheap filter on the name, ignoring case, that spares parsing unrelated parts. It lets through
// more than table parts, so `read_table_part` still decides. A changed table whose part fails this
// test is never matched and ends in the refusal for a table without a part.
bool may_hold_table(std::string_view part) {
  std::string lower(part);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("table") != std::string::npos && lower.ends_with(".xml");
}

}  // namespace

// Works in two passes: first the tables that differ from the base model are collected by
// lowercased name, then the package's parts are searched for those names and rewritten into
// `plan`. A table the base model does not know is refused. Tables missing from the model are not
// handled here but in `drop_taken_table_parts`.
Result<void, SpreadsheetParseError> write_back_tables(const model::WorkbookModel& model,
                                                      const reader::SourcePackage& source, SavePlan& plan) {
  const std::vector<model::WorkbookTable>& read = source.base_model.tables;
  auto sheet_of = [](const std::vector<model::SheetModel>& list, uint32_t index) {
    return index < list.size() ? &list[index] : nullptr;
  };
  // Holds the table as read first and as it is now second. Both are pointers into the base model
  // and the model, which must stay unchanged until the parts are written.
  std::map<std::string, std::pair<const model::WorkbookTable*, const model::WorkbookTable*>> changed;
  std::map<std::string, TableSheets> sheets;
  for (const model::WorkbookTable& table : model.tables) {
    const model::WorkbookTable* was = model::find_table(read, table.name);
    if (was == nullptr) return unexpected(table_refusal("table " + table.name + " is not one the package holds"));
    const TableSheets on{sheet_of(source.base_model.sheets, was->sheet), sheet_of(model.sheets, table.sheet)};
    // Tables with the same range, columns, totals and column formulas are skipped, so their parts
    // are not rewritten.
    if (was->range == table.range && was->columns == table.columns && was->totals_rows == table.totals_rows &&
        !column_formulas_moved(*was, table, on)) {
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
    // A part that does not read as a table is passed over without an error; it matters only if a
    // changed table is then left without a part.
    if (!parsed || !*parsed) continue;
    std::string key = (*parsed)->name;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto found = changed.find(key);
    if (found == changed.end()) continue;
    CMX_ASSIGN_OR_RETURN(std::optional<std::string> written,
                         rewrite_table_part(*bytes, *found->second.first, *found->second.second, sheets.at(key)));
    if (written) CMX_TRY(put_plan_part(plan, part.name, std::move(*written)));
    // Whatever remains after the loop is a table whose part was not found. Erasing also means that
    // a second part with the same table name is left alone.
    changed.erase(found);
  }
  if (!changed.empty()) {
    return unexpected(table_refusal("table " + changed.begin()->second.second->name + " has no part in the package to rewrite"));
  }
  return {};
}

// `source_index` counts sheets of the base model, so the answer holds for the sheet as read,
// wherever it stands now. Tables are looked up by name across the whole model, so one that merely
// changed sheets is not lost.
bool source_sheet_lost_tables(const model::WorkbookModel& model, const reader::SourcePackage& source,
                              size_t source_index) {
  for (const model::WorkbookTable& table : source.base_model.tables) {
    if (table.sheet == source_index && model::find_table(model.tables, table.name) == nullptr) return true;
  }
  return false;
}

// Gives none when nothing is to be dropped. Otherwise the result has the relationship ids of the
// lost tables and, if some `tablePart` entries stay, the `tableParts` element rewritten without
// the dropped ones.
Result<std::optional<DroppedTableParts>, SpreadsheetParseError> drop_taken_table_parts(
    const model::WorkbookModel& model, const reader::SourceSheet& sheet, size_t source_index,
    const reader::SourcePackage& source) {
  if (!source_sheet_lost_tables(model, source, source_index)) return std::optional<DroppedTableParts>();
  const std::string rels_name = opc::rels_part_name(sheet.part_name);
  const std::optional<std::string_view> rels = opc::find_package_part(source.parts, rels_name);
  if (!rels) return std::optional<DroppedTableParts>();
  CMX_ASSIGN_OR_RETURN(const std::vector<opc::AttributeList> relationships, reader::read_rels_attribute_lists(*rels));
  // Relationship targets are resolved against the folder of the sheet's part, which is its name up
  // to the last slash, or empty when it has none.
  const size_t slash = sheet.part_name.rfind('/');
  const std::string_view folder =
      slash == std::string::npos ? std::string_view() : std::string_view(sheet.part_name).substr(0, slash);
  DroppedTableParts dropped;
  for (const opc::AttributeList& relationship : relationships) {
    if (!opc::relationship_type_is(relationship, "table")) continue;
    std::string_view id;
    std::string_view target;
    for (const opc::AttributePair& attribute : relationship) {
      const std::string_view local = opc::attribute_local_name(attribute.name);
      if (local == "Id") id = attribute.value;
      if (local == "Target") target = attribute.value;
    }
    const std::optional<std::string_view> bytes =
        opc::find_package_part(source.parts, opc::resolve_relationship_target(folder, target));
    // A relationship whose part is absent or does not read as a table is not dropped, as there is
    // no table name to look up in the model.
    if (!bytes) continue;
    auto parsed = reader::read_table_part(*bytes, 0);
    if (!parsed || !*parsed) continue;
    if (model::find_table(model.tables, (*parsed)->name) == nullptr) dropped.relationship_ids.emplace(id);
  }
  if (dropped.relationship_ids.empty()) return std::optional<DroppedTableParts>();

  const xml::PartTemplateChild* parts = reader::find_template_child(sheet.template_, "tableParts");
  if (parts == nullptr) return std::optional<DroppedTableParts>(std::move(dropped));
  // The element as written, less the dropped parts' tags, its count set to what stays.
  const std::string_view markup = parts->text;
  xml::XmlPullReader reader(markup);
  std::string out;
  // `copied` marks how far `markup` has been dealt with. Text is copied only when a dropped entry
  // is met and once after the loop, so everything between the dropped entries stays as written.
  size_t copied = 0;
  uint64_t kept = 0;
  std::optional<std::pair<size_t, size_t>> start_tag;
  std::string start_name;
  std::vector<xml::XmlAttribute> start_attributes;
  int depth = 0;
  while (true) {
    auto event = reader.next();
    if (!event) return unexpected(SpreadsheetParseError::malformed(sheet.part_name + " holds a tableParts that does not read"));
    if (*event == xml::XmlEvent::Eof) break;
    if (*event == xml::XmlEvent::EndTag) --depth;
    if (*event != xml::XmlEvent::StartTag && *event != xml::XmlEvent::EmptyTag) continue;
    // The first element is the container itself. Its tag is remembered rather than edited at once,
    // because the number of entries that stay is known only at the end.
    if (depth == 0 && !start_tag) {
      start_tag = std::pair{reader.offset_before(), reader.offset_after()};
      start_name = std::string(reader.name());
      start_attributes.assign(reader.attributes().begin(), reader.attributes().end());
    } else if (depth == 1 && xml::local_name(reader.name()) == "tablePart") {
      const xml::XmlAttribute* id = reader.find_attribute("id");
      if (id != nullptr && dropped.relationship_ids.contains(std::string(id->value))) {
        out.append(markup.substr(copied, reader.offset_before() - copied));
        copied = reader.offset_after();
        if (*event == xml::XmlEvent::StartTag) {
          // Its content goes with it.
          int inner = 1;
          // Reads on to the matching end tag, counting nested elements. The outer `depth` was not
          // raised for this start tag, so it still stands at 1 for the next sibling.
          while (inner > 0) {
            auto next = reader.next();
            if (!next || *next == xml::XmlEvent::Eof) break;
            if (*next == xml::XmlEvent::StartTag) ++inner;
            if (*next == xml::XmlEvent::EndTag) --inner;
          }
          copied = reader.offset_after();
        }
        continue;
      }
      ++kept;
    }
    if (*event == xml::XmlEvent::StartTag) ++depth;
  }
  // With no entry left there is no element worth writing, so only the relationship ids are
  // returned and `table_parts` is not set.
  if (kept == 0 || !start_tag) return std::optional<DroppedTableParts>(std::move(dropped));
  out.append(markup.substr(copied));
  // The start tag again, with the count of the parts that stay.
  std::string tag = "<" + start_name;
  for (const xml::XmlAttribute& attribute : start_attributes) {
    // Only an existing `count` is changed; a start tag without one does not gain it.
    const std::string value = attribute.name == "count" ? std::to_string(kept) : std::string(attribute.value);
    tag += " " + std::string(attribute.name) + "=\"" + value + "\"";
  }
  tag += markup.substr(start_tag->second - 2, 2) == "/>" ? "/>" : ">";
  // Removals happen only after the start tag, so `out` still matches `markup` up to there and the
  // same offset cuts the old tag off. A tag ending at offset 22 leaves `out` from 22 on, behind
  // the new tag.
  dropped.table_parts = tag + out.substr(start_tag->second);
  return std::optional<DroppedTableParts>(std::move(dropped));
}

}  // namespace cmx::writer
