// ASCII classification and case folding, apart from any locale: a code point
// outside ASCII is neither digit nor letter and keeps its case.
#pragma once

namespace cmx::ascii {

constexpr bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace cmx::ascii
