// The advance of a long left-to-right text from glyph advances and pair kerning, shaping only what must be.
#include "render/pair_advance.h"

#include <hb-ot.h>
#include "absl/strings/string_view.h"
#include <hb.h>

#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace cmx::render {

namespace {

constexpr uint8_t kKnown = 1;
// Not a mark, control or other character that joins or hides beside its
// neighbours; below kPlainLimit only.
constexpr uint8_t kPlainCategory = 2;
// Also has a glyph of its own that no substitution reads or changes.
constexpr uint8_t kUntouched = 4;
constexpr uint32_t kPlainLimit = 0x2C00;
constexpr uint32_t kLowKern = 0x100;
constexpr int32_t kUnknownKern = INT32_MIN;
constexpr size_t kMaxCachedPieceBytes = 64;
// About 4 MB each.
constexpr size_t kMaxPieceCacheBytes = size_t{1} << 20;
constexpr size_t kMaxCachedPieces = size_t{1} << 16;
constexpr size_t kMaxHighKerns = size_t{1} << 18;
// A small shaping costs about as much as shaping this many bytes more of a
// long run; a measure needing more shapings than the whole text's bytes
// over this gives up.
constexpr size_t kBytesPerShaping = 256;
constexpr size_t kFreeShapings = 32;

bool plain_category(uint32_t codepoint) {
  // Hangul fillers are letters the shaper hides.
  if (codepoint >= kPlainLimit || codepoint == 0x115F || codepoint == 0x1160) return false;
  switch (hb_unicode_general_category(hb_unicode_funcs_get_default(), codepoint)) {
    case HB_UNICODE_GENERAL_CATEGORY_LOWERCASE_LETTER:
    case HB_UNICODE_GENERAL_CATEGORY_MODIFIER_LETTER:
    case HB_UNICODE_GENERAL_CATEGORY_OTHER_LETTER:
    case HB_UNICODE_GENERAL_CATEGORY_TITLECASE_LETTER:
    case HB_UNICODE_GENERAL_CATEGORY_UPPERCASE_LETTER:
    case HB_UNICODE_GENERAL_CATEGORY_DECIMAL_NUMBER:
    case HB_UNICODE_GENERAL_CATEGORY_LETTER_NUMBER:
    case HB_UNICODE_GENERAL_CATEGORY_OTHER_NUMBER:
    case HB_UNICODE_GENERAL_CATEGORY_CONNECT_PUNCTUATION:
    case HB_UNICODE_GENERAL_CATEGORY_DASH_PUNCTUATION:
    case HB_UNICODE_GENERAL_CATEGORY_CLOSE_PUNCTUATION:
    case HB_UNICODE_GENERAL_CATEGORY_FINAL_PUNCTUATION:
    case HB_UNICODE_GENERAL_CATEGORY_INITIAL_PUNCTUATION:
    case HB_UNICODE_GENERAL_CATEGORY_OTHER_PUNCTUATION:
    case HB_UNICODE_GENERAL_CATEGORY_OPEN_PUNCTUATION:
    case HB_UNICODE_GENERAL_CATEGORY_CURRENCY_SYMBOL:
    case HB_UNICODE_GENERAL_CATEGORY_MODIFIER_SYMBOL:
    case HB_UNICODE_GENERAL_CATEGORY_MATH_SYMBOL:
    case HB_UNICODE_GENERAL_CATEGORY_OTHER_SYMBOL:
    case HB_UNICODE_GENERAL_CATEGORY_SPACE_SEPARATOR: return true;
    default: return false;
  }
}

hb_segment_properties_t segment_of(const RunProperties& props) {
  hb_segment_properties_t out = HB_SEGMENT_PROPERTIES_DEFAULT;
  out.script = static_cast<hb_script_t>(props.script);
  out.direction = static_cast<hb_direction_t>(props.direction);
  out.language = static_cast<hb_language_t>(props.language);
  return out;
}

struct BufferFree {
  void operator()(hb_buffer_t* buffer) const { hb_buffer_destroy(buffer); }
};
using Buffer = std::unique_ptr<hb_buffer_t, BufferFree>;

// Sums the advances of a filled buffer after shaping it as `props`. A
// buffer the shaper could not grow would give a wrong sum, not a short one.
int64_t buffer_advance(const Buffer& buffer, const RunProperties& props) {
  const hb_segment_properties_t segment = segment_of(props);
  hb_buffer_set_segment_properties(buffer.get(), &segment);
  hb_shape(embedded_hb_font(), buffer.get(), nullptr, 0);
  if (!hb_buffer_allocation_successful(buffer.get())) throw std::bad_alloc();
  unsigned count = 0;
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer.get(), &count);
  int64_t sum = 0;
  for (unsigned i = 0; i < count; ++i) sum += pos[i].x_advance;
  return sum;
}

}  // namespace

