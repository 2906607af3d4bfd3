// Reading data labels of plots, series and single points: what they show and how they look.
#include "charts/chart_labels.h"

#include <algorithm>

#include "xml/xstring_escapes.h"

namespace cmx::charts {
namespace {

// Gives segments only when the rich text holds a field; plain text is left to the label's `text`.
// A run "Total: " followed by a field of type "VALUE" gives {false, "Total: "} and {true,
// "VALUE"}.
std::optional<std::vector<DataLabelSegment>> read_segments(const XmlElement* tx) {
  const XmlElement* rich = tx == nullptr ? nullptr : first_below(tx, "rich");
  if (rich == nullptr) return std::nullopt;
  std::vector<DataLabelSegment> segments;
  bool has_field = false;
  for (const XmlNode& paragraph_node : rich->children) {
    const XmlElement* paragraph = paragraph_node.element();
    if (paragraph == nullptr || chart_local_name(*paragraph) != "p") continue;
    // The break goes in front of a paragraph once anything has been collected. Empty paragraphs at
    // the start add nothing, but one between "A" and "B" leaves two breaks between them.
    if (!segments.empty()) segments.push_back({false, "\n"});
    for (const XmlNode& part_node : paragraph->children) {
      const XmlElement* part = part_node.element();
      if (part == nullptr) continue;
      const std::string_view local = chart_local_name(*part);
      if (local == "r") {
        segments.push_back({false, xml::unescape_xstring(element_text(*part))});
      } else if (local == "fld") {
        // A field keeps its type, not the text stored inside it; a missing type becomes an empty
        // text.
        segments.push_back({true, std::string(plain_attribute(*part, "type").value_or(""))});
        has_field = true;
      }
    }
  }
  if (!has_field) return std::nullopt;
  return segments;
}

}  // namespace

// Compares field by field, so a field added to ChartDataLabels has to be added here too, or labels
// that differ only in it compare equal.
bool operator==(const ChartDataLabels& a, const ChartDataLabels& b) {
  return a.text_style == b.text_style && a.separator == b.separator && a.position == b.position &&
         a.number_format == b.number_format && a.labels == b.labels && a.deleted == b.deleted &&
         a.show_value == b.show_value && a.show_category_name == b.show_category_name &&
         a.show_series_name == b.show_series_name && a.show_percent == b.show_percent &&
         a.show_legend_key == b.show_legend_key && a.show_bubble_size == b.show_bubble_size &&
         a.show_leader_lines == b.show_leader_lines;
}

// Takes a list of children, not an element, because a single label and the group around it hold
// the same settings; read_data_label and read_data_labels both call it.
ChartDataLabels read_data_label_settings(std::span<const XmlNode> children, const Theme& theme) {
  ChartDataLabels out;
  out.text_style = read_text_style(first_child(children, "txPr"), theme);
  if (const XmlElement* separator = first_child(children, "separator")) {
    std::string text = element_text(*separator);
    // An empty separator is treated as an absent one.
    if (!text.empty()) out.separator = std::move(text);
  }
  out.position = child_text_value(children, "dLblPos");
  if (const XmlElement* format = first_child(children, "numFmt")) {
    // A format linked to the source gives way to the data's own, as an
    // absent one does.
    const std::optional<std::string_view> linked = plain_attribute(*format, "sourceLinked");
    // An absent attribute is unequal to both texts, so a format that does not say whether it is
    // linked keeps its code.
    if (linked != "1" && linked != "true") {
      if (const auto code = plain_attribute(*format, "formatCode")) out.number_format = std::string(*code);
    }
  }
  out.deleted = read_bool_child(children, "delete");
  out.show_value = read_bool_child(children, "showVal");
  out.show_category_name = read_bool_child(children, "showCatName");
  out.show_series_name = read_bool_child(children, "showSerName");
  out.show_percent = read_bool_child(children, "showPercent");
  out.show_legend_key = read_bool_child(children, "showLegendKey");
  out.show_bubble_size = read_bool_child(children, "showBubbleSize");
  out.show_leader_lines = read_bool_child(children, "showLeaderLines");
  return out;
}

std::optional<ChartDataLabel> read_data_label(const XmlElement& label, const Theme& theme) {
  ChartDataLabel out;
  // A label without an `idx` is kept with no index, but one whose index cannot be read is dropped
  // whole.
  if (const XmlElement* idx = first_child(label.children, "idx")) {
    out.idx = parse_chart_index(element_value(*idx));
    if (!out.idx) return std::nullopt;
  }
  const XmlElement* tx = first_child(label.children, "tx");
  // The same element is read twice: here as one text, below as segments that tell fields from
  // fixed text.
  out.text = read_title_text(tx);
  out.segments = read_segments(tx);
  out.settings = read_data_label_settings(label.children, theme);
  return out;
}

// Without the element the result is absent. With it the group's settings are read even when the
// point budget is used up; only the single labels are then left out.
std::optional<ChartDataLabels> read_data_labels(const XmlElement* labels, ChartBudgets& budgets,
                                                const Theme& theme) {
  if (labels == nullptr) return std::nullopt;
  std::vector<ChartDataLabel> kept;
  if (!labels->children.empty() && budgets.points > 0) {
    // With 3 points left and five `dLbl` children, three are read and three are charged. The limit
    // cannot exceed the points left, so neither can the charge below.
    const uint64_t limit = std::min(budgets.points, MAX_LABELS_READ);
    uint64_t read = 0;
    for (const XmlNode& node : labels->children) {
      if (read >= limit) break;
      const XmlElement* child = node.element();
      if (child == nullptr || chart_local_name(*child) != "dLbl") continue;
      // Counted before the label is read, so one dropped for its index or for the MAX_LABELS_KEPT
      // cap still uses a point.
      ++read;
      std::optional<ChartDataLabel> label = read_data_label(*child, theme);
      if (label && kept.size() < MAX_LABELS_KEPT) kept.push_back(std::move(*label));
    }
    budgets.charge_points(read);
  }
  ChartDataLabels out = read_data_label_settings(labels->children, theme);
  // With no label kept the list stays absent, not empty; operator== tells the two apart.
  if (!kept.empty()) out.labels = std::move(kept);
  return out;
}

}  // namespace cmx::charts
