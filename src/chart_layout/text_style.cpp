// Chart text styles and the width estimates that stand in for shaping: advances, cutting and wrapping.
#include "chart_layout/text_style.h"

#include <algorithm>
#include <cmath>

#include "base/unicode.h"
#include "render/embedded_font.h"

namespace cmx::chart_layout {

using unicode::count_scalars;
using unicode::decode_utf8;
using unicode::is_white_space;
namespace {

// Resolves chart text properties into a pixel style, then sizes, cuts and wraps text by that
// style's size and spacing. Two width measures run side by side: half_em_width drives
// wrap_chart_text, while measure_text_width, which asks the renderer, drives wrap_measured_text
// and widest_word_width. Both end in spaced, which adds the letter spacing and stops negative
// spacing from pushing a width below 0. The wrapping and word functions first shorten their input
// with cut_chart_text, so lines and widest word describe the same text.
double spaced(double em_width, double spacing_px, size_t chars) {
  // The count is unsigned, so empty text must not reach chars - 1. Three characters have two gaps.
  const double gaps = chars > 0 ? static_cast<double>(chars - 1) : 0;
  return std::max(0.0, em_width + spacing_px * gaps);
}

}  // namespace

charts::ChartTextStyle merge_text_props(const std::optional<charts::ChartTextStyle>& own,
                                        const charts::ChartTextStyle& chart) {
  return own ? charts::merge_text_styles(*own, chart) : chart;
}

TextStyle make_text_style(const charts::ChartTextStyle& props, uint16_t default_weight, double default_size) {
  TextStyle style;
  if (props.typeface && !props.typeface->empty()) style.family = *props.typeface;
  style.size_px = default_size;
  // A missing, non-finite or non-positive size keeps default_size, which is not clamped. NaN has
  // to be caught here because std::clamp would pass it through. 9 pt gives 12 px; 400 pt gives 533
  // and is held at 400.
  if (props.size_pt && std::isfinite(*props.size_pt) && *props.size_pt > 0) {
    style.size_px = std::clamp(*props.size_pt * 4 / 3, 1.0, 400.0);
  }
  if (props.spacing_pt && std::isfinite(*props.spacing_pt)) {
    style.spacing_px = std::clamp(*props.spacing_pt * 4 / 3, -400.0, 400.0);
  }
  // Bold has three states: an explicit false gives 400 even when default_weight is heavier, and
  // only an unset one takes the default.
  style.weight = props.bold ? (*props.bold ? 700 : 400) : default_weight;
  style.italic = props.italic.value_or(false);
  if (props.color && !props.color->empty()) {
    style.color = props.color->front() == '#' ? *props.color : "#" + *props.color;
  }
  return style;
}

double measure_text_width(std::string_view text, double size_px, double spacing_px) {
  // The painter's size: points, in its 32-bit steps.
  const float size_pt = static_cast<float>(size_px * 72 / 96);
  const double advance = std::isfinite(size_pt) && size_pt > 0 ? render::text_width_px(text, size_pt) : 0;
  return spaced(std::isfinite(advance) ? advance : 0, spacing_px, count_scalars(text));
}

double half_em_width(std::string_view text, double size_px, double spacing_px) {
  const size_t chars = count_scalars(text);
  // Four characters at 10 px with 1 px spacing give 20 + 3 = 23.
  return spaced(0.5 * size_px * static_cast<double>(chars), spacing_px, chars);
}

std::string_view cut_chart_text(std::string_view text) {
  size_t pos = 0;
  // The limit counts characters, not bytes, and stepping by whole characters keeps the cut from
  // splitting a UTF-8 sequence.
  for (size_t chars = 0; pos < text.size() && chars < kMaxChartTextChars; ++chars) decode_utf8(text, pos);
  return text.substr(0, pos);
}

std::vector<std::string> wrap_chart_text(std::string_view text, double max_width, double size_px,
                                         double spacing_px) {
  std::vector<std::string> lines;
  std::string_view rest = cut_chart_text(text);
  while (!rest.empty()) {
    // A comparison that fails (NaN) keeps the whole rest as one line.
    if (!(half_em_width(rest, size_px, spacing_px) > max_width)) {
      lines.emplace_back(rest);
      break;
    }
    // Character starts and the white space among the fitting characters.
    std::vector<size_t> ends;  // byte end of each of the first k characters
    size_t pos = 0;
    size_t last_space_end = 0;
    while (pos < rest.size()) {
      size_t next = pos;
      const char32_t cp = decode_utf8(rest, next);
      // The first character is accepted even when it is too wide, so ends is not empty below and
      // each pass shortens rest; otherwise the outer loop could not finish.
      if (!ends.empty() && half_em_width(rest.substr(0, next), size_px, spacing_px) > max_width) break;
      if (is_white_space(cp)) last_space_end = next;
      ends.push_back(next);
      pos = next;
    }
    // The white space stays at the end of its line. With 10 px text and a width of 20, "ab cd"
    // measures 25; "ab c" fits, the cut falls after the space, and the lines are "ab " and "cd".
    const size_t cut = last_space_end > 0 ? last_space_end : ends.back();
    lines.emplace_back(rest.substr(0, cut));
    rest.remove_prefix(cut);
  }
  return lines;
}

WrappedLines wrap_measured_text(std::string_view text, double max_width, double size_px, double spacing_px) {
  WrappedLines out;
  auto fits = [&](std::string_view line) { return !(measure_text_width(line, size_px, spacing_px) > max_width); };
  std::string line;
  // The longest prefix of `word` that fits a line of its own, at least one character.
  auto fitting_prefix = [&](std::string_view word) {
    size_t end = 0;
    for (size_t pos = 0; pos < word.size();) {
      size_t next = pos;
      decode_utf8(word, next);
      if (end > 0 && !fits(word.substr(0, next))) break;
      end = pos = next;
    }
    return end;
  };
  std::string_view rest = cut_chart_text(text);
  while (!rest.empty()) {
    // The next word and the white space before it.
    size_t start = 0;
    while (start < rest.size()) {
      size_t next = start;
      if (!is_white_space(decode_utf8(rest, next))) break;
      start = next;
    }
    size_t end = start;
    while (end < rest.size()) {
      size_t next = end;
      if (is_white_space(decode_utf8(rest, next))) break;
      end = next;
    }
    std::string_view word = rest.substr(start, end - start);
    rest.remove_prefix(end);
    if (word.empty()) break;
    if (!line.empty()) {
      // Whatever white space stood between the words, one plain space replaces it, and the width
      // is tested with that space included.
      const std::string joined = line + " " + std::string(word);
      if (fits(joined)) {
        line = joined;
        continue;
      }
      out.lines.push_back(std::move(line));
      line.clear();
    }
    // Full-width pieces are split off until the remainder fits. That remainder becomes the open
    // line, so the next word can still join it. A single character wider than the line leaves
    // through the break, uncut.
    while (!fits(word)) {
      const size_t cut = fitting_prefix(word);
      if (cut >= word.size()) break;
      out.split_word = true;
      out.lines.emplace_back(word.substr(0, cut));
      word.remove_prefix(cut);
    }
    line = std::string(word);
  }
  if (!line.empty()) out.lines.push_back(std::move(line));
  return out;
}

double widest_word_width(std::string_view text, double size_px, double spacing_px) {
  double widest = 0;
  std::string_view rest = cut_chart_text(text);
  size_t start = 0;
  // The extra pass at pos == rest.size() measures a last word that no white space follows.
  for (size_t pos = 0; pos <= rest.size();) {
    size_t next = pos;
    if (pos == rest.size() || is_white_space(decode_utf8(rest, next))) {
      if (pos > start) widest = std::max(widest, measure_text_width(rest.substr(start, pos - start), size_px, spacing_px));
      if (pos == rest.size()) break;
      start = next;
    }
    pos = next;
  }
  return widest;
}

}  // namespace cmx::chart_layout
