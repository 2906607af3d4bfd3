// Element trees: structure, namespaces, content spans, budgets and depth,
// and the refusals of the tree builder itself.
#include "xml/element_tree.h"

#include <gtest/gtest.h>

#include "test_util.h"
#include "xml/part_decoding.h"

namespace cmx::xml {
namespace element_tree_test {

using namespace std::string_literals;

// A one-line picture of a tree: name{ns}[attr=value{ns}](children), text
// in quotes.
std::string dump(const XmlElement& element) {
  // The marks follow a fixed order: name, namespace, "!" for an undeclared default, "/" for an
  // empty-element tag, attributes, children. So <b xmlns=""/> is pictured as b!/[xmlns=]. The
  // expected strings below depend on this order.
  std::string out = element.name;
  auto braced = [&](const SharedString& uri) {
    out += '{';
    out += uri.view();
    out += '}';
  };
  // Asks has_namespace() instead of testing for an empty text, so an element without a namespace
  // prints no braces at all.
  if (element.has_namespace()) braced(element.namespace_uri);
  if (element.default_namespace_undeclared) out += "!";
  if (element.self_closing) out += "/";
  for (const XmlTreeAttribute& attr : element.attributes) {
    out += '[';
    out += attr.name;
    out += '=';
    out += attr.value;
    if (attr.has_namespace()) braced(attr.namespace_uri);
    out += ']';
  }
  // Without children no parentheses are printed, so <a></a> gives "a" and <a/> gives "a/".
  if (!element.children.empty()) {
    out += "(";
    for (const XmlNode& node : element.children) {
      if (node.is_element()) {
        out += dump(*node.element());
      } else {
        out.push_back('\'');
        out += *node.text();
        out.push_back('\'');
      }
      // Each child is followed by a space, and the last space is then overwritten by the closing
      // parenthesis. That works only because the list is known not to be empty here.
      out += ' ';
    }
    out.back() = ')';
  }
  return out;
}

TEST(ParseXmlTree, Shapes) {
  struct Case {
    std::string_view label;
    std::string_view text;
    std::string_view expected;
  };
  // Worked example for the attribute row: &amp;lt; becomes the text &lt; and is not replaced
  // again, &#x41; becomes A, and the pair \r\n becomes one space. In the row on prefixes, r:id
  // takes the namespace of r while the plain id takes none, because a default namespace doesn't
  // apply to attributes. In the shadowing row, p means 2 inside p:b and is back to 1 for p:d after
  // it.
  const Case cases[] = {
      {"text, cdata and references merge", "<a>x&amp;y<![CDATA[<z>]]>&#65;</a>", "a('x&y<z>A')"},
      {"white space between elements kept", "<a> <b/>\n<c>t</c></a>", "a(' ' b/ '\n' c('t'))"},
      {"outside text dropped", "junk<a>in</a>more", "a('in')"},
      {"prolog skipped", "<?xml version=\"1.0\"?><!--c--><?pi x?><a><!--in--><?p?>t</a>", "a('t')"},
      {"comment splits no text", "<a>x<!--c-->y</a>", "a('xy')"},
      {"attribute references replaced once, a line end read as a space", "<a v=\"&amp;lt; &#x41;\r\n\"/>", "a/[v=&lt; A ]"},
      {"prefixed root", "<p:a xmlns:p=\"u\"><b/></p:a>", "p:a{u}[xmlns:p=u](b/)"},
      {"default undeclared", "<a xmlns=\"u\"><b xmlns=\"\"/></a>", "a{u}[xmlns=u](b!/[xmlns=])"},
      {"prefix bound to empty", "<p:a xmlns:p=\"\"/>", "p:a/[xmlns:p=]"},
      {"unbound prefix accepted", "<q:a q:x=\"1\"/>", "q:a/[q:x=1]"},
      {"attributes by prefix only", "<a xmlns=\"d\" xmlns:r=\"rel\" r:id=\"1\" id=\"2\" xml:lang=\"en\"/>",
       "a{d}/[xmlns=d][xmlns:r=rel][r:id=1{rel}][id=2][xml:lang=en]"},
      {"inner declarations shadow", "<a xmlns:p=\"1\"><p:b xmlns:p=\"2\"><p:c/></p:b><p:d/></a>",
       "a[xmlns:p=1](p:b{2}[xmlns:p=2](p:c{2}/) p:d{1}/)"},
      {"odd names use the default", "<a xmlns=\"d\"><:b/><c:/></a>", "a{d}[xmlns=d](:b{d}/ c:{d}/)"},
      {"bare xmlns: binds nothing", "<a xmlns:=\"x\"/>", "a/[xmlns:=x]"},
      {"an empty cdata is still a text node", "<a><![CDATA[]]></a>", "a('')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto tree = parse_xml_tree(c.text, STANDARD_ELEMENT_BUDGET);
    // Stops the test on a refusal and prints its message, since the dump below needs a tree.
    ASSERT_TRUE(tree.has_value()) << parse_error_message(tree.error());
    EXPECT_EQ(dump(tree->root), c.expected);
  }
}

TEST(ParseXmlTree, Refusals) {
  struct Case {
    std::string_view label;
    std::string text;
    std::string_view message;
  };
  // These refusals are compared by their full message, so a changed wording fails here as well as
  // a changed rule. An entity is named in the message just as it was written.
  const Case cases[] = {
      {"empty", "", "malformed spreadsheetml: no root element"},
      {"only a comment", "<!--x-->", "malformed spreadsheetml: no root element"},
      {"unclosed", "<a>", "malformed spreadsheetml: unclosed element"},
      {"two roots", "<a/><b/>", "malformed spreadsheetml: more than one root element"},
      {"doctype", "<!DOCTYPE a><a/>", "malformed spreadsheetml: doctype is not accepted"},
      {"unknown entity", "<a>&foo;</a>", "malformed spreadsheetml: unresolvable entity &foo;"},
      {"nbsp", "<a>x&nbsp;</a>", "malformed spreadsheetml: unresolvable entity &nbsp;"},
      {"character zero", "<a>&#0;</a>", "malformed spreadsheetml: unresolvable entity &#0;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto tree = parse_xml_tree(c.text, STANDARD_ELEMENT_BUDGET);
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(parse_error_message(tree.error()), c.message);
  }
  // The reader's refusals travel as Xml.
  for (std::string_view text : {"<a></b>", "<a x=\"1\" x=\"2\"/>", "<a v=\"&foo;\"/>", "<a>&</a>", "</a>", "<a b/>"}) {
    SCOPED_TRACE(text);
    // Only the kind is compared here, not the wording. It separates these inputs from the ones
    // above, whose messages begin with "malformed spreadsheetml".
    EXPECT_THAT(parse_xml_tree(text, STANDARD_ELEMENT_BUDGET), FailsWithKind(ParseErrorKind::Xml));
  }
}

TEST(ParseXmlTree, ContentSpans) {
  auto tree = parse_xml_tree("<a>text</a>", 10);
  ASSERT_TRUE(tree.has_value());
  // The start tag <a> takes bytes 0 to 2, so the content starts at 3, and its four bytes end at 7,
  // where the end tag begins.
  EXPECT_EQ(tree->root.content_start, 3u);
  EXPECT_EQ(tree->root.content_end, 7u);

  auto empty = parse_xml_tree("<a/>", 10);
  ASSERT_TRUE(empty.has_value());
  // An empty-element tag has no content, so both offsets stand just past the tag, at 4 for the
  // four bytes of <a/>.
  EXPECT_EQ(empty->root.content_start, 4u);
  EXPECT_EQ(empty->root.content_end, 4u);
  EXPECT_TRUE(empty->root.self_closing);

  // Spans are offsets into the text: each element's content is exactly the
  // bytes between them, for nested and multi-byte content too.
  const std::string text = "<?xml version=\"1.0\"?>\n<r x=\"\xC3\xA9\"><c:f>Sheet1!$A$1</c:f><v>\xE2\x82\xAC</v ><e></e></r>";
  auto nested = parse_xml_tree(text, 100);
  ASSERT_TRUE(nested.has_value());
  const XmlElement& root = nested->root;
  // The count is checked first because the lines below index the children directly.
  ASSERT_EQ(root.children.size(), 3u);
  // The offsets count bytes from the start of the whole text, with the XML declaration included.
  // The two-byte character in the attribute and the three-byte one in v would shift every later
  // span if characters were counted instead.
  auto content = [&](const XmlElement& e) { return text.substr(e.content_start, e.content_end - e.content_start); };
  EXPECT_EQ(content(*root.children[0].element()), "Sheet1!$A$1");
  EXPECT_EQ(content(*root.children[1].element()), "\xE2\x82\xAC");
  EXPECT_EQ(content(*root.children[2].element()), "");
  // <e></e> has empty content just like <e/>, so only this flag tells the two forms apart.
  EXPECT_FALSE(root.children[2].element()->self_closing);
  // The root's span holds its children's tags as written, including the space inside </v >, which
  // a rebuilt text would not keep.
  EXPECT_EQ(content(root), "<c:f>Sheet1!$A$1</c:f><v>\xE2\x82\xAC</v ><e></e>");
}

TEST(ParseXmlTree, ElementBudget) {
  // Root, one attribute, one child: three units.
  const std::string_view text = "<a x=\"1\"><b/></a>";
  auto fits = parse_xml_tree(text, 3);
  ASSERT_TRUE(fits.has_value());
  // The limit is inclusive: a part that needs three units passes with three and is refused with
  // two.
  EXPECT_EQ(fits->elements_used, 3u);
  EXPECT_THAT(parse_xml_tree(text, 2), FailsWithKind(ParseErrorKind::TreeTooLarge));
  // With no units at all even the root can't be charged.
  EXPECT_THAT(parse_xml_tree(text, 0), FailsWithKind(ParseErrorKind::TreeTooLarge));
  // Declarations cost like any attribute.
  auto declared = parse_xml_tree("<a xmlns=\"u\" xmlns:r=\"v\"/>", 100);
  // One unit for the root and one for each of the two declarations make three.
  ASSERT_TRUE(declared.has_value());
  EXPECT_EQ(declared->elements_used, 3u);
  // Text costs no units.
  auto text_only = parse_xml_tree("<a>lots of text</a>", 1);
  ASSERT_TRUE(text_only.has_value());
  EXPECT_EQ(text_only->elements_used, 1u);
  auto message = parse_xml_tree(text, 1);
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(parse_error_message(message.error()), "part exceeded the element tree cap");
}

TEST(ParseXmlTree, TextBudget) {
  // Text inside the root counts, references after replacement; outside
  // text is free.
  std::string inside = "<a>" + std::string(MAX_PART_BYTES - 7, 'x') + "</a>";
  // The tags take seven bytes, so this whole document is exactly MAX_PART_BYTES long.
  EXPECT_TRUE(parse_xml_tree(inside, 10).has_value());
  std::string full = "<a>" + std::string(MAX_PART_BYTES, 'x') + "</a>";
  // Here the text alone fills the limit and the document is seven bytes longer. It still passes,
  // so the markup is not counted against the text.
  EXPECT_TRUE(parse_xml_tree(full, 10).has_value());
  std::string over = "<a>" + std::string(MAX_PART_BYTES, 'x') + "y</a>";
  // One byte of text more than the limit. The element budget of 10 is far from used up, so the
  // refusal comes from the text.
  EXPECT_THAT(parse_xml_tree(over, 10), FailsWithKind(ParseErrorKind::TreeTooLarge));
  std::string split = "<a>" + std::string(MAX_PART_BYTES / 2, 'x') + "<b/>" + std::string(MAX_PART_BYTES / 2 + 1, 'x') + "</a>";
  // The count runs on across <b/> instead of starting afresh for each text node. The two pieces
  // add up to one byte over the limit as long as MAX_PART_BYTES is even.
  EXPECT_THAT(parse_xml_tree(split, 10), FailsWithKind(ParseErrorKind::TreeTooLarge));
  std::string outside = std::string(MAX_PART_BYTES, ' ') + "<a/>" + std::string(64, ' ');
  EXPECT_TRUE(parse_xml_tree(outside, 10).has_value());
}

// Wraps the innermost text in depth levels of <e>. An element passed as innermost therefore lies
// at level depth + 1.
std::string nested(size_t depth, std::string_view innermost) {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += "<e>";
  out += innermost;
  for (size_t i = 0; i < depth; ++i) out += "</e>";
  return out;
}

TEST(ParseXmlTree, Depth) {
  // Level 64 is the deepest one accepted. The budget of 1000 units leaves the depth as the only
  // limit these inputs can reach.
  EXPECT_TRUE(parse_xml_tree(nested(64, ""), 1000).has_value());
  EXPECT_THAT(parse_xml_tree(nested(65, ""), 1000), FailsWithKind(ParseErrorKind::DepthExceeded));
  // An empty-element tag opens a level here too.
  EXPECT_TRUE(parse_xml_tree(nested(63, "<x/>"), 1000).has_value());
  // The 64 wrappers plus <x/> make 65 levels. With a budget of 64 the same input breaks both
  // limits at that element, and the kind of the error then shows which test runs first.
  EXPECT_THAT(parse_xml_tree(nested(64, "<x/>"), 1000), FailsWithKind(ParseErrorKind::DepthExceeded));
  // Depth is tested before the element is charged.
  EXPECT_THAT(parse_xml_tree(nested(64, "<x/>"), 64), FailsWithKind(ParseErrorKind::DepthExceeded));
  auto message = parse_xml_tree(nested(65, ""), 1000);
  EXPECT_EQ(parse_error_message(message.error()), "xml nesting exceeded depth cap");
}

TEST(ParseXmlTree, SharedNamespaceTexts) {
  auto tree = parse_xml_tree("<a xmlns=\"urn:x\"><b/><c><d/></c></a>", 100);
  ASSERT_TRUE(tree.has_value());
  const XmlElement& root = tree->root;
  const XmlElement& d = *root.children[1].element()->children[0].element();
  // Compares storage, not text: d declares nothing itself and inherits the default through c, yet
  // must share the root's string. Equal copies would fail here.
  EXPECT_TRUE(root.namespace_uri.same_storage(d.namespace_uri));
  EXPECT_TRUE(root.namespace_uri.same_storage(root.children[0].element()->namespace_uri));
}

TEST(ParsePartTree, DecodesFirst) {
  // The s suffix is needed because the text holds zero bytes, and a plain literal turned into a
  // string would end at the first one. FF FE marks little-endian UTF-16, and the unit E9 00 comes
  // out as the two UTF-8 bytes C3 A9.
  auto le = parse_part_tree("\xFF\xFE<\0a\0>\0\xE9\0<\0/\0a\0>\0"s);
  ASSERT_TRUE(le.has_value()) << parse_error_message(le.error());
  EXPECT_EQ(dump(*le), "a('\xC3\xA9')");
  // With no byte order mark in front, a lone FF byte is not valid UTF-8.
  EXPECT_THAT(parse_part_tree("<a>\xFF</a>"), FailsWithKind(ParseErrorKind::Malformed));
  EXPECT_THAT(parse_part_tree("<a>"), FailsWithKind(ParseErrorKind::Malformed));
}

TEST(ParsePartWithinBudget, Accounts) {
  const std::string good = "<a x=\"1\"><b/></a>";  // 3 units
  {
    // The first number is the element allowance, the second the byte allowance.
    ExportParseBudget budget{100, 1000};
    BudgetedParse r = parse_part_within_budget(budget, good);
    EXPECT_EQ(r.outcome, BudgetOutcome::Parsed);
    ASSERT_TRUE(r.root.has_value());
    EXPECT_EQ(r.root->name, "a");
    // The part costs three units, so 100 becomes 97, and its 17 bytes leave 983 of 1000.
    EXPECT_EQ(budget.elements_remaining, 97u);
    EXPECT_EQ(budget.bytes_remaining, 1000u - good.size());
  }
  {
    // One byte too many: skipped, nothing charged.
    ExportParseBudget budget{100, 1000};
    BudgetedParse r = parse_part_within_budget(budget, std::string(1001, ' '));
    EXPECT_EQ(r.outcome, BudgetOutcome::Skipped);
    EXPECT_EQ(budget.elements_remaining, 100u);
    EXPECT_EQ(budget.bytes_remaining, 1000u);
  }
  {
    // Not well formed: unreadable, bytes stay charged, elements do not.
    ExportParseBudget budget{100, 1000};
    BudgetedParse r = parse_part_within_budget(budget, "<a>");
    EXPECT_EQ(r.outcome, BudgetOutcome::Unreadable);
    EXPECT_FALSE(r.root.has_value());
    EXPECT_EQ(budget.elements_remaining, 100u);
    // The three bytes of <a> are charged although no tree comes back, so 1000 becomes 997.
    EXPECT_EQ(budget.bytes_remaining, 997u);
  }
  {
    // Over the element allowance: skipped, the whole allowance charged.
    ExportParseBudget budget{2, 1000};
    BudgetedParse r = parse_part_within_budget(budget, good);
    EXPECT_EQ(r.outcome, BudgetOutcome::Skipped);
    // The part needs three units and only two are left. Both are used up, so no later part can be
    // parsed from this budget, and the bytes are charged as well.
    EXPECT_EQ(budget.elements_remaining, 0u);
    EXPECT_EQ(budget.bytes_remaining, 1000u - good.size());
  }
  {
    // Too deep: skipped the same way; the allowance is capped at the standard budget.
    ExportParseBudget budget{5000000, 1000};
    BudgetedParse r = parse_part_within_budget(budget, nested(65, ""));
    EXPECT_EQ(r.outcome, BudgetOutcome::Skipped);
    // What is charged is the allowance given to the parse, not the elements it reached. With
    // 5000000 left, that allowance is STANDARD_ELEMENT_BUDGET, so the rest stays for later parts.
    EXPECT_EQ(budget.elements_remaining, 5000000u - STANDARD_ELEMENT_BUDGET);
  }
  {
    // A decoding failure of the size kind is a skip too.
    ExportParseBudget budget{10, 1000};
    BudgetedParse r = parse_part_within_budget(budget, "<a>\xFF</a>");
    EXPECT_EQ(r.outcome, BudgetOutcome::Unreadable);
  }
}

}  // namespace element_tree_test
}  // namespace cmx::xml
