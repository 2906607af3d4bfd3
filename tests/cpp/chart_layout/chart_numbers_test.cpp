// Numbers on a chart read as their cells show them: data labels and value
// axis ticks take the data's format where the chart links to it or says
// nothing, General labels fit their width, and no two ticks read the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "chart_draw_util.h"
#include "chart_layout/label_numbers.h"

namespace cmx::chart_layout {
namespace {

using testing::draw;
using testing::Drawn;
using testing::kAxisIds;
using testing::num_lit;
using testing::str_lit;

// A column chart of `values` (cached under `cache_code`) with value labels
// and a value axis, each with `label_format` / `axis_format` markup.
std::string labelled_chart(const std::vector<double>& values, const std::string& cache_code,
                           const std::string& label_format, const std::string& axis_format) {
  // The categories are c0, c1 and so on, one for each value, so both caches have the same length.
  std::vector<std::string> categories;
  for (size_t i = 0; i < values.size(); ++i) categories.push_back("c" + std::to_string(i));
  // The format markup goes in ahead of showVal in the labels and ahead of crossAx on the axis;
  // passing "" leaves the element out, which is how a case says nothing about its format. The axis
  // ids 1 and 2 name each other through crossAx.
  const std::string plot =
      "<c:barChart><c:barDir val=\"col\"/><c:ser><c:tx><c:v>S</c:v></c:tx><c:dLbls>" + label_format +
      "<c:showVal val=\"1\"/></c:dLbls><c:cat>" + str_lit(categories) + "</c:cat><c:val>" +
      num_lit(values, cache_code) + "</c:val></c:ser>" + kAxisIds +
      "</c:barChart><c:catAx><c:axId val=\"1\"/><c:crossAx val=\"2\"/></c:catAx><c:valAx><c:axId val=\"2\"/>" +
      axis_format + "<c:crossAx val=\"1\"/></c:valAx>";
  return testing::chart_part(plot);
}

std::string linked(const std::string& code) {
  return "<c:numFmt formatCode=\"" + code + "\" sourceLinked=\"1\"/>";
}
// An unlinked format stands by itself: "0.000" shows 0.035 in full though the cache says "0.0%".
std::string own(const std::string& code) { return "<c:numFmt formatCode=\"" + code + "\" sourceLinked=\"0\"/>"; }

// Data labels, ticks and category names come back mixed, with nothing to tell them apart, so
// callers can only search or count them.
std::vector<std::string> texts_of(const Drawn& drawn) {
  std::vector<std::string> out;
  for (const render::Text* t : drawn.texts()) out.emplace_back(t->text.view());
  return out;
}

// Matches a whole text, so "13.5%" does not pass for "3.5%".
bool holds(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(ChartNumbers, LabelsAndTicksTakeTheDataFormat) {
  struct Case {
    const char* name;
    std::vector<double> values;
    std::string cache_code, label_format, axis_format;
    std::vector<std::string> labels;  // each drawn
    std::string tick_suffix;          // every value tick ends so
  };
  // Apart from the third case the chart defers to the cached code. The last one traces as 1234.5 =
  // 1.2345E+03, cut to two decimals: 1.23E+03.
  const Case cases[] = {
      {"percent data, linked formats", {0.035, 0.042, 0.051}, "0.0%", linked("General"), linked("General"),
       {"3.5%", "4.2%", "5.1%"}, "%"},
      {"percent data, no formats", {0.035, 0.042, 0.051}, "0.0%", "", "", {"3.5%", "4.2%", "5.1%"}, "%"},
      {"the chart's own formats win", {0.035, 0.042, 0.051}, "0.0%", own("0.000"), own("0.00"),
       {"0.035", "0.042", "0.051"}, ""},
      {"tiny numbers under General", {1.5e-7, 3e-7}, "General", "", "", {"1.5E-07", "3E-07"}, ""},
      {"huge numbers under General", {1e20, 2e20}, "General", "", "", {"1E+20", "2E+20"}, "+20"},
      {"a scientific code", {1234.5}, "0.00E+00", "", "", {"1.23E+03"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Drawn drawn = draw(labelled_chart(c.values, c.cache_code, c.label_format, c.axis_format));
    const std::vector<std::string> texts = texts_of(drawn);
    for (const std::string& label : c.labels) EXPECT_TRUE(holds(texts, label)) << label;
    // No label is wider than its number needs: nothing of 21 digits.
    for (const std::string& text : texts) EXPECT_LT(text.size(), 12u) << text;
    // Cases that name no suffix have nothing to count.
    if (!c.tick_suffix.empty()) {
      size_t suffixed = 0;
      for (const std::string& text : texts) {
        // The text must be longer than the suffix, so a bare "%" is not taken for a number.
        suffixed += text.size() > c.tick_suffix.size() && text.ends_with(c.tick_suffix);
      }
      // The data labels end in the suffix too: three of them account for three matches, so only a
      // fourth proves that a tick carries the format.
      EXPECT_GT(suffixed, c.labels.size()) << "value ticks carry the format";
    }
  }
}

TEST(ChartNumbers, TicksOfOneAxisAreDistinct) {
  struct Case {
    double step;
    std::vector<double> ticks;
    std::optional<std::string> code;
  };
  // 0.30000000000000004 is what 0.1 + 0.2 gives in doubles. In the last case the code has just
  // enough digits for its step: 3.0%, 3.5%, 4.0%.
  const Case cases[] = {
      {0.005, {0.03, 0.035, 0.04, 0.045, 0.05, 0.055}, std::nullopt},
      {0.1, {0, 0.1, 0.2, 0.30000000000000004, 0.4}, std::string("General")},
      {0.25, {0, 0.25, 0.5, 0.75, 1}, std::nullopt},
      {2e-8, {0, 2e-8, 4e-8, 6e-8}, std::nullopt},
      {0.005, {0.03, 0.035, 0.04}, std::string("0.0%")},
  };
  for (const Case& c : cases) {
    std::set<std::string> seen;
    for (double t : c.ticks) {
      const std::string text = tick_label_text(t, c.code, false, c.step);
      // insert reports false in `second` when the text is already in the set, which is a repeated
      // tick.
      EXPECT_TRUE(seen.insert(text).second) << text << " repeats at step " << c.step;
    }
  }
  // Distinct is not enough: the rounding noise must go, zero stays a bare "0" whatever the step,
  // and a huge tick turns scientific.
  EXPECT_EQ(tick_label_text(0.30000000000000004, std::nullopt, false, 0.1), "0.3");
  EXPECT_EQ(tick_label_text(0.035, std::nullopt, false, 0.005), "0.035");
  EXPECT_EQ(tick_label_text(0, std::nullopt, false, 0.005), "0");
  EXPECT_EQ(tick_label_text(1e20, std::nullopt, false, 1e19), "1E+20");
}

}  // namespace
}  // namespace cmx::chart_layout
