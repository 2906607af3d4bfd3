// The one font face every rendered text is drawn with, compiled into the
// program: its bytes, its metrics, shaping a run and reading glyph outlines.
// Read text_paint.h next.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

struct hb_font_t;

namespace cmx::render {

// Font sizes are given in points; the canvas counts 96 pixels to the inch.
inline constexpr float kPxPerPt = 4.0f / 3.0f;

// The font file's bytes, as embedded at build time.
std::span<const unsigned char> embedded_font_data();

// In font units.
struct LineMetric {
  int32_t position = 0;
  int32_t thickness = 0;
};

struct FaceMetrics {
  int32_t units_per_em = 0;
  int32_t ascender = 0;
  int32_t descender = 0;  // negative: below the baseline
  std::optional<LineMetric> underline;
  std::optional<LineMetric> strike;
};

// Parsed once per process on first use, then shared read-only.
const FaceMetrics& embedded_face_metrics();

// The face as HarfBuzz holds it, scaled to font units; immutable.
hb_font_t* embedded_hb_font();

struct ShapedGlyph {
  uint32_t glyph = 0;
  int32_t x_advance = 0;  // font units
  int32_t x_offset = 0;
  int32_t y_offset = 0;
  uint32_t cluster = 0;  // byte offset in the shaped text of the character it starts from
  // A line cut where this glyph's cluster starts would change the glyphs
  // on either side.
  bool unsafe_to_break = false;
};

// Shapes `text` as one run with the shaper's default features; direction,
// script and language are guessed from the text.
std::vector<ShapedGlyph> shape_text(std::string_view text);

// What a whole text is shaped as, in HarfBuzz's values.
struct RunProperties {
  int script = 0;
  int direction = 0;
  const void* language = nullptr;
  auto operator<=>(const RunProperties&) const = default;
};

// Shapes a text a chunk at a time, from its start forwards or from its end
// backwards, each chunk with its neighbours as context and cut only where
// shaping the whole text would give the same glyphs, so that a caller
// needing only one end of a long text shapes no more of it.
class ChunkShaper {
 public:
  explicit ChunkShaper(std::string_view text) : text_(text), end_(text.size()) {}
  // Only the bytes [from, to) of `text`, the rest as context; `from` must be
  // a place where shaping the whole text may be cut.
  ChunkShaper(std::string_view text, size_t from, size_t to) : text_(text), pos_(from), end_(to) {}
  // The glyphs of the next chunk of about `bytes` bytes from the start,
  // appended to `out`; false when the text must be shaped whole instead
  // (it runs right to left).
  bool next(size_t bytes, std::vector<ShapedGlyph>& out);
  // The glyphs of the chunk of about `bytes` bytes before those already
  // given from the end, put in front of `out`; false as for `next`.
  bool previous(size_t bytes, std::vector<ShapedGlyph>& out);
  // Whether the chunks given, from either end, now meet.
  bool done() const { return pos_ >= end_; }
  // What the whole text is shaped as; null when it runs right to left.
  const RunProperties* properties();

 private:
  bool guess();
  // The shaped bytes [from, to): an hb_buffer_t the caller destroys.
  void* chunk(size_t from, size_t to) const;
  std::string_view text_;
  size_t pos_ = 0;
  size_t end_;
  bool guessed_ = false;
  bool usable_ = false;
  RunProperties props_;
};

// Receives a glyph outline in font units, y up.
class GlyphOutlineSink {
 public:
  virtual ~GlyphOutlineSink() = default;
  virtual void move_to(float x, float y) = 0;
  virtual void line_to(float x, float y) = 0;
  virtual void quad_to(float cx, float cy, float x, float y) = 0;
  virtual void cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) = 0;
  virtual void close() = 0;
};

void glyph_outline(uint32_t glyph, GlyphOutlineSink& sink);

// The advance width in pixels of `text` shaped as one run at `size_pt`
// points, as the painter lays it out.
double text_width_px(std::string_view text, float size_pt);

// Pixels per font unit at `size_pt` points, as text_width_px scales.
double px_per_font_unit(float size_pt);

// The advance of a number text from its characters' own advances, when
// shaping is known to keep them; text_width_px measures such texts so.
std::optional<int64_t> nominal_advance_units(std::string_view text);

}  // namespace cmx::render
