// LineMeasure: widths of a paragraph's candidate wrapped lines from one shaping of the paragraph.
#include "render/line_measure.h"

#include <hb.h>

#include <algorithm>

namespace cmx::render {

namespace {

constexpr size_t kFirstChunkBytes = 512;
constexpr size_t kMaxChunkBytes = 65536;
// How far a line's end may lie from the nearest settled place for the
// pieces between them to be shaped alone.
constexpr size_t kMaxEndPieceBytes = 64;


bool tells_script(hb_script_t script) {
  return script != HB_SCRIPT_COMMON && script != HB_SCRIPT_INHERITED && script != HB_SCRIPT_UNKNOWN;
}

}  // namespace

size_t utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

LineMeasure::LineMeasure(std::string_view paragraph, float size_pt)
    : text_(paragraph), size_pt_(size_pt), scale_(px_per_font_unit(size_pt)), shaper_(paragraph),
      chunk_bytes_(kFirstChunkBytes), glyph_at_(paragraph.size(), kNone), told_script_(paragraph.size() + 1, kNone),
      told_at_(paragraph.size() + 1, kNone) {
  before_.push_back(0);
  // A line shaped alone takes the script of its first character that has
  // one, as the paragraph does: where the two differ, so may the glyphs.
  hb_buffer_t* buffer = hb_buffer_create();
  hb_buffer_add_utf8(buffer, text_.data(), static_cast<int>(text_.size()), 0, static_cast<int>(text_.size()));
  hb_unicode_funcs_t* funcs = hb_buffer_get_unicode_funcs(buffer);
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
  uint32_t script = kNone;
  uint32_t at = kNone;
  size_t offset = text_.size();
  for (unsigned i = count; i-- > 0;) {
    const hb_script_t s = hb_unicode_script(funcs, info[i].codepoint);
    if (tells_script(s)) {
      script = static_cast<uint32_t>(s);
      at = info[i].cluster;
    }
    for (; offset > info[i].cluster; --offset) {
      told_script_[offset - 1] = script;
      told_at_[offset - 1] = at;
    }
  }
  hb_buffer_destroy(buffer);
  paragraph_script_ = told_script_[0];
  if (const RunProperties* props = shaper_.properties(); props && PairAdvance::usable(*props)) {
    props_ = *props;
    with_pair_advance(props_, [&](PairAdvance& pair) { pairs_ = pair.measure(text_, true); });
  }
}

// The line [from, to) alone is the piece up to the first settled place `a`
// in it (shaped with the character at `a`, whose own advance is taken off),
// the paragraph's run from `a` to the last settled place `b` before `to`,
// and the piece from `b` shaped alone.
bool LineMeasure::pair_units(size_t from, size_t to, int64_t& units) {
  if (!pairs_) return false;
  if (from == 0 && to == text_.size()) {
    units = pairs_->advance;
    return true;
  }
  const std::vector<int64_t>& settled = pairs_->settled;
  size_t a = from;
  while (a < to && a - from < kMaxEndPieceBytes && settled[a] == PairAdvance::kUnsettled) ++a;
  if (a >= to || settled[a] == PairAdvance::kUnsettled) {
    // No settled place near its start: a short line is one piece.
    if (to - from > kMaxEndPieceBytes) return false;
    with_pair_advance(props_, [&](PairAdvance& pair) { units = pair.piece_units(text_.substr(from, to - from)); });
    return true;
  }
  size_t b = to - 1;
  while (b > a && to - b < kMaxEndPieceBytes && settled[b] == PairAdvance::kUnsettled) --b;
  if (settled[b] == PairAdvance::kUnsettled) return false;
  const size_t a_end = std::min(a + utf8_sequence_length(static_cast<unsigned char>(text_[a])), text_.size());
  with_pair_advance(props_, [&](PairAdvance& pair) {
    units = settled[b] - settled[a] + pair.piece_units(text_.substr(b, to - b));
    if (a > from) {
      units += pair.piece_units(text_.substr(from, a_end - from)) - pair.piece_units(text_.substr(a, a_end - a));
    }
  });
  return true;
}

bool LineMeasure::shaped_past(size_t offset) {
  while (chunks_ && !shaper_.done() && (glyphs_.empty() || glyphs_.back().cluster <= offset)) {
    const size_t before = glyphs_.size();
    if (!shaper_.next(chunk_bytes_, glyphs_)) {
      chunks_ = false;
      break;
    }
    for (size_t i = before; i < glyphs_.size(); ++i) {
      before_.push_back(before_.back() + glyphs_[i].x_advance);
      const uint32_t cluster = glyphs_[i].cluster;
      if (cluster < glyph_at_.size() && glyph_at_[cluster] == kNone) glyph_at_[cluster] = static_cast<uint32_t>(i);
    }
    chunk_bytes_ = std::min(chunk_bytes_ * 2, kMaxChunkBytes);
  }
  return chunks_;
}

bool LineMeasure::units_at_cut(size_t offset, int64_t& units) {
  if (offset == 0) {
    units = 0;
    return true;
  }
  if (!shaped_past(offset)) return false;
  if (offset >= text_.size()) {
    units = before_.back();
    return true;
  }
  const uint32_t glyph = glyph_at_[offset];
  if (glyph == kNone || glyphs_[glyph].unsafe_to_break) return false;
  units = before_[glyph];
  return true;
}

bool LineMeasure::same_script(size_t from, size_t to) const {
  const bool told = told_at_[from] != kNone && told_at_[from] < to;
  return told ? told_script_[from] == paragraph_script_ : paragraph_script_ == kNone;
}

double LineMeasure::operator()(size_t from, size_t to) {
  const std::string_view line = text_.substr(from, to - from);
  if (std::optional<int64_t> nominal = nominal_advance_units(line)) return scale_ * static_cast<double>(*nominal);
  int64_t start = 0;
  int64_t end = 0;
  if (same_script(from, to) && pair_units(from, to, end)) return scale_ * static_cast<double>(end);
  if (same_script(from, to) && units_at_cut(from, start) && units_at_cut(to, end)) {
    return scale_ * static_cast<double>(end - start);
  }
  return text_width_px(line, size_pt_);
}

}  // namespace cmx::render
