// The words of alignments and border lines, each with the format value it sets.
// One table a kind, in the order of the patch's values: a cell's style reads
// back in these words, and an edit (set_style, an edit request's JSON) takes
// the first few of each, the same words in both.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "model/style_patch.h"
#include "model/styles.h"

namespace cmx::model {

inline constexpr std::string_view kHorizontalWords[] = {"left",    "center",            "right",      "fill",
                                                        "justify", "center_continuous", "distributed"};
inline constexpr HorizontalAlignment kHorizontalAlignments[] = {
    HorizontalAlignment::Left,    HorizontalAlignment::Center,           HorizontalAlignment::Right,
    HorizontalAlignment::Fill,    HorizontalAlignment::Justify,          HorizontalAlignment::CenterContinuous,
    HorizontalAlignment::Distributed};

inline constexpr std::string_view kVerticalWords[] = {"top", "middle", "bottom", "justify", "distributed"};
inline constexpr VerticalAlignment kVerticalAlignments[] = {VerticalAlignment::Top, VerticalAlignment::Center,
                                                            VerticalAlignment::Bottom, VerticalAlignment::Justify,
                                                            VerticalAlignment::Distributed};

// "solid" is the thin line, the one most cells have.
inline constexpr std::string_view kLineWords[] = {"solid", "dashed", "dotted", "double", "medium", "thick", "hair"};
inline constexpr BorderStyle kLineStyles[] = {BorderStyle::Thin,   BorderStyle::Dashed, BorderStyle::Dotted,
                                              BorderStyle::Double, BorderStyle::Medium, BorderStyle::Thick,
                                              BorderStyle::Hair};

static_assert(std::size(kHorizontalWords) == std::size(kHorizontalAlignments) &&
              std::size(kHorizontalWords) == static_cast<size_t>(PatchHorizontal::Distributed) + 1);
static_assert(std::size(kVerticalWords) == std::size(kVerticalAlignments) &&
              std::size(kVerticalWords) == static_cast<size_t>(PatchVertical::Distributed) + 1);
static_assert(std::size(kLineWords) == std::size(kLineStyles) &&
              std::size(kLineWords) == static_cast<size_t>(BorderLine::Hair) + 1);

// The words an edit takes: the first of each table. The rest only a file
// gives a cell, and style() reports them as they are.
inline constexpr size_t kEditHorizontalWordCount = 3;
inline constexpr size_t kEditVerticalWordCount = 3;
inline constexpr size_t kEditLineWordCount = 4;
inline constexpr auto kEditHorizontalWords = std::span(kHorizontalWords).first<kEditHorizontalWordCount>();
inline constexpr auto kEditVerticalWords = std::span(kVerticalWords).first<kEditVerticalWordCount>();
inline constexpr auto kEditLineWords = std::span(kLineWords).first<kEditLineWordCount>();

// The index of `value` in `values`: the patch value that sets it; none for a
// value no word names (the general alignment).
template <typename T, size_t N>
constexpr std::optional<size_t> word_index_of(const T (&values)[N], T value) {
  for (size_t i = 0; i < N; ++i) {
    if (values[i] == value) return i;
  }
  return std::nullopt;
}

}  // namespace cmx::model
