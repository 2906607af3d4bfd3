// The embedded font face: its metrics, HarfBuzz font and shaping, glyph outlines and advances.
#include "render/embedded_font.h"

#include <hb-ot.h>
#include <hb.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace cmx::render {

namespace {

struct Face {
  hb_font_t* font = nullptr;
  FaceMetrics metrics;
};

[[noreturn]] void invalid_font() {
  std::fputs("embedded carlito is a valid font\n", stderr);
  std::abort();
}

std::optional<LineMetric> line_metric(hb_font_t* font, hb_ot_metrics_tag_t position, hb_ot_metrics_tag_t size) {
  hb_position_t p = 0;
  hb_position_t t = 0;
  if (!hb_ot_metrics_get_position(font, position, &p) || !hb_ot_metrics_get_position(font, size, &t)) {
    return std::nullopt;
  }
  return LineMetric{p, t};
}

// Built under the one-time guard of a function-local static; never freed.
const Face& face() {
  static const Face built = [] {
    std::span<const unsigned char> data = embedded_font_data();
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(data.data()), static_cast<unsigned>(data.size()),
                                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_face_t* hb_face = hb_face_create(blob, 0);
    hb_blob_destroy(blob);
    if (hb_face_get_glyph_count(hb_face) == 0) invalid_font();
    Face out;
    out.font = hb_font_create(hb_face);
    hb_face_destroy(hb_face);
    const int upem = static_cast<int>(hb_face_get_upem(hb_font_get_face(out.font)));
    // Positions in font units: shaping and outlines need no scaling back.
    hb_font_set_scale(out.font, upem, upem);
    hb_font_make_immutable(out.font);
    out.metrics.units_per_em = upem;
    hb_position_t ascender = 0;
    hb_position_t descender = 0;
    if (!hb_ot_metrics_get_position(out.font, HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER, &ascender) ||
        !hb_ot_metrics_get_position(out.font, HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER, &descender)) {
      invalid_font();
    }
    out.metrics.ascender = ascender;
    out.metrics.descender = descender;
    out.metrics.underline = line_metric(out.font, HB_OT_METRICS_TAG_UNDERLINE_OFFSET, HB_OT_METRICS_TAG_UNDERLINE_SIZE);
    out.metrics.strike = line_metric(out.font, HB_OT_METRICS_TAG_STRIKEOUT_OFFSET, HB_OT_METRICS_TAG_STRIKEOUT_SIZE);
    return out;
  }();
  return built;
}

GlyphOutlineSink& sink_of(void* data) { return *static_cast<GlyphOutlineSink*>(data); }

hb_draw_funcs_t* make_draw_funcs() {
  hb_draw_funcs_t* funcs = hb_draw_funcs_create();
  hb_draw_funcs_set_move_to_func(
      funcs, [](hb_draw_funcs_t*, void* d, hb_draw_state_t*, float x, float y, void*) { sink_of(d).move_to(x, y); },
      nullptr, nullptr);
  hb_draw_funcs_set_line_to_func(
      funcs, [](hb_draw_funcs_t*, void* d, hb_draw_state_t*, float x, float y, void*) { sink_of(d).line_to(x, y); },
      nullptr, nullptr);
  hb_draw_funcs_set_quadratic_to_func(
      funcs,
      [](hb_draw_funcs_t*, void* d, hb_draw_state_t*, float cx, float cy, float x, float y, void*) {
        sink_of(d).quad_to(cx, cy, x, y);
      },
      nullptr, nullptr);
  hb_draw_funcs_set_cubic_to_func(
      funcs,
      [](hb_draw_funcs_t*, void* d, hb_draw_state_t*, float c1x, float c1y, float c2x, float c2y, float x, float y,
         void*) { sink_of(d).cubic_to(c1x, c1y, c2x, c2y, x, y); },
      nullptr, nullptr);
  hb_draw_funcs_set_close_path_func(
      funcs, [](hb_draw_funcs_t*, void* d, hb_draw_state_t*, void*) { sink_of(d).close(); }, nullptr, nullptr);
  hb_draw_funcs_make_immutable(funcs);
  return funcs;
}

// Number texts are measured often (every numeric cell is fitted to its
// column): their characters take their nominal advances, which shaping keeps
// as long as no pair of them kerns. Checked once against the shaper.
constexpr std::string_view kNumberCharacters = "0123456789.,-+E% #";

struct NumberAdvances {
  bool usable = false;
  std::array<int32_t, 128> advance{};
};

int64_t shaped_advance(std::string_view text);

const NumberAdvances& number_advances() {
  static const NumberAdvances built = [] {
    NumberAdvances out;
    for (char c : kNumberCharacters) {
      out.advance[static_cast<unsigned char>(c)] = static_cast<int32_t>(shaped_advance(std::string_view(&c, 1)));
    }
    out.usable = true;
    for (char a : kNumberCharacters) {
      for (char b : kNumberCharacters) {
        const char pair[2] = {a, b};
        const int64_t nominal = int64_t{out.advance[static_cast<unsigned char>(a)]} +
                                out.advance[static_cast<unsigned char>(b)];
        if (shaped_advance(std::string_view(pair, 2)) != nominal) out.usable = false;
      }
    }
    return out;
  }();
  return built;
}

std::optional<int64_t> nominal_advance(std::string_view text) {
  const NumberAdvances& table = number_advances();
  if (!table.usable) return std::nullopt;
  int64_t sum = 0;
  for (char c : text) {
    if (kNumberCharacters.find(c) == std::string_view::npos) return std::nullopt;
    sum += table.advance[static_cast<unsigned char>(c)];
  }
  return sum;
}

// Shapes `text` into `buffer`, cleared first.
void shape_into(hb_buffer_t* buffer, std::string_view text) {
  hb_buffer_clear_contents(buffer);
  hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
  hb_buffer_guess_segment_properties(buffer);
  hb_shape(face().font, buffer, nullptr, 0);
}

int64_t shaped_advance(std::string_view text) {
  // Chart layouts measure many short texts: one buffer per thread serves
  // them all.
  thread_local const std::unique_ptr<hb_buffer_t, void (*)(hb_buffer_t*)> buffer(hb_buffer_create(),
                                                                                  &hb_buffer_destroy);
  shape_into(buffer.get(), text);
  unsigned count = 0;
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer.get(), &count);
  int64_t sum = 0;
  for (unsigned i = 0; i < count; ++i) sum += pos[i].x_advance;
  return sum;
}

