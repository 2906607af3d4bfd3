// What an exported chart shows, in words: its kind, title, series and their cells, axes, and whether a render draws it.
#include <algorithm>
#include <map>
#include <optional>

#include "base/unicode.h"
#include "chart_layout/axes.h"
#include "chart_layout/layout.h"
#include "chart_layout/render_model.h"
#include "charts/chart_gate.h"
#include "charts/chart_reader.h"
#include "charts/chart_regeneration.h"
#include "charts/chart_refs.h"
#include "export/walk.h"
#include "opc/package_archive.h"

namespace cmx::exports {

namespace {

using json::XlsxExportChart;

// A reader needs the gist of a chart, not every series of a chart with
// hundreds: the count says how many were left out.
constexpr size_t kMaxDescribedSeries = 64;
constexpr size_t kMaxDescribedAxes = 16;
// Characters of one text of a description; a longer one ends in "…".
constexpr size_t kMaxDescriptionText = 255;

std::optional<std::string> described_text(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  if (unicode::count_scalars(*text) <= kMaxDescriptionText) return *text;
  std::string out;
  size_t pos = 0;
  for (size_t n = 0; n < kMaxDescriptionText && pos < text->size(); ++n) {
    unicode::append_utf8(out, unicode::decode_utf8(*text, pos));
  }
  return out + "\u2026";
}

XlsxExportChart not_drawn(std::string why) {
  XlsxExportChart chart;
  chart.not_drawn = std::move(why);
  return chart;
}

bool plots_x_values(std::string_view family) { return family == "scatter" || family == "bubble"; }

// A plot's kind as the export names it: a three-dimensional plot is its flat
// family with "3D" after it ("column3D", "pie3D", "surface3D"), so that a
// reader is not told it is the flat chart a render would draw.
std::string exported_kind(std::string family, bool three_dimensional) {
  return three_dimensional ? family + "3D" : family;
}

// Where a three-dimensional chart's axes stand, which the file's axPos does
// not say (writers put every axis at the left): the category axis along the
// front edge, the value axis upright (both turned for horizontal bars), and
// the series axis running back into the depth.
std::optional<std::string> three_dimensional_axis_side(std::string_view family, std::string_view axis_kind) {
  if (axis_kind == "series") return "depth";
  const bool across = family == "bar";
  if (axis_kind == "value") return across ? "bottom" : "left";
  if (axis_kind == "category" || axis_kind == "date") return across ? "left" : "bottom";
  return std::nullopt;
}

// Edits move a chart's references in the model before a save writes them
// into its part: the part's reference texts, each as the model now has it.
// A part read from the model's references maps nothing; one read as authored
// (a pivot chart, say) still lists where its references point now.
std::map<std::string, std::string> moved_references(const xml::XmlElement& root, const model::SheetChart& chart) {
  std::map<std::string, std::string> moved;
  Result<std::vector<charts::ChartFormulaRef>, xml::SpreadsheetParseError> found =
      charts::find_chart_formula_refs(root);
  if (!found || found->size() != chart.refs.size()) return moved;
  for (size_t i = 0; i < found->size(); ++i) {
    if ((*found)[i].formula != chart.refs[i].formula) moved.emplace((*found)[i].formula, chart.refs[i].formula);
  }
  return moved;
}

XlsxExportChart describe(const charts::ChartModel& model, const std::map<std::string, std::string>& moved,
                         model::DateSystem date_system) {
  auto current = [&](const std::optional<std::string>& ref) -> std::optional<std::string> {
    if (!ref) return std::nullopt;
    const auto found = moved.find(*ref);
    return described_text(found == moved.end() ? *ref : found->second);
  };
  XlsxExportChart chart;
  const std::string first_family =
      model.plots.empty() ? model.primary_kind : charts::plot_family(model, model.plots.front());
  if (model.plots.size() > 1) {
    chart.kind = "combo";
  } else {
    chart.kind = exported_kind(first_family, model.three_dimensional);
  }
  size_t listed = 0;
  uint64_t count = 0;
  const std::vector<std::string>* primary_ids = nullptr;
  for (const charts::ChartPlot& plot : model.plots) {
    json::XlsxExportChartPlot out;
    const std::string family = charts::plot_family(model, plot);
    out.kind = exported_kind(family, model.three_dimensional);
    out.grouping = plot.grouping;
    if (!plot.axis_ids.empty()) {
      if (primary_ids == nullptr) primary_ids = &plot.axis_ids;
      out.secondary_axis = plot.axis_ids != *primary_ids;
    }
    const bool x_values = plots_x_values(family);
    for (const charts::ChartSeries& series : plot.series) {
      ++count;
      if (listed == kMaxDescribedSeries) continue;
      ++listed;
      json::XlsxExportChartSeries s;
      s.name = described_text(series.name);
      (x_values ? s.x_values : s.categories) = current(series.category_ref);
      s.values = current(series.values_ref);
      if (family == "bubble") s.sizes = current(series.bubble_size_ref);
      out.series.push_back(std::move(s));
    }
    chart.plots.push_back(std::move(out));
  }
  chart.series_count = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
  if (model.all_axes) {
    // Where each axis is drawn, as a render lays it out: a file's axPos may say
    // otherwise (writers put every axis at the left). Kinds the layout does
    // not place beside a plot keep axPos. Laid out for the first axis shown:
    // a chart whose listed axes are all deleted needs no layout.
    std::optional<chart_layout::ChartRenderModel> render;
    const chart_layout::TextStyle body;
    std::vector<chart_layout::PlotView> views;
    for (const charts::ChartAxis& axis : *model.all_axes) {
      if (chart.axes.size() == kMaxDescribedAxes) break;
      std::optional<std::string> side;
      if (!axis.deleted && model.three_dimensional) {
        side = three_dimensional_axis_side(first_family, axis.kind);
      } else if (!axis.deleted) {
        if (!render) {
          render = chart_layout::build_render_model(model, date_system);
          views = chart_layout::plot_views(*render, body);
        }
        const std::optional<std::string_view> drawn = chart_layout::drawn_axis_side(views, axis);
        side = drawn ? std::optional<std::string>(*drawn) : axis.position;
      }
      chart.axes.push_back(
          json::XlsxExportChartAxis{axis.kind, std::move(side), described_text(axis.title), axis.deleted});
    }
  }
  const std::optional<charts::ChartRefusalReason> refusal = charts::chart_refusal_reason(model);
  chart.drawn = !refusal;
  if (refusal) chart.not_drawn = refusal->unknown_family ? refusal->text + " charts are not drawn" : refusal->text;
  return chart;
}

// The references of the chart's series to cells the scope leaves out: on a
// sheet it does not name, or past the range it names (`outside_scope`), and
// of those the ones whose cells the range holds in part (`partly_in_scope`).
// A reader asking for the chart's highest value would otherwise answer from
// the cells it has, or give up on cells it has.
void note_references_outside_scope(const ExportContext& context, uint32_t sheet_index, XlsxExportChart& chart) {
  std::vector<std::string>& outside = chart.outside_scope;
  if (!context.scope) return;
  const std::vector<model::SheetModel>& sheets = context.source->model->sheets;
  auto check = [&](const std::optional<std::string>& ref) {
    if (!ref || std::find(outside.begin(), outside.end(), *ref) != outside.end()) return;
    const std::optional<charts::ChartSheetArea> split = charts::split_chart_reference(*ref);
    if (!split) return;
    const std::optional<uint32_t> on =
        split->sheet ? model::find_sheet_index_ci(sheets, *split->sheet) : std::optional<uint32_t>(sheet_index);
    const std::optional<model::CellRange> cells = charts::parse_chart_area_or_lines(split->area);
    if (!on || !cells) return;
    const auto scoped = context.scope->find(*on);
    if (scoped == context.scope->end()) {
      outside.push_back(*ref);
      return;
    }
    if (!scoped->second) return;
    const model::CellRange& held = *scoped->second;
    const bool inside = held.start.row <= cells->start.row && held.start.col <= cells->start.col &&
                        cells->end.row <= held.end.row && cells->end.col <= held.end.col;
    if (inside) return;
    outside.push_back(*ref);
    const bool meets = held.start.row <= cells->end.row && cells->start.row <= held.end.row &&
                       held.start.col <= cells->end.col && cells->start.col <= held.end.col;
    if (meets) chart.partly_in_scope.push_back(*ref);
  };
  for (const json::XlsxExportChartPlot& plot : chart.plots) {
    for (const json::XlsxExportChartSeries& series : plot.series) {
      check(series.categories);
      check(series.x_values);
      check(series.values);
    }
  }
}

}  // namespace

Step describe_chart(ExportContext& context, const json::XlsxAnchor& sheet_anchor, std::string_view sheet_name,
                    const model::SheetChart& chart, json::XlsxExportObject& object) {
  const reader::SourcePackage* package = context.source->package;
  const std::optional<std::string_view> bytes =
      package ? opc::find_package_part(package->parts, chart.part) : std::nullopt;
  if (!bytes) {
    object.chart = not_drawn("its chart part is missing");
    return std::nullopt;
  }
  const std::string skipped = "The chart part " + chart.part +
                              " exceeds what the export may read; the chart is listed without its description.";
  if (bytes->size() > context.parse_budget.bytes_remaining) {
    return push_export_warning(context, json::XlsxDiagnosticCode::UnreadableObject, sheet_anchor, skipped);
  }
  // Read as a render reads it: from the model's references and the current
  // cells where they allow, else as authored; the text read is charged to the
  // parse budget.
  const model::WorkbookModel& workbook = *context.source->model;
  bool over_budget = false;
  const std::optional<std::string> live =
      charts::regenerate_chart_part(*bytes, workbook.sheets, workbook.styles, sheet_name, &over_budget, chart.refs);
  Result<charts::ChartModel, charts::ChartRefusal> model = unexpected(charts::ChartRefusal::Unreadable);
  xml::BudgetedParse parsed;
  for (const std::string_view text : {live ? std::string_view(*live) : std::string_view(), *bytes}) {
    if (text.empty() || model) continue;
    parsed = xml::parse_part_within_budget(context.parse_budget, text);
    if (parsed.outcome == xml::BudgetOutcome::Skipped) {
      return push_export_warning(context, json::XlsxDiagnosticCode::UnreadableObject, sheet_anchor, skipped);
    }
    if (parsed.outcome == xml::BudgetOutcome::Parsed && parsed.root) {
      model = charts::read_chart_model_from_tree(*parsed.root, workbook.styles.theme);
    }
  }
  if (!model) {
    object.chart = not_drawn("its chart part cannot be read");
    return std::nullopt;
  }
  model->over_point_budget = over_budget;
  object.chart_title = described_text(model->title);
  object.chart = describe(*model, moved_references(*parsed.root, chart), workbook.date_system);
  if (const auto* sheet = std::get_if<json::XlsxAnchorSheet>(&sheet_anchor)) {
    note_references_outside_scope(context, sheet->sheet.index, *object.chart);
  }
  return std::nullopt;
}

}  // namespace cmx::exports
