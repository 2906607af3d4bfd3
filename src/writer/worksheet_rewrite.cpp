// A worksheet part rewritten from its source: cols, sheetData, merges, views, hyperlinks and table parts replaced,
// the rest kept.
#include <algorithm>
#include <array>
#include <cmath>

#include "opc/part_names.h"
#include "writer/cell_map_runs.h"
#include "writer/namespaces.h"
#include "writer/patch_text.h"
#include "writer/source_rewrites.h"
#include "writer/table_write_back.h"
#include "xml/namespaces.h"
#include "xml/part_template.h"
#include "xml/pull_reader.h"
#include "xml/start_tag.h"
#include "xml/template_render.h"
#include "xml/tree_queries.h"

namespace cmx::writer {

namespace {

constexpr std::array<std::string_view, 38> kWorksheetOrder = {
    "sheetPr",          "dimension",      "sheetViews",      "sheetFormatPr",  "cols",
    "sheetData",        "sheetCalcPr",    "sheetProtection", "protectedRanges", "scenarios",
    "autoFilter",       "sortState",      "dataConsolidate", "customSheetViews", "mergeCells",
    "phoneticPr",       "conditionalFormatting", "dataValidations", "hyperlinks", "printOptions",
    "pageMargins",      "pageSetup",      "headerFooter",    "rowBreaks",      "colBreaks",
    "customProperties", "cellWatches",    "ignoredErrors",   "smartTags",      "drawing",
    "legacyDrawing",    "legacyDrawingHF", "picture",        "oleObjects",     "controls",
    "webPublishItems",  "tableParts",     "extLst"};

constexpr std::array<std::string_view, 4> kSheetViewOrder = {"pane", "selection", "pivotSelection", "extLst"};

bool same_number(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same_cell(const model::SheetCell& p, const model::SheetCell& q) {
  if (p.formula != q.formula || p.style != q.style) return false;
  if (p.value.is_number() && q.value.is_number()) return same_number(p.value.as_number(), q.value.as_number());
  return p.value == q.value;
}

// Cells equal, a NaN number equal to a NaN.
bool cell_maps_equal(const model::CellMap& a, const model::CellMap& b) { return cell_maps_equal_by(a, b, same_cell); }

template <class Write>
Result<std::string, SpreadsheetParseError> written(Write write) {
  XmlPartWriter writer;
  write(writer);
  return writer.finish();
}

std::string rels_name_beside(std::string_view part_name) {
  const size_t slash = part_name.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part_name) + ".rels";
  return std::string(part_name.substr(0, slash)) + "/_rels/" + std::string(part_name.substr(slash + 1)) + ".rels";
}

Result<std::optional<std::optional<std::string>>, SpreadsheetParseError> sheet_views_element(
    const model::SheetModel& sheet, const xml::PartTemplate& part) {
  using Replacement = std::optional<std::optional<std::string>>;
  const xml::PartTemplateChild* views = reader::find_template_child(part, "sheetViews");
  const std::optional<model::FreezePane>& pane = sheet.freeze_pane;
  auto whole = [&]() -> Result<Replacement, SpreadsheetParseError> {
    if (!pane) return Replacement(std::optional<std::string>());
    CMX_ASSIGN_OR_RETURN(std::string text, written([&](XmlPartWriter& w) { write_sheet_views(w, *pane); }));
    return Replacement(std::optional<std::string>(std::move(text)));
  };
  if (views == nullptr) return whole();
  CMX_ASSIGN_OR_RETURN(xml::PartTemplate views_template, xml::read_part_template(views->text));
  const std::vector<const xml::PartTemplateChild*> children =
      reader::find_template_children(views_template, "sheetView");
  if (children.empty()) return whole();
  std::optional<std::string> pane_text;
  if (pane) {
    CMX_ASSIGN_OR_RETURN(std::string text, written([&](XmlPartWriter& w) { write_pane(w, *pane); }));
    pane_text = std::move(text);
  }
  std::vector<std::string> rebuilt;
  for (const xml::PartTemplateChild* child : children) {
    CMX_ASSIGN_OR_RETURN(xml::PartTemplate view, xml::read_part_template(child->text));
    const xml::TemplateEdit edit{"pane", pane_text};
    CMX_ASSIGN_OR_RETURN(std::string text,
                         xml::apply_template_edits(view, std::span(&edit, 1), element_order(sheet_view_child_rank)));
    rebuilt.push_back(std::move(text));
  }
  CMX_ASSIGN_OR_RETURN(std::string text, xml::replace_template_children(views_template, "sheetView", rebuilt, {}));
  return Replacement(std::optional<std::string>(std::move(text)));
}

// The sheet's filter element with its range moved, or removed with the last
// of its rows; none when its ref cannot be found, so the source stays as read.
std::optional<std::optional<std::string>> auto_filter_element(const model::SheetModel& sheet,
                                                              const xml::PartTemplate& part) {
  const xml::PartTemplateChild* filter = reader::find_template_child(part, "autoFilter");
  if (filter == nullptr) return std::nullopt;
  if (!sheet.auto_filter) return std::optional<std::string>();
  const std::string& text = filter->text;
  const size_t tag_end = text.find('>');
  for (size_t at = text.find("ref", 1); at != std::string::npos && at < tag_end; at = text.find("ref", at + 3)) {
    if (text[at - 1] != ' ' && text[at - 1] != '\t' && text[at - 1] != '\n' && text[at - 1] != '\r') continue;
    size_t eq = at + 3;
    while (eq < tag_end && (text[eq] == ' ' || text[eq] == '\t' || text[eq] == '\n' || text[eq] == '\r')) ++eq;
    if (eq >= tag_end || text[eq] != '=') continue;
    size_t quote = eq + 1;
    while (quote < tag_end && text[quote] != '"' && text[quote] != '\'') ++quote;
    const size_t close = quote < tag_end ? text.find(text[quote], quote + 1) : std::string::npos;
    if (close == std::string::npos || close > tag_end) return std::nullopt;
    return std::optional<std::string>(text.substr(0, quote + 1) + model::format_range(*sheet.auto_filter) +
                                      text.substr(close));
  }
  return std::nullopt;
}

struct HyperlinkRewrite {
  std::optional<std::string> element;
  std::vector<opc::AttributeList> relationships;
};

Result<HyperlinkRewrite, SpreadsheetParseError> hyperlinks_element(const model::SheetModel& sheet,
                                                                  const reader::SourceSheet& source_sheet,
                                                                  const reader::SourcePackage& source) {
  std::vector<opc::AttributeList> existing;
  if (const auto bytes = opc::find_package_part(source.parts, rels_name_beside(source_sheet.part_name))) {
    CMX_ASSIGN_OR_RETURN(existing, reader::read_rels_attribute_lists(*bytes));
  }
  const std::string type = relationship_type_for(source.workbook_relationships, "hyperlink", kRelHyperlink);
  HyperlinkRelationshipPlan plan = plan_hyperlink_relationships(sheet.hyperlinks, existing, type);
  HyperlinkRewrite out;
  out.relationships = std::move(plan.relationships);
  if (sheet.hyperlinks.empty()) return out;

  std::optional<std::string> uri;
  const xml::PartTemplate& part = source_sheet.template_;
  for (const xml::NamespaceDeclaration& declaration : part.declarations) {
    if (declaration.prefix && declaration.uri.size() >= 29 &&
        std::string_view(declaration.uri).ends_with("/officeDocument/relationships")) {
      CMX_ASSIGN_OR_RETURN(uri, capped_relationship_namespace(declaration.uri));
      break;
    }
  }
  if (!uri) {
    CMX_ASSIGN_OR_RETURN(uri, choose_relationship_namespace(source));
  }
  bool root_binds = false;
  for (const xml::NamespaceDeclaration& declaration : part.declarations) {
    if (declaration.prefix == "r" && declaration.uri == *uri) root_binds = true;
  }
  std::optional<Attribute> extra;
  if (!root_binds) {
    for (const opc::AttributeList& rel : out.relationships) {
      if (opc::relationship_type_is(rel, "hyperlink")) {
        extra = Attribute{"xmlns:r", *uri};
        break;
      }
    }
  }
  CMX_ASSIGN_OR_RETURN(std::string text,
                       written([&](XmlPartWriter& w) { write_hyperlinks(w, sheet.hyperlinks, plan.ids, extra); }));
  out.element = std::move(text);
  return out;
}

// Whether markup holds an element the worksheet reader takes for a row or a
// cell. Markup that does not read holds none the reader could have taken.
bool holds_rows_or_cells(std::string_view markup) {
  xml::XmlPullReader reader(markup);
  while (true) {
    auto event = reader.next();
    if (!event.has_value() || *event == xml::XmlEvent::Eof) return false;
    if (*event != xml::XmlEvent::StartTag && *event != xml::XmlEvent::EmptyTag) continue;
    const std::string_view local = xml::local_name(reader.name());
    if (local == "row" || local == "c") return true;
  }
}

// Attributes other than namespace declarations.
bool carries_attributes(const xml::XmlPullReader& reader) {
  for (const xml::XmlAttribute& attribute : reader.attributes()) {
    if (attribute.name != "xmlns" && !attribute.name.starts_with("xmlns:")) return true;
  }
  return false;
}

// The same for a child of the worksheet's root, whose names are resolved in
// the root's scope: every `c` reads as a cell, but a `row` of another
// vocabulary without attributes (the row number of a form control's or a
// drawing's anchor, <xdr:row>1</xdr:row>) gives the reader nothing to keep.
bool child_holds_rows_or_cells(std::string_view markup, const xml::PartTemplate& part) {
  xml::NamespaceResolver resolver;
  xml::XmlPullReader head(part.head);
  while (true) {
    auto event = head.next();
    if (!event.has_value() || *event == xml::XmlEvent::Eof) return holds_rows_or_cells(markup);
    if (*event == xml::XmlEvent::StartTag || *event == xml::XmlEvent::EmptyTag) break;
  }
  if (!resolver.push(head).has_value()) return holds_rows_or_cells(markup);
  xml::XmlPullReader reader(markup);
  while (true) {
    auto event = reader.next();
    if (!event.has_value() || *event == xml::XmlEvent::Eof) return false;
    if (*event == xml::XmlEvent::EndTag) {
      resolver.pop();
      continue;
    }
    if (*event != xml::XmlEvent::StartTag && *event != xml::XmlEvent::EmptyTag) continue;
    if (!resolver.push(reader).has_value()) return holds_rows_or_cells(markup);
    const std::string_view local = xml::local_name(reader.name());
    if (local == "c") return true;
    if (local == "row" && (carries_attributes(reader) ||
                           xml::namespace_text(resolver.resolve_element(reader.name())) == part.root_namespace)) {
      return true;
    }
    if (*event == xml::XmlEvent::EmptyTag) resolver.pop();
  }
}

// The reader takes rows and cells wherever they stand; the save writes them
// into the worksheet's sheetData only (a later sheetData of the root is
// dropped). Rows or cells anywhere else (under the root, inside another
// element, after the root) would be read again, unchanged, over what the
// save wrote: refused rather than lost. After the root nothing is resolved:
// every row there counts.
Result<void, SpreadsheetParseError> check_cells_inside_sheet_data(const xml::PartTemplate& part,
                                                                 std::string_view part_name) {
  const std::vector<const xml::PartTemplateChild*> data = reader::find_template_children(part, "sheetData");
  bool stray = false;
  for (const xml::PartTemplateChild& child : part.children) {
    if (std::find(data.begin(), data.end(), &child) == data.end()) {
      stray = stray || child_holds_rows_or_cells(child.text, part);
    }
  }
  // The tail opens with the root's end tag.
  const size_t root_end = part.tail.find('>');
  if (root_end != std::string::npos) stray = stray || holds_rows_or_cells(std::string_view(part.tail).substr(root_end + 1));
  if (!stray) return {};
  return unexpected(SpreadsheetParseError::unsupported_edit(std::string(part_name) +
                                                            " holds cells outside its sheetData, which a save cannot "
                                                            "rewrite"));
}

// Readers that trust the stored dimension pass over cells outside it: one
// that no longer covers every cell is widened to, kept as written while it
// does. None for no change.
Result<std::optional<std::string>, SpreadsheetParseError> widened_dimension(const model::SheetModel& sheet,
                                                                            const xml::PartTemplate& part) {
  const xml::PartTemplateChild* child = reader::find_template_child(part, "dimension");
  if (child == nullptr || sheet.cells.empty()) return std::nullopt;
  model::CellRange extent{{sheet.cells.begin()->first.row, sheet.cells.begin()->first.col, false, false},
                          {sheet.cells.rbegin()->first.row, sheet.cells.begin()->first.col, false, false}};
  // The columns the cells reach, in runs of rows side by side on a long sheet.
  static const model::CellMap kNone;
  const auto reached = walk_row_runs(sheet.cells, kNone, [](const CellMapRun& run) {
    std::pair<uint32_t, uint32_t> cols{UINT32_MAX, 0};
    for (auto it = run.a_begin; it != run.a_end; ++it) {
      cols.first = std::min(cols.first, it->first.col);
      cols.second = std::max(cols.second, it->first.col);
    }
    return cols;
  });
  for (const auto& [first, last] : reached) {
    extent.start.col = std::min(extent.start.col, first);
    extent.end.col = std::max(extent.end.col, last);
  }
  CMX_ASSIGN_OR_RETURN(FragmentElement element, parse_fragment_element(child->text));
  opc::AttributePair* ref = nullptr;
  for (opc::AttributePair& pair : element.attributes) {
    if (opc::attribute_local_name(pair.name) == "ref" && pair.name.find(':') == std::string::npos) ref = &pair;
  }
  if (ref != nullptr) {
    if (const auto stored = model::parse_range(trimmed(ref->value))) {
      const model::CellRange& have = stored.value();
      if (have.start.row <= extent.start.row && have.start.col <= extent.start.col &&
          have.end.row >= extent.end.row && have.end.col >= extent.end.col) {
        return std::nullopt;
      }
      extent.start.row = std::min(extent.start.row, have.start.row);
      extent.start.col = std::min(extent.start.col, have.start.col);
      extent.end.row = std::max(extent.end.row, have.end.row);
      extent.end.col = std::max(extent.end.col, have.end.col);
    }
  } else {
    element.attributes.push_back({"ref", ""});
    ref = &element.attributes.back();
  }
  ref->value = model::format_range(extent);
  std::string text;
  CMX_TRY(write_start_tag(text, element.name, element.attributes, true));
  return std::optional<std::string>(std::move(text));
}

// Whether the sheetData element in `markup` holds a cols or sheetData of
// its own, which the patch of rows would take for the part's own and misplace.
bool holds_nested_sheet_parts(std::string_view markup) {
  xml::XmlPullReader reader(markup);
  bool outer = true;
  while (true) {
    auto event = reader.next();
    if (!event.has_value() || *event == xml::XmlEvent::Eof) return false;
    if (*event != xml::XmlEvent::StartTag && *event != xml::XmlEvent::EmptyTag) continue;
    if (outer) {
      outer = false;
      continue;
    }
    const std::string_view local = xml::local_name(reader.name());
    if (local == "sheetData" || local == "cols") return true;
  }
}

// A sheetData child's text, which a record read for one save leaves in the
// part's bytes rather than holding a copy of every cell.
Result<std::string_view, SpreadsheetParseError> sheet_data_text(const xml::PartTemplateChild& data,
                                                                const reader::SourceSheet& record,
                                                                const reader::SourcePackage& source) {
  if (!data.left_in_part) return std::string_view(data.text);
  const std::optional<std::string_view> bytes = opc::find_package_part(source.parts, record.part_name);
  const xml::PartTextSpan& span = *data.left_in_part;
  if (!bytes || span.offset > bytes->size() || span.size > bytes->size() - span.offset) {
    return unexpected(SpreadsheetParseError::missing_part(record.part_name));
  }
  return bytes->substr(span.offset, span.size);
}

Result<void, SpreadsheetParseError> check_nothing_nested_in_sheet_data(const xml::PartTemplate& part,
                                                                       const reader::SourceSheet& record,
                                                                       const reader::SourcePackage& source) {
  const std::string_view part_name = record.part_name;
  for (const xml::PartTemplateChild* data : reader::find_template_children(part, "sheetData")) {
    CMX_ASSIGN_OR_RETURN(const std::string_view text, sheet_data_text(*data, record, source));
    if (!holds_nested_sheet_parts(text)) continue;
    return unexpected(SpreadsheetParseError::unsupported_edit(
        std::string(part_name) + " holds a sheetData or cols inside its sheetData, which a save cannot rewrite"));
  }
  return {};
}

// The source part a record names when it still lies sealed in its archive,
// matched as find_package_part matches names.
std::shared_ptr<opc::SealedPart> sealed_source_part(const reader::SourcePackage& source, std::string_view name) {
  const auto strip = [](std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    return text;
  };
  const std::string_view wanted = strip(name);
  const std::string wanted_key = opc::part_name_key(name);
  const opc::PackagePart* folded = nullptr;
  for (const opc::PackagePart& part : source.parts) {
    const std::string_view have = strip(part.name);
    if (have == wanted) return part.sealed;
    if (folded == nullptr && opc::part_name_key(have) == wanted_key) folded = &part;
  }
  return folded != nullptr ? folded->sealed : nullptr;
}

// The worksheet's one sheetData read as a stream, when it lies in a sealed
// part and the part's root takes rows written without a prefix as they are.
Result<std::optional<StreamedSheetData>, SpreadsheetParseError> stream_sheet_data(
    const xml::PartTemplate& part, const reader::SourceSheet& record, const reader::SourcePackage& source,
    std::optional<std::vector<uint32_t>> touched) {
  const std::vector<const xml::PartTemplateChild*> data = reader::find_template_children(part, "sheetData");
  if (part.root_prefix || data.size() != 1 || !data.front()->left_in_part) return std::nullopt;
  std::shared_ptr<opc::SealedPart> sealed = sealed_source_part(source, record.part_name);
  if (!sealed) return std::nullopt;
  const xml::PartTextSpan span = *data.front()->left_in_part;
  if (span.offset > sealed->declared_size() || span.size > sealed->declared_size() - span.offset) {
    return unexpected(SpreadsheetParseError::missing_part(record.part_name));
  }
  const StreamedSheetData::DeflatedPart deflated{sealed->deflated(), sealed->declared_size()};
  StreamedSheetData streamed = StreamedSheetData::read([sealed] { return sealed->open_stream(); }, span,
                                                       record.part_name, xml::kStreamWindow, std::move(touched), {},
                                                       deflated);
  if (sealed->failure()) return unexpected(SpreadsheetParseError::missing_part(record.part_name));
  return std::optional<StreamedSheetData>(std::move(streamed));
}

// The rendered part cut where the placeholder of its sheetData stands; none
// when the placeholder is not there exactly once.
std::optional<std::pair<std::string, std::string>> cut_at(std::string_view text, std::string_view placeholder) {
  const size_t at = text.find(placeholder);
  if (at == std::string_view::npos || text.find(placeholder, at + 1) != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, at)), std::string(text.substr(at + placeholder.size())));
}

}  // namespace

