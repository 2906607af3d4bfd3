// Rendering a PartTemplate back with root attributes set, children replaced, and edits in schema order.
#include "xml/template_render.h"

#include <algorithm>
#include <map>
#include <unordered_set>
#include <vector>

#include "base/unicode.h"
#include "opc/part_names.h"
#include "xml/element_tree.h"
#include "xml/namespaces.h"
#include "xml/pull_reader.h"
#include "xml/start_tag.h"

namespace cmx::xml {

namespace {

// Attribute values in double quotes: the five predefined entities.
void append_attribute_value(std::string& out, std::string_view value) {
  for (char ch : value) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(ch);
    }
  }
}

bool in_root_namespace(const PartTemplate& part_template, const PartTemplateChild& child) {
  return child.namespace_ == part_template.root_namespace;
}

}  // namespace

Result<std::string, SpreadsheetParseError> head_with_attributes(const PartTemplate& part_template,
                                                                RootAttributes root_attributes) {
  // Without changes the head is returned byte for byte. Otherwise the root tag is written anew, so
  // its spacing and quote style may differ from the source, while what stands before and after the
  // tag is copied.
  if (root_attributes.empty()) return part_template.head;
  XmlPullReader reader(part_template.head);
  while (true) {
    auto event = reader.next();
    if (!event.has_value()) return unexpected(reader_error(event.error()));
    if (*event == XmlEvent::Eof) {
      return unexpected(SpreadsheetParseError::malformed("xml template root start is missing"));
    }
    if (*event == XmlEvent::StartTag) break;
  }
  CMX_ASSIGN_OR_RETURN(AttributeList attributes, parse_start_tag(reader));
  for (const std::pair<std::string, std::string>& attribute : root_attributes) {
    const std::string& name = attribute.first;
    const std::string& value = attribute.second;
    if (name.find(':') == std::string::npos) {
      opc::set_attribute_value(attributes, name, name, value);
      continue;
    }
    // A prefixed name has no ":"-free local part to match by, and appending
    // it again would write the attribute twice: match it exactly instead.
    auto same = std::find_if(attributes.begin(), attributes.end(),
                             [&](const AttributePair& attr) { return attr.name == name; });
    if (same != attributes.end()) {
      same->value = value;
    } else {
      attributes.push_back(AttributePair{name, value});
    }
  }
  const std::string_view head = part_template.head;
  std::string out(head.substr(0, reader.offset_before()));
  out += '<';
  out += part_template.root_name;
  for (const AttributePair& attr : attributes) {
    out += ' ';
    out += attr.name;
    out += "=\"";
    // The references in these values were resolved when the tag was parsed, so the values must be
    // escaped again to mean the same.
    append_attribute_value(out, attr.value);
    out += '"';
  }
  out += '>';
  out += head.substr(reader.offset_after());
  return out;
}

namespace {

// The names of root-namespace elements directly inside a Choice or Fallback
// branch of a top-level AlternateContent child, read inside a wrapper that
// carries the root's declarations.
Result<std::vector<std::string>, SpreadsheetParseError> alternate_content_names(const PartTemplate& part_template,
                                                                                 std::string_view child_text) {
  // The child's text uses prefixes declared on the root and would not resolve alone. For a prefix
  // x bound to u, the wrapper's start tag carries xmlns:x="u", and the child text follows inside
  // it.
  std::string wrapper = "<mcRoot";
  for (const NamespaceDeclaration& declaration : part_template.declarations) {
    wrapper += declaration.prefix.has_value() ? " xmlns:" + *declaration.prefix : std::string(" xmlns");
    wrapper += "=\"";
    append_attribute_value(wrapper, declaration.uri);
    wrapper += '"';
  }
  wrapper += '>';
  wrapper += child_text;
  wrapper += "</mcRoot>";
  XmlPullReader reader(wrapper);
  NamespaceResolver resolver;
  std::vector<std::string> names;
  size_t open = 0;
  while (true) {
    auto event = reader.next();
    if (!event.has_value()) return unexpected(reader_error(event.error()));
    switch (*event) {
      case XmlEvent::StartTag:
      case XmlEvent::EmptyTag: {
        // A tag's own declarations apply to its own name, so they are pushed before the name is
        // resolved. An empty tag has no end event and pops them at once.
        if (auto pushed = resolver.push(reader); !pushed.has_value()) return unexpected(reader_error(pushed.error()));
        // Wrapper, AlternateContent, branch: the fourth level is the content.
        if (open == 3 &&
            namespace_text(resolver.resolve_element(reader.name())) == part_template.root_namespace) {
          names.push_back(unicode::to_valid_utf8(opc::attribute_local_name(reader.name())));
        }
        if (*event == XmlEvent::EmptyTag) {
          resolver.pop();
          break;
        }
        ++open;
        if (open > MAX_XML_DEPTH) return unexpected(SpreadsheetParseError::of(ParseErrorKind::DepthExceeded));
        break;
      }
      case XmlEvent::EndTag:
        resolver.pop();
        if (open > 0) --open;
        break;
      case XmlEvent::Eof:
        return names;
      default:
        break;
    }
  }
}

// An edit waiting for its place. The name and the replacement are borrowed through edit_map, so
// what they point to must stay put until the output is written; an empty optional removes the
// element.
struct PendingEdit {
  uint64_t position;
  std::string_view name;
  const std::optional<std::string>* replacement;
  bool written = false;
};

}  // namespace