ShapedGlyph glyph_of(const hb_glyph_info_t& info, const hb_glyph_position_t& pos) {
  return ShapedGlyph{info.codepoint, pos.x_advance, pos.x_offset, pos.y_offset, info.cluster,
                     (hb_glyph_info_get_glyph_flags(&info) & HB_GLYPH_FLAG_UNSAFE_TO_BREAK) != 0};
}

// Whether a chunk may end before glyph `i`: its cluster starts there and
// shaping either side alone gives the same glyphs.
bool cut_before(const hb_glyph_info_t* info, unsigned i) {
  return i > 0 && info[i].cluster != info[i - 1].cluster &&
         !(hb_glyph_info_get_glyph_flags(&info[i]) & HB_GLYPH_FLAG_UNSAFE_TO_BREAK);
}

bool script_told(hb_script_t script) {
  return script != HB_SCRIPT_COMMON && script != HB_SCRIPT_INHERITED && script != HB_SCRIPT_UNKNOWN &&
         script != HB_SCRIPT_INVALID;
}

// Glyphs this close to a chunk's open end may still change with what lies
// beyond it.
constexpr size_t kSettled = 32;
// Enough to tell the script of almost every text without reading it all.
constexpr size_t kGuessBytes = 256;

}  // namespace

const FaceMetrics& embedded_face_metrics() { return face().metrics; }

hb_font_t* embedded_hb_font() { return face().font; }

double px_per_font_unit(float size_pt) {
  // The painter's scale, in the same 32-bit steps.
  const float size_px = size_pt * 1.3333334f;
  return static_cast<double>(size_px / static_cast<float>(face().metrics.units_per_em));
}

std::optional<int64_t> nominal_advance_units(std::string_view text) { return nominal_advance(text); }

double text_width_px(std::string_view text, float size_pt) {
  const std::optional<int64_t> nominal = nominal_advance(text);
  const int64_t units = nominal ? *nominal : shaped_advance(text);
  return px_per_font_unit(size_pt) * static_cast<double>(units);
}

std::vector<ShapedGlyph> shape_text(std::string_view text) {
  hb_buffer_t* buffer = hb_buffer_create();
  shape_into(buffer, text);
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
  std::vector<ShapedGlyph> out(count);
  for (unsigned i = 0; i < count; ++i) out[i] = glyph_of(info[i], pos[i]);
  hb_buffer_destroy(buffer);
  return out;
}

