// Chart edits carried back into the package: changed series formulas with their caches, and moved drawing anchors.
#include "writer/chart_write_back.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "charts/anchor_reread.h"
#include "charts/chart_cache.h"
#include "charts/chart_refs.h"
#include "charts/drawing.h"
#include "writer/part_plans.h"
#include "xml/element_tree.h"
#include "xml/part_decoding.h"
#include "xml/span_rewrite.h"
#include "xml/tree_queries.h"

namespace cmx::writer {
namespace {

// Turns the differences between the model's charts and the charts as read into span edits on the
// source parts. write_back_charts first walks the sheets, grouping charts by chart part and by
// drawing anchor, because several sheets may hold the same part. Each chart part is then rewritten
// once for every holder, and the results are compared before one is put into the plan; drawing
// parts with a moved anchor follow. References and anchors are paired with the part's elements by
// index, so counts and order must still match. An error ends the work at once, and the plan may by
// then hold parts put in earlier.
SpreadsheetParseError refuse(std::string text) { return SpreadsheetParseError::unsupported_edit(std::move(text)); }

// Serves both kinds of shared part: a chart part whose holders produce different bytes, and a
// drawing anchor that two sheets place differently.
SpreadsheetParseError held_twice(std::string_view part, std::string_view first, std::string_view second) {
  return refuse(std::string(part) + " is anchored by both sheet " + std::string(first) + " and sheet " +
                std::string(second) + ", which no longer agree on what it holds, and one part cannot carry both");
}

SpreadsheetParseError anchor_changed() {
  return refuse("a chart anchor changed more than the grid position a save writes back");
}

// One chart's claim on a chart part. Both members point into the model, which must outlive the
// holder unchanged; the sheet name is also what cache regeneration is given beside the formula.
struct ChartHolder {
  const std::vector<model::ChartReference>* refs = nullptr;
  std::string_view sheet;
};

// The position agreed for one drawing anchor, with the first sheet that named it kept for the
// error text. `moved` becomes true once any chart sharing the anchor differs from its baseline.
struct AnchorEntry {
  model::ChartAnchor anchor;
  std::string_view sheet;
  bool moved = false;
};

// The cells chart caches are regenerated from, and the formats their texts
// are shown in.
struct ChartCells {
  std::span<const model::SheetModel> sheets;
  charts::CellTextFormats formats;
};

// The tree is parsed from the decoded text, and the spans found through it are applied to
// `decoded`, so the two must stay together.
struct ParsedPart {
  xml::DecodedPart decoded;
  xml::XmlTree tree;
};

Result<ParsedPart, SpreadsheetParseError> parse_source_part(const reader::SourcePackage& source,
                                                             std::string_view name) {
  const std::optional<std::string_view> bytes = opc::find_package_part(source.parts, name);
  // An absent part is an error and not a skip, since the chart state meant for it would otherwise
  // be lost silently.
  if (!bytes) {
    return unexpected(refuse(std::string(name) + " carries chart state to write back but is not in the source package"));
  }
  ParsedPart parsed;
  CMX_ASSIGN_OR_RETURN(parsed.decoded, xml::decode_part(*bytes));
  CMX_ASSIGN_OR_RETURN(parsed.tree, xml::parse_xml_tree(parsed.decoded.text, xml::STANDARD_ELEMENT_BUDGET));
  return parsed;
}

// `parsed` must come from the same source and name: the part is looked up again and dereferenced
// without a check.
Result<std::string, SpreadsheetParseError> patched_bytes(const reader::SourcePackage& source, std::string_view name,
                                                         const ParsedPart& parsed, std::vector<xml::SpanEdit> edits) {
  if (edits.empty()) return std::string(*opc::find_package_part(source.parts, name));
  // Callers append edits in the order they meet references, each formula before its cache, which
  // need not be the order of their spans.
  charts::sort_span_edits(edits);
  return xml::apply_span_rewrites(parsed.decoded, edits);
}

// The cache content of an unchanged reference when the cells it reads no
// longer hold what they held when the part was read (both sides generated
// alike, so a cache of the file's own layout is left alone while its cells
// are); none otherwise, and for a cache that cannot be regenerated.
std::optional<std::string> refreshed_cache(const charts::ChartFormulaRef& ref, std::string_view formula,
                                           const ChartCells& cells, const reader::SourcePackage& source,
                                           std::string_view sheet) {
  // A reference without a cache, or with a self-closing one, has no content span to replace.
  if (!ref.cache || !ref.cache->span) return std::nullopt;
  // Each regeneration gets its own budget, so the points counted for the model's side do not use
  // up those of the source's side.
  charts::ChartCachePointBudget now_budget = charts::save_cache_budget();
  Result<std::string, SpreadsheetParseError> now =
      charts::regenerate_chart_cache(*ref.cache, formula, cells.sheets, sheet, now_budget, &cells.formats);
  if (!now) return std::nullopt;
  charts::ChartCachePointBudget read_budget = charts::save_cache_budget();
  // The source side is shown with the source's own styles and date system, so a changed number
  // format can make the cache stale even when the values stay the same.
  const charts::CellTextFormats read_formats{source.base_model.styles, source.base_model.date_system};
  Result<std::string, SpreadsheetParseError> read = charts::regenerate_chart_cache(
      *ref.cache, formula, source.base_model.sheets, sheet, read_budget, &read_formats);
  // If the cells held 1, 2, 3 when read and hold 1, 5, 3 now, the two texts differ and the new one
  // is returned. Comparing with the cache in the file instead would rewrite caches that differ
  // only in layout.
  if (!read || *read == *now) return std::nullopt;
  return std::move(*now);
}

// The chart part as one holder's references would have it; none when
// nothing of it changes.
Result<std::optional<std::string>, SpreadsheetParseError> rewrite_chart_part(
    const reader::SourcePackage& source, std::string_view name, const ChartHolder& holder, const ChartCells& cells) {
  CMX_ASSIGN_OR_RETURN(const ParsedPart parsed, parse_source_part(source, name));
  CMX_ASSIGN_OR_RETURN(const std::vector<charts::ChartFormulaRef> found, charts::find_chart_formula_refs(parsed.tree.root));
  const std::vector<model::ChartReference>& refs = *holder.refs;
  // References are paired by position below, so a differing count would put formulas on the wrong
  // elements.
  if (found.size() != refs.size()) {
    return unexpected(refuse("chart part holds " + std::to_string(found.size()) + " references but the model carries " +
                             std::to_string(refs.size())));
  }
  std::vector<xml::SpanEdit> edits;
  for (size_t index = 0; index < found.size(); ++index) {
    const charts::ChartFormulaRef& ref = found[index];
    const std::string& formula = refs[index].formula;
    // The formula is compared with the text in the part itself. When they agree only the cache can
    // need an edit, and failing to regenerate it leaves the old one in place.
    if (ref.formula == formula) {
      if (std::optional<std::string> cache = refreshed_cache(ref, formula, cells, source, holder.sheet)) {
        edits.push_back(xml::SpanEdit{ref.cache->span->start, ref.cache->span->end, xml::RawMarkup{std::move(*cache)}});
      }
      continue;
    }
    if (!ref.formula_span) return unexpected(refuse("a self-closing c:f cannot take a rewritten reference"));
    // The formula is plain text and needs escaping, as a sheet name may contain an ampersand; the
    // regenerated cache is already markup and goes in raw.
    edits.push_back(xml::SpanEdit{ref.formula_span->start, ref.formula_span->end, xml::EscapedText{formula}});
    if (!ref.cache) continue;
    if (!ref.cache->span) return unexpected(refuse("a self-closing chart cache cannot be regenerated"));
    charts::ChartCachePointBudget budget = charts::save_cache_budget();
    // Unlike in refreshed_cache, a failure here is passed on: the old cache belongs to the former
    // reference and cannot stay beside the new formula.
    CMX_ASSIGN_OR_RETURN(std::string content,
                         charts::regenerate_chart_cache(*ref.cache, formula, cells.sheets, holder.sheet, budget,
                                                        &cells.formats));
    edits.push_back(xml::SpanEdit{ref.cache->span->start, ref.cache->span->end, xml::RawMarkup{std::move(content)}});
  }
  // None tells the caller to keep this part out of the plan.
  if (edits.empty()) return std::optional<std::string>();
  CMX_ASSIGN_OR_RETURN(std::string bytes, patched_bytes(source, name, parsed, std::move(edits)));
  return std::optional<std::string>(std::move(bytes));
}

// The edits that move one anchor element to `anchor`; only its cells may differ.
Result<void, SpreadsheetParseError> plan_anchor_move(const xml::XmlElement& element, const model::ChartAnchor& read,
                                                     const model::ChartAnchor& anchor,
                                                     std::vector<xml::SpanEdit>& edits) {
  // Once both variants hold the same alternative, the std::get calls on `read` below cannot throw.
  if (read.index() != anchor.index()) return unexpected(anchor_changed());
  auto marker = [&](std::string_view local) { return xml::find_child_element(element.children, local); };
  if (const auto* two = std::get_if<model::TwoCellAnchor>(&anchor)) {
    if (std::get<model::TwoCellAnchor>(read).edit_as != two->edit_as) return unexpected(anchor_changed());
    CMX_TRY(charts::reread_chart_anchors(marker("from"), two->from, edits));
    return charts::reread_chart_anchors(marker("to"), two->to, edits);
  }
  if (const auto* one = std::get_if<model::OneCellAnchor>(&anchor)) {
    // A one-cell anchor takes its size from the extent, which is not written back, so only the
    // `from` marker may differ.
    if (std::get<model::OneCellAnchor>(read).extent != one->extent) return unexpected(anchor_changed());
    return charts::reread_chart_anchors(marker("from"), one->from, edits);
  }
  // An absolute anchor has no cell markers to edit, so any difference is refused and an equal one
  // adds no edits.
  const auto& absolute = std::get<model::AbsoluteAnchor>(anchor);
  const auto& was = std::get<model::AbsoluteAnchor>(read);
  if (was.pos != absolute.pos || was.extent != absolute.extent) return unexpected(anchor_changed());
  return {};
}

// Applies all moves of one drawing in a single pass. `elements` supplies the markup to edit and
// `anchors` the position as read; the model's anchor index selects from both, so the two lists
// must count the same elements in the same order.
Result<std::string, SpreadsheetParseError> rewrite_drawing_part(
    const reader::SourcePackage& source, std::string_view name,
    const std::vector<std::pair<uint64_t, const AnchorEntry*>>& moved) {
  CMX_ASSIGN_OR_RETURN(const ParsedPart parsed, parse_source_part(source, name));
  const xml::XmlElement& root = parsed.tree.root;
  std::vector<const xml::XmlElement*> elements;
  // Under any other root the list stays empty, and the bounds check below then refuses every move.
  if (xml::element_is(root, xml::kSpreadsheetDrawingNs, "wsDr")) {
    for (const xml::XmlNode& node : root.children) {
      const xml::XmlElement* child = node.element();
      if (child != nullptr && charts::is_drawing_anchor_element(*child)) elements.push_back(child);
    }
  }
  CMX_ASSIGN_OR_RETURN(const std::vector<charts::DrawingAnchor> anchors, charts::read_drawing_part(root));
  std::vector<xml::SpanEdit> edits;
  for (const auto& [index, entry] : moved) {
    if (index >= elements.size() || index >= anchors.size()) {
      return unexpected(refuse("a chart anchor no longer exists in its drawing part"));
    }
    CMX_TRY(plan_anchor_move(*elements[index], anchors[index].anchor, entry->anchor, edits));
  }
  return patched_bytes(source, name, parsed, std::move(edits));
}

}  // namespace

Result<void, SpreadsheetParseError> write_back_charts(const model::WorkbookModel& model,
                                                      const reader::SourcePackage& source,
                                                      std::span<const model::SheetOrigin> origins, SavePlan& plan) {
  const std::span<const model::SheetModel> sheets = model.sheets;
  const ChartCells cells{sheets, charts::CellTextFormats{model.styles, model.date_system}};
  std::map<std::string, std::vector<ChartHolder>> holders;
  std::set<std::string> changed;
  std::map<std::pair<std::string, uint64_t>, AnchorEntry> anchors;
  // Sheets and origins are paired by index, so the walk stops at the shorter of the two.
  const size_t sheet_count = std::min(sheets.size(), origins.size());
  for (size_t sheet_idx = 0; sheet_idx < sheet_count; ++sheet_idx) {
    const model::SheetModel& sheet = sheets[sheet_idx];
    const std::span<const model::SheetChart> baseline_charts = source_charts_of(origins[sheet_idx], source);
    for (const model::SheetChart& chart : sheet.charts) {
      CMX_ASSIGN_OR_RETURN(const model::SheetChart* baseline, match_chart_origin(chart, sheet.name, baseline_charts));
      // The size test has to come first: std::equal is given no end for the baseline and would
      // read past a shorter list.
      const bool same_kinds =
          chart.refs.size() == baseline->refs.size() &&
          std::equal(chart.refs.begin(), chart.refs.end(), baseline->refs.begin(),
                     [](const model::ChartReference& a, const model::ChartReference& b) { return a.kind == b.kind; });
      if (!same_kinds) return unexpected(refuse("chart " + chart.part + " no longer holds the references it was read from"));
      holders[chart.part].push_back(ChartHolder{&chart.refs, sheet.name});
      for (size_t index = 0; index < chart.refs.size(); ++index) {
        // One changed formula marks the part for all its holders, which decides below whether a
        // failure or disagreement is an error. Indexing the baseline is in range because the sizes
        // were checked above.
        if (chart.refs[index].formula != baseline->refs[index].formula) changed.insert(chart.part);
      }
      const bool moved = chart.anchor != baseline->anchor;
      // The first chart to name an anchor sets its position, and later ones must match it exactly.
      auto [entry, inserted] =
          anchors.try_emplace({chart.drawing, chart.anchor_index}, AnchorEntry{chart.anchor, sheet.name, moved});
      if (inserted) continue;
      if (entry->second.anchor != chart.anchor) return unexpected(held_twice(chart.drawing, entry->second.sheet, sheet.name));
      // Charts that agree on the position now may have had different baselines, so one that moved
      // is enough to have the anchor written.
      entry->second.moved = entry->second.moved || moved;
    }
  }

  // Every chart part: one whose references kept their text still takes
  // fresh caches where the cells they read changed.
  for (const auto& [part, list] : holders) {
    // Holds the first holder's result, where none means the part needs no change.
    std::optional<std::string> first;
    for (size_t index = 0; index < list.size(); ++index) {
      Result<std::optional<std::string>, SpreadsheetParseError> bytes =
          rewrite_chart_part(source, part, list[index], cells);
      // A part only the caches would change is left as it was when it
      // cannot be read again; one whose references moved must be written.
      if (!bytes && !changed.contains(part)) {
        first.reset();
        break;
      }
      if (!bytes) return unexpected(std::move(bytes).error());
      if (index == 0) {
        first = std::move(*bytes);
      } else if (*bytes != first) {
        // With no formula changed, the holders can differ only in refreshed caches, so the source
        // part is kept instead of failing the save.
        if (!changed.contains(part)) {
          first.reset();
          break;
        }
        return unexpected(held_twice(part, list[0].sheet, list[index].sheet));
      }
    }
    if (first) CMX_TRY(put_plan_part(plan, part, std::move(*first)));
  }

  // Anchors in drawing order, each drawing's anchors by index.
  std::map<std::string_view, std::vector<std::pair<uint64_t, const AnchorEntry*>>> moved_by_drawing;
  for (const auto& [key, entry] : anchors) {
    // The pointers and name views refer into `anchors`, which is not modified from here on, so
    // they stay valid through the rewrites.
    if (entry.moved) moved_by_drawing[key.first].emplace_back(key.second, &entry);
  }
  for (const auto& [drawing, moved] : moved_by_drawing) {
    // Each rewrite starts from the source bytes, so all moves of a drawing must go in together;
    // one call per anchor would lose the earlier moves.
    CMX_ASSIGN_OR_RETURN(std::string bytes, rewrite_drawing_part(source, drawing, moved));
    CMX_TRY(put_plan_part(plan, drawing, std::move(bytes)));
  }
  return {};
}

}  // namespace cmx::writer
