// The session's cache of parsed charts per part, rendered sheet and generation, and the charts' regeneration rule.
#include "chart_layout/parsed_chart_cache.h"

#include <array>
#include <set>
#include <vector>

#include "base/number_text.h"
#include "base/siphash.h"
#include "base/unicode.h"
#include "charts/anchor_reread.h"
#include "charts/chart_cache.h"
#include "charts/chart_inventory.h"
#include "charts/chart_reader.h"
#include "charts/chart_refs.h"
#include "charts/chart_values.h"
#include "chart_layout/visible_points.h"
#include "opc/package_archive.h"
#include "xml/element_tree.h"
#include "xml/part_decoding.h"
#include "xml/span_rewrite.h"
#include "xml/start_tag.h"
#include "xml/tree_queries.h"

namespace cmx::chart_layout {
namespace {

// Whether the package says it was written as application version 12, whose
// charts leave out the blanks and hidden-cells settings when they mean gaps
// and hidden cells plotted; later writers leave them out for zero and visible
// cells only.
bool written_by_version_12(const session::WorkbookSession& session) {
  if (!session.source_package) return false;
  const std::optional<std::string_view> app = opc::find_package_part(session.source_package->parts, "docProps/app.xml");
  if (!app) return false;
  constexpr std::string_view kTag = "<AppVersion>";
  const size_t at = app->find(kTag);
  return at != std::string_view::npos && app->substr(at + kTag.size(), 3) == "12.";
}

}  // namespace

uint64_t chart_content_hash(std::string_view bytes) {
  std::string data(bytes);
  const uint64_t count = bytes.size();
  for (int i = 0; i < 8; ++i) data += static_cast<char>((count >> (8 * i)) & 0xff);
  return siphash13(0, 0, data);
}

std::string parsed_chart_key(std::string_view part, std::string_view sheet_name) {
  // Length-prefixed, so no pair of texts shares a key with another.
  return format_u64(part.size()) + ":" + std::string(part) + std::string(sheet_name);
}

std::shared_ptr<const charts::ChartModel> get_parsed_chart(session::WorkbookSession& session, std::string_view part,
                                                           std::string_view bytes, std::string_view sheet_name,
                                                           std::span<const model::ChartReference> refs) {
  const uint64_t hash = chart_content_hash(bytes);
  const uint64_t generation = session.generation;
  std::string key = parsed_chart_key(part, sheet_name);
  return session.chart_cache.with([&](session::ParsedChartCache& cache) -> std::shared_ptr<const charts::ChartModel> {
    const auto found = cache.find(key);
    if (found != cache.end() && found->second->generation == generation && found->second->content_hash == hash) {
      return found->second->chart;
    }
    // Drawn from the model's references and the live cells where they allow
    // it, else as authored.
    std::shared_ptr<const charts::ChartModel> chart;
    bool over_budget = false;
    if (const std::optional<std::string> live =
            regenerate_chart_part(bytes, session.model.sheets, session.model.styles, sheet_name, &over_budget, refs)) {
      chart = charts::read_chart_part(*live, session.model.styles.theme);
    }
    if (!chart) chart = charts::read_chart_part(bytes, session.model.styles.theme);
    if (!chart) return nullptr;
    charts::ChartModel shown = *chart;
    shown.over_point_budget = over_budget;
    const bool version_12 = written_by_version_12(session);
    if (!shown.display_blanks_as) shown.display_blanks_as = version_12 ? "gap" : "zero";
    if (!shown.plot_visible_only) shown.plot_visible_only = !version_12;
    drop_hidden_points(shown, session.model.sheets, sheet_name);
    keep_date_axis_bounds(shown);
    if (!(shown == *chart)) chart = std::make_shared<const charts::ChartModel>(std::move(shown));
    cache.insert_or_assign(std::move(key),
                           std::make_shared<const session::ParsedChart>(session::ParsedChart{chart, hash, generation}));
    return chart;
  });
}

}  // namespace cmx::chart_layout
