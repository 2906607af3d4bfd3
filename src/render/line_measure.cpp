#include "render/line_measure.h"

#include <hb.h>

#include <algorithm>

namespace cmx::render {

namespace {

constexpr size_t kFirstPieceBytes = 512;
constexpr size_t kMaxPieceBytes = 65536;

bool tells_script(hb_script_t script) {
  return script != HB_SCRIPT_COMMON && script != HB_SCRIPT_INHERITED && script != HB_SCRIPT_UNKNOWN;
}

}  // namespace

LineMeasure::LineMeasure(std::string_view paragraph, float size_pt)
    : text_(paragraph), size_pt_(size_pt), scale_(px_per_font_unit(size_pt)), shaper_(paragraph),
      piece_bytes_(kFirstPieceBytes) {
  before_.push_back(0);
  // A line shaped alone takes the script of its first character that has
  // one, as the paragraph does: where the two differ, so may the glyphs.
  hb_buffer_t* buffer = hb_buffer_create();
  hb_buffer_add_utf8(buffer, text_.data(), static_cast<int>(text_.size()), 0, static_cast<int>(text_.size()));
  hb_unicode_funcs_t* funcs = hb_buffer_get_unicode_funcs(buffer);
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
  for (unsigned i = 0; i < count; ++i) {
    const hb_script_t script = hb_unicode_script(funcs, info[i].codepoint);
    if (!tells_script(script)) continue;
    told_at_.push_back(info[i].cluster);
    told_script_.push_back(static_cast<uint32_t>(script));
  }
  hb_buffer_destroy(buffer);
}

bool LineMeasure::shaped_past(size_t offset) {
  while (pieces_ && !shaper_.done() && (glyphs_.empty() || glyphs_.back().cluster <= offset)) {
    const size_t before = glyphs_.size();
    if (!shaper_.next(piece_bytes_, glyphs_)) {
      pieces_ = false;
      break;
    }
    for (size_t i = before; i < glyphs_.size(); ++i) before_.push_back(before_.back() + glyphs_[i].x_advance);
    piece_bytes_ = std::min(piece_bytes_ * 2, kMaxPieceBytes);
  }
  return pieces_;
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
  auto it = std::lower_bound(glyphs_.begin(), glyphs_.end(), offset,
                             [](const ShapedGlyph& g, size_t at) { return g.cluster < at; });
  if (it == glyphs_.end() || it->cluster != offset || it->unsafe_to_break) return false;
  units = before_[static_cast<size_t>(it - glyphs_.begin())];
  return true;
}

bool LineMeasure::same_script(size_t from, size_t to) const {
  auto it = std::lower_bound(told_at_.begin(), told_at_.end(), from);
  if (it == told_at_.end() || *it >= to) return told_at_.empty();
  return told_script_[static_cast<size_t>(it - told_at_.begin())] == told_script_.front();
}

double LineMeasure::operator()(size_t from, size_t to) {
  const std::string_view line = text_.substr(from, to - from);
  if (std::optional<int64_t> nominal = nominal_advance_units(line)) return scale_ * static_cast<double>(*nominal);
  int64_t start = 0;
  int64_t end = 0;
  if (same_script(from, to) && units_at_cut(from, start) && units_at_cut(to, end)) {
    return scale_ * static_cast<double>(end - start);
  }
  return text_width_px(line, size_pt_);
}

}  // namespace cmx::render