std::optional<uint64_t> worksheet_child_rank(std::string_view local_name) {
  return rank_in_order(kWorksheetOrder, local_name);
}

std::optional<uint64_t> sheet_view_child_rank(std::string_view local_name) {
  return rank_in_order(kSheetViewOrder, local_name);
}

Result<std::optional<std::string>, SpreadsheetParseError> with_tab_selection(std::string_view worksheet,
                                                                             bool selected) {
  xml::XmlPullReader reader(worksheet);
  constexpr std::string_view kViews = "sheetViews";
  std::string_view root;
  size_t depth = 0;
  bool views_seen = false;
  while (true) {
    auto event = reader.next();
    // A part this reader cannot take as it stands (another encoding) keeps
    // its text.
    if (!event || *event == xml::XmlEvent::Eof) return std::nullopt;
    std::optional<size_t> insert_at;
    if (*event == xml::XmlEvent::EndTag) {
      if (--depth == 0) insert_at = reader.offset_before();
    } else if (*event == xml::XmlEvent::StartTag || *event == xml::XmlEvent::EmptyTag) {
      const std::string_view local = opc::attribute_local_name(reader.name());
      if (depth == 0) {
        // An empty root has no place to open a view in.
        if (*event == xml::XmlEvent::EmptyTag) return std::nullopt;
        root = reader.name();
      } else if (depth == 1) {
        const std::optional<uint64_t> rank = worksheet_child_rank(local);
        if (rank && *rank > *worksheet_child_rank(kViews)) insert_at = reader.offset_before();
        views_seen = views_seen || local == kViews;
      }
      if (!insert_at && local == "sheetView") {
        CMX_ASSIGN_OR_RETURN(opc::AttributeList attributes, xml::parse_start_tag(reader));
        const opc::AttributePair* flag = opc::first_with_local_name(attributes, "tabSelected");
        const bool was = flag != nullptr && (trimmed(flag->value) == "1" || trimmed(flag->value) == "true");
        if (was == selected) return std::nullopt;
        if (selected) {
          opc::set_attribute_value(attributes, "tabSelected", "tabSelected", "1");
        } else {
          opc::remove_attribute(attributes, "tabSelected");
        }
        std::string out(worksheet.substr(0, reader.offset_before()));
        CMX_TRY(write_start_tag(out, reader.name(), attributes, *event == xml::XmlEvent::EmptyTag));
        out += worksheet.substr(reader.offset_after());
        return std::optional<std::string>(std::move(out));
      }
      if (*event == xml::XmlEvent::StartTag) ++depth;
    }
    if (!insert_at) continue;
    // No view before the cells (or, in a chart sheet, the drawing): a
    // selected tab needs one, written where its place in the part is.
    // Views stored out of their place are left as they are rather than doubled.
    if (!selected || views_seen || worksheet.find(kViews, *insert_at) != std::string_view::npos) return std::nullopt;
    const size_t colon = root.rfind(':');
    const std::string prefix(colon == std::string_view::npos ? std::string_view{} : root.substr(0, colon + 1));
    std::string out(worksheet.substr(0, *insert_at));
    out += "<" + prefix + std::string(kViews) + "><" + prefix + "sheetView tabSelected=\"1\" workbookViewId=\"0\"/></" +
           prefix + std::string(kViews) + ">";
    out += worksheet.substr(*insert_at);
    return std::optional<std::string>(std::move(out));
  }
}

