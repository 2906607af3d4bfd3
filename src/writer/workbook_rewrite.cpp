// The workbook part rewritten from its source: sheets, book views, defined names and calculation flags patched.
#include <array>

#include "base/hash_tables.h"
#include "base/number_text.h"
#include "opc/part_names.h"
#include "writer/new_package.h"
#include "writer/source_rewrites.h"
#include "xml/attr_values.h"
#include "xml/pull_reader.h"
#include "xml/template_render.h"

namespace cmx::writer {

namespace {

// Rewrites the workbook part as edits of the template read from the source, each edit naming a
// child element and carrying its new text, or no text when the element is to be absent.
// rewrite_workbook_part gathers the edits and applies them together, with the order below deciding
// where an element belongs. workbook_part_as_read answers beforehand whether the source part
// already says what a save would write; it shares calc_pr_as_read with the edit builder, so both
// judge the calculation flag alike. Helpers start from the source's attribute lists, so attributes
// the model does not set are carried along.
constexpr std::array<std::string_view, 19> kWorkbookOrder = {
    "fileVersion",  "fileSharing",   "workbookPr",   "workbookProtection", "bookViews",   "sheets",
    "functionGroups", "externalReferences", "definedNames", "calcPr",      "oleSize",     "customWorkbookViews",
    "pivotCaches",  "smartTagPr",    "smartTagTypes", "webPublishing",     "fileRecoveryPr", "webPublishObjects",
    "extLst"};

SpreadsheetParseError names_not_placeable() {
  return SpreadsheetParseError::unsupported_edit(
      "xl/workbook.xml keeps its defined names where a save cannot rewrite them");
}

// A start or empty-element tag written from an attribute list.
Result<std::string, SpreadsheetParseError> tag_text(std::string_view name, const opc::AttributeList& attributes,
                                                   bool self_closing) {
  std::string out;
  CMX_TRY(write_start_tag(out, name, attributes, self_closing));
  return out;
}

std::string decimal(uint64_t value) { return format_u64(value); }

// The prefix alone is not enough: r bound to another namespace in the root counts as not bound.
bool root_binds_r(const reader::SourcePackage& source, std::string_view uri) {
  for (const xml::NamespaceDeclaration& declaration : source.workbook_template.declarations) {
    if (declaration.prefix == "r" && declaration.uri == uri) return true;
  }
  return false;
}

// Starts from the source's sheets tag and each plan's own attributes, then sets name, id and
// relationship from the model and the plan. The relationship is written as r:id, so r must mean
// rel_ns wherever these tags stand.
Result<std::string, SpreadsheetParseError> sheets_element(const model::WorkbookModel& model,
                                                         const reader::SourcePackage& source,
                                                         std::span<const SheetPartPlan> plans,
                                                         std::string_view rel_ns) {
  opc::AttributeList attributes = source.sheets_tag;
  const bool bound = std::any_of(attributes.begin(), attributes.end(), [&](const opc::AttributePair& pair) {
    return pair.name == "xmlns:r" && pair.value == rel_ns;
  });
  if (!bound) {
    // An xmlns:r with another value is removed first, since adding a second one would repeat an
    // attribute and make the tag malformed. The new binding is left out when the root already
    // gives r the right namespace.
    std::erase_if(attributes, [](const opc::AttributePair& pair) { return pair.name == "xmlns:r"; });
    if (!root_binds_r(source, rel_ns)) attributes.push_back({"xmlns:r", std::string(rel_ns)});
  }
  std::string out;
  CMX_TRY(write_start_tag(out, "sheets", attributes, false));
  // Plans and sheets are paired by index and the shorter list decides: three plans with two sheets
  // give two sheet elements.
  const size_t count = std::min(plans.size(), model.sheets.size());
  for (size_t i = 0; i < count; ++i) {
    const SheetPartPlan& plan = plans[i];
    opc::AttributeList sheet = plan.sheet_attributes;
    opc::set_attribute_value(sheet, "name", "name", model.sheets[i].name);
    opc::set_attribute_value(sheet, "sheetId", "sheetId", decimal(plan.sheet_id));
    opc::set_attribute_value(sheet, "id", "r:id", std::string(relationship_id(plan.relationship).value_or("")));
    CMX_TRY(write_start_tag(out, "sheet", sheet, true));
  }
  out += "</sheets>";
  return out;
}

// Handles three shapes of source: no bookViews gives a minimal new element, a bookViews with a
// view has its first view's tag rewritten in place, and one without a view gets a new view
// inserted.
Result<std::string, SpreadsheetParseError> book_views_element(const reader::SourcePackage& source,
                                                             uint32_t active_tab) {
  const xml::PartTemplateChild* views = reader::find_template_child(source.workbook_template, "bookViews");
  opc::AttributeList view_attributes{{"activeTab", decimal(active_tab)}};
  if (views == nullptr) {
    CMX_ASSIGN_OR_RETURN(std::string view, tag_text("workbookView", view_attributes, true));
    return "<bookViews>" + view + "</bookViews>";
  }
  xml::XmlPullReader reader(views->text);
  while (true) {
    auto event = reader.next();
    if (!event) return unexpected(SpreadsheetParseError::xml(xml::xml_error_message(event.error())));
    if (*event == xml::XmlEvent::Eof) break;
    // Names are compared without their prefix, and the name as read is passed on, so a prefixed
    // tag keeps its prefix and still matches its end tag. The return on the first match leaves
    // later views as they were.
    if ((*event == xml::XmlEvent::StartTag || *event == xml::XmlEvent::EmptyTag) &&
        opc::attribute_local_name(reader.name()) == "workbookView") {
      return rewrite_workbook_view_tag(views->text, reader.offset_before(), reader.offset_after(), reader.name(),
                                       active_tab, *event == xml::XmlEvent::EmptyTag);
    }
  }
  CMX_ASSIGN_OR_RETURN(std::string view, tag_text("workbookView", view_attributes, true));
  // The element exists but holds no view, so it is itself read as a template and the new view is
  // placed among its children.
  CMX_ASSIGN_OR_RETURN(xml::PartTemplate views_template, xml::read_part_template(views->text));
  const xml::TemplateEdit edit{"workbookView", std::move(view)};
  return xml::apply_template_edits(views_template, std::span(&edit, 1), element_order(book_views_child_rank));
}

// One `definedName` written for the walk: raw, patched or fresh.
Result<std::string, SpreadsheetParseError> patched_defined_name(const xml::PartTemplateChild& child,
                                                               const model::DefinedName& name) {
  CMX_ASSIGN_OR_RETURN(opc::AttributeList attributes, reader::parse_fragment_start_tag(child.text));
  // A name without a local sheet belongs to the whole workbook; a localSheetId left over from the
  // source would still tie it to one sheet.
  if (name.local_sheet) {
    opc::set_attribute_value(attributes, "localSheetId", "localSheetId", decimal(*name.local_sheet));
  } else {
    opc::remove_attribute(attributes, "localSheetId");
  }
  XmlPartWriter writer;
  writer.open("definedName");
  for (const opc::AttributePair& pair : attributes) writer.attribute(pair.name, pair.value);
  writer.close();
  // The formula comes from the model whether or not it changed, while the other attributes are
  // those of the source element.
  writer.text(name.formula);
  writer.end_tag("definedName");
  return writer.finish();
}

// Written from the model alone, so nothing of a source element is carried over. This suits a name
// whose source element cannot be told for sure.
Result<std::string, SpreadsheetParseError> fresh_defined_name(const model::DefinedName& name) {
  XmlPartWriter writer;
  write_defined_name(writer, name);
  return writer.finish();
}

// The `definedNames` replacement: none to leave the source element alone,
// an empty optional text to drop it.
Result<std::optional<std::optional<std::string>>, SpreadsheetParseError> defined_names_element(
    const model::WorkbookModel& model, const reader::SourcePackage& source) {
  const std::vector<model::DefinedName>& read = source.base_model.defined_names;
  const std::vector<model::DefinedName>& names = model.defined_names;
  if (names == read) return std::nullopt;
  const xml::PartTemplateChild* element = reader::find_template_child(source.workbook_template, "definedNames");
  if (element == nullptr) {
    // Names read from elsewhere (an mc:AlternateContent branch) cannot be
    // rewritten in place; a part that had none gets a fresh element.
    if (!read.empty()) return unexpected(names_not_placeable());
    if (names.empty()) return std::nullopt;
    XmlPartWriter writer;
    writer.start_tag("definedNames");
    for (const model::DefinedName& name : names) write_defined_name(writer, name);
    writer.end_tag("definedNames");
    CMX_ASSIGN_OR_RETURN(std::string text, writer.finish());
    return std::optional<std::optional<std::string>>(std::optional<std::string>(std::move(text)));
  }
  CMX_ASSIGN_OR_RETURN(xml::PartTemplate names_template, xml::read_part_template(element->text));
  const std::vector<const xml::PartTemplateChild*> children =
      reader::find_template_children(names_template, "definedName");
  // The walk below takes children[j] as the element of read[j]. If the counts differ, some name
  // was read from another place and the pairing by index would put a formula on the wrong element.
  if (children.size() != read.size()) return unexpected(names_not_placeable());

  cmx::FlatHashMap<std::string_view, std::pair<uint64_t, uint64_t>> counts;  // (read, model)
  for (const model::DefinedName& name : read) ++counts[name.name].first;
  for (const model::DefinedName& name : names) ++counts[name.name].second;
  // The same name may stand several times, once per sheet scope. If the source had it more than
  // once and the count changed, the walk cannot tell which element went: counts (2, 1) are
  // ambiguous, while (2, 2) and (1, 0) are not.
  auto ambiguous = [&](std::string_view text) {
    const auto& [in_read, in_model] = counts[text];
    return in_read > 1 && in_read != in_model;
  };

  std::vector<std::string> elements;
  size_t current = 0;
  for (size_t j = 0; j < read.size(); ++j) {
    // A source name that is not the next one in the model counts as removed. With A, B, C read and
    // A, C in the model, A pairs, B is skipped and C pairs. With C, A in the model, C pairs last
    // and A is left over, which is refused after the loop; an added name ends the same way.
    if (current >= names.size() || names[current].name != read[j].name) continue;
    const model::DefinedName& name = names[current++];
    std::string text;
    // An unchanged name keeps its source text as it stands, without a trip through the writer.
    if (!ambiguous(name.name) && name == read[j]) {
      elements.push_back(children[j]->text);
      continue;
    }
    // The element at j may belong to a namesake in another scope, so its attributes are not reused
    // for this name.
    if (ambiguous(name.name)) {
      CMX_ASSIGN_OR_RETURN(text, fresh_defined_name(name));
    } else {
      CMX_ASSIGN_OR_RETURN(text, patched_defined_name(*children[j], name));
    }
    // Both writers above produce an unprefixed definedName tag, so the text is fitted to the
    // namespace use of the source element before it joins the raw children.
    CMX_ASSIGN_OR_RETURN(text, xml::adapt_fragment_namespace(names_template, text));
    elements.push_back(std::move(text));
  }
  // A name the walk could not pair would silently keep its old text.
  if (current < names.size()) return unexpected(names_not_placeable());
  // Each paired name adds an element, and leftovers were refused above, so an empty list here
  // means the model has no names. The outer optional is set and the inner one is empty: an edit
  // that drops the element.
  if (elements.empty()) return std::optional<std::optional<std::string>>(std::optional<std::string>());
  CMX_ASSIGN_OR_RETURN(std::string rebuilt,
                       xml::replace_template_children(names_template, "definedName", elements, {}));
  return std::optional<std::optional<std::string>>(std::optional<std::string>(std::move(rebuilt)));
}

// Whether the source's calcPr says what the save asks of calculating on load.
bool calc_pr_as_read(const reader::SourcePackage& source, LoadCalculation load) {
  const opc::AttributePair* asked =
      source.calc_pr ? opc::first_with_local_name(*source.calc_pr, "fullCalcOnLoad") : nullptr;
  // Full is met by the literal 1 alone, so a source that says true is rewritten as 1. NotOwed is
  // met by a missing flag as well as by one that reads as false.
  switch (load) {
    case LoadCalculation::AsRead: return true;
    case LoadCalculation::Full: return asked != nullptr && asked->value == "1";
    case LoadCalculation::NotOwed: return asked == nullptr || !xml::attr_bool(asked->value);
  }
  return false;
}

// A request to calculate in full on load costs every reader of the file a
// whole calculation, so it is made only while some result is owed one; a
// request the source made goes once every result is calculated.
Result<xml::TemplateEdit, SpreadsheetParseError> calc_pr_edit(const reader::SourcePackage& source,
                                                              LoadCalculation load) {
  opc::AttributeList attributes = source.calc_pr.value_or(opc::AttributeList{});
  if (calc_pr_as_read(source, load)) {
    const xml::PartTemplateChild* calc = reader::find_template_child(source.workbook_template, "calcPr");
    // An edit is returned even when nothing changes, holding the source's own text, or no text if
    // it had no calcPr. The caller can then add it without a test.
    return xml::TemplateEdit{"calcPr", calc != nullptr ? std::optional<std::string>(calc->text) : std::nullopt};
  }
  // AsRead has already returned above, so the choice left is between setting the flag for Full and
  // removing it for NotOwed. The other calcPr attributes stay in the list.
  if (load == LoadCalculation::Full) {
    opc::set_attribute_value(attributes, "fullCalcOnLoad", "fullCalcOnLoad", "1");
  } else {
    opc::remove_attribute(attributes, "fullCalcOnLoad");
  }
  CMX_ASSIGN_OR_RETURN(std::string text, tag_text("calcPr", attributes, true));
  return xml::TemplateEdit{"calcPr", std::move(text)};
}

}  // namespace

// Compares what a rewrite would set: date system, defined names, active tab, calculation flag and
// the list of sheets. Two sheets that changed places are enough for false, as each plan must point
// at the source sheet of its own index.
bool workbook_part_as_read(const model::WorkbookModel& model, const reader::SourcePackage& source,
                           std::span<const SheetPartPlan> sheet_plans, LoadCalculation load, uint32_t active_tab) {
  const model::WorkbookModel& read = source.base_model;
  if (model.date_system != read.date_system || model.defined_names != read.defined_names ||
      active_tab != source.active_tab || !calc_pr_as_read(source, load)) {
    return false;
  }
  // The loop reads four lists with one index, so their sizes must agree before it starts.
  if (sheet_plans.size() != source.sheets.size() || model.sheets.size() != source.sheets.size() ||
      read.sheets.size() != source.sheets.size()) {
    return false;
  }
  for (size_t index = 0; index < sheet_plans.size(); ++index) {
    const SheetPartPlan& plan = sheet_plans[index];
    const reader::SourceSheet& record = source.sheets[index];
    // A source sheet without a recorded relationship id gives false, because there is nothing to
    // show that the planned id is the one in the file.
    if (!plan.from_source || plan.source_index != index || model.sheets[index].name != read.sheets[index].name ||
        !record.r_id || relationship_id(plan.relationship) != std::optional<std::string_view>(*record.r_id)) {
      return false;
    }
  }
  return true;
}

// Ranks a child by its place in kWorkbookOrder, so that an element the source lacks can be put
// where the schema expects it, such as calcPr after definedNames and before oleSize.
std::optional<uint64_t> workbook_child_rank(std::string_view local_name) {
  return rank_in_order(kWorkbookOrder, local_name);
}

// workbookView is the one child given a rank; other names have none.
std::optional<uint64_t> book_views_child_rank(std::string_view local_name) {
  if (local_name == "workbookView") return 0;
  return std::nullopt;
}

// Copies the text before the tag, writes the tag anew with the active tab, then copies the rest.
// The offsets count from the start of book_views and must enclose exactly the start tag.
// self_closing must repeat the source's form: for an open tag the end tag is still in the copied
// rest, so closing it here would break the element.
Result<std::string, SpreadsheetParseError> rewrite_workbook_view_tag(std::string_view book_views, size_t tag_start,
                                                                    size_t tag_end, std::string_view qualified_name,
                                                                    uint32_t active_tab, bool self_closing) {
  const std::string_view tag = book_views.substr(tag_start, tag_end - tag_start);
  CMX_ASSIGN_OR_RETURN(opc::AttributeList attributes, reader::parse_fragment_start_tag(tag));
  opc::set_attribute_value(attributes, "activeTab", "activeTab", decimal(active_tab));
  std::string out(book_views.substr(0, tag_start));
  CMX_TRY(write_start_tag(out, qualified_name, attributes, self_closing));
  out += book_views.substr(tag_end);
  return out;
}

Result<std::string, SpreadsheetParseError> rewrite_workbook_part(const model::WorkbookModel& model,
                                                                const reader::SourcePackage& source,
                                                                std::span<const SheetPartPlan> sheet_plans,
                                                                LoadCalculation load, uint32_t active_tab) {
  std::vector<xml::TemplateEdit> edits;
  const bool date1904 = model.date_system == model::DateSystem::V1904;
  // The 1900 date system is the default, so it is expressed by removing date1904 and not by
  // writing a value. With no workbookPr in the source and no 1904 dates, the edit carries no text
  // and no element is made up.
  if (source.workbook_pr || date1904) {
    opc::AttributeList attributes = source.workbook_pr.value_or(opc::AttributeList{});
    if (date1904) {
      opc::set_attribute_value(attributes, "date1904", "date1904", "1");
    } else {
      opc::remove_attribute(attributes, "date1904");
    }
    CMX_ASSIGN_OR_RETURN(std::string text, tag_text("workbookPr", attributes, true));
    edits.push_back({"workbookPr", std::move(text)});
  } else {
    edits.push_back({"workbookPr", std::nullopt});
  }

  // Chosen once and handed on, so that the binding of r and the r:id attributes in the sheet list
  // refer to the same namespace.
  CMX_ASSIGN_OR_RETURN(const std::string rel_ns, choose_relationship_namespace(source));
  CMX_ASSIGN_OR_RETURN(std::string sheets, sheets_element(model, source, sheet_plans, rel_ns));
  edits.push_back({"sheets", std::move(sheets)});

  CMX_ASSIGN_OR_RETURN(xml::TemplateEdit calc, calc_pr_edit(source, load));
  edits.push_back(std::move(calc));

  // The views are edited only for a changed active tab; otherwise no edit is added and the
  // source's bookViews is left to the template.
  if (active_tab != source.active_tab) {
    CMX_ASSIGN_OR_RETURN(std::string views, book_views_element(source, active_tab));
    edits.push_back({"bookViews", std::move(views)});
  }

  CMX_ASSIGN_OR_RETURN(auto names, defined_names_element(model, source));
  // An unset outer optional means the names stand as read and adds no edit. When it is set, the
  // inner value is passed on, and an empty one drops the element.
  if (names) edits.push_back({"definedNames", std::move(*names)});

  return xml::apply_template_edits(source.workbook_template, edits, element_order(workbook_child_rank));
}

}  // namespace cmx::writer
