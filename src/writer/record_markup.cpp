// What an edited cell's font or border keeps of its source record: children the model does not read stay as written.
#include "writer/record_markup.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "model/style_equality.h"
#include "writer/parts.h"
#include "xml/part_template.h"

namespace cmx::writer {

namespace {

// One field of a record rewritten: the source children it replaces (the
// first keeps its place, the others go) and the fresh child, empty to drop.
struct Rewrite {
  std::vector<std::string_view> names;
  std::string text;
  size_t rank = 0;
};

// The place of a fresh child that has no source counterpart: before the
// first source child of a later rank (fonts take any order, borders their
// schema's).
using RankOf = size_t (*)(std::string_view local);

Result<std::string, SpreadsheetParseError> rewrite_children(const xml::PartTemplate& source,
                                                            std::span<const Rewrite> rewrites, RankOf rank_of) {
  std::vector<bool> placed(rewrites.size(), false);
  auto rewrite_of = [&](std::string_view local) -> size_t {
    for (size_t index = 0; index < rewrites.size(); ++index) {
      const auto& names = rewrites[index].names;
      if (std::find(names.begin(), names.end(), local) != names.end()) return index;
    }
    return rewrites.size();
  };
  xml::PartTemplate out = source;
  out.children.clear();
  auto place_before = [&](size_t rank) {
    for (size_t index = 0; index < rewrites.size(); ++index) {
      if (placed[index] || rewrites[index].rank >= rank) continue;
      placed[index] = true;
      if (!rewrites[index].text.empty()) out.children.push_back({"", "", rewrites[index].text, {}, {}});
    }
  };
  for (const xml::PartTemplateChild& child : source.children) {
    const size_t index = rewrite_of(child.name);
    if (index == rewrites.size()) {
      place_before(rank_of(child.name));
      out.children.push_back(child);
      continue;
    }
    if (placed[index]) continue;
    placed[index] = true;
    place_before(rank_of(child.name));
    if (rewrites[index].text.empty()) continue;
    xml::PartTemplateChild fresh = child;
    fresh.text = rewrites[index].text;
    out.children.push_back(std::move(fresh));
  }
  place_before(SIZE_MAX);
  return xml::join_part_template(out);
}

// The fresh record's children of one local name, joined.
std::string fresh_children(const xml::PartTemplate& fresh, std::string_view local) {
  std::string text;
  for (const xml::PartTemplateChild& child : fresh.children) {
    if (child.name == local) text += child.text;
  }
  return text;
}

// The order in which fonts are commonly written; any order reads alike.
size_t font_child_rank(std::string_view local) {
  static constexpr std::string_view kOrder[] = {"b",         "i",  "strike", "condense", "extend",
                                                "outline",   "shadow", "u", "vertAlign", "sz",
                                                "color",     "name",   "family", "charset", "scheme"};
  const auto* found = std::find(std::begin(kOrder), std::end(kOrder), local);
  return static_cast<size_t>(found - std::begin(kOrder));
}

// A border's children in their schema order; start and end are the
// left and right edges under other names.
size_t border_child_rank(std::string_view local) {
  static constexpr std::string_view kOrder[] = {"left",     "right",    "top",       "bottom",
                                                "diagonal", "vertical", "horizontal"};
  if (local == "start") return 0;
  if (local == "end") return 1;
  const auto* found = std::find(std::begin(kOrder), std::end(kOrder), local);
  return static_cast<size_t>(found - std::begin(kOrder));
}

bool optional_color_eq(const std::optional<model::Color>& a, const std::optional<model::Color>& b) {
  if (!a || !b) return !a && !b;
  return model::color_eq(*a, *b);
}

bool edge_eq(const std::optional<model::BorderEdge>& a, const std::optional<model::BorderEdge>& b) {
  if (!a || !b) return !a && !b;
  return a->style == b->style && optional_color_eq(a->color, b->color);
}

bool size_eq(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

}  // namespace

Result<std::string, SpreadsheetParseError> patch_font_markup(std::string_view source_font, const model::Font& before,
                                                             const model::Font& after, std::string_view fresh) {
  CMX_ASSIGN_OR_RETURN(const xml::PartTemplate source, xml::read_part_template(source_font));
  if (source.root_name.find(':') != std::string::npos) return std::string(fresh);
  CMX_ASSIGN_OR_RETURN(const xml::PartTemplate written, xml::read_part_template(fresh));
  std::vector<Rewrite> rewrites;
  auto rewrite = [&](std::string_view local) {
    rewrites.push_back({{local}, fresh_children(written, local), font_child_rank(local)});
  };
  if (before.bold != after.bold) rewrite("b");
  if (before.italic != after.italic) rewrite("i");
  if (before.underline != after.underline) rewrite("u");
  if (before.strike != after.strike) rewrite("strike");
  if (!size_eq(before.size_pt, after.size_pt)) rewrite("sz");
  if (!optional_color_eq(before.color, after.color)) rewrite("color");
  if (before.name != after.name) {
    rewrite("name");
    // A scheme names the theme's typeface and would override the new name;
    // the family and character set described the old one.
    for (std::string_view local : {"scheme", "family", "charset"}) rewrites.push_back({{local}, "", 0});
  }
  if (rewrites.empty()) return std::string(source_font);
  return rewrite_children(source, rewrites, font_child_rank);
}

Result<std::string, SpreadsheetParseError> patch_border_markup(std::string_view source_border,
                                                               const model::Border& before, const model::Border& after,
                                                               std::string_view fresh) {
  CMX_ASSIGN_OR_RETURN(const xml::PartTemplate source, xml::read_part_template(source_border));
  if (source.root_name.find(':') != std::string::npos) return std::string(fresh);
  CMX_ASSIGN_OR_RETURN(const xml::PartTemplate written, xml::read_part_template(fresh));
  std::vector<Rewrite> rewrites;
  auto rewrite = [&](const std::optional<model::BorderEdge>& from, const std::optional<model::BorderEdge>& to,
                     std::string_view local, std::string_view alias) {
    if (edge_eq(from, to)) return;
    std::vector<std::string_view> names{local};
    if (!alias.empty()) names.push_back(alias);
    rewrites.push_back({std::move(names), fresh_children(written, local), border_child_rank(local)});
  };
  rewrite(before.left, after.left, "left", "start");
  rewrite(before.right, after.right, "right", "end");
  rewrite(before.top, after.top, "top", "");
  rewrite(before.bottom, after.bottom, "bottom", "");
  if (rewrites.empty()) return std::string(source_border);
  return rewrite_children(source, rewrites, border_child_rank);
}

}  // namespace cmx::writer
