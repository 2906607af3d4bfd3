// The lines of a wrapping cell's text: broken at spaces to the cell's width,
// inside a word only when the word alone is wider, and at every line break.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cmx::render {

// Lines one cell's text is broken into, at most.
inline constexpr size_t kMaxWrappedLines = 4096;

// `room` is the width in pixels a line may take at the font size `size_pt`.
// The spaces a break falls on are not drawn. At most `max_lines` lines are
// made, the first ones, for a caller that shows no more.
std::vector<std::string> wrap_cell_text(std::string_view text, double room, float size_pt,
                                        size_t max_lines = kMaxWrappedLines);

// The same lines, or none when the text has no line break and fits the room
// as one line, measured with the same shaping.
std::optional<std::vector<std::string>> wrap_wider_text(std::string_view text, double room, float size_pt,
                                                        size_t max_lines = kMaxWrappedLines);

}  // namespace cmx::render
