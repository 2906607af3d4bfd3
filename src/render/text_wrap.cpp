// Wrapping a cell's text into lines at spaces, inside a word only when it alone is wider, and at line breaks.
#include "render/text_wrap.h"

#include <algorithm>

#include "render/line_measure.h"

namespace cmx::render {
namespace {

// Lines are made as spans of their paragraph: a line is always a run of it.
struct LineBuilder {
  std::string_view paragraph;
  double room;
  size_t max_lines;
  LineMeasure& measure;
  std::vector<std::string>& lines;
  size_t start = 0;  // the current line, [start, end); empty when equal
  size_t end = 0;

  bool empty() const { return start == end; }
  bool push() {
    if (lines.size() >= max_lines) return false;
    lines.emplace_back(paragraph.substr(start, end - start));
    return true;
  }

  // Breaks one word wider than the room between characters.
  void break_word(size_t from, size_t to) {
    for (size_t i = from; i < to;) {
      const size_t n = std::min(utf8_sequence_length(static_cast<unsigned char>(paragraph[i])), to - i);
      if (!empty() && measure(start, i + n) > room) {
        if (!push()) return;
        start = i;
      } else if (empty()) {
        start = i;
      }
      end = i + n;
      i += n;
    }
  }

  void wrap() {
    size_t pos = 0;
    while (pos <= paragraph.size() && lines.size() < max_lines) {
      size_t word_end = paragraph.find(' ', pos);
      if (word_end == std::string_view::npos) word_end = paragraph.size();
      const size_t joined_start = empty() ? pos : start;
      if ((empty() && pos == word_end) || measure(joined_start, word_end) <= room) {
        start = joined_start;
        end = word_end;
      } else {
        if (!empty()) {
          push();
          start = end = pos;
        }
        if (measure(pos, word_end) <= room) {
          start = pos;
          end = word_end;
        } else {
          break_word(pos, word_end);
        }
      }
      if (word_end == paragraph.size()) break;
      pos = word_end + 1;
    }
    push();
  }
};

std::optional<std::vector<std::string>> wrap_lines(std::string_view text, double room, float size_pt,
                                                   size_t max_lines, bool only_wider) {
  max_lines = std::min(max_lines, kMaxWrappedLines);
  std::vector<std::string> lines;
  size_t start = 0;
  while (lines.size() < max_lines) {
    const size_t end = text.find_first_of("\r\n", start);
    const std::string_view paragraph = text.substr(start, end == std::string_view::npos ? end : end - start);
    LineMeasure measure(paragraph, size_pt);
    // A text with no line break that fits is not wrapped at all.
    if (only_wider && start == 0 && end == std::string_view::npos && !(measure(0, paragraph.size()) > room)) {
      return std::nullopt;
    }
    LineBuilder{paragraph, room, max_lines, measure, lines}.wrap();
    if (end == std::string_view::npos) break;
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

}  // namespace

std::vector<std::string> wrap_cell_text(std::string_view text, double room, float size_pt, size_t max_lines) {
  return *wrap_lines(text, room, size_pt, max_lines, false);
}

std::optional<std::vector<std::string>> wrap_wider_text(std::string_view text, double room, float size_pt,
                                                        size_t max_lines) {
  return wrap_lines(text, room, size_pt, max_lines, true);
}

}  // namespace cmx::render
