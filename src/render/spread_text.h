// Lines spread over a cell's width: the words of justified and distributed
// texts placed with equal gaps from one edge of the room to the other.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cmx::render {

struct SpreadWord {
  std::string text;
  double x = 0;  // the word's left edge, in pixels from the room's left
};

// The words of `line` (parted at spaces) with their places when spread over
// `room` pixels at `size_pt` points; none when the line has fewer than two
// words or does not fit the room, which then stands as it is aligned.
std::vector<SpreadWord> spread_words(std::string_view line, double room, float size_pt);

// For each of the lines `text` was wrapped into, whether it ends its
// paragraph: the last line, and each one that a line break follows.
std::vector<bool> paragraph_ends(std::string_view text, const std::vector<std::string>& lines);

}  // namespace cmx::render