// New children take the places of the old ones one by one, and surplus ones follow the last match.
// Old a, b, a, c with a replaced by N1, N2, N3 gives N1, b, N2, N3, c; with N1 alone it gives N1,
// b, c. The new children are written as given, without a change of namespace.
Result<std::string, SpreadsheetParseError> replace_template_children(const PartTemplate& part_template,
                                                                     std::string_view local_name,
                                                                     std::span<const std::string> new_children,
                                                                     RootAttributes root_attributes) {
  CMX_ASSIGN_OR_RETURN(std::string out, head_with_attributes(part_template, root_attributes));
  const std::vector<PartTemplateChild>& children = part_template.children;
  auto matches = [&](const PartTemplateChild& child) {
    return child.name == local_name && in_root_namespace(part_template, child);
  };
  size_t last_match = children.size();
  for (size_t index = children.size(); index > 0; --index) {
    if (matches(children[index - 1])) {
      last_match = index - 1;
      break;
    }
  }
  size_t next_new = 0;
  auto write_rest = [&] {
    for (; next_new < new_children.size(); ++next_new) out += new_children[next_new];
  };
  for (size_t index = 0; index < children.size(); ++index) {
    const PartTemplateChild& child = children[index];
    out += child.leading;
    // With no match, the new children go before the first child, after its leading text; next_new
    // then stands at the end and later calls write nothing.
    if (last_match == children.size()) write_rest();
    if (matches(child)) {
      if (next_new < new_children.size()) out += new_children[next_new++];
    } else {
      out += rendered_text(child);
    }
    if (index == last_match) write_rest();
  }
  out += part_template.trailing;
  // Writes something only when the part has no children at all, since either branch in the loop
  // has used up the new ones by then.
  write_rest();
  out += part_template.tail;
  return out;
}