bool PairAdvance::usable(const RunProperties& props) {
  if (props.direction != HB_DIRECTION_LTR) return false;
  switch (static_cast<hb_script_t>(props.script)) {
    case HB_SCRIPT_LATIN:
    case HB_SCRIPT_CYRILLIC:
    case HB_SCRIPT_GREEK:
    case HB_SCRIPT_COMMON:
    case HB_SCRIPT_INHERITED:
    case HB_SCRIPT_UNKNOWN:
    case HB_SCRIPT_INVALID: return true;
    default: return false;
  }
}

PairAdvance::PairAdvance(const RunProperties& props)
    : props_(props), low_chars_(kPlainLimit), low_kerns_(size_t{kLowKern} * kLowKern, kUnknownKern) {
  hb_font_t* font = embedded_hb_font();
  hb_face_t* face = hb_font_get_face(font);
  const unsigned glyph_count = hb_face_get_glyph_count(face);
  touched_.assign(glyph_count, false);
  const hb_segment_properties_t segment = segment_of(props);
  hb_shape_plan_t* plan = hb_shape_plan_create_cached(face, &segment, nullptr, 0, nullptr);
  hb_set_t* lookups = hb_set_create();
  hb_set_t* glyphs = hb_set_create();
  // Every glyph a substitution may read, as context or input, is shaped
  // with its neighbours; so is every glyph a contextual positioning reads
  // beyond a pair.
  hb_ot_shape_plan_collect_lookups(plan, HB_OT_TAG_GSUB, lookups);
  for (hb_codepoint_t i = HB_SET_VALUE_INVALID; hb_set_next(lookups, &i);) {
    hb_ot_layout_lookup_collect_glyphs(face, HB_OT_TAG_GSUB, i, glyphs, glyphs, glyphs, nullptr);
  }
  hb_set_clear(lookups);
  hb_ot_shape_plan_collect_lookups(plan, HB_OT_TAG_GPOS, lookups);
  for (hb_codepoint_t i = HB_SET_VALUE_INVALID; hb_set_next(lookups, &i);) {
    hb_ot_layout_lookup_collect_glyphs(face, HB_OT_TAG_GPOS, i, glyphs, nullptr, glyphs, nullptr);
  }
  const bool complete = hb_set_allocation_successful(lookups) && hb_set_allocation_successful(glyphs);
  for (hb_codepoint_t g = HB_SET_VALUE_INVALID; hb_set_next(glyphs, &g);) {
    if (g < glyph_count) touched_[g] = true;
  }
  for (unsigned g = 0; g < glyph_count; ++g) {
    if (!complete || hb_ot_layout_get_glyph_class(face, g) == HB_OT_LAYOUT_GLYPH_CLASS_MARK) touched_[g] = true;
  }
  hb_set_destroy(glyphs);
  hb_set_destroy(lookups);
  hb_shape_plan_destroy(plan);
}

PairAdvance::Char PairAdvance::classify(uint32_t codepoint) const {
  Char out;
  out.kind = kKnown;
  if (!plain_category(codepoint)) return out;
  out.kind |= kPlainCategory;
  hb_font_t* font = embedded_hb_font();
  hb_codepoint_t glyph = 0;
  if (hb_font_get_nominal_glyph(font, codepoint, &glyph) && glyph != 0 && glyph < touched_.size() &&
      !touched_[glyph]) {
    out.kind |= kUntouched;
    out.advance = hb_font_get_glyph_h_advance(font, glyph);
  }
  return out;
}

const PairAdvance::Char& PairAdvance::char_of(uint32_t codepoint) {
  static const Char kOther{0, kKnown};
  if (codepoint >= kPlainLimit) return kOther;
  Char& c = low_chars_[codepoint];
  if (c.kind == 0) c = classify(codepoint);
  return c;
}

