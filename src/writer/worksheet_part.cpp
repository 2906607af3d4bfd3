// Element writers of a worksheet part: views, panes, cols, rows and cells, hyperlinks and merges, from the model.
#include "formula/text/file_form.h"
#include "model/cell_value.h"
#include "opc/part_names.h"
#include "writer/parts.h"

namespace cmx::writer {

namespace {

// Turns a sheet of the model into worksheet markup, from single elements up to a whole new part.
// write_worksheet_part puts the pieces in order and fills a SheetWriteContext, which carries the
// string tables, the owed results and the place needed for typed formulas down to the cells.
// write_sheet_data picks the rows, write_row walks the cells of one row, and write_cell writes
// each with the string index found by resolve_shared_string_index. The cell cursor is shared
// between the row writers, so rows must be written in ascending order. Hyperlinks depend on a
// relationship plan made beforehand, whose ids match the links by position.
std::string_view active_pane(const model::FreezePane& pane) {
  if (pane.rows != 0 && pane.cols != 0) return "bottomRight";
  if (pane.rows != 0) return "bottomLeft";
  if (pane.cols != 0) return "topRight";
  return "topLeft";
}

std::string plain_ref(uint32_t row, uint32_t col) {
  std::string out;
  append_cell_ref(out, row, col);
  return out;
}

// Clears the absolute marks on a copy, as refs of merges, links and arrays are written without $
// signs: $A$1:$B$2 becomes A1:B2.
std::string plain_range(const model::CellRange& range) {
  model::CellRange plain = range;
  plain.start.abs_row = plain.start.abs_col = plain.end.abs_row = plain.end.abs_col = false;
  return model::format_range(plain);
}

// "<tag>text</tag>" with the text escaped as content.
void value_element(XmlPartWriter& writer, std::string_view text) {
  writer.raw("<v>");
  writer.text(text);
  writer.raw("</v>");
}

}  // namespace

// The first index wins for a repeated text, because try_emplace leaves an existing entry alone: in
// the table a, b, a the text a maps to 0.
TextLookup build_text_lookup(const TextTable& texts) {
  TextLookup lookup;
  lookup.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) lookup.try_emplace(texts[i], static_cast<uint32_t>(i));
  return lookup;
}

// Keeps the existing relationships of other types and makes those for hyperlinks anew from the
// model, so links that are gone leave none behind. The ids list has one entry per hyperlink, empty
// for a link without an external target, because write_hyperlinks pairs the two by index.
HyperlinkRelationshipPlan plan_hyperlink_relationships(
    const std::vector<model::SheetHyperlink>& hyperlinks,
    const std::vector<opc::AttributeList>& existing, std::string_view default_type) {
  HyperlinkRelationshipPlan plan;
  const std::string type = relationship_type_for(existing, "hyperlink", default_type);
  std::set<std::string> in_use;
  for (const opc::AttributeList& rel : existing) {
    if (opc::relationship_type_is(rel, "hyperlink")) continue;
    plan.relationships.push_back(rel);
    for (const opc::AttributePair& pair : rel) {
      // The ids of kept relationships are reserved, since other elements of the sheet may refer to
      // them. Those of dropped hyperlink relationships are not, and may be given out again.
      if (opc::attribute_local_name(pair.name) == "Id") {
        in_use.insert(pair.value);
        break;
      }
    }
  }
  plan.ids.reserve(hyperlinks.size());
  for (const model::SheetHyperlink& link : hyperlinks) {
    if (!link.external_target) {
      plan.ids.emplace_back();
      continue;
    }
    std::string id = next_free_relationship_id(in_use);
    opc::AttributeList rel = relationship_attributes(id, type, *link.external_target);
    // Without this mode the package rules take the target as a part inside the package, not as an
    // outside address.
    rel.push_back({"TargetMode", "External"});
    plan.relationships.push_back(std::move(rel));
    plan.ids.emplace_back(std::move(id));
  }
  return plan;
}