// The edits are first gathered, adapted and checked against the children, then the output is
// written in one pass. An edit of an element the part has is normally written at its first
// occurrence; one of an absent element goes before the first child that the schema order puts
// after it.
Result<std::string, SpreadsheetParseError> apply_template_edits(const PartTemplate& part_template,
                                                                std::span<const TemplateEdit> edits,
                                                                const ElementOrder& order) {
  // Sorted by name; a later edit of a name replaces an earlier one. The
  // replacements are borrowed, not copied: one may be a whole sheet's cells.
  std::map<std::string_view, const std::optional<std::string>*> edit_map;
  for (const TemplateEdit& edit : edits) edit_map.insert_or_assign(edit.name, &edit.replacement);
  std::vector<std::optional<std::string>> adapted;
  if (part_template.root_prefix.has_value()) {
    // The reserve is needed for correctness: edit_map holds pointers into adapted, and growth
    // would move the strings away from under them. At most one entry per name is added, so the
    // capacity is never exceeded.
    adapted.reserve(edit_map.size());
    for (auto& [name, replacement] : edit_map) {
      if (!replacement->has_value()) continue;
      CMX_ASSIGN_OR_RETURN(std::string text, adapt_fragment_namespace(part_template, **replacement));
      replacement = &adapted.emplace_back(std::move(text));
    }
  }
  const std::vector<PartTemplateChild>& children = part_template.children;
  std::unordered_set<std::string_view> root_names;
  for (const PartTemplateChild& child : children) {
    // Names the part already has; their edits wait for the child's own place instead of being
    // inserted by position.
    if (in_root_namespace(part_template, child)) root_names.insert(child.name);
  }
  // Every check runs before anything is written, so a refusal leaves no
  // partial output behind.
  std::vector<uint64_t> positions(children.size(), kNoPosition);
  for (size_t index = 0; index < children.size(); ++index) {
    const PartTemplateChild& child = children[index];
    if (in_root_namespace(part_template, child)) {
      positions[index] = order(child.name);
    } else if (child.name == "AlternateContent") {
      CMX_ASSIGN_OR_RETURN(std::vector<std::string> names, alternate_content_names(part_template, child.text));
      if (!edit_map.empty()) {
        for (const std::string& name : names) {
          // The edit is matched only against top-level children, so it would be added beside the
          // branch and leave the element there a second time. The whole call is refused instead.
          if (edit_map.contains(name)) {
            return unexpected(
                SpreadsheetParseError::unsupported_edit(name + " lives inside an mc:AlternateContent branch"));
          }
        }
      }
      // The child takes the smallest position among the names in its branches, so names at 9 and 5
      // place it at 5. This needs kNoPosition to be larger than the real positions. A child with
      // no such names keeps kNoPosition.
      for (const std::string& name : names) positions[index] = std::min(positions[index], order(name));
    }
  }
  // The last child with a position marks where edits still unwritten go, ahead of any children
  // without one that follow it.
  size_t last_positioned = children.size();
  for (size_t index = children.size(); index > 0; --index) {
    if (positions[index - 1] != kNoPosition) {
      last_positioned = index - 1;
      break;
    }
  }
  // Edits in the order they are inserted: by position, ties by name.
  std::vector<PendingEdit> pending;
  pending.reserve(edit_map.size());
  for (const auto& [name, replacement] : edit_map) pending.push_back(PendingEdit{order(name), name, replacement});
  std::stable_sort(pending.begin(), pending.end(),
                   [](const PendingEdit& a, const PendingEdit& b) { return a.position < b.position; });
  std::unordered_set<std::string_view> written;

  // The output is sized once: a part of hundreds of megabytes would
  // otherwise pass through buffers of twice its size.
  size_t total = part_template.head.size() + part_template.trailing.size() + part_template.tail.size();
  for (const auto& [name, replacement] : edit_map) total += replacement->has_value() ? (*replacement)->size() : 0;
  for (const PartTemplateChild& child : children) {
    // A replaced child counts only its leading text, since its replacement was added above. The
    // sum takes text for what rendered_text returns; if the two differ in length, only the reserve
    // is off.
    const bool replaced = in_root_namespace(part_template, child) && edit_map.contains(child.name);
    total += child.leading.size() + (replaced ? 0 : child.text.size());
  }
  std::string out;
  out.reserve(total);
  out += part_template.head;
  auto write_edit = [&](PendingEdit& edit) {
    edit.written = true;
    written.insert(edit.name);
    if (edit.replacement->has_value()) out += **edit.replacement;
  };
  auto write_pending = [&] {
    // Takes each edit left over, also one whose child has no position and comes later; that child
    // then finds its name in written and is left out.
    for (PendingEdit& edit : pending) {
      if (!edit.written && !written.contains(edit.name)) write_edit(edit);
    }
  };
  for (size_t index = 0; index < children.size(); ++index) {
    const PartTemplateChild& child = children[index];
    out += child.leading;
    if (positions[index] != kNoPosition) {
      for (PendingEdit& edit : pending) {
        // The edits are sorted by position, so the first one not before this child ends the
        // search. With children at 1 and 4, an edit at 2 is held back at the first child and
        // written before the second; one at 4 waits until after it.
        if (edit.position >= positions[index]) break;
        if (!edit.written && !written.contains(edit.name) && !root_names.contains(edit.name)) write_edit(edit);
      }
    }
    const auto edit = in_root_namespace(part_template, child) ? edit_map.find(child.name) : edit_map.end();
    if (edit != edit_map.end()) {
      // If the part repeats an element, the first takes the replacement and the others vanish,
      // except for their leading text. The name is also marked in pending, so that write_pending
      // does not add it again.
      if (!written.contains(edit->first)) {
        written.insert(edit->first);
        for (PendingEdit& p : pending) {
          if (p.name == edit->first) p.written = true;
        }
        if (edit->second->has_value()) out += **edit->second;
      }
    } else {
      out += rendered_text(child);
    }
    if (index == last_positioned) write_pending();
  }
  out += part_template.trailing;
  write_pending();
  out += part_template.tail;
  return out;
}

