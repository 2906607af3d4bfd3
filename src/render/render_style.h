// Cell styles resolved for drawing (borders, font, fill, number format,
// alignment), each resolved once per build, and the text a cell shows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/hash_tables.h"
#include "base/shared_string.h"
#include "model/workbook.h"

namespace cmx::render {

struct BorderStroke {
  SharedString color;
  std::optional<SharedString> style;
  float width = 1;
};

struct RenderFont {
  std::optional<double> size;
  std::optional<SharedString> family;
  std::optional<SharedString> color;
  bool bold = false, italic = false, underline = false, strike = false;
};

// A cell style resolved for drawing; shared by every cell that names it.
struct RenderStyle {
  bool borders = false;
  std::optional<BorderStroke> top, left, bottom, right;
  std::optional<RenderFont> font;
  SharedString number_format{"General"};
  std::optional<SharedString> fill;
  // A pattern fill: its type and colour, drawn over `fill`.
  std::optional<SharedString> pattern;
  SharedString pattern_color;
  bool wrap = false;  // wrap text or shrink to fit: no overflow
  bool wrap_text = false;  // lines break at the cell's width
  std::optional<model::VerticalAlignment> vertical;
  std::optional<model::HorizontalAlignment> horizontal;
};

// Resolves each style index once per build; no index (a stored cell written
// without one) is the first format where the workbook has one.
class RenderStyleCache {
 public:
  explicit RenderStyleCache(const model::StyleSheet& styles);
  std::shared_ptr<const RenderStyle> resolve(std::optional<uint32_t> style);

 private:
  const model::StyleSheet& styles_;
  std::shared_ptr<const RenderStyle> default_;
  cmx::FlatHashMap<uint32_t, std::shared_ptr<const RenderStyle>> cache_;
};

BorderStroke border_stroke(const model::BorderEdge& edge, const model::StyleSheet& styles);

struct CellText {
  SharedString text;
  SharedString color;
};

// The cell's formatted text and its colour (section colour, font colour,
// else `default_color`); none for an empty value or an empty text.
std::optional<CellText> cell_text_and_color(const RenderStyle& style, model::DateSystem system,
                                            const model::SheetCell& cell, const SharedString& default_color);

// The last column-style run of the sheet that holds `col`.
std::optional<uint32_t> column_style_at(const model::SheetModel& sheet, uint32_t col);

}  // namespace cmx::render
