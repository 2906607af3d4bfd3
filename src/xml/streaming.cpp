// PartStream: streamed part reads in windows with a nesting cap, element text and unsigned attribute values.
#include "xml/streaming.h"

#include <algorithm>
#include <cstring>

#include "xml/part_decoding.h"
#include "xml/start_tag.h"

namespace cmx::xml {

namespace {

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool blank_byte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Runs of white space may be hundreds of megabytes: eight spaces at a time,
// and a byte at a time otherwise.
bool is_blank(std::string_view text) {
  // Each byte of the word is the same, so the comparison does not depend on byte order. A word
  // that differs is not refused yet: its eight bytes may still hold tabs or line breaks.
  constexpr uint64_t kSpaces = 0x2020202020202020ULL;
  size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, text.data() + at, 8);
    if (word == kSpaces) continue;
    for (size_t i = at; i < at + 8; ++i) {
      if (!blank_byte(text[i])) return false;
    }
  }
  for (; at < text.size(); ++at) {
    if (!blank_byte(text[at])) return false;
  }
  return true;
}

}  // namespace

PartStream::PartStream(ByteSource& source, size_t window, XmlReaderOptions options)
    : source_(&source), window_(std::max<size_t>(window, 1)), reader_(fill_first_window(), options, false) {
  // The first window is filled inside the reader's own initialiser, before the reader can be told
  // that the part has ended. A short part is therefore marked final here, by a move of zero bytes
  // over the same buffer.
  if (source_ended_) reader_.move_window(std::string_view(buffers_[0].get(), reader_.window_size()), 0, true);
}

std::string_view PartStream::fill_first_window() {
  // A byte order mark is recognised only whole at the start.
  const size_t first = std::max<size_t>(window_, 3);
  buffers_[0].reset(new char[first]);
  capacities_[0] = first;
  size_t filled = 0;
  source_ended_ = false;
  while (filled < first) {
    const size_t got = source_->read(buffers_[0].get() + filled, first - filled);
    if (got == 0) {
      source_ended_ = true;
      break;
    }
    filled += got;
  }
  return std::string_view(buffers_[0].get(), filled);
}

// Called with consecutive stretches of the part. With a hole of [100, 200), 300 bytes from offset
// 50 keep [50, 100) and [200, 350). While the hole has no end, nothing from its begin on is kept.
void PartStream::keep_outside(uint64_t from, std::string_view bytes) {
  const uint64_t to = from + bytes.size();
  // Keeps [begin, end) but for the white space dropped; calls come in part
  // order, so a dropped span once passed is never met again.
  auto keep = [&](uint64_t begin, uint64_t end) {
    while (begin < end) {
      while (next_drop_ < dropped_.size() && dropped_[next_drop_].end <= begin) ++next_drop_;
      // Copies up to the next dropped span, then jumps over it: for [0, 10000) with [2000, 7000)
      // dropped, the first round copies 2000 bytes, the second moves begin to 7000 and the third
      // copies the rest.
      uint64_t stop = end;
      if (next_drop_ < dropped_.size()) {
        const Span& drop = dropped_[next_drop_];
        if (drop.begin <= begin) {
          begin = std::min(end, drop.end);
          continue;
        }
        stop = std::min(end, drop.begin);
      }
      kept_.append(bytes.substr(begin - from, stop - begin));
      begin = stop;
    }
  };
  keep(from, std::min(to, hole_begin_));
  if (hole_end_ != UINT64_MAX) keep(std::max(from, hole_end_), to);
  // Once the noted spans are all passed the list is emptied, so it does not grow with the length
  // of the part.
  if (next_drop_ == dropped_.size()) {
    dropped_.clear();
    next_drop_ = 0;
  }
}

bool PartStream::cut_blank_text() {
  const std::string_view raw = reader_.raw();
  if (raw.size() < kBlankPieceFrom || !is_blank(raw)) return false;
  if (raw.back() == '\r') reader_.give_back_text(1);
  return true;
}

