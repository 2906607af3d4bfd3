// How a message shows input it was given, which may be of any size: whole
// when short, else its first bytes and its length, so that a refusal of a
// huge input never costs as much as the input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cmx {

inline constexpr size_t kMaxEchoedBytes = 64;

// The longest start of `text` of at most kMaxEchoedBytes bytes that ends on
// a character boundary; `text` itself when it is no longer than that.
std::string_view echoed_prefix(std::string_view text);

// What `shown` (the quoted or plain form of echoed_prefix(text)) lacks of
// `text`: empty when nothing was cut, else "... ({n} bytes)" with the whole
// length of `text`.
std::string echo_cut_note(std::string_view text);

// echoed_prefix(text) followed by echo_cut_note(text).
std::string echoed_text(std::string_view text);

}  // namespace cmx
