// Selecting a sheet's tab in its part: the first view's flag set or cleared,
// a view written in its place where a selected part stores none, and every
// other byte kept.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "writer/source_rewrites.h"

namespace cmx::writer {
namespace {

// Runs with_tab_selection over small worksheet and chart sheet parts and compares the complete
// result, so a byte changed anywhere else fails the case. The function answers on two levels: the
// outer result says whether the part could be handled, and the optional inside holds the new text
// or nothing when the part is to stay as it is. The namespace constant starts with a space because
// it is joined straight to the element name.
constexpr std::string_view kNs = R"( xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
// Serves as input for the clearing case and as the expected text of a newly written view. A new
// view puts tabSelected first, while a flag set on an existing view follows the attributes already
// there.
constexpr std::string_view kView = R"(<sheetViews><sheetView tabSelected="1" workbookViewId="0"/></sheetViews>)";

struct Case {
  const char* name;
  std::string part;
  bool selected;
  std::optional<std::string> expected;  // none: the part stays as it is
};

TEST(TabSelection, SelectsTheFirstViewOrWritesOne) {
  const std::string ws = "<worksheet" + std::string(kNs) + ">";
  const std::string cs = "<chartsheet" + std::string(kNs) + ">";
  // A new view has to go where the schema's order puts it: after sheetPr and dimension but before
  // sheetFormatPr in a worksheet, and between sheetPr and drawing in a chart sheet. In a prefixed
  // part both new elements take the prefix.
  const Case cases[] = {
      {"flag set", ws + R"(<sheetViews><sheetView workbookViewId="0"/></sheetViews><sheetData/></worksheet>)", true,
       ws + R"(<sheetViews><sheetView workbookViewId="0" tabSelected="1"/></sheetViews><sheetData/></worksheet>)"},
      {"flag cleared", ws + std::string(kView) + "<sheetData/></worksheet>", false,
       ws + R"(<sheetViews><sheetView workbookViewId="0"/></sheetViews><sheetData/></worksheet>)"},
      {"already selected", ws + std::string(kView) + "<sheetData/></worksheet>", true, std::nullopt},
      {"no views, selected: after the dimension, before the cells",
       ws + R"(<sheetPr/><dimension ref="A1"/><sheetFormatPr defaultRowHeight="15"/><sheetData/></worksheet>)", true,
       ws + R"(<sheetPr/><dimension ref="A1"/>)" + std::string(kView) +
           R"(<sheetFormatPr defaultRowHeight="15"/><sheetData/></worksheet>)"},
      {"no views, not selected", ws + "<sheetData/></worksheet>", false, std::nullopt},
      {"no views and no children", ws + "</worksheet>", true, ws + std::string(kView) + "</worksheet>"},
      {"prefixed part", R"(<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                        "<x:sheetData/></x:worksheet>",
       true,
       R"(<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
       R"(<x:sheetViews><x:sheetView tabSelected="1" workbookViewId="0"/></x:sheetViews><x:sheetData/></x:worksheet>)"},
      {"chart sheet selected", cs + R"(<sheetPr/><sheetViews><sheetView workbookViewId="0"/></sheetViews>)"
                                    R"(<drawing r:id="rId1"/></chartsheet>)",
       true,
       cs + R"(<sheetPr/><sheetViews><sheetView workbookViewId="0" tabSelected="1"/></sheetViews>)"
            R"(<drawing r:id="rId1"/></chartsheet>)"},
      {"chart sheet without views", cs + R"(<sheetPr/><drawing r:id="rId1"/></chartsheet>)", true,
       cs + "<sheetPr/>" + std::string(kView) + R"(<drawing r:id="rId1"/></chartsheet>)"},
      // A views element without a view is left alone rather than doubled.
      {"empty views", ws + "<sheetViews/><sheetData/></worksheet>", true, std::nullopt},
      {"views out of their place", ws + R"(<sheetFormatPr/><sheetViews><sheetView workbookViewId="0"/></sheetViews>)"
                                        "<sheetData/></worksheet>",
       true, std::nullopt},
      {"empty root", R"(<worksheet/>)", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = with_tab_selection(c.part, c.selected);
    ASSERT_TRUE(result.has_value());
    // Compares optional with optional, so a case expecting nothing fails if the unchanged text is
    // handed back in place of an empty result.
    EXPECT_EQ(*result, c.expected);
  }
}

}  // namespace
}  // namespace cmx::writer