bool sheet_matches_baseline(const model::SheetModel& sheet, const model::SheetModel& baseline) {
  return sheet.freeze_pane == baseline.freeze_pane && sheet.hyperlinks == baseline.hyperlinks &&
         sheet.merges == baseline.merges && sheet.col_widths == baseline.col_widths &&
         sheet.column_styles == baseline.column_styles && sheet.row_heights == baseline.row_heights &&
         cell_maps_equal(sheet.cells, baseline.cells);
}

Result<WorksheetRewrite, SpreadsheetParseError> rewrite_worksheet_part(
    const model::SheetModel& sheet, const model::WorkbookModel& model, const model::SheetModel* baseline,
    const reader::SourceSheet& source_sheet, const reader::SourcePackage& source,
    const CellStringIndexMap& string_indexes, const SharedStringPlan* plan, const model::SheetMoveMap* moves,
    const OwedCells* owed, const WorksheetStreaming* streaming, bool strings_in_place,
    std::span<const xml::TemplateEdit> kept_edits) {
  const xml::PartTemplate& part = source_sheet.template_;
  // Splicing cells into some other root would save a part that reads back
  // without them.
  if (!reader::holds_worksheet_root(part)) {
    return unexpected(SpreadsheetParseError::unsupported_edit(source_sheet.part_name +
                                                              " holds no worksheet a save can rewrite"));
  }
  CMX_TRY(check_cells_inside_sheet_data(part, source_sheet.part_name));
  TextLookup text_index;
  if (plan == nullptr) text_index = build_text_lookup(model.shared_strings);
  const SheetPatchContext patch_context{&sheet,  baseline, moves, &model, &text_index, &string_indexes,
                                        plan,    owed,     strings_in_place};
  std::optional<StreamedSheetData> streamed;
  if (streaming != nullptr && baseline != nullptr && moves != nullptr) {
    CMX_ASSIGN_OR_RETURN(streamed, stream_sheet_data(part, source_sheet, source, rows_a_patch_touches(patch_context)));
  }
  if (!streamed) {
    CMX_TRY(check_nothing_nested_in_sheet_data(part, source_sheet, source));
  } else if (streamed->nested()) {
    return unexpected(SpreadsheetParseError::unsupported_edit(
        source_sheet.part_name + " holds a sheetData or cols inside its sheetData, which a save cannot rewrite"));
  }
  // Stands for the streamed sheetData in the rendered part, which is cut
  // there; made longer should the part hold it already.
  std::string placeholder = "<sheetData streamed=\"\"/>";
  bool data_streamed = false;
  std::vector<xml::TemplateEdit> edits;

  SheetWriteContext write_context;
  write_context.shared_strings = &model.shared_strings;
  write_context.recorded = &string_indexes;
  write_context.plan = plan;
  write_context.owed = owed;
  set_formula_place(write_context, model, sheet);
  write_context.lookup = &text_index;

  bool patched = false;
  if (baseline != nullptr && moves != nullptr) {
    const SheetPatchContext& context = patch_context;
    const xml::PartTemplateChild* cols = reader::find_template_child(part, "cols");
    auto cols_patch =
        patch_cols(context, cols != nullptr ? std::optional<std::string_view>(cols->text) : std::nullopt);
    if (cols_patch) {
      const xml::PartTemplateChild* data = reader::find_template_child(part, "sheetData");
      std::optional<std::string> data_text;
      bool data_ok = true;
      if (data != nullptr && streamed) {
        // One whose shape the patch cannot follow is written whole, as a
        // part held whole is, and the columns' patch stands.
        CMX_ASSIGN_OR_RETURN(const bool followable, streamed->followable());
        if (followable) {
          data_text = placeholder;
          data_streamed = true;
        }
      } else if (data != nullptr && reader::find_template_children(part, "sheetData").size() == 1) {
        // With a later sheetData the reader took cells from, the first one's
        // unchanged cells may not be what the model holds: a cell read again
        // there wins. Such a part gets its one sheetData written whole.
        CMX_ASSIGN_OR_RETURN(const std::string_view source_cells, sheet_data_text(*data, source_sheet, source));
        auto data_patch = patch_sheet_data(context, source_cells);
        if (!data_patch) {
          data_ok = false;
        } else {
          data_text = std::move(*data_patch);
        }
      }
      if (data_ok) {
        if (!data_text) {
          CMX_ASSIGN_OR_RETURN(data_text,
                               written([&](XmlPartWriter& w) { write_sheet_data(w, sheet, write_context); }));
        }
        edits.push_back({"cols", std::move(*cols_patch)});
        edits.push_back({"sheetData", std::move(data_text)});
        patched = true;
      }
    }
  }
  if (!patched) {
    // Regenerated from the model: column styles go with the widths, so a
    // sheet saved without its move map keeps its column formatting.
    std::string cols = write_cols_regenerated(sheet);
    edits.push_back({"cols", cols.empty() ? std::nullopt : std::optional<std::string>(std::move(cols))});
    CMX_ASSIGN_OR_RETURN(std::string data,
                         written([&](XmlPartWriter& w) { write_sheet_data(w, sheet, write_context); }));
    edits.push_back({"sheetData", std::move(data)});
  }

  CMX_ASSIGN_OR_RETURN(std::optional<std::string> dimension, widened_dimension(sheet, part));
  if (dimension) edits.push_back({"dimension", std::move(dimension)});

  if (sheet.merges.empty()) {
    edits.push_back({"mergeCells", std::nullopt});
  } else {
    CMX_ASSIGN_OR_RETURN(std::string merges, written([&](XmlPartWriter& w) { write_merge_cells(w, sheet.merges); }));
    edits.push_back({"mergeCells", std::move(merges)});
  }

  if (baseline == nullptr || sheet.freeze_pane != baseline->freeze_pane) {
    CMX_ASSIGN_OR_RETURN(auto views, sheet_views_element(sheet, part));
    if (views) edits.push_back({"sheetViews", std::move(*views)});
  }

  if (baseline != nullptr && sheet.auto_filter != baseline->auto_filter) {
    if (auto filter = auto_filter_element(sheet, part)) edits.push_back({"autoFilter", std::move(*filter)});
  }

  WorksheetRewrite result;
  if (baseline == nullptr || sheet.hyperlinks != baseline->hyperlinks) {
    CMX_ASSIGN_OR_RETURN(HyperlinkRewrite links, hyperlinks_element(sheet, source_sheet, source));
    edits.push_back({"hyperlinks", std::move(links.element)});
    result.relationships = std::move(links.relationships);
  }

  // Tables an edit took leave the sheet's table list and relationships; their parts go unreached.
  for (size_t index = 0; index < source.sheets.size(); ++index) {
    if (source.sheets[index].part_name != source_sheet.part_name) continue;
    CMX_ASSIGN_OR_RETURN(std::optional<DroppedTableParts> dropped,
                         drop_taken_table_parts(model, source_sheet, index, source));
    if (!dropped) break;
    edits.push_back({"tableParts", std::move(dropped->table_parts)});
    if (!result.relationships) {
      std::vector<opc::AttributeList> existing;
      if (const auto bytes = opc::find_package_part(source.parts, rels_name_beside(source_sheet.part_name))) {
        CMX_ASSIGN_OR_RETURN(existing, reader::read_rels_attribute_lists(*bytes));
      }
      result.relationships = std::move(existing);
    }
    std::erase_if(*result.relationships, [&](const opc::AttributeList& relationship) {
      for (const opc::AttributePair& attribute : relationship) {
        if (opc::attribute_local_name(attribute.name) == "Id") return dropped->relationship_ids.contains(attribute.value);
      }
      return false;
    });
    break;
  }

  edits.insert(edits.end(), kept_edits.begin(), kept_edits.end());
  CMX_ASSIGN_OR_RETURN(result.text, xml::apply_template_edits(part, edits, element_order(worksheet_child_rank)));
  if (!data_streamed) return result;
  std::optional<std::pair<std::string, std::string>> pieces = cut_at(result.text, placeholder);
  while (!pieces) {
    if (result.text.find(placeholder) == std::string::npos) fail_invariant("a streamed sheetData lost its place");
    placeholder.insert(placeholder.size() - 3, "_");
    for (xml::TemplateEdit& edit : edits) {
      if (edit.name == "sheetData") edit.replacement = placeholder;
    }
    CMX_ASSIGN_OR_RETURN(result.text, xml::apply_template_edits(part, edits, element_order(worksheet_child_rank)));
    pieces = cut_at(result.text, placeholder);
  }
  std::string().swap(result.text);
  SheetPatchContext context = patch_context;
  context.text_index = nullptr;
  result.streamed = streamed_worksheet_part(std::move(pieces->first), std::move(pieces->second), std::move(*streamed),
                                            context, std::move(text_index), *streaming);
  return result;
}

}  // namespace cmx::writer
