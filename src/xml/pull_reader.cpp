// XmlPullReader: the one-pass event reader, its name table, references and error messages.
#include "xml/pull_reader.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/echoed_text.h"
#include "base/number_text.h"
#include "base/unicode.h"

namespace cmx::xml {

namespace {

// Turns UTF-8 XML held in memory into a sequence of events, and supplies the decoding that callers
// apply to what the events expose. next() looks at the byte at pos_ and hands over to one reader
// method, which checks a whole piece of markup or text before it moves pos_; after an error pos_
// therefore still stands at the start of the failed event. Names, raw text and attributes are
// views into the current window, not copies, and stack_ holds the names of open elements for
// matching end tags. References are checked while an event is read but replaced only later, when
// append_text() or attribute_value() is called. Positions are kept relative to the window, and
// base_ turns them into offsets in the whole input.
constexpr std::array<bool, 256> make_name_table() {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b) table[b] = true;
  // A name is whatever stands before one of these bytes. Bytes from 0x80 up stay name bytes, so a
  // multi-byte UTF-8 character is never split; XML's stricter rules for name characters are not
  // applied.
  for (unsigned char stop : {' ', '\t', '\n', '\r', '/', '>', '<', '=', '"', '\'', '&'}) {
    table[stop] = false;
  }
  return table;
}
constexpr std::array<bool, 256> kNameByte = make_name_table();

// The cast matters where char is signed: a byte such as 0xC3 would otherwise become a negative
// index.
inline bool is_name_byte(char ch) { return kNameByte[static_cast<unsigned char>(ch)]; }

XmlError error_at(XmlErrorKind kind, size_t offset, std::string_view name = {},
                  std::string_view other = {}) {
  return XmlError{kind, offset, std::string(name), std::string(other)};
}

// The code point a reference name stands for, or none.
std::optional<char32_t> decode_reference(std::string_view name) {
  // The shortest names, such as "lt" and "#9", have two bytes, so name[1] can be read below.
  if (name.size() < 2) return std::nullopt;
  if (name[0] == '#') {
    // Only a lower-case "x" marks hexadecimal. "#X41" is read as decimal and fails at the "X".
    const bool hex = name[1] == 'x';
    const size_t first = hex ? 2 : 1;
    if (first >= name.size()) return std::nullopt;
    uint32_t value = 0;
    for (size_t i = first; i < name.size(); ++i) {
      const char ch = name[i];
      uint32_t digit;
      if (ch >= '0' && ch <= '9') {
        digit = static_cast<uint32_t>(ch - '0');
      } else if (hex && ch >= 'a' && ch <= 'f') {
        digit = static_cast<uint32_t>(ch - 'a' + 10);
      } else if (hex && ch >= 'A' && ch <= 'F') {
        digit = static_cast<uint32_t>(ch - 'A' + 10);
      } else {
        return std::nullopt;
      }
      value = value * (hex ? 16 : 10) + digit;
      // Testing after each digit keeps the next step within 32 bits: at most 0x10FFFF * 16 + 15.
      // Leading zeros are harmless at any length. For "#x41" the value goes 4, then 4 * 16 + 1 =
      // 65, which is "A".
      if (value > 0x10FFFF) return std::nullopt;
    }
    // Zero and the surrogates are refused, as neither may stand as a character here; other control
    // characters pass.
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(value);
  }
  switch (name.size()) {
    case 2:
      if (name == "lt") return U'<';
      if (name == "gt") return U'>';
      return std::nullopt;
    case 3:
      if (name == "amp") return U'&';
      return std::nullopt;
    case 4:
      if (name == "apos") return U'\'';
      if (name == "quot") return U'"';
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The end of a reference's name starting after the "&" at `amp`, within
// [amp, limit): the position of its ";", or npos when the reference is not
// complete (no ";" before white space, "<", "&" or the limit; or no name).
size_t reference_end(std::string_view text, size_t amp, size_t limit) {
  // For "&lt;" with `amp` at 0 the result is 3, and for "&;" it is npos. Callers pass the closing
  // quote or the next "<" as `limit`, so a ";" beyond it cannot complete the reference.
  size_t p = amp + 1;
  while (p < limit) {
    const char ch = text[p];
    if (ch == ';') return p > amp + 1 ? p : std::string_view::npos;
    if (is_xml_space(ch) || ch == '<' || ch == '&') return std::string_view::npos;
    ++p;
  }
  return std::string_view::npos;
}

// Tag and attribute names are short: comparing them byte by byte inline
// beats a call to memcmp.
inline bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return std::memcmp(a.data(), b.data(), a.size()) == 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

const char* find_byte(const char* from, const char* to, char byte) {
  return static_cast<const char*>(std::memchr(from, byte, static_cast<size_t>(to - from)));
}

// Cell values and attribute values are mostly a few bytes long, where a call
// to memchr costs more than the scan: look at the first bytes inline.
constexpr size_t kInlineScan = 16;

// The first `stop` byte in [from, to), or null; sets `saw_amp` when an "&"
// comes before it.
inline const char* scan_to(const char* from, const char* to, char stop, bool& saw_amp) {
  // The remaining length is compared first, so that no pointer beyond `to` is ever formed.
  const char* inline_end = to - from > static_cast<ptrdiff_t>(kInlineScan) ? from + kInlineScan : to;
  for (const char* p = from; p < inline_end; ++p) {
    if (*p == stop) return p;
    // The stop byte is tested before this, so an "&" after it does not count. The flag is only
    // ever set here, never cleared: callers start it at false.
    saw_amp |= *p == '&';
  }
  if (inline_end == to) return nullptr;
  const char* found = find_byte(inline_end, to, stop);
  // The search for "&" ends at the stop byte, or covers the rest when there is none. The flag says
  // only that an "&" exists; the caller finds where.
  if (!saw_amp) saw_amp = find_byte(inline_end, found != nullptr ? found : to, '&') != nullptr;
  return found;
}

}  // namespace

std::string xml_error_message(const XmlError& error) {
  const std::string at = " at byte " + format_u64(error.offset);
  switch (error.kind) {
    case XmlErrorKind::UnclosedMarkup:
      return "unexpected end of input inside markup starting" + at;
    case XmlErrorKind::BadMarkup:
      return "malformed markup" + at;
    case XmlErrorKind::BadEndTag:
      return "malformed end tag" + at;
    case XmlErrorKind::BadAttribute:
      return "malformed attribute in tag <" + echoed_text(error.name) + ">" + at;
    case XmlErrorKind::DuplicateAttribute:
      return "duplicate attribute " + echoed_text(error.name) + at;
    case XmlErrorKind::BadReference:
      return "malformed character or entity reference" + at;
    case XmlErrorKind::UnknownReference:
      return "unknown entity &" + echoed_text(error.name) + "; in an attribute value" + at;
    case XmlErrorKind::MismatchedEndTag:
      return "end tag </" + echoed_text(error.name) + "> does not match start tag <" + echoed_text(error.other) + ">" + at;
    case XmlErrorKind::UnexpectedEndTag:
      return "end tag </" + echoed_text(error.name) + "> without an open element" + at;
    case XmlErrorKind::BadNamespaceBinding:
      return "invalid namespace binding " + echoed_text(error.name) + at;
  }
  // Reached only for a value outside the enumerators above. With no default label in the switch,
  // compilers can warn when a new kind is left out.
  return "unknown xml error" + at;
}

// `out` is untouched when this returns false. Both decoding loops rely on that: they then append
// the reference as written, and a partial result would show up twice.
bool resolve_reference(std::string_view name, std::string& out) {
  const std::optional<char32_t> cp = decode_reference(name);
  if (!cp.has_value()) return false;
  if (*cp < 0x80) {
    out.push_back(static_cast<char>(*cp));
  } else {
    unicode::append_utf8(out, *cp);
  }
  return true;
}

// The scan resumes after each ";", so replaced text is never read again: "&amp;lt;" gives "&lt;",
// not "<".
void append_unescaped(std::string_view raw, std::string& out) {
  size_t pos = 0;
  while (pos < raw.size()) {
    const size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(pos));
      return;
    }
    out.append(raw.substr(pos, amp - pos));
    const size_t semi = raw.find(';', amp);
    if (semi == std::string_view::npos || !resolve_reference(raw.substr(amp + 1, semi - amp - 1), out)) {
      // Not reached for text the reader checked; keep the bytes as written.
      out.append(raw.substr(amp));
      return;
    }
    pos = semi + 1;
  }
}

