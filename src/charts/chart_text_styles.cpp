// Reading chart text and line styles, and the text of titles, axis titles and single data labels.
#include "charts/chart_text_styles.h"

#include <cmath>

#include "charts/chart_values.h"
#include "model/number_format.h"
#include "xml/xstring_escapes.h"

namespace cmx::charts {
namespace {

// A spelling other than these four, such as "TRUE" or "on", counts as absent rather than false, so
// merge_text_styles can still take the fallback's flag.
std::optional<bool> flag_attribute(const XmlElement& element, std::string_view name) {
  const std::optional<std::string_view> value = plain_attribute(element, name);
  if (value == "1" || value == "true") return true;
  if (value == "0" || value == "false") return false;
  return std::nullopt;
}

// Appends the text of every `t` below the node, in document order.
void collect_runs(const XmlElement& node, size_t level, size_t& runs, std::string& out) {
  // The caller starts at level 1, so a `t` is found at most 64 levels below the start node and
  // deeper text is skipped.
  if (level > MAX_CHART_SEARCH_DEPTH) return;
  for (const XmlNode& child_node : node.children) {
    const XmlElement* child = child_node.element();
    if (child == nullptr) continue;
    if (chart_local_name(*child) == "t") {
      // The run count is shared by reference over the whole recursion. Once it is spent, this
      // return and the check after the recursive call unwind every level, so no later sibling adds
      // text.
      if (runs >= MAX_TITLE_RUNS) return;
      ++runs;
      out += element_text(*child);
      // The text below a `t` has just been taken whole; descending into it as well could add
      // nested text twice.
      continue;
    }
    collect_runs(*child, level + 1, runs, out);
    if (runs >= MAX_TITLE_RUNS) return;
  }
}

}  // namespace

ChartTextStyle read_run_properties(const XmlElement& properties, const Theme& theme) {
  ChartTextStyle style;
  // Sizes are in hundredths of a point: "1400" gives 14. Zero and negative sizes leave the field
  // unset.
  if (std::optional<double> size = parse_chart_number(plain_attribute(properties, "sz")); size && *size > 0) {
    style.size_pt = *size / 100;
  }
  // Spacing may be negative, so the limit is on the magnitude: "-150" gives -1.5 points, and
  // exactly 400000 still passes.
  if (std::optional<double> spacing = parse_chart_number(plain_attribute(properties, "spc"));
      spacing && std::fabs(*spacing) <= MAX_LETTER_SPACING) {
    style.spacing_pt = *spacing / 100;
  }
  if (const XmlElement* latin = first_below(&properties, "latin")) {
    if (const auto typeface = plain_attribute(*latin, "typeface")) {
      const std::string_view trimmed = model::trim_unicode_white_space(*typeface);
      if (!trimmed.empty()) style.typeface = std::string(trimmed);
    }
  }
  if (const XmlElement* fill = first_below(&properties, "solidFill")) style.color = resolve_scheme_color(*fill, theme);
  style.bold = flag_attribute(properties, "b");
  style.italic = flag_attribute(properties, "i");
  return style;
}

std::optional<ChartTextStyle> read_text_style(const XmlElement* node, const Theme& theme) {
  if (node == nullptr) return std::nullopt;
  // The choice goes by presence, not content: a `defRPr` that sets nothing gives an absent style,
  // and `rPr` is not tried.
  const XmlElement* properties = first_below(node, "defRPr");
  if (properties == nullptr) properties = first_below(node, "rPr");
  if (properties == nullptr) return std::nullopt;
  ChartTextStyle style = read_run_properties(*properties, theme);
  if (style.empty()) return std::nullopt;
  return style;
}

// A field counts as present even when it holds false: a primary with bold false over a fallback
// with bold true gives false.
ChartTextStyle merge_text_styles(const ChartTextStyle& primary, const ChartTextStyle& fallback) {
  ChartTextStyle merged;
  merged.size_pt = primary.size_pt ? primary.size_pt : fallback.size_pt;
  merged.spacing_pt = primary.spacing_pt ? primary.spacing_pt : fallback.spacing_pt;
  merged.typeface = primary.typeface ? primary.typeface : fallback.typeface;
  merged.color = primary.color ? primary.color : fallback.color;
  merged.bold = primary.bold ? primary.bold : fallback.bold;
  merged.italic = primary.italic ? primary.italic : fallback.italic;
  return merged;
}

// Only direct children are looked at, so a line nested deeper is not taken. Unlike
// read_text_style, an `ln` that sets nothing still gives a style, with all fields at their
// defaults.
std::optional<ChartLineStyle> read_line_style(const XmlElement* shape_properties, const Theme& theme) {
  const XmlElement* line = first_child(shape_properties, "ln");
  if (line == nullptr) return std::nullopt;
  ChartLineStyle style;
  style.no_line = first_child(line->children, "noFill") != nullptr;
  if (const XmlElement* fill = first_child(line->children, "solidFill")) style.color = resolve_scheme_color(*fill, theme);
  style.width_emu = parse_chart_number(plain_attribute(*line, "w"));
  return style;
}

std::optional<std::string> read_title_text(const XmlElement* node) {
  if (node == nullptr) return std::nullopt;
  if (const XmlElement* rich = first_below(node, "rich")) {
    std::string runs_text;
    size_t runs = 0;
    collect_runs(*rich, 1, runs, runs_text);
    // Unescaping comes after the runs are joined and before trimming, so white space an escape
    // produces at either end is trimmed too. A blank rich text falls through to the cached value.
    if (auto text = trimmed_chart_text(xml::unescape_xstring(runs_text))) return text;
  }
  if (const XmlElement* value = first_below(node, "v")) {
    return trimmed_chart_text(xml::unescape_xstring(element_text(*value)));
  }
  return std::nullopt;
}

std::optional<ChartTextStyle> read_title_style(const XmlElement& title, const Theme& theme) {
  const XmlElement* rich = first_below(&title, "rich");
  std::optional<ChartTextStyle> fallback = read_text_style(first_child(title.children, "txPr"), theme);
  if (!fallback && rich != nullptr) fallback = read_text_style(rich, theme);
  // first_below accepts a null node, so a title without rich text ends here with the fallback
  // alone.
  const XmlElement* run = first_below(rich, "rPr");
  if (run == nullptr) return fallback;
  const ChartTextStyle run_style = read_run_properties(*run, theme);
  if (run_style.empty()) return fallback;
  if (!fallback) return run_style;
  return merge_text_styles(run_style, *fallback);
}

}  // namespace cmx::charts
