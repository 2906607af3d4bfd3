// The structured export's drawing objects: anchors of the source drawing parts walked and exported.
#include <map>
#include <utility>

#include "charts/drawing.h"
#include "export/listed_words.h"
#include "export/walk.h"
#include "model/move_lookup.h"
#include "opc/relationships.h"
#include "xml/tree_queries.h"

namespace cmx::exports {

namespace {

using json::XlsxAnchor;
using json::XlsxDiagnosticCode;
using json::XlsxObjectKind;

// Compared together with the local name in is_alternate_content, so an element merely called
// AlternateContent in some other namespace is not unwrapped.
constexpr std::string_view kMarkupCompatibilityNs = "http://schemas.openxmlformats.org/markup-compatibility/2006";

// What one anchor element of a drawing part says, gathered before it is known whether the model
// holds a chart for it. read_anchor fills everything except `direct`, `anchor_index` and
// `element_index`, which depend on the place among siblings and are set by walk_drawing_part.
struct AnchorCandidate {
  // True for an anchor that is itself a child of the drawing's root, false for one found inside an
  // AlternateContent wrapper. Only direct anchors are looked up among the model's charts.
  bool direct = false;
  // How many direct anchors precede this one. A wrapped anchor gets the same number as the next
  // direct one, so the value identifies an anchor only together with `direct`.
  uint64_t anchor_index = 0;
  std::string drawing;
  std::optional<std::string> name;
  std::optional<std::string> alt_text;
  std::optional<std::string> title;
  std::optional<std::string> part;
  // Empty when the anchor's position could not be read; the object is then exported without a grid
  // anchor and without a notice about it.
  std::optional<model::ChartAnchor> position;
  // Place among all element children of the drawing's root, counting wrappers and elements that
  // are no anchors. It goes into the source record, not into the chart lookup.
  uint32_t element_index = 0;
  bool hidden = false;
  XlsxObjectKind kind = XlsxObjectKind::Unknown;
};

// What accumulates while one sheet is walked. walk_drawing_objects starts a fresh one per call, so
// the notices are given at most once per sheet and object ids restart at 0.
struct ObjectWalkState {
  uint64_t committed = 0;
  std::vector<std::string> outside_scope;  // "chart Chart 2 at H20:N35", each left out by the scope range
  bool placeholder_notice = false;
  bool moved_notice = false;
};

// Shared by every step of one sheet's walk. It holds references to the context, the sheet and the
// selection, so it must not outlive the call that built it. walk_drawing_objects initialises it by
// position, so a member added or reordered here needs the same change there.
struct ObjectWalk {
  ExportContext& context;
  uint32_t index;
  const model::SheetModel& sheet;
  const std::optional<model::CellRange>& selection;
  // The sheet as a whole: where diagnostics and charges are placed when nothing more exact is at
  // hand.
  XlsxAnchor anchor;
  json::XlsxSheetIdentity identity;
  // From a chart's drawing part and direct anchor number to its index in `sheet.charts`.
  std::map<std::pair<std::string, uint64_t>, size_t> chart_index;
  // One flag per entry of `sheet.charts`, set once a source anchor has claimed that chart, so that
  // the closing loop of walk_drawing_objects does not export it again.
  std::vector<bool> matched;
  ObjectWalkState state;
};

// A two-cell position becomes a range, a one-cell position a single cell; any other kind has no
// cells to name and gives nothing.
std::optional<XlsxAnchor> object_anchor(const json::XlsxSheetIdentity& identity, const model::ChartAnchor& position) {
  if (const auto* two = std::get_if<model::TwoCellAnchor>(&position)) {
    // The corners are sorted because the file may give them in either order: `from` at row 9 and
    // `to` at row 4 still yields rows 4 to 9.
    const model::CellRange rect{
        {std::min(two->from.row, two->to.row), std::min(two->from.col, two->to.col), false, false},
        {std::max(two->from.row, two->to.row), std::max(two->from.col, two->to.col), false, false}};
    return XlsxAnchor(json::XlsxAnchorRange{identity, model::format_range(rect)});
  }
  if (const auto* one = std::get_if<model::OneCellAnchor>(&position)) {
    return XlsxAnchor(
        json::XlsxAnchorCell{identity, model::format_cell_ref(model::CellRef{one->from.row, one->from.col})});
  }
  return std::nullopt;
}

// Reads the rectangle back from the A1 text of a cell or range anchor. Any other anchor, or text
// that does not parse, gives nothing, and commit_drawing_object then keeps the object without
// testing it against the selection.
std::optional<model::CellRange> anchor_rect(const XlsxAnchor& anchor) {
  std::string_view a1;
  if (const auto* cell = std::get_if<json::XlsxAnchorCell>(&anchor)) a1 = cell->a1;
  else if (const auto* range = std::get_if<json::XlsxAnchorRange>(&anchor)) a1 = range->a1;
  else return std::nullopt;
  Result<model::CellRange, model::AddrError> parsed = model::parse_range(a1);
  if (!parsed) return std::nullopt;
  return parsed.value();
}

// A chart of the model (`chart`) is described once it is kept.
Step commit_drawing_object(ObjectWalk& walk, json::XlsxExportObject object, const model::SheetChart* chart = nullptr) {
  // The scope test comes first, so a dropped object uses up no id, no metadata charge and no chart
  // description; it is only remembered for the closing notice. An object without a grid anchor
  // cannot be placed in or out of the range and is kept.
  if (object.anchor && walk.selection) {
    if (const std::optional<model::CellRange> rect = anchor_rect(*object.anchor)) {
      if (!rects_meet(*rect, *walk.selection)) {
        std::string said(json::object_kind_word(object.kind));
        if (object.name) said += " " + *object.name;
        walk.state.outside_scope.push_back(said + " at " + model::format_range(*rect));
        return std::nullopt;
      }
    }
  }
  // Raised by the first object that is kept, so a sheet whose objects all fall outside the
  // selection gets no placeholder notice.
  if (!walk.state.placeholder_notice) {
    walk.state.placeholder_notice = true;
    if (Step stop = push_export_info(
            walk.context, XlsxDiagnosticCode::ObjectPlaceholder, walk.anchor,
            "Drawing objects on this sheet are exported as placeholders without chart data, image bytes or shape "
            "text.")) {
      return stop;
    }
  }
  // The description has to be in the object before its bytes are counted below, or its text would
  // go uncharged.
  if (chart != nullptr) {
    if (Step stop = describe_chart(walk.context, walk.anchor, walk.sheet.name, *chart, object)) return stop;
  }
  // Numbered by objects kept, not by anchors met, so dropped ones leave no gap: the first two kept
  // on sheet index 2 are "s2:o0" and "s2:o1".
  object.id = "s" + std::to_string(walk.index) + ":o" + std::to_string(walk.state.committed);
  uint64_t size = 0;
  json::count_export_object_bytes(object, size);
  // Charged before the object is appended: when the charge stops the export, the list does not
  // hold an object that was not paid for.
  if (Step stop = charge_metadata(walk.context, size, walk.anchor)) return stop;
  walk.state.committed += 1;
  // The last sheet of the content is taken to be the one being walked, so its entry must be there
  // before the walk starts.
  walk.context.content.sheets.back().objects.push_back(std::move(object));
  return std::nullopt;
}

XlsxObjectKind object_kind(xml::DrawingObjectKind kind) {
  switch (kind) {
    case xml::DrawingObjectKind::Chart: return XlsxObjectKind::Chart;
    case xml::DrawingObjectKind::Picture: return XlsxObjectKind::Picture;
    case xml::DrawingObjectKind::Shape: return XlsxObjectKind::Shape;
    case xml::DrawingObjectKind::Group: return XlsxObjectKind::Group;
    case xml::DrawingObjectKind::Connector: return XlsxObjectKind::Connector;
    case xml::DrawingObjectKind::Diagram: return XlsxObjectKind::Diagram;
    case xml::DrawingObjectKind::GraphicFrame: return XlsxObjectKind::GraphicFrame;
    case xml::DrawingObjectKind::ContentPart: return XlsxObjectKind::ContentPart;
    case xml::DrawingObjectKind::NotDrawing: return XlsxObjectKind::Unknown;
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new kind is not handled.
  return XlsxObjectKind::Unknown;
}

// Makes an empty attribute the same as an absent one, and copies the text so that the candidate
// does not point into the XML tree.
std::optional<std::string> non_empty(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  return std::string(*value);
}

bool is_alternate_content(const xml::XmlElement& element) {
  return xml::element_is(element, kMarkupCompatibilityNs, "AlternateContent");
}

// Finds the anchored object, then reads its kind, its naming properties and the part it links to.
// An anchor with no recognisable object still yields a candidate, of kind Unknown, with whatever
// position could be read.
AnchorCandidate read_anchor(const xml::XmlElement& element, std::string_view drawing,
                            const std::vector<xml::Relationship>& relationships) {
  AnchorCandidate candidate;
  candidate.drawing = std::string(drawing);
  const xml::XmlElement* object = nullptr;
  for (const xml::XmlNode& node : element.children) {
    const xml::XmlElement* child = node.element();
    if (child == nullptr) continue;
    const std::string_view local = xml::tree_local_name(child->name);
    // These children place the anchor or carry its client settings; the first element that is none
    // of them is taken as the object.
    if (local == "from" || local == "to" || local == "pos" || local == "ext" || local == "clientData") continue;
    object = child;
    break;
  }
  if (object != nullptr && is_alternate_content(*object)) {
    // May be null when the wrapper has no usable branch; the block below is then skipped.
    object = xml::alternate_content_first_branch(object->children);
  }
  if (object != nullptr) {
    candidate.kind = object_kind(xml::classify_drawing_object(*object));
    const xml::XmlElement* properties = nullptr;
    for (const xml::XmlNode& node : object->children) {
      const xml::XmlElement* child = node.element();
      if (child == nullptr) continue;
      // Each object type has its own wrapper for non-visual properties (nvSpPr, nvPicPr,
      // nvGraphicFramePr), so the shared prefix is matched. The search ends at the first one, so
      // that the properties of shapes nested in a group are not taken for the group's own.
      if (xml::tree_local_name(child->name).starts_with("nv")) {
        properties = xml::find_child_element(child->children, "cNvPr");
        break;
      }
    }
    if (properties != nullptr) {
      candidate.name = non_empty(xml::attribute_by_local_name(properties->attributes, "name"));
      candidate.alt_text = non_empty(xml::attribute_by_local_name(properties->attributes, "descr"));
      candidate.title = non_empty(xml::attribute_by_local_name(properties->attributes, "title"));
      const std::optional<std::string_view> hidden = xml::attribute_by_local_name(properties->attributes, "hidden");
      // Both spellings of a true XML boolean count; any other value, or none, means visible.
      candidate.hidden = hidden && (*hidden == "1" || *hidden == "true");
    }
    const xml::XmlElement* link = nullptr;
    std::optional<std::string_view> id;
    // A picture names its image by the `embed` attribute of its blip, a chart its part by the `id`
    // of its chart element. Other kinds get no part.
    if (candidate.kind == XlsxObjectKind::Picture) {
      link = xml::find_descendant_element(object->children, "blip");
      if (link != nullptr) id = xml::relationship_attribute(link->attributes, "embed");
    } else if (candidate.kind == XlsxObjectKind::Chart) {
      link = xml::find_descendant_element(object->children, "chart");
      if (link != nullptr) id = xml::relationship_attribute(link->attributes, "id");
    }
    if (id) {
      for (const xml::Relationship& rel : relationships) {
        if (rel.id == *id) {
          // Targets are relative to the folder of the drawing part: "../charts/chart1.xml" seen
          // from "xl/drawings" is "xl/charts/chart1.xml". An id without a matching relationship
          // leaves the part empty.
          candidate.part = opc::resolve_relationship_target(part_folder(drawing), rel.target);
          break;
        }
      }
    }
  }
  Result<model::ChartAnchor, xml::SpreadsheetParseError> position = charts::read_chart_anchor(element);
  if (position) candidate.position = std::move(position).value();
  return candidate;
}

// The rows and columns under a position are where the source part had them.
bool position_unmoved(const ExportContext& context, uint32_t index, const model::ChartAnchor& position) {
  const session::SheetSourceTable* sources = context.source->sources;
  // Without a move map for the sheet it cannot be shown that the lines stayed, so the answer is no
  // and the caller gives no grid anchor.
  if (sources == nullptr || index >= sources->move_maps.size() || !sources->move_maps[index]) return false;
  const session::SheetMoveMap& map = *sources->move_maps[index];
  auto stays = [](const std::vector<session::IndexRun>& runs, uint32_t line) {
    return model::map_to_source(runs, line) == line;
  };
  // Only the corner lines are compared; the rows and columns between them are not looked at.
  if (const auto* two = std::get_if<model::TwoCellAnchor>(&position)) {
    return stays(map.rows, two->from.row) && stays(map.rows, two->to.row) && stays(map.cols, two->from.col) &&
           stays(map.cols, two->to.col);
  }
  if (const auto* one = std::get_if<model::OneCellAnchor>(&position)) {
    return stays(map.rows, one->from.row) && stays(map.cols, one->from.col);
  }
  return true;
}

// Turns a candidate into an export object. If the model holds the chart, anchor and part come from
// the model, which carries the current state; otherwise they come from the drawing part, and the
// position is used only while the lines under it have not moved.
Step export_candidate(ObjectWalk& walk, AnchorCandidate candidate) {
  if (Step stop = count_visit(walk.context, walk.anchor)) return stop;
  json::XlsxExportObject object;
  object.kind = candidate.kind;
  object.name = std::move(candidate.name);
  object.alt_text = std::move(candidate.alt_text);
  object.title = std::move(candidate.title);
  object.hidden = candidate.hidden;
  object.source = source_part_record(walk.context, candidate.drawing, {candidate.element_index});
  // A wrapped anchor must skip the lookup: it shares its number with the next direct anchor and
  // would claim that one's chart.
  const auto found = candidate.direct ? walk.chart_index.find({candidate.drawing, candidate.anchor_index})
                                      : walk.chart_index.end();
  const model::SheetChart* described = nullptr;
  if (found != walk.chart_index.end()) {
    walk.matched[found->second] = true;
    const model::SheetChart& chart = walk.sheet.charts[found->second];
    object.anchor = object_anchor(walk.identity, chart.anchor);
    object.part = chart.part;
    described = &chart;
  } else {
    object.part = std::move(candidate.part);
    if (candidate.position) {
      // Tested before position_unmoved, which says no for any position when there is no move map.
      // An absolute object would then raise the notice about moved rows although it stands on no
      // cells.
      if (anchor_kind(*candidate.position) == model::ChartAnchorKind::Absolute) {
        object.anchor = std::nullopt;
      } else if (position_unmoved(walk.context, walk.index, *candidate.position)) {
        object.anchor = object_anchor(walk.identity, *candidate.position);
      } else if (!walk.state.moved_notice) {
        walk.state.moved_notice = true;
        if (Step stop = push_export_info(
                walk.context, XlsxDiagnosticCode::ProvenanceUnavailable, walk.anchor,
                "Rows or columns under some drawing objects of this sheet moved since it was read, and a save keeps "
                "those objects where they were, so they have no grid anchor.")) {
          return stop;
        }
      }
    }
    // The drawing shows a chart here but no chart of the model was matched to it, so there is
    // nothing to describe and the reader is warned. The warning points at the source element where
    // a record of it exists, else at the sheet.
    if (object.kind == XlsxObjectKind::Chart) {
      std::optional<XlsxAnchor> at = walk.anchor;
      if (object.source) at = XlsxAnchor(json::XlsxAnchorSourcePart{*object.source});
      if (Step stop = push_export_diagnostic(walk.context, XlsxDiagnosticCode::UnreadableObject,
                                             json::XlsxSeverity::Warning, at,
                                             "A chart in " + candidate.drawing +
                                                 " could not be read; it is exported as a placeholder only.",
                                             walk.anchor)) {
        return stop;
      }
    }
  }
  return commit_drawing_object(walk, std::move(object), described);
}

// The failed part counts as a visit, like an object. Unless the count or the warning itself stops
// the export, the walk goes on with the next drawing.
Step unreadable_part(ObjectWalk& walk, std::string_view part) {
  if (Step stop = count_visit(walk.context, walk.anchor)) return stop;
  return push_export_warning(walk.context, XlsxDiagnosticCode::UnreadableObject, walk.anchor,
                             "The part " + std::string(part) + " could not be read; what it holds is not exported.");
}

Step oversized_part(ObjectWalk& walk, std::string_view part) {
  if (Step stop = count_visit(walk.context, walk.anchor)) return stop;
  return stop_at_oversized_part(walk.context, walk.anchor, part);
}

// Parses one drawing part and its relationships, both against the shared parse budget, then
// exports its anchors in document order.
Step walk_drawing_part(ObjectWalk& walk, const std::string& drawing) {
  const reader::SourcePackage& package = *walk.context.source->package;
  const std::optional<std::string_view> bytes = opc::find_package_part(package.parts, drawing);
  if (!bytes) return unreadable_part(walk, drawing);
  xml::BudgetedParse parsed = xml::parse_part_within_budget(walk.context.parse_budget, *bytes);
  if (parsed.outcome == xml::BudgetOutcome::Skipped) return oversized_part(walk, drawing);
  if (parsed.outcome != xml::BudgetOutcome::Parsed || !parsed.root) return unreadable_part(walk, drawing);
  const xml::XmlElement root = std::move(*parsed.root);

  // Stays empty when the relationships part is absent or does not parse. The objects are still
  // exported, only without linked part names; running out of budget is what ends the walk here.
  std::vector<xml::Relationship> relationships;
  const std::string rels_name = relationships_part_name(drawing);
  if (const std::optional<std::string_view> rels = opc::find_package_part(package.parts, rels_name)) {
    xml::BudgetedParse read = xml::parse_part_within_budget(walk.context.parse_budget, *rels);
    if (read.outcome == xml::BudgetOutcome::Skipped) return oversized_part(walk, rels_name);
    if (read.outcome == xml::BudgetOutcome::Parsed && read.root) {
      relationships = xml::collect_internal_relationships(read.root->children);
    }
  }

  uint64_t direct_anchors = 0;
  uint32_t element_index = 0;
  for (const xml::XmlNode& node : root.children) {
    const xml::XmlElement* child = node.element();
    if (child == nullptr) continue;
    // Advances for every element child, before it is known whether it is an anchor, so that the
    // number still locates the element in the source.
    const uint32_t position = element_index++;
    const xml::XmlElement* anchor_element = nullptr;
    bool direct = false;
    if (charts::is_drawing_anchor_element(*child)) {
      anchor_element = child;
      direct = true;
    } else if (xml::tree_local_name(child->name) == "AlternateContent" && is_alternate_content(*child)) {
      // One branch stands for the whole wrapper; exporting the others too would list the same
      // object more than once.
      const xml::XmlElement* branch = xml::alternate_content_first_branch(child->children);
      if (branch != nullptr && charts::is_drawing_anchor_element(*branch)) anchor_element = branch;
    }
    if (anchor_element == nullptr) continue;
    AnchorCandidate candidate = read_anchor(*anchor_element, drawing, relationships);
    candidate.direct = direct;
    // Must count as the model's `anchor_index` does, since the pair with the drawing name is the
    // lookup key. For the children anchor, wrapped anchor, anchor, the element indexes are 0, 1, 2
    // and the anchor indexes 0, 1, 1; the third is looked up as 1.
    candidate.anchor_index = direct_anchors;
    candidate.element_index = position;
    if (direct) ++direct_anchors;
    if (Step stop = export_candidate(walk, std::move(candidate))) return stop;
  }
  return std::nullopt;
}

// Finds the sheet's drawing parts through its relationships. A sheet without a relationships part,
// or with one that does not parse, simply has no source drawings to walk.
Step walk_source_drawings(ObjectWalk& walk, const reader::SourceSheet& source) {
  const reader::SourcePackage& package = *walk.context.source->package;
  const std::string rels_name = relationships_part_name(source.part_name);
  const std::optional<std::string_view> bytes = opc::find_package_part(package.parts, rels_name);
  if (!bytes) return std::nullopt;
  xml::BudgetedParse parsed = xml::parse_part_within_budget(walk.context.parse_budget, *bytes);
  if (parsed.outcome == xml::BudgetOutcome::Skipped) return oversized_part(walk, rels_name);
  if (parsed.outcome != xml::BudgetOutcome::Parsed || !parsed.root) return std::nullopt;
  std::vector<std::string> drawings;
  for (const xml::Relationship& rel : xml::collect_internal_relationships(parsed.root->children)) {
    // The whole last segment of the type is compared, so a "vmlDrawing" relationship is not
    // followed.
    if (opc::last_type_segment(rel.type) != "drawing") continue;
    std::string name = opc::resolve_relationship_target(part_folder(source.part_name), rel.target);
    // Two relationships may lead to the same part; walking it twice would export its objects
    // twice.
    if (std::find(drawings.begin(), drawings.end(), name) == drawings.end()) drawings.push_back(std::move(name));
  }
  for (const std::string& drawing : drawings) {
    if (Step stop = walk_drawing_part(walk, drawing)) return stop;
  }
  return std::nullopt;
}

}  // namespace

// Exports one sheet's objects in two passes: first the anchors in the source drawing parts, each
// matched to the model's charts where possible, then the charts no anchor claimed. A Step that
// holds a value ends the walk at once and is handed up; an empty one means carry on. `index` must
// be a valid sheet of the model.
Step walk_drawing_objects(ExportContext& context, uint32_t index, const std::optional<model::CellRange>& selection) {
  const model::SheetModel& sheet = context.source->model->sheets[index];
  const json::XlsxSheetIdentity identity = export_sheet_identity(*context.source, index);
  ObjectWalk walk{context, index, sheet, selection, XlsxAnchor(json::XlsxAnchorSheet{identity}), identity, {}, {}, {}};
  walk.matched.assign(sheet.charts.size(), false);
  for (size_t i = 0; i < sheet.charts.size(); ++i) {
    // If two charts share a key the first keeps it; the later one stays unmatched and is exported
    // by the second pass.
    walk.chart_index.emplace(std::make_pair(sheet.charts[i].drawing, sheet.charts[i].anchor_index), i);
  }
  // A sheet with no source part goes straight to the second pass, where its charts come from the
  // model alone.
  if (const reader::SourceSheet* source = source_sheet_of(*context.source, index)) {
    if (Step stop = walk_source_drawings(walk, *source)) return stop;
  }
  // These charts have no source element, so the objects carry no source record and no name, only
  // the model's anchor and part besides the description.
  for (size_t i = 0; i < sheet.charts.size(); ++i) {
    if (walk.matched[i]) continue;
    json::XlsxExportObject object;
    object.kind = XlsxObjectKind::Chart;
    object.anchor = object_anchor(identity, sheet.charts[i].anchor);
    object.part = sheet.charts[i].part;
    if (Step stop = commit_drawing_object(walk, std::move(object), &sheet.charts[i])) return stop;
  }
  // Names are added to this list only when there is a selection, which is why the selection can be
  // dereferenced below without a check.
  if (!walk.state.outside_scope.empty()) {
    // A reader must not take a chart the scope dropped for one the sheet lacks.
    return push_export_info(context, XlsxDiagnosticCode::ObjectPlaceholder, walk.anchor,
                            std::string(kOutsideScopeNote) + model::format_range(*selection) + " of sheet " +
                                sheet.name + ": " + join_listed(walk.state.outside_scope) + " " +
                                (walk.state.outside_scope.size() == 1 ? "is" : "are") + " not exported.");
  }
  return std::nullopt;
}

}  // namespace cmx::exports