// For a frozen pane the splits are counts of rows and columns, and a zero split is left out. Two
// frozen rows and no columns give ySplit 2, no xSplit, and bottomLeft as the active pane.
void write_pane(XmlPartWriter& writer, const model::FreezePane& pane) {
  writer.open("pane");
  if (pane.cols != 0) writer.attribute_u64("xSplit", pane.cols);
  if (pane.rows != 0) writer.attribute_u64("ySplit", pane.rows);
  writer.attribute("topLeftCell", plain_ref(pane.top_left.row, pane.top_left.col));
  writer.attribute("activePane", active_pane(pane));
  writer.attribute("state", "frozen");
  writer.close_empty();
}

void write_sheet_views(XmlPartWriter& writer, const model::FreezePane& pane) {
  writer.start_tag("sheetViews");
  // Zero refers to the first workbookView of the workbook part.
  writer.start_tag("sheetView", {{"workbookViewId", "0"}});
  write_pane(writer, pane);
  writer.end_tag("sheetView");
  writer.end_tag("sheetViews");
}

// Writes one element per column. Columns count from zero in the model and from one in the file, so
// column 0 gets min and max 1.
void write_col_element(XmlPartWriter& writer, uint32_t col, double width) {
  writer.open("col");
  writer.attribute_u64("min", uint64_t{col} + 1);
  writer.attribute_u64("max", uint64_t{col} + 1);
  const std::string width_text = format_xml_number(width);
  writer.attribute("width", width_text);
  writer.attribute("customWidth", "1");
  // Judged by the text just written and not by the number, so the hidden mark agrees with the
  // width a reader will see.
  if (width_text == "0") writer.attribute("hidden", "1");
  writer.close_empty();
}

void write_cols(XmlPartWriter& writer, const model::SheetModel& sheet) {
  writer.start_tag("cols");
  for (const auto& [col, width] : sheet.col_widths) write_col_element(writer, col, width);
  writer.end_tag("cols");
}

// Gives the index to write for a text cell, or none, in which case write_cell puts a plain text
// inline. The index the source recorded for the cell is tried first: when the table holds a text
// twice, a search by text would give one index for both. A recorded index counts only while the
// table still has the cell's text there, since the cell may have been edited.
std::optional<uint64_t> resolve_shared_string_index(const model::SheetCell& cell, model::CellKey key,
                                                    const SheetWriteContext& context) {
  if (!cell.value.is_text()) return std::nullopt;
  const std::string_view text = cell.value.as_text();
  if (context.plan != nullptr) {
    const SharedStringPlan& plan = *context.plan;
    if (context.recorded != nullptr && context.shared_strings != nullptr &&
        (plan.identity || !plan.source_to_written.empty())) {
      const auto recorded = context.recorded->find(key);
      if (recorded != context.recorded->end()) {
        // Carries a source index over to the written table. With source_to_written {0, 2}, a
        // recorded 1 becomes 2, while a recorded 5 lies past the end and counts as not written.
        // The result must still pass the size and text tests below.
        const uint64_t mapped = plan.identity                                      ? recorded->second
                                : recorded->second < plan.source_to_written.size() ? plan.source_to_written[recorded->second]
                                                                                   : SharedStringPlan::kNotWritten;
        if (mapped < context.shared_strings->size() && (*context.shared_strings)[mapped] == text) return mapped;
      }
    }
    if (!plan.text_map.empty()) {
      const auto found = plan.text_map.find(absl::string_view(text.data(), text.size()));
      if (found != plan.text_map.end()) return found->second;
    }
    // With a plan given, the paths below are not tried, so a text the plan does not hold goes
    // inline.
    return std::nullopt;
  }
  if (context.recorded != nullptr && context.shared_strings != nullptr) {
    const auto found = context.recorded->find(key);
    if (found != context.recorded->end() && found->second < context.shared_strings->size() &&
        (*context.shared_strings)[found->second] == text) {
      return found->second;
    }
  }
  if (context.lookup != nullptr && !context.lookup->empty()) {
    const auto found = context.lookup->find(text);
    if (found != context.lookup->end()) return found->second;
  }
  return std::nullopt;
}

