// Queries over element trees: names by local part, split or exactly, children, descendants and attributes.
#include "xml/tree_queries.h"

#include <algorithm>

#include "opc/part_names.h"
#include "opc/relationships.h"

namespace cmx::xml {

namespace {

// The well-formed split: (prefix, local) with both non-empty around a single
// ":", or ("", name) for a non-empty name without ":".
std::optional<std::pair<std::string_view, std::string_view>> wellformed_split(std::string_view name) {
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos) {
    if (name.empty()) return std::nullopt;
    return std::make_pair(std::string_view(), name);
  }
  const std::string_view prefix = name.substr(0, colon);
  const std::string_view local = name.substr(colon + 1);
  // A name splits only when the rest after the first colon is non-empty and has no colon itself:
  // "a:b" gives ("a", "b"), while ":b", "a:" and "a:b:c" give nothing.
  if (prefix.empty() || local.empty() || local.find(':') != std::string_view::npos) return std::nullopt;
  return std::make_pair(prefix, local);
}

// Walks depth first in document order and tests an element before its children, so an outer match
// wins over one nested inside it. Levels count from 0 up to and including MAX_XML_DEPTH; anything
// deeper is reported as not found, which bounds the recursion.
const XmlElement* find_below(std::span<const XmlNode> nodes, std::string_view local, int level) {
  if (level > static_cast<int>(MAX_XML_DEPTH)) return nullptr;
  for (const XmlNode& node : nodes) {
    const XmlElement* element = node.element();
    if (element == nullptr) continue;
    if (tree_local_name(element->name) == local) return element;
    if (const XmlElement* found = find_below(element->children, local, level + 1)) return found;
  }
  return nullptr;
}

// A text without a colon serves as both corners, so "B3" becomes a one-cell range. Rows and
// columns are sorted separately, so "C5:A9" gives start A5 and end C9, and start never lies past
// end on either axis. Only row and col are copied from the parsed corners.
std::optional<model::CellRange> parse_range_unanchored(std::string_view text) {
  const size_t colon = text.find(':');
  const std::string_view first = colon == std::string_view::npos ? text : text.substr(0, colon);
  const std::string_view second = colon == std::string_view::npos ? text : text.substr(colon + 1);
  auto a = model::parse_cell_ref(first);
  auto b = model::parse_cell_ref(second);
  if (!a.has_value() || !b.has_value()) return std::nullopt;
  model::CellRange range;
  range.start.row = std::min(a->row, b->row);
  range.start.col = std::min(a->col, b->col);
  range.end.row = std::max(a->row, b->row);
  range.end.col = std::max(a->col, b->col);
  return range;
}

}  // namespace

// The undeclared default matters only for an element without a namespace. It is kept apart from
// Unbound because local_name_in_namespaces accepts a plain name in the one state and refuses it in
// the other.
NamespaceState element_namespace_state(const XmlElement& element) {
  if (element.has_namespace()) return {NamespaceStateKind::Bound, element.namespace_uri.view()};
  if (element.default_namespace_undeclared) return {NamespaceStateKind::DefaultUndeclared, {}};
  return {NamespaceStateKind::Unbound, {}};
}

// There is no DefaultUndeclared answer here, since a default namespace declaration does not apply
// to attributes.
NamespaceState attribute_namespace_state(const XmlTreeAttribute& attribute) {
  if (attribute.has_namespace()) return {NamespaceStateKind::Bound, attribute.namespace_uri.view()};
  return {NamespaceStateKind::Unbound, {}};
}

