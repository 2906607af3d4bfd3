// The lines of an outline's side, from the strokes of the cells along it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/outline_sides.h"

namespace cmx::render {
namespace {

// Feeds append_side_lines the cells along one side of an outline and compares the lines it appends
// with the expected spans. Segments that touch and carry equal strokes must come out as one line,
// while a different stroke, a null stroke or a space between cells ends it. Each case runs for a
// horizontal and a vertical side, and both are reduced to the same from, to and color triple.
struct Drawn {
  float from, to;
  std::string color;
  friend bool operator==(const Drawn&, const Drawn&) = default;
};

TEST(OutlineSides, NeighbouringCellsWithOneStrokeDrawOneLine) {
  const BorderStroke black{SharedString("#000000"), SharedString("dashed"), 1};
  // A separate object with equal contents: strokes have to be compared by value, since comparing
  // pointers would split the first case into three lines.
  const BorderStroke black_again{SharedString("#000000"), SharedString("dashed"), 1};
  const BorderStroke red{SharedString("#ff0000"), std::nullopt, 1};
  const BorderStroke thick{SharedString("#000000"), SharedString("dashed"), 2};
  struct Case {
    std::string_view name;
    std::vector<SideSegment> segments;
    std::vector<Drawn> drawn;
  };
  const std::vector<Case> cases = {
      {"one stroke over three cells, one dash pattern", {{0, 10, &black}, {10, 20, &black_again}, {20, 30, &black}},
       {{0, 30, "#000000"}}},
      {"another colour starts another line", {{0, 10, &black}, {10, 20, &red}}, {{0, 10, "#000000"}, {10, 20, "#ff0000"}}},
      {"another width too", {{0, 10, &black}, {10, 20, &thick}}, {{0, 10, "#000000"}, {10, 20, "#000000"}}},
      {"a cell without the edge leaves a gap", {{0, 10, &black}, {10, 20, nullptr}, {20, 30, &black}},
       {{0, 10, "#000000"}, {20, 30, "#000000"}}},
      {"cells apart are not joined", {{0, 10, &black}, {12, 20, &black}}, {{0, 10, "#000000"}, {12, 20, "#000000"}}},
      // A hidden column between two cells is no gap.
      {"a cell of no width is passed over", {{0, 10, &black}, {10, 10, &red}, {10, 20, &black}}, {{0, 20, "#000000"}}},
      {"a part cut away by the view draws nothing", {{5, 5, &black}}, {}},
      {"no cells, no lines", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    for (const bool horizontal : {true, false}) {
      std::vector<DrawCommand> out;
      append_side_lines(c.segments, horizontal, 7, out);
      std::vector<Drawn> drawn;
      for (const DrawCommand& command : out) {
        const Line& line = std::get<Line>(command);
        // The coordinate across the side stays at the given 7 on both ends; the one along it goes
        // into Drawn.
        EXPECT_EQ(horizontal ? line.y1 : line.x1, 7);
        EXPECT_EQ(horizontal ? line.y2 : line.x2, 7);
        drawn.push_back(Drawn{horizontal ? line.x1 : line.y1, horizontal ? line.x2 : line.y2,
                              std::string(line.color.view())});
      }
      // Width and dash are not part of Drawn, so the thick stroke shows just as a break at 10.
      EXPECT_EQ(drawn, c.drawn);
    }
  }
}

}  // namespace
}  // namespace cmx::render
