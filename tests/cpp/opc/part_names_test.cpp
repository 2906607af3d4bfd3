// Part keys, relationship-part names, content-type lookup, relationship
// types and attribute-list edits.
#include "opc/part_names.h"

#include <gtest/gtest.h>

#include "opc/relationships.h"

namespace cmx::opc {
namespace {

// Runs tables of inputs against the package naming rules: part keys, relationship-part names,
// content types, relationship types, target resolution and attribute edits. Each loop sets a trace
// first, so a failure names its row. The tests share no state, and every expected value is written
// out by hand. Where two calls answer the same question, such as a lookup over the entry list and
// one through the prebuilt index, the same rows go to both, so the two must agree.
TEST(PartNames, KeysAndRelsNames) {
  struct Case {
    std::string_view name;
    std::string_view key;
    std::string_view rels;
  };
  // The key drops leading slashes, turns backslashes into slashes and lowercases ASCII letters,
  // while the bytes C3 84 pass unchanged. The rels name keeps the spelling and splits at the last
  // forward slash only, so X\Y.xml counts as one file name and gets _rels/ in front of all of it.
  const Case cases[] = {
      {"/XL/Workbook.xml", "xl/workbook.xml", "/XL/_rels/Workbook.xml.rels"},
      {"//xl/Book.xml", "xl/book.xml", "//xl/_rels/Book.xml.rels"},
      {"\xC3\x84/B.xml", "\xC3\x84/b.xml", "\xC3\x84/_rels/B.xml.rels"},
      {"xl/worksheets/sheet1.xml", "xl/worksheets/sheet1.xml", "xl/worksheets/_rels/sheet1.xml.rels"},
      {"[Content_Types].xml", "[content_types].xml", "_rels/[Content_Types].xml.rels"},
      {"/a.xml", "a.xml", "/_rels/a.xml.rels"},
      {"X\\Y.xml", "x/y.xml", "_rels/X\\Y.xml.rels"},
      {"\\xl\\A.xml", "xl/a.xml", "_rels/\\xl\\A.xml.rels"},
      {"", "", "_rels/.rels"},
      {"///", "", "///_rels/.rels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(part_name_key(c.name), c.key);
    EXPECT_EQ(rels_part_name(c.name), c.rels);
  }
}

ContentTypeEntry def(std::string ext, std::string type) {
  return {"Default", {{"Extension", std::move(ext)}, {"ContentType", std::move(type)}}};
}
ContentTypeEntry over(std::string part, std::string type) {
  return {"Override", {{"PartName", std::move(part)}, {"ContentType", std::move(type)}}};
}

TEST(ContentTypes, OverridesThenDefaults) {
  // Order matters here. Two overrides share the key xl/workbook.xml and the earlier one must win,
  // while the incomplete styles override and the incomplete bin default stand before the complete
  // ones to show that a search goes on past them.
  const std::vector<ContentTypeEntry> entries{
      def("xml", "application/xml"),
      def("PNG", "image/png"),
      {"Override", {{"PartName", "/xl/styles.xml"}}},  // no ContentType: passed over
      over("/XL/WORKBOOK.XML", "wb"),
      over("/xl/styles.xml", "styles"),
      over("/xl/workbook.xml", "second"),
      {"Override", {{"x:PartName", "/xl/a.bin"}, {"PartName", "/xl/b.bin"}, {"ct:ContentType", "first-part-name"}}},
      {"Default", {{"Extension", "bin"}}},
      def("bin", "octet"),
      {"override", {{"PartName", "/xl/c.xml"}, {"ContentType", "lower-kind"}}},
  };
  struct Case {
    std::string_view name;
    std::optional<std::string_view> type;
  };
  // The extension is whatever follows the last dot of the whole name, so x.d/file yields "d/file"
  // and finds no default. Extensions match regardless of case: the PNG default answers for both
  // image1.PNG and image1.png.
  const Case cases[] = {
      {"xl/workbook.xml", "wb"},              // key match regardless of case and slash
      {"/xl/workbook.xml", "wb"},
      {"xl/styles.xml", "styles"},            // a later override answers
      {"xl/worksheets/sheet1.xml", "application/xml"},
      {"xl/media/image1.PNG", "image/png"},
      {"xl/media/image1.png", "image/png"},
      {"xl/a.bin", "first-part-name"},        // only the first PartName counts
      {"xl/b.bin", "octet"},                  // ... so b.bin falls to the defaults
      {"xl/c.xml", "application/xml"},        // kind is compared exactly
      {"xl/noext", std::nullopt},
      {"x.d/file", std::nullopt},             // extension "d/file"
  };
  // The index is built once and then asked for every name, and its answers must equal those of the
  // lookup that takes the entries each time.
  const ContentTypeIndex index(entries);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_type_for_part(entries, c.name), c.type);
    EXPECT_EQ(index.content_type(c.name), c.type);
  }
  // The first half of the pair is the normalized key, not the name as passed in. A part without a
  // type gives no pair at all, rather than a key with an empty type.
  EXPECT_EQ(keyed_content_type(entries, "/XL/Workbook.xml"),
            (std::make_pair(std::string("xl/workbook.xml"), std::string("wb"))));
  EXPECT_EQ(index.keyed("/XL/Workbook.xml"), keyed_content_type(entries, "/XL/Workbook.xml"));
  EXPECT_EQ(keyed_content_type(entries, "xl/noext"), std::nullopt);
  // The list is a temporary that lives until the comparison has finished, so even a result that
  // points into it can be compared here.
  EXPECT_EQ(content_type_for_part({def("XML", "upper")}, "xl/worksheets/sheet1.xml"), "upper");
}

TEST(RelationshipTypes, LastSegmentDecides) {
  // The two URIs differ in everything before the last slash, which is why only the last segment is
  // compared.
  const std::string transitional = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
  const std::string strict = "http://purl.oclc.org/ooxml/officeDocument/relationships/worksheet";
  struct Case {
    std::string_view label;
    AttributeList attrs;
    std::string_view word;
    bool expected;
  };
  // The attribute is found by local name, so r:Type serves as well as Type. With two Type
  // attributes the first settles the answer, even though the second would match. A trailing slash
  // leaves an empty last segment, which equals the empty word.
  const Case cases[] = {
      {"transitional", {{"Type", transitional}}, "worksheet", true},
      {"strict", {{"r:Type", strict}}, "worksheet", true},
      {"case-sensitive", {{"Type", transitional}}, "Worksheet", false},
      {"first Type decides", {{"Type", "a/b"}, {"Type", "x/worksheet"}}, "worksheet", false},
      {"no Type", {{"Target", "x"}}, "worksheet", false},
      {"bare word", {{"Type", "styles"}}, "styles", true},
      {"trailing slash", {{"Type", "x/styles/"}}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(relationship_type_is(c.attrs, c.word), c.expected);
  }
  // A missing type counts as a worksheet, but a type that is present must end in exactly that
  // word, so the trailing slash below makes it fail.
  EXPECT_TRUE(sheet_type_is_worksheet(std::nullopt));
  EXPECT_TRUE(sheet_type_is_worksheet(strict));
  EXPECT_FALSE(sheet_type_is_worksheet(std::string_view("http://x/relationships/chartsheet")));
  EXPECT_FALSE(sheet_type_is_worksheet(std::string_view("http://x/worksheet/")));
}

TEST(RelationshipTargetAndId, ResolvesAgainstXl) {
  using Result = std::optional<std::pair<std::string, std::optional<std::string>>>;
  struct Case {
    std::string_view label;
    AttributeList attrs;
    // The outer optional is empty when there is no target. The inner one is empty when only the id
    // is missing, which still gives a usable target.
    Result expected;
  };
  // Relative targets start from xl, so ../x.xml climbs out of it and becomes x.xml, while a rooted
  // target only loses its leading slash.
  const Case cases[] = {
      {"relative", {{"Id", "rId1"}, {"Target", "worksheets/sheet2.xml"}},
       Result({"xl/worksheets/sheet2.xml", "rId1"})},
      {"absolute", {{"Target", "/xl/pivotCache/pivotCacheDefinition1.xml"}, {"r:Id", "rId9"}},
       Result({"xl/pivotCache/pivotCacheDefinition1.xml", "rId9"})},
      {"no id", {{"Target", "../x.xml"}}, Result({"x.xml", std::nullopt})},
      {"no target", {{"Id", "rId1"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(relationship_target_and_id(c.attrs), c.expected);
  }
}

TEST(AttributeEdits, SetAndRemoveByLocalName) {
  // The list holds two pairs that share a local name, x:count with count and r:id with id, to tell
  // apart edits that touch one match from edits that touch all of them.
  AttributeList attrs{{"x:count", "1"}, {"count", "2"}, {"r:id", "rId1"}, {"id", "7"}, {"name", "n"}};
  set_attribute_value(attrs, "count", "count", "9");
  EXPECT_EQ(attrs[0], (AttributePair{"x:count", "9"}));  // first match only, name kept
  EXPECT_EQ(attrs[1], (AttributePair{"count", "2"}));
  set_attribute_value(attrs, "xmlns:r", "xmlns:r", "urn:r");  // a prefixed "local name" never matches
  EXPECT_EQ(attrs.back(), (AttributePair{"xmlns:r", "urn:r"}));
  // The second argument is the local name to look for. The third is the full name, used only when
  // nothing matched and a new attribute is appended at the end.
  set_attribute_value(attrs, "fresh", "y:fresh", "v");
  EXPECT_EQ(attrs.back(), (AttributePair{"y:fresh", "v"}));
  // Unlike setting, removal takes out every match: both r:id and id go, and the rest keep their
  // order.
  remove_attribute(attrs, "id");
  const AttributeList expected{{"x:count", "9"}, {"count", "2"}, {"name", "n"}, {"xmlns:r", "urn:r"},
                               {"y:fresh", "v"}};
  EXPECT_EQ(attrs, expected);
}

TEST(ResolveRelationshipTarget, Table) {
  struct Case {
    std::string_view base;
    std::string_view target;
    std::string_view expected;
  };
  // The base is a folder, not a part. Dot and empty segments of a relative target are dropped, and
  // each ".." removes one segment but does nothing once none is left, so ../../x.xml from xl gives
  // x.xml. An empty base still contributes its slash, and a URL gets no special treatment: it is
  // joined like a relative path and loses its doubled slash.
  const Case cases[] = {
      {"xl", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl", "./styles.xml", "xl/styles.xml"},
      {"xl", "../customXml/item1.xml", "customXml/item1.xml"},
      {"xl", "/xl/sharedStrings.xml", "xl/sharedStrings.xml"},
      {"xl", "/xl/../a/./b.xml", "xl/../a/./b.xml"},  // rooted targets are taken as written
      {"xl", "worksheets//sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl", "../../x.xml", "x.xml"},
      {"xl/worksheets", "../tables/table1.xml", "xl/tables/table1.xml"},
      {"", "tables/table1.xml", "/tables/table1.xml"},
      {"xl", "", "xl"},
      {"xl", "http://example.com/a", "xl/http:/example.com/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.target));
    EXPECT_EQ(resolve_relationship_target(c.base, c.target), c.expected);
  }
}

TEST(RelationshipMapOrder, IdsOrderedByBytes) {
  RelationshipMap map;
  // Ids go in out of order, and iteration must follow byte values: Z (0x5A) comes before a (0x61),
  // and rId10 before rId2 because '1' is less than '2'. Code that walks the map can't expect
  // numeric order.
  for (const char* id : {"rId2", "rId10", "rId1", "a", "Z"}) map[id] = RelationshipTarget{id, {}, false};
  std::vector<std::string> order;
  for (const auto& [id, rel] : map) order.push_back(id);
  EXPECT_EQ(order, (std::vector<std::string>{"Z", "a", "rId1", "rId10", "rId2"}));
}

TEST(NonWorksheetRelationship, Table) {
  struct Case {
    std::optional<std::string> type;
    bool expected;
  };
  // A relationship without a type is not reported as a non-worksheet. The match is exact, so a
  // capital W or a trailing slash is enough to make the type something else.
  const Case cases[] = {
      {std::nullopt, false},
      {"worksheet", false},
      {"http://x/relationships/worksheet", false},
      {"http://x/relationships/worksheet/", true},
      {"http://x/relationships/Worksheet", true},
      {"http://x/relationships/chartsheet", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.value_or("(none)"));
    EXPECT_EQ(is_non_worksheet_relationship(RelationshipTarget{"t", c.type, false}), c.expected);
  }
}

}  // namespace
}  // namespace cmx::opc
