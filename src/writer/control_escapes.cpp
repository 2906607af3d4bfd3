// Characters XML 1.0 cannot carry that a source part held raw, written as "_xHHHH_" while the part is copied.
#include "writer/control_escapes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cmx::writer {
namespace {

bool ends_with_ascii_ci(std::string_view name, std::string_view tail) {
  if (name.size() < tail.size()) return false;
  name = name.substr(name.size() - tail.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    const char c = name[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != tail[i]) return false;
  }
  return true;
}

bool xml_part_name(std::string_view name) {
  return ends_with_ascii_ci(name, ".xml") || ends_with_ascii_ci(name, ".rels");
}

// A UTF-16 part holds NUL bytes everywhere; only UTF-8 is scanned. `bytes`
// is the part's start.
bool utf8_start(std::string_view bytes) {
  if (bytes.size() >= 2 && (bytes[0] == '\0' || bytes[1] == '\0')) return false;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  return !(bytes.size() >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF)));
}

bool refused_control(uint8_t b) { return b < 0x20 && b != '\t' && b != '\n' && b != '\r'; }

// Length of the refused character at `pos` (0 when there is none): a C0
// control byte, or the three bytes of U+FFFE or U+FFFF.
size_t refused_at(std::string_view bytes, size_t pos, char32_t& cp) {
  const auto b = static_cast<uint8_t>(bytes[pos]);
  if (refused_control(b)) {
    cp = b;
    return 1;
  }
  if (b == 0xEF && pos + 2 < bytes.size() && static_cast<uint8_t>(bytes[pos + 1]) == 0xBF &&
      (static_cast<uint8_t>(bytes[pos + 2]) & 0xFE) == 0xBE) {
    cp = 0xFFFE | (static_cast<uint8_t>(bytes[pos + 2]) & 1);
    return 3;
  }
  return 0;
}

// The first position from `pos` on where a refused character may start:
// eight bytes at a time are passed over while none is below 0x20 or 0xEF.
size_t skip_plain(std::string_view bytes, size_t pos) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  while (pos + 8 <= bytes.size()) {
    uint64_t word = 0;
    std::memcpy(&word, bytes.data() + pos, 8);
    const uint64_t low = (word - kOnes * 0x20) & ~word & kHigh;
    const uint64_t lead = word ^ (kOnes * 0xEF);
    if ((low | ((lead - kOnes) & ~lead & kHigh)) != 0) break;
    pos += 8;
  }
  return pos;
}

void append_escape(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "_x";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
  out.push_back('_');
}

// Whether a part left in its archive holds a refused character, read
// through a window so that a clean part is never held whole.
bool sealed_part_needs_escapes(opc::SealedPart& part) {
  constexpr size_t kWindow = size_t{1} << 16;
  // The last two bytes of a window are read again with the next, since
  // U+FFFE and U+FFFF take three.
  constexpr size_t kCarry = 2;
  const std::unique_ptr<ByteSource> stream = part.open_stream();
  std::string window(kWindow + kCarry, '\0');
  size_t held = 0;
  bool started = false;
  while (true) {
    const size_t got = stream->read(window.data() + held, kWindow);
    const std::string_view bytes(window.data(), held + got);
    if (!started && (bytes.size() >= 2 || got == 0)) {
      if (!utf8_start(bytes)) return false;
      started = true;
    }
    char32_t cp = 0;
    for (size_t pos = skip_plain(bytes, 0); pos < bytes.size(); pos = skip_plain(bytes, pos + 1)) {
      if (refused_at(bytes, pos, cp) != 0) return true;
    }
    if (got == 0) return false;
    held = std::min(bytes.size(), kCarry);
    std::memmove(window.data(), bytes.data() + bytes.size() - held, held);
  }
}

std::optional<std::string> escaped_copy(std::string_view bytes) {
  std::string out;
  size_t copied = 0;
  char32_t cp = 0;
  for (size_t pos = skip_plain(bytes, 0); pos < bytes.size(); pos = skip_plain(bytes, pos)) {
    const size_t len = refused_at(bytes, pos, cp);
    if (len == 0) {
      ++pos;
      continue;
    }
    if (out.empty()) out.reserve(bytes.size() + 64);
    out.append(bytes.substr(copied, pos - copied));
    append_escape(out, cp);
    pos += len;
    copied = pos;
  }
  if (copied == 0) return std::nullopt;
  out.append(bytes.substr(copied));
  return out;
}

}  // namespace