// Must run before typed formulas are written, as write_cell reads the tables and the sheet index
// from the context. If no sheet matches by address or by name, the sheet index stays as it was.
void set_formula_place(SheetWriteContext& context, const model::WorkbookModel& model,
                       const model::SheetModel& sheet) {
  context.tables = model.tables;
  // A save may write a copy of the model's sheet; names are unique.
  for (size_t index = 0; index < model.sheets.size(); ++index) {
    if (&model.sheets[index] == &sheet || model.sheets[index].name == sheet.name) {
      context.sheet = static_cast<uint32_t>(index);
      return;
    }
  }
}

// The type attribute comes before the value but depends on it, so the value, whether it goes
// inline and whether it can be written are settled before the tag is closed. A known index matters
// for plain text alone, and a null array_range gives an ordinary formula.
void write_cell(XmlPartWriter& writer, model::CellKey key, const model::SheetCell& cell,
                std::optional<uint64_t> known_index, const model::CellRange* array_range,
                const SheetWriteContext& context) {
  std::string& out = writer.buffer();
  out += "<c r=\"";
  append_cell_ref(out, key.row, key.col);
  out.push_back('"');
  if (cell.style) {
    out += " s=\"";
    append_u64(out, *cell.style);
    out.push_back('"');
  }
  // A result owed a calculation is written as none, its formula marked; one
  // the file stored that nothing here can check keeps its value.
  static const model::CellValue kNone;
  // The default iterator merely fills the place when there is no owed list; the tests below check
  // for that before they compare or follow it.
  const auto owed_entry = context.owed != nullptr ? context.owed->find(key) : OwedCells::const_iterator{};
  const bool owed = context.owed != nullptr && owed_entry != context.owed->end();
  const model::CellValue& value = owed && owed_entry->second == OwedResult::Left ? kNone : cell.value;
  using Kind = model::CellValue::Kind;
  const bool inline_text = value.is_text() && !cell.formula && !known_index;
  // A formula's cached text is no escaped string: one that XML cannot carry
  // (=CHAR(7)) is left out rather than making the workbook unsavable, and the
  // formula computes it again on reading.
  const bool cached = !(cell.formula && value.is_text() && !expressible_in_xml(value.as_text()));
  switch (cached ? value.kind() : Kind::Empty) {
    case Kind::Empty:
    case Kind::Number: break;
    // Plain text with index 7 gets type s and 7 as its value; without an index it is inlineStr,
    // and a formula's text is str. Numbers need no type, as a number is the default.
    case Kind::Text: out += cell.formula ? " t=\"str\"" : inline_text ? " t=\"inlineStr\"" : " t=\"s\""; break;
    case Kind::Bool: out += " t=\"b\""; break;
    case Kind::Error: out += " t=\"e\""; break;
  }
  out.push_back('>');
  if (cell.formula) {
    writer.open("f");
    if (array_range != nullptr) {
      writer.attribute("t", "array");
      writer.attribute("ref", plain_range(*array_range));
    }
    if (owed) writer.attribute("ca", "1");
    writer.close();
    // A formula typed here is kept as a user writes it; other readers know
    // newer functions, parameters and table references only in the file's
    // own form. One read from a file is written as it was read.
    thread_local std::string rendered;  // a fill's text, without an allocation a cell
    const std::string_view text = cell.formula.view_in(rendered);
    if (cell.typed_formula) {
      const formula::FormulaPlace place{context.tables, context.sheet, key.row, key.col};
      writer.text(formula::typed_file_form(text, place));
    } else {
      writer.text(formula::with_file_prefixes(text));
    }
    out += "</f>";
  }
  // Numbers, booleans, errors and a formula's text are written as a result
  // is; a plain text goes inline or by its shared-string index.
  if (value.is_text() && !cell.formula) {
    if (inline_text) {
      out += "<is>";
      write_preserved_text(writer, value.as_text());
      out += "</is>";
    } else {
      out += "<v>";
      // The index is set here: a plain text without one was classed as inline above.
      append_u64(out, *known_index);
      out += "</v>";
    }
  } else {
    // A formula's text that XML cannot carry got no type above, and this call applies the same
    // test and writes no value, so tag and content agree.
    write_formula_result(writer, value);
  }
  out += "</c>";
}