void PartStream::drop_blank_text() {
  const std::string_view raw = reader_.raw();
  // Depth 0 is outside the root and depth 1 is between its children; deeper white space may be a
  // value and is kept. The span is only noted here, and the bytes are left out when keep_outside
  // later passes them.
  if (depth_ > 1 || raw.size() < kBlankPieceFrom || !is_blank(raw)) return;
  const Span span{reader_.offset_before(), reader_.offset_after()};
  if (!dropped_.empty() && dropped_.back().end == span.begin) {
    dropped_.back().end = span.end;
  } else {
    dropped_.push_back(span);
  }
  blank_dropped_ += span.end - span.begin;
}

void PartStream::move_window() {
  const char* old = buffers_[current_].get();
  const size_t keep_from = reader_.window_position();
  const size_t keep = reader_.window_size() - keep_from;
  // Bytes before the reader's position are finished with and must go to kept_ now, as the
  // following move may overwrite the old buffer.
  keep_outside(window_base_, std::string_view(old, keep_from));
  // An event longer than the window doubles it, until the part ends.
  const size_t want = std::max(window_, keep * 2 + 1);
  const int next = 1 - current_;
  if (capacities_[next] < want) {
    buffers_[next].reset(new char[want]);
    capacities_[next] = want;
  }
  char* fresh = buffers_[next].get();
  if (keep > 0) std::memcpy(fresh, old + keep_from, keep);
  size_t filled = keep;
  while (filled < want) {
    const size_t got = source_->read(fresh + filled, want - filled);
    if (got == 0) {
      source_ended_ = true;
      break;
    }
    filled += got;
  }
  reader_.move_window(std::string_view(fresh, filled), keep_from, source_ended_);
  // window_base_ is the part offset of the window's first byte; keep_outside above needed its old
  // value.
  window_base_ += keep_from;
  current_ = next;
}

Result<XmlEvent, SpreadsheetParseError> PartStream::next() {
  if (window_runs_low()) move_window();
  auto event = reader_.next();
  // An event that meets the end of a window may be cut short: read it again
  // with more of the part.
  while (source_ != nullptr && !reader_.window_final() &&
         (!event.has_value() || *event == XmlEvent::Eof ||
          (*event == XmlEvent::Text && reader_.window_position() == reader_.window_size()))) {
    if (event.has_value() && *event == XmlEvent::Text && cut_blank_text()) break;
    // The rewind must come first: move_window carries over only the bytes from the reader's
    // position on.
    reader_.rewind_event();
    move_window();
    event = reader_.next();
  }
  // The last window is never moved on, so its bytes are kept here. The flag stops a further call
  // after Eof from keeping them twice.
  if (source_ != nullptr && event.has_value() && *event == XmlEvent::Eof && !kept_all_) {
    keep_outside(window_base_, std::string_view(buffers_[current_].get(), reader_.window_size()));
    kept_all_ = true;
  }
  if (!event.has_value()) return unexpected(SpreadsheetParseError::xml(xml_error_message(event.error())));
  switch (*event) {
    case XmlEvent::StartTag:
      // The element is counted before the test, so 64 open elements pass and the 65th is refused.
      if (++depth_ > MAX_STREAM_DEPTH) return unexpected(SpreadsheetParseError::of(ParseErrorKind::DepthExceeded));
      for (const XmlAttribute& attr : reader_.attributes()) {
        if (attr.name.starts_with("xmlns")) {
          ++declaring_tags_;
          break;
        }
      }
      break;
    case XmlEvent::EndTag:
      if (depth_ > 0) --depth_;
      break;
    case XmlEvent::Declaration:
      // Decoded by its bytes, a part in another declared encoding would be
      // read wrong and saved back under a name no reader then accepts.
      CMX_TRY(check_declaration_encoding(reader_.raw()));
      break;
    case XmlEvent::Text:
      if (source_ != nullptr) drop_blank_text();
      break;
    default:
      break;
  }
  return *event;
}

Result<std::optional<std::string_view>, SpreadsheetParseError> PartStream::attribute(
    std::string_view local) {
  return attribute(reader_.find_attribute(local));
}

Result<std::optional<std::string_view>, SpreadsheetParseError> PartStream::attribute(const XmlAttribute* attr) {
  if (attr == nullptr) return std::optional<std::string_view>();
  const std::string_view value = XmlPullReader::attribute_value(*attr, scratch_);
  CMX_TRY(check_utf8(value));
  return std::optional<std::string_view>(value);
}

