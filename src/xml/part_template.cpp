// Splitting a part into a PartTemplate at its root's children, whole or with a child left in the part.
#include "xml/part_template.h"

#include "base/unicode.h"
#include "xml/cell_scan.h"
#include "xml/element_tree.h"
#include "xml/pull_reader.h"
#include "xml/start_tag.h"
#include "xml/tree_queries.h"

namespace cmx::xml {

namespace {

// Splits a part's text at the children of its root, so that the pieces can be edited and joined
// again. One loop over the pull reader's events does this, pushing and popping namespace scopes in
// step with the elements. Child spans are first gathered as offsets and cut into text only at the
// root's end tag. The same loop serves a whole part, a part with one stretch cut out, and a check
// that keeps no bytes. A second, stricter loop finds the root's local name and reads on to the end
// of the input before answering.
struct ChildSpan {
  std::string name;
  std::optional<std::string> namespace_;
  size_t start = 0;
  size_t end = 0;
};

// Collects the current tag's declarations in their written order. A default declaration has no
// prefix value, and a value that cannot be read ends the collection with its error.
Result<std::vector<NamespaceDeclaration>, SpreadsheetParseError> read_declarations(const XmlPullReader& reader) {
  std::vector<NamespaceDeclaration> out;
  for (const XmlAttribute& attr : reader.attributes()) {
    std::optional<std::string> prefix;
    if (attr.name == "xmlns") {
      prefix.reset();
    } else if (attr.name.starts_with("xmlns:")) {
      prefix = unicode::to_valid_utf8(attr.name.substr(6));
    } else {
      continue;
    }
    CMX_ASSIGN_OR_RETURN(AttributePair pair, read_start_tag_attribute(attr));
    out.push_back(NamespaceDeclaration{std::move(prefix), std::move(pair.value)});
  }
  return out;
}

bool all_white_space(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> namespace_text(const ResolvedNamespace& resolved) {
  switch (resolved.kind) {
    case NamespaceKind::None:
      return std::nullopt;
    case NamespaceKind::Bound:
      return unicode::to_valid_utf8(resolved.uri);
    case NamespaceKind::Unbound:
    {
      std::string text = unicode::to_valid_utf8(resolved.prefix);
      // The leading NUL keeps an unbound prefix apart from a bound URI with the same text, since
      // XML allows no NUL character.
      text.insert(text.begin(), '\0');
      return text;
    }
  }
  return std::nullopt;
}

// Joins the pieces in document order. For a root r holding a space, an empty element a and another
// space, the head ends with r's start tag, the child has the leading text " " and its own text,
// the trailing text is " ", and the tail starts with r's end tag.
std::string join_part_template(const PartTemplate& part_template) {
  size_t size = part_template.head.size() + part_template.trailing.size() + part_template.tail.size();
  for (const PartTemplateChild& child : part_template.children) size += child.leading.size() + child.text.size();
  std::string out;
  out.reserve(size);
  out += part_template.head;
  for (const PartTemplateChild& child : part_template.children) {
    out += child.leading;
    out += rendered_text(child);
  }
  out += part_template.trailing;
  out += part_template.tail;
  return out;
}

namespace {

// read_part_template over `part`, whose cut (if any) is `read_content`. Sets
// `lost` when the cut does not lie where that content does, so that the
// result is not the whole part's. Without `keep_bytes` every piece is left
// empty: the part is only checked.
Result<PartTemplate, SpreadsheetParseError> read_template(const CutPart& part, std::string_view leave_in_part,
                                                          std::optional<PartTextSpan> read_content, bool& lost,
                                                          bool keep_bytes = true) {
  const std::string_view text = part.text;
  const uint64_t whole_size = text.size() + part.cut_size;
  // Offsets count in the whole part, cut included. The size is compared by subtraction so that a
  // huge value cannot overflow, and a span outside the part is ignored rather than refused.
  if (read_content && (read_content->offset > whole_size || read_content->size > whole_size - read_content->offset)) {
    read_content.reset();
  }
  // With a real cut this turns true only when the reader steps over it at the expected place;
  // otherwise the result is marked lost.
  bool cut_passed = part.cut_size == 0;
  // The whole part's bytes [from, to), which must not overlap the cut.
  auto slice = [&](uint64_t from, uint64_t to) -> std::string_view {
    if (!keep_bytes) return {};
    if (to <= part.cut_at) return text.substr(from, to - from);
    // Past the cut, offsets shift back: with a cut of 50 bytes at 100, the whole part's bytes 160
    // to 170 are found at 110 in the text.
    if (from >= part.cut_at + part.cut_size) return text.substr(from - part.cut_size, to - from);
    lost = true;
    return {};
  };
  auto slice_from = [&](uint64_t from) { return slice(from, whole_size); };
  XmlPullReader reader(text);
  NamespaceResolver resolver;
  PartTemplate result;
  bool root_seen = false;
  // The number of open elements: 0 outside the root, 1 directly inside it, 2 or more inside a
  // child.
  size_t open = 0;
  size_t head_end = 0;
  std::vector<ChildSpan> spans;
  ChildSpan current;

  // Records the root from the reader's current start or empty-element tag.
  auto record_root = [&]() -> Result<void, SpreadsheetParseError> {
    root_seen = true;
    result.root_name = unicode::to_valid_utf8(reader.name());
    const size_t colon = result.root_name.rfind(':');
    if (colon != std::string::npos) result.root_prefix = result.root_name.substr(0, colon);
    // Needs the root's own scope pushed first, because its declarations apply to its own name.
    result.root_namespace = namespace_text(resolver.resolve_element(reader.name()));
    CMX_ASSIGN_OR_RETURN(result.declarations, read_declarations(reader));
    return {};
  };

  PlainCell cell;
  while (true) {
    // Inside a child, a cell of the common shape is one balanced element
    // without declarations: skipping it whole changes nothing here.
    if (open >= 2 && open + 3 <= MAX_XML_DEPTH && scan_plain_cell(reader.unread(), cell)) {
      reader.skip_balanced(cell.length);
      continue;
    }
    auto event = reader.next();
    if (!event.has_value()) return unexpected(reader_error(event.error()));
    switch (*event) {
      case XmlEvent::StartTag:
        if (open >= MAX_XML_DEPTH) {
          return unexpected(SpreadsheetParseError::of(ParseErrorKind::DepthExceeded));
        }
        if (auto pushed = resolver.push(reader); !pushed.has_value()) return unexpected(reader_error(pushed.error()));
        if (open == 0) {
          CMX_TRY(record_root());
          head_end = reader.offset_after();
        } else if (open == 1) {
          // Only the start is known yet; the end is filled in when the child's end tag brings the
          // count back to 1.
          current = ChildSpan{unicode::to_valid_utf8(local_name(reader.name())),
                              namespace_text(resolver.resolve_element(reader.name())), reader.offset_before(), 0};
        }
        ++open;
        // The count was just raised, so 2 means this tag opened a child of the root. The span must
        // begin right after that tag.
        if (open == 2 && read_content && reader.offset_after() == read_content->offset) {
          if (part.cut_size == 0) {
            // The loop sees no events from the skipped stretch, so the span must hold balanced
            // content.
            reader.skip_balanced(read_content->size);
          } else if (read_content->offset == part.cut_at && read_content->size == part.cut_size) {
            // The cut bytes are not in the text, so the reader is only told to count them, which
            // keeps later offsets in the whole part's terms.
            reader.skip_absent(part.cut_size);
            cut_passed = true;
          }
          read_content.reset();
        }
        break;
      case XmlEvent::EmptyTag: {
        if (auto pushed = resolver.push(reader); !pushed.has_value()) return unexpected(reader_error(pushed.error()));
        // A self-closing root is rewritten as a start tag and an end tag, which leaves a place
        // between head and tail for children. Joining such a template therefore does not give back
        // the original bytes.
        if (open == 0) {
          CMX_TRY(record_root());
          if (keep_bytes) {
            result.head.assign(slice(0, reader.offset_before()));
            result.head += '<';
            result.head += reader.raw();
            result.head += '>';
            // The name as written, not its U+FFFD-mended form: an end tag
            // must repeat the start tag's bytes to match it.
            result.tail = "</";
            result.tail += reader.name();
            result.tail += '>';
            result.tail += slice_from(reader.offset_after());
          }
          if (!cut_passed) lost = true;
          return result;
        }
        if (open == 1) {
          spans.push_back(ChildSpan{unicode::to_valid_utf8(local_name(reader.name())),
                                    namespace_text(resolver.resolve_element(reader.name())), reader.offset_before(),
                                    reader.offset_after()});
        }
        // An empty-element tag has no end event, so its scope is closed here.
        resolver.pop();
        break;
      }
      case XmlEvent::EndTag: {
        resolver.pop();
        if (open == 1) {
          const size_t root_end = reader.offset_before();
          size_t previous = head_end;
          for (ChildSpan& span : spans) {
            // Spans must be in order, apart, and inside the root. The slices below subtract
            // unsigned offsets, which would wrap around otherwise.
            if (span.start < previous || span.end > root_end) {
              return unexpected(SpreadsheetParseError::malformed("overlapping xml child spans"));
            }
            // Every child with this local name is left, whatever its namespace; an empty argument
            // leaves none. This is worked out before the name is moved into the result.
            const bool leave = !leave_in_part.empty() && span.name == leave_in_part;
            const uint64_t size = span.end - span.start;
            // A child left in the part gets an empty text and its offset and size in the whole
            // part instead.
            result.children.push_back(PartTemplateChild{
                std::string(slice(previous, span.start)), std::move(span.name),
                leave ? std::string() : std::string(slice(span.start, span.end)), std::move(span.namespace_),
                leave ? std::optional<PartTextSpan>(PartTextSpan{span.start, size}) : std::nullopt});
            previous = span.end;
          }
          result.head.assign(slice(0, head_end));
          // Without children, previous is still the end of the head, so all of the root's content
          // becomes trailing text.
          result.trailing.assign(slice(previous, root_end));
          // The tail runs from the root's end tag to the end of the part. The loop returns here,
          // so what follows the root is kept but not parsed.
          result.tail.assign(slice_from(root_end));
          if (!cut_passed) lost = true;
          if (result.root_name.empty()) return unexpected(SpreadsheetParseError::malformed("xml part has no root name"));
          return result;
        }
        --open;
        if (open == 1) {
          current.end = reader.offset_after();
          spans.push_back(std::move(current));
          current = ChildSpan{};
        }
        break;
      }
      // Both ways of completing a root return earlier, so reaching the end of input is an error in
      // either case.
      case XmlEvent::Eof:
        if (!root_seen) return unexpected(SpreadsheetParseError::malformed("xml part has no root"));
        return unexpected(SpreadsheetParseError::malformed("xml root is not closed"));
      // Text, comments and the like need no step: their bytes fall into the slices around or
      // inside the children.
      default:
        break;
    }
  }
}

}  // namespace

Result<PartTemplate, SpreadsheetParseError> read_part_template(std::string_view bytes, std::string_view leave_in_part,
                                                               std::optional<PartTextSpan> read_content) {
  bool lost = false;
  // With a cut of size 0 no slice can touch it, so lost stays false and needs no test.
  return read_template(CutPart{bytes, 0, 0}, leave_in_part, read_content, lost);
}

Result<void, SpreadsheetParseError> check_part_template(std::string_view bytes) {
  bool lost = false;
  // Runs the same loop, so the errors match those of read_part_template called without a child to
  // leave or a span to skip.
  CMX_TRY(read_template(CutPart{bytes, 0, 0}, {}, std::nullopt, lost, /*keep_bytes=*/false));
  return {};
}

std::optional<Result<PartTemplate, SpreadsheetParseError>> read_cut_part_template(const CutPart& part,
                                                                                  std::string_view leave_in_part) {
  bool lost = false;
  // An empty optional tells the caller to read the whole part instead; it is not a parse error.
  auto result = read_template(part, leave_in_part, PartTextSpan{part.cut_at, part.cut_size}, lost);
  // A refusal is left to the whole part, which words it exactly.
  if (lost) return std::nullopt;
  // When nothing was cut, the text is the whole part and its error is final.
  if (!result.has_value() && part.cut_size != 0) return std::nullopt;
  return result;
}

// Returns a name only when the input reads through to its end with all elements closed; each
// failure gives the same empty result, without a reason.
std::optional<std::string> part_root_local_name(std::string_view bytes) {
  XmlPullReader reader(bytes);
  NamespaceResolver resolver;
  std::optional<std::string> root;
  size_t open = 0;
  while (true) {
    auto event = reader.next();
    if (!event.has_value()) return std::nullopt;
    switch (*event) {
      case XmlEvent::StartTag: {
        if (!resolver.push(reader).has_value()) return std::nullopt;
        if (open == 0) {
          // A second start tag outside any element means a second root.
          if (root.has_value()) return std::nullopt;
          const ResolvedNamespace resolved = resolver.resolve_element(reader.name());
          NamespaceState state;
          if (resolved.kind == NamespaceKind::Bound) {
            // The state holds a view into the resolver's bindings, so it must be used before the
            // next push or pop.
            state = {NamespaceStateKind::Bound, resolved.uri};
          } else if (resolved.kind == NamespaceKind::None) {
            // The resolver reports None both for a missing default and for an emptied one. No
            // outer element exists here, so the root's own attributes tell the two apart.
            bool undeclared = false;
            for (const XmlAttribute& attr : reader.attributes()) {
              if (attr.name == "xmlns" && attr.value.empty()) undeclared = true;
            }
            state = {undeclared ? NamespaceStateKind::DefaultUndeclared : NamespaceStateKind::Unbound, {}};
          }
          if (!unicode::is_valid_utf8(reader.name())) return std::nullopt;
          const std::optional<std::string_view> local =
              local_name_in_namespaces(reader.name(), state, kSpreadsheetMainNamespaces, false);
          if (!local.has_value()) return std::nullopt;
          // Copied because the name has to outlive the reader's current tag.
          root = std::string(*local);
        } else if (open >= MAX_XML_DEPTH) {
          return std::nullopt;
        }
        ++open;
        break;
      }
      case XmlEvent::EmptyTag:
        // Pushed only to have its declarations checked. It does not set the root, so a part with
        // nothing but a self-closing root gives no name.
        if (!resolver.push(reader).has_value()) return std::nullopt;
        resolver.pop();
        break;
      case XmlEvent::EndTag:
        if (open == 0) return std::nullopt;
        resolver.pop();
        --open;
        break;
      case XmlEvent::Text:
        // Outside the root only spaces, tabs and line breaks may stand; CDATA and references are
        // refused there whatever they hold.
        if (open == 0 && !all_white_space(reader.raw())) return std::nullopt;
        break;
      case XmlEvent::CData:
      case XmlEvent::Reference:
        if (open == 0) return std::nullopt;
        break;
      case XmlEvent::Eof:
        if (open != 0) return std::nullopt;
        // Still empty when no start tag was met.
        return root;
      default:
        break;
    }
  }
}

}  // namespace cmx::xml