bool ChunkShaper::guess() {
  if (guessed_) return usable_;
  guessed_ = true;
  // What shaping the whole text would guess: the script of its first
  // character that has one, wherever that is.
  size_t probe = std::min(text_.size(), kGuessBytes);
  hb_segment_properties_t props;
  for (;;) {
    hb_buffer_t* buffer = hb_buffer_create();
    hb_buffer_add_utf8(buffer, text_.data(), static_cast<int>(text_.size()), 0, static_cast<int>(probe));
    hb_buffer_guess_segment_properties(buffer);
    hb_buffer_get_segment_properties(buffer, &props);
    hb_buffer_destroy(buffer);
    if (script_told(props.script) || probe == text_.size()) break;
    probe = text_.size();
  }
  props_ = RunProperties{static_cast<int>(props.script), static_cast<int>(props.direction), props.language};
  // Chunks of a right-to-left run would have to be put together in reverse.
  usable_ = props.direction == HB_DIRECTION_LTR;
  return usable_;
}

const RunProperties* ChunkShaper::properties() { return guess() ? &props_ : nullptr; }

// The shaped bytes [from, to) of the text, with the rest as context.
void* ChunkShaper::chunk(size_t from, size_t to) const {
  hb_buffer_t* buffer = hb_buffer_create();
  hb_buffer_add_utf8(buffer, text_.data(), static_cast<int>(text_.size()), static_cast<unsigned>(from),
                     static_cast<int>(to - from));
  hb_segment_properties_t props = HB_SEGMENT_PROPERTIES_DEFAULT;
  props.script = static_cast<hb_script_t>(props_.script);
  props.direction = static_cast<hb_direction_t>(props_.direction);
  props.language = static_cast<hb_language_t>(props_.language);
  hb_buffer_set_segment_properties(buffer, &props);
  hb_shape(face().font, buffer, nullptr, 0);
  return buffer;
}

bool ChunkShaper::next(size_t bytes, std::vector<ShapedGlyph>& out) {
  if (done()) return true;
  if (!guess()) return false;
  const size_t to = end_ - pos_ <= bytes + kSettled ? end_ : pos_ + bytes + kSettled;
  hb_buffer_t* buffer = static_cast<hb_buffer_t*>(chunk(pos_, to));
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
  unsigned keep = count;
  if (to != end_) {
    // The last safe cut before the unsettled tail.
    keep = 0;
    for (unsigned i = count; i-- > 1;) {
      if (info[i].cluster > pos_ && info[i].cluster + kSettled <= to && cut_before(info, i)) {
        keep = i;
        break;
      }
    }
    if (keep == 0) {
      // No safe cut in so short a chunk: try a longer one.
      hb_buffer_destroy(buffer);
      return next(bytes * 2 + kSettled, out);
    }
  }
  for (unsigned i = 0; i < keep; ++i) out.push_back(glyph_of(info[i], pos[i]));
  pos_ = keep == count ? to : info[keep].cluster;
  hb_buffer_destroy(buffer);
  return true;
}

bool ChunkShaper::previous(size_t bytes, std::vector<ShapedGlyph>& out) {
  if (done()) return true;
  if (!guess()) return false;
  const size_t from = end_ - pos_ <= bytes + kSettled ? pos_ : end_ - bytes - kSettled;
  hb_buffer_t* buffer = static_cast<hb_buffer_t*>(chunk(from, end_));
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
  unsigned first = 0;
  if (from != pos_) {
    // The first safe cut after the unsettled head.
    first = count;
    for (unsigned i = 1; i < count; ++i) {
      if (info[i].cluster >= from + kSettled && info[i].cluster < end_ && cut_before(info, i)) {
        first = i;
        break;
      }
    }
    if (first == count) {
      hb_buffer_destroy(buffer);
      return previous(bytes * 2 + kSettled, out);
    }
  }
  std::vector<ShapedGlyph> glyphs;
  glyphs.reserve(count - first);
  for (unsigned i = first; i < count; ++i) glyphs.push_back(glyph_of(info[i], pos[i]));
  out.insert(out.begin(), glyphs.begin(), glyphs.end());
  end_ = first == 0 ? from : info[first].cluster;
  hb_buffer_destroy(buffer);
  return true;
}

void glyph_outline(uint32_t glyph, GlyphOutlineSink& sink) {
  static hb_draw_funcs_t* const funcs = make_draw_funcs();
#if HB_VERSION_ATLEAST(7, 0, 0)
  hb_font_draw_glyph(face().font, glyph, funcs, &sink);  // the same call, renamed in 7.0
#else
  hb_font_get_glyph_shape(face().font, glyph, funcs, &sink);
#endif
}

}  // namespace cmx::render
