// The offsets of the root's children of one name in a part, and replacing them without a whole template.
#include "xml/child_layout.h"

#include <cstdint>

#include "xml/cell_scan.h"
#include "xml/element_tree.h"
#include "xml/namespaces.h"
#include "xml/pull_reader.h"

namespace cmx::xml {
namespace {

// A resolved namespace held apart from the resolver, whose bindings move as
// scopes open.
struct OwnedNamespace {
  NamespaceKind kind = NamespaceKind::None;
  // An owned copy, so the root's namespace can still be compared after the resolver has opened and
  // closed many more scopes.
  std::string text;  // the URI, or the unbound prefix

  explicit OwnedNamespace(const ResolvedNamespace& resolved)
      : kind(resolved.kind),
        text(resolved.kind == NamespaceKind::Bound     ? resolved.uri
             : resolved.kind == NamespaceKind::Unbound ? resolved.prefix
                                                       : std::string_view()) {}
  OwnedNamespace() = default;

  // Bound names compare by URI and not by prefix, so under a root `<sst xmlns="u">` a child `<x:si
  // xmlns:x="u">` still matches. Unbound names compare by prefix, and two names in no namespace
  // match on kind alone.
  bool matches(const ResolvedNamespace& other) const {
    if (other.kind != kind) return false;
    if (kind == NamespaceKind::Bound) return other.uri == text;
    return kind == NamespaceKind::None || other.prefix == text;
  }
};

}  // namespace

Result<ChildLayout, SpreadsheetParseError> read_child_layout(std::string_view bytes, std::string_view local_name) {
  // Every offset and size recorded below is at most the size of `bytes`, so this check is what
  // makes the narrowing casts in `span` lossless.
  if (bytes.size() > UINT32_MAX) {
    return unexpected(SpreadsheetParseError::malformed("xml part is too large for a child layout"));
  }
  const auto span = [](uint64_t from, uint64_t to) {
    return LayoutSpan{static_cast<uint32_t>(from), static_cast<uint32_t>(to - from)};
  };
  XmlPullReader reader(bytes);
  NamespaceResolver resolver;
  ChildLayout layout;
  OwnedNamespace root_namespace;
  // Elements currently open: 0 before the root, 1 directly inside it, 2 or more inside one of its
  // children.
  size_t open = 0;
  std::optional<uint64_t> item_start;
  auto child_matches = [&] {
    return xml::local_name(reader.name()) == local_name &&
           root_namespace.matches(resolver.resolve_element(reader.name()));
  };
  PlainCell cell;
  while (true) {
    // Cells are skipped only from depth 2 on, since a direct child of the root has to be checked
    // against the wanted name. A cell nests up to three elements, so with 61 open it reaches 64 at
    // most; from 62 on the pull reader takes over and the depth check below still applies. A
    // skipped cell declares no namespaces and is balanced, so neither `open` nor the resolver
    // needs to change.
    if (open >= 2 && open + 3 <= MAX_XML_DEPTH && scan_plain_cell(reader.unread(), cell)) {
      reader.skip_balanced(cell.length);
      continue;
    }
    auto event = reader.next();
    if (!event.has_value()) return unexpected(reader_error(event.error()));
    switch (*event) {
      case XmlEvent::StartTag:
        if (open >= MAX_XML_DEPTH) return unexpected(SpreadsheetParseError::of(ParseErrorKind::DepthExceeded));
        // Pushed before any name is resolved, because declarations on a tag apply to the tag's own
        // name.
        if (auto pushed = resolver.push(reader); !pushed.has_value()) return unexpected(reader_error(pushed.error()));
        if (open == 0) {
          root_namespace = OwnedNamespace(resolver.resolve_element(reader.name()));
          layout.content_start = reader.offset_after();
        } else if (open == 1) {
          if (!layout.first_child) layout.first_child = reader.offset_before();
          if (child_matches()) item_start = reader.offset_before();
        }
        ++open;
        break;
      case XmlEvent::EmptyTag:
        if (auto pushed = resolver.push(reader); !pushed.has_value()) return unexpected(reader_error(pushed.error()));
        // Both content offsets stay 0 here, which is how replace_layout_children recognises an
        // empty-element root.
        if (open == 0) {
          // No content: the template of the whole part is as small as it gets.
          CMX_ASSIGN_OR_RETURN(layout.frame, read_part_template(bytes));
          return layout;
        }
        if (open == 1) {
          if (!layout.first_child) layout.first_child = reader.offset_before();
          if (child_matches()) {
            layout.items.push_back(span(reader.offset_before(), reader.offset_after()));
          }
        }
        resolver.pop();
        break;
      case XmlEvent::EndTag:
        resolver.pop();
        --open;
        // After the decrement, 1 means a direct child of the root has just closed; `item_start` is
        // set only if that child matched when it opened.
        if (open == 1 && item_start) {
          layout.items.push_back(span(*item_start, reader.offset_after()));
          item_start.reset();
        }
        // The frame joins the bytes before the content to those after it: `<sst><si/></sst>` has
        // content from 5 to 10 and gives `<sst></sst>`.
        if (open == 0) {
          layout.content_end = reader.offset_before();
          std::string frame(bytes.substr(0, layout.content_start));
          frame += bytes.substr(layout.content_end);
          CMX_ASSIGN_OR_RETURN(layout.frame, read_part_template(frame));
          return layout;
        }
        break;
      case XmlEvent::Eof:
        if (layout.content_start == 0) return unexpected(SpreadsheetParseError::malformed("xml part has no root"));
        return unexpected(SpreadsheetParseError::malformed("xml root is not closed"));
      default:
        break;
    }
  }
}

Result<std::string, SpreadsheetParseError> replace_layout_children(std::string_view bytes, const ChildLayout& layout,
                                                                   size_t count, const AppendChild& append,
                                                                   RootAttributes root_attributes) {
  CMX_ASSIGN_OR_RETURN(std::string out, head_with_attributes(layout.frame, root_attributes));
  out.reserve(bytes.size() + out.size());
  // Shared by the loop over the items and `append_rest`, so each new child is written once and in
  // index order.
  size_t next = 0;
  auto append_rest = [&]() -> Result<void, SpreadsheetParseError> {
    for (; next < count; ++next) CMX_TRY(append(next, out));
    return {};
  };
  if (layout.content_end == 0) {
    // An empty-element root: its frame is the start tag and the end tag.
    CMX_TRY(append_rest());
    out += layout.frame.tail;
    return out;
  }
  // Everything in `bytes` before `copied` has already been written or deliberately dropped.
  uint64_t copied = layout.content_start;
  auto copy_to = [&](uint64_t to) {
    out += bytes.substr(copied, to - copied);
    copied = to;
  };
  if (layout.items.empty()) {
    // As for a template: before the first child, else before the end tag.
    copy_to(layout.first_child.value_or(layout.content_end));
  }
  // Bytes between items are copied unchanged, and each old item is dropped by moving `copied` past
  // it. With three items and a count of two, the third item disappears but the text before it
  // stays; with a count of five, the last two follow directly after the third.
  for (const LayoutSpan& item : layout.items) {
    copy_to(item.offset);
    if (next < count) CMX_TRY(append(next++, out));
    copied = uint64_t{item.offset} + item.size;
  }
  CMX_TRY(append_rest());
  copy_to(layout.content_end);
  out += layout.frame.tail;
  return out;
}

}  // namespace cmx::xml
