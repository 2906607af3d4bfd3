// Painting one text command with the embedded face: shaping, alignment, fit, synthetic styles, decorations.
#include "render/text_paint.h"

#include <algorithm>
#include <cmath>

#include "agg_conv_curve.h"
#include "agg_bounding_rect.h"
#include "agg_conv_transform.h"
#include "agg_trans_affine.h"
#include "base/saturate.h"
#include "render/embedded_font.h"

namespace cmx::render {

namespace {

constexpr double kItalicSlant = 0.21;
constexpr double kBoldShiftPx = 0.35;
// How far, in ems, a glyph's ink may reach from its pen position.
constexpr double kInkReachEm = 4;
constexpr size_t kFirstPaintChunkBytes = 256;
constexpr size_t kMaxPaintChunkBytes = 65536;
// About 24 MB of shaped glyphs.
constexpr size_t kMaxCachedRunGlyphs = size_t{1} << 20;
// Shorter centred texts are shaped whole: that costs less than measuring.
constexpr size_t kMinMeasuredBytes = 1024;
constexpr size_t kMaxMeasuredBytes = size_t{16} << 20;

// Appends outline steps to a path; a move right after a move replaces it.
class PathSink final : public GlyphOutlineSink {
 public:
  explicit PathSink(agg::path_storage& path) : path_(path) {}
  void move_to(float x, float y) override {
    if (last_move_) {
      path_.modify_vertex(path_.total_vertices() - 1, x, y);
    } else {
      path_.move_to(x, y);
      ++steps_;
    }
    last_move_ = true;
  }
  void line_to(float x, float y) override { draw(), path_.line_to(x, y); }
  void quad_to(float cx, float cy, float x, float y) override { draw(), path_.curve3(cx, cy, x, y); }
  void cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) override {
    draw(), path_.curve4(c1x, c1y, c2x, c2y, x, y);
  }
  void close() override {
    if (steps_ == 0) return;
    path_.close_polygon();
    ++steps_;
    last_move_ = false;
  }
  size_t steps() const { return steps_; }

 private:
  void draw() {
    ++steps_;
    last_move_ = false;
  }
  agg::path_storage& path_;
  size_t steps_ = 0;
  bool last_move_ = false;
};

// Fills the rectangle when it is valid, placed by `place` (which also moves
// it into the target); an invalid one is skipped silently.
void fill_box(Rasterizer& ras, const Target& t, const agg::trans_affine& place, double left, double top, double right,
              double bottom, agg::rgba8 color) {
  if (!valid_box(left, top, right, bottom)) return;
  agg::path_storage p = rect_path(left, top, right, bottom);
  agg::trans_affine transform = place;
  agg::conv_transform<agg::path_storage> placed(p, transform);
  fill_source(ras, t, placed, color);
}

double line_thickness(double t, double s) {
  const double v = t * s;
  return std::isnan(v) ? 0.5 : std::max(v, 0.5);
}

// The glyphs of `text` from its start (or, with `from_end`, back from its
// end) until their advance passes `room_units`, or all of them; false when
// the text must be shaped whole.
bool shape_end(std::string_view text, bool from_end, double room_units, std::vector<ShapedGlyph>& out,
               int64_t& units) {
  ChunkShaper shaper(text);
  size_t bytes = kFirstPaintChunkBytes;
  while (!shaper.done()) {
    const size_t before = out.size();
    if (!(from_end ? shaper.previous(bytes, out) : shaper.next(bytes, out))) {
      out.clear();
      units = 0;
      return false;
    }
    const size_t added = out.size() - before;
    for (size_t i = 0; i < added; ++i) units += out[from_end ? i : before + i].x_advance;
    if (static_cast<double>(units) > room_units) break;
    bytes = std::min(bytes * 2, kMaxPaintChunkBytes);
  }
  return true;
}

}  // namespace

const agg::path_storage* GlyphCache::outline(uint32_t glyph, Bounds* bounds) {
  auto [it, inserted] = entries_.try_emplace(glyph);
  if (inserted) {
    PathSink sink(it->second.path);
    glyph_outline(glyph, sink);
    double x1, y1, x2, y2;
    const bool bounded =
        agg::bounding_rect_single(it->second.path, 0, &x1, &y1, &x2, &y2) && std::isfinite(x1) && std::isfinite(x2) &&
        std::isfinite(y1) && std::isfinite(y2);
    it->second.drawable = sink.steps() >= 2 && bounded;
    if (bounded) it->second.bounds = Bounds{x1, y1, x2, y2};
  }
  if (bounds) *bounds = it->second.bounds;
  return it->second.drawable ? &it->second.path : nullptr;
}

const GlyphCache::Run& GlyphCache::shaped(std::string_view text) {
  if (auto it = runs_.find(text); it != runs_.end()) return it->second;
  Run run;
  run.glyphs = shape_text(text);
  for (const ShapedGlyph& g : run.glyphs) run.advance_units += g.x_advance;
  if (run_glyphs_ + run.glyphs.size() > kMaxCachedRunGlyphs) {
    runs_.clear();
    run_glyphs_ = 0;
  }
  run_glyphs_ += run.glyphs.size();
  return runs_.emplace(std::string(text), std::move(run)).first->second;
}

