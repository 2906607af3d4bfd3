// The words of alignments, border lines, border presets, wrapping and
// underlines, each with the value it sets. One table a kind, in the order of
// the patch's values: a cell's style reads back in these words, and every
// edit (set_style, an edit request's JSON) takes the same words, all of them.
#pragma once

#include <cstddef>
#include <optional>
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

// "solid" is the thin line, the one most cells have; the dashed and dotted
// kinds a file may give follow the seven an edit took first.
inline constexpr std::string_view kLineWords[] = {
    "solid",         "dashed",   "dotted",          "double",       "medium",
    "thick",         "hair",     "medium_dashed",   "dash_dot",     "medium_dash_dot",
    "dash_dot_dot",  "medium_dash_dot_dot",         "slant_dash_dot"};
inline constexpr BorderStyle kLineStyles[] = {
    BorderStyle::Thin,       BorderStyle::Dashed, BorderStyle::Dotted,       BorderStyle::Double,
    BorderStyle::Medium,     BorderStyle::Thick,  BorderStyle::Hair,         BorderStyle::MediumDashed,
    BorderStyle::DashDot,    BorderStyle::MediumDashDot,                     BorderStyle::DashDotDot,
    BorderStyle::MediumDashDotDot,                BorderStyle::SlantDashDot};

// "none" takes an underline away; style() reads a cell without one as None.
inline constexpr std::string_view kUnderlineWords[] = {"none", "single", "double", "single_accounting",
                                                       "double_accounting"};
inline constexpr Underline kUnderlines[] = {Underline::None, Underline::Single, Underline::Double,
                                            Underline::SingleAccounting, Underline::DoubleAccounting};

inline constexpr std::string_view kPresetWords[] = {"all",  "inner", "horizontal", "vertical", "outer",
                                                    "left", "top",   "right",      "bottom",   "none"};
inline constexpr std::string_view kWrappingWords[] = {"overflow", "wrap", "clip"};

static_assert(std::size(kHorizontalWords) == std::size(kHorizontalAlignments) &&
              std::size(kHorizontalWords) == static_cast<size_t>(PatchHorizontal::Distributed) + 1);
static_assert(std::size(kVerticalWords) == std::size(kVerticalAlignments) &&
              std::size(kVerticalWords) == static_cast<size_t>(PatchVertical::Distributed) + 1);
static_assert(std::size(kLineWords) == std::size(kLineStyles) &&
              std::size(kLineWords) == static_cast<size_t>(BorderLine::SlantDashDot) + 1 &&
              std::size(kLineWords) == std::size(kBorderStyleNames));
static_assert(std::size(kUnderlineWords) == std::size(kUnderlines) &&
              std::size(kUnderlineWords) == std::size(kUnderlineNames));
static_assert(std::size(kPresetWords) == static_cast<size_t>(BorderPreset::None) + 1);
static_assert(std::size(kWrappingWords) == static_cast<size_t>(TextWrapping::Clip) + 1);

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
