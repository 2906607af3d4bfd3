// A chart's description in Markdown: the items under its object line.
#include <algorithm>
#include <array>
#include <utility>

#include "export/markdown.h"

namespace cmx::exports {

namespace {

// Kinds missing from the table keep their own spelling, escaped, with " chart" added. Every result
// therefore ends in " chart", the suffix that plot_kind_words cuts off.
std::string flat_kind_words(std::string_view kind) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kWords = {{
      {"column", "column chart"},   {"bar", "bar chart"},         {"line", "line chart"},
      {"pie", "pie chart"},         {"ofPie", "pie-of-pie chart"}, {"doughnut", "doughnut chart"},
      {"area", "area chart"},       {"scatter", "scatter chart"}, {"bubble", "bubble chart"},
      {"radar", "radar chart"},     {"stock", "stock chart"},     {"surface", "surface chart"},
  }};
  for (const auto& [word, words] : kWords) {
    if (word == kind) return std::string(words);
  }
  return escape_markdown_text(kind) + " chart";
}

// "column3D" reads "3-D column chart".
std::string kind_words(std::string_view kind) {
  // The size check keeps a bare "3D" whole, since stripping it would leave an empty kind.
  if (kind.size() > 2 && kind.ends_with("3D")) return "3-D " + flat_kind_words(kind.substr(0, kind.size() - 2));
  return flat_kind_words(kind);
}

std::string plot_words(const json::XlsxExportChartPlot& plot) {
  std::string grouping;
  // Other groupings add no word. "percentStacked" with kind "bar3D" reads "100% stacked 3-D bar
  // chart".
  if (plot.grouping == "stacked") grouping = "stacked ";
  else if (plot.grouping == "percentStacked") grouping = "100% stacked ";
  else if (plot.grouping == "clustered") grouping = "clustered ";
  return grouping + kind_words(plot.kind);
}

// "line" of "line chart": a combined chart names its plots so.
std::string plot_kind_words(const json::XlsxExportChartPlot& plot) {
  std::string words = plot_words(plot);
  // Six is the length of " chart", so "clustered column chart" becomes "clustered column".
  if (words.ends_with(" chart")) words.resize(words.size() - 6);
  return plot.secondary_axis ? words + " on the secondary axis" : words;
}

// A reference as code, which needs no escaping, unless it holds what code
// cannot carry.
std::string reference_text(std::string_view text) {
  bool plain = true;
  // A backtick would close the code span early and a line break would split the list item, so
  // either one sends the text to ordinary escaping.
  for (size_t i = 0; i < text.size() && plain; ++i) plain = text[i] != '`' && control_character_length(text, i) == 0;
  return plain ? "`" + std::string(text) + "`" : escape_markdown_text(text);
}

std::string side_words(const std::optional<std::string>& position) {
  // An absent position equals no string, so it fails this test and yields nothing below.
  if (position == "depth") return " running into the depth";
  return position ? " at the " + escape_markdown_text(*position) : std::string();
}

std::string titled(const std::optional<std::string>& title) {
  return title ? " titled " + escape_markdown_text(*title) : std::string(", untitled");
}

}  // namespace

// Builds the lines in a fixed order: kind and title, series, axes, references outside the scope,
// then whether a render draws the chart. It returns the text without touching a writer, so
// applying the byte limit is left to the caller. Without a chart kind the first line is left out,
// and the chart title with it.
std::string chart_description_lines(const json::XlsxExportObject& object) {
  if (!object.chart) return {};
  const json::XlsxExportChart& chart = *object.chart;
  std::string out;
  if (chart.kind) {
    std::string kind;
    if (chart.plots.size() == 1) {
      kind = plot_words(chart.plots.front());
    } else if (chart.plots.empty()) {
      kind = kind_words(*chart.kind);
    } else {
      kind = "combo chart (";
      for (size_t p = 0; p < chart.plots.size(); ++p) {
        // Three plots join as "a, b and c": the second gets a comma, the last " and ".
        if (p > 0) kind += p + 1 == chart.plots.size() ? " and " : ", ";
        kind += plot_kind_words(chart.plots[p]);
      }
      kind += ")";
    }
    out += "  - " + kind + titled(object.chart_title) + "\n";
  }
  // Runs on across the plots, so unnamed series get distinct numbers: after two series in the
  // first plot, an unnamed one opening the second reads "series 3".
  size_t listed = 0;
  for (const json::XlsxExportChartPlot& plot : chart.plots) {
    for (const json::XlsxExportChartSeries& series : plot.series) {
      ++listed;
      std::string line = "  - series " + (series.name ? escape_markdown_text(*series.name) : std::to_string(listed));
      if (chart.plots.size() > 1) line += " (" + plot_kind_words(plot) + ")";
      std::string parts;
      auto part = [&](std::string_view label, const std::optional<std::string>& ref) {
        if (!ref) return;
        parts += (parts.empty() ? ": " : ", ") + std::string(label) + " " + reference_text(*ref);
      };
      part("categories", series.categories);
      part("x values", series.x_values);
      part("values", series.values);
      part("sizes", series.sizes);
      out += line + parts + "\n";
    }
  }
  // A count of 12 with 10 listed gives "2 more series not listed". The comparison also keeps the
  // subtraction from going below zero.
  if (chart.series_count > listed) {
    out += "  - " + std::to_string(chart.series_count - listed) + " more series not listed\n";
  }
  if (!chart.axes.empty()) {
    std::string line = "  - axes: ";
    for (size_t a = 0; a < chart.axes.size(); ++a) {
      if (a > 0) line += "; ";
      // A deleted axis loses its position to the note but still gets its title words.
      line += escape_markdown_text(chart.axes[a].kind) +
              (chart.axes[a].deleted ? std::string(" (deleted, not shown)") : side_words(chart.axes[a].position)) +
              titled(chart.axes[a].title);
    }
    out += line + "\n";
  }
  std::string wholly;
  std::string partly;
  for (const std::string& ref : chart.outside_scope) {
    // The loop runs over outside_scope, and partly_in_scope only sorts its entries, so a reference
    // found in the latter alone is not reported.
    const bool part = std::find(chart.partly_in_scope.begin(), chart.partly_in_scope.end(), ref) !=
                      chart.partly_in_scope.end();
    std::string& refs = part ? partly : wholly;
    refs += (refs.empty() ? "" : ", ") + reference_text(ref);
  }
  if (!wholly.empty()) {
    out += "  - plots cells outside the export's scope: " + wholly + "; their values are not in this export\n";
  }
  if (!partly.empty()) {
    out += "  - plots cells partly outside the export's scope: " + partly +
           "; only the cells inside the scope have their values in this export\n";
  }
  out += chart.drawn ? "  - a render draws it\n"
                     : "  - a render shows a placeholder" +
                           (chart.not_drawn ? ": " + escape_markdown_text(*chart.not_drawn) : std::string()) + "\n";
  return out;
}

}  // namespace cmx::exports