// The result is a view into `name`, so it lives no longer than that text. A malformed name gives
// nothing in any state.
std::optional<std::string_view> local_name_in_namespaces(std::string_view name, NamespaceState state,
                                                         NamespaceList namespaces, bool require_namespace) {
  const auto split = wellformed_split(name);
  if (!split.has_value()) return std::nullopt;
  switch (state.kind) {
    case NamespaceStateKind::Bound:
      if (std::find(namespaces.begin(), namespaces.end(), state.uri) != namespaces.end()) return split->second;
      return std::nullopt;
    case NamespaceStateKind::Unbound:
      // Without a binding, a plain "sheet" passes unless a namespace is required, but "x:sheet"
      // never does, because nothing says what its prefix stands for.
      if (split->first.empty() && !require_namespace) return split->second;
      return std::nullopt;
    case NamespaceStateKind::DefaultUndeclared:
      return std::nullopt;
  }
  return std::nullopt;
}

// An absent result compares unequal to any `local`, so a refused name simply answers false.
bool element_local_name_is(const XmlElement& element, NamespaceList namespaces, std::string_view local) {
  return local_name_in_namespaces(element.name, element_namespace_state(element), namespaces, false) == local;
}

bool attribute_local_name_is(const XmlTreeAttribute& attribute, NamespaceList namespaces, std::string_view local) {
  return local_name_in_namespaces(attribute.name, attribute_namespace_state(attribute), namespaces, false) == local;
}

// Stricter than element_local_name_is: an element without a namespace never matches, even when its
// name is plain.
bool element_is(const XmlElement& element, std::string_view namespace_uri, std::string_view local) {
  return tree_local_name(element.name) == local && element.has_namespace() && element.namespace_uri == namespace_uri;
}

// Looks at direct children only and ignores namespaces; the first match in document order wins.
const XmlElement* find_child_element(std::span<const XmlNode> children, std::string_view local) {
  for (const XmlNode& node : children) {
    const XmlElement* element = node.element();
    if (element != nullptr && tree_local_name(element->name) == local) return element;
  }
  return nullptr;
}

const XmlElement* find_descendant_element(std::span<const XmlNode> children, std::string_view local) {
  return find_below(children, local, 0);
}

// Takes the first element of the first Choice or Fallback that contains one. A branch that is
// empty or holds only text is passed over, and the search goes on with the next. The branch's own
// attributes are not consulted.
const XmlElement* alternate_content_first_branch(std::span<const XmlNode> children) {
  for (const XmlNode& node : children) {
    const XmlElement* branch = node.element();
    if (branch == nullptr) continue;
    const std::string_view local = tree_local_name(branch->name);
    if (local != "Choice" && local != "Fallback") continue;
    for (const XmlNode& inner : branch->children) {
      if (const XmlElement* first = inner.element()) return first;
    }
  }
  return nullptr;
}

// Prefixes are ignored, so "r:id" and "id" both answer to "id" and the earlier one is returned.
// Use relationship_attribute where the namespace has to decide.
std::optional<std::string_view> attribute_by_local_name(std::span<const XmlTreeAttribute> attributes,
                                                        std::string_view local) {
  for (const XmlTreeAttribute& attribute : attributes) {
    if (tree_local_name(attribute.name) == local) return attribute.value;
  }
  return std::nullopt;
}

size_t count_attributes_by_local_name(std::span<const XmlTreeAttribute> attributes, std::string_view local) {
  return static_cast<size_t>(std::count_if(attributes.begin(), attributes.end(), [&](const XmlTreeAttribute& a) {
    return tree_local_name(a.name) == local;
  }));
}

// The prefixed spelling is tried over the whole list before the bare one, so with prefix "r" and
// name "id" an "r:id" wins even when "id" comes first. Prefixes are compared as written, not by
// the URI they are bound to.
std::optional<std::string_view> tree_attribute_value(std::span<const XmlTreeAttribute> attributes,
                                                     std::optional<std::string_view> prefix, std::string_view name) {
  if (prefix.has_value()) {
    for (const XmlTreeAttribute& attribute : attributes) {
      const std::string_view written = attribute.name;
      // The exact length (4 for "r:id") keeps the colon index in range and stops the prefix and
      // name from matching overlapping characters.
      if (written.size() == prefix->size() + 1 + name.size() && written.starts_with(*prefix) &&
          written[prefix->size()] == ':' && written.ends_with(name)) {
        return attribute.value;
      }
    }
  }
  for (const XmlTreeAttribute& attribute : attributes) {
    if (attribute.name == name) return attribute.value;
  }
  return std::nullopt;
}

