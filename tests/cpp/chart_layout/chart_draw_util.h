// Small chart parts drawn into display lists for the chart layout tests: a
// plot area wrapped in a chart part, literal caches, one series, and the
// commands a chart draws at a frame.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/number_text.h"
#include "chart_layout/layout.h"
#include "charts/chart_reader.h"
#include "model/colors.h"

namespace cmx::chart_layout::testing {

// Builds small chart parts as XML strings and runs them through the reader, the render model and
// the display list builder, so that a test can count what a chart draws. The literal helpers feed
// series, whose result belongs in a plot element that chart_part wraps, and draw returns the
// commands in a Drawn that is queried by text or colour. Strings are joined as given, so names and
// labels must already be valid XML text.
inline const char* kNamespaces =
    " xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\""
    " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"";

inline std::string chart_part(const std::string& plot_area, const std::string& chart_extra = "") {
  return std::string("<c:chartSpace") + kNamespaces + "><c:chart>" + chart_extra + "<c:plotArea>" + plot_area +
         "</c:plotArea><c:legend><c:legendPos val=\"r\"/></c:legend></c:chart></c:chartSpace>";
}

// The format code is written only when given. An empty vector yields a count of 0 and no points;
// {3, 7} yields a count of 2 with idx 0 and 1.
inline std::string num_lit(const std::vector<double>& values, const std::string& code = "") {
  std::string out = "<c:numLit>";
  if (!code.empty()) out += "<c:formatCode>" + code + "</c:formatCode>";
  out += "<c:ptCount val=\"" + std::to_string(values.size()) + "\"/>";
  for (size_t i = 0; i < values.size(); ++i) {
    out += "<c:pt idx=\"" + std::to_string(i) + "\"><c:v>" + format_shortest(values[i]) + "</c:v></c:pt>";
  }
  return out + "</c:numLit>";
}

inline std::string str_lit(const std::vector<std::string>& texts) {
  std::string out = "<c:strLit><c:ptCount val=\"" + std::to_string(texts.size()) + "\"/>";
  for (size_t i = 0; i < texts.size(); ++i) {
    out += "<c:pt idx=\"" + std::to_string(i) + "\"><c:v>" + texts[i] + "</c:v></c:pt>";
  }
  return out + "</c:strLit>";
}

// `categories` is a finished element, such as str_lit returns, while the values are wrapped here.
inline std::string series(const std::string& name, const std::string& categories, const std::vector<double>& values) {
  return "<c:ser><c:tx><c:v>" + name + "</c:v></c:tx><c:cat>" + categories + "</c:cat><c:val>" + num_lit(values) +
         "</c:val></c:ser>";
}

// Ids 1 and 2 must match those in kAxisIds, which a plot includes to refer to these axes.
inline const std::string kAxes = "<c:catAx><c:axId val=\"1\"/></c:catAx><c:valAx><c:axId val=\"2\"/></c:valAx>";
inline const std::string kAxisIds = "<c:axId val=\"1\"/><c:axId val=\"2\"/>";

struct Drawn {
  std::vector<render::DrawCommand> commands;
  uint64_t budget = kChartOpBudget;
  ChartOpSinkStatus status = ChartOpSinkStatus::Healthy;

  // The pointers lead into `commands`, so they hold only while this Drawn lives and its vector is
  // unchanged.
  std::vector<const render::Text*> texts() const {
    std::vector<const render::Text*> out;
    for (const auto& c : commands) {
      if (const auto* t = std::get_if<render::Text>(&c)) out.push_back(t);
    }
    return out;
  }
  size_t count_text(std::string_view text) const {
    size_t n = 0;
    for (const render::Text* t : texts()) n += t->text.view() == text;
    return n;
  }
  template <typename Command>
  size_t count(std::string_view colour) const {
    size_t n = 0;
    for (const auto& c : commands) {
      const auto* command = std::get_if<Command>(&c);
      n += command && command->color.view() == colour;
    }
    return n;
  }
  size_t count_fill(std::string_view colour) const { return count<render::FillRect>(colour); }
  size_t count_line(std::string_view colour) const { return count<render::Line>(colour); }
};

inline Drawn draw(const std::string& part, ChartFrame frame = {0, 0, 480, 300},
           model::DateSystem system = model::DateSystem::V1900) {
  const std::shared_ptr<const charts::ChartModel> chart = charts::read_chart_part(part, model::default_theme_colors());
  EXPECT_TRUE(chart);
  Drawn out;
  // The failed expectation above does not end the function, so a null chart has to leave before it
  // is dereferenced.
  if (!chart) return out;
  const ChartRenderModel model = build_render_model(*chart, system);
  ChartOpSink sink{out.commands, out.budget, render::Rect{0, 0, 1000, 1000}};
  build_chart_display_list(model, frame, sink);
  // The sink keeps its own status; without this copy the result would always read Healthy.
  out.status = sink.status;
  return out;
}

}  // namespace cmx::chart_layout::testing
