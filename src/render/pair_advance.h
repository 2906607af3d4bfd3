// The advance of a long left-to-right text, and of its start up to places
// where its shaping may be cut, from its glyphs' own advances and their pair
// kerning: only the pieces the face's substitutions could touch are shaped,
// each content once. A centred text is placed by its whole advance and then
// shaped only where it shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <climits>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"

#include "render/embedded_font.h"

namespace cmx::render {

class PairAdvance {
 public:
  struct Cut {
    size_t offset = 0;  // bytes
    int64_t units = 0;  // the advance of the text before it
  };
  struct Measure {
    int64_t advance = 0;
    // Places about kCutStrideBytes apart, the start first, where shaping
    // the text from there on gives the glyphs shaping it whole gives.
    std::vector<Cut> cuts;
    // When asked for, by byte offset and one past the end: the advance before
    // every place a shaping may start afresh, kUnsettled elsewhere.
    std::vector<int64_t> settled;
  };
  static constexpr int64_t kUnsettled = INT64_MIN;
  static constexpr size_t kCutStrideBytes = 256;

  // Whether texts shaped as `props` may be measured so: left to right, in a
  // script the shaper gives no rules of its own.
  static bool usable(const RunProperties& props);
  explicit PairAdvance(const RunProperties& props);

  // Exactly the advance of shape_text(text), or none when the text must be
  // shaped whole: its pieces and pairs, too varied to be met again, would
  // need more shaping than the whole, or it could not be read (out of
  // memory). `bounded` false measures however much shaping it takes.
  std::optional<Measure> measure(std::string_view text, bool settled = false, bool bounded = true);
  // The advance of `piece` shaped alone as these properties; short pieces
  // are shaped once.
  int64_t piece_units(std::string_view piece);

 private:
  struct Char {
    int32_t advance = 0;
    uint8_t kind = 0;
  };
  const Char& char_of(uint32_t codepoint);
  Char classify(uint32_t codepoint) const;
  int64_t kern(uint32_t first, uint32_t second);
  int64_t shaped_units(std::string_view text);

  RunProperties props_;
  // By glyph: a substitution may read or change it, or it is a mark.
  std::vector<bool> touched_;
  std::vector<Char> low_chars_;
  std::unordered_map<uint32_t, Char> high_chars_;
  std::vector<int32_t> low_kerns_;
  absl::flat_hash_map<uint64_t, int32_t> high_kerns_;
  absl::flat_hash_map<std::string, int64_t> pieces_;
  size_t piece_bytes_ = 0;
  size_t shapings_ = 0;
};

// Runs `use` with the process's one measurer for texts shaped as `props`
// (which PairAdvance::usable accepts), under its lock: its caches are
// shared by every painting and wrapping.
void with_pair_advance(const RunProperties& props, const std::function<void(PairAdvance&)>& use);

}  // namespace cmx::render