std::optional<std::string_view> relationship_attribute(std::span<const XmlTreeAttribute> attributes,
                                                       std::string_view local) {
  static constexpr std::string_view kRelationships[] = {kRelationshipsNs};
  for (const XmlTreeAttribute& attribute : attributes) {
    // Requiring a namespace makes a plain "id" fail here, while any prefix bound to the
    // relationships URI is accepted.
    if (local_name_in_namespaces(attribute.name, attribute_namespace_state(attribute), kRelationships, true) ==
        local) {
      return attribute.value;
    }
  }
  return std::nullopt;
}

// Appends without clearing `out`, descending into elements where they occur, so "a", an element
// holding "c", then "d" yield "acd". A node that has no text must be an element, as the else
// branch dereferences it.
void collect_tree_text(const XmlElement& element, std::string& out) {
  for (const XmlNode& node : element.children) {
    if (const std::string* text = node.text()) {
      out.append(*text);
    } else {
      collect_tree_text(*node.element(), out);
    }
  }
}

// One malformed element or attribute name anywhere below fails the whole tree.
bool tree_names_wellformed(const XmlElement& element) {
  if (!wellformed_split(element.name).has_value()) return false;
  for (const XmlTreeAttribute& attribute : element.attributes) {
    if (!wellformed_split(attribute.name).has_value()) return false;
  }
  for (const XmlNode& node : element.children) {
    const XmlElement* child = node.element();
    if (child != nullptr && !tree_names_wellformed(*child)) return false;
  }
  return true;
}

DrawingObjectKind classify_drawing_object(const XmlElement& element) {
  if (!element.has_namespace() || element.namespace_uri != kSpreadsheetDrawingNs) return DrawingObjectKind::NotDrawing;
  const std::string_view local = tree_local_name(element.name);
  if (local == "sp") return DrawingObjectKind::Shape;
  if (local == "pic") return DrawingObjectKind::Picture;
  if (local == "grpSp") return DrawingObjectKind::Group;
  if (local == "cxnSp") return DrawingObjectKind::Connector;
  if (local == "contentPart") return DrawingObjectKind::ContentPart;
  if (local != "graphicFrame") return DrawingObjectKind::NotDrawing;
  // The kind of a frame depends on the uri of the first graphicData at any depth below it. With
  // that element or its uri missing, or the uri unknown, it stays a plain GraphicFrame.
  const XmlElement* data = find_descendant_element(element.children, "graphicData");
  if (data == nullptr) return DrawingObjectKind::GraphicFrame;
  const std::optional<std::string_view> uri = attribute_by_local_name(data->attributes, "uri");
  if (uri == kChartNs || uri == kChartExNs) return DrawingObjectKind::Chart;
  if (uri == kDiagramNs) return DrawingObjectKind::Diagram;
  return DrawingObjectKind::GraphicFrame;
}