XmlPullReader::XmlPullReader(std::string_view text, XmlReaderOptions options, bool final)
    : text_(text), options_(options), final_(final) {
  // A byte order mark is stepped over but still counted, so the first event after one begins at
  // offset 3. Only the constructor looks for it; move_window() does not.
  if (text_.size() >= 3 && static_cast<unsigned char>(text_[0]) == 0xEF &&
      static_cast<unsigned char>(text_[1]) == 0xBB && static_cast<unsigned char>(text_[2]) == 0xBF) {
    pos_ = 3;
  }
  before_ = pos_;
  // Room for common documents, not limits: both vectors grow when a tag has more attributes or the
  // nesting is deeper.
  attributes_.reserve(16);
  stack_.reserve(64);
}

XmlError XmlPullReader::error_here(XmlErrorKind kind, size_t offset, std::string_view name,
                                   std::string_view other) const {
  return error_at(kind, base_ + offset, name, other);
}

// Replaces the window while keeping the open elements and the offsets in the whole input. It
// copies the names on the stack into stack_store_, since their bytes may leave with the old
// window.
void XmlPullReader::move_window(std::string_view text, size_t dropped, bool final) {
  if (pending_end_ || dropped > pos_) fail_invariant("a window moved in the middle of an event");
  // Open elements' names may lie in the bytes about to go: keep copies.
  size_t total = 0;
  for (const std::string_view name : stack_) total += name.size();
  // Names may lie in the old store itself: gather them first.
  std::string store;
  store.reserve(total);
  for (const std::string_view name : stack_) store.append(name);
  stack_store_ = store;
  size_t at = 0;
  for (std::string_view& name : stack_) {
    // Assigning stack_store_ may have freed the bytes this view pointed to, so only its size is
    // still usable. The names lie end to end in stack order: with "row" and "c" open the store is
    // "rowc", and the views start at 0 and 3.
    const size_t size = name.size();
    name = std::string_view(stack_store_.data() + at, size);
    at += size;
  }
  text_ = text;
  // What pos_ loses here base_ gains below, so offset_after() stays the same: with base_ 0, pos_
  // 100 and 80 bytes dropped, they become 20 and 80.
  pos_ -= dropped;
  before_ = pos_;
  base_ += dropped;
  final_ = final;
  // These still point into the old window, so they are emptied rather than left dangling.
  name_ = {};
  raw_ = {};
  has_references_ = false;
  attributes_.clear();
}

