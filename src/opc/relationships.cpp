// Relationship records of a part and the resolution of their targets to part names.
#include "opc/relationships.h"

#include <vector>

namespace cmx::opc {

// Turns relationship targets into part names and classifies relationships by the last segment of
// their type. Resolution keeps a stack of path segments, filled from the base folder and then
// changed by the target. Everything works on the text alone; whether such a part exists is not
// checked.
std::string_view last_type_segment(std::string_view type) {
  const size_t slash = type.rfind('/');
  return slash == std::string_view::npos ? type : type.substr(slash + 1);
}

std::string resolve_relationship_target(std::string_view base_dir, std::string_view target) {
  // A rooted target ignores the base folder, and any "." or ".." inside it stays as written.
  if (!target.empty() && target[0] == '/') return std::string(target.substr(1));
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (true) {
    const size_t end = base_dir.find('/', pos);
    segments.push_back(base_dir.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  pos = 0;
  // Base "xl/worksheets" with "../drawings/d.xml" pops "worksheets" and gives "xl/drawings/d.xml".
  // An empty target leaves the base folder itself.
  while (pos <= target.size()) {
    size_t end = target.find('/', pos);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view segment = target.substr(pos, end - pos);
    pos = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." with nothing left to pop is dropped: "../../a.xml" against "xl" gives "a.xml".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(segments[i]);
  }
  return out;
}

bool is_non_worksheet_relationship(const RelationshipTarget& rel) {
  // A relationship without a type is not ruled out as a worksheet, in line with
  // sheet_type_is_worksheet.
  if (!rel.rel_type.has_value()) return false;
  return last_type_segment(*rel.rel_type) != "worksheet";
}

}  // namespace cmx::opc
