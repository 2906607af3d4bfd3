// Finding the workbook part through the package's officeDocument relationship, wherever it lies.
#include "reader/workbook_location.h"

#include <algorithm>
#include <optional>

#include "opc/part_names.h"
#include "opc/relationships.h"
#include "xml/streaming.h"

namespace cmx::reader {

std::string WorkbookLocation::in_folder(std::string_view name) const {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

std::string WorkbookLocation::resolve(std::string_view target) const {
  std::string name = opc::resolve_relationship_target(folder, target);
  // When the name is empty or all slashes, find_first_not_of gives npos; the min turns that into
  // the full length and the name becomes empty, which locate_workbook rejects.
  name.erase(0, std::min(name.find_first_not_of('/'), name.size()));
  return name;
}

WorkbookLocation locate_workbook(const opc::PartIndex& parts) {
  WorkbookLocation location;
  const std::optional<std::string_view> root_rels = parts.find("_rels/.rels");
  if (!root_rels) return location;
  auto rels = xml::read_relationship_map(*root_rels);
  if (!rels) return location;
  for (const auto& [id, rel] : *rels) {
    if (rel.external || !rel.rel_type || opc::last_type_segment(*rel.rel_type) != "officeDocument") continue;
    WorkbookLocation found;
    // Targets in the root relationships are relative to the package root. With the default folder
    // "xl" still set, "xl/workbook.xml" would resolve below "xl" a second time.
    found.folder.clear();
    found.part = found.resolve(rel.target);
    if (found.part.empty() || !parts.position(found.part)) continue;
    const size_t slash = found.part.rfind('/');
    // "a/b/book.xml" gives "a/b"; a name without a slash gives the empty folder, which in_folder
    // handles without adding a separator.
    found.folder = slash == std::string::npos ? std::string() : found.part.substr(0, slash);
    found.rels = opc::rels_part_name(found.part);
    return found;
  }
  return location;
}

}  // namespace cmx::reader