// Prefixes are ignored, so "id" finds "r:id" as well as "id", whichever was written first. The
// pointer leads into attributes_, which the next call of next() clears.
const XmlAttribute* XmlPullReader::find_attribute(std::string_view wanted) const {
  for (const XmlAttribute& attr : attributes_) {
    if (local_name(attr.name) == wanted) return &attr;
  }
  return nullptr;
}

// The result views either the window or `scratch`, so it lasts only while both are left alone.
// Using one scratch string for two attributes overwrites the first value.
std::string_view XmlPullReader::attribute_value(const XmlAttribute& attr, std::string& scratch) {
  if (!attribute_needs_decoding(attr)) return attr.value;
  scratch.clear();
  append_attribute_text(attr.value, attr.has_references, scratch);
  return scratch;
}

namespace {

// `raw` with references resolved (when `references`) and each line end,
// CR LF or a lone CR, read as LF; in an attribute value every LF and tab is
// then read as a space too. What references give is left as it is.
void append_normalised(std::string_view raw, bool references, bool attribute, std::string& out) {
  // Without `references` an "&" is no stop and is copied as it stands. Tab and LF are stops only
  // in attribute values, as content keeps them.
  const std::string_view stops = attribute ? (references ? std::string_view("\t\n\r&") : std::string_view("\t\n\r"))
                                           : (references ? std::string_view("\r&") : std::string_view("\r"));
  size_t pos = 0;
  while (pos < raw.size()) {
    const size_t stop = raw.find_first_of(stops, pos);
    if (stop == std::string_view::npos) {
      out.append(raw.substr(pos));
      return;
    }
    out.append(raw.substr(pos, stop - pos));
    if (raw[stop] != '&') {
      out.push_back(attribute ? ' ' : '\n');
      pos = stop + 1;
      // CR LF counts as one line end: in an attribute value "a\r\nb" becomes "a b" with a single
      // space. "&#10;" goes through resolve_reference() instead, so it still gives a real LF.
      if (raw[stop] == '\r' && pos < raw.size() && raw[pos] == '\n') ++pos;
      continue;
    }
    const size_t semi = raw.find(';', stop);
    if (semi == std::string_view::npos || !resolve_reference(raw.substr(stop + 1, semi - stop - 1), out)) {
      out.append(raw.substr(stop));
      return;
    }
    pos = semi + 1;
  }
}

}  // namespace

