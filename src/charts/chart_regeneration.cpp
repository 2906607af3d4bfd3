// Chart parts rewritten to the model's references, with the caches of their cell references rebuilt from the current cells.
#include "charts/chart_regeneration.h"

#include <array>
#include <set>
#include <vector>

#include "base/unicode.h"
#include "charts/chart_cache.h"
#include "charts/chart_inventory.h"
#include "charts/chart_refs.h"
#include "charts/chart_values.h"
#include "xml/element_tree.h"
#include "xml/part_decoding.h"
#include "xml/span_rewrite.h"
#include "xml/start_tag.h"
#include "xml/tree_queries.h"

namespace cmx::charts {
namespace {

constexpr uint64_t kRegenerationElementBudget = 1000000;
constexpr size_t kMaxRegeneratedRefs = 256;
// A render draws from the cells as many points as a save writes back per
// cache, up to what a chart reads in all; a chart over that is not drawn,
// rather than drawn from caches an edit may have left behind.
constexpr uint64_t kRegeneratedPoints = MAX_CHART_POINTS;
constexpr uint64_t kRegeneratedCachePoints = kSaveCachePoints;

// Parts whose references the caches cannot follow faithfully.
bool skips_regeneration(std::string_view bytes) {
  static constexpr std::array<std::string_view, 4> kMarkers = {"pivotSource", "externalData", "sqref", "chartex"};
  if (!unicode::is_valid_utf8(bytes)) return false;
  for (std::string_view marker : kMarkers) {
    if (bytes.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// The edit that puts the cells' format code over an authored number cache's
// own, when they differ; none when the cache states no code of its own.
std::optional<xml::SpanEdit> cells_format_edit(const ChartCacheInfo& authored,
                                               const ChartCacheInfo& fresh) {
  if (authored.element != "numCache" || fresh.element != "numCache" || !authored.format_span ||
      !fresh.format_code || authored.format_code == fresh.format_code) {
    return std::nullopt;
  }
  const auto escaped = xml::escape_xml_value(*fresh.format_code);
  if (!escaped) return std::nullopt;
  return xml::SpanEdit{authored.format_span->start, authored.format_span->end, xml::RawMarkup{*escaped}};
}

// The cache a number reference of this kind takes over the cells `formula`
// names: categories typed as text read as texts, and numbers are labelled as
// their first cell shows them, as a linked format asks.
ChartCacheInfo cache_for_cells(const ChartCacheInfo& authored, std::string_view formula, model::ChartReferenceKind kind,
                               std::span<const model::SheetModel> sheets, const model::StyleSheet& styles,
                               std::string_view sheet_name) {
  ChartCacheInfo info = authored;
  if (info.element != "numCache") return info;
  const std::optional<FreshCache> fresh = fresh_cache_for(formula, "numRef", kind, sheets, styles, sheet_name);
  if (fresh && fresh->element == "strCache") {
    info.element = "strCache";
    info.format_code.reset();
  } else if (fresh && fresh->format_code) {
    info.format_code = fresh->format_code;
  }
  return info;
}

// A reference an edit rewrote: its new text, and a cache of exactly the
// cells it names now, none of the authored points kept (they belong to other
// cells). False when it cannot be carried.
bool carry_rewritten_reference(const ChartFormulaRef& ref, const std::string& formula,
                               std::span<const model::SheetModel> sheets, const model::StyleSheet& styles,
                               std::string_view sheet_name, ChartCachePointBudget& budget,
                               std::vector<xml::SpanEdit>& edits) {
  if (!ref.formula_span) return false;
  edits.push_back(xml::SpanEdit{ref.formula_span->start, ref.formula_span->end, xml::EscapedText{formula}});
  std::optional<ChartCacheInfo> info;
  uint64_t at = 0;
  uint64_t end = 0;
  std::string open;
  std::string close;
  if (ref.cache) {
    if (!ref.cache->span) return false;
    info = cache_for_cells(*ref.cache, formula, ref.kind, sheets, styles, sheet_name);
    at = ref.cache->span->start;
    end = ref.cache->span->end;
  } else if (ref.missing_cache) {
    const MissingCache& missing = *ref.missing_cache;
    const std::optional<FreshCache> fresh =
        fresh_cache_for(formula, missing.reference, ref.kind, sheets, styles, sheet_name);
    if (!fresh) return true;
    info.emplace();
    info->element = fresh->element;
    info->prefix = missing.prefix;
    info->format_code = fresh->format_code;
    at = end = missing.insert_at;
    const std::string tag = missing.prefix + fresh->element;
    open = "<" + tag + ">";
    close = "</" + tag + ">";
  } else {
    return true;
  }
  budget.keep_authored = false;
  auto content = regenerate_chart_cache(*info, formula, sheets, sheet_name, budget);
  budget.keep_authored = true;
  if (!content) return false;
  edits.push_back(xml::SpanEdit{at, end, xml::RawMarkup{open + *content + close}});
  return true;
}

}  // namespace

std::optional<std::string> regenerate_chart_part(std::string_view bytes, std::span<const model::SheetModel> sheets,
                                                 const model::StyleSheet& styles, std::string_view sheet_name,
                                                 bool* over_budget, std::span<const model::ChartReference> refs) {
  if (skips_regeneration(bytes)) return std::nullopt;
  const auto decoded = xml::decode_part(bytes);
  if (!decoded) return std::nullopt;
  const auto tree = xml::parse_xml_tree(decoded->text, kRegenerationElementBudget);
  if (!tree) return std::nullopt;
  if (!xml::element_is(tree->root, xml::kChartNs, "chartSpace") || chart_has_unmodelled_content(tree->root)) {
    return std::nullopt;
  }
  const auto found_refs = find_chart_formula_refs(tree->root);
  if (!found_refs || found_refs->size() > kMaxRegeneratedRefs) return std::nullopt;
  if (!refs.empty() && refs.size() != found_refs->size()) return std::nullopt;
  ChartCachePointBudget budget{kRegeneratedCachePoints, kRegeneratedPoints, true, true};
  std::vector<std::pair<std::optional<uint64_t>, xml::SpanEdit>> found;
  std::set<uint64_t> barred;  // series that keep an authored cache keep all of them
  std::vector<xml::SpanEdit> formats;  // cells' formats over kept caches
  std::vector<xml::SpanEdit> moved;  // references an edit rewrote, with their caches
  for (size_t ref_idx = 0; ref_idx < found_refs->size(); ++ref_idx) {
    const ChartFormulaRef& ref = (*found_refs)[ref_idx];
    if (!refs.empty() && refs[ref_idx].formula != ref.formula) {
      if (!carry_rewritten_reference(ref, refs[ref_idx].formula, sheets, styles, sheet_name, budget, moved)) {
        if (budget.exceeded && over_budget != nullptr) *over_budget = true;
        return std::nullopt;
      }
      continue;
    }
    if (ref.cache) {
      const ChartCacheInfo info = cache_for_cells(*ref.cache, ref.formula, ref.kind, sheets, styles, sheet_name);
      auto content = regenerate_chart_cache(info, ref.formula, sheets, sheet_name, budget);
      if (content && ref.cache->span) {
        found.emplace_back(ref.series_index, xml::SpanEdit{ref.cache->span->start, ref.cache->span->end,
                                                           xml::RawMarkup{std::move(*content)}});
      } else {
        if (ref.series_index) barred.insert(*ref.series_index);
        // Authored values kept (a gap among them, say) still read under
        // their cells' format, as regenerated ones would.
        if (std::optional<xml::SpanEdit> format = cells_format_edit(*ref.cache, info)) {
          formats.push_back(std::move(*format));
        }
      }
      continue;
    }
    // Writers that leave caches out (libraries, mostly) still get a chart
    // drawn from the cells, as if the caches had been written.
    if (!ref.missing_cache) continue;
    const MissingCache& missing = *ref.missing_cache;
    const std::optional<FreshCache> fresh =
        fresh_cache_for(ref.formula, missing.reference, ref.kind, sheets, styles, sheet_name);
    if (!fresh) continue;
    ChartCacheInfo info;
    info.element = fresh->element;
    info.prefix = missing.prefix;
    info.format_code = fresh->format_code;
    auto content = regenerate_chart_cache(info, ref.formula, sheets, sheet_name, budget);
    if (!content) continue;
    const std::string tag = missing.prefix + fresh->element;
    found.emplace_back(ref.series_index, xml::SpanEdit{missing.insert_at, missing.insert_at,
                                                       xml::RawMarkup{"<" + tag + ">" + *content + "</" + tag + ">"}});
  }
  if (budget.exceeded && over_budget != nullptr) *over_budget = true;
  std::vector<xml::SpanEdit> edits = std::move(formats);
  for (xml::SpanEdit& edit : moved) edits.push_back(std::move(edit));
  for (auto& [series, edit] : found) {
    if (!series || !barred.contains(*series)) edits.push_back(std::move(edit));
  }
  if (edits.empty()) return std::nullopt;
  sort_span_edits(edits);
  auto live = xml::apply_span_rewrites(*decoded, edits);
  if (!live) return std::nullopt;
  return std::move(*live);
}

}  // namespace cmx::charts