void EscapingSink::write(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!started_) {
    held_.append(bytes);
    if (held_.size() < 2) return;
    started_ = true;
    utf8_ = utf8_start(held_);
    std::string first = std::move(held_);
    held_.clear();
    pass(first, false);
    return;
  }
  if (held_.empty()) {
    pass(bytes, false);
    return;
  }
  std::string joined = std::move(held_);
  held_.clear();
  joined.append(bytes);
  pass(joined, false);
}

namespace {

// Whether `bytes` pass through unchanged: no refused character, and no
// byte at the end that may begin one with what follows.
bool passes_unchanged(std::string_view bytes) {
  char32_t cp = 0;
  for (size_t pos = skip_plain(bytes, 0); pos < bytes.size(); pos = skip_plain(bytes, pos + 1)) {
    if (refused_at(bytes, pos, cp) != 0) return false;
  }
  const auto byte = [&](size_t back) { return static_cast<uint8_t>(bytes[bytes.size() - back]); };
  return !(byte(1) == 0xEF || (bytes.size() >= 2 && byte(2) == 0xEF && byte(1) == 0xBF));
}

}  // namespace

void EscapingSink::write_source(std::string_view bytes, uint64_t at) {
  if (bytes.empty()) return;
  if (started_ && held_.empty() && (!utf8_ || passes_unchanged(bytes))) {
    out_.write_source(bytes, at);
    return;
  }
  write(bytes);
}

void EscapingSink::finish() {
  if (!started_) {
    started_ = true;
    utf8_ = utf8_start(held_);
  }
  if (held_.empty()) return;
  std::string rest = std::move(held_);
  held_.clear();
  pass(rest, true);
}

void EscapingSink::pass(std::string_view bytes, bool last) {
  if (!utf8_) {
    out_.write(bytes);
    return;
  }
  // A lead byte of U+FFFE or U+FFFF at the end waits for what follows.
  size_t hold = 0;
  if (!last) {
    const auto byte = [&](size_t back) { return static_cast<uint8_t>(bytes[bytes.size() - back]); };
    if (byte(1) == 0xEF) {
      hold = 1;
    } else if (bytes.size() >= 2 && byte(2) == 0xEF && byte(1) == 0xBF) {
      hold = 2;
    }
  }
  const size_t end = bytes.size() - hold;
  size_t copied = 0;
  char32_t cp = 0;
  for (size_t pos = skip_plain(bytes.substr(0, end), 0); pos < end; pos = skip_plain(bytes.substr(0, end), pos)) {
    const size_t len = refused_at(bytes, pos, cp);
    if (len == 0) {
      ++pos;
      continue;
    }
    out_.write(bytes.substr(copied, pos - copied));
    escaped_.clear();
    append_escape(escaped_, cp);
    out_.write(escaped_);
    pos += len;
    copied = pos;
  }
  if (end > copied) out_.write(bytes.substr(copied, end - copied));
  held_.assign(bytes.substr(end));
}

Result<void, SpreadsheetParseError> escape_unexpressible_characters(SavePlan& plan) {
  std::vector<std::pair<std::string, std::string>> replaced;
  for (const PlanPart& part : plan.live_parts()) {
    // A part written while the archive is escapes on the way (EscapingSink).
    if (!xml_part_name(part.name) || part.streamed) continue;
    if (part.sealed != nullptr && !sealed_part_needs_escapes(*part.sealed)) continue;
    const std::string_view bytes = part.content();
    if (!utf8_start(bytes)) continue;
    if (std::optional<std::string> copy = escaped_copy(bytes)) {
      replaced.emplace_back(std::string(part.name), std::move(*copy));
    }
  }
  for (auto& [name, bytes] : replaced) CMX_TRY(plan.put(name, std::move(bytes)));
  return {};
}

}  // namespace cmx::writer