void append_with_line_ends(std::string_view raw, bool references, std::string& out) {
  append_normalised(raw, references, false, out);
}

bool attribute_needs_decoding(const XmlAttribute& attr) {
  return attr.has_references || attr.value.find_first_of("\t\n\r") != std::string_view::npos;
}

void append_attribute_text(std::string_view raw, bool references, std::string& out) {
  append_normalised(raw, references, true, out);
}

// Serves Text and CData alike. next() clears has_references_ before each read and only read_text()
// sets it, so "&amp;" inside a CDATA section is copied as written.
void XmlPullReader::append_text(std::string& out) const {
  // XML reads a line end written as CR LF, or as a lone CR, as one LF; a
  // reference to CR still gives CR.
  if (raw_.find('\r') != std::string_view::npos) {
    append_with_line_ends(raw_, has_references_, out);
    return;
  }
  if (has_references_) {
    append_unescaped(raw_, out);
  } else {
    out.append(raw_);
  }
}

Result<XmlEvent, XmlError> XmlPullReader::next() {
  // Second half of an expanded empty element. The start tag has already moved pos_ past "/>", so
  // setting before_ to pos_ gives this event an empty span, and its name comes from the stack
  // entry the start tag pushed.
  if (pending_end_) {
    pending_end_ = false;
    before_ = pos_;
    name_ = stack_.back();
    stack_.pop_back();
    raw_ = {};
    attributes_.clear();
    return XmlEvent::EndTag;
  }
  before_ = pos_;
  has_references_ = false;
  // Attributes belong to the tag event that read them only.
  attributes_.clear();
  // pos_ and stack_ are left alone, so further calls give Eof again and the caller can still ask
  // open_elements() whether anything was left unclosed.
  if (pos_ >= text_.size()) {
    name_ = {};
    raw_ = {};
    return XmlEvent::Eof;
  }
  if (text_[pos_] == '<') return read_markup();
  return read_text();
}

// Reads up to the next "<", the end of the window or a reference that cannot be resolved. The Text
// is never empty: next() calls this only when the first byte is not "<", and an unresolvable
// reference at the very start becomes a Reference event.
Result<XmlEvent, XmlError> XmlPullReader::read_text() {
  const char* data = text_.data();
  const char* start = data + pos_;
  const char* end = data + text_.size();
  bool saw_amp = false;
  const char* lt = scan_to(start, end, '<', saw_amp);
  if (lt == nullptr) lt = end;
  const char* amp = saw_amp ? find_byte(start, lt, '&') : nullptr;
  while (amp != nullptr) {
    const size_t at = static_cast<size_t>(amp - data);
    const size_t semi = reference_end(text_, at, static_cast<size_t>(lt - data));
    // An "&" without a complete reference fails the whole run of text, including the good part
    // before it. The error gives the offset of the "&", not of the text.
    if (semi == std::string_view::npos) return unexpected(error_here(XmlErrorKind::BadReference, at));
    const std::string_view ref = text_.substr(at + 1, semi - at - 1);
    if (!decode_reference(ref).has_value()) {
      if (amp == start) {
        name_ = ref;
        raw_ = text_.substr(at, semi + 1 - at);
        pos_ = semi + 1;
        return XmlEvent::Reference;
      }
      // The text stops before the reference, which comes next on its own.
      lt = amp;
      break;
    }
    has_references_ = true;
    amp = find_byte(data + semi + 1, lt, '&');
  }
  name_ = {};
  raw_ = std::string_view(start, static_cast<size_t>(lt - start));
  pos_ = static_cast<size_t>(lt - data);
  return XmlEvent::Text;
}