namespace {

// Walks the tags of an element text, copying it, and lets `at_tag` append
// before each tag's name (an end tag after its "</", any other after "<").
template <typename AtTag>
Result<std::string, SpreadsheetParseError> rewrite_tags(std::string_view element_text, size_t extra, AtTag at_tag) {
  XmlPullReader reader(element_text);
  std::string out;
  out.reserve(element_text.size() + extra);
  size_t copied = 0;  // bytes of element_text already in `out`
  size_t open = 0;
  // Copying is lazy: a tag that at_tag leaves alone is copied along with the next change or at
  // Eof. Offsets must not go backwards, or the length would wrap.
  auto copy_to = [&](size_t offset) {
    out.append(element_text.substr(copied, offset - copied));
    copied = offset;
  };
  while (true) {
    auto event = reader.next();
    if (!event.has_value()) return unexpected(reader_error(event.error()));
    const XmlEvent kind = *event;
    if (kind == XmlEvent::Eof) {
      if (open != 0) {
        return unexpected(SpreadsheetParseError::xml("unexpected end of input with an element open"));
      }
      copy_to(element_text.size());
      return out;
    }
    if (kind == XmlEvent::StartTag || kind == XmlEvent::EmptyTag || kind == XmlEvent::EndTag) {
      at_tag(reader, kind, open, copy_to, out);
    }
    if (kind == XmlEvent::StartTag) ++open;
    if (kind == XmlEvent::EndTag && open > 0) --open;
  }
}

}  // namespace

// With the prefix x, the tags c, y:d and /c come out as x:c, y:d and /x:c. A name that has a colon
// keeps its prefix, and attributes are left as they are.
Result<std::string, SpreadsheetParseError> prefix_unprefixed_tags(std::string_view element_text,
                                                                  std::string_view prefix) {
  return rewrite_tags(element_text, 64, [&](const XmlPullReader& reader, XmlEvent kind, size_t, auto& copy_to,
                                            std::string& out) {
    if (reader.name().find(':') != std::string_view::npos) return;
    copy_to(reader.offset_before() + (kind == XmlEvent::EndTag ? 2 : 1));
    out += prefix;
    out += ':';
  });
}

Result<std::string, SpreadsheetParseError> adapt_fragment_namespace(const PartTemplate& part_template,
                                                                    std::string_view element_text) {
  if (!part_template.root_prefix.has_value()) return std::string(element_text);
  const std::optional<std::string>& uri = part_template.root_namespace;
  // A namespace that is absent or starts with a NUL byte cannot be written in an xmlns attribute,
  // since XML has no NUL; such a fragment gets the root's prefix on its tags instead.
  const bool bound = uri.has_value() && !(uri->size() > 0 && (*uri)[0] == '\0');
  if (!bound) return prefix_unprefixed_tags(element_text, *part_template.root_prefix);
  return rewrite_tags(element_text, 64 + uri->size(), [&](const XmlPullReader& reader, XmlEvent kind, size_t open,
                                                           auto& copy_to, std::string& out) {
    // Only the outermost elements get the declaration, as nested ones inherit it: cols holding col
    // becomes cols xmlns="u" holding an unchanged col.
    const bool top = open == 0 && kind != XmlEvent::EndTag;
    const bool declares_default = std::any_of(reader.attributes().begin(), reader.attributes().end(),
                                              [](const XmlAttribute& attr) { return attr.name == "xmlns"; });
    // A default namespace the fragment declares itself is kept; a second xmlns on the same tag
    // would make it ill-formed.
    if (!top || declares_default) return;
    // Before the ">" of a start tag or the "/>" of an empty one.
    copy_to(reader.offset_after() - (kind == XmlEvent::EmptyTag ? 2 : 1));
    out += " xmlns=\"";
    append_attribute_value(out, *uri);
    out += '"';
  });
}

}  // namespace cmx::xml
