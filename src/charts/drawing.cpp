// Drawing parts and chart frames: anchors read, charts found, and the walk from a sheet to its chart parts.
#include "charts/drawing.h"

#include <limits>
#include <optional>

#include "base/hash_tables.h"
#include "base/number_text.h"
#include "charts/chart_refs.h"
#include "charts/chart_values.h"
#include "model/number_format.h"
#include "opc/part_names.h"
#include "opc/relationships.h"
#include "xml/part_decoding.h"

namespace cmx::charts {
namespace {

using xml::XmlElement;
using xml::XmlNode;

std::string_view local_name_of(const XmlElement& element) { return xml::tree_local_name(element.name); }

SpreadsheetParseError invalid_anchor(std::string_view name) {
  return SpreadsheetParseError::malformed("invalid chart anchor " + std::string(name));
}

}  // namespace

// Reads a signed 64-bit whole number after trimming. The sign is taken off first and the rest read
// as an unsigned magnitude, so both ends of the range can be reached: "+15" gives 15 and "-15"
// gives -15.
std::optional<int64_t> parse_anchor_offset(std::string_view text) {
  text = model::trim_unicode_white_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // 2^63 is the magnitude of the smallest int64_t, one more than the largest positive value.
  // "-9223372036854775808" is therefore accepted, while the same digits without the minus are
  // refused.
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
  const std::optional<uint64_t> magnitude =
      parse_digits(text, negative ? kMaxMagnitude : kMaxMagnitude - 1);
  if (!magnitude) return std::nullopt;
  if (!negative) return static_cast<int64_t>(*magnitude);
  // This magnitude does not fit in int64_t as a positive number, so it cannot be cast and negated
  // like the others.
  if (*magnitude == kMaxMagnitude) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(*magnitude);
}

namespace {

// Reads a required zero-based column or row index. The limit is exclusive: with a limit of 100,
// "99" passes and "100" is an error. A missing child is an error here, whereas read_child_offset
// takes it as 0.
Result<uint32_t, SpreadsheetParseError> read_index(const XmlElement& marker, std::string_view name,
                                                   uint32_t limit) {
  const XmlElement* child = xml::find_child_element(marker.children, name);
  if (child == nullptr) return unexpected(invalid_anchor(name));
  // The text needs a named owner, because the trimmed view below points into it.
  const std::string text = element_text(*child);
  std::string_view trimmed = model::trim_unicode_white_space(text);
  if (!trimmed.empty() && trimmed.front() == '+') trimmed.remove_prefix(1);
  const std::optional<uint64_t> value = parse_digits(trimmed, std::numeric_limits<uint32_t>::max());
  if (!value || *value >= limit) return unexpected(invalid_anchor(name));
  return static_cast<uint32_t>(*value);
}

Result<int64_t, SpreadsheetParseError> read_child_offset(const XmlElement& marker, std::string_view name) {
  const XmlElement* child = xml::find_child_element(marker.children, name);
  // An offset element may be left out, which means the marker sits exactly at the cell's edge. One
  // that is present but malformed is still an error.
  if (child == nullptr) return int64_t{0};
  const std::optional<int64_t> value = parse_anchor_offset(element_text(*child));
  if (!value) return unexpected(invalid_anchor(name));
  return *value;
}

// Positions and extents have no default: a missing attribute and an unreadable one give the same
// error, which names the attribute.
Result<int64_t, SpreadsheetParseError> read_attribute_offset(const XmlElement& element, std::string_view name) {
  const std::optional<std::string_view> text = xml::tree_attribute_value(element.attributes, std::nullopt, name);
  if (!text) return unexpected(invalid_anchor(name));
  const std::optional<int64_t> value = parse_anchor_offset(*text);
  if (!value) return unexpected(invalid_anchor(name));
  return *value;
}

// Reads one corner of an anchor. The first field that fails ends the read with its own error, so a
// marker is never returned half filled.
Result<model::AnchorCell, SpreadsheetParseError> read_anchor_marker(const XmlElement& anchor, std::string_view name) {
  const XmlElement* marker = xml::find_child_element(anchor.children, name);
  if (marker == nullptr) return unexpected(SpreadsheetParseError::malformed("chart anchor has no cell"));
  model::AnchorCell cell;
  CMX_ASSIGN_OR_RETURN(cell.col, read_index(*marker, "col", model::MAX_COLS));
  CMX_ASSIGN_OR_RETURN(cell.colOff, read_child_offset(*marker, "colOff"));
  CMX_ASSIGN_OR_RETURN(cell.row, read_index(*marker, "row", model::MAX_ROWS));
  CMX_ASSIGN_OR_RETURN(cell.rowOff, read_child_offset(*marker, "rowOff"));
  return cell;
}

Result<model::AnchorExtent, SpreadsheetParseError> read_extent(const XmlElement& anchor) {
  const XmlElement* ext = xml::find_child_element(anchor.children, "ext");
  if (ext == nullptr) return unexpected(SpreadsheetParseError::malformed("chart anchor has no extent"));
  model::AnchorExtent extent;
  CMX_ASSIGN_OR_RETURN(extent.cx, read_attribute_offset(*ext, "cx"));
  CMX_ASSIGN_OR_RETURN(extent.cy, read_attribute_offset(*ext, "cy"));
  return extent;
}

// Returns the first chart element in document order, so an anchor that holds several gives one
// chart. The element itself is tested before the depth check, so one exactly at the depth limit is
// still found.
const XmlElement* find_chart_element(const XmlElement& element, uint64_t level) {
  if (local_name_of(element) == "chart" && element.namespace_uri.view() == xml::kChartNs) return &element;
  if (level >= MAX_CHART_WALK_DEPTH) return nullptr;
  for (const XmlNode& node : element.children) {
    const XmlElement* child = node.element();
    if (child == nullptr) continue;
    if (const XmlElement* found = find_chart_element(*child, level + 1)) return found;
  }
  return nullptr;
}

// Matches by namespace and local name, so the prefix a file binds to the relationships namespace
// does not matter. A plain `id` attribute outside that namespace is passed over.
std::optional<std::string_view> relationship_id(const XmlElement& element) {
  for (const xml::XmlTreeAttribute& attr : element.attributes) {
    if (attr.namespace_uri.view() == xml::kRelationshipsNs && xml::tree_local_name(attr.name) == "id") {
      return std::string_view(attr.value);
    }
  }
  return std::nullopt;
}

// Three outcomes are kept apart: NoChart for anchors such as pictures, which read_drawing_charts
// skips, ChartWithoutId, which it reports as unread, and the id itself. The id is copied, so the
// link does not depend on the tree.
ChartLink chart_link(const XmlElement& anchor) {
  const XmlElement* chart = find_chart_element(anchor, 0);
  if (chart == nullptr) return NoChart{};
  const std::optional<std::string_view> id = relationship_id(*chart);
  if (!id) return ChartWithoutId{};
  return std::string(*id);
}

// Relationship targets are resolved against this directory: "xl/drawings/drawing1.xml" gives
// "xl/drawings", and a name without a slash gives an empty one.
std::string_view part_directory(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

// The relationships beside a part; empty when it has no relationships part.
Result<std::vector<xml::Relationship>, SpreadsheetParseError> relationships_of(const opc::PartIndex& parts,
                                                                              std::string_view part) {
  const std::optional<std::string_view> bytes = parts.find(opc::rels_part_name(part));
  // A part without relationships is ordinary, so this is an empty list and not an error. A
  // relationships part that exists but does not parse is an error.
  if (!bytes) return std::vector<xml::Relationship>();
  return parse_relationships_part(*bytes);
}

// The parsed root of a part, or absent when it does not decode or parse.
std::optional<xml::XmlTree> parse_part(std::string_view bytes) {
  auto decoded = xml::decode_part(bytes);
  if (!decoded.has_value()) return std::nullopt;
  auto tree = xml::parse_xml_tree(decoded->text, xml::STANDARD_ELEMENT_BUDGET);
  if (!tree.has_value()) return std::nullopt;
  return std::move(*tree);
}

// The references of a chart part, or absent when it cannot be read.
std::optional<std::vector<model::ChartReference>> read_chart_refs(std::string_view bytes) {
  const std::optional<xml::XmlTree> tree = parse_part(bytes);
  // The root must be `chartSpace` in the chart namespace; any other well-formed XML counts as an
  // unreadable chart.
  if (!tree || local_name_of(tree->root) != "chartSpace" || tree->root.namespace_uri.view() != xml::kChartNs) {
    return std::nullopt;
  }
  auto refs = find_chart_formula_refs(tree->root);
  if (!refs.has_value()) return std::nullopt;
  // A chart without formulas gives an empty list, which is a successful read and differs from the
  // absent result above.
  std::vector<model::ChartReference> out;
  out.reserve(refs->size());
  for (ChartFormulaRef& ref : *refs) out.push_back(model::ChartReference{ref.kind, std::move(ref.formula)});
  return out;
}

}  // namespace

bool is_drawing_anchor_element(const XmlElement& element) {
  if (element.namespace_uri.view() != xml::kSpreadsheetDrawingNs) return false;
  const std::string_view local = local_name_of(element);
  return local == "twoCellAnchor" || local == "oneCellAnchor" || local == "absoluteAnchor";
}

// Expects an element that is_drawing_anchor_element accepted. Any name other than the two tested
// first is read as an absolute anchor, so a wrong element would fail with an error about a missing
// position.
Result<model::ChartAnchor, SpreadsheetParseError> read_chart_anchor(const XmlElement& anchor) {
  const std::string_view local = local_name_of(anchor);
  if (local == "twoCellAnchor") {
    model::TwoCellAnchor two;
    CMX_ASSIGN_OR_RETURN(two.from, read_anchor_marker(anchor, "from"));
    CMX_ASSIGN_OR_RETURN(two.to, read_anchor_marker(anchor, "to"));
    const std::optional<std::string_view> edit = xml::tree_attribute_value(anchor.attributes, std::nullopt, "editAs");
    // Without `editAs` the mode keeps the default of TwoCellAnchor. An unknown value is an error
    // and does not fall back to that default.
    if (edit) {
      if (*edit == "twoCell") two.edit_as = model::ChartAnchorEditMode::TwoCell;
      else if (*edit == "oneCell") two.edit_as = model::ChartAnchorEditMode::OneCell;
      else if (*edit == "absolute") two.edit_as = model::ChartAnchorEditMode::Absolute;
      else return unexpected(SpreadsheetParseError::malformed("invalid chart editAs value " + std::string(*edit)));
    }
    return model::ChartAnchor(two);
  }
  if (local == "oneCellAnchor") {
    model::OneCellAnchor one;
    CMX_ASSIGN_OR_RETURN(one.from, read_anchor_marker(anchor, "from"));
    CMX_ASSIGN_OR_RETURN(one.extent, read_extent(anchor));
    return model::ChartAnchor(one);
  }
  model::AbsoluteAnchor absolute;
  const XmlElement* pos = xml::find_child_element(anchor.children, "pos");
  if (pos == nullptr) return unexpected(SpreadsheetParseError::malformed("absolute chart anchor has no position"));
  CMX_ASSIGN_OR_RETURN(absolute.pos.x, read_attribute_offset(*pos, "x"));
  CMX_ASSIGN_OR_RETURN(absolute.pos.y, read_attribute_offset(*pos, "y"));
  CMX_ASSIGN_OR_RETURN(absolute.extent, read_extent(anchor));
  return model::ChartAnchor(absolute);
}

Result<std::vector<DrawingAnchor>, SpreadsheetParseError> read_drawing_part(const XmlElement& root) {
  std::vector<DrawingAnchor> anchors;
  // A part with another root gives an empty list and no error, so the caller sees a drawing
  // without charts and not an unread one.
  if (local_name_of(root) != "wsDr" || root.namespace_uri.view() != xml::kSpreadsheetDrawingNs) return anchors;
  for (const XmlNode& node : root.children) {
    const XmlElement* child = node.element();
    if (child == nullptr || !is_drawing_anchor_element(*child)) continue;
    // The anchor is read before its content is looked at, so one malformed anchor fails the whole
    // drawing even when it holds no chart.
    CMX_ASSIGN_OR_RETURN(model::ChartAnchor anchor, read_chart_anchor(*child));
    // Checked before adding, so exactly MAX_DRAWING_ANCHORS anchors pass and the next one is an
    // error. Anchors without a chart count too.
    if (anchors.size() >= MAX_DRAWING_ANCHORS) {
      return unexpected(SpreadsheetParseError::of(xml::ParseErrorKind::TooManyCharts));
    }
    // Anchors without a chart are kept so that an anchor's place in this list stays its position
    // among all the drawing's anchors, which read_drawing_charts stores in each frame.
    anchors.push_back(DrawingAnchor{std::move(anchor), chart_link(*child)});
  }
  return anchors;
}

Result<std::vector<xml::Relationship>, SpreadsheetParseError> parse_relationships_part(std::string_view bytes) {
  CMX_ASSIGN_OR_RETURN(xml::DecodedPart decoded, xml::decode_part(bytes));
  CMX_ASSIGN_OR_RETURN(xml::XmlTree tree, xml::parse_xml_tree(decoded.text, xml::STANDARD_ELEMENT_BUDGET));
  return xml::collect_internal_relationships(tree.root.children);
}

// Sums the relationship ids on all chart elements of the tree. A chart without an id counts as 1,
// so a frame without a link is not missed. The maximum value stands for "too many or too deep to
// count".
uint64_t count_chart_relationship_ids(const XmlElement& element, uint64_t level) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Nesting past the limit gives the maximum, so a caller comparing the count with a cap sees it
  // as exceeded, not as zero charts.
  if (level > MAX_CHART_WALK_DEPTH) return kMax;
  uint64_t count = 0;
  if (local_name_of(element) == "chart" && element.namespace_uri.view() == xml::kChartNs) {
    for (const xml::XmlTreeAttribute& attr : element.attributes) {
      if (attr.namespace_uri.view() == xml::kRelationshipsNs && xml::tree_local_name(attr.name) == "id") ++count;
    }
    if (count == 0) count = 1;
  }
  for (const XmlNode& node : element.children) {
    const XmlElement* child = node.element();
    if (child == nullptr) continue;
    const uint64_t below = count_chart_relationship_ids(*child, level + 1);
    // The sum stops at the maximum and does not wrap, so a too-deep branch keeps the total there
    // whatever its siblings add.
    if (below > kMax - count) return kMax;
    count += below;
  }
  return count;
}

namespace {

// The chart frames one drawing gives, and what of it could not be read.
Result<DrawingCache::Drawing, SpreadsheetParseError> read_drawing_charts(const opc::PartIndex& parts,
                                                                        const std::string& drawing_name,
                                                                        DrawingCache& cache) {
  DrawingCache::Drawing out;
  // A broken relationships part of the drawing is passed on as an error, while a drawing that does
  // not parse is only noted as unread below.
  CMX_ASSIGN_OR_RETURN(std::vector<xml::Relationship> drawing_rels, relationships_of(parts, drawing_name));
  ++cache.parsed_parts;
  // The part must exist: read_sheet_charts drops names missing from the index before calling, so
  // the lookup is dereferenced unchecked.
  const std::optional<xml::XmlTree> tree = parse_part(*parts.find(drawing_name));
  if (!tree) {
    out.unread.push_back(drawing_name);
    return out;
  }
  auto anchors = read_drawing_part(tree->root);
  if (!anchors.has_value()) {
    // A drawing past the anchor cap refuses the workbook, as the cap
    // promises, rather than losing its charts unnoticed.
    if (anchors.error().kind == xml::ParseErrorKind::TooManyCharts) return unexpected(std::move(anchors).error());
    out.unread.push_back(drawing_name);
    return out;
  }
  // The first chart relationship of each id, so that thousands of anchors
  // do not each scan a long relationship list.
  cmx::FlatHashMap<std::string_view, const xml::Relationship*> chart_rels;
  for (const xml::Relationship& rel : drawing_rels) {
    if (opc::last_type_segment(rel.type) == "chart") chart_rels.try_emplace(rel.id, &rel);
  }
  const std::string_view drawing_dir = part_directory(drawing_name);
  for (size_t index = 0; index < anchors->size(); ++index) {
    DrawingAnchor& anchor = (*anchors)[index];
    if (std::holds_alternative<NoChart>(anchor.chart)) continue;
    const std::string* id = std::get_if<std::string>(&anchor.chart);
    const xml::Relationship* chart_rel = nullptr;
    if (id != nullptr) {
      if (const auto found = chart_rels.find(*id); found != chart_rels.end()) chart_rel = found->second;
    }
    // Reached when the frame has no id, or when its id names no chart relationship of this
    // drawing. No chart part is known, so the drawing is noted as unread and the frame has an
    // empty part name.
    if (chart_rel == nullptr) {
      out.unread.push_back(drawing_name);
      out.unread_frames.push_back(model::SheetChart{"", drawing_name, index, std::move(anchor.anchor), {}});
      continue;
    }
    std::string chart_name = opc::resolve_relationship_target(drawing_dir, chart_rel->target);
    // Thousands of anchors may name one large chart part: read it once.
    auto chart = cache.charts.find(chart_name);
    if (chart == cache.charts.end()) {
      // A target that is not in the package is cached as absent too, so later anchors naming it
      // are treated the same without another lookup. Only parts that exist add to the parse count.
      const std::optional<std::string_view> chart_bytes = parts.find(chart_name);
      std::optional<std::vector<model::ChartReference>> read;
      if (chart_bytes) {
        ++cache.parsed_parts;
        read = read_chart_refs(*chart_bytes);
      }
      chart = cache.charts.emplace(chart_name, std::move(read)).first;
    }
    if (!chart->second) {
      // The name is copied into the frame first, because the next line moves it away.
      out.unread_frames.push_back(model::SheetChart{chart_name, drawing_name, index, std::move(anchor.anchor), {}});
      out.unread.push_back(std::move(chart_name));
      continue;
    }
    // The references are copied out of the cache, as other anchors or drawings may show the same
    // chart part.
    out.charts.push_back(
        model::SheetChart{std::move(chart_name), drawing_name, index, std::move(anchor.anchor), *chart->second});
  }
  return out;
}

}  // namespace

// Goes from the sheet's relationships to its drawings, and from each drawing to its chart frames.
// Sheets that share one cache parse a shared drawing once, but each gets its own copies of the
// frames. On an error nothing is returned, though `unread_parts` and `unread_frames` may already
// hold entries from earlier drawings.
Result<std::vector<model::SheetChart>, SpreadsheetParseError> read_sheet_charts(
    const opc::PartIndex& parts, std::string_view sheet_part, DrawingCache& cache,
    std::vector<std::string>& unread_parts, std::vector<model::SheetChart>* unread_frames) {
  std::vector<model::SheetChart> charts;
  CMX_ASSIGN_OR_RETURN(std::vector<xml::Relationship> sheet_rels, relationships_of(parts, sheet_part));

  // Names in relationship order, each once; only parts that exist.
  std::vector<std::string> drawings;
  cmx::FlatHashSet<std::string> seen;
  const std::string_view sheet_dir = part_directory(sheet_part);
  for (const xml::Relationship& rel : sheet_rels) {
    if (opc::last_type_segment(rel.type) != "drawing") continue;
    std::string name = opc::resolve_relationship_target(sheet_dir, rel.target);
    // Two relationships may lead to the same drawing; without the set its charts would be listed
    // twice for the sheet.
    if (!parts.find(name) || !seen.insert(name).second) continue;
    drawings.push_back(std::move(name));
  }

  for (const std::string& drawing_name : drawings) {
    auto cached = cache.drawings.find(drawing_name);
    if (cached == cache.drawings.end()) {
      // An error leaves before the drawing is cached; only finished results are stored.
      CMX_ASSIGN_OR_RETURN(DrawingCache::Drawing read, read_drawing_charts(parts, drawing_name, cache));
      cached = cache.drawings.emplace(drawing_name, std::move(read)).first;
    }
    DrawingCache::Drawing& drawing = cached->second;
    // Unread parts are reported once per cache, so a drawing used by three sheets adds its names
    // only for the first. The charts below are still added for each sheet.
    if (!drawing.reported) {
      unread_parts.insert(unread_parts.end(), drawing.unread.begin(), drawing.unread.end());
      drawing.reported = true;
    }
    // Compared with the room left before anything is added, so `charts` never grows past the cap
    // and the subtraction cannot wrap. With room for 10 more, a drawing of 10 charts fits and one
    // of 11 is an error.
    if (drawing.charts.size() > MAX_SHEET_CHARTS - charts.size()) {
      return unexpected(SpreadsheetParseError::of(xml::ParseErrorKind::TooManyCharts));
    }
    charts.insert(charts.end(), drawing.charts.begin(), drawing.charts.end());
    // A drawing's unread frames are added all together or, when they would pass the cap, left out
    // without an error. A null list means the caller does not want them.
    if (unread_frames != nullptr && drawing.unread_frames.size() <= MAX_SHEET_CHARTS - unread_frames->size()) {
      unread_frames->insert(unread_frames->end(), drawing.unread_frames.begin(), drawing.unread_frames.end());
    }
  }
  return charts;
}

// For reading a single sheet: the index and cache live only for this call, so nothing is shared
// with other sheets, and unread frames are not collected. Callers that read several sheets should
// keep one cache and use the overload above.
Result<std::vector<model::SheetChart>, SpreadsheetParseError> read_sheet_charts(
    std::span<const opc::PackagePart> parts, std::string_view sheet_part, std::vector<std::string>& unread_parts) {
  const opc::PartIndex index(parts);
  DrawingCache cache;
  return read_sheet_charts(index, sheet_part, cache, unread_parts);
}

}  // namespace cmx::charts