Result<XmlEvent, XmlError> XmlPullReader::read_markup() {
  if (pos_ + 1 >= text_.size()) return unexpected(error_here(XmlErrorKind::UnclosedMarkup, pos_));
  switch (text_[pos_ + 1]) {
    case '/':
      return read_end_tag();
    case '!':
      return read_bang();
    case '?':
      return read_instruction();
    default:
      return read_start_tag();
  }
}

// Reads the name, then attributes until ">" or "/>". It pushes the name and moves pos_ only after
// all checks have passed, though name_ and attributes_ may already be filled when an error is
// returned.
Result<XmlEvent, XmlError> XmlPullReader::read_start_tag() {
  const size_t tag_start = pos_;
  const size_t size = text_.size();
  size_t p = pos_ + 1;
  while (p < size && is_name_byte(text_[p])) ++p;
  if (p == pos_ + 1) return unexpected(error_here(XmlErrorKind::BadMarkup, tag_start));
  // The name, the attributes and the stack entry are built from locals and
  // stored whole: values written field by field and read back as one wider
  // load stalled store forwarding on every tag.
  const std::string_view tag_name = text_.substr(pos_ + 1, p - pos_ - 1);
  name_ = tag_name;
  bool empty = false;
  while (true) {
    // Remembered to tell whether white space stood here. ">" and "/" need none, but an attribute
    // does, so a="1"b="2" is refused at the "b".
    const size_t ws_start = p;
    while (p < size && is_xml_space(text_[p])) ++p;
    if (p >= size) return unexpected(error_here(XmlErrorKind::UnclosedMarkup, tag_start));
    const char ch = text_[p];
    if (ch == '>') {
      ++p;
      break;
    }
    if (ch == '/') {
      // A "/" as the last byte is unclosed markup rather than a bad attribute, because the ">" may
      // follow in the next window.
      if (p + 1 >= size) return unexpected(error_here(XmlErrorKind::UnclosedMarkup, tag_start));
      if (text_[p + 1] != '>') return unexpected(error_here(XmlErrorKind::BadAttribute, tag_start, name_));
      p += 2;
      empty = true;
      break;
    }
    if (p == ws_start) return unexpected(error_here(XmlErrorKind::BadAttribute, tag_start, name_));
    const size_t attr_start = p;
    while (p < size && is_name_byte(text_[p])) ++p;
    if (p == attr_start) return unexpected(error_here(XmlErrorKind::BadAttribute, tag_start, name_));
    const std::string_view attr_name = text_.substr(attr_start, p - attr_start);
    while (p < size && is_xml_space(text_[p])) ++p;
    if (p >= size) return unexpected(error_here(XmlErrorKind::UnclosedMarkup, tag_start));
    if (text_[p] != '=') return unexpected(error_here(XmlErrorKind::BadAttribute, tag_start, name_));
    ++p;
    while (p < size && is_xml_space(text_[p])) ++p;
    if (p >= size) return unexpected(error_here(XmlErrorKind::UnclosedMarkup, tag_start));
    const char quote = text_[p];
    if (quote != '"' && quote != '\'') {
      return unexpected(error_here(XmlErrorKind::BadAttribute, tag_start, name_));
    }
    const char* data = text_.data();
    bool saw_amp = false;
    // The search looks only for the same quote, so a ">" or the other kind of quote inside the
    // value does not end it.
    const char* close = scan_to(data + p + 1, data + size, quote, saw_amp);
    if (close == nullptr) return unexpected(error_here(XmlErrorKind::UnclosedMarkup, tag_start));
    const size_t value_start = p + 1;
    const size_t value_end = static_cast<size_t>(close - data);
    bool has_references = false;
    const char* amp = saw_amp ? find_byte(data + value_start, close, '&') : nullptr;
    while (amp != nullptr) {
      const size_t at = static_cast<size_t>(amp - data);
      const size_t semi = reference_end(text_, at, value_end);
      if (semi == std::string_view::npos) return unexpected(error_here(XmlErrorKind::BadReference, at));
      const std::string_view ref = text_.substr(at + 1, semi - at - 1);
      if (!decode_reference(ref).has_value()) {
        // Text passes an unknown reference on as an event; in an attribute there is no event to
        // carry it, so it is an error.
        return unexpected(error_here(XmlErrorKind::UnknownReference, at, ref));
      }
      has_references = true;
      amp = find_byte(data + semi + 1, close, '&');
    }
    attributes_.push_back(XmlAttribute{attr_name, text_.substr(value_start, value_end - value_start), has_references});
    p = value_end + 1;
  }
  // Leaves out "<" and the closing ">" or "/>". For <a b="1"/> at offset 0, p is 10 and the length
  // is 10 - 0 - 3 = 7, which is a b="1".
  raw_ = text_.substr(tag_start + 1, p - tag_start - (empty ? 3 : 2));
  if (attributes_.size() > 1) CMX_TRY(check_duplicates(tag_start));
  pos_ = p;
  if (!empty) {
    stack_.push_back(tag_name);
    return XmlEvent::StartTag;
  }
  if (options_.expand_empty_elements) {
    // The name goes on the stack although the element is empty: open_elements() then counts it,
    // and the next call of next() pops it. pending_end_ must be set along with it.
    stack_.push_back(tag_name);
    pending_end_ = true;
    return XmlEvent::StartTag;
  }
  return XmlEvent::EmptyTag;
}

