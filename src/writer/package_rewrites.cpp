// The workbook and package relationships and the content types of a save into the source, rewritten from the plans.
#include <map>

#include "base/hash_tables.h"
#include "charts/chart_inventory.h"
#include "opc/part_names.h"
#include "writer/namespaces.h"
#include "writer/source_rewrites.h"

namespace cmx::writer {

namespace {

// Rebuilds the workbook relationships, the package relationships and the content types when a
// workbook is saved into its source package. Each rewrite answers an empty optional when the
// source's own part can stand, and the XML text of a new part otherwise. The two that take plans
// walk the source's entries in order, keep or replace what the plans still want, drop what the
// save retires, and append the rest at the end. Both need the same sheet plans, part plans and
// recalculate flag, or a part could have a relationship without a matching content type. No state
// is shared between calls.
constexpr std::string_view kWorkbookType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";
constexpr std::string_view kRelsType = "application/vnd.openxmlformats-package.relationships+xml";
constexpr std::string_view kXmlType = "application/xml";
constexpr std::string_view kThemeType = "application/vnd.openxmlformats-officedocument.theme+xml";

// Fallback content types for parts whose type the source does not declare; type_or prefers the
// source's own declaration.
struct FamilyTypes {
  std::string_view worksheet;
  std::string_view shared_strings;
  std::string_view styles;
};
constexpr FamilyTypes kTransitionalTypes{
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"};
constexpr FamilyTypes kStrictTypes{"application/vnd.ms-excel.worksheet+xml",
                                   "application/vnd.ms-excel.sharedStrings+xml",
                                   "application/vnd.ms-excel.styles+xml"};

// The source's content type for a part, else the fallback.
std::string type_or(const reader::SourcePackage& source, std::string_view part, std::string_view fallback) {
  const std::optional<std::string_view> found = opc::content_type_for_part(source.content_types, part);
  return std::string(found.value_or(fallback));
}

std::string extension_of(std::string_view key) {
  // The extension is lowered so that it matches the lowered keys of the defaults map:
  // "xl/workbook.XML" gives "xml". A key without a dot gives an empty string, which the caller
  // takes as having no default type.
  const size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? std::string() : opc::ascii_lowered(key.substr(dot + 1));
}

}  // namespace

// Merges the planned relationships into the source's list by id. With source ids rId1 and rId2 for
// sheets, rId3 for styles and rId4 for a part the save does not own, and plans for rId1, rId3 and
// a new sheet rId5, the result is rId1, rId3, rId4, rId5: rId2 is retired, rId4 passes through,
// rId5 is appended.
Result<std::optional<std::string>, SpreadsheetParseError> rewrite_workbook_relationships(
    const reader::SourcePackage& source, std::span<const SheetPartPlan> sheet_plans,
    const PackagePartPlans& part_plans, bool recalculate) {
  std::vector<const opc::AttributeList*> planned;
  for (const SheetPartPlan& plan : sheet_plans) planned.push_back(&plan.relationship);
  for (const PartRelationshipPlan* plan : {part_plans.shared_strings, part_plans.styles, part_plans.theme}) {
    if (plan != nullptr) planned.push_back(&plan->relationship);
  }
  // The maps hold views and pointers into the plans and the source, so neither may change while
  // the list is built. When two plans share an id, the first one is used.
  cmx::FlatHashMap<std::string_view, const opc::AttributeList*> by_id;
  for (const opc::AttributeList* rel : planned) {
    if (const std::optional<std::string_view> id = relationship_id(*rel)) by_id.try_emplace(*id, rel);
  }
  // Ids the source used for its sheets, shared strings, styles and theme. One that no plan claims
  // belongs to a part the save has dropped, and its relationship must go too.
  cmx::FlatHashSet<std::string_view> retired;
  for (const reader::SourceSheet& sheet : source.sheets) {
    if (sheet.r_id) retired.insert(*sheet.r_id);
  }
  for (const std::optional<reader::RelatedPart>* part :
       {&source.shared_strings_part, &source.styles_part, &source.theme_part}) {
    if (part->has_value() && (*part)->id.has_value()) retired.insert(*(*part)->id);
  }

  std::vector<opc::AttributeList> out;
  cmx::FlatHashSet<std::string_view> written;
  for (const opc::AttributeList& rel : source.workbook_relationships) {
    // This test comes before the id lookup, so a plan that reuses the calculation chain's id is
    // not written in its place but appended by the last loop.
    if (recalculate && opc::relationship_type_is(rel, "calcChain")) continue;
    const std::optional<std::string_view> id = relationship_id(rel);
    if (id) {
      const auto found = by_id.find(*id);
      if (found != by_id.end() && !written.contains(*id)) {
        // The planned attributes take the source relationship's position, which keeps the order
        // stable and lets an unchanged list compare equal below.
        out.push_back(*found->second);
        written.insert(*id);
        continue;
      }
      if (retired.contains(*id)) continue;
    }
    // Catches relationships of these types that the id sets miss, such as one without an id or a
    // second styles relationship. Planned ones were already written above.
    if (opc::relationship_type_is(rel, "sharedStrings") || opc::relationship_type_is(rel, "styles") ||
        opc::relationship_type_is(rel, "theme")) {
      continue;
    }
    out.push_back(rel);
    if (id) written.insert(*id);
  }
  // Adds the plans that matched no source relationship, sheets first, then shared strings, styles
  // and theme. A plan without an id is passed over.
  for (const opc::AttributeList* rel : planned) {
    const std::optional<std::string_view> id = relationship_id(*rel);
    if (!id || written.contains(*id)) continue;
    out.push_back(*rel);
    written.insert(*id);
  }
  // The comparison covers order as well as attributes, so a mere reordering also produces a new
  // part.
  if (out == source.workbook_relationships) return std::optional<std::string>();
  CMX_ASSIGN_OR_RETURN(std::string part, write_relationships_part(out));
  return std::optional<std::string>(std::move(part));
}

// Acts only when the package has no officeDocument relationship. An existing one is left as it is,
// without comparing its target with `workbook_part`.
Result<std::optional<std::string>, SpreadsheetParseError> rewrite_package_relationships(
    const std::vector<opc::AttributeList>& package_relationships, std::string_view workbook_part) {
  for (const opc::AttributeList& rel : package_relationships) {
    if (opc::relationship_type_is(rel, "officeDocument")) return std::optional<std::string>();
  }
  std::vector<opc::AttributeList> out = package_relationships;
  cmx::FlatHashSet<std::string> ids;
  charts::collect_relationship_ids(out, ids);
  // The new id is chosen against the ids already in the list, since ids must be unique within a
  // relationships part.
  std::set<std::string> in_use(ids.begin(), ids.end());
  const std::string id = next_free_relationship_id(in_use);
  const std::string type = relationship_type_for(out, "officeDocument", kRelOfficeDocument);
  out.push_back(relationship_attributes(id, type, workbook_part));
  CMX_ASSIGN_OR_RETURN(std::string part, write_relationships_part(out));
  return std::optional<std::string>(std::move(part));
}

// Works out the type each planned part needs, filters the source's entries against that, and adds
// an override where no kept entry or default supplies the type. The strings in `removed` must
// already have the form opc::part_name_key gives, because they are compared with such keys
// directly.
Result<std::optional<std::string>, SpreadsheetParseError> rewrite_content_types(const reader::SourcePackage& source,
                                                                std::span<const SheetPartPlan> sheet_plans,
                                                                const PackagePartPlans& part_plans, bool recalculate,
                                                                std::span<const std::string> removed) {
  const bool strict = source.workbook_template.root_namespace == xml::kSpreadsheetMainStrictNs;
  const FamilyTypes& family = strict ? kStrictTypes : kTransitionalTypes;

  // An ordered map, so that appended overrides come out in key order, the same on each save.
  std::map<std::string, std::string> wanted;
  const std::string workbook_key = opc::part_name_key(source.workbook.part);
  wanted.insert_or_assign(workbook_key, type_or(source, source.workbook.part, kWorkbookType));
  // New sheets take the type of the source's first worksheet, so they match their siblings; the
  // family type serves when the source has no worksheet or declares no type for it.
  std::string default_sheet_type(family.worksheet);
  for (const reader::SourceSheet& sheet : source.sheets) {
    if (!opc::sheet_type_is_worksheet(sheet.rel_type)) continue;
    default_sheet_type = type_or(source, sheet.part_name, family.worksheet);
    break;
  }
  for (const SheetPartPlan& plan : sheet_plans) {
    std::string type = default_sheet_type;
    // A sheet that came from the source keeps its own type, even if its part name has changed. The
    // index is checked before it is used on the source's sheets.
    if (plan.from_source && plan.source_index < source.sheets.size()) {
      type = type_or(source, source.sheets[plan.source_index].part_name, default_sheet_type);
    }
    wanted.insert_or_assign(opc::part_name_key(plan.part_name), std::move(type));
  }
  // A null plan leaves the part out of `wanted`, and the filter below then drops its override. The
  // type is looked up under the source's name but stored under the planned one, so a renamed part
  // keeps its type.
  auto want_part = [&](const PartRelationshipPlan* plan, const std::optional<reader::RelatedPart>& source_part,
                       std::string_view fallback) {
    if (plan == nullptr) return;
    std::string type = source_part ? type_or(source, source_part->name, fallback) : std::string(fallback);
    wanted.insert_or_assign(opc::part_name_key(plan->part_name), std::move(type));
  };
  want_part(part_plans.shared_strings, source.shared_strings_part, family.shared_strings);
  want_part(part_plans.styles, source.styles_part, family.styles);
  want_part(part_plans.theme, source.theme_part, kThemeType);

  // Parts whose entries this save decides on. An override for any other part is kept unless it
  // belongs to the dropped calculation chain or to `removed`.
  cmx::FlatHashSet<std::string> owned{workbook_key};
  for (const reader::SourceSheet& sheet : source.sheets) owned.insert(opc::part_name_key(sheet.part_name));
  for (const std::optional<reader::RelatedPart>* part :
       {&source.shared_strings_part, &source.styles_part, &source.theme_part}) {
    if (part->has_value()) owned.insert(opc::part_name_key((*part)->name));
  }
  cmx::FlatHashSet<std::string> calc_chain;
  if (recalculate) {
    for (const reader::RelatedPart& part : source.calc_chain) calc_chain.insert(opc::part_name_key(part.name));
  }
  const cmx::FlatHashSet<std::string_view> removed_keys(removed.begin(), removed.end());

  // Points into the source's entries, which therefore must outlive the writing below.
  std::vector<const opc::ContentTypeEntry*> kept;
  std::vector<opc::ContentTypeEntry> added_defaults;
  cmx::FlatHashMap<std::string, std::string_view> defaults;  // extension → type
  cmx::FlatHashSet<std::string> written;
  for (const opc::ContentTypeEntry& entry : source.content_types) {
    if (entry.kind == "Default") {
      if (const opc::AttributePair* ext = opc::first_with_local_name(entry.attributes, "Extension")) {
        const opc::AttributePair* type = opc::first_with_local_name(entry.attributes, "ContentType");
        // A later Default for the same extension replaces an earlier one here, and a missing
        // ContentType counts as an empty type. The entry itself is kept either way.
        defaults.insert_or_assign(opc::ascii_lowered(ext->value),
                                  type != nullptr ? std::string_view(type->value) : std::string_view());
      }
      kept.push_back(&entry);
      continue;
    }
    const opc::AttributePair* part_name = opc::first_with_local_name(entry.attributes, "PartName");
    if (part_name == nullptr) {
      kept.push_back(&entry);
      continue;
    }
    std::string key = opc::part_name_key(part_name->value);
    if (calc_chain.contains(key) || removed_keys.contains(key)) continue;
    if (owned.contains(key)) {
      // Drops the override of a part no longer wanted, such as a deleted sheet, and any repeat of
      // one already kept.
      if (wanted.contains(key) && written.insert(key).second) kept.push_back(&entry);
      continue;
    }
    kept.push_back(&entry);
  }
  std::vector<opc::ContentTypeEntry> appended;
  for (const auto& [key, type] : wanted) {
    if (written.contains(key)) continue;
    const std::string extension = extension_of(key);
    if (!extension.empty()) {
      const auto found = defaults.find(extension);
      // No override is needed when the extension's default already gives the type. With "xml"
      // defaulting to application/xml, a new worksheet still gets one, because its type differs.
      if (found != defaults.end() && found->second == type) continue;
    }
    // PartName values are absolute, so the slash is put before the key.
    appended.push_back(opc::ContentTypeEntry{"Override", {{"PartName", "/" + key}, {"ContentType", type}}});
  }

  // The source's part stands only if nothing was dropped, nothing was added and both basic
  // defaults are present. Equal counts suffice, as `kept` is filled in source order from the
  // source's own entries.
  if (defaults.contains("rels") && defaults.contains("xml") && appended.empty() &&
      kept.size() == source.content_types.size()) {
    return std::optional<std::string>();
  }
  XmlPartWriter writer;
  writer.declaration();
  writer.start_tag("Types", {{"xmlns", kContentTypesNs}});
  auto write_entry = [&](const opc::ContentTypeEntry& entry) {
    writer.open(entry.kind);
    for (const opc::AttributePair& pair : entry.attributes) writer.attribute(pair.name, pair.value);
    writer.close_empty();
  };
  // Missing basic defaults go ahead of the source's entries. The lookup uses lowered extensions,
  // so a source default for "XML" counts as present.
  if (!defaults.contains("rels")) write_entry({"Default", {{"Extension", "rels"}, {"ContentType", std::string(kRelsType)}}});
  if (!defaults.contains("xml")) write_entry({"Default", {{"Extension", "xml"}, {"ContentType", std::string(kXmlType)}}});
  for (const opc::ContentTypeEntry* entry : kept) write_entry(*entry);
  for (const opc::ContentTypeEntry& entry : appended) write_entry(entry);
  writer.end_tag("Types");
  CMX_ASSIGN_OR_RETURN(std::string part, writer.finish());
  return std::optional<std::string>(std::move(part));
}

}  // namespace cmx::writer
