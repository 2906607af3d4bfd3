// Streamed part reads: the depth cap, element text, relationship maps, the
// choice of workbook-level parts, and parts read through a window.
#include "xml/streaming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "test_util.h"
#include "xml/part_template.h"

namespace cmx::xml {
namespace {

// The innermost element counts towards the depth, so only depth - 1 elements wrap it: nested(3,
// true) gives "<e><e><e/></e></e>".
std::string nested(int depth, bool innermost_empty) {
  std::string doc;
  for (int i = 0; i < depth - 1; ++i) doc += "<e>";
  doc += innermost_empty ? "<e/>" : "<e></e>";
  for (int i = 0; i < depth - 1; ++i) doc += "</e>";
  return doc;
}

// Drains the stream, so an error anywhere in the document surfaces here; the count leaves out Eof.
Result<size_t, SpreadsheetParseError> stream_all(std::string_view doc) {
  PartStream stream(doc);
  size_t events = 0;
  while (true) {
    CMX_ASSIGN_OR_RETURN(XmlEvent event, stream.next());
    if (event == XmlEvent::Eof) return events;
    ++events;
  }
}

// Folds both outcomes into one string for table tests; the "ok:" prefix keeps a successful text
// apart from an error message with the same words.
std::string outcome(const Result<std::string, SpreadsheetParseError>& r) {
  return r.has_value() ? "ok:" + *r : parse_error_message(r.error());
}

TEST(PartStream, DepthCapAt64) {
  EXPECT_TRUE(stream_all(nested(64, false)).has_value());
  // An empty element takes up a level although it needs no end tag, so both spellings are tried on
  // each side of the limit: 64 passes and 65 fails.
  EXPECT_TRUE(stream_all(nested(64, true)).has_value());
  for (bool empty : {false, true}) {
    auto r = stream_all(nested(65, empty));
    ASSERT_THAT(r, FailsWithKind(ParseErrorKind::DepthExceeded));
    EXPECT_EQ(parse_error_message(r.error()), "xml nesting exceeded depth cap");
  }
  // Depth counts open elements, not elements seen.
  std::string wide = "<r>";
  // Two thousand elements are opened in turn, but no more than three are open at once (r, c and
  // v), so the cap must not trigger.
  for (int i = 0; i < 1000; ++i) wide += "<c><v>1</v></c>";
  EXPECT_TRUE(stream_all(wide + "</r>").has_value());
}

TEST(PartStream, ReaderErrorsBecomeXml) {
  auto r = stream_all("<a></b>");
  ASSERT_THAT(r, FailsWithKind(ParseErrorKind::Xml));
  // Byte 3 is where "</b>" begins, right after "<a>".
  EXPECT_EQ(parse_error_message(r.error()), "xml error: end tag </b> does not match start tag <a> at byte 3");
  // Comments, instructions, the declaration and a DOCTYPE are stepped over.
  EXPECT_TRUE(stream_all("<?xml version=\"1.0\"?><!DOCTYPE x><!--c--><?p?><x/>").has_value());
}

TEST(PartStream, AttributesByLocalName) {
  // The last value is not valid UTF-8, yet next() and the lookups of the other attributes succeed:
  // a value is decoded only when it is asked for. The name "id" finds r:id because the prefix is
  // ignored.
  PartStream stream("<sheet name=\"A &amp; B\" r:id=\"rId3\" sheetId=\"\xFF\"/>");
  ASSERT_TRUE(stream.next().has_value());
  EXPECT_EQ(stream.local_name(), "sheet");
  auto name = stream.attribute("name");
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, std::optional<std::string_view>("A & B"));
  EXPECT_EQ(*stream.attribute_string("id"), std::optional<std::string>("rId3"));
  // An absent attribute is a successful result holding nullopt, distinct from the error that an
  // undecodable value gives.
  EXPECT_EQ(*stream.attribute("state"), std::nullopt);
  auto bad = stream.attribute("sheetId");
  ASSERT_THAT(bad, FailsWithKind(ParseErrorKind::Xml));
  // A result of 0 from rfind with position 0 means that the message starts with this text; the
  // decoder's own wording after it is left open.
  EXPECT_EQ(parse_error_message(bad.error()).rfind("xml error: cannot decode input using UTF-8: ", 0), 0u);
}

TEST(ReadElementText, Table) {
  struct Case {
    std::string_view label;
    std::string_view doc;
    std::string_view expected;
  };
  // Text is gathered from all descendants up to the matching end tag, so <x/> adds nothing, and
  // CDATA is taken literally. CR LF and a lone CR each become a line feed, while &#13; stays a
  // carriage return. The two offsets count differently: the bad byte is at 1 within its text run
  // "a\xC3", though at 4 in the document, whereas the mismatched tag's 4 counts from the
  // document's start.
  const Case cases[] = {
      {"runs, references and cdata", "<si><t>a</t><r><t>b&amp;</t></r><![CDATA[<c>]]>&#x44;</si><x/>",
       "ok:ab&<c>D"},
      {"white space kept, line ends as XML reads them", "<t xml:space=\"preserve\"> a\r\n \rb&#13;</t>", "ok: a\n \nb\r"},
      {"empty element", "<t/>", "ok:"},
      {"undeclared entity", "<t>a&nbsp;</t>", "malformed spreadsheetml: unresolvable entity &nbsp;"},
      {"eof inside", "<t>abc", "malformed spreadsheetml: unexpected eof in text"},
      {"eof inside child", "<t><r>abc</r>", "malformed spreadsheetml: unexpected eof in text"},
      {"not utf-8", "<t>a\xC3</t>", "xml error: cannot decode input using UTF-8: invalid byte sequence at byte 1"},
      {"mismatch", "<t>a</r>", "xml error: end tag </r> does not match start tag <t> at byte 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PartStream stream(c.doc);
    // read_element_text expects the stream to have just returned the element's start tag, so one
    // event is taken first.
    ASSERT_TRUE(stream.next().has_value());
    EXPECT_EQ(outcome(read_element_text(stream)), c.expected);
  }
  // The stream goes on after the element.
  PartStream stream("<a><t>x</t><b/></a>");
  ASSERT_TRUE(stream.next().has_value());
  ASSERT_TRUE(stream.next().has_value());
  EXPECT_EQ(outcome(read_element_text(stream)), "ok:x");
  // Only <a> is still open, which shows that read_element_text consumed </t> as well; the next
  // event is therefore <b/>.
  EXPECT_EQ(stream.depth(), 1u);
  ASSERT_TRUE(stream.next().has_value());
  EXPECT_EQ(stream.local_name(), "b");
}

TEST(ParseU32Attribute, Table) {
  struct Case {
    std::string_view text;
    std::optional<uint32_t> expected;
  };
  // One leading plus and leading zeros are accepted, but no spaces and no minus, not even for
  // zero. 4294967295 is the largest 32-bit value and one more is refused. The run of twenty nines
  // overflows 64 bits too, so parsing into a wider integer and checking afterwards would not be
  // enough.
  const Case cases[] = {
      {"7", 7u}, {"+7", 7u}, {"007", 7u}, {"4294967295", 4294967295u}, {"-0", std::nullopt},
      {" 7", std::nullopt}, {"7 ", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"4294967296", std::nullopt}, {"99999999999999999999", std::nullopt}, {"7a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_u32_attribute(c.text), c.expected);
  }
}

TEST(ReadRelationshipMap, PrefixesNestingModesAndOrder) {
  // Elements count by local name at any depth, so the prefixed ones and the one inside <wrap> are
  // all read. rId5 lacks a Target and another entry lacks an Id, so both are skipped without an
  // error. rId2 appears twice to show which entry wins.
  const std::string_view rels =
      "<?xml version=\"1.0\"?>"
      "<pr:Relationships xmlns:pr=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<pr:Relationship Id=\"rId2\" Type=\"http://x/worksheet\" Target=\"worksheets/sheet2.xml\"/>"
      "<wrap><Relationship Id=\"rId10\" Target=\"a&amp;b.xml\" TargetMode=\"EXTERNAL\"/></wrap>"
      "<Relationship Id=\"rId3\" Target=\"https://example.com\" TargetMode=\"External\"/>"
      "<Relationship Id=\"rId4\" Target=\"t4\" TargetMode=\"Externally\"/>"
      "<Relationship Id=\"rId5\" Type=\"x\"/>"
      "<Relationship Target=\"no-id\"/>"
      "<Relationship Id=\"rId2\" Type=\"http://x/chartsheet\" Target=\"later.xml\"/>"
      "</pr:Relationships>";
  auto map = read_relationship_map(rels);
  ASSERT_TRUE(map.has_value()) << parse_error_message(map.error());
  std::vector<std::string> ids;
  for (const auto& [id, rel] : *map) ids.push_back(id);
  // The map iterates in string order of the ids, not in document or numeric order: "rId10" sorts
  // before "rId2" because '1' is less than '2'.
  EXPECT_EQ(ids, (std::vector<std::string>{"rId10", "rId2", "rId3", "rId4"}));
  // The later entry replaces the earlier one as a whole, type as well as target.
  EXPECT_EQ(map->at("rId2"), (opc::RelationshipTarget{"later.xml", "http://x/chartsheet", false}));
  // A missing Type is kept as nullopt and does not drop the entry. The mode is compared without
  // regard to case, so "EXTERNAL" counts, but it must match in full: "Externally" leaves rId4
  // internal.
  EXPECT_EQ(map->at("rId10"), (opc::RelationshipTarget{"a&b.xml", std::nullopt, true}));
  EXPECT_TRUE(map->at("rId3").external);
  EXPECT_FALSE(map->at("rId4").external);

  EXPECT_THAT(read_relationship_map("<Relationships><Relationship Id=\"a\" Target=\"&bad;\"/></Relationships>"),
              FailsWithKind(ParseErrorKind::Xml));
  // The depth cap applies here as well, even though this document holds no relationship at all.
  EXPECT_THAT(read_relationship_map(nested(65, true)), FailsWithKind(ParseErrorKind::DepthExceeded));
}

TEST(FindPartByRelationshipType, Table) {
  // The contents are labels rather than XML, so the returned view tells which part was chosen.
  const std::vector<opc::PackagePart> parts{{"xl/sharedStrings.xml", "default-sst"},
                                            {"xl/strings/sst.xml", "related-sst"},
                                            {"xl/styles.xml", "default-styles"},
                                            {"xl/st2.xml", "strict-styles"}};
  const std::string rel_prefix = "<Relationships>";
  struct Case {
    std::string_view label;
    std::optional<std::string> rels;
    std::string_view word;
    std::string_view default_name;
    std::optional<std::string_view> expected;
  };
  // The default name is used only if no usable relationship matches. A match whose target is
  // missing gives nullopt instead of falling back. The type has to end in the whole word, so
  // stylesWithEffects does not match styles, while the strict type address does. The target
  // "strings/sst.xml" resolves against xl/, and a leading slash counts from the package root.
  const Case cases[] = {
      {"no relationships part", std::nullopt, "sharedStrings", "xl/sharedStrings.xml", "default-sst"},
      {"relationship found",
       "<Relationships><Relationship Type=\"http://x/sharedStrings\" Target=\"strings/sst.xml\"/></Relationships>",
       "sharedStrings", "xl/sharedStrings.xml", "related-sst"},
      {"target missing: no fallback",
       "<Relationships><Relationship Type=\"http://x/sharedStrings\" Target=\"gone.xml\"/></Relationships>",
       "sharedStrings", "xl/sharedStrings.xml", std::nullopt},
      {"no such relationship",
       "<Relationships><Relationship Type=\"http://x/theme\" Target=\"t.xml\"/></Relationships>",
       "sharedStrings", "xl/sharedStrings.xml", "default-sst"},
      {"stylesWithEffects is not styles",
       "<Relationships><Relationship Type=\"http://x/stylesWithEffects\" Target=\"st2.xml\"/></Relationships>",
       "styles", "xl/styles.xml", "default-styles"},
      {"strict styles",
       "<Relationships><Relationship Type=\"http://purl.oclc.org/ooxml/officeDocument/relationships/styles\" "
       "Target=\"/xl/st2.xml\"/></Relationships>",
       "styles", "xl/styles.xml", "strict-styles"},
      {"no type or target: skipped",
       "<Relationships><Relationship Target=\"st2.xml\"/><Relationship Type=\"a/styles\"/></Relationships>",
       "styles", "xl/styles.xml", "default-styles"},
      {"missing default", std::nullopt, "theme", "xl/theme/theme1.xml", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<std::string_view> rels;
    if (c.rels.has_value()) rels = *c.rels;
    auto r = find_part_by_relationship_type(parts, rels, c.word, c.default_name);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.expected);
  }
  // Relationships that cannot be read are an error, not a reason to use the default name.
  EXPECT_THAT(find_part_by_relationship_type(parts, std::string_view("<a></b>"), "styles", "xl/styles.xml"),
              FailsWithKind(ParseErrorKind::Xml));
}

// Hands out its text a few bytes at a time, in a changing rhythm, so that
// windows fill from many short reads.
class DribbleSource final : public ByteSource {
 public:
  // Only a view is kept, so the text must outlive the source.
  explicit DribbleSource(std::string_view text) : text_(text) {}
  size_t read(char* out, size_t max) override {
    // Successive calls offer 1, 2, up to 7 bytes and then 1 again, capped by the caller's limit
    // and by what is left. Once the text is used up the result is 0, which marks the end.
    const size_t n = std::min({max, text_.size() - at_, size_t{1} + (calls_++ % 7)});
    std::memcpy(out, text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
  size_t calls_ = 0;
};

// Every event with its offsets, names, raw text and attributes, then the
// error or Eof; the fast path's view is taken at every start tag, as the
// worksheet reader takes it, to move the window at awkward moments.
std::string stream_trace(PartStream& stream) {
  std::string out;
  // The bound turns a stream that never reaches Eof into a failed comparison ending in "runaway"
  // instead of a hanging test.
  for (int guard = 0; guard < 100000; ++guard) {
    // The view itself is dropped; only the effect of asking for it matters. Going by odd numbers
    // of open elements means that some events follow such a call and others do not.
    if (stream.reader().open_elements() % 2 == 1) (void)stream.unread();
    auto event = stream.next();
    if (!event.has_value()) return out + "ERR(" + parse_error_message(event.error()) + ")";
    // Names and raw text are copied into the trace before the next call, so it does not depend on
    // views into a moving window. The offsets have to count from the start of the part, or
    // windowed and whole traces would differ.
    out += std::to_string(static_cast<int>(*event)) + "@" + std::to_string(stream.reader().offset_before()) + "-" +
           std::to_string(stream.reader().offset_after()) + ":" + std::string(stream.reader().name()) + "[" +
           std::string(stream.reader().raw()) + "]d" + std::to_string(stream.depth());
    for (const XmlAttribute& attr : stream.reader().attributes()) {
      out += " " + std::string(attr.name) + "=" + std::string(attr.value);
    }
    out += "\n";
    if (*event == XmlEvent::Eof) return out;
  }
  return out + "runaway";
}

TEST(PartStream, AWindowedPartReadsExactlyAsTheWholePart) {
  // At 700 bytes this text exceeds the windows up to 64 bytes but fits into the one of 1000.
  const std::string long_text(700, 'x');
  const std::string deep = nested(30, true);
  // The inputs put awkward tokens where a refill may cut them: a byte order mark, a quoted "]>"
  // inside a DOCTYPE, CDATA, and an entity that is never declared, which passes because the trace
  // records raw text without resolving it. The last input exceeds the depth cap by one.
  const std::string inputs[] = {
      "",
      "\xEF\xBB\xBF<a/>",
      "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e \"]>\">]><a x=\"1\" y='&amp;2'>t&lt;u&#x41;<b/><!--c-->"
      "<![CDATA[<not/>]]>&custom;tail</a>",
      "<root><row r=\"1\"><c r=\"A1\"><v>" + long_text + "</v></c><c r=\"B1\" t=\"s\"><v>0</v></c></row>" +
          deep + "<last attr=\"" + long_text + "\">" + long_text + "</last></root>",
      // Refusals must name the same byte however the window falls.
      "<a><b>text</c></a>",
      "<a><b>text &broken</b></a>",
      "<a x=\"1\" x=\"2\"/>",
      "<a><b></b>" + long_text + "<!-- never closed",
      "<a>" + long_text + "</a></a>",
      "<a>" + long_text + "<",
      nested(65, false),
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.substr(0, 80));
    PartStream whole(input);
    // The whole-part trace is the reference, so this test proves that the two ways of reading
    // agree, not that either trace is right in itself.
    const std::string expected = stream_trace(whole);
    // Windows of 1 and 2 bytes cannot hold even the three-byte mark or the shortest tag, so tokens
    // have to be put together over several reads.
    for (const size_t window : {size_t{1}, size_t{2}, size_t{5}, size_t{64}, size_t{1000}, kStreamWindow}) {
      SCOPED_TRACE(window);
      // A source only moves forward, so every window size needs a new one.
      DribbleSource source(input);
      PartStream windowed(source, window);
      EXPECT_EQ(stream_trace(windowed), expected);
    }
  }
}

TEST(PartStream, AWindowedPartKeepsItsBytesButForTheHole) {
  const std::string head = "<worksheet><cols/><sheetData>";
  const std::string cells(5000, 'c');
  const std::string tail = "</sheetData><merges/></worksheet>";
  const std::string part = head + "<x>" + cells + "</x>" + tail;
  for (const size_t window : {size_t{3}, size_t{100}, kStreamWindow}) {
    SCOPED_TRACE(window);
    DribbleSource source(part);
    PartStream stream(source, window);
    size_t content_end = 0;
    while (true) {
      auto event = stream.next();
      ASSERT_TRUE(event.has_value());
      if (*event == XmlEvent::Eof) break;
      if (*event == XmlEvent::StartTag && stream.local_name() == "sheetData") {
        // The hole opens after the start tag and closes before the end tag, so both sheetData tags
        // stay among the kept bytes and only the content between them goes.
        stream.hole_from(stream.reader().offset_after());
      }
      if (*event == XmlEvent::EndTag && stream.local_name() == "sheetData") {
        content_end = stream.reader().offset_before();
        stream.hole_to(content_end);
      }
    }
    // The 7 is "<x>" with 3 bytes plus "</x>" with 4, around the cells.
    EXPECT_EQ(content_end, head.size() + cells.size() + 7);
    // The kept bytes are taken after Eof, when the tail has been read too.
    EXPECT_EQ(stream.take_kept(), head + tail);
  }
}

// Events as readers take them: the text of neighbouring Text events joined
// as read, each other event by its kind, offsets, depth and name. The hole,
// when given, is set as the worksheet reader sets it, around sheetData's
// content.
std::string joined_events(PartStream& stream, size_t& longest_text, std::optional<PartTextSpan> hole = {}) {
  // Long white space may be split at places that depend on the window, so Text events are joined
  // before they are compared. The longest single piece is reported through longest_text, which is
  // reset on each call.
  std::string out;
  std::string text;
  longest_text = 0;
  while (true) {
    auto event = stream.next();
    if (!event.has_value()) return out + "ERR(" + parse_error_message(event.error()) + ")";
    if (*event == XmlEvent::Text) {
      longest_text = std::max(longest_text, stream.reader().raw().size());
      // Appending must carry line-end handling across pieces: a CR LF pair cut in two still has to
      // read as one line feed.
      stream.reader().append_text(text);
      continue;
    }
    if (!text.empty()) out += "text[" + text + "]\n";
    text.clear();
    out += std::to_string(static_cast<int>(*event)) + "@" + std::to_string(stream.reader().offset_before()) + "-" +
           std::to_string(stream.reader().offset_after()) + "d" + std::to_string(stream.depth()) + ":" +
           std::string(stream.reader().name()) + "\n";
    if (*event == XmlEvent::Eof) return out;
    // The hole's bounds come from the caller instead of the reader's offsets, so the reported
    // events do not influence them.
    if (hole && stream.local_name() == "sheetData") {
      if (*event == XmlEvent::StartTag) stream.hole_from(hole->offset);
      if (*event == XmlEvent::EndTag) stream.hole_to(hole->offset + hole->size);
    }
  }
}

// Drops blanks inside tags as well, so it suits only comparisons in which both sides go through
// it.
std::string without_blanks(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  return text;
}

TEST(PartStream, LongWhiteSpaceComesInPiecesAndOnlyTheContentsIsKept) {
  std::string blank;
  // This makes 8000 bytes: 2000 CR LF pairs, 800 tabs and 3200 spaces. That is longer than any
  // window tried below, and the pairs give a cut the chance to fall between CR and LF.
  for (int i = 0; i < 6000; ++i) blank += i % 3 == 0 ? "\r\n" : i % 5 == 0 ? "\t" : " ";
  const std::string head = "<worksheet>" + blank + "<cols/>" + blank + "<sheetData>";
  const std::string cells = "<row>" + blank + "<c><v>" + blank + "1</v></c></row>";
  // Of the five runs in head and tail, four lie between the root's children or after the root, and
  // one lies inside <m>. Only those four may be thinned out.
  const std::string tail = "</sheetData>" + blank + "<merges><m>" + blank + "</m></merges></worksheet>" + blank;
  const std::string part = head + cells + tail;
  PartStream whole(part);
  size_t longest = 0;
  const std::string expected = joined_events(whole, longest);
  for (const size_t window : {size_t{3}, size_t{100}, size_t{1000}}) {
    SCOPED_TRACE(window);
    DribbleSource source(part);
    PartStream stream(source, window);
    // The reference run sets no hole, so matching events also show that the hole affects what is
    // kept and not what is read.
    EXPECT_EQ(joined_events(stream, longest, PartTextSpan{head.size(), cells.size()}), expected);
    // The window never grew to hold a run whole.
    EXPECT_LT(longest, 3 * PartStream::kBlankPieceFrom);
    const std::string kept = stream.take_kept();
    // White space between the root's children and after the root is not
    // kept, but for a short rest of each run; inside a child it is.
    EXPECT_EQ(without_blanks(kept), without_blanks(head + tail));
    // Every byte outside the hole is either kept or counted as dropped, so nothing disappears
    // unrecorded.
    EXPECT_EQ(kept.size() + stream.blank_dropped(), head.size() + tail.size());
    // The factor 4 stands for the four droppable runs, each of which may leave a rest of up to
    // about kBlankPieceFrom bytes.
    EXPECT_GT(stream.blank_dropped(), 4 * (blank.size() - PartStream::kBlankPieceFrom));
    EXPECT_NE(kept.find("<m>" + blank + "</m>"), std::string::npos);
    const size_t kept_head = kept.find("<sheetData>") + std::string_view("<sheetData>").size();
    // Adding the blanks dropped before the hole turns a position in the kept bytes back into one
    // in the part: the end of "<sheetData>" lands on head.size() again.
    EXPECT_EQ(kept_head + stream.blank_dropped_before_hole(), head.size());
  }
}

}  // namespace
}  // namespace cmx::xml
