// Child layouts: where a part's items lie, and the part rebuilt with new
// items, which must be byte for byte what the template renderer gives for
// the same part, and which must refuse what read_part_template refuses.
#include "xml/child_layout.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace cmx::xml {
namespace child_layout_test {

using Attrs = std::vector<std::pair<std::string, std::string>>;

// Runs the two steps under test as one: read_child_layout finds the "si" items of the part, then
// replace_layout_children writes the part anew with the given children. A failure of either step
// is returned to the caller, so a test sees one result for both. The layout has to be used with
// the same part text it was read from.
Result<std::string, SpreadsheetParseError> rebuilt(std::string_view part, const std::vector<std::string>& children,
                                                   const Attrs& attributes) {
  CMX_ASSIGN_OR_RETURN(const ChildLayout layout, read_child_layout(part, "si"));
  // The callback is asked for one item by index and adds its text to the end of out. It must not
  // clear out, since that is the caller's buffer. It can't fail here, so it returns an empty
  // success.
  const AppendChild append = [&](size_t index, std::string& out) -> Result<void, SpreadsheetParseError> {
    out += children[index];
    return {};
  };
  return replace_layout_children(part, layout, children.size(), append, attributes);
}

// The expected text isn't written out in the cases but comes from read_part_template and
// replace_template_children. A change to how that renderer places children or attributes therefore
// moves both sides of the comparison.
TEST(ChildLayout, RebuildsAsTheTemplateRendererDoes) {
  struct Case {
    std::string_view label;
    std::string_view part;
    std::vector<std::string> children;
    Attrs attributes;
  };
  const Case cases[] = {
      {"no children at all", "<r>\n</r>", {"<si>1</si>", "<si>2</si>"}, {}},
      {"empty-element root", "<?xml version=\"1.0\"?>\n<r a='1'/>\n", {"<si/>"}, {{"count", "1"}}},
      {"only other names: before the first child", "<r> <a/> <b/></r>", {"<si/>"}, {}},
      {"three matches, two new", "<r><si>a</si> <x/> <si>b</si>\n<si>c</si></r>", {"<si>1</si>", "<si>2</si>"}, {}},
      {"two matches, five new", "<r><si>a</si><si>b</si><x/></r>",
       {"<si>1</si>", "<si>2</si>", "<si>3</si>", "<si>4</si>", "<si>5</si>"}, {}},
      {"no new children drop matches, keep leading", "<r>\n  <si>a</si>\n  <si>b</si>\n</r>", {}, {}},
      {"other namespace is not a match", "<r xmlns=\"u\"><si/><o:si xmlns:o=\"v\"/></r>", {"<si>n</si>"}, {}},
      {"a default redeclared on the child is not a match", "<r xmlns=\"u\"><si xmlns=\"v\"/><si/></r>",
       {"<si>n</si>"}, {}},
      {"prefixed match in the root namespace", "<x:sst xmlns:x=\"u\"><x:si/></x:sst>", {"<x:si>n</x:si>"}, {}},
      {"an unbound prefix matches its own kind", "<x:sst><x:si/><si/></x:sst>", {"<x:si>n</x:si>"}, {}},
      {"nested items stay inside theirs",
       "<sst count=\"2\"><si><r><t>a</t></r><rPh><t>b</t></rPh></si><extLst><si/></extLst><si><t/></si></sst>",
       {"<si>1</si>", "<si>2</si>", "<si>3</si>"}, {{"count", "3"}, {"uniqueCount", "3"}}},
      {"text after the root is kept", "<sst><si/></sst>\n<!-- end -->\n", {"<si>1</si>"}, {{"count", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto made = read_part_template(c.part);
    ASSERT_TRUE(made.has_value()) << parse_error_message(made.error());
    auto expected = replace_template_children(*made, "si", c.children, c.attributes);
    ASSERT_TRUE(expected.has_value()) << parse_error_message(expected.error());
    auto r = rebuilt(c.part, c.children, c.attributes);
    ASSERT_TRUE(r.has_value()) << parse_error_message(r.error());
    EXPECT_EQ(*r, *expected);
    // The items lie where the template has them.
    auto layout = read_child_layout(c.part, "si");
    ASSERT_TRUE(layout.has_value());
    std::vector<std::string_view> texts;
    // Picks the template's children by the rule the layout must follow: the name is "si" and the
    // namespace is that of the root. An "si" bound to another namespace is left out, and so are
    // items nested deeper, because only the root's children are walked.
    for (const PartTemplateChild& child : made->children) {
      if (child.name == "si" && child.namespace_ == made->root_namespace) texts.emplace_back(child.text);
    }
    // Equal counts are required before the loop, which indexes both lists by the same i.
    ASSERT_EQ(layout->items.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(layout_item(c.part, *layout, i), texts[i]);
  }
}

TEST(ChildLayout, RefusesWhatTheTemplateReaderRefuses) {
  std::string deep;
  // Seventy start tags with no end tags. The string must be complete before the cases array is
  // built, since the array holds only a view of it and a later append could move its bytes.
  for (int i = 0; i < 70; ++i) deep += "<d>";
  const std::string_view cases[] = {"", "  ", "<r><si>", "<r><si></r>", "<r xmlns:xml=\"u\"/>", deep};
  for (const std::string_view part : cases) {
    SCOPED_TRACE(part);
    auto expected = read_part_template(part);
    // The template reader has to refuse the part first, otherwise there would be no error whose
    // message could be compared.
    ASSERT_FALSE(expected.has_value());
    auto r = read_child_layout(part, "si");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(parse_error_message(r.error()), parse_error_message(expected.error()));
  }
}

TEST(ChildLayout, EveryPrefixOfAPartFailsOrReadsWhole) {
  const std::string_view part = "<sst xmlns=\"u\" count=\"2\"><si><t>a</t></si>\n<si><t>b</t></si></sst>";
  // Stops one short of the full size. Each shorter prefix lacks at least the last ">" of the
  // root's end tag, so none is a complete part, even where both items are already whole.
  for (size_t size = 0; size < part.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(read_child_layout(part.substr(0, size), "si").has_value());
  }
  // The uncut part must read with both items, which shows that the failures above come from the
  // cut and not from the part itself.
  auto whole = read_child_layout(part, "si");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->items.size(), 2u);
}

}  // namespace child_layout_test
}  // namespace cmx::xml
