// Attribute lists of start tags and escaping of rewritten text.
#include "xml/start_tag.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace cmx::xml {
namespace {

// Steps over events until the first start or empty-element tag and parses its attributes while the
// reader still stands on it. Reader errors are wrapped as the Xml kind, so a refusal looks alike
// to the tests whether it came from the reader or from parse_start_tag. Nothing after the tag is
// read, which is why a case such as "<a>" needs no end tag.
Result<AttributeList, SpreadsheetParseError> first_tag(std::string_view doc) {
  XmlPullReader reader(doc);
  while (true) {
    auto event = reader.next();
    if (!event.has_value()) return unexpected(SpreadsheetParseError::xml(xml_error_message(event.error())));
    if (*event == XmlEvent::StartTag || *event == XmlEvent::EmptyTag) return parse_start_tag(reader);
    // A document that ends without a tag gives an empty list, which also ends the loop.
    if (*event == XmlEvent::Eof) return AttributeList{};
  }
}

TEST(ParseStartTag, Table) {
  struct Case {
    std::string_view label;
    std::string_view doc;
    AttributeList expected;
  };
  // References are resolved once: "&amp;lt;" gives "&lt;" and not "<". In the white space case the
  // CR LF pair becomes one space and the literal tab another, hence two spaces between a and b,
  // while the tab written as &#9; stays a tab. An invalid byte in a name is replaced by U+FFFD.
  const Case cases[] = {
      {"no attributes", "<a>", {}},
      {"declarations are plain pairs", "<w xmlns=\"u\" xmlns:r=\"v\" r:id=\"rId1\"/>",
       {{"xmlns", "u"}, {"xmlns:r", "v"}, {"r:id", "rId1"}}},
      {"one level of references", "<a v=\"&amp;lt;\"/>", {{"v", "&lt;"}}},
      {"line ends and tabs read as spaces", "<a v=\" a\r\n\tb&#9;\"/>", {{"v", " a  b\t"}}},
      {"ill-formed name bytes", "<a n\xFF=\"1\"/>", {{"n\xEF\xBF\xBD", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = first_tag(c.doc);
    ASSERT_TRUE(r.has_value()) << parse_error_message(r.error());
    EXPECT_EQ(*r, c.expected);
  }
  // A repeated name, an undeclared entity and a value that is not UTF-8 each fail the whole tag;
  // unlike the bad name byte above, a bad value byte is not replaced.
  EXPECT_THAT(first_tag("<a x=\"1\" x=\"2\">"), FailsWithKind(ParseErrorKind::Xml));
  EXPECT_THAT(first_tag("<a x=\"&foo;\">"), FailsWithKind(ParseErrorKind::Xml));
  EXPECT_THAT(first_tag("<a x=\"\xC3\">"), FailsWithKind(ParseErrorKind::Xml));
}

TEST(EscapeXmlValue, Table) {
  struct Case {
    std::string_view label;
    std::string_view text;
    std::string_view expected;  // or the error message
  };
  // U+FFFD is the last character before the refused pair U+FFFE and U+FFFF, and all three begin
  // with the bytes EF BF. U+F000 shares only the EF, so a check on the lead byte alone would
  // refuse too much. The NUL case gives its length explicitly, because a view built from a plain
  // literal would stop after "a".
  const Case cases[] = {
      {"markup", "1 < 2 & 3 > 2", "1 &lt; 2 &amp; 3 &gt; 2"},
      {"quotes stay", "say \"x\" 'y'", "say \"x\" 'y'"},
      {"crlf", "a\r\nb", "a&#13;\nb"},
      {"tab", "a\tb", "a\tb"},
      {"replacement character and astral", "\xEF\xBF\xBD\xF0\x90\x80\x80", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"private use before the refused pair", "\xEF\xBF\xBD\xEF\x80\x80", "\xEF\xBF\xBD\xEF\x80\x80"},
      {"backspace", "a\bb", "unsupported edit: a rewrite carries U+0008, which xml cannot express"},
      {"nul", std::string_view("a\0b", 3), "unsupported edit: a rewrite carries U+0000, which xml cannot express"},
      {"unit separator", "\x1F", "unsupported edit: a rewrite carries U+001F, which xml cannot express"},
      {"U+FFFE", "\xEF\xBF\xBE", "unsupported edit: a rewrite carries U+FFFE, which xml cannot express"},
      {"U+FFFF", "ok\xEF\xBF\xBF", "unsupported edit: a rewrite carries U+FFFF, which xml cannot express"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = escape_xml_value(c.text);
    // The expected column holds either the escaped text or the error message, so one comparison
    // serves both outcomes.
    EXPECT_EQ(r.has_value() ? *r : parse_error_message(r.error()), c.expected);
    if (!r.has_value()) {
      EXPECT_EQ(r.error().kind, ParseErrorKind::UnsupportedEdit);
    }
  }
}

// Escaped text read back through the reader is the original text.
TEST(EscapeXmlValue, RoundTripsThroughTheReader) {
  // These texts would change if escaping were incomplete: a bare carriage return would read back
  // as a line feed, and the last one, which already looks escaped, must become "&amp;amp;" to come
  // back as "&amp;".
  const std::string_view texts[] = {"a\r\nb", "<&>", "\t\n x \r", "\xC3\xA9&amp;"};
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    auto escaped = escape_xml_value(text);
    ASSERT_TRUE(escaped.has_value());
    const std::string doc = "<a>" + *escaped + "</a>";
    XmlPullReader reader(doc);
    std::string back;
    while (true) {
      auto event = reader.next();
      ASSERT_TRUE(event.has_value());
      if (*event == XmlEvent::Eof) break;
      // The text may arrive in more than one event, so the pieces are appended and compared only
      // after Eof.
      if (*event == XmlEvent::Text) reader.append_text(back);
    }
    EXPECT_EQ(back, text);
  }
}

}  // namespace
}  // namespace cmx::xml