Result<std::optional<std::string>, SpreadsheetParseError> PartStream::attribute_string(
    std::string_view local) {
  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> value, attribute(local));
  if (!value.has_value()) return std::optional<std::string>();
  // The view may point into scratch_, which the next attribute read reuses, so the value is copied
  // out.
  return std::optional<std::string>(std::string(*value));
}

Result<void, SpreadsheetParseError> read_element_text_into(PartStream& stream, std::string& out) {
  // The depth already counts the element itself. For an element at depth 3, the end of a nested
  // one returns to 3 and reading goes on; its own end tag gives 2 and stops it.
  const size_t depth = stream.depth();
  out.clear();
  while (true) {
    CMX_ASSIGN_OR_RETURN(const XmlEvent event, stream.next());
    switch (event) {
      case XmlEvent::Text:
      case XmlEvent::CData:
        stream.reader().append_text(out);
        break;
      case XmlEvent::Reference:
        return unexpected(SpreadsheetParseError::malformed("unresolvable entity &" +
                                                           std::string(stream.reader().name()) + ";"));
      case XmlEvent::EndTag:
        if (stream.depth() < depth) return check_utf8(out);
        break;
      case XmlEvent::Eof:
        return unexpected(SpreadsheetParseError::malformed("unexpected eof in text"));
      default:
        break;
    }
  }
}

Result<std::string, SpreadsheetParseError> read_element_text(PartStream& stream) {
  std::string text;
  CMX_TRY(read_element_text_into(stream, text));
  return text;
}

std::optional<uint32_t> parse_u32_attribute(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(ch - '0');
    // Testing after each digit keeps value at or below 4294967295 before the next step, so the
    // product stays far below the 64-bit limit however many digits come.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

Result<opc::RelationshipMap, SpreadsheetParseError> read_relationship_map(std::string_view bytes) {
  opc::RelationshipMap map;
  PartStream stream(bytes);
  while (true) {
    CMX_ASSIGN_OR_RETURN(const XmlEvent event, stream.next());
    if (event == XmlEvent::Eof) return map;
    if (event != XmlEvent::StartTag || stream.local_name() != "Relationship") continue;
    CMX_ASSIGN_OR_RETURN(std::optional<std::string> id, stream.attribute_string("Id"));
    CMX_ASSIGN_OR_RETURN(std::optional<std::string> target, stream.attribute_string("Target"));
    if (!id.has_value() || !target.has_value()) continue;
    opc::RelationshipTarget rel;
    rel.target = std::move(*target);
    CMX_ASSIGN_OR_RETURN(rel.rel_type, stream.attribute_string("Type"));
    CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> mode, stream.attribute("TargetMode"));
    rel.external = mode.has_value() && equals_ascii_ci(*mode, "External");
    map.insert_or_assign(std::move(*id), std::move(rel));
  }
}

Result<std::optional<std::string_view>, SpreadsheetParseError> find_part_by_relationship_type(
    std::span<const opc::PackagePart> parts, std::optional<std::string_view> workbook_rels,
    std::string_view word, std::string_view default_name, std::string_view folder) {
  if (!workbook_rels.has_value()) return opc::find_package_part(parts, default_name);
  PartStream stream(*workbook_rels);
  while (true) {
    CMX_ASSIGN_OR_RETURN(const XmlEvent event, stream.next());
    if (event == XmlEvent::Eof) break;
    if (event != XmlEvent::StartTag || stream.local_name() != "Relationship") continue;
    CMX_ASSIGN_OR_RETURN(std::optional<std::string> type, stream.attribute_string("Type"));
    CMX_ASSIGN_OR_RETURN(std::optional<std::string> target, stream.attribute_string("Target"));
    if (!type.has_value() || !target.has_value()) continue;
    const std::string_view t = *type;
    // For the word styles, a type ending in /styles matches and one ending in /mystyles does not.
    // The size test comes first so that the index of the slash cannot wrap below zero.
    if (t.size() > word.size() && t.ends_with(word) && t[t.size() - word.size() - 1] == '/') {
      // The first match decides: if its part is missing, the result is none and the default name
      // is not tried.
      return opc::find_package_part(parts, opc::resolve_relationship_target(folder, *target));
    }
  }
  return opc::find_package_part(parts, default_name);
}

}  // namespace cmx::xml
