// Moving chart frames in a drawing part: changed anchor marker numbers become span edits of the part.
#include "charts/anchor_reread.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/number_text.h"
#include "charts/drawing.h"
#include "xml/tree_queries.h"

namespace cmx::charts {

// Compares the four numbers of an anchor marker with a model cell and turns the differences into
// span edits. Edits are first gathered in a local list and reach the caller's vector only after
// every check has passed, so an error leaves that vector untouched. Calls for several markers can
// share one vector, which sort_span_edits then puts in order.
Result<void, SpreadsheetParseError> reread_chart_anchors(const xml::XmlElement* marker, const model::AnchorCell& cell,
                                                         std::vector<xml::SpanEdit>& edits) {
  if (marker == nullptr) return {};
  struct Field {
    std::string_view name;
    int64_t value;
  };
  // This order is also the order in which a rebuild writes the children.
  const std::array<Field, 4> fields = {{{"col", int64_t{cell.col}},
                                        {"colOff", cell.colOff},
                                        {"row", int64_t{cell.row}},
                                        {"rowOff", cell.rowOff}}};
  std::vector<xml::SpanEdit> planned;
  bool rebuild = false;
  for (const Field& field : fields) {
    const xml::XmlElement* child = xml::find_child_element(marker->children, field.name);
    if (child == nullptr) {
      // An absent field reads as 0, so only another value needs it written.
      rebuild = rebuild || field.value != 0;
      continue;
    }
    std::string text;
    xml::collect_tree_text(*child, text);
    const std::optional<int64_t> source = parse_anchor_offset(text);
    if (!source) return unexpected(SpreadsheetParseError::malformed("invalid chart anchor " + std::string(field.name)));
    // Numbers are compared, not spellings, so a field whose value is unchanged keeps its source
    // text.
    if (*source == field.value) continue;
    // A self-closing child has no content span that a text edit could replace.
    if (child->self_closing) {
      return unexpected(SpreadsheetParseError::unsupported_edit("a self-closing anchor marker cannot be moved"));
    }
    planned.push_back(xml::SpanEdit{child->content_start, child->content_end,
                                    xml::EscapedText{format_i64(field.value)}});
  }
  if (!rebuild) {
    edits.insert(edits.end(), planned.begin(), planned.end());
    return {};
  }
  // Reached only with a nonzero field missing: an empty self-closing marker with a cell of all
  // zeros has already returned without edits.
  if (marker->self_closing) {
    return unexpected(SpreadsheetParseError::unsupported_edit("a self-closing chart anchor cannot be moved"));
  }
  // The new children take the marker's own namespace prefix: "xdr:from" gives "xdr:", and a name
  // without a colon gives an empty prefix.
  const size_t colon = marker->name.rfind(':');
  const std::string prefix = colon == std::string::npos ? std::string() : marker->name.substr(0, colon + 1);
  std::string markup;
  // Unchanged fields are written too, because the edit replaces the whole content. The planned
  // edits are dropped here, since their spans lie inside it.
  for (const Field& field : fields) {
    const std::string name = prefix + std::string(field.name);
    markup += "<" + name + ">" + format_i64(field.value) + "</" + name + ">";
  }
  edits.push_back(xml::SpanEdit{marker->content_start, marker->content_end, xml::RawMarkup{std::move(markup)}});
  return {};
}

void sort_span_edits(std::vector<xml::SpanEdit>& edits) {
  // Stability keeps edits with the same start in the order they were appended.
  std::stable_sort(edits.begin(), edits.end(),
                   [](const xml::SpanEdit& a, const xml::SpanEdit& b) { return a.start < b.start; });
}

}  // namespace cmx::charts