int64_t PairAdvance::kern(uint32_t first, uint32_t second) {
  const bool low = first < kLowKern && second < kLowKern;
  const uint64_t key = (uint64_t{first} << 32) | second;
  if (low) {
    if (const int32_t k = low_kerns_[first * kLowKern + second]; k != kUnknownKern) return k;
  } else if (auto it = high_kerns_.find(key); it != high_kerns_.end()) {
    return it->second;
  }
  ++shapings_;
  Buffer buffer(hb_buffer_create());
  const hb_codepoint_t pair[2] = {first, second};
  hb_buffer_add_codepoints(buffer.get(), pair, 2, 0, 2);
  const int64_t k = buffer_advance(buffer, props_) - char_of(first).advance - char_of(second).advance;
  const int32_t stored = static_cast<int32_t>(k);
  if (low) {
    low_kerns_[first * kLowKern + second] = stored;
  } else {
    if (high_kerns_.size() >= kMaxHighKerns) high_kerns_.clear();
    high_kerns_.emplace(key, stored);
  }
  return k;
}

int64_t PairAdvance::shaped_units(std::string_view text) {
  ++shapings_;
  Buffer buffer(hb_buffer_create());
  hb_buffer_add_utf8(buffer.get(), text.data(), static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
  return buffer_advance(buffer, props_);
}

int64_t PairAdvance::piece_units(std::string_view piece) {
  if (piece.size() > kMaxCachedPieceBytes) return shaped_units(piece);
  if (auto it = pieces_.find(absl::string_view(piece.data(), piece.size())); it != pieces_.end()) return it->second;
  const int64_t units = shaped_units(piece);
  if (piece_bytes_ + piece.size() > kMaxPieceCacheBytes || pieces_.size() >= kMaxCachedPieces) {
    pieces_.clear();
    piece_bytes_ = 0;
  }
  piece_bytes_ += piece.size();
  pieces_.emplace(std::string(piece), units);
  return units;
}

std::optional<PairAdvance::Measure> PairAdvance::measure(std::string_view text, bool settled, bool bounded) {
  Buffer buffer(hb_buffer_create());
  hb_buffer_add_utf8(buffer.get(), text.data(), static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
  if (!hb_buffer_allocation_successful(buffer.get())) return std::nullopt;
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer.get(), &count);
  // A plain character keeps its glyph and its own cluster: nothing after it
  // joins it.
  std::vector<Char> chars(count);
  for (unsigned k = 0; k < count; ++k) chars[k] = char_of(info[k].codepoint);
  std::vector<bool> plain(count);
  for (unsigned k = 0; k < count; ++k) {
    plain[k] = (chars[k].kind & kUntouched) && (k + 1 == count || (chars[k + 1].kind & kPlainCategory));
  }
  auto end_of = [&](unsigned k) -> size_t { return k + 1 < count ? info[k + 1].cluster : text.size(); };
  Measure out;
  out.cuts.push_back(Cut{0, 0});
  if (settled) out.settled.assign(text.size() + 1, kUnsettled);
  size_t next_cut = kCutStrideBytes;
  int64_t units = 0;
  const size_t shapings_before = shapings_;
  const size_t max_shapings = bounded ? kFreeShapings + text.size() / kBytesPerShaping : SIZE_MAX;
  // The advance before a plain character is settled: its predecessor's pair
  // kerning with it is counted. The pieces between plain characters are
  // shaped with the plain neighbour on either side, whose own advances
  // are taken off again.
  unsigned k = 0;
  while (k < count) {
    if (shapings_ - shapings_before > max_shapings) return std::nullopt;
    if (plain[k]) {
      const size_t at = info[k].cluster;
      if (at >= next_cut) {
        out.cuts.push_back(Cut{at, units});
        next_cut = at + kCutStrideBytes;
      }
      if (settled) out.settled[at] = units;
      units += chars[k].advance;
      if (k + 1 < count && plain[k + 1]) units += kern(info[k].codepoint, info[k + 1].codepoint);
      ++k;
      continue;
    }
    unsigned e = k + 1;
    while (e < count && !plain[e]) ++e;
    const bool before = k > 0;
    const bool after = e < count;
    const size_t from = before ? info[k - 1].cluster : 0;
    const size_t to = after ? end_of(e) : text.size();
    units += piece_units(text.substr(from, to - from));
    if (before) units -= chars[k - 1].advance;
    if (after) units -= chars[e].advance;
    k = e;
  }
  out.advance = units;
  if (settled) out.settled[text.size()] = units;
  return out;
}

void with_pair_advance(const RunProperties& props, const std::function<void(PairAdvance&)>& use) {
  static std::mutex lock;
  static std::map<RunProperties, std::unique_ptr<PairAdvance>> shared;
  std::lock_guard<std::mutex> hold(lock);
  std::unique_ptr<PairAdvance>& pair = shared[props];
  if (!pair) pair = std::make_unique<PairAdvance>(props);
  use(*pair);
}

}  // namespace cmx::render
