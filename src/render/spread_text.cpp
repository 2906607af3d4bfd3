// Lines spread over a cell's width, for justified and distributed alignment.
#include "render/spread_text.h"

#include <algorithm>

#include "render/embedded_font.h"

namespace cmx::render {

// Words are measured one by one and the room they leave is shared out equally, while
// paragraph_ends finds wrapped lines again by searching forward through their source text.
std::vector<SpreadWord> spread_words(std::string_view line, double room, float size_pt) {
  std::vector<SpreadWord> words;
  for (size_t pos = 0; pos < line.size();) {
    const size_t space = std::min(line.find(' ', pos), line.size());
    // Leading, trailing and doubled spaces give empty pieces, which are dropped.
    if (space > pos) words.push_back({std::string(line.substr(pos, space - pos)), 0});
    pos = space + 1;
  }
  if (words.size() < 2) return {};
  std::vector<double> widths;
  double total = 0;
  for (const SpreadWord& w : words) total += widths.emplace_back(text_width_px(w.text, size_pt));
  // Written negated so that a NaN width or room is refused too.
  if (!(total <= room)) return {};
  // Widths 20, 30 and 10 in a room of 100 give gaps of 20 and places 0, 40 and 90.
  const double gap = (room - total) / static_cast<double>(words.size() - 1);
  double x = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    words[i].x = x;
    x += widths[i] + gap;
  }
  return words;
}

std::vector<bool> paragraph_ends(std::string_view text, const std::vector<std::string>& lines) {
  std::vector<bool> ends(lines.size(), true);
  size_t cursor = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Searching from the cursor keeps a repeated line from matching its earlier copy.
    const size_t at = text.find(lines[i], cursor);
    // A line not found as it stands (it should not happen) is left unspread.
    if (at == std::string_view::npos) break;
    size_t next = at + lines[i].size();
    while (next < text.size() && text[next] == ' ') ++next;
    const bool breaks = next < text.size() && (text[next] == '\r' || text[next] == '\n');
    ends[i] = breaks || next >= text.size();
    cursor = next;
    // Stepping over just one break, "\r\n" counting as one, lets an empty line match at its own
    // place.
    if (breaks) cursor += text.compare(next, 2, "\r\n") == 0 ? 2 : 1;
  }
  return ends;
}

}  // namespace cmx::render
