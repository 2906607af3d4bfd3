// Paints one text command with the embedded face: shaping, alignment, the
// fit test against its clip, glyph outlines with synthetic bold and italic,
// background and decorations.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chart_layout/display_list.h"
#include "render/embedded_font.h"
#include "render/pair_advance.h"
#include "render/raster.h"

namespace cmx::render {

class GlyphCache;

// The colours are already parsed and premultiplied.
void paint_text(Rasterizer& ras, Image& image, GlyphCache& glyphs, const Text& text, agg::rgba8 color,
                std::optional<agg::rgba8> background);

// Outlines of the glyphs one painting has drawn, kept for its later texts.
class GlyphCache {
 public:
  struct Bounds {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // font units
  };
  // The glyph's outline in font units, or null when it has none; `bounds`
  // receives its extent when given.
  const agg::path_storage* outline(uint32_t glyph, Bounds* bounds = nullptr);

  // The shaped run of `text`: cells sharing one long text shape it once per
  // painting. Runs are kept up to a glyph budget, then dropped together.
  struct Run {
    std::vector<ShapedGlyph> glyphs;
    int64_t advance_units = 0;
  };
  const Run& shaped(std::string_view text);

  // The whole advance of a long left-to-right text and the places its
  // shaping may start afresh, measured once per painting; null when it must
  // be shaped whole.
  const PairAdvance::Measure* measured(std::string_view text);

 private:
  struct Entry {
    bool drawable = false;
    Bounds bounds;
    agg::path_storage path;
  };
  std::map<uint32_t, Entry> entries_;
  std::map<std::string, Run, std::less<>> runs_;
  size_t run_glyphs_ = 0;
  std::map<std::string, PairAdvance::Measure, std::less<>> measures_;
  size_t measured_bytes_ = 0;
};

}  // namespace cmx::render
