// Widths of the lines a paragraph may be wrapped into, from one measure or
// shaping of the paragraph rather than one shaping per candidate line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "render/embedded_font.h"
#include "render/pair_advance.h"

namespace cmx::render {

// The length of the UTF-8 sequence starting with `lead` (1 for a stray byte).
size_t utf8_sequence_length(unsigned char lead);

class LineMeasure {
 public:
  // `paragraph` must outlive the measure.
  LineMeasure(std::string_view paragraph, float size_pt);
  // Exactly text_width_px(paragraph.substr(from, to - from), size_pt). Where
  // the line alone would be shaped in the paragraph's script, the width is a
  // difference of two running sums: of the paragraph's glyph advances and
  // pair kerning (PairAdvance), with its two ends shaped alone, or else of
  // its shaping, where both ends are places it may be cut. Elsewhere the
  // line is shaped alone. The paragraph is shaped only as far as the lines
  // asked for reach.
  double operator()(size_t from, size_t to);

 private:
  bool shaped_past(size_t offset);
  // The running advance before the glyph that starts at `offset`, when the
  // shaping may be cut there.
  bool units_at_cut(size_t offset, int64_t& units);
  bool same_script(size_t from, size_t to) const;
  bool pair_units(size_t from, size_t to, int64_t& units);

  std::string_view text_;
  float size_pt_;
  double scale_;
  ChunkShaper shaper_;
  std::optional<PairAdvance::Measure> pairs_;
  RunProperties props_;
  bool chunks_ = true;
  size_t chunk_bytes_;
  std::vector<ShapedGlyph> glyphs_;
  std::vector<int64_t> before_;  // advance before each glyph, and after the last
  // By byte offset: the glyph whose cluster starts there, or kNone; lines
  // are measured a word at a time, so lookups must not search.
  std::vector<uint32_t> glyph_at_;
  // By byte offset: the script of the first character at or after it that
  // tells one, and where that character is; kNone for none.
  std::vector<uint32_t> told_script_;
  std::vector<uint32_t> told_at_;
  uint32_t paragraph_script_;
  static constexpr uint32_t kNone = UINT32_MAX;
};

}  // namespace cmx::render