std::optional<std::pair<std::string, model::CellRef>> worksheet_source_range(
    std::span<const XmlTreeAttribute> attributes) {
  for (const XmlTreeAttribute& attribute : attributes) {
    const std::string_view local = tree_local_name(attribute.name);
    // Either attribute, under any prefix, rules out an answer before sheet and ref are looked at.
    if (local == "name" || local == "id") return std::nullopt;
  }
  // The one attribute that answers to `local`; none when absent or repeated.
  auto unique = [&](std::string_view local) -> const XmlTreeAttribute* {
    const XmlTreeAttribute* found = nullptr;
    for (const XmlTreeAttribute& attribute : attributes) {
      // A plain "sheet" and one bound to a listed namespace both match, so having the two together
      // counts as repeated.
      if (!attribute_local_name_is(attribute, kSpreadsheetMainNamespaces, local)) continue;
      if (found != nullptr) return nullptr;
      found = &attribute;
    }
    return found;
  };
  const XmlTreeAttribute* sheet = unique("sheet");
  if (sheet == nullptr) return std::nullopt;
  const XmlTreeAttribute* ref = unique("ref");
  if (ref == nullptr) return std::nullopt;
  const std::optional<model::CellRange> range = parse_range_unanchored(ref->value);
  if (!range.has_value()) return std::nullopt;
  // Only the bottom right corner is returned: both "A1:D20" and "D20:A1" give D20.
  return std::make_pair(sheet->value, model::CellRef{range->end.row, range->end.col, false, false});
}

std::vector<Relationship> collect_internal_relationships(std::span<const XmlNode> children) {
  std::vector<Relationship> out;
  for (const XmlNode& node : children) {
    const XmlElement* element = node.element();
    if (element == nullptr || tree_local_name(element->name) != "Relationship") continue;
    // An element without a namespace is accepted; only one bound to a different URI is skipped.
    if (element->has_namespace() && element->namespace_uri != kPackageRelationshipsNs) continue;
    const std::optional<std::string_view> mode = attribute_by_local_name(element->attributes, "TargetMode");
    // A missing TargetMode counts as internal.
    if (mode.has_value() && opc::ascii_iequal(*mode, "External")) continue;
    const std::optional<std::string_view> id = attribute_by_local_name(element->attributes, "Id");
    if (!id.has_value()) continue;
    const std::optional<std::string_view> type = attribute_by_local_name(element->attributes, "Type");
    const std::optional<std::string_view> target = attribute_by_local_name(element->attributes, "Target");
    if (!target.has_value()) continue;
    // Id and Target are required, while a missing Type becomes an empty string. The strings are
    // copied, so the result outlives the tree, which resolved_relationships relies on.
    out.push_back(Relationship{std::string(*id), std::string(type.value_or("")), std::string(*target)});
  }
  return out;
}

namespace {

// `part_name` is the part that owns the relationships, since targets resolve against its folder:
// "xl/worksheets/sheet1.xml" gives "xl/worksheets", and a name without a slash gives an empty
// folder. Absent or unparsable bytes yield an empty list, which callers cannot tell from a part
// without relationships.
std::vector<Relationship> resolved_relationships(std::optional<std::string_view> bytes, std::string_view part_name) {
  const size_t slash = part_name.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : part_name.substr(0, slash);
  if (!bytes.has_value()) return {};
  auto root = parse_part_tree(*bytes);
  if (!root.has_value()) return {};
  std::vector<Relationship> relationships = collect_internal_relationships(root->children);
  for (Relationship& relationship : relationships) {
    std::string resolved = opc::resolve_relationship_target(folder, relationship.target);
    const size_t first_kept = resolved.find_first_not_of('/');
    // A target made of slashes alone becomes empty.
    resolved.erase(0, first_kept == std::string::npos ? resolved.size() : first_kept);
    // Only A to Z are lowered, so "xl/Charts/Chart1.xml" ends up as "xl/charts/chart1.xml".
    // Callers must compare targets with lower-case part names that have no leading slash.
    for (char& ch : resolved) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    relationship.target = std::move(resolved);
  }
  return relationships;
}

}  // namespace

std::vector<Relationship> part_relationships(std::span<const opc::PackagePart> parts, std::string_view part_name) {
  return resolved_relationships(opc::find_package_part(parts, opc::rels_part_name(part_name)), part_name);
}

std::vector<Relationship> part_relationships(const opc::PartIndex& parts, std::string_view part_name) {
  return resolved_relationships(parts.find(opc::rels_part_name(part_name)), part_name);
}

}  // namespace cmx::xml
