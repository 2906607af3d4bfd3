#include "render/text_wrap.h"

#include <algorithm>

#include "render/embedded_font.h"

namespace cmx::render {
namespace {

struct Measure {
  float size_pt;
  double operator()(std::string_view text) const { return text_width_px(text, size_pt); }
};

// The length of the UTF-8 sequence starting with `lead` (1 for a stray byte).
size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Breaks one word wider than the room between characters.
void break_word(std::string_view word, double room, const Measure& measure, size_t max_lines,
                std::vector<std::string>& lines, std::string& current) {
  for (size_t i = 0; i < word.size();) {
    const size_t n = std::min(sequence_length(static_cast<unsigned char>(word[i])), word.size() - i);
    std::string grown = current;
    grown.append(word.substr(i, n));
    if (!current.empty() && measure(grown) > room) {
      if (lines.size() >= max_lines) return;
      lines.push_back(std::move(current));
      current.assign(word.substr(i, n));
    } else {
      current = std::move(grown);
    }
    i += n;
  }
}

void wrap_paragraph(std::string_view paragraph, double room, const Measure& measure, size_t max_lines,
                    std::vector<std::string>& lines) {
  std::string current;
  size_t pos = 0;
  while (pos <= paragraph.size() && lines.size() < max_lines) {
    size_t end = paragraph.find(' ', pos);
    if (end == std::string_view::npos) end = paragraph.size();
    const std::string_view word = paragraph.substr(pos, end - pos);
    std::string joined = current.empty() ? std::string(word) : current + " " + std::string(word);
    if (measure(joined) <= room || (current.empty() && word.empty())) {
      current = std::move(joined);
    } else {
      if (!current.empty()) {
        lines.push_back(std::move(current));
        current.clear();
      }
      if (measure(word) <= room) current.assign(word);
      else break_word(word, room, measure, max_lines, lines, current);
    }
    if (end == paragraph.size()) break;
    pos = end + 1;
  }
  if (lines.size() < max_lines) lines.push_back(std::move(current));
}

}  // namespace

std::vector<std::string> wrap_cell_text(std::string_view text, double room, float size_pt, size_t max_lines) {
  max_lines = std::min(max_lines, kMaxWrappedLines);
  const Measure measure{size_pt};
  std::vector<std::string> lines;
  size_t start = 0;
  while (lines.size() < max_lines) {
    const size_t end = text.find_first_of("\r\n", start);
    const std::string_view paragraph = text.substr(start, end == std::string_view::npos ? end : end - start);
    wrap_paragraph(paragraph, room, measure, max_lines, lines);
    if (end == std::string_view::npos) break;
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

}  // namespace cmx::render
