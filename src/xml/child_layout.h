// Where the root's children of one name lie in a part, kept as offsets
// rather than as template children: a shared-strings part of millions of
// short items costs 8 bytes an item this way against several hundred as a
// PartTemplate (part_template.h), and a save that replaces the items copies
// every other byte from the part itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "xml/parse_error.h"
#include "xml/part_template.h"
#include "xml/template_render.h"

namespace cmx::xml {

// Where a recorded child lies in its part. Parts are far below 4 GiB (the
// archive step caps what all of them inflate to), so 32 bits hold both.
struct LayoutSpan {
  uint32_t offset = 0;
  uint32_t size = 0;
};

struct ChildLayout {
  // The part with the root's content left out: its head, tail, root name,
  // namespace and declarations, as read_part_template gives them.
  PartTemplate frame;
  // The root's content is [content_start, content_end) of the part; both are
  // zero for an empty-element root.
  uint64_t content_start = 0;
  uint64_t content_end = 0;
  // Where the root's first child of any name starts.
  std::optional<uint64_t> first_child;
  // The children of the name in the root's namespace, in order.
  std::vector<LayoutSpan> items;
};

// Reads the part as read_part_template does, with its errors, and records
// the children of `local_name` in the root's namespace. Malformed "xml part
// is too large for a child layout" past 4 GiB.
Result<ChildLayout, SpreadsheetParseError> read_child_layout(std::string_view bytes, std::string_view local_name);

// Appends the `index`-th new child.
using AppendChild = std::function<Result<void, SpreadsheetParseError>(size_t index, std::string& out)>;

// The part (the bytes the layout was read from) with `count` new children in
// the places of the recorded ones and the root attributes set, byte for byte
// what replace_template_children gives for the part's template. Errors:
// those of head_with_attributes and of `append`.
Result<std::string, SpreadsheetParseError> replace_layout_children(std::string_view bytes, const ChildLayout& layout,
                                                                   size_t count, const AppendChild& append,
                                                                   RootAttributes root_attributes);

// The text of a recorded child.
inline std::string_view layout_item(std::string_view bytes, const ChildLayout& layout, size_t index) {
  const LayoutSpan& span = layout.items[index];
  return bytes.substr(span.offset, span.size);
}

}  // namespace cmx::xml