const PairAdvance::Measure* GlyphCache::measured(std::string_view text) {
  if (auto it = measures_.find(text); it != measures_.end()) return &it->second;
  ChunkShaper shaper(text);
  const RunProperties* props = shaper.properties();
  if (!props || !PairAdvance::usable(*props)) return nullptr;
  std::optional<PairAdvance::Measure> measure;
  with_pair_advance(*props, [&](PairAdvance& pair) { measure = pair.measure(text); });
  if (!measure) return nullptr;
  if (measured_bytes_ + text.size() > kMaxMeasuredBytes) {
    measures_.clear();
    measured_bytes_ = 0;
  }
  measured_bytes_ += text.size();
  return &measures_.emplace(std::string(text), std::move(*measure)).first->second;
}

void paint_text(Rasterizer& ras, Image& image, GlyphCache& glyphs, const Text& text, agg::rgba8 color,
                std::optional<agg::rgba8> background) {
  const Rect& clip = text.clip;
  if (!(clip.width > 0) || !(clip.height > 0)) return;
  const FaceMetrics& face = embedded_face_metrics();
  const float size_px = text.size * kPxPerPt;
  const double s = static_cast<double>(size_px / static_cast<float>(face.units_per_em));
  const double x = text.x;
  const double y = text.y;
  const double reach_px = kInkReachEm * size_px;
  // An upright text aligned to one side shows only the glyphs from that
  // side to the clip's far edge, with room for a glyph reaching over it; the
  // rest is shaped only when the text turns out to fit. A background or a
  // dashed underline starts at the whole text's left edge, so a
  // right-aligned one is shaped whole.
  std::vector<ShapedGlyph> end_glyphs;
  int64_t end_units = 0;
  int64_t first_before_units = 0;  // the advance before the first glyph of `end_glyphs`
  bool started = false;
  if (text.angle == 0 && text.align == TextAlign::Left) {
    const double reach = std::ceil(double{clip.x} + clip.width) + 2 + reach_px - x;
    started = shape_end(text.text.view(), false, reach / s, end_glyphs, end_units);
  } else if (text.angle == 0 && text.align == TextAlign::Right && !text.background && !text.dashed_underline) {
    const double reach = x - (std::floor(double{clip.x}) - 2 - reach_px);
    started = shape_end(text.text.view(), true, reach / s, end_glyphs, end_units);
  } else if (text.angle == 0 && text.align == TextAlign::Center && text.text.size() >= kMinMeasuredBytes) {
    // A centred text is placed by its whole advance; only the glyphs between
    // the cuts around the clip's shown part are shaped.
    if (const PairAdvance::Measure* measure = glyphs.measured(text.text.view())) {
      const double shown_from = std::max(std::floor(double{clip.x}), 0.0) - 2 - reach_px - kBoldShiftPx;
      const double shown_to = std::min(std::ceil(double{clip.x} + clip.width), static_cast<double>(image.width)) +
                              2 + reach_px;
      const double half = 0.5 * static_cast<double>(measure->advance);
      const double em = face.units_per_em;
      const double from_units = half + (shown_from - x) / s - em;
      const double to_units = half + (shown_to - x) / s + em;
      const auto& cuts = measure->cuts;
      // The last cut at or before the shown part, and the first after it.
      auto below = [](double u, const PairAdvance::Cut& c) { return u < static_cast<double>(c.units); };
      auto above = [](const PairAdvance::Cut& c, double u) { return static_cast<double>(c.units) < u; };
      auto first = std::upper_bound(cuts.begin(), cuts.end(), from_units, below);
      if (first != cuts.begin()) --first;
      auto last = std::lower_bound(cuts.begin(), cuts.end(), to_units, above);
      const size_t from = first->offset;
      const size_t to = last == cuts.end() ? text.text.view().size() : std::max(last->offset, from);
      ChunkShaper window(text.text.view(), from, to);
      if (from >= to || window.next(to - from, end_glyphs)) {
        started = true;
        end_units = measure->advance;
        first_before_units = first->units;
      } else {
        end_glyphs.clear();
      }
    }
  }
  const GlyphCache::Run* shaped = started ? nullptr : &glyphs.shaped(text.text.view());
  const std::vector<ShapedGlyph>& run = started ? end_glyphs : shaped->glyphs;
  const int64_t advance_units = started ? end_units : shaped->advance_units;
  const double w = s * static_cast<double>(advance_units);
  // Pens are placed from the aligned point by whole font units, so that the
  // glyphs shaped from one end land where the whole run puts them.
  auto pen_of = [&](int64_t before_units) {
    switch (text.align) {
      case TextAlign::Left: return x + s * static_cast<double>(before_units);
      case TextAlign::Right: return x - s * static_cast<double>(advance_units - before_units);
      case TextAlign::Center: break;
    }
    return x + 0.5 * s * static_cast<double>(2 * before_units - advance_units);
  };
  const double x0 = pen_of(0);
  const double x1 = pen_of(advance_units);
  const double box_top = y - face.ascender * s;
  const double box_bottom = y - face.descender * s;

  Target target = whole_image(image);
  // A turned text is always clipped: its box is not the clip's shape.
  const bool fits = text.angle == 0 && x0 >= clip.x && x1 <= double{clip.x} + clip.width && box_top >= clip.y &&
                    box_bottom <= double{clip.y} + clip.height;
  if (!fits) {
    // The clip's pixel bounds, rounded outwards, and only where they meet
    // the image: a tall merged cell costs no more than what is shown.
    const double lx = std::floor(double{clip.x});
    const double ly = std::floor(double{clip.y});
    const double rx = std::ceil(double{clip.x} + clip.width);
    const double by = std::ceil(double{clip.y} + clip.height);
    const int left = saturate_cast<int>(std::max(lx, 0.0));
    const int top = saturate_cast<int>(std::max(ly, 0.0));
    const int right = saturate_cast<int>(std::min(rx, static_cast<double>(image.width)));
    const int bottom = saturate_cast<int>(std::min(by, static_cast<double>(image.height)));
    if (!(left < right) || !(top < bottom)) return;
    target = Target{&image, left, top, right - left, bottom - top, nullptr};
  }

  // Laid out upright, then turned about the anchor and moved into the target.
  agg::trans_affine place;
  if (text.angle != 0) {
    place = agg::trans_affine_translation(-x, -y);
    place *= agg::trans_affine_rotation(-static_cast<double>(text.angle) * agg::pi / 180);
    place *= agg::trans_affine_translation(x, y);
  }
  place *= agg::trans_affine_translation(-target.x, -target.y);

  if (background) fill_box(ras, target, place, x0 - 2, box_top - 1, x1 + 2, box_bottom + 1, *background);

  const double k = text.italic ? kItalicSlant * s : 0;
  // An upright glyph wholly beside the target leaves no pixel in it (the
  // clipped outline cancels out), so only the shown part of a long text is
  // rasterized. The margin covers rounding.
  const bool upright = text.angle == 0;
  const double shown_left = static_cast<double>(target.x) - 2;
  const double shown_right = static_cast<double>(target.x) + target.width + 2;
  const double bold_px = text.bold ? kBoldShiftPx : 0;
  int64_t before_units = first_before_units;
  for (const ShapedGlyph& g : run) {
    const double pen = pen_of(before_units);
    before_units += g.x_advance;
    // Far beside the target: not even looked up.
    if (upright && (pen + reach_px + bold_px < shown_left || pen - reach_px > shown_right)) continue;
    GlyphCache::Bounds b;
    const agg::path_storage* outline = glyphs.outline(g.glyph, &b);
    if (!outline) continue;
    const double tx = pen + g.x_offset * s;
    const double ty = y - g.y_offset * s;
    if (upright) {
      const double slant_low = std::min(k * b.y1, k * b.y2);
      const double slant_high = std::max(k * b.y1, k * b.y2);
      const double glyph_left = tx + s * b.x1 + slant_low;
      const double glyph_right = tx + s * b.x2 + slant_high + bold_px;
      if (glyph_right < shown_left || glyph_left > shown_right) continue;
    }
    agg::path_storage& path = const_cast<agg::path_storage&>(*outline);
    agg::trans_affine mtx(s, 0, k, -s, tx, ty);
    mtx *= place;
    agg::conv_transform<agg::path_storage> placed(path, mtx);
    agg::conv_curve<agg::conv_transform<agg::path_storage>> curve(placed);
    fill_source(ras, target, curve, color);
    if (text.bold) {
      mtx = agg::trans_affine(s, 0, k, -s, tx + kBoldShiftPx, ty);
      mtx *= place;
      fill_source(ras, target, curve, color);
    }
  }
  if (!(w > 0)) return;

  const double upem = face.units_per_em;
  const LineMetric underline = face.underline.value_or(
      LineMetric{static_cast<int32_t>(-0.1 * upem), static_cast<int32_t>(0.05 * upem)});
  const LineMetric strike = face.strike.value_or(
      LineMetric{static_cast<int32_t>(0.26 * upem), static_cast<int32_t>(0.05 * upem)});
  auto decoration = [&](const LineMetric& m) {
    const double t = line_thickness(m.thickness, s);
    const double top = y - m.position * s - t / 2;
    fill_box(ras, target, place, x0, top, x1, top + t, color);
  };
  if (text.underline) decoration(underline);
  if (text.strike) decoration(strike);
  if (text.dashed_underline) {
    const double t = line_thickness(underline.thickness, s);
    const double top = y - underline.position * s - t / 2;
    const double dash = std::max(2 * t, 3.0);
    const double gap = std::max(t, 2.0);
    for (double at = x0; at < x1; at += dash + gap) {
      if (upright && (at > shown_right || at + dash < shown_left)) continue;
      fill_box(ras, target, place, at, top, at + std::min(dash, x1 - at), top + t, color);
    }
  }
}

}  // namespace cmx::render
