// Real charts of the workbook corpus that once drew less or other data than
// their sheets hold, drawn from their parts and measured: a line spanning a
// blank, text x values, a column plot with a scatter on its axes, a gauge of
// no-fill slices, a lone series in one colour, axes crossing where they say
// and an untitled title. Skipped without the corpus (CMX_CORPUS_DIR points
// elsewhere).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "chart_layout/chart_draw_util.h"
#include "opc/package_archive.h"

namespace cmx::chart_layout {
namespace {

using namespace testing;
namespace fs = std::filesystem;

fs::path corpus_root() {
  if (const char* dir = std::getenv("CMX_CORPUS_DIR")) return dir;
  return fs::path(CMX_SOURCE_DIR).parent_path() / "shared" / "corpus";
}

// The chart part of a corpus workbook, found in any folder of the corpus;
// empty when the corpus is not here.
std::string corpus_chart(const std::string& workbook) {
  const fs::path root = corpus_root();
  if (!fs::is_directory(root)) return {};
  fs::path path;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().filename() == workbook + ".xlsx") path = entry.path();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto parts = opc::read_package_archive(bytes);
  EXPECT_TRUE(parts) << workbook;
  if (!parts) return {};
  const std::optional<std::string_view> chart = opc::find_package_part(*parts, "xl/charts/chart1.xml");
  EXPECT_TRUE(chart) << workbook;
  return chart ? std::string(*chart) : std::string();
}

#define CORPUS_CHART(name, workbook)                                              \
  const std::string name = corpus_chart(workbook);                                \
  if (name.empty()) GTEST_SKIP() << "no corpus workbook " << workbook;

std::shared_ptr<const charts::ChartModel> model_of(const std::string& part) {
  return charts::read_chart_part(part, model::default_theme_colors());
}

std::vector<const render::Line*> lines_of(const Drawn& out, std::string_view colour) {
  std::vector<const render::Line*> found;
  for (const auto& c : out.commands) {
    if (const auto* l = std::get_if<render::Line>(&c); l && l->color.view() == colour) found.push_back(l);
  }
  return found;
}

TEST(CorpusPlots, ABlankIsSpannedAsTheChartSays) {
  CORPUS_CHART(part, "chart_blank04");
  const auto chart = model_of(part);
  ASSERT_TRUE(chart && chart->display_blanks_as == "span");
  // Each series is one unbroken line: a segment between every two neighbouring
  // points it has, the blanks stepped over; and its legend key, a line too.
  const Drawn out = draw(part);
  for (size_t s = 0; s < chart->series.size(); ++s) {
    const std::string colour = palette_colour(s);
    size_t points = 0;
    for (double v : chart->series[s].values) points += std::isfinite(v);
    ASSERT_LT(points, chart->series[s].values.size()) << "the series has a blank";
    EXPECT_EQ(lines_of(out, colour).size(), points - 1 + 1) << s;
  }
}

TEST(CorpusPlots, TextXValuesArePlottedAtOneToN) {
  CORPUS_CHART(part, "chart_str02");
  const Drawn out = draw(part);
  // Both series show a marker for every point: five each, at five evenly
  // spaced places shared by the two series.
  std::set<long> places;
  size_t marks = 0;
  // (The first series' markers are paths, the second's squares.)
  for (const auto& c : out.commands) {
    double x0 = 1e9, x1 = -1e9;
    if (const auto* p = std::get_if<render::Path>(&c); p && p->elements.size() >= 3) {
      for (const render::PathElement& e : p->elements) {
        if (e.op != render::PathOp::Close) x0 = std::min(x0, e.x), x1 = std::max(x1, e.x);
      }
    } else if (const auto* f = std::get_if<render::FillRect>(&c); f && f->height < 20) {
      x0 = f->x, x1 = f->x + f->width;
    }
    if (!(x1 >= x0) || x1 - x0 > 20) continue;  // not a marker
    places.insert(std::lround((x0 + x1) / 2));
    ++marks;
  }
  EXPECT_GE(marks, 10u);
  std::vector<long> sorted(places.begin(), places.end());
  // Places of the two series' markers agree to a pixel; the legend's keys
  // stand right of the plot.
  std::vector<long> columns;
  for (long x : sorted) {
    if (columns.empty() || x - columns.back() > 2) columns.push_back(x);
  }
  ASSERT_GE(columns.size(), 5u);
  for (size_t i = 2; i < 5; ++i) EXPECT_NEAR(columns[i] - columns[i - 1], columns[1] - columns[0], 2) << i;
}

TEST(CorpusPlots, AScatterOverColumnsSharesTheirScale) {
  CORPUS_CHART(part, "chart_combined07");
  const Drawn out = draw(part);
  // One value axis: none of its labels (the numbers left of the plot; the
  // categories are numbers too, but under it) twice.
  float leftmost = 1e9;
  for (const render::Text* t : out.texts()) leftmost = std::min(leftmost, t->x);
  std::multiset<std::string> value_labels;
  for (const render::Text* t : out.texts()) {
    const std::string_view text = t->text.view();
    if (t->x < leftmost + 30 && !text.empty() && text.find_first_not_of("0123456789.") == std::string_view::npos) {
      value_labels.emplace(text);
    }
  }
  ASSERT_GE(value_labels.size(), 3u);
  for (const std::string& label : value_labels) EXPECT_EQ(value_labels.count(label), 1u) << label;
}

TEST(CorpusPlots, AGaugesNoFillSlicesPaintNothing) {
  CORPUS_CHART(part, "chart_combined11");
  const auto chart = model_of(part);
  ASSERT_TRUE(chart);
  size_t unfilled = 0, slices = 0;
  for (const charts::ChartPlot& plot : chart->plots) {
    for (const charts::ChartSeries& series : plot.series) {
      for (double v : series.values) slices += std::isfinite(v) && v > 0;
      if (!series.point_overrides) continue;
      for (const charts::ChartDataPoint& point : *series.point_overrides) unfilled += point.no_fill;
    }
  }
  ASSERT_GT(unfilled, 0u);
  const Drawn out = draw(part);
  // Slices are paths with a white edge; the unfilled ones are not painted.
  size_t painted = 0;
  for (const auto& c : out.commands) {
    const auto* p = std::get_if<render::Path>(&c);
    painted += p && p->stroke && p->stroke->view() == "#FFFFFF" && p->fill.view() != "#00000000";
  }
  EXPECT_LE(painted, slices - unfilled);
  EXPECT_GT(painted, 0u);
}

TEST(CorpusPlots, ALoneSeriesIsOneColourAndNamedInTheLegend) {
  CORPUS_CHART(part, "chart_title01");
  const Drawn out = draw(part);
  EXPECT_EQ(out.count_text("Foo"), 1u);  // the legend; the automatic title is deleted
  std::set<std::string> colours;
  for (const auto& c : out.commands) {
    if (const auto* f = std::get_if<render::FillRect>(&c); f && f->height > 2 && f->color.view() != "#FFFFFF") {
      colours.emplace(f->color.view());
    }
  }
  EXPECT_EQ(colours, (std::set<std::string>{palette_colour(0)}));
}

// The horizontal axis line longest across, and the gridline nearest a label.
const render::Line* category_axis_line(const Drawn& out) {
  const render::Line* found = nullptr;
  for (const render::Line* l : lines_of(out, "#666666")) {
    if (l->y1 == l->y2 && (!found || std::fabs(l->x2 - l->x1) > std::fabs(found->x2 - found->x1))) found = l;
  }
  return found;
}

TEST(CorpusPlots, AxesCrossWhereTheFilesSay) {
  {
    CORPUS_CHART(part, "chart_crossing01");  // the category axis crosses at the maximum
    const Drawn out = draw(part);
    const render::Line* axis = category_axis_line(out);
    ASSERT_TRUE(axis);
    float top = 1e9;
    for (const render::Line* l : lines_of(out, "#D9D9D9")) top = std::min(top, l->y1);
    EXPECT_NEAR(axis->y1, top, 0.5);
  }
  {
    CORPUS_CHART(part, "chart_crossing02");  // at the value 8, the value axis at category 3
    const Drawn out = draw(part);
    const render::Line* axis = category_axis_line(out);
    ASSERT_TRUE(axis);
    const render::Text* eight = nullptr;
    for (const render::Text* t : out.texts()) {
      if (t->text.view() == "8") eight = t;
    }
    ASSERT_TRUE(eight);
    // The label's baseline sits a quarter of its size below its tick.
    EXPECT_NEAR(axis->y1, eight->y - 0.25 * eight->size * 4 / 3, 1.5);
    const render::Line* up = nullptr;
    for (const render::Line* l : lines_of(out, "#666666")) {
      if (l->x1 == l->x2 && (!up || std::fabs(l->y2 - l->y1) > std::fabs(up->y2 - up->y1))) up = l;
    }
    ASSERT_TRUE(up);
    const auto chart = model_of(part);
    ASSERT_TRUE(chart && !chart->series.empty());
    const double n = static_cast<double>(chart->series.front().values.size());
    const double left = std::min(axis->x1, axis->x2), right = std::max(axis->x1, axis->x2);
    EXPECT_NEAR(up->x1, left + 2 * (right - left) / n, 0.5);
  }
}

TEST(CorpusPlots, AnUntitledTitleOfSeveralSeriesReadsChartTitle) {
  CORPUS_CHART(part, "bootstrap62");
  const Drawn out = draw(part);
  EXPECT_EQ(out.count_text("Chart Title"), 1u);
}

}  // namespace
}  // namespace cmx::chart_layout