// Names the type that goes with what write_formula_result writes; empty means no type attribute.
// The two must change together: both drop a text that XML cannot carry, and a type without its
// value would mislead a reader.
std::string_view formula_result_type(const model::CellValue& value) {
  using Kind = model::CellValue::Kind;
  switch (value.kind()) {
    case Kind::Empty:
    case Kind::Number: return {};
    case Kind::Text: return expressible_in_xml(value.as_text()) ? "str" : "";
    case Kind::Bool: return "b";
    case Kind::Error: return "e";
  }
  return {};
}

// Writes just the value element, so the caller must have written the matching type in the cell's
// tag before. An empty value leaves the output unchanged.
void write_formula_result(XmlPartWriter& writer, const model::CellValue& value) {
  using Kind = model::CellValue::Kind;
  std::string& out = writer.buffer();
  switch (value.kind()) {
    case Kind::Empty: break;
    case Kind::Number:
      out += "<v>";
      append_xml_number(out, value.as_number());
      out += "</v>";
      break;
    case Kind::Text:
      // Readers decode "_xHHHH_" in a cached text, so a literal one is guarded.
      if (expressible_in_xml(value.as_text())) {
        writer.raw("<v>");
        writer.escaped_string(value.as_text());
        writer.raw("</v>");
      }
      break;
    case Kind::Bool: out += value.as_bool() ? "<v>1</v>" : "<v>0</v>"; break;
    case Kind::Error: value_element(writer, model::error_code_text(value.as_error())); break;
  }
}

std::string write_cols_fragment(const model::SheetModel& sheet) {
  // The schema wants at least one col inside cols, so no widths give an empty text and not an
  // empty element.
  if (sheet.col_widths.empty()) return {};
  XmlPartWriter writer;
  write_cols(writer, sheet);
  // Widths are numbers: nothing in a `cols` element can be refused.
  return *writer.finish();
}

// The cursor must stand on the first cell of this row or on a later row. Cells of the row are
// consumed and the cursor is left on the next one; from an earlier row the loop would write
// nothing and not advance. A row without cells is still written, which keeps its height.
void write_row(XmlPartWriter& writer, const model::SheetModel& sheet, uint32_t row,
               model::CellMap::const_iterator& cursor, const SheetWriteContext& context) {
  std::string& out = writer.buffer();
  out += "<row r=\"";
  append_u64(out, uint64_t{row} + 1);
  out.push_back('"');
  const auto height = sheet.row_heights.find(row);
  if (height != sheet.row_heights.end()) {
    const std::string ht = format_xml_number(height->second);
    writer.attribute("ht", ht);
    writer.attribute("customHeight", "1");
    // A height that is written as 0 also hides the row, in the same way as a column's width.
    if (ht == "0") writer.attribute("hidden", "1");
  }
  out.push_back('>');
  for (; cursor != sheet.cells.end() && cursor->first.row == row; ++cursor) {
    // Array ranges are looked up just for formula cells. The range found lives for this turn of
    // the loop, so the pointer taken from it must not be kept.
    const std::optional<model::CellRange> array =
        cursor->second.formula && !sheet.array_ranges.empty() ? sheet.array_ranges.range_of(cursor->first) : std::nullopt;
    const model::CellRange* array_range = array ? &*array : nullptr;
    write_cell(writer, cursor->first, cursor->second,
               resolve_shared_string_index(cursor->second, cursor->first, context), array_range, context);
  }
  out += "</row>";
}

void write_sheet_data(XmlPartWriter& writer, const model::SheetModel& sheet,
                      const SheetWriteContext& context) {
  writer.start_tag("sheetData");
  // The rows that hold cells merged with the rows that have a height.
  model::CellMap::const_iterator cell = sheet.cells.begin();
  auto height = sheet.row_heights.begin();
  while (cell != sheet.cells.end() || height != sheet.row_heights.end()) {
    uint32_t row = 0;
    if (cell == sheet.cells.end()) {
      row = height->first;
    } else if (height == sheet.row_heights.end()) {
      row = cell->first.row;
    } else {
      // The lower row goes first: cells in rows 2 and 5 with heights for rows 0 and 5 give rows 0,
      // 2, 5, with row 5 written once.
      row = std::min(cell->first.row, height->first);
    }
    // write_row finds the height by itself, so this iterator serves only to choose rows. The cell
    // cursor is moved by write_row; each turn moves at least one of the two, which ends the loop.
    if (height != sheet.row_heights.end() && height->first == row) ++height;
    write_row(writer, sheet, row, cell, context);
  }
  writer.end_tag("sheetData");
}

