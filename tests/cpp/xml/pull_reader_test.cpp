// The pull reader: events of tricky inputs, offsets, refusals, and every
// truncation of a valid document.
#include "xml/pull_reader.h"

#include <gtest/gtest.h>

#include "trace.h"

namespace cmx::xml {
namespace {

using testing::trace;

// A row's expected text is the event trace, with events separated by spaces: T[..] is text, CD[..]
// CDATA, C[..] a comment, ?pi[..] an instruction, DT a doctype, and a bare &name; a reference left
// to the caller. ERR(..) comes last when the reader refuses the input.
struct Case {
  std::string_view label;
  std::string_view input;
  std::string_view expected;
};

TEST(PullReader, TrickyInputs) {
  // In the first row CR LF becomes one space and the space after it stays, giving two between 1
  // and 2, while &#13; still yields a real CR. In "attribute line ends" the run CR CR LF is two
  // line ends and so two spaces. Refusals about a tag name the offset of its "<", those about a
  // reference the offset of its "&": in <a>a & b</a> that is byte 5.
  const Case cases[] = {
      // Line ends in text read as LF; in an attribute value line ends, LF
      // and tab read as a space. References to them stay as they are.
      {"crlf in text and attribute", "<a x=\"1\r\n 2\">l1\r\nl2\rl3&#13;</a>", "<a x=\"1  2\"> T[l1\nl2\nl3\r] </a>"},
      {"attribute white space", "<a x=\"  sp \t \"/>", "<a x=\"  sp   \"/>"},
      {"attribute line ends", "<a x=\"a\rb\nc\r\r\nd\"/>", "<a x=\"a b c  d\"/>"},
      {"attribute white space references", "<a x=\"&#13;&#10;\r\n&#9;&amp;\t\"/>", "<a x=\"\r\n \t& \"/>"},
      {"white space between tags", "<a>\n  <b/>\n</a>", "<a> T[\n  ] <b/> T[\n] </a>"},
      {"single quotes", "<a x='say \"hi\"'/>", "<a x=\"say \"hi\"\"/>"},
      {"spaces around =", "<a x = \"1\"\t/>", "<a x=\"1\"/>"},
      // One level of references.
      {"amp-lt in text", "<a>&amp;lt;</a>", "<a> T[&lt;] </a>"},
      {"amp-lt in attribute", "<a x=\"&amp;lt;\"/>", "<a x=\"&lt;\"/>"},
      {"five entities", "<a>&lt;&gt;&amp;&apos;&quot;</a>", "<a> T[<>&'\"] </a>"},
      {"character references", "<a>&#65;&#x42;&#x1F600;&#xe9;</a>", "<a> T[AB\xF0\x9F\x98\x80\xC3\xA9] </a>"},
      {"reference in attribute", "<a x=\"&#65;&amp;\"/>", "<a x=\"A&\"/>"},
      // Other references reach the caller.
      {"undeclared entity", "<a>x&nbsp;y</a>", "<a> T[x] &nbsp; T[y] </a>"},
      {"entity first", "<a>&nbsp;&amp;</a>", "<a> &nbsp; T[&] </a>"},
      {"nul reference", "<a>&#0;</a>", "<a> &#0; </a>"},
      {"upper-case X", "<a>&#X41;</a>", "<a> &#X41; </a>"},
      {"surrogate reference", "<a>&#xD800;</a>", "<a> &#xD800; </a>"},
      {"beyond unicode", "<a>&#x110000;</a>", "<a> &#x110000; </a>"},
      {"huge decimal", "<a>&#99999999999999999999;</a>", "<a> &#99999999999999999999; </a>"},
      // Long runs, past the inline scan of the first bytes.
      {"late reference in a long value", "<a x=\"0123456789abcdefghij&amp;klmnopqrstuvwxyz\"/>",
       "<a x=\"0123456789abcdefghij&klmnopqrstuvwxyz\"/>"},
      {"late entity in long text", "<a>0123456789abcdefghij&nbsp;0123456789abcdefghij&lt;</a>",
       "<a> T[0123456789abcdefghij] &nbsp; T[0123456789abcdefghij<] </a>"},
      {"long text without markup after it", "0123456789abcdefghij&amp;", "T[0123456789abcdefghij&]"},
      {"long unclosed value", "<a x=\"0123456789abcdefghij", "ERR(unexpected end of input inside markup starting at byte 0)"},
      // Markup kinds.
      {"cdata", "<a><![CDATA[<z>&amp;]]]></a>", "<a> CD[<z>&amp;]] </a>"},
      {"comment not validated", "<a><!-- a -- b --></a>", "<a> C[ a -- b ] </a>"},
      {"declaration and instruction", "<?xml version=\"1.0\"?><?pi data?><a/>", "?xml ?pi[ data] <a/>"},
      {"xml-stylesheet is an instruction", "<?xml-stylesheet x?><a/>", "?xml-stylesheet[ x] <a/>"},
      {"doctype with subset", "<!DOCTYPE a [<!ENTITY x \"y>\">]><a/>", "DT <a/>"},
      {"byte-order mark", "\xEF\xBB\xBF<a/>", "<a/>"},
      {"unbound prefixes", "<p:a q:x=\"1\"></p:a>", "<p:a q:x=\"1\"> </p:a>"},
      {"end tag white space", "<a></a \n>", "<a> </a>"},
      {"gt in text, lt in attribute", "<a x=\"<\">></a>", "<a x=\"<\"> T[>] </a>"},
      {"text outside, two roots", "x<a/>y<b/>", "T[x] <a/> T[y] <b/>"},
      {"open at the end", "<a><b>", "<a> <b>"},
      {"empty", "", ""},
      // Refusals.
      {"mismatched end tag", "<a></b>", "<a> ERR(end tag </b> does not match start tag <a> at byte 3)"},
      {"end tag without start", "</a>", "ERR(end tag </a> without an open element at byte 0)"},
      {"duplicate attribute", "<a x=\"1\" x=\"2\"/>", "ERR(duplicate attribute x at byte 0)"},
      {"unquoted value", "<a x=1/>", "ERR(malformed attribute in tag <a> at byte 0)"},
      {"missing =", "<a x \"1\"/>", "ERR(malformed attribute in tag <a> at byte 0)"},
      {"no space between attributes", "<a x=\"1\"y=\"2\"/>", "ERR(malformed attribute in tag <a> at byte 0)"},
      {"undeclared entity in attribute", "<a x=\"&nbsp;\"/>",
       "ERR(unknown entity &nbsp; in an attribute value at byte 6)"},
      {"bare ampersand", "<a>a & b</a>", "<a> ERR(malformed character or entity reference at byte 5)"},
      {"empty reference", "<a>&;</a>", "<a> ERR(malformed character or entity reference at byte 3)"},
      {"unterminated reference", "<a>&amp</a>", "<a> ERR(malformed character or entity reference at byte 3)"},
      {"bare ampersand in attribute", "<a x=\"&\"/>", "ERR(malformed character or entity reference at byte 6)"},
      {"lt alone", "<a>< b</a>", "<a> ERR(malformed markup at byte 3)"},
      {"end tag junk", "<a></a x>", "<a> ERR(malformed end tag at byte 3)"},
      {"unknown bang", "<!ELEMENT a><a/>", "ERR(malformed markup at byte 0)"},
      {"unclosed tag", "<a", "ERR(unexpected end of input inside markup starting at byte 0)"},
      {"unclosed value", "<a x=\"1", "ERR(unexpected end of input inside markup starting at byte 0)"},
      {"unclosed comment", "<a><!-- x", "<a> ERR(unexpected end of input inside markup starting at byte 3)"},
      {"unclosed cdata", "<![CDATA[x", "ERR(unexpected end of input inside markup starting at byte 0)"},
      {"unclosed instruction", "<?pi", "ERR(unexpected end of input inside markup starting at byte 0)"},
      {"unclosed doctype", "<!DOCTYPE a [ > ", "ERR(unexpected end of input inside markup starting at byte 0)"},
      {"instruction without target", "<? x?>", "ERR(malformed markup at byte 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Comparing the whole trace also checks that no event is missing, added or out of order before
    // an error.
    EXPECT_EQ(trace(c.input), c.expected);
  }
}

TEST(PullReader, EmptyElementsReportedOrExpanded) {
  EXPECT_EQ(trace("<a><b x=\"1\"/></a>"), "<a> <b x=\"1\"/> </a>");
  // With the option the same tag yields a start and an end event, so a caller can treat both
  // spellings of an empty element alike. The attributes are shown on the start.
  EXPECT_EQ(trace("<a><b x=\"1\"/></a>", {.expand_empty_elements = true}), "<a> <b x=\"1\"> </b> </a>");
  // An expanded empty element still has to be matched by nothing else.
  EXPECT_EQ(trace("<a/></a>", {.expand_empty_elements = true}),
            "<a> </a> ERR(end tag </a> without an open element at byte 4)");
}

TEST(PullReader, HugeNamesInRefusalsAreShownCut) {
  // Refused input can hold names of any length, so a message shows the first 64 bytes and the full
  // length instead of growing with the input. Both the mismatched end tag and the duplicate
  // attribute are checked, as each puts a name into its message.
  const std::string name(100000, 'n');
  const std::string shown = std::string(64, 'n') + "... (100000 bytes)";
  EXPECT_EQ(trace("<a></" + name + ">"), "<a> ERR(end tag </" + shown + "> does not match start tag <a> at byte 3)");
  EXPECT_EQ(trace("<a x=\"1\" " + name + "=\"2\" " + name + "=\"3\"/>"),
            "ERR(duplicate attribute " + shown + " at byte 0)");
}

TEST(PullReader, OffsetsBeforeAndAfterEachEvent) {
  // One event with the reader's offsets around it, counted in bytes of the input.
  struct Span {
    XmlEvent event;
    size_t before;
    size_t after;
  };
  auto spans = [](std::string_view text, XmlReaderOptions options) {
    XmlPullReader reader(text, options);
    std::vector<Span> out;
    while (true) {
      auto event = reader.next();
      // EXPECT with an explicit return, since an ASSERT cannot leave a lambda that returns a
      // value.
      EXPECT_TRUE(event.has_value());
      if (!event.has_value()) return out;
      // The offsets describe the latest event, so they are taken before next() is called again.
      out.push_back({*event, reader.offset_before(), reader.offset_after()});
      if (*event == XmlEvent::Eof) return out;
    }
  };
  // Span has no equality operator, so the lists are compared as plain numbers, three for each
  // event.
  auto flat = [](const std::vector<Span>& v) {
    std::vector<size_t> out;
    for (const Span& s : v) {
      out.push_back(static_cast<size_t>(s.event));
      out.push_back(s.before);
      out.push_back(s.after);
    }
    return out;
  };
  using E = XmlEvent;
  auto expect = [&](std::vector<Span> v) { return flat(v); };
  // The spans leave no gaps: where one event ends the next begins, and the end of input is an
  // empty span at the text's length.
  EXPECT_EQ(flat(spans("<a>text</a>", {})),
            expect({{E::StartTag, 0, 3}, {E::Text, 3, 7}, {E::EndTag, 7, 11}, {E::Eof, 11, 11}}));
  EXPECT_EQ(flat(spans("<a><b/>x&nbsp;</a>", {})),
            expect({{E::StartTag, 0, 3}, {E::EmptyTag, 3, 7}, {E::Text, 7, 8}, {E::Reference, 8, 14},
                    {E::EndTag, 14, 18}, {E::Eof, 18, 18}}));
  // The end event made from <b/> has no bytes of its own, so it is the empty span 7 to 7 directly
  // behind the tag.
  EXPECT_EQ(flat(spans("<a><b/></a>", {.expand_empty_elements = true})),
            expect({{E::StartTag, 0, 3}, {E::StartTag, 3, 7}, {E::EndTag, 7, 7}, {E::EndTag, 7, 11},
                    {E::Eof, 11, 11}}));
  // The byte-order mark gives no event but still counts, so the first tag starts at byte 3.
  EXPECT_EQ(flat(spans("\xEF\xBB\xBF<a/>", {})), expect({{E::EmptyTag, 3, 7}, {E::Eof, 7, 7}}));
}

TEST(PullReader, FindsAttributesByLocalName) {
  XmlPullReader reader("<c r:id=\"rId1\" x:y:id=\"second\" r=\"A1\"/>");
  ASSERT_TRUE(reader.next().has_value());
  // A missing attribute is reported as a null pointer, so this is asserted before the value is
  // read.
  ASSERT_NE(reader.find_attribute("id"), nullptr);
  EXPECT_EQ(reader.find_attribute("id")->value, "rId1");
  EXPECT_EQ(reader.find_attribute("y:id")->value, "second");  // local name is after the first ":"
  // The attribute r is found by its whole name; the r in front of r:id is only a prefix and does
  // not match.
  EXPECT_EQ(reader.find_attribute("r")->value, "A1");
  EXPECT_EQ(reader.find_attribute("t"), nullptr);
  EXPECT_EQ(local_name("a:b:c"), "b:c");
  EXPECT_EQ(local_name("abc"), "abc");
}

// Regression: attributes of an empty-element tag stayed visible on the
// text event after it.
TEST(PullReader, AttributesBelongToTheirTagOnly) {
  XmlPullReader reader("<a><b x=\"1\"/>t<!--c--></a>");
  std::vector<size_t> counts;
  while (true) {
    auto event = reader.next();
    ASSERT_TRUE(event.has_value());
    counts.push_back(reader.attributes().size());
    if (*event == XmlEvent::Eof) break;
  }
  // The six events are <a>, <b/>, the text, the comment, </a> and the end of input. Only the
  // second carries an attribute.
  EXPECT_EQ(counts, (std::vector<size_t>{0, 1, 0, 0, 0, 0}));
}

TEST(PullReader, ManyAttributesAreCheckedForDuplicates) {
  std::string tag = "<a";
  // A tag this large must give the same answer as a small one, whatever way the reader looks for
  // duplicates. The names n0 to n999 are all different.
  for (int i = 0; i < 1000; ++i) {
    tag += " n";
    tag += std::to_string(i);
    tag += "=\"v\"";
  }
  // The start of the trace is enough here: a refusal would begin with ERR.
  EXPECT_EQ(trace(tag + "/>").substr(0, 3), "<a ");
  // The repeated name stands at the end, 500 attributes after its first use, so comparing
  // neighbours alone would not find it.
  EXPECT_EQ(trace(tag + " n500=\"w\"/>"), "ERR(duplicate attribute n500 at byte 0)");
}

TEST(PullReader, EveryTruncationEndsCleanly) {
  const std::string doc =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE r><r xmlns=\"u\" a=\"&amp;1\"><!-- c --><x:b>t&#65;&nbsp;"
      "<![CDATA[d]]></x:b><e/><?p q?></r>";
  const std::string full = trace(doc);
  // The uncut document must be valid, or the cuts below would only repeat an error that was there
  // from the start.
  ASSERT_EQ(full.find("ERR"), std::string::npos) << full;
  // Cuts fall at each byte, including inside the three-byte mark, inside references and between
  // the brackets of the CDATA section.
  for (size_t len = 0; len < doc.size(); ++len) {
    SCOPED_TRACE(len);
    const std::string cut = trace(std::string_view(doc).substr(0, len));
    // Many cuts rightly end in an error, so the trace is not compared with a fixed text.
    EXPECT_EQ(cut.find("(no end)"), std::string::npos);
  }
}

TEST(PullReader, ErrorMessagesAreDistinct) {
  std::vector<std::string> seen;
  // The loop takes BadNamespaceBinding as the last kind and the values as running from 0 without
  // gaps. A kind added after it would not be checked until this bound is moved.
  for (int k = 0; k <= static_cast<int>(XmlErrorKind::BadNamespaceBinding); ++k) {
    // Offset and names are the same for each kind, so only the wording can make two messages
    // differ.
    const std::string message = xml_error_message({static_cast<XmlErrorKind>(k), 1, "n", "o"});
    EXPECT_EQ(std::count(seen.begin(), seen.end(), message), 0) << message;
    seen.push_back(message);
  }
}

}  // namespace
}  // namespace cmx::xml