// Compares names as written, prefix included, so "a:x" and "b:x" pass even if both prefixes are
// bound to the same namespace.
Result<void, XmlError> XmlPullReader::check_duplicates(size_t tag_start) const {
  // Tags in real parts carry a handful of attributes; a hostile tag with
  // thousands is sorted instead of compared pairwise.
  constexpr size_t kPairwiseLimit = 16;
  const size_t n = attributes_.size();
  // At the limit of 16 this is at most 16 * 15 / 2 = 120 comparisons, with no allocation.
  if (n <= kPairwiseLimit) {
    for (size_t i = 1; i < n; ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (same_name(attributes_[i].name, attributes_[j].name)) {
          return unexpected(error_here(XmlErrorKind::DuplicateAttribute, tag_start, attributes_[i].name));
        }
      }
    }
    return {};
  }
  std::vector<std::string_view> names;
  names.reserve(n);
  for (const XmlAttribute& attr : attributes_) names.push_back(attr.name);
  // Sorting brings equal names together, so comparing neighbours is enough. It works on a copy
  // because attributes_ must keep the written order. With several duplicates the error names the
  // first in byte order, where the pairwise loop names the first repeat in the tag.
  std::sort(names.begin(), names.end());
  const auto dup = std::adjacent_find(names.begin(), names.end());
  if (dup != names.end()) return unexpected(error_here(XmlErrorKind::DuplicateAttribute, tag_start, *dup));
  return {};
}

// The name must match the innermost open element exactly, prefix included. White space is allowed
// after the name but not before it: "</ a>" is malformed. The stack is popped only after every
// check, so an error leaves it as it was.
Result<XmlEvent, XmlError> XmlPullReader::read_end_tag() {
  const size_t tag_start = pos_;
  const size_t size = text_.size();
  size_t p = pos_ + 2;
  while (p < size && is_name_byte(text_[p])) ++p;
  const std::string_view name = text_.substr(pos_ + 2, p - pos_ - 2);
  while (p < size && is_xml_space(text_[p])) ++p;
  if (p >= size) return unexpected(error_here(XmlErrorKind::UnclosedMarkup, tag_start));
  if (text_[p] != '>' || name.empty()) return unexpected(error_here(XmlErrorKind::BadEndTag, tag_start));
  if (stack_.empty()) return unexpected(error_here(XmlErrorKind::UnexpectedEndTag, tag_start, name));
  if (!same_name(stack_.back(), name)) {
    return unexpected(error_here(XmlErrorKind::MismatchedEndTag, tag_start, name, stack_.back()));
  }
  stack_.pop_back();
  name_ = name;
  raw_ = text_.substr(tag_start + 2, p - tag_start - 2);
  pos_ = p + 1;
  return XmlEvent::EndTag;
}

