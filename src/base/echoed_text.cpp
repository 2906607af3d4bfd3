// Showing input of any size in a message: whole when short, else its first bytes and its length.
#include "base/echoed_text.h"

#include "base/number_text.h"

namespace cmx {

std::string_view echoed_prefix(std::string_view text) {
  if (text.size() <= kMaxEchoedBytes) return text;
  size_t end = kMaxEchoedBytes;
  // Back to the start of the character the cut falls in (at most three
  // continuation bytes), so that the prefix ends whole.
  for (size_t back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80; ++back) --end;
  return text.substr(0, end);
}

std::string echo_cut_note(std::string_view text) {
  if (text.size() <= kMaxEchoedBytes) return {};
  return "... (" + format_u64(text.size()) + " bytes)";
}

std::string echoed_text(std::string_view text) {
  return std::string(echoed_prefix(text)) + echo_cut_note(text);
}

}  // namespace cmx
