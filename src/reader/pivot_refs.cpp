// The cells each pivot part points at: table output areas, cache source areas, and records through their cache.
#include "reader/pivot_refs.h"

#include <algorithm>

#include "charts/chart_refs.h"
#include "opc/part_names.h"
#include "reader/text_rules.h"
#include "xml/part_template.h"
#include "xml/streaming.h"
#include "xml/tree_queries.h"

namespace cmx::reader {
namespace {

using xml::XmlElement;
using xml::XmlNode;
using xml::XmlTreeAttribute;

using RefList = std::optional<std::vector<RetainedCellRef>>;

bool named(const XmlElement& element, std::string_view local) {
  return xml::element_local_name_is(element, xml::kSpreadsheetMainNamespaces, local);
}

// The first element child so named, when no later sibling is so named too.
const XmlElement* single_child(const XmlElement& parent, std::string_view local, bool& repeated) {
  const XmlElement* found = nullptr;
  repeated = false;
  for (const XmlNode& node : parent.children) {
    const XmlElement* child = node.element();
    if (child == nullptr || !named(*child, local)) continue;
    if (found != nullptr) {
      // A null result alone cannot tell a missing child from a repeated one; the flag does. A
      // caller that needs the child can refuse both by testing for null.
      repeated = true;
      return nullptr;
    }
    found = child;
  }
  return found;
}

// The first SpreadsheetML attribute of this name; `repeated` when a later
// one is so named too.
const XmlTreeAttribute* single_attribute(const XmlElement& element, std::string_view local, bool& repeated) {
  const XmlTreeAttribute* found = nullptr;
  repeated = false;
  for (const XmlTreeAttribute& attr : element.attributes) {
    if (!xml::attribute_local_name_is(attr, xml::kSpreadsheetMainNamespaces, local)) continue;
    if (found != nullptr) {
      // A caller that has a default for a missing attribute must test this flag, or a repeated
      // attribute would pass for an absent one.
      repeated = true;
      return nullptr;
    }
    found = &attr;
  }
  return found;
}

// Nodes that are not elements, such as the white space between tags, drop out, so the size of the
// result counts elements whatever their names. The pointers reach into the parent's tree and last
// no longer than it does.
std::vector<const XmlElement*> element_children(const XmlElement& parent) {
  std::vector<const XmlElement*> out;
  for (const XmlNode& node : parent.children) {
    if (const XmlElement* child = node.element()) out.push_back(child);
  }
  return out;
}

RetainedCellRef corner_ref(std::pair<std::string, model::CellRef> source) {
  return RetainedCellRef{std::move(source.first), source.second};
}

// Works all or nothing: a source that is not understood in full gives none, because a partial list
// would look like the complete one. A list that is returned holds at least one reference.
RefList cache_source(const XmlElement& root) {
  bool repeated = false;
  const XmlElement* source = single_child(root, "cacheSource", repeated);
  if (source == nullptr) return std::nullopt;
  const std::vector<const XmlElement*> children = element_children(*source);
  // Counts elements of any name, so an unfamiliar sibling beside the source also makes the answer
  // none.
  if (children.size() != 1) return std::nullopt;
  const XmlElement& inner = *children.front();
  const XmlTreeAttribute* type_attr = single_attribute(*source, "type", repeated);
  // Here the flag has to be read, since a missing type is allowed and has a default. For
  // cacheSource above, null already covered both cases.
  if (repeated) return std::nullopt;
  const std::string_view type =
      type_attr == nullptr ? std::string_view("worksheet") : std::string_view(type_attr->value);
  if (type == "worksheet") {
    // The type and the element inside must agree; a worksheet type around a consolidation element
    // is not interpreted.
    if (!named(inner, "worksheetSource")) return std::nullopt;
    auto range = xml::worksheet_source_range(inner.attributes);
    if (!range) return std::nullopt;
    return std::vector<RetainedCellRef>{corner_ref(std::move(*range))};
  }
  if (type != "consolidation" || !named(inner, "consolidation")) return std::nullopt;
  const std::vector<const XmlElement*> parts = element_children(inner);
  if (parts.empty()) return std::nullopt;
  const XmlElement* range_sets = nullptr;
  for (const XmlElement* child : parts) {
    // Page elements name no cells and are passed over. Another unknown element, or a second
    // rangeSets, ends the reading.
    if (named(*child, "pages")) continue;
    if (!named(*child, "rangeSets") || range_sets != nullptr) return std::nullopt;
    range_sets = child;
  }
  if (range_sets == nullptr) return std::nullopt;
  std::vector<RetainedCellRef> refs;
  for (const XmlElement* set : element_children(*range_sets)) {
    if (!named(*set, "rangeSet")) return std::nullopt;
    auto range = xml::worksheet_source_range(set->attributes);
    // One unreadable set spoils the whole list: of three sets with a bad second one, the result is
    // none and not two references.
    if (!range) return std::nullopt;
    refs.push_back(corner_ref(std::move(*range)));
  }
  // An empty rangeSets means the source is unknown, which must stay distinct from a known list.
  if (refs.empty()) return std::nullopt;
  return refs;
}

// Finds the last cell of the table's output once and repeats it for each host sheet, since the
// part itself does not say which sheets show it. Without a host there is no sheet to name, so the
// answer is none.
RefList pivot_table_refs(std::string_view bytes, const std::vector<std::string>* hosts) {
  auto root = xml::parse_part_tree(bytes);
  // Alternate content holds several versions of the same markup, and nothing here picks between
  // them.
  if (!root.has_value() || contains_alternate_content(*root)) return std::nullopt;
  if (hosts == nullptr || hosts->empty()) return std::nullopt;
  bool repeated = false;
  const XmlElement* location = single_child(*root, "location", repeated);
  if (location == nullptr) return std::nullopt;
  const XmlTreeAttribute* ref = single_attribute(*location, "ref", repeated);
  if (ref == nullptr) return std::nullopt;
  const std::optional<model::CellRange> range = charts::parse_range_unanchored(ref->value);
  if (!range) return std::nullopt;
  const std::optional<uint32_t> row_pages = optional_u32_attribute(location->attributes, "rowPageCount");
  const std::optional<uint32_t> col_pages = optional_u32_attribute(location->attributes, "colPageCount");
  // An absent count arrives as 0 and passes; none means the attribute was repeated or unreadable.
  if (!row_pages || !col_pages) return std::nullopt;
  // Widens the area by the page counts, in 64 bits so that a huge count cannot wrap, then holds it
  // to the last row and column of a sheet. With ref A3:C20, rowPageCount 2 and colPageCount 1, the
  // zero-based end (19, 2) becomes (21, 3), which is D22.
  const uint64_t row = std::min<uint64_t>(uint64_t{range->end.row} + *row_pages, model::MAX_ROWS - 1);
  const uint64_t col = std::min<uint64_t>(uint64_t{range->end.col} + *col_pages, model::MAX_COLS - 1);
  const model::CellRef corner{static_cast<uint32_t>(row), static_cast<uint32_t>(col), false, false};
  std::vector<RetainedCellRef> refs;
  refs.reserve(hosts->size());
  for (const std::string& host : *hosts) refs.push_back(RetainedCellRef{host, corner});
  return refs;
}

}  // namespace

// Searches depth first and stops at the first hit. The name is compared without regard to its
// namespace, unlike the SpreadsheetML lookups above.
bool contains_alternate_content(const XmlElement& element) {
  if (xml::tree_local_name(element.name) == "AlternateContent") return true;
  for (const XmlNode& node : element.children) {
    const XmlElement* child = node.element();
    if (child != nullptr && contains_alternate_content(*child)) return true;
  }
  return false;
}

std::optional<uint32_t> optional_u32_attribute(std::span<const XmlTreeAttribute> attributes, std::string_view name) {
  const XmlTreeAttribute* found = nullptr;
  for (const XmlTreeAttribute& attr : attributes) {
    if (!xml::attribute_local_name_is(attr, xml::kSpreadsheetMainNamespaces, name)) continue;
    // Two attributes of this name give none even when their values are equal.
    if (found != nullptr) return std::nullopt;
    found = &attr;
  }
  // Zero is a usable default here, while none tells the caller to give up on the element.
  if (found == nullptr) return 0;
  return xml::parse_u32_attribute(trim_white_space(found->value));
}

std::vector<RetainedCellRefs> pivot_reference_groups(const opc::PartIndex& parts, const PartContentTypes& content_types,
                                                     std::span<const model::SheetModel> sheets,
                                                     std::span<const std::string> sheet_part_names) {
  // The temporary name counts live until the inner call returns. A caller that already holds the
  // counts can use the other overload and save this pass over the sheets.
  return pivot_reference_groups(parts, content_types, sheets, sheet_part_names, SheetNameCounts(sheets));
}

// Works in passes: list the pivot parts, map table parts to their host sheets, read the cache
// definitions and the records they claim, then build the groups. The definitions need a pass of
// their own because a records part may come before its definition in the archive.
std::vector<RetainedCellRefs> pivot_reference_groups(const opc::PartIndex& parts, const PartContentTypes& content_types,
                                                     std::span<const model::SheetModel> sheets,
                                                     std::span<const std::string> sheet_part_names,
                                                     const SheetNameCounts& names) {
  struct PivotPart {
    const opc::PackagePart* part;
    // The local name of the part's root element. When it is none, it equals none of the names
    // compared below, and the part ends in a group without references.
    std::optional<std::string> kind;
  };
  std::vector<PivotPart> pivots;
  const PivotPartTest is_pivot(content_types);
  for (const opc::PackagePart& part : parts.parts()) {
    if (is_pivot(part.name)) pivots.push_back(PivotPart{&part, xml::part_root_local_name(opc::part_bytes(part))});
  }
  if (pivots.empty()) return {};

  cmx::FlatHashMap<std::string, std::vector<std::string>> hosts;
  // Part names and sheets are paired by position, so entries beyond the shorter list have no
  // partner and are left out.
  const size_t host_count = std::min(sheet_part_names.size(), sheets.size());
  for (size_t sheet_idx = 0; sheet_idx < host_count; ++sheet_idx) {
    for (xml::Relationship& rel : xml::part_relationships(parts, sheet_part_names[sheet_idx])) {
      if (!is_office_relationship_type(rel.type, "pivotTable")) continue;
      // A table that two sheets point at collects both names. The lookup in the last pass uses
      // part_name_key, so it relies on targets having that same form.
      hosts[std::move(rel.target)].push_back(sheets[sheet_idx].name);
    }
  }

  cmx::FlatHashMap<std::string, RefList> definitions;
  // A records part claimed by two definitions belongs to neither.
  cmx::FlatHashMap<std::string, std::optional<std::string>> records;
  for (const PivotPart& pivot : pivots) {
    if (pivot.kind != "pivotCacheDefinition") continue;
    const std::string key = opc::part_name_key(pivot.part->name);
    auto root = xml::parse_part_tree(opc::part_bytes(*pivot.part));
    const bool readable = root.has_value() && !contains_alternate_content(*root);
    // An unreadable definition is still entered, with none as its source.
    definitions[key] = readable ? cache_source(*root) : std::nullopt;
    // It then claims no records. A readable definition whose source is not understood goes on to
    // claim its records, which take over its none.
    if (!readable) continue;
    const std::optional<std::string_view> id = xml::relationship_attribute(root->attributes, "id");
    if (!id) continue;
    for (xml::Relationship& rel : xml::part_relationships(parts, pivot.part->name)) {
      // The id and the type must both match; the first relationship that fits settles the claim.
      if (rel.id != *id || !is_office_relationship_type(rel.type, "pivotCacheRecords")) continue;
      auto [at, inserted] = records.try_emplace(std::move(rel.target), key);
      // The entry stays in the map with its owner emptied, so a third claim also fails to insert
      // and cannot become the owner.
      if (!inserted) at->second.reset();
      break;
    }
  }

  std::vector<RetainedCellRefs> groups;
  groups.reserve(pivots.size());
  for (const PivotPart& pivot : pivots) {
    const std::string key = opc::part_name_key(pivot.part->name);
    RefList refs;
    if (pivot.kind == "pivotCacheDefinition") {
      if (auto found = definitions.find(key); found != definitions.end()) refs = found->second;
    } else if (pivot.kind == "pivotCacheRecords") {
      // An owner entry without a value marks records that more than one definition claimed.
      if (auto owner = records.find(key); owner != records.end() && owner->second) {
        if (auto found = definitions.find(*owner->second); found != definitions.end()) refs = found->second;
      }
    } else if (pivot.kind == "pivotTableDefinition") {
      const auto found = hosts.find(key);
      refs = pivot_table_refs(opc::part_bytes(*pivot.part), found == hosts.end() ? nullptr : &found->second);
    }
    // Runs for each pivot part, also when the refs are none, so the groups match the pivot parts
    // one to one and in order.
    groups.push_back(make_retained_group(pivot.part->name, std::move(refs), names));
  }
  return groups;
}

}  // namespace cmx::reader
