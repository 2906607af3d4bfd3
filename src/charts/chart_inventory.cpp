// What the package inventory learns of chart parts: which are charts, their sheets, and whether saves rewrite them.
#include "charts/chart_inventory.h"

#include "base/hash_tables.h"
#include "charts/chart_refs.h"
#include "model/number_format.h"
#include "opc/part_names.h"
#include "xml/part_decoding.h"
#include "xml/tree_queries.h"

namespace cmx::charts {
namespace {

using xml::XmlElement;
using xml::XmlNode;

// Either test is enough. "xl/charts/chart1.xml" is a chart by its name, whatever its Override
// says; a part elsewhere needs an Override with one of the two chart types. The key has to be in
// the form the overrides are keyed by, or the lookup misses.
bool is_chart_part(std::string_view key, const cmx::FlatHashMap<std::string_view, std::string_view>& overrides) {
  if (key.starts_with("xl/charts/chart") && key.ends_with(".xml") && key.find("/_rels/") == std::string_view::npos) {
    return true;
  }
  const auto found = overrides.find(key);
  return found != overrides.end() &&
         (opc::ascii_iequal(found->second, kChartContentType) || opc::ascii_iequal(found->second, kChartExContentType));
}

Result<xml::XmlTree, SpreadsheetParseError> parse_chart(std::string_view bytes) {
  CMX_ASSIGN_OR_RETURN(xml::DecodedPart decoded, xml::decode_part(bytes));
  return xml::parse_xml_tree(decoded.text, xml::STANDARD_ELEMENT_BUDGET);
}

// Walks depth first and stops at the first hit. The root is level 0, and an element past the depth
// limit counts as unmodelled, which also bounds the recursion.
bool unmodelled_below(const XmlElement& element, uint64_t level) {
  if (level > MAX_CHART_WALK_DEPTH) return true;
  const std::string_view local = xml::tree_local_name(element.name);
  const std::string_view ns = element.namespace_uri.view();
  if (level > 0 && ns == xml::kChartExNs) return true;
  // `sqref` counts in any namespace, while the pivot source and external data below count only in
  // the chart namespace.
  if (local == "sqref") return true;
  if (ns == xml::kChartNs && (local == "pivotSource" || local == "externalData")) return true;
  // An `f` in the chart namespace is an ordinary reference, left to find_chart_formula_refs.
  if (local == "f" && ns != xml::kChartNs) return true;
  for (const XmlNode& node : element.children) {
    const XmlElement* child = node.element();
    if (child != nullptr && unmodelled_below(*child, level + 1)) return true;
  }
  return false;
}

// Whether a save can regenerate every cached reference of the chart.
Result<bool, SpreadsheetParseError> chart_rewritable(const XmlElement& root) {
  // Unsuitable content gives false, not an error; only the reference walk below can fail.
  if (!xml::tree_names_wellformed(root) || chart_has_unmodelled_content(root)) return false;
  CMX_ASSIGN_OR_RETURN(std::vector<ChartFormulaRef> refs, find_chart_formula_refs(root));
  for (const ChartFormulaRef& ref : refs) {
    // Without a cache there is nothing to regenerate, so the shape and size of such a reference do
    // not matter.
    if (!ref.cache) continue;
    const bool levels = ref.cache->element == "multiLvlStrCache";
    const std::string_view text = model::trim_unicode_white_space(ref.formula);
    // An empty or broken reference does not stop the chart from being rewritten; a broken member
    // of a union is likewise skipped below.
    if (text.empty() || text == "#REF!") continue;
    const std::optional<std::vector<ChartSheetArea>> split = split_chart_areas(text);
    if (!split) return false;
    // A multi-level cache holds one area of any shape, a level per column;
    // any other cache one row or column per area.
    if (levels && (split->size() != 1 || ref.cache->unmodelled)) return false;
    // Summed over all areas of one reference: two columns of 40,000 cells make 80,000, over the
    // limit of 65,536, though each alone would fit. The next reference starts again at zero.
    uint64_t cells = 0;
    for (const ChartSheetArea& member : *split) {
      if (member.area == "#REF!") continue;
      const std::optional<model::CellRange> range = parse_chart_area(member.area);
      if (!range) return false;
      // Both ends belong to the range, hence the + 1: rows 2 to 5 are four rows. The 64-bit type
      // matters for the product below, as a full sheet of 1,048,576 by 16,384 cells does not fit
      // in 32 bits.
      const uint64_t rows = uint64_t{range->end.row} - range->start.row + 1;
      const uint64_t cols = uint64_t{range->end.col} - range->start.col + 1;
      // An area of three rows by two columns fails here for a plain cache but passes for a
      // multi-level one, which takes a level per column.
      if (!levels && rows != 1 && cols != 1) return false;
      cells += rows * cols;
    }
    if (cells > MAX_REWRITABLE_CHART_CELLS) return false;
  }
  return true;
}

}  // namespace

bool chart_has_unmodelled_content(const XmlElement& root) {
  // The root is tested here because unmodelled_below only looks for particular content and would
  // accept an unrelated root.
  if (xml::tree_local_name(root.name) != "chartSpace" || root.namespace_uri.view() != xml::kChartNs) return true;
  return unmodelled_below(root, 0);
}

// First indexes the frames by part name and the overrides by key, then goes through the parts
// once, which keeps package order. The frame index holds views of the sheet names, so the entry
// takes its own copy.
Result<std::vector<ChartPartEntry>, SpreadsheetParseError> collect_chart_part_refs(
    std::span<const opc::PackagePart> parts, const KeyedContentTypes& overrides,
    std::span<const model::SheetModel> sheets) {
  cmx::FlatHashMap<std::string, std::vector<std::string_view>> shown_by;
  for (const model::SheetModel& sheet : sheets) {
    for (const model::SheetChart& chart : sheet.charts) {
      const size_t first = chart.part.find_first_not_of('/');
      // Leading slashes are dropped here and from the part name below, so that
      // "/xl/charts/chart1.xml" and "xl/charts/chart1.xml" meet. A sheet is added once per frame,
      // so a sheet showing the same chart twice is listed twice.
      shown_by[first == std::string::npos ? std::string() : chart.part.substr(first)].push_back(sheet.name);
    }
  }
  cmx::FlatHashMap<std::string_view, std::string_view> override_types;
  for (const auto& [key, type] : overrides) override_types.emplace(key, type);

  std::vector<ChartPartEntry> entries;
  for (const opc::PackagePart& part : parts) {
    if (!is_chart_part(opc::part_name_key(part.name), override_types)) continue;
    ChartPartEntry entry;
    const size_t first = part.name.find_first_not_of('/');
    entry.part = first == std::string::npos ? std::string() : part.name.substr(first);
    const auto shown = shown_by.find(entry.part);
    // A chart no frame names is listed without being parsed: malformed content in it does not end
    // the call, and not_rewritable stays false.
    if (shown != shown_by.end()) {
      // Two frames leave the sheet absent, even when both are on the same sheet.
      if (shown->second.size() == 1) entry.sheet = std::string(shown->second.front());
      CMX_ASSIGN_OR_RETURN(xml::XmlTree tree, parse_chart(opc::part_bytes(part)));
      CMX_ASSIGN_OR_RETURN(const bool rewritable, chart_rewritable(tree.root));
      entry.not_rewritable = !rewritable;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// An empty list means that the chart reads no cells, while none means that its cells cannot be
// told. One unreadable reference discards the areas gathered so far, so a caller does not get a
// partial list as if it were whole.
Result<ChartCellRefs, SpreadsheetParseError> inventory_chart_parts(std::string_view bytes,
                                                                   std::optional<std::string_view> default_sheet) {
  CMX_ASSIGN_OR_RETURN(xml::XmlTree tree, parse_chart(bytes));
  if (!xml::tree_names_wellformed(tree.root) || chart_has_unmodelled_content(tree.root)) return ChartCellRefs();
  CMX_ASSIGN_OR_RETURN(std::vector<ChartFormulaRef> refs, find_chart_formula_refs(tree.root));
  std::vector<std::pair<std::string, model::CellRange>> out;
  for (const ChartFormulaRef& ref : refs) {
    const std::string_view text = model::trim_unicode_white_space(ref.formula);
    if (text.empty() || text == "#REF!") continue;
    std::optional<std::vector<ChartSheetArea>> split = split_chart_areas(text);
    if (!split) return ChartCellRefs();
    for (ChartSheetArea& member : *split) {
      // Skipped before the sheet is asked for, so a broken member without a sheet does not make
      // the whole result none.
      if (member.area == "#REF!") continue;
      if (!member.sheet && !default_sheet) return ChartCellRefs();
      const std::optional<model::CellRange> range = parse_chart_area(member.area);
      if (!range) return ChartCellRefs();
      // The sheet name is moved out of the split, which is not read again after this loop.
      out.emplace_back(member.sheet ? std::move(*member.sheet) : std::string(*default_sheet), *range);
    }
  }
  return ChartCellRefs(std::move(out));
}

// Ids are added to what the set already holds, so one set can gather several relationship lists.
void collect_relationship_ids(std::span<const opc::AttributeList> relationships,
                              cmx::FlatHashSet<std::string>& ids) {
  for (const opc::AttributeList& attributes : relationships) {
    for (const opc::AttributePair& attr : attributes) {
      if (opc::attribute_local_name(attr.name) == "Id") {
        ids.insert(attr.value);
        // Leaves only the attribute loop; the next relationship is still read.
        break;
      }
    }
  }
}

}  // namespace cmx::charts