Result<XmlEvent, XmlError> XmlPullReader::read_bang() {
  const size_t start = pos_;
  const std::string_view rest = text_.substr(pos_);
  name_ = {};
  // Has three answers: true, false, and none when the input ends while it still agrees with the
  // prefix. "<!-" gives none for "<!--", which is reported as unclosed markup, so a caller with a
  // window can fetch more bytes instead of seeing malformed markup.
  auto opens_with = [&](std::string_view prefix) -> std::optional<bool> {
    if (rest.size() >= prefix.size()) {
      if (rest.substr(0, prefix.size()) == prefix) return true;
      return false;
    }
    return prefix.substr(0, rest.size()) == rest ? std::optional<bool>() : std::optional<bool>(false);
  };
  struct Delimited {
    std::string_view open;
    std::string_view close;
    XmlEvent event;
  };
  for (const Delimited& d : {Delimited{"<!--", "-->", XmlEvent::Comment},
                             Delimited{"<![CDATA[", "]]>", XmlEvent::CData}}) {
    const std::optional<bool> opens = opens_with(d.open);
    if (!opens.has_value()) return unexpected(error_here(XmlErrorKind::UnclosedMarkup, start));
    if (!*opens) continue;
    // Starting after the opening keeps its own bytes out of the match: "<!-->" is not a complete
    // comment.
    const size_t close = text_.find(d.close, start + d.open.size());
    if (close == std::string_view::npos) return unexpected(error_here(XmlErrorKind::UnclosedMarkup, start));
    raw_ = text_.substr(start + d.open.size(), close - start - d.open.size());
    pos_ = close + d.close.size();
    return d.event;
  }
  const std::optional<bool> doctype = opens_with("<!DOCTYPE");
  if (!doctype.has_value()) return unexpected(error_here(XmlErrorKind::UnclosedMarkup, start));
  if (!*doctype) return unexpected(error_here(XmlErrorKind::BadMarkup, start));
  // The internal subset may hold ">" inside brackets and quoted literals.
  size_t p = start + 9;
  int brackets = 0;
  char quote = 0;
  // A ">" ends the declaration only outside quotes and brackets. In <!DOCTYPE a [<!ENTITY b ">">]>
  // the first is quoted, the second is at depth 1, and the third ends it.
  for (; p < text_.size(); ++p) {
    const char ch = text_[p];
    if (quote != 0) {
      if (ch == quote) quote = 0;
    } else if (ch == '"' || ch == '\'') {
      quote = ch;
    } else if (ch == '[') {
      ++brackets;
    } else if (ch == ']') {
      // A stray "]" must not take the depth below zero, or no later ">" would be seen at depth 0.
      if (brackets > 0) --brackets;
    } else if (ch == '>' && brackets == 0) {
      raw_ = text_.substr(start + 9, p - start - 9);
      pos_ = p + 1;
      return XmlEvent::DocType;
    }
  }
  return unexpected(error_here(XmlErrorKind::UnclosedMarkup, start));
}

Result<XmlEvent, XmlError> XmlPullReader::read_instruction() {
  const size_t start = pos_;
  // Searching from after "<?" means that "<?>" does not close itself.
  const size_t close = text_.find("?>", start + 2);
  if (close == std::string_view::npos) return unexpected(error_here(XmlErrorKind::UnclosedMarkup, start));
  size_t p = start + 2;
  while (p < close && !is_xml_space(text_[p])) ++p;
  if (p == start + 2) return unexpected(error_here(XmlErrorKind::BadMarkup, start));
  name_ = text_.substr(start + 2, p - start - 2);
  // Keeps the white space after the target: for <?xml version="1.0"?> the raw text begins with a
  // space.
  raw_ = text_.substr(p, close - p);
  pos_ = close + 2;
  // Only the exact target "xml" makes a Declaration, wherever it stands in the input;
  // "xml-stylesheet" is an Instruction.
  return name_ == "xml" ? XmlEvent::Declaration : XmlEvent::Instruction;
}

}  // namespace cmx::xml
