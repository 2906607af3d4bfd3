// Rewriting one style record's markup: only what the edit changed.
#include "writer/record_markup.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "writer/parts.h"
#include "writer/xml_part_writer.h"

namespace cmx::writer {
namespace {

// The markup a font gets when it is written from the model alone. The patch tests pass it in
// beside the source markup.
std::string fresh_font(const model::Font& font) {
  XmlPartWriter writer;
  write_font(writer, font);
  return writer.buffer();
}

std::string fresh_border(const model::Border& border) {
  XmlPartWriter writer;
  write_border(writer, border);
  return writer.buffer();
}

model::Font calibri() { return model::Font{"Calibri", 11.0, false, false, model::Underline::None, false, std::nullopt}; }

TEST(RecordMarkup, FontKeepsWhatTheEditDidNotChange) {
  struct Case {
    std::string_view name;
    std::string_view source;
    // The patch is driven by the difference between these two models, not by comparing the source
    // with the new one. What the model does not hold, such as vertAlign, therefore stays in the
    // markup.
    model::Font before;
    model::Font after;
    std::string_view expected;
  };
  model::Font bold = calibri();
  bold.bold = true;
  model::Font courier = calibri();
  courier.name = "Courier";
  // Nothing but the strike is set. Beside an empty font as the earlier state, the missing name and
  // size count as unchanged and not as removed.
  model::Font unnamed_strike;
  unnamed_strike.strike = true;
  // In the second case the source has a double underline while both models say none. The two
  // agree, so the element stays, and bold is the one change; its b element goes in front.
  const Case cases[] = {
      {"superscript stays under bold",
       R"(<font><vertAlign val="superscript"/><sz val="11"/><name val="Calibri"/><family val="2"/></font>)", calibri(),
       bold, R"(<font><b/><vertAlign val="superscript"/><sz val="11"/><name val="Calibri"/><family val="2"/></font>)"},
      {"a double underline and an alpha stay",
       R"(<font><u val="double"/><sz val="11"/><color rgb="80FF0000"/><name val="Calibri"/></font>)", calibri(), bold,
       R"(<font><b/><u val="double"/><sz val="11"/><color rgb="80FF0000"/><name val="Calibri"/></font>)"},
      {"a new name drops the old typeface's scheme, family and charset",
       R"(<font><sz val="11"/><name val="Calibri"/><family val="2"/><charset val="204"/><scheme val="minor"/></font>)",
       calibri(), courier, R"(<font><sz val="11"/><name val="Courier"/></font>)"},
      // A format whose apply attribute hid its font: the model saw none, the
      // edit named only the strike, and the source's Arial 10 stays.
      {"a hidden font is the start", R"(<font><sz val="10"/><name val="Arial"/><family val="2"/></font>)",
       model::Font{}, unnamed_strike, R"(<font><strike/><sz val="10"/><name val="Arial"/><family val="2"/></font>)"},
      {"nothing changed is the source itself", R"(<font><outline/><sz val="11"/></font>)", calibri(), calibri(),
       R"(<font><outline/><sz val="11"/></font>)"},
      {"bold taken off", R"(<font><b val="1"/><shadow/><sz val="11"/></font>)", bold, calibri(),
       R"(<font><shadow/><sz val="11"/></font>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fresh markup has to be made from the new font, the same one passed as the later state.
    auto patched = patch_font_markup(c.source, c.before, c.after, fresh_font(c.after));
    ASSERT_TRUE(patched.has_value());
    EXPECT_EQ(*patched, c.expected);
  }
}

TEST(RecordMarkup, BorderChangesOnlyTheEdgesTheEditChanged) {
  struct Case {
    std::string_view name;
    std::string_view source;
    model::Border before;
    model::Border after;
    std::string_view expected;
  };
  model::Border top_double;
  top_double.top = model::BorderEdge{model::BorderStyle::Double, std::nullopt};
  // The model says medium where a source below says mediumDashed. As the left edge is equal before
  // and after, the source's own style must survive instead of being replaced by the model's.
  model::Border left_medium;
  left_medium.left = model::BorderEdge{model::BorderStyle::Medium, std::nullopt};
  model::Border left_medium_top_double = left_medium;
  left_medium_top_double.top = top_double.top;
  // A changed edge is replaced as a whole or, when the source lacks it, inserted in order: top
  // goes between left and diagonal. In the last case the start element is taken as the left edge,
  // and clearing it writes an empty left element, while the untouched end keeps its name.
  const Case cases[] = {
      {"a diagonal stays beside a new top",
       R"(<border diagonalDown="1"><left/><right/><top/><bottom/><diagonal style="thin"><color auto="1"/></diagonal></border>)",
       model::Border{}, top_double,
       R"(<border diagonalDown="1"><left/><right/><top style="double"></top><bottom/><diagonal style="thin"><color auto="1"/></diagonal></border>)"},
      {"an untouched edge keeps its exact style",
       R"(<border><left style="mediumDashed"/><right/><top/><bottom/><diagonal/></border>)", left_medium,
       left_medium_top_double,
       R"(<border><left style="mediumDashed"/><right/><top style="double"></top><bottom/><diagonal/></border>)"},
      {"a missing edge goes in its schema place", R"(<border><left/><diagonal/></border>)", model::Border{},
       top_double, R"(<border><left/><top style="double"></top><diagonal/></border>)"},
      {"start is the left edge", R"(<border><start style="medium"/><end/></border>)", left_medium, model::Border{},
       R"(<border><left/><end/></border>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto patched = patch_border_markup(c.source, c.before, c.after, fresh_border(c.after));
    ASSERT_TRUE(patched.has_value());
    EXPECT_EQ(*patched, c.expected);
  }
}

TEST(RecordMarkup, PrefixedSourceTakesTheFreshRecord) {
  model::Font bold = calibri();
  bold.bold = true;
  const std::string fresh = fresh_font(bold);
  // Elements with a namespace prefix are not patched. The result is the fresh markup unchanged, so
  // anything that just the source held is given up.
  auto patched = patch_font_markup(R"(<x:font xmlns:x="urn:x"><x:sz val="11"/></x:font>)", calibri(), bold, fresh);
  ASSERT_TRUE(patched.has_value());
  EXPECT_EQ(*patched, fresh);
}

}  // namespace
}  // namespace cmx::writer