void write_merge_cells(XmlPartWriter& writer, const std::vector<model::CellRange>& merges) {
  // The schema asks for at least one mergeCell, so an empty list writes no element.
  if (merges.empty()) return;
  writer.open("mergeCells");
  writer.attribute_u64("count", merges.size());
  writer.close();
  for (const model::CellRange& range : merges) writer.empty_tag("mergeCell", {{"ref", plain_range(range)}});
  writer.end_tag("mergeCells");
}

// Links and ids are paired by position, and a link beyond the end of ids is not written. The
// optional extra attribute goes on the outer tag.
void write_hyperlinks(XmlPartWriter& writer, const std::vector<model::SheetHyperlink>& hyperlinks,
                      const std::vector<std::optional<std::string>>& ids, std::optional<Attribute> extra) {
  if (hyperlinks.empty()) return;
  writer.open("hyperlinks");
  if (extra) writer.attribute(extra->first, extra->second);
  writer.close();
  const size_t count = std::min(hyperlinks.size(), ids.size());
  for (size_t i = 0; i < count; ++i) {
    const model::SheetHyperlink& link = hyperlinks[i];
    writer.open("hyperlink");
    writer.attribute("ref", plain_range(link.range));
    // Present for links with an external target; the prefix r must be bound further out or by the
    // extra attribute. A link within the workbook has no id and relies on its location.
    if (ids[i]) writer.attribute("r:id", *ids[i]);
    if (link.location) writer.attribute("location", *link.location);
    if (link.tooltip) writer.attribute("tooltip", *link.tooltip);
    if (link.display) writer.attribute("display", *link.display);
    writer.close_empty();
  }
  writer.end_tag("hyperlinks");
}

// Children follow the order the schema fixes: sheetViews, cols, sheetData, mergeCells, hyperlinks.
// The plan must have been made from this sheet's hyperlinks, or ids would land on the wrong links.
Result<std::string, SpreadsheetParseError> write_worksheet_part(
    const model::SheetModel& sheet, const model::WorkbookModel& model, std::string_view main_ns,
    std::string_view rel_ns, const HyperlinkRelationshipPlan& plan, const TextLookup* lookup,
    const SharedStringPlan* string_plan, const OwedCells* owed) {
  // About 40 bytes of markup per cell is typical; reserving saves regrowth.
  XmlPartWriter writer(256 + sheet.cells.size() * 40);
  writer.declaration();
  writer.open("worksheet");
  writer.attribute("xmlns", main_ns);
  // The prefix r is used in this part by the hyperlink ids alone, so it is declared once, and only
  // if the plan holds a hyperlink relationship.
  for (const opc::AttributeList& rel : plan.relationships) {
    if (opc::relationship_type_is(rel, "hyperlink")) {
      writer.attribute("xmlns:r", rel_ns);
      break;
    }
  }
  writer.close();
  if (sheet.freeze_pane) write_sheet_views(writer, *sheet.freeze_pane);
  if (!sheet.col_widths.empty()) write_cols(writer, sheet);
  // Declared outside the branch because the context keeps a pointer to it until the cells are
  // written. It is built only when the caller gave neither a lookup nor a string plan.
  TextLookup own_lookup;
  if (lookup == nullptr && string_plan == nullptr) {
    own_lookup = build_text_lookup(model.shared_strings);
    lookup = &own_lookup;
  }
  SheetWriteContext context;
  context.shared_strings = &model.shared_strings;
  context.lookup = lookup;
  context.plan = string_plan;
  context.owed = owed;
  set_formula_place(context, model, sheet);
  write_sheet_data(writer, sheet, context);
  write_merge_cells(writer, sheet.merges);
  write_hyperlinks(writer, sheet.hyperlinks, plan.ids);
  writer.end_tag("worksheet");
  // The writer's result is passed on as it is, so a refusal reaches the caller in place of a part.
  return writer.finish();
}

}  // namespace cmx::writer
